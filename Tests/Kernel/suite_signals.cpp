/*
 * Suites for signals and user faults: the handler table and its defaults,
 * pending-signal overwrite and take, group delivery and who may signal
 * whom, a signal ending an event wait, and what a fault does to a thread
 * with and without a fault handler.
 */
#include "ktest_workers.h"
#include <signals.h>

extern "C" __attribute__((weak)) void User_Signal_Kill(void);

namespace {

using ktw::AsProcess;
using ktw::FakeThread;
using ktw::Worker;

// The handler table of process zero, put back afterwards.
class [[nodiscard]] SavedHandlers {
  public:
	SavedHandlers() { memcpy(m_Saved, gProcessZero.SignalHandlers, sizeof(m_Saved)); }
	~SavedHandlers() { memcpy(gProcessZero.SignalHandlers, m_Saved, sizeof(m_Saved)); }

  private:
	void *m_Saved[PROC_NUM_SIGNAL_SLOTS];
};

// The numbers whose default ends the thread, as the signal table lists them.
bool ListedAsKill(int Num)
{
	static const int kill[] = {1, 2, 3, 4, 6, 8, 9, 11, 12, 13, 20};
	for (int k : kill) {
		if (k == Num)
			return true;
	}
	return false;
}

void *Default(int Num) { return ListedAsKill(Num) ? (void *)User_Signal_Kill : nullptr; }

} // namespace

KTEST_SUITE(sighandlers)
{
	SavedHandlers saved;
	memset(gProcessZero.SignalHandlers, 0, sizeof(gProcessZero.SignalHandlers));

	// Nothing set: every number gets its default; 0 and the slot count none.
	for (int n = -1; n <= NSIGNALS; n++)
		KCHECK(Threads_GetSignalHandler(n) == (n > 0 && n < NSIGNALS ? Default(n) : nullptr));

	void *const userFn = (void *)0x00400000; // not mapped: not a kernel page
	void *const kernelFn = (void *)&gThreadZero;
	struct {
		int num;
		void *set;
		void *want;
	} const cases[] = {
		{SIGUSR1, userFn, userFn},            // a user handler is kept
		{SIGINT, userFn, userFn},             // and replaces the kill default
		{SIGKILL, userFn, Default(SIGKILL)},  // fixed
		{SIGSTOP, userFn, nullptr},           // fixed, and ignored
		{_SIGNAL_5, nullptr, nullptr},        // unassigned, nothing set
		{SIGTERM, kernelFn, Default(SIGTERM)}, // kernel pages are refused
		{SIGWINCH, kernelFn, nullptr},
	};
	for (const auto &c : cases) {
		Threads_SetSignalHandler(c.num, c.set);
		KCHECK(Threads_GetSignalHandler(c.num) == c.want);
	}
	// Out-of-range numbers touch nothing.
	Threads_SetSignalHandler(0, userFn);
	Threads_SetSignalHandler(NSIGNALS, userFn);
	Threads_SetSignalHandler(-3, userFn);
	KCHECK(gProcessZero.SignalHandlers[0] == nullptr);
	KCHECK(Threads_GetSignalHandler(NSIGNALS) == nullptr);

	// The fault handler is the caller's own.
	tThread *us = Proc_GetCurThread();
	const tVAddr oldFault = us->FaultHandler;
	Threads_SetFaultHandler(0x00401234);
	KCHECK_EQ(us->FaultHandler, 0x00401234);
	us->FaultHandler = oldFault;
}

KTEST_SUITE(sigpending)
{
	tThread *us = Proc_GetCurThread();
	Threads_ClearEvent(THREAD_EVENT_SIGNAL);
	KCHECK_EQ(Threads_GetPendingSignal(), 0);

	// A second signal before delivery replaces the first; the event is one bit.
	Threads_PostSignal(SIGUSR1);
	KCHECK(us->EventState & THREAD_EVENT_SIGNAL);
	Threads_PostSignal(SIGUSR2);
	KCHECK_EQ(Threads_WaitEvents(THREAD_EVENT_SIGNAL), THREAD_EVENT_SIGNAL);
	KCHECK_EQ(us->EventState & THREAD_EVENT_SIGNAL, 0);
	KCHECK_EQ(Threads_GetPendingSignal(), SIGUSR2);
	KCHECK_EQ(Threads_GetPendingSignal(), 0);

	// The same to another thread, through the kernel's entry.
	FakeThread other(0xF0001);
	Threads_KernelSignalTo(&other.rec, SIGINT);
	Threads_KernelSignalTo(&other.rec, SIGTERM);
	KCHECK_EQ(other.rec.PendingSignal, SIGTERM);
	KCHECK_EQ(other.rec.EventState, THREAD_EVENT_SIGNAL);
}

