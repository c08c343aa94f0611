/*
 * FAT nodes and file data: the per-volume node cache, reading and writing
 * through cluster chains, the size write-back at close, freeing a deleted
 * file's chain at its last close, and FAT dates and times.
 *
 * One node per entry: files are found in the cache by (directory key,
 * entry index), directories also by their first cluster (see common.h).
 * The cache list and every cached node's ReferenceCount are guarded by the
 * volume's lNodeCache; the root lives in the volume record and is never
 * cached or freed.
 *
 * Data moves between the device and the caller's buffer directly, runs of
 * adjacent clusters in one transfer, partial clusters as byte ranges (the
 * block layer does the read-modify-write), so no cluster-sized scratch
 * buffer is needed. A file that has no cluster yet (first cluster 0, as
 * other tools make empty files) gets a fresh chain at its first write and
 * the chain is stored in its entry at once. Reads and writes take no lock:
 * two writers of one file are not serialised.
 */
#include <kovra.h>
#include <mutex.h>

#include "common.h"

extern "C" {
tVFS_NodeType gFAT_FileType = {
    .TypeName = "FAT-File",
    .Flags = 0,
    .Reference = NULL,
    .Close = FAT_CloseFile,
    .IOCtl = NULL,
    .Read = FAT_Read,
    .Write = FAT_Write,
    .MMap = NULL,
    .Truncate = NULL,
    .FindDir = NULL,
    .ReadDir = NULL,
    .MkNod = NULL,
    .Unlink = NULL,
    .Link = NULL,
};
}

namespace
{

constexpr Uint32 kEnd = (Uint32)-1;
constexpr Sint64 kFATEpoch = 315532800000LL; // 1980-01-01 00:00:00
constexpr Sint64 kFATLast = 4354819199990LL; // 2107-12-31 23:59:59.99

tFAT_CachedNode *RecordOf(tVFS_Node *Node)
{
	return (tFAT_CachedNode *)((char *)Node - __builtin_offsetof(tFAT_CachedNode, Node));
}

// Fills Node (and Info) from a directory entry.
void FillNode(tFAT_VolInfo *Disk, tVFS_Node *Node, tFAT_NodeInfo *Info, const fat_filetable *Entry,
              Uint32 DirKey, Uint32 Index)
{
	const bool dir = Entry->attrib & ATTR_DIRECTORY;
	Node->Inode = (Uint64)DirKey << 32 | Index;
	Node->ImplPtr = Disk;
	Node->Size = dir ? ~(Uint64)0 : Entry->size;
	Node->Flags = dir ? VFS_NODE_DIRECTORY : 0;
	if (Entry->attrib & ATTR_READONLY)
		Node->Flags |= 0x1;
	Node->NumACLs = 1;
	Node->ACLs = (Entry->attrib & ATTR_READONLY) ? &gVFS_ACL_EveryoneRX : &gVFS_ACL_EveryoneRWX;
	Node->UID = 0;
	Node->GID = 0;
	Node->CTime = FAT_int_GetKovraTimestamp(Entry->cdate, Entry->ctime, Entry->ctimems);
	Node->MTime = FAT_int_GetKovraTimestamp(Entry->mdate, Entry->mtime, 0);
	Node->ATime = FAT_int_GetKovraTimestamp(Entry->adate, 0, 0);
	Node->Type = dir ? &gFAT_DirType : &gFAT_FileType;
	Info->FirstCluster = FAT_int_EntryCluster(Disk, Entry);
	Info->DirKey = DirKey;
	Info->DirIndex = Index;
}

tFAT_CachedNode *FindDirByCluster(tFAT_VolInfo *Disk, Uint32 Cluster) REQUIRES(Disk->lNodeCache)
{
	for (tFAT_CachedNode *n = Disk->NodeCache; n; n = n->Next) {
		if ((n->Node.Flags & VFS_NODE_DIRECTORY) && n->Info.FirstCluster == Cluster)
			return n;
	}
	return nullptr;
}

tFAT_CachedNode *FindByEntry(tFAT_VolInfo *Disk, Uint32 DirKey, Uint32 Index) REQUIRES(Disk->lNodeCache)
{
	for (tFAT_CachedNode *n = Disk->NodeCache; n; n = n->Next) {
		if (n->Info.DirKey == DirKey && n->Info.DirIndex == Index)
			return n;
	}
	return nullptr;
}

void Append(tFAT_VolInfo *Disk, tFAT_CachedNode *Rec) REQUIRES(Disk->lNodeCache)
{
	tFAT_CachedNode **link = &Disk->NodeCache;
	while (*link)
		link = &(*link)->Next;
	Rec->Next = nullptr;
	*link = Rec;
}

// The node's first cluster, allocating (and recording in its entry) a
// chain for a file that has none. 0 on failure.
Uint32 EnsureFirstCluster(tVFS_Node *Node)
{
	tFAT_VolInfo *disk = (tFAT_VolInfo *)Node->ImplPtr;
	tFAT_NodeInfo *info = FAT_int_NodeInfo(Node);
	if (info->FirstCluster != 0)
		return FAT_int_IsCluster(disk, info->FirstCluster) ? info->FirstCluster : 0;
	const Uint32 c = FAT_int_AllocateCluster(disk, kEnd);
	if (c == kEnd)
		return 0;
	// A deleted file has no entry to record it in; its chain goes at close.
	if (!(Node->ImplInt & FAT_FLAG_DELETE) && FAT_int_UpdateEntry(disk, info, 0, false, c) != 0) {
		FAT_int_FreeCluster(disk, c);
		return 0;
	}
	info->FirstCluster = c;
	info->HintIndex = 0;
	info->HintCluster = c;
	return c;
}

} // namespace

