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

#include "Network/Common/rxframe.h"
#include "kovra_types.h"

namespace pcnet
{

constexpr Uint32 kOWN = 1u << 31, kERR = 1u << 30, kADD_FCS = 1u << 29, kSTP = 1u << 25, kENP = 1u << 24;
constexpr Uint32 kRxErrors = 0x7Cu << 24; // FRAM, OFLO, CRC, BUFF and ERR summary
constexpr Uint32 kOnes = 0xF000;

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

using Rx = nic::Rx;
using RxFrame = nic::RxFrame;

// The frame starting at Ring[Pos]; the card flags errors in a frame's last
// descriptor and writes the whole length into its message count.
constexpr RxFrame AssembleRx(const RxDesc *Ring, int N, int Pos, Uint32 BufSize)
{
	return nic::CutFrame(N, Pos, BufSize, [Ring](int i) {
		const RxDesc &d = Ring[i];
		return nic::RxDescState{(d.Flags & kOWN) != 0, (d.Flags & kSTP) != 0, (d.Flags & kENP) != 0,
		                        (d.Flags & kRxErrors) != 0, d.Count & 0xFFF};
	});
}

} // namespace pcnet
