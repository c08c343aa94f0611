/*
 * Sleeping synchronisation primitives: mutexes, semaphores, reader-writer
 * locks and work queues.
 *
 * Each record starts with its protector, a short spinlock that guards the
 * record's fields for a few instructions. A thread that must wait queues
 * itself on a FIFO wait list inside the record (linked through
 * tThread.Next, with a head and a last pointer; the last pointer is NULL
 * exactly when the list is empty) and blocks through Threads_int_Sleep. The
 * releasing thread picks the next owner itself and makes it runnable: a
 * woken waiter already owns what it waited for.
 *
 * Acquiring and waiting sleep, so they are for thread context only.
 * Releasing, signalling and adding work never sleep in interrupt context.
 *
 * Lock order: the protector, then glThreadListLock.
 */
#pragma once

#include <arch.h>

#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) KOVRA_TSA(acquire_shared_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_GENERIC
#define RELEASE_GENERIC(...) KOVRA_TSA(release_generic_capability(__VA_ARGS__))
#endif

KOVRA_EXTERN_C_BEGIN

struct sThread;

// All-zero is an unlocked mutex.
typedef struct CAPABILITY("mutex") sMutex {
	tShortSpinlock Protector;
	const char *Name;
	struct sThread *volatile Owner;
	struct sThread *Waiting;
	struct sThread *LastWaiting;
} tMutex;

// Initialised by Semaphore_Init. MaxValue 0 means unbounded.
typedef struct CAPABILITY("semaphore") sSemaphore {
	tShortSpinlock Protector;
	const char *ModName;
	const char *Name;
	volatile int Value;
	volatile int MaxValue;
	struct sThread *Waiting; // takers, each asking for RetStatus units (0: all)
	struct sThread *LastWaiting;
	struct sThread *Signaling; // givers blocked on a full semaphore
	struct sThread *LastSignaling;
} tSemaphore;

// All-zero is free. Level counts the readers inside, Owner is the writer.
typedef struct CAPABILITY("rwlock") sRWLock {
	tShortSpinlock Protector;
	const char *Name;
	int Level;
	struct sThread *volatile Owner;
	struct sThread *ReaderWaiting;
	struct sThread *ReaderWaitingLast;
	struct sThread *WriterWaiting;
	struct sThread *WriterWaitingLast;
} tRWLock;

// Zero-filled before Workqueue_Init. Items are linked through the pointer
// NextOffset bytes into each item.
typedef struct sWorkqueue {
	tShortSpinlock Protector;
	const char *Name;
	int NextOffset;
	void *Head;
	void *Tail;
	struct sThread *Sleeper;
	struct sThread *SleepTail;
} tWorkqueue;

// ---- Mutexes ------------------------------------------------------------------------
// Not recursive: the holder must not acquire it again. Waiters are handed
// the mutex in arrival order. Always returns 0.
extern int Mutex_Acquire(tMutex *Mutex) ACQUIRE(Mutex);
extern void Mutex_Release(tMutex *Mutex) RELEASE(Mutex);
// Takes a free mutex and returns 1; never sleeps, 0 when it is held.
extern int Mutex_TryAcquire(tMutex *Mutex) TRY_ACQUIRE(1, Mutex);
extern int Mutex_IsLocked(tMutex *Mutex);

// ---- Semaphores -------------------------------------------------------------------
// Takers are served in arrival order; one asking for more than is left gets
// what is left (MaxToTake 0 asks for everything available).
extern void Semaphore_Init(tSemaphore *Sem, int Value, int MaxValue, const char *ModName, const char *Name);
// Sleeps while the value is 0 and returns the units taken. A
// THREAD_EVENT_TIMER posted to the waiter ends the wait with 0 units: that
// is how a wait gets a time-out (arm the thread timer, then wait), but any
// timer event does it, also one left over from an earlier time-out. A
// caller that needs a unit and has no time-out of its own uses
// Semaphore_WaitAtLeastOne.
extern int Semaphore_Wait(tSemaphore *Sem, int MaxToTake);
// As Semaphore_Wait, but a timer event never ends it: returns 1 or more.
extern int Semaphore_WaitAtLeastOne(tSemaphore *Sem, int MaxToTake);
// As Semaphore_Wait, for at most Ms milliseconds measured by Timer: a
// record of the caller's, initialised to post to the calling thread
// (Time_InitTimer or Time_AllocateTimer with no callback), and not on a
// stack only one address space maps, since timers are walked from
// interrupts in whatever space is current. The units taken; 0 when the
// time ran out (the timer's event is then cleared).
struct sTimer;
extern int Semaphore_WaitTimed(tSemaphore *Sem, int MaxToTake, struct sTimer *Timer, int Ms);
// Takes exactly Count units if that many are there and returns 1; never
// sleeps, 0 (nothing taken) otherwise.
extern int Semaphore_TryWait(tSemaphore *Sem, int Count);
// Adds units (clipped to MaxValue) and returns how many. In thread context
// a giver to a full bounded semaphore sleeps until a taker makes room; in
// interrupt context it never sleeps and adds what fits (maybe 0).
extern int Semaphore_Signal(tSemaphore *Sem, int AmmountToAdd);
// Never sleeps, in any context: adds what fits below MaxValue and returns it.
extern int Semaphore_SignalFromIRQ(tSemaphore *Sem, int AmmountToAdd);
extern int Semaphore_GetValue(tSemaphore *Sem);
// Ends a taker's wait with 0 units; called with the thread's IsLocked held
// (Threads_PostEvent). A giver blocked in Semaphore_Signal stays asleep.
extern void Semaphore_ForceWake(struct sThread *Thread);

