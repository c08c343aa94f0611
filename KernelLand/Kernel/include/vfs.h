/*
 * Kovra VFS - nodes, node types, file-system drivers and the public calls.
 *
 * A node is owned by the driver that made it; the VFS never allocates or
 * frees one, it only calls the operations of the node's type. Every node
 * handed out by FindDir, MkNod, GetNodeFromINode or a path lookup carries
 * one reference for the receiver, given back with the type's Close.
 *
 * Drivers register a tVFS_Driver so volumes can be mounted by name; devices
 * register under /Devices with DevFS_AddDevice (fs_devfs.h).
 */
#pragma once

#include "kovra_types.h"
#include <mutex.h>
#include <vfs_ext.h>

KOVRA_EXTERN_C_BEGIN

struct sProcess;

// ---- Open flags (handle Mode) ----------------------------------------------
#define VFS_OPEN_EXEC 0x1
#define VFS_OPEN_READ 0x2
#define VFS_OPEN_WRITE 0x4
#define VFS_OPEN_NOLINK 0x40
#define VFS_OPEN_CREATE 0x80
#define VFS_OPEN_NONBLOCK 0x100
#define VFS_OPEN_USER 0x8000

// Kernel handle numbers carry this bit.
#define VFS_KERNEL_FLAG 0x40000000

// ---- Node flags (tVFS_Node.Flags) ------------------------------------------
#define VFS_NODE_DIRECTORY 0x2
#define VFS_NODE_SYMLINK 0x4

// ---- Node-type flags (tVFS_NodeType.Flags) ---------------------------------
#define VFS_TYPE_FIXED_SIZE 0x1 // writes clip at Size instead of growing
#define VFS_TYPE_STREAM 0x2     // no seeking, writes do not move the position

// ---- Flags of every node Read and Write ------------------------------------
#define VFS_IO_NONBLOCK 0x1

// Node Read/Write error result.
#define VFS_IO_ERROR ((size_t)-1)

struct sVFS_Node;
struct sVFS_NodeType;
typedef struct sVFS_Handle tVFS_Handle;
typedef struct sVFS_Mount tVFS_Mount;

// ---- Select lists ------------------------------------------------------------
typedef struct sVFS_SelectListEnt {
	struct sVFS_SelectListEnt *Next; // further entries are heap blocks
	struct sThread *Threads[4];      // NULL marks a free slot
} tVFS_SelectListEnt;

// Readiness marks come from interrupt handlers, so every list (and each
// node's list pointers) is guarded by one short spinlock of the select
// layer instead of a per-list mutex; a list is freed when its last waiter
// leaves.
typedef struct sVFS_SelectList {
	tVFS_SelectListEnt FirstEnt;
} tVFS_SelectList;

// ---- Nodes -------------------------------------------------------------------
typedef struct sVFS_Node {
	struct sVFS_NodeType *Type; // NULL: refused by every path needing an op
	Uint64 Inode;               // unique within one mount
	Uint ImplInt;               // driver's
	void *ImplPtr;              // driver's
	int ReferenceCount;
	Uint64 Size; // all ones: unknown
	Uint32 Flags; // VFS_NODE_*
	void *Data;   // driver's
	tMutex Lock;  // guards MMapInfo
	tTime ATime;
	tTime MTime;
	tTime CTime;
	tUID UID;
	tGID GID;
	int NumACLs;
	tVFS_ACL *ACLs; // owned by the driver, often a shared static array

	// Readiness (select layer).
	volatile int DataAvaliable;
	tVFS_SelectList *ReadThreads;
	volatile int BufferFull;
	tVFS_SelectList *WriteThreads;
	volatile int ErrorOccurred;
	tVFS_SelectList *ErrorThreads;

	void *MMapInfo; // first tVFS_MMapPageBlock, guarded by Lock
} tVFS_Node;

