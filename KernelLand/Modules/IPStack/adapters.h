/*
 * Network adapters: what a card driver registers with the IP stack.
 *
 * A driver fills one static tIPStack_AdapterType for all its cards and
 * calls IPStack_Adapter_Add once per card. The stack names the card ethN
 * and starts its "Adapter Watcher" thread, which calls WaitForPacket in a
 * loop and runs the whole receive path; SendPacket is called on the sending
 * thread, possibly while the watcher is receiving on the same card.
 *
 * SendPacket must have finished reading the buffer, or hold its lock until
 * the card has (IPStack_Buffer_LockBuffer), when it returns: the caller
 * destroys the buffer straight afterwards. WaitForPacket returns one frame
 * as a buffer (usually one layer whose callback gives the memory back to
 * the card), or NULL for none this time.
 */
#pragma once

#include <kovra.h>
#include <vfs.h>

#include "IPStack/buffer.h"

KOVRA_EXTERN_C_BEGIN

typedef enum eIPStack_AdapterTypes {
	ADAPTERTYPE_ETHERNET_10M = 0,
	ADAPTERTYPE_ETHERNET_100M = 1,
	ADAPTERTYPE_ETHERNET_1G = 2,
} eIPStack_AdapterTypes;

typedef struct sIPStack_AdapterType {
	int Type; // eIPStack_AdapterTypes; informational
	Uint Flags;
	const char *Name; // shown in log lines
	int (*SendPacket)(void *Card, tIPStackBuffer *Buffer);
	tIPStackBuffer *(*WaitForPacket)(void *Card);
} tIPStack_AdapterType;

typedef struct sAdapter {
	struct sAdapter *Next;
	int RefCount;
	int Index;                        // the N of ethN, never reused
	const tIPStack_AdapterType *Type; // NULL: file-backed
	void *CardHandle;                 // the driver's card, or a kernel handle
	tVFS_Node Node;                   // entry under /Devices/ip/adapters
	Uint8 HWAddr[6];
} tAdapter;

extern tAdapter *IPStack_Adapter_Add(const tIPStack_AdapterType *Type, void *Ptr, const void *HWAddr);
extern tAdapter *IPStack_Adapter_AddVFS(const char *Path);
extern void IPStack_Adapter_Del(void);

KOVRA_EXTERN_C_END
