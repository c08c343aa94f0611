/*
 * IPC datagram pipes under /Devices/ipcpipe.
 *
 * A server is made by creating a name in the directory; every client that
 * opens the name gets a channel of its own, queued on the server until the
 * server accepts it by opening "newclient" in its server node. A channel
 * has two endpoints, each a node. A write is one packet of at most 4096
 * bytes, appended to the writer's own queue; a read takes the oldest packet
 * of the peer's queue (a longer packet is cut to the reader's buffer). A
 * queue at 32 KiB is full and its writer blocks.
 *
 * Lifetimes: endpoint and server nodes count their handles; an endpoint is
 * closed when its last handle goes, a server is removed with its last
 * handle. Packets an endpoint wrote stay readable by the peer after it
 * closed; once both ends are closed the channel and whatever is still
 * queued are freed. Server records are never freed (channels and lookups
 * in progress may still point at a removed one).
 *
 * Locks:
 *  - glIPCPipe_ServerList (RW) guards the server list.
 *  - a server's lChannelList (RW) guards its channel list and bRemoved.
 *  - an endpoint's lList (mutex) guards its packet queue.
 *  - glIPCPipe_EndState (short spinlock) makes "close my end, is the peer
 *    still open?" one step, so exactly one closer frees the channel.
 * Order: the server-list lock and a channel-list lock are never held
 * together; no endpoint mutex is taken under a channel-list lock. Blocking
 * happens in VFS_SelectNode with no lock held.
 */
#include <kovra.h>
#include <modules.h>
#include <coredevs.h>
#include <fs_devfs.h>
#include <ipcpipe.h>
#include <mutex.h>
#include <vfs.h>
#include <vfs_static.h>

namespace {

constexpr const char *kAcceptName = "newclient";
constexpr Uint64 kUnknownSize = ~0ull;

tRWLock glIPCPipe_ServerList;
tShortSpinlock glIPCPipe_EndState;
tIPCPipe_Server *gpIPCPipe_FirstServer GUARDED_BY(glIPCPipe_ServerList);
tIPCPipe_Server *gpIPCPipe_LastServer GUARDED_BY(glIPCPipe_ServerList);

} // namespace

extern "C" {

tVFS_NodeType gIPCPipe_RootNodeType = {
	.TypeName = "IPC Pipe - Root",
	.Flags = 0,
	.Reference = nullptr,
	.Close = nullptr,
	.IOCtl = nullptr,
	.Read = nullptr,
	.Write = nullptr,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = IPCPipe_Root_FindDir,
	.ReadDir = IPCPipe_Root_ReadDir,
	.MkNod = IPCPipe_Root_MkNod,
	.Unlink = nullptr,
	.Link = nullptr,
};

tVFS_NodeType gIPCPipe_ServerNodeType = {
	.TypeName = "IPC Pipe - Server",
	.Flags = 0,
	.Reference = IPCPipe_Server_Reference,
	.Close = IPCPipe_Server_Close,
	.IOCtl = nullptr,
	.Read = nullptr,
	.Write = nullptr,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = IPCPipe_Server_FindDir,
	.ReadDir = IPCPipe_Server_ReadDir,
	.MkNod = nullptr,
	.Unlink = nullptr,
	.Link = nullptr,
};

tVFS_NodeType gIPCPipe_ChannelNodeType = {
	.TypeName = "IPC Pipe - Channel",
	.Flags = VFS_TYPE_STREAM,
	.Reference = IPCPipe_Client_Reference,
	.Close = IPCPipe_Client_Close,
	.IOCtl = nullptr,
	.Read = IPCPipe_Client_Read,
	.Write = IPCPipe_Client_Write,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = nullptr,
	.ReadDir = nullptr,
	.MkNod = nullptr,
	.Unlink = nullptr,
	.Link = nullptr,
};

// No ACL entries: only the superuser passes the access checks on the root,
// the servers and the channels.
constinit tDevFS_Driver gIPCPipe_DevFSInfo = {
	.Next = nullptr,
	.Name = "ipcpipe",
	.RootNode = VFS_STATIC_NODE_EX(&gIPCPipe_RootNodeType, 0, nullptr, kUnknownSize, VFS_NODE_DIRECTORY, 0,
				       nullptr, 0),
};

} // extern "C"

