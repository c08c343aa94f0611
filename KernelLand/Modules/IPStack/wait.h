/*
 * A semaphore wait with a deadline, on a private timer so that neither a
 * left-over timer event ends the wait early nor this one outlives it. The
 * timer is a heap block: the armed list is walked from interrupts in any
 * address space, where a user thread's kernel stack is not mapped.
 */
#pragma once

#include <kovra.h>
#include <mutex.h>
#include <threads.h>
#include <timers.h>

// Units taken (0 when the deadline passed first, or no timer was had).
inline int Net_SemWaitFor(tSemaphore *Sem, int Ms)
{
	if (Ms <= 0)
		return 0;
	tTimer *t = Time_AllocateTimer(NULL, NULL);
	if (!t)
		return 0;
	Threads_ClearEvent(THREAD_EVENT_TIMER);
	Time_ScheduleTimer(t, Ms);
	const int got = Semaphore_Wait(Sem, 1);
	Time_FreeTimer(t);
	Threads_ClearEvent(THREAD_EVENT_TIMER);
	return got;
}
