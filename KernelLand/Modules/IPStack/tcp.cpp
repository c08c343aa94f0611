/*
 * TCP: connections and listeners as files, the state machine, sending
 * with retransmission and the peer's window, and receiving through the
 * reassembly window (tcp_reasm.h).
 *
 * One mutex, glTCP, guards every connection and listener, the lists and
 * the port map. Segments are prepared under it and sent after it is
 * released (a send may wait for the card or for address resolution, and
 * the watcher threads must keep receiving meanwhile). Blocking waits
 * (connect, read, write, accept) happen in VFS_SelectNode without it.
 *
 * Lifetime: a connection's node counts the user's references; once that is
 * 0 and the connection is done, TCP_int_FreeTCB unlinks it and marks it
 * Dead. The memory goes once nobody holds it outside the lock (Holds) and
 * its one timer is idle, or, when the timer is queued or running, by the
 * timer callback itself. The timer serves the delayed ACK, retransmission
 * and TIME_WAIT through three deadlines.
 */
#include "ipstack_int.h"

#include "addr.h"
#include "args.h"
#include "ports.h"
#include "tcp_reasm.h"
#include "wire.h"
#include <api_drv_common.h>
#include <threads.h>
#include <timers.h>

extern "C" {

namespace
{

// Offers TCP as two socket files: tcpc, one outgoing connection, and tcps, a listener whose
// directory entries are its connections. TCP_GetPacket finds the connection or listener for a
// segment, runs the state machine under glTCP and sends the prepared reply after unlocking. The
// state machine fills the receive ring that reads drain. Writes fill SendBuf, which TCP_int_Output
// cuts into segments as the peer's window allows. Acknowledgements free that space and wake
// writers, while TCP_int_Timer resends what stays unacknowledged.
enum eTCPConnectionState {
	TCP_ST_CLOSED,
	TCP_ST_SYN_SENT,
	TCP_ST_SYN_RCVD,
	TCP_ST_ESTABLISHED,
	TCP_ST_FIN_WAIT1,
	TCP_ST_FIN_WAIT2,
	TCP_ST_CLOSING,
	TCP_ST_TIME_WAIT,
	TCP_ST_FORCE_CLOSE,
	TCP_ST_CLOSE_WAIT,
	TCP_ST_LAST_ACK,
	TCP_ST_FINISHED,
};

// These are the bits of the flags byte in the TCP header, so TCP_int_Build stores them unchanged.
enum eTCPFlags {
	TCP_FLAG_FIN = 0x01,
	TCP_FLAG_SYN = 0x02,
	TCP_FLAG_RST = 0x04,
	TCP_FLAG_PSH = 0x08,
	TCP_FLAG_ACK = 0x10,
};

// Four times kMaxWindow, so the full window is advertised until more than 32768 - 8192 = 24576
// bytes are waiting to be read.
constexpr size_t kRecvRing = 0x8000;
constexpr size_t kSendBuf = 0x4000;
// Also the size of the data array in tSegment. Functions keep a tSegment on the stack, so a larger
// value costs stack space in each of them.
constexpr Uint32 kMaxSeg = 1024;
// Must fit the header's 16-bit window field, as segments are sent without options and so without
// window scaling.
constexpr Uint16 kMaxWindow = 8192;
constexpr int kDelayedAck = 100;
// The wait doubles from here up to kRtoMax. With 8 retries the ninth timeout gives up: 250 + 500 +
// 1000 + 2000 + 5 * 4000 = 23750 ms after the first send.
constexpr int kRtoInitial = 250;
constexpr int kRtoMax = 4000;
constexpr int kMaxRetries = 8;
constexpr int kTimeWaitMs = 2000;
// Limits the wait for the peer's FIN once ours is acknowledged. It shares the TimeWaitAt deadline
// with TIME_WAIT.
constexpr int kFinWait2Ms = 5000;
constexpr int kBacklog = 16;

struct tTCPListener;

// One connection, opened from either end. Until it is unlinked it sits on one list through Next
// and Prev: its listener's while Server is set, otherwise gTCP_OutbountCons.
struct tTCPConnection {
	tTCPConnection *Next, *Prev;
	tTCPListener *Server;
	int State;
	Uint16 LocalPort, RemotePort;
	tInterface *Interface;
	tVFS_Node Node;

	// Sending: [SndUna, SndNxt) is in flight; data bytes start at SndData
	// (the sequence number of SendBuf[SendHead]).
	Uint32 ISS;
	// SYN and FIN each use up a sequence number but no byte of SendBuf, which is why SndData is
	// kept apart from SndUna.
	Uint32 SndUna, SndNxt, SndData;
	Uint8 SendBuf[kSendBuf];
	// SendBuf is a ring: SendLen bytes from SendHead on, wrapping at kSendBuf. They include bytes
	// already sent but not yet acknowledged, as these may have to be sent again.
	Uint32 SendHead, SendLen;
	Uint32 PeerWindow;
	// FinQueued means the user has closed. FinSent means the FIN has gone out with the number
	// FinSeq.
	bool FinQueued, FinSent;
	Uint32 FinSeq;

	// Receiving.
	Uint32 LastACKSequence;
	// The window the peer was last told. TCP_Client_Read compares it with the present one to
	// decide whether an update is due.
	Uint16 AdvertisedWindow;
	tRingBuffer *RecievedBuffer;
	tcpreasm::Reasm Rx;
	bool PeerFin;

	// The one timer and its deadlines (0: none).
	tTimer *Timer;
	tTime DackAt, RtoAt, TimeWaitAt;
	int Rto, Retries;

	bool Accepted; // handed out by the listener
	bool Dead;     // unlinked, memory pending
	// Changed only under glTCP. While it is above 0, TCP_int_MaybeFree keeps the memory even if
	// the connection is Dead.
	int Holds;     // users outside glTCP
	Uint8 RemoteIP[16];
};

struct tTCPListener {
	tTCPListener *Next;
	Uint16 Port;
	tInterface *Interface;
	tVFS_Node Node;
	int NextID;
	int Pending; // connections not yet accepted
	// One list in order of arrival. NewConnections points to the first entry not yet accepted, so
	// the entries from there to the tail are waiting and those before it have been handed out.
	tTCPConnection *Connections, *ConnectionsTail, *NewConnections;
};

tMutex glTCP;
tTCPListener *gTCP_Listeners GUARDED_BY(glTCP);
tTCPConnection *gTCP_OutbountCons GUARDED_BY(glTCP);
ipports::Map gaTCP_PortBitmap GUARDED_BY(glTCP);
// Where the next search for a dynamic port begins. The range ends at 0xFFFE because 0xFFFF stands
// for no port in a connection.
Uint16 giTCP_NextOutPort = 0xC000;

// A segment prepared under the lock and sent after it.
struct tSegment {
	tInterface *Iface;
	Uint8 Remote[16];
	Uint8 Hdr[20];
	// Number of bytes used in Data. TCP_int_Build does not set it, so its callers have to.
	Uint32 Len;
	Uint8 Data[kMaxSeg];
};

// Holds glTCP for a scope, so early returns release it too. TCP_int_Send belongs after the end of
// such a scope.
class TCPLock
{
  public:
	TCPLock() ACQUIRE(glTCP) { Mutex_Acquire(&glTCP); }
	~TCPLock() RELEASE(glTCP) { Mutex_Release(&glTCP); }
};

} // namespace

static tVFS_Node *TCP_Client_Init(tInterface *Interface);
static tVFS_Node *TCP_Server_Init(tInterface *Interface);
static size_t TCP_Client_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
static size_t TCP_Client_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags);
static int TCP_Client_IOCtl(tVFS_Node *Node, int ID, void *Data);
static void TCP_Client_Close(tVFS_Node *Node);
static int TCP_Server_IOCtl(tVFS_Node *Node, int ID, void *Data);
static tVFS_Node *TCP_Server_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
static int TCP_Server_ReadDir(tVFS_Node *Node, int Pos, char Dest[256]);
static void TCP_Server_Close(tVFS_Node *Node);
static void TCP_int_Timer(void *Arg);

static tSocketFile gTCP_ServerFile = {NULL, "tcps", TCP_Server_Init};
static tSocketFile gTCP_ClientFile = {NULL, "tcpc", TCP_Client_Init};
static tVFS_NodeType gTCP_ServerNodeType = {.TypeName = "TCP Server",
                                            .Close = TCP_Server_Close,
                                            .IOCtl = TCP_Server_IOCtl,
                                            .FindDir = TCP_Server_FindDir,
                                            .ReadDir = TCP_Server_ReadDir};