extern "C" Uint32 FAT_int_EntryCluster(const tFAT_VolInfo *Disk, const fat_filetable *Entry)
{
	if (Disk->type == FAT32)
		return ((Uint32)Entry->clusterHi << 16 | Entry->cluster) & FAT32_MASK;
	return Entry->cluster;
}

extern "C" tVFS_Node *FAT_int_CreateNode(tVFS_Node *Parent, const fat_filetable *Entry, Uint32 Index)
{
	tFAT_VolInfo *disk = (tFAT_VolInfo *)Parent->ImplPtr;
	const Uint32 dirKey = FAT_int_DirKey(Parent);
	const Uint32 cluster = FAT_int_EntryCluster(disk, Entry);
	const bool dir = Entry->attrib & ATTR_DIRECTORY;
	if (dir) {
		if (disk->type == FAT32 && cluster == disk->rootOffset)
			return &disk->rootNode;
		if (!FAT_int_IsCluster(disk, cluster)) {
			Log_Notice("FAT", "Directory entry %u names cluster 0x%x, out of range", Index,
			           cluster);
			return NULL;
		}
	}

	{
		MutexGuard guard(&disk->lNodeCache);
		tFAT_CachedNode *found =
		    dir ? FindDirByCluster(disk, cluster) : FindByEntry(disk, dirKey, Index);
		if (found) {
			found->Node.ReferenceCount++;
			if (found->Info.DirKey == 0) {
				// An incomplete directory node: now its entry is known.
				const int refs = found->Node.ReferenceCount;
				void *data = found->Node.Data;
				FillNode(disk, &found->Node, &found->Info, Entry, dirKey, Index);
				found->Node.ReferenceCount = refs;
				found->Node.Data = data;
			}
			return &found->Node;
		}
	}

	tFAT_CachedNode *rec = (tFAT_CachedNode *)calloc(1, sizeof(tFAT_CachedNode));
	if (!rec)
		return NULL;
	FillNode(disk, &rec->Node, &rec->Info, Entry, dirKey, Index);
	rec->Node.ReferenceCount = 1;

	MutexGuard guard(&disk->lNodeCache);
	// The allocation may have slept while another thread made the node.
	tFAT_CachedNode *found = dir ? FindDirByCluster(disk, cluster) : FindByEntry(disk, dirKey, Index);
	if (found) {
		free(rec);
		found->Node.ReferenceCount++;
		return &found->Node;
	}
	Append(disk, rec);
	return &rec->Node;
}

extern "C" tVFS_Node *FAT_int_GetNode(tFAT_VolInfo *Disk, Uint32 Cluster)
{
	if (Disk->type == FAT32 && Cluster == Disk->rootOffset)
		return &Disk->rootNode;
	MutexGuard guard(&Disk->lNodeCache);
	tFAT_CachedNode *found = FindDirByCluster(Disk, Cluster);
	if (!found)
		return NULL;
	found->Node.ReferenceCount++;
	return &found->Node;
}

