/*
 * Suites for threads, the scheduler, thread events and the context switch.
 * They run on thread zero with the scheduler live: workers and kernel
 * threads are created, switched, put to sleep, woken, killed and reaped for
 * real, events arrive from the real-time clock's interrupt, and FPU/SSE
 * registers are compared across real switches.
 *
 * A test thread reports through globals (kernel data is shared by every
 * address space; a clone's stack is a copy) and thread zero checks them
 * after reaping it.
 */
#include "ktest.h"
#include <archtime.h>
#include <desctab.h>
#include <heap.h>
#include <mm_virt.h>
#include <threads_int.h>

extern "C" Uint8 gbArch_SSEReady;

namespace {

constexpr Uint32 kPrivateEvent = 0x10000000; // a module-private event bit

// The order in which test threads ran.
struct Trace {
	char Buf[64];
	int Len;
	void Reset()
	{
		Len = 0;
		Buf[0] = 0;
	}
	void Add(char C)
	{
		if (Len < 63) {
			Buf[Len++] = C;
			Buf[Len] = 0;
		}
	}
	bool Is(const char *Want) const { return strcmp(Buf, Want) == 0; }
};
Trace gTrace;

tTID Spawn(void (*Fcn)(void *), void *Arg)
{
	tThread *t = Proc_SpawnWorker(Fcn, Arg);
	return t ? t->TID : (tTID)-1;
}

// Yields until the thread reaches Status (bounded).
bool WaitForStatus(tTID TID, int Status)
{
	for (int i = 0; i < 10000; i++) {
		tThread *t = Threads_GetThread(TID);
		if (t && t->Status == Status)
			return true;
		Threads_Yield();
	}
	return false;
}

// The reaped thread's exit status, or a marker when TID was not reaped.
constexpr int kNotReaped = -100000;
int Reap(tTID TID)
{
	int status = -1;
	return Threads_WaitTID((int)TID, &status) == TID ? status : kNotReaped;
}

bool OnQueue(const tThreadList &List, const tThread *Thread) NO_THREAD_SAFETY_ANALYSIS
{
	for (const tThread *t = List.Head; t; t = t->Next) {
		if (t == Thread)
			return true;
	}
	return false;
}

int ActiveCount() NO_THREAD_SAFETY_ANALYSIS { return giNumActiveThreads; }

// Only thread zero and the idle thread remain once a test has reaped
// everything it made.
void CheckQuiet(KTest &t)
{
	KCHECK_EQ(ActiveCount(), 2);
	int threads = 0;
	for (tThread *th = gAllThreads; th; th = th->GlobalNext)
		threads++;
	KCHECK_EQ(threads, 2);
	KCHECK(gAllThreads->GlobalPrev == nullptr);
}

Uint32 ReadCR0()
{
	Uint32 v;
	__asm__ __volatile__("mov %%cr0, %0" : "=r"(v));
	return v;
}

void ExitWith(void *Arg) { Threads_Exit(0, (int)(Uint)Arg); }

void YieldingWorker(void *Arg)
{
	for (int i = 0; i < 3; i++) {
		gTrace.Add((char)(Uint)Arg);
		Threads_Yield();
	}
}

void TagOnce(void *Arg) { gTrace.Add((char)(Uint)Arg); }

void Sleeper(void *Arg)
{
	UNUSED(Arg);
	gTrace.Add('s');
	Threads_Sleep();
	gTrace.Add('w');
}

} // namespace

KTEST_SUITE(threads_basic)
{
	// TIDs rise by one per thread created, workers included, and a freed
	// TID is never handed out again.
	const tTID first = giNextTID;
	const tTID a = Spawn(ExitWith, (void *)0);
	const tTID b = Spawn(ExitWith, (void *)0);
	KCHECK_EQ(a, first);
	KCHECK_EQ(b, first + 1);
	KCHECK_EQ(Reap(a), 0);
	KCHECK_EQ(Reap(b), 0);
	const tTID c = Spawn(ExitWith, (void *)0);
	KCHECK_EQ(c, first + 2);
	KCHECK_EQ(Reap(c), 0);

	// Threads_Exit keeps the low 8 bits of the status.
	struct {
		int status, reaped;
	} const cases[] = {{0, 0}, {5, 5}, {255, 255}, {256, 0}, {-1, 255}, {0x1234, 0x34}, {-256, 0}};
	for (const auto &c : cases) {
		const tTID tid = Spawn(ExitWith, (void *)(Uint)c.status);
		KCHECK(tid != (tTID)-1);
		KCHECK_EQ(Reap(tid), c.reaped);
	}

	// A worker whose function returns ends with status 0; a kernel thread
	// of the current process likewise.
	gTrace.Reset();
	const tTID w = Spawn(TagOnce, (void *)'w');
	const tTID k = Proc_NewKThread(TagOnce, (void *)'k');
	KCHECK(k != (tTID)-1);
	KCHECK_EQ(Reap(w), 0);
	KCHECK_EQ(Reap(k), 0);
	KCHECK(gTrace.Is("wk"));

	// A new worker: process zero, worker stack, PREINIT until started,
	// then queued at priority 5; its record names thread zero's process.
	tThread *rec = Proc_SpawnWorker(ExitWith, (void *)3);
	KCHECK(rec != nullptr);
	if (rec) {
		KCHECK(rec->Process == &gProcessZero);
		KCHECK(rec->KernelStack >= MM_WORKER_BASE + MM_KSTACK_SIZE && rec->KernelStack < 0xB0000000u);
		KCHECK_EQ(rec->Status, THREAD_STAT_ACTIVE);
		KCHECK_EQ(rec->Priority, 5);
		KCHECK(rec->Parent == nullptr);
		KCHECK_EQ(Reap(rec->TID), 3);
	}

	// Identity of the caller.
	KCHECK_EQ(Threads_GetTID(), 0);
	KCHECK_EQ(Threads_GetPID(), 0);
	KCHECK(Proc_GetCurThread() == &gThreadZero);
	KCHECK(strcmp(Threads_GetName((tTID)-1), "ThreadZero") == 0);
	KCHECK(Threads_GetThread(0x7FFFFFF0) == nullptr);
	KCHECK(Threads_GetErrno() == &gThreadZero._errno);
	KCHECK(Threads_GetMaxFD(nullptr) == &gProcessZero.MaxFD);
	KCHECK(Threads_GetCWD(nullptr) == &gProcessZero.CurrentWorkingDir);
	KCHECK(Threads_GetChroot(nullptr) == &gProcessZero.RootDir);
	CheckQuiet(t);
}

