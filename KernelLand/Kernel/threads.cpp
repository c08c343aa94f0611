/*
 * Threads, processes and the scheduler.
 *
 * Every thread is one heap record (thread zero is static) on the global
 * doubly linked list, in one process, and on at most one queue through its
 * Next link: a run queue, the sleeping list, a primitive's wait list or its
 * parent's dead-child list. Scheduling is cooperative on one processor:
 * the running thread is on no run queue; when it leaves the processor it is
 * appended to the tail of its priority's queue if still ACTIVE, and the
 * head of the lowest-numbered non-empty queue runs next.
 *
 * glThreadListLock guards the run queues, the sleeping list, the global
 * thread list, giNumActiveThreads and the dead-child lists. It is held
 * across the context switch. A thread's IsLocked guards its event word and
 * message queue and serialises killing it; it is taken before the list
 * lock. No heap work is done under either: the heap sleeps, and a sleep
 * would overwrite the state the lock protects.
 *
 * Ending a thread: Threads_Kill moves the victim to its parent's dead-child
 * list and marks it ZOMBIE in one step under the list lock, then posts
 * THREAD_EVENT_CHILD_EXIT; the parent's Threads_WaitTID takes it off, marks
 * it DEAD and frees it. Orphans, live or dead, go to thread zero.
 *
 * The process list and per-process fields are changed without a lock: one
 * processor, and nothing preempts thread code.
 */
#include <threads_int.h>
#include <sync_int.h>

// Services of other subsystems; null until they are linked in.
extern "C" {
__attribute__((weak)) void VFS_ReferenceUserHandles(void);
__attribute__((weak)) void VFS_CloseAllUserHandles(tProcess *Process);
__attribute__((weak)) void Time_RemoveTimer(tTimer *Timer);
}

extern "C" {

const char *const casTHREAD_STAT[NUM_THREAD_STATS] = {
	"THREAD_STAT_NULL",       "THREAD_STAT_ACTIVE",         "THREAD_STAT_SLEEPING",
	"THREAD_STAT_MUTEXSLEEP", "THREAD_STAT_RWLOCKSLEEP",    "THREAD_STAT_SEMAPHORESLEEP",
	"THREAD_STAT_QUEUESLEEP", "THREAD_STAT_EVENTSLEEP",     "THREAD_STAT_WAITING",
	"THREAD_STAT_PREINIT",    "THREAD_STAT_ZOMBIE",         "THREAD_STAT_DEAD",
	"THREAD_STAT_BURIED",
};

tShortSpinlock glThreadListLock;
constinit tProcess gProcessZero = {};
constinit tThread gThreadZero = {
	.Status = THREAD_STAT_ACTIVE,
	.TID = 0,
	.Process = &gProcessZero,
	.ThreadName = const_cast<char *>("ThreadZero"),
	.Quantum = 5,
	.Remaining = 5,
	.Priority = 5,
	.CurCPU = 0,
};
// Statically set so that anything created before Threads_Init is kept.
tThread *gAllThreads = &gThreadZero;
tProcess *gAllProcesses = &gProcessZero;
tThreadList gaActiveThreads[NUM_PRIORITIES];
tThreadList gSleepingThreads;
int giNumActiveThreads = 1;
tTID giNextTID = 1;
BOOL gaThreads_NoTaskSwitch[PROC_MAX_CPUS];

} // extern "C"

