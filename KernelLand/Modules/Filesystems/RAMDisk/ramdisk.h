/*
 * RAM disk file system internals: the disk record, inodes, files and
 * directories, and the calls between the mount, page and directory files.
 *
 * All memory of a disk is taken from the frame allocator at mount and
 * handed to files a page at a time through per-file page maps (12 direct
 * ids, a single- and a double-indirect map page). Page ids are page index
 * + 1 so that 0 means "no page".
 *
 * Locks: the disk's Lock guards everything of that disk: the page bitmap
 * and count, every file's page maps and size, and every directory's entry
 * list. Each operation takes it once at its top, so two writers never hand
 * out one page twice and a listing never sees a half-linked entry.
 */
#pragma once

#include <kovra.h>
#include <mutex.h>
#include <vfs.h>

KOVRA_EXTERN_C_BEGIN

#define RAMFS_PAGE 4096
#define RAMFS_IDS_PER_PAGE (RAMFS_PAGE / 4)
#define RAMFS_NDIRECT 12
#define RAMFS_FIRST_DOUBLE (RAMFS_NDIRECT + RAMFS_IDS_PER_PAGE)
#define RAMFS_MAX_FILE_PAGES (RAMFS_FIRST_DOUBLE + RAMFS_IDS_PER_PAGE * RAMFS_IDS_PER_PAGE)
#define RAMFS_MAX_NAME 255
#define RAMFS_MIN_MEGS 1
#define RAMFS_MAX_MEGS 64
// Frames given back to the system when a mount would take its last ones.
#define RAMFS_FRAME_RESERVE 1024

typedef struct sRAMDisk tRAMDisk;

typedef struct sRAMFS_Inode {
	tRAMDisk *Disk;
	tVFS_Node Node;
	int Type; // not used
	int nLink;
} tRAMFS_Inode;

typedef struct sRAMFS_File {
	tRAMFS_Inode Inode;
	size_t Size;
	int nAllocPageSlots; // not used
	Uint32 PagesDirect[RAMFS_NDIRECT];
	Uint32 Indirect1Page;
	Uint32 Indirect2Page;
} tRAMFS_File;

typedef struct sRAMFS_DirEnt {
	struct sRAMFS_DirEnt *Next;
	tRAMFS_Inode *Inode;
	Uint8 NameLen;
	char Name[];
} tRAMFS_DirEnt;

typedef struct sRAMFS_Dir {
	tRAMFS_Inode Inode;
	tRAMFS_DirEnt *FirstEnt;
	tRAMFS_DirEnt *LastEnt;
} tRAMFS_Dir;

struct sRAMDisk {
	tRAMFS_Dir RootDir; // first: the record is also the root's inode
	tMutex Lock;
	int MaxPages;
	Uint32 *Bitmap GUARDED_BY(Lock); // after PhysPages in the same block
	int nUsedPages GUARDED_BY(Lock);
	tPAddr PhysPages[];
};

extern tVFS_Driver gRAMFS_Driver;
extern tVFS_NodeType gRAMFS_FileNodeType;
extern tVFS_NodeType gRAMFS_DirNodeType;

// ---- Mount and pages (ramfs.cpp) ---------------------------------------------
extern int RAMFS_Install(char **Arguments);
extern int RAMFS_Cleanup(void);
extern tVFS_Node *RAMFS_InitDevice(const char *Device, const char **Options);
extern void RAMFS_Unmount(tVFS_Node *Node);
// A page index, or -1 when the disk is full.
extern int RAMFS_int_AllocatePage(tRAMDisk *Disk) REQUIRES(Disk->Lock);
// The megs= value of Options (1..64), or 0 when missing or out of range.
extern int RAMFS_int_ParseMegs(const char **Options);

// ---- File data (ramfs_io.cpp) -------------------------------------------------
extern size_t RAMFS_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
extern size_t RAMFS_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags);
extern void *RAMFS_int_GetPage(tRAMFS_File *File, int Page, int bCanAlloc) REQUIRES(File->Inode.Disk->Lock);
extern void RAMFS_int_DropPage(void *Page);
extern size_t RAMFS_int_DoIO(tRAMFS_File *File, off_t Offset, size_t Size, void *Buffer, int bRead)
    REQUIRES(File->Inode.Disk->Lock);

// ---- Directories (ramfs_dir.cpp) ------------------------------------------------
extern tVFS_Node *RAMFS_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
extern int RAMFS_ReadDir(tVFS_Node *Node, int Index, char Dest[256]);
extern tVFS_Node *RAMFS_MkNod(tVFS_Node *Node, const char *Name, Uint Flags);
extern int RAMFS_Link(tVFS_Node *DirNode, const char *Name, tVFS_Node *FileNode);
extern int RAMFS_Unlink(tVFS_Node *Node, const char *Name);
extern void RAMFS_int_RefFile(tRAMFS_Inode *Inode);
extern void RAMFS_int_DerefFile(tRAMFS_Inode *Inode);

KOVRA_EXTERN_C_END
