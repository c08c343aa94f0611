/*
 * PCnet (software style 3) descriptor encoding and the assembly of received
 * frames from the receive ring, as pure functions the host tests reach.
 *
 * Both rings hold 16-byte descriptors whose second word carries OWN (bit
 * 31), ERR (30), STP (25), ENP (24), four ones (15..12) and the buffer
 * length as a negative 12-bit number. The card writes a received frame's
 * whole length (FCS included) into the message count of its ENP
 * descriptor; every earlier descriptor of the frame is full.
 */
#pragma once

#include "kovra_types.h"

namespace pcnet
{

constexpr Uint32 kOWN = 1u << 31, kERR = 1u << 30, kADD_FCS = 1u << 29, kSTP = 1u << 25, kENP = 1u << 24;
constexpr Uint32 kRxErrors = 0x7Cu << 24; // FRAM, OFLO, CRC, BUFF and ERR summary
constexpr Uint32 kOnes = 0xF000;
constexpr Uint32 kMinFrame = 64;   // with FCS
constexpr Uint32 kMaxFrame = 1518; // with FCS

// A buffer length as the descriptor holds it (1..4096; 0 would mean 4096).
constexpr Uint32 Length(Uint32 Bytes)
{
	return kOnes | ((0u - Bytes) & 0xFFF);
}

constexpr Uint32 TxFlags1(Uint32 Bytes, bool First, bool Last)
{
	return Length(Bytes) | (First ? kSTP : 0) | (Last ? kENP | kADD_FCS : 0);
}

struct RxDesc {
	Uint32 Count;
	Uint32 Flags;
};

enum class Rx { Incomplete, Bad, Good };

struct RxFrame {
	Rx Kind;
	int Descriptors; // how many to give back (Good or Bad)
	Uint32 Length;   // Good: the frame without its FCS
};

// The frame starting at Ring[Pos]: Incomplete while the card still owns a
// descriptor of it; Bad (dropped) when it does not start with STP, errors
// are flagged, another STP comes before its ENP, or the length the card
// reports does not fit the descriptors it used.
constexpr RxFrame AssembleRx(const RxDesc *Ring, int N, int Pos, Uint32 BufSize)
{
	for (int i = 0; i < N; i++) {
		const RxDesc &d = Ring[(Pos + i) % N];
		if (d.Flags & kOWN)
			return {Rx::Incomplete, 0, 0};
		if (i == 0 && !(d.Flags & kSTP))
			return {Rx::Bad, 1, 0};
		if (i > 0 && (d.Flags & kSTP))
			return {Rx::Bad, i, 0};
		if (d.Flags & kRxErrors)
			return {Rx::Bad, i + 1, 0}; // the card flags errors in a frame's last descriptor
		if (!(d.Flags & kENP))
			continue;
		const Uint32 total = d.Count & 0xFFF;
		const Uint32 full = (Uint32)i * BufSize;
		if (total <= full || total > full + BufSize || total < kMinFrame || total > kMaxFrame)
			return {Rx::Bad, i + 1, 0};
		return {Rx::Good, i + 1, total - 4};
	}
	return {Rx::Bad, N, 0};
}

} // namespace pcnet