namespace {

// Whether the caller would pass the access check on a node of this driver
// (none carries ACL entries). Lookups that connect or accept a channel ask
// first, so a refused open leaves no half-made channel behind.
bool CallerMayOpen()
{
	tVFS_Node probe{};
	return VFS_CheckACL(&probe, 0);
}

void InitEndpoint(tIPCPipe_Endpoint *EP, tIPCPipe_Channel *Channel, int References)
{
	tVFS_Node &node = EP->Node;
	node.Type = &gIPCPipe_ChannelNodeType;
	node.ImplPtr = Channel;
	node.ReferenceCount = References;
	node.Size = kUnknownSize;
	node.ATime = node.MTime = node.CTime = now();
}

void FreePackets(tIPCPipe_Packet *Packet)
{
	while (Packet) {
		tIPCPipe_Packet *next = Packet->Next;
		free(Packet);
		Packet = next;
	}
}

// Takes the whole queue of an endpoint.
tIPCPipe_Packet *DetachQueue(tIPCPipe_Endpoint *EP)
{
	MutexGuard guard(&EP->lList);
	tIPCPipe_Packet *head = EP->OutHead;
	EP->OutHead = EP->OutTail = nullptr;
	EP->ByteCount = 0;
	return head;
}

// Both ends are closed and the channel is on no list.
void FreeChannel(tIPCPipe_Channel *Channel)
{
	FreePackets(DetachQueue(&Channel->ServerEP));
	FreePackets(DetachQueue(&Channel->ClientEP));
	VFS_CleanupNode(&Channel->ServerEP.Node);
	VFS_CleanupNode(&Channel->ClientEP.Node);
	free(Channel);
}

void UnlinkChannel(tIPCPipe_Server *Server, tIPCPipe_Channel *Channel) REQUIRES(Server->lChannelList)
{
	if (Server->FirstUnseenClient == Channel)
		Server->FirstUnseenClient = Channel->Next;
	if (Channel->Prev)
		Channel->Prev->Next = Channel->Next;
	else
		Server->FirstClient = Channel->Next;
	if (Channel->Next)
		Channel->Next->Prev = Channel->Prev;
	else
		Server->LastClient = Channel->Prev;
	Channel->Next = Channel->Prev = nullptr;
	VFS_MarkAvaliable(&Server->ServerNode, Server->FirstUnseenClient != nullptr);
}

// One more reference on an endpoint for the length of a call, so that a
// close by another thread while this one sleeps cannot free the channel
// under it; the last release may close the end.
class [[nodiscard]] EndpointHold {
      public:
	explicit EndpointHold(tVFS_Node *Node) : m_Node(Node) { IPCPipe_Client_Reference(Node); }
	~EndpointHold() { IPCPipe_Client_Close(m_Node); }
	EndpointHold(const EndpointHold &) = delete;
	EndpointHold &operator=(const EndpointHold &) = delete;

      private:
	tVFS_Node *m_Node;
};

// The time-out of the readiness wait: poll for a non-blocking call.
tTime *WaitTimeout(Uint Flags, tTime *Zero)
{
	*Zero = 0;
	return (Flags & VFS_IO_NONBLOCK) ? Zero : nullptr;
}

} // namespace

// Built-in module "IPCPipe" v1.0, no dependencies.
MODULE_DEFINE(0, 0x0100, IPCPipe, IPCPipe_Install, NULL);

extern "C" int IPCPipe_Install(char **Arguments)
{
	UNUSED(Arguments);
	DevFS_AddDevice(&gIPCPipe_DevFSInfo);
	return 0;
}

// ---- Root directory ----------------------------------------------------------

extern "C" tVFS_Node *IPCPipe_Root_MkNod(tVFS_Node *Node, const char *Name, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Flags);
	if (!Name || !Name[0])
		return nullptr;
	const size_t len = strlen(Name);

	WriteLockGuard guard(&glIPCPipe_ServerList);
	for (tIPCPipe_Server *srv = gpIPCPipe_FirstServer; srv; srv = srv->Next) {
		if (strcmp(srv->Name, Name) == 0) {
			errno = EEXIST;
			return nullptr;
		}
	}

	tIPCPipe_Server *srv = (tIPCPipe_Server *)calloc(1, sizeof(tIPCPipe_Server) + len + 1);
	if (!srv) {
		errno = ENOMEM;
		return nullptr;
	}
	char *name = (char *)(srv + 1);
	memcpy(name, Name, len + 1);
	srv->Name = name;
	srv->MaxBlockSize = IPCPIPE_MAX_BLOCK_SIZE;
	srv->QueueByteLimit = IPCPIPE_QUEUE_BYTE_LIMIT;

	tVFS_Node &node = srv->ServerNode;
	node.Type = &gIPCPipe_ServerNodeType;
	node.Flags = VFS_NODE_DIRECTORY;
	node.ImplPtr = srv;
	node.ReferenceCount = 1;
	node.ATime = node.MTime = node.CTime = now();

	srv->Prev = gpIPCPipe_LastServer;
	if (gpIPCPipe_LastServer)
		gpIPCPipe_LastServer->Next = srv;
	else
		gpIPCPipe_FirstServer = srv;
	gpIPCPipe_LastServer = srv;
	return &node;
}

