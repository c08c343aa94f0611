/*
 * Exceptions (vectors 0-31): single-step tracing, hand-offs to the paging,
 * lazy-FPU and virtual-8086 code, user faults, and the fatal dump of a
 * kernel fault; also backtraces, the stack-protector hook and the platform's
 * panic-console hooks.
 *
 * Everything here runs with interrupts off on the stack the exception came
 * in on and takes no lock of its own (the log serialises its lines). The
 * services of later subsystems are weak references: while one is missing,
 * the exception it would resolve is handled as an error, which in the kernel
 * is the fatal dump. Nothing read through a frame pointer is touched before
 * its pages are known to be mapped.
 */
#include <kovra.h>
#include <backtrace.h>
#include <desctab.h>

struct sThread;

extern "C" {
__attribute__((weak)) void MM_PageFault(Uint Addr, Uint ErrorCode, tRegs *Regs);
__attribute__((weak)) tPAddr MM_GetPhysAddr(const void *Addr);
__attribute__((weak)) void MM_DumpTables(tVAddr Start, tVAddr End);
__attribute__((weak)) void VM8086_GPF(tRegs *Regs);
__attribute__((weak)) void Threads_Fault(int Num);
__attribute__((weak)) void Threads_Dump(void);
__attribute__((weak)) struct sThread *Proc_GetCurThread(void);
__attribute__((weak)) tTID Threads_GetTID(void);
__attribute__((weak)) const char *Threads_GetName(tTID ID);
// The running thread's FPU/SSE save-area pointer and its "unit holds my
// state" flag (SavedState.SSE, SavedState.bSSEModified); supplied with the
// thread records.
__attribute__((weak)) int Proc_int_CurSSEState(void ***Area, int **bModified);
__attribute__((weak)) void *Heap_Allocate(const char *File, int Line, size_t Bytes);
extern char _UsertextBase[];
}

