/*
 * The select core in the running kernel, on test nodes whose readiness the
 * suite sets by hand: what is reported ready at once, time-outs (with
 * margins for emulated time), wake-ups by marks from threads and from an
 * interrupt handler, signals, many waiters on one node, the node reference
 * a sleeper holds, and the lists freed once nobody waits.
 */
#include "ktest.h"
#include "ktest_sync.h"
#include <threads.h>
#include <vfs.h>
#include <vfs_int.h>

namespace {

struct SelNode {
	tVFS_Node Node;
	int Closes;
};

void SelReference(tVFS_Node *Node) { Node->ReferenceCount++; }
void SelClose(tVFS_Node *Node)
{
	reinterpret_cast<SelNode *>(Node)->Closes++;
	Node->ReferenceCount--;
}
tVFS_NodeType gSelType = {.TypeName = "KTest-Select", .Reference = SelReference, .Close = SelClose};

// A kernel handle on a fresh node: not readable, not full, no error.
int Open(SelNode &n)
{
	n = SelNode();
	n.Node.Type = &gSelType;
	n.Node.ReferenceCount = 1;
	n.Node.NumACLs = 1;
	n.Node.ACLs = &gVFS_ACL_EveryoneRWX;
	return VFS_int_CreateHandle(&n.Node, nullptr, VFS_OPEN_READ | VFS_OPEN_WRITE);
}

int Index(int FD) { return FD & ~VFS_KERNEL_FLAG; }

bool NoListsLeft(const tVFS_Node &N) { return !N.ReadThreads && !N.WriteThreads && !N.ErrorThreads; }
bool EventsClear() { return (Proc_GetCurThread()->EventState & (THREAD_EVENT_FILE_READY | THREAD_EVENT_TIMER)) == 0; }

int Waiters(const tVFS_SelectList *List)
{
	int n = 0;
	for (const tVFS_SelectListEnt *e = List ? &List->FirstEnt : nullptr; e; e = e->Next) {
		for (tThread *th : e->Threads)
			n += th != nullptr;
	}
	return n;
}

// ---- Workers ---------------------------------------------------------------------

struct Marker {
	tVFS_Node *Node;
	int Kind; // 0 readable, 1 writable (clears full), 2 error
	int DelayMs;
	int RefsSeen;
};

void MarkLater(void *Arg)
{
	Marker *m = (Marker *)Arg;
	Time_Delay(m->DelayMs);
	m->RefsSeen = m->Node->ReferenceCount;
	if (m->Kind == 0)
		VFS_MarkAvaliable(m->Node, 1);
	else if (m->Kind == 1)
		VFS_MarkFull(m->Node, 0);
	else
		VFS_MarkError(m->Node, 1);
}

struct Poster {
	tThread *Target;
	int DelayMs;
};

void PostSignalLater(void *Arg)
{
	Poster *p = (Poster *)Arg;
	Time_Delay(p->DelayMs);
	Threads_PostEvent(p->Target, THREAD_EVENT_SIGNAL);
}

struct NodeWaiter {
	tVFS_Node *Node;
	int Kinds;
	tTime Timeout;
	volatile int Result = -1;
	volatile tTime Took = -1;
};

void WaitOnNode(void *Arg)
{
	NodeWaiter *w = (NodeWaiter *)Arg;
	const tTime start = now();
	tTime timeout = w->Timeout;
	w->Result = VFS_SelectNode(w->Node, w->Kinds, &timeout, "ktest");
	w->Took = now() - start;
}

// Runs one VFS_Select on a single kernel handle in the read set; the bit
// left in the set goes to *Kept.
int SelectRead(int FD, tTime *Timeout, bool *Kept, tTime *Took)
{
	fd_set set;
	FD_ZERO(&set);
	FD_SET(Index(FD), &set);
	const tTime start = now();
	const int rv = VFS_Select(Index(FD) + 1, &set, nullptr, nullptr, Timeout, 0, 1);
	*Took = now() - start;
	*Kept = FD_ISSET(Index(FD), &set);
	return rv;
}

} // namespace

