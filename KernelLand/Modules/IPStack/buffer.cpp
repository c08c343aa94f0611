/*
 * Packet buffers (see buffer.h for the layer order).
 *
 * A buffer is built by one thread, the sender or the receiving driver, and
 * handed down the stack; nothing here locks except the clear, which takes
 * lBufferLock so that a DMA driver still holding the buffer finishes first.
 * The walk helpers never look past layer nSubBuffers-1.
 */
#include "IPStack/buffer.h"

extern "C" {

// The header and the layer array share one zeroed block, so both counts start at 0 and the mutex
// begins as all zero bytes. A negative capacity becomes 0, which gives a buffer that refuses every
// append.
tIPStackBuffer *IPStack_Buffer_CreateBuffer(int MaxSubBuffers)
{
	if (MaxSubBuffers < 0)
		MaxSubBuffers = 0;
	const size_t size =
	    sizeof(tIPStackBuffer) + (size_t)MaxSubBuffers * sizeof(tIPStackBuffer::_subbuffer);
	tIPStackBuffer *ret = (tIPStackBuffer *)calloc(1, size);
	if (!ret) {
		Warning("%s:%i - %s: Assertion 'ret' failed", __FILE__, __LINE__, __func__);
		return NULL;
	}
	ret->MaxSubBufffers = MaxSubBuffers;
	return ret;
}

// Gives each layer back through its callback, in append order and with the lock held. The capacity
// is left alone, so the buffer can be filled again afterwards.
void IPStack_Buffer_ClearBuffer(tIPStackBuffer *Buffer)
{
	ASSERT(Buffer);
	MutexGuard guard(&Buffer->lBufferLock);
	for (int i = 0; i < Buffer->nSubBuffers; i++) {
		auto &sb = Buffer->SubBuffers[i];
		if (sb.Cb)
			sb.Cb(sb.CbArg, sb.PreLength, sb.PostLength, sb.Data);
	}
	Buffer->nSubBuffers = 0;
	Buffer->TotalLength = 0;
}

// The clear has let go of the lock by the time the block is freed. Nobody else may still hold the
// pointer, since the lock lives inside that block.
void IPStack_Buffer_DestroyBuffer(tIPStackBuffer *Buffer)
{
	ASSERT(Buffer);
	IPStack_Buffer_ClearBuffer(Buffer);
	Buffer->MaxSubBufffers = 0;
	free(Buffer);
}

// Only the pointer is stored, so Data must stay valid until the clear. Header and footer share one
// block, with the footer at Data + HeaderLen. When the append fails, Cb is not called and the
// caller still owns Data.
int IPStack_Buffer_AppendSubBuffer(tIPStackBuffer *Buffer, size_t HeaderLen, size_t FooterLen,
                                   const void *Data, tIPStackBufferCb Cb, void *Arg)
{
	ASSERT(Buffer);
	if (Buffer->nSubBuffers >= Buffer->MaxSubBufffers) {
		Log_Error("IPStack", "Buffer %p only had %i sub-buffers allocated, which was not enough",
		          Buffer, Buffer->MaxSubBufffers);
		return -1;
	}
	auto &sb = Buffer->SubBuffers[Buffer->nSubBuffers++];
	sb.Data = Data;
	sb.PreLength = HeaderLen;
	sb.PostLength = FooterLen;
	sb.Cb = Cb;
	sb.CbArg = Arg;
	Buffer->TotalLength += HeaderLen + FooterLen;
	return 0;
}

size_t IPStack_Buffer_GetLength(tIPStackBuffer *Buffer)
{
	ASSERT(Buffer);
	return Buffer->TotalLength;
}

// Flattens the frame into Dest and returns the bytes copied. With Pre parts of 100, 20 and 14
// appended in that order and a Post of 4 on the last, the copy is 14, 20, 100, 4. With MaxBytes 30
// it stops after 14 + 16.
size_t IPStack_Buffer_GetData(tIPStackBuffer *Buffer, void *Dest, size_t MaxBytes)
{
	ASSERT(Buffer);
	Uint8 *dest = (Uint8 *)Dest;
	size_t rem = MaxBytes;
	if (MaxBytes == 0 || Buffer->nSubBuffers == 0)
		return 0;
	for (int i = Buffer->nSubBuffers - 1; i >= 0; i--) {
		const auto &sb = Buffer->SubBuffers[i];
		const size_t len = sb.PreLength < rem ? sb.PreLength : rem;
		// An empty Pre part may have a NULL Data, so it skips the check. A bad pointer returns 0
		// even if outer layers have already been written to Dest.
		if (len && !CheckMem(sb.Data, (int)len)) {
			Log_Error("IPStack", "Buffer pre %i invalid (%p+0x%x)", i, sb.Data, (Uint)len);
			return 0;
		}
		memcpy(dest, sb.Data, len);
		dest += len;
		rem -= len;
		if (rem == 0)
			return MaxBytes;
	}
	for (int i = 0; i < Buffer->nSubBuffers; i++) {
		if (rem == 0)
			return MaxBytes;
		const auto &sb = Buffer->SubBuffers[i];
		if (!sb.PostLength)
			continue;
		const size_t len = sb.PostLength < rem ? sb.PostLength : rem;
		const void *ptr = (const Uint8 *)sb.Data + sb.PreLength;
		if (!CheckMem(ptr, (int)len))
			Panic("%s:%i - %s: Assertion '%s' failed", __FILE__, __LINE__, __func__,
			      "CheckMem(ptr, len)");
		memcpy(dest, ptr, len);
		dest += len;
		rem -= len;
	}
	return MaxBytes - rem;
}

void *IPStack_Buffer_CompactBuffer(tIPStackBuffer *Buffer, size_t *Length)
{
	ASSERT(Buffer);
	// At least one byte is requested, so NULL means out of memory and not an empty buffer. The
	// caller frees the block.
	void *ret = malloc(Buffer->TotalLength ? Buffer->TotalLength : 1);
	if (!ret) {
		*Length = 0;
		return NULL;
	}
	*Length = Buffer->TotalLength;
	IPStack_Buffer_GetData(Buffer, ret, Buffer->TotalLength);
	return ret;
}

// With two layers, calls with -1, 1, 2 and 3 give Pre(1), Pre(0), Post(0) and Post(1) and return
// 1, 2, 3 and 4; the call with 4 returns -1. If Post(0) is empty, the call with 2 goes straight to
// Post(1) and returns 4.
int IPStack_Buffer_GetBuffer(tIPStackBuffer *Buffer, int Index, size_t *Length, const void **DataPtr)
{
	ASSERT(Buffer);
	const int n = Buffer->nSubBuffers;
	if (Index < 0)
		Index = 0;
	// Pre parts: index i names layer n-1-i, empty ones included.
	if (Index < n) {
		const auto &sb = Buffer->SubBuffers[n - 1 - Index];
		if (Length)
			*Length = sb.PreLength;
		if (DataPtr)
			*DataPtr = sb.Data;
		return Index + 1;
	}
	// Post parts: layer k comes back with index n + k + 1; empty ones are skipped.
	for (int k = Index - n; k < n; k++) {
		const auto &sb = Buffer->SubBuffers[k];
		if (!sb.PostLength)
			continue;
		if (Length)
			*Length = sb.PostLength;
		if (DataPtr)
			*DataPtr = (const Uint8 *)sb.Data + sb.PreLength;
		return n + k + 1;
	}
	return -1;
}

// The lock outlives this function and is released in IPStack_Buffer_UnlockBuffer, which a
// per-function lock analysis cannot follow.
void IPStack_Buffer_LockBuffer(tIPStackBuffer *Buffer) NO_THREAD_SAFETY_ANALYSIS
{
	ASSERT(Buffer);
	Mutex_Acquire(&Buffer->lBufferLock);
}

void IPStack_Buffer_UnlockBuffer(tIPStackBuffer *Buffer) NO_THREAD_SAFETY_ANALYSIS
{
	ASSERT(Buffer);
	Mutex_Release(&Buffer->lBufferLock);
}

} // extern "C"