static tVFS_NodeType gTCP_ClientNodeType = {.TypeName = "TCP Client/Connection",
                                            .Flags = VFS_TYPE_STREAM,
                                            .Close = TCP_Client_Close,
                                            .IOCtl = TCP_Client_IOCtl,
                                            .Read = TCP_Client_Read,
                                            .Write = TCP_Client_Write};

// ---- Segments ------------------------------------------------------------------------------

static Uint16 TCP_int_Checksum(tInterface *Iface, const void *Remote, const Uint8 *Hdr, const void *Data,
                               size_t Len)
{
	const size_t total = 20 + Len;
	Uint32 s = Iface->Type == AF_INET6 ? wire::PseudoSum6(Iface->Address, Remote, 6, total)
	                                   : wire::PseudoSum4(Iface->Address, Remote, 6, total);
	s = wire::Sum(s, Hdr, 20);
	// The header has an even 20 bytes, so the data begins on a 16-bit boundary of the sum.
	s = wire::Sum(s, Data, Len);
	return (Uint16)~wire::Fold(s);
}

// Fills in a header without options. The checksum stays zero for TCP_int_Send to complete.
static void TCP_int_Build(tSegment &S, tInterface *Iface, const void *Remote, Uint16 SPort, Uint16 DPort,
                          Uint32 Seq, Uint32 Ack, Uint8 Flags, Uint16 Window)
{
	S.Iface = Iface;
	memcpy(S.Remote, Remote, ipaddr::Size(Iface->Type));
	memset(S.Hdr, 0, 20);
	wire::Put16(S.Hdr, SPort);
	wire::Put16(S.Hdr + 2, DPort);
	wire::Put32(S.Hdr + 4, Seq);
	wire::Put32(S.Hdr + 8, Ack);
	// The upper four bits give the header length in 32-bit words: 5 * 4 = 20 bytes.
	S.Hdr[12] = 0x50;
	S.Hdr[13] = Flags;
	wire::Put16(S.Hdr + 14, Window);
}

// Completes the checksum and passes the segment to IPv4 or IPv6. S must stay in place until this
// returns, because the buffer refers to its arrays. Failure is not reported: a SYN, data or FIN
// that did not get out is repeated by the timer.
static void TCP_int_Send(tSegment &S)
{
	// The sum is defined with its own field at zero.
	wire::Put16(S.Hdr + 16, 0);
	wire::Put16(S.Hdr + 16, TCP_int_Checksum(S.Iface, S.Remote, S.Hdr, S.Data, S.Len));
	tIPStackBuffer *buf = IPStack_Buffer_CreateBuffer(5);
	if (!buf)
		return;
	// Pieces are added from back to front: the data, then this header, then the IP and link
	// headers further down.
	if ((S.Len && IPStack_Buffer_AppendSubBuffer(buf, S.Len, 0, S.Data, NULL, NULL) != 0) ||
	    IPStack_Buffer_AppendSubBuffer(buf, 20, 0, S.Hdr, NULL, NULL) != 0) {
		IPStack_Buffer_DestroyBuffer(buf);
		return;
	}
	if (S.Iface->Type == AF_INET6) {
		tIPv6 to;
		memcpy(&to, S.Remote, 16);
		IPv6_SendPacket(S.Iface, to, 6, buf);
	} else {
		tIPv4 to;
		memcpy(&to, S.Remote, 4);
		IPv4_SendPacket(S.Iface, to, 6, 0, buf);
	}
}

// Bytes in the receive ring; every writer and reader holds glTCP.
static size_t TCP_int_Held(tTCPConnection *C) NO_THREAD_SAFETY_ANALYSIS
{
	return C->RecievedBuffer->Length;
}

// Free ring space up to the cap: with 30000 bytes waiting the window is 2768, with 1000 waiting it
// is 8192.
static Uint16 TCP_int_Window(tTCPConnection *C) REQUIRES(glTCP)
{
	const size_t used = TCP_int_Held(C);
	const size_t free = kRecvRing - used;
	return (Uint16)(free < kMaxWindow ? free : kMaxWindow);
}

// A control or acknowledgement segment of the connection.
static void TCP_int_Control(tTCPConnection *C, tSegment &S, Uint32 Seq, Uint8 Flags) REQUIRES(glTCP)
{
	C->AdvertisedWindow = TCP_int_Window(C);
	TCP_int_Build(S, C->Interface, C->RemoteIP, C->LocalPort, C->RemotePort, Seq,
	              (Flags & TCP_FLAG_ACK) ? C->Rx.Next : 0, Flags, C->AdvertisedWindow);
	S.Len = 0;
	// A segment with ACK carries the newest Rx.Next, so it also settles a delayed ACK that was
	// still waiting.
	if (Flags & TCP_FLAG_ACK) {
		C->LastACKSequence = C->Rx.Next;
		C->DackAt = 0;
	}
}

// Sets the timer to the earliest deadline that is not zero. With none left it returns at once, and
// a timer still queued will fire and find nothing due.
static void TCP_int_ArmTimer(tTCPConnection *C) REQUIRES(glTCP)
{
	tTime next = 0;
	const tTime all[] = {C->DackAt, C->RtoAt, C->TimeWaitAt};
	for (tTime t : all)
		if (t && (!next || t < next))
			next = t;
	if (!next || !C->Timer)
		return;
	const tTime delta = next - now();
	Time_RemoveTimer(C->Timer);
	// A deadline already past gives zero or less, so at least 1 is used.
	Time_ScheduleTimer(C->Timer, delta < 1 ? 1 : (int)delta);
}

static void TCP_int_AckNow(tTCPConnection *C, tSegment &S, const char *Reason) REQUIRES(glTCP)
{
	TCP_int_Control(C, S, C->SndNxt, TCP_FLAG_ACK);
	Log_Debug("TCP", "Sending ACK for 0x%08x (%s)", C->Rx.Next, Reason);
}

// The next segment the send side may emit (data within the peer's window,
// then the FIN); false when there is none. Arms retransmission.
static bool TCP_int_NextOutput(tTCPConnection *C, tSegment &S) REQUIRES(glTCP)
{
	// A close does not cancel earlier writes, so FIN_WAIT1, CLOSING and LAST_ACK may still have
	// data as well as the FIN to send.
	switch (C->State) {
	case TCP_ST_ESTABLISHED:
	case TCP_ST_CLOSE_WAIT:
	case TCP_ST_FIN_WAIT1:
	case TCP_ST_CLOSING:
	case TCP_ST_LAST_ACK:
		break;
	default:
		return false;
	}
	const Uint32 dataEnd = C->SndData + C->SendLen;
	const Uint32 inFlight = C->SndNxt - C->SndUna;
	// With a window of 3000 and 2500 bytes in flight, room is 500. A window that shrank below the
	// bytes in flight gives 0, not a huge unsigned difference.
	const Uint32 room = C->PeerWindow > inFlight ? C->PeerWindow - inFlight : 0;
	bool made = false;
	if (tcpreasm::Before(C->SndNxt, dataEnd) && room) {
		Uint32 n = dataEnd - C->SndNxt;
		if (n > kMaxSeg)
			n = kMaxSeg;
		if (n > room)
			n = room;
		// Must come before Len is set, since TCP_int_Control sets it to 0.
		TCP_int_Control(C, S, C->SndNxt, TCP_FLAG_PSH | TCP_FLAG_ACK);
		// Skips the bytes already sent. With SendHead at 16000 and 600 bytes sent, start is 16600
		// % 16384 = 216.
		const Uint32 start = (C->SendHead + (C->SndNxt - C->SndData)) % kSendBuf;
		for (Uint32 i = 0; i < n; i++)
			S.Data[i] = C->SendBuf[(start + i) % kSendBuf];
		S.Len = n;
		Log_Debug("TCP", "Send sequence 0x%08x", C->SndNxt);
		C->SndNxt += n;
		made = true;
	} else if (C->FinQueued && C->SndNxt == dataEnd && (!C->FinSent || C->SndNxt == C->FinSeq)) {
		// The FIN follows the last data byte and does not wait for window space. Afterwards SndNxt
		// is one past dataEnd, so the next call makes nothing. If the timer moves SndNxt back, it
		// reaches FinSeq again after the data and the FIN is repeated.
		TCP_int_Control(C, S, C->SndNxt, TCP_FLAG_FIN | TCP_FLAG_ACK);
		C->FinSeq = C->SndNxt;
		C->FinSent = true;
		C->SndNxt += 1;
		made = true;
	}
	// A deadline already running belongs to older bytes and is left as it is.
	if (made && !C->RtoAt) {
		C->RtoAt = now() + C->Rto;
		TCP_int_ArmTimer(C);
	}
	return made;
}