namespace {

// The running thread; thread zero before the platform has set it up.
inline tThread *Cur()
{
	tThread *t = Proc_GetCurThread();
	return t ? t : &gThreadZero;
}

inline const char *StatName(int Status)
{
	return Status >= 0 && Status < NUM_THREAD_STATS ? casTHREAD_STAT[Status] : "?";
}

void AppendDeadChild(tThread *Parent, tThread *Child) REQUIRES(glThreadListLock)
{
	Child->Next = nullptr;
	tThread **link = &Parent->LastDeadChild;
	while (*link)
		link = &(*link)->Next;
	*link = Child;
}

// Threads_AddActive with the list lock already held.
void AddActiveLocked(tThread *Thread, void *Caller) REQUIRES(glThreadListLock)
{
	tThread *cur = Cur();
	if (Thread->Status == THREAD_STAT_ACTIVE) {
		Log_KernelPanic("Threads", "ret=%p CPU%i %p(%i %s) is adding %p(%i %s) when it is active", Caller,
				GetCPUNum(), cur, cur->TID, cur->ThreadName, Thread, Thread->TID, Thread->ThreadName);
	}
	Thread->Status = THREAD_STAT_ACTIVE;
	if (Thread != cur)
		Threads_int_AddToList(&gaActiveThreads[Thread->Priority], Thread);
	giNumActiveThreads++;
}

void FreeMessages(tMsg *Msg)
{
	while (Msg) {
		tMsg *next = Msg->Next;
		free(Msg);
		Msg = next;
	}
}

// Resets what a new record must not share with the one it was copied from.
void ResetCopiedRecord(tThread *New)
{
	New->Next = nullptr;
	New->GlobalNext = New->GlobalPrev = nullptr;
	New->ProcessNext = nullptr;
	New->IsLocked = tShortSpinlock{};
	New->Status = THREAD_STAT_PREINIT;
	New->WaitPointer = nullptr;
	New->RetStatus = 0;
	New->LastDeadChild = nullptr;
	New->DeadChildLock = tMutex{};
	New->KernelStack = 0;
	New->SavedState = tTaskState{};
	New->CurFaultNum = 0;
	New->Messages = New->LastMessage = nullptr;
	New->_errno = 0;
	New->CurCPU = -1;
	New->bInstrTrace = 0;
	// A clone starts with no events and no signal of its creator's: a stale
	// child-exit bit would end its first wait for a child of its own.
	New->EventState = 0;
	New->PendingSignal = 0;
	New->ThreadTimer = tTimer{};
	New->TID = __atomic_fetch_add(&giNextTID, 1, __ATOMIC_RELAXED);
}

void LinkGlobal(tThread *Thread)
{
	ShortLockGuard guard(&glThreadListLock);
	Thread->GlobalPrev = nullptr;
	Thread->GlobalNext = gAllThreads;
	if (gAllThreads)
		gAllThreads->GlobalPrev = Thread;
	gAllThreads = Thread;
}

void UnlinkGlobal(tThread *Thread)
{
	ShortLockGuard guard(&glThreadListLock);
	if (Thread->GlobalPrev)
		Thread->GlobalPrev->GlobalNext = Thread->GlobalNext;
	else if (gAllThreads == Thread)
		gAllThreads = Thread->GlobalNext;
	if (Thread->GlobalNext)
		Thread->GlobalNext->GlobalPrev = Thread->GlobalPrev;
	Thread->GlobalNext = Thread->GlobalPrev = nullptr;
}

// The global list is walked under the list lock, except by callers that
// already hold it (diagnostics from inside the scheduler).
tThread *FindThread(tTID TID) NO_THREAD_SAFETY_ANALYSIS
{
	const bool take = !CPU_HAS_LOCK(&glThreadListLock);
	if (take)
		SHORTLOCK(&glThreadListLock);
	tThread *found = nullptr;
	for (tThread *t = gAllThreads; t; t = t->GlobalNext) {
		if (t->TID == TID) {
			found = t;
			break;
		}
	}
	if (take)
		SHORTREL(&glThreadListLock);
	return found;
}

tThread *FindOrWarn(tTID TID)
{
	tThread *t = FindThread(TID);
	if (!t)
		Log_Notice("Threads", "Unable to find TID %i on main list\n", TID);
	return t;
}

tProcess *ProcOrCur(tProcess *Process) { return Process ? Process : Cur()->Process; }

// Takes the finished child off the dead-child list (it is already unlinked)
// and frees it; returns its TID.
tTID Reap(tThread *Dead, int *Status)
{
	const tTID tid = Dead->TID;
	if (Status)
		*Status = Dead->RetStatus;
	Threads_Delete(Dead);
	return tid;
}

// Checks and marks a thread just taken off a dead-child list.
void MarkDead(tThread *dead_thread) REQUIRES(glThreadListLock)
{
	if (dead_thread->Status != THREAD_STAT_ZOMBIE) {
		Log_Error("Thread", "Thread %p(%i %s) is not ZOMBIE, instead %s", dead_thread, dead_thread->TID,
			  dead_thread->ThreadName, StatName(dead_thread->Status));
		Panic("%s:%i - %s: Assertion '(dead_thread->Status) == (THREAD_STAT_ZOMBIE)' failed: 0x%x==0x%x",
		      __FILE__, __LINE__, __func__, dead_thread->Status, THREAD_STAT_ZOMBIE);
	}
	dead_thread->Status = THREAD_STAT_DEAD;
}

tTID WaitAnyChild(int *Status) NO_THREAD_SAFETY_ANALYSIS
{
	tThread *us = Cur();
	if (!(Threads_WaitEvents(THREAD_EVENT_CHILD_EXIT) & THREAD_EVENT_CHILD_EXIT)) {
		Log_Error("Threads", "TODO: Threads_WaitTID(TID=-1) - Woken with no child");
		return (tTID)-1;
	}
	SHORTLOCK(&glThreadListLock);
	ASSERT(us->LastDeadChild);
	tThread *dead = us->LastDeadChild;
	us->LastDeadChild = dead->Next;
	dead->Next = nullptr;
	const bool more = us->LastDeadChild != nullptr;
	MarkDead(dead);
	SHORTREL(&glThreadListLock);
	if (more)
		Threads_PostEvent(us, THREAD_EVENT_CHILD_EXIT);
	else
		Threads_ClearEvent(THREAD_EVENT_CHILD_EXIT);
	return Reap(dead, Status);
}

// Waits for one child only; other dead children stay listed for later
// waits. -1 when TID names no child of the caller.
tTID WaitOneChild(tTID TID, int *Status) NO_THREAD_SAFETY_ANALYSIS
{
	tThread *us = Cur();
	for (;;) {
		// Only a death after this point may end the wait below.
		Threads_ClearEvent(THREAD_EVENT_CHILD_EXIT);
		SHORTLOCK(&glThreadListLock);
		tThread *dead = nullptr;
		for (tThread **link = &us->LastDeadChild; *link; link = &(*link)->Next) {
			if ((*link)->TID == TID) {
				dead = *link;
				*link = dead->Next;
				dead->Next = nullptr;
				break;
			}
		}
		bool alive = false;
		if (!dead) {
			// Workers have no parent: thread zero reaps them.
			for (tThread *t = gAllThreads; t && !alive; t = t->GlobalNext)
				alive = t->TID == TID && (t->Parent ? t->Parent : &gThreadZero) == us;
		}
		else {
			MarkDead(dead);
		}
		const bool others = us->LastDeadChild != nullptr;
		SHORTREL(&glThreadListLock);
		if (dead || !alive) {
			// Leave the bit set for the children still listed.
			if (others)
				Threads_PostEvent(us, THREAD_EVENT_CHILD_EXIT);
			return dead ? Reap(dead, Status) : (tTID)-1;
		}
		Threads_WaitEvents(THREAD_EVENT_CHILD_EXIT);
	}
}

// Reschedules while the caller stays in Status (its sleep state).
void WaitForStatusEnd(int Status, void *Caller)
{
	tThread *us = Cur();
	while (us->Status == Status) {
		Proc_Reschedule();
		if (us->Status == Status)
			Log_Debug("Threads", "Thread %p(%i %s) rescheduled while in %s state for %p", us, us->TID,
				  us->ThreadName, StatName(Status), Caller);
	}
}

void DumpThread(tThread *Thread)
{
	if (!Thread) {
		Log(" %p NULL", Thread);
		return;
	}
	if (!CheckMem(Thread, sizeof(tThread))) {
		Log(" %p INVAL", Thread);
		return;
	}
	Log(" %p %i (%i) - %s (CPU %i) - %i (%s)", Thread, Thread->TID,
	    Thread->Process ? (int)Thread->Process->PID : -1, Thread->ThreadName, Thread->CurCPU, Thread->Status,
	    StatName(Thread->Status));
	void *wait = Thread->WaitPointer;
	switch (Thread->Status) {
	case THREAD_STAT_MUTEXSLEEP:
		Log("  Mutex Pointer: %p", wait);
		break;
	case THREAD_STAT_RWLOCKSLEEP:
		Log("  Lock Pointer: %p", wait);
		if (CheckMem(wait, sizeof(tRWLock)))
			Log("  Lock Name: %s", ((tRWLock *)wait)->Name);
		break;
	case THREAD_STAT_SEMAPHORESLEEP:
		Log("  Semaphore Pointer: %p", wait);
		if (CheckMem(wait, sizeof(tSemaphore)))
			Log("  Semaphore Name: %s:%s", ((tSemaphore *)wait)->ModName, ((tSemaphore *)wait)->Name);
		break;
	case THREAD_STAT_EVENTSLEEP:
		Log("  Event Mask: %x", Thread->RetStatus);
		break;
	case THREAD_STAT_ZOMBIE:
		Log("  Return Status: %i", Thread->RetStatus);
		break;
	default:
		break;
	}
	Log("  Priority %i, Quantum %i", Thread->Priority, Thread->Quantum);
	Log("  KStack %p", (void *)Thread->KernelStack);
	if (Thread->bInstrTrace)
		Log("  Tracing Enabled");
	Proc_DumpThreadCPUState(Thread);
}

} // namespace

