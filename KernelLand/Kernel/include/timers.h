/*
 * One-shot software timers measured against now().
 *
 * Armed timers sit on one list sorted by expiry, guarded by a short
 * spinlock; the clock interrupts take every expired timer off it. A timer
 * with a callback has it run on the "Timer Callback Thread"; one without
 * posts THREAD_EVENT_TIMER to the thread in Argument. Every thread embeds
 * one timer (tThread.ThreadTimer) for delays and wait time-outs.
 *
 * Arming and removal never sleep and may be done from interrupt handlers;
 * allocating and freeing use the heap and are for thread context only.
 */
#pragma once

#include "kovra_types.h"

KOVRA_EXTERN_C_BEGIN

typedef void (*tTimerCallback)(void *Argument);

typedef struct sTimer {
	struct sTimer *Next; // armed list, then the callback work queue
	Sint64 FiresAfter;   // fires at the first check where FiresAfter < now()
	tTimerCallback Callback;
	void *Argument; // the callback's argument, or the thread to post to
	// Bit 0 (TIMER_STATE_ARMED): armed, or waiting for its callback to
	// start. Bit 1 (TIMER_STATE_RUNNING): its callback is running.
	// Bit 2 (TIMER_STATE_FREED): freed while queued or running; the
	// callback thread frees it once the callback has returned.
	BOOL bActive;
} tTimer;

#define TIMER_STATE_ARMED 0x1
#define TIMER_STATE_RUNNING 0x2
#define TIMER_STATE_FREED 0x4

// A heap timer, not armed. A NULL callback makes the calling thread the
// one to post to, whatever Argument is. NULL when out of memory.
extern tTimer *Time_AllocateTimer(tTimerCallback Callback, void *Argument);
extern tTimer *Time_CreateTimer(int Delta, tTimerCallback Callback, void *Argument);
// The same initialisation for a caller-owned record that is not armed.
extern void Time_InitTimer(tTimer *Timer, tTimerCallback Callback, void *Argument);
// Arms for Delta ms from now; a timer already armed (or freed) is left alone.
// A callback may re-arm its own timer.
extern void Time_ScheduleTimer(tTimer *Timer, int Delta);
// Disarms a timer on the armed list; one whose callback is queued still runs.
extern void Time_RemoveTimer(tTimer *Timer);
// Disarms and frees a heap timer. One whose callback is queued or running
// (the callback may free its own timer) is freed by the callback thread
// after the callback returns; it can no longer be armed. Never waits.
extern void Time_FreeTimer(tTimer *Timer);
// Sleeps at least Delay ms; other timer events do not end it early.
extern void Time_Delay(int Delay);
// Arms the caller's own timer to post THREAD_EVENT_TIMER after Delay ms.
extern void Time_ScheduleEvent(int Delay);
extern void Timer_CallTimers(void);
extern void Timer_CallbackThread(void *Unused);

KOVRA_EXTERN_C_END