// Sends what the window allows; the caller holds a Hold on C.
static void TCP_int_Output(tTCPConnection *C)
{
	// Each round prepares one segment under the lock and sends it without. An ACK, a reset or a
	// close can come in between, so the state is looked at afresh every time.
	tSegment s;
	for (;;) {
		{
			TCPLock lock;
			if (C->Dead || !TCP_int_NextOutput(C, s))
				return;
		}
		TCP_int_Send(s);
	}
}

// ---- Connections ----------------------------------------------------------------------------

static int giTCP_Live;

// Connection records in memory (for the tests: closed ones must go).
int TCP_int_LiveConnections(void)
{
	return giTCP_Live;
}

// Does not touch the timer: whoever calls this has freed it first.
static void TCP_int_FreeMemory(tTCPConnection *C)
{
	giTCP_Live--;
	RingBuffer_Free(C->RecievedBuffer);
	free(C);
}

// Frees C when nothing refers to it any more (see the opening comment).
static void TCP_int_MaybeFree(tTCPConnection *C, bool OnTimer) REQUIRES(glTCP)
{
	if (!C->Dead || C->Holds)
		return;
	if (OnTimer)
		return; // the callback frees it on its way out
	if (C->Timer) {
		// The timer may be past recall, with its callback holding a pointer to C. It is then
		// scheduled once more, and TCP_int_Timer finds Dead set and does the freeing.
		Time_RemoveTimer(C->Timer);
		if (C->Timer->bActive & (TIMER_STATE_ARMED | TIMER_STATE_RUNNING)) {
			Time_ScheduleTimer(C->Timer, 1);
			return;
		}
		Time_FreeTimer(C->Timer);
		C->Timer = NULL;
	}
	TCP_int_FreeMemory(C);
}

// Takes C off its list and brings the listener's counters, or the port map, up to date.
static void TCP_int_Unlink(tTCPConnection *C) REQUIRES(glTCP)
{
	if (C->Server) {
		tTCPListener *srv = C->Server;
		// If C was the first one waiting, its successor takes that place.
		if (srv->NewConnections == C)
			srv->NewConnections = C->Next;
		if (!C->Accepted)
			srv->Pending--;
		if (C->Prev)
			C->Prev->Next = C->Next;
		else
			srv->Connections = C->Next;
		if (C->Next)
			C->Next->Prev = C->Prev;
		else
			srv->ConnectionsTail = C->Prev;
		if (!srv->NewConnections)
			VFS_MarkAvaliable(&srv->Node, 0);
	} else {
		if (C->Prev)
			C->Prev->Next = C->Next;
		else if (gTCP_OutbountCons == C)
			gTCP_OutbountCons = C->Next;
		if (C->Next)
			C->Next->Prev = C->Prev;
		// A client's dynamic or chosen port is free again.
		if (C->LocalPort != 0xFFFF) {
			// Several connections can have one local port, such as those accepted from a listener
			// that has since closed. The bit is cleared only when no other connection on this list
			// and no listener uses it.
			bool shared = false;
			for (tTCPConnection *o = gTCP_OutbountCons; o; o = o->Next)
				shared |= o != C && o->LocalPort == C->LocalPort;
			for (tTCPListener *l = gTCP_Listeners; l; l = l->Next)
				shared |= l->Port == C->LocalPort;
			if (!shared)
				gaTCP_PortBitmap.Release(C->LocalPort);
		}
	}
	C->Next = C->Prev = NULL;
}

// The connection is done and nobody has it open: unlink it and let it go.
static void TCP_int_FreeTCB(tTCPConnection *C, bool OnTimer = false) REQUIRES(glTCP)
{
	// Unlinking twice would damage the lists and counters, so a Dead connection is left alone.
	if (C->Dead)
		return;
	C->State = TCP_ST_FINISHED;
	TCP_int_Unlink(C);
	C->Dead = true;
	TCP_int_MaybeFree(C, OnTimer);
}

// Done with the state machine: free now when closed by the user, else
// stay FINISHED/FORCE_CLOSE until the last close.
static void TCP_int_Finish(tTCPConnection *C, int State, bool OnTimer = false) REQUIRES(glTCP)
{
	C->State = State;
	C->RtoAt = C->DackAt = C->TimeWaitAt = 0;
	// A connection the user has open waits for TCP_Client_Close. One not yet accepted stays on its
	// listener's list, to be handed out or dropped when the listener closes.
	if (C->Node.ReferenceCount == 0 && (C->Accepted || !C->Server))
		TCP_int_FreeTCB(C, OnTimer);
}

// Returns a connection that is on no list and has no references, both of which are up to the
// caller. If one of the allocations fails, the others are undone and the result is NULL.
static tTCPConnection *TCP_int_Create(tInterface *Iface, int State) REQUIRES(glTCP)
{
	tTCPConnection *c = (tTCPConnection *)calloc(1, sizeof(tTCPConnection));
	if (!c)
		return NULL;
	c->RecievedBuffer = RingBuffer_Create(kRecvRing);
	c->Timer = Time_AllocateTimer(TCP_int_Timer, c);
	if (!c->RecievedBuffer || !c->Timer) {
		if (c->Timer)
			Time_FreeTimer(c->Timer);
		if (c->RecievedBuffer)
			RingBuffer_Free(c->RecievedBuffer);
		free(c);
		return NULL;
	}
	giTCP_Live++;
	c->State = State;
	// 0xFFFF marks a port not chosen yet. The connect ioctl picks a local port itself but refuses
	// to go on without a remote one.
	c->LocalPort = c->RemotePort = 0xFFFF;
	c->Interface = Iface;
	c->Node.Type = &gTCP_ClientNodeType;
	c->Node.ImplPtr = c;
	c->Node.Size = (Uint64)-1;
	c->Node.NumACLs = 1;
	c->Node.ACLs = &gVFS_ACL_EveryoneRW;
	// The node is not writable until the handshake clears this through VFS_MarkFull. The connect
	// ioctl and early writers wait for that.
	c->Node.BufferFull = 1;
	c->Rto = kRtoInitial;
	c->PeerWindow = kMaxWindow;
	return c;
}

// The SYN uses the number ISS itself, so data starts at ISS + 1, and SndNxt already stands there
// before the SYN is sent.
static void TCP_int_StartSend(tTCPConnection *C) REQUIRES(glTCP)
{
	C->ISS = (Uint32)rand();
	C->SndUna = C->ISS;
	C->SndNxt = C->ISS + 1;
	C->SndData = C->ISS + 1;
	C->SendHead = C->SendLen = 0;
}

// SYN (client) or SYN|ACK (server), first time or again.
static void TCP_int_SynSegment(tTCPConnection *C, tSegment &S) REQUIRES(glTCP)
{
	if (C->State == TCP_ST_SYN_SENT)
		TCP_int_Control(C, S, C->ISS, TCP_FLAG_SYN);
	else
		TCP_int_Control(C, S, C->ISS, TCP_FLAG_SYN | TCP_FLAG_ACK);
	// The timer clears RtoAt before it repeats the SYN, so the doubled Rto takes effect here.
	if (!C->RtoAt) {
		C->RtoAt = now() + C->Rto;
		TCP_int_ArmTimer(C);
	}
}

