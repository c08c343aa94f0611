/*
 * Connection-oriented datagram channels under /Devices/ipcpipe: a server
 * creates a name, each client that opens the name gets a channel of its
 * own, and the server accepts channels by opening "newclient" inside its
 * server node. Every write is one packet; every read returns one packet.
 */
#pragma once

#include <fs_devfs.h>
#include <mutex.h>
#include <vfs.h>

KOVRA_EXTERN_C_BEGIN

#define IPCPIPE_MAX_BLOCK_SIZE 4096
#define IPCPIPE_QUEUE_BYTE_LIMIT 0x8000

// One heap block, the bytes stored after the header.
typedef struct sIPCPipe_Packet {
	struct sIPCPipe_Packet *Next;
	size_t Length;
	size_t Offset; // always 0
	void *Data;
} tIPCPipe_Packet;

// One side of a channel. The queue holds what this side wrote and the
// peer has not read yet.
typedef struct sIPCPipe_Endpoint {
	tMutex lList;
	tIPCPipe_Packet *OutHead GUARDED_BY(lList);
	tIPCPipe_Packet *OutTail GUARDED_BY(lList);
	size_t ByteCount GUARDED_BY(lList);
	// ImplPtr is the channel while this end is open, NULL once closed.
	// ReferenceCount counts the handles on this end.
	tVFS_Node Node;
} tIPCPipe_Endpoint;

struct sIPCPipe_Server;

typedef struct sIPCPipe_Channel {
	struct sIPCPipe_Channel *Next;
	struct sIPCPipe_Channel *Prev;
	struct sIPCPipe_Server *Server; // NULL once the server is gone
	tIPCPipe_Endpoint ServerEP;
	tIPCPipe_Endpoint ClientEP;
} tIPCPipe_Channel;

// One heap block with its name. The record is never freed: channels and
// lookups in progress may still point at a removed server.
typedef struct sIPCPipe_Server {
	struct sIPCPipe_Server *Next;
	struct sIPCPipe_Server *Prev;
	const char *Name;
	size_t MaxBlockSize;
	size_t QueueByteLimit; // a queue at or above this is full
	tVFS_Node ServerNode;  // readable while a channel waits to be accepted
	tRWLock lChannelList;
	tIPCPipe_Channel *FirstClient GUARDED_BY(lChannelList);
	tIPCPipe_Channel *LastClient GUARDED_BY(lChannelList);
	tIPCPipe_Channel *FirstUnseenClient GUARDED_BY(lChannelList);
	bool bRemoved GUARDED_BY(lChannelList); // the last server handle closed
} tIPCPipe_Server;

extern tDevFS_Driver gIPCPipe_DevFSInfo;

extern tVFS_Node *IPCPipe_Root_MkNod(tVFS_Node *Node, const char *Name, Uint Flags);
extern tVFS_Node *IPCPipe_Root_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
extern int IPCPipe_Root_ReadDir(tVFS_Node *Node, int Pos, char Dest[256]);
extern tVFS_Node *IPCPipe_Server_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
extern int IPCPipe_Server_ReadDir(tVFS_Node *Node, int Pos, char Dest[256]);
extern void IPCPipe_Server_Reference(tVFS_Node *Node);
extern void IPCPipe_Server_Close(tVFS_Node *Node);
extern size_t IPCPipe_Client_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Src, Uint Flags);
extern size_t IPCPipe_Client_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Dest, Uint Flags);
extern void IPCPipe_Client_Reference(tVFS_Node *Node);
extern void IPCPipe_Client_Close(tVFS_Node *Node);
extern tIPCPipe_Channel *IPCPipe_int_GetEPs(tVFS_Node *Node, tIPCPipe_Endpoint **lep, tIPCPipe_Endpoint **rep);

KOVRA_EXTERN_C_END
