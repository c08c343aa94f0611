/*
 * Virtual-8086 BIOS-call monitor.
 *
 * VM8086_Install clones a process, "VM8086", whose only thread runs BIOS
 * code in virtual-8086 mode. Its address space mirrors what the BIOS needs
 * of the first megabyte: page 0 (vector table, BIOS data), the extended
 * BIOS data page at 0x9F000 (also the real-mode stack, 9F00:0AFC), video
 * memory and ROM from 0xA0000; the running request's data pages at
 * 0x1000-0x4FFF; and a private page at linear 0x100000 (FFFF:0010) that
 * holds the return stub IRET; POP ES; POP DS; RETF.
 *
 * IOPL is 0 and the task-state segment has no I/O bitmap, so every
 * IOPL-sensitive instruction (PUSHF, POPF, INT, IRET, CLI, STI) and every
 * port access faults into VM8086_GPF, which emulates it. The stub's IRET
 * faults too: that is where a call ends and where the worker sleeps,
 * inside the fault handler, until the next request. A request is entered
 * as INT n would enter it: on a fresh stack holding FLAGS, FFFF and 0010,
 * so the handler's IRET (or RETF 2) comes back to the stub.
 *
 * Virtual-8086 code is resumed by the monitor's own IRET, never through
 * the common exception return, so nothing that path does for user frames
 * (signal delivery) ever applies to BIOS state.
 *
 * Locks: glVM8086_Process admits one call at a time. gpVM8086_State and
 * giVM8086_CallFailed belong to the caller that holds it, and to the
 * worker between the two semaphores that hand the request over and back.
 * BIOS CLI and STI change only gbVM8086_ShadowIF: the worker always runs
 * with interrupts enabled.
 */
#include <kovra.h>
#include <desctab.h>
#include <mm_virt.h>
#include <modules.h>
#include <threads_int.h>
#include <vm8086.h>

extern "C" {
// Restores the frame at Regs and returns to the interrupted code (IRET).
[[noreturn]] void VM8086_int_Resume(tRegs *Regs);
// Set by the worker when the call it served could not be completed.
volatile int giVM8086_CallFailed;
}

__asm__(".text\n"
	".globl VM8086_int_Resume\n"
	".type VM8086_int_Resume, @function\n"
	"VM8086_int_Resume:\n"
	"	cli\n"
	"	movl 4(%esp), %esp\n"
	"	popl %gs\n"
	"	popl %fs\n"
	"	popl %es\n"
	"	popl %ds\n"
	"	popal\n"
	"	addl $8, %esp\n" // vector and error code
	"	iret\n"
	".size VM8086_int_Resume, . - VM8086_int_Resume\n");

