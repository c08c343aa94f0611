/*
 * Suites for the software timers, driven by the real clock interrupts (the
 * interval timer and the real-time clock): expiry order and lateness,
 * callbacks on the "Timer Callback Thread", events for timers without a
 * callback, delays timed against the 8254's channel 2, and freeing timers
 * in every state (the heap's block head tells when a timer was freed).
 * bench_sync prints the figures `make bench` collects.
 */
#include "ktest_irq.h"
#include "ktest_sync.h"

using ksy::SleepUntil;
using ksy::Worker;
using ksy::YieldUntil;

extern "C" {
extern tShortSpinlock gTimers_ListLock;
extern tTimer *gTimers;
extern tWorkqueue gTimers_CallbackQueue;
}

namespace {

bool OnList(const tTimer *Timer) NO_THREAD_SAFETY_ANALYSIS
{
	ShortLockGuard guard(&gTimers_ListLock);
	for (const tTimer *t = gTimers; t; t = t->Next) {
		if (t == Timer)
			return true;
	}
	return false;
}

// Position on the armed list, -1 when absent.
int ListIndex(const tTimer *Timer) NO_THREAD_SAFETY_ANALYSIS
{
	ShortLockGuard guard(&gTimers_ListLock);
	int i = 0;
	for (const tTimer *t = gTimers; t; t = t->Next, i++) {
		if (t == Timer)
			return i;
	}
	return -1;
}

bool InCallbackQueue(const tTimer *Timer) NO_THREAD_SAFETY_ANALYSIS
{
	ShortLockGuard guard(&gTimers_CallbackQueue.Protector);
	for (const tTimer *t = (const tTimer *)gTimers_CallbackQueue.Head; t; t = t->Next) {
		if (t == Timer)
			return true;
	}
	return false;
}

// ---- Expiry order ------------------------------------------------------------------------

constexpr int kMaxTimers = 8;

struct Firing {
	int Index;
	tTime At;
	Sint64 FiresAfter;
	bool OnCallbackThread;
};
Firing gFired[kMaxTimers];
volatile int giFired;
tTimer *gaOrderTimers[kMaxTimers];

void RecordFiring(void *Arg)
{
	const int i = (int)(Uint)Arg;
	if (giFired < kMaxTimers) {
		tThread *us = Proc_GetCurThread();
		gFired[giFired] = {i, now(), gaOrderTimers[i]->FiresAfter,
				   strcmp(us->ThreadName, "Timer Callback Thread") == 0};
		giFired = giFired + 1;
	}
}

// Arms timers for the deltas within one millisecond of now() if it can, so
// that equal deltas give equal expiries; true when some expiries are equal.
bool ArmAll(const int *Deltas, int N)
{
	for (int attempt = 0; attempt < 5; attempt++) {
		const tTime start = now();
		while (now() == start)
			;
		for (int i = 0; i < N; i++)
			Time_ScheduleTimer(gaOrderTimers[i], Deltas[i]);
		bool equal = false;
		for (int i = 0; i < N; i++) {
			for (int j = i + 1; j < N; j++) {
				if (Deltas[i] == Deltas[j] && gaOrderTimers[i]->FiresAfter == gaOrderTimers[j]->FiresAfter)
					equal = true;
			}
		}
		if (equal)
			return true;
		for (int i = 0; i < N; i++)
			Time_RemoveTimer(gaOrderTimers[i]);
	}
	return false;
}

} // namespace

