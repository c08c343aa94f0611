/*
 * PS/2 mouse: 3-byte packets (IRQ 12) to mouse-layer reports.
 *
 * Byte 0 carries the buttons, an always-set bit 3, the sign bits of both
 * movements and their overflow bits; bytes 1 and 2 the low 8 bits of the
 * X and Y movements (9-bit two's complement, Y up). A packet starts only
 * at a byte with bit 3 set, which resynchronises a stream joined midway.
 * The controller consumes the acknowledge of "enable reporting" itself;
 * an 0xFA arriving later where a packet would start is a stray acknowledge
 * too (as flags it would carry both overflow bits, so the packet would be
 * dropped anyway) and is skipped rather than let it shift the stream.
 *
 * The state is touched only from the mouse interrupt: no lock.
 */
#include "ps2.h"
#include <modules.h>

extern "C" {
tMouse *gpPS2Mouse_Handle;
Uint8 gaPS2Mouse_Bytes[4];
int giPS2Mouse_Cycle;
int giPS2Mouse_Sensitivity = 1;
void (*gpPS2Mouse_EnableFcn)(void);
}

namespace {
constexpr Uint8 kAlwaysOne = 0x08, kXSign = 0x10, kYSign = 0x20, kOverflow = 0xC0;
constexpr Uint8 kAck = 0xFA;
} // namespace

// Built-in module "PS2Mouse" v1.0.
MODULE_DEFINE(0, 0x0100, PS2Mouse, PS2Mouse_Install, NULL, "Input_PS2KbMouse", "Mouse");

extern "C" int PS2Mouse_Install(char **Arguments)
{
	UNUSED(Arguments);
	gpPS2Mouse_Handle = Mouse_Register("PS2Mouse", 2, 2);
	if (!gpPS2Mouse_Handle)
		return MODULE_ERR_MALLOC;
	giPS2Mouse_Cycle = 0;
	if (gpPS2Mouse_EnableFcn)
		gpPS2Mouse_EnableFcn();
	return MODULE_ERR_OK;
}

extern "C" void PS2Mouse_HandleInterrupt(Uint32 InputByte)
{
	const Uint8 byte = (Uint8)InputByte;
	switch (giPS2Mouse_Cycle) {
	case 0:
		if (!(byte & kAlwaysOne) || byte == kAck)
			return;
		gaPS2Mouse_Bytes[0] = byte;
		giPS2Mouse_Cycle = 1;
		return;
	case 1:
		gaPS2Mouse_Bytes[1] = byte;
		giPS2Mouse_Cycle = 2;
		return;
	default: break;
	}
	gaPS2Mouse_Bytes[2] = byte;
	giPS2Mouse_Cycle = 0;

	const Uint8 flags = gaPS2Mouse_Bytes[0];
	if (flags & kOverflow)
		return;
	int dx = gaPS2Mouse_Bytes[1], dy = gaPS2Mouse_Bytes[2];
	if (flags & kXSign)
		dx -= 256;
	if (flags & kYSign)
		dy -= 256;
	const int deltas[2] = {dx * giPS2Mouse_Sensitivity, -dy * giPS2Mouse_Sensitivity};
	if (gpPS2Mouse_Handle)
		Mouse_HandleEvent(gpPS2Mouse_Handle, flags & 7, deltas);
}
