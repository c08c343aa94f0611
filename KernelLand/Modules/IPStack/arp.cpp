/*
 * The hardware-address cache and ARP.
 *
 * One cache per address family (4 and 6), each a most-recently-used list
 * of at most 64 entries under its mutex. An entry is "asking" while
 * WaitingCount > 0: the first thread to miss sends the request and every
 * thread that misses waits on the entry's semaphore until the shared
 * deadline. HWCache_Set signals exactly the waiters. A failed lookup
 * leaves the zero address, answered at once until RetryAfter, after which
 * the next lookup asks again. The watcher threads never wait (they are
 * the ones that would receive the answer): they ask and go on.
 */
#include "ipstack_int.h"

#include "addr.h"
#include "wait.h"
#include <threads.h>

extern "C" {

namespace
{

constexpr int kCacheSize = 64;
constexpr int kResolveWaitMs = 3000;
constexpr int kRetryAfterMs = 3000;

struct tHWAddrCachedAddr {
	tHWAddrCachedAddr *Next;
	unsigned WaitingCount;
	tSemaphore WaitingSem;
	tTime Deadline;   // of the question in flight
	tTime RetryAfter; // a zero answer stands until then
	void *L3Addr;
	tMacAddr *HWAddr;
};

struct tHWCache {
	const tInterface *Interface;
	tMutex Lock;
	const int MaxSize;
	int nAddrs;
	tHWAddrCachedAddr *First;
};

tHWCache cache_v4 = {NULL, {}, kCacheSize, 0, NULL};
tHWCache cache_v6 = {NULL, {}, kCacheSize, 0, NULL};

tHWCache *HWCache_int_GetCache(int AddrType)
{
	return AddrType == 4 ? &cache_v4 : AddrType == 6 ? &cache_v6 : NULL;
}

tHWAddrCachedAddr *NewEntry(int Size)
{
	auto *e = (tHWAddrCachedAddr *)calloc(1, sizeof(tHWAddrCachedAddr) + Size + sizeof(tMacAddr));
	if (!e)
		return NULL;
	e->L3Addr = e + 1;
	e->HWAddr = (tMacAddr *)((Uint8 *)(e + 1) + Size);
	Semaphore_Init(&e->WaitingSem, 0, 0, "IPStack", "HWCache");
	return e;
}

void MoveToFront(tHWCache *Cache, tHWAddrCachedAddr *Prev, tHWAddrCachedAddr *Ent)
{
	if (!Prev)
		return;
	Prev->Next = Ent->Next;
	Ent->Next = Cache->First;
	Cache->First = Ent;
}

} // namespace

int Adapter_IsWatcherThread(void);

void ARP_Request4(tInterface *Interface, Uint32 Address);

static tMacAddr Resolve(tInterface *Interface, int Type, const void *Target)
{
	tHWCache *cache = HWCache_int_GetCache(Type);
	const int size = ipaddr::Size(Type);
	tMacAddr zero = {};
	if (!cache)
		return zero;
	const bool mayWait = !Adapter_IsWatcherThread();
	Mutex_Acquire(&cache->Lock);
	tHWAddrCachedAddr *prev = NULL, *ent = cache->First, *lastSettled = NULL, *lastSettledPrev = NULL;
	for (; ent; prev = ent, ent = ent->Next) {
		ASSERT(ent->Next != ent);
		if (memcmp(ent->L3Addr, Target, size) == 0)
			break;
		if (ent->WaitingCount == 0) {
			lastSettled = ent;
			lastSettledPrev = prev;
		}
	}
	if (ent) {
		MoveToFront(cache, prev, ent);
		if (ent->WaitingCount == 0) {
			const bool known = !ipaddr::IsZero(ent->HWAddr, 6);
			if (known || Type != 4 || now() < ent->RetryAfter) {
				tMacAddr r = *ent->HWAddr;
				Mutex_Release(&cache->Lock);
				return r;
			}
			// A failed question has had its time: ask again below.
		} else {
			if (!mayWait) {
				Mutex_Release(&cache->Lock);
				return zero;
			}
			ent->WaitingCount++;
			const int left = (int)(ent->Deadline - now());
			Mutex_Release(&cache->Lock);
			Net_SemWaitFor(&ent->WaitingSem, left);
			Mutex_Acquire(&cache->Lock);
			ent->WaitingCount--;
			tMacAddr r = *ent->HWAddr;
			Mutex_Release(&cache->Lock);
			return r;
		}
	} else {
		if (cache->nAddrs < cache->MaxSize) {
			ent = NewEntry(size);
			if (!ent) {
				Mutex_Release(&cache->Lock);
				return zero;
			}
			cache->nAddrs++;
			ent->Next = cache->First;
			cache->First = ent;
		} else if (lastSettled) {
			ent = lastSettled;
			MoveToFront(cache, lastSettledPrev, ent);
		} else {
			// Every entry has waiters; none may be recycled.
			Mutex_Release(&cache->Lock);
			return zero;
		}
		memcpy(ent->L3Addr, Target, size);
		memset(ent->HWAddr, 0, 6);
	}
	if (Type != 4) {
		// No resolution for other families: settled with the zero address.
		Mutex_Release(&cache->Lock);
		return zero;
	}
	// Nobody waits on this entry now, so its semaphore can start afresh.
	Semaphore_Init(&ent->WaitingSem, 0, 0, "IPStack", "HWCache");
	ent->Deadline = now() + kResolveWaitMs;
	ent->RetryAfter = ent->Deadline + kRetryAfterMs;
	ent->WaitingCount = mayWait ? 1 : 0;
	Uint32 target;
	memcpy(&target, Target, 4);
	Mutex_Release(&cache->Lock);

	ARP_Request4(Interface, target);
	if (!mayWait)
		return zero;
	Net_SemWaitFor(&ent->WaitingSem, kResolveWaitMs);
	Mutex_Acquire(&cache->Lock);
	ent->WaitingCount--;
	tMacAddr r = *ent->HWAddr;
	if (ent->WaitingCount == 0 && ipaddr::IsZero(r.B, 6))
		ent->RetryAfter = now() + kRetryAfterMs;
	Mutex_Release(&cache->Lock);
	return r;
}

tMacAddr HWCache_Resolve(tInterface *Interface, const void *Address)
{
	const int type = Interface->Type;
	const int size = ipaddr::Size(type);
	tMacAddr bcast;
	memset(bcast.B, 0xFF, 6);
	tMacAddr zero = {};
	if (size == 0)
		return zero;
	if (ipaddr::PrefixEqual(type, Address, Interface->Address, Interface->SubnetBits)) {
		if (ipaddr::HostBitsSet(type, Address, Interface->SubnetBits))
			return bcast;
		return Resolve(Interface, type, Address);
	}
	if (type == 4 && ipaddr::HostBitsSet(4, Address, 0))
		return bcast;
	Uint8 hop[16];
	if (!IPStack_int_Route(type, Interface, Address, hop, NULL))
		return zero;
	return Resolve(Interface, type, ipaddr::IsZero(hop, size) ? Address : hop);
}

void HWCache_Set(tInterface *Interface, int AddrType, const void *L3Addr, const tMacAddr *HWAddr)
{
	(void)Interface;
	tHWCache *cache = HWCache_int_GetCache(AddrType);
	if (!cache || !ipaddr::MacIsLearnable(HWAddr->B))
		return;
	const int size = ipaddr::Size(AddrType);
	MutexGuard guard(&cache->Lock);
	tHWAddrCachedAddr *lastSettled = NULL, *last = NULL;
	for (tHWAddrCachedAddr *ca = cache->First; ca; ca = ca->Next) {
		ASSERT(ca->Next != ca);
		ASSERT(!ca->Next || ca->Next->Next != ca);
		if (memcmp(ca->L3Addr, L3Addr, size) == 0) {
			*ca->HWAddr = *HWAddr;
			if (ca->WaitingCount)
				Semaphore_Signal(&ca->WaitingSem, (int)ca->WaitingCount);
			return;
		}
		if (ca->WaitingCount == 0)
			lastSettled = ca;
		last = ca;
	}
	tHWAddrCachedAddr *ent;
	if (cache->nAddrs < cache->MaxSize) {
		ent = NewEntry(size);
		if (!ent)
			return;
		cache->nAddrs++;
		if (last)
			last->Next = ent;
		else
			cache->First = ent;
	} else if (lastSettled) {
		ent = lastSettled;
	} else {
		return;
	}
	memcpy(ent->L3Addr, L3Addr, size);
	*ent->HWAddr = *HWAddr;
}

// ---- ARP ----------------------------------------------------------------------------------

struct __attribute__((packed)) tArpRequest4 {
	Uint16 HWType;
	Uint16 Type;
	Uint8 HWSize;
	Uint8 SWSize;
	Uint16 Request;
	Uint8 SourceMac[6];
	Uint32 SourceIP;
	Uint8 DestMac[6];
	Uint32 DestIP;
};
static_assert(sizeof(tArpRequest4) == 28);

static void ARP_int_Send(tAdapter *Adapter, const tMacAddr &To, const tArpRequest4 &Pkt)
{
	tIPStackBuffer *buf = IPStack_Buffer_CreateBuffer(3);
	if (!buf)
		return;
	IPStack_Buffer_AppendSubBuffer(buf, sizeof(Pkt), 0, &Pkt, NULL, NULL);
	Link_SendPacket(Adapter, 0x0806, To, buf);
}

void ARP_Request4(tInterface *Interface, Uint32 Address)
{
	const Uint8 *a = (const Uint8 *)&Address;
	Log_Log("ARP4", "Asking for address %i.%i.%i.%i", a[0], a[1], a[2], a[3]);
	tArpRequest4 req = {};
	req.HWType = SwapEndian16(1);
	req.Type = SwapEndian16(0x0800);
	req.HWSize = 6;
	req.SWSize = 4;
	req.Request = SwapEndian16(1);
	memcpy(req.SourceMac, Interface->Adapter->HWAddr, 6);
	memcpy(&req.SourceIP, Interface->Address, 4);
	memset(req.DestMac, 0xFF, 6);
	req.DestIP = Address;
	tMacAddr bcast;
	memset(bcast.B, 0xFF, 6);
	ARP_int_Send(Interface->Adapter, bcast, req);
}

static void ARP_int_GetPacket(tAdapter *Adapter, tMacAddr From, int Length, const void *Buffer)
{
	if (Length < (int)sizeof(tArpRequest4)) {
		Log_Log("ARP", "Recieved undersized packet");
		return;
	}
	tArpRequest4 req;
	memcpy(&req, Buffer, sizeof(req));
	if (SwapEndian16(req.Type) != 0x0800) {
		Log_Log("ARP", "Recieved a packet with a bad type (0x%x)", SwapEndian16(req.Type));
		return;
	}
	if (req.HWSize != 6) {
		Log_Log("ARP", "Recieved a packet with HWSize != 6 (%i)", req.HWSize);
		return;
	}
	if (req.SWSize != 4) {
		Log_Debug("ARP", "Unknown Protocol Address size (%i)", req.SWSize);
		return;
	}
	switch (SwapEndian16(req.Request)) {
	case 1: {
		tIPv4 dest;
		dest.L = req.DestIP;
		tInterface *iface = IPv4_GetInterface(Adapter, dest, 0);
		if (!iface)
			return;
		const Uint8 *s = (const Uint8 *)&req.SourceIP, *d = (const Uint8 *)&req.DestIP,
		            *m = req.SourceMac;
		Log_Debug(
		    "ARP",
		    "ARP Request IPv4 Address %i.%i.%i.%i from %i.%i.%i.%i (%02x:%02x:%02x:%02x:%02x:%02x)",
		    d[0], d[1], d[2], d[3], s[0], s[1], s[2], s[3], m[0], m[1], m[2], m[3], m[4], m[5]);
		tMacAddr srcMac;
		memcpy(srcMac.B, req.SourceMac, 6);
		HWCache_Set(iface, 4, &req.SourceIP, &srcMac);
		req.DestIP = req.SourceIP;
		memcpy(req.DestMac, req.SourceMac, 6);
		memcpy(&req.SourceIP, iface->Address, 4);
		memcpy(req.SourceMac, Adapter->HWAddr, 6);
		req.Request = SwapEndian16(2);
		m = Adapter->HWAddr;
		Log_Debug("ARP", "Sending back us (%02x:%02x:%02x:%02x:%02x:%02x)", m[0], m[1], m[2], m[3],
		          m[4], m[5]);
		// To the requester's address as the request gave it, which may
		// differ from the frame's source; neither may be a group address.
		if (!ipaddr::MacIsLearnable(srcMac.B))
			return;
		ARP_int_Send(Adapter, srcMac, req);
		break;
	}
	case 2:
		HWCache_Set(NULL, 4, &req.SourceIP, &From);
		break;
	default:
		Log_Warning("ARP", "Unknown Request ID %i", SwapEndian16(req.Request));
		break;
	}
}

int ARP_Initialise(void)
{
	Link_RegisterType(0x0806, ARP_int_GetPacket);
	return 1;
}

} // extern "C"
