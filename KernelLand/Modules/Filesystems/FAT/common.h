/*
 * FAT driver internals shared by its files: the volume record, the node
 * cache records, the long-name cache and the calls between the volume,
 * chain, directory and file layers.
 *
 * Node identity: a node is keyed by where its directory entry lives (the
 * directory's key and the entry's index there), not by its first cluster,
 * because every empty file has first cluster 0 and the FAT12/16 root has no
 * cluster at all. Directory keys: the first cluster of a subdirectory (and
 * of the FAT32 root), FAT_FIXEDROOT_KEY for the FAT12/16 fixed root.
 * Inode = key << 32 | index, so the high half of every node but the root
 * is at least 1; the root's Inode is the volume's rootOffset (high half 0).
 * Directory nodes are also found by their first cluster, so a directory
 * reached through a file's close (its "incomplete" node, Inode high half 0)
 * and through a lookup is one node.
 *
 * Locks: the volume's lFAT guards every allocation-table access, its
 * lNodeCache the cache list and reference counts of cached nodes; a
 * directory node's Lock serialises lookups, creation, removal and entry
 * rewrites in that directory, and its long-name cache.
 */
#pragma once

#include <kovra.h>
#include <mutex.h>
#include <vfs.h>

#include "fat_disk.h"

KOVRA_EXTERN_C_BEGIN

#define FAT_MAX_VOLUMES 8
#define FAT_FIXEDROOT_KEY 1 // no real cluster is 1
#define FAT_GONE_KEY 0xFFFFFFFF // the node's entry was removed
#define FAT_DIR_SECTOR 512
#define FAT_ENTS_PER_SECTOR (FAT_DIR_SECTOR / 32)
#define FAT_MAX_CLUSTER_BYTES 0x10000
#define FAT_MAX_DIR_ENTRIES 65536 // the format's limit

// tVFS_Node.ImplInt flags.
#define FAT_FLAG_DIRTY 0x10000  // Size changed: write it to the entry at close
#define FAT_FLAG_DELETE 0x20000 // free the chain at the last close

// Where a node's data and its entry live (beside the embedded node).
typedef struct sFAT_NodeInfo {
	Uint32 FirstCluster; // 0: no data yet (or the FAT12/16 root)
	Uint32 DirKey;       // directory holding the entry; 0: not known yet
	Uint32 DirIndex;     // entry index in that directory
	// Where the last chain walk ended (cluster index, cluster; 0: none),
	// so sequential access does not walk from the start every time.
	// Chains only grow while a node lives, so a hint never goes stale.
	Uint32 HintIndex;
	Uint32 HintCluster;
} tFAT_NodeInfo;

typedef struct sFAT_CachedNode {
	struct sFAT_CachedNode *Next;
	tVFS_Node Node;
	tFAT_NodeInfo Info;
} tFAT_CachedNode;

typedef struct sFAT_VolInfo {
	int fileHandle; // -2 after unmount
	enum eFatType type;
	char name[12];
	Uint32 firstDataSect;
	Uint32 rootOffset; // the root's Inode
	Uint32 RootSector; // FAT12/16: sectors taken by the FATs
	Uint32 ClusterCount;
	fat_bootsect bootsect;
	tVFS_Node rootNode;
	tFAT_NodeInfo rootInfo;
	size_t BytesPerCluster;
	// Added for bounds: the whole volume, one FAT copy, in bytes.
	Uint64 VolumeBytes;
	Uint64 FATOffset;
	Uint64 FATBytes;
	Uint64 RootDirOffset; // FAT12/16 fixed root
	Uint32 RootDirBytes;
	Uint64 FSInfoOffset; // FAT32 free-count sector (0: none)
	tMutex lNodeCache;
	tFAT_CachedNode *NodeCache GUARDED_BY(lNodeCache);
	tMutex lFAT;
} tFAT_VolInfo;

