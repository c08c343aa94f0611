/*
 * NTFS directories: the "$I30" index B-tree, listing, lookup and the
 * making of nodes from records.
 *
 * A directory's index is checked once, when its node is made
 * (NTFS_int_OpenIndex): a resident root of at least 32 bytes indexing file
 * names, a block size that is a power of two up to 64 KiB, and the unit
 * its sub-node VCNs count (clusters when a block is at least a cluster,
 * else 512 bytes). An INDX block is used only with its magic, whole
 * fix-ups and its own VCN; every entry is checked (NTFS_EntryFits) before
 * its name or sub-node is read.
 *
 * Listing: the root's entries, then each in-use block (its $I30 bitmap
 * bit set) in storage order. A cursor per directory remembers where the
 * last position ended, so reading a directory from 0 upwards costs one
 * pass. Lookup: a descent from the root, ordered as the volume orders
 * names (up-cased UTF-16 units through $UpCase, then the units as they
 * are), first for the name as given, then ignoring case; a descent stops
 * after kMaxDepth levels, so a block naming itself or a cycle of blocks
 * ends in "not found". A found entry's sequence number must match its
 * record's, so a stale entry to a reused record finds nothing.
 *
 * Locks: a directory's lList guards its cursor; the volume's lNodes the
 * node cache. Lookups share nothing else.
 */
#include <kovra.h>

#include "common.h"

