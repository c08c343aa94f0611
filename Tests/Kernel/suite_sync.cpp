/*
 * Suites for the sleeping primitives: mutexes, semaphores, reader-writer
 * locks and work queues, driven by real worker threads on the live
 * scheduler. Scheduling is cooperative, so thread zero lines the workers
 * up on a primitive one at a time (each runs until it blocks) and then
 * checks who is handed what, and in which order. Interrupt-context paths
 * run inside a real interrupt.
 */
#include "ktest_sync.h"

using ksy::Worker;
using ksy::YieldUntil;

namespace {

// The order in which workers got in, as a string of their tags.
struct Trace {
	char Buf[64];
	int Len;
	void Reset()
	{
		Len = 0;
		Buf[0] = 0;
	}
	void Add(const char *Tag)
	{
		while (*Tag && Len < 63)
			Buf[Len++] = *Tag++;
		Buf[Len] = 0;
	}
	bool Is(const char *Want) const { return strcmp(Buf, Want) == 0; }
};
Trace gTrace;

bool ListIs(tThread *Head, tThread *Last, tThread *const *Want, int N)
{
	tThread *t = Head;
	for (int i = 0; i < N; i++, t = t->Next) {
		if (t != Want[i])
			return false;
	}
	return t == nullptr && Last == (N ? Want[N - 1] : nullptr);
}

// ---- Mutexes ----------------------------------------------------------------------------

tMutex gMutex;

struct MutexWaiter {
	char Tag[2];
	bool OwnerWasUs;
	bool Alone; // nobody else got in while it held the mutex
	bool Linger;
};

void MutexWorker(void *Arg)
{
	MutexWaiter *w = (MutexWaiter *)Arg;
	Mutex_Acquire(&gMutex);
	w->OwnerWasUs = gMutex.Owner == Proc_GetCurThread();
	gTrace.Add(w->Tag);
	const int len = gTrace.Len;
	if (w->Linger) {
		for (int i = 0; i < 5; i++)
			Threads_Yield();
	}
	w->Alone = gTrace.Len == len;
	Mutex_Release(&gMutex);
}

} // namespace

KTEST_SUITE(sync_mutex)
{
	// Uncontended: the guard owns it for its scope.
	KCHECK(!Mutex_IsLocked(&gMutex));
	{
		MutexGuard guard(&gMutex);
		KCHECK(gMutex.Owner == Proc_GetCurThread());
		KCHECK(Mutex_IsLocked(&gMutex));
	}
	KCHECK(gMutex.Owner == nullptr && !Mutex_IsLocked(&gMutex));

	// Three waiters are handed the mutex in arrival order, whatever their
	// creation order, and each is the owner before it runs.
	static const struct {
		const char *arrivals;
		bool linger;
	} cases[] = {{"abc", false}, {"cab", true}, {"bca", true}};
	for (const auto &c : cases) {
		gTrace.Reset();
		MutexWaiter w[3] = {{"a", false, false, c.linger}, {"b", false, false, c.linger},
				    {"c", false, false, c.linger}};
		Mutex_Acquire(&gMutex);
		Worker workers[3];
		tThread *order[3];
		for (int i = 0; i < 3; i++) {
			MutexWaiter *me = &w[c.arrivals[i] - 'a'];
			KCHECK(workers[i].Start(MutexWorker, me));
			order[i] = workers[i].Thread();
			KCHECK(workers[i].WaitState(THREAD_STAT_MUTEXSLEEP));
			KCHECK(order[i]->WaitPointer == &gMutex);
		}
		KCHECK(ListIs(gMutex.Waiting, gMutex.LastWaiting, order, 3));

		Mutex_Release(&gMutex);
		KCHECK(gMutex.Owner == order[0]);
		KCHECK_EQ(order[0]->Status, THREAD_STAT_ACTIVE);
		KCHECK_EQ(order[1]->Status, THREAD_STAT_MUTEXSLEEP);
		KCHECK(ListIs(gMutex.Waiting, gMutex.LastWaiting, order + 1, 2));
		KCHECK(gTrace.Is(""));

		for (Worker &wk : workers)
			KCHECK(wk.Join());
		KCHECK(gTrace.Is(c.arrivals));
		for (const MutexWaiter &m : w)
			KCHECK(m.OwnerWasUs && m.Alone);
		KCHECK(gMutex.Owner == nullptr && gMutex.Waiting == nullptr && gMutex.LastWaiting == nullptr);
	}
}

