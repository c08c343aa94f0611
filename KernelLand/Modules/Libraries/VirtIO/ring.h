/*
 * Split-virtqueue arithmetic of the legacy (0.9.5) transport, as pure
 * functions the host tests reach.
 *
 * Layout of a queue of N entries in one physically contiguous block:
 * descriptors (16 bytes each) at 0, the available ring (2N + 6 bytes)
 * right after them, and the used ring (8N + 6 bytes) at the next 4096-byte
 * boundary. Indices run freely modulo 2^16; slots are taken modulo N, which
 * is why N must be a power of two (65536 % N == 0 keeps the two in step).
 *
 * Everything the device writes (the used index, each used entry's head and
 * length) is outside input: UsedCount and CheckUsedEntry decide whether it
 * may be believed before the driver acts on it.
 */
#pragma once

#include "kovra_types.h"

namespace virtio
{

constexpr Uint32 kPage = 4096;
constexpr Uint32 kMaxQueueSize = 32768;

constexpr bool ValidQueueSize(Uint32 N)
{
	return N != 0 && N <= kMaxQueueSize && (N & (N - 1)) == 0;
}

constexpr Uint32 RoundUpPage(Uint32 Bytes)
{
	return (Bytes + kPage - 1) & ~(kPage - 1);
}

constexpr Uint32 AvailOffset(Uint32 N)
{
	return 16 * N;
}
constexpr Uint32 UsedOffset(Uint32 N)
{
	return RoundUpPage(18 * N + 6);
}
// Whole pages of the queue block.
constexpr Uint32 QueuePages(Uint32 N)
{
	return RoundUpPage(UsedOffset(N) + 8 * N + 6) / kPage;
}

// How many descriptors a buffer of Length bytes at PageOffset needs: 1, 2
// when it crosses one page boundary, 0 when it would span three pages
// (refused) or is empty.
constexpr int Pieces(Uint32 PageOffset, Uint32 Length)
{
	if (Length == 0)
		return 0;
	if (PageOffset + Length <= kPage)
		return 1;
	if (PageOffset + Length <= 2 * kPage)
		return 2;
	return 0;
}

// Used entries the device reports past LastSeen, or -1 when it claims more
// than the Outstanding chains it holds.
constexpr int UsedCount(Uint16 DeviceIdx, Uint16 LastSeen, Uint32 Outstanding)
{
	const Uint32 n = (Uint16)(DeviceIdx - LastSeen);
	return n > Outstanding ? -1 : (int)n;
}

enum class UsedVerdict { Ok, HeadOutOfRange, NotInFlight, TooLong };

// A used entry names the head of a chain the driver posted and that is still
// with the device, and reports at most the bytes the chain offers.
constexpr UsedVerdict CheckUsedEntry(Uint32 Head, Uint32 Length, Uint32 N, bool HeadInFlight,
                                     Uint32 PostedLength)
{
	if (Head >= N)
		return UsedVerdict::HeadOutOfRange;
	if (!HeadInFlight)
		return UsedVerdict::NotInFlight;
	if (Length > PostedLength)
		return UsedVerdict::TooLong;
	return UsedVerdict::Ok;
}

} // namespace virtio