KTEST_SUITE(timers)
{
	ktirq::InterruptWindow on;
	KCHECK(ksy::EnsureTimerThread());

	// Callbacks run in expiry order; equal expiries in arming order; none
	// before the first check after its expiry (now() strictly above it).
	static const struct {
		int n;
		int deltas[kMaxTimers];
	} orders[] = {
		{3, {0, 0, 0}},
		{7, {40, 20, 40, 0, 20, 40, -5}},
		{5, {30, 10, 20, 10, 30}},
	};
	for (const auto &c : orders) {
		giFired = 0;
		for (int i = 0; i < c.n; i++)
			gaOrderTimers[i] = Time_AllocateTimer(RecordFiring, (void *)(Uint)i);
		KCHECK(ArmAll(c.deltas, c.n));
		Sint64 armed[kMaxTimers];
		for (int i = 0; i < c.n; i++) {
			armed[i] = gaOrderTimers[i]->FiresAfter;
			KCHECK(gaOrderTimers[i]->bActive & TIMER_STATE_ARMED);
		}
		KCHECK(SleepUntil([&] { return giFired == c.n; }, 1500));
		// Expected: stable order of (expiry, arming index).
		int want[kMaxTimers];
		for (int i = 0; i < c.n; i++) {
			int pos = i;
			while (pos > 0 && armed[want[pos - 1]] > armed[i]) {
				want[pos] = want[pos - 1];
				pos--;
			}
			want[pos] = i;
		}
		for (int k = 0; k < giFired; k++) {
			const Firing &f = gFired[k];
			KCHECK_EQ(f.Index, want[k]);
			KCHECK_EQ(f.FiresAfter, armed[f.Index]);
			KCHECK(f.At > f.FiresAfter);
			KCHECK(f.OnCallbackThread);
			if (f.At <= f.FiresAfter)
				LogF("ktest: timer %i fired at %lli, armed for %lli\r\n", f.Index, f.At, f.FiresAfter);
		}
		for (int i = 0; i < c.n; i++) {
			KCHECK_EQ(gaOrderTimers[i]->bActive, 0);
			Time_FreeTimer(gaOrderTimers[i]);
		}
	}

	// Arming an active timer leaves it where it is; removing one that is
	// not armed changes nothing; a removed timer never fires; NULL is
	// ignored.
	{
		giFired = 0;
		tTimer *a = Time_AllocateTimer(RecordFiring, (void *)0);
		tTimer *b = Time_AllocateTimer(RecordFiring, (void *)1);
		gaOrderTimers[0] = a;
		gaOrderTimers[1] = b;
		KCHECK(a->FiresAfter == 0 && a->bActive == 0 && a->Argument == (void *)0);
		Time_ScheduleTimer(a, 60);
		Time_ScheduleTimer(b, 90);
		const Sint64 fa = a->FiresAfter;
		Time_ScheduleTimer(a, 500);
		KCHECK_EQ(a->FiresAfter, fa);
		KCHECK(ListIndex(a) >= 0 && ListIndex(a) + 1 == ListIndex(b));
		Time_RemoveTimer(a);
		KCHECK(!OnList(a) && a->bActive == 0);
		Time_RemoveTimer(a);
		KCHECK(!OnList(a) && OnList(b) && b->bActive == TIMER_STATE_ARMED);
		Time_RemoveTimer(nullptr);
		Time_ScheduleTimer(nullptr, 5);
		Time_FreeTimer(nullptr);
		KCHECK(SleepUntil([] { return giFired == 1; }, 1000));
		Time_Delay(80);
		KCHECK_EQ(giFired, 1);
		KCHECK_EQ(gFired[0].Index, 1);
		Time_FreeTimer(a);
		Time_FreeTimer(b);

		// Created armed.
		giFired = 0;
		gaOrderTimers[0] = Time_CreateTimer(15, RecordFiring, (void *)0);
		KCHECK(gaOrderTimers[0] && OnList(gaOrderTimers[0]));
		KCHECK(SleepUntil([] { return giFired == 1; }, 1000));
		Time_FreeTimer(gaOrderTimers[0]);
	}

	// Without a callback a timer posts THREAD_EVENT_TIMER to the thread
	// that allocated it, from the clock interrupt.
	{
		tThread *us = Proc_GetCurThread();
		tTimer *ev = Time_AllocateTimer(nullptr, (void *)0x1234);
		KCHECK(ev->Argument == us && ev->Callback == nullptr);
		Threads_ClearEvent(THREAD_EVENT_TIMER | THREAD_EVENT_DRIVER);
		Time_ScheduleTimer(ev, 15);
		const Sint64 fa = ev->FiresAfter;
		KCHECK_EQ(Threads_WaitEvents(THREAD_EVENT_TIMER | THREAD_EVENT_DRIVER), THREAD_EVENT_TIMER);
		KCHECK(now() > fa);
		KCHECK(!OnList(ev) && ev->bActive == 0);
		Time_FreeTimer(ev);
	}

	// The thread's own timer: a scheduled event combines with other bits.
	{
		Threads_ClearEvent(THREAD_EVENT_TIMER | THREAD_EVENT_DRIVER);
		const tTime start = now();
		Time_ScheduleEvent(20);
		KCHECK(OnList(&Proc_GetCurThread()->ThreadTimer));
		KCHECK_EQ(Threads_WaitEvents(THREAD_EVENT_TIMER | THREAD_EVENT_DRIVER), THREAD_EVENT_TIMER);
		KCHECK(now() - start > 20);
	}
}

