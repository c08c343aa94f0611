/*
 * UDP channels: files opened as "udp" in an interface directory.
 *
 * glUDP_Channels guards the channel list and the port map (a channel's
 * port is checked against the list and taken in one step); each
 * channel's lQueue guards its queue, which holds at most kMaxQueued
 * datagrams (more are dropped). Readers wait on the node's readability.
 * Only IPv4 is carried. Ports are given back when the channel closes.
 */
#include "ipstack_int.h"

#include "addr.h"
#include "args.h"
#include "ports.h"
#include "wire.h"
#include <api_drv_common.h>
#include <threads.h>

extern "C" {

namespace
{

constexpr int kMaxQueued = 64;
// Also the size of the stack buffer in UDP_int_SendChecked, so raising it uses more kernel stack
// on each send.
constexpr size_t kMaxPayload = 1472;

// Shared with user programs: Port and AddrType are copied as the first 4 bytes of a read or write,
// followed by only as many address bytes as the interface type has. Port is in host byte order.
struct tUDPEndpoint {
	Uint16 Port;
	Uint16 AddrType;
	Uint8 Addr[16];
};

// Header and payload share one allocation, so a single free releases a datagram. Length counts the
// payload only.
struct tUDPPacket {
	tUDPPacket *Next;
	tUDPEndpoint Remote;
	size_t Length;
	Uint8 Data[];
};

// The VFS node is embedded, so it lives exactly as long as the channel, and ImplPtr leads from it
// back here.
struct tUDPChannel {
	tUDPChannel *Next;
	tInterface *Interface;
	// 0 means unbound; reads, writes, sendto and recvfrom refuse such a channel.
	Uint16 LocalPort;
	// A filter for received datagrams only: a sender names its target in each call. Port 0 accepts
	// every source port.
	tUDPEndpoint Remote;
	// Number of leading bits of Remote.Addr that a source address must match; 0 accepts every
	// address.
	int RemoteMask;
	tVFS_Node Node;
	tShortSpinlock lQueue;
	tUDPPacket *Queue GUARDED_BY(lQueue);
	// NULL exactly when Queue is NULL; UDP_GetPacket relies on this to tell an empty queue.
	tUDPPacket *QueueEnd GUARDED_BY(lQueue);
	int nQueued GUARDED_BY(lQueue);
};

tMutex glUDP_Channels;
tUDPChannel *gpUDP_Channels GUARDED_BY(glUDP_Channels);
// One mark per port number, with no interface attached. Automatic allocation consults it, while an
// explicit bind asks only UDP_int_PortInUse.
ipports::Map gUDP_Ports GUARDED_BY(glUDP_Channels);

} // namespace

static tVFS_Node *UDP_Channel_Init(tInterface *Interface);
static size_t UDP_Channel_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
static size_t UDP_Channel_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags);
static int UDP_Channel_IOCtl(tVFS_Node *Node, int ID, void *Data);
static void UDP_Channel_Close(tVFS_Node *Node);

// Linked into the template list by UDP_Initialise, which overwrites the NULL Next.
static tSocketFile gUDP_SocketFile = {NULL, "udp", UDP_Channel_Init};
static tVFS_NodeType gUDP_NodeType = {.TypeName = "UDP",
                                      .Flags = VFS_TYPE_STREAM,
                                      .Close = UDP_Channel_Close,
                                      .IOCtl = UDP_Channel_IOCtl,
                                      .Read = UDP_Channel_Read,
                                      .Write = UDP_Channel_Write};

// ---- Ports --------------------------------------------------------------------------------

// Another channel on the same interface, or on none, holds Port.
static bool UDP_int_PortInUse(tUDPChannel *Chan, Uint16 Port) REQUIRES(glUDP_Channels)
{
	// Chan itself is skipped, so a channel may be bound again to the port it already has. Two
	// channels on different interfaces may both hold, say, port 5000.
	for (tUDPChannel *c = gpUDP_Channels; c; c = c->Next)
		if (c != Chan && c->LocalPort == Port &&
		    (!c->Interface || !Chan->Interface || c->Interface == Chan->Interface))
			return true;
	return false;
}