extern "C" tVFS_Node *IPCPipe_Root_FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Flags);
	if (!Name)
		return nullptr;

	tIPCPipe_Server *srv = nullptr;
	{
		ReadLockGuard guard(&glIPCPipe_ServerList);
		for (tIPCPipe_Server *s = gpIPCPipe_FirstServer; s && !srv; s = s->Next) {
			if (strcmp(s->Name, Name) == 0)
				srv = s;
		}
	}
	if (!srv)
		return nullptr;
	if (!CallerMayOpen()) {
		errno = EACCES;
		return nullptr;
	}

	tIPCPipe_Channel *chan = (tIPCPipe_Channel *)calloc(1, sizeof(tIPCPipe_Channel));
	if (!chan) {
		errno = ENOMEM;
		return nullptr;
	}
	chan->Server = srv;
	InitEndpoint(&chan->ServerEP, chan, 0); // referenced once accepted
	InitEndpoint(&chan->ClientEP, chan, 1); // the caller's

	bool connected = false;
	{
		WriteLockGuard guard(&srv->lChannelList);
		// The server may have gone while the channel was allocated.
		if (!srv->bRemoved) {
			chan->Prev = srv->LastClient;
			if (srv->LastClient)
				srv->LastClient->Next = chan;
			else
				srv->FirstClient = chan;
			srv->LastClient = chan;
			if (!srv->FirstUnseenClient)
				srv->FirstUnseenClient = chan;
			VFS_MarkAvaliable(&srv->ServerNode, 1);
			connected = true;
		}
	}
	if (!connected) {
		free(chan);
		errno = ENOENT;
		return nullptr;
	}
	return &chan->ClientEP.Node;
}

extern "C" int IPCPipe_Root_ReadDir(tVFS_Node *Node, int Pos, char Dest[256])
{
	UNUSED(Node);
	if (Pos < 0)
		return -1;
	ReadLockGuard guard(&glIPCPipe_ServerList);
	tIPCPipe_Server *srv = gpIPCPipe_FirstServer;
	for (; srv && Pos > 0; Pos--)
		srv = srv->Next;
	if (!srv)
		return -1;
	strncpy(Dest, srv->Name, 255);
	Dest[255] = '\0';
	return 0;
}

// ---- Server nodes ------------------------------------------------------------

extern "C" tVFS_Node *IPCPipe_Server_FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	UNUSED(Flags);
	tIPCPipe_Server *srv = (tIPCPipe_Server *)Node->ImplPtr;
	if (!srv || !Name || strcmp(Name, kAcceptName) != 0)
		return nullptr;
	if (!CallerMayOpen()) {
		errno = EACCES;
		return nullptr;
	}

	// Until a channel waits (or a signal ends the wait).
	VFS_SelectNode(Node, VFS_WAIT_READABLE, nullptr, "IPCPipe_Server_FindDir");

	WriteLockGuard guard(&srv->lChannelList);
	tIPCPipe_Channel *chan = srv->bRemoved ? nullptr : srv->FirstUnseenClient;
	if (!chan) {
		VFS_MarkAvaliable(Node, 0);
		return nullptr;
	}
	srv->FirstUnseenClient = chan->Next;
	VFS_MarkAvaliable(Node, chan->Next != nullptr);
	chan->ServerEP.Node.ReferenceCount = 1; // the accepter's
	return &chan->ServerEP.Node;
}

extern "C" int IPCPipe_Server_ReadDir(tVFS_Node *Node, int Pos, char Dest[256])
{
	UNUSED(Node);
	UNUSED(Pos);
	UNUSED(Dest);
	return -1;
}

