/*
 * Suites for the descriptor tables, interrupt dispatch, exceptions and
 * backtraces. Software interrupts drive the dispatch paths; the devices of
 * qemu (real-time clock, keyboard, COM1) drive real interrupts, with the
 * boot harness pressing the key and writing the serial bytes when asked.
 */
#include "ktest_irq.h"

using namespace ktirq;

extern "C" {
extern tIDT_Ent gIDT[256];
extern void (*gIRQ_Handlers[NUM_IRQ_LINES][MAX_CALLBACKS_PER_IRQ])(int, void *);
__attribute__((weak)) void Heap_Deallocate(const char *File, int Line, void *Ptr);
__attribute__((weak)) void *Heap_Allocate(const char *File, int Line, size_t Bytes);
__attribute__((weak)) int Proc_int_CurSSEState(void ***Area, int **bModified);
void Isr13(void);
void Isr255(void);
}

namespace {

constexpr int kTestLine = 11; // nothing on the qemu board uses it

struct CallLog {
	int calls[8];
	void *ptrs[8];
	int count;
	int depthSeen;
	void Reset() { __builtin_memset(this, 0, sizeof(*this)); }
};
CallLog gCalls;

template <int Tag> void Recorder(int IRQ, void *Ptr)
{
	if (gCalls.count < 8) {
		gCalls.calls[gCalls.count] = Tag * 100 + IRQ;
		gCalls.ptrs[gCalls.count] = Ptr;
		gCalls.count++;
	}
	gCalls.depthSeen = Arch_InIRQ();
}

inline void RaiseLine11() { __asm__ __volatile__("int $0xFB"); }
inline void RaiseLine0() { __asm__ __volatile__("int $0xF0"); }
inline void RaiseLine13() { __asm__ __volatile__("int $0xFD"); }

Uint32 GateOffset(const tIDT_Ent &g) { return (Uint32)g.OffsetLo | (Uint32)g.OffsetHi << 16; }

} // namespace

KTEST_SUITE(irqtable)
{
	tDescTabPtr idtr, gdtr;
	__asm__ __volatile__("sidt %0" : "=m"(idtr));
	__asm__ __volatile__("sgdt %0" : "=m"(gdtr));
	KCHECK_EQ(idtr.Base, (Uint32)gIDT);
	KCHECK_EQ(idtr.Limit, 0x7FF);
	KCHECK_EQ(gdtr.Base, (Uint32)gGDT);
	KCHECK_EQ(gdtr.Limit, 0xAF);
	// The record view of the descriptors gives back the raw values.
	KCHECK_EQ(*(const Uint64 *)&gGDT[1], 0x00CF9A000000FFFFull);
	KCHECK_EQ(*(const Uint64 *)&gGDT[4], 0x00CFF2000000FFFFull);
	KCHECK_EQ(*(const Uint64 *)&gGDT[5], 0x0000890000000067ull); // 0x28: never loaded

	int present = 0;
	for (int v = 0; v < 256; v++) {
		const tIDT_Ent &g = gIDT[v];
		const bool want = v < 32 || v == SYSCALL_VECTOR || v >= IRQ_VECTOR_BASE;
		KCHECK_EQ(g.CS, KERNEL_CS);
		if (!want) {
			KCHECK_EQ(g.Flags, IDT_INTGATE32);
			continue;
		}
		present++;
		KCHECK(GateOffset(g) != 0);
		KCHECK_EQ(g.Flags, v == SYSCALL_VECTOR ? IDT_PRESENT | IDT_DPL3 | IDT_TRAPGATE32
						       : IDT_PRESENT | IDT_INTGATE32);
	}
	KCHECK_EQ(present, 32 + 1 + 16);
	KCHECK_EQ(GateOffset(gIDT[0]), (Uint32)Isr0);
	KCHECK_EQ(GateOffset(gIDT[13]), (Uint32)Isr13);
	KCHECK_EQ(GateOffset(gIDT[0xAC]), (Uint32)Isr0xAC);
	KCHECK_EQ(GateOffset(gIDT[0xF0]), (Uint32)Isr240);
	KCHECK_EQ(GateOffset(gIDT[0xFF]), (Uint32)Isr255);
	// No line is masked after the remap.
	KCHECK_EQ(inb(0x21), 0);
	KCHECK_EQ(inb(0xA1), 0);
}

