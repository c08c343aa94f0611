/*
 * Kovra VFS - internals shared by the files of the file system: handles,
 * mounts, the driver list, memory-mapping page blocks, marshalled handles
 * and the helpers the open, mount and handle layers call on each other.
 *
 * Locks: glVFS_MountList (reader-writer) guards the mount list;
 * slDriverListLock guards insertion into the driver list (readers walk it
 * unlocked: records are never removed and the head is written last);
 * glVFS_MarshalledHandles guards the marshalled slots; a node's Lock guards
 * its MMapInfo.
 */
#pragma once

#include <kovra.h>
#include <mutex.h>
#include <vfs.h>

KOVRA_EXTERN_C_BEGIN

// ---- Handles -------------------------------------------------------------------
struct sVFS_Handle {
	tVFS_Node *Node;   // NULL: free entry
	tVFS_Mount *Mount; // NULL for a memory file; one open-handle count held
	Uint64 Position;
	Uint Mode; // VFS_OPEN_*
};

#define MAX_KERNEL_FILES 128
#define VFS_KERNEL_HANDLES_ADDR 0xCF000000u
#define VFS_USER_HANDLES_ADDR 0xBC000000u

typedef struct sVFS_MarshalledHandle {
	Uint32 Magic; // random cookie
	tTime AllocTime;
	tVFS_Handle Handle; // Handle.Node NULL: free slot
	// Added for the marshal code: the user that marshalled it (per-user cap).
	tUID Owner;
} tVFS_MarshalledHandle;

#define VFS_NUM_MARSHALLED_HANDLES 16

extern tVFS_Handle *VFS_GetHandle(int FD);
extern int VFS_SetHandle(int FD, tVFS_Node *Node, int Mode);
extern int VFS_AllocHandle(int bIsUser, tVFS_Node *Node, int Mode);
extern int VFS_int_CreateHandle(tVFS_Node *Node, tVFS_Mount *Mount, int Mode);

// ---- Mounts ----------------------------------------------------------------------
struct sVFS_Mount {
	struct sVFS_Mount *Next;
	char *MountPoint;     // into StrData
	size_t MountPointLen; // 0 for "/"
	Uint32 Identifier;    // from 1, never reused
	char *Device;         // into StrData
	char *Options;        // into StrData, commas included
	tVFS_Driver *Filesystem;
	tVFS_Node *RootNode;
	int OpenHandleCount; // handles, lookups in progress, child mounts
	// Added for the mount code: the mount holding MountPoint (NULL for the root).
	struct sVFS_Mount *ParentMount;
	char StrData[]; // Device, MountPoint, Options, each with its NUL
};

extern tRWLock glVFS_MountList;
extern tVFS_Mount *gVFS_Mounts;
extern tVFS_Mount *gVFS_RootMount;
extern Uint32 giVFS_NextMountIdent;

extern tVFS_Mount *VFS_GetMountByIdent(Uint32 MountID);
extern void _ReferenceMount(tVFS_Mount *Mount);
extern void _DereferenceMount(tVFS_Mount *Mount);

// ---- Paths ---------------------------------------------------------------------------
extern tVFS_Node *VFS_ParsePath(const char *Path, char **TruePath, tVFS_Mount **MountPoint);

// ---- Drivers and information files ---------------------------------------------------
extern tVFS_Driver *gVFS_Drivers;
extern tShortSpinlock slDriverListLock;
extern tVFS_Driver gRootFS_Info;
extern tVFS_Driver gDevFS_Info;

// The information files: the identifiers and the driver text live in
// vfs/main.cpp, the mount text with the mount code.
extern int giVFS_MountFileID;
extern int giVFS_DriverFileID;
extern char *gsVFS_MountFile;
extern char *gsVFS_DriverFile;

// The reference a copied holder takes (duplicate, save, restore, marshal,
// clone): Reference, else ReferenceCount + 1, after checking that the type
// pointer is mapped. Returns false (and logs) for a corrupted node.
extern bool VFS_int_ReferenceNode(tVFS_Node *Node);

// ---- Memory mapping -----------------------------------------------------------------------
typedef struct sVFS_MMapPageBlock {
	struct sVFS_MMapPageBlock *Next; // ascending BaseOffset
	Uint64 BaseOffset;               // page number, a multiple of 16
	tPAddr PhysAddrs[16];            // 0: never mapped
} tVFS_MMapPageBlock;

#define VFS_MMAP_PAGES_PER_BLOCK 16

extern void *VFS_MMap_Anon(void *Destination, size_t Length, Uint32 FlagsSet, Uint32 FlagsMask);
extern int VFS_MMap_MapPage(tVFS_Node *Node, Uint64 pagenum, tVFS_MMapPageBlock *Block, void *Dest, Uint Protection);
extern int _range_free(tVAddr Base, int NumPages);

// ---- Memory files ---------------------------------------------------------------------------
extern tVFS_NodeType gVFS_MemFileType;
extern tVFS_Node *VFS_MemFile_Create(const char *Path);

// ---- Added for the open, mount and handle code --------------------------------------
// The handle lookup with the caller's kind: bFromUser (a number from a user
// program) refuses kernel handle numbers, so no user reaches a driver's
// handle. VFS_GetHandle(FD) is VFS_int_GetHandle(FD, false).
extern tVFS_Handle *VFS_int_GetHandle(int FD, bool bFromUser);
// Maps the caller's user table if it is not yet: 0, or -1 when no frame
// is left.
extern int VFS_int_MapUserTable(void);
// Gives back a holder's node reference (the type's Close, if any).
extern void VFS_int_CloseNode(tVFS_Node *Node);
// Normalises in place the absolute path at Buf + PrefixLen (which must
// start with "/"); false when it has more than 255 components.
extern bool VFS_int_NormalisePath(char *Buf, size_t PrefixLen);

KOVRA_EXTERN_C_END