namespace {

volatile int gIFAfterYield[2];
bool InterruptsOn()
{
	Uint32 f;
	__asm__ __volatile__("pushf; pop %0" : "=r"(f));
	return (f & 0x200) != 0;
}

void YieldInterruptsOn(void *Arg)
{
	UNUSED(Arg);
	Threads_Yield();
	gIFAfterYield[0] = InterruptsOn();
}

void YieldInterruptsOff(void *Arg)
{
	UNUSED(Arg);
	__asm__ __volatile__("cli");
	Threads_Yield();
	gIFAfterYield[1] = InterruptsOn();
	__asm__ __volatile__("sti");
}

} // namespace

KTEST_SUITE(threads_sched)
{
	// Each thread gets its own interrupt state back from a switch, even
	// when the thread that switched to it ran with interrupts off.
	gIFAfterYield[0] = -1;
	gIFAfterYield[1] = -1;
	const tTID on = Spawn(YieldInterruptsOn, nullptr);
	const tTID off = Spawn(YieldInterruptsOff, nullptr);
	KCHECK_EQ(Reap(on), 0);
	KCHECK_EQ(Reap(off), 0);
	KCHECK_EQ(gIFAfterYield[0], 1);
	KCHECK_EQ(gIFAfterYield[1], 0);
	KCHECK(InterruptsOn());

	// Two threads of one priority alternate in FIFO order.
	gTrace.Reset();
	const tTID a = Spawn(YieldingWorker, (void *)'A');
	const tTID b = Spawn(YieldingWorker, (void *)'B');
	KCHECK_EQ(Reap(a), 0);
	KCHECK_EQ(Reap(b), 0);
	KCHECK(gTrace.Is("ABABAB"));
	if (!gTrace.Is("ABABAB"))
		LogF("ktest: order %s\r\n", gTrace.Buf);

	// A priority-4 thread made ready after two of priority 5 runs first.
	gTrace.Reset();
	const tTID l1 = Spawn(TagOnce, (void *)'a');
	const tTID l2 = Spawn(TagOnce, (void *)'b');
	tThread *h = Proc_SpawnWorker(TagOnce, (void *)'h');
	KCHECK(h != nullptr);
	Threads_SetPriority(h, 4);
	{
		ShortLockGuard guard(&glThreadListLock);
		KCHECK(OnQueue(gaActiveThreads[4], h));
		KCHECK(!OnQueue(gaActiveThreads[5], h));
	}
	const tTID ht = h->TID;
	KCHECK_EQ(Reap(l1), 0);
	KCHECK_EQ(Reap(l2), 0);
	KCHECK_EQ(Reap(ht), 0);
	KCHECK(gTrace.Is("hab"));

	// A running priority-4 thread keeps the processor from priority 5
	// threads while it yields.
	gTrace.Reset();
	tThread *hy = Proc_SpawnWorker(YieldingWorker, (void *)'H');
	Threads_SetPriority(hy, 4);
	const tTID hyt = hy->TID;
	const tTID ly = Spawn(YieldingWorker, (void *)'L');
	KCHECK_EQ(Reap(hyt), 0);
	KCHECK_EQ(Reap(ly), 0);
	KCHECK(gTrace.Is("HHHLLL"));
	CheckQuiet(t);
}

KTEST_SUITE(threads_priority)
{
	// Out-of-range priorities become the lowest, 10.
	struct {
		int asked, got;
	} const cases[] = {{-1, 10}, {11, 10}, {100, 10}, {-50, 10}, {0, 0}, {4, 4}, {10, 10}, {7, 7}};
	for (const auto &c : cases) {
		tThread *w = Proc_SpawnWorker(ExitWith, (void *)0);
		KCHECK(w != nullptr);
		if (!w)
			continue;
		Threads_SetPriority(w, c.asked);
		KCHECK_EQ(w->Priority, c.got);
		{
			// It moved to the queue of its new priority.
			ShortLockGuard guard(&glThreadListLock);
			KCHECK(OnQueue(gaActiveThreads[c.got], w));
			if (c.got != 5)
				KCHECK(!OnQueue(gaActiveThreads[5], w));
		}
		KCHECK_EQ(Reap(w->TID), 0);
	}

	// The running thread's priority changes no queue.
	tThreadList before[NUM_PRIORITIES];
	{
		ShortLockGuard guard(&glThreadListLock);
		memcpy(before, gaActiveThreads, sizeof(before));
	}
	Threads_SetPriority(nullptr, 3);
	KCHECK_EQ(gThreadZero.Priority, 3);
	{
		ShortLockGuard guard(&glThreadListLock);
		KCHECK(memcmp(before, gaActiveThreads, sizeof(before)) == 0);
	}
	Threads_SetPriority(nullptr, 5);
	KCHECK_EQ(gThreadZero.Priority, 5);

	// The idle thread sits alone at the lowest priority.
	tThread *idle = Threads_GetThread(1);
	KCHECK(idle != nullptr);
	if (idle) {
		KCHECK_EQ(idle->Priority, 10);
		KCHECK_EQ(idle->Quantum, 1);
		KCHECK(strcmp(idle->ThreadName, "Idle Thread") == 0);
	}
	CheckQuiet(t);
}