extern "C" {

// ---- Creation ------------------------------------------------------------------------

void Threads_Init(void)
{
	ArchThreads_Init();

	Log_Debug("Threads", "Offsets of tThread");
	Log_Debug("Threads", ".Priority = %i", (int)offsetof(tThread, Priority));
	Log_Debug("Threads", ".KernelStack = %i", (int)offsetof(tThread, KernelStack));

	gThreadZero.Process = &gProcessZero;
	Proc_Start();
}

tThread *Threads_CloneTCB(Uint Flags)
{
	tThread *cur = Cur();
	tThread *thread = (tThread *)malloc(sizeof(tThread));
	if (!thread) {
		errno = -ENOMEM;
		return nullptr;
	}
	memcpy(thread, cur, sizeof(tThread));
	ResetCopiedRecord(thread);
	thread->Parent = cur;
	thread->ThreadName = cur->ThreadName ? strdup(cur->ThreadName) : nullptr;
	thread->Quantum = cur->Quantum;
	thread->Remaining = cur->Quantum;
	thread->Priority = cur->Priority;
	thread->FaultHandler = cur->FaultHandler;

	if (Flags & CLONE_VM) {
		tProcess *proc = (tProcess *)calloc(1, sizeof(tProcess));
		char *cwd = cur->Process->CurrentWorkingDir ? strdup(cur->Process->CurrentWorkingDir) : nullptr;
		char *root = cur->Process->RootDir ? strdup(cur->Process->RootDir) : nullptr;
		if (!proc || (cur->Process->CurrentWorkingDir && !cwd) || (cur->Process->RootDir && !root)) {
			free(proc);
			free(cwd);
			free(root);
			free(thread->ThreadName);
			free(thread);
			errno = -ENOMEM;
			return nullptr;
		}
		proc->PID = thread->TID;
		proc->PGID = (Flags & CLONE_KEEP_PGID) ? cur->Process->PGID : proc->PID;
		proc->UID = cur->Process->UID;
		proc->GID = cur->Process->GID;
		proc->MaxFD = cur->Process->MaxFD;
		proc->CurrentWorkingDir = cwd;
		proc->RootDir = root;
		proc->nThreads = 1;
		proc->FirstThread = thread;
		// The new table is a copy only when the user part is copied: a
		// clone without user memory, or one from process zero, gets none.
		if (!(Flags & CLONE_NO_USER_COPY) && cur->Process != &gProcessZero && VFS_ReferenceUserHandles)
			VFS_ReferenceUserHandles();
		proc->Prev = nullptr;
		proc->Next = gAllProcesses;
		if (gAllProcesses)
			gAllProcesses->Prev = proc;
		gAllProcesses = proc;
		thread->Process = proc;
	}
	else {
		tProcess *proc = cur->Process;
		thread->Process = proc;
		thread->ProcessNext = proc->FirstThread;
		proc->FirstThread = thread;
		proc->nThreads++;
	}

	LinkGlobal(thread);
	return thread;
}

tThread *Threads_CloneThreadZero(void)
{
	tThread *thread = (tThread *)malloc(sizeof(tThread));
	if (!thread)
		return nullptr;
	memcpy(thread, &gThreadZero, sizeof(tThread));
	ResetCopiedRecord(thread);
	thread->Parent = nullptr;
	thread->ThreadName = nullptr;
	thread->Quantum = 5;
	thread->Remaining = 5;
	thread->Priority = 5;
	thread->FaultHandler = 0;
	thread->Process = &gProcessZero;
	gProcessZero.nThreads++;
	LinkGlobal(thread);
	return thread;
}

void Threads_AddActive(tThread *Thread)
{
	ShortLockGuard guard(&glThreadListLock);
	AddActiveLocked(Thread, __builtin_return_address(0));
}

tThread *Threads_RemActive(void)
{
	giNumActiveThreads--;
	return Cur();
}

tThread *Threads_int_GetRunnable(void)
{
	for (int pri = 0; pri < NUM_PRIORITIES; pri++) {
		tThreadList *queue = &gaActiveThreads[pri];
		tThread *thread = queue->Head;
		if (!thread)
			continue;
		if (thread->Status != THREAD_STAT_ACTIVE) {
			for (tThread *t = queue->Head; t; t = t->Next)
				LogF("- %p(%i %s)\n", t, t->TID, t->ThreadName);
			Panic("Thread %p(%i %s) from pqueue %i is active!", thread, thread->TID, thread->ThreadName, pri);
		}
		queue->Head = thread->Next;
		if (!queue->Head)
			queue->Tail = nullptr;
		thread->Next = nullptr;
		return thread;
	}
	return nullptr;
}

tThread *Threads_GetNextToRun(int CPU, tThread *Last)
{
	ASSERT(CPU_HAS_LOCK(&glThreadListLock));
	if (gaThreads_NoTaskSwitch[CPU])
		return Last;

	if (Last) {
		Last->CurCPU = -1;
		if (giNumActiveThreads == 0) {
			Last->CurCPU = CPU; // it keeps the processor
			return nullptr;
		}
		if (Last->Status == THREAD_STAT_ACTIVE)
			Threads_int_AddToList(&gaActiveThreads[Last->Priority], Last);
	}
	else if (giNumActiveThreads == 0) {
		return nullptr;
	}

	tThread *next = Threads_int_GetRunnable();
	if (!next) {
		Warning("No runnable thread for CPU%i", CPU);
		if (Last)
			Last->CurCPU = CPU;
		return nullptr;
	}
	next->CurCPU = CPU;
	next->Remaining = next->Quantum;
	return next;
}

void Threads_Delete(tThread *Thread)
{
	// Off the global list first: from here nothing can find the thread,
	// so the heap work below may sleep.
	UnlinkGlobal(Thread);
	Thread->Status = THREAD_STAT_BURIED;
	if (Time_RemoveTimer)
		Time_RemoveTimer(&Thread->ThreadTimer);
	Proc_ClearThread(Thread);

	tProcess *proc = Thread->Process;
	if (proc) {
		proc->nThreads--;
		bool listed = false;
		for (tThread **link = &proc->FirstThread; *link; link = &(*link)->ProcessNext) {
			if (*link == Thread) {
				*link = Thread->ProcessNext;
				listed = true;
				break;
			}
		}
		// Workers count in process zero without being on its list.
		if (!listed && proc != &gProcessZero)
			Log_Error("Threads", "Thread %p(%i %s) is not on the process's list", Thread, Thread->TID,
				  Thread->ThreadName);
		if (proc->nThreads <= 0 && proc != &gProcessZero) {
			if (proc->Prev)
				proc->Prev->Next = proc->Next;
			else
				gAllProcesses = proc->Next;
			if (proc->Next)
				proc->Next->Prev = proc->Prev;
			if (VFS_CloseAllUserHandles)
				VFS_CloseAllUserHandles(proc);
			Proc_ClearProcess(proc);
			free(proc->CurrentWorkingDir);
			free(proc->RootDir);
			free(proc);
		}
	}

	// Messages sent to it after it died.
	FreeMessages(Thread->Messages);
	if (Thread->ThreadName && Heap_IsHeapAddr(Thread->ThreadName))
		free(Thread->ThreadName);
	free(Thread);
}

// ---- Sleeping and waking ---------------------------------------------------------------

void Threads_int_WaitForStatusEnd(int Status) { WaitForStatusEnd(Status, __builtin_return_address(0)); }

int Threads_int_Sleep(int Status, void *Ptr, int Num, tThread **ListHead, tThread **ListTail,
		      tShortSpinlock *Lock) NO_THREAD_SAFETY_ANALYSIS
{
	ASSERT(Status != THREAD_STAT_ACTIVE);
	ASSERT(Status != THREAD_STAT_DEAD);
	tThread *us = Cur();

	SHORTLOCK(&glThreadListLock);
	Threads_RemActive();
	us->Next = nullptr;
	us->Status = Status;
	us->WaitPointer = Ptr;
	us->RetStatus = Num;
	if (ListTail) {
		if (*ListTail)
			(*ListTail)->Next = us;
		else
			*ListHead = us;
		*ListTail = us;
	}
	else if (ListHead) {
		us->Next = *ListHead;
		*ListHead = us;
	}
	SHORTREL(&glThreadListLock);
	if (Lock)
		SHORTREL(Lock);

	WaitForStatusEnd(Status, __builtin_return_address(0));
	us->WaitPointer = nullptr;
	return us->RetStatus;
}

void Threads_Sleep(void)
{
	tThread *us = Cur();
	{
		ShortLockGuard own(&us->IsLocked);
		ShortLockGuard lists(&glThreadListLock);
		if (us->Messages)
			return;
		Threads_RemActive();
		us->Status = THREAD_STAT_SLEEPING;
		Threads_int_AddToList(&gSleepingThreads, us);
	}
	WaitForStatusEnd(THREAD_STAT_SLEEPING, __builtin_return_address(0));
}

void Threads_Yield(void) { Proc_Reschedule(); }

int Threads_Wake(tThread *Thread)
{
	if (!Thread)
		return -EINVAL;

	switch (Thread->Status) {
	case THREAD_STAT_ACTIVE:
		Log("Threads_Wake - Waking awake thread (%i)", Thread->TID);
		return -EALREADY;
	case THREAD_STAT_SLEEPING: {
		// Unlinking and activation form one step: a second waker (an
		// interrupt handler) must not find it half woken.
		ShortLockGuard guard(&glThreadListLock);
		if (Thread->Status != THREAD_STAT_SLEEPING)
			return -EALREADY;
		Threads_int_DelFromQueue(&gSleepingThreads, Thread);
		AddActiveLocked(Thread, __builtin_return_address(0));
		return 0;
	}
	case THREAD_STAT_SEMAPHORESLEEP: {
		tSemaphore *sem = (tSemaphore *)Thread->WaitPointer;
		ShortLockGuard guard(&sem->Protector);
		if (!ksync::Remove(&sem->Waiting, &sem->LastWaiting, Thread) &&
		    !ksync::Remove(&sem->Signaling, &sem->LastSignaling, Thread)) {
			Log_Warning("Threads", "Thread %p(%i %s) is not on semaphore %p(%s:%s)", Thread, Thread->TID,
				    Thread->ThreadName, sem, sem->ModName, sem->Name);
			return -EINTERNAL;
		}
		Thread->RetStatus = 0;
		Threads_AddActive(Thread);
		return 0;
	}
	case THREAD_STAT_WAITING:
		Warning("Threads_Wake - Waiting threads are not currently supported");
		return -ENOTIMPL;
	case THREAD_STAT_DEAD:
		Warning("Threads_Wake - Attempt to wake dead thread (%i)", Thread->TID);
		return -ENOTIMPL;
	default:
		Log_Warning("Threads", "Threads_Wake - Unknown process status (%i)", Thread->Status);
		return -EINTERNAL;
	}
}

int Threads_WakeTID(tTID TID)
{
	tThread *thread = FindOrWarn(TID);
	if (!thread)
		return -ENOENT;
	return Threads_Wake(thread);
}

void Threads_SetPriority(tThread *Thread, int Priority)
{
	if (!Thread)
		Thread = Cur();
	if (Priority < 0 || Priority > MIN_PRIORITY)
		Priority = MIN_PRIORITY;
	if (Priority == Thread->Priority)
		return;
	if (Thread == Cur()) {
		Thread->Priority = Priority;
		return;
	}
	ShortLockGuard guard(&glThreadListLock);
	const bool queued = Thread->Status == THREAD_STAT_ACTIVE &&
			    Threads_int_DelFromQueue(&gaActiveThreads[Thread->Priority], Thread);
	Thread->Priority = Priority;
	if (queued)
		Threads_int_AddToList(&gaActiveThreads[Priority], Thread);
}

// ---- Ending ------------------------------------------------------------------------------

void Threads_Kill(tThread *Thread, int Status) NO_THREAD_SAFETY_ANALYSIS
{
	tThread *cur = Cur();

	// Queued messages go first, outside every spinlock: freeing may sleep.
	SHORTLOCK(&Thread->IsLocked);
	tMsg *msgs = Thread->Messages;
	Thread->Messages = Thread->LastMessage = nullptr;
	SHORTREL(&Thread->IsLocked);
	FreeMessages(msgs);

	SHORTLOCK(&Thread->IsLocked);
	SHORTLOCK(&glThreadListLock);

	switch (Thread->Status) {
	case THREAD_STAT_ACTIVE:
		if (Thread != cur && !Threads_int_DelFromQueue(&gaActiveThreads[Thread->Priority], Thread))
			Log_Warning("Threads", "Threads_Kill - Thread %p(%i,%s) marked as active, but not on list",
				    Thread, Thread->TID, Thread->ThreadName);
		Thread->Quantum = 0;
		Thread->Remaining = 0;
		giNumActiveThreads--;
		break;
	case THREAD_STAT_SLEEPING:
		if (!Threads_int_DelFromQueue(&gSleepingThreads, Thread))
			Log_Warning("Threads", "Threads_Kill - Thread %p(%i %s) marked as sleeping, but not on list",
				    Thread, Thread->TID, Thread->ThreadName);
		break;
	case THREAD_STAT_PREINIT:
		break;
	case THREAD_STAT_ZOMBIE:
		Log_Warning("Threads", "Threads_Kill - Thread %p(%i,%s) is undead, you cannot kill it", Thread,
			    Thread->TID, Thread->ThreadName);
		SHORTREL(&glThreadListLock);
		SHORTREL(&Thread->IsLocked);
		return;
	default:
		Log_Warning("Threads", "Threads_Kill - BUG Un-checked status (%i)", Thread->Status);
		// Already being reaped or freed: handing it over again would
		// reap it twice.
		if (Thread->Status == THREAD_STAT_DEAD || Thread->Status == THREAD_STAT_BURIED ||
		    Thread->Status == THREAD_STAT_NULL) {
			SHORTREL(&glThreadListLock);
			SHORTREL(&Thread->IsLocked);
			return;
		}
		break;
	}

	// Orphans, live and dead, go to thread zero, which reaps them.
	bool orphansDied = false;
	for (tThread *t = gAllThreads; t; t = t->GlobalNext) {
		if (t->Parent == Thread)
			t->Parent = &gThreadZero;
	}
	if (Thread->LastDeadChild && Thread != &gThreadZero) {
		for (tThread *d = Thread->LastDeadChild; d;) {
			tThread *next = d->Next;
			AppendDeadChild(&gThreadZero, d);
			d = next;
		}
		Thread->LastDeadChild = nullptr;
		orphansDied = true;
	}

	// The hand-over to the parent and the ZOMBIE mark are one step: the
	// reaper never sees a listed child that is not a zombie.
	tThread *parent = Thread->Parent ? Thread->Parent : &gThreadZero;
	Thread->RetStatus = Status;
	AppendDeadChild(parent, Thread);
	Thread->Status = THREAD_STAT_ZOMBIE;
	SHORTREL(&glThreadListLock);

	Log("Thread %p(%i %s) went *hurk* (%i) (isCurThread=%B)", Thread, Thread->TID, Thread->ThreadName, Status,
	    Thread == cur);
	SHORTREL(&Thread->IsLocked);

	Threads_PostEvent(parent, THREAD_EVENT_CHILD_EXIT);
	if (orphansDied && parent != &gThreadZero)
		Threads_PostEvent(&gThreadZero, THREAD_EVENT_CHILD_EXIT);

	if (Thread == cur) {
		for (;;)
			Proc_Reschedule();
	}
}

void Threads_Exit(tTID TID, int Status)
{
	tThread *cur = Cur();
	if (TID != 0 && TID != cur->TID) {
		// Another thread: it dies, and so does the caller, since the
		// call never returns (halting here would stop every thread).
		if (tThread *other = FindOrWarn(TID))
			Threads_Kill(other, Status & 0xFF);
	}
	Threads_Kill(cur, Status & 0xFF);

	for (;;) {
		Uint32 flags;
		__asm__ __volatile__("pushf; pop %0" : "=r"(flags));
		if (!(flags & 0x200))
			Panic("HALT called with interrupts disabled");
		__asm__ __volatile__("hlt");
	}
}

tTID Threads_WaitTID(int TID, int *Status)
{
	if (TID == -1)
		return WaitAnyChild(Status);
	if (TID > 0)
		return WaitOneChild((tTID)TID, Status);
	if (TID == 0)
		Log_Error("Threads", "TODO: Threads_WaitTID(TID=0) - Any Child/Sibling");
	else
		Log_Error("Threads", "TODO: Threads_WaitTID(TID<0) - TGID");
	return (tTID)-1;
}

// ---- Queries and accessors -------------------------------------------------------------

tTID Threads_GetTID(void) { return Cur()->TID; }
tPID Threads_GetPID(void) { return Cur()->Process->PID; }
tPGID Threads_GetPGID(void) { return Cur()->Process->PGID; }
tUID Threads_GetUID(void) { return Cur()->Process->UID; }
tGID Threads_GetGID(void) { return Cur()->Process->GID; }

int Threads_SetUID(tUID ID)
{
	tProcess *proc = Cur()->Process;
	if (proc->UID != 0) {
		errno = -EACCES;
		return -1;
	}
	Log_Debug("Threads", "PID %i's UID set to %i", proc->PID, ID);
	proc->UID = ID;
	return 0;
}

int Threads_SetGID(tGID ID)
{
	tProcess *proc = Cur()->Process;
	if (proc->UID != 0) {
		errno = -EACCES;
		return -1;
	}
	Log_Debug("Threads", "PID %i's GID set to %i", proc->PID, ID);
	proc->GID = ID;
	return 0;
}

int *Threads_GetErrno(void) { return &Cur()->_errno; }
int *Threads_GetMaxFD(tProcess *Process) { return &ProcOrCur(Process)->MaxFD; }
char **Threads_GetChroot(tProcess *Process) { return &ProcOrCur(Process)->RootDir; }
char **Threads_GetCWD(tProcess *Process) { return &ProcOrCur(Process)->CurrentWorkingDir; }

tThread *Threads_GetThread(tTID TID) { return FindOrWarn(TID); }

const char *Threads_GetName(tTID TID)
{
	if (TID == (tTID)-1)
		return Cur()->ThreadName;
	tThread *thread = FindOrWarn(TID);
	return thread ? thread->ThreadName : nullptr;
}

int Threads_SetName(const char *NewName)
{
	tThread *cur = Cur();
	char *old = cur->ThreadName;
	cur->ThreadName = strdup(NewName);
	if (old && Heap_IsHeapAddr(old))
		free(old);
	Log_Debug("Threads", "Thread renamed to '%s'", NewName);
	return 0;
}

void Threads_ToggleTrace(tTID TID)
{
	if (tThread *thread = FindOrWarn(TID))
		thread->bInstrTrace = !thread->bInstrTrace;
}

// ---- List helpers ----------------------------------------------------------------------

tThread *Threads_int_DelFromQueue(tThreadList *List, tThread *Thread)
{
	tThread *prev = nullptr;
	for (tThread *t = List->Head; t; prev = t, t = t->Next) {
		if (t != Thread)
			continue;
		if (prev)
			prev->Next = t->Next;
		else
			List->Head = t->Next;
		if (List->Tail == t)
			List->Tail = prev;
		t->Next = nullptr;
		return t;
	}
	return nullptr;
}

void Threads_int_AddToList(tThreadList *List, tThread *Thread)
{
	Thread->Next = nullptr;
	if (List->Tail)
		List->Tail->Next = Thread;
	else
		List->Head = Thread;
	List->Tail = Thread;
}

// ---- Dumps (diagnostics: no locks, they run from panics too) -----------------------------

void Threads_DumpActive(void) NO_THREAD_SAFETY_ANALYSIS
{
	Log("Active Threads: (%i reported)", giNumActiveThreads);
	for (int pri = 0; pri < NUM_PRIORITIES; pri++) {
		for (tThread *t = gaActiveThreads[pri].Head; t; t = t->Next) {
			DumpThread(t);
			if (t->Status != THREAD_STAT_ACTIVE)
				Log("  ERROR State (%i) != THREAD_STAT_ACTIVE (%i)", t->Status, THREAD_STAT_ACTIVE);
		}
	}
}

void Threads_Dump(void)
{
	Log("--- Thread Dump ---");
	Threads_DumpActive();
	Log("All Threads:");
	for (tThread *t = gAllThreads; t; t = t->GlobalNext)
		DumpThread(t);
}

} // extern "C"