// Serves one deadline per run. If another is due as well, arming the timer again at the end brings
// it back shortly. It also does the last release of a Dead connection whose timer could not be
// withdrawn.
static void TCP_int_Timer(void *Arg)
{
	tTCPConnection *c = (tTCPConnection *)Arg;
	tSegment s;
	bool send = false;
	{
		TCPLock lock;
		if (c->Dead) {
			// If someone still holds c, the memory is left to them: their TCP_int_MaybeFree
			// releases it.
			if (c->Holds == 0) {
				tTimer *t = c->Timer;
				c->Timer = NULL;
				Time_FreeTimer(t);
				TCP_int_FreeMemory(c);
			}
			return;
		}
		const tTime t = now();
		if (c->TimeWaitAt && t >= c->TimeWaitAt) {
			c->TimeWaitAt = 0;
			// The true keeps TCP_int_MaybeFree from freeing the timer and the memory, which this
			// callback is still using. It frees them itself further down.
			TCP_int_Finish(c, TCP_ST_FINISHED, true);
		} else if (c->RtoAt && t >= c->RtoAt) {
			c->RtoAt = 0;
			if (++c->Retries > kMaxRetries) {
				VFS_MarkError(&c->Node, 1);
				TCP_int_Finish(c, TCP_ST_FORCE_CLOSE, true);
			} else {
				c->Rto = c->Rto * 2 > kRtoMax ? kRtoMax : c->Rto * 2;
				if (c->State == TCP_ST_SYN_SENT || c->State == TCP_ST_SYN_RCVD) {
					TCP_int_SynSegment(c, s);
					send = true;
				} else if (c->SndUna != c->SndNxt) {
					// Go back to the oldest unacknowledged byte; a closed
					// window is probed with one byte.
					c->SndNxt = c->SndUna;
					// If only the FIN is outstanding, it counts as unsent again, so that
					// TCP_int_NextOutput makes a new one.
					if (c->FinSent && c->SndUna == c->FinSeq)
						c->FinSent = false;
					// Nothing counts as in flight now, so a window of 1 gives room for one byte.
					// The real value is put back afterwards, or later output would take the 1 for
					// the peer's window.
					const Uint32 saved = c->PeerWindow;
					if (c->PeerWindow == 0)
						c->PeerWindow = 1;
					send = TCP_int_NextOutput(c, s);
					c->PeerWindow = saved;
				}
			}
		} else if (c->DackAt && t >= c->DackAt) {
			TCP_int_AckNow(c, s, "DACK Timeout");
			send = true;
		}
		if (c->Dead) {
			// Finished by this very callback.
			if (c->Holds == 0) {
				tTimer *tm = c->Timer;
				c->Timer = NULL;
				Time_FreeTimer(tm);
				TCP_int_FreeMemory(c);
			}
			return;
		}
		TCP_int_ArmTimer(c);
		// Keeps c in memory during the unlocked send, when the user may close it.
		c->Holds++;
	}
	if (send)
		TCP_int_Send(s);
	TCPLock lock;
	c->Holds--;
	TCP_int_MaybeFree(c, false);
}

// ---- Receiving --------------------------------------------------------------------------------

struct RingSink {
	tRingBuffer *R;
	size_t Write(const void *D, size_t N) { return RingBuffer_Write(R, D, N); }
};

// Answers a segment that fits no connection. If it had an ACK, the RST takes that number as its
// sequence. If not, the RST acknowledges all the segment used up, with SYN and FIN counting one
// each: a bare SYN with Seq 100 gives 101.
static void TCP_int_SendRSTTo(tInterface *Iface, const void *Address, const wire::TCPView &V)
{
	tSegment s;
	Uint32 ack = V.Seq + (Uint32)V.DataLength + ((V.Flags & TCP_FLAG_SYN) ? 1 : 0) +
	             ((V.Flags & TCP_FLAG_FIN) ? 1 : 0);
	if (V.Flags & TCP_FLAG_ACK)
		TCP_int_Build(s, Iface, Address, V.DestPort, V.SourcePort, V.Ack, 0, TCP_FLAG_RST, 0);
	else
		TCP_int_Build(s, Iface, Address, V.DestPort, V.SourcePort, 0, ack,
		              TCP_FLAG_RST | TCP_FLAG_ACK, 0);
	s.Len = 0;
	TCP_int_Send(s);
}

// Acknowledgement of our data, SYN or FIN.
static void TCP_int_HandleAck(tTCPConnection *C, const wire::TCPView &V) REQUIRES(glTCP)
{
	// Stored before the ACK is examined, so a segment that acknowledges nothing new can still
	// change the window.
	C->PeerWindow = V.Window;
	if (!(V.Flags & TCP_FLAG_ACK))
		return;
	const Uint32 ack = V.Ack;
	if (!tcpreasm::Before(C->SndUna, ack) || tcpreasm::Before(C->SndNxt, ack)) {
		// Nothing new (or beyond what was sent); a closed window may have opened.
		if (C->PeerWindow && C->SndUna != C->SndNxt && !C->RtoAt) {
			C->RtoAt = now() + C->Rto;
			TCP_int_ArmTimer(C);
		}
		return;
	}
	// Data bytes acknowledged leave the buffer.
	const Uint32 dataEnd = C->SndData + C->SendLen;
	// The ACK may also cover our FIN, which has no byte in SendBuf. With data from 5000 to 5099
	// and the FIN at 5100, an ACK of 5101 is cut to 5100 and frees 100 bytes.
	Uint32 upto = tcpreasm::Before(dataEnd, ack) ? dataEnd : ack;
	if (tcpreasm::Before(C->SndData, upto)) {
		const Uint32 n = upto - C->SndData;
		C->SendHead = (C->SendHead + n) % kSendBuf;
		C->SendLen -= n;
		C->SndData = upto;
		VFS_MarkFull(&C->Node, 0);
	}
	C->SndUna = ack;
	C->Retries = 0;
	C->Rto = kRtoInitial;
	// Progress gives the bytes still in flight a fresh deadline with the initial wait. 0 stops
	// retransmission once everything is acknowledged.
	C->RtoAt = C->SndUna != C->SndNxt ? now() + C->Rto : 0;
	TCP_int_ArmTimer(C);
}

static bool TCP_int_FinAcked(tTCPConnection *C) REQUIRES(glTCP)
{
	// The FIN has the number FinSeq, so it is acknowledged once SndUna has reached FinSeq + 1.
	return C->FinSent && !tcpreasm::Before(C->SndUna, C->FinSeq + 1);
}