typedef struct sFAT_LFNCacheEnt {
	int ID; // short entry the name belongs to; -1: free slot
	// Added for checking: the checksum the pieces carry, the piece expected
	// next (0: name complete) and whether the pieces so far agree.
	Uint8 Checksum;
	Sint8 Expect;
	Uint8 bValid;
	Uint16 Data[FAT_LFN_BUFLEN];
} tFAT_LFNCacheEnt;

typedef struct sFAT_LFNCache {
	int NumEntries;
	tFAT_LFNCacheEnt Entries[];
} tFAT_LFNCache;

extern tFAT_VolInfo gFAT_Disks[FAT_MAX_VOLUMES];
extern int giFAT_PartCount;
extern tVFS_Driver gFAT_FSInfo;
extern tVFS_NodeType gFAT_DirType;
extern tVFS_NodeType gFAT_FileType;

// ---- Volume (fat.cpp) -------------------------------------------------------
extern int FAT_Install(char **Arguments);
extern int FAT_Detect(int FD);
extern tVFS_Node *FAT_InitDevice(const char *Device, const char **Options);
extern void FAT_Unmount(tVFS_Node *Node);
extern int FAT_int_GetAddress(tVFS_Node *Node, Uint64 Offset, Uint64 *Addr, Uint32 *Cluster);
// The cluster at position Index of the node's chain. False when the chain
// is shorter: Cluster then holds its last cluster (0 for no chain) and
// Reached that cluster's position.
extern bool FAT_int_ChainSeek(tVFS_Node *Node, Uint32 Index, Uint32 *Cluster, Uint32 *Reached);
// The node's placement record (the root's lives in the volume).
extern tFAT_NodeInfo *FAT_int_NodeInfo(tVFS_Node *Node);
// The key its children's entries carry.
extern Uint32 FAT_int_DirKey(tVFS_Node *DirNode);
// Device I/O within the volume; false for a short transfer or a range
// outside the volume.
extern bool FAT_int_DevRead(tFAT_VolInfo *Disk, Uint64 Offset, size_t Length, void *Buffer);
extern bool FAT_int_DevWrite(tFAT_VolInfo *Disk, Uint64 Offset, size_t Length, const void *Buffer);

// ---- Allocation table (fatchain.cpp) ------------------------------------------
static inline bool FAT_int_IsCluster(const tFAT_VolInfo *Disk, Uint32 Cluster)
{
	return Cluster >= 2 && Cluster - 2 < Disk->ClusterCount;
}
extern Uint32 FAT_int_GetFatValue(tFAT_VolInfo *Disk, Uint32 Cluster);
extern Uint32 FAT_int_AllocateCluster(tFAT_VolInfo *Disk, Uint32 Previous);
extern Uint32 FAT_int_FreeCluster(tFAT_VolInfo *Disk, Uint32 Cluster);
extern void FAT_int_FreeChain(tFAT_VolInfo *Disk, Uint32 First);
extern size_t FAT_int_ReadCluster(tFAT_VolInfo *Disk, Uint32 Cluster, size_t Length, void *Buffer);
extern size_t FAT_int_WriteCluster(tFAT_VolInfo *Disk, Uint32 Cluster, const void *Buffer);
extern Uint64 FAT_int_ClusterAddr(const tFAT_VolInfo *Disk, Uint32 Cluster);

// ---- Directories (dir.cpp) -----------------------------------------------------
extern tVFS_Node *FAT_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
extern int FAT_ReadDir(tVFS_Node *Node, int ID, char Dest[256]);
extern tVFS_Node *FAT_Mknod(tVFS_Node *DirNode, const char *Name, Uint Flags);
extern int FAT_Link(tVFS_Node *DirNode, const char *NewName, tVFS_Node *NewNode);
extern int FAT_Unlink(tVFS_Node *Node, const char *OldName);
extern tVFS_Node *FAT_GetNodeFromINode(tVFS_Node *Root, Uint64 Inode);
extern int FAT_int_GetEntryByName(tVFS_Node *DirNode, const char *Name, fat_filetable *Entry);
extern int FAT_int_GetEntryByCluster(tVFS_Node *DirNode, Uint32 Cluster, fat_filetable *Entry);
extern int FAT_int_WriteDirEntry(tVFS_Node *Node, int ID, const fat_filetable *Entry);
extern int FAT_int_ReadDirSector(tVFS_Node *Node, int Sector, fat_filetable *Buffer);
extern int FAT_int_WriteDirSector(tVFS_Node *Node, int Sector, const fat_filetable *Buffer);
// Rewrites the live entry at Index of the directory keyed DirKey that
// still names FirstCluster: its size, or its first cluster (NewCluster).
extern int FAT_int_UpdateEntry(tFAT_VolInfo *Disk, const tFAT_NodeInfo *Info, Uint64 Size, bool bSetSize,
                               Uint32 NewCluster);

