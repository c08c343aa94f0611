/*
 * Scan code set 1 (what the 8042 hands over with translation on) to USB HID
 * usages, for the 101/102-key PC keyboard. Index: the make code, without
 * the release bit. 0: no such key; (Uint32)-1: a code to ignore.
 */
#include "ps2.h"

namespace {
constexpr Uint32 X = (Uint32)-1;
} // namespace

extern "C" {

// clang-format off
constexpr Uint32 gp101_to_HID_1[128] = {
	0, KEYSYM_ESC,                                                      // 0x00
	KEYSYM_1, KEYSYM_2, KEYSYM_3, KEYSYM_4, KEYSYM_5,                   // 0x02
	KEYSYM_6, KEYSYM_7, KEYSYM_8, KEYSYM_9, KEYSYM_0,                   // 0x07
	KEYSYM_MINUS, KEYSYM_EQUALS, KEYSYM_BACKSP, KEYSYM_TAB,             // 0x0C
	KEYSYM_q, KEYSYM_w, KEYSYM_e, KEYSYM_r, KEYSYM_t,                   // 0x10
	KEYSYM_y, KEYSYM_u, KEYSYM_i, KEYSYM_o, KEYSYM_p,                   // 0x15
	KEYSYM_SQUARE_OPEN, KEYSYM_SQUARE_CLOSE, KEYSYM_RETURN,             // 0x1A
	KEYSYM_LEFTCTRL,                                                    // 0x1D
	KEYSYM_a, KEYSYM_s, KEYSYM_d, KEYSYM_f, KEYSYM_g,                   // 0x1E
	KEYSYM_h, KEYSYM_j, KEYSYM_k, KEYSYM_l,                             // 0x23
	KEYSYM_SEMICOLON, KEYSYM_QUOTE, KEYSYM_GRAVE_TILDE,                 // 0x27
	KEYSYM_LEFTSHIFT, KEYSYM_BACKSLASH,                                 // 0x2A
	KEYSYM_z, KEYSYM_x, KEYSYM_c, KEYSYM_v, KEYSYM_b, KEYSYM_n, KEYSYM_m, // 0x2C
	KEYSYM_COMMA, KEYSYM_PERIOD, KEYSYM_SLASH, KEYSYM_RIGHTSHIFT,       // 0x33
	KEYSYM_KPSTAR, KEYSYM_LEFTALT, KEYSYM_SPACE, KEYSYM_CAPS,           // 0x37
	KEYSYM_F1, KEYSYM_F2, KEYSYM_F3, KEYSYM_F4, KEYSYM_F5,              // 0x3B
	KEYSYM_F6, KEYSYM_F7, KEYSYM_F8, KEYSYM_F9, KEYSYM_F10,             // 0x40
	KEYSYM_NUMLOCK, KEYSYM_SCROLLLOCK,                                  // 0x45
	KEYSYM_KP7, KEYSYM_KP8, KEYSYM_KP9, KEYSYM_KPMINUS,                 // 0x47
	KEYSYM_KP4, KEYSYM_KP5, KEYSYM_KP6, KEYSYM_KPPLUS,                  // 0x4B
	KEYSYM_KP1, KEYSYM_KP2, KEYSYM_KP3, KEYSYM_KP0, KEYSYM_KPPERIOD,    // 0x4F
	0, 0, 0,                                                            // 0x54
	KEYSYM_F11, KEYSYM_F12,                                             // 0x57
};

// After 0xE0. 0x2A is the fake shift some keyboards wrap Print Screen in.
constexpr Uint32 gp101_to_HID_2[128] = {
	/* 0x00 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	/* 0x10 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, KEYSYM_KPENTER, KEYSYM_RIGHTCTRL, 0, 0,
	/* 0x20 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, X, 0, 0, 0, 0, 0,
	/* 0x30 */ 0, 0, 0, 0, 0, KEYSYM_KPSLASH, 0, KEYSYM_PRINTSCREEN, KEYSYM_RIGHTALT, 0, 0, 0, 0, 0, 0, 0,
	/* 0x40 */ 0, 0, 0, 0, 0, 0, 0, KEYSYM_HOME, KEYSYM_UPARROW, KEYSYM_PGUP, 0, KEYSYM_LEFTARROW, 0,
		   KEYSYM_RIGHTARROW, 0, KEYSYM_END,
	/* 0x50 */ KEYSYM_DOWNARROW, KEYSYM_PGDN, KEYSYM_INSERT, KEYSYM_DELETE, 0, 0, 0, 0, 0, 0, 0,
		   KEYSYM_LEFTGUI, KEYSYM_RIGHTGUI, KEYSYM_APPLICATION, KEYSYM_POWER, 0,
};

// After 0xE1: only Pause.
constexpr Uint32 gp101_to_HID_3[128] = {
	/* 0x00 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	/* 0x10 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, KEYSYM_PAUSE,
};
// clang-format on

const Uint32 *const gp101_to_HID[3] = {gp101_to_HID_1, gp101_to_HID_2, gp101_to_HID_3};

} // extern "C"

namespace {
constexpr int CountMapped(const Uint32 (&Table)[128])
{
	int n = 0;
	for (Uint32 v : Table)
		n += v != 0 && v != X;
	return n;
}
static_assert(CountMapped(gp101_to_HID_1) == 85);
static_assert(gp101_to_HID_1[0x1C] == KEYSYM_RETURN && gp101_to_HID_1[0x39] == KEYSYM_SPACE);
static_assert(gp101_to_HID_1[0x53] == KEYSYM_KPPERIOD && gp101_to_HID_1[0x58] == KEYSYM_F12);
static_assert(CountMapped(gp101_to_HID_2) == 19 && gp101_to_HID_2[0x2A] == X);
static_assert(gp101_to_HID_2[0x5E] == KEYSYM_POWER && gp101_to_HID_2[0x4F] == KEYSYM_END);
} // namespace