extern "C" tVFS_Node *FAT_int_CreateIncompleteDirNode(tFAT_VolInfo *Disk, Uint32 Cluster)
{
	if ((Disk->type != FAT32 && Cluster == FAT_FIXEDROOT_KEY) ||
	    (Disk->type == FAT32 && Cluster == Disk->rootOffset))
		return &Disk->rootNode;
	if (!FAT_int_IsCluster(Disk, Cluster))
		return NULL;
	if (tVFS_Node *node = FAT_int_GetNode(Disk, Cluster))
		return node;
	tFAT_CachedNode *rec = (tFAT_CachedNode *)calloc(1, sizeof(tFAT_CachedNode));
	if (!rec)
		return NULL;
	rec->Node.Inode = Cluster;
	rec->Node.ReferenceCount = 1;
	rec->Node.ImplPtr = Disk;
	rec->Node.Type = &gFAT_DirType;
	rec->Node.Size = ~(Uint64)0;
	rec->Node.Flags = VFS_NODE_DIRECTORY;
	rec->Node.NumACLs = 1;
	rec->Node.ACLs = &gVFS_ACL_EveryoneRWX;
	rec->Info.FirstCluster = Cluster;

	MutexGuard guard(&Disk->lNodeCache);
	if (tFAT_CachedNode *found = FindDirByCluster(Disk, Cluster)) {
		free(rec);
		found->Node.ReferenceCount++;
		return &found->Node;
	}
	Append(Disk, rec);
	return &rec->Node;
}

extern "C" int FAT_int_DerefNode(tVFS_Node *Node)
{
	tFAT_VolInfo *disk = (tFAT_VolInfo *)Node->ImplPtr;
	if (Node == &disk->rootNode)
		return 0;
	tFAT_CachedNode *rec = RecordOf(Node);
	{
		MutexGuard guard(&disk->lNodeCache);
		tFAT_CachedNode **link = &disk->NodeCache;
		while (*link && *link != rec)
			link = &(*link)->Next;
		if (!*link)
			return -1;
		if (--Node->ReferenceCount > 0)
			return 0;
		*link = rec->Next;
	}
	free(Node->Data);
	Node->Data = NULL;
	VFS_CleanupNode(Node);
	free(rec);
	return 1;
}

extern "C" void FAT_int_DetachNode(tVFS_Node *Node)
{
	tFAT_VolInfo *disk = (tFAT_VolInfo *)Node->ImplPtr;
	MutexGuard guard(&disk->lNodeCache);
	Node->ImplInt |= FAT_FLAG_DELETE;
	FAT_int_NodeInfo(Node)->DirKey = FAT_GONE_KEY;
}

extern "C" void FAT_int_ClearNodeCache(void) {}

extern "C" void FAT_CloseFile(tVFS_Node *Node)
{
	tFAT_VolInfo *disk = (tFAT_VolInfo *)Node->ImplPtr;
	if (Node == &disk->rootNode)
		return;
	tFAT_NodeInfo *info = FAT_int_NodeInfo(Node);
	if ((Node->ImplInt & FAT_FLAG_DIRTY) && !(Node->ImplInt & FAT_FLAG_DELETE)) {
		if (FAT_int_UpdateEntry(disk, info, Node->Size, true, 0) == 0)
			Node->ImplInt &= ~FAT_FLAG_DIRTY;
	}
	const bool freeChain = Node->ImplInt & FAT_FLAG_DELETE;
	const Uint32 first = info->FirstCluster;
	if (FAT_int_DerefNode(Node) == 1 && freeChain && FAT_int_IsCluster(disk, first)) {
		Log_Debug("FAT", "Deallocating chain stating at 0x%07x", first);
		FAT_int_FreeChain(disk, first);
	}
}

extern "C" size_t FAT_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Flags);
	tFAT_VolInfo *disk = (tFAT_VolInfo *)Node->ImplPtr;
	if ((Node->Flags & VFS_NODE_DIRECTORY) || Offset >= Node->Size)
		return 0;
	if (Length > Node->Size - Offset)
		Length = (size_t)(Node->Size - Offset);
	if (Length == 0)
		return 0;
	const size_t bpc = disk->BytesPerCluster;
	Uint32 cluster, reached;
	if (!FAT_int_ChainSeek(Node, (Uint32)(Offset / bpc), &cluster, &reached)) {
		Log_Warning("FAT", "Offset is past end of cluster chain mark");
		return 0;
	}
	tFAT_NodeInfo *info = FAT_int_NodeInfo(Node);
	Uint32 index = (Uint32)(Offset / bpc);
	size_t off = (size_t)(Offset % bpc);
	Uint8 *dest = (Uint8 *)Buffer;
	size_t done = 0;
	while (done < Length) {
		// A run of adjacent clusters is one transfer.
		const Uint64 addr = FAT_int_ClusterAddr(disk, cluster) + off;
		size_t run = bpc - off;
		Uint32 last = cluster, next = kEnd;
		while (done + run < Length) {
			next = FAT_int_GetFatValue(disk, last);
			if (next != last + 1)
				break;
			last = next;
			index++;
			run += bpc;
			next = kEnd;
		}
		if (run > Length - done)
			run = Length - done;
		if (!FAT_int_DevRead(disk, addr, run, dest + done)) {
			if (done == 0) {
				errno = EIO;
				return VFS_IO_ERROR;
			}
			return done;
		}
		const bool first = done == 0 && off != 0;
		done += run;
		off = 0;
		info->HintIndex = index;
		info->HintCluster = last;
		if (done == Length)
			break;
		if (next == kEnd) {
			if (first)
				Log_Warning("FAT", "Read past End of Cluster Chain (Align)");
			else if (Length - done >= bpc)
				Log_Warning("FAT", "Read past End of Cluster Chain (Bulk)");
			else
				Log_Warning("FAT", "Read past End of Cluster Chain (Final)");
			return done;
		}
		cluster = next;
		index++;
	}
	return done;
}

