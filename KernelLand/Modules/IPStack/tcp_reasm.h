/*
 * TCP receive reassembly: in-order bytes go into the connection's ring,
 * out-of-order ones into an 8 KiB look-ahead window (byte s at s mod 8192,
 * one valid bit each). Segments that overlap what has already arrived are
 * trimmed, in-order data clears the look-ahead bits it covers, and Next
 * (the acknowledgement) moves only by what the ring took, so no
 * acknowledgement ever passes an undelivered byte. Pure: the host tests
 * drive it with shuffled segments.
 */
#pragma once

#include <kovra.h>

namespace tcpreasm
{

constexpr Uint32 kWindow = 0x2000;

// a < b in sequence space.
constexpr bool Before(Uint32 A, Uint32 B)
{
	return (Sint32)(A - B) < 0;
}

struct Reasm {
	Uint32 Next;    // next in-order sequence number expected
	Uint32 Highest; // just past the highest byte held in the window
	Uint8 Data[kWindow];
	Uint8 Valid[kWindow / 8];

	bool Has(Uint32 Seq) const { return Valid[(Seq % kWindow) / 8] & (1u << (Seq % 8)); }
	void Set(Uint32 Seq, Uint8 Byte)
	{
		Data[Seq % kWindow] = Byte;
		Valid[(Seq % kWindow) / 8] |= (Uint8)(1u << (Seq % 8));
	}
	void Clear(Uint32 Seq) { Valid[(Seq % kWindow) / 8] &= (Uint8) ~(1u << (Seq % 8)); }

	void Reset(Uint32 Seq)
	{
		Next = Highest = Seq;
		memset(Valid, 0, sizeof(Valid));
	}
};

enum class Outcome {
	InOrder,   // appended (possibly only part, when the ring was full)
	Ahead,     // held in the window; a new gap was opened (ask again)
	AheadSeen, // held in the window; nothing new
	Old,       // wholly before Next: a duplicate
	TooFar,    // beyond the window: dropped
};

// Room in the sink and writing to it: RingBuffer-like.
template <typename Sink> Uint32 PullFuture(Reasm &R, Sink &S)
{
	// The run of held bytes from Next, written as far as the sink takes.
	Uint32 moved = 0;
	while (Before(R.Next, R.Highest) && R.Has(R.Next)) {
		Uint8 chunk[256];
		Uint32 n = 0;
		while (n < sizeof(chunk) && Before(R.Next + n, R.Highest) && R.Has(R.Next + n)) {
			chunk[n] = R.Data[(R.Next + n) % kWindow];
			n++;
		}
		const Uint32 took = (Uint32)S.Write(chunk, n);
		for (Uint32 i = 0; i < took; i++)
			R.Clear(R.Next + i);
		R.Next += took;
		moved += took;
		if (took < n)
			break;
	}
	if (!Before(R.Next, R.Highest))
		R.Highest = R.Next;
	return moved;
}

template <typename Sink>
Outcome Receive(Reasm &R, Sink &S, Uint32 Seq, const Uint8 *D, Uint32 N, Uint32 *Delivered)
{
	*Delivered = 0;
	if (N == 0)
		return Outcome::Old;
	// Trim what lies before Next.
	if (Before(Seq, R.Next)) {
		const Uint32 skip = R.Next - Seq;
		if (skip >= N)
			return Outcome::Old;
		Seq += skip;
		D += skip;
		N -= skip;
	}
	const Uint32 off = Seq - R.Next;
	if (off >= kWindow)
		return Outcome::TooFar;
	// Bytes past the receive window are dropped; the peer sends them again.
	if (N > kWindow - off)
		N = kWindow - off;
	if (off == 0) {
		const Uint32 took = (Uint32)S.Write(D, N);
		for (Uint32 i = 0; i < took; i++)
			R.Clear(R.Next + i);
		R.Next += took;
		if (Before(R.Highest, R.Next))
			R.Highest = R.Next;
		*Delivered = took + (took == N ? PullFuture(R, S) : 0);
		return Outcome::InOrder;
	}
	bool fresh = false;
	for (Uint32 i = 0; i < N; i++) {
		if (!R.Has(Seq + i)) {
			R.Set(Seq + i, D[i]);
			fresh = true;
		}
	}
	if (Before(R.Highest, Seq + N))
		R.Highest = Seq + N;
	return fresh ? Outcome::Ahead : Outcome::AheadSeen;
}

} // namespace tcpreasm