KTEST_SUITE(irqdispatch)
{
	int a = 1, b = 2;
	gCalls.Reset();
	KCHECK_EQ(Arch_InIRQ(), 0);

	// Both handlers of a line run, in registration order, each with its
	// own pointer, and the end of interrupt leaves nothing in service.
	const int h0 = IRQ_AddHandler(kTestLine, Recorder<1>, &a);
	const int h1 = IRQ_AddHandler(kTestLine, Recorder<2>, &b);
	KCHECK_EQ(h0, kTestLine * 4);
	KCHECK_EQ(h1, kTestLine * 4 + 1);
	RaiseLine11();
	KCHECK_EQ(gCalls.count, 2);
	KCHECK_EQ(gCalls.calls[0], 111);
	KCHECK_EQ(gCalls.calls[1], 211);
	KCHECK(gCalls.ptrs[0] == &a && gCalls.ptrs[1] == &b);
	KCHECK(gCalls.depthSeen != 0);
	KCHECK_EQ(Arch_InIRQ(), 0);
	KCHECK_EQ(PICInService(), 0);

	// Four slots per line; the fifth registration is refused.
	const int h2 = IRQ_AddHandler(kTestLine, Recorder<3>, nullptr);
	const int h3 = IRQ_AddHandler(kTestLine, Recorder<4>, nullptr);
	KCHECK_EQ(h2, kTestLine * 4 + 2);
	KCHECK_EQ(h3, kTestLine * 4 + 3);
	KCHECK_EQ(IRQ_AddHandler(kTestLine, Recorder<5>, nullptr), (Uint64)-1);

	// Removing a slot frees exactly that slot for the next registration.
	IRQ_RemHandler(h1);
	gCalls.Reset();
	RaiseLine11();
	KCHECK_EQ(gCalls.count, 3);
	KCHECK_EQ(gCalls.calls[1], 311);
	KCHECK_EQ(IRQ_AddHandler(kTestLine, Recorder<6>, &b), h1);
	gCalls.Reset();
	RaiseLine11();
	KCHECK_EQ(gCalls.count, 4);
	KCHECK_EQ(gCalls.calls[1], 611);

	// Lines and handles outside the table are refused or ignored; nothing
	// registered before is disturbed.
	const int badLines[] = {-1, 16, 0xFF, 1000};
	for (int line : badLines)
		KCHECK_EQ(IRQ_AddHandler(line, Recorder<7>, nullptr), (Uint64)-1);
	KCHECK_EQ(IRQ_AddHandler(3, nullptr, nullptr), (Uint64)-1);
	const int badHandles[] = {-1, 64, 0x7FFFFFFF, -64};
	for (int handle : badHandles)
		IRQ_RemHandler(handle);
	gCalls.Reset();
	RaiseLine11();
	KCHECK_EQ(gCalls.count, 4);

	IRQ_RemHandler(h0);
	IRQ_RemHandler(h1);
	IRQ_RemHandler(h2);
	IRQ_RemHandler(h3);

	// A handler on line 0 is never called: the timer line has its own path.
	const int hTimer = IRQ_AddHandler(0, Recorder<8>, nullptr);
	KCHECK(hTimer >= 0 && hTimer < 4);
	gCalls.Reset();
	RaiseLine0();
	KCHECK_EQ(gCalls.count, 0);
	IRQ_RemHandler(hTimer);

	// No handler: logged, and still acknowledged.
	LogF("ktest: irq: unhandled 13\r\n");
	RaiseLine13();
	KCHECK_EQ(PICInService(), 0);
}

// Single-stepping: every step logs the next instruction's address once.
KTEST_SUITE(singlestep)
{
	__asm__ __volatile__("pushf\n\t"
			     "orl $0x100, (%%esp)\n\t"
			     "popf\n\t"
			     "nop\n\t"
			     ".globl KTest_StepA\n"
			     "KTest_StepA:\n\t"
			     "nop\n\t"
			     ".globl KTest_StepB\n"
			     "KTest_StepB:\n\t"
			     "pushf\n\t"
			     "andl $~0x100, (%%esp)\n\t"
			     "popf\n\t"
			     ".globl KTest_StepEnd\n"
			     "KTest_StepEnd:\n\t" ::
				     : "memory", "cc");
	KCHECK((EFlags() & EFLAGS_TF) == 0);
}

// The harness names the functions of these frames from the image's symbols.
extern "C" __attribute__((noinline)) void KTest_BtLevel3(void)
{
	LogF("ktest: bt chain\r\n");
	Proc_PrintBacktrace();
}
extern "C" __attribute__((noinline)) void KTest_BtLevel2(void)
{
	KTest_BtLevel3();
	__asm__ __volatile__("" ::: "memory");
}
extern "C" __attribute__((noinline)) void KTest_BtLevel1(void)
{
	KTest_BtLevel2();
	__asm__ __volatile__("" ::: "memory");
}