namespace
{

constexpr int kMaxDepth = 32;
constexpr Uint64 kFirstListed = 12; // records below are the volume's own
constexpr size_t kMaxNameUnits = 255;

Uint32 RootEntries(const tNTFS_Directory *Dir, const Uint8 **Area)
{
	const tNTFS_Attrib *root = Dir->I30Root;
	const tNTFS_Attrib_IndexRoot *ir = (const tNTFS_Attrib_IndexRoot *)root->ResidentData;
	const Uint64 start = 16 + (Uint64)ir->FirstEntryOfs;
	Uint64 end = 16 + (Uint64)ir->TotalSize;
	if (end > root->DataSize)
		end = root->DataSize;
	*Area = (const Uint8 *)root->ResidentData + start;
	return start <= end ? (Uint32)(end - start) : 0;
}

// Reads the block at byte BlockOfs of the allocation into Buf (the
// directory's AllocEntrySize) and checks it; the entry area's place in
// Buf and its length, or false. Who names the caller in notices.
bool ReadBlock(tNTFS_Directory *Dir, Uint64 BlockOfs, Uint8 *Buf, Uint32 *AreaStart, Uint32 *AreaLen,
               const char *Who)
{
	const Uint32 size = Dir->AllocEntrySize;
	if (!Dir->I30Allocation || !NTFS_int_ReadExact(Dir->I30Allocation, BlockOfs, size, Buf))
		return false;
	tNTFS_IndexHeader *h = (tNTFS_IndexHeader *)Buf;
	void *vol = Dir->Node.ImplPtr;
	const Uint32 ino = (Uint32)Dir->Node.Inode, n = (Uint32)(BlockOfs / size);
	// Unlike a record's, a block without its magic is not listed either.
	if (h->Magic != NTFS_MAGIC_INDX) {
		Log_Notice("NTFS", "%s %p:%X:%x index magic bad %08x", Who, vol, ino, n, h->Magic);
		return false;
	}
	const Uint32 usaEnd = (Uint32)h->UpdateSequenceOfs + 2 * (Uint32)h->UpdateSequenceSize;
	if (usaEnd > size) {
		Log_Notice("NTFS", "%s %p:%X:%x index update sequence out of buffer (%x+%x>%x)", Who, vol,
		           ino, n, h->UpdateSequenceOfs, 2 * h->UpdateSequenceSize, size);
		return false;
	}
	if (!NTFS_ApplyFixups(Buf, size, h->UpdateSequenceOfs, h->UpdateSequenceSize)) {
		Log_Warning("NTFS", "Disk corruption detected");
		return false;
	}
	if (h->ThisVCN != BlockOfs / Dir->VCNUnit)
		return false;
	const Uint64 start = 24 + (Uint64)h->EntriesOffset;
	Uint64 end = 24 + (Uint64)h->EntriesSize;
	if (end > size)
		end = size;
	if (start >= end)
		return false;
	*AreaStart = (Uint32)start;
	*AreaLen = (Uint32)(end - start);
	return true;
}

// The first block from N on whose bitmap bit is set, or Blocks. The
// bitmap is read a piece at a time and clear bytes are skipped whole, so
// a long run of free blocks costs little.
Uint64 NextInUse(tNTFS_Directory *Dir, Uint64 N, Uint64 Blocks)
{
	if (N >= Blocks || !Dir->I30Bitmap)
		return Blocks;
	Uint8 piece[64];
	const Uint64 bitmapBlocks = Dir->I30Bitmap->DataSize * 8;
	if (Blocks > bitmapBlocks)
		Blocks = bitmapBlocks;
	while (N < Blocks) {
		const Uint64 byte = N / 8;
		size_t len = sizeof(piece);
		if (len > Dir->I30Bitmap->DataSize - byte)
			len = (size_t)(Dir->I30Bitmap->DataSize - byte);
		if (!NTFS_int_ReadExact(Dir->I30Bitmap, byte, len, piece))
			return Blocks;
		for (size_t i = 0; i < len && N < Blocks; i++) {
			if (!piece[i]) {
				N = (byte + i + 1) * 8;
				continue;
			}
			for (; N < (byte + i + 1) * 8 && N < Blocks; N++)
				if (piece[i] >> (N % 8) & 1)
					return N;
		}
	}
	return Blocks;
}

// UTF-8 bytes a name takes (a broken surrogate as U+FFFD), and whether it
// holds a '/' or a NUL, which no path can name.
bool NameListable(const Uint16 *Name, size_t Units)
{
	size_t bytes = 0;
	for (size_t i = 0; i < Units; i++) {
		const Uint16 u = Name[i];
		if (u == 0 || u == '/')
			return false;
		if (u < 0x80)
			bytes += 1;
		else if (u < 0x800)
			bytes += 2;
		else if (u >= 0xD800 && u < 0xDC00 && i + 1 < Units && Name[i + 1] >= 0xDC00 &&
		         Name[i + 1] < 0xE000) {
			bytes += 4;
			i++;
		} else
			bytes += 3;
	}
	return bytes <= 255;
}

bool Listed(const tNTFS_IndexEntry_Filename *E)
{
	if (NTFS_REF_RECORD(E->MFTReference) < kFirstListed)
		return false;
	if (E->Filename.FilenameNamespace == NTFS_FilenameNamespace_DOS)
		return false;
	return NameListable(E->Filename.Filename, E->Filename.FilenameLength);
}

// Whether the entries from Ofs on are whole up to the last-entry marker.
bool NodeEndsWell(const Uint8 *Area, size_t Len, size_t Ofs)
{
	for (;;) {
		if (!NTFS_EntryFits(Area, Len, Ofs))
			return false;
		const tNTFS_IndexEntry_Filename *e = (const tNTFS_IndexEntry_Filename *)(Area + Ofs);
		if (e->IndexFlags & NTFS_INDEX_LAST)
			return true;
		Ofs += e->EntrySize;
	}
}

// Moves the cursor to its next listed entry. 1: *Ent is that entry (it
// lives in the root value or the cursor's buffer); 0: no more; -1: a
// malformed or unreadable node.
int NextListed(tNTFS_Directory *Dir, const tNTFS_IndexEntry_Filename **Ent) REQUIRES(Dir->lList)
{
	tNTFS_ListCursor &c = Dir->Cursor;
	const Uint64 blocks = Dir->I30Allocation ? Dir->I30Allocation->DataSize / Dir->AllocEntrySize : 0;
	for (;;) {
		const Uint8 *area;
		Uint32 len;
		if (c.Block < 0) {
			len = RootEntries(Dir, &area);
		} else {
			area = c.Buf;
			len = c.BufLen;
		}
		// A malformed entry ends the listing with an error, not quietly.
		int count = 0;
		const tNTFS_IndexEntry_Filename *e =
		    c.Ofs <= len ? NTFS_int_IterateIndex((const char *)area + c.Ofs, len - c.Ofs, &count)
		                 : nullptr;
		if (e) {
			c.Ofs = (Uint32)((const Uint8 *)e - area) + e->EntrySize;
			*Ent = e;
			return 1;
		}
		if (!NodeEndsWell(area, len, c.Ofs))
			return -1;
		// The next block in use.
		const Uint64 next = NextInUse(Dir, (Uint64)(c.Block + 1), blocks);
		if (next >= blocks)
			return 0;
		if (!c.Buf && !(c.Buf = (Uint8 *)malloc(Dir->AllocEntrySize)))
			return -1;
		Uint32 start, areaLen;
		c.BufBlock = -1;
		if (!ReadBlock(Dir, next * Dir->AllocEntrySize, c.Buf, &start, &areaLen, "ReadDir"))
			return -1;
		// Keep the entry area at the buffer's start.
		memmove(c.Buf, c.Buf + start, areaLen);
		c.BufLen = areaLen;
		c.BufBlock = (Sint64)next;
		c.Block = (Sint64)next;
		c.Ofs = 0;
	}
}

// ---- Collation -------------------------------------------------------------------

struct Key {
	Uint16 Units[kMaxNameUnits];
	size_t Len;
};

// Name as UTF-16 units; false when it cannot be an NTFS name.
bool MakeKey(const char *Name, Key *K)
{
	K->Len = 0;
	size_t used = 0;
	while (Name[used]) {
		Uint32 cp;
		used += (size_t)ReadUTF8(Name + used, &cp);
		if (cp == 0xFFFD || cp == 0)
			return false;
		if (cp >= 0x10000) {
			if (K->Len + 2 > kMaxNameUnits)
				return false;
			cp -= 0x10000;
			K->Units[K->Len++] = (Uint16)(0xD800 | cp >> 10);
			K->Units[K->Len++] = (Uint16)(0xDC00 | (cp & 0x3FF));
		} else {
			if (K->Len + 1 > kMaxNameUnits)
				return false;
			K->Units[K->Len++] = (Uint16)cp;
		}
	}
	return K->Len > 0;
}

// The volume's order of an entry's name against the key: up-cased units,
// then length, then (Exact) the units themselves.
int Collate(const Uint16 *UpCase, const tNTFS_IndexEntry_Filename *E, const Key &K, bool Exact)
{
	const Uint16 *n = E->Filename.Filename;
	const size_t len = E->Filename.FilenameLength;
	const size_t common = len < K.Len ? len : K.Len;
	for (size_t i = 0; i < common; i++) {
		const Uint16 a = UpCase[n[i]], b = UpCase[K.Units[i]];
		if (a != b)
			return a < b ? -1 : 1;
	}
	if (len != K.Len)
		return len < K.Len ? -1 : 1;
	if (!Exact)
		return 0;
	for (size_t i = 0; i < len; i++)
		if (n[i] != K.Units[i])
			return n[i] < K.Units[i] ? -1 : 1;
	return 0;
}

struct Search {
	const Uint16 *UpCase;
	const Key *K;
	bool Exact;
};

int CmpI30(const tNTFS_IndexEntry_Filename *Ent, size_t SLen, const void *S)
{
	UNUSED(SLen);
	const Search *s = (const Search *)S;
	return Collate(s->UpCase, Ent, *s->K, s->Exact);
}

// Search result: 0 not found, bit 63 a sub-node VCN, else the whole
// reference of the entry found (bits 48-63 its sequence number). -1 ends
// the search for a malformed node.
constexpr Uint64 kDescend = 1ull << 63;
constexpr Uint64 kBad = ~0ull;

Uint64 BTreeSearch(size_t Length, const Uint8 *Data, tNTFS_BTreeSearch_CmpFcn Cmp, size_t SLen, const void *S)
{
	for (size_t ofs = 0;;) {
		if (!NTFS_EntryFits(Data, Length, ofs))
			return kBad;
		const tNTFS_IndexEntry_Filename *e = (const tNTFS_IndexEntry_Filename *)(Data + ofs);
		int c = 1;
		if (!(e->IndexFlags & NTFS_INDEX_LAST)) {
			c = Cmp(e, SLen, S);
			if (c == 0) {
				LOG("Located at %p: 0x%016llx", e, e->MFTReference);
				// Record 0 can never be found: 0 means "not found".
				return NTFS_REF_RECORD(e->MFTReference) ? e->MFTReference & ~kDescend : 0;
			}
		}
		if (c > 0) {
			if (!(e->IndexFlags & NTFS_INDEX_SUBNODE)) {
				LOG("Not found");
				return 0;
			}
			const Uint64 vcn = NTFS_EntrySubVCN(Data, ofs);
			LOG("Descend to VCN %llx", vcn);
			return vcn >> 40 ? kBad : vcn | kDescend;
		}
		ofs += e->EntrySize;
	}
}

// One descent; the reference found or 0.
Uint64 Descend(tNTFS_Directory *Dir, const Search &S, Uint8 *Buf)
{
	const Uint8 *area;
	const Uint32 len = RootEntries(Dir, &area);
	Uint64 r = BTreeSearch(len, area, CmpI30, 0, &S);
	for (int depth = 0; depth < kMaxDepth && r != kBad && (r & kDescend); depth++) {
		const Uint64 ofs = (r & ~kDescend) * Dir->VCNUnit;
		Uint32 start, areaLen;
		if (ofs % Dir->AllocEntrySize || !ReadBlock(Dir, ofs, Buf, &start, &areaLen, "FindDir"))
			return 0;
		r = BTreeSearch(areaLen, Buf + start, CmpI30, 0, &S);
	}
	if (r == kBad || (r & kDescend))
		return 0;
	return r;
}

} // namespace

