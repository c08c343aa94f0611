/*
 * User-mode entry: the user stack and start-up frame of a new program, the
 * delivery of a pending signal on the way back to user mode, and the entry
 * of a thread's fault handler.
 *
 * Everything runs on the thread concerned, in its own address space, and
 * takes no lock. Every frame is written to the user stack only after the
 * whole destination is known to be a writable user range: a user ESP is
 * whatever the program left there (a kernel address, an unmapped or
 * read-only page), and writing through it unchecked would let a program
 * aim the kernel at its own memory.
 *
 * The signal frame keeps the interrupted EFLAGS after the 16 words the
 * return stub pops, and the stub returns with IRET, so the interrupted code
 * gets back its flags along with every register.
 */
#include <threads_int.h>
#include <signals.h>
#include <desctab.h>
#include <mm_virt.h>
#include <usermode.h>

namespace {

constexpr Uint32 kUserFlags = 0x202; // interrupts on
constexpr Uint32 kCR0_NE = 0x20;

static_assert(PROC_SIGNAL_FRAME_WORDS == 2 + 17, "signal number, return address, gs .. eflags");
static_assert(offsetof(tRegs, eflags) == 16 * 4, "the frame copies gs .. eflags in order");
static_assert(offsetof(tRegs, kesp) == 7 * 4);

bool gbUserModeReady;

// Code a user thread may be sent to: below the kernel, or the stub page.
bool IsUserCodeAddr(Uint32 IP)
{
	const Uint32 stubs = (Uint32)_UsertextBase;
	return IP < MM_USER_MAX || (IP >= stubs && IP < (Uint32)_UsertextEnd);
}

bool IsMapped(tVAddr Page)
{
	return MM_GetPhysAddr((const void *)Page) != 0;
}

inline void EnableInterrupts()
{
	__asm__ __volatile__("sti" ::: "memory");
}

// The argument block is the argument vector (NULL-terminated), then the
// environment vector (NULL-terminated), then the strings they point to.
// Finds where each vector ends; false when a vector runs off the block or
// an entry points outside it.
bool ParseArgBlock(const Uint32 *Block, size_t Size, size_t *EnvIndex, size_t *EndIndex)
{
	const size_t slots = Size / 4;
	const Uint32 lo = (Uint32)Block, hi = lo + Size;
	size_t i = 0;
	for (int vec = 0; vec < 2; vec++) {
		for (;; i++) {
			if (i >= slots)
				return false;
			if (Block[i] == 0)
				break;
			if (Block[i] < lo || Block[i] >= hi)
				return false;
		}
		if (vec == 0)
			*EnvIndex = i + 1;
		i++;
	}
	*EndIndex = i;
	return true;
}

} // namespace

