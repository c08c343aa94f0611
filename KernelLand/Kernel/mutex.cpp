/*
 * Mutexes: one owner at a time, waiters served in arrival order.
 *
 * The protector guards Owner and the wait list. Release hands the mutex to
 * the oldest waiter (it becomes Owner before it runs) instead of freeing
 * it, so a thread that arrives later can never overtake a waiter.
 */
#include <sync_int.h>

extern "C" {

int Mutex_Acquire(tMutex *Mutex) NO_THREAD_SAFETY_ANALYSIS
{
	tThread *us = Proc_GetCurThread();
	SHORTLOCK(&Mutex->Protector);
	if (!Mutex->Owner) {
		Mutex->Owner = us;
		SHORTREL(&Mutex->Protector);
		return 0;
	}
	// Woken by Mutex_Release, which has made us the owner.
	Threads_int_Sleep(THREAD_STAT_MUTEXSLEEP, Mutex, 0, &Mutex->Waiting, &Mutex->LastWaiting, &Mutex->Protector);
	return 0;
}

int Mutex_TryAcquire(tMutex *Mutex) NO_THREAD_SAFETY_ANALYSIS
{
	ShortLockGuard guard(&Mutex->Protector);
	if (Mutex->Owner)
		return 0;
	Mutex->Owner = Proc_GetCurThread();
	return 1;
}

void Mutex_Release(tMutex *Mutex) NO_THREAD_SAFETY_ANALYSIS
{
	ShortLockGuard guard(&Mutex->Protector);
	tThread *next = ksync::PopFirst(&Mutex->Waiting, &Mutex->LastWaiting);
	Mutex->Owner = next;
	if (next)
		ksync::Wake(next);
}

int Mutex_IsLocked(tMutex *Mutex) { return Mutex->Owner != nullptr; }

} // extern "C"
