/*
 * Byte ring buffer for one reader and one writer, either of which may run
 * in interrupt context.
 *
 * The lock guards only Start and Length: each side snapshots them under the
 * lock, copies its bytes unlocked, then publishes its change under the lock
 * again. The reader only ever moves Start and shrinks Length, the writer
 * only grows Length, so the bytes one side is copying are never the other
 * side's. Two readers or two writers at once are not supported.
 */
#include <kovra.h>
#include <lib_int.h>

extern "C" tRingBuffer *RingBuffer_Create(size_t Space)
{
	// Positions are taken modulo Space.
	if (Space == 0 || Space > ~(size_t)0 - sizeof(tRingBuffer))
		return nullptr;
	tRingBuffer *ret = (tRingBuffer *)Lib_int_AllocateZero(__FILE__, __LINE__, sizeof(tRingBuffer) + Space);
	if (!ret)
		return nullptr;
	ret->Space = Space;
	return ret;
}

extern "C" void RingBuffer_Free(tRingBuffer *Buffer) { Lib_int_Free(__FILE__, __LINE__, Buffer); }

extern "C" size_t RingBuffer_Write(tRingBuffer *Buffer, const void *Source, size_t Length)
{
	if (!Buffer)
		return 0;
	size_t start, held;
	{
		ShortLockGuard guard(&Buffer->Lock);
		start = Buffer->Start;
		held = Buffer->Length;
	}
	const size_t space = Buffer->Space;
	const size_t count = Length < space - held ? Length : space - held;
	if (count == 0)
		return 0;
	const size_t pos = (start + held) % space;
	const size_t first = count < space - pos ? count : space - pos;
	memcpy(&Buffer->Data[pos], Source, first);
	if (count > first)
		memcpy(&Buffer->Data[0], (const Uint8 *)Source + first, count - first);
	{
		ShortLockGuard guard(&Buffer->Lock);
		Buffer->Length += count;
	}
	return count;
}

extern "C" size_t RingBuffer_Read(void *Dest, tRingBuffer *Buffer, size_t Length)
{
	if (!Buffer)
		return 0;
	size_t start, held;
	{
		ShortLockGuard guard(&Buffer->Lock);
		start = Buffer->Start;
		held = Buffer->Length;
	}
	const size_t space = Buffer->Space;
	const size_t count = Length < held ? Length : held;
	if (count == 0)
		return 0;
	if (start >= space)
		start -= space;
	const size_t first = count < space - start ? count : space - start;
	memcpy(Dest, &Buffer->Data[start], first);
	if (count > first)
		memcpy((Uint8 *)Dest + first, &Buffer->Data[0], count - first);
	{
		ShortLockGuard guard(&Buffer->Lock);
		Buffer->Start += count;
		if (Buffer->Start >= space)
			Buffer->Start -= space;
		Buffer->Length -= count;
	}
	return count;
}
