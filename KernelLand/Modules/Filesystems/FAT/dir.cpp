/*
 * FAT directories: lookup, listing, creating and removing entries.
 *
 * A directory is a run of 32-byte entries: the FAT12/16 fixed root
 * (files_in_root entries, never more) or a cluster chain (at most 65536
 * entries, the format's limit, which also bounds a walk over a damaged
 * chain). The first entry whose name starts with 0 ends the directory.
 * Long-name parts precede their short entry (lfn.cpp checks them).
 *
 * Each directory node's Lock serialises lookups, creation, removal and
 * entry rewrites (a file's size at close, its first cluster at its first
 * write) in that directory, and guards its long-name cache. The "." and
 * ".." entries are never looked up here: paths are normalised above, and
 * their nodes would alias real ones.
 */
#include <kovra.h>
#include <mutex.h>

#include "common.h"

extern "C" {
tVFS_NodeType gFAT_DirType = {
    .TypeName = "FAT-Dir",
    .Flags = 0,
    .Reference = NULL,
    .Close = FAT_CloseFile,
    .IOCtl = NULL,
    .Read = NULL,
    .Write = NULL,
    .MMap = NULL,
    .Truncate = NULL,
    .FindDir = FAT_FindDir,
    .ReadDir = FAT_ReadDir,
    .MkNod = FAT_Mknod,
    .Unlink = FAT_Unlink,
    .Link = FAT_Link,
};
}