// ---- Semaphores -------------------------------------------------------------------------

namespace {

tSemaphore gSem;

struct SemClient {
	int Amount; // asked for (taker) or offered (giver)
	int Result;
	bool Done;
	int ArmEvent; // ms of a thread time-out armed before waiting, 0 for none
	bool AtLeastOne;
	tTime Started, Ended;
};

void Taker(void *Arg)
{
	SemClient *c = (SemClient *)Arg;
	c->Started = now();
	if (c->ArmEvent)
		Time_ScheduleEvent(c->ArmEvent);
	c->Result = c->AtLeastOne ? Semaphore_WaitAtLeastOne(&gSem, c->Amount) : Semaphore_Wait(&gSem, c->Amount);
	c->Ended = now();
	c->Done = true;
}

void Giver(void *Arg)
{
	SemClient *c = (SemClient *)Arg;
	if (c->ArmEvent)
		Time_ScheduleEvent(c->ArmEvent);
	c->Result = Semaphore_Signal(&gSem, c->Amount);
	c->Done = true;
}

void ResetSem(int Value, int Max) { Semaphore_Init(&gSem, Value, Max, "ktest", "sem"); }

} // namespace

KTEST_SUITE(sync_semaphore)
{
	// Calls that never block: takes, clipping, the unbounded case, bad
	// amounts (treated as 0) and the interrupt-context signal.
	static const struct {
		int value, max;
		char op; // W wait, S signal, F signal that never sleeps, I signal inside an interrupt
		int amount, want, after;
	} now_cases[] = {
		{5, 0, 'W', 0, 5, 0},   {5, 0, 'W', 2, 2, 3},   {5, 0, 'W', 9, 5, 0},   {5, 0, 'W', -1, 5, 0},
		{3, 4, 'S', 5, 1, 4},   {2, 4, 'S', 2, 2, 4},   {0, 0, 'S', 7, 7, 7},   {100, 0, 'S', 7, 7, 107},
		{1, 4, 'S', -3, 0, 1},  {4, 4, 'F', 3, 0, 4},   {3, 4, 'F', 5, 1, 4},   {0, 0, 'F', 9, 9, 9},
		{4, 4, 'I', 2, 0, 4},   {3, 4, 'I', 5, 1, 4},   {1, 0, 'I', 6, 6, 7},
	};
	for (const auto &c : now_cases) {
		ResetSem(c.value, c.max);
		int got = -1;
		switch (c.op) {
		case 'W':
			got = Semaphore_Wait(&gSem, c.amount);
			break;
		case 'S':
			got = Semaphore_Signal(&gSem, c.amount);
			break;
		case 'F':
			got = Semaphore_SignalFromIRQ(&gSem, c.amount);
			break;
		case 'I':
			ksy::InIRQ([&] { got = Semaphore_Signal(&gSem, c.amount); });
			break;
		}
		KCHECK_EQ(got, c.want);
		KCHECK_EQ(Semaphore_GetValue(&gSem), c.after);
		KCHECK(gSem.Waiting == nullptr && gSem.Signaling == nullptr);
	}
	KCHECK(strcmp(gSem.ModName, "ktest") == 0 && strcmp(gSem.Name, "sem") == 0);

	// Takers waiting on an empty semaphore are served in arrival order;
	// one asking for all (0) or for more than is left gets what is left.
	static const struct {
		int asks[3];
		int nTakers;
		int signals[2];
		int grants[3]; // -1: still waiting at the end
		int after;
	} taker_cases[] = {
		{{3}, 1, {1, 0}, {1}, 0},
		{{2, 0, 5}, 3, {4, 1}, {2, 2, 1}, 0},
		{{1, 1, 1}, 3, {2, 0}, {1, 1, -1}, 0},
		{{0, 2}, 2, {3, 5}, {3, 2}, 3},
	};
	for (const auto &c : taker_cases) {
		ResetSem(0, 0);
		SemClient clients[3] = {};
		Worker workers[3];
		for (int i = 0; i < c.nTakers; i++) {
			clients[i].Amount = c.asks[i];
			KCHECK(workers[i].Start(Taker, &clients[i]));
			KCHECK(workers[i].WaitState(THREAD_STAT_SEMAPHORESLEEP));
		}
		for (int s : c.signals) {
			if (s)
				KCHECK_EQ(Semaphore_Signal(&gSem, s), s);
		}
		KCHECK(YieldUntil([&] {
			for (int i = 0; i < c.nTakers; i++) {
				if (c.grants[i] >= 0 && !clients[i].Done)
					return false;
			}
			return true;
		}));
		KCHECK_EQ(gSem.Value, c.after);
		int leftOver = 0;
		for (int i = 0; i < c.nTakers; i++) {
			if (c.grants[i] >= 0) {
				KCHECK(clients[i].Done);
				KCHECK_EQ(clients[i].Result, c.grants[i]);
				continue;
			}
			KCHECK(!clients[i].Done);
			KCHECK_EQ(workers[i].Status(), THREAD_STAT_SEMAPHORESLEEP);
			leftOver++;
		}
		// Release the ones still waiting.
		for (int i = 0; i < leftOver; i++)
			Semaphore_Signal(&gSem, 1);
		for (Worker &w : workers)
			KCHECK(w.Join());
	}

	// A giver blocked on a full semaphore is admitted when a taker makes
	// room, with what fits (all of it only if it stays below MaxValue).
	static const struct {
		int offer, take, grant, after;
	} giver_cases[] = {{3, 2, 2, 4}, {1, 2, 1, 3}, {0, 1, 1, 4}, {2, 3, 2, 3}};
	for (const auto &c : giver_cases) {
		ResetSem(4, 4);
		SemClient g = {};
		g.Amount = c.offer;
		Worker giver(Giver, &g);
		KCHECK(giver.WaitState(THREAD_STAT_SEMAPHORESLEEP));
		KCHECK(gSem.Signaling == giver.Thread() && gSem.LastSignaling == giver.Thread());
		KCHECK_EQ(Semaphore_Wait(&gSem, c.take), c.take);
		KCHECK(gSem.Signaling == nullptr && gSem.LastSignaling == nullptr);
		KCHECK_EQ(gSem.Value, c.after);
		KCHECK(giver.Join());
		KCHECK_EQ(g.Result, c.grant);
	}

	// A signal inside an interrupt hands units to a waiting taker.
	{
		ResetSem(0, 4);
		SemClient c = {};
		c.Amount = 2;
		Worker taker(Taker, &c);
		KCHECK(taker.WaitState(THREAD_STAT_SEMAPHORESLEEP));
		int added = -1;
		ksy::InIRQ([&] { added = Semaphore_Signal(&gSem, 3); });
		KCHECK_EQ(added, 3);
		KCHECK(taker.Join());
		KCHECK_EQ(c.Result, 2);
		KCHECK_EQ(gSem.Value, 1);
	}

	// A timer event ends a taker's wait with nothing taken; a waiter that
	// needs a unit sleeps on through it; a blocked giver is not woken by it.
	{
		ResetSem(0, 0);
		SemClient plain = {}, needy = {};
		plain.Amount = needy.Amount = 1;
		plain.ArmEvent = 30;
		needy.ArmEvent = 10;
		needy.AtLeastOne = true;
		Worker a(Taker, &plain), b(Taker, &needy);
		KCHECK(a.WaitState(THREAD_STAT_SEMAPHORESLEEP) && b.WaitState(THREAD_STAT_SEMAPHORESLEEP));
		KCHECK(a.Join(1000));
		KCHECK_EQ(plain.Result, 0);
		KCHECK(plain.Ended - plain.Started >= 30);
		KCHECK_EQ(gSem.Value, 0);
		// Well past its own time-out, the needy one still waits.
		Time_Delay(20);
		KCHECK_EQ(b.Status(), THREAD_STAT_SEMAPHORESLEEP);
		KCHECK(gSem.Waiting == b.Thread() && gSem.LastWaiting == b.Thread());
		KCHECK(!needy.Done);
		KCHECK_EQ(Semaphore_Signal(&gSem, 1), 1);
		KCHECK(b.Join());
		KCHECK_EQ(needy.Result, 1);

		ResetSem(2, 2);
		SemClient g = {};
		g.Amount = 1;
		g.ArmEvent = 10;
		Worker giver(Giver, &g);
		KCHECK(giver.WaitState(THREAD_STAT_SEMAPHORESLEEP));
		Time_Delay(40);
		KCHECK_EQ(giver.Status(), THREAD_STAT_SEMAPHORESLEEP);
		KCHECK(gSem.Signaling == giver.Thread());
		KCHECK_EQ(Semaphore_Wait(&gSem, 1), 1);
		KCHECK(giver.Join());
		KCHECK_EQ(g.Result, 1);
		KCHECK_EQ(gSem.Value, 2);
	}

	// A semaphore as a pool: the guard holds one unit for its scope.
	ResetSem(2, 2);
	{
		SemaphoreUnit unit(&gSem);
		KCHECK_EQ(gSem.Value, 1);
	}
	KCHECK_EQ(gSem.Value, 2);
}

