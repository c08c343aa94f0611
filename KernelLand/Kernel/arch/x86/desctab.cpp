/*
 * Descriptor tables. The GDT is static data loaded by the entry stub: flat
 * kernel and user code/data segments and the task-state descriptors. The
 * IDT is a static image of absent interrupt gates; Desctab_Install, run once
 * with interrupts off before kmain, points the gates of the exceptions, the
 * system call and the sixteen remapped interrupt lines at their stubs,
 * loads it and reprograms the two 8259 controllers. After that only the IRQ
 * slot tables change (irq.cpp).
 *
 * The LDT register is loaded with the null selector: left at its reset
 * value it would describe a table at linear 0, which a program could fill
 * with its own descriptors (a call gate into the kernel). With it null,
 * every LDT selector raises #GP like any other bad selector.
 */
#include <kovra.h>
#include <desctab.h>

namespace {

constexpr tGDT_Ent Descriptor(Uint64 Value)
{
	return {(Uint16)Value,
		(Uint16)(Value >> 16),
		(Uint8)(Value >> 32),
		(Uint8)(Value >> 40),
		(Uint8)(Value >> 48),
		(Uint8)(Value >> 56)};
}

constexpr tGDT_Ent kNullDesc = Descriptor(0);
constexpr tGDT_Ent kKernelCode = Descriptor(0x00CF9A000000FFFFull);
constexpr tGDT_Ent kKernelData = Descriptor(0x00CF92000000FFFFull);
constexpr tGDT_Ent kUserCode = Descriptor(0x00CFFA000000FFFFull);
constexpr tGDT_Ent kUserData = Descriptor(0x00CFF2000000FFFFull);
// 32-bit available TSS, DPL 0, limit 0x67, base filled in at run time.
constexpr tGDT_Ent kTSS = Descriptor(0x0000890000000067ull);

// 8259 programming: ICW1 edge-triggered cascade with ICW4, vector bases,
// cascade wiring, 8086 mode, then the mask (every line enabled).
constexpr Uint16 kPIC1Cmd = 0x20, kPIC1Data = 0x21, kPIC2Cmd = 0xA0, kPIC2Data = 0xA1;

} // namespace

// One (vector, stub) pair of the table in desctab.S.
struct sDesctab_Stub {
	Uint32 Vector;
	void (*Stub)(void);
};

extern "C" {

extern const sDesctab_Stub gaDesctab_Stubs[];

constinit __attribute__((aligned(8))) tGDT_Ent gGDT[22] = {
	kNullDesc, kKernelCode, kKernelData, kUserCode, kUserData,
	kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS, kTSS,
};

// gGDTPtr, the register image the entry stub loads, is in start.S: a
// pointer-valued initialiser here would need a run-time constructor.

#define ABSENT_GATE {0, KERNEL_CS, IDT_INTGATE32, 0}
#define GATES_4 ABSENT_GATE, ABSENT_GATE, ABSENT_GATE, ABSENT_GATE
#define GATES_16 GATES_4, GATES_4, GATES_4, GATES_4
#define GATES_64 GATES_16, GATES_16, GATES_16, GATES_16
constinit __attribute__((aligned(8))) tIDT_Ent gIDT[256] = {GATES_64, GATES_64, GATES_64, GATES_64};
#undef GATES_64
#undef GATES_16
#undef GATES_4
#undef ABSENT_GATE

void Desctab_Install(void)
{
	for (const sDesctab_Stub *e = gaDesctab_Stubs; e->Stub; e++) {
		tIDT_Ent &gate = gIDT[e->Vector & 0xFF];
		const Uint32 addr = (Uint32)e->Stub;
		gate.OffsetLo = (Uint16)addr;
		gate.OffsetHi = (Uint16)(addr >> 16);
		gate.Flags |= IDT_PRESENT;
	}
	// User code may raise the system call, and it keeps interrupts on.
	gIDT[SYSCALL_VECTOR].Flags = IDT_PRESENT | IDT_DPL3 | IDT_TRAPGATE32;

	const tDescTabPtr idtr = {sizeof(gIDT) - 1, (Uint32)gIDT};
	__asm__ __volatile__("lidt %0" ::"m"(idtr));
	__asm__ __volatile__("lldt %w0" ::"r"(0));

	outb(kPIC1Cmd, 0x11);
	outb(kPIC1Data, IRQ_VECTOR_BASE);
	outb(kPIC1Data, 0x04); // slave on line 2
	outb(kPIC1Data, 0x01);
	outb(kPIC1Data, 0x00);
	outb(kPIC2Cmd, 0x11);
	outb(kPIC2Data, IRQ_VECTOR_BASE + 8);
	outb(kPIC2Data, 0x02); // cascade identity
	outb(kPIC2Data, 0x01);
	outb(kPIC2Data, 0x00);
}

} // extern "C"