namespace {

// Until its second tick the clock runs on the rate measured at setup and
// jumps to 500 at the first tick: real-time comparisons start after it.
bool ClockSettled()
{
	return SleepUntil([] { return giTicks >= 2; }, 2500);
}

} // namespace

KTEST_SUITE(timers_delay)
{
	ktirq::InterruptWindow on;
	tThread *us = Proc_GetCurThread();
	KCHECK(ksy::EnsureTimerThread());
	KCHECK(ClockSettled());

	// Delays last at least as asked, by the kernel's clock and by the
	// 8254 (at most 55 ms); 0 or less ends at the next check.
	static const int delays[] = {10, 25, 1, 0, -3};
	for (int d : delays) {
		const tTime start = now();
		ktirq::PITStopwatch watch;
		Time_Delay(d);
		const Uint32 counts = watch.Elapsed();
		const tTime took = now() - start;
		KCHECK(took >= d);
		if (d > 0)
			KCHECK(counts >= ktirq::PITStopwatch::CountsForUs((Uint32)d * 1000));
		KCHECK(took < 2000);
		KCHECK(!OnList(&us->ThreadTimer));
	}

	// Another timer posting to us does not end a delay early.
	{
		tTimer *stray = Time_AllocateTimer(nullptr, nullptr);
		Time_ScheduleTimer(stray, 5);
		const tTime start = now();
		ktirq::PITStopwatch watch;
		Time_Delay(30);
		KCHECK(now() - start >= 30);
		KCHECK(watch.Elapsed() >= ktirq::PITStopwatch::CountsForUs(30000));
		KCHECK(!OnList(stray));
		Time_FreeTimer(stray);
	}

	// A delay first disarms an event scheduled earlier: no event comes
	// later, and the timer armed behind it stays armed.
	{
		giFired = 0;
		gaOrderTimers[0] = Time_AllocateTimer(RecordFiring, (void *)0);
		Time_ScheduleEvent(60);
		Time_ScheduleTimer(gaOrderTimers[0], 100);
		Time_Delay(10);
		KCHECK(!OnList(&us->ThreadTimer));
		KCHECK(OnList(gaOrderTimers[0]));
		Threads_ClearEvent(THREAD_EVENT_TIMER);
		KCHECK(!ktirq::WaitFor([us] { return (us->EventState & THREAD_EVENT_TIMER) != 0; }, 120));
		KCHECK(SleepUntil([] { return giFired == 1; }, 1000));
		Time_FreeTimer(gaOrderTimers[0]);
	}
}

// ---- Freeing ---------------------------------------------------------------------------------