KTEST_SUITE(vfs_select)
{
	KCHECK(ksy::EnsureTimerThread());
	SelNode a, b, c;
	const int fa = Open(a), fb = Open(b), fc = Open(c);
	KCHECK(fa >= 0 && fb >= 0 && fc >= 0);

	// ---- A zero time-out reports what is ready and never sleeps -------------------------
	a.Node.DataAvaliable = 1;
	c.Node.BufferFull = 1;
	{
		fd_set rd, wr;
		FD_ZERO(&rd);
		FD_ZERO(&wr);
		FD_SET(Index(fa), &rd);
		FD_SET(Index(fb), &rd);
		FD_SET(Index(fb), &wr);
		FD_SET(Index(fc), &wr);
		tTime zero = 0;
		const int max = Index(fc) > Index(fb) ? Index(fc) + 1 : Index(fb) + 1;
		const tTime start = now();
		KCHECK_EQ(VFS_Select(max, &rd, &wr, nullptr, &zero, 0, 1), 2);
		KCHECK(now() - start < 100);
		KCHECK(FD_ISSET(Index(fa), &rd)); // data
		KCHECK(!FD_ISSET(Index(fb), &rd));
		KCHECK(FD_ISSET(Index(fb), &wr)); // room
		KCHECK(!FD_ISSET(Index(fc), &wr)); // full
		KCHECK(EventsClear());
	}
	KCHECK(NoListsLeft(a.Node) && NoListsLeft(b.Node) && NoListsLeft(c.Node));
	KCHECK_EQ(a.Node.ReferenceCount, 1); // the select's own reference given back
	a.Node.DataAvaliable = 0;
	c.Node.BufferFull = 0;

	// ---- A closed handle is an error, and nothing to read --------------------------------
	{
		SelNode gone;
		const int fg = Open(gone);
		VFS_Close(fg);
		fd_set rd, er;
		FD_ZERO(&rd);
		FD_ZERO(&er);
		FD_SET(Index(fg), &rd);
		FD_SET(Index(fg), &er);
		tTime zero = 0;
		KCHECK_EQ(VFS_Select(Index(fg) + 1, &rd, nullptr, &er, &zero, 0, 1), 1);
		KCHECK(!FD_ISSET(Index(fg), &rd));
		KCHECK(FD_ISSET(Index(fg), &er));
	}

	// ---- A bounded wait ends by its timer -------------------------------------------------
	{
		tTime timeout = 300;
		bool kept;
		tTime took;
		KCHECK_EQ(SelectRead(fb, &timeout, &kept, &took), 0);
		KCHECK(!kept);
		KCHECK(took >= 250 && took < 3000);
		KCHECK(EventsClear());
		KCHECK(NoListsLeft(b.Node));
	}

	// ---- A mark wakes an unbounded wait; the sleeper holds a reference meanwhile -----------
	{
		Marker m = {&b.Node, 0, 100, 0};
		ksy::Worker w(MarkLater, &m);
		bool kept;
		tTime took;
		KCHECK_EQ(SelectRead(fb, nullptr, &kept, &took), 1);
		KCHECK(kept);
		KCHECK_EQ(m.RefsSeen, 2);
		KCHECK(took < 3000);
		KCHECK(EventsClear());
		KCHECK(w.Join());
		KCHECK_EQ(b.Node.ReferenceCount, 1);
		b.Node.DataAvaliable = 0;
	}

	// ---- A signal ends an unbounded wait, not a bounded one ---------------------------------
	{
		Poster p = {Proc_GetCurThread(), 100};
		ksy::Worker w(PostSignalLater, &p);
		bool kept;
		tTime took;
		KCHECK_EQ(SelectRead(fb, nullptr, &kept, &took), 0);
		KCHECK(!kept);
		KCHECK(took < 3000);
		KCHECK(w.Join());
		Threads_ClearEvent(THREAD_EVENT_SIGNAL);

		Poster p2 = {Proc_GetCurThread(), 100};
		ksy::Worker w2(PostSignalLater, &p2);
		tTime timeout = 600;
		KCHECK_EQ(SelectRead(fb, &timeout, &kept, &took), 0);
		KCHECK(took >= 500);
		KCHECK(w2.Join());
		Threads_ClearEvent(THREAD_EVENT_SIGNAL);
	}

	// ---- VFS_SelectNode: each kind, with and without a time-out -------------------------------
	struct {
		int Kinds;
		int MarkKind; // -1: nobody marks
		tTime Timeout;
		int Result;
	} const cases[] = {
		{VFS_WAIT_READABLE, 0, 5000, 1},
		{VFS_WAIT_WRITABLE, 1, 5000, 1},
		{VFS_WAIT_ERROR, 2, 5000, 1},
		{VFS_WAIT_READABLE | VFS_WAIT_ERROR, 2, 5000, 1},
		{VFS_WAIT_READABLE, -1, 200, 0},
		{VFS_WAIT_READABLE, -1, 0, 0},
	};
	for (const auto &k : cases) {
		b.Node.DataAvaliable = 0;
		b.Node.BufferFull = 1;
		b.Node.ErrorOccurred = 0;
		Marker m = {&b.Node, k.MarkKind, 100, 0};
		ksy::Worker w;
		if (k.MarkKind >= 0)
			w.Start(MarkLater, &m);
		tTime timeout = k.Timeout;
		const tTime start = now();
		KCHECK_EQ(VFS_SelectNode(&b.Node, k.Kinds, &timeout, "ktest"), k.Result);
		const tTime took = now() - start;
		if (k.MarkKind >= 0) {
			KCHECK(took < 3000);
			KCHECK_EQ(m.RefsSeen, 2);
		} else {
			KCHECK(took >= k.Timeout - 50 && took < k.Timeout + 3000);
		}
		KCHECK(EventsClear());
		KCHECK(w.Join());
		KCHECK(NoListsLeft(b.Node));
	}
	b.Node.BufferFull = 0;
	b.Node.ErrorOccurred = 0;

	// ---- Six threads on one node and kind: all registered, all woken, lists freed ---------------
	{
		b.Node.DataAvaliable = 0;
		NodeWaiter waiters[6];
		ksy::Worker workers[6];
		for (int i = 0; i < 6; i++) {
			waiters[i].Node = &b.Node;
			waiters[i].Kinds = VFS_WAIT_READABLE;
			waiters[i].Timeout = 5000;
			KCHECK(workers[i].Start(WaitOnNode, &waiters[i]));
		}
		KCHECK(ksy::YieldUntil([&] { return Waiters(b.Node.ReadThreads) == 6; }));
		KCHECK(b.Node.ReadThreads && b.Node.ReadThreads->FirstEnt.Next); // a second entry
		KCHECK_EQ(b.Node.ReferenceCount, 7);
		VFS_MarkAvaliable(&b.Node, 1);
		for (int i = 0; i < 6; i++) {
			KCHECK(workers[i].Join());
			KCHECK_EQ(waiters[i].Result, 1);
			KCHECK(waiters[i].Took < 3000);
		}
		KCHECK(NoListsLeft(b.Node));
		KCHECK_EQ(b.Node.ReferenceCount, 1);
		b.Node.DataAvaliable = 0;
	}

	// ---- A mark from an interrupt handler wakes a waiter ------------------------------------------
	{
		NodeWaiter w1;
		w1.Node = &b.Node;
		w1.Kinds = VFS_WAIT_READABLE;
		w1.Timeout = 5000;
		ksy::Worker worker(WaitOnNode, &w1);
		KCHECK(ksy::YieldUntil([&] { return Waiters(b.Node.ReadThreads) == 1; }));
		tVFS_Node *node = &b.Node;
		ksy::InIRQ([node] { VFS_MarkAvaliable(node, 1); });
		KCHECK(worker.Join());
		KCHECK_EQ(w1.Result, 1);
		KCHECK(w1.Took < 3000);
		b.Node.DataAvaliable = 0;
	}

	// ---- Marks set the flag to 0 or 1 only; a NULL node is refused ----------------------------------
	KCHECK_EQ(VFS_MarkAvaliable(&b.Node, 7), 0);
	KCHECK_EQ(b.Node.DataAvaliable, 1);
	KCHECK_EQ(VFS_MarkAvaliable(&b.Node, 0), 0);
	KCHECK_EQ(b.Node.DataAvaliable, 0);
	KCHECK_EQ(VFS_MarkFull(nullptr, 1), 1);
	KCHECK_EQ(VFS_MarkError(nullptr, 1), 1);
	KCHECK_EQ(VFS_MarkAvaliable(nullptr, 1), 1);

	VFS_Close(fa);
	VFS_Close(fb);
	VFS_Close(fc);
	KCHECK_EQ(a.Node.ReferenceCount + b.Node.ReferenceCount + c.Node.ReferenceCount, 0);
}
