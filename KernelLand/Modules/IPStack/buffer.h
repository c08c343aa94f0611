/*
 * Packet buffers: a frame as a stack of layers, each pointing at memory its
 * appender owns. Layer k's Pre part goes before everything appended before
 * it, its Post part after, so the wire order is Pre(n-1) .. Pre(0), then
 * Post(0) .. Post(n-1). The buffer never copies or frees layer memory; each
 * layer's callback gives it back when the buffer is cleared.
 *
 * lBufferLock is held by a DMA driver from queueing until the card has read
 * the frame; the clear takes it, so destroying a sent buffer waits for the
 * hardware.
 */
#pragma once

#include <kovra.h>
#include <mutex.h>

KOVRA_EXTERN_C_BEGIN

typedef void (*tIPStackBufferCb)(void *Arg, size_t PreLength, size_t PostLength, const void *Data);

typedef struct sIPStackBuffer {
	int MaxSubBufffers; // capacity, fixed at creation
	int nSubBuffers;
	size_t TotalLength; // every layer's Pre + Post
	tMutex lBufferLock;
	struct _subbuffer {
		const void *Data;
		size_t PreLength;
		size_t PostLength;
		tIPStackBufferCb Cb;
		void *CbArg;
	} SubBuffers[];
} tIPStackBuffer;

extern tIPStackBuffer *IPStack_Buffer_CreateBuffer(int MaxSubBuffers);
// Fails (and logs) when the layer array is full; the buffer is unchanged.
// Returns 0 when the layer was added, -1 otherwise.
extern int IPStack_Buffer_AppendSubBuffer(tIPStackBuffer *Buffer, size_t HeaderLen, size_t FooterLen,
                                          const void *Data, tIPStackBufferCb Cb, void *Arg);
extern size_t IPStack_Buffer_GetLength(tIPStackBuffer *Buffer);
extern size_t IPStack_Buffer_GetData(tIPStackBuffer *Buffer, void *Dest, size_t MaxBytes);
extern void *IPStack_Buffer_CompactBuffer(tIPStackBuffer *Buffer, size_t *Length);
// Start with Index -1; returns the index for the next call, -1 at the end.
extern int IPStack_Buffer_GetBuffer(tIPStackBuffer *Buffer, int Index, size_t *Length, const void **DataPtr);
extern void IPStack_Buffer_LockBuffer(tIPStackBuffer *Buffer);
extern void IPStack_Buffer_UnlockBuffer(tIPStackBuffer *Buffer);
extern void IPStack_Buffer_ClearBuffer(tIPStackBuffer *Buffer);
extern void IPStack_Buffer_DestroyBuffer(tIPStackBuffer *Buffer);

KOVRA_EXTERN_C_END