// The harness checks what these print.
KTEST_SUITE(backtrace)
{
	UNUSED(t);
	KTest_BtLevel1();

	// Hand-made chains: {saved EBP, return address} frames.
	static Uint32 frames[4][2];
	frames[0][0] = (Uint32)&frames[1];
	frames[0][1] = 0x1111;
	frames[1][0] = 0x00800000; // nothing is mapped there
	frames[1][1] = 0x2222;
	LogF("ktest: bt stops at an unmapped frame\r\n");
	Error_Backtrace(0xC0100ABC, (Uint)&frames[0]);

	frames[2][0] = (Uint32)&frames[2];
	frames[2][1] = 0x3333;
	LogF("ktest: bt loop is cut at 8\r\n");
	Error_Backtrace(0xC0100ABC, (Uint)&frames[2]);

	LogF("ktest: bt bad start\r\n");
	Error_Backtrace(0xC0100ABC, 0x00800000);
	Error_Backtrace(0xC0100ABC, 0xFFFFFFF8);

	// A user walk (user code, or the user stub page) never reads kernel
	// memory, whatever EBP says.
	LogF("ktest: bt user frames\r\n");
	Error_Backtrace(0x08048000, (Uint)&frames[0]);
	Error_Backtrace(0xC0199004, (Uint)&frames[0]);
}

// The device-not-available step of lazy FPU switching, driven directly
// (the thread records that own the save areas come later).
KTEST_SUITE(lazysse)
{
	static Uint8 areaBuf[512 + 16] __attribute__((aligned(16)));
	Uint8 *image = areaBuf;
	__builtin_memset(areaBuf, 0, sizeof(areaBuf));
	*(Uint16 *)(image + 0) = 0x027F; // FCW, distinguishable from the reset value
	*(Uint32 *)(image + 24) = 0x1F80;

	auto setTS = [] {
		Uint32 cr0;
		__asm__ __volatile__("mov %%cr0, %0" : "=r"(cr0));
		__asm__ __volatile__("mov %0, %%cr0" ::"r"(cr0 | 8));
	};
	auto tsSet = [] {
		Uint32 cr0;
		__asm__ __volatile__("mov %%cr0, %0" : "=r"(cr0));
		return (cr0 & 8) != 0;
	};
	auto fcw = [] {
		Uint16 cw;
		__asm__ __volatile__("fnstcw %0" : "=m"(cw));
		return cw;
	};

	const bool wasOn = InterruptsOn();
	tRegs regs;
	__builtin_memset(&regs, 0, sizeof(regs));
	void *area = areaBuf;
	int modified = 0;

	// Interrupted with interrupts off: they stay off.
	__asm__ __volatile__("cli");
	setTS();
	regs.eflags = 0x2;
	KCHECK_EQ(Error_int_LazySSE(&regs, &area, &modified), 1);
	KCHECK(!InterruptsOn());
	KCHECK_EQ(modified, 1);
	KCHECK(!tsSet());
	KCHECK_EQ(fcw(), 0x027F);
	KCHECK(area == areaBuf);

	// The unit already holds this thread's state: an error, nothing loaded.
	KCHECK_EQ(Error_int_LazySSE(&regs, &area, &modified), 0);

	// Interrupted with interrupts on: they are on again for the retry.
	modified = 0;
	setTS();
	regs.eflags = 0x2 | EFLAGS_IF;
	KCHECK_EQ(Error_int_LazySSE(&regs, &area, &modified), 1);
	KCHECK(InterruptsOn());
	__asm__ __volatile__("cli");

	// A first use allocates an aligned area holding the initial state.
	if (Heap_Allocate) {
		void *fresh = nullptr;
		modified = 0;
		setTS();
		regs.eflags = 0x2;
		KCHECK_EQ(Error_int_LazySSE(&regs, &fresh, &modified), 1);
		KCHECK(fresh != nullptr);
		KCHECK_EQ(fcw(), 0x037F);
		KCHECK(!InterruptsOn());
		if (fresh && Heap_Deallocate)
			Heap_Deallocate(__FILE__, __LINE__, fresh);
	}

	__asm__ __volatile__("fninit");
	if (wasOn)
		__asm__ __volatile__("sti");
}

