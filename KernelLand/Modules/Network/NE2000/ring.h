/*
 * NE2000 (DP8390) packet-memory arithmetic and the checks on each receive
 * ring header, as pure functions the host tests reach.
 *
 * Packet memory is counted in 256-byte pages: the receive ring is pages
 * 0x40..0x7E (PSTART 0x40, PSTOP 0x7F), transmit frames go in pages
 * 0x80..0xBF. Each ring entry starts with {status, next page, length}; the
 * length counts the 4-byte header itself.
 */
#pragma once

#include "kovra_types.h"

namespace ne2k
{

constexpr int kRxStart = 0x40;
constexpr int kRxStop = 0x7F;
constexpr int kTxStart = 0x80;
constexpr int kTxEnd = 0xC0; // first page past the transmit area
constexpr Uint32 kMinEntry = 60 + 4;
constexpr Uint32 kMaxEntry = 1518 + 4;

constexpr int PagesFor(Uint32 Length)
{
	return (int)((Length + 255) / 256);
}

// The first transmit page of a frame of Length bytes when the next free
// page is Next: a frame never runs past page 0xBF (the card would not
// send it), so one that would starts again at 0x80.
constexpr int TxPage(int Next, Uint32 Length)
{
	return Next + PagesFor(Length) > kTxEnd ? kTxStart : Next;
}

constexpr int TxNext(int Page, Uint32 Length)
{
	const int next = Page + PagesFor(Length);
	return next >= kTxEnd ? kTxStart : next;
}

// A ring header is believed only if it describes a frame the card could
// have stored: received OK, a sane length, a next page inside the ring.
constexpr bool ValidHeader(Uint8 Status, Uint8 NextPage, Uint32 Length)
{
	return (Status & 0x01) && NextPage >= kRxStart && NextPage < kRxStop && Length >= kMinEntry &&
	       Length <= kMaxEntry;
}

// The card puts the next entry right after this one: Length bytes (header
// included) from Page, rounded up to whole pages, wrapping at the ring's
// end. (Some implementations count four more bytes before rounding, so
// either is taken.) Anything else would have the reader skip frames or
// read one entry for ever.
constexpr bool NextPageFollows(int Page, Uint8 NextPage, Uint32 Length)
{
	const auto follows = [&](Uint32 Bytes) {
		int next = Page + PagesFor(Bytes);
		if (next >= kRxStop)
			next -= kRxStop - kRxStart;
		return next == NextPage;
	};
	return follows(Length) || follows(Length + 4);
}

// The boundary register trails the next page to read by one.
constexpr Uint8 BoundaryFor(int NextPage)
{
	return (Uint8)(NextPage == kRxStart ? kRxStop - 1 : NextPage - 1);
}

} // namespace ne2k
