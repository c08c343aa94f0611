/*
 * NTFS on-disk records (little-endian, packed as on disk) and the pure
 * decisions over them: the boot-sector geometry, update-sequence fix-ups,
 * the data-run encoding and the index-entry shape. Nothing here touches a
 * device, so the host tests reach every bound directly.
 *
 * Every helper takes the buffer it may look at and its length and never
 * reads outside it; sums of disk values are done in 64 bits.
 */
#pragma once

#include "kovra_types.h"

#pragma pack(push, 1)

typedef struct {
	Uint8 Jump[3];
	char SystemID[8];
	Uint16 BytesPerSector;
	Uint8 SectorsPerCluster;
	Uint8 _unused[7];
	Uint8 MediaDescriptor;
	Uint16 _unused2;
	Uint16 SectorsPerTrack;
	Uint16 Heads;
	Uint64 _unused3;
	Uint32 _unknown;
	Uint64 TotalSectorCount;
	Uint64 MFTStart;
	Uint64 MFTMirrorStart;
	Sint8 ClustersPerMFTRecord;
	Uint8 _unused4[3];
	Sint8 ClustersPerIndexRecord;
	Uint8 _unused5[3];
	Uint64 SerialNumber;
	Uint8 Padding[432];
} tNTFS_BootSector;

typedef struct {
	Uint32 Magic;
	Uint16 UpdateSequenceOfs;
	Uint16 UpdateSequenceSize;
	Uint64 LSN;
	Uint16 SequenceNumber;
	Uint16 HardLinkCount;
	Uint16 FirstAttribOfs;
	Uint16 Flags;
	Uint32 RecordSize;
	Uint32 RecordSpace;
	Uint64 Reference;
	Uint16 NextAttribID;
	Uint8 OSDep[6];
} tNTFS_FILE_Header;

typedef struct {
	Uint32 Type;
	Uint32 Size;
	Uint8 NonresidentFlag;
	Uint8 NameLength;
	Uint16 NameOffset;
	Uint16 Flags;
	Uint16 AttributeID;
	union {
		struct {
			Uint32 AttribLen;
			Uint16 AttribOfs;
			Uint8 IndexedFlag;
			Uint8 Padding;
		} Resident;
		struct {
			Uint64 StartingVCN;
			Uint64 LastVCN;
			Uint16 DataRunOfs;
			Uint16 CompressionUnitSize;
			Uint32 Padding;
			Uint64 AllocatedSize;
			Uint64 RealSize;
			Uint64 InitiatedSize;
		} NonResident;
	};
} tNTFS_FILE_Attrib;

typedef struct {
	Uint32 AttributeType;
	Uint32 CollationRule;
	Uint32 AllocEntrySize;
	Uint8 ClustersPerIndexRec;
	Uint8 _pad1[3];
	Uint32 FirstEntryOfs;
	Uint32 TotalSize;
	Uint32 AllocSize;
	Uint8 Flags;
	Uint8 _pad2[3];
} tNTFS_Attrib_IndexRoot;

typedef struct {
	Uint32 Magic;
	Uint16 UpdateSequenceOfs;
	Uint16 UpdateSequenceSize;
	Uint64 LogFileSequenceNum;
	Uint64 ThisVCN;
	Uint32 EntriesOffset;
	Uint32 EntriesSize;
	Uint32 EntriesAllocSize;
	Uint8 Flags;
	Uint8 _pad[3];
	Uint16 UpdateSequence;
} tNTFS_IndexHeader;

typedef struct {
	Uint64 ParentDirectory;
	Sint64 CreationTime;
	Sint64 LastDataModTime;
	Sint64 LastMftModTime;
	Sint64 LastAccessTime;
	Uint64 AllocatedSize;
	Uint64 DataSize;
	Uint32 Flags;
	Uint32 Type;
	Uint8 FilenameLength;
	Uint8 FilenameNamespace;
	Uint16 Filename[];
} tNTFS_Attrib_Filename;

typedef struct {
	Uint64 MFTReference;
	Uint16 EntrySize;
	Uint16 FilenameOfs; // key length
	Uint16 IndexFlags;
	Uint16 _rsvd;
	tNTFS_Attrib_Filename Filename;
} tNTFS_IndexEntry_Filename;

#pragma pack(pop)

static_assert(sizeof(tNTFS_BootSector) == 512);
static_assert(sizeof(tNTFS_FILE_Header) == 48);
static_assert(sizeof(tNTFS_FILE_Attrib) == 64);
static_assert(sizeof(tNTFS_Attrib_IndexRoot) == 32);
static_assert(sizeof(tNTFS_Attrib_Filename) == 66);
static_assert(sizeof(tNTFS_IndexEntry_Filename) == 82);

enum eNTFS_FILE_Attribs {
	NTFS_FileAttrib_StandardInformation = 0x10,
	NTFS_FileAttrib_AttributeList = 0x20,
	NTFS_FileAttrib_FileName = 0x30,
	NTFS_FileAttrib_SecurityDescriptor = 0x50,
	NTFS_FileAttrib_Data = 0x80,
	NTFS_FileAttrib_IndexRoot = 0x90,
	NTFS_FileAttrib_IndexAllocation = 0xA0,
	NTFS_FileAttrib_Bitmap = 0xB0,
};