// ---- Reader-writer locks ----------------------------------------------------------
// Writer preference: while a writer waits, new readers wait too. Each
// returns 0; Release serves both kinds of holder.
extern int RWLock_AcquireRead(tRWLock *Lock) ACQUIRE_SHARED(Lock);
extern int RWLock_AcquireWrite(tRWLock *Lock) ACQUIRE(Lock);
extern void RWLock_Release(tRWLock *Lock) RELEASE_GENERIC(Lock);

// ---- Work queues --------------------------------------------------------------------
// NextOffset is used in whole words (rounded down to a multiple of 4).
// Items added to a zero-filled queue before Init are kept.
extern void Workqueue_Init(tWorkqueue *Queue, const char *Name, int NextOffset);
// Callable from interrupt handlers; one item wakes one sleeper.
extern void Workqueue_AddWork(tWorkqueue *Queue, void *Item);
// The oldest item, sleeping while the queue is empty.
extern void *Workqueue_GetWork(tWorkqueue *Queue);

KOVRA_EXTERN_C_END

#ifdef __cplusplus
// Scoped holders; the analysis checks that every path lets go.
class SCOPED_CAPABILITY [[nodiscard]] MutexGuard {
  public:
	explicit MutexGuard(tMutex *Mutex) ACQUIRE(Mutex) : m_Mutex(Mutex) { Mutex_Acquire(Mutex); }
	~MutexGuard() RELEASE() { Mutex_Release(m_Mutex); }
	MutexGuard(const MutexGuard &) = delete;
	MutexGuard &operator=(const MutexGuard &) = delete;

  private:
	tMutex *m_Mutex;
};

class SCOPED_CAPABILITY [[nodiscard]] ReadLockGuard {
  public:
	explicit ReadLockGuard(tRWLock *Lock) ACQUIRE_SHARED(Lock) : m_Lock(Lock) { RWLock_AcquireRead(Lock); }
	~ReadLockGuard() RELEASE() { RWLock_Release(m_Lock); }
	ReadLockGuard(const ReadLockGuard &) = delete;
	ReadLockGuard &operator=(const ReadLockGuard &) = delete;

  private:
	tRWLock *m_Lock;
};

class SCOPED_CAPABILITY [[nodiscard]] WriteLockGuard {
  public:
	explicit WriteLockGuard(tRWLock *Lock) ACQUIRE(Lock) : m_Lock(Lock) { RWLock_AcquireWrite(Lock); }
	~WriteLockGuard() RELEASE() { RWLock_Release(m_Lock); }
	WriteLockGuard(const WriteLockGuard &) = delete;
	WriteLockGuard &operator=(const WriteLockGuard &) = delete;

  private:
	tRWLock *m_Lock;
};

// One unit of a semaphore used as a pool (temporary mappings, descriptors):
// taken for the scope, given back at its end.
class SCOPED_CAPABILITY [[nodiscard]] SemaphoreUnit {
  public:
	explicit SemaphoreUnit(tSemaphore *Sem) ACQUIRE(Sem) NO_THREAD_SAFETY_ANALYSIS : m_Sem(Sem)
	{
		Semaphore_WaitAtLeastOne(Sem, 1);
	}
	~SemaphoreUnit() RELEASE() NO_THREAD_SAFETY_ANALYSIS { Semaphore_Signal(m_Sem, 1); }
	SemaphoreUnit(const SemaphoreUnit &) = delete;
	SemaphoreUnit &operator=(const SemaphoreUnit &) = delete;

  private:
	tSemaphore *m_Sem;
};
#endif
