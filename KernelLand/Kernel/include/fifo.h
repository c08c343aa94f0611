/*
 * Byte pipes under /Devices/fifo: opening "anon" makes a new pipe.
 */
#pragma once

#include <fs_devfs.h>
#include <memfs_helpers.h>
#include <mutex.h>
#include <vfs.h>

KOVRA_EXTERN_C_BEGIN

#define FIFO_FLAG_BLOCKING 0x1

// One heap block: the record, its ACL entry, the ring and the name.
typedef struct sPipe {
	tMemFS_FileHdr FileHdr;
	tVFS_Node Node;
	Uint Flags; // FIFO_FLAG_*
	// Empty when equal; full when (WritePos + 1) % BufSize == ReadPos.
	int ReadPos;
	int WritePos;
	int BufSize;
	char *Buffer;
	// Held while bytes are copied and the positions moved: a copy from or
	// to a caller's page can fault and sleep half-way.
	tMutex lPipe;
} tPipe;

extern tDevFS_Driver gFIFO_DriverInfo;

extern tPipe *FIFO_Int_NewPipe(int Size, const char *Name);
extern tVFS_Node *FIFO_FindDir(tVFS_Node *Node, const char *Filename, Uint Flags);
extern int FIFO_ReadDir(tVFS_Node *Node, int Pos, char Dest[256]);
extern tVFS_Node *FIFO_MkNod(tVFS_Node *Node, const char *Name, Uint Flags);
extern int FIFO_Unlink(tVFS_Node *Node, const char *Name);
extern int FIFO_IOCtl(tVFS_Node *Node, int ID, void *Data);
extern void FIFO_Reference(tVFS_Node *Node);
extern void FIFO_Close(tVFS_Node *Node);
extern size_t FIFO_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
extern size_t FIFO_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags);

KOVRA_EXTERN_C_END
