/*
 * The en-us keymap: characters by USB HID usage, without and with shift.
 * Usages past a layer's end have no entry; the shift layer falls back to
 * the plain one for them and for its empty entries (keypad, Delete).
 */
#include "keyboard_int.h"

extern "C" {

const Uint32 gpKBDUS1[89] = {
	0, 0, 0, 0,                                                     // 0-3: no key, errors
	'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', // 4-16
	'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z', // 17-29
	'1', '2', '3', '4', '5', '6', '7', '8', '9', '0',                // 30-39
	'\n', 0x1B, '\b', '\t', ' ', '-', '=', '[', ']', '\\', '#',      // 40-50
	';', '\'', '`', ',', '.', '/',                                   // 51-56
	0,                                                               // 57 caps lock
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                              // 58-69 F1-F12
	0, 0, 0, 0, 0, 0,                                                // 70-75 prtsc..pgup
	0x7F,                                                            // 76 delete
	0, 0, 0, 0, 0, 0, 0,                                             // 77-83 end..numlock
	'/', '*', '-', '+', '\n',                                        // 84-88 keypad
};

const Uint32 gpKBDUS1s[57] = {
	0, 0, 0, 0,
	'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M',
	'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z',
	'!', '@', '#', '$', '%', '^', '&', '*', '(', ')',
	'\n', 0x1B, '\b', '\t', ' ', '_', '+', '{', '}', '|', '~',
	':', '"', '~', '<', '>', '?',
};

static_assert(sizeof(gpKBDUS1) / sizeof(gpKBDUS1[0]) == KEYSYM_KPENTER + 1);
static_assert(sizeof(gpKBDUS1s) / sizeof(gpKBDUS1s[0]) == KEYSYM_SLASH + 1);

namespace {
constexpr tKeymapLayer kLayerPlain = {89, gpKBDUS1};
constexpr tKeymapLayer kLayerShift = {57, gpKBDUS1s};
} // namespace

const tKeymap gKeymap_KBDUS = {"en-us", 2, {&kLayerPlain, &kLayerShift}};

} // extern "C"