extern "C" const tNTFS_IndexEntry_Filename *NTFS_int_IterateIndex(const char *Buf, size_t Len, int *Count)
{
	const Uint8 *area = (const Uint8 *)Buf;
	// Every entry advances by at least 16 bytes.
	for (size_t ofs = 0;;) {
		if (!NTFS_EntryFits(area, Len, ofs))
			return NULL;
		const tNTFS_IndexEntry_Filename *e = (const tNTFS_IndexEntry_Filename *)(area + ofs);
		if (e->IndexFlags & NTFS_INDEX_LAST) {
			LOG("end of block at ofs %x", (Uint)ofs);
			return NULL;
		}
		if (Listed(e)) {
			if (*Count <= 0)
				return e;
			(*Count)--;
		}
		ofs += e->EntrySize;
	}
}

extern "C" Uint64 NTFS_BTreeSearch(size_t Length, const void *Data, tNTFS_BTreeSearch_CmpFcn Cmp, size_t SLen,
                                   const void *Search)
{
	const Uint64 r = BTreeSearch(Length, (const Uint8 *)Data, Cmp, SLen, Search);
	if (r == kBad)
		return 0;
	return r & kDescend ? r : NTFS_REF_RECORD(r);
}

// Open and close run while no one else can reach the node.
extern "C" bool NTFS_int_OpenIndex(tNTFS_Disk *Disk, const tNTFS_FILE_Header *Rec,
                                   tNTFS_Directory *Dir) NO_THREAD_SAFETY_ANALYSIS
{
	Dir->I30Root = NTFS_int_FindAttrib(Disk, Rec, NTFS_FileAttrib_IndexRoot, "$I30", 0);
	Dir->I30Allocation = NTFS_int_FindAttrib(Disk, Rec, NTFS_FileAttrib_IndexAllocation, "$I30", 0);
	Dir->I30Bitmap = NTFS_int_FindAttrib(Disk, Rec, NTFS_FileAttrib_Bitmap, "$I30", 0);
	Dir->Cursor.Pos = -1;
	Dir->Cursor.BufBlock = -1;
	const tNTFS_Attrib *root = Dir->I30Root;
	bool ok = root && root->IsResident && root->DataSize >= sizeof(tNTFS_Attrib_IndexRoot);
	if (ok) {
		const tNTFS_Attrib_IndexRoot *ir = (const tNTFS_Attrib_IndexRoot *)root->ResidentData;
		const Uint32 size = ir->AllocEntrySize;
		ok = ir->AttributeType == NTFS_FileAttrib_FileName &&
		     ir->CollationRule == NTFS_COLLATION_FILENAME && NTFS_IsPow2(size) &&
		     size >= NTFS_SECTOR && size <= NTFS_MAX_INDEX_BLOCK &&
		     16 + (Uint64)ir->FirstEntryOfs <= root->DataSize;
		Dir->AllocEntrySize = size;
		Dir->VCNUnit = size >= (Uint32)Disk->ClusterSize ? (Uint32)Disk->ClusterSize : NTFS_SECTOR;
	}
	// Blocks need their bitmap; neither may hide its bytes. Blocks lie in
	// clusters of the volume (no holes), so there are no more of them than
	// the volume holds.
	if (ok && Dir->I30Allocation) {
		const tNTFS_Attrib *a = Dir->I30Allocation;
		ok = !a->IsResident && !a->Compressed && a->FirstPopulatedCluster == 0 &&
		     a->DataSize <= Disk->VolumeBytes && Dir->I30Bitmap &&
		     (Dir->I30Bitmap->IsResident || !Dir->I30Bitmap->Compressed);
		for (int i = 0; ok && i < a->nRuns; i++)
			ok = a->Runs[i].LCN != NTFS_HOLE_LCN;
	}
	if (!ok) {
		NTFS_int_CloseIndex(Dir);
		return false;
	}
	return true;
}