namespace
{

enum WalkEnd { kWalkStopped, kWalkEndMarker, kWalkNoSpace, kWalkIOError };

bool IsFixedRoot(tVFS_Node *Dir)
{
	tFAT_VolInfo *disk = (tFAT_VolInfo *)Dir->ImplPtr;
	return Dir == &disk->rootNode && disk->type != FAT32;
}

Uint32 EntryLimit(tVFS_Node *Dir)
{
	tFAT_VolInfo *disk = (tFAT_VolInfo *)Dir->ImplPtr;
	return IsFixedRoot(Dir) ? disk->bootsect.files_in_root : FAT_MAX_DIR_ENTRIES;
}

bool IsDeleted(const fat_filetable &E)
{
	return (Uint8)E.name[0] == FAT_ENT_DELETED;
}
bool IsEnd(const fat_filetable &E)
{
	return (Uint8)E.name[0] == FAT_ENT_END;
}
bool IsLFN(const fat_filetable &E)
{
	return E.attrib == ATTR_LFN;
}
bool IsLiveShort(const fat_filetable &E)
{
	return !IsEnd(E) && !IsDeleted(E) && !IsLFN(E) && !(E.attrib & ATTR_VOLUMEID);
}

// 0 read, 1 beyond the directory's space, -1 device error.
int ReadEntries(tVFS_Node *Dir, Uint32 Index, Uint32 Count, fat_filetable *Dest)
{
	tFAT_VolInfo *disk = (tFAT_VolInfo *)Dir->ImplPtr;
	const Uint32 limit = EntryLimit(Dir);
	if (Index >= limit)
		return 1;
	if (Count > limit - Index)
		Count = limit - Index;
	Uint64 addr;
	if (FAT_int_GetAddress(Dir, (Uint64)Index * 32, &addr, NULL) != 0)
		return 1;
	return FAT_int_DevRead(disk, addr, Count * 32, Dest) ? 0 : -1;
}

int ReadEntry(tVFS_Node *Dir, Uint32 Index, fat_filetable *Dest)
{
	return ReadEntries(Dir, Index, 1, Dest);
}

// Visits the entries before the end marker; Visit(index, entry) returns
// false to stop. *At receives where the walk ended.
template <typename Fn> WalkEnd Walk(tVFS_Node *Dir, Fn Visit, Uint32 *At)
{
	fat_filetable sector[FAT_ENTS_PER_SECTOR];
	const Uint32 limit = EntryLimit(Dir);
	for (Uint32 i = 0; i < limit; i++) {
		if (i % FAT_ENTS_PER_SECTOR == 0) {
			const int r = ReadEntries(Dir, i, FAT_ENTS_PER_SECTOR, sector);
			if (r != 0) {
				*At = i;
				return r > 0 ? kWalkNoSpace : kWalkIOError;
			}
		}
		const fat_filetable &e = sector[i % FAT_ENTS_PER_SECTOR];
		if (IsEnd(e)) {
			*At = i;
			return kWalkEndMarker;
		}
		if (!Visit(i, e)) {
			*At = i;
			return kWalkStopped;
		}
	}
	*At = limit;
	return kWalkNoSpace;
}

// The entry called Name (display name ignoring case, or long name
// exactly); its index, or -1. *LFNStart gets the index of its first
// long-name part (its own index without one).
int FindEntry(tVFS_Node *Dir, const char *Name, fat_filetable *Entry, Uint32 *LFNStart) REQUIRES(Dir->Lock)
{
	tFAT_LFNCacheEnt lfn;
	lfn.bValid = 0;
	Uint32 lfnStart = 0, at;
	int found = -1;
	Walk(
	    Dir,
	    [&](Uint32 i, const fat_filetable &e) {
		    if (IsDeleted(e)) {
			    lfn.bValid = 0;
			    return true;
		    }
		    if (IsLFN(e)) {
			    if (((const fat_longfilename &)e).id & FAT_LFN_LAST)
				    lfnStart = i;
			    FAT_int_LFNFeed(&lfn, &e);
			    return true;
		    }
		    const bool hasLong = FAT_int_LFNComplete(&lfn, &e);
		    lfn.bValid = 0;
		    if ((e.attrib & ATTR_VOLUMEID) || e.name[0] == '.')
			    return true;
		    char shortName[13];
		    FAT_int_ProperFilename(e.name, shortName);
		    if (strucmp(shortName, Name) == 0 ||
		        (hasLong && FAT_int_CompareUTF16_UTF8(lfn.Data, Name) == 0)) {
			    memcpy(Entry, &e, sizeof(e));
			    found = (int)i;
			    if (LFNStart)
				    *LFNStart = hasLong ? lfnStart : i;
			    return false;
		    }
		    return true;
	    },
	    &at);
	return found;
}

// Whether a live short entry carries these 11 name bytes: 0 no, 1 yes,
// -1 the directory could not be read.
int ShortNameTaken(tVFS_Node *Dir, const char Name[11]) REQUIRES(Dir->Lock)
{
	bool taken = false;
	Uint32 at;
	const WalkEnd r = Walk(
	    Dir,
	    [&](Uint32, const fat_filetable &e) {
		    taken = IsLiveShort(e) && memcmp(e.name, Name, 11) == 0;
		    return !taken;
	    },
	    &at);
	if (r == kWalkIOError)
		return -1;
	return taken ? 1 : 0;
}

bool IsBadName(const char *Name)
{
	if (!Name || !Name[0])
		return true;
	for (const char *p = Name; *p; p++) {
		if ((Uint8)*p < 0x20 || *p == '/' || *p == '\\')
			return true;
	}
	return false;
}

// Places Entry under Name (filling in its name field) with the long-name
// parts it needs; 0 and *Index, or an error number. Entries are only
// placed in runs of deleted entries or at the end marker.
int LinkEntry(tVFS_Node *Dir, const char *Name, fat_filetable *Entry, Uint32 *Index) REQUIRES(Dir->Lock)
{
	if (IsBadName(Name))
		return EINVAL;
	if (strcmp(Name, ".") == 0 || strcmp(Name, "..") == 0)
		return EEXIST;
	fat_filetable old;
	if (FindEntry(Dir, Name, &old, NULL) >= 0)
		return EEXIST;

	Uint16 units[FAT_LFN_BUFLEN];
	Uint32 n = 0;
	size_t count = 0;
	const bool isLong = FAT_int_MakeShortName(Name, Entry->name, 1);
	if (isLong) {
		count = FAT_int_ConvertUTF8_to_UTF16(units, FAT_LFN_MAXNAME, Name);
		if (count > FAT_LFN_MAXNAME)
			return EINVAL;
		n = (Uint32)((count + FAT_LFN_UNITS - 1) / FAT_LFN_UNITS);
		for (int digit = 1;; digit++) {
			FAT_int_MakeShortName(Name, Entry->name, digit);
			const int taken = ShortNameTaken(Dir, Entry->name);
			if (taken < 0)
				return EIO;
			if (!taken)
				break;
			if (digit == 9) {
				Log_Error("FAT", "TODO: Use two digit LFN suffixes");
				return ENOTIMPL;
			}
		}
	} else {
		const int taken = ShortNameTaken(Dir, Entry->name);
		if (taken != 0)
			return taken < 0 ? EIO : EEXIST;
	}

	// A run of deleted entries n + 1 long, or the end marker with at
	// least n deleted entries before it.
	Uint32 runStart = 0, at;
	int place = -1;
	const WalkEnd r = Walk(
	    Dir,
	    [&](Uint32 i, const fat_filetable &e) {
		    if (!IsDeleted(e)) {
			    runStart = i + 1;
			    return true;
		    }
		    if (i - runStart + 1 == n + 1) {
			    place = (int)i;
			    return false;
		    }
		    return true;
	    },
	    &at);
	const bool atEnd = place < 0;
	if (atEnd) {
		if (r == kWalkIOError)
			return EIO;
		if (r != kWalkEndMarker || at - runStart < n) {
			Log_Warning("FAT", "TODO: Impliment directory expansion / defragmenting");
			return ENOTIMPL;
		}
		place = (int)at;
	}

	const Uint8 sum = FAT_int_MakeLFNChecksum(Entry->name);
	for (Uint32 j = 0; j < n; j++) {
		const Uint32 seq = n - j;
		fat_longfilename lfn;
		memset(&lfn, 0, sizeof(lfn));
		lfn.id = (Uint8)(seq | (j == 0 ? FAT_LFN_LAST : 0));
		lfn.attrib = ATTR_LFN;
		lfn.checksum = sum;
		Uint16 part[FAT_LFN_UNITS];
		for (Uint32 u = 0; u < FAT_LFN_UNITS; u++) {
			const size_t k = (seq - 1) * FAT_LFN_UNITS + u;
			part[u] = k < count ? units[k] : 0;
		}
		memcpy(lfn.name1, part, 10);
		memcpy(lfn.name2, part + 5, 12);
		memcpy(lfn.name3, part + 11, 4);
		if (FAT_int_WriteDirEntry(Dir, place - (int)n + (int)j, (const fat_filetable *)&lfn) != 0)
			return EIO;
	}
	if (FAT_int_WriteDirEntry(Dir, place, Entry) != 0)
		return EIO;
	// The end marker was used up: the next entry must end the directory.
	if (atEnd) {
		fat_filetable next;
		if (ReadEntry(Dir, (Uint32)place + 1, &next) == 0 && !IsEnd(next)) {
			memset(&next, 0, sizeof(next));
			if (FAT_int_WriteDirEntry(Dir, place + 1, &next) != 0)
				return EIO;
		}
	}
	*Index = (Uint32)place;
	return 0;
}

// Whether a directory node holds nothing but "." and "..".
bool DirIsEmpty(tVFS_Node *Dir)
{
	MutexGuard guard(&Dir->Lock);
	bool empty = true;
	Uint32 at;
	const WalkEnd r = Walk(
	    Dir,
	    [&](Uint32, const fat_filetable &e) {
		    if (IsLiveShort(e) && e.name[0] != '.')
			    empty = false;
		    return empty;
	    },
	    &at);
	return empty && r != kWalkIOError;
}

void SetEntryCluster(const tFAT_VolInfo *Disk, fat_filetable *E, Uint32 Cluster)
{
	E->cluster = (Uint16)Cluster;
	E->clusterHi = Disk->type == FAT32 ? (Uint16)(Cluster >> 16) : 0;
}

} // namespace

