/*
 * Pure decisions of the ISA DMA driver: the port writes that program a
 * transfer on one channel of the 8-bit controller, and which requests are
 * refused. Kept free of port I/O so they can be checked on their own.
 */
#pragma once

#include <kovra_types.h>

namespace isadma
{

constexpr int kChannels = 8;
constexpr int kBufferSize = 9216;
constexpr Uint32 kBufferBase = 0x500;

constexpr Uint8 kCountPort[kChannels] = {0x01, 0x03, 0x05, 0x07, 0xC2, 0xC6, 0xCA, 0xCE};
constexpr Uint8 kAddrPort[kChannels] = {0x00, 0x02, 0x04, 0x06, 0xC0, 0xC4, 0xC8, 0xCC};
constexpr Uint8 kPagePort[kChannels] = {0x87, 0x83, 0x81, 0x82, 0x8F, 0x8B, 0x89, 0x8A};
constexpr Uint8 kClearPort[kChannels] = {0x0C, 0x0C, 0x0C, 0x0C, 0xD8, 0xD8, 0xD8, 0xD8};
constexpr Uint8 kModePort[kChannels] = {0x0B, 0x0B, 0x0B, 0x0B, 0xD6, 0xD6, 0xD6, 0xD6};
constexpr Uint8 kMaskPort[kChannels] = {0x0A, 0x0A, 0x0A, 0x0A, 0xD4, 0xD4, 0xD4, 0xD4};

constexpr Uint8 kModeToMemory = 0x44;   // single, increment, device to memory
constexpr Uint8 kModeFromMemory = 0x48; // single, increment, memory to device

// Only the 8-bit controller's channels carry transfers here.
constexpr bool UsableChannel(int Channel)
{
	return Channel >= 0 && Channel <= 3;
}

constexpr Uint32 BufferPhys(int Channel)
{
	return kBufferBase + (Uint32)Channel * kBufferSize;
}

struct PortWrite {
	Uint16 Port;
	Uint8 Value;
};

struct Program {
	int Result; // 0, -1 bad channel, -2 bad length
	int Count;
	PortWrite W[9];
};

// The writes of one transfer: mask, reset the flip-flop, mode, address
// (low, high), page, count - 1 (low, high; at most one buffer), unmask.
constexpr Program PlanTransfer(int Channel, int Length, bool bToMemory)
{
	Program p{};
	if (!UsableChannel(Channel)) {
		p.Result = -1;
		return p;
	}
	if (Length < 1) {
		p.Result = -2;
		return p;
	}
	const int c = Channel;
	const Uint32 addr = BufferPhys(c);
	const Uint32 count = (Uint32)(Length > kBufferSize ? kBufferSize : Length) - 1;
	const PortWrite w[9] = {
	    {kMaskPort[c], (Uint8)(0x04 | c)},
	    {kClearPort[c], 0xFF},
	    {kModePort[c], (Uint8)((bToMemory ? kModeToMemory : kModeFromMemory) | c)},
	    {kAddrPort[c], (Uint8)addr},
	    {kAddrPort[c], (Uint8)(addr >> 8)},
	    {kPagePort[c], (Uint8)(addr >> 16)},
	    {kCountPort[c], (Uint8)count},
	    {kCountPort[c], (Uint8)(count >> 8)},
	    {kMaskPort[c], (Uint8)c},
	};
	for (int i = 0; i < 9; i++)
		p.W[i] = w[i];
	p.Count = 9;
	return p;
}

// Whether a copy of Count bytes in or out of Channel's buffer is allowed:
// 0, -1 for the channel, -2 for the count.
constexpr int CheckCopy(int Channel, int Count)
{
	if (!UsableChannel(Channel))
		return -1;
	if (Count < 0 || Count > kBufferSize)
		return -2;
	return 0;
}

} // namespace isadma
