/*
 * NTFS diagnostics: a record and an index allocation written to the
 * debug log. Nothing calls them in normal operation; they exist to look
 * at a volume from the kernel debugger or a test.
 *
 * They read disk data like the rest of the driver and keep its bounds:
 * a record is taken only through NTFS_GetMFT, attributes only through the
 * bounded walk, index blocks only whole and with their fix-ups.
 */
#include <kovra.h>

#include "common.h"

namespace
{

// Both the size of the one buffer NTFS_int_DumpIndex reuses for its blocks and the largest block
// it accepts, so a size computed from disk data is compared with it before the full read.
constexpr Uint32 kMaxBlock = NTFS_MAX_INDEX_BLOCK;

// A must come from the attribute walk, which has checked that the header (24 bytes resident, 64
// non-resident) and any name lie inside A->Size. The walk does not check where the value or run
// list lies, so both are checked here before their bytes are dumped.
void DumpAttrib(int Index, const tNTFS_FILE_Attrib *A)
{
	// Three UTF-8 bytes for each of up to 255 UTF-16 units, plus the terminator: 766 bytes.
	char name[3 * 255 + 1];
	UTF16_ConvertToUTF8(sizeof name, name, A->NameLength,
	                    (const Uint16 *)((const Uint8 *)A + A->NameOffset));
	Log_Debug("FS_NTFS", "- Attribute %i", Index);
	Log_Debug("FS_NTFS", " > Type = 0x%x", A->Type);
	Log_Debug("FS_NTFS", " > Size = 0x%x", A->Size);
	Log_Debug("FS_NTFS", " > ResidentFlag = 0x%x", A->NonresidentFlag);
	Log_Debug("FS_NTFS", " > NameLength = %i", A->NameLength);
	Log_Debug("FS_NTFS", " > NameOffset = 0x%x", A->NameOffset);
	Log_Debug("FS_NTFS", " > Flags = 0x%x", A->Flags);
	Log_Debug("FS_NTFS", " > AttributeID = 0x%x", A->AttributeID);
	Log_Debug("FS_NTFS", " > Name = '%s'", name);
	if (!A->NonresidentFlag) {
		const auto &r = A->Resident;
		Log_Debug("FS_NTFS", " > AttribLen = 0x%x", r.AttribLen);
		Log_Debug("FS_NTFS", " > AttribOfs = 0x%x", r.AttribOfs);
		Log_Debug("FS_NTFS", " > IndexedFlag = 0x%x", r.IndexedFlag);
		// The sum is taken in 64 bits so that a huge AttribLen cannot wrap round and pass; a value
		// that overruns the attribute has its fields logged but not its bytes.
		if ((Uint64)r.AttribOfs + r.AttribLen <= A->Size)
			Debug_HexDump("NTFS_DumpEntry", (const Uint8 *)A + r.AttribOfs, r.AttribLen);
		return;
	}
	const auto &n = A->NonResident;
	Log_Debug("FS_NTFS", " > StartingVCN = 0x%llx", n.StartingVCN);
	Log_Debug("FS_NTFS", " > LastVCN = 0x%llx", n.LastVCN);
	Log_Debug("FS_NTFS", " > DataRunOfs = 0x%x", n.DataRunOfs);
	Log_Debug("FS_NTFS", " > CompressionUnitSize = 0x%x", n.CompressionUnitSize);
	Log_Debug("FS_NTFS", " > AllocatedSize = 0x%llx", n.AllocatedSize);
	Log_Debug("FS_NTFS", " > RealSize = 0x%llx", n.RealSize);
	Log_Debug("FS_NTFS", " > InitiatedSize = 0x%llx", n.InitiatedSize);
	// Without this test the subtraction below would wrap to a huge length. An offset equal to Size
	// gives an empty dump.
	if (n.DataRunOfs <= A->Size)
		Debug_HexDump("NTFS_DumpEntry", (const Uint8 *)A + n.DataRunOfs, A->Size - n.DataRunOfs);
}

// The entries of one block's area, as the diagnostic reports them.
void DumpEntries(const Uint8 *Area, size_t Len, Uint AttribID)
{
	// Only the 16-byte fixed part is known to be readable here; whatever lies beyond it needs its
	// own check.
	for (size_t ofs = 0; ofs + 16 <= Len;) {
		const tNTFS_IndexEntry_Filename *e = (const tNTFS_IndexEntry_Filename *)(Area + ofs);
		LOG("%03x: L=%02x,M=%02x,F=%02x, Ref=%x/%llx", (Uint)ofs, e->EntrySize, e->FilenameOfs,
		    e->IndexFlags, NTFS_REF_SEQUENCE(e->MFTReference), NTFS_REF_RECORD(e->MFTReference));
		// Stopping here also guarantees progress: an EntrySize of 0 would otherwise repeat the
		// same entry for ever.
		if (e->EntrySize < 16) {
			Log_Notice("NTFS", "Data error: Index entry size too small");
			return;
		}
		if (e->EntrySize < e->FilenameOfs + 16)
			Log_Notice("NTFS", "Data error: Index entry message size > entry size");
		if (e->IndexFlags & NTFS_INDEX_SUBNODE) {
			// The 16 fixed bytes and an 8-byte VCN need at least 24, and the VCN is read only if
			// the whole entry lies in the area.
			if (e->EntrySize < 24)
				Log_Notice("NTFS", "Data error: Index entry size too small (SubVCN)");
			else if (ofs + e->EntrySize <= Len)
				LOG("- SubVCN=%llx", NTFS_EntrySubVCN(Area, ofs));
		}
		// Tested after the sub-node, because the last entry carries no name but can still point to
		// a child block.
		if (e->IndexFlags & NTFS_INDEX_LAST)
			return;
		// Other indexes hold keys that are not file names. An entry that does not fit loses only
		// its name line; the loop condition then decides whether the walk goes on.
		if (AttribID == NTFS_FileAttrib_FileName && NTFS_EntryFits(Area, Len, ofs)) {
			char name[3 * 255 + 1];
			UTF16_ConvertToUTF8(sizeof name, name, e->Filename.FilenameLength,
			                    e->Filename.Filename);
			LOG("- Filename: %i %s", e->Filename.FilenameNamespace, name);
		}
		ofs += e->EntrySize;
	}
}

} // namespace

