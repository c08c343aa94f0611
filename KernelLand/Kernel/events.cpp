/*
 * Thread events: a 32-bit word per thread. Anyone, interrupt handlers
 * included, may set bits in a thread's word; the thread waits until a bit
 * of a chosen mask is set, and the wait consumes the bits it asked for.
 * Events are not counted: setting a set bit changes nothing.
 *
 * The word is guarded by the owner's IsLocked. A waiter tests the word and
 * goes to sleep (EVENTSLEEP, awaited mask in RetStatus, on no wait list)
 * without letting go of IsLocked in between, so a post between the test
 * and the sleep is never lost. Only the owner clears bits, with one atomic
 * instruction and without the lock; posters only set them.
 *
 * Lock order: IsLocked, then the semaphore's protector (forced wake), then
 * glThreadListLock (Threads_AddActive).
 */
#include <threads_int.h>

// Semaphores join the kernel with the other sleeping primitives.
extern "C" __attribute__((weak)) void Semaphore_ForceWake(tThread *Thread);

extern "C" {

void Threads_PostEvent(tThread *Thread, Uint32 EventMask)
{
	if (!Thread || !EventMask)
		return;
	ShortLockGuard guard(&Thread->IsLocked);
	Thread->EventState |= EventMask;
	if (Thread->Status == THREAD_STAT_SEMAPHORESLEEP && (EventMask & THREAD_EVENT_TIMER)) {
		// A timer ends a semaphore wait: the waiter obtains nothing.
		if (Semaphore_ForceWake)
			Semaphore_ForceWake(Thread);
	}
	else if (Thread->Status == THREAD_STAT_EVENTSLEEP && (Thread->RetStatus & EventMask)) {
		Threads_AddActive(Thread);
	}
}

void Threads_ClearEvent(Uint32 EventMask)
{
	tThread *us = Proc_GetCurThread();
	__atomic_fetch_and(&us->EventState, ~EventMask, __ATOMIC_SEQ_CST);
}

Uint32 Threads_WaitEvents(Uint32 EventMask) NO_THREAD_SAFETY_ANALYSIS
{
	if (!EventMask)
		return 0;
	tThread *us = Proc_GetCurThread();
	SHORTLOCK(&us->IsLocked);
	if (!(us->EventState & EventMask)) {
		Threads_int_Sleep(THREAD_STAT_EVENTSLEEP, nullptr, (int)EventMask, nullptr, nullptr, &us->IsLocked);
		SHORTLOCK(&us->IsLocked);
	}
	const Uint32 got = us->EventState & EventMask;
	us->EventState &= ~EventMask;
	SHORTREL(&us->IsLocked);
	return got;
}

} // extern "C"
