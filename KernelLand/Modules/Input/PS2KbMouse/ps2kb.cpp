/*
 * PS/2 keyboard: scan code set 1 bytes (IRQ 1) to keyboard-layer usages.
 *
 * A prefix byte (0xE0, 0xE1) picks the table for the next code only; bit 7
 * of a code marks its release. The state is two small integers touched only
 * from the keyboard interrupt, so it needs no lock.
 */
#include "ps2.h"
#include <modules.h>

extern "C" {
tKeyboard *gPS2Kb_Info;
int giPS2Kb_Layer;
int gbPS2Kb_KeyUp;
}

// Built-in module "PS2Keyboard" v1.0.
MODULE_DEFINE(0, 0x0100, PS2Keyboard, KB_Install, NULL, "Input_PS2KbMouse", "Keyboard");

extern "C" int KB_Install(char **Arguments)
{
	UNUSED(Arguments);
	gPS2Kb_Info = Keyboard_CreateInstance(KEYSYM_RIGHTGUI, "PS2Keyboard");
	return gPS2Kb_Info ? MODULE_ERR_OK : MODULE_ERR_MALLOC;
}

extern "C" void KB_HandleScancode(Uint32 scancode)
{
	scancode &= 0xFF;
	if (scancode == 0xFA) // acknowledge of a command
		return;
	if (scancode == 0xE0) {
		giPS2Kb_Layer = 1;
		return;
	}
	if (scancode == 0xE1) {
		giPS2Kb_Layer = 2;
		return;
	}

	gbPS2Kb_KeyUp = (scancode & 0x80) != 0;
	const Uint32 code = scancode & 0x7F;
	const int layer = giPS2Kb_Layer;
	const Uint32 usage = gp101_to_HID[layer][code];
	if (usage == 0)
		Log_Warning("PS2Kb", "Unknown scancode %i:0x%x %s", layer, code, gbPS2Kb_KeyUp ? "release" : "press");
	else if (usage != (Uint32)-1 && gPS2Kb_Info)
		Keyboard_HandleKey(gPS2Kb_Info, usage | (gbPS2Kb_KeyUp ? KEY_RELEASE_FLAG : 0));

	giPS2Kb_Layer = 0;
	gbPS2Kb_KeyUp = 0;
}

extern "C" void KB_UpdateLEDs(void) { Log_Warning("Keyboard", "TODO: Update LEDs"); }
