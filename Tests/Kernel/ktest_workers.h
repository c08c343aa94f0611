/*
 * Helpers of the signal, fault and message suites: worker threads that the
 * suite (running as thread zero) starts, waits for and reaps, stand-in
 * thread and process records that are never scheduled, and a scope that
 * makes the running thread act as a member of another process.
 */
#pragma once

#include "ktest.h"
#include <threads_int.h>

namespace ktw {

// Yields until Cond holds, at most Rounds times; false on time-out.
template <typename Pred> bool YieldUntil(Pred Cond, int Rounds = 2000)
{
	for (int i = 0; i < Rounds; i++) {
		if (Cond())
			return true;
		Threads_Yield();
	}
	return Cond();
}

// A worker running Fcn(Arg). Workers have no parent, so thread zero, the
// suites' thread, reaps them.
class [[nodiscard]] Worker {
  public:
	Worker(void (*Fcn)(void *), void *Arg) : m_Thread(Proc_SpawnWorker(Fcn, Arg))
	{
		m_TID = m_Thread ? m_Thread->TID : (tTID)-1;
	}
	~Worker()
	{
		if (m_Thread && !m_Reaped)
			Reap();
	}
	Worker(const Worker &) = delete;
	Worker &operator=(const Worker &) = delete;

	tThread *Thread() const { return m_Thread; }
	tTID TID() const { return m_TID; }
	bool Started() const { return m_Thread != nullptr; }
	bool InState(int Status) const { return !m_Reaped && m_Thread && m_Thread->Status == Status; }
	bool WaitState(int Status) const
	{
		return YieldUntil([&] { return InState(Status); });
	}
	// Waits for it to end; its exit status, or 0x7EADBEEF when it never
	// ended.
	int Reap()
	{
		if (!WaitState(THREAD_STAT_ZOMBIE))
			return 0x7EADBEEF;
		int status = 0;
		const tTID got = Threads_WaitTID((int)m_TID, &status);
		m_Reaped = true;
		return got == m_TID ? status : 0x7EADBEEF;
	}

  private:
	tThread *m_Thread;
	tTID m_TID;
	bool m_Reaped = false;
};

// A thread record that is never scheduled: it sits in PREINIT, so posted
// events only set bits in its word.
struct FakeThread {
	tThread rec{};
	explicit FakeThread(tTID TID, tProcess *Proc = &gProcessZero)
	{
		rec.Status = THREAD_STAT_PREINIT;
		rec.TID = TID;
		rec.ThreadName = const_cast<char *>("fake");
		rec.Process = Proc;
		rec.CurCPU = -1;
	}
	void Reset()
	{
		rec.PendingSignal = 0;
		rec.EventState = 0;
	}
};

// The running thread counts as a member of Proc for a scope. Nothing in it
// may yield.
class [[nodiscard]] AsProcess {
  public:
	explicit AsProcess(tProcess *Proc) : m_Thread(Proc_GetCurThread()), m_Saved(m_Thread->Process)
	{
		m_Thread->Process = Proc;
	}
	~AsProcess() { m_Thread->Process = m_Saved; }
	AsProcess(const AsProcess &) = delete;
	AsProcess &operator=(const AsProcess &) = delete;

  private:
	tThread *m_Thread;
	tProcess *m_Saved;
};

} // namespace ktw