extern "C" void IPCPipe_Server_Reference(tVFS_Node *Node) { Node->ReferenceCount++; }

extern "C" void IPCPipe_Server_Close(tVFS_Node *Node)
{
	tIPCPipe_Server *srv = (tIPCPipe_Server *)Node->ImplPtr;
	if (!srv)
		return;
	if (Node->ReferenceCount > 1) {
		Node->ReferenceCount--;
		return;
	}
	Node->ReferenceCount = 0;

	// Every channel loses its server; those never accepted lose their
	// server end too, and the ones whose client is gone as well are freed.
	tIPCPipe_Channel *dead = nullptr;
	{
		WriteLockGuard guard(&srv->lChannelList);
		if (srv->bRemoved)
			return;
		srv->bRemoved = true;
		bool unaccepted = false;
		tIPCPipe_Channel *next;
		for (tIPCPipe_Channel *chan = srv->FirstClient; chan; chan = next) {
			next = chan->Next;
			unaccepted |= chan == srv->FirstUnseenClient;
			chan->Server = nullptr;
			chan->Next = chan->Prev = nullptr;
			bool bothClosed = false;
			if (unaccepted) {
				ShortLockGuard state(&glIPCPipe_EndState);
				chan->ServerEP.Node.ImplPtr = nullptr;
				bothClosed = chan->ClientEP.Node.ImplPtr == nullptr;
			}
			// Wakes endpoints blocked on the channel: they fail now.
			VFS_MarkError(&chan->ServerEP.Node, 1);
			VFS_MarkError(&chan->ClientEP.Node, 1);
			if (bothClosed) {
				chan->Next = dead;
				dead = chan;
			}
		}
		srv->FirstClient = srv->LastClient = srv->FirstUnseenClient = nullptr;
	}
	{
		WriteLockGuard guard(&glIPCPipe_ServerList);
		if (srv->Prev)
			srv->Prev->Next = srv->Next;
		else
			gpIPCPipe_FirstServer = srv->Next;
		if (srv->Next)
			srv->Next->Prev = srv->Prev;
		else
			gpIPCPipe_LastServer = srv->Prev;
		srv->Next = srv->Prev = nullptr;
	}
	while (dead) {
		tIPCPipe_Channel *next = dead->Next;
		FreeChannel(dead);
		dead = next;
	}
}

// ---- Endpoints ---------------------------------------------------------------

extern "C" tIPCPipe_Channel *IPCPipe_int_GetEPs(tVFS_Node *Node, tIPCPipe_Endpoint **lep, tIPCPipe_Endpoint **rep)
{
	tIPCPipe_Channel *chan = (tIPCPipe_Channel *)Node->ImplPtr;
	if (!chan)
		return nullptr;
	const bool server = Node == &chan->ServerEP.Node;
	*lep = server ? &chan->ServerEP : &chan->ClientEP;
	*rep = server ? &chan->ClientEP : &chan->ServerEP;
	return chan;
}

extern "C" void IPCPipe_Client_Reference(tVFS_Node *Node)
{
	if (Node->ImplPtr)
		Node->ReferenceCount++;
}

extern "C" void IPCPipe_Client_Close(tVFS_Node *Node)
{
	tIPCPipe_Endpoint *lep, *rep;
	tIPCPipe_Channel *chan = IPCPipe_int_GetEPs(Node, &lep, &rep);
	if (!chan) {
		Log_Warning("IPCPipe", "Endpoint %p double-closed", Node);
		return;
	}
	if (Node->ReferenceCount > 1) {
		Node->ReferenceCount--;
		return;
	}
	Node->ReferenceCount = 0;

	// What the peer wrote to this end will never be read. What this end
	// wrote stays queued for the peer.
	tIPCPipe_Packet *unread = DetachQueue(rep);
	VFS_MarkFull(&rep->Node, 0);
	VFS_MarkError(&rep->Node, 1);

	bool peerOpen;
	{
		ShortLockGuard state(&glIPCPipe_EndState);
		Node->ImplPtr = nullptr;
		peerOpen = rep->Node.ImplPtr != nullptr;
	}
	FreePackets(unread);
	// From here the peer may close and free the channel at any time.
	if (peerOpen)
		return;

	// The last end: take the channel off its server's list and free it.
	tIPCPipe_Server *srv = chan->Server;
	if (srv) {
		WriteLockGuard guard(&srv->lChannelList);
		// A server removed meanwhile has detached its channels already.
		if (chan->Server == srv)
			UnlinkChannel(srv, chan);
	}
	FreeChannel(chan);
}