extern "C" {

void Proc_int_PrepareUserMode(void)
{
	if (gbUserModeReady)
		return;
	// Every address space shares the stub page's table: one change covers
	// them all. Programs may run the stubs, never rewrite them.
	for (tVAddr page = (tVAddr)_UsertextBase; page < (tVAddr)_UsertextEnd; page += PAGE_SIZE)
		MM_SetFlags((void *)page, MM_PAGE_READONLY, MM_PAGE_READONLY);
	// x87 errors of user code arrive as exception 16, not as line 13.
	Uint32 cr0;
	__asm__ __volatile__("mov %%cr0, %0" : "=r"(cr0));
	__asm__ __volatile__("mov %0, %%cr0" ::"r"(cr0 | kCR0_NE));
	gbUserModeReady = true;
}

Uint Proc_MakeUserStack(void)
{
	for (tVAddr page = USER_STACK_TOP - PAGE_SIZE; page >= USER_STACK_BASE; page -= PAGE_SIZE) {
		if (IsMapped(page)) {
			Warning("Proc_MakeUserStack: Address %p in use", (void *)page);
			return 0;
		}
	}
	for (tVAddr page = USER_STACK_BASE; page < USER_STACK_TOP; page += PAGE_SIZE) {
		if (!MM_Allocate((void *)page)) {
			Warning("OOM: Proc_MakeUserStack");
			for (tVAddr done = USER_STACK_BASE; done < page; done += PAGE_SIZE)
				MM_Deallocate((void *)done);
			return 0;
		}
	}
	return USER_STACK_TOP;
}

int Proc_CheckArgBlock(int DataSize)
{
	if (DataSize < 0 || (Uint)DataSize > PROC_MAX_ARG_BLOCK) {
		errno = E2BIG;
		return -1;
	}
	return 0;
}

void Proc_StartUser(Uint Entrypoint, Uint Base, int ArgC, const char **ArgV, int DataSize)
{
	// Refuse a block that cannot be placed before anything is mapped.
	size_t envIndex = 0, endIndex = 0;
	if (Proc_CheckArgBlock(DataSize) != 0) {
		free(ArgV);
		return;
	}
	if (DataSize > 0 &&
	    (!ArgV || !ParseArgBlock((const Uint32 *)ArgV, (size_t)DataSize, &envIndex, &endIndex))) {
		Log_Warning("Proc", "Proc_StartUser: malformed argument block (%i bytes)", DataSize);
		free(ArgV);
		errno = EINVAL;
		return;
	}

	const Uint top = Proc_MakeUserStack();
	if (!top) {
		free(ArgV);
		errno = ENOMEM;
		return;
	}

	const size_t rounded = ((size_t)DataSize + 3) & ~(size_t)3;
	Uint32 *copy = (Uint32 *)(top - rounded);
	Uint32 argv = 0, envp = 0;
	if (DataSize > 0) {
		memcpy(copy, ArgV, (size_t)DataSize);
		const Uint32 delta = (Uint32)copy - (Uint32)ArgV;
		for (size_t i = 0; i < endIndex; i++) {
			if (copy[i])
				copy[i] += delta;
		}
		argv = (Uint32)copy;
		envp = (Uint32)&copy[envIndex];
	}
	free(ArgV);

	Uint32 *frame = copy - 4;
	frame[0] = Base;
	frame[1] = (Uint32)ArgC;
	frame[2] = argv;
	frame[3] = envp;
	Proc_StartProcess(USER_DS, (Uint)frame, kUserFlags, USER_CS, Entrypoint);
}

void Proc_CallUser(Uint32 UserIP, Uint32 UserSP, const void *StackData, size_t StackDataLen)
{
	if (UserSP < StackDataLen)
		return;
	const tVAddr dest = UserSP - StackDataLen;
	if (!MM_IsUserRange(dest, StackDataLen) || !MM_IsValidBufferW(dest, StackDataLen))
		return;
	if (!IsUserCodeAddr(UserIP))
		return;
	// A shared stack page that finds no frame for its copy fails the
	// entry like a stack with no room.
	if (User_CopySafe((void *)dest, StackData, StackDataLen) != 0)
		return;
	Proc_StartProcess(USER_DS, dest, kUserFlags, USER_CS, UserIP);
}

void Proc_ReturnToUser(tVAddr Handler, Uint Argument, tVAddr KernelStack)
{
	// The entry from user mode left the user ESP 12 bytes below the top.
	const Uint32 userESP = *(const Uint32 *)(KernelStack - 12);
	const Uint32 frame[2] = {(Uint32)&User_Syscall_RetAndExit, Argument};
	Proc_CallUser(Handler, userESP, frame, sizeof(frame));
	EnableInterrupts();
	Threads_Exit(0, -1);
}

void Proc_CallFaultHandler(tThread *Thread)
{
	Proc_ReturnToUser(Thread->FaultHandler, (Uint)Thread->CurFaultNum, Thread->KernelStack);
}

void Proc_int_DeliverSignal(tRegs *Regs)
{
	// Only protected-mode user code gets signals: a virtual-8086 frame
	// has a real-mode CS whose low bits mean nothing.
	if ((Regs->eflags & EFLAGS_VM) || (Regs->cs & 3) != 3)
		return;
	tThread *cur = Proc_GetCurThread();
	if (!cur || __atomic_load_n(&cur->PendingSignal, __ATOMIC_RELAXED) == 0)
		return;
	const int sig = Threads_GetPendingSignal();
	if (sig == 0)
		return;
	void *handler = Threads_GetSignalHandler(sig);
	if (!handler || handler == (void *)-1)
		return;

	Uint32 frame[PROC_SIGNAL_FRAME_WORDS];
	frame[0] = (Uint32)sig;
	frame[1] = (Uint32)&User_RestoreState;
	memcpy(&frame[2], Regs, 17 * sizeof(Uint32));
	frame[2 + offsetof(tRegs, kesp) / 4] = 0; // POPA skips it; no kernel address for the program
	Proc_CallUser((Uint32)handler, Regs->esp, frame, sizeof(frame));

	// The user stack cannot take the frame. A handler is skipped and the
	// thread goes on; a default kill happens here instead, or the thread
	// could never be killed.
	if (handler == (void *)&User_Signal_Kill) {
		Log_Notice("Proc", "Signal %i: no room on the user stack at %p, killing thread %i", sig,
		           (void *)Regs->esp, cur->TID);
		EnableInterrupts();
		Threads_Exit(0, 0x200 | sig);
	}
}

} // extern "C"
