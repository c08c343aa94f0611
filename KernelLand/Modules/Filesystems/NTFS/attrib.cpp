/*
 * NTFS attributes: the walk over a record's attributes, the in-memory
 * attribute (resident copy or decoded run list) and reading its value.
 *
 * The walk is bounded by the record's RecordSize and buffer; every
 * attribute must be whole (header, name, resident value, run list) or the
 * walk fails. A decoded run list is checked once, here: no run leaves the
 * volume, the runs describe no more than StartingVCN..LastVCN, and no
 * byte offset computed from a VCN can pass 2^62. Reads then trust it.
 *
 * Reads: a range no run covers, compressed or encrypted data and a short
 * device read are errors (VFS_IO_ERROR), never zeros or a short count;
 * bytes past InitializedSize read as zeros, as the format says.
 */
#include <kovra.h>

#include "common.h"

namespace
{

constexpr Uint64 kMaxByte = 1ull << 62;
constexpr Uint32 kEnd = 0xFFFFFFFF; // ends a record's attributes

Uint32 Get32(const Uint8 *p)
{
	return (Uint32)p[0] | (Uint32)p[1] << 8 | (Uint32)p[2] << 16 | (Uint32)p[3] << 24;
}

bool NameMatches(const tNTFS_FILE_Attrib *A, const char *Name)
{
	if (!Name)
		return true;
	if (Name[0] == '\0')
		return A->NameLength == 0;
	const Uint16 *name = (const Uint16 *)((const Uint8 *)A + A->NameOffset);
	return A->NameLength != 0 && UTF16_CompareWithUTF8(A->NameLength, name, Name) == 0;
}

// Decodes and checks a non-resident attribute's runs into Attr. False for
// a list that is malformed, leaves the volume or passes LastVCN.
bool DecodeRuns(tNTFS_Disk *Disk, const tNTFS_FILE_Attrib *A, tNTFS_Attrib *Attr)
{
	const auto &nr = A->NonResident;
	const Uint64 cs = (Uint64)Disk->ClusterSize;
	// LastVCN is -1 for an attribute with no clusters.
	const Uint64 maxVCN = kMaxByte / cs;
	Uint64 covered = 0;
	if (nr.LastVCN == ~0ull) {
		if (nr.StartingVCN != 0)
			return false;
	} else {
		if (nr.StartingVCN > maxVCN || nr.LastVCN >= maxVCN || nr.LastVCN + 1 < nr.StartingVCN)
			return false;
		covered = nr.LastVCN + 1 - nr.StartingVCN;
	}
	if (nr.RealSize > kMaxByte || nr.InitiatedSize > nr.RealSize)
		return false;
	if (nr.DataRunOfs < 64 || nr.DataRunOfs > A->Size)
		return false;
	const Uint8 *list = (const Uint8 *)A + nr.DataRunOfs;
	const size_t len = A->Size - nr.DataRunOfs;

	int n = 0;
	for (int pass = 0; pass < 2; pass++) {
		Sint64 last = 0;
		Uint64 sum = 0;
		size_t pos = 0;
		int i = 0;
		for (;;) {
			tNTFS_Run run;
			const int used = NTFS_DecodeRun(list, len, pos, &last, &run);
			if (used < 0)
				return false;
			if (used == 0)
				break;
			if (run.Count > covered - sum)
				return false;
			sum += run.Count;
			if (!run.Hole &&
			    (run.LCN >= Disk->ClusterCount || run.Count > Disk->ClusterCount - run.LCN))
				return false;
			if (pass == 1) {
				Attr->Runs[i].Count = run.Count;
				Attr->Runs[i].LCN = run.Hole ? NTFS_HOLE_LCN : run.LCN;
			}
			i++;
			pos += (size_t)used;
		}
		if (pass == 0) {
			n = i;
			// One run takes at least two bytes of the record.
			Attr->Runs = (tNTFS_AttribDataRun *)malloc(sizeof(tNTFS_AttribDataRun) * (n ? n : 1));
			if (!Attr->Runs)
				return false;
		}
	}
	Attr->nRuns = n;
	Attr->CoveredClusters = covered;
	Attr->FirstPopulatedCluster = nr.StartingVCN;
	Attr->InitializedSize = nr.InitiatedSize;
	Attr->CompressionUnitL2Size = nr.CompressionUnitSize;
	// Sparse attributes carry a compression unit too; only these flags
	// mean the clusters do not hold the data as it is.
	Attr->Compressed = (A->Flags & (NTFS_ATTR_FLAG_COMPRESSED | NTFS_ATTR_FLAG_ENCRYPTED)) != 0;
	Attr->DataSize = nr.RealSize;
	return true;
}

tNTFS_Attrib *MakeAttrib(tNTFS_Disk *Disk, const tNTFS_FILE_Attrib *A)
{
	const Uint16 *name16 = (const Uint16 *)((const Uint8 *)A + A->NameOffset);
	// One UTF-16 unit never takes more than three UTF-8 bytes.
	const size_t nameBytes = 3 * (size_t)A->NameLength + 1;
	size_t valueLen = 0;
	const Uint8 *value = nullptr;
	if (!A->NonresidentFlag) {
		valueLen = A->Resident.AttribLen;
		if ((Uint64)A->Resident.AttribOfs + valueLen > A->Size)
			return nullptr;
		value = (const Uint8 *)A + A->Resident.AttribOfs;
	}
	tNTFS_Attrib *attr = (tNTFS_Attrib *)calloc(1, sizeof(tNTFS_Attrib) + valueLen + nameBytes);
	if (!attr)
		return nullptr;
	attr->Disk = Disk;
	attr->Type = A->Type;
	attr->Name = (char *)(attr + 1) + valueLen;
	UTF16_ConvertToUTF8(nameBytes, attr->Name, A->NameLength, name16);
	attr->IsResident = !A->NonresidentFlag;
	if (attr->IsResident) {
		attr->ResidentData = attr + 1;
		memcpy(attr->ResidentData, value, valueLen);
		attr->DataSize = valueLen;
		return attr;
	}
	if (!DecodeRuns(Disk, A, attr)) {
		free(attr->Runs);
		free(attr);
		return nullptr;
	}
	return attr;
}

// Walks Rec's attributes; calls Visit(attr) for each whole one until it
// returns true. -1: the walk met a malformed attribute; 1: Visit took
// one; 0: the list ended.
template <typename F> int Walk(tNTFS_Disk *Disk, const tNTFS_FILE_Header *Rec, F Visit)
{
	const Uint8 *base = (const Uint8 *)Rec;
	const Uint64 limit = Rec->RecordSize < Disk->MFTRecSize ? Rec->RecordSize : Disk->MFTRecSize;
	Uint64 ofs = Rec->FirstAttribOfs;
	if (ofs < 42 || ofs % 8)
		return -1;
	// Each step advances by at least 16 bytes, so this ends.
	for (;;) {
		if (ofs + 4 > limit)
			return -1;
		if (Get32(base + ofs) == kEnd)
			return 0;
		if (ofs + 16 > limit)
			return -1;
		const tNTFS_FILE_Attrib *a = (const tNTFS_FILE_Attrib *)(base + ofs);
		const Uint64 size = a->Size;
		const Uint64 header = a->NonresidentFlag ? 64 : 24;
		if (size < header || size % 8 || size > limit - ofs)
			return -1;
		if (a->NameLength && (Uint64)a->NameOffset + 2 * (Uint64)a->NameLength > size)
			return -1;
		if (Visit(a))
			return 1;
		ofs += size;
	}
}

} // namespace