// The caller must have ruled out a clash first. The old port is released before the new one is
// taken; in the other order, setting the same port again would leave it unmarked.
static void UDP_int_SetPort(tUDPChannel *Chan, Uint16 Port) REQUIRES(glUDP_Channels)
{
	if (Chan->LocalPort && !UDP_int_PortInUse(Chan, Chan->LocalPort))
		gUDP_Ports.Release(Chan->LocalPort);
	Chan->LocalPort = Port;
	gUDP_Ports.Take(Port);
}

static Uint16 UDP_int_AllocatePort(tUDPChannel *Chan) REQUIRES(glUDP_Channels)
{
	// Takes the lowest free port from 49152 to 65535, or returns 0 when none is left. The counter
	// is 32 bits wide because a 16-bit one would wrap from 0xFFFF to 0 and never end the loop.
	for (Uint32 p = 0xC000; p <= 0xFFFF; p++) {
		if (gUDP_Ports.Used((Uint16)p) || UDP_int_PortInUse(Chan, (Uint16)p))
			continue;
		UDP_int_SetPort(Chan, (Uint16)p);
		return (Uint16)p;
	}
	return 0;
}

// ---- Channels -------------------------------------------------------------------------------

static tVFS_Node *UDP_Channel_Init(tInterface *Interface)
{
	tUDPChannel *c = (tUDPChannel *)calloc(1, sizeof(tUDPChannel));
	if (!c)
		return NULL;
	c->Interface = Interface;
	c->Node.Type = &gUDP_NodeType;
	c->Node.ImplPtr = c;
	c->Node.Size = (Uint64)-1;
	// The reference belongs to whoever opened the file; UDP_Channel_Close gives it back.
	c->Node.ReferenceCount = 1;
	c->Node.NumACLs = 1;
	c->Node.ACLs = &gVFS_ACL_EveryoneRW;
	// Locked only once the fields are set, so the receive path never meets a half-built channel.
	// LocalPort is still 0 until the getset_localport call.
	MutexGuard guard(&glUDP_Channels);
	c->Next = gpUDP_Channels;
	gpUDP_Channels = c;
	return &c->Node;
}

static void UDP_Channel_Close(tVFS_Node *Node)
{
	// Only the last close goes on to tear the channel down.
	if (--Node->ReferenceCount > 0)
		return;
	tUDPChannel *chan = (tUDPChannel *)Node->ImplPtr;
	{
		// Unlinking comes first. UDP_GetPacket holds this mutex from its search until the datagram
		// is queued, so once the channel is off the list no new datagram can reach it and it can
		// be freed below.
		MutexGuard guard(&glUDP_Channels);
		// Walking the links rather than the channels lets the head be removed like any other
		// entry.
		tUDPChannel **pp = &gpUDP_Channels;
		while (*pp && *pp != chan)
			pp = &(*pp)->Next;
		if (*pp)
			*pp = chan->Next;
		else
			Log_Warning("UDP", "Bookeeping Fail, channel %p is not in main list", chan);
		if (chan->LocalPort && !UDP_int_PortInUse(chan, chan->LocalPort))
			gUDP_Ports.Release(chan->LocalPort);
	}
	SHORTLOCK(&chan->lQueue);
	// The queue is detached under the spinlock and freed after it is released, which keeps the
	// locked stretch short.
	tUDPPacket *p = chan->Queue;
	chan->Queue = chan->QueueEnd = NULL;
	SHORTREL(&chan->lQueue);
	while (p) {
		tUDPPacket *n = p->Next;
		free(p);
		p = n;
	}
	free(chan);
}

// ---- Sending --------------------------------------------------------------------------------

