/*
 * Software timers.
 *
 * gTimers is one list of armed timers in ascending FiresAfter; a timer
 * joins it after every timer with the same expiry, so equal timers fire in
 * arming order. The clock interrupts (the real-time clock and the interval
 * timer) call Timer_CallTimers, which takes each timer whose FiresAfter is
 * strictly below now() off the list: one without a callback posts
 * THREAD_EVENT_TIMER to its thread there and then; one with a callback is
 * appended to gTimers_CallbackQueue, whose one consumer, the "Timer
 * Callback Thread", runs the callbacks in order. Nothing on the clock path
 * allocates or sleeps.
 *
 * gTimers_ListLock guards the list and every timer's state bits (bActive):
 * ARMED from arming until its callback starts (or its event is posted),
 * RUNNING while the callback runs, FREED once its owner freed it while it
 * was queued or running. A timer is on the list or in the queue only while
 * ARMED. The callback thread frees a FREED timer once it is neither ARMED
 * nor RUNNING, so a callback never runs on, or re-arms, freed memory.
 *
 * Lock order: gTimers_ListLock, then the queue's protector or a thread's
 * IsLocked (posting), then glThreadListLock.
 */
#include <threads_int.h>

extern "C" {
tShortSpinlock gTimers_ListLock;
tTimer *gTimers GUARDED_BY(gTimers_ListLock);
// Zero-filled, so the clock can queue callbacks before the callback
// thread has initialised it.
tWorkqueue gTimers_CallbackQueue;
}

namespace {

constexpr BOOL kArmed = TIMER_STATE_ARMED;
constexpr BOOL kRunning = TIMER_STATE_RUNNING;
constexpr BOOL kFreed = TIMER_STATE_FREED;

// The link that points at Timer on the armed list, or nullptr. Walks with
// the list's consistency checks.
tTimer **FindLink(tTimer *Timer) REQUIRES(gTimers_ListLock)
{
	tTimer **prev_next = &gTimers;
	for (tTimer *t = gTimers; t; prev_next = &t->Next, t = t->Next) {
		ASSERT(prev_next != &t->Next);
		ASSERT(CheckMem(t, sizeof(tTimer)));
		if (t == Timer)
			return prev_next;
	}
	return nullptr;
}

void Unlink(tTimer *Timer) REQUIRES(gTimers_ListLock)
{
	if (tTimer **link = FindLink(Timer)) {
		*link = Timer->Next;
		Timer->Next = nullptr;
		Timer->bActive &= ~kArmed;
	}
}

void Arm(tTimer *timer, int Delta) REQUIRES(gTimers_ListLock)
{
	timer->FiresAfter = now() + (Sint64)Delta;
	tTimer **prev_next = &gTimers;
	for (tTimer *t = gTimers; t; prev_next = &t->Next, t = t->Next) {
		ASSERT(prev_next != &t->Next);
		ASSERT(CheckMem(t, sizeof(tTimer)));
		if (t == timer)
			return;
		if (t->FiresAfter > timer->FiresAfter)
			break;
	}
	timer->Next = *prev_next;
	*prev_next = timer;
	timer->bActive |= kArmed;
}

void Init(tTimer *Timer, tTimerCallback Callback, void *Argument)
{
	Timer->Next = nullptr;
	Timer->FiresAfter = 0;
	Timer->Callback = Callback;
	Timer->Argument = Callback ? Argument : Proc_GetCurThread();
	Timer->bActive = 0;
}

// Re-arms the caller's own timer to post THREAD_EVENT_TIMER after Delay.
void ArmThreadTimer(tThread *Us, int Delay) REQUIRES(gTimers_ListLock)
{
	Unlink(&Us->ThreadTimer);
	Init(&Us->ThreadTimer, nullptr, Us);
	Arm(&Us->ThreadTimer, Delay);
}

} // namespace

