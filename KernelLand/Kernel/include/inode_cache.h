/*
 * Kovra inode cache: one in-memory node per inode of a volume. A driver
 * reads an inode into a node record, hands it to the cache and uses the
 * cache's copy from then on; the copy's ReferenceCount counts the holders.
 * Only insertion into the global list of caches is locked; each cache is
 * used by one volume driver, which serialises its own calls.
 */
#pragma once

#include <vfs.h>

KOVRA_EXTERN_C_BEGIN

typedef void (*tInode_CleanUpNode)(tVFS_Node *Node);

typedef struct sCachedInode {
	struct sCachedInode *Next; // ascending Inode, one entry per number
	tVFS_Node Node;            // the copy, possibly followed by driver data
} tCachedInode;

typedef struct sInodeCache {
	struct sInodeCache *Next; // gVFS_InodeCache
	tInode_CleanUpNode CleanUpNode;
	tCachedInode *FirstNode;
	Uint64 MaxCached; // largest inode cached, 0 when empty
} tInodeCache;

extern tInodeCache *Inode_GetHandle(tInode_CleanUpNode CleanUpNode);
extern tVFS_Node *Inode_GetCache(tInodeCache *Cache, Uint64 Inode);
extern tVFS_Node *Inode_CacheNode(tInodeCache *Cache, tVFS_Node *Node);
extern tVFS_Node *Inode_CacheNodeEx(tInodeCache *Cache, tVFS_Node *Node, size_t Size);
// -1 not cached; 0 references remain; 1 the entry was freed.
extern int Inode_UncacheNode(tInodeCache *Cache, Uint64 Inode);
extern void Inode_ClearCache(tInodeCache *Cache);

KOVRA_EXTERN_C_END
