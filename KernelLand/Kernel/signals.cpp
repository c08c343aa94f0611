/*
 * Signals and user faults.
 *
 * A thread has at most one pending signal (tThread.PendingSignal, 0 for
 * none). Senders overwrite it with a plain atomic store and then post
 * THREAD_EVENT_SIGNAL, which takes the target's IsLocked, so a thread
 * blocked in an event wait returns; the owner takes the signal with one
 * atomic exchange on its way back to user mode. No other lock is needed,
 * and sending is safe from interrupt context.
 *
 * Each process has a table of user handler addresses; an empty slot, and
 * always SIGKILL and SIGSTOP, mean the built-in default: the user stub
 * that ends the thread for the signals in SIGNALS_DEFAULT_KILL, nothing
 * for the rest.
 *
 * Permission: signals sent on behalf of a user (Threads_PostSignalTo,
 * Threads_SignalGroup) reach only processes of the sender's UID unless the
 * sender is UID 0; the kernel's own notices go through the Kernel entries.
 *
 * The process list is walked without a lock: one processor, thread code is
 * never preempted, and processes are linked and unlinked with single
 * stores, so an interrupt-time walk sees a consistent list.
 *
 * A user fault enters the thread's fault handler once; without one, or on
 * a fault while it runs (CurFaultNum is never cleared), the thread dies
 * with status -1.
 */
#include <threads_int.h>
#include <signals.h>
#include <mm_virt.h>

// The user stub page and the user-mode entry join with the platform's
// user-mode code; until then there is no default kill handler and no way
// into a fault handler.
extern "C" {
__attribute__((weak)) void User_Signal_Kill(void);
__attribute__((weak)) void Proc_CallFaultHandler(tThread *Thread);
}

namespace {

inline tThread *Cur()
{
	tThread *t = Proc_GetCurThread();
	return t ? t : &gThreadZero;
}

constexpr bool IsSignal(int Num) { return Num > SIGNONE && Num < NSIGNALS; }

constexpr bool DefaultKills(int Num) { return IsSignal(Num) && ((SIGNALS_DEFAULT_KILL >> Num) & 1); }

static_assert(DefaultKills(SIGHUP) && DefaultKills(SIGINT) && DefaultKills(SIGKILL) && DefaultKills(SIGPIPE));
static_assert(!DefaultKills(SIGSTOP) && !DefaultKills(SIGWINCH) && !DefaultKills(SIGCHLD) &&
	      !DefaultKills(_SIGNAL_5));

// The UID 0 superuser may signal anything; others only their own UID.
bool MaySignal(tUID Sender, const tProcess *Target) { return Sender == 0 || Target->UID == Sender; }

void PostTo(tThread *Thread, int SignalNum)
{
	ASSERT(Thread);
	Log_Debug("Threads", "Signalling %i(%s) with %i", Thread->TID, Thread->ThreadName, SignalNum);
	// An earlier undelivered signal is lost.
	__atomic_store_n(&Thread->PendingSignal, SignalNum, __ATOMIC_SEQ_CST);
	Threads_PostEvent(Thread, THREAD_EVENT_SIGNAL);
}

void SignalGroup(tPGID PGID, int Signal, bool bChecked)
{
	const tUID sender = bChecked ? Threads_GetUID() : 0;
	int matched = 0, sent = 0;
	for (tProcess *proc = gAllProcesses; proc; proc = proc->Next) {
		if (proc->PGID != PGID)
			continue;
		// An empty list (process zero lists only its kernel threads,
		// and thread zero is not one of them): no one to tell.
		tThread *first = proc->FirstThread;
		if (!first)
			continue;
		matched++;
		if (bChecked && !MaySignal(sender, proc))
			continue;
		PostTo(first, Signal);
		sent++;
	}
	if (matched && !sent)
		errno = EPERM;
}

[[noreturn]] void Halt()
{
	for (;;) {
		Uint32 flags;
		__asm__ __volatile__("pushf; pop %0" : "=r"(flags));
		if (!(flags & 0x200))
			Panic("HALT called with interrupts disabled");
		__asm__ __volatile__("hlt");
	}
}

} // namespace