extern "C" {

tTimer *Time_AllocateTimer(tTimerCallback Callback, void *Argument)
{
	tTimer *timer = (tTimer *)malloc(sizeof(tTimer));
	if (!timer)
		return nullptr;
	Init(timer, Callback, Argument);
	return timer;
}

tTimer *Time_CreateTimer(int Delta, tTimerCallback Callback, void *Argument)
{
	tTimer *timer = Time_AllocateTimer(Callback, Argument);
	Time_ScheduleTimer(timer, Delta);
	return timer;
}

void Time_InitTimer(tTimer *Timer, tTimerCallback Callback, void *Argument) { Init(Timer, Callback, Argument); }

void Time_ScheduleTimer(tTimer *Timer, int Delta)
{
	if (!Timer)
		return;
	ShortLockGuard guard(&gTimers_ListLock);
	if (Timer->bActive & (kArmed | kFreed))
		return;
	Arm(Timer, Delta);
}

void Time_RemoveTimer(tTimer *Timer)
{
	if (!Timer)
		return;
	ShortLockGuard guard(&gTimers_ListLock);
	Unlink(Timer);
}

void Time_FreeTimer(tTimer *Timer)
{
	if (!Timer)
		return;
	{
		ShortLockGuard guard(&gTimers_ListLock);
		Unlink(Timer);
		if (Timer->bActive & (kArmed | kRunning)) {
			Timer->bActive |= kFreed;
			return;
		}
	}
	free(Timer);
}

void Time_ScheduleEvent(int Delay)
{
	tThread *us = Proc_GetCurThread();
	ShortLockGuard guard(&gTimers_ListLock);
	ArmThreadTimer(us, Delay);
}

void Time_Delay(int Delay)
{
	tThread *us = Proc_GetCurThread();
	Threads_ClearEvent(THREAD_EVENT_TIMER);
	{
		ShortLockGuard guard(&gTimers_ListLock);
		ArmThreadTimer(us, Delay);
	}
	// Another timer posting to us (a driver's time-out that was never
	// removed) sets the same bit: sleep on until our own has fired.
	for (;;) {
		Threads_WaitEvents(THREAD_EVENT_TIMER);
		ShortLockGuard guard(&gTimers_ListLock);
		if (!(us->ThreadTimer.bActive & kArmed))
			return;
	}
}

void Timer_CallTimers(void)
{
	// Each check advances the shared generator; under the lock, so that
	// the two clock paths never step it at once.
	ShortLockGuard guard(&gTimers_ListLock);
	rand();
	const tTime t = now();
	while (gTimers && gTimers->FiresAfter < t) {
		ASSERT(gTimers != gTimers->Next);
		tTimer *timer = gTimers;
		gTimers = timer->Next;
		timer->Next = nullptr;
		if (timer->Callback) {
			// Stays ARMED until the callback thread starts it.
			Workqueue_AddWork(&gTimers_CallbackQueue, timer);
			continue;
		}
		ASSERT(timer->Argument);
		timer->bActive &= ~kArmed;
		Threads_PostEvent((tThread *)timer->Argument, THREAD_EVENT_TIMER);
	}
}

void Timer_CallbackThread(void *Unused)
{
	UNUSED(Unused);
	Threads_SetName("Timer Callback Thread");
	Workqueue_Init(&gTimers_CallbackQueue, "Timer Callbacks", 0);
	for (;;) {
		tTimer *timer = (tTimer *)Workqueue_GetWork(&gTimers_CallbackQueue);
		ASSERT(timer->Callback);
		tTimerCallback callback;
		void *argument;
		{
			ShortLockGuard guard(&gTimers_ListLock);
			timer->bActive = (BOOL)((timer->bActive & ~kArmed) | kRunning);
			callback = timer->Callback;
			argument = timer->Argument;
		}
		callback(argument);
		bool release;
		{
			ShortLockGuard guard(&gTimers_ListLock);
			timer->bActive &= ~kRunning;
			release = (timer->bActive & (kFreed | kArmed)) == kFreed;
		}
		if (release)
			free(timer);
	}
}

} // extern "C"