namespace {

constexpr Uint16 kStubSeg = 0xFFFF;
constexpr Uint16 kStubIRET = 0x0010; // FFFF:0010, linear 0x100000
constexpr Uint16 kStubPOP = 0x0011;
constexpr tVAddr kStubPage = 0x100000;
constexpr Uint8 kStub[4] = {0xCF, 0x07, 0x1F, 0xCB};
constexpr Uint16 kStackSeg = 0x9F00;
constexpr Uint16 kStackTop = 0x0AFC;
constexpr tVAddr kDataBase = 0x1000;
constexpr tVAddr kDataEnd = kDataBase + VM8086_PAGES_PER_INST * PAGE_SIZE;

constexpr Uint32 kFlagDF = 0x0400;
constexpr Uint32 kFlagRF = 0x10000;
// The worker's flags in virtual-8086 mode: VM, IF and the reserved bit 1.
constexpr Uint32 kEntryFlags = EFLAGS_VM | EFLAGS_IF | 0x2;
// What a popped FLAGS word may change: the arithmetic flags and DF. IF
// goes to the shadow; TF, IOPL and NT never reach the processor.
constexpr Uint32 kPoppableFlags = 0x0CD5;
constexpr Uint32 kKeptFlags = 0xFFFF0202;

// How often a waiting caller checks that the worker is still alive.
constexpr int kLivenessPollMs = 250;

// An exception frame from virtual-8086 mode: the common frame, then the
// real-mode data segments the processor saved.
struct V86Frame {
	tRegs R;
	Uint32 ES, DS, FS, GS;
};

inline Uint32 ReadCR2()
{
	Uint32 v;
	__asm__ __volatile__("mov %%cr2, %0" : "=r"(v));
	return v;
}

inline tVAddr Linear(Uint32 Seg, Uint32 Off) { return (Seg & 0xFFFF) * 16 + Off; }

// Highest linear address real-mode code can form (FFFF:FFFF), plus one.
constexpr tVAddr kRealModeEnd = 0x10FFF0;

// BIOS memory is touched only below kRealModeEnd and where the worker's
// tables map it: a BIOS pointer into unmapped memory (or a 32-bit offset
// aimed at the kernel) fails the call instead of faulting here.
bool InRealMode(tVAddr Lin, size_t N) { return Lin < kRealModeEnd && N <= kRealModeEnd - Lin; }

bool ReadLinear(tVAddr Lin, void *Out, size_t N)
{
	if (!InRealMode(Lin, N) || !MM_IsValidBuffer(Lin, N))
		return false;
	memcpy(Out, (const void *)Lin, N);
	return true;
}

bool WriteLinear(tVAddr Lin, const void *In, size_t N)
{
	if (!InRealMode(Lin, N) || !MM_IsValidBufferW(Lin, N))
		return false;
	memcpy((void *)Lin, In, N);
	return true;
}

bool IdentityMap(tPAddr Addr)
{
	MM_RefPhys(Addr);
	if (MM_Map((void *)Addr, Addr))
		return true;
	MM_DerefPhys(Addr);
	return false;
}

// The real-mode stack of a frame: SS:SP with 16-bit wrap of SP.
class Stack {
  public:
	explicit Stack(V86Frame *F) : m_F(F) {}
	bool Push(Uint32 Value, Uint32 Bytes)
	{
		const Uint16 sp = (Uint16)(m_F->R.esp - Bytes);
		if (!WriteLinear(Linear(m_F->R.ss, sp), &Value, Bytes))
			return false;
		m_F->R.esp = sp;
		return true;
	}
	bool Pop(Uint32 *Value, Uint32 Bytes)
	{
		const Uint16 sp = (Uint16)m_F->R.esp;
		*Value = 0;
		if (!ReadLinear(Linear(m_F->R.ss, sp), Value, Bytes))
			return false;
		m_F->R.esp = (Uint16)(sp + Bytes);
		return true;
	}

  private:
	V86Frame *m_F;
};

// The FLAGS image BIOS code sees: bit 9 is the shadow interrupt flag.
Uint32 FlagsImage(Uint32 EFlags)
{
	return (EFlags & ~(EFLAGS_IF | EFLAGS_VM | kFlagRF)) | (gbVM8086_ShadowIF ? EFLAGS_IF : 0);
}

void LoadFlags(V86Frame *F, Uint32 Popped)
{
	F->R.eflags = (F->R.eflags & kKeptFlags) | (Popped & kPoppableFlags);
	gbVM8086_ShadowIF = (Popped & EFLAGS_IF) ? 1 : 0;
}

Uint32 PortIn(Uint16 Port, Uint32 Bytes)
{
	switch (Bytes) {
	case 1: return inb(Port);
	case 2: return inw(Port);
	default: return ind(Port);
	}
}

void PortOut(Uint16 Port, Uint32 Value, Uint32 Bytes)
{
	switch (Bytes) {
	case 1: outb(Port, (Uint8)Value); break;
	case 2: outw(Port, (Uint16)Value); break;
	default: outd(Port, Value); break;
	}
}

// Stores the low Bytes of Value into the register (AL, AX or EAX).
void SetAccumulator(V86Frame *F, Uint32 Value, Uint32 Bytes)
{
	const Uint32 mask = Bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * Bytes)) - 1;
	F->R.eax = (F->R.eax & ~mask) | (Value & mask);
}

// One decoded instruction: its prefixes, opcode and length so far.
struct Insn {
	Uint16 CS, IP;
	Uint32 Len = 0;
	bool OpSize = false;   // 0x66
	bool AddrSize = false; // 0x67
	bool Rep = false;      // 0xF2, 0xF3
	int Seg = -1;          // segment override for the source of OUTS
	Uint8 Op = 0;
};

bool FetchByte(const Insn &I, Uint32 At, Uint8 *Out)
{
	return ReadLinear(Linear(I.CS, (Uint16)(I.IP + At)), Out, 1);
}

enum class Outcome { Resume, Abandon };