enum eNTFS_Filename_Namespaces {
	NTFS_FilenameNamespace_POSIX = 0,
	NTFS_FilenameNamespace_Win32 = 1,
	NTFS_FilenameNamespace_DOS = 2,
	NTFS_FilenameNamespace_Win32DOS = 3,
};

#define NTFS_MAGIC_FILE 0x454C4946u // "FILE"
#define NTFS_MAGIC_INDX 0x58444E49u // "INDX"
#define NTFS_SECTOR 512u
#define NTFS_MIN_RECORD 512u
#define NTFS_MAX_RECORD 4096u
#define NTFS_MAX_CLUSTER (2u << 20)   // Windows' largest, 2 MiB
#define NTFS_MAX_INDEX_BLOCK 0x10000u // sizes the block buffer
#define NTFS_REF_RECORD(r) ((r)&0xFFFFFFFFFFFFull)
#define NTFS_REF_SEQUENCE(r) ((Uint16)((r) >> 48))
#define NTFS_ATTR_FLAG_COMPRESSED 0x00FF
#define NTFS_ATTR_FLAG_ENCRYPTED 0x4000
#define NTFS_RECORD_IN_USE 0x1
#define NTFS_RECORD_DIRECTORY 0x2
#define NTFS_INDEX_SUBNODE 0x1
#define NTFS_INDEX_LAST 0x2
#define NTFS_COLLATION_FILENAME 1

static inline bool NTFS_IsPow2(Uint64 v)
{
	return v && !(v & (v - 1));
}

static inline Uint16 NTFS_Get16(const void *p)
{
	const Uint8 *b = (const Uint8 *)p;
	return (Uint16)(b[0] | b[1] << 8);
}

static inline void NTFS_Put16(void *p, Uint16 v)
{
	Uint8 *b = (Uint8 *)p;
	b[0] = (Uint8)v;
	b[1] = (Uint8)(v >> 8);
}

// The geometry a boot sector gives, checked. Why is the reason for a
// refusal (NULL when the volume is usable).
typedef struct {
	const char *Why;
	Uint32 ClusterSize;
	Uint32 MFTRecSize;
	Uint64 ClusterCount;
	Uint64 VolumeBytes;
} tNTFS_Geometry;

static inline tNTFS_Geometry NTFS_CheckBoot(const tNTFS_BootSector *Bs)
{
	tNTFS_Geometry g = {nullptr, 0, 0, 0, 0};
	static const char kID[8] = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
	for (int i = 0; i < 8; i++)
		if (Bs->SystemID[i] != kID[i])
			return g.Why = "no NTFS signature", g;
	const Uint32 bps = Bs->BytesPerSector;
	if (bps < NTFS_SECTOR || bps > 4096 || !NTFS_IsPow2(bps))
		return g.Why = "bad sector size", g;
	// Above 0x80 the byte is a negative shift: 0xF8 is 2^8 sectors.
	const Uint8 spcByte = Bs->SectorsPerCluster;
	Uint64 spc;
	if (spcByte == 0)
		return g.Why = "zero sectors per cluster", g;
	if (spcByte <= 0x80)
		spc = spcByte;
	else if (256 - spcByte < 32)
		spc = 1ull << (256 - spcByte);
	else
		return g.Why = "bad cluster size", g;
	if (!NTFS_IsPow2(spc) || spc * bps > NTFS_MAX_CLUSTER)
		return g.Why = "bad cluster size", g;
	g.ClusterSize = (Uint32)(spc * bps);

	const Sint8 cpr = Bs->ClustersPerMFTRecord;
	Uint64 rec;
	if (cpr > 0)
		rec = (Uint64)cpr * g.ClusterSize;
	else if (cpr < 0 && cpr > -32)
		rec = 1ull << -cpr;
	else
		return g.Why = "bad record size", g;
	if (rec < NTFS_MIN_RECORD || rec > NTFS_MAX_RECORD || !NTFS_IsPow2(rec))
		return g.Why = "bad record size", g;
	g.MFTRecSize = (Uint32)rec;

	// Keep byte addresses far from wrapping: 2^48 sectors is 128 PiB.
	if (Bs->TotalSectorCount == 0 || Bs->TotalSectorCount >= (1ull << 48))
		return g.Why = "bad volume size", g;
	g.ClusterCount = Bs->TotalSectorCount / spc;
	g.VolumeBytes = Bs->TotalSectorCount * bps;
	if (Bs->MFTStart == 0 || Bs->MFTStart >= g.ClusterCount || Bs->MFTMirrorStart >= g.ClusterCount)
		return g.Why = "MFT outside the volume", g;
	return g;
}