KTEST_SUITE(threads_sleep)
{
	KCHECK_EQ(Threads_Wake(nullptr), -EINVAL);
	KCHECK_EQ(Threads_Wake(&gThreadZero), -EALREADY);
	KCHECK_EQ(Threads_WakeTID(0x7FFFFFF0), -ENOENT);

	// A sleeper leaves the active count and sits on the sleeping list until
	// woken.
	gTrace.Reset();
	const tTID s = Spawn(Sleeper, nullptr);
	KCHECK(WaitForStatus(s, THREAD_STAT_SLEEPING));
	tThread *rec = Threads_GetThread(s);
	KCHECK_EQ(ActiveCount(), 2);
	{
		ShortLockGuard guard(&glThreadListLock);
		KCHECK(OnQueue(gSleepingThreads, rec));
	}
	KCHECK(gTrace.Is("s"));
	KCHECK_EQ(Threads_WakeTID(s), 0);
	KCHECK_EQ(rec->Status, THREAD_STAT_ACTIVE);
	KCHECK_EQ(Threads_Wake(rec), -EALREADY);
	KCHECK_EQ(Reap(s), 0);
	KCHECK(gTrace.Is("sw"));

	// A sleep with a message queued returns at once.
	tMsg *msg = (tMsg *)malloc(sizeof(tMsg));
	KCHECK(msg != nullptr);
	msg->Next = nullptr;
	msg->Source = 0;
	msg->Length = 0;
	gThreadZero.Messages = gThreadZero.LastMessage = msg;
	Threads_Sleep();
	KCHECK_EQ(gThreadZero.Status, THREAD_STAT_ACTIVE);
	gThreadZero.Messages = gThreadZero.LastMessage = nullptr;
	free(msg);

	// Killing a sleeper unlinks it, frees its queued messages and hands
	// its status to the reaper.
	gTrace.Reset();
	const tTID k = Spawn(Sleeper, nullptr);
	KCHECK(WaitForStatus(k, THREAD_STAT_SLEEPING));
	tThread *krec = Threads_GetThread(k);
	tMsg *m1 = (tMsg *)malloc(sizeof(tMsg) + 8);
	tMsg *m2 = (tMsg *)malloc(sizeof(tMsg) + 8);
	m1->Next = m2;
	m2->Next = nullptr;
	{
		ShortLockGuard guard(&krec->IsLocked);
		krec->Messages = m1;
		krec->LastMessage = m2;
	}
	Threads_Kill(krec, 42);
	{
		ShortLockGuard guard(&glThreadListLock);
		KCHECK(!OnQueue(gSleepingThreads, krec));
	}
	auto headOf = [](void *p) { return (tHeapHead *)((Uint8 *)p - offsetof(tHeapHead, Data)); };
	constexpr Uint kMagicUsed = 0x44455355;
	KCHECK(headOf(m1)->Magic != kMagicUsed);
	KCHECK(headOf(m2)->Magic != kMagicUsed);
	KCHECK_EQ(krec->Status, THREAD_STAT_ZOMBIE);
	KCHECK_EQ(Reap(k), 42);
	KCHECK(gTrace.Is("s"));
	CheckQuiet(t);
}

namespace {

struct EventResults {
	Uint32 first, second, leftover;
} gEv;

void MaskWaiter(void *Arg)
{
	UNUSED(Arg);
	gEv.first = Threads_WaitEvents(THREAD_EVENT_FILE_READY);
	gEv.second = Threads_WaitEvents(THREAD_EVENT_TIMER);
	gEv.leftover = Proc_GetCurThread()->EventState;
}

struct IrqPost {
	tThread *volatile Target;
	volatile int Posts;
	volatile int InIRQ;
} gIrqPost;

void RTCPoster(int IRQ, void *Ptr)
{
	UNUSED(IRQ);
	UNUSED(Ptr);
	if (tThread *target = gIrqPost.Target) {
		gIrqPost.Target = nullptr;
		gIrqPost.InIRQ = Arch_InIRQ();
		Threads_PostEvent(target, kPrivateEvent);
		gIrqPost.Posts = gIrqPost.Posts + 1;
	}
}

volatile Uint32 gIrqWaitResult;
void PrivateWaiter(void *Arg)
{
	UNUSED(Arg);
	gIrqWaitResult = Threads_WaitEvents(kPrivateEvent);
}

} // namespace

KTEST_SUITE(threads_events)
{
	tThread *us = Proc_GetCurThread();
	Threads_ClearEvent(0xFFFFFFFF);

	// Without sleeping: several bits at once, posting nothing, clearing.
	Threads_PostEvent(us, THREAD_EVENT_DRIVER | THREAD_EVENT_TIMER);
	KCHECK_EQ(Threads_WaitEvents(THREAD_EVENT_DRIVER | THREAD_EVENT_TIMER), 0x18);
	KCHECK_EQ(us->EventState & 0x18, 0);
	Threads_PostEvent(us, 0);
	Threads_PostEvent(nullptr, 0x1);
	KCHECK_EQ(us->EventState, 0);
	KCHECK_EQ(Threads_WaitEvents(0), 0);
	Threads_PostEvent(us, 0x3);
	Threads_ClearEvent(0x1);
	KCHECK_EQ(us->EventState, 0x2);
	KCHECK_EQ(Threads_WaitEvents(0x6), 0x2);
	KCHECK_EQ(us->EventState, 0);

	// A bit the waiter does not wait for only sets the word; posting its
	// bit twice before it runs wakes it once.
	gEv = {};
	const tTID w = Spawn(MaskWaiter, nullptr);
	KCHECK(WaitForStatus(w, THREAD_STAT_EVENTSLEEP));
	tThread *wr = Threads_GetThread(w);
	KCHECK_EQ(wr->RetStatus, THREAD_EVENT_FILE_READY);
	Threads_PostEvent(wr, THREAD_EVENT_TIMER);
	KCHECK_EQ(wr->Status, THREAD_STAT_EVENTSLEEP);
	Threads_PostEvent(wr, THREAD_EVENT_FILE_READY);
	KCHECK_EQ(wr->Status, THREAD_STAT_ACTIVE);
	Threads_PostEvent(wr, THREAD_EVENT_FILE_READY);
	KCHECK_EQ(Reap(w), 0);
	KCHECK_EQ(gEv.first, THREAD_EVENT_FILE_READY);
	KCHECK_EQ(gEv.second, THREAD_EVENT_TIMER); // was already set: no sleep
	KCHECK_EQ(gEv.leftover, 0);

	// An event posted from a real interrupt (the clock, line 8) wakes its
	// waiter while thread zero sleeps in the reap.
	gIrqPost = {};
	gIrqWaitResult = 0;
	const tTID p = Spawn(PrivateWaiter, nullptr);
	KCHECK(WaitForStatus(p, THREAD_STAT_EVENTSLEEP));
	const int handle = IRQ_AddHandler(8, RTCPoster, nullptr);
	KCHECK(handle >= 0);
	gIrqPost.Target = Threads_GetThread(p);
	const tTime start = now();
	KCHECK_EQ(Reap(p), 0);
	const tTime waited = now() - start;
	if (handle >= 0)
		IRQ_RemHandler(handle);
	KCHECK_EQ(gIrqWaitResult, kPrivateEvent);
	KCHECK_EQ(gIrqPost.Posts, 1);
	KCHECK(gIrqPost.InIRQ != 0);
	KCHECK(waited <= 1100); // the clock ticks twice a second
	CheckQuiet(t);
}

