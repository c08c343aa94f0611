/*
 * Kovra device file system: drivers register one tDevFS_Driver per device;
 * its embedded RootNode is what a lookup of the name under /Devices returns.
 * The record belongs to the device driver and must outlive its registration.
 */
#pragma once

#include <vfs.h>

KOVRA_EXTERN_C_BEGIN

typedef struct sDevFS_Driver {
	struct sDevFS_Driver *Next; // written by DevFS_AddDevice
	const char *Name;           // entry name under /Devices
	tVFS_Node RootNode;
} tDevFS_Driver;

// A new device identifier, or -1 (record or name registered already).
extern int DevFS_AddDevice(tDevFS_Driver *Device);
extern void DevFS_DelDevice(tDevFS_Driver *Device);

KOVRA_EXTERN_C_END