// One datagram to Addr:Port; Data is kernel memory of at most kMaxPayload.
static void UDP_int_Send(tUDPChannel *Chan, const void *Addr, Uint16 Port, const void *Data, size_t Length)
{
	tInterface *iface = Chan->Interface;
	if (iface->Type != AF_INET4) {
		Log_Warning("UDP", "TODO: Implement on proto %i", iface->Type);
		return;
	}
	Uint8 hdr[8];
	wire::Put16(hdr, Chan->LocalPort);
	wire::Put16(hdr + 2, Port);
	wire::Put16(hdr + 4, (Uint16)(Length + 8));
	// The checksum field has to be zero while the sum is taken; the result is stored afterwards.
	wire::Put16(hdr + 6, 0);
	// The header has an even length and the payload, which may be odd, is summed last, as
	// wire::Sum requires.
	Uint32 sum = wire::PseudoSum4(iface->Address, Addr, 17, Length + 8);
	sum = wire::Sum(sum, hdr, 8);
	sum = wire::Sum(sum, Data, Length);
	Uint16 ck = (Uint16)~wire::Fold(sum);
	// In IPv4 a checksum of 0 means that none was sent, and ParseUDP skips its check then. A
	// computed 0 is therefore sent as 0xFFFF, which has the same value in one's-complement
	// arithmetic.
	wire::Put16(hdr + 6, ck ? ck : 0xFFFF);
	tIPStackBuffer *buf = IPStack_Buffer_CreateBuffer(5);
	if (!buf)
		return;
	// The payload goes in before the header. If either append fails the buffer is destroyed here
	// and the datagram dropped without an error to the caller.
	if (IPStack_Buffer_AppendSubBuffer(buf, Length, 0, Data, NULL, NULL) != 0 ||
	    IPStack_Buffer_AppendSubBuffer(buf, 8, 0, hdr, NULL, NULL) != 0) {
		IPStack_Buffer_DestroyBuffer(buf);
		return;
	}
	tIPv4 to;
	memcpy(&to, Addr, 4);
	IPv4_SendPacket(iface, to, 17, 0, buf);
}

// A datagram from the caller's memory (checked by the caller); -1 and
// EINVAL for a wrong address type or an over-long payload.
static int UDP_int_SendChecked(tUDPChannel *Chan, const tUDPEndpoint &Ep, const void *Data, size_t Length)
{
	if (Ep.AddrType != Chan->Interface->Type) {
		Log_Debug("UDP", "Bad interface type for channel packet, IF is %i, but packet is %i",
		          Chan->Interface->Type, Ep.AddrType);
		errno = EINVAL;
		return -1;
	}
	// Tested before the copy, since this limit is what keeps memcpy inside the stack buffer.
	if (Length > kMaxPayload) {
		errno = EINVAL;
		return -1;
	}
	// Checksum and transmission both work from this private copy, so the two agree even if the
	// program changes its buffer meanwhile.
	Uint8 copy[kMaxPayload];
	memcpy(copy, Data, Length);
	UDP_int_Send(Chan, Ep.Addr, Ep.Port, copy, Length);
	return 0;
}

// The buffer starts with the target endpoint, followed by the payload. On IPv4 a payload of 10
// bytes needs 8 bytes of endpoint before it, so Length is 18, and 18 is also the result.
static size_t UDP_Channel_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags)
{
	(void)Offset;
	(void)Flags;
	tUDPChannel *chan = (tUDPChannel *)Node->ImplPtr;
	if (chan->LocalPort == 0) {
		Log_Notice("UDP", "Write to channel %p with zero local port", chan);
		return 0;
	}
	const size_t hdr = 4 + (size_t)ipaddr::Size(chan->Interface->Type);
	if (Length < 4 || Length < hdr) {
		errno = EINVAL;
		return VFS_IO_ERROR;
	}
	// Zeroed so that address bytes beyond the interface's address size are defined.
	tUDPEndpoint ep = {};
	memcpy(&ep, Buffer, 4);
	memcpy(ep.Addr, (const Uint8 *)Buffer + 4, hdr - 4);
	if (UDP_int_SendChecked(chan, ep, (const Uint8 *)Buffer + hdr, Length - hdr) != 0)
		return VFS_IO_ERROR;
	return Length;
}

// ---- Receiving ------------------------------------------------------------------------------