namespace {

void ChildSleepsThenExits(void *Arg)
{
	UNUSED(Arg);
	Threads_Sleep();
}

struct OrphanIDs {
	volatile tTID live, dead;
} gOrphans;

void OrphanMaker(void *Arg)
{
	UNUSED(Arg);
	gOrphans.live = Proc_NewKThread(ChildSleepsThenExits, nullptr);
	gOrphans.dead = Proc_NewKThread(ExitWith, (void *)9);
	WaitForStatus(gOrphans.live, THREAD_STAT_SLEEPING);
	WaitForStatus(gOrphans.dead, THREAD_STAT_ZOMBIE);
	Threads_Exit(0, 3);
}

} // namespace

KTEST_SUITE(threads_orphans)
{
	// Killing a parent hands its live and its unreaped dead children to
	// thread zero, which reaps them.
	gOrphans = {};
	const tTID p = Spawn(OrphanMaker, nullptr);
	KCHECK_EQ(Reap(p), 3);
	tThread *live = Threads_GetThread(gOrphans.live);
	KCHECK(live != nullptr);
	if (live) {
		KCHECK(live->Parent == &gThreadZero);
		KCHECK_EQ(Threads_Wake(live), 0);
	}
	KCHECK_EQ(Reap(gOrphans.live), 0);
	KCHECK_EQ(Reap(gOrphans.dead), 9);
	CheckQuiet(t);
}

namespace {

struct ReapResults {
	tTID c1, c2, c3, c4;
	tTID got[4];
	int status[4];
	int zombies;
	tTID againC4, nonChild, huge, zero, tgid;
	tTID grandchild;
	tTID staleGot;
	int staleStatus;
} gRR;

void ChildReaper(void *Arg)
{
	UNUSED(Arg);
	// Two children die before the parent reaps: both wait as zombies and
	// are reaped one at a time, in the order they died.
	gRR.c1 = Proc_NewKThread(ExitWith, (void *)11);
	gRR.c2 = Proc_NewKThread(ExitWith, (void *)22);
	WaitForStatus(gRR.c1, THREAD_STAT_ZOMBIE);
	WaitForStatus(gRR.c2, THREAD_STAT_ZOMBIE);
	gRR.zombies = (Threads_GetThread(gRR.c1)->Status == THREAD_STAT_ZOMBIE) +
		      (Threads_GetThread(gRR.c2)->Status == THREAD_STAT_ZOMBIE);
	gRR.got[0] = Threads_WaitTID(-1, &gRR.status[0]);
	gRR.got[1] = Threads_WaitTID(-1, &gRR.status[1]);

	// Waiting for one child leaves the other for a later wait.
	gRR.c3 = Proc_NewKThread(ExitWith, (void *)33);
	gRR.c4 = Proc_NewKThread(ExitWith, (void *)44);
	WaitForStatus(gRR.c4, THREAD_STAT_ZOMBIE);
	gRR.got[2] = Threads_WaitTID((int)gRR.c4, &gRR.status[2]);
	gRR.got[3] = Threads_WaitTID(-1, &gRR.status[3]);

	// Not children (any more): -1 at once.
	gRR.againC4 = Threads_WaitTID((int)gRR.c4, nullptr);
	gRR.nonChild = Threads_WaitTID(1, nullptr); // the idle thread
	gRR.huge = Threads_WaitTID(0x7FFFFFF0, nullptr);
	gRR.zero = Threads_WaitTID(0, nullptr);
	gRR.tgid = Threads_WaitTID(-5, nullptr);
}

void StaleWaiter(void *Arg)
{
	UNUSED(Arg);
	// Created while its parent had a child-exit bit and a signal pending:
	// its first wait for a child of its own must wait for that child.
	gRR.grandchild = Proc_NewKThread(ExitWith, (void *)77);
	gRR.staleGot = Threads_WaitTID(-1, &gRR.staleStatus);
}

} // namespace

KTEST_SUITE(threads_reap)
{
	gRR = {};
	const tTID p = Spawn(ChildReaper, nullptr);
	KCHECK_EQ(Reap(p), 0);
	KCHECK_EQ(gRR.zombies, 2);
	KCHECK_EQ(gRR.got[0], gRR.c1);
	KCHECK_EQ(gRR.status[0], 11);
	KCHECK_EQ(gRR.got[1], gRR.c2);
	KCHECK_EQ(gRR.status[1], 22);
	KCHECK_EQ(gRR.got[2], gRR.c4);
	KCHECK_EQ(gRR.status[2], 44);
	KCHECK_EQ(gRR.got[3], gRR.c3);
	KCHECK_EQ(gRR.status[3], 33);
	KCHECK_EQ(gRR.againC4, (tTID)-1);
	KCHECK_EQ(gRR.nonChild, (tTID)-1);
	KCHECK_EQ(gRR.huge, (tTID)-1);
	KCHECK_EQ(gRR.zero, (tTID)-1);
	KCHECK_EQ(gRR.tgid, (tTID)-1);

	// A clone starts without its creator's events and pending signal.
	tThread *us = Proc_GetCurThread();
	Threads_PostEvent(us, THREAD_EVENT_CHILD_EXIT | THREAD_EVENT_SIGNAL);
	us->PendingSignal = 14;
	const tTID s = Proc_NewKThread(StaleWaiter, nullptr);
	tThread *srec = Threads_GetThread(s);
	KCHECK(srec != nullptr);
	if (srec) {
		KCHECK_EQ(srec->EventState, 0);
		KCHECK_EQ(srec->PendingSignal, 0);
		KCHECK(srec->Parent == us);
	}
	us->PendingSignal = 0;
	Threads_ClearEvent(THREAD_EVENT_CHILD_EXIT | THREAD_EVENT_SIGNAL);
	KCHECK_EQ(Reap(s), 0);
	KCHECK_EQ(gRR.staleGot, gRR.grandchild);
	KCHECK_EQ(gRR.staleStatus, 77);

	// A worker clone (from thread zero's record) starts clean as well.
	Threads_PostEvent(&gThreadZero, THREAD_EVENT_CHILD_EXIT);
	tThread *w = Proc_SpawnWorker(ExitWith, (void *)0);
	KCHECK(w && w->EventState == 0);
	Threads_ClearEvent(THREAD_EVENT_CHILD_EXIT);
	if (w)
		KCHECK_EQ(Reap(w->TID), 0);
	CheckQuiet(t);
}

