/*
 * Shared-memory buffers under /Devices/shm: opening "anon" makes a new,
 * empty buffer; truncate grows it and VFS_MMap maps its frames.
 */
#pragma once

#include <fs_devfs.h>
#include <memfs_helpers.h>
#include <vfs.h>

KOVRA_EXTERN_C_BEGIN

#define SHM_PAGES_PER_BLOCK 1024

typedef struct sSHM_BufferBlock {
	struct sSHM_BufferBlock *Next;
	tPAddr Pages[SHM_PAGES_PER_BLOCK]; // 0: none
} tSHM_BufferBlock;

// One heap block with its name. Page n is entry n % 1024 of block n / 1024.
typedef struct sSHM_Buffer {
	tMemFS_FileHdr FileHdr; // an anonymous buffer has the empty name
	tVFS_Node Node;
	int nPages; // frames allocated
	tSHM_BufferBlock FirstBlock;
} tSHM_Buffer;

extern tDevFS_Driver gSHM_DriverInfo;

extern tVFS_Node *SHM_FindDir(tVFS_Node *Node, const char *Filename, Uint Flags);
extern int SHM_ReadDir(tVFS_Node *Node, int Pos, char Dest[256]);
extern tVFS_Node *SHM_MkNod(tVFS_Node *Node, const char *Name, Uint Flags);
extern int SHM_Unlink(tVFS_Node *Node, const char *Name);
extern void SHM_Reference(tVFS_Node *Node);
extern void SHM_Close(tVFS_Node *Node);
extern size_t SHM_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
extern size_t SHM_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags);
extern off_t SHM_Truncate(tVFS_Node *Node, off_t NewSize);
extern int SHM_MMap(tVFS_Node *Node, off_t Offset, size_t Length, void *Dest);
extern tSHM_Buffer *SHM_CreateBuffer(const char *Name);
extern void SHM_DeleteBuffer(tSHM_Buffer *Buffer);
extern int SHM_AddPages(tSHM_Buffer *Buffer, int num);

KOVRA_EXTERN_C_END