// The state machine for a segment of a connection; true when the segment
// may start a new connection (this one finished).
static bool TCP_INT_HandleConnectionPacket(tTCPConnection *C, const wire::TCPView &V, tSegment &Reply,
                                           bool &SendReply) REQUIRES(glTCP)
{
	// Reply holds a segment to send only if this comes back true.
	SendReply = false;
	if (C->State == TCP_ST_FINISHED) {
		Log_Log("TCP", "Packet ignored - connection finnished");
		return true;
	}
	if (C->State == TCP_ST_FORCE_CLOSE) {
		Log_Log("TCP", "Packet ignored - connection reset");
		return true;
	}
	const bool rst = V.Flags & TCP_FLAG_RST, syn = V.Flags & TCP_FLAG_SYN, fin = V.Flags & TCP_FLAG_FIN;
	const bool ack = V.Flags & TCP_FLAG_ACK;
	switch (C->State) {
	case TCP_ST_CLOSED:
		Log_Log("TCP", "Packets to a closed connection?!");
		return false;
	case TCP_ST_SYN_SENT:
		// An acknowledgement of something we never sent: not for us.
		if (ack && V.Ack != C->ISS + 1)
			return false;
		// A refusal counts only with an ACK, whose number has just been compared with our SYN.
		if (rst) {
			if (ack) {
				Log_Log("TCP", "RST Received, closing");
				VFS_MarkError(&C->Node, 1);
				TCP_int_Finish(C, TCP_ST_FORCE_CLOSE);
			}
			return false;
		}
		if (!syn)
			return false;
		// The peer's SYN uses up one number, so its first data byte is V.Seq + 1.
		C->Rx.Reset(V.Seq + 1);
		C->PeerWindow = V.Window;
		if (ack) {
			C->SndUna = V.Ack;
			C->RtoAt = 0;
			C->Retries = 0;
			C->Rto = kRtoInitial;
			Log_Log("TCP", "ACKing SYN-ACK");
			C->State = TCP_ST_ESTABLISHED;
			VFS_MarkFull(&C->Node, 0);
			TCP_int_AckNow(C, Reply, "SYN-ACK");
		} else {
			// Both ends sent a SYN at the same time. Ours is repeated with an ACK, and the
			// connection opens when the peer acknowledges it.
			Log_Log("TCP", "ACKing SYN");
			C->State = TCP_ST_SYN_RCVD;
			TCP_int_Control(C, Reply, C->ISS, TCP_FLAG_SYN | TCP_FLAG_ACK);
		}
		SendReply = true;
		return false;
	case TCP_ST_TIME_WAIT:
		Log_Log("TCP", "Packets on Time-Wait, ignored");
		// A FIN seen again suggests that our last ACK was lost, so it is repeated.
		if (fin) {
			TCP_int_AckNow(C, Reply, "TIME-WAIT FIN");
			SendReply = true;
		}
		return false;
	default:
		break;
	}

	// Synchronised states (and SYN_RCVD): a RST counts only at Next.
	if (rst) {
		if (V.Seq != C->Rx.Next)
			return false;
		if (C->State == TCP_ST_SYN_RCVD)
			Log_Log("TCP", "RST Received, closing");
		else
			Log_Log("TCP", "Conn %p closed, received RST", C);
		// Both marks come before TCP_int_Finish, which may free C. Between them they wake writers
		// and readers alike.
		VFS_MarkError(&C->Node, 1);
		VFS_MarkAvaliable(&C->Node, 1);
		TCP_int_Finish(C, TCP_ST_FORCE_CLOSE);
		return false;
	}
	if (syn) {
		// A repeated SYN: the SYN|ACK (or our ACK) was lost.
		if (C->State == TCP_ST_SYN_RCVD)
			TCP_int_Control(C, Reply, C->ISS, TCP_FLAG_SYN | TCP_FLAG_ACK);
		else
			TCP_int_AckNow(C, Reply, "SYN");
		SendReply = true;
		return false;
	}
	if (C->State == TCP_ST_SYN_RCVD) {
		// Only an ACK of our own SYN opens the connection. The segment is then processed further,
		// as it may already carry data.
		if (!ack || V.Ack != C->ISS + 1)
			return false;
		Log_Log("TCP", "Connection fully opened");
		C->State = TCP_ST_ESTABLISHED;
		C->SndUna = V.Ack;
		C->RtoAt = 0;
		C->Retries = 0;
		VFS_MarkFull(&C->Node, 0);
	}
	// Comes before the data and FIN steps because it can change the state they depend on. A
	// segment in FIN_WAIT1 that has both a FIN and the ACK of ours goes to FIN_WAIT2 first and
	// then, at the end, to TIME_WAIT.
	TCP_int_HandleAck(C, V);

	// Our FIN acknowledged.
	if (TCP_int_FinAcked(C)) {
		if (C->State == TCP_ST_FIN_WAIT1) {
			Log_Debug("TCP", "Conn %p closed, sent FIN ACKed", C);
			C->State = TCP_ST_FIN_WAIT2;
			C->TimeWaitAt = now() + kFinWait2Ms;
			TCP_int_ArmTimer(C);
		} else if (C->State == TCP_ST_CLOSING) {
			Log_Debug("TCP", "Conn %p CLOSING -> TIME WAIT", C);
			C->State = TCP_ST_TIME_WAIT;
			C->TimeWaitAt = now() + kTimeWaitMs;
			TCP_int_ArmTimer(C);
		} else if (C->State == TCP_ST_LAST_ACK) {
			Log_Log("TCP", "LAST-ACK to CLOSED - Connection remote closed");
			TCP_int_Finish(C, TCP_ST_FINISHED);
			return false;
		}
	}

	// Data, while the peer may still send.
	const bool mayReceive =
	    C->State == TCP_ST_ESTABLISHED || C->State == TCP_ST_FIN_WAIT1 || C->State == TCP_ST_FIN_WAIT2;
	if (!mayReceive) {
		if (C->State == TCP_ST_CLOSE_WAIT || C->State == TCP_ST_LAST_ACK ||
		    C->State == TCP_ST_CLOSING) {
			// A repeated FIN: answer it again.
			if (fin) {
				TCP_int_AckNow(C, Reply, "FIN again");
				SendReply = true;
			}
		}
		return false;
	}
	if (V.DataLength > 0) {
		RingSink sink = {C->RecievedBuffer};
		Uint32 delivered;
		const auto out =
		    tcpreasm::Receive(C->Rx, sink, V.Seq, V.Data, (Uint32)V.DataLength, &delivered);
		switch (out) {
		case tcpreasm::Outcome::InOrder:
			if (delivered)
				VFS_MarkAvaliable(&C->Node, 1);
			if ((Uint32)V.DataLength > delivered && delivered == 0)
				Log_Error("TCP", "Buffer filled, packet dropped (:%i) - %i + %i > %i",
				          C->LocalPort, (int)TCP_int_Held(C), V.DataLength, (int)kRecvRing);
			// Acknowledges at once when more than 4096 bytes are unacknowledged or some data did
			// not fit, and otherwise after kDelayedAck. If 1024-byte segments arrive within the
			// delay, four make exactly 4096 and still wait, and the fifth makes 5120 and is
			// answered.
			if (C->Rx.Next - C->LastACKSequence > 0x1000 || delivered < (Uint32)V.DataLength) {
				TCP_int_AckNow(C, Reply, "DACK Burst");
				SendReply = true;
			} else if (!C->DackAt) {
				C->DackAt = now() + kDelayedAck;
				TCP_int_ArmTimer(C);
			}
			break;
		case tcpreasm::Outcome::Ahead:
			// Repeating the ACK of Rx.Next tells the peer where the gap begins.
			TCP_int_AckNow(C, Reply, "Lost packet");
			SendReply = true;
			break;
		case tcpreasm::Outcome::AheadSeen:
			break;
		case tcpreasm::Outcome::Old:
			// The peer sends old data again when it missed our ACK, so it gets another.
			TCP_int_AckNow(C, Reply, "Duplicate");
			SendReply = true;
			break;
		case tcpreasm::Outcome::TooFar:
			Log_Log(
			    "TCP",
			    "Fully out of sequence packet (0x%08x not between 0x%08x and 0x%08x), dropped",
			    V.Seq, C->Rx.Next, C->Rx.Next + 0x2000);
			TCP_int_AckNow(C, Reply, "Bad Seq");
			SendReply = true;
			break;
		}
	}
	// The FIN counts once every byte before it has arrived.
	if (fin && V.Seq + (Uint32)V.DataLength == C->Rx.Next) {
		// Seq 100 with 50 bytes and a FIN gets here once Next is 150, and the FIN then makes it
		// 151. Had the ring taken only 30 of the bytes, Next would be 130 and the FIN would count
		// only when sent again.
		C->Rx.Next += 1;
		C->Rx.Highest = C->Rx.Next;
		C->PeerFin = true;
		// Readers wake and see the end of the data; writers carry on (a
		// half-closed peer still gets its reply), so no error mark here.
		VFS_MarkAvaliable(&C->Node, 1);
		switch (C->State) {
		case TCP_ST_ESTABLISHED:
			Log_Log("TCP", "Conn %p closed, recieved FIN", C);
			C->State = TCP_ST_CLOSE_WAIT;
			TCP_int_AckNow(C, Reply, "FIN Received");
			break;
		case TCP_ST_FIN_WAIT1:
			Log_Debug("TCP", "Conn %p closed, sent FIN and recieved FIN", C);
			C->State = TCP_ST_CLOSING;
			TCP_int_AckNow(C, Reply, "FINWAIT-1 FIN");
			break;
		case TCP_ST_FIN_WAIT2:
			Log_Debug("TCP", "Conn %p FINWAIT-2 -> TIME WAIT", C);
			C->State = TCP_ST_TIME_WAIT;
			C->TimeWaitAt = now() + kTimeWaitMs;
			TCP_int_ArmTimer(C);
			TCP_int_AckNow(C, Reply, "FINWAIT-2 FIN");
			break;
		}
		SendReply = true;
	} else if (fin && V.DataLength == 0 && C->State == TCP_ST_ESTABLISHED) {
		// A FIN ahead of a gap: ask for what is missing.
		TCP_int_AckNow(C, Reply, "FIN ahead");
		SendReply = true;
	} else if (V.DataLength == 0 && !fin && (V.Flags & ~TCP_FLAG_PSH) == TCP_FLAG_ACK) {
		Log_Debug("TCP", "ACK only packet");
	}
	return false;
}

// A segment for a listening port that matches no connection.
static void TCP_INT_HandleServerPacket(tInterface *Iface, tTCPListener *Srv, const void *Address,
                                       const wire::TCPView &V, tSegment &Reply, bool &SendReply,
                                       bool &SendRst) REQUIRES(glTCP)
{
	SendReply = SendRst = false;
	if (V.Flags & TCP_FLAG_RST)
		return;
	// An ACK for a connection nobody knows is answered with RST. Only a SYN without ACK opens a
	// new one.
	if (V.Flags & TCP_FLAG_ACK) {
		SendRst = true;
		return;
	}
	if (!(V.Flags & TCP_FLAG_SYN))
		return;
	if (Srv->Pending >= kBacklog)
		return; // each waiting connection costs its buffers; the peer will retry
	Log_Log("TCP", "TCP_GetPacket: Opening Connection");
	tTCPConnection *c = TCP_int_Create(Iface, TCP_ST_SYN_RCVD);
	if (!c)
		return;
	c->Server = Srv;
	c->LocalPort = Srv->Port;
	c->RemotePort = V.SourcePort;
	memcpy(c->RemoteIP, Address, ipaddr::Size(Iface->Type));
	c->Rx.Reset(V.Seq + 1);
	c->LastACKSequence = V.Seq;
	c->PeerWindow = V.Window;
	TCP_int_StartSend(c);
	// This number becomes the connection's name: TCP_Server_ReadDir prints it and
	// TCP_Server_FindDir looks it up.
	c->Node.ImplInt = (Uint)Srv->NextID++;
	c->Prev = Srv->ConnectionsTail;
	if (Srv->ConnectionsTail)
		Srv->ConnectionsTail->Next = c;
	else
		Srv->Connections = c;
	Srv->ConnectionsTail = c;
	// The connection is offered before its handshake is complete. Reads and writes on it wait for
	// the rest.
	if (!Srv->NewConnections)
		Srv->NewConnections = c;
	Srv->Pending++;
	VFS_MarkAvaliable(&Srv->Node, 1);
	TCP_int_SynSegment(c, Reply);
	SendReply = true;
}