namespace {

struct SSECheck {
	Uint32 Seed;
	volatile int Errors;
	volatile int TSSeen;
	volatile int Rounds;
	void *AreaAtStart;
	void *AreaAtEnd;
};

constexpr int kSSERounds = 20;

void LoadSSE(const Uint32 (*Src)[4])
{
	__asm__ __volatile__("movdqu 0(%0), %%xmm0\n\t"
			     "movdqu 16(%0), %%xmm1\n\t"
			     "movdqu 32(%0), %%xmm2\n\t"
			     "movdqu 48(%0), %%xmm3\n\t"
			     "movdqu 64(%0), %%xmm4\n\t"
			     "movdqu 80(%0), %%xmm5\n\t"
			     "movdqu 96(%0), %%xmm6\n\t"
			     "movdqu 112(%0), %%xmm7" ::"r"(Src)
			     : "memory");
}

void StoreSSE(Uint32 (*Dst)[4])
{
	__asm__ __volatile__("movdqu %%xmm0, 0(%0)\n\t"
			     "movdqu %%xmm1, 16(%0)\n\t"
			     "movdqu %%xmm2, 32(%0)\n\t"
			     "movdqu %%xmm3, 48(%0)\n\t"
			     "movdqu %%xmm4, 64(%0)\n\t"
			     "movdqu %%xmm5, 80(%0)\n\t"
			     "movdqu %%xmm6, 96(%0)\n\t"
			     "movdqu %%xmm7, 112(%0)" ::"r"(Dst)
			     : "memory");
}

void SSEWorker(void *Arg)
{
	SSECheck *c = (SSECheck *)Arg;
	Uint32 want[8][4], got[8][4];
	for (int i = 0; i < 8; i++) {
		for (int j = 0; j < 4; j++)
			want[i][j] = c->Seed * 0x01010101u ^ (Uint32)(i << 8 | j);
	}
	int x87 = (int)c->Seed * 1000 + 7;
	LoadSSE(want);
	__asm__ __volatile__("fninit\n\tfildl %0" ::"m"(x87));
	for (int r = 0; r < kSSERounds; r++) {
		Threads_Yield();
		// The other thread ran: the unit must be disabled again.
		if (ReadCR0() & 0x8)
			c->TSSeen = c->TSSeen + 1;
		StoreSSE(got);
		int back = 0;
		__asm__ __volatile__("fistl %0" : "=m"(back));
		if (memcmp(got, want, sizeof(want)) != 0 || back != x87)
			c->Errors = c->Errors + 1;
		c->Rounds = c->Rounds + 1;
	}
	__asm__ __volatile__("fstp %st(0)");
	c->AreaAtEnd = Proc_GetCurThread()->SavedState.SSE;
}

} // namespace

KTEST_SUITE(threads_sse)
{
	KCHECK_EQ(gbArch_SSEReady, 1);

	// Two threads that both use the unit keep their own registers.
	SSECheck a = {0x11, 0, 0, 0, nullptr, nullptr}, b = {0x5A, 0, 0, 0, nullptr, nullptr};
	tThread *ta = Proc_SpawnWorker(SSEWorker, &a);
	tThread *tb = Proc_SpawnWorker(SSEWorker, &b);
	KCHECK(ta && tb);
	if (!ta || !tb)
		return;
	// Every thread has its area from creation, holding the initial state.
	tThread *const pair[] = {ta, tb};
	for (tThread *th : pair) {
		void *area = th->SavedState.SSE;
		KCHECK(area != nullptr);
		KCHECK_EQ(th->SavedState.bSSEModified, 0);
		const Uint8 *image = PROC_SSE_IMAGE(area)->Bytes;
		KCHECK_EQ((Uint32)image % 16, 0);
		KCHECK((Uint32)image + 512 <= (Uint32)area + PROC_SSE_AREA_ALLOC);
		KCHECK_EQ(*(const Uint16 *)image, 0x037F);
		KCHECK_EQ(*(const Uint32 *)(image + 24), 0x1F80);
	}
	a.AreaAtStart = ta->SavedState.SSE;
	b.AreaAtStart = tb->SavedState.SSE;
	const tTID at = ta->TID, bt = tb->TID;
	KCHECK_EQ(Reap(at), 0);
	KCHECK_EQ(Reap(bt), 0);
	const SSECheck *const checks[] = {&a, &b};
	for (const SSECheck *c : checks) {
		KCHECK_EQ(c->Rounds, kSSERounds);
		KCHECK_EQ(c->Errors, 0);
		KCHECK_EQ(c->TSSeen, kSSERounds);
		// The device-not-available path loaded the area it was given.
		KCHECK(c->AreaAtEnd == c->AreaAtStart);
	}

	// Thread zero uses the unit; a thread it creates does not inherit the
	// "unit holds my state" flag, and gets an area of its own.
	Uint32 pattern[8][4] = {};
	LoadSSE(pattern);
	KCHECK_EQ(gThreadZero.SavedState.bSSEModified, 1);
	KCHECK_EQ(ReadCR0() & 0x8, 0);
	const tTID k = Proc_NewKThread(ExitWith, (void *)0);
	tThread *kr = Threads_GetThread(k);
	KCHECK(kr != nullptr);
	if (kr) {
		KCHECK_EQ(kr->SavedState.bSSEModified, 0);
		KCHECK(kr->SavedState.SSE != nullptr && kr->SavedState.SSE != gThreadZero.SavedState.SSE);
	}
	KCHECK_EQ(Reap(k), 0);
	// Switching away saved thread zero's state and disabled the unit.
	KCHECK_EQ(gThreadZero.SavedState.bSSEModified, 0);
	KCHECK(ReadCR0() & 0x8);
	CheckQuiet(t);
}

