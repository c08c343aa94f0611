/*
 * Block device helpers: byte ranges onto whole-block transfers.
 *
 * A byte-addressed caller hands a range and two block callbacks; the middle
 * of the range moves with one callback call straight into or out of the
 * caller's buffer, only the partial blocks at the two edges go through a
 * one-block scratch buffer (read-modify-write on the write side).
 */
#pragma once

#include "kovra_types.h"

KOVRA_EXTERN_C_BEGIN

// Reads Count whole blocks from Block into Buffer; returns the blocks read.
typedef Uint (*tDrvUtil_Read_Callback)(Uint64 Block, Uint Count, void *Buffer, void *Argument);
// Writes Count whole blocks from Buffer at Block; returns the blocks written.
typedef Uint (*tDrvUtil_Write_Callback)(Uint64 Block, Uint Count, const void *Buffer, void *Argument);

// Largest block size the helpers accept; larger gives 0.
#define DRVUTIL_MAX_BLOCKSIZE 4096

// Bytes copied into Buffer (short on a failed or short callback).
extern size_t DrvUtil_ReadBlock(Uint64 Start, size_t Length, void *Buffer, tDrvUtil_Read_Callback ReadBlocks,
                                size_t BlockSize, void *Argument);
// Bytes of Buffer written (short on a failed or short callback).
extern size_t DrvUtil_WriteBlock(Uint64 Start, size_t Length, const void *Buffer,
                                 tDrvUtil_Read_Callback ReadBlocks, tDrvUtil_Write_Callback WriteBlocks,
                                 size_t BlockSize, void *Argument);

KOVRA_EXTERN_C_END