static void TCP_GetPacket(tInterface *Interface, const void *Address, int Length, const void *Buffer)
{
	const bool v6 = Interface->Type == AF_INET6;
	// The checksum covers the address the segment was sent to, which can differ from the
	// interface's own, as with a broadcast address.
	const void *dst = v6 ? (gIPv6_RxDest ? gIPv6_RxDest : Interface->Address)
	                     : (gIPv4_RxDest ? gIPv4_RxDest : Interface->Address);
	wire::TCPView v;
	if (!wire::ParseTCP((const Uint8 *)Buffer, (size_t)Length, Address, dst, v6, &v))
		return;
	const int asize = ipaddr::Size(Interface->Type);
	tSegment reply;
	bool sendReply = false, sendRst = false;
	tTCPConnection *held = NULL;
	{
		TCPLock lock;
		// Interface, both ports and the remote address identify a connection. The local address is
		// not compared.
		auto matches = [&](tTCPConnection *c) {
			return c->Interface == Interface && c->RemotePort == v.SourcePort &&
			       c->LocalPort == v.DestPort && memcmp(c->RemoteIP, Address, asize) == 0;
		};
		bool handled = false;
		for (tTCPListener *srv = gTCP_Listeners; srv && !handled; srv = srv->Next) {
			// Port 0 is a listener that has no port yet. A listener with a NULL Interface takes
			// segments from every interface.
			if (srv->Port == 0 || srv->Port != v.DestPort ||
			    (srv->Interface && srv->Interface != Interface))
				continue;
			Log_Log("TCP", "TCP_GetPacket: Matches server %p", srv);
			handled = true;
			tTCPConnection *c = srv->Connections;
			while (c && !matches(c))
				c = c->Next;
			if (c) {
				Log_Log("TCP", "TCP_GetPacket: Matches connection %p", c);
				// A true result means the old connection is finished, so the same segment goes on
				// to the listener and may open a new one.
				if (!TCP_INT_HandleConnectionPacket(c, v, reply, sendReply)) {
					held = c;
					break;
				}
			}
			TCP_INT_HandleServerPacket(Interface, srv, Address, v, reply, sendReply, sendRst);
		}
		// This list holds clients and also accepted connections whose listener has closed, since
		// TCP_Server_Close moves them here.
		if (!handled) {
			tTCPConnection *c = gTCP_OutbountCons;
			while (c && !matches(c))
				c = c->Next;
			if (c && !TCP_INT_HandleConnectionPacket(c, v, reply, sendReply)) {
				held = c;
				handled = true;
			}
		}
		if (!handled) {
			Log_Log("TCP", "TCP_GetPacket: No Match");
			// An RST is never answered with an RST, or two hosts could go on answering each other.
			sendRst = !(v.Flags & TCP_FLAG_RST);
		}
		if (held) {
			if (held->Dead)
				held = NULL;
			else
				held->Holds++;
		}
	}
	if (sendReply)
		TCP_int_Send(reply);
	if (sendRst)
		TCP_int_SendRSTTo(Interface, Address, v);
	if (held) {
		// The segment may have opened the window or completed the handshake, so queued data can go
		// out now.
		TCP_int_Output(held);
		TCPLock lock;
		held->Holds--;
		TCP_int_MaybeFree(held, false);
	}
}

// An ICMP error quoting one of our segments: Address is the quoted
// source (this host); the quoted destination and ports name the connection.
static void TCP_IPError(tInterface *Interface, tIPErrorMode Mode, const void *Address, int Length,
                        const void *Buffer)
{
	(void)Mode;
	// An ICMP error quotes at least the first 8 bytes of the segment. Only the two ports, in the
	// first 4, are used.
	if (Length < 8)
		return;
	const Uint8 *q = (const Uint8 *)Buffer;
	// In the quoted IPv4 header the destination follows the 4-byte source, so the peer's address
	// is at Address + 4.
	const Uint8 *remote = (const Uint8 *)Address + 4;
	const Uint16 sport = wire::Get16(q), dport = wire::Get16(q + 2);
	TCPLock lock;
	for (tTCPConnection *c = gTCP_OutbountCons; c; c = c->Next) {
		if (c->Interface != Interface || c->LocalPort != sport || c->RemotePort != dport ||
		    memcmp(c->RemoteIP, remote, 4) != 0)
			continue;
		// Only a connection still opening fails; an established one rides
		// out what may be a passing fault, as a real peer expects.
		if (c->State == TCP_ST_SYN_SENT) {
			VFS_MarkError(&c->Node, 1);
			TCP_int_Finish(c, TCP_ST_FORCE_CLOSE);
		}
	}
}

// ---- Client files -------------------------------------------------------------------------------

static tVFS_Node *TCP_Client_Init(tInterface *Interface)
{
	TCPLock lock;
	tTCPConnection *c = TCP_int_Create(Interface, TCP_ST_CLOSED);
	if (!c)
		return NULL;
	// The caller's reference, dropped by TCP_Client_Close.
	c->Node.ReferenceCount = 1;
	c->Next = gTCP_OutbountCons;
	if (c->Next)
		c->Next->Prev = c;
	gTCP_OutbountCons = c;
	return &c->Node;
}

// Returns as soon as it has some bytes and otherwise waits. The end of the data is reported as
// VFS_IO_ERROR with errno 0. Bytes still in the ring are handed out even after a FIN or a reset.
static size_t TCP_Client_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	(void)Offset;
	tTCPConnection *c = (tTCPConnection *)Node->ImplPtr;
	for (;;) {
		{
			TCPLock lock;
			if (c->State == TCP_ST_CLOSED) {
				// Never connected: nothing will ever arrive.
				errno = EINVAL;
				return VFS_IO_ERROR;
			}
			if (c->State == TCP_ST_SYN_SENT || c->State == TCP_ST_SYN_RCVD ||
			    c->State == TCP_ST_ESTABLISHED || TCP_int_Held(c)) {
				const Uint16 before = c->AdvertisedWindow;
				const size_t n = RingBuffer_Read(Buffer, c->RecievedBuffer, Length);
				// After a FIN the node stays readable, so that the next reader learns of the end
				// instead of waiting.
				if (TCP_int_Held(c) == 0 && !c->PeerFin && c->State != TCP_ST_FORCE_CLOSE)
					VFS_MarkAvaliable(Node, 0);
				if (n) {
					// Tell a peer that saw a nearly closed window that it opened.
					if (before < kMaxSeg && TCP_int_Window(c) >= 4 * kMaxSeg &&
					    c->State == TCP_ST_ESTABLISHED) {
						// With 32000 bytes waiting the peer was told 768, which is below 1024. A
						// read of 4000 raises the window to 4768, above 4096, so the peer is told
						// at once, as it may be holding back its data until then.
						tSegment s;
						TCP_int_AckNow(c, s, "Window");
						c->Holds++;
						// The lock is dropped for the send and must be taken again, because the
						// guard releases it when the scope ends.
						Mutex_Release(&glTCP);
						TCP_int_Send(s);
						Mutex_Acquire(&glTCP);
						c->Holds--;
					}
					return n;
				}
			} else {
				// The peer has finished (or the connection is gone): end of data.
				VFS_MarkAvaliable(Node, 0);
				errno = 0;
				return VFS_IO_ERROR;
			}
			if (c->PeerFin && TCP_int_Held(c) == 0) {
				errno = 0;
				return VFS_IO_ERROR;
			}
		}
		// A zero timeout turns the wait into a single check for non-blocking callers.
		tTime zero = 0;
		if (!VFS_SelectNode(Node, VFS_WAIT_READABLE | VFS_WAIT_ERROR,
		                    (Flags & VFS_IO_NONBLOCK) ? &zero : NULL, "TCP_Client_Read")) {
			errno = (Flags & VFS_IO_NONBLOCK) ? EWOULDBLOCK : EINTR;
			return VFS_IO_ERROR;
		}
		TCPLock lock;
		if (c->State == TCP_ST_FORCE_CLOSE && TCP_int_Held(c) == 0) {
			errno = 0;
			return VFS_IO_ERROR;
		}
	}
}

