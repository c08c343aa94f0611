/*
 * Hardware-interrupt dispatch for lines 1-15 (line 0, the interval timer,
 * has its own path in the task-switch code).
 *
 * Each line has four slots of {handler, data pointer}; a handle is
 * line * 4 + slot. Every filled slot of a line runs, in slot order, on every
 * interrupt of the line, with interrupts off on the interrupted thread's
 * stack; the end of interrupt goes to the controllers only after all of
 * them returned, so a line never interrupts its own handlers.
 *
 * Dispatch reads the slots without a lock. glIRQ_Slots serialises
 * registration and removal only, so two registrations never claim one slot;
 * a slot's data pointer is stored before its handler, so the handler never
 * runs with another registration's pointer.
 */
#include <kovra.h>
#include <desctab.h>

namespace {

using tIRQ_Callback = void (*)(int IRQ, void *Ptr);

constexpr Uint16 kPIC1Cmd = 0x20, kPIC2Cmd = 0xA0;
constexpr Uint8 kEOI = 0x20;

tShortSpinlock glIRQ_Slots;
volatile int giIRQ_Depth;

constexpr bool ValidLine(int Num) { return Num >= 0 && Num < NUM_IRQ_LINES; }
constexpr bool ValidHandle(int Handle) { return Handle >= 0 && Handle < NUM_IRQ_LINES * MAX_CALLBACKS_PER_IRQ; }

} // namespace

extern "C" {

tIRQ_Callback gIRQ_Handlers[NUM_IRQ_LINES][MAX_CALLBACKS_PER_IRQ];
void *gaIRQ_DataPointers[NUM_IRQ_LINES][MAX_CALLBACKS_PER_IRQ];

void IRQ_Handler(tRegs *Regs)
{
	const int line = (int)Regs->int_num - IRQ_VECTOR_BASE;
	// Only the stubs of lines 1-15 come here.
	if (line < 1 || line >= NUM_IRQ_LINES)
		return;

	giIRQ_Depth = giIRQ_Depth + 1;
	bool handled = false;
	for (int slot = 0; slot < MAX_CALLBACKS_PER_IRQ; slot++) {
		const tIRQ_Callback cb = __atomic_load_n(&gIRQ_Handlers[line][slot], __ATOMIC_ACQUIRE);
		if (!cb)
			continue;
		handled = true;
		cb(line, __atomic_load_n(&gaIRQ_DataPointers[line][slot], __ATOMIC_RELAXED));
	}
	giIRQ_Depth = giIRQ_Depth - 1;

	if (!handled)
		Log_Debug("IRQ", "Unhandled IRQ %i", line);

	if (line >= 8)
		outb(kPIC2Cmd, kEOI);
	outb(kPIC1Cmd, kEOI);
}

int IRQ_AddHandler(int Num, void (*Callback)(int IRQ, void *Ptr), void *Ptr)
{
	// Lines come from drivers and devices (a PCI interrupt line of 0xFF
	// means "none"): refuse anything the table does not have.
	if (!ValidLine(Num)) {
		Log_Warning("IRQ", "IRQ_AddHandler - No IRQ line %i", Num);
		return -1;
	}
	if (!Callback) {
		Log_Warning("IRQ", "IRQ_AddHandler - NULL callback for IRQ%i", Num);
		return -1;
	}

	int handle = -1;
	{
		ShortLockGuard guard(&glIRQ_Slots);
		for (int slot = 0; slot < MAX_CALLBACKS_PER_IRQ; slot++) {
			if (gIRQ_Handlers[Num][slot])
				continue;
			__atomic_store_n(&gaIRQ_DataPointers[Num][slot], Ptr, __ATOMIC_RELAXED);
			__atomic_store_n(&gIRQ_Handlers[Num][slot], Callback, __ATOMIC_RELEASE);
			handle = Num * MAX_CALLBACKS_PER_IRQ + slot;
			break;
		}
	}
	if (handle < 0)
		Log_Warning("IRQ", "No free callbacks on IRQ%i", Num);
	return handle;
}

void IRQ_RemHandler(int Handle)
{
	// A failed registration's -1, or any other stray value, names no slot.
	if (!ValidHandle(Handle))
		return;
	ShortLockGuard guard(&glIRQ_Slots);
	__atomic_store_n(&gIRQ_Handlers[Handle / MAX_CALLBACKS_PER_IRQ][Handle % MAX_CALLBACKS_PER_IRQ], nullptr,
			 __ATOMIC_RELEASE);
}

int Arch_InIRQ(void) { return giIRQ_Depth; }

// Masks nest per line: a shared line stays masked while any user wants it
// masked. Safe from interrupt handlers.
void IRQ_SetLineMasked(int Num, int Masked)
{
	static tShortSpinlock lock;
	static int counts[NUM_IRQ_LINES];
	if (Num < 1 || Num >= NUM_IRQ_LINES || Num == 2)
		return;
	ShortLockGuard guard(&lock);
	int &count = counts[Num];
	if (Masked)
		count++;
	else if (count > 0)
		count--;
	const Uint16 port = Num >= 8 ? 0xA1 : 0x21;
	const Uint8 bit = (Uint8)(1u << (Num & 7));
	const Uint8 imr = inb(port);
	outb(port, count ? (Uint8)(imr | bit) : (Uint8)(imr & ~bit));
}

} // extern "C"