namespace {

struct WaitResult {
	volatile Uint32 events;
	volatile int signal;
	volatile bool done;
};

void WaitForSignal(void *Arg)
{
	WaitResult *r = (WaitResult *)Arg;
	Threads_ClearEvent(THREAD_EVENT_SIGNAL);
	r->events = Threads_WaitEvents(THREAD_EVENT_SIGNAL | THREAD_EVENT_DRIVER);
	r->signal = Threads_GetPendingSignal();
	r->done = true;
}

} // namespace

KTEST_SUITE(sigwake)
{
	WaitResult r = {};
	Worker w(WaitForSignal, &r);
	KCHECK(w.Started());
	KCHECK(w.WaitState(THREAD_STAT_EVENTSLEEP));
	Threads_PostSignalTo(w.Thread(), SIGUSR1);
	KCHECK(ktw::YieldUntil([&] { return r.done; }));
	KCHECK_EQ(r.events, THREAD_EVENT_SIGNAL);
	KCHECK_EQ(r.signal, SIGUSR1);
	KCHECK_EQ(w.Reap(), 0);
}

namespace {

enum Sender { kGroup, kKernelGroup, kToThread, kKernelToThread };

struct GroupFixture {
	tProcess procs[5] = {};
	FakeThread threads[5] = {FakeThread(0xF0010), FakeThread(0xF0011), FakeThread(0xF0012),
				 FakeThread(0xF0013), FakeThread(0xF0014)};
	tProcess *oldHead;

	// a: group 900 UID 1; b: group 900 UID 2; c: group 901 UID 1;
	// d: group 902 UID 2; e: group 900 UID 1 with no thread listed, which
	// every walk of group 900 must pass over. Thread 4 is an older thread
	// of a, which group signals never reach.
	GroupFixture() : oldHead(gAllProcesses)
	{
		const struct {
			tPGID pgid;
			tUID uid;
		} shape[5] = {{900, 1}, {900, 2}, {901, 1}, {902, 2}, {900, 1}};
		for (int i = 0; i < 5; i++) {
			procs[i].PID = 0xF100 + i;
			procs[i].PGID = shape[i].pgid;
			procs[i].UID = shape[i].uid;
			procs[i].Next = i < 4 ? &procs[i + 1] : oldHead;
			if (i < 4) {
				threads[i].rec.Process = &procs[i];
				procs[i].FirstThread = &threads[i].rec;
			}
		}
		threads[4].rec.Process = &procs[0];
		threads[0].rec.ProcessNext = &threads[4].rec;
		gAllProcesses = &procs[0];
	}
	~GroupFixture() { gAllProcesses = oldHead; }
	void Reset()
	{
		for (auto &t : threads)
			t.Reset();
	}
};

} // namespace

