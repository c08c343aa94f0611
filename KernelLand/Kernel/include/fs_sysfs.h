/*
 * Kovra system information files under /Devices/system. Publishers keep
 * their data alive: the files point at it, nothing is copied.
 */
#pragma once

#include <vfs.h>

KOVRA_EXTERN_C_BEGIN

// Path is relative to /Devices/system. The new identifier; 0 when the name
// is taken; -1 when memory runs out.
extern int SysFS_RegisterFile(const char *Path, const char *Data, int Length);
// 1, or 0 when there is no such file.
extern int SysFS_UpdateFile(int ID, const char *Data, int Length);
extern int SysFS_RemoveFile(int ID);

KOVRA_EXTERN_C_END