extern "C" tNTFS_Attrib *NTFS_int_FindAttrib(tNTFS_Disk *Disk, const tNTFS_FILE_Header *Rec, int Type,
                                             const char *Name, int DesIdx)
{
	const tNTFS_FILE_Attrib *found = nullptr;
	int idx = 0;
	const int r = Walk(Disk, Rec, [&](const tNTFS_FILE_Attrib *a) {
		if (a->Type != (Uint32)Type || !NameMatches(a, Name))
			return false;
		if (idx++ != DesIdx)
			return false;
		found = a;
		return true;
	});
	if (r != 1)
		return NULL;
	return MakeAttrib(Disk, found);
}

extern "C" int NTFS_int_EachAttrib(tNTFS_Disk *Disk, const tNTFS_FILE_Header *Rec,
                                   bool (*Visit)(const tNTFS_FILE_Attrib *A, void *Arg), void *Arg)
{
	return Walk(Disk, Rec, [&](const tNTFS_FILE_Attrib *a) { return Visit(a, Arg); });
}

extern "C" bool NTFS_int_HasAttrib(tNTFS_Disk *Disk, const tNTFS_FILE_Header *Rec, int Type)
{
	return Walk(Disk, Rec, [&](const tNTFS_FILE_Attrib *a) { return a->Type == (Uint32)Type; }) != 0;
}

extern "C" Uint64 _getVariableLengthInt(const void *Ptr, int Length, int bExtend)
{
	if (Length < 0 || Length > 8)
		return 0;
	return NTFS_GetVarInt((const Uint8 *)Ptr, (unsigned)Length, bExtend != 0);
}

