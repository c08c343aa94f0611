/*
 * Volume manager interface for disk drivers.
 *
 * A driver registers each disk once with LVM_AddVolume, giving a static
 * record of block operations and its own device pointer; the disk then
 * appears as /Devices/LVM/<Name>/ROOT (whole disk, read only) and
 * /Devices/LVM/<Name>/<n> (partitions, from 0). The driver's Read and Write
 * may be called from any thread and must serialise their own hardware.
 */
#pragma once

#include "kovra_types.h"

KOVRA_EXTERN_C_BEGIN

typedef struct sLVM_VolType {
	const char *Name; // "ATA", "AHCI", "USB-MSC-SCSI"
	// Count blocks from Block into Buffer; the blocks read.
	int (*Read)(void *Ptr, Uint64 Block, size_t Count, void *Buffer);
	// Count blocks from Buffer at Block; the blocks written.
	int (*Write)(void *Ptr, Uint64 Block, size_t Count, const void *Buffer);
	void (*Cleanup)(void *Ptr); // may be NULL
} tLVM_VolType;

// Block sizes accepted at registration (bytes).
#define LVM_MIN_BLOCKSIZE 512
#define LVM_MAX_BLOCKSIZE 4096

// The new volume (opaque to drivers), or NULL (logged) when the block size
// or count is unusable, memory runs out or block 0 cannot be read.
extern void *LVM_AddVolume(const tLVM_VolType *Type, const char *Name, void *Ptr, size_t BlockSize,
                           size_t BlockCount);

KOVRA_EXTERN_C_END