extern "C" int FAT_int_ReadDirSector(tVFS_Node *Node, int Sector, fat_filetable *Buffer)
{
	if (Sector < 0)
		return 1;
	return ReadEntries(Node, (Uint32)Sector * FAT_ENTS_PER_SECTOR, FAT_ENTS_PER_SECTOR, Buffer) == 0 ? 0
	                                                                                                 : 1;
}

extern "C" int FAT_int_WriteDirSector(tVFS_Node *Node, int Sector, const fat_filetable *Buffer)
{
	tFAT_VolInfo *disk = (tFAT_VolInfo *)Node->ImplPtr;
	const Uint32 first = (Uint32)Sector * FAT_ENTS_PER_SECTOR;
	if (Sector < 0 || first >= EntryLimit(Node))
		return 1;
	Uint32 count = EntryLimit(Node) - first;
	if (count > FAT_ENTS_PER_SECTOR)
		count = FAT_ENTS_PER_SECTOR;
	Uint64 addr;
	if (FAT_int_GetAddress(Node, (Uint64)first * 32, &addr, NULL) != 0)
		return 1;
	return FAT_int_DevWrite(disk, addr, count * 32, Buffer) ? 0 : 1;
}

extern "C" int FAT_int_WriteDirEntry(tVFS_Node *Node, int ID, const fat_filetable *Entry)
{
	tFAT_VolInfo *disk = (tFAT_VolInfo *)Node->ImplPtr;
	if (ID < 0 || (Uint32)ID >= EntryLimit(Node))
		return 1;
	Uint64 addr;
	Uint32 last = 0;
	if (FAT_int_GetAddress(Node, (Uint64)ID * 32, &addr, &last) != 0) {
		if (IsFixedRoot(Node))
			return 1;
		// One more cluster, read as the end of the directory.
		void *zero = calloc(1, disk->BytesPerCluster);
		const Uint32 c = zero ? FAT_int_AllocateCluster(disk, last) : (Uint32)-1;
		if (c == (Uint32)-1) {
			free(zero);
			Log_Warning("FAT", "Unable to allocate an other cluster for %p", Node);
			return 1;
		}
		const bool ok = FAT_int_WriteCluster(disk, c, zero) == disk->BytesPerCluster;
		free(zero);
		if (!ok || FAT_int_GetAddress(Node, (Uint64)ID * 32, &addr, NULL) != 0)
			return 1;
	}
	return FAT_int_DevWrite(disk, addr, 32, Entry) ? 0 : 1;
}

