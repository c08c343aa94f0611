/*
 * Cutting received frames out of a descriptor ring, for cards whose frames
 * may span several fixed-size buffers: a frame starts at a descriptor
 * marked start and ends at one marked end, whose length word holds the
 * whole frame (FCS included). Everything here is outside input: the cut is
 * decided before any byte is handed to the stack.
 */
#pragma once

#include "kovra_types.h"

namespace nic
{

// One descriptor as the card left it.
struct RxDescState {
	bool Owned; // still the card's
	bool Start, End;
	bool Error;    // errors flagged, or (at the end) no receive-OK
	Uint32 Length; // at the end: the whole frame, FCS included
};

enum class Rx { Incomplete, Bad, Good };

struct RxFrame {
	Rx Kind;
	int Descriptors; // how many to give back (Good or Bad)
	Uint32 Length;   // Good: the frame without its FCS
};

constexpr Uint32 kRxMinWithFCS = 64;
constexpr Uint32 kRxMaxWithFCS = 1518;

// The frame at Pos of a ring of N: Incomplete while the card owns one of
// its descriptors; Bad (to be dropped) when it does not begin with a start,
// another start comes before its end, errors are flagged, or the length
// does not fit the buffers it used; Good otherwise. Get(i) gives the state
// of ring entry i.
template <typename F> constexpr RxFrame CutFrame(int N, int Pos, Uint32 BufSize, F Get)
{
	for (int i = 0; i < N; i++) {
		const RxDescState d = Get((Pos + i) % N);
		if (d.Owned)
			return {Rx::Incomplete, 0, 0};
		if (i == 0 && !d.Start)
			return {Rx::Bad, 1, 0};
		if (i > 0 && d.Start)
			return {Rx::Bad, i, 0};
		if (d.Error)
			return {Rx::Bad, i + 1, 0};
		if (!d.End)
			continue;
		const Uint32 full = (Uint32)i * BufSize;
		if (d.Length <= full || d.Length > full + BufSize || d.Length < kRxMinWithFCS ||
		    d.Length > kRxMaxWithFCS)
			return {Rx::Bad, i + 1, 0};
		return {Rx::Good, i + 1, d.Length - 4};
	}
	return {Rx::Bad, N, 0};
}

} // namespace nic
