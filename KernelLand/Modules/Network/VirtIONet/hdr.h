/*
 * VirtIO network packet header and the checks on what the device reports
 * for a received packet, as pure functions the host tests reach.
 */
#pragma once

#include "kovra_types.h"

namespace virtionet
{

constexpr Uint32 kFeatMAC = 0x20;
constexpr Uint32 kFeatMrgRxBuf = 0x8000;
constexpr Uint32 kRxBuffers = 4;
constexpr Uint32 kRxBufferSize = 4096;

// 12 bytes with mergeable receive buffers (NumBuffers at 10), else 10.
constexpr Uint32 HeaderSize(Uint32 Features)
{
	return (Features & kFeatMrgRxBuf) ? 12 : 10;
}

// The number of device buffers a packet spans, from its first buffer, or
// 0 when the packet must be dropped: no payload past the header, a buffer
// longer than posted, or more buffers than were ever posted.
constexpr Uint32 PacketBuffers(Uint32 Features, const Uint8 *First, Uint32 Length)
{
	const Uint32 hdr = HeaderSize(Features);
	if (Length <= hdr || Length > kRxBufferSize)
		return 0;
	if (!(Features & kFeatMrgRxBuf))
		return 1;
	const Uint32 n = First[10] | (Uint32)First[11] << 8;
	return n >= 1 && n <= kRxBuffers ? n : 0;
}

} // namespace virtionet
