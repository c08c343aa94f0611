/*
 * PS/2 keyboard and mouse: the 8042 controller module and the two byte
 * decoders behind it. The decoders are plain state machines fed one byte
 * per interrupt (IRQ 1 keyboard, IRQ 12 mouse); the controller code and the
 * never-started PL050 front end only move bytes to them.
 */
#pragma once

#include <kovra.h>
#include "Input/Keyboard/keyboard.h"
#include "Input/Mouse/mouse.h"

KOVRA_EXTERN_C_BEGIN

// ---- Scan code set 1 -> USB HID usage tables ------------------------------------------
// Indexed by the code without its release bit; 0 unknown, (Uint32)-1 ignored.
extern const Uint32 gp101_to_HID_1[128]; // plain codes
extern const Uint32 gp101_to_HID_2[128]; // after 0xE0
extern const Uint32 gp101_to_HID_3[128]; // after 0xE1
extern const Uint32 *const gp101_to_HID[3];

// ---- Keyboard (IRQ 1 context) ---------------------------------------------------------
extern tKeyboard *gPS2Kb_Info;
extern int giPS2Kb_Layer; // 0, 1 after 0xE0, 2 after 0xE1
extern int gbPS2Kb_KeyUp;
extern int KB_Install(char **Arguments);
extern void KB_HandleScancode(Uint32 scancode);
extern void KB_UpdateLEDs(void);

// ---- Mouse (IRQ 12 context) -------------------------------------------------------------
extern tMouse *gpPS2Mouse_Handle;
extern Uint8 gaPS2Mouse_Bytes[4];
extern int giPS2Mouse_Cycle;
extern int giPS2Mouse_Sensitivity;
extern void (*gpPS2Mouse_EnableFcn)(void);
extern int PS2Mouse_Install(char **Arguments);
extern void PS2Mouse_HandleInterrupt(Uint32 InputByte);

// ---- 8042 controller ------------------------------------------------------------------------
extern int PS2_Install(char **Arguments);
extern int KBC8042_Init(void);
extern void KBC8042_EnableMouse(void);
extern void KBC8042_SetLEDs(Uint32 leds);
extern void KBC8042_KeyboardHandler(int IRQ, void *Ptr);
extern void KBC8042_MouseHandler(int IRQ, void *Ptr);

// ---- PL050 front end (nothing starts it) -----------------------------------------------------
extern int PL050_Init(Uint32 KeyboardBase, Uint8 KeyboardIRQ, Uint32 MouseBase, Uint8 MouseIRQ);
extern void PL050_KeyboardHandler(int IRQ, void *Ptr);
extern void PL050_MouseHandler(int IRQ, void *Ptr);
extern void PL050_SetLEDs(Uint32 leds);
extern void PL050_EnableMouse(void);

KOVRA_EXTERN_C_END
