/*
 * The 8042 keyboard controller: its two interrupt lines feed the keyboard
 * (IRQ 1) and mouse (IRQ 12) decoders, and it switches the mouse on.
 *
 * Controller commands read their replies from the same data port the
 * interrupt handlers read, so while a command sequence runs both lines are
 * masked at the interrupt controllers: a handler must not eat the reply
 * (the command byte after 0x20, the mouse's acknowledge after 0xF4). An
 * interrupt raised meanwhile is delivered once the lines are unmasked; the
 * handlers read the data port only when the status says a byte from their
 * own device is there (bit 5 tells mouse bytes apart), so such a late
 * interrupt finds nothing, or leaves the other device's byte alone.
 *
 * Every wait on the controller is bounded (kMaxPolls status reads).
 */
#include "ps2.h"
#include <desctab.h>
#include <modules.h>

namespace {

constexpr Uint16 kData = 0x60, kStatus = 0x64, kCommand = 0x64, kSysCtl = 0x61;
constexpr Uint8 kOutputFull = 0x01, kInputFull = 0x02, kAuxData = 0x20;
constexpr Uint8 kCmdReadConfig = 0x20, kCmdWriteConfig = 0x60, kCmdEnableAux = 0xA8, kCmdToAux = 0xD4;
constexpr Uint8 kConfigAuxIRQ = 0x02, kConfigAuxClockOff = 0x20;
constexpr Uint8 kMouseEnableReporting = 0xF4, kAck = 0xFA;
constexpr int kMaxPolls = 100000;

constexpr Uint16 kPIC1Data = 0x21, kPIC2Data = 0xA1;
constexpr Uint8 kPIC1Keyboard = 1u << 1, kPIC2Mouse = 1u << (12 - 8);

tShortSpinlock glKBC_PICMask; // the read-modify-write of the mask registers

// Lines 1 and 12 masked for a scope; restored to what they were after.
class [[nodiscard]] KbcLinesMasked {
  public:
	KbcLinesMasked()
	{
		ShortLockGuard guard(&glKBC_PICMask);
		m_Master = inb(kPIC1Data);
		m_Slave = inb(kPIC2Data);
		outb(kPIC1Data, m_Master | kPIC1Keyboard);
		outb(kPIC2Data, m_Slave | kPIC2Mouse);
	}
	~KbcLinesMasked()
	{
		ShortLockGuard guard(&glKBC_PICMask);
		outb(kPIC1Data, (Uint8)((inb(kPIC1Data) & ~kPIC1Keyboard) | (m_Master & kPIC1Keyboard)));
		outb(kPIC2Data, (Uint8)((inb(kPIC2Data) & ~kPIC2Mouse) | (m_Slave & kPIC2Mouse)));
	}
	KbcLinesMasked(const KbcLinesMasked &) = delete;
	KbcLinesMasked &operator=(const KbcLinesMasked &) = delete;

  private:
	Uint8 m_Master = 0, m_Slave = 0;
};

// Waits for room in the input buffer, then writes; a controller that never
// makes room gets the byte anyway after kMaxPolls tries.
void WriteWhenReady(Uint16 Port, Uint8 Byte)
{
	for (int i = 0; i < kMaxPolls && (inb(kStatus) & kInputFull); i++)
		;
	outb(Port, Byte);
}

void SendCommand(Uint8 Command) { WriteWhenReady(kCommand, Command); }
void SendData(Uint8 Byte) { WriteWhenReady(kData, Byte); }

// A byte from the output buffer: false after kMaxPolls reads without one.
// WantAux: only bytes from the mouse count; keyboard bytes met while
// waiting are dropped (this runs once, at start-up).
bool ReadReply(Uint8 *Byte, bool WantAux)
{
	for (int i = 0; i < kMaxPolls; i++) {
		const Uint8 status = inb(kStatus);
		if (!(status & kOutputFull))
			continue;
		const Uint8 b = inb(kData);
		if (WantAux && !(status & kAuxData))
			continue;
		*Byte = b;
		return true;
	}
	return false;
}

} // namespace

// Built-in module "Input_PS2KbMouse" v1.0.
MODULE_DEFINE(0, 0x0100, Input_PS2KbMouse, PS2_Install, NULL);

extern "C" int PS2_Install(char **Arguments)
{
	UNUSED(Arguments);
	KBC8042_Init();
	gpPS2Mouse_EnableFcn = KBC8042_EnableMouse;
	return MODULE_ERR_OK;
}

extern "C" int KBC8042_Init(void)
{
	IRQ_AddHandler(1, KBC8042_KeyboardHandler, nullptr);
	IRQ_AddHandler(12, KBC8042_MouseHandler, nullptr);

	KbcLinesMasked masked;
	// Acknowledge the keyboard the PC/XT way, then drop whatever waits.
	const Uint8 ctl = inb(kSysCtl);
	outb(kSysCtl, ctl | 0x80);
	outb(kSysCtl, ctl & 0x7F);
	inb(kData);
	return 0;
}

extern "C" void KBC8042_EnableMouse(void)
{
	Log_Log("8042", "Enabling Mouse...");
	KbcLinesMasked masked;

	SendCommand(kCmdEnableAux);
	SendCommand(kCmdReadConfig);
	Uint8 config = 0;
	if (!ReadReply(&config, false))
		Log_Warning("8042", "No reply to reading the command byte");
	SendCommand(kCmdWriteConfig);
	SendData((Uint8)((config & ~kConfigAuxClockOff) | kConfigAuxIRQ));

	SendCommand(kCmdToAux);
	SendData(kMouseEnableReporting);
	// The mouse acknowledges with 0xFA; left for the interrupt, it would be
	// taken for the first byte of a packet.
	Uint8 ack = 0;
	if (!ReadReply(&ack, true) || ack != kAck)
		Log_Warning("8042", "Mouse did not acknowledge enable (0x%02x)", ack);
	giPS2Mouse_Cycle = 0;
}

extern "C" void KBC8042_SetLEDs(Uint32 leds)
{
	KbcLinesMasked masked;
	SendData(0xED);
	SendData((Uint8)leds);
}

extern "C" void KBC8042_KeyboardHandler(int IRQ, void *Ptr)
{
	UNUSED(IRQ);
	UNUSED(Ptr);
	// A mouse byte waiting here is the mouse handler's, even when this
	// line fires (a late interrupt for a byte already read).
	if ((inb(kStatus) & (kOutputFull | kAuxData)) != kOutputFull)
		return;
	KB_HandleScancode(inb(kData));
}

extern "C" void KBC8042_MouseHandler(int IRQ, void *Ptr)
{
	UNUSED(IRQ);
	UNUSED(Ptr);
	if ((inb(kStatus) & (kOutputFull | kAuxData)) != (kOutputFull | kAuxData))
		return;
	PS2Mouse_HandleInterrupt(inb(kData));
}
