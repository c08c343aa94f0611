/*
 * Host fakes for the block-layer tests (storage_shim.cpp): frames of the
 * frame allocator are host pages (physical address = host address, the
 * host build is 32-bit), temporary mappings are the frames themselves, and
 * mutexes catch a second acquisition by the one host thread.
 */
#pragma once

#include "kovra_types.h"

// Frames allocated and not yet dereferenced.
int StorageShim_FramesInUse();
// Temporary mappings made and not yet freed.
int StorageShim_TempMapsInUse();
// The next Count frame allocations fail.
void StorageShim_FailFrames(int Count);