// Returns when all bytes are in SendBuf, not when the peer has them. If the connection ends, the
// wait is interrupted or a non-blocking call would wait, it returns the count taken so far, or an
// error if that is 0.
static size_t TCP_Client_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags)
{
	(void)Offset;
	tTCPConnection *c = (tTCPConnection *)Node->ImplPtr;
	const Uint8 *src = (const Uint8 *)Buffer;
	size_t done = 0;
	while (done < Length) {
		bool wait = false;
		{
			TCPLock lock;
			if (c->State != TCP_ST_ESTABLISHED && c->State != TCP_ST_CLOSE_WAIT &&
			    c->State != TCP_ST_SYN_SENT && c->State != TCP_ST_SYN_RCVD) {
				VFS_MarkError(Node, 1);
				errno = 0;
				return done ? done : VFS_IO_ERROR;
			}
			if (c->State == TCP_ST_SYN_SENT || c->State == TCP_ST_SYN_RCVD ||
			    c->SendLen == kSendBuf) {
				// Marked under the lock, so an ACK that frees space right afterwards clears the
				// mark again and the wait below ends.
				VFS_MarkFull(Node, 1);
				wait = true;
			} else {
				size_t n = kSendBuf - c->SendLen;
				if (n > Length - done)
					n = Length - done;
				// The first free slot: with SendHead at 16000 and 1000 bytes stored it is 17000 %
				// 16384 = 616.
				const Uint32 at = (c->SendHead + c->SendLen) % kSendBuf;
				for (size_t i = 0; i < n; i++)
					c->SendBuf[(at + i) % kSendBuf] = src[done + i];
				c->SendLen += (Uint32)n;
				done += n;
				if (c->SendLen == kSendBuf)
					VFS_MarkFull(Node, 1);
			}
		}
		if (!wait) {
			TCP_int_Output(c);
			continue;
		}
		if (done && (Flags & VFS_IO_NONBLOCK))
			return done;
		tTime zero = 0;
		if (!VFS_SelectNode(Node, VFS_WAIT_WRITABLE | VFS_WAIT_ERROR,
		                    (Flags & VFS_IO_NONBLOCK) ? &zero : NULL, "TCP_Client_Write")) {
			if (done)
				return done;
			errno = (Flags & VFS_IO_NONBLOCK) ? EWOULDBLOCK : EINTR;
			return VFS_IO_ERROR;
		}
		TCPLock lock;
		if (c->State == TCP_ST_FORCE_CLOSE || c->State == TCP_ST_FINISHED) {
			errno = 0;
			return done ? done : VFS_IO_ERROR;
		}
	}
	return Length;
}

static Uint16 TCP_GetUnusedPort(void) REQUIRES(glTCP)
{
	const Uint16 p = gaTCP_PortBitmap.TakeFrom(giTCP_NextOutPort, 0xC000, 0xFFFE);
	// The search goes on after the last port given out, so a port just released is not taken again
	// straight away. After 0xFFFE it returns to 0xC000.
	if (p)
		giTCP_NextOutPort = p == 0xFFFE ? 0xC000 : (Uint16)(p + 1);
	return p;
}

static const char *const casIOCtls_Client[] = {DRV_IOCTLNAMES, NULL};

// The numbers from 4 on are the local port, remote port, remote address, connect and bytes waiting
// to be read. With NULL Data, 4 and 5 only report. The first three can be set only in CLOSED,
// because incoming segments are matched by them.
static int TCP_Client_IOCtl(tVFS_Node *Node, int ID, void *Data)
{
	tTCPConnection *c = (tTCPConnection *)Node->ImplPtr;
	// The common ioctls answer for real: an identifier must land only
	// where it can be stored.
	int handled;
	const int rv = ipargs::Common(ID, Data, "TCP Client", 0x100, casIOCtls_Client, &handled);
	if (handled)
		return rv;
	switch (ID) {
	case 4: {
		TCPLock lock;
		if (!Data)
			return c->LocalPort;
		if (c->State != TCP_ST_CLOSED || !CheckMem(Data, sizeof(Uint16)))
			return -1;
		Uint16 port;
		memcpy(&port, Data, sizeof(port));
		if (port < 1024 && Threads_GetUID() != 0)
			return -1;
		if (port != c->LocalPort) {
			if (c->LocalPort != 0xFFFF)
				gaTCP_PortBitmap.Release(c->LocalPort);
			c->LocalPort = port;
			gaTCP_PortBitmap.Take(port);
		}
		return port;
	}
	case 5: {
		TCPLock lock;
		if (!Data)
			return c->RemotePort;
		if (c->State != TCP_ST_CLOSED || !CheckMem(Data, sizeof(Uint16)))
			return -1;
		memcpy(&c->RemotePort, Data, sizeof(Uint16));
		return c->RemotePort;
	}
	case 6: {
		const int size = ipaddr::Size(c->Interface->Type);
		TCPLock lock;
		if (c->State != TCP_ST_CLOSED || size == 0 || !CheckMem(Data, size))
			return -1;
		memcpy(c->RemoteIP, Data, size);
		return 0;
	}
	case 7: {
		tSegment s;
		{
			TCPLock lock;
			if (c->State != TCP_ST_CLOSED || c->RemotePort == 0xFFFF ||
			    ipaddr::Size(c->Interface->Type) == 0) {
				errno = EINVAL;
				return -1;
			}
			if (c->LocalPort == 0xFFFF) {
				const Uint16 p = TCP_GetUnusedPort();
				if (!p) {
					errno = EADDRINUSE;
					return -1;
				}
				c->LocalPort = p;
			}
			TCP_int_StartSend(c);
			// Set before the SYN is made, since TCP_int_SynSegment chooses between SYN and SYN|ACK
			// by the state, and before it is sent, so that a quick answer finds the right state.
			c->State = TCP_ST_SYN_SENT;
			TCP_int_SynSegment(c, s);
		}
		TCP_int_Send(s);
		// The end is fixed once, so a wake-up without a result waits only for the time that
		// remains.
		const tTime end = now() + c->Interface->TimeoutDelay;
		for (;;) {
			tTime left = end - now();
			if (left <= 0)
				break;
			VFS_SelectNode(Node, VFS_WAIT_WRITABLE | VFS_WAIT_ERROR, &left, "TCP_Client_IOCtl");
			TCPLock lock;
			if (c->State != TCP_ST_SYN_SENT && c->State != TCP_ST_SYN_RCVD)
				break;
			if (Threads_GetPendingSignal())
				break;
		}
		TCPLock lock;
		// 0 covers refusal, timeout and a signal alike. After a timeout the connection is still in
		// SYN_SENT and the timer goes on repeating the SYN.
		return c->State == TCP_ST_ESTABLISHED ? 1 : 0;
	}
	case 8: {
		TCPLock lock;
		return (int)TCP_int_Held(c);
	}
	default:
		return 0;
	}
}

// The last close either frees the record or starts an orderly shutdown, in which data already
// written still goes out before the FIN, with no user attached any more.
static void TCP_Client_Close(tVFS_Node *Node)
{
	tTCPConnection *c = (tTCPConnection *)Node->ImplPtr;
	ASSERT(Node->ReferenceCount != 0);
	bool output = false;
	{
		TCPLock lock;
		if (--Node->ReferenceCount > 0)
			return;
		switch (c->State) {
		case TCP_ST_CLOSED:
			Log_Warning("TCP", "Closing connection that was never opened");
			TCP_int_FreeTCB(c);
			return;
		case TCP_ST_ESTABLISHED:
		case TCP_ST_SYN_RCVD:
			c->State = TCP_ST_FIN_WAIT1;
			c->FinQueued = true;
			output = true;
			break;
		case TCP_ST_CLOSE_WAIT:
			c->State = TCP_ST_LAST_ACK;
			c->FinQueued = true;
			output = true;
			break;
		case TCP_ST_SYN_SENT:
		case TCP_ST_FORCE_CLOSE:
		case TCP_ST_FINISHED:
			TCP_int_FreeTCB(c);
			return;
		default:
			// FIN_WAIT, CLOSING, TIME_WAIT, LAST_ACK: the state machine
			// frees it when it is done (every one of them is timed).
			return;
		}
		c->Holds++;
	}
	if (output)
		TCP_int_Output(c);
	TCPLock lock;
	c->Holds--;
	TCP_int_MaybeFree(c, false);
}