extern "C" int FAT_int_UpdateEntry(tFAT_VolInfo *Disk, const tFAT_NodeInfo *Info, Uint64 Size, bool bSetSize,
                                   Uint32 NewCluster)
{
	tVFS_Node *dir = FAT_int_CreateIncompleteDirNode(Disk, Info->DirKey);
	if (!dir) {
		Log_Error("FAT", "Can't get node for directory cluster #0x%x", Info->DirKey);
		return 1;
	}
	int ret;
	{
		MutexGuard guard(&dir->Lock);
		fat_filetable e;
		const int r = ReadEntry(dir, Info->DirIndex, &e);
		if (r < 0)
			ret = 1;
		else if (r > 0 || !IsLiveShort(e) || FAT_int_EntryCluster(Disk, &e) != Info->FirstCluster)
			ret = -1; // not this file's entry any more: leave it alone
		else {
			if (bSetSize)
				e.size = (Uint32)Size;
			if (NewCluster)
				SetEntryCluster(Disk, &e, NewCluster);
			ret = FAT_int_WriteDirEntry(dir, (int)Info->DirIndex, &e);
		}
	}
	FAT_int_DerefNode(dir);
	return ret;
}

extern "C" int FAT_int_GetEntryByName(tVFS_Node *DirNode, const char *Name, fat_filetable *Entry)
    NO_THREAD_SAFETY_ANALYSIS // the caller holds the directory's lock
{
	return FindEntry(DirNode, Name, Entry, NULL);
}