// INS and OUTS, with REP, DF and the address size.
Outcome StringIO(V86Frame *F, const Insn &I)
{
	const bool in = I.Op == 0x6C || I.Op == 0x6D;
	const Uint32 bytes = (I.Op & 1) ? (I.OpSize ? 4 : 2) : 1;
	const Uint32 mask = I.AddrSize ? 0xFFFFFFFFu : 0xFFFFu;
	const Uint32 step = (F->R.eflags & kFlagDF) ? (Uint32)-(Sint32)bytes : bytes;
	Uint32 count = I.Rep ? (F->R.ecx & mask) : 1;
	const Uint16 port = (Uint16)F->R.edx;
	Uint32 &index = in ? F->R.edi : F->R.esi;
	Uint32 seg = F->ES;
	if (!in) {
		switch (I.Seg) {
		case 0x26: seg = F->ES; break;
		case 0x2E: seg = F->R.cs; break;
		case 0x36: seg = F->R.ss; break;
		case 0x64: seg = F->FS; break;
		case 0x65: seg = F->GS; break;
		default: seg = F->DS; break;
		}
	}
	for (; count; count--) {
		const tVAddr lin = Linear(seg, index & mask);
		Uint32 v = 0;
		if (in) {
			v = PortIn(port, bytes);
			if (!WriteLinear(lin, &v, bytes))
				return Outcome::Abandon;
		} else {
			if (!ReadLinear(lin, &v, bytes))
				return Outcome::Abandon;
			PortOut(port, v, bytes);
		}
		index = (index & ~mask) | ((index + step) & mask);
		if (I.Rep)
			F->R.ecx = (F->R.ecx & ~mask) | ((F->R.ecx - 1) & mask);
	}
	return Outcome::Resume;
}

// Emulates the instruction at CS:IP that raised #GP. Abandon means the
// call cannot go on (the reason is logged).
Outcome Emulate(V86Frame *F)
{
	Insn i;
	i.CS = (Uint16)F->R.cs;
	i.IP = (Uint16)F->R.eip;
	for (;;) {
		if (i.Len >= 15 || !FetchByte(i, i.Len, &i.Op)) {
			Log_Error("VM8086", "Error - Unreadable instruction caused a GPF at %04x:%04x", i.CS,
			          i.IP);
			return Outcome::Abandon;
		}
		i.Len++;
		switch (i.Op) {
		case 0x66: i.OpSize = true; continue;
		case 0x67: i.AddrSize = true; continue;
		case 0xF2:
		case 0xF3: i.Rep = true; continue;
		case 0xF0: continue; // LOCK: nothing to do here
		case 0x26:
		case 0x2E:
		case 0x36:
		case 0x3E:
		case 0x64:
		case 0x65: i.Seg = i.Op; continue;
		default: break;
		}
		break;
	}

	Stack stack(F);
	const Uint32 opBytes = i.OpSize ? 4 : 2;
	auto next = [&](Uint8 *Out) {
		if (!FetchByte(i, i.Len, Out))
			return false;
		i.Len++;
		return true;
	};
	bool ok = true;
	switch (i.Op) {
	case VM8086_OP_PUSHF:
		ok = stack.Push(FlagsImage(F->R.eflags), opBytes);
		break;
	case VM8086_OP_POPF: {
		Uint32 v;
		ok = stack.Pop(&v, opBytes);
		if (ok)
			LoadFlags(F, v);
		break;
	}
	case VM8086_OP_INT_I: {
		Uint8 n;
		Uint16 vec[2];
		ok = next(&n) && ReadLinear(Linear(0, n * 4u), vec, sizeof vec) &&
		     stack.Push(FlagsImage(F->R.eflags), 2) && stack.Push(i.CS, 2) &&
		     stack.Push((Uint16)(i.IP + i.Len), 2);
		if (!ok)
			break;
		gbVM8086_ShadowIF = 0; // as INT clears IF
		F->R.eip = vec[0];
		F->R.cs = vec[1];
		return Outcome::Resume;
	}
	case VM8086_OP_IRET: {
		Uint32 ip, cs, flags;
		ok = stack.Pop(&ip, opBytes) && stack.Pop(&cs, opBytes) && stack.Pop(&flags, opBytes);
		if (!ok)
			break;
		F->R.eip = ip & 0xFFFF;
		F->R.cs = cs & 0xFFFF;
		LoadFlags(F, flags);
		return Outcome::Resume;
	}
	case 0xFA: // CLI
		gbVM8086_ShadowIF = 0;
		break;
	case 0xFB: // STI
		gbVM8086_ShadowIF = 1;
		break;
	case 0xE4: // IN AL/AX/EAX, imm8
	case 0xE5:
	case VM8086_OP_IN_AD:
	case VM8086_OP_IN_ADX: {
		Uint8 port8 = 0;
		const bool imm = i.Op < 0xEC;
		if (imm && !(ok = next(&port8)))
			break;
		const Uint32 bytes = (i.Op & 1) ? opBytes : 1;
		SetAccumulator(F, PortIn(imm ? port8 : (Uint16)F->R.edx, bytes), bytes);
		break;
	}
	case 0xE6: // OUT imm8, AL/AX/EAX
	case 0xE7:
	case VM8086_OP_OUT_AD:
	case VM8086_OP_OUT_ADX: {
		Uint8 port8 = 0;
		const bool imm = i.Op < 0xEC;
		if (imm && !(ok = next(&port8)))
			break;
		PortOut(imm ? port8 : (Uint16)F->R.edx, F->R.eax, (i.Op & 1) ? opBytes : 1);
		break;
	}
	case 0x6C: // INSB, INSW/INSD, OUTSB, OUTSW/OUTSD
	case 0x6D:
	case 0x6E:
	case 0x6F:
		if (StringIO(F, i) == Outcome::Abandon) {
			Log_Error("VM8086", "Error - String I/O at %04x:%04x touched unmapped memory", i.CS,
			          i.IP);
			return Outcome::Abandon;
		}
		break;
	case 0x0F: {
		Uint8 second = 0;
		next(&second);
		Log_Error("VM8086", "Error - Unknown opcode 0F %02x caused a GPF at %04x:%04x", second, i.CS,
		          i.IP);
		return Outcome::Abandon;
	}
	default:
		if (i.OpSize && i.Len == 2)
			Log_Error("VM8086", "Error - Unknown opcode 66 %02x caused a GPF at %04x:%04x", i.Op,
			          i.CS, i.IP);
		else
			Log_Error("VM8086", "Error - Unknown opcode %02x caused a GPF at %04x:%04x", i.Op,
			          i.CS, i.IP);
		return Outcome::Abandon;
	}
	if (!ok) {
		Log_Error("VM8086",
		          "Error - Stack of the instruction at %04x:%04x is unmapped (SS:SP %04x:%04x)", i.CS,
		          i.IP, F->R.ss & 0xFFFF, F->R.esp & 0xFFFF);
		return Outcome::Abandon;
	}
	F->R.eip = (Uint16)(i.IP + i.Len);
	return Outcome::Resume;
}