namespace {

volatile tVAddr gWorkerTop;
void NoteStack(void *Arg)
{
	UNUSED(Arg);
	gWorkerTop = Proc_GetCurThread()->KernelStack;
}

} // namespace

KTEST_SUITE(threads_platform)
{
	// The TSS: loaded, ring-0 stack segment, and its I/O bitmap offset past
	// the segment's limit so user code is refused every port.
	Uint16 tr = 0;
	__asm__ __volatile__("str %0" : "=r"(tr));
	KCHECK_EQ(tr, 0x30);
	const tGDT_Ent &desc = gGDT[0x30 / 8];
	const Uint32 limit = desc.LimitLow | (Uint32)(desc.LimitHiFlags & 0xF) << 16;
	const Uint32 base = desc.BaseLow | (Uint32)desc.BaseMid << 16 | (Uint32)desc.BaseHi << 24;
	KCHECK_EQ(base, (Uint32)&gTSS0);
	KCHECK_EQ(limit, 0x67);
	KCHECK(gTSS0.IOPB > limit);
	KCHECK_EQ(gTSS0.SS0, 0x10);
	KCHECK_EQ(sizeof(tTSS), 104);
	Uint32 eflags;
	__asm__ __volatile__("pushf; pop %0" : "=r"(eflags));
	KCHECK_EQ(eflags & 0x3000, 0); // IOPL 0: the bitmap alone decides

	// Thread zero runs on a kernel stack; switching back to it pointed ESP0
	// at its top.
	KCHECK(gThreadZero.KernelStack > MM_KSTACK_BASE && gThreadZero.KernelStack <= MM_KSTACK_END);
	Threads_Yield();
	const tTID y = Spawn(TagOnce, (void *)'y');
	KCHECK_EQ(Reap(y), 0);
	KCHECK_EQ(gTSS0.ESP0, gThreadZero.KernelStack - 4);
	Uint32 dr0;
	__asm__ __volatile__("mov %%dr0, %0" : "=r"(dr0));
	KCHECK_EQ(dr0, (Uint32)&gThreadZero);
	KCHECK_EQ(GetCPUNum(), 0);
	KCHECK_EQ(giNumCPUs, 1);
	KCHECK(gaCPUs[0].Current == &gThreadZero);

	// A worker's stack is mapped while it lives and given back at reap.
	gWorkerTop = 0;
	const tTID w = Spawn(NoteStack, nullptr);
	KCHECK(WaitForStatus(w, THREAD_STAT_ZOMBIE));
	const tVAddr top = gWorkerTop;
	KCHECK(top != 0);
	KCHECK(MM_GetPhysAddr((void *)(top - 4)) != 0);
	KCHECK_EQ(Reap(w), 0);
	for (tVAddr page = top - MM_KSTACK_SIZE; page < top; page += PAGE_SIZE)
		KCHECK_EQ(MM_GetPhysAddr((void *)page), 0);

	// A clone without CLONE_VM is refused.
	KCHECK_EQ(Proc_Clone(0), (tPID)-1);
	CheckQuiet(t);
}

namespace {

struct CloneReport {
	volatile int ran;
	tTID tid;
	tPID pid;
	tPGID pgid;
	int setUid, uidAfter, setUidBack, errnoBack, uidFinal, setGid, errnoGid;
} gClone[3];

// The child side of a clone from thread zero: it runs on a copy of thread
// zero's stack in its own address space, so it reports through globals and
// never returns into the caller's frames.
[[noreturn]] void CloneChild(int Slot, bool TestIds)
{
	CloneReport &r = gClone[Slot];
	r.tid = Threads_GetTID();
	r.pid = Threads_GetPID();
	r.pgid = Threads_GetPGID();
	if (TestIds) {
		r.setUid = Threads_SetUID(7);
		r.uidAfter = (int)Threads_GetUID();
		errno = 0;
		r.setUidBack = Threads_SetUID(0);
		r.errnoBack = errno;
		r.uidFinal = (int)Threads_GetUID();
		errno = 0;
		r.setGid = Threads_SetGID(3);
		r.errnoGid = errno;
	}
	r.ran = 1;
	if (!TestIds)
		Threads_Sleep();
	Threads_Exit(0, 50 + Slot);
}

bool ProcessListed(tPID PID)
{
	for (tProcess *p = gAllProcesses; p; p = p->Next) {
		if (p->PID == PID)
			return true;
	}
	return false;
}

} // namespace

KTEST_SUITE(threads_clone)
{
	__builtin_memset(gClone, 0, sizeof(gClone));
	tProcess *const headBefore = gAllProcesses;

	// The parent gets the child's TID, the child 0, from the same call; the
	// child is a new process whose PID is its TID, outside the creator's
	// group; user 0 may change its user once, then no more.
	const tPID child = Proc_Clone(CLONE_VM | CLONE_NO_USER_COPY);
	if (child == 0)
		CloneChild(0, true);
	KCHECK(child != (tPID)-1);
	KCHECK_EQ(Reap(child), 50);
	const CloneReport &r = gClone[0];
	KCHECK_EQ(r.ran, 1);
	KCHECK_EQ(r.tid, child);
	KCHECK_EQ(r.pid, child);
	KCHECK_EQ(r.pgid, child);
	KCHECK_EQ(r.setUid, 0);
	KCHECK_EQ(r.uidAfter, 7);
	KCHECK_EQ(r.setUidBack, -1);
	KCHECK_EQ(r.errnoBack, -EACCES);
	KCHECK_EQ(r.uidFinal, 7);
	KCHECK_EQ(r.setGid, -1);
	KCHECK_EQ(r.errnoGid, -EACCES);
	KCHECK_EQ(gProcessZero.UID, 0);
	KCHECK(gAllProcesses == headBefore);

	// Three processes alive; reaping the middle one leaves the list whole
	// in both directions. CLONE_KEEP_PGID keeps the creator's group.
	tPID kids[3];
	for (int i = 0; i < 3; i++) {
		kids[i] = Proc_Clone(CLONE_VM | CLONE_NO_USER_COPY | (i == 1 ? CLONE_KEEP_PGID : 0));
		if (kids[i] == 0)
			CloneChild(i, false);
		KCHECK(kids[i] != (tPID)-1);
		KCHECK(WaitForStatus(kids[i], THREAD_STAT_SLEEPING));
	}
	KCHECK_EQ(gClone[1].pgid, 0);
	KCHECK_EQ(gClone[2].pgid, kids[2]);
	KCHECK_EQ(Threads_WakeTID(kids[1]), 0);
	KCHECK_EQ(Reap(kids[1]), 51);
	KCHECK(!ProcessListed(kids[1]));
	KCHECK(ProcessListed(kids[0]) && ProcessListed(kids[2]));
	int forward = 0;
	tProcess *last = nullptr;
	for (tProcess *p = gAllProcesses; p; p = p->Next) {
		KCHECK(p->Prev == last);
		last = p;
		forward++;
	}
	int backward = 0;
	for (tProcess *p = last; p; p = p->Prev)
		backward++;
	KCHECK_EQ(forward, backward);
	for (int i = 0; i < 3; i += 2) {
		KCHECK_EQ(Threads_WakeTID(kids[i]), 0);
		KCHECK_EQ(Reap(kids[i]), 50 + i);
	}
	KCHECK(gAllProcesses == headBefore);
	CheckQuiet(t);
}

