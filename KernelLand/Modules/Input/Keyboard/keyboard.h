/*
 * Keyboard layer, driver side: keyboard drivers (PS/2, USB HID) create one
 * instance each and report every press and release as a USB HID usage
 * (eUSB_Keysyms, bit 31 set for a release). The layer translates it with
 * the keymap and hands it to the consumer registered on /Devices/Keyboard.
 */
#pragma once

#include <kovra.h>
#include <api_drv_keyboard.h>

KOVRA_EXTERN_C_BEGIN

typedef struct sKeyboard tKeyboard;

// MaxSym: the usages the driver reports lie below it. Every instance's key
// states cover all KEYSYM_COUNT usages whatever MaxSym says (USB passes 0).
// NULL when out of memory. Thread context only (allocates).
extern tKeyboard *Keyboard_CreateInstance(int MaxSym, const char *Name);
extern void Keyboard_RemoveInstance(tKeyboard *Instance);
// One press (bit 31 clear) or release (bit 31 set). Safe in an interrupt.
extern void Keyboard_HandleKey(tKeyboard *Source, Uint32 HIDKeySym);

KOVRA_EXTERN_C_END