static void UDP_GetPacket(tInterface *Interface, const void *Address, int Length, const void *Buffer)
{
	wire::UDPView v;
	// The checksum covers the destination the sender used, which can differ from the interface's
	// own address, as with a broadcast. gIPv4_RxDest supplies it when set.
	const void *dst = gIPv4_RxDest ? gIPv4_RxDest : Interface->Address;
	if (!wire::ParseUDP((const Uint8 *)Buffer, (size_t)Length, Address, dst, false, &v))
		return;
	char from[16];
	// Copied because the log call formats a second IPv4 address, which would overwrite the same
	// static buffer.
	strcpy(from, IPStack_PrintAddress(4, Address));
	Log_Debug("UDP", "%i bytes %s:%i -> %s:%i (Cksum 0x%04x)", v.Length, from, v.SourcePort,
	          IPStack_PrintAddress(4, Interface->Address), v.DestPort, v.Checksum);
	// Held until return, so the matching channel cannot be closed and freed before its datagram is
	// queued.
	MutexGuard guard(&glUDP_Channels);
	tUDPChannel *chan = NULL;
	// The first channel that passes every filter gets the datagram, and no other does. New
	// channels are put at the head, so the newest match wins.
	for (tUDPChannel *c = gpUDP_Channels; c; c = c->Next) {
		if (c->Interface && c->Interface != Interface)
			continue;
		if (c->LocalPort != v.DestPort)
			continue;
		if (c->Remote.Port && c->Remote.Port != v.SourcePort)
			continue;
		if (c->RemoteMask) {
			if (c->Remote.AddrType != Interface->Type)
				continue;
			if (!ipaddr::PrefixEqual(Interface->Type, c->Remote.Addr, Address, c->RemoteMask))
				continue;
		}
		chan = c;
		break;
	}
	if (!chan)
		return;
	Log_Log("UDP", "Recieved packet for %p", chan);
	// Allocated before the spinlock is taken. The payload is copied because Buffer belongs to the
	// caller and the datagram may wait in the queue long after this returns.
	tUDPPacket *p = (tUDPPacket *)malloc(sizeof(tUDPPacket) + v.DataLength);
	if (!p)
		return;
	p->Next = NULL;
	p->Remote.Port = v.SourcePort;
	p->Remote.AddrType = (Uint16)Interface->Type;
	memset(p->Remote.Addr, 0, sizeof(p->Remote.Addr));
	memcpy(p->Remote.Addr, Address, 4);
	p->Length = (size_t)v.DataLength;
	memcpy(p->Data, v.Data, p->Length);
	SHORTLOCK(&chan->lQueue);
	// When the queue is full the new arrival is dropped and the older datagrams stay.
	if (chan->nQueued >= kMaxQueued) {
		SHORTREL(&chan->lQueue);
		free(p);
		return;
	}
	if (chan->QueueEnd)
		chan->QueueEnd->Next = p;
	else
		chan->Queue = p;
	chan->QueueEnd = p;
	chan->nQueued++;
	SHORTREL(&chan->lQueue);
	// Wakes readers after the spinlock is released; the mutex still keeps the channel alive here.
	VFS_MarkAvaliable(&chan->Node, 1);
}

static void UDP_IPError(tInterface *Interface, tIPErrorMode Mode, const void *Address, int Length,
                        const void *Buffer)
{
	(void)Interface;
	(void)Mode;
	(void)Address;
	(void)Length;
	(void)Buffer;
}

// The next datagram, waiting for one unless NonBlock; NULL with errno set.
static tUDPPacket *UDP_int_Dequeue(tUDPChannel *Chan, bool NonBlock)
{
	for (;;) {
		// A zero timeout makes the wait a mere poll, while a NULL one waits without a limit.
		tTime zero = 0;
		if (!VFS_SelectNode(&Chan->Node, VFS_WAIT_READABLE, NonBlock ? &zero : NULL,
		                    "UDP_Channel_Read")) {
			// A failed poll means there was no datagram; a failed unlimited wait means it was
			// interrupted.
			errno = NonBlock ? EWOULDBLOCK : EINTR;
			return NULL;
		}
		SHORTLOCK(&Chan->lQueue);
		tUDPPacket *p = Chan->Queue;
		if (p) {
			Chan->Queue = p->Next;
			// QueueEnd would otherwise still point at the datagram the caller is about to free,
			// and the next arrival would be linked to it.
			if (!Chan->Queue)
				Chan->QueueEnd = NULL;
			Chan->nQueued--;
		}
		const bool empty = Chan->Queue == NULL;
		SHORTREL(&Chan->lQueue);
		if (empty)
			VFS_MarkAvaliable(&Chan->Node, 0);
		if (p)
			return p;
		// Another reader took it first.
	}
}