extern "C" size_t FAT_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags)
{
	UNUSED(Flags);
	tFAT_VolInfo *disk = (tFAT_VolInfo *)Node->ImplPtr;
	if ((Node->Flags & VFS_NODE_DIRECTORY) || Offset > Node->Size)
		return 0;
	// Sizes are 32-bit on disk.
	if (Offset >= 0xFFFFFFFFull)
		return 0;
	if (Length > 0xFFFFFFFFull - Offset)
		Length = (size_t)(0xFFFFFFFFull - Offset);
	if (Length == 0)
		return 0;
	errno = 0;
	if (EnsureFirstCluster(Node) == 0)
		return errno == EIO ? VFS_IO_ERROR : 0;

	const size_t bpc = disk->BytesPerCluster;
	Uint32 index = (Uint32)(Offset / bpc);
	size_t off = (size_t)(Offset % bpc);
	Uint32 cluster, reached;
	if (!FAT_int_ChainSeek(Node, index, &cluster, &reached)) {
		// Only a write starting just past the chain's last cluster grows it.
		if (reached + 1 != index || off != 0) {
			Log_Warning("FAT", "EOC Unexpectedly Reached");
			return 0;
		}
		cluster = FAT_int_AllocateCluster(disk, cluster);
		if (cluster == kEnd)
			return errno == EIO ? VFS_IO_ERROR : 0;
	}
	tFAT_NodeInfo *info = FAT_int_NodeInfo(Node);
	const Uint8 *src = (const Uint8 *)Buffer;
	size_t done = 0;
	bool failed = false;
	for (;;) {
		size_t chunk = bpc - off;
		if (chunk > Length - done)
			chunk = Length - done;
		if (!FAT_int_DevWrite(disk, FAT_int_ClusterAddr(disk, cluster) + off, chunk, src + done)) {
			failed = true;
			break;
		}
		done += chunk;
		off = 0;
		info->HintIndex = index;
		info->HintCluster = cluster;
		if (done == Length)
			break;
		Uint32 next = FAT_int_GetFatValue(disk, cluster);
		if (next == kEnd)
			next = FAT_int_AllocateCluster(disk, cluster);
		if (next == kEnd)
			break;
		cluster = next;
		index++;
	}
	if (done > 0 && Offset + done > Node->Size) {
		Node->Size = Offset + done;
		Node->ImplInt |= FAT_FLAG_DIRTY;
	}
	if (failed && done == 0) {
		errno = EIO;
		return VFS_IO_ERROR;
	}
	return done;
}

extern "C" Sint64 FAT_int_GetKovraTimestamp(Uint16 Date, Uint16 Time, Uint8 MS)
{
	const Sint64 ts = timestamp((Time & 0x1F) * 2, (Time >> 5) & 0x3F, (Time >> 11) & 0x1F,
	                            (Date & 0x1F) - 1, ((Date >> 5) & 0xF) - 1, (Date >> 9) + 1980);
	return ts + MS * 10;
}

extern "C" void FAT_int_GetFATTimestamp(Sint64 KovraTimestamp, Uint16 *Date, Uint16 *Time, Uint8 *MS)
{
	// FAT dates run from 1980 to 2107.
	if (KovraTimestamp < kFATEpoch)
		KovraTimestamp = kFATEpoch;
	if (KovraTimestamp > kFATLast)
		KovraTimestamp = kFATLast;
	int year, month, day, hrs, mins, sec, ms;
	format_date(KovraTimestamp, &year, &month, &day, &hrs, &mins, &sec, &ms);
	if (Date)
		*Date = (Uint16)((month + 1) << 5 | (day + 1) | (year - 1980) << 9);
	if (Time)
		*Time = (Uint16)(mins << 5 | sec / 2 | hrs << 11);
	if (MS)
		*MS = (Uint8)((sec & 1) * 100 + ms / 10);
}