// ---- Reader-writer locks ------------------------------------------------------------------

namespace {

tRWLock gRW;

// Holds the lock for reading or writing, as the case says.
void AcquireRW(bool Write) NO_THREAD_SAFETY_ANALYSIS
{
	if (Write)
		RWLock_AcquireWrite(&gRW);
	else
		RWLock_AcquireRead(&gRW);
}
void ReleaseRW() NO_THREAD_SAFETY_ANALYSIS { RWLock_Release(&gRW); }

struct RWClient {
	char Tag[3];
	bool Writer;
	bool Entered;
};

void RWWorker(void *Arg)
{
	RWClient *c = (RWClient *)Arg;
	AcquireRW(c->Writer);
	c->Entered = true;
	// Writers log their tag; readers their tag and the readers inside.
	gTrace.Add(c->Tag);
	if (!c->Writer) {
		const char level[2] = {(char)('0' + gRW.Level), 0};
		gTrace.Add(":");
		gTrace.Add(level);
	}
	gTrace.Add(c->Writer && gRW.Owner != Proc_GetCurThread() ? "!" : " ");
	for (int i = 0; i < 3; i++)
		Threads_Yield();
	ReleaseRW();
}

} // namespace

KTEST_SUITE(sync_rwlock)
{
	// Thread zero holds the lock (for reading or writing), the arrivals
	// line up in order, then it lets go ("M"). Writers enter alone and
	// before any reader that arrived while a writer waited; readers waiting
	// with no writer waiting enter together.
	static const struct {
		bool holdWrite;
		const char *arrivals; // r reader, w writer, in arrival order
		const char *want;
	} cases[] = {
		{false, "wrr", "M w1 r2:2 r3:2 "},
		{true, "rwrw", "M w2 w4 r1:2 r3:2 "},
		{true, "rr", "M r1:2 r2:2 "},
		{false, "rwr", "r1:2 M w2 r3:1 "},
		{true, "w", "M w1 "},
	};
	for (const auto &c : cases) {
		gTrace.Reset();
		gRW = tRWLock{};
		AcquireRW(c.holdWrite);
		KCHECK_EQ(gRW.Level, c.holdWrite ? 0 : 1);
		KCHECK(gRW.Owner == (c.holdWrite ? Proc_GetCurThread() : nullptr));

		const int n = (int)strlen(c.arrivals);
		RWClient clients[4] = {};
		Worker workers[4];
		for (int i = 0; i < n; i++) {
			clients[i].Writer = c.arrivals[i] == 'w';
			clients[i].Tag[0] = c.arrivals[i];
			clients[i].Tag[1] = (char)('1' + i);
			KCHECK(workers[i].Start(RWWorker, &clients[i]));
			KCHECK(YieldUntil([&] {
				return clients[i].Entered || workers[i].Status() == THREAD_STAT_RWLOCKSLEEP;
			}));
		}
		gTrace.Add("M ");
		ReleaseRW();
		for (Worker &w : workers)
			KCHECK(w.Join());
		if (!gTrace.Is(c.want))
			LogF("ktest: rwlock order '%s', want '%s'\r\n", gTrace.Buf, c.want);
		KCHECK(gTrace.Is(c.want));
		KCHECK(gRW.Level == 0 && gRW.Owner == nullptr);
		KCHECK(gRW.ReaderWaiting == nullptr && gRW.ReaderWaitingLast == nullptr);
		KCHECK(gRW.WriterWaiting == nullptr && gRW.WriterWaitingLast == nullptr);
	}

	// The scoped holders.
	{
		ReadLockGuard r(&gRW);
		KCHECK(gRW.Level == 1 && gRW.Owner == nullptr);
	}
	{
		WriteLockGuard w(&gRW);
		KCHECK(gRW.Owner == Proc_GetCurThread() && gRW.Level == 0);
	}
	KCHECK(gRW.Level == 0 && gRW.Owner == nullptr);
}

