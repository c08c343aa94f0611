/*
 * Mouse layer, driver side: pointing-device drivers (PS/2, USB HID)
 * register a source and report button states and axis movements; every
 * source feeds the one pointer file /Devices/Mouse/system.
 */
#pragma once

#include <kovra.h>
#include <api_drv_joystick.h>

KOVRA_EXTERN_C_BEGIN

typedef struct sMouse tMouse;

// At most 4 axes and 6 buttons are kept (more are cut). The name is not
// kept. NULL when out of memory. Thread context only (allocates).
extern tMouse *Mouse_Register(const char *Name, int NumButtons, int NumAxies);
extern void Mouse_RemoveInstance(tMouse *Handle);
// ButtonState bit i: button i down. AxisDeltas holds the source's NumAxies
// movements. Safe in an interrupt.
extern void Mouse_HandleEvent(tMouse *Handle, Uint32 ButtonState, const int *AxisDeltas);

KOVRA_EXTERN_C_END
