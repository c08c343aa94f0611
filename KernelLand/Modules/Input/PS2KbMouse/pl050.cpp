/*
 * PL050 keyboard/mouse interface front end (memory-mapped PS/2 ports, as
 * on ARM boards). It feeds the same decoders as the 8042; nothing in this
 * system starts it.
 *
 * Registers (32-bit words): 0 control, 1 status, 2 data.
 */
#include "ps2.h"
#include <desctab.h>
#include <mm_virt.h>

namespace {

// Word indices, not byte offsets: base is a Uint32 pointer, so kRegData reaches byte offset 8.
constexpr int kRegControl = 0, kRegStatus = 1, kRegData = 2;
constexpr Uint32 kControlEnable = 0x10;
constexpr Uint32 kStatusTxBusy = 1u << 5;
// Counts status reads, not time, so the real timeout depends on how fast the loop runs.
constexpr int kMaxPolls = 100000;

// Null while the port is not mapped; the interrupt handlers and PL050_SetLEDs test for that before
// touching a register.
volatile Uint32 *gpPL050_KeyboardBase;
volatile Uint32 *gpPL050_MouseBase;

volatile Uint32 *MapPort(Uint32 PhysBase, Uint8 IRQ, void (*Handler)(int, void *))
{
	// A physical base of 0 leaves the port out: nothing is mapped and no handler is added.
	if (!PhysBase)
		return nullptr;
	auto *base = (volatile Uint32 *)MM_MapHWPages(PhysBase, 1);
	if (!base)
		return nullptr;
	IRQ_AddHandler(IRQ, Handler, nullptr);
	base[kRegControl] = kControlEnable;
	return base;
}

// Busy-waits until the transmitter is free, then sends one byte. The caller must have checked that
// gpPL050_KeyboardBase is not null.
bool WriteKeyboard(Uint8 Byte)
{
	for (int i = 0; i < kMaxPolls; i++) {
		if (!(gpPL050_KeyboardBase[kRegStatus] & kStatusTxBusy)) {
			gpPL050_KeyboardBase[kRegData] = Byte;
			return true;
		}
	}
	Log_Error("PL050", "Write to keyboard timed out");
	return false;
}

} // namespace

extern "C" int PL050_Init(Uint32 KeyboardBase, Uint8 KeyboardIRQ, Uint32 MouseBase, Uint8 MouseIRQ)
{
	gpPL050_KeyboardBase = MapPort(KeyboardBase, KeyboardIRQ, PL050_KeyboardHandler);
	gpPL050_MouseBase = MapPort(MouseBase, MouseIRQ, PL050_MouseHandler);
	return 0;
}

extern "C" void PL050_KeyboardHandler(int IRQ, void *Ptr)
{
	UNUSED(IRQ);
	UNUSED(Ptr);
	if (!gpPL050_KeyboardBase) {
		Log_Error("PL050", "Keyboard disabled (gpPL050_KeyboardBase = NULL)");
		KB_HandleScancode(0);
		return;
	}
	// The register is read as a 32-bit word; KB_HandleScancode keeps only the low 8 bits.
	KB_HandleScancode(gpPL050_KeyboardBase[kRegData]);
}

extern "C" void PL050_MouseHandler(int IRQ, void *Ptr)
{
	UNUSED(IRQ);
	UNUSED(Ptr);
	if (!gpPL050_MouseBase) {
		Log_Error("PL050", "Mouse disabled (gpPL050_MouseBase = NULL)");
		PS2Mouse_HandleInterrupt(0);
		return;
	}
	PS2Mouse_HandleInterrupt(gpPL050_MouseBase[kRegData]);
}

extern "C" void PL050_SetLEDs(Uint32 leds)
{
	if (!gpPL050_KeyboardBase)
		return;
	// 0xED is the PS/2 "set LEDs" command and the LED bits are its argument, so they are sent only
	// if the command byte went out.
	if (WriteKeyboard(0xED))
		WriteKeyboard((Uint8)leds);
}

extern "C" void PL050_EnableMouse(void)
{
	Log_Log("PL050", "Enabling Mouse...");
	Log_Debug("PL050", "Done");
}