extern "C" {

// ---- Sending --------------------------------------------------------------------------

void Threads_PostSignal(int SignalNum) { PostTo(Cur(), SignalNum); }

void Threads_PostSignalTo(tThread *Thread, int SignalNum)
{
	ASSERT(Thread);
	if (!IsSignal(SignalNum)) {
		errno = EINVAL;
		return;
	}
	if (!MaySignal(Threads_GetUID(), Thread->Process)) {
		errno = EPERM;
		return;
	}
	PostTo(Thread, SignalNum);
}

void Threads_SignalGroup(tPGID PGID, int Signal)
{
	if (!IsSignal(Signal)) {
		errno = EINVAL;
		return;
	}
	SignalGroup(PGID, Signal, true);
}

void Threads_KernelSignalTo(tThread *Thread, int SignalNum) { PostTo(Thread, SignalNum); }

void Threads_KernelSignalGroup(tPGID PGID, int Signal) { SignalGroup(PGID, Signal, false); }

// ---- Delivery (the return path to user mode) ------------------------------------------------

int Threads_GetPendingSignal(void)
{
	tThread *us = Cur();
	const int sig = __atomic_exchange_n(&us->PendingSignal, 0, __ATOMIC_SEQ_CST);
	if (sig)
		Log_Debug("Threads", "Thread %i(%s) has signal %i pending", us->TID, us->ThreadName, sig);
	return sig;
}

void Threads_SetSignalHandler(int SignalNum, void *Handler)
{
	if (!IsSignal(SignalNum))
		return;
	if (MM_GetFlags(Handler) & MM_PAGE_KERNEL)
		return;
	Cur()->Process->SignalHandlers[SignalNum] = Handler;
}

void *Threads_GetSignalHandler(int SignalNum)
{
	if (!IsSignal(SignalNum))
		return nullptr;
	void *handler = Cur()->Process->SignalHandlers[SignalNum];
	if (!handler || SignalNum == SIGKILL || SignalNum == SIGSTOP)
		handler = DefaultKills(SignalNum) ? (void *)User_Signal_Kill : nullptr;
	Log_Debug("Threads", "Handler %p for signal %i", handler, SignalNum);
	return handler;
}

// ---- Faults ----------------------------------------------------------------------------

void Threads_SetFaultHandler(tVAddr Handler) { Cur()->FaultHandler = Handler; }

bool Threads_int_TakeFault(tThread *Thread, int Num)
{
	Log_Log("Threads", "Threads_Fault: thread->FaultHandler = %p", (void *)Thread->FaultHandler);
	if (Thread->FaultHandler == 0 || Thread->FaultHandler == 1)
		return false;
	if (Thread->CurFaultNum != 0) {
		Log_Warning("Threads", "Threads_Fault: Double fault on %i", Thread->TID);
		return false;
	}
	Thread->CurFaultNum = Num;
	return true;
}

void Threads_Fault(int Num)
{
	tThread *thread = Proc_GetCurThread();
	if (!thread)
		return;
	if (Threads_int_TakeFault(thread, Num) && Proc_CallFaultHandler)
		Proc_CallFaultHandler(thread); // enters the handler in user mode
	// Returning would run the faulting instruction again.
	Threads_Kill(thread, -1);
	Halt();
}

void Threads_SegFault(tVAddr Addr)
{
	if (tThread *thread = Proc_GetCurThread())
		thread->bInstrTrace = 0;
	Log_Warning("Threads", "Thread #%i committed a segfault at address %p", Threads_GetTID(), (void *)Addr);
	MM_DumpTables(0, USER_MAX);
	Threads_Fault(FAULT_PAGE);
}

} // extern "C"