// Every slot may be empty.
typedef struct sVFS_NodeType {
	const char *TypeName;
	Uint Flags; // VFS_TYPE_*
	void (*Reference)(tVFS_Node *Node);
	void (*Close)(tVFS_Node *Node);
	int (*IOCtl)(tVFS_Node *Node, int ID, void *Data);
	size_t (*Read)(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
	size_t (*Write)(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags);
	int (*MMap)(tVFS_Node *Node, off_t Offset, size_t Length, void *Dest);
	off_t (*Truncate)(tVFS_Node *Node, off_t NewSize);
	tVFS_Node *(*FindDir)(tVFS_Node *Node, const char *Name, Uint Flags);
	// 0: a name in Dest; > 0: skip that many positions; < 0: end or error.
	int (*ReadDir)(tVFS_Node *Node, int Position, char Dest[256]);
	tVFS_Node *(*MkNod)(tVFS_Node *Node, const char *Name, Uint Flags);
	int (*Unlink)(tVFS_Node *Node, const char *Name);
	int (*Link)(tVFS_Node *Node, const char *Name, tVFS_Node *Target);
} tVFS_NodeType;

// ---- File-system drivers -----------------------------------------------------
typedef struct sVFS_Driver {
	const char *Name;
	Uint Flags;
	int (*Detect)(int FD); // 0: not this type; larger is better
	tVFS_Node *(*InitDevice)(const char *Device, const char **Options);
	void (*Unmount)(tVFS_Node *Root);
	tVFS_Node *(*GetNodeFromINode)(tVFS_Node *Root, Uint64 Inode);
	struct sVFS_Driver *Next; // written by VFS_AddDriver
} tVFS_Driver;

// ---- Nodes, drivers, start-up --------------------------------------------------
extern int VFS_Init(void);
extern void VFS_Deinit(void);
extern int VFS_AddDriver(tVFS_Driver *Info);
extern tVFS_Driver *VFS_GetFSByName(const char *Name);
extern void VFS_UpdateDriverFile(void);
extern void VFS_CleanupNode(tVFS_Node *Node);

// ---- Mounts ------------------------------------------------------------------
extern int VFS_Mount(const char *Device, const char *MountPoint, const char *Filesystem, const char *Options);
extern int VFS_Unmount(const char *Mountpoint);
extern int VFS_UnmountAll(void);
extern void VFS_UpdateMountFile(void);

// ---- Paths and open ------------------------------------------------------------
extern char *VFS_GetAbsPath(const char *Path);
extern char *VFS_GetTruePath(const char *Path);
extern int VFS_OpenEx(const char *Path, Uint Flags, Uint Mode);
extern int VFS_Open(const char *Path, Uint Flags);
extern int VFS_OpenChild(int FD, const char *Name, Uint Mode);
extern int VFS_OpenInode(Uint32 MountID, Uint64 Inode, int Mode);
extern int VFS_Reopen(int FD, const char *Path, int Flags);
extern void VFS_Close(int FD);

// ---- Handles -------------------------------------------------------------------
extern int VFS_DuplicateFD(int SrcFD, int DstFD);
extern int VFS_SetFDFlags(int FD, int Mask, int Value);
extern void VFS_ReferenceUserHandles(void);
extern void VFS_CloseAllUserHandles(struct sProcess *Process);
extern tVFS_Handle *VFS_SaveHandles(int NumFDs, int *FDs);
extern void VFS_RestoreHandles(int NumFDs, tVFS_Handle *Handles);
extern void VFS_FreeSavedHandles(int NumFDs, tVFS_Handle *Handles);
extern int VFS_ChDir(const char *Dest);
extern int VFS_ChRoot(const char *New);
extern Uint64 VFS_MarshalHandle(int FD);
extern int VFS_UnmarshalHandle(Uint64 Handle);

// ---- Access-control lists --------------------------------------------------------
extern tVFS_ACL gVFS_ACL_EveryoneRO;
extern tVFS_ACL gVFS_ACL_EveryoneRX;
extern tVFS_ACL gVFS_ACL_EveryoneRW;
extern tVFS_ACL gVFS_ACL_EveryoneRWX;
extern tVFS_ACL *VFS_UnixToKovraACL(Uint Mode, tUID Owner, tGID Group);
extern int VFS_CheckACL(tVFS_Node *Node, Uint Permissions);
extern int VFS_GetACL(int FD, tVFS_ACL *Dest);

// ---- File I/O and directories ------------------------------------------------------
extern size_t VFS_Read(int FD, size_t Length, void *Buffer);
extern size_t VFS_ReadAt(int FD, Uint64 Offset, size_t Length, void *Buffer);
extern size_t VFS_Write(int FD, size_t Length, const void *Buffer);
extern size_t VFS_WriteAt(int FD, Uint64 Offset, size_t Length, const void *Buffer);
extern int VFS_Seek(int FD, Sint64 Offset, int Whence);
extern Uint64 VFS_Tell(int FD);
extern int VFS_IOCtl(int FD, int ID, void *Data);
extern off_t VFS_Truncate(int FD, off_t Size);
extern int VFS_FInfo(int FD, tFInfo *Dest, int MaxACLs);
extern int VFS_ReadDir(int FD, char Dest[256]);
extern int VFS_MkNod(const char *Path, Uint Flags);
extern int VFS_MkDir(const char *Path);
extern int VFS_Symlink(const char *Name, const char *Link);

// ---- Select and readiness ------------------------------------------------------------
extern int VFS_MarkAvaliable(tVFS_Node *Node, BOOL IsDataAvaliable);
extern int VFS_MarkFull(tVFS_Node *Node, BOOL IsBufferFull);
extern int VFS_MarkError(tVFS_Node *Node, BOOL IsErrorState);
extern int VFS_SelectNode(tVFS_Node *Node, int TypeFlags, tTime *Timeout, const char *Name);
extern int VFS_Select(int MaxHandle, fd_set *ReadHandles, fd_set *WriteHandles, fd_set *ErrHandles, tTime *Timeout,
		      Uint32 ExtraEvents, BOOL IsKernel);

// ---- Memory-mapped files ----------------------------------------------------------------
extern void *VFS_MMap(void *DestHint, size_t Length, int Protection, int Flags, int FD, Uint64 Offset);
extern int VFS_MUnmap(void *Addr, size_t Length);

// ---- Memory files ---------------------------------------------------------------------------
// "$" + 8 hex digits + ":" + 8 hex digits + NUL.
#define VFS_MEMPATH_SIZE 19
extern void VFS_GetMemPath(char Dest[VFS_MEMPATH_SIZE], void *Base, size_t Length);

KOVRA_EXTERN_C_END