namespace {

void WaitForWake(void *Arg)
{
	UNUSED(Arg);
	Threads_Sleep();
}

} // namespace

KTEST_SUITE(threads_globallist)
{
	// Deleting the middle one of three threads leaves the global list
	// walkable in both directions.
	tTID ids[3];
	for (tTID &id : ids) {
		id = Spawn(WaitForWake, nullptr);
		KCHECK(WaitForStatus(id, THREAD_STAT_SLEEPING));
	}
	KCHECK_EQ(Threads_WakeTID(ids[1]), 0);
	KCHECK_EQ(Reap(ids[1]), 0);
	int n = 0;
	tThread *last = nullptr;
	for (tThread *th = gAllThreads; th; th = th->GlobalNext) {
		KCHECK(th->GlobalPrev == last);
		KCHECK(th->TID != ids[1]);
		last = th;
		n++;
	}
	KCHECK_EQ(n, 4);
	for (tThread *th = last; th; th = th->GlobalPrev)
		n--;
	KCHECK_EQ(n, 0);
	for (int i = 0; i < 3; i += 2) {
		KCHECK_EQ(Threads_WakeTID(ids[i]), 0);
		KCHECK_EQ(Reap(ids[i]), 0);
	}
	CheckQuiet(t);
}

namespace {

void DumpSleeper(void *Arg)
{
	UNUSED(Arg);
	Threads_SetName("DumpSleeper");
	Threads_WaitEvents(kPrivateEvent);
}

void DumpZombie(void *Arg)
{
	UNUSED(Arg);
	Threads_SetName("DumpZombie");
	Threads_Exit(0, 7);
}

} // namespace

// The harness matches the dump's lines.
KTEST_SUITE(threads_dump)
{
	const tTID s = Spawn(DumpSleeper, nullptr);
	const tTID z = Spawn(DumpZombie, nullptr);
	KCHECK(WaitForStatus(s, THREAD_STAT_EVENTSLEEP));
	KCHECK(WaitForStatus(z, THREAD_STAT_ZOMBIE));
	const tTID fresh = Spawn(TagOnce, (void *)'f');
	LogF("ktest: dump follows\r\n");
	Threads_Dump();
	LogF("ktest: dump done\r\n");
	KCHECK_EQ(Reap(fresh), 0);
	Threads_PostEvent(Threads_GetThread(s), kPrivateEvent);
	KCHECK_EQ(Reap(s), 0);
	KCHECK_EQ(Reap(z), 7);
	CheckQuiet(t);
}

namespace {

// A wait list of the kind the sleeping primitives keep, and a semaphore
// record for the wake-up path of semaphore sleepers.
struct WaitObject {
	tShortSpinlock Lock;
	tThread *Head, *Tail;
} gWaitObj;
tSemaphore gSem;
volatile int gSleepResult[3];

void SleepOnList(void *Arg) NO_THREAD_SAFETY_ANALYSIS
{
	const int slot = (int)(Uint)Arg;
	SHORTLOCK(&gWaitObj.Lock);
	gSleepResult[slot] = Threads_int_Sleep(THREAD_STAT_MUTEXSLEEP, &gWaitObj, 10 + slot, &gWaitObj.Head,
					       &gWaitObj.Tail, &gWaitObj.Lock);
}

void SleepOnSemaphore(void *Arg) NO_THREAD_SAFETY_ANALYSIS
{
	UNUSED(Arg);
	SHORTLOCK(&gSem.Protector);
	gSleepResult[0] = Threads_int_Sleep(THREAD_STAT_SEMAPHORESLEEP, &gSem, 3, &gSem.Waiting,
					    &gSem.LastWaiting, &gSem.Protector);
}

// What a primitive's release does: unlink the first waiter, hand it a
// value, make it runnable.
void HandOff(int Value) NO_THREAD_SAFETY_ANALYSIS
{
	SHORTLOCK(&gWaitObj.Lock);
	tThread *first = gWaitObj.Head;
	gWaitObj.Head = first->Next;
	if (!gWaitObj.Head)
		gWaitObj.Tail = nullptr;
	first->Next = nullptr;
	first->RetStatus = Value;
	Threads_AddActive(first);
	SHORTREL(&gWaitObj.Lock);
}

} // namespace

