/*
 * Inode cache: one in-memory node per inode of a volume.
 *
 * Each cache keeps its entries on a list sorted by ascending inode number,
 * one entry per number, and remembers the largest number cached so that a
 * lookup above every cached inode returns without walking. The invariant
 * kept by every change: MaxCached is the inode of the last entry, 0 when the
 * list is empty.
 *
 * Locks: glVFS_InodeCache guards the global list of caches (insertion and
 * removal). The entries of one cache take no lock: a cache belongs to one
 * volume driver, which serialises its own calls.
 */
#include <kovra.h>
#include <inode_cache.h>

extern "C" {
tInodeCache *gVFS_InodeCache;
tShortSpinlock glVFS_InodeCache;
}

namespace {

// Bytes of an entry whose node copy is CopySize bytes long.
constexpr size_t EntrySize(size_t CopySize) { return offsetof(tCachedInode, Node) + CopySize; }

// The entry for Inode and the one before it (nullptr when it is the first).
// nullptr when the inode is not cached.
tCachedInode *FindEntry(tInodeCache *Cache, Uint64 Inode, tCachedInode **Prev)
{
	*Prev = nullptr;
	if (!Cache->FirstNode || Inode > Cache->MaxCached)
		return nullptr;
	for (tCachedInode *ent = Cache->FirstNode; ent; ent = ent->Next) {
		if (ent->Node.Inode == Inode)
			return ent;
		if (ent->Node.Inode > Inode)
			return nullptr;
		*Prev = ent;
	}
	return nullptr;
}

// Unlinks Ent (whose predecessor is Prev) and keeps MaxCached on the last
// entry: only removing the last entry moves it.
void Unlink(tInodeCache *Cache, tCachedInode *Prev, tCachedInode *Ent)
{
	if (Prev)
		Prev->Next = Ent->Next;
	else
		Cache->FirstNode = Ent->Next;
	if (!Ent->Next)
		Cache->MaxCached = Prev ? Prev->Node.Inode : 0;
}

bool IsListed(tInodeCache *Cache) REQUIRES(glVFS_InodeCache)
{
	for (tInodeCache *c = gVFS_InodeCache; c; c = c->Next) {
		if (c == Cache)
			return true;
	}
	return false;
}

} // namespace

extern "C" tInodeCache *Inode_GetHandle(tInode_CleanUpNode CleanUpNode)
{
	tInodeCache *cache = (tInodeCache *)calloc(1, sizeof(tInodeCache));
	if (!cache)
		return nullptr;
	cache->CleanUpNode = CleanUpNode;
	ShortLockGuard g(&glVFS_InodeCache);
	cache->Next = gVFS_InodeCache;
	gVFS_InodeCache = cache;
	return cache;
}

extern "C" tVFS_Node *Inode_GetCache(tInodeCache *Cache, Uint64 Inode)
{
	if (!Cache)
		return nullptr;
	tCachedInode *prev;
	tCachedInode *ent = FindEntry(Cache, Inode, &prev);
	if (!ent)
		return nullptr;
	ent->Node.ReferenceCount++;
	return &ent->Node;
}

extern "C" tVFS_Node *Inode_CacheNode(tInodeCache *Cache, tVFS_Node *Node)
{
	return Inode_CacheNodeEx(Cache, Node, sizeof(tVFS_Node));
}

extern "C" tVFS_Node *Inode_CacheNodeEx(tInodeCache *Cache, tVFS_Node *Node, size_t Size)
{
	if (!Cache || !Node)
		return nullptr;
	// A copy shorter than a node is a driver bug; refuse it rather than
	// hand out a record the VFS would read past.
	if (Size < sizeof(tVFS_Node)) {
		Log_Error("Inode", "Inode_CacheNodeEx - copy of %i bytes is smaller than a node", (int)Size);
		return nullptr;
	}

	tCachedInode *prev = nullptr;
	tCachedInode *next = Cache->FirstNode;
	if (Node->Inode <= Cache->MaxCached) {
		for (; next && next->Node.Inode < Node->Inode; next = next->Next)
			prev = next;
		if (next && next->Node.Inode == Node->Inode) {
			next->Node.ReferenceCount++;
			return &next->Node;
		}
	} else {
		// Above every cached inode: it goes last.
		for (tCachedInode *ent = Cache->FirstNode; ent; ent = ent->Next)
			prev = ent;
		next = nullptr;
	}

	tCachedInode *ent = (tCachedInode *)malloc(EntrySize(Size));
	if (!ent)
		return nullptr;
	memcpy(&ent->Node, Node, Size);
	ent->Node.ReferenceCount = 1;
	ent->Next = next;
	if (prev)
		prev->Next = ent;
	else
		Cache->FirstNode = ent;
	if (!next)
		Cache->MaxCached = Node->Inode;
	return &ent->Node;
}

extern "C" int Inode_UncacheNode(tInodeCache *Cache, Uint64 Inode)
{
	if (!Cache)
		return -1;
	tCachedInode *prev;
	tCachedInode *ent = FindEntry(Cache, Inode, &prev);
	if (!ent)
		return -1;
	if (--ent->Node.ReferenceCount > 0)
		return 0;

	Unlink(Cache, prev, ent);
	if (Cache->CleanUpNode)
		Cache->CleanUpNode(&ent->Node);
	if (ent->Node.Data)
		free(ent->Node.Data);
	free(ent);
	return 1;
}

extern "C" void Inode_ClearCache(tInodeCache *Cache)
{
	if (!Cache)
		return;
	{
		ShortLockGuard g(&glVFS_InodeCache);
		if (!IsListed(Cache))
			return;
	}

	// Always work on the head: a type's Close is expected to uncache the
	// node (which unlinks the head); if it does not, the entry is
	// unlinked and freed here so the walk still ends.
	while (tCachedInode *ent = Cache->FirstNode) {
		ent->Node.ReferenceCount = 1;
		if (ent->Node.Type && ent->Node.Type->Close) {
			ent->Node.Type->Close(&ent->Node);
			if (Cache->FirstNode != ent)
				continue;
		}
		Unlink(Cache, nullptr, ent);
		free(ent);
	}

	{
		ShortLockGuard g(&glVFS_InodeCache);
		for (tInodeCache **link = &gVFS_InodeCache; *link; link = &(*link)->Next) {
			if (*link == Cache) {
				*link = Cache->Next;
				break;
			}
		}
	}
	free(Cache);
}
