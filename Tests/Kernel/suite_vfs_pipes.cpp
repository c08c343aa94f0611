/*
 * FIFOs and IPC datagram pipes in the running kernel: readers and writers
 * on worker threads, blocking and non-blocking handles, the ring's wrap,
 * queue limits, select with and without a time-out (margins for emulated
 * time), lifetimes across duplicated and closed handles, and lookups that
 * must not connect for a caller the access check would refuse.
 */
#include "ktest.h"
#include "ktest_vfsdev.h"
#include <fifo.h>
#include <ipcpipe.h>

namespace {

using kdev::Blocked;
using kdev::Job;
using kdev::NodeOf;

constexpr Uint kRW = VFS_OPEN_READ | VFS_OPEN_WRITE;

Uint8 gaPattern[8192];
Uint8 gaIn[8192];

void FillPattern()
{
	for (size_t i = 0; i < sizeof gaPattern; i++)
		gaPattern[i] = (Uint8)(i * 13 + i / 251);
}

// Looks at queue and list state the driver guards with its locks; the
// suite reads it only while nothing else runs.
size_t Queued(tIPCPipe_Endpoint *EP) NO_THREAD_SAFETY_ANALYSIS { return EP->ByteCount; }
tIPCPipe_Channel *LastClient(tIPCPipe_Server *Server) NO_THREAD_SAFETY_ANALYSIS { return Server->LastClient; }

int Index(int FD) { return FD & ~VFS_KERNEL_FLAG; }

// A second handle on the node of FD that does not block.
int NonBlocking(int FD)
{
	const int nb = VFS_DuplicateFD(FD, -1);
	if (nb >= 0)
		VFS_SetFDFlags(nb, VFS_OPEN_NONBLOCK, VFS_OPEN_NONBLOCK);
	return nb;
}

// One VFS_Select on a single kernel handle: Kind 0 read set, 1 write set.
int SelectOne(int FD, int Kind, tTime *Timeout, bool *Kept, tTime *Took)
{
	fd_set set;
	FD_ZERO(&set);
	FD_SET(Index(FD), &set);
	const tTime start = now();
	const int rv = VFS_Select(Index(FD) + 1, Kind == 0 ? &set : nullptr, Kind == 1 ? &set : nullptr, nullptr,
				  Timeout, 0, 1);
	*Took = now() - start;
	*Kept = FD_ISSET(Index(FD), &set);
	return rv;
}

// Accepts one channel on a server handle from a worker.
struct Accept {
	int Server;
	volatile int FD = -1;
	volatile bool Done = false;
};

void AcceptJob(void *Arg)
{
	Accept *a = (Accept *)Arg;
	a->FD = VFS_OpenChild(a->Server, "newclient", kRW);
	a->Done = true;
}

} // namespace

