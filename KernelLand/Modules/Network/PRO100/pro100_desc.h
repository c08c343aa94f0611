/*
 * PRO/100 (i8255x) pure decisions the host tests reach: splitting a frame's
 * pieces into transmit buffer descriptors, and the serial EEPROM read's bit
 * stream with the address width the EEPROM reveals by its dummy zero.
 */
#pragma once

#include "kovra_types.h"

namespace pro100
{

constexpr int kMaxEntries = 10;
constexpr int kMinAddrBits = 6, kMaxAddrBits = 12;

struct Entry {
	Uint32 Addr, Len;
};

// Appends the entries of one piece (Virt..Virt+Len, whose page starts are
// PhysFirst and PhysNext): one when it is physically contiguous, two when
// it crosses into a page that is not adjacent. False when the entries run
// out or the piece is longer than a page (the caller bounces the frame).
constexpr bool AddPiece(Entry *Out, int &Count, Uint32 PageOffset, Uint32 Len, Uint32 PhysStart,
                        Uint32 PhysNextPage)
{
	if (Len == 0)
		return true;
	if (Len > 4096)
		return false;
	const Uint32 inPage = 4096 - PageOffset;
	if (Len <= inPage || PhysNextPage == PhysStart + inPage) {
		if (Count >= kMaxEntries)
			return false;
		Out[Count++] = {PhysStart, Len};
		return true;
	}
	if (Count + 2 > kMaxEntries)
		return false;
	Out[Count++] = {PhysStart, inPage};
	Out[Count++] = {PhysNextPage, Len - inPage};
	return true;
}

// Clocks one 93Cx6 read: a leading zero, the start bit, the read opcode
// (10), AddrBits address bits and 16 data-phase clocks. Bit(di) clocks one
// bit out and returns the DO line. An EEPROM with fewer address bits
// answers its dummy zero early: AddrBits is corrected in place and the
// data phase starts there. Returns the word, or -1 when the width the
// EEPROM implies lies outside 6..12 or DO never drops.
template <typename F> int ReadWord(int &AddrBits, Uint32 Offset, F Bit)
{
	if (AddrBits < kMinAddrBits || AddrBits > kMaxAddrBits)
		return -1;
	const Uint32 bits = (Offset | 6u << AddrBits) << 16;
	bool sawDummy = false;
	Uint32 result = 0;
	for (int pos = AddrBits + 19; pos >= 0; pos--) {
		const bool out = Bit(((bits >> pos) & 1) != 0);
		if (pos > 16 && !sawDummy && pos <= AddrBits + 15 && !out) {
			// The EEPROM took pos - 16 fewer address bits than were offered.
			const int width = AddrBits - pos + 16;
			if (width < kMinAddrBits || width > kMaxAddrBits)
				return -1;
			AddrBits = width;
			sawDummy = true;
			pos = 16; // the data phase follows
			continue;
		}
		if (pos == 16)
			sawDummy = sawDummy || !out;
		if (pos < 16)
			result = (result << 1) | (out ? 1 : 0);
	}
	return sawDummy ? (int)(result & 0xFFFF) : -1;
}

// Receive: the count a descriptor reports, bounded by its room.
constexpr int RxCount(Uint16 Count, Uint16 Size)
{
	const Uint16 n = Count & 0x3FFF;
	return n > Size || n < 14 ? -1 : n;
}

} // namespace pro100