namespace {

constexpr const char *csaERROR_NAMES[32] = {
	"Divide By Zero",
	"Debug",
	"NMI Exception",
	"INT3",
	"INTO Instr - Overflow",
	"BOUND Instr - Out of Bounds",
	"Invalid Opcode",
	"Coprocessor not avaliable",
	"Double Fault",
	"Coprocessor Segment Overrun",
	"Bad TSS",
	"Segment Not Present",
	"Stack Fault Exception",
	"GPF",
	"#PF",
	"Reserved",
	"Floating Point Exception",
	"Alignment Check Exception",
	"Machine Check Exception",
	"Reserved", "Reserved", "Reserved", "Reserved", "Reserved", "Reserved", "Reserved",
	"Reserved", "Reserved", "Reserved", "Reserved", "Reserved", "Reserved",
};

// Fault kinds of Threads_Fault.
enum {
	FAULT_MISC = 0,
	FAULT_ACCESS = 2,
	FAULT_DIV0 = 3,
	FAULT_OPCODE = 4,
	FAULT_FLOAT = 5,
};

constexpr Uint32 kSSEAreaSize = 512;
constexpr Uint32 kSSEAreaAlloc = kSSEAreaSize + 15; // room to align to 16

inline Uint32 ReadCR0()
{
	Uint32 v;
	__asm__ __volatile__("mov %%cr0, %0" : "=r"(v));
	return v;
}
inline Uint32 ReadCR2()
{
	Uint32 v;
	__asm__ __volatile__("mov %%cr2, %0" : "=r"(v));
	return v;
}
inline Uint32 ReadCR3()
{
	Uint32 v;
	__asm__ __volatile__("mov %%cr3, %0" : "=r"(v));
	return v;
}

[[noreturn]] void HaltForever()
{
	for (;;)
		__asm__ __volatile__("cli; hlt");
}

const char *ErrorName(Uint Num) { return csaERROR_NAMES[Num & 31]; }

// Without the page tables' owner linked in, only the boot window over the
// first 4 MiB (where the kernel image and its stack live) is known mapped.
bool PageMapped(Uint32 Addr)
{
	if (MM_GetPhysAddr)
		return MM_GetPhysAddr((const void *)Addr) != 0;
	return Addr >= KERNEL_BASE && Addr < KERNEL_BASE + 0x400000;
}

bool ReadFrame(Uint32 Addr, Uint32 *Next, Uint32 *Ret)
{
	if (!PageMapped(Addr) || !PageMapped(Addr + Backtrace::kFrameSize - 1))
		return false;
	const volatile Uint32 *frame = (const volatile Uint32 *)Addr;
	*Next = frame[0];
	*Ret = frame[1];
	return true;
}

// Code of user mode: everything below the kernel, and the user stub page.
bool IsUserCode(Uint32 Eip)
{
	return Eip < KERNEL_BASE || (Eip >= (Uint32)_UsertextBase && Eip - (Uint32)_UsertextBase < PAGE_SIZE);
}

bool IsUserFrame(const tRegs *Regs) { return (Regs->cs & 3) == 3 || (Regs->eflags & EFLAGS_VM); }

void DebugTrap(const tRegs *Regs)
{
	static Uint32 lastEip;
	if (Regs->eip == lastEip)
		return;
	struct sThread *thread = Proc_GetCurThread ? Proc_GetCurThread() : nullptr;
	const tTID tid = Threads_GetTID ? Threads_GetTID() : 0;
	const char *name = Threads_GetName ? Threads_GetName((tTID)-1) : nullptr;
	Log("%p(%i %s) IP=%08x", thread, (int)tid, name, Regs->eip);
	lastEip = Regs->eip;
}

bool DeviceNotAvailable(tRegs *Regs)
{
	void **area;
	int *modified;
	if (!Proc_int_CurSSEState || !Proc_int_CurSSEState(&area, &modified))
		return false;
	return Error_int_LazySSE(Regs, area, modified) != 0;
}

// A user thread's fault becomes its thread's fault; false when nothing can
// take it (no thread services), so the caller dumps and halts.
bool UserFault(tRegs *Regs)
{
	const Uint num = Regs->int_num;
	Log_Warning("Arch", "User Fault -  %s, Code: 0x%x", ErrorName(num), Regs->err_code);
	Log_Warning("Arch", "at CS:EIP %04x:%08x", Regs->cs & 0xFFFF, Regs->eip);
	Error_Backtrace(Regs->eip, Regs->ebp);
	if (MM_DumpTables)
		MM_DumpTables(0, USER_MAX);
	if (!Threads_Fault)
		return false;
	int kind = FAULT_MISC;
	switch (num) {
	case 0: kind = FAULT_DIV0; break;
	case 6: kind = FAULT_OPCODE; break;
	case 13: kind = FAULT_ACCESS; break;
	case 16: kind = FAULT_FLOAT; break;
	default: break;
	}
	Threads_Fault(kind);
	return true;
}

[[noreturn]] void FatalDump(tRegs *Regs)
{
	const Uint num = Regs->int_num;
	Debug_KernelPanic();
	LogF("CPU %i Error %i - %s, Code: 0x%x - At %08x\n", GetCPUNum(), (int)num, ErrorName(num), Regs->err_code,
	     Regs->eip);
	__asm__ __volatile__("xchg %bx, %bx");

	// From ring 0 the processor pushed no ESP/SS: the interrupted stack
	// pointer is where the frame record ends.
	const bool sameRing = (Regs->cs & 0xFFFF) == KERNEL_CS;
	const Uint32 esp = sameRing ? (Uint32)&Regs->esp : Regs->esp;
	if (sameRing)
		Warning(" SS:ESP = 0x0010:%08x", esp);
	else
		Warning(" SS:ESP = 0x%04x:%08x", Regs->ss & 0xFFFF, esp);
	Warning(" EFLAGS = 0x%08x", Regs->eflags);
	Warning(" EAX %08x ECX %08x EDX %08x EBX %08x", Regs->eax, Regs->ecx, Regs->edx, Regs->ebx);
	Warning(" ESP %08x EBP %08x ESI %08x EDI %08x", esp, Regs->ebp, Regs->esi, Regs->edi);
	Warning(" DS %04x ES %04x FS %04x GS %04x", Regs->ds, Regs->es, Regs->fs, Regs->gs);
	Warning(" CR0 0x%08x", ReadCR0());
	Warning(" CR2 0x%08x", ReadCR2());
	Warning(" CR3 0x%08x", ReadCR3());
	if (num == 6 && PageMapped(Regs->eip) && PageMapped(Regs->eip + 3)) {
		const volatile Uint8 *code = (const volatile Uint8 *)Regs->eip;
		Warning(" Offending bytes: %02x %02x %02x %02x", code[0], code[1], code[2], code[3]);
	}
	Error_Backtrace(Regs->eip, Regs->ebp);
	if (Threads_Dump)
		Threads_Dump();
	HaltForever();
}

} // namespace

