/*
 * ISA DMA (8237) interface for drivers of ISA devices.
 *
 * Channels 0 to 3 (the 8-bit controller) each own a fixed 9216-byte
 * buffer in the first 64 KiB of physical memory. A driver programs a
 * transfer with DMA_SetChannel and moves data in or out of the channel's
 * buffer with DMA_WriteData and DMA_ReadData. Channels stay masked until
 * a driver programs them, so no device moves data nobody asked for;
 * channel 4 (the cascade) is never touched, and channels 5 to 7 (16-bit,
 * counting words, with buffers the frame allocator owns) are refused.
 */
#pragma once

#include <kovra_types.h>

KOVRA_EXTERN_C_BEGIN

#define DMA_BUFFER_SIZE 9216

extern int DMA_Install(char **Arguments);
// 0, -1 for a channel other than 0 to 3, -2 for a length below 1.
extern int DMA_SetChannel(int Channel, int length, int read);
// 0, -1 for a channel other than 0 to 3 (or no buffer), -2 for a count
// below 0 or above the buffer.
extern int DMA_ReadData(int channel, int count, void *buffer);
extern int DMA_WriteData(int channel, int count, const void *buffer);

KOVRA_EXTERN_C_END