extern "C" void NTFS_DumpEntry(tNTFS_Disk *Disk, Uint64 Entry)
{
	tNTFS_FILE_Header *rec = NTFS_GetMFT(Disk, Entry);
	if (!rec) {
		Log_Warning("FS_NTFS", "malloc() fail!");
		return;
	}
	Log_Debug("FS_NTFS", "MFT Entry #%i", (int)Entry);
	Log_Debug("FS_NTFS", "- Magic = 0x%08x (%4C)", rec->Magic, &rec->Magic);
	Log_Debug("FS_NTFS", "- UpdateSequenceOfs = 0x%x", rec->UpdateSequenceOfs);
	Log_Debug("FS_NTFS", "- UpdateSequenceSize = 0x%x", rec->UpdateSequenceSize);
	Log_Debug("FS_NTFS", "- LSN = 0x%llx", rec->LSN);
	Log_Debug("FS_NTFS", "- SequenceNumber = %i", rec->SequenceNumber);
	Log_Debug("FS_NTFS", "- HardLinkCount = %i", rec->HardLinkCount);
	Log_Debug("FS_NTFS", "- FirstAttribOfs = 0x%x", rec->FirstAttribOfs);
	Log_Debug("FS_NTFS", "- Flags = 0x%x", rec->Flags);
	Log_Debug("FS_NTFS", "- RecordSize = 0x%x", rec->RecordSize);
	Log_Debug("FS_NTFS", "- RecordSpace = 0x%x", rec->RecordSpace);
	Log_Debug("FS_NTFS", "- Reference = 0x%llx", rec->Reference);
	Log_Debug("FS_NTFS", "- NextAttribID = 0x%04x", rec->NextAttribID);
	int i = 0;
	// The callback is a plain function pointer, so the lambda captures nothing and the counter
	// travels through Arg. Returning false keeps the walk going; a malformed attribute ends it,
	// leaving the earlier ones logged.
	NTFS_int_EachAttrib(
	    Disk, rec,
	    [](const tNTFS_FILE_Attrib *A, void *Count) {
		    DumpAttrib((*(int *)Count)++, A);
		    return false;
	    },
	    &i);
	NTFS_ReleaseMFT(Disk, Entry, rec);
}

// Allocation stays the caller's. The first block that cannot be read or checked ends the dump,
// since the next block's offset depends on this one's size.
extern "C" void NTFS_int_DumpIndex(tNTFS_Attrib *Allocation, Uint AttribID)
{
	ENTER("pAllocation xAttribID", Allocation, AttribID);
	if (!Allocation) {
		LEAVE('-');
		return;
	}
	Uint8 *buf = (Uint8 *)malloc(kMaxBlock);
	// Each block's own update sequence says its size.
	for (Uint64 ofs = 0, n = 0; buf && ofs < Allocation->DataSize; n++) {
		// One sector is enough to reach the header fields that give the block's full size.
		if (!NTFS_int_ReadExact(Allocation, ofs, NTFS_SECTOR, buf))
			break;
		const tNTFS_IndexHeader *h = (const tNTFS_IndexHeader *)buf;
		// The sequence holds one check value plus one entry per sector, so 9 means 8 × 512 = 4096
		// bytes. Counts of 0 and 1 both give 0, which the next test rejects.
		const Uint32 size = h->UpdateSequenceSize ? (h->UpdateSequenceSize - 1u) * NTFS_SECTOR : 0;
		// The order matters: the size is bounded before the read fills buf, and fix-ups need every
		// sector present.
		if (size < NTFS_SECTOR || size > kMaxBlock ||
		    !NTFS_int_ReadExact(Allocation, ofs, size, buf) ||
		    !NTFS_ApplyFixups(buf, size, h->UpdateSequenceOfs, h->UpdateSequenceSize))
			break;
		LOG("VCN %x: Ofs=%x, Size=%x", (Uint)n, h->EntriesOffset, h->EntriesSize);
		if (h->ThisVCN != n)
			Log_Notice("NTFS", "Data error: Index header VCN mismatch (%x!=exp %x)",
			           (Uint)h->ThisVCN, (Uint)n);
		// EntriesOffset counts from byte 24 of the block, so 0x28 puts the first entry at byte 64.
		const Uint64 start = 24 + (Uint64)h->EntriesOffset;
		Uint64 end = start + h->EntriesSize;
		if (end > size)
			end = size;
		if (start < end)
			DumpEntries(buf + start, (size_t)(end - start), AttribID);
		ofs += size;
	}
	free(buf);
	LEAVE('-');
}