// ---- Long names (lfn.cpp) --------------------------------------------------------
extern Uint8 FAT_int_MakeLFNChecksum(const char ShortName[11]);
extern int FAT_int_ParseLFN(const fat_filetable *Entry, Uint16 *Buffer);
extern Uint16 *FAT_int_GetLFN(tVFS_Node *Node, int ID);
extern tFAT_LFNCacheEnt *FAT_int_GetLFNSlot(tVFS_Node *Node, int ID) REQUIRES(Node->Lock);
extern tFAT_LFNCacheEnt *FAT_int_FindLFNSlot(tVFS_Node *Node, int ID) REQUIRES(Node->Lock);
extern bool FAT_int_LFNFeed(tFAT_LFNCacheEnt *Slot, const fat_filetable *Entry);
extern bool FAT_int_LFNComplete(const tFAT_LFNCacheEnt *Slot, const fat_filetable *Short);
extern void FAT_int_DelLFN(tVFS_Node *Node, int ID);
extern int FAT_int_CreateName(const fat_filetable *ft, const Uint16 *LongFileName, char *Dest);
extern void FAT_int_ProperFilename(const char *Name, char *Dest);
extern int FAT_int_IsValid83Filename(const char *Name);
extern int FAT_int_CompareUTF16_UTF8(const Uint16 *Str16, const char *Str8);
extern size_t FAT_int_ConvertUTF16_to_UTF8(char *Dest, size_t DestLen, const Uint16 *Source);
extern size_t FAT_int_ConvertUTF8_to_UTF16(Uint16 *Dest, size_t DestUnits, const char *Source);
// The 11-byte short name for Name: its 8.3 form upper-cased, or the
// ~N form with Digit (1..9) for a long name. Returns true for a long name.
extern bool FAT_int_MakeShortName(const char *Name, char Dest[11], int Digit);

// ---- Nodes and file data (fileio.cpp) ----------------------------------------------
extern size_t FAT_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
extern size_t FAT_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags);
extern void FAT_CloseFile(tVFS_Node *Node);
extern tVFS_Node *FAT_int_CreateNode(tVFS_Node *Parent, const fat_filetable *Entry, Uint32 Index);
extern tVFS_Node *FAT_int_CreateIncompleteDirNode(tFAT_VolInfo *Disk, Uint32 Cluster);
extern tVFS_Node *FAT_int_GetNode(tFAT_VolInfo *Disk, Uint32 Cluster);
extern int FAT_int_DerefNode(tVFS_Node *Node);
// Marks a node whose entry is being removed: its chain goes at its last
// close, and a new entry in the same slot never finds it.
extern void FAT_int_DetachNode(tVFS_Node *Node);
extern void FAT_int_ClearNodeCache(void);
extern Sint64 FAT_int_GetKovraTimestamp(Uint16 Date, Uint16 Time, Uint8 MS);
extern void FAT_int_GetFATTimestamp(Sint64 KovraTimestamp, Uint16 *Date, Uint16 *Time, Uint8 *MS);
// The first cluster an entry names (clusterHi only counts on FAT32).
extern Uint32 FAT_int_EntryCluster(const tFAT_VolInfo *Disk, const fat_filetable *Entry);

KOVRA_EXTERN_C_END
