/*
 * The built-in device modules of the VFS: the byte sources under /Devices
 * (null, zero, one, frandom), the information tree /Devices/system, FIFOs,
 * IPC datagram pipes and shared memory. Each Install registers its device
 * and returns 0; Arguments are the module's boot arguments (unused).
 */
#pragma once

#include "kovra_types.h"

KOVRA_EXTERN_C_BEGIN

extern int CoreDevs_Install(char **Arguments);
extern int SysFS_Install(char **Arguments);
extern int FIFO_Install(char **Arguments);
extern int IPCPipe_Install(char **Arguments);
extern int SHM_Install(char **Arguments);
extern int SHM_Uninstall(void);

KOVRA_EXTERN_C_END