extern "C" void NTFS_int_CloseIndex(tNTFS_Directory *Dir) NO_THREAD_SAFETY_ANALYSIS
{
	NTFS_FreeAttrib(Dir->I30Root);
	NTFS_FreeAttrib(Dir->I30Allocation);
	NTFS_FreeAttrib(Dir->I30Bitmap);
	Dir->I30Root = Dir->I30Allocation = Dir->I30Bitmap = NULL;
	free(Dir->Cursor.Buf);
	Dir->Cursor.Buf = NULL;
}

extern "C" int NTFS_ReadDir(tVFS_Node *Node, int Pos, char Dest[256])
{
	ENTER("pNode iPos", Node, Pos);
	tNTFS_Directory *dir = (tNTFS_Directory *)Node;
	if (Pos < 0 || !dir->I30Root) {
		LEAVE('i', -1);
		return -1;
	}
	MutexGuard guard(&dir->lList);
	tNTFS_ListCursor &c = dir->Cursor;
	if (c.Pos < 0 || c.Pos > Pos) {
		c.Pos = 0;
		c.Block = -1;
		c.Ofs = 0;
	} else if (c.Block >= 0 && c.BufBlock != c.Block) {
		// The buffer went with a failed read: start again.
		c.Pos = 0;
		c.Block = -1;
		c.Ofs = 0;
	}
	for (;;) {
		const tNTFS_IndexEntry_Filename *e = nullptr;
		const int r = NextListed(dir, &e);
		if (r <= 0) {
			c.Pos = -1;
			LEAVE('i', -1);
			return -1;
		}
		if (c.Pos++ == Pos) {
			UTF16_ConvertToUTF8(256, Dest, e->Filename.FilenameLength, e->Filename.Filename);
			LOG("Filename '%s'", Dest);
			LEAVE('i', 0);
			return 0;
		}
	}
}

