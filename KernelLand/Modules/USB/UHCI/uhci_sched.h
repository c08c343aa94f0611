/*
 * Pure parts of the UHCI driver: transfer-descriptor words, the byte count
 * a completed descriptor reports, and where an interrupt poll goes in the
 * tree of 127 interrupt queue heads (64 of 256 ms, 32 of 128 ms, ... one
 * of 4 ms; index k of one group links to k / 2 of the next shorter one).
 */
#pragma once

#include <kovra_types.h>

namespace uhci
{

constexpr Uint32 kLinkTerminate = 1, kLinkQH = 2, kLinkDepth = 4;
constexpr Uint32 kCtlActive = 1u << 23, kCtlIOC = 1u << 24, kCtlLowSpeed = 1u << 26, kCtlSPD = 1u << 29;
constexpr Uint32 kCtlErrors3 = 3u << 27;
constexpr Uint32 kStatusStall = 1u << 22, kStatusErrorMask = 0x7E0000; // stall..bitstuff, not NAK
constexpr Uint8 kPidSetup = 0x2D, kPidIn = 0x69, kPidOut = 0xE1;
constexpr int kNumIntQHs = 127;

// Control word of a fresh descriptor.
constexpr Uint32 TDControl(bool LowSpeed, bool ShortPacketDetect, bool IOC)
{
	return kCtlActive | kCtlErrors3 | (LowSpeed ? kCtlLowSpeed : 0) | (ShortPacketDetect ? kCtlSPD : 0) |
	       (IOC ? kCtlIOC : 0) | 0x7FF;
}

// Token word: Length 0 is encoded 0x7FF (n - 1 in 11 bits).
constexpr Uint32 TDToken(Uint8 Pid, int Address, int Endpoint, int Toggle, Uint32 Length)
{
	return Pid | (Uint32)(Address & 0x7F) << 8 | (Uint32)(Endpoint & 0xF) << 15 |
	       (Uint32)(Toggle & 1) << 19 | ((Length - 1) & 0x7FF) << 21;
}

// Bytes a completed descriptor moved: the actual-length field plus one,
// modulo 2048 (0x7FF means none), never more than was asked.
constexpr Uint32 TDActualLength(Uint32 Control, Uint32 Requested)
{
	const Uint32 n = ((Control & 0x7FF) + 1) & 0x7FF;
	return n < Requested ? n : Requested;
}

// Five-bit reversal: spreads 32 queue heads evenly over 32 frames.
constexpr int Rev5(int v)
{
	int r = 0;
	for (int i = 0; i < 5; i++)
		r |= ((v >> i) & 1) << (4 - i);
	return r;
}

// The 256 ms queue head frame f (a multiple of 4) enters; other frames
// enter the control queue head directly.
constexpr int FrameQH(int Frame)
{
	const int j = (Frame / 4) % 64;
	return Rev5(j % 32) * 2 + (j > 31 ? 1 : 0);
}

struct Group {
	int PeriodMS, First, Count;
};
constexpr Group kGroups[7] = {{4, 126, 1},  {8, 124, 2},   {16, 120, 4}, {32, 112, 8},
                              {64, 96, 16}, {128, 64, 32}, {256, 0, 64}};

// The group for a poll period: the largest power of two not above it, 4 to
// 256 (255 rounds up).
constexpr int GroupFor(int Period)
{
	if (Period >= 255)
		return 6; // 255 is as good as 256
	int g = 0;
	for (int i = 0; i < 7; i++)
		if (kGroups[i].PeriodMS <= Period)
			g = i;
	return g;
}

// The queue head one shorter period below index Q, or -1 from the 4 ms one.
constexpr int Parent(int Q)
{
	for (int i = 6; i > 0; i--) {
		const Group &g = kGroups[i];
		if (Q >= g.First && Q < g.First + g.Count)
			return kGroups[i - 1].First + (Q - g.First) / 2;
	}
	return -1;
}

// Least-loaded queue head of Period's group, counting the load on its
// whole path down to the 4 ms head; the first on ties.
inline int PlacePoll(const int *Load, int Period)
{
	const Group &g = kGroups[GroupFor(Period)];
	int best = g.First, bestLoad = -1;
	for (int k = g.First; k < g.First + g.Count; k++) {
		int sum = 0;
		for (int q = k; q >= 0; q = Parent(q))
			sum += Load[q];
		if (bestLoad < 0 || sum < bestLoad) {
			best = k;
			bestLoad = sum;
			if (sum == 0)
				break;
		}
	}
	return best;
}

} // namespace uhci
