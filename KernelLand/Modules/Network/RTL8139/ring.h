/*
 * RTL8139 receive-ring arithmetic and the checks on each ring entry, as
 * pure functions the host tests reach.
 *
 * The card writes entries {status, length including the 4-byte FCS, frame}
 * at 4-byte aligned offsets of an 8 KiB ring; with WRAP set an entry that
 * passes the ring's end continues linearly into the pages behind it. The
 * read pointer CAPR is kept 16 bytes behind the next entry (the card adds
 * 16 back), so the first entry of an empty ring, offset 0, is CAPR 0xFFF0.
 */
#pragma once

#include "kovra_types.h"

namespace rtl8139
{

constexpr Uint32 kRingSize = 8192;
constexpr Uint32 kRingAlloc = 3 * 4096; // ring + the area WRAP writes into
constexpr Uint32 kMinFrame = 64;        // 60 + FCS
constexpr Uint32 kMaxFrame = 1522;      // 1518 + FCS (VLAN tagged)

constexpr Uint16 kStatusROK = 0x0001;
constexpr Uint16 kStatusErrors = 0x001E; // FAE, CRC, LONG, RUNT

// The offset of the entry after one of Length bytes at Offset (an end at
// exactly 8192 is offset 0).
constexpr Uint32 NextOffset(Uint32 Offset, Uint32 Length)
{
	Uint32 next = (Offset + Length + 4 + 3) & ~3u;
	while (next >= kRingSize)
		next -= kRingSize;
	return next;
}

constexpr Uint16 CAPRFor(Uint32 NextEntry)
{
	return (Uint16)(NextEntry - 16);
}

constexpr Uint32 EntryAt(Uint16 CAPR)
{
	return (Uint16)(CAPR + 16);
}

enum class Entry { Good, Errored, Bad };

// Good: hand it out. Errored: the card flagged it; skip it. Bad: the ring
// cannot be trusted past here (reset the receiver).
constexpr Entry CheckEntry(Uint32 Offset, Uint16 Status, Uint32 Length)
{
	if (Offset >= kRingSize || (Offset & 3))
		return Entry::Bad;
	if (Length > kMaxFrame || Offset + 4 + Length > kRingAlloc)
		return Entry::Bad;
	if (Status & kStatusErrors)
		return Entry::Errored;
	if (!(Status & kStatusROK) || Length < kMinFrame)
		return Entry::Bad;
	return Entry::Good;
}

} // namespace rtl8139
