/*
 * Low-level primitives: short spinlocks, port I/O, memory fill and compare,
 * 64-bit division and the raw debug sinks.
 *
 * None of this allocates or sleeps; all of it may run with interrupts off or
 * inside an interrupt handler. The SSE block copy lives in memcpy.S.
 */
#include <kovra.h>

// Interrupt registration and the serial terminal join the kernel later in
// start-up; until they are linked in, these resolve to null.
extern "C" __attribute__((weak)) int IRQ_AddHandler(int Num, void (*Callback)(int, void *), void *Ptr);
extern "C" __attribute__((weak)) void Serial_ByteReceived(void *Port, char Ch);
extern "C" __attribute__((weak)) void *gSerial_KernelDebugPort;

// ---- Short spinlocks ---------------------------------------------------------

extern "C" int GetCPUNum(void)
{
	Uint32 cpu;
	__asm__ __volatile__("mov %%dr1, %0" : "=r"(cpu));
	return (int)cpu;
}

static inline Uint32 ReadEFlags()
{
	Uint32 flags;
	__asm__ __volatile__("pushf; pop %0" : "=r"(flags));
	return flags;
}

extern "C" int IS_LOCKED(tShortSpinlock *Lock) { return Lock->Lock != 0; }

extern "C" int CPU_HAS_LOCK(tShortSpinlock *Lock) { return Lock->Lock == GetCPUNum() + 1; }

extern "C" void SHORTLOCK(tShortSpinlock *Lock) NO_THREAD_SAFETY_ANALYSIS
{
	const Sint32 cpu = GetCPUNum() + 1;
	const Sint32 savedIF = ReadEFlags() & 0x200;

	if (Lock->Lock == cpu)
		Panic("Double lock of %p, %p req, %p has", Lock, __builtin_return_address(0), Lock->LockedBy);

	__asm__ __volatile__("cli" ::: "memory");
	Sint32 expected;
	do {
		expected = 0;
	} while (!__atomic_compare_exchange_n(&Lock->Lock, &expected, cpu, false, __ATOMIC_ACQUIRE,
					      __ATOMIC_RELAXED));
	Lock->IF = savedIF;
	Lock->LockedBy = __builtin_return_address(0);
}

extern "C" void SHORTREL(tShortSpinlock *Lock) NO_THREAD_SAFETY_ANALYSIS
{
	const Sint32 wasOn = Lock->IF;
	__atomic_store_n(&Lock->Lock, 0, __ATOMIC_RELEASE);
	if (wasOn)
		__asm__ __volatile__("sti" ::: "memory");
}

extern "C" void __AtomicTestSetLoop(Uint *Ptr, Uint Value)
{
	Uint expected;
	do {
		expected = 0;
	} while (!__atomic_compare_exchange_n(Ptr, &expected, Value, false, __ATOMIC_ACQUIRE,
					      __ATOMIC_RELAXED));
}

// ---- Port I/O ----------------------------------------------------------------

extern "C" void outb(Uint16 Port, Uint8 Data) { __asm__ __volatile__("outb %0, %1" ::"a"(Data), "Nd"(Port)); }
extern "C" void outw(Uint16 Port, Uint16 Data) { __asm__ __volatile__("outw %0, %1" ::"a"(Data), "Nd"(Port)); }
extern "C" void outd(Uint16 Port, Uint32 Data) { __asm__ __volatile__("outl %0, %1" ::"a"(Data), "Nd"(Port)); }

extern "C" Uint8 inb(Uint16 Port)
{
	Uint8 v;
	__asm__ __volatile__("inb %1, %0" : "=a"(v) : "Nd"(Port));
	return v;
}
extern "C" Uint16 inw(Uint16 Port)
{
	Uint16 v;
	__asm__ __volatile__("inw %1, %0" : "=a"(v) : "Nd"(Port));
	return v;
}
extern "C" Uint32 ind(Uint16 Port)
{
	Uint32 v;
	__asm__ __volatile__("inl %1, %0" : "=a"(v) : "Nd"(Port));
	return v;
}

// ---- Memory ------------------------------------------------------------------
// The compiler lowers its own fills to calls of memset; it is built with
// -fno-optimize-sibling-calls so it never forwards memset's result as the
// destination (ours returns the end of the fill).

extern "C" void *memset(void *Dest, int Val, size_t Num)
{
	const Uint32 pattern = (Uint8)Val * 0x01010101u;
	Uint8 *d = (Uint8 *)Dest;
	size_t words = Num / 4, rest = Num % 4;
	__asm__ __volatile__("rep stosl" : "+D"(d), "+c"(words) : "a"(pattern) : "memory");
	__asm__ __volatile__("rep stosb" : "+D"(d), "+c"(rest) : "a"(pattern) : "memory");
	return d;
}