extern "C" tVFS_Node *NTFS_FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	UNUSED(Flags);
	ENTER("pNode sName", Node, Name);
	tNTFS_Directory *dir = (tNTFS_Directory *)Node;
	tNTFS_Disk *disk = (tNTFS_Disk *)Node->ImplPtr;
	Key *key = (Key *)malloc(sizeof(Key));
	Uint8 *buf = (Uint8 *)malloc(dir->AllocEntrySize);
	Uint64 ref = 0;
	if (dir->I30Root && key && buf && MakeKey(Name, key)) {
		Search s = {disk->UpCase, key, true};
		ref = Descend(dir, s, buf);
		if (!ref) {
			s.Exact = false;
			ref = Descend(dir, s, buf);
		}
	}
	free(key);
	free(buf);
	const Uint64 rec = NTFS_REF_RECORD(ref);
	// The root is the volume's, never a cached node.
	if (!ref || rec == Node->Inode || rec == 5) {
		LEAVE('n');
		return NULL;
	}
	tVFS_Node *ret;
	{
		MutexGuard guard(&disk->lNodes);
		ret = Inode_GetCache(disk->InodeCache, rec);
		if (ret && (ret->ImplInt >> 16) != NTFS_REF_SEQUENCE(ref)) {
			Inode_UncacheNode(disk->InodeCache, rec);
			ret = NULL;
		} else if (!ret) {
			ret = NTFS_int_CreateNode(disk, rec, NTFS_REF_SEQUENCE(ref));
		}
	}
	LEAVE('p', ret);
	return ret;
}