KTEST_SUITE(threads_waitlists)
{
	// Sleepers queue in arrival order, the sleep records the object and
	// value, and each wakes with the value its waker stored.
	__builtin_memset(&gWaitObj, 0, sizeof(gWaitObj));
	tTID ids[3];
	for (int i = 0; i < 3; i++) {
		ids[i] = Spawn(SleepOnList, (void *)(Uint)i);
		KCHECK(WaitForStatus(ids[i], THREAD_STAT_MUTEXSLEEP));
	}
	int pos = 0;
	for (tThread *th = gWaitObj.Head; th; th = th->Next, pos++) {
		KCHECK(pos < 3 && th->TID == ids[pos]);
		KCHECK(th->WaitPointer == &gWaitObj);
		KCHECK_EQ(th->RetStatus, 10 + pos);
	}
	KCHECK_EQ(pos, 3);
	KCHECK(gWaitObj.Tail && gWaitObj.Tail->TID == ids[2]);
	KCHECK_EQ(ActiveCount(), 2);
	for (int i = 0; i < 3; i++) {
		HandOff(100 + i);
		KCHECK_EQ(Reap(ids[i]), 0);
		KCHECK_EQ(gSleepResult[i], 100 + i);
	}
	KCHECK(gWaitObj.Head == nullptr && gWaitObj.Tail == nullptr);

	// Threads_Wake takes a semaphore sleeper off the semaphore's list: it
	// obtains nothing.
	__builtin_memset(&gSem, 0, sizeof(gSem));
	gSem.ModName = "ktest";
	gSem.Name = "sem";
	gSleepResult[0] = -1;
	const tTID s = Spawn(SleepOnSemaphore, nullptr);
	KCHECK(WaitForStatus(s, THREAD_STAT_SEMAPHORESLEEP));
	tThread *srec = Threads_GetThread(s);
	KCHECK(gSem.Waiting == srec && gSem.LastWaiting == srec);
	// Off both lists, it is reported and left alone.
	gSem.Waiting = gSem.LastWaiting = nullptr;
	KCHECK_EQ(Threads_Wake(srec), -EINTERNAL);
	KCHECK_EQ(srec->Status, THREAD_STAT_SEMAPHORESLEEP);
	gSem.Signaling = gSem.LastSignaling = srec; // now a blocked giver
	KCHECK_EQ(Threads_Wake(srec), 0);
	KCHECK(gSem.Signaling == nullptr && gSem.LastSignaling == nullptr);
	KCHECK_EQ(Reap(s), 0);
	KCHECK_EQ(gSleepResult[0], 0);
	CheckQuiet(t);
}

namespace {

void RenameTwice(void *Arg)
{
	UNUSED(Arg);
	Threads_SetName("first name");
	char *first = Proc_GetCurThread()->ThreadName;
	Threads_SetName("second");
	gTrace.Reset();
	// The first heap copy went back to the heap.
	const tHeapHead *head = (const tHeapHead *)((Uint8 *)first - offsetof(tHeapHead, Data));
	gTrace.Add(head->Magic != 0x44455355 ? 'f' : 'u');
	gTrace.Add(strcmp(Threads_GetName((tTID)-1), "second") == 0 ? 'n' : '?');
}

} // namespace

KTEST_SUITE(threads_names)
{
	const tTID r = Spawn(RenameTwice, nullptr);
	KCHECK_EQ(Reap(r), 0);
	KCHECK(gTrace.Is("fn"));
	KCHECK(Threads_GetName(0x7FFFFFF0) == nullptr);
	// Tracing is a flag the debug keys flip.
	Threads_ToggleTrace(0);
	KCHECK_EQ(gThreadZero.bInstrTrace, 1);
	Threads_ToggleTrace(0);
	KCHECK_EQ(gThreadZero.bInstrTrace, 0);
	CheckQuiet(t);
}

// Broken invariants are kernel panics; the harness matches each message.
static void SleepActive() NO_THREAD_SAFETY_ANALYSIS
{
	Threads_int_Sleep(THREAD_STAT_ACTIVE, nullptr, 0, nullptr, nullptr, nullptr);
}
static void PickUnlocked() NO_THREAD_SAFETY_ANALYSIS { Threads_GetNextToRun(0, nullptr); }

KTEST_PANIC_SUITE(threads_panic_sleep)
{
	SleepActive();
	KCHECK(false);
}

KTEST_PANIC_SUITE(threads_panic_active)
{
	Threads_AddActive(&gThreadZero);
	KCHECK(false);
}

KTEST_PANIC_SUITE(threads_panic_nolock)
{
	PickUnlocked();
	KCHECK(false);
}

KTEST_SUITE(threads_ticks)
{
	// The interval timer runs at about 100 Hz, the clock at 2 Hz: about 50
	// timer ticks per clock tick, counted over four clock ticks.
	auto waitTicks = [](Uint64 Until) {
		for (Uint32 spins = 0; giTicks < Until && spins < 100000000; spins++)
			__asm__ __volatile__("sti; hlt");
	};
	waitTicks(giTicks + 1);
	const Uint64 rtc0 = giTicks;
	const Uint32 pit0 = giProc_TimerTicks;
	waitTicks(rtc0 + 4);
	const Uint64 rtc1 = giTicks;
	const Uint32 pit1 = giProc_TimerTicks;
	KCHECK_EQ(rtc1 - rtc0, 4);
	const Uint32 perRTC = (pit1 - pit0) / 4;
	LogF("ktest: %u PIT ticks over 4 RTC ticks\r\n", pit1 - pit0);
	KCHECK(perRTC >= 45 && perRTC <= 55);

	// The interval timer expires software timers: short delays end within
	// a few of its ticks, far sooner than the clock's 500 ms tick could.
	for (int i = 0; i < 5; i++) {
		const tTime start = now();
		const Uint32 pitBefore = giProc_TimerTicks;
		Time_Delay(20);
		const tTime took = now() - start;
		KCHECK(took >= 20 && took <= 100);
		KCHECK(giProc_TimerTicks - pitBefore >= 2);
	}
}

// Context-switch cost: two threads hand the processor to each other with
// Threads_Yield; one round trip is two switches.
KTEST_REGISTER(bench_threads, true)
{
	constexpr Uint32 kRounds = 20000;
	static volatile Uint64 gStart, gEnd;
	struct Ping {
		static void Run(void *Arg)
		{
			if (Arg && gStart == 0)
				gStart = Time_ReadTSC();
			for (Uint32 i = 0; i < kRounds; i++)
				Threads_Yield();
			gEnd = Time_ReadTSC();
		}
	};
	const Uint64 perTick = giTime_TSCPerTick;
	if (!perTick) {
		LogF("ktest: bench_threads: needs a calibrated clock\r\n");
		KCHECK(false);
		return;
	}
	gStart = 0;
	gEnd = 0;
	const tTID a = Spawn(Ping::Run, (void *)1);
	const tTID b = Spawn(Ping::Run, nullptr);
	KCHECK_EQ(Reap(a), 0);
	KCHECK_EQ(Reap(b), 0);
	const Uint64 cycles = gEnd - gStart;
	// perTick cycles are 500 ms.
	const Uint64 ns = cycles * 500000000ull / perTick / kRounds;
	LogF("bench: thread_yield_roundtrip_ns %llu\r\n", ns);
	KCHECK(ns > 0);
}