// ---- Listeners -----------------------------------------------------------------------------------

static tVFS_Node *TCP_Server_Init(tInterface *Interface)
{
	tTCPListener *srv = (tTCPListener *)calloc(1, sizeof(tTCPListener));
	if (!srv) {
		Log_Warning("TCP", "malloc failed for listener (%i) bytes", (int)sizeof(tTCPListener));
		return NULL;
	}
	srv->Interface = Interface;
	srv->Node.Type = &gTCP_ServerNodeType;
	srv->Node.ImplPtr = srv;
	srv->Node.Flags = VFS_NODE_DIRECTORY;
	srv->Node.Size = (Uint64)-1;
	srv->Node.ReferenceCount = 1;
	srv->Node.NumACLs = 1;
	srv->Node.ACLs = &gVFS_ACL_EveryoneRW;
	TCPLock lock;
	// The listener has no port yet, and TCP_GetPacket passes over it until the ioctl sets one.
	srv->Next = gTCP_Listeners;
	gTCP_Listeners = srv;
	return &srv->Node;
}

static int TCP_Server_IOCtl(tVFS_Node *Node, int ID, void *Data)
{
	tTCPListener *srv = (tTCPListener *)Node->ImplPtr;
	int handled;
	const int rv = ipargs::Common(ID, Data, "TCP Server", 0x100, casIOCtls_Client, &handled);
	if (handled)
		return rv;
	if (ID != 4)
		return 0;
	TCPLock lock;
	if (!Data)
		return srv->Port;
	if (srv->Port || !CheckMem(Data, sizeof(Uint16)))
		return -1;
	Uint16 port;
	memcpy(&port, Data, sizeof(port));
	if (Threads_GetUID() != 0) {
		if (port == 0) {
			port = TCP_GetUnusedPort();
			if (!port)
				return -1;
		} else if (port < 1024) {
			return -1;
		}
	}
	srv->Port = port;
	gaTCP_PortBitmap.Take(port);
	Log_Log("TCP", "Server %p listening on port %i", srv, port);
	return port;
}

// Hands out the oldest waiting connection, or NULL. It adds no reference, so from here on a
// connection that ends before anyone opens it is freed at once.
static tTCPConnection *TCP_int_TakeNew(tTCPListener *Srv) REQUIRES(glTCP)
{
	tTCPConnection *c = Srv->NewConnections;
	if (!c)
		return NULL;
	Srv->NewConnections = c->Next;
	c->Accepted = true;
	Srv->Pending--;
	if (!Srv->NewConnections)
		VFS_MarkAvaliable(&Srv->Node, 0);
	return c;
}

// Reading the directory accepts a connection: the call waits for one, takes it and returns its
// number as the name. Pos is ignored, so each call gives another connection. Opening the name
// fails if the connection has ended and been freed meanwhile.
static int TCP_Server_ReadDir(tVFS_Node *Node, int Pos, char Dest[256])
{
	(void)Pos;
	tTCPListener *srv = (tTCPListener *)Node->ImplPtr;
	{
		// Nothing can arrive on a listener without a port: do not wait.
		TCPLock lock;
		if (srv->Port == 0)
			return -EINVAL;
	}
	Log_Log("TCP", "Thread %i waiting for a connection", Threads_GetTID());
	for (;;) {
		{
			TCPLock lock;
			tTCPConnection *c = TCP_int_TakeNew(srv);
			if (c) {
				snprintf(Dest, 256, "%08X", c->Node.ImplInt);
				Log_Log("TCP", "Thread %i got connection '%s'", Threads_GetTID(), Dest);
				return 0;
			}
		}
		if (!VFS_SelectNode(Node, VFS_WAIT_READABLE, NULL, "TCP_Server_ReadDir"))
			return -EINTR;
	}
}

// An empty name takes the next waiting connection without blocking. Other names find one that is
// already accepted: number 10 is printed as 0000000A and read back as the bytes 0, 0, 0 and 10.
// The reference added here is dropped by TCP_Client_Close.
static tVFS_Node *TCP_Server_FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	(void)Flags;
	tTCPListener *srv = (tTCPListener *)Node->ImplPtr;
	TCPLock lock;
	tTCPConnection *c = NULL;
	if (Name[0] == '\0') {
		c = TCP_int_TakeNew(srv);
	} else {
		if (strlen(Name) != 8)
			return NULL;
		// Exactly eight upper-case hexadecimal digits.
		Uint8 bytes[4];
		for (int i = 0; i < 8; i++)
			if (!isxdigit(Name[i]) || islower(Name[i]))
				return NULL;
		if (UnHex(bytes, 4, Name) != 4)
			return NULL;
		const Uint32 id =
		    (Uint32)bytes[0] << 24 | (Uint32)bytes[1] << 16 | (Uint32)bytes[2] << 8 | bytes[3];
		Log_Debug("TCP", "srv->Connections = %p", srv->Connections);
		Log_Debug("TCP", "srv->NewConnections = %p", srv->NewConnections);
		Log_Debug("TCP", "srv->ConnectionsTail = %p", srv->ConnectionsTail);
		for (tTCPConnection *x = srv->Connections; x; x = x->Next)
			if (x->Node.ImplInt == id && x->Accepted)
				c = x;
	}
	if (!c || c->Dead)
		return NULL;
	c->Node.ReferenceCount++;
	return &c->Node;
}

// On the last close, deals with one connection per round, because each RST is sent with the lock
// released. The listener goes in the final round, when its list is empty.
static void TCP_Server_Close(tVFS_Node *Node)
{
	tTCPListener *srv = (tTCPListener *)Node->ImplPtr;
	tSegment rst;
	for (;;) {
		bool send = false;
		{
			TCPLock lock;
			// The last close brings this to 0. A round that handles a connection raises it to 1
			// again, so the next round gets past this test as well.
			if (--Node->ReferenceCount > 0)
				return;
			// Connections still waiting to be accepted are reset; accepted
			// ones carry on as connections of their own.
			tTCPConnection *c = srv->Connections;
			if (c) {
				srv->Connections = c->Next;
				if (c->Next)
					c->Next->Prev = NULL;
				else
					srv->ConnectionsTail = NULL;
				if (srv->NewConnections == c)
					srv->NewConnections = c->Next;
				c->Next = c->Prev = NULL;
				const bool waiting = !c->Accepted;
				// Without a Server, TCP_int_Unlink treats c as a member of the outbound list,
				// which it joins next. That holds both for those freed below and for those that
				// carry on.
				c->Server = NULL;
				c->Next = gTCP_OutbountCons;
				if (c->Next)
					c->Next->Prev = c;
				gTCP_OutbountCons = c;
				if (waiting) {
					// Built before c is freed. The segment has its own copy of the address and
					// header, so it can be sent later without c.
					TCP_int_Control(c, rst, c->SndNxt, TCP_FLAG_RST | TCP_FLAG_ACK);
					send = true;
					c->State = TCP_ST_FORCE_CLOSE;
					TCP_int_FreeTCB(c);
				} else if (c->Node.ReferenceCount == 0 &&
				           (c->State == TCP_ST_FORCE_CLOSE || c->State == TCP_ST_FINISHED)) {
					TCP_int_FreeTCB(c);
				}
				Node->ReferenceCount++; // the loop takes it again
			} else {
				tTCPListener **pp = &gTCP_Listeners;
				while (*pp && *pp != srv)
					pp = &(*pp)->Next;
				if (*pp)
					*pp = srv->Next;
				if (srv->Port) {
					bool shared = false;
					// Listeners on different interfaces may share a port, so its bit stays set
					// while another one has it.
					for (tTCPListener *l = gTCP_Listeners; l; l = l->Next)
						shared |= l->Port == srv->Port;
					if (!shared)
						gaTCP_PortBitmap.Release(srv->Port);
				}
				free(srv);
				return;
			}
		}
		if (send)
			TCP_int_Send(rst);
	}
}

int TCP_Initialise(void)
{
	// The first dynamic port lies between 0xC000 and 0xC07F, depending on rand.
	giTCP_NextOutPort = (Uint16)(0xC000 + rand() % 128);
	IPStack_AddFile(&gTCP_ServerFile);
	IPStack_AddFile(&gTCP_ClientFile);
	IPv4_RegisterCallback(6, TCP_GetPacket, TCP_IPError);
	IPv6_RegisterCallback(6, TCP_GetPacket);
	return 1;
}

} // extern "C"