tVAddr DataPage(int Index) { return kDataBase + (tVAddr)Index * PAGE_SIZE; }

// The call in progress is over: results back to its record (unless it
// never started: the frame then holds the previous call's), its pages out
// of the worker's space, the caller woken.
void FinishRequest(V86Frame *F, bool Failed, bool Started = true)
{
	tVM8086 *state = gpVM8086_State;
	if (!state || state == (tVM8086 *)-1)
		return;
	if (Started) {
		state->AX = (Uint16)F->R.eax;
		state->CX = (Uint16)F->R.ecx;
		state->DX = (Uint16)F->R.edx;
		state->BX = (Uint16)F->R.ebx;
		state->BP = (Uint16)F->R.ebp;
		state->SI = (Uint16)F->R.esi;
		state->DI = (Uint16)F->R.edi;
		state->DS = (Uint16)F->DS;
		state->ES = (Uint16)F->ES;
	}
	for (int i = 0; i < VM8086_PAGES_PER_INST; i++) {
		if (state->Internal->AllocatedPages[i].VirtBase && MM_GetPhysAddr((void *)DataPage(i)))
			MM_Deallocate((void *)DataPage(i));
	}
	giVM8086_CallFailed = Failed;
	gpVM8086_State = nullptr;
	Semaphore_Signal(&gVM8086_TaskComplete, 1);
}