namespace {

tSemaphore gGate;

struct FreeState {
	tTimer *Timer;
	int RearmFirst; // re-arm on the first run before anything else; -1 none
	bool Block;     // the first run waits for the gate
	bool SelfFree;
	volatile int Runs;
	volatile int Finished;
	bool UsedInside; // the block was still allocated when the callback ended
	bool OnListAfter;
};

void FreeCallback(void *Arg)
{
	FreeState *s = (FreeState *)Arg;
	s->Runs = s->Runs + 1;
	const int run = s->Runs;
	if (run == 1 && s->RearmFirst >= 0)
		Time_ScheduleTimer(s->Timer, s->RearmFirst);
	if (s->SelfFree)
		Time_FreeTimer(s->Timer);
	if (run == 1 && s->Block)
		Semaphore_WaitAtLeastOne(&gGate, 1);
	s->UsedInside = ksy::HeapBlockUsed(s->Timer);
	// Freed by now in every case: arming it again must be refused.
	Time_ScheduleTimer(s->Timer, 1);
	s->OnListAfter = OnList(s->Timer);
	s->Finished = s->Finished + 1;
}

} // namespace

KTEST_SUITE(timers_free)
{
	ktirq::InterruptWindow on;
	KCHECK(ksy::EnsureTimerThread());

	// Freed in each state: idle and armed timers go at once (an armed one
	// never fires); a timer whose callback is queued or running, or that
	// frees itself from its callback, stays allocated until the callback
	// has returned, its callback still runs, and it cannot be re-armed.
	enum When { Idle, Armed, Queued, Running, FromCallback };
	static const struct {
		const char *name;
		When when;
		int rearmFirst;
		bool block;
		int runs;
	} cases[] = {
		{"idle", Idle, -1, false, 0},
		{"armed", Armed, -1, false, 0},
		{"queued", Queued, -1, false, 1},
		{"running", Running, -1, true, 1},
		{"running, re-armed", Running, 1000, true, 1},
		{"running, re-armed and queued again", Running, 0, true, 2},
		{"from its own callback", FromCallback, -1, false, 1},
		{"from its own blocked callback", FromCallback, -1, true, 1},
	};
	for (const auto &c : cases) {
		LogF("ktest: timers_free: %s\r\n", c.name);
		Semaphore_Init(&gGate, 0, 0, "ktest", "gate");
		FreeState s = {};
		s.RearmFirst = c.rearmFirst;
		s.Block = c.block;
		s.SelfFree = c.when == FromCallback;
		tTimer *timer = s.Timer = Time_AllocateTimer(FreeCallback, &s);
		KCHECK(timer && ksy::HeapBlockUsed(timer));

		switch (c.when) {
		case Idle:
			Time_FreeTimer(timer);
			KCHECK(!ksy::HeapBlockUsed(timer));
			break;
		case Armed:
			Time_ScheduleTimer(timer, 20);
			Time_FreeTimer(timer);
			KCHECK(!ksy::HeapBlockUsed(timer));
			Time_Delay(50);
			break;
		case Queued:
			// Expired and queued, with the callback thread not yet run:
			// thread zero does not yield while it waits.
			Time_ScheduleTimer(timer, 0);
			KCHECK(ktirq::WaitFor([timer] { return InCallbackQueue(timer); }, 200));
			Time_FreeTimer(timer);
			KCHECK(ksy::HeapBlockUsed(timer));
			KCHECK(timer->bActive & TIMER_STATE_FREED);
			KCHECK_EQ(s.Runs, 0);
			break;
		case Running:
			Time_ScheduleTimer(timer, 0);
			KCHECK(SleepUntil([&] { return s.Runs == 1; }, 500));
			KCHECK(timer->bActive & TIMER_STATE_RUNNING);
			if (c.rearmFirst > 0)
				KCHECK(OnList(timer));
			if (c.rearmFirst == 0)
				KCHECK(SleepUntil([timer] { return InCallbackQueue(timer); }, 200));
			Time_FreeTimer(timer);
			KCHECK(!OnList(timer));
			KCHECK(ksy::HeapBlockUsed(timer));
			Time_Delay(5);
			KCHECK(ksy::HeapBlockUsed(timer));
			KCHECK_EQ(s.Finished, 0);
			Semaphore_Signal(&gGate, 1);
			break;
		case FromCallback:
			Time_ScheduleTimer(timer, 0);
			if (c.block) {
				KCHECK(SleepUntil([&] { return s.Runs == 1; }, 500));
				KCHECK(ksy::HeapBlockUsed(timer));
				Semaphore_Signal(&gGate, 1);
			}
			break;
		}

		if (c.runs) {
			KCHECK(SleepUntil([&] { return s.Finished == c.runs && !ksy::HeapBlockUsed(timer); }, 1000));
			KCHECK(s.UsedInside);
			KCHECK(!s.OnListAfter);
		}
		Time_Delay(30);
		KCHECK_EQ(s.Runs, c.runs);
		KCHECK_EQ(s.Finished, c.runs);
		KCHECK(!ksy::HeapBlockUsed(timer));
	}
	KCHECK_EQ(Heap_Validate(), 0);
}