extern "C" int FAT_int_GetEntryByCluster(tVFS_Node *DirNode, Uint32 Cluster, fat_filetable *Entry)
{
	tFAT_VolInfo *disk = (tFAT_VolInfo *)DirNode->ImplPtr;
	MutexGuard guard(&DirNode->Lock);
	int found = -13;
	Uint32 at;
	Walk(
	    DirNode,
	    [&](Uint32 i, const fat_filetable &e) {
		    if (IsLiveShort(e) && FAT_int_EntryCluster(disk, &e) == Cluster) {
			    memcpy(Entry, &e, sizeof(e));
			    found = (int)i;
			    return false;
		    }
		    return true;
	    },
	    &at);
	return found;
}

extern "C" tVFS_Node *FAT_FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	UNUSED(Flags);
	if (!Name || !Name[0])
		return NULL;
	fat_filetable e;
	int idx;
	{
		MutexGuard guard(&Node->Lock);
		idx = FindEntry(Node, Name, &e, NULL);
	}
	if (idx < 0)
		return NULL;
	return FAT_int_CreateNode(Node, &e, (Uint32)idx);
}

extern "C" int FAT_ReadDir(tVFS_Node *Node, int ID, char Dest[256])
{
	if (ID < 0 || (Uint32)ID >= EntryLimit(Node))
		return -ENOENT;
	fat_filetable e;
	const int r = ReadEntry(Node, (Uint32)ID, &e);
	if (r < 0)
		return -EIO;
	if (r > 0 || IsEnd(e)) {
		Node->Size = (Uint64)ID;
		return -ENOENT;
	}
	if (IsDeleted(e))
		return 1;

	MutexGuard guard(&Node->Lock);
	if (IsLFN(e)) {
		const int k = ((const fat_longfilename &)e).id & 0x3F;
		if (k == 0 || k > FAT_LFN_MAXSEQ)
			return -EIO;
		// This piece belongs to the short entry k places on.
		if (tFAT_LFNCacheEnt *slot = FAT_int_GetLFNSlot(Node, ID + k))
			FAT_int_LFNFeed(slot, &e);
		return 1;
	}
	tFAT_LFNCacheEnt *slot = FAT_int_FindLFNSlot(Node, ID);
	const bool hasLong = slot && FAT_int_LFNComplete(slot, &e);
	if (slot)
		slot->ID = -1;
	if ((e.attrib & ATTR_VOLUMEID) || e.name[0] == '.')
		return 1;
	FAT_int_CreateName(&e, hasLong ? slot->Data : NULL, Dest);
	return 0;
}

extern "C" tVFS_Node *FAT_Mknod(tVFS_Node *DirNode, const char *Name, Uint Flags)
{
	tFAT_VolInfo *disk = (tFAT_VolInfo *)DirNode->ImplPtr;
	if (IsBadName(Name)) {
		errno = EINVAL;
		return NULL;
	}
	// FAT has no links.
	if (Flags & VFS_NODE_SYMLINK) {
		errno = ENOTIMPL;
		return NULL;
	}
	// A file starts with no cluster (first cluster 0, as other systems make
	// empty files: a chain under a size of 0 is an error to them); its
	// first write gives it one. A directory needs one for "." and "..".
	const bool dir = Flags & VFS_NODE_DIRECTORY;
	const Uint32 cluster = dir ? FAT_int_AllocateCluster(disk, (Uint32)-1) : 0;
	if (cluster == (Uint32)-1) {
		errno = ENOSPC;
		return NULL;
	}

	fat_filetable e;
	memset(&e, 0, sizeof(e));
	e.attrib = dir ? ATTR_DIRECTORY : 0;
	FAT_int_GetFATTimestamp(now(), &e.cdate, &e.ctime, &e.ctimems);
	e.mdate = e.adate = e.cdate;
	e.mtime = e.ctime;
	SetEntryCluster(disk, &e, cluster);

	if (dir) {
		// A new directory holds "." and ".." and then reads as ended.
		fat_filetable *buf = (fat_filetable *)calloc(1, disk->BytesPerCluster);
		bool ok = buf != NULL;
		if (ok) {
			buf[0] = e;
			memcpy(buf[0].name, ".          ", 11);
			buf[1] = e;
			memcpy(buf[1].name, "..         ", 11);
			const Uint32 parent =
			    DirNode == &disk->rootNode ? 0 : FAT_int_NodeInfo(DirNode)->FirstCluster;
			SetEntryCluster(disk, &buf[1], parent);
			ok = FAT_int_WriteCluster(disk, cluster, buf) == disk->BytesPerCluster;
		}
		free(buf);
		if (!ok) {
			FAT_int_FreeCluster(disk, cluster);
			errno = EIO;
			return NULL;
		}
	}

	tVFS_Node *node;
	{
		MutexGuard guard(&DirNode->Lock);
		Uint32 index;
		const int err = LinkEntry(DirNode, Name, &e, &index);
		if (err != 0) {
			// Nothing names the chain: give it back now.
			if (cluster)
				FAT_int_FreeCluster(disk, cluster);
			errno = err;
			return NULL;
		}
		node = FAT_int_CreateNode(DirNode, &e, index);
	}
	if (!node)
		errno = EINTERNAL;
	return node;
}