extern "C" void *memsetd(void *Dest, Uint32 Val, size_t Num)
{
	Uint32 *d = (Uint32 *)Dest;
	__asm__ __volatile__("rep stosl" : "+D"(d), "+c"(Num) : "a"(Val) : "memory");
	return d;
}

extern "C" void *memcpyd(void *Dest, const void *Src, size_t Num)
{
	void *d = Dest;
	__asm__ __volatile__("rep movsl" : "+D"(d), "+S"(Src), "+c"(Num)::"memory");
	return Dest;
}

extern "C" int memcmp(const void *m1, const void *m2, size_t Num)
{
	const Uint8 *a = (const Uint8 *)m1, *b = (const Uint8 *)m2;
	for (size_t i = 0; i < Num; i++) {
		if (a[i] != b[i])
			return (int)a[i] - (int)b[i];
	}
	return 0;
}

// ---- 64-bit division ---------------------------------------------------------

static inline Uint64 DivideError()
{
	__asm__ __volatile__("int $0");
	return ~0ULL;
}

// Shift-subtract core: quotient, remainder into *Rem.
extern "C" Uint64 __divmod64(Uint64 Num, Uint64 Den, Uint64 *Rem)
{
	if (Den == 0) {
		if (Rem)
			*Rem = ~0ULL;
		return DivideError();
	}
	Uint64 mask = 1, den = Den;
	int steps = 0;
	while (den <= Num / 2 && steps < 64) {
		den <<= 1;
		mask <<= 1;
		steps++;
	}
	Uint64 quot = 0, rem = Num;
	if (mask == 0) {
		if (Rem)
			*Rem = Num;
		return 0;
	}
	while (mask) {
		if (rem >= den) {
			rem -= den;
			quot += mask;
		}
		den >>= 1;
		mask >>= 1;
	}
	if (Rem)
		*Rem = rem;
	return quot;
}

static inline int PowerShift(Uint64 Den)
{
	switch (Den) {
	case 2: return 1;
	case 4: return 2;
	case 8: return 3;
	case 16: return 4;
	case 32: return 5;
	case 1024: return 10;
	case 2048: return 11;
	case 4096: return 12;
	default: return 0;
	}
}

// 64 by 32 divide for a quotient that fits in 32 bits.
static inline Uint32 Div64By32(Uint64 Num, Uint32 Den, Uint32 *Rem)
{
	Uint32 q, r;
	__asm__("divl %4" : "=a"(q), "=d"(r) : "a"((Uint32)Num), "d"((Uint32)(Num >> 32)), "rm"(Den));
	*Rem = r;
	return q;
}

extern "C" Uint64 __udivdi3(Uint64 Num, Uint64 Den)
{
	if (Den == 0)
		return DivideError();
	if ((Num >> 32) == 0 && (Den >> 32) == 0)
		return (Uint32)Num / (Uint32)Den;
	if (Den == 1)
		return Num;
	if (int sh = PowerShift(Den))
		return Num >> sh;
	if (Num < Den)
		return 0;
	if (Num < 2 * Den)
		return 1;
	if (Num == 2 * Den)
		return 2;
	return __divmod64(Num, Den, nullptr);
}

extern "C" Uint64 __umoddi3(Uint64 Num, Uint64 Den)
{
	if (Den == 0)
		return DivideError();
	if (Den == 1)
		return 0;
	if (PowerShift(Den))
		return Num & (Den - 1);
	if ((Num >> 32) == 0 && (Den >> 32) == 0)
		return (Uint32)Num % (Uint32)Den;
	Uint64 rem;
	__divmod64(Num, Den, &rem);
	return rem;
}

extern "C" Uint64 DivMod64U(Uint64 Num, Uint64 Div, Uint64 *Rem)
{
	if (Div == 16) {
		if (Rem)
			*Rem = Num & 15;
		return Num >> 4;
	}
	if ((Div >> 32) == 0 && Div != 0 && (Num >> 32) < Div) {
		Uint32 r;
		Uint32 q = Div64By32(Num, (Uint32)Div, &r);
		if (Rem)
			*Rem = r;
		return q;
	}
	return __divmod64(Num, Div, Rem);
}

// Signed forms the compiler emits for tTime arithmetic.
extern "C" Sint64 __divdi3(Sint64 Num, Sint64 Den)
{
	const bool neg = (Num < 0) != (Den < 0);
	const Uint64 q = __udivdi3(Num < 0 ? -(Uint64)Num : (Uint64)Num, Den < 0 ? -(Uint64)Den : (Uint64)Den);
	return neg ? -(Sint64)q : (Sint64)q;
}

