/*
 * Keyboard device contract (/Devices/Keyboard): key symbols, the ioctls and
 * the event protocol the keyboard layer speaks to its one consumer.
 *
 * Key symbols are the USB HID keyboard-page usages, whatever the hardware.
 * The consumer's callback gets one Uint32 per call; the top two bits give
 * the kind (KEY_EVENT_*): first the key symbol, then the character value
 * of the press, repeat or release.
 */
#pragma once

#include "kovra_types.h"
#include <api_drv_common.h>

KOVRA_EXTERN_C_BEGIN

// ---- Ioctls (after the common ones) -------------------------------------------------
enum eTplKeyboard_IOCtl {
	KB_IOCTL_REPEATRATE = 4,  // not supported: -1
	KB_IOCTL_REPEATDELAY = 5, // not supported: -1
	KB_IOCTL_SETCALLBACK = 6, // tKeyboardCallback, kernel only; 1 stored, 0 taken already
};

// Names for DRV_IOCTL_LOOKUP, after DRV_IOCTLNAMES.
#define DRV_KEYBOARD_IOCTLNAMES "getset_repeat_rate", "getset_repeat_delay", "set_callback"

// The consumer of key events; runs in the keyboard driver's context (for
// PS/2 inside IRQ 1): it must neither sleep nor allocate.
typedef void (*tKeyboardCallback)(Uint32 Value);

// ---- Event values -------------------------------------------------------------------
#define KEY_EVENT_KIND_MASK 0xC0000000u
#define KEY_EVENT_KEYSYM 0xC0000000u  // | usage: announces the key of the next value
#define KEY_EVENT_PRESS 0x00000000u   // | character: a fresh press
#define KEY_EVENT_REPEAT 0x80000000u  // | character: reported again while down
#define KEY_EVENT_RELEASE 0x40000000u // the announced key went up
#define KEY_EVENT_VALUE_MASK 0x3FFFFFFFu

// Bit 31 of the usage a driver hands to Keyboard_HandleKey: a release.
#define KEY_RELEASE_FLAG 0x80000000u

// ---- Key symbols: USB HID keyboard/keypad page usages ---------------------------------
enum eUSB_Keysyms {
	KEYSYM_NONE = 0,
	KEYSYM_a = 4, KEYSYM_b, KEYSYM_c, KEYSYM_d, KEYSYM_e, KEYSYM_f, KEYSYM_g,
	KEYSYM_h, KEYSYM_i, KEYSYM_j, KEYSYM_k, KEYSYM_l, KEYSYM_m, KEYSYM_n,
	KEYSYM_o, KEYSYM_p, KEYSYM_q, KEYSYM_r, KEYSYM_s, KEYSYM_t, KEYSYM_u,
	KEYSYM_v, KEYSYM_w, KEYSYM_x, KEYSYM_y, KEYSYM_z, // 29
	KEYSYM_1 = 30, KEYSYM_2, KEYSYM_3, KEYSYM_4, KEYSYM_5,
	KEYSYM_6, KEYSYM_7, KEYSYM_8, KEYSYM_9, KEYSYM_0, // 39
	KEYSYM_RETURN = 40,
	KEYSYM_ESC = 41,
	KEYSYM_BACKSP = 42,
	KEYSYM_TAB = 43,
	KEYSYM_SPACE = 44,
	KEYSYM_MINUS = 45,
	KEYSYM_EQUALS = 46,
	KEYSYM_SQUARE_OPEN = 47,
	KEYSYM_SQUARE_CLOSE = 48,
	KEYSYM_BACKSLASH = 49,
	KEYSYM_HASH_TILDE = 50, // non-US # and ~
	KEYSYM_SEMICOLON = 51,
	KEYSYM_QUOTE = 52,
	KEYSYM_GRAVE_TILDE = 53,
	KEYSYM_COMMA = 54,
	KEYSYM_PERIOD = 55,
	KEYSYM_SLASH = 56,
	KEYSYM_CAPS = 57,
	KEYSYM_F1 = 58, KEYSYM_F2, KEYSYM_F3, KEYSYM_F4, KEYSYM_F5, KEYSYM_F6,
	KEYSYM_F7, KEYSYM_F8, KEYSYM_F9, KEYSYM_F10, KEYSYM_F11, KEYSYM_F12, // 69
	KEYSYM_PRINTSCREEN = 70,
	KEYSYM_SCROLLLOCK = 71,
	KEYSYM_PAUSE = 72,
	KEYSYM_INSERT = 73,
	KEYSYM_HOME = 74,
	KEYSYM_PGUP = 75,
	KEYSYM_DELETE = 76,
	KEYSYM_END = 77,
	KEYSYM_PGDN = 78,
	KEYSYM_RIGHTARROW = 79,
	KEYSYM_LEFTARROW = 80,
	KEYSYM_DOWNARROW = 81,
	KEYSYM_UPARROW = 82,
	KEYSYM_NUMLOCK = 83,
	KEYSYM_KPSLASH = 84,
	KEYSYM_KPSTAR = 85,
	KEYSYM_KPMINUS = 86,
	KEYSYM_KPPLUS = 87,
	KEYSYM_KPENTER = 88,
	KEYSYM_KP1 = 89, KEYSYM_KP2, KEYSYM_KP3, KEYSYM_KP4, KEYSYM_KP5,
	KEYSYM_KP6, KEYSYM_KP7, KEYSYM_KP8, KEYSYM_KP9, KEYSYM_KP0, // 98
	KEYSYM_KPPERIOD = 99,
	KEYSYM_NONUS_BACKSLASH = 100,
	KEYSYM_APPLICATION = 101,
	KEYSYM_POWER = 102,
	KEYSYM_KPEQUALS = 103,
	KEYSYM_F13 = 104, KEYSYM_F14, KEYSYM_F15, KEYSYM_F16, KEYSYM_F17, KEYSYM_F18,
	KEYSYM_F19, KEYSYM_F20, KEYSYM_F21, KEYSYM_F22, KEYSYM_F23, KEYSYM_F24, // 115
	KEYSYM_EXECUTE = 116,
	KEYSYM_HELP = 117,
	KEYSYM_MENU = 118,
	KEYSYM_SELECT = 119,
	KEYSYM_STOP = 120,
	KEYSYM_AGAIN = 121,
	KEYSYM_UNDO = 122,
	KEYSYM_CUT = 123,
	KEYSYM_COPY = 124,
	KEYSYM_PASTE = 125,
	KEYSYM_FIND = 126,
	KEYSYM_MUTE = 127,
	KEYSYM_VOLUMEUP = 128,
	KEYSYM_VOLUMEDOWN = 129,

	KEYSYM_LEFTCTRL = 224,
	KEYSYM_LEFTSHIFT = 225,
	KEYSYM_LEFTALT = 226,
	KEYSYM_LEFTGUI = 227,
	KEYSYM_RIGHTCTRL = 228,
	KEYSYM_RIGHTSHIFT = 229,
	KEYSYM_RIGHTALT = 230,
	KEYSYM_RIGHTGUI = 231,
};

// Usages are one byte on the wire: 0 .. 255.
#define KEYSYM_COUNT 256

KOVRA_EXTERN_C_END