// ---- Work queues ----------------------------------------------------------------------------

namespace {

struct Item {
	Uint32 Words[4];
};
constexpr Uint32 kCanary = 0xC0FFEE00;

tWorkqueue gQueue;

struct Consumer {
	void *Got;
	bool Done;
};

void ConsumerWorker(void *Arg)
{
	Consumer *c = (Consumer *)Arg;
	c->Got = Workqueue_GetWork(&gQueue);
	c->Done = true;
}

} // namespace

KTEST_SUITE(sync_workqueue)
{
	// Items come out in the order they went in, linked through the word
	// the offset names (rounded down to whole words); other words of an
	// item are left alone.
	static const struct {
		int offset, word;
	} links[] = {{0, 0}, {4, 1}, {6, 1}, {8, 2}, {15, 3}};
	for (const auto &l : links) {
		memset(&gQueue, 0, sizeof(gQueue));
		Workqueue_Init(&gQueue, "ktest queue", l.offset);
		Item items[5];
		for (int i = 0; i < 5; i++) {
			for (int w = 0; w < 4; w++)
				items[i].Words[w] = kCanary + i * 4 + w;
			Workqueue_AddWork(&gQueue, &items[i]);
		}
		for (int i = 0; i < 4; i++)
			KCHECK_EQ(items[i].Words[l.word], (Uint32)&items[i + 1]);
		KCHECK_EQ(items[4].Words[l.word], 0);
		for (int i = 0; i < 5; i++)
			KCHECK(Workqueue_GetWork(&gQueue) == &items[i]);
		KCHECK(gQueue.Head == nullptr && gQueue.Tail == nullptr);
		bool untouched = true;
		for (int i = 0; i < 5; i++) {
			for (int w = 0; w < 4; w++)
				untouched = untouched && (w == l.word || items[i].Words[w] == kCanary + i * 4 + w);
		}
		KCHECK(untouched);
	}

	// Work queued on a zero-filled queue before its consumer initialises
	// it is kept.
	Item early[2];
	memset(&gQueue, 0, sizeof(gQueue));
	Workqueue_AddWork(&gQueue, &early[0]);
	Workqueue_AddWork(&gQueue, &early[1]);
	Workqueue_Init(&gQueue, "Timer Callbacks", 0);
	KCHECK(strcmp(gQueue.Name, "Timer Callbacks") == 0);
	KCHECK(Workqueue_GetWork(&gQueue) == &early[0]);
	KCHECK(Workqueue_GetWork(&gQueue) == &early[1]);

	// Sleeping consumers: one item wakes one, oldest first.
	Item a, b;
	{
		Consumer c1 = {}, c2 = {};
		Worker w1(ConsumerWorker, &c1), w2(ConsumerWorker, &c2);
		KCHECK(w1.WaitState(THREAD_STAT_QUEUESLEEP) && w2.WaitState(THREAD_STAT_QUEUESLEEP));
		KCHECK(gQueue.Sleeper == w1.Thread() && gQueue.SleepTail == w2.Thread());
		Workqueue_AddWork(&gQueue, &a);
		KCHECK_EQ(w1.Status(), THREAD_STAT_ACTIVE);
		KCHECK_EQ(w2.Status(), THREAD_STAT_QUEUESLEEP);
		KCHECK(gQueue.Sleeper == w2.Thread() && gQueue.SleepTail == w2.Thread());
		Workqueue_AddWork(&gQueue, &b);
		KCHECK(gQueue.Sleeper == nullptr && gQueue.SleepTail == nullptr);
		KCHECK(w1.Join() && w2.Join());
		KCHECK(c1.Got == &a && c2.Got == &b);
	}

	// A woken consumer whose item another took sleeps again; work added
	// inside an interrupt wakes it.
	{
		Consumer c = {};
		Worker w(ConsumerWorker, &c);
		KCHECK(w.WaitState(THREAD_STAT_QUEUESLEEP));
		Workqueue_AddWork(&gQueue, &a);
		KCHECK(Workqueue_GetWork(&gQueue) == &a);
		KCHECK(w.WaitState(THREAD_STAT_QUEUESLEEP));
		KCHECK(!c.Done);
		ksy::InIRQ([&] { Workqueue_AddWork(&gQueue, &b); });
		KCHECK(w.Join());
		KCHECK(c.Got == &b);
	}
}