// Maps the request's pages and sets the frame up to enter its handler
// through the stub. False when its pages cannot be mapped.
bool StartRequest(V86Frame *F, tVM8086 *State)
{
	for (int i = 0; i < VM8086_PAGES_PER_INST; i++) {
		const sVM8086_InternalPages &page = State->Internal->AllocatedPages[i];
		if (!page.VirtBase)
			continue;
		MM_RefPhys(page.PhysAddr);
		if (!MM_Map((void *)DataPage(i), page.PhysAddr)) {
			MM_DerefPhys(page.PhysAddr);
			Log_Error("VM8086", "Unable to map request page %i", i);
			return false;
		}
	}
	// A fresh stack for every call, holding an INT frame back to the stub
	// and, below it, what the stub's POP ES, POP DS and RETF take.
	F->R.ss = kStackSeg;
	F->R.esp = kStackTop;
	F->R.eflags = kEntryFlags;
	gbVM8086_ShadowIF = 0;
	Stack stack(F);
	const Uint16 words[] = {(Uint16)EFLAGS_IF | 0x2, kStubSeg, kStubIRET, State->CS, State->IP, State->DS,
				State->ES};
	for (Uint16 w : words) {
		if (!stack.Push(w, 2))
			return false;
	}
	F->R.cs = kStubSeg;
	F->R.eip = kStubPOP;
	F->R.eax = State->AX;
	F->R.ecx = State->CX;
	F->R.edx = State->DX;
	F->R.ebx = State->BX;
	F->R.esi = State->SI;
	F->R.edi = State->DI;
	F->R.ebp = State->BP;
	F->DS = State->DS;
	F->ES = State->ES;
	F->FS = 0;
	F->GS = 0;
	F->R.gs = F->R.fs = F->R.es = F->R.ds = USER_DS;
	return true;
}

// At the stub: hand back the call just served (if any), sleep until the
// next request arrives and enter it. Never returns.
[[noreturn]] void ServeNext(V86Frame *F, bool Failed) NO_THREAD_SAFETY_ANALYSIS
{
	// Thread context from here on: what follows may sleep.
	__asm__ __volatile__("sti");
	if (gpVM8086_State == (tVM8086 *)-1) {
		Log_Log("VM8086", "Worker thread ready and waiting");
		gpVM8086_State = nullptr;
		Mutex_Release(&glVM8086_Process); // the installer waits for this
	} else {
		FinishRequest(F, Failed);
	}
	for (;;) {
		Semaphore_WaitAtLeastOne(&gVM8086_TasksToDo, 1);
		tVM8086 *state = gpVM8086_State;
		if (!state || state == (tVM8086 *)-1)
			continue;
		if (StartRequest(F, state))
			VM8086_int_Resume(&F->R);
		FinishRequest(F, true, false);
	}
}

// The worker: builds its address space and enters virtual-8086 mode at
// the stub's IRET, whose fault is its hand-shake with the installer.
[[noreturn]] void Worker() NO_THREAD_SAFETY_ANALYSIS
{
	Threads_SetName("VM8086");
	bool ok = true;
	for (tPAddr a = 0xA0000; a < 0x100000 && ok; a += PAGE_SIZE)
		ok = IdentityMap(a);
	if (ok && (ok = IdentityMap(0))) {
		const int count = MM_GetRefCount(0);
		if (count > 2)
			Log_Notice("VM8086", "Ok, who's touched the IVT? (%i)", count);
	}
	if (ok && (ok = IdentityMap(0x9F000))) {
		const int count = MM_GetRefCount(0x9F000);
		if (count > 2)
			Log_Notice("VM8086", "And who's been playing with my EBDA? (%i)", count);
	}
	if (!ok || !MM_Allocate((void *)kStubPage)) {
		Log_Error("VM8086", "Unable to allocate memory for stack/stub");
		gVM8086_WorkerPID = 0;
		Mutex_Release(&glVM8086_Process); // or the installer waits for ever
		Threads_Exit(0, 1);
	}
	memcpy((void *)kStubPage, kStub, sizeof kStub);
	*(volatile Uint16 *)0x9FAFC = kStubSeg;
	*(volatile Uint16 *)0x9FAFA = kStubIRET;

	V86Frame *f = (V86Frame *)(kStubPage + PAGE_SIZE - sizeof(V86Frame));
	memset(f, 0, sizeof *f);
	f->R.gs = f->R.fs = f->R.es = f->R.ds = USER_DS;
	f->R.eip = kStubIRET;
	f->R.cs = kStubSeg;
	f->R.eflags = kEntryFlags;
	f->R.esp = kStackTop;
	f->R.ss = kStackSeg;
	f->ES = f->DS = f->FS = f->GS = kStackSeg;
	VM8086_int_Resume(&f->R);
}

