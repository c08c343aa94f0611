/*
 * Thread and process records, the run queues and the one blocking routine
 * every sleeping primitive goes through.
 *
 * Locks:
 *  - glThreadListLock (short spinlock): the run queues, the sleeping list,
 *    the global thread list, giNumActiveThreads and every thread's
 *    dead-child list. It is held across a context switch and released by
 *    the thread that resumes.
 *  - tThread.IsLocked (short spinlock): the thread's event word, its
 *    message queue and killing it.
 *  - a primitive's protector guards its own wait lists.
 * Order: a protector or an IsLocked before glThreadListLock.
 */
#pragma once

#include <kovra.h>
#include <proc.h>
#include <mutex.h>
#include <timers.h>
#include <threads.h>

KOVRA_EXTERN_C_BEGIN

// One queued inter-thread message: header and data in one heap block.
typedef struct sMessage {
	struct sMessage *Next;
	tTID Source;
	Uint Length;
	Uint8 Data[];
} tMsg;

enum eThreadStatus {
	THREAD_STAT_NULL,
	THREAD_STAT_ACTIVE,
	THREAD_STAT_SLEEPING,
	THREAD_STAT_MUTEXSLEEP,
	THREAD_STAT_RWLOCKSLEEP,
	THREAD_STAT_SEMAPHORESLEEP,
	THREAD_STAT_QUEUESLEEP,
	THREAD_STAT_EVENTSLEEP,
	THREAD_STAT_WAITING,
	THREAD_STAT_PREINIT,
	THREAD_STAT_ZOMBIE,
	THREAD_STAT_DEAD,
	THREAD_STAT_BURIED,
	NUM_THREAD_STATS
};
extern const char *const casTHREAD_STAT[NUM_THREAD_STATS];

#define MIN_PRIORITY 10
#define NUM_PRIORITIES 11
#define PROC_NUM_SIGNAL_SLOTS 23

typedef struct sThread {
	struct sThread *Next; // the one queue the thread is on
	struct sThread *GlobalNext;
	struct sThread *GlobalPrev;
	struct sThread *ProcessNext;
	tShortSpinlock IsLocked;
	volatile int Status;
	void *WaitPointer; // object slept on, cleared on wake
	int RetStatus;     // value passed in and out of a sleep
	tTID TID;
	struct sProcess *Process;
	struct sThread *Parent;
	char *ThreadName;
	struct sThread *LastDeadChild; // dead children, oldest first, through Next
	tMutex DeadChildLock; // unused: dead children move under glThreadListLock
	tVAddr KernelStack; // top of the kernel stack
	tTaskState SavedState;
	int CurFaultNum;
	tVAddr FaultHandler;
	int PendingSignal;
	tMsg *Messages;
	tMsg *LastMessage;
	int Quantum;
	int Remaining;
	int Priority; // 0 highest .. MIN_PRIORITY lowest: the run queue
	int _errno;
	volatile int CurCPU; // -1 when not running
	BOOL bInstrTrace;
	Uint32 EventState;
	tTimer ThreadTimer;
} tThread;

typedef struct sProcess {
	struct sProcess *Next;
	struct sProcess *Prev;
	tPGID PGID;
	tPID PID;
	int nThreads;
	tThread *FirstThread; // through ProcessNext, newest first
	tUID UID;
	tGID GID;
	tMemoryState MemState;
	int MaxFD;
	char *CurrentWorkingDir;
	char *RootDir;
	void *SignalHandlers[PROC_NUM_SIGNAL_SLOTS];
} tProcess;

// A FIFO linked through tThread.Next; both NULL when empty.
typedef struct sThreadList {
	tThread *Head;
	tThread *Tail;
} tThreadList;

extern tShortSpinlock glThreadListLock;
extern tThread gThreadZero;
extern tProcess gProcessZero;
extern tThread *gAllThreads;
extern tProcess *gAllProcesses;
extern tThreadList gaActiveThreads[NUM_PRIORITIES] GUARDED_BY(glThreadListLock);
extern tThreadList gSleepingThreads GUARDED_BY(glThreadListLock);
extern int giNumActiveThreads GUARDED_BY(glThreadListLock);
extern tTID giNextTID;
extern BOOL gaThreads_NoTaskSwitch[PROC_MAX_CPUS];

// ---- Creation (called by the platform layer) -------------------------------------
extern tThread *Threads_CloneTCB(Uint Flags);
extern tThread *Threads_CloneThreadZero(void);
extern void Threads_AddActive(tThread *Thread);
extern tThread *Threads_GetNextToRun(int CPU, tThread *Last) REQUIRES(glThreadListLock);
extern void Threads_Delete(tThread *Thread);

// ---- Sleeping ------------------------------------------------------------------------
// Blocks the caller in Status on the wait list (ListHead, ListTail),
// releasing Lock (the wait object's protector, held by the caller). The
// waker unlinks the thread and calls Threads_AddActive. Returns RetStatus.
extern int Threads_int_Sleep(int Status, void *Ptr, int Num, tThread **ListHead, tThread **ListTail,
			     tShortSpinlock *Lock) RELEASE(Lock);
extern tThread *Threads_RemActive(void) REQUIRES(glThreadListLock);
extern void Threads_int_WaitForStatusEnd(int Status);

// ---- List helpers (glThreadListLock held for the scheduler's lists) -----------------
extern tThread *Threads_int_DelFromQueue(tThreadList *List, tThread *Thread);
extern void Threads_int_AddToList(tThreadList *List, tThread *Thread);
extern tThread *Threads_int_GetRunnable(void) REQUIRES(glThreadListLock);

extern void Threads_DumpActive(void);

KOVRA_EXTERN_C_END