extern "C" {

void ErrorHandler(tRegs *Regs)
{
	__asm__ __volatile__("cli");
	// Faults in BIOS code belong to the virtual-8086 monitor, which fails
	// the request and keeps its worker (and the BIOS-call lock) alive.
	if ((Regs->eflags & EFLAGS_VM) && VM8086_GPF && Regs->int_num != 1 && Regs->int_num != 7) {
		VM8086_GPF(Regs);
		return;
	}
	switch (Regs->int_num) {
	case 1:
		DebugTrap(Regs);
		return;
	case 14:
		if (MM_PageFault) {
			MM_PageFault(ReadCR2(), Regs->err_code, Regs);
			return;
		}
		break;
	case 7:
		if (DeviceNotAvailable(Regs))
			return;
		break;
	case 13:
		if ((Regs->eflags & EFLAGS_VM) && VM8086_GPF) {
			VM8086_GPF(Regs);
			return;
		}
		break;
	default: break;
	}
	if (IsUserFrame(Regs) && UserFault(Regs))
		return;
	FatalDump(Regs);
}

int Error_int_LazySSE(tRegs *Regs, void **Area, int *bModified)
{
	// Already this thread's state in the unit: a real error.
	if (*bModified)
		return 0;
	// Allocate before the unit is enabled: the heap may sleep, and a switch
	// away with the unit enabled but the flag clear would hand it on live.
	if (!*Area) {
		void *block = Heap_Allocate ? Heap_Allocate(__FILE__, __LINE__, kSSEAreaAlloc) : nullptr;
		if (!block)
			return 0;
		// The processor's initial state: a valid image to load.
		Uint8 *image = (Uint8 *)(((Uint32)block + 15) & ~15u);
		memset(image, 0, kSSEAreaSize);
		*(Uint16 *)(image + 0) = 0x037F;  // FCW
		*(Uint32 *)(image + 24) = 0x1F80; // MXCSR
		*Area = block;
	}
	const Uint32 image = ((Uint32)*Area + 15) & ~15u;
	__asm__ __volatile__("clts\n\tfxrstor (%0)" ::"r"(image) : "memory");
	*bModified = 1;
	// Retry the instruction in the interrupt state it had.
	if (Regs->eflags & EFLAGS_IF)
		__asm__ __volatile__("sti");
	return 1;
}

void Error_Backtrace(Uint eip, Uint ebp)
{
	Uint32 rets[Backtrace::kMaxFrames];
	const bool user = ebp < KERNEL_BASE || IsUserCode(eip);
	const int n = Backtrace::Walk(ebp, user, ReadFrame, rets);
	LogF("Backtrace: 0x%x", eip);
	if (n < 0) {
		LogF("\nBacktrace: Invalid EBP %p, stopping\n", (void *)ebp);
		return;
	}
	for (int i = 0; i < n; i++)
		LogF(" >> 0x%x", rets[i]);
	LogF("\r\n");
}

__attribute__((noinline)) void Proc_PrintBacktrace(void)
{
	const Uint32 *frame = (const Uint32 *)__builtin_frame_address(0);
	Error_Backtrace(frame[1], frame[0]);
}

void __stack_chk_fail(void) { Panic("FATAL ERROR: Stack Check Failed\n"); }

void KernelPanic_SetMode(void) { __asm__ __volatile__("cli"); }

void KernelPanic_PutChar(char Ch) { UNUSED(Ch); }

} // extern "C"