bool WorkerAlive(tPID PID)
{
	if (PID == 0)
		return false;
	const tThread *t = Threads_GetThread(PID);
	return t && t->Status != THREAD_STAT_ZOMBIE && t->Status != THREAD_STAT_DEAD &&
	       t->Status != THREAD_STAT_BURIED;
}

// Waits for the worker's completion. A worker that dies meanwhile (a
// fault in BIOS code that the exception path does not hand to the
// monitor) must not leave the caller, and the mutex, waiting for ever.
// The timer is the module's own, not on the caller's stack: timers are
// walked from interrupts in whatever address space is current, and a
// worker thread's stack is mapped only in address space 0. One caller at
// a time uses it (glVM8086_Process).
tTimer gVM8086_PollTimer;

bool WaitForCompletion()
{
	tTimer &timer = gVM8086_PollTimer;
	Time_InitTimer(&timer, nullptr, Proc_GetCurThread());
	for (;;) {
		const int got = Semaphore_WaitTimed(&gVM8086_TaskComplete, 1, &timer, kLivenessPollMs);
		if (got > 0)
			return true;
		if (!WorkerAlive(gVM8086_WorkerPID))
			return false;
	}
}

} // namespace

extern "C" {

tVM8086 *volatile gpVM8086_State = (tVM8086 *)-1;
volatile tPID gVM8086_WorkerPID;
tMutex glVM8086_Process;
tSemaphore gVM8086_TasksToDo;
tSemaphore gVM8086_TaskComplete;
tTID gVM8086_CallingThread;
Uint8 gbVM8086_ShadowIF;

static_assert(sizeof(tVM8086) + sizeof(sVM8086_InternalData) == 80, "one 80-byte block per request");

} // extern "C"

MODULE_DEFINE(0, 0x0100, VM8086, VM8086_Install, NULL);

