/*
 * kovra_nsr's decisions on what an ND tells it, kept pure so the host
 * tests reach them: which adapter type and flags a bind acknowledgement
 * gives, and which frames may cross in each direction. Everything here is
 * outside input (the ND and the wire behind it), so every size is bounded.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kovransr
{

constexpr size_t kEtherHeader = 14;
// Largest max_pdu_size an ND may report; anything above is a broken bind.
constexpr uint32_t kMaxPdu = 65535;

// Media type of the bind acknowledgement to the stack's adapter type;
// -1 for media the stack does not carry.
constexpr int AdapterTypeFor(unsigned MediaType)
{
	switch (MediaType) {
	case 0:
		return 0; // ADAPTERTYPE_ETHERNET_10M
	case 2:
		return 1; // ADAPTERTYPE_ETHERNET_100M
	case 3:
		return 2; // ADAPTERTYPE_ETHERNET_1G
	default:
		return -1;
	}
}

// Capability bits 0, 1, 2 become adapter flags 0x2, 0x8, 0x10.
constexpr unsigned AdapterFlagsFor(uint32_t Capabilities)
{
	return ((Capabilities & 1) ? 0x2u : 0) | ((Capabilities & 2) ? 0x8u : 0) |
	       ((Capabilities & 4) ? 0x10u : 0);
}

constexpr bool MaxPduOk(uint32_t MaxPdu)
{
	return MaxPdu >= kEtherHeader && MaxPdu <= kMaxPdu;
}

// A received block carries a frame the stack may see: a buffer, no error
// flags, at least a header and at most max_pdu + header bytes.
constexpr bool RxFrameOk(bool HaveBuf, unsigned RxStatus, size_t Size, uint32_t MaxPdu)
{
	return HaveBuf && RxStatus == 0 && Size >= kEtherHeader && Size <= (size_t)MaxPdu + kEtherHeader;
}

constexpr bool TxFrameOk(size_t Size, uint32_t MaxPdu)
{
	return Size >= kEtherHeader && Size <= MaxPdu;
}

} // namespace kovransr