// Each call consumes one whole datagram, laid out as in a write: endpoint, then payload. What does
// not fit is lost, as is the entire datagram when the buffer cannot hold the endpoint.
static size_t UDP_Channel_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	(void)Offset;
	tUDPChannel *chan = (tUDPChannel *)Node->ImplPtr;
	if (chan->LocalPort == 0) {
		Log_Notice("UDP", "Channel %p sent with no local port", chan);
		return 0;
	}
	tUDPPacket *p = UDP_int_Dequeue(chan, Flags & VFS_IO_NONBLOCK);
	if (!p)
		return 0;
	const size_t hdr = 4 + (size_t)ipaddr::Size(chan->Interface->Type);
	if (Length < hdr) {
		Log_Notice("UDP", "Insuficient space for header in buffer (%i < %i)", (int)Length, (int)hdr);
		free(p);
		return 0;
	}
	Uint8 *out = (Uint8 *)Buffer;
	memcpy(out, &p->Remote, 4);
	memcpy(out + 4, p->Remote.Addr, hdr - 4);
	// With a payload of 100 bytes on IPv4 and a 50-byte buffer, 8 bytes go to the endpoint and 42
	// to the payload, and 50 is returned.
	const size_t n = p->Length < Length - hdr ? p->Length : Length - hdr;
	memcpy(out + hdr, p->Data, n);
	free(p);
	return hdr + n;
}

// ---- Ioctls --------------------------------------------------------------------------------

static const char *const casIOCtls_UDP[] = {
    DRV_IOCTLNAMES,   "getset_localport", "getset_remoteport", "getset_remotemask",
    "set_remoteaddr", "sendto",           "recvfrom",          NULL};

// The caller's argument block for sendto and recvfrom; the field order is part of the interface.
struct tSendRecvArgs {
	tUDPEndpoint *Endpoint;
	void *Data;
	size_t Length;
};