// A real device-not-available exception through the running thread's
// state. The interval timer's interrupt is left pending while interrupts
// are off: the exception must return without letting it in.
KTEST_SUITE(nmexception)
{
	void **area = nullptr;
	int *modified = nullptr;
	Uint32 cr4;
	__asm__ __volatile__("mov %%cr4, %0" : "=r"(cr4));
	if (!Proc_int_CurSSEState || !Proc_int_CurSSEState(&area, &modified) || !(cr4 & 0x200) || !*area) {
		LogF("ktest: nm: no thread FPU state, skipped\r\n");
		return;
	}
	const bool wasOn = InterruptsOn();
	__asm__ __volatile__("cli");
	// Hand the unit back as a task switch would.
	const Uint32 image = ((Uint32)*area + 15) & ~15u;
	if (*modified)
		__asm__ __volatile__("fxsave (%0)" ::"r"(image) : "memory");
	*modified = 0;
	Uint32 cr0;
	__asm__ __volatile__("mov %%cr0, %0" : "=r"(cr0));
	__asm__ __volatile__("mov %0, %%cr0" ::"r"(cr0 | 8));

	Time_MicroSleep(60000); // the timer ticks meanwhile
	const bool timerPending = (PICRequests() & 1) != 0;
	KCHECK(timerPending);
	__asm__ __volatile__("movaps %%xmm0, %%xmm0" ::: "memory");
	KCHECK_EQ(*modified, 1);
	KCHECK(!InterruptsOn());
	// Still waiting: nothing was let in on the way out of the exception.
	if (timerPending)
		KCHECK((PICRequests() & 1) != 0);
	__asm__ __volatile__("mov %%cr0, %0" : "=r"(cr0));
	KCHECK((cr0 & 8) == 0);
	if (wasOn)
		__asm__ __volatile__("sti");
}

// ---- Real interrupts from qemu's devices -------------------------------------

namespace {

struct DeviceLog {
	volatile int rtcCalls;
	volatile int rtcOrderOk;
	volatile int keys;
	volatile Uint8 scancodes[16];
	volatile int serialCount;
	volatile char serialBytes[16];
	volatile int observerCalls;
	volatile int observerSawData;
};
DeviceLog gDev;

void RTCObserver(int, void *)
{
	// Registered after the clock's handler, so that handler has just taken
	// this tick's counter reading (microseconds ago, not most of a tick).
	if (Time_ReadTSC() - giTime_TSCAtLastTick > giTime_TSCPerTick / 20)
		gDev.rtcOrderOk = 0;
	gDev.rtcCalls = gDev.rtcCalls + 1;
}

void KeyboardReader(int, void *)
{
	while (inb(0x64) & 0x01) {
		const Uint8 code = inb(0x60);
		if (gDev.keys < 16)
			gDev.scancodes[gDev.keys] = code;
		gDev.keys = gDev.keys + 1;
	}
}

void SerialReader(int, void *)
{
	while (inb(0x3FD) & 0x01) {
		const char c = (char)inb(0x3F8);
		if (gDev.serialCount < 16)
			gDev.serialBytes[gDev.serialCount] = c;
		gDev.serialCount = gDev.serialCount + 1;
	}
}

void SerialObserver(int, void *)
{
	gDev.observerCalls = gDev.observerCalls + 1;
	if (inb(0x3FD) & 0x01)
		gDev.observerSawData = gDev.observerSawData + 1;
}

Uint8 ReadRTCRegC()
{
	outb(0x70, 0x0C);
	return inb(0x71);
}

bool SawScancode(Uint8 Code)
{
	for (int i = 0; i < gDev.keys && i < 16; i++) {
		if (gDev.scancodes[i] == Code)
			return true;
	}
	return false;
}

} // namespace