extern "C" size_t IPCPipe_Client_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Src, Uint Flags)
{
	UNUSED(Offset);
	tIPCPipe_Endpoint *lep, *rep;
	tIPCPipe_Channel *chan = IPCPipe_int_GetEPs(Node, &lep, &rep);
	tIPCPipe_Server *srv = chan ? chan->Server : nullptr;
	if (!srv)
		return VFS_IO_ERROR;
	if (Length > srv->MaxBlockSize) {
		errno = EINVAL;
		return VFS_IO_ERROR;
	}
	EndpointHold hold(Node);
	// Nobody would ever read it.
	if (!rep->Node.ImplPtr) {
		errno = EIO;
		return VFS_IO_ERROR;
	}

	tTime zero;
	if (!VFS_SelectNode(Node, VFS_WAIT_WRITABLE | VFS_WAIT_ERROR, WaitTimeout(Flags, &zero), "IPCPipe_Client_Write")) {
		errno = (Flags & VFS_IO_NONBLOCK) ? EWOULDBLOCK : EINTR;
		return VFS_IO_ERROR;
	}
	if (!chan->Server)
		return VFS_IO_ERROR;
	if (!rep->Node.ImplPtr) {
		errno = EIO;
		return VFS_IO_ERROR;
	}

	tIPCPipe_Packet *pkt = (tIPCPipe_Packet *)malloc(sizeof(tIPCPipe_Packet) + Length);
	if (!pkt) {
		errno = ENOMEM;
		return VFS_IO_ERROR;
	}
	pkt->Next = nullptr;
	pkt->Length = Length;
	pkt->Offset = 0;
	pkt->Data = pkt + 1;
	memcpy(pkt->Data, Src, Length);

	{
		MutexGuard guard(&lep->lList);
		if (!Node->ImplPtr) {
			free(pkt);
			return VFS_IO_ERROR;
		}
		if (lep->OutTail)
			lep->OutTail->Next = pkt;
		else
			lep->OutHead = pkt;
		lep->OutTail = pkt;
		lep->ByteCount += Length;
		if (lep->ByteCount >= srv->QueueByteLimit)
			VFS_MarkFull(Node, 1);
	}
	VFS_MarkAvaliable(&rep->Node, 1);
	return Length;
}

extern "C" size_t IPCPipe_Client_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Dest, Uint Flags)
{
	UNUSED(Offset);
	tIPCPipe_Endpoint *lep, *rep;
	tIPCPipe_Channel *chan = IPCPipe_int_GetEPs(Node, &lep, &rep);
	tIPCPipe_Server *srv = chan ? chan->Server : nullptr;
	if (!srv)
		return VFS_IO_ERROR;
	EndpointHold hold(Node);

	tTime zero;
	if (!VFS_SelectNode(Node, VFS_WAIT_READABLE | VFS_WAIT_ERROR, WaitTimeout(Flags, &zero), "IPCPipe_Client_Read")) {
		errno = (Flags & VFS_IO_NONBLOCK) ? EWOULDBLOCK : EINTR;
		return VFS_IO_ERROR;
	}
	if (!chan->Server)
		return VFS_IO_ERROR;

	tIPCPipe_Packet *pkt;
	{
		MutexGuard guard(&rep->lList);
		pkt = rep->OutHead;
		if (pkt) {
			rep->OutHead = pkt->Next;
			if (!rep->OutHead)
				rep->OutTail = nullptr;
			rep->ByteCount -= pkt->Length;
		}
		VFS_MarkAvaliable(Node, rep->OutHead != nullptr);
		// Wakes a writer blocked on a full queue.
		VFS_MarkFull(&rep->Node, rep->ByteCount >= srv->QueueByteLimit);
	}

	if (!pkt) {
		// The peer is gone and everything it wrote has been read.
		if (!rep->Node.ImplPtr)
			return VFS_IO_ERROR;
		Log_Warning("IPCPipe", "No packet ready but select returned");
		return 0;
	}
	const size_t count = Length < pkt->Length ? Length : pkt->Length;
	memcpy(Dest, pkt->Data, count);
	free(pkt);
	return count;
}