static int UDP_Channel_IOCtl(tVFS_Node *Node, int ID, void *Data)
{
	tUDPChannel *chan = (tUDPChannel *)Node->ImplPtr;
	int handled;
	const int rv = ipargs::Common(ID, Data, "UDP Channel", 256, casIOCtls_UDP, &handled);
	if (handled)
		return rv;
	const int size = ipaddr::Size(chan->Interface ? chan->Interface->Type : 0);
	switch (ID) {
	// NULL asks for the current port and 0 requests an automatic one. The result is the port
	// bound, 0 if it is taken or none is free, and -1 for a bad pointer or a port below 1024
	// without user 0.
	case 4: {
		if (!Data) {
			MutexGuard guard(&glUDP_Channels);
			return chan->LocalPort;
		}
		if (!CheckMem(Data, sizeof(Uint16))) {
			Log_Debug("UDP", "Invalid pointer %p", Data);
			return -1;
		}
		Uint16 port;
		// The privilege test and the binding use this one copy, so both see the same number.
		memcpy(&port, Data, sizeof(port));
		if (port != 0 && port < 1024 && Threads_GetUID() != 0) {
			Log_Debug("UDP", "Attempt by non-superuser to listen on port %i", port);
			return -1;
		}
		MutexGuard guard(&glUDP_Channels);
		if (port == 0)
			return UDP_int_AllocatePort(chan);
		if (UDP_int_PortInUse(chan, port)) {
			Log_Debug("UDP", "Port %i is currently in use", port);
			return 0;
		}
		UDP_int_SetPort(chan, port);
		return chan->LocalPort;
	}
	case 5: {
		if (!Data)
			return chan->Remote.Port;
		if (!CheckMem(Data, sizeof(Uint16)))
			return -1;
		memcpy(&chan->Remote.Port, Data, sizeof(Uint16));
		return chan->Remote.Port;
	}
	// Counted in bits: on IPv4, 24 accepts sources that share the first three bytes of the remote
	// address. Unlike an interface's subnet, the full width is allowed and means one exact host.
	case 6: {
		if (!Data)
			return chan->RemoteMask;
		if (!chan->Interface) {
			Log_Debug("UDP", "Can't set remote mask on NULL interface");
			return -1;
		}
		if (!CheckMem(Data, sizeof(int)))
			return -1;
		int mask;
		memcpy(&mask, Data, sizeof(mask));
		if (mask < 0 || mask > size * 8) {
			Log_Debug("UDP", "Mask too large (%i > max %i)", mask, size * 8);
			return -1;
		}
		chan->RemoteMask = mask;
		return mask;
	}
	case 7:
		if (!chan->Interface) {
			Log_Debug("UDP", "Can't set remote address on NULL interface");
			return -1;
		}
		if (!CheckMem(Data, size)) {
			Log_Debug("UDP", "Invalid pointer");
			return -1;
		}
		Log_Debug("UDP", "Set remote addr %s", IPStack_PrintAddress(chan->Interface->Type, Data));
		// Data holds address bytes only, so the type comes from the interface. The address has no
		// effect on reception until a non-zero mask is set.
		chan->Remote.AddrType = (Uint16)chan->Interface->Type;
		memcpy(chan->Remote.Addr, Data, size);
		return 0;
	case 8:
	case 9: {
		if (!CheckMem(Data, sizeof(tSendRecvArgs))) {
			Log_Debug("UDP", "Data pointer invalid");
			errno = EINVAL;
			return -1;
		}
		tSendRecvArgs a;
		memcpy(&a, Data, sizeof(a));
		if (ID == 8) {
			Log_Debug("UDP", "sendto(buf=%p + %u, ep=%p)", a.Data, (Uint)a.Length, a.Endpoint);
			if (!ipargs::CanRead(Data, a.Endpoint, 4) ||
			    !ipargs::CanRead(Data, a.Data, a.Length) || (a.Length && !a.Data)) {
				errno = EINVAL;
				return -1;
			}
			tUDPEndpoint ep = {};
			memcpy(&ep, a.Endpoint, 4);
			// Now the whole endpoint is checked, as only its first 4 bytes were covered above.
			if (!ipargs::CanRead(Data, a.Endpoint, 4 + size)) {
				errno = EINVAL;
				return -1;
			}
			memcpy(ep.Addr, a.Endpoint->Addr, size);
			if (chan->LocalPort == 0) {
				errno = EINVAL;
				return -1;
			}
			if (UDP_int_SendChecked(chan, ep, a.Data, a.Length) != 0)
				return -1;
			// Counts the payload alone, unlike a write, whose result includes the endpoint.
			return (int)a.Length;
		}
		Log_Debug("UDP", "recvfrom(buf=%p + %u, ep=%p)", a.Data, (Uint)a.Length, a.Endpoint);
		// Both buffers are checked before a datagram is taken from the queue, so a bad pointer
		// does not cost the caller one.
		if (!ipargs::CanWrite(Data, a.Endpoint, 4 + size) ||
		    (a.Length && !ipargs::CanWrite(Data, a.Data, a.Length))) {
			Log_Debug("UDP", "Insufficient space for source address");
			errno = EINVAL;
			return -1;
		}
		if (chan->LocalPort == 0) {
			errno = EINVAL;
			return -1;
		}
		// This call always waits, as it has no non-blocking form. An interrupted wait returns 0.
		tUDPPacket *p = UDP_int_Dequeue(chan, false);
		if (!p) {
			Log_Debug("UDP", "No packet");
			return 0;
		}
		memcpy(a.Endpoint, &p->Remote, 4 + size);
		const size_t n = p->Length < a.Length ? p->Length : a.Length;
		memcpy(a.Data, p->Data, n);
		free(p);
		return (int)n;
	}
	default:
		return 0;
	}
}

int UDP_Initialise(void)
{
	IPStack_AddFile(&gUDP_SocketFile);
	// 17 is the IP protocol number of UDP; from here on IPv4 hands such packets to UDP_GetPacket.
	IPv4_RegisterCallback(17, UDP_GetPacket, UDP_IPError);
	return 1;
}

} // extern "C"
