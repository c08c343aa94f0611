/*
 * Adapters: the stack's handle on each network card, and the watcher
 * threads that run the whole receive path.
 *
 * The adapter list only ever grows at its tail, the link written last, so
 * readers (name lookups, the adapters directory, the debug sink) walk it
 * without glIP_Adapters; appends take it. Each adapter has one "Adapter
 * Watcher" thread that waits for frames and hands them to the link layer;
 * sends run on the sending thread.
 */
#include "ipstack_int.h"

#include <api_drv_common.h>
#include <api_drv_network.h>
#include <threads.h>

extern "C" {

int giIP_NextAdapterIndex;
tAdapter *gpIP_AdapterList;
// Points at the link to fill next: the list head while empty, then the last adapter's Next, so an
// append needs no special case for the first card.
tAdapter **gpIP_AdapterList_Last = &gpIP_AdapterList;
tMutex glIP_Adapters;

int Adapter_int_LoopbackSendPacket(void *Unused, tIPStackBuffer *Buffer);
tIPStackBuffer *Adapter_int_LoopbackWaitPacket(void *Unused);

const tIPStack_AdapterType gIP_LoopAdapterType = {0, 0, "Loopback", Adapter_int_LoopbackSendPacket,
                                                  Adapter_int_LoopbackWaitPacket};
tAdapter gIP_LoopAdapter;

static void Adapter_int_WatchThread(void *Ptr);

// The watcher threads, so that the receive path can tell it runs on one.
static constexpr int kMaxWatchers = 32;
// Each watcher enters itself here when it starts; a NULL slot is free.
static tThread *gaIP_Watchers[kMaxWatchers];

int Adapter_IsWatcherThread(void)
{
	tThread *us = Proc_GetCurThread();
	for (int i = 0; i < kMaxWatchers; i++)
		if (gaIP_Watchers[i] == us)
			return 1;
	return 0;
}

// Type is kept by pointer, so it must outlive the adapter; NULL means file-backed, with Ptr
// carrying the VFS handle. HWAddr must supply 6 bytes.
tAdapter *IPStack_Adapter_Add(const tIPStack_AdapterType *Type, void *Ptr, const void *HWAddr)
{
	tAdapter *ret = (tAdapter *)calloc(1, sizeof(tAdapter));
	if (!ret) {
		Log_Warning("IPStack", "Adapter record allocation failed");
		return NULL;
	}
	ret->Type = Type;
	ret->CardHandle = Ptr;
	memcpy(ret->HWAddr, HWAddr, 6);
	ret->Node.Type = &gIP_AdapterType;
	ret->Node.ImplPtr = ret;
	{
		// Numbering and linking share one lock hold, so the list stays in rising Index order;
		// Adapter_GetByName stops early on the strength of that.
		MutexGuard guard(&glIP_Adapters);
		ret->Index = giIP_NextAdapterIndex++;
		*gpIP_AdapterList_Last = ret;
		gpIP_AdapterList_Last = &ret->Next;
	}
	const Uint8 *m = ret->HWAddr;
	Log_Log("IPStack", "Adapter %i: %s %02x:%02x:%02x:%02x:%02x:%02x", ret->Index,
	        Type ? Type->Name : "VFS", m[0], m[1], m[2], m[3], m[4], m[5]);
	// Started after linking because the thread logs the Index. If it fails to start, the adapter
	// stays listed and can still send.
	if (!Proc_SpawnWorker(Adapter_int_WatchThread, ret))
		Log_Warning("IPStack", "Unable to create watcher thread for %p", ret);
	return ret;
}

tAdapter *IPStack_Adapter_AddVFS(const char *Path)
{
	const int fd = VFS_Open(Path, VFS_OPEN_READ | VFS_OPEN_WRITE);
	if (fd == -1)
		return NULL;
	if (VFS_IOCtl(fd, DRV_IOCTL_TYPE, NULL) != DRV_TYPE_NETWORK) {
		Log_Warning("IPStack", "IPStack_Adapter_AddVFS: '%s' is not a network interface", Path);
		VFS_Close(fd);
		return NULL;
	}
	// Zeroed first, so the address is defined even if the ioctl fills nothing in.
	Uint8 mac[6] = {};
	VFS_IOCtl(fd, NET_IOCTL_GETMAC, mac);
	return IPStack_Adapter_Add(NULL, (void *)(Uint)fd, mac);
}

void IPStack_Adapter_Del(void)
{
	Log_Error("IPStack", "TODO: Implement IPStack_Adapter_Del");
}

tAdapter *Adapter_GetByName(const char *Name)
{
	if (strcmp(Name, "lo") == 0)
		return &gIP_LoopAdapter;
	if (strncmp(Name, "eth", 3) != 0)
		return NULL;
	int num;
	const int len = ParseInt(Name + 3, &num);
	// The number must run to the end of the name: "eth12" parses 2 characters and Name[5] is the
	// terminator, while "eth1x" is refused.
	if (len <= 0 || Name[3 + len] != '\0')
		return NULL;
	for (tAdapter *a = gpIP_AdapterList; a; a = a->Next) {
		if (a->Index == num)
			return a;
		if (a->Index > num)
			break;
	}
	return NULL;
}

// The caller owns the returned string and frees it.
char *Adapter_GetName(tAdapter *Adapter)
{
	if (Adapter == &gIP_LoopAdapter)
		return strdup("lo");
	char buf[16];
	snprintf(buf, sizeof(buf), "eth%i", Adapter->Index);
	return strdup(buf);
}

// Consumes Buffer on every path, so the caller must not touch it afterwards. The result is the
// driver's own, or 0 when there is no driver.
int Adapter_SendPacket(tAdapter *Handle, tIPStackBuffer *Buffer)
{
	int rv = 0;
	if (Handle->Type) {
		rv = Handle->Type->SendPacket(Handle->CardHandle, Buffer);
	} else if (Handle != &gIP_LoopAdapter) {
		// A VFS write takes one contiguous block, so the layers are first joined into a heap copy.
		// Loopback is excluded because its CardHandle is no file handle.
		size_t len;
		void *data = IPStack_Buffer_CompactBuffer(Buffer, &len);
		if (data) {
			VFS_Write((int)(Uint)Handle->CardHandle, len, data);
			free(data);
		}
	}
	IPStack_Buffer_DestroyBuffer(Buffer);
	return rv;
}

static void Adapter_int_WatchThread(void *Ptr)
{
	tAdapter *adapter = (tAdapter *)Ptr;
	constexpr size_t kVFSFrame = 1520;
	void *vfsData = NULL;
	tIPStackBuffer *vfsBuf = NULL;
	// Only a file-backed adapter needs its own frame memory; a driver returns a buffer with each
	// packet.
	if (!adapter->Type) {
		vfsData = malloc(kVFSFrame);
		vfsBuf = IPStack_Buffer_CreateBuffer(1);
		if (!vfsData || !vfsBuf) {
			Log_Warning("IPStack", "Unable to create watcher thread for %p", adapter);
			return;
		}
	}
	// Registered before the first frame, so Adapter_IsWatcherThread already answers 1 for code
	// called from Link_HandlePacket.
	for (int i = 0; i < kMaxWatchers; i++) {
		if (!gaIP_Watchers[i]) {
			gaIP_Watchers[i] = Proc_GetCurThread();
			break;
		}
	}
	Threads_SetName("Adapter Watcher");
	Log_Log("IPStack", "Thread %i watching eth%i '%s'", Threads_GetTID(), adapter->Index,
	        adapter->Type ? adapter->Type->Name : "VFS");
	for (;;) {
		if (adapter->Type) {
			tIPStackBuffer *buf = adapter->Type->WaitForPacket(adapter->CardHandle);
			if (!buf)
				continue;
			Link_HandlePacket(adapter, buf);
			IPStack_Buffer_DestroyBuffer(buf);
		} else {
			// A failed or empty read is no frame; the error value is never a length.
			const size_t len = VFS_Read((int)(Uint)adapter->CardHandle, kVFSFrame, vfsData);
			if (len == VFS_IO_ERROR || len == 0 || len > kVFSFrame) {
				Threads_Yield();
				continue;
			}
			IPStack_Buffer_AppendSubBuffer(vfsBuf, len, 0, vfsData, NULL, NULL);
			Link_HandlePacket(adapter, vfsBuf);
			// Emptied after each frame so the next pass presents one frame only and vfsData can be
			// read into again.
			IPStack_Buffer_ClearBuffer(vfsBuf);
		}
	}
}

// Sending is receiving here: the link layer runs at once on the sending thread, with whatever
// locks the sender holds. Buffer is left for Adapter_SendPacket to destroy.
int Adapter_int_LoopbackSendPacket(void *Unused, tIPStackBuffer *Buffer)
{
	(void)Unused;
	Link_HandlePacket(&gIP_LoopAdapter, Buffer);
	return 0;
}

// Never returns, since loopback frames are delivered by the send; the loop puts the thread back to
// sleep after any wake-up.
tIPStackBuffer *Adapter_int_LoopbackWaitPacket(void *Unused)
{
	(void)Unused;
	for (;;)
		Threads_Sleep();
	return NULL;
}

} // extern "C"