extern "C" Sint64 __moddi3(Sint64 Num, Sint64 Den)
{
	const Uint64 r = __umoddi3(Num < 0 ? -(Uint64)Num : (Uint64)Num, Den < 0 ? -(Uint64)Den : (Uint64)Den);
	return Num < 0 ? -(Sint64)r : (Sint64)r;
}

// ---- Debug output --------------------------------------------------------------

int gbDebug_SerialSetup = 0;
// Bytes the transmitter takes once it reports empty: its FIFO's depth.
static int giDebug_SerialBurst = 1;

static void Debug_int_SetupSerial()
{
	outb(0x3F9, 0x00); // no interrupts while programming
	outb(0x3FB, 0x80); // divisor latch
	outb(0x3F8, 0x01); // 115200 baud
	outb(0x3F9, 0x00);
	outb(0x3FB, 0x03); // 8N1
	outb(0x3FA, 0xC7); // FIFOs on, cleared, 14-byte threshold
	outb(0x3FC, 0x0B); // DTR, RTS, OUT2
	outb(0x3F9, 0x05); // receive data and line status interrupts
	// Only a 16550A reports working FIFOs (both IIR bits); older parts get
	// one byte per empty transmitter.
	giDebug_SerialBurst = (inb(0x3FA) & 0xC0) == 0xC0 ? 16 : 1;
	// Set before registering so output made while registering does not
	// program the port a second time.
	gbDebug_SerialSetup = 1;
	if (IRQ_AddHandler)
		IRQ_AddHandler(4, Debug_SerialIRQHandler, NULL);
}

static inline void Debug_int_PutSerial(char ch)
{
	while (!(inb(0x3FD) & 0x20))
		;
	outb(0x3F8, (Uint8)ch);
}

extern "C" void Debug_PutCharDebug(char ch)
{
	outb(0xE9, (Uint8)ch);
	if (!gbDebug_SerialSetup)
		Debug_int_SetupSerial();
	Debug_int_PutSerial(ch);
}

static inline Uint32 Debug_int_SaveCli()
{
	Uint32 flags;
	__asm__ __volatile__("pushf; pop %0; cli" : "=r"(flags)::"memory");
	return flags;
}

static inline void Debug_int_Restore(Uint32 Flags)
{
	__asm__ __volatile__("push %0; popf" ::"r"(Flags) : "memory", "cc");
}

// Every port access traps to the emulator under qemu, so a string goes out
// in FIFO-loads: one poll per empty transmitter, then up to its depth in
// bytes, a third fewer accesses than a poll per byte. Each byte still goes
// to the debug port just before COM1, so the two sinks are never more than
// a byte apart. A load is written with interrupts off, so output from an
// interrupt handler cannot slip in between the poll and the load and
// overfill the FIFO.
extern "C" void Debug_PutStringDebug(const char *String)
{
	// The first byte ever printed programs COM1, between its two writes.
	if (*String && !gbDebug_SerialSetup)
		Debug_PutCharDebug(*String++);
	while (*String) {
		const Uint32 flags = Debug_int_SaveCli();
		if (inb(0x3FD) & 0x20) {
			for (int i = 0; i < giDebug_SerialBurst && *String; i++, String++) {
				outb(0xE9, (Uint8)*String);
				outb(0x3F8, (Uint8)*String);
			}
		}
		// Interrupts come in while the transmitter drains.
		Debug_int_Restore(flags);
	}
}

extern "C" void Debug_SerialIRQHandler(int irq, void *unused)
{
	UNUSED(irq);
	UNUSED(unused);
	if (inb(0x3FD) & 0x01) {
		const char ch = (char)inb(0x3F8);
		if (Serial_ByteReceived)
			Serial_ByteReceived(&gSerial_KernelDebugPort ? gSerial_KernelDebugPort : NULL, ch);
	}
	else
		Debug("IRQ4, no data");
}

// ---- Odds and ends -----------------------------------------------------------

extern "C" __attribute__((noinline)) void *GetEIP(void) { return __builtin_return_address(0); }

extern "C" void *GetEIP_Sched(void) { return GetEIP(); }

extern "C" Uint32 CallWithArgArray(void *Function, int NArgs, const Uint32 *Args)
{
	Uint32 ret;
	// Push the arguments right to left so Args[0] is the first.
	__asm__ __volatile__("mov %%esp, %%edi\n\t"
			     "1: test %%ecx, %%ecx\n\t"
			     "jz 2f\n\t"
			     "dec %%ecx\n\t"
			     "pushl (%%esi,%%ecx,4)\n\t"
			     "jmp 1b\n\t"
			     "2: call *%%ebx\n\t"
			     "mov %%edi, %%esp"
			     : "=a"(ret)
			     : "b"(Function), "c"(NArgs), "S"(Args)
			     : "edi", "edx", "memory", "cc");
	return ret;
}