extern "C" {

int VM8086_Install(char **Arguments) NO_THREAD_SAFETY_ANALYSIS
{
	UNUSED(Arguments);
	// Started once: a second start (the test image starts it before the
	// built-in modules) keeps the running worker.
	if (gpVM8086_State != (tVM8086 *)-1 && WorkerAlive(gVM8086_WorkerPID))
		return 0;
	Semaphore_Init(&gVM8086_TasksToDo, 0, 10, "VM8086", "TasksToDo");
	Semaphore_Init(&gVM8086_TaskComplete, 0, 0, "VM8086", "TaskComplete");
	gpVM8086_State = (tVM8086 *)-1;
	Mutex_Acquire(&glVM8086_Process);

	const tPID pid = Proc_Clone(CLONE_VM);
	if (pid == (tPID)-1) {
		Log_Error("VM8086", "Unable to clone kernel into VM8086 worker");
		Mutex_Release(&glVM8086_Process);
		return 1;
	}
	if (pid == 0)
		Worker();

	gVM8086_WorkerPID = pid;
	// Released by the worker once it is waiting for work (or has failed).
	Mutex_Acquire(&glVM8086_Process);
	Mutex_Release(&glVM8086_Process);
	return gVM8086_WorkerPID == pid ? 0 : 1;
}

tVM8086 *VM8086_Init(void)
{
	Uint8 *block = (Uint8 *)calloc(1, sizeof(tVM8086) + sizeof(sVM8086_InternalData));
	if (!block)
		return nullptr;
	tVM8086 *state = (tVM8086 *)block;
	state->Internal = (sVM8086_InternalData *)(block + sizeof(tVM8086));
	return state;
}

void *VM8086_Allocate(tVM8086 *State, int Size, Uint16 *Segment, Uint16 *Offset)
{
	if (!State || Size < 1 || Size > PAGE_SIZE)
		return nullptr;
	const int blocks = (Size + VM8086_BLOCKSIZE - 1) / VM8086_BLOCKSIZE;
	const Uint32 run = blocks == 32 ? ~0u : (1u << blocks) - 1;
	sVM8086_InternalPages *pages = State->Internal->AllocatedPages;

	for (int i = 0; i < VM8086_PAGES_PER_INST; i++) {
		if (!pages[i].VirtBase)
			continue;
		for (int b = 0; b + blocks <= VM8086_BLOCKCOUNT; b++) {
			if (pages[i].Bitmap & (run << b))
				continue;
			pages[i].Bitmap |= run << b;
			*Segment = (Uint16)(0x100 + i * 0x100 + b * (VM8086_BLOCKSIZE / 16));
			*Offset = 0;
			return (Uint8 *)pages[i].VirtBase + b * VM8086_BLOCKSIZE;
		}
	}

	int i = 0;
	while (i < VM8086_PAGES_PER_INST && pages[i].VirtBase)
		i++;
	if (i == VM8086_PAGES_PER_INST) {
		Log_Warning("VM8086", "Out of pages in %p", State);
		return nullptr;
	}
	tPAddr phys = 0;
	void *page = MM_AllocDMA(1, -1, &phys);
	if (!page) {
		Log_Warning("VM8086", "Unable to allocate data page");
		return nullptr;
	}
	pages[i].VirtBase = page;
	pages[i].PhysAddr = phys;
	pages[i].Bitmap = run;
	*Segment = (Uint16)((i + 1) * 0x100);
	*Offset = 0;
	return page;
}

void *VM8086_GetPointer(tVM8086 *State, Uint16 Segment, Uint16 Offset)
{
	const tVAddr lin = Linear(Segment, Offset);
	if (lin < kDataBase || lin >= kDataEnd)
		return (void *)(KERNEL_BASE + lin);
	if (!State)
		return nullptr;
	const sVM8086_InternalPages &page = State->Internal->AllocatedPages[(lin - kDataBase) / PAGE_SIZE];
	return page.VirtBase ? (Uint8 *)page.VirtBase + (lin & (PAGE_SIZE - 1)) : nullptr;
}

int VM8086_Int(tVM8086 *State, Uint8 Interrupt) NO_THREAD_SAFETY_ANALYSIS
{
	if (!State) {
		errno = EINVAL;
		return -1;
	}
	const volatile Uint16 *vector = (const volatile Uint16 *)(KERNEL_BASE + Interrupt * 4u);
	State->IP = vector[0];
	State->CS = vector[1];

	MutexGuard guard(&glVM8086_Process);
	if (!WorkerAlive(gVM8086_WorkerPID) || gpVM8086_State != nullptr) {
		errno = ENODEV;
		return -1;
	}
	gpVM8086_State = State;
	gVM8086_CallingThread = Threads_GetTID();
	giVM8086_CallFailed = 0;
	Semaphore_Signal(&gVM8086_TasksToDo, 1);
	if (!WaitForCompletion()) {
		Log_Error("VM8086", "Worker died during a BIOS call (INT 0x%02x at %04x:%04x)", Interrupt,
		          State->CS, State->IP);
		gVM8086_WorkerPID = 0;
		gpVM8086_State = nullptr;
		errno = EIO;
		return -1;
	}
	if (giVM8086_CallFailed) {
		errno = EIO;
		return -1;
	}
	return 0;
}

void VM8086_Free(tVM8086 *State)
{
	if (!State)
		return;
	for (const sVM8086_InternalPages &page : State->Internal->AllocatedPages) {
		if (!page.VirtBase)
			continue;
		// A page below 1 MiB lies in the kernel's low window and holds
		// the allocation's own reference.
		if ((tVAddr)page.VirtBase < KERNEL_BASE + 0x100000)
			MM_DerefPhys(page.PhysAddr);
		else
			MM_UnmapHWPages(page.VirtBase, 1);
	}
	free(State);
}

void VM8086_GPF(tRegs *Regs)
{
	V86Frame *f = (V86Frame *)Regs;
	const bool atStub = (Regs->cs & 0xFFFF) == kStubSeg && (Regs->eip & 0xFFFF) == kStubIRET;
	if (Regs->int_num == 13 && atStub)
		ServeNext(f, false);
	if (Regs->int_num == 13) {
		if (Emulate(f) == Outcome::Resume)
			VM8086_int_Resume(Regs);
	} else if (Regs->int_num == 14) {
		Log_Error("VM8086", "Error - Page fault at %p by BIOS code at %04x:%04x (code 0x%x)",
		          (void *)ReadCR2(), Regs->cs & 0xFFFF, Regs->eip & 0xFFFF, Regs->err_code);
	} else {
		Log_Error("VM8086", "Error - Exception %i in BIOS code at %04x:%04x", (int)Regs->int_num,
			  Regs->cs & 0xFFFF, Regs->eip & 0xFFFF);
	}
	// The call cannot go on: hand it back as it stands.
	ServeNext(f, true);
}

} // extern "C"
