/*
 * Pointer device contract (/Devices/Mouse/system): the joystick-file image
 * a read returns and the ioctls. Little-endian, no padding.
 *
 * File: tJoystick_FileHeader, NAxies tJoystick_Axis records, then NButtons
 * bytes (255 down, 0 up).
 */
#pragma once

#include "kovra_types.h"
#include <api_drv_common.h>

KOVRA_EXTERN_C_BEGIN

enum eTplJoystick_IOCtl {
	JOY_IOCTL_SETCALLBACK = 4,          // not supported: -1
	JOY_IOCTL_SETCALLBACKARG = 5,       // not supported: -1
	JOY_IOCTL_GETSETAXISLIMIT = 6,      // tJoystick_NumValue *: Value -1 reads
	JOY_IOCTL_GETSETAXISPOSITION = 7,   // tJoystick_NumValue *: Value -1 reads
	JOY_IOCTL_GETSETAXISFLAGS = 8,      // not supported: -1
	JOY_IOCTL_GETSETBUTTONFLAGS = 9,    // not supported: -1
};

// Names for DRV_IOCTL_LOOKUP, after DRV_IOCTLNAMES.
#define DRV_JOY_IOCTLNAMES                                                                         \
	"set_callback", "set_callback_arg", "getset_axis_limit", "getset_axis_position",           \
		"getset_axis_flags", "getset_button_flags"

// Argument of the axis ioctls.
typedef struct sJoystick_NumValue {
	int Num;
	int Value;
} tJoystick_NumValue;

typedef struct sJoystick_FileHeader {
	Uint16 NAxies;
	Uint16 NButtons;
} tJoystick_FileHeader;

typedef struct sJoystick_Axis {
	Sint16 MinValue;
	Sint16 MaxValue;
	Sint16 CurValue;  // the latest movement, summed over every source
	Uint16 CursorPos; // 0 .. the axis limit
} tJoystick_Axis;

#ifdef __cplusplus
static_assert(sizeof(tJoystick_FileHeader) == 4 && sizeof(tJoystick_Axis) == 8);
#endif

KOVRA_EXTERN_C_END
