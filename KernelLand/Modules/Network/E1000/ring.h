/*
 * E1000 ring decisions, pure so the host tests reach them.
 *
 * Receive: the card owns [RDH, RDT) and stops when RDH reaches RDT, so at
 * most 255 of the 256 descriptors are ever the card's. Software gives
 * descriptors back in ring order from the tail, only ones the stack has
 * released (Status cleared), never the one just before the next descriptor
 * to hand out, so the tail never lands on the head.
 *
 * Transmit: at most 255 descriptors are in flight (the tail must not catch
 * the head), and reclaim looks only at descriptors before the tail the
 * card was last given.
 */
#pragma once

#include <kovra.h>

namespace e1000
{

constexpr int kRing = 256;
constexpr int kMaxTxInFlight = kRing - 1;
constexpr size_t kPage = 0x1000;

constexpr int Next(int I)
{
	return (I + 1) % kRing;
}

// The new tail: advanced from Tail over released descriptors (Released(i)
// true), stopping so that the tail never reaches FirstUnseen.
template <typename F> inline int AdvanceRxTail(int Tail, int FirstUnseen, F Released)
{
	while (Next(Tail) != FirstUnseen && Tail != FirstUnseen && Released(Tail))
		Tail = Next(Tail);
	return Tail;
}

// Descriptors a piece needs: 0 when empty, 1 when its bytes are physically
// contiguous, else 2 (a piece is at most one page).
inline int PieceDescs(size_t Len, tPAddr First, tPAddr Last)
{
	if (Len == 0)
		return 0;
	return First + (Len - 1) == Last ? 1 : 2;
}

// Bytes of a split piece in its first page.
constexpr size_t FirstPart(tVAddr Start)
{
	return kPage - (Start & (kPage - 1));
}

// Descriptors in flight from Oldest up to (not including) Tail.
constexpr int InFlight(int Oldest, int Tail)
{
	return (Tail - Oldest + kRing) % kRing;
}

} // namespace e1000
