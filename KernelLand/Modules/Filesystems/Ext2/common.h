/*
 * ext2 driver internals shared by its files: the volume record, the node
 * record (a node followed by its inode copy) and the calls between the
 * volume, block-map, directory and write layers.
 *
 * Every value read from the volume is checked once where it enters: the
 * superblock and group table at mount (ext2_disk.h), an inode's number
 * before it is read, each block number of the map before it is used (in
 * [FirstBlock, s_blocks_count) and not one of its own ancestors), each
 * directory record before its fields are. Device I/O goes through
 * Ext2_int_DevRead / DevWrite, which refuse anything outside the volume
 * and report short transfers. Byte addresses are 64-bit.
 *
 * Locks: the volume's lAlloc guards the bitmaps, the free counts, the
 * superblock copy and the group table; lCache guards the inode cache
 * (which takes no lock of its own). A node's Lock serialises reads and
 * writes of its data and changes of its inode copy; a directory's Lock
 * also its entries. Order: a directory's Lock, then a child's, then
 * lAlloc; lCache is taken alone.
 */
#pragma once

#include <inode_cache.h>
#include <kovra.h>
#include <mutex.h>
#include <vfs.h>

#include "ext2_disk.h"

KOVRA_EXTERN_C_BEGIN

// tVFS_Node.Flags: the inode copy must be written at close.
#define EXT2_NODE_DIRTY 0x8000
#define EXT2_NODE_READONLY 0x1

// A node followed by its inode, as the inode cache keeps it.
typedef struct sExt2_NodeRec {
	tVFS_Node Node;
	tExt2_Inode Inode;
} tExt2_NodeRec;

typedef struct sExt2_Disk {
	int FD;
	tMutex lCache;
	tInodeCache *CacheID;
	tExt2_NodeRec Root; // the root directory, never in the cache
	tMutex lAlloc;
	tExt2_SuperBlock SuperBlock GUARDED_BY(lAlloc);
	tExt2_Geometry Geo;
	Uint BlockSize;
	int GroupCount;
	Uint32 FirstBlock; // first block past the superblock and group table
	// Copies of the superblock's fixed geometry, read without lAlloc.
	Uint64 VolumeBytes;
	Uint32 InodesCount, InodesPerGroup, BlocksCount, BlocksPerGroup, FirstDataBlock;
	bool bReadOnly;                       // device or features forbid writing
	bool bSuperDirty GUARDED_BY(lAlloc);  // counts changed since the last update
	bool bGroupsDirty GUARDED_BY(lAlloc); // descriptors DirtyLo..DirtyHi changed
	bool bChanged GUARDED_BY(lAlloc);     // anything allocated since the mount
	Uint32 DirtyLo GUARDED_BY(lAlloc), DirtyHi GUARDED_BY(lAlloc);
	tExt2_Group Groups[] GUARDED_BY(lAlloc);
} tExt2_Disk;

extern tVFS_Driver gExt2_FSInfo;
extern tVFS_NodeType gExt2_DirType;
extern tVFS_NodeType gExt2_FileType;

static inline tExt2_Inode *Ext2_int_InodeOf(tVFS_Node *Node)
{
	return &((tExt2_NodeRec *)Node)->Inode;
}

// ---- Volume and nodes (ext2.cpp) ------------------------------------------------
extern int Ext2_Install(char **Arguments);
extern int Ext2_Cleanup(void);
extern int Ext2_Detect(int FD);
extern tVFS_Node *Ext2_InitDevice(const char *Device, const char **Options);
extern void Ext2_Unmount(tVFS_Node *Node);
extern tVFS_Node *Ext2_GetNodeFromINode(tVFS_Node *RootNode, Uint64 Inode);
extern int Ext2_int_ReadInode(tExt2_Disk *Disk, Uint32 InodeId, tExt2_Inode *Inode);
extern int Ext2_int_WriteInode(tExt2_Disk *Disk, Uint32 InodeId, tExt2_Inode *Inode);
// Writes Length (up to the inode size) bytes at the start of inode InodeId's slot.
extern int Ext2_int_WriteInodeRaw(tExt2_Disk *Disk, Uint32 InodeId, const void *Data, size_t Length);
extern tVFS_Node *Ext2_int_CreateNode(tExt2_Disk *Disk, Uint InodeID);
extern size_t Ext2_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
extern void Ext2_CloseFile(tVFS_Node *Node);
extern int Ext2_int_WritebackNode(tExt2_Disk *Disk, tVFS_Node *Node);
extern void Ext2_int_DumpInode(tExt2_Disk *Disk, Uint32 InodeID, tExt2_Inode *Inode);
extern bool Ext2_int_DevRead(tExt2_Disk *Disk, Uint64 Offset, size_t Length, void *Buffer);
extern bool Ext2_int_DevWrite(tExt2_Disk *Disk, Uint64 Offset, size_t Length, const void *Buffer);
// The file size the inode gives (64-bit for regular files).
extern Uint64 Ext2_int_InodeSize(const tExt2_Inode *Inode);
// Whether a symbolic link keeps its target in i_block.
extern bool Ext2_int_IsFastLink(const tExt2_Disk *Disk, const tExt2_Inode *Inode);