// Applies a multi-sector record's fix-ups in place. The array must lie in
// the header part of the record and have one entry per 512-byte sector
// plus the check value; a sector whose last two bytes are not the check
// value was torn on write. False for any of these.
static inline bool NTFS_ApplyFixups(void *Buffer, size_t BufLen, Uint16 SeqOfs, Uint16 SeqSize)
{
	Uint8 *b = (Uint8 *)Buffer;
	if (BufLen < NTFS_SECTOR || BufLen % NTFS_SECTOR)
		return false;
	const size_t sectors = BufLen / NTFS_SECTOR;
	if (SeqSize != sectors + 1 || SeqOfs % 2 || (size_t)SeqOfs + 2 * (size_t)SeqSize > NTFS_SECTOR - 2)
		return false;
	const Uint16 check = NTFS_Get16(b + SeqOfs);
	for (size_t i = 1; i <= sectors; i++)
		if (NTFS_Get16(b + i * NTFS_SECTOR - 2) != check)
			return false;
	for (size_t i = 1; i <= sectors; i++)
		NTFS_Put16(b + i * NTFS_SECTOR - 2, NTFS_Get16(b + SeqOfs + 2 * i));
	return true;
}

// A Length-byte (0..8) little-endian number, sign-extended from its top
// byte when Extend is set.
static inline Uint64 NTFS_GetVarInt(const Uint8 *P, unsigned Length, bool Extend)
{
	Uint64 v = 0;
	for (unsigned i = 0; i < Length; i++)
		v |= (Uint64)P[i] << (8 * i);
	if (Extend && Length && Length < 8 && (P[Length - 1] & 0x80))
		v |= ~0ull << (8 * Length);
	return v;
}

// One decoded run: Count clusters at LCN (Hole: no clusters, reads zeros).
typedef struct {
	Uint64 Count;
	Uint64 LCN;
	bool Hole;
} tNTFS_Run;

// Decodes the run at Pos of List (Len bytes), relative to *LastLCN.
// Returns the bytes it took, 0 at the end of the list, -1 for a run that
// is malformed or reaches past Len.
static inline int NTFS_DecodeRun(const Uint8 *List, size_t Len, size_t Pos, Sint64 *LastLCN, tNTFS_Run *Run)
{
	if (Pos >= Len)
		return -1; // no terminator
	const Uint8 head = List[Pos];
	if (head == 0)
		return 0;
	const unsigned lenBytes = head & 0xF, ofsBytes = head >> 4;
	if (lenBytes == 0 || lenBytes > 8 || ofsBytes > 8)
		return -1;
	if (1 + (size_t)lenBytes + ofsBytes > Len - Pos)
		return -1;
	const Uint8 *p = List + Pos + 1;
	const Uint64 count = NTFS_GetVarInt(p, lenBytes, false);
	// A length is unsigned but never above 2^63 on a real volume.
	if (count == 0 || count >> 62)
		return -1;
	Run->Count = count;
	Run->Hole = ofsBytes == 0;
	Run->LCN = 0;
	if (ofsBytes) {
		const Sint64 delta = (Sint64)NTFS_GetVarInt(p + lenBytes, ofsBytes, true);
		// Both stay far inside 2^62, so the sum cannot overflow.
		if (*LastLCN >> 62 || delta > (1ll << 62) || delta < -(1ll << 62))
			return -1;
		const Sint64 lcn = *LastLCN + delta;
		if (lcn < 0)
			return -1;
		*LastLCN = lcn;
		Run->LCN = (Uint64)lcn;
	}
	return (int)(1 + lenBytes + ofsBytes);
}

// Whether an index entry at Ofs of a node's entry area (End bytes) is
// whole: its header, its size, its key and (with the sub-node flag) its
// VCN lie inside the entry and the entry inside the area.
static inline bool NTFS_EntryFits(const Uint8 *Area, size_t End, size_t Ofs)
{
	if (Ofs > End || End - Ofs < 16)
		return false;
	const tNTFS_IndexEntry_Filename *e = (const tNTFS_IndexEntry_Filename *)(Area + Ofs);
	const size_t size = e->EntrySize;
	if (size < 16 || size % 8 || size > End - Ofs)
		return false;
	size_t keyEnd = 16;
	if (!(e->IndexFlags & NTFS_INDEX_LAST)) {
		const size_t key = e->FilenameOfs;
		if (key < sizeof(tNTFS_Attrib_Filename) || 16 + key > size)
			return false;
		if (sizeof(tNTFS_Attrib_Filename) + 2 * (size_t)e->Filename.FilenameLength > key)
			return false;
		if (e->Filename.FilenameLength == 0)
			return false;
		keyEnd = 16 + key;
	}
	if ((e->IndexFlags & NTFS_INDEX_SUBNODE) && (size < 24 || keyEnd > size - 8))
		return false;
	return true;
}

static inline Uint64 NTFS_EntrySubVCN(const Uint8 *Area, size_t Ofs)
{
	const tNTFS_IndexEntry_Filename *e = (const tNTFS_IndexEntry_Filename *)(Area + Ofs);
	return NTFS_GetVarInt(Area + Ofs + e->EntrySize - 8, 8, false);
}