// Needs the harness at the other end, so it runs only when named.
KTEST_REGISTER(irqdevices, true)
{
	__builtin_memset(&gDev, 0, sizeof(gDev));
	gDev.rtcOrderOk = 1;

	// Real-time clock (IRQ 8, on the slave): the clock's own handler and a
	// second one both run on every tick, clock first; the ticks keep
	// coming only if the slave is acknowledged every time.
	KCHECK(gIRQ_Handlers[8][0] == Time_Interrupt);
	const int hRTC = IRQ_AddHandler(8, RTCObserver, nullptr);
	KCHECK_EQ(hRTC, 8 * 4 + 1);
	{
		InterruptWindow on;
		const Uint64 start = giTicks;
		KCHECK(WaitFor([&] { return giTicks >= start + 3; }, 2500));
	}
	KCHECK(gDev.rtcCalls >= 3);
	KCHECK_EQ(gDev.rtcOrderOk, 1);
	KCHECK_EQ(PICInService(), 0);
	IRQ_RemHandler(hRTC);

	// The same line with no handler at all: logged, acknowledged on both
	// controllers, and the line works again once the clock is back.
	IRQ_RemHandler(8 * 4);
	ReadRTCRegC();
	LogF("ktest: irq: rtc unhandled\r\n");
	{
		InterruptWindow on;
		WaitFor([] { return false; }, 800);
	}
	KCHECK_EQ(PICInService(), 0);
	KCHECK_EQ(ReadRTCRegC() & 0xC0, 0xC0); // the clock did raise it
	KCHECK_EQ(IRQ_AddHandler(8, Time_Interrupt, nullptr), 8 * 4);
	{
		InterruptWindow on;
		const Uint64 start = giTicks;
		KCHECK(WaitFor([&] { return giTicks >= start + 1; }, 1500));
	}

	// Keyboard (IRQ 1): the harness presses "a" through qemu's monitor.
	while (inb(0x64) & 0x01)
		inb(0x60);
	const int hKbd = IRQ_AddHandler(1, KeyboardReader, nullptr);
	KCHECK(hKbd >= 4 && hKbd < 8);
	LogF("ktest: irq: press a key\r\n");
	{
		InterruptWindow on;
		KCHECK(WaitFor([] { return SawScancode(0x1E) && SawScancode(0x9E); }, 8000));
	}
	LogF("ktest: irq: %i scancodes, first %02x\r\n", gDev.keys, gDev.scancodes[0]);
	IRQ_RemHandler(hKbd);

	// COM1 (IRQ 4), first with a reader of our own in place of the
	// debug port's handler...
	KCHECK(gIRQ_Handlers[4][0] == Debug_SerialIRQHandler);
	IRQ_RemHandler(4 * 4);
	const int hSer = IRQ_AddHandler(4, SerialReader, nullptr);
	KCHECK_EQ(hSer, 4 * 4);
	LogF("ktest: irq: send serial\r\n");
	{
		InterruptWindow on;
		KCHECK(WaitFor([] { return gDev.serialCount >= 3; }, 8000));
	}
	KCHECK_EQ(gDev.serialCount, 3);
	KCHECK(gDev.serialBytes[0] == 'K' && gDev.serialBytes[1] == 'v' && gDev.serialBytes[2] == '!');
	IRQ_RemHandler(hSer);

	// ...then with the debug port's handler back in slot 0 and an observer
	// after it: the observer runs second, when the byte is already taken.
	KCHECK_EQ(IRQ_AddHandler(4, Debug_SerialIRQHandler, nullptr), 4 * 4);
	const int hObs = IRQ_AddHandler(4, SerialObserver, nullptr);
	KCHECK_EQ(hObs, 4 * 4 + 1);
	LogF("ktest: irq: send one byte\r\n");
	{
		InterruptWindow on;
		KCHECK(WaitFor([] { return gDev.observerCalls >= 1; }, 8000));
	}
	KCHECK_EQ(gDev.observerSawData, 0);
	KCHECK_EQ(inb(0x3FD) & 0x01, 0);
	IRQ_RemHandler(hObs);
	KCHECK_EQ(PICInService(), 0);
}

// ---- Kernel faults: each ends in the fatal dump -----------------------------
// Distinct register values let the harness compare the dump with qemu's own
// record of the exception.

#define KTEST_FAULT_REGS                                                                           \
	"a"(0xA1A2A3A4u), "b"(0xB1B2B3B4u), "S"(0x51525354u), "D"(0xD1D2D3D4u)

KTEST_PANIC_SUITE(fault_ud)
{
	LogF("ktest: fault: invalid opcode\r\n");
	__asm__ __volatile__("ud2" ::"c"(0xC1C2C3C4u), "d"(0xE1E2E3E4u), KTEST_FAULT_REGS);
	KCHECK(false);
}

KTEST_PANIC_SUITE(fault_de)
{
	LogF("ktest: fault: divide by zero\r\n");
	// EDX:EAX / ECX with ECX = 0.
	__asm__ __volatile__("divl %%ecx" ::"c"(0u), "d"(0xE1E2E3E4u), KTEST_FAULT_REGS);
	KCHECK(false);
}

KTEST_PANIC_SUITE(fault_pf)
{
	LogF("ktest: fault: page fault\r\n");
	// A write to user space of address space 0, where nothing is mapped.
	__asm__ __volatile__("movl %%eax, (%%ecx)" ::"c"(0x00800000u), "d"(0xE1E2E3E4u), KTEST_FAULT_REGS
			     : "memory");
	KCHECK(false);
}
