/*
 * Host fakes for the FAT driver tests (fat_shim.cpp): the device the
 * driver opens is a host image file, read and written with pread/pwrite
 * behind VFS_Open, VFS_ReadAt, VFS_WriteAt and VFS_Close.
 *
 * Only plain types: tests include this after host_rename.h.
 */
#pragma once

#include "kovra_types.h"

struct sVFS_Driver;

// Forgets the counters and the injected faults.
void FatShim_Reset();
// Transfers after the next N succeed fail (N < 0: never).
void FatShim_FailWritesAfter(int N);
void FatShim_FailReadsAfter(int N);
// Accesses that reached past the end of the image file they were made on.
int FatShim_OutOfRange();
long FatShim_Reads();
long FatShim_Writes();
int FatShim_OpenHandles();
// The driver record the module registered, or NULL.
struct sVFS_Driver *FatShim_Driver();
// A kernel handle on an image, as the mount code's autodetection opens one.
int FatShim_Open(const char *Path);
void FatShim_Close(int FD);