KTEST_SUITE(sigperm)
{
	GroupFixture f;
	tProcess senderUID[3] = {};
	for (int i = 0; i < 3; i++)
		senderUID[i].UID = (tUID)i;

	constexpr int kNoErr = -999;
	struct {
		tUID sender;
		Sender how;
		tPGID pgid;    // groups
		int target;    // threads: index into the fixture
		int signal;
		int reached;   // bit i: thread i got the signal
		int err;       // error number afterwards
	} const cases[] = {
		{0, kGroup, 900, 0, SIGINT, 0b0011, kNoErr},          // root reaches every user
		{1, kGroup, 900, 0, SIGHUP, 0b0001, kNoErr},          // UID 1 only its own
		{2, kGroup, 900, 0, SIGQUIT, 0b0010, kNoErr},
		{1, kGroup, 902, 0, SIGHUP, 0b0000, EPERM},           // a group of others only
		{1, kGroup, 903, 0, SIGHUP, 0b0000, kNoErr},          // no such group
		{0, kGroup, 901, 0, SIGTERM, 0b0100, kNoErr},         // other groups untouched
		{1, kKernelGroup, 900, 0, SIGWINCH, 0b0011, kNoErr},  // the kernel's notices reach all
		{2, kKernelGroup, 901, 0, SIGINT, 0b0100, kNoErr},
		{1, kToThread, 0, 1, SIGTERM, 0b0000, EPERM},         // UID 1 cannot signal UID 2
		{1, kToThread, 0, 0, SIGTERM, 0b0001, kNoErr},
		{2, kToThread, 0, 1, SIGTERM, 0b0010, kNoErr},
		{0, kToThread, 0, 3, SIGTERM, 0b1000, kNoErr},        // UID 0 can
		{2, kKernelToThread, 0, 2, SIGPIPE, 0b0100, kNoErr},
		{0, kGroup, 900, 0, SIGNONE, 0b0000, EINVAL},         // not a signal
		{0, kGroup, 900, 0, NSIGNALS, 0b0000, EINVAL},
		{0, kToThread, 0, 0, 0, 0b0000, EINVAL},
		{0, kToThread, 0, 0, 40, 0b0000, EINVAL},
	};
	for (const auto &c : cases) {
		f.Reset();
		errno = kNoErr;
		{
			AsProcess as(&senderUID[c.sender]);
			switch (c.how) {
			case kGroup: Threads_SignalGroup(c.pgid, c.signal); break;
			case kKernelGroup: Threads_KernelSignalGroup(c.pgid, c.signal); break;
			case kToThread: Threads_PostSignalTo(&f.threads[c.target].rec, c.signal); break;
			case kKernelToThread: Threads_KernelSignalTo(&f.threads[c.target].rec, c.signal); break;
			}
		}
		KCHECK_EQ(errno, c.err);
		for (int i = 0; i < 5; i++) {
			const bool got = (c.reached >> i) & 1;
			KCHECK_EQ(f.threads[i].rec.PendingSignal, got ? c.signal : 0);
			KCHECK_EQ(f.threads[i].rec.EventState, got ? THREAD_EVENT_SIGNAL : 0);
		}
	}
}

// ---- Faults ----------------------------------------------------------------------------

KTEST_SUITE(faultstep)
{
	struct {
		tVAddr handler;
		int inFault;
		bool enter;
		int faultAfter;
	} const cases[] = {
		{0, 0, false, 0},                    // no handler
		{1, 0, false, 0},                    // 1 also means none
		{0x00400000, 0, true, FAULT_DIV0},   // entered once, fault recorded
		{0x00400000, FAULT_PAGE, false, FAULT_PAGE}, // a fault inside the handler
	};
	for (const auto &c : cases) {
		FakeThread th(0xF0020);
		th.rec.FaultHandler = c.handler;
		th.rec.CurFaultNum = c.inFault;
		KCHECK_EQ(Threads_int_TakeFault(&th.rec, FAULT_DIV0), c.enter);
		KCHECK_EQ(th.rec.CurFaultNum, c.faultAfter);
	}
	// Nothing clears the fault: a second one on the same thread is refused.
	FakeThread th(0xF0021);
	th.rec.FaultHandler = 0x00400000;
	KCHECK(Threads_int_TakeFault(&th.rec, FAULT_OPCODE));
	KCHECK(!Threads_int_TakeFault(&th.rec, FAULT_ACCESS));
	KCHECK_EQ(th.rec.CurFaultNum, FAULT_OPCODE);
}

namespace {

struct FaultCase {
	tVAddr handler;
	int inFault;
	bool segfault;
	volatile bool survived;
};

void Faulter(void *Arg)
{
	FaultCase *c = (FaultCase *)Arg;
	tThread *us = Proc_GetCurThread();
	us->FaultHandler = c->handler;
	us->CurFaultNum = c->inFault;
	us->bInstrTrace = 1;
	if (c->segfault)
		Threads_SegFault(0x00000123);
	else
		Threads_Fault(FAULT_DIV0);
	c->survived = true;
}

} // namespace

KTEST_SUITE(faultkill)
{
	// Each dies with the full status -1: no handler, or a fault while the
	// handler runs.
	FaultCase cases[] = {
		{0, 0, false, false},
		{0x00400000, FAULT_ACCESS, false, false},
		{0, 0, true, false},
	};
	for (auto &c : cases) {
		Worker w(Faulter, &c);
		KCHECK(w.Started());
		KCHECK(w.WaitState(THREAD_STAT_ZOMBIE));
		KCHECK_EQ(w.Thread()->RetStatus, (Uint64)(Sint64)-1);
		if (c.segfault)
			KCHECK_EQ(w.Thread()->bInstrTrace, 0);
		KCHECK_EQ(w.Reap(), (Uint64)(Sint64)-1);
		KCHECK(!c.survived);
	}
}
