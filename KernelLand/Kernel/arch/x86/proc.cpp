/*
 * x86 half of the thread system: the processor record and task-state
 * segment, the interval timer, creation of kernel threads, workers and
 * fork-like clones, the context switch with lazy FPU/SSE switching, the
 * idle thread and thread-state dumps.
 *
 * The switch is cooperative. Proc_Reschedule takes glThreadListLock (with
 * interrupts off), asks the scheduler for the next thread and jumps to it
 * through SwitchTasks; the lock is released by whatever code the next
 * thread resumes in: Proc_Reschedule itself, NewTaskHeader, or the child
 * side of Proc_Clone. That code leaves with its own interrupt state (on
 * for a new thread), not the one the lock saved for the thread that took
 * it.
 *
 * FPU/SSE state is switched lazily. Invariant: CR0.TS is clear exactly
 * while the unit holds the running thread's state, which its
 * SavedState.bSSEModified says. Switching away from such a thread saves its
 * state and sets TS; the next FPU/SSE instruction of any thread then raises
 * the device-not-available exception, which loads that thread's own area.
 * Every thread gets its save area, holding the processor's initial state,
 * when it is created, so that exception never allocates (it may come from
 * the block copy inside an interrupt handler).
 */
#include <threads_int.h>
#include <desctab.h>

// Memory-manager services (joined as that subsystem is linked in).
extern "C" {
__attribute__((weak)) tVAddr MM_NewKStack(void);
__attribute__((weak)) tVAddr MM_NewWorkerStack(Uint *StackContents, size_t ContentsSize);
__attribute__((weak)) void MM_ClearSpace(Uint32 CR3);
__attribute__((weak)) tPAddr MM_Allocate(void *VAddr);
__attribute__((weak)) void MM_Deallocate(void *VAddr);
__attribute__((weak)) void MM_FinishVirtualInit(void);
// Gives a worker stack back (its pages and its slot).
__attribute__((weak)) void MM_FreeWorkerStack(tVAddr StackTop);
__attribute__((weak)) void Timer_CallTimers(void);
extern char Kernel_Stack_Top[];
extern char Proc_CloneInt_End[];
extern char SwitchTasks_End[];
}

