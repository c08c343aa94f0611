/*
 * Helpers of the synchronisation and timer suites: worker threads started,
 * waited for and reaped by the suite (thread zero), bounded waits that
 * either yield (for steps of other threads) or sleep (for the clock), the
 * "Timer Callback Thread", and a real interrupt on a spare line so that
 * interrupt-context paths run in interrupt context.
 */
#pragma once

#include "ktest.h"
#include <desctab.h>
#include <heap.h>
#include <threads_int.h>

namespace ksy {

// Yields until Cond holds, at most Rounds times; false on time-out. For
// steps of other threads that need no clock.
template <typename Pred> bool YieldUntil(Pred Cond, int Rounds = 2000)
{
	for (int i = 0; i < Rounds; i++) {
		if (Cond())
			return true;
		Threads_Yield();
	}
	return Cond();
}

// Sleeps in short delays until Cond holds or MaxMs of now() passed.
template <typename Pred> bool SleepUntil(Pred Cond, int MaxMs)
{
	const tTime end = now() + MaxMs;
	while (!Cond()) {
		if (now() > end)
			return false;
		Time_Delay(1);
	}
	return true;
}

// A worker running Fcn(Arg); reaped (waited for, at most 5 s) at the end
// of its scope unless Join did it. A default-constructed one starts later.
class [[nodiscard]] Worker {
  public:
	Worker() = default;
	Worker(void (*Fcn)(void *), void *Arg) { Start(Fcn, Arg); }
	~Worker() { Join(); }
	Worker(const Worker &) = delete;
	Worker &operator=(const Worker &) = delete;

	bool Start(void (*Fcn)(void *), void *Arg)
	{
		m_Thread = Proc_SpawnWorker(Fcn, Arg);
		m_TID = m_Thread ? m_Thread->TID : (tTID)-1;
		m_Reaped = false;
		return m_Thread != nullptr;
	}
	tThread *Thread() const { return m_Thread; }
	int Status() const { return m_Thread && !m_Reaped ? m_Thread->Status : THREAD_STAT_NULL; }
	bool WaitState(int Status) const
	{
		return YieldUntil([&] { return this->Status() == Status; });
	}
	// True once it ended and was reaped (or never started).
	bool Join(int MaxMs = 5000)
	{
		if (!m_Thread || m_Reaped)
			return !m_Thread || m_Reaped;
		if (!SleepUntil([&] { return m_Thread->Status == THREAD_STAT_ZOMBIE; }, MaxMs))
			return false;
		int status;
		m_Reaped = Threads_WaitTID((int)m_TID, &status) == m_TID;
		return m_Reaped;
	}

  private:
	tThread *m_Thread = nullptr;
	tTID m_TID = (tTID)-1;
	bool m_Reaped = false;
};

inline tThread *FindThreadNamed(const char *Name) NO_THREAD_SAFETY_ANALYSIS
{
	ShortLockGuard guard(&glThreadListLock);
	for (tThread *t = gAllThreads; t; t = t->GlobalNext) {
		if (t->ThreadName && strcmp(t->ThreadName, Name) == 0)
			return t;
	}
	return nullptr;
}

// The test image stops before System_Init, which would start it.
inline bool EnsureTimerThread()
{
	if (!FindThreadNamed("Timer Callback Thread"))
		Proc_SpawnWorker(Timer_CallbackThread, nullptr);
	return YieldUntil([] {
		tThread *t = FindThreadNamed("Timer Callback Thread");
		return t && t->Status == THREAD_STAT_QUEUESLEEP;
	});
}

// Runs Fn in interrupt context: a handler on line 11 (unused on the qemu
// board) raised by a software interrupt.
constexpr int kSpareLine = 11;
template <typename F> void InIRQ(F Fn)
{
	static F *s_Fn;
	s_Fn = &Fn;
	const int handle = IRQ_AddHandler(
		kSpareLine, [](int, void *) { (*s_Fn)(); }, nullptr);
	__asm__ __volatile__("int $0xFB" ::: "memory");
	IRQ_RemHandler(handle);
}

// Heap blocks: whether Ptr is still allocated (its head says "USED").
inline bool HeapBlockUsed(void *Ptr) { return ((tHeapHead *)((Uint8 *)Ptr - 28))->Magic == 0x44455355; }

} // namespace ksy