// ---- Debug-text sink ---------------------------------------------------------
// Kernel debug text as UDP broadcasts (port 32768) on every card adapter.
// The spinlock keeps a send that itself logs from recursing.

namespace
{
tShortSpinlock glIP_DebugSink;
char gIP_DebugCache[1454];
size_t giIP_DebugCacheLen;
} // namespace

// Gathers text until a call contains a newline, then sends the whole cache as one datagram per
// card. Text arriving before any adapter exists is dropped.
extern "C" void IPStack_SendDebugText(const char *Text)
{
	if (!gpIP_AdapterList || CPU_HAS_LOCK(&glIP_DebugSink))
		return;
	SHORTLOCK(&glIP_DebugSink);
	__asm__ volatile("sti");
	const size_t len = strlen(Text);
	const size_t room = sizeof(gIP_DebugCache) - giIP_DebugCacheLen;
	// Excess text is cut: with 1450 bytes cached, room is 4, so a 10-byte Text loses its last 6.
	const size_t take = len < room ? len : room;
	memcpy(gIP_DebugCache + giIP_DebugCacheLen, Text, take);
	giIP_DebugCacheLen += take;
	// Tests Text, not the cache, so a newline that was cut off still triggers the flush of a full
	// cache.
	if (!strchr(Text, '\n')) {
		SHORTREL(&glIP_DebugSink);
		return;
	}
	static Uint8 frame[14 + 20 + 8 + sizeof(gIP_DebugCache) + 4];
	const size_t tl = giIP_DebugCacheLen;
	memset(frame, 0, sizeof(frame));
	memset(frame, 0xFF, 6);
	frame[12] = 0x08;
	Uint8 *ip = frame + 14;
	ip[0] = 0x45;
	// Total length, high byte first, counts the 20-byte IP and 8-byte UDP headers: 300 bytes of
	// text give 328, stored as 0x01 0x48.
	ip[2] = (Uint8)((tl + 28) >> 8);
	ip[3] = (Uint8)(tl + 28);
	ip[8] = 255;
	ip[9] = 17;
	memset(ip + 16, 0xFF, 4);
	// Computed while bytes 10 and 11 are still zero, as the IPv4 header checksum requires.
	const Uint16 ck = IPv4_Checksum(ip, 20);
	ip[10] = (Uint8)(ck >> 8);
	ip[11] = (Uint8)ck;
	Uint8 *udp = ip + 20;
	// Both ports become 0x8000, which is 32768. The UDP checksum stays zero, which over IPv4 means
	// none was computed.
	udp[0] = udp[2] = 0x80;
	udp[4] = (Uint8)((tl + 8) >> 8);
	udp[5] = (Uint8)(tl + 8);
	memcpy(udp + 8, gIP_DebugCache, tl);
	for (tAdapter *a = gpIP_AdapterList; a; a = a->Next) {
		// File-backed adapters have no SendPacket to call.
		if (!a->Type)
			continue;
		tIPStackBuffer *buf = IPStack_Buffer_CreateBuffer(1);
		if (!buf)
			break;
		IPStack_Buffer_AppendSubBuffer(buf, 14 + 28 + tl + 4, 0, frame, NULL, NULL);
		a->Type->SendPacket(a->CardHandle, buf);
		IPStack_Buffer_DestroyBuffer(buf);
	}
	// Reset even if a buffer could not be created, so unsent text is discarded and cannot keep the
	// cache full.
	giIP_DebugCacheLen = 0;
	SHORTREL(&glIP_DebugSink);
}