extern "C" tVFS_Node *NTFS_int_CreateNode(tNTFS_Disk *Disk, Uint64 MFTEntry, Uint16 Sequence)
{
	tNTFS_FILE_Header *rec = NTFS_GetMFT(Disk, MFTEntry);
	if (!rec)
		return NULL;
	// Only a base record in use, of the generation the entry names.
	if (!(rec->Flags & NTFS_RECORD_IN_USE) || rec->SequenceNumber != Sequence || rec->Reference != 0) {
		NTFS_ReleaseMFT(Disk, MFTEntry, rec);
		return NULL;
	}
	tNTFS_Directory node;
	memset(&node, 0, sizeof(node));
	size_t size;
	if (rec->Flags & NTFS_RECORD_DIRECTORY) {
		if (!NTFS_int_OpenIndex(Disk, rec, &node)) {
			NTFS_ReleaseMFT(Disk, MFTEntry, rec);
			return NULL;
		}
		node.Node.Type = &gNTFS_DirType;
		node.Node.Flags = VFS_NODE_DIRECTORY;
		size = sizeof(tNTFS_Directory);
	} else {
		tNTFS_File *file = (tNTFS_File *)&node;
		file->Node.Type = &gNTFS_FileType;
		file->Data = NTFS_int_FindAttrib(Disk, rec, NTFS_FileAttrib_Data, "", 0);
		if (file->Data)
			file->Node.Size = file->Data->DataSize;
		// Data kept in extension records (or a walk that failed) is not
		// an empty file: its reads fail.
		else if (NTFS_int_HasAttrib(Disk, rec, NTFS_FileAttrib_AttributeList) ||
		         NTFS_int_HasAttrib(Disk, rec, NTFS_FileAttrib_Data))
			file->Node.ImplInt |= NTFS_NODE_UNREADABLE;
		size = sizeof(tNTFS_File);
	}
	NTFS_ReleaseMFT(Disk, MFTEntry, rec);
	node.Node.Inode = MFTEntry;
	node.Node.ImplPtr = Disk;
	node.Node.ImplInt |= (Uint)Sequence << 16;
	node.Node.NumACLs = 0;
	tVFS_Node *ret = Inode_CacheNodeEx(Disk->InodeCache, &node.Node, size);
	if (!ret)
		NTFS_FreeNode(&node.Node);
	return ret;
}