extern "C" const void *_GetDataRun(const void *ptr, const void *limit, Uint64 LastLCN, Uint64 *Count,
                                   Uint64 *LCN)
{
	const Uint8 *p = (const Uint8 *)ptr, *end = (const Uint8 *)limit;
	if (p >= end || (Sint64)LastLCN < 0)
		return NULL;
	Sint64 last = (Sint64)LastLCN;
	tNTFS_Run run;
	const int used = NTFS_DecodeRun(p, (size_t)(end - p), 0, &last, &run);
	if (used <= 0)
		return NULL;
	if (Count)
		*Count = run.Count;
	if (LCN)
		*LCN = run.LCN; // 0 for a hole
	return p + used;
}

extern "C" tNTFS_Attrib *NTFS_GetAttrib(tNTFS_Disk *Disk, Uint64 MFTEntry, int Type, const char *Name,
                                        int DesIdx)
{
	tNTFS_FILE_Header *rec = NTFS_GetMFT(Disk, MFTEntry);
	if (!rec)
		return NULL;
	tNTFS_Attrib *attr = NTFS_int_FindAttrib(Disk, rec, Type, Name, DesIdx);
	NTFS_ReleaseMFT(Disk, MFTEntry, rec);
	return attr;
}

extern "C" void NTFS_FreeAttrib(tNTFS_Attrib *Attrib)
{
	if (!Attrib)
		return;
	if (!Attrib->IsResident)
		free(Attrib->Runs);
	free(Attrib);
}

extern "C" size_t NTFS_ReadAttribData(tNTFS_Attrib *Attrib, Uint64 Offset, size_t Length, void *Buffer)
{
	if (!Attrib || Offset >= Attrib->DataSize)
		return 0;
	if (Length > Attrib->DataSize - Offset)
		Length = (size_t)(Attrib->DataSize - Offset);
	Uint8 *out = (Uint8 *)Buffer;
	if (Attrib->IsResident) {
		memcpy(out, (const Uint8 *)Attrib->ResidentData + Offset, Length);
		return Length;
	}
	if (Attrib->Compressed) {
		Log_Warning("NTFS", "Compression unsupported");
		return VFS_IO_ERROR;
	}

	// Past InitializedSize the value is zeros whatever the clusters hold.
	size_t fromDisk = Length;
	if (Offset >= Attrib->InitializedSize)
		fromDisk = 0;
	else if (Length > Attrib->InitializedSize - Offset)
		fromDisk = (size_t)(Attrib->InitializedSize - Offset);
	memset(out + fromDisk, 0, Length - fromDisk);
	if (fromDisk == 0)
		return Length;

	tNTFS_Disk *disk = Attrib->Disk;
	const Uint64 cs = (Uint64)disk->ClusterSize;
	const Uint64 vcn = Offset / cs;
	if (vcn < Attrib->FirstPopulatedCluster)
		return VFS_IO_ERROR;
	Uint64 rel = vcn - Attrib->FirstPopulatedCluster;
	Uint64 inCluster = Offset % cs;
	size_t left = fromDisk;
	for (int i = 0; i < Attrib->nRuns && left; i++) {
		const tNTFS_AttribDataRun &run = Attrib->Runs[i];
		if (rel >= run.Count) {
			rel -= run.Count;
			continue;
		}
		// Count × ClusterSize stays below 2^62 (checked at decode).
		const Uint64 avail = (run.Count - rel) * cs - inCluster;
		const size_t n = avail < left ? (size_t)avail : left;
		if (run.LCN == NTFS_HOLE_LCN)
			memset(out, 0, n);
		else if (!NTFS_int_DevRead(disk, (run.LCN + rel) * cs + inCluster, n, out))
			return VFS_IO_ERROR;
		out += n;
		left -= n;
		rel = 0;
		inCluster = 0;
	}
	// The rest lies in runs this record does not hold.
	return left ? VFS_IO_ERROR : Length;
}

extern "C" bool NTFS_int_ReadExact(tNTFS_Attrib *Attrib, Uint64 Offset, size_t Length, void *Buffer)
{
	if (!Attrib || Offset > Attrib->DataSize || Length > Attrib->DataSize - Offset)
		return false;
	return NTFS_ReadAttribData(Attrib, Offset, Length, Buffer) == Length;
}

extern "C" size_t NTFS_ReadFile(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Flags);
	ENTER("pNode XOffset xLength pBuffer", Node, Offset, Length, Buffer);
	tNTFS_File *file = (tNTFS_File *)Node;
	size_t ret;
	if (Node->ImplInt & NTFS_NODE_UNREADABLE)
		ret = VFS_IO_ERROR;
	else if (Offset < 0)
		ret = VFS_IO_ERROR;
	else
		ret = NTFS_ReadAttribData(file->Data, (Uint64)Offset, Length, Buffer);
	LEAVE('x', ret);
	return ret;
}
