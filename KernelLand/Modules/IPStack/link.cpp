/*
 * Link layer: Ethernet II framing and dispatch by EtherType.
 *
 * The registered-type table is filled at start-up (single-threaded) and
 * read without a lock by every watcher thread. A received frame is copied
 * into one heap block so receivers see one contiguous run, unless it is
 * already one piece; either way the data lives only for the callback, and
 * receivers may rewrite it in place (ARP and echo replies do).
 */
#include "ipstack_int.h"

extern "C" {

struct tLink_PktType {
	Uint16 Type;
	tLink_Callback Callback;
};

tLink_PktType *gaRegisteredTypes;
int giRegisteredTypes;
int giRegisteredTypeSpace;

void Link_RegisterType(Uint16 Type, tLink_Callback Callback)
{
	int slot = -1;
	for (int i = 0; i < giRegisteredTypes; i++) {
		if (gaRegisteredTypes[i].Type == Type && gaRegisteredTypes[i].Callback) {
			Log_Warning("Net Link", "Attempt to register 0x%x twice", Type);
			return;
		}
		if (!gaRegisteredTypes[i].Callback && slot == -1)
			slot = i;
	}
	if (slot == -1) {
		if (giRegisteredTypes == giRegisteredTypeSpace) {
			const int space = giRegisteredTypeSpace + 5;
			void *n = realloc(gaRegisteredTypes, space * sizeof(tLink_PktType));
			if (!n) {
				Log_Warning("Net Link", "Out of heap space! (Attempted to allocate %i)",
				            space * (int)sizeof(tLink_PktType));
				return;
			}
			gaRegisteredTypes = (tLink_PktType *)n;
			giRegisteredTypeSpace = space;
		}
		slot = giRegisteredTypes++;
	}
	gaRegisteredTypes[slot].Type = Type;
	gaRegisteredTypes[slot].Callback = Callback;
}

int Link_SendPacket(tAdapter *Adapter, Uint16 Type, tMacAddr To, tIPStackBuffer *Buffer)
{
	const size_t length = IPStack_Buffer_GetLength(Buffer);
	// Header and the padding that brings the payload to a multiple of 4.
	Uint8 hdr[14 + 3] = {};
	memcpy(hdr, To.B, 6);
	memcpy(hdr + 6, Adapter->HWAddr, 6);
	hdr[12] = (Uint8)(Type >> 8);
	hdr[13] = (Uint8)Type;
	const Uint8 *s = Adapter->HWAddr;
	Log_Log("Net Link",
	        "Sending %i bytes (Type 0x%x) to %02x:%02x:%02x:%02x:%02x:%02x from "
	        "%02x:%02x:%02x:%02x:%02x:%02x",
	        (int)length, Type, To.B[0], To.B[1], To.B[2], To.B[3], To.B[4], To.B[5], s[0], s[1], s[2],
	        s[3], s[4], s[5]);
	// A frame without its header must never reach the wire.
	if (IPStack_Buffer_AppendSubBuffer(Buffer, 14, (-length) & 3, hdr, NULL, NULL) != 0) {
		IPStack_Buffer_DestroyBuffer(Buffer);
		return -1;
	}
	// hdr lives on this stack frame: Adapter_SendPacket returns only once
	// the driver is done with the buffer (it destroys it before returning).
	return Adapter_SendPacket(Adapter, Buffer);
}

int Link_HandlePacket(tAdapter *Adapter, tIPStackBuffer *Buffer)
{
	// A one-piece frame (what card drivers hand over) is used where it lies;
	// anything else is gathered into one heap copy.
	size_t len = 0;
	Uint8 *data;
	Uint8 *copy = NULL;
	if (Buffer->nSubBuffers == 1 && Buffer->SubBuffers[0].PostLength == 0) {
		data = (Uint8 *)Buffer->SubBuffers[0].Data;
		len = Buffer->SubBuffers[0].PreLength;
	} else {
		data = copy = (Uint8 *)IPStack_Buffer_CompactBuffer(Buffer, &len);
		if (!data)
			return 1;
	}
	if (len < 14) {
		Log_Log("Net Link", "Recieved an undersized packet (%i < %i)", (int)len, 14);
		free(copy);
		return 1;
	}
	const Uint16 type = (Uint16)(data[12] << 8 | data[13]);
	for (int i = giRegisteredTypes; i--;) {
		if (gaRegisteredTypes[i].Type != type || !gaRegisteredTypes[i].Callback)
			continue;
		tMacAddr from;
		memcpy(from.B, data + 6, 6);
		gaRegisteredTypes[i].Callback(Adapter, from, (int)len - 14, data + 14);
		free(copy);
		return 0;
	}
	Log_Log("Net Link", "eth%i Unregistered type 0x%04x", Adapter->Index, type);
	free(copy);
	return 1;
}

} // extern "C"