// ---- Block map (blockmap.cpp) -----------------------------------------------------
extern Uint64 Ext2_int_GetBlockAddr(tExt2_Disk *Disk, Uint32 *Blocks, int BlockNum);
// File block N: *Block its number (0: a hole). -1 for a map that names a
// block outside the volume or its own ancestor, or a device failure.
extern int Ext2_int_MapBlock(tExt2_Disk *Disk, const Uint32 *Blocks, Uint64 N, Uint32 *Block);
// Stores Block as file block N of Inode, allocating the indirect blocks
// the path lacks (each counted in i_blocks). 0, or 1 with nothing changed.
extern int Ext2_int_SetBlock(tExt2_Disk *Disk, tExt2_Inode *Inode, Uint64 N, Uint32 Block);
// Stores First .. First + Count - 1 as file blocks N .. N + Count - 1 (all
// holes), entries of one indirect block in one write: how many were stored
// (from the first on).
extern Uint32 Ext2_int_SetBlocks(tExt2_Disk *Disk, tExt2_Inode *Inode, Uint64 N, Uint32 First, Uint32 Count);
extern int Ext2_int_AppendBlock(tVFS_Node *Node, tExt2_Inode *Inode, Uint32 Block);
extern bool Ext2_int_IsDataBlock(const tExt2_Disk *Disk, Uint32 Block);

// ---- Directories (dir.cpp) ----------------------------------------------------------
extern tVFS_Node *Ext2_FindDir(tVFS_Node *Node, const char *Filename, Uint Flags);
extern int Ext2_ReadDir(tVFS_Node *Node, int Pos, char *Dest);
extern tVFS_Node *Ext2_MkNod(tVFS_Node *Parent, const char *Name, Uint Flags);
extern int Ext2_Link(tVFS_Node *Node, const char *Name, tVFS_Node *Child);
extern int Ext2_Unlink(tVFS_Node *Node, const char *OldName);

// ---- Writing and allocation (write.cpp) -----------------------------------------------
extern size_t Ext2_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags);
extern Uint32 Ext2_int_AllocateInode(tExt2_Disk *Disk, Uint32 Parent);
extern Uint32 Ext2_int_AllocateBlock(tExt2_Disk *Disk, Uint32 PrevBlock);
// A block as Ext2_int_AllocateBlock gives it and, where they are free, up
// to Want - 1 blocks right after it: the first, *Got how many (0 for none).
extern Uint32 Ext2_int_AllocateRun(tExt2_Disk *Disk, Uint32 PrevBlock, Uint32 Want, Uint32 *Got);
extern void Ext2_int_UpdateSuperblock(tExt2_Disk *Disk);
// Writes the superblock and group table if an allocation changed them.
extern void Ext2_int_FlushCounts(tExt2_Disk *Disk);
// Writes them, and the backups of groups below BackupGroups.
extern void Ext2_int_WriteCounts(tExt2_Disk *Disk, Uint32 BackupGroups) REQUIRES(Disk->lAlloc);
extern void Ext2_int_DeallocateBlock(tExt2_Disk *Disk, Uint32 Block);
extern void Ext2_int_DereferenceInode(tExt2_Disk *Disk, Uint32 Inode);
// A directory gained (Delta 1) or lost a subdirectory in Inode's group.
extern void Ext2_int_CountDir(tExt2_Disk *Disk, Uint32 Inode, int Delta);

KOVRA_EXTERN_C_END
