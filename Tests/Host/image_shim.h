/*
 * Host fakes for the disk file-system driver tests (image_shim.cpp): the device the
 * driver opens is a host image file, read and written with pread/pwrite
 * behind VFS_Open, VFS_ReadAt, VFS_WriteAt and VFS_Close.
 *
 * Only plain types: tests include this after host_rename.h.
 */
#pragma once

#include "kovra_types.h"

struct sVFS_Driver;

// Forgets the counters and the injected faults.
void ImageShim_Reset();
// Transfers after the next N succeed fail (N < 0: never).
void ImageShim_FailWritesAfter(int N);
void ImageShim_FailReadsAfter(int N);
// Accesses that reached past the end of the image file they were made on.
int ImageShim_OutOfRange();
long ImageShim_Reads();
long ImageShim_Writes();
int ImageShim_OpenHandles();
// The driver record the module registered, or NULL.
struct sVFS_Driver *ImageShim_Driver();
// A kernel handle on an image, as the mount code's autodetection opens one.
int ImageShim_Open(const char *Path);
void ImageShim_Close(int FD);