// ---- Figures -----------------------------------------------------------------------------------

namespace {

constexpr int kHandoffs = 1000;
Uint64 gaHandoffStart[kHandoffs];
Uint32 gaHandoffCycles[kHandoffs];
tMutex gBenchMutex;
volatile bool gbBenchStop;

// Takes the mutex each time thread zero hands it over and measures how long
// after the release it got to run.
void HandoffPartner(void *) NO_THREAD_SAFETY_ANALYSIS
{
	for (int i = 0;; i++) {
		Mutex_Acquire(&gBenchMutex);
		const Uint64 t = Time_ReadTSC();
		if (gbBenchStop) {
			Mutex_Release(&gBenchMutex);
			return;
		}
		if (i < kHandoffs)
			gaHandoffCycles[i] = (Uint32)(t - gaHandoffStart[i]);
		Mutex_Release(&gBenchMutex);
	}
}

Uint32 Median(Uint32 *V, int N)
{
	for (int i = 1; i < N; i++) {
		const Uint32 x = V[i];
		int j = i;
		for (; j > 0 && V[j - 1] > x; j--)
			V[j] = V[j - 1];
		V[j] = x;
	}
	return V[N / 2];
}

Uint32 CyclesToNs(Uint64 Cycles) { return (Uint32)(Cycles * 500000000ull / giTime_TSCPerTick); }

} // namespace

KTEST_REGISTER(bench_sync, true)
{
	ktirq::InterruptWindow on;
	if (!ClockSettled()) {
		LogF("ktest: bench_sync: the clock did not settle\r\n");
		KCHECK(false);
		return;
	}

	// Mutex hand-off: release with the partner waiting, then wait for it
	// to hand the mutex back.
	{
		gbBenchStop = false;
		Mutex_Acquire(&gBenchMutex);
		Worker partner(HandoffPartner, nullptr);
		KCHECK(partner.WaitState(THREAD_STAT_MUTEXSLEEP));
		for (int i = 0; i < kHandoffs; i++) {
			gaHandoffStart[i] = Time_ReadTSC();
			Mutex_Release(&gBenchMutex);
			Mutex_Acquire(&gBenchMutex);
		}
		gbBenchStop = true;
		Mutex_Release(&gBenchMutex);
		KCHECK(partner.Join());
		LogF("bench: mutex_handoff_ns %u\r\n", CyclesToNs(Median(gaHandoffCycles, kHandoffs)));
	}

	// Wake-up lateness of a 10 ms delay: how long past 10 ms it returns.
	{
		constexpr int kSleeps = 25;
		static Uint32 lateUs[kSleeps];
		bool early = false;
		for (int i = 0; i < kSleeps; i++) {
			const tTime startMs = now();
			const Uint64 start = Time_ReadTSC();
			Time_Delay(10);
			const Uint32 tookNs = CyclesToNs(Time_ReadTSC() - start);
			// The delay's promise is on the kernel's clock: now() has moved on
			// by at least 10 ms. (Cycles, whose rate is re-estimated twice a
			// second, can measure a true 10 ms short under a loaded host; they
			// only give the lateness figure.)
			early = early || now() - startMs < 10;
			lateUs[i] = tookNs >= 10000000 ? (tookNs - 10000000) / 1000 : 0;
		}
		KCHECK(!early);
		LogF("bench: timer_delay10_late_us %u\r\n", Median(lateUs, kSleeps));
	}
}