KTEST_SUITE(vfs_fifo)
{
	KCHECK(kdev::EnsureDevices());
	FillPattern();

	const char *const only[] = {"anon"};
	{
		const int dir = VFS_Open("/Devices/fifo", VFS_OPEN_READ);
		char name[256];
		KCHECK_EQ(VFS_ReadDir(dir, name), 1);
		KCHECK(strcmp(name, only[0]) == 0);
		KCHECK_EQ(VFS_ReadDir(dir, name), 0);
		VFS_Close(dir);
	}
	KCHECK(VFS_Open("/Devices/fifo/named", kRW) < 0);
	KCHECK_EQ(VFS_MkNod("/Devices/fifo/named", 0), -1);

	// ---- Two opens, two pipes ---------------------------------------------------------------
	const int a = VFS_Open("/Devices/fifo/anon", kRW);
	const int b = VFS_Open("/Devices/fifo/anon", kRW);
	KCHECK(a >= 0 && b >= 0);
	KCHECK(NodeOf(a) != NodeOf(b));
	tVFS_Node *na = NodeOf(a);
	tPipe *pa = (tPipe *)na->ImplPtr;
	KCHECK_EQ(pa->BufSize, 2048);
	KCHECK_EQ(na->ReferenceCount, 1);
	KCHECK_EQ(VFS_Write(a, 3, "abc"), 3);
	const int nbb = NonBlocking(b);
	KCHECK_EQ(VFS_Read(nbb, 8, gaIn), 0); // the other pipe is empty
	VFS_Close(nbb);
	VFS_Close(b);

	// ---- Non-blocking: 2047 bytes fit, then the ring is full ---------------------------------
	const int nba = NonBlocking(a);
	KCHECK_EQ(VFS_Read(nba, 3, gaIn), 3);
	KCHECK_EQ(VFS_Read(nba, 3, gaIn), 0);
	KCHECK_EQ(na->DataAvaliable, 0);
	KCHECK_EQ(VFS_Write(nba, 3000, gaPattern), 2047);
	KCHECK(pa->WritePos < pa->ReadPos); // from 3 round the end to 2
	KCHECK_EQ(na->BufferFull, 1);
	KCHECK_EQ(na->DataAvaliable, 1);
	KCHECK_EQ(VFS_Write(nba, 10, gaPattern), 0);

	// Select with no time-out to spend: readable, not writable.
	tTime zero = 0, took;
	bool kept;
	KCHECK_EQ(SelectOne(a, 0, &zero, &kept, &took), 1);
	KCHECK(kept);
	KCHECK_EQ(SelectOne(a, 1, &zero, &kept, &took), 0);
	KCHECK(!kept);

	// Reads in order; the second crosses the end of the ring.
	KCHECK_EQ(VFS_Read(nba, 1000, gaIn), 1000);
	KCHECK(memcmp(gaIn, gaPattern, 1000) == 0);
	KCHECK_EQ(na->BufferFull, 0);
	KCHECK_EQ(VFS_Read(nba, 4000, gaIn), 1047);
	KCHECK(memcmp(gaIn, gaPattern + 1000, 1047) == 0);
	KCHECK_EQ(na->DataAvaliable, 0);
	KCHECK_EQ(VFS_Write(nba, 1500, gaPattern + 7), 1500);
	memset(gaIn, 0, 1500);
	KCHECK_EQ(VFS_Read(nba, 1500, gaIn), 1500);
	KCHECK(memcmp(gaIn, gaPattern + 7, 1500) == 0);

	// ---- Blocking writer: 2047 bytes, then it sleeps until a reader takes some ---------------
	{
		Job w{.FD = a, .Length = 3000, .Src = gaPattern, .Dest = nullptr, .DelayMs = 0};
		ksy::Worker worker(kdev::WriteJob, &w);
		KCHECK(Blocked(worker));
		KCHECK(!w.Done);
		KCHECK_EQ(na->BufferFull, 1);
		KCHECK_EQ(VFS_Read(nba, 4000, gaIn), 2047);
		KCHECK(worker.Join());
		KCHECK_EQ(w.Result, 3000);
		KCHECK_EQ(VFS_Read(nba, 4000, gaIn + 2047), 953);
		KCHECK(memcmp(gaIn, gaPattern, 3000) == 0);
	}

	// ---- Blocking reader: sleeps on the empty ring until a writer writes ----------------------
	{
		Job r{.FD = a, .Length = 64, .Src = nullptr, .Dest = gaIn, .DelayMs = 0};
		ksy::Worker worker(kdev::ReadJob, &r);
		KCHECK(Blocked(worker));
		KCHECK(!r.Done);
		KCHECK_EQ(VFS_Write(a, 5, "hello"), 5);
		KCHECK(worker.Join());
		KCHECK_EQ(r.Result, 5);
		KCHECK(memcmp(gaIn, "hello", 5) == 0);
	}

	// ---- Select: a time-out that runs out, and a wake-up by a writer --------------------------
	tTime wait = 150;
	KCHECK_EQ(SelectOne(a, 0, &wait, &kept, &took), 0);
	KCHECK(!kept);
	KCHECK(took >= 150 && took < 150 + 2000);
	{
		Job w{.FD = a, .Length = 4, .Src = "ping", .Dest = nullptr, .DelayMs = 50};
		ksy::Worker worker(kdev::WriteJob, &w);
		KCHECK_EQ(SelectOne(a, 0, nullptr, &kept, &took), 1);
		KCHECK(kept);
		KCHECK(worker.Join());
		KCHECK_EQ(VFS_Read(nba, 8, gaIn), 4);
	}
	{
		// A bounded wait ended by the writer, well before its time-out.
		Job w{.FD = a, .Length = 4, .Src = "pong", .Dest = nullptr, .DelayMs = 50};
		ksy::Worker worker(kdev::WriteJob, &w);
		wait = 5000;
		KCHECK_EQ(SelectOne(a, 0, &wait, &kept, &took), 1);
		KCHECK(took < 4000);
		KCHECK(worker.Join());
		KCHECK_EQ(VFS_Read(nba, 8, gaIn), 4);
		KCHECK(memcmp(gaIn, "pong", 4) == 0);
	}
	// A full ring is writable again once a reader takes some.
	KCHECK_EQ(VFS_Write(nba, 3000, gaPattern), 2047);
	{
		Job r{.FD = nba, .Length = 100, .Src = nullptr, .Dest = gaIn, .DelayMs = 50};
		ksy::Worker worker(kdev::ReadJob, &r);
		KCHECK_EQ(SelectOne(a, 1, nullptr, &kept, &took), 1);
		KCHECK(kept);
		KCHECK(worker.Join());
		KCHECK_EQ(r.Result, 100);
	}
	KCHECK_EQ(VFS_Read(nba, 4000, gaIn), 1947);

	// ---- Lifetimes ------------------------------------------------------------------------------
	// A duplicate keeps the pipe; the last close frees it.
	VFS_Close(nba);
	KCHECK_EQ(na->ReferenceCount, 1);
	const int dup = VFS_DuplicateFD(a, -1);
	KCHECK_EQ(na->ReferenceCount, 2);
	VFS_Close(a);
	KCHECK(ksy::HeapBlockUsed(pa));
	KCHECK_EQ(VFS_Write(dup, 2, "ok"), 2);
	VFS_Close(dup);
	KCHECK(!ksy::HeapBlockUsed(pa));

	// Its only handle closed while a reader sleeps in it: the pipe lives
	// until that read returns.
	const int lone = VFS_Open("/Devices/fifo/anon", kRW);
	tVFS_Node *nl = NodeOf(lone);
	tPipe *pl = (tPipe *)nl->ImplPtr;
	{
		Job r{.FD = lone, .Length = 16, .Src = nullptr, .Dest = gaIn, .DelayMs = 0};
		ksy::Worker worker(kdev::ReadJob, &r);
		KCHECK(Blocked(worker));
		VFS_Close(lone);
		KCHECK(ksy::HeapBlockUsed(pl));
		KCHECK(nl->ReferenceCount > 0);
		KCHECK_EQ(FIFO_Write(nl, 0, 3, "end", 0), 3);
		KCHECK(worker.Join());
		KCHECK_EQ(r.Result, 3);
		KCHECK(memcmp(gaIn, "end", 3) == 0);
	}
	KCHECK(!ksy::HeapBlockUsed(pl));

	// Lookups that are no pipe.
	KCHECK(FIFO_FindDir(&gFIFO_DriverInfo.RootNode, nullptr, 0) == nullptr);
	KCHECK(FIFO_FindDir(&gFIFO_DriverInfo.RootNode, "", 0) == nullptr);
}