namespace {

constexpr Uint32 kBootCR3 = 0x19A000;
constexpr tVAddr kPerProcessPage = 0xBFFFF000;
constexpr Uint16 kTSSSelector = 0x30;
constexpr tVAddr kWorkerBase = 0x00100000;
constexpr tVAddr kWorkerEnd = 0xB0000000;
constexpr Uint32 kStackSize = 0x8000;
constexpr Uint32 kStartFrameSize = 16;

// Threads made before Proc_Start, started by it (linked through Next).
tThread *gpProc_PendingStart;
bool gbProc_Started;

inline Uint32 ReadCR3()
{
	Uint32 v;
	__asm__ __volatile__("mov %%cr3, %0" : "=r"(v));
	return v;
}

inline void SetDR0(tThread *Thread) { __asm__ __volatile__("mov %0, %%dr0" ::"r"(Thread)); }

inline Sint32 InterruptFlag()
{
	Uint32 flags;
	__asm__ __volatile__("pushf; pop %0" : "=r"(flags));
	return (Sint32)(flags & EFLAGS_IF);
}

// The thread that resumes releases the list lock the switch handed it. It
// leaves with its own interrupt state, not with the one of the thread that
// took the lock (which may have switched with interrupts off, from an
// exception).
void ReleaseHandedLock(Sint32 OwnIF) NO_THREAD_SAFETY_ANALYSIS
{
	glThreadListLock.IF = OwnIF;
	SHORTREL(&glThreadListLock);
}

// NewTaskHeader sets the lock's IF word itself before releasing it.
static_assert(offsetof(tShortSpinlock, IF) == 4, "proc.S knows where the saved interrupt flag is");

// A save area holding the processor's initial FPU/SSE state (what FNINIT
// and a reset MXCSR give); false when the heap has no room.
bool GiveSSEArea(tThread *Thread)
{
	void *block = malloc(PROC_SSE_AREA_ALLOC);
	if (!block)
		return false;
	Uint8 *image = PROC_SSE_IMAGE(block)->Bytes;
	memset(image, 0, sizeof(tSSEState));
	*(Uint16 *)(image + 0) = 0x037F;  // FCW: all exceptions masked, extended precision
	*(Uint32 *)(image + 24) = 0x1F80; // MXCSR
	Thread->SavedState.SSE = block;
	Thread->SavedState.bSSEModified = 0;
	return true;
}

bool HasWorkerStack(const tThread *Thread)
{
	return Thread->Process == &gProcessZero && Thread->KernelStack > kWorkerBase &&
	       Thread->KernelStack <= kWorkerEnd;
}

void FreeWorkerStack(tVAddr Top)
{
	if (MM_FreeWorkerStack) {
		MM_FreeWorkerStack(Top);
		return;
	}
	// Without the memory manager's own release the slot stays taken, but
	// its frames go back. Worker stacks exist in address space 0 only.
	if (MM_Deallocate && ReadCR3() == kBootCR3) {
		for (tVAddr page = Top - kStackSize; page < Top; page += PAGE_SIZE)
			MM_Deallocate((void *)page);
	}
}

// Puts a created thread on the run queue, or holds it until Proc_Start.
void StartThread(tThread *Thread)
{
	if (!gbProc_Started) {
		Thread->Next = gpProc_PendingStart;
		gpProc_PendingStart = Thread;
		return;
	}
	Threads_AddActive(Thread);
}

// Copies the used part of the boot stack below NewTop, rebases the words
// that point into it and continues on the copy. Everything above this
// frame returns on the new stack.
__attribute__((noinline)) void MoveToStack(tVAddr NewTop)
{
	const tVAddr oldTop = (tVAddr)Kernel_Stack_Top;
	tVAddr esp;
	__asm__ __volatile__("mov %%esp, %0" : "=r"(esp));
	const Uint32 delta = NewTop - oldTop;
	const size_t used = oldTop - esp;
	Uint32 *copy = (Uint32 *)(NewTop - used);
	memcpyd(copy, (const void *)esp, used / 4);
	for (size_t i = 0; i < used / 4; i++) {
		if (copy[i] > esp && copy[i] < oldTop)
			copy[i] += delta;
	}
	__asm__ __volatile__("add %0, %%esp\n\tadd %0, %%ebp" ::"r"(delta) : "memory");
}

// Is Addr inside [Start, End)?
inline bool Within(Uint Addr, const void *Start, const void *End)
{
	return Addr >= (Uint)Start && Addr < (Uint)End;
}

// The register frame of the interrupt that entered the kernel on this
// stack: the IRQ path calls its handler with the frame's address pushed
// just above the return address, and the frame follows directly.
const tRegs *FindIRQFrame(const Uint32 *frame)
{
	for (int i = 0; i < 6 && frame; i++) {
		if (!CheckMem(frame, 4 * sizeof(Uint32)))
			return nullptr;
		const tRegs *regs = (const tRegs *)(frame + 3);
		if (frame[2] == (Uint32)regs && CheckMem(regs, sizeof(tRegs)) && regs->int_num >= IRQ_VECTOR_BASE &&
		    regs->int_num <= 0xFF)
			return regs;
		frame = (const Uint32 *)frame[0];
	}
	return nullptr;
}

} // namespace

