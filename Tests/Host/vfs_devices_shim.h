/*
 * Host fakes for the device tests (vfs_devices_shim.cpp): a small pool of
 * page-sized "frames" behind the frame allocator, temporary mappings and
 * MM_Map, with counters and failure injection. All are weak, so the real
 * services win wherever they are linked in.
 */
#pragma once

#include "kovra_types.h"

// Frees the whole pool (every frame reads 0xEE) and clears the counters.
void DevShim_Reset();
// The next frame allocations that succeed (-1: no limit).
void DevShim_SetFrameBudget(int Frames);
// Frames handed out since the reset.
int DevShim_FramesAllocated();
// The reference count of a frame of the pool.
int DevShim_RefCount(tPAddr Frame);
// The frame MM_Map put at VAddr, 0 for none.
tPAddr DevShim_MappedAt(const void *VAddr);
// Forgets every mapping MM_Map made (no reference changes).
void DevShim_ClearMappings();
// MM_Map fails from its Nth call on (counted from 1; 0: never).
void DevShim_FailMapFrom(int N);