KTEST_SUITE(vfs_ipcpipe)
{
	KCHECK(kdev::EnsureDevices());
	FillPattern();
	tTime zero = 0, took;
	bool kept;

	// ---- Servers ----------------------------------------------------------------------------------
	const int srv = VFS_Open("/Devices/ipcpipe/ksrv", VFS_OPEN_CREATE | kRW);
	KCHECK(srv >= 0);
	const int srv2 = VFS_Open("/Devices/ipcpipe/ksrv-with-a-longer-name", VFS_OPEN_CREATE | kRW);
	KCHECK(srv2 >= 0);
	KCHECK_EQ(VFS_MkNod("/Devices/ipcpipe/ksrv", 0), -1); // the name exists
	{
		const int dir = VFS_Open("/Devices/ipcpipe", VFS_OPEN_READ);
		char name[256];
		bool one = false, two = false;
		while (VFS_ReadDir(dir, name) == 1) {
			one |= strcmp(name, "ksrv") == 0;
			two |= strcmp(name, "ksrv-with-a-longer-name") == 0;
		}
		KCHECK(one && two);
		VFS_Close(dir);
	}
	KCHECK(VFS_Open("/Devices/ipcpipe/nosuch", kRW) < 0);
	tVFS_Node *srvNode = NodeOf(srv);
	tIPCPipe_Server *server = (tIPCPipe_Server *)srvNode->ImplPtr;

	// ---- Accepting before any client blocks until one connects ----------------------------------
	int s1, c1;
	{
		Accept acc{.Server = srv};
		ksy::Worker worker(AcceptJob, &acc);
		KCHECK(Blocked(worker));
		KCHECK(!acc.Done);
		c1 = VFS_Open("/Devices/ipcpipe/ksrv", kRW);
		KCHECK(c1 >= 0);
		KCHECK(worker.Join());
		s1 = acc.FD;
		KCHECK(s1 >= 0);
	}
	KCHECK_EQ(srvNode->DataAvaliable, 0);

	// ---- Channels are accepted in connection order -------------------------------------------------
	const int c2 = VFS_Open("/Devices/ipcpipe/ksrv", kRW);
	const int c3 = VFS_Open("/Devices/ipcpipe/ksrv", kRW);
	KCHECK(c2 >= 0 && c3 >= 0);
	KCHECK_EQ(srvNode->DataAvaliable, 1);
	KCHECK_EQ(VFS_Write(c2, 3, "two"), 3);
	KCHECK_EQ(VFS_Write(c3, 5, "three"), 5);
	const int s2 = VFS_OpenChild(srv, "newclient", kRW);
	KCHECK_EQ(srvNode->DataAvaliable, 1);
	const int s3 = VFS_OpenChild(srv, "newclient", kRW);
	KCHECK_EQ(srvNode->DataAvaliable, 0);
	KCHECK(s2 >= 0 && s3 >= 0);
	KCHECK_EQ(VFS_Read(s2, 64, gaIn), 3);
	KCHECK(memcmp(gaIn, "two", 3) == 0);
	KCHECK_EQ(VFS_Read(s3, 64, gaIn), 5);
	KCHECK(memcmp(gaIn, "three", 5) == 0);
	KCHECK(VFS_OpenChild(srv, "other", kRW) < 0);

	// ---- Packets ---------------------------------------------------------------------------------
	const int ns1 = NonBlocking(s1);
	const int nc1 = NonBlocking(c1);
	errno = 0;
	KCHECK_EQ(VFS_Write(c1, 4097, gaPattern), (size_t)-1); // too big: an error, nothing queued
	KCHECK_EQ(errno, EINVAL);
	errno = 0;
	KCHECK_EQ(VFS_Read(ns1, sizeof gaIn, gaIn), (size_t)-1);
	KCHECK_EQ(errno, EWOULDBLOCK);
	KCHECK_EQ(VFS_Write(c1, 4096, gaPattern), 4096);
	KCHECK_EQ(VFS_Read(s1, sizeof gaIn, gaIn), 4096);
	KCHECK(memcmp(gaIn, gaPattern, 4096) == 0);
	// A long packet into a short buffer: the rest is dropped, not the next.
	KCHECK_EQ(VFS_Write(c1, 100, gaPattern + 1), 100);
	KCHECK_EQ(VFS_Write(c1, 4, "next"), 4);
	KCHECK_EQ(VFS_Read(s1, 10, gaIn), 10);
	KCHECK(memcmp(gaIn, gaPattern + 1, 10) == 0);
	KCHECK_EQ(VFS_Read(s1, 64, gaIn), 4);
	KCHECK(memcmp(gaIn, "next", 4) == 0);
	// Both ways.
	KCHECK_EQ(VFS_Write(s1, 5, "reply"), 5);
	KCHECK_EQ(VFS_Read(c1, 64, gaIn), 5);
	KCHECK(memcmp(gaIn, "reply", 5) == 0);

	// ---- 32 KiB queued unread: the writer waits ------------------------------------------------------
	for (int i = 0; i < 8; i++)
		KCHECK_EQ(VFS_Write(nc1, 4096, gaPattern + i), 4096);
	errno = 0;
	KCHECK_EQ(VFS_Write(nc1, 1, "x"), (size_t)-1);
	KCHECK_EQ(errno, EWOULDBLOCK);
	KCHECK_EQ(SelectOne(c1, 1, &zero, &kept, &took), 0);
	{
		Job w{.FD = c1, .Length = 7, .Src = "blocked", .Dest = nullptr, .DelayMs = 0};
		ksy::Worker worker(kdev::WriteJob, &w);
		KCHECK(Blocked(worker));
		KCHECK_EQ(VFS_Read(s1, sizeof gaIn, gaIn), 4096);
		KCHECK(memcmp(gaIn, gaPattern, 4096) == 0);
		KCHECK(worker.Join());
		KCHECK_EQ(w.Result, 7);
	}
	for (int i = 1; i < 8; i++) {
		KCHECK_EQ(VFS_Read(s1, sizeof gaIn, gaIn), 4096);
		KCHECK(memcmp(gaIn, gaPattern + i, 4096) == 0);
	}
	KCHECK_EQ(VFS_Read(s1, sizeof gaIn, gaIn), 7);
	KCHECK_EQ(SelectOne(c1, 1, &zero, &kept, &took), 1);

	// ---- Select on an endpoint ----------------------------------------------------------------------
	KCHECK_EQ(SelectOne(s1, 0, &zero, &kept, &took), 0);
	tTime wait = 150;
	KCHECK_EQ(SelectOne(s1, 0, &wait, &kept, &took), 0);
	KCHECK(took >= 150 && took < 150 + 2000);
	{
		Job w{.FD = c1, .Length = 4, .Src = "wake", .Dest = nullptr, .DelayMs = 50};
		ksy::Worker worker(kdev::WriteJob, &w);
		KCHECK_EQ(SelectOne(s1, 0, nullptr, &kept, &took), 1);
		KCHECK(kept);
		KCHECK(worker.Join());
	}
	{
		Job w{.FD = c1, .Length = 4, .Src = "soon", .Dest = nullptr, .DelayMs = 50};
		ksy::Worker worker(kdev::WriteJob, &w);
		wait = 5000;
		KCHECK_EQ(SelectOne(s1, 0, &wait, &kept, &took), 1);
		KCHECK(took < 4000);
		KCHECK(worker.Join());
	}
	KCHECK_EQ(VFS_Read(s1, 64, gaIn), 4);
	KCHECK_EQ(VFS_Read(s1, 64, gaIn), 4);
	KCHECK(memcmp(gaIn, "soon", 4) == 0);

	// ---- Handles on one endpoint are counted -------------------------------------------------------
	VFS_Close(nc1);
	const int d1 = VFS_DuplicateFD(c1, -1);
	VFS_Close(d1);
	KCHECK_EQ(VFS_Write(c1, 5, "alive"), 5);
	KCHECK_EQ(VFS_Read(s1, 64, gaIn), 5);
	KCHECK(memcmp(gaIn, "alive", 5) == 0);

	// ---- Closing ---------------------------------------------------------------------------------------
	// What a closing end wrote last is still read; then the channel reports
	// its end, and writing into it fails.
	KCHECK_EQ(VFS_Write(c2, 4, "last"), 4);
	VFS_Close(c2);
	KCHECK_EQ(VFS_Read(s2, 64, gaIn), 4);
	KCHECK(memcmp(gaIn, "last", 4) == 0);
	KCHECK_EQ(VFS_Read(s2, 64, gaIn), (size_t)-1);
	errno = 0;
	KCHECK_EQ(VFS_Write(s2, 3, "gone"), (size_t)-1);
	KCHECK_EQ(errno, EIO);
	tIPCPipe_Channel *ch2 = (tIPCPipe_Channel *)NodeOf(s2)->ImplPtr;
	VFS_Close(s2);
	KCHECK(!ksy::HeapBlockUsed(ch2)); // both ends closed

	// What the peer had queued for a closing end is dropped with it.
	KCHECK_EQ(VFS_Write(s3, 6, "unread"), 6);
	tIPCPipe_Channel *ch3 = (tIPCPipe_Channel *)NodeOf(s3)->ImplPtr;
	KCHECK_EQ(Queued(&ch3->ServerEP), 6);
	VFS_Close(c3);
	KCHECK_EQ(Queued(&ch3->ServerEP), 0);
	// A reader asleep on the channel wakes when its peer closes.
	{
		const int c4 = VFS_Open("/Devices/ipcpipe/ksrv", kRW);
		const int s4 = VFS_OpenChild(srv, "newclient", kRW);
		KCHECK(c4 >= 0 && s4 >= 0);
		Job r{.FD = s4, .Length = 64, .Src = nullptr, .Dest = gaIn, .DelayMs = 0};
		ksy::Worker worker(kdev::ReadJob, &r);
		KCHECK(Blocked(worker));
		VFS_Close(c4);
		KCHECK(worker.Join());
		KCHECK_EQ(r.Result, (size_t)-1);
		VFS_Close(s4);
	}
	VFS_Close(s3);
	KCHECK(!ksy::HeapBlockUsed(ch3));

	// ---- Lookups for a caller the access check refuses connect nothing -------------------------------
	{
		const int before = srvNode->DataAvaliable;
		tIPCPipe_Channel *last = LastClient(server);
		kdev::AsUser as(5, 5);
		errno = 0;
		KCHECK(IPCPipe_Root_FindDir(&gIPCPipe_DevFSInfo.RootNode, "ksrv", 0) == nullptr);
		KCHECK_EQ(errno, EACCES);
		KCHECK(IPCPipe_Server_FindDir(srvNode, "newclient", 0) == nullptr);
		KCHECK(VFS_Open("/Devices/ipcpipe/ksrv", kRW) < 0);
		KCHECK(LastClient(server) == last);
		KCHECK_EQ(srvNode->DataAvaliable, before);
	}

	// ---- The server goes with its last handle ----------------------------------------------------------
	const int waiting = VFS_Open("/Devices/ipcpipe/ksrv", kRW); // never accepted
	tIPCPipe_Channel *chw = (tIPCPipe_Channel *)NodeOf(waiting)->ImplPtr;
	const int srvDup = VFS_DuplicateFD(srv, -1);
	VFS_Close(srvDup);
	const int c5 = VFS_Open("/Devices/ipcpipe/ksrv", kRW); // the duplicate's close left it
	KCHECK(c5 >= 0);
	VFS_Close(srv);
	KCHECK(VFS_Open("/Devices/ipcpipe/ksrv", kRW) < 0);
	KCHECK_EQ(VFS_Write(c1, 2, "no"), (size_t)-1);
	KCHECK_EQ(VFS_Read(s1, 64, gaIn), (size_t)-1);
	KCHECK_EQ(VFS_Write(waiting, 2, "no"), (size_t)-1);
	VFS_Close(waiting);
	KCHECK(!ksy::HeapBlockUsed(chw));
	VFS_Close(c5);
	VFS_Close(ns1);
	VFS_Close(s1);
	VFS_Close(c1);
	VFS_Close(srv2);
	// The name is free again.
	const int again = VFS_Open("/Devices/ipcpipe/ksrv", VFS_OPEN_CREATE | kRW);
	KCHECK(again >= 0);
	VFS_Close(again);
}