extern "C" {

constinit tCPU gaCPUs[PROC_MAX_CPUS] = {{0, 0, 0, &gThreadZero, nullptr}};
int giNumCPUs = 1;
tTSS gTSS0;
tTSS *gTSSs[PROC_MAX_CPUS];
volatile Uint32 giProc_TimerTicks;

// ---- Start-up ----------------------------------------------------------------------

void ArchThreads_Init(void)
{
	gaCPUs[0].State = 2;
	giNumCPUs = 1;
	gTSSs[0] = &gTSS0;

	// 8254 channel 0: low then high byte, rate generator, divisor 0x2E9C.
	outb(0x43, 0x34);
	outb(0x40, 0x9C);
	outb(0x40, 0x2E);
	Log_Debug("Proc", "PIT Frequency %i.%03i Hz", 99, 998);

	// Only SS0:ESP0 are used. The I/O bitmap offset lies beyond the
	// segment's limit, so there is no bitmap and user code gets no ports.
	gTSS0.ESP0 = 0;
	gTSS0.SS0 = KERNEL_DS;
	gTSS0.IOPB = sizeof(tTSS);
	tGDT_Ent &desc = gGDT[kTSSSelector / 8];
	const Uint32 base = (Uint32)&gTSS0;
	desc.BaseLow = (Uint16)base;
	desc.BaseMid = (Uint8)(base >> 16);
	desc.BaseHi = (Uint8)(base >> 24);
	__asm__ __volatile__("ltr %w0" ::"r"(kTSSSelector));

	SetDR0(&gThreadZero);
	__asm__ __volatile__("mov %0, %%dr1" ::"r"(0));
	gaCPUs[0].Current = &gThreadZero;
	gThreadZero.CurCPU = 0;
	gProcessZero.MemState.CR3 = kBootCR3;

	if (!MM_Allocate || !MM_Allocate((void *)kPerProcessPage))
		Panic("OOM - No space for initial Per-Process Config");

	if (!GiveSSEArea(&gThreadZero))
		Panic("OOM - No space for thread zero's FPU/SSE state");
	Proc_InitialiseSSE();
	// Thread zero's area holds its state; the first FPU/SSE use loads it.
	Proc_DisableSSE();

	Proc_ChangeStack();
}

void Proc_ChangeStack(void)
{
	const tVAddr top = MM_NewKStack ? MM_NewKStack() : 0;
	if (!top)
		Panic("What the?? Unable to allocate space for initial kernel stack");
	MoveToStack(top);
	gThreadZero.KernelStack = top;
}

void Proc_Start(void)
{
	tThread *idle = Threads_CloneTCB(0);
	if (idle) {
		const tVAddr top = MM_NewKStack ? MM_NewKStack() : 0;
		if (!top || !GiveSSEArea(idle)) {
			Threads_Delete(idle);
		}
		else {
			Uint32 *frame = (Uint32 *)(top - kStartFrameSize);
			frame[0] = 0;
			frame[1] = (Uint32)idle;
			frame[2] = (Uint32)&Proc_IdleThread;
			frame[3] = (Uint32)&gaCPUs[0];
			idle->SavedState.EIP = (Uint)&NewTaskHeader;
			idle->SavedState.ESP = (Uint)frame;
			idle->KernelStack = top;
			Threads_AddActive(idle);
		}
	}

	// Threads created earlier start only now, with the scheduler ready.
	gbProc_Started = true;
	while (tThread *t = gpProc_PendingStart) {
		gpProc_PendingStart = t->Next;
		t->Next = nullptr;
		Threads_AddActive(t);
	}

	__asm__ __volatile__("sti");
	gaCPUs[0].Current = &gThreadZero;
	if (MM_FinishVirtualInit)
		MM_FinishVirtualInit();
}

void Proc_IdleThread(void *Ptr) NO_THREAD_SAFETY_ANALYSIS
{
	UNUSED(Ptr);
	tThread *us = Proc_GetCurThread();
	Threads_SetName("Idle Thread");
	Threads_SetPriority(us, -1);
	us->Quantum = 1;
	for (;;) {
		__asm__ __volatile__("sti");
		Proc_Reschedule();
		// Test and halt with interrupts off, enabling them only in the
		// STI shadow of the HLT: a thread woken in between is not slept
		// through until the next tick.
		__asm__ __volatile__("cli");
		if (giNumActiveThreads > 1)
			continue;
		__asm__ __volatile__("sti; hlt");
	}
}

// ---- Threads -------------------------------------------------------------------------

tThread *Proc_GetCurThread(void) { return gaCPUs[0].Current; }

int Proc_int_CurSSEState(void ***Area, int **bModified)
{
	tThread *cur = gaCPUs[0].Current;
	if (!cur)
		return 0;
	*Area = &cur->SavedState.SSE;
	*bModified = &cur->SavedState.bSSEModified;
	return 1;
}

tThread *Proc_SpawnWorker(void (*Fcn)(void *), void *Data)
{
	tThread *thread = Threads_CloneThreadZero();
	if (!thread || !GiveSSEArea(thread)) {
		if (thread)
			Threads_Delete(thread);
		Warning("Proc_SpawnWorker - Out of heap space!\n");
		return nullptr;
	}
	Uint frame[4] = {0, (Uint)thread, (Uint)Fcn, (Uint)Data};
	const tVAddr top = MM_NewWorkerStack ? MM_NewWorkerStack(frame, sizeof(frame)) : 0;
	if (!top) {
		Threads_Delete(thread);
		return nullptr;
	}
	thread->SavedState.EIP = (Uint)&NewTaskHeader;
	thread->SavedState.ESP = top - sizeof(frame);
	thread->Status = THREAD_STAT_PREINIT;
	thread->KernelStack = top;
	StartThread(thread);
	return thread;
}

tTID Proc_NewKThread(void (*Fcn)(void *), void *Data)
{
	tThread *thread = Threads_CloneTCB(0);
	if (!thread)
		return (tTID)-1;
	const tVAddr top = MM_NewKStack ? MM_NewKStack() : 0;
	if (!top || !GiveSSEArea(thread)) {
		Threads_Delete(thread);
		return (tTID)-1;
	}
	Uint32 *frame = (Uint32 *)(top - kStartFrameSize);
	frame[0] = 0;
	frame[1] = (Uint32)thread;
	frame[2] = (Uint32)Fcn;
	frame[3] = (Uint32)Data;
	thread->SavedState.EIP = (Uint)&NewTaskHeader;
	thread->SavedState.ESP = (Uint)frame;
	thread->KernelStack = top;
	const tTID tid = thread->TID;
	StartThread(thread);
	return tid;
}

tPID Proc_Clone(Uint Flags) NO_THREAD_SAFETY_ANALYSIS
{
	if (!(Flags & CLONE_VM)) {
		Log_Error("Proc", "Proc_Clone: Don't leave CLONE_VM unset, use Proc_NewKThread instead");
		return (tPID)-1;
	}
	const Sint32 ownIF = InterruptFlag();
	tThread *cur = Proc_GetCurThread();
	tThread *newThread = Threads_CloneTCB(Flags);
	if (!newThread)
		return (tPID)-1;
	if (!newThread->Process)
		Panic("%s:%i - %s: Assertion 'newThread->Process' failed", "arch/x86/proc", 495, "Proc_Clone");
	if (!GiveSSEArea(newThread)) {
		Threads_Delete(newThread);
		errno = ENOMEM;
		return (tPID)-1;
	}
	// The child continues with its parent's FPU/SSE state.
	if (cur->SavedState.bSSEModified)
		Proc_SaveSSE(PROC_SSE_IMAGE(newThread->SavedState.SSE));
	else
		memcpyd(PROC_SSE_IMAGE(newThread->SavedState.SSE), PROC_SSE_IMAGE(cur->SavedState.SSE),
			sizeof(tSSEState) / 4);

	// The child's kernel stack is a copy at the same address.
	newThread->KernelStack = cur->KernelStack;
	const Uint resume = Proc_CloneInt(&newThread->SavedState.ESP, &newThread->Process->MemState.CR3,
					  Flags & CLONE_NO_USER_COPY);
	if (resume == 0) {
		// The child, started by a switch that still holds the list lock.
		ReleaseHandedLock(ownIF);
		return 0;
	}
	newThread->SavedState.EIP = resume;
	newThread->SavedState.bSSEModified = 0;
	if (newThread->Process->MemState.CR3 == 0) {
		Log_Error("Proc", "Proc_Clone: MM_Clone failed");
		Threads_Delete(newThread);
		// The caller learns why: no frame for the new space.
		errno = ENOMEM;
		return (tPID)-1;
	}
	const tPID tid = newThread->TID;
	Threads_AddActive(newThread);
	return tid;
}

void Proc_Reschedule(void) NO_THREAD_SAFETY_ANALYSIS
{
	// Never switch while the lists are being changed (also by the code an
	// interrupt handler interrupted).
	if (IS_LOCKED(&glThreadListLock))
		return;
	const Sint32 ownIF = InterruptFlag();
	SHORTLOCK(&glThreadListLock);
	tCPU *cpu = &gaCPUs[0];
	tThread *last = cpu->Current;
	tThread *next = Threads_GetNextToRun(0, last);
	if (!next || next == last) {
		SHORTREL(&glThreadListLock);
		return;
	}

	cpu->Current = next;
	cpu->LastTimerThread = nullptr;
	gTSS0.ESP0 = next->KernelStack - 4;
	SetDR0(next);

	if (last && last->SavedState.bSSEModified) {
		Proc_SaveSSE(PROC_SSE_IMAGE(last->SavedState.SSE));
		last->SavedState.bSSEModified = 0;
		Proc_DisableSSE();
	}

	if (last)
		SwitchTasks(next->SavedState.ESP, &last->SavedState.ESP, next->SavedState.EIP, &last->SavedState.EIP,
			    next->Process->MemState.CR3);
	else
		SwitchTasks(next->SavedState.ESP, nullptr, next->SavedState.EIP, nullptr,
			    next->Process->MemState.CR3);

	// Back on this thread: the switch that resumed us holds the lock.
	ReleaseHandedLock(ownIF);
}

void Proc_HandleEventTimer(int CPU)
{
	UNUSED(CPU);
	giProc_TimerTicks = giProc_TimerTicks + 1;
	if (Timer_CallTimers)
		Timer_CallTimers();
}

void Proc_int_PreemptUser(struct sRegs *Regs)
{
	// Only protected-mode user code: the virtual-8086 monitor's BIOS calls
	// and every kernel path keep the processor until they give it up.
	if ((Regs->eflags & EFLAGS_VM) || (Regs->cs & 3) != 3)
		return;
	tThread *cur = Proc_GetCurThread();
	if (!cur || --cur->Remaining > 0)
		return;
	// The scheduler hands out a fresh quantum to whoever runs next.
	cur->Remaining = cur->Quantum > 0 ? cur->Quantum : 1;
	Threads_Yield();
}

void Proc_ClearProcess(tProcess *Process)
{
	if (Process->MemState.CR3 && MM_ClearSpace)
		MM_ClearSpace(Process->MemState.CR3);
}

void Proc_ClearThread(tThread *Thread)
{
	if (Thread->SavedState.SSE) {
		free(Thread->SavedState.SSE);
		Thread->SavedState.SSE = nullptr;
	}
	if (HasWorkerStack(Thread)) {
		FreeWorkerStack(Thread->KernelStack);
		Thread->KernelStack = 0;
	}
}

void Proc_DumpThreadCPUState(tThread *Thread)
{
	if (Thread->CurCPU < 0) {
		const Uint eip = Thread->SavedState.EIP;
		Log(" Saved = %p (SP=%p)", (void *)eip, (void *)Thread->SavedState.ESP);
		if (Within(eip, (const void *)&Proc_CloneInt, Proc_CloneInt_End))
			Log("  Creating process");
		else if (eip == (Uint)&NewTaskHeader)
			Log("  Creating thread");
		else if (Within(eip, (const void *)&SwitchTasks, SwitchTasks_End))
			Log("  At %04x:%08x", Thread->SavedState.UserCS, Thread->SavedState.UserEIP);
		else
			Log("  Just created (unknown %p)", (void *)eip);
		return;
	}
	if (Thread->CurCPU != GetCPUNum()) {
		Log("  Currently running");
		return;
	}
	// The walk starts at the caller's frame.
	const tRegs *regs = FindIRQFrame(*(const Uint32 *const *)__builtin_frame_address(0));
	if (!regs) {
		Log("  Unable to find IRQ Entry");
		return;
	}
	Log("  at %04x:%08x [EAX:%x]", regs->cs, regs->eip, regs->eax);
	Error_Backtrace(regs->eip, regs->ebp);
}

} // extern "C"