extern "C" int FAT_Link(tVFS_Node *DirNode, const char *NewName, tVFS_Node *NewNode)
{
	UNUSED(DirNode);
	UNUSED(NewName);
	UNUSED(NewNode);
	// Every FAT node already has its entry; a second one would cross-link
	// the chain, and removing either name would free the other's data.
	return ENOTIMPL;
}

extern "C" int FAT_Unlink(tVFS_Node *Node, const char *OldName)
{
	if (!OldName || !OldName[0])
		return ENOTFOUND;
	MutexGuard guard(&Node->Lock);
	fat_filetable e;
	Uint32 lfnStart;
	const int idx = FindEntry(Node, OldName, &e, &lfnStart);
	if (idx < 0)
		return ENOTFOUND;
	tVFS_Node *child = FAT_int_CreateNode(Node, &e, (Uint32)idx);
	if (!child)
		return EINVAL;
	// A damaged entry can name its own directory (or the root).
	if (child == Node || child == &((tFAT_VolInfo *)Node->ImplPtr)->rootNode) {
		FAT_CloseFile(child);
		return EINVAL;
	}
	// Removing a directory that still holds entries would lose their chains.
	if ((e.attrib & ATTR_DIRECTORY) && !DirIsEmpty(child)) {
		FAT_CloseFile(child);
		return EINVAL;
	}
	FAT_int_DetachNode(child);
	// The short entry and its long-name parts.
	bool ok = true;
	for (Uint32 i = lfnStart; i <= (Uint32)idx; i++) {
		fat_filetable part;
		if (ReadEntry(Node, i, &part) != 0) {
			ok = false;
			continue;
		}
		part.name[0] = (char)FAT_ENT_DELETED;
		ok = FAT_int_WriteDirEntry(Node, (int)i, &part) == 0 && ok;
	}
	FAT_CloseFile(child);
	return ok ? 0 : EIO;
}

extern "C" tVFS_Node *FAT_GetNodeFromINode(tVFS_Node *Root, Uint64 Inode)
{
	tFAT_VolInfo *disk = (tFAT_VolInfo *)Root->ImplPtr;
	if (Inode == Root->Inode)
		return Root;
	const Uint32 key = (Uint32)(Inode >> 32);
	const Uint32 index = (Uint32)Inode;
	if (key == 0 || index >= FAT_MAX_DIR_ENTRIES)
		return NULL;
	tVFS_Node *dir = FAT_int_CreateIncompleteDirNode(disk, key);
	if (!dir)
		return NULL;
	tVFS_Node *node = NULL;
	fat_filetable e;
	if (ReadEntry(dir, index, &e) == 0 && IsLiveShort(e) && e.name[0] != '.')
		node = FAT_int_CreateNode(dir, &e, index);
	FAT_int_DerefNode(dir);
	return node;
}
