/*
 * The ioctls every device file answers, and the device classes that
 * DRV_IOCTL_TYPE reports. Class ioctls start at 4; numbers from
 * DRV_IOCTL_USERMIN on are the driver's own.
 */
#pragma once

enum eDrv_Common {
	DRV_IOCTL_TYPE = 0,    // an eDrv_Types value
	DRV_IOCTL_IDENT = 1,   // char[32] identifier (ModUtil_SetIdent)
	DRV_IOCTL_VERSION = 2, // major << 8 | minor
	DRV_IOCTL_LOOKUP = 3,  // ioctl name -> number (ModUtil_LookupString)
	NUM_DRV_IOCTLS = 4,
};

#define DRV_IOCTL_USERMIN 4096

enum eDrv_Types {
	DRV_TYPE_NULL = 0,
	DRV_TYPE_MISC = 1,
	DRV_TYPE_TERMINAL = 2,
	DRV_TYPE_VIDEO = 3,
	DRV_TYPE_SOUND = 4,
	DRV_TYPE_DISK = 5,
	DRV_TYPE_KEYBOARD = 6,
	DRV_TYPE_MOUSE = 7,
	DRV_TYPE_JOYSTICK = 8,
	DRV_TYPE_NETWORK = 9,
};

// The first four names of every DRV_IOCTL_LOOKUP table.
#define DRV_IOCTLNAMES "type", "ident", "version", "lookup"
