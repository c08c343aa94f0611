// E1000 ring decisions: how the receive tail follows released
// descriptors without reaching the next one to hand out, and how many
// transmit descriptors a piece needs.
#include <gtest/gtest.h>

#include "host_rename.h"
#include <kovra.h>

#include "../../KernelLand/Modules/Network/E1000/ring.h"

namespace
{

TEST(NetE1000, ReceiveTail)
{
	bool held[e1000::kRing] = {};
	auto released = [&](int i) { return !held[i]; };
	// At start the card has 0..254; nothing to give while nothing was seen.
	EXPECT_EQ(e1000::AdvanceRxTail(255, 0, released), 255);
	// 0 was handed out and came back: the spare 255 and then 0 go back,
	// never the one just before the next to hand out.
	EXPECT_EQ(e1000::AdvanceRxTail(255, 1, released), 0);
	// Out of order: 1 and 3 handed out, 3 released, 1 still held: the tail
	// stops at 1.
	held[1] = true;
	EXPECT_EQ(e1000::AdvanceRxTail(0, 4, released), 1);
	held[1] = false;
	EXPECT_EQ(e1000::AdvanceRxTail(1, 4, released), 3);
	// Wrapping round the ring.
	EXPECT_EQ(e1000::AdvanceRxTail(250, 2, released), 1);
	// The card never owns all 256: tail + 1 == first unseen at the most.
	for (int first = 0; first < e1000::kRing; first++) {
		const int t = e1000::AdvanceRxTail(e1000::Next(first), first, released);
		EXPECT_EQ(e1000::Next(t), first);
	}
}

TEST(NetE1000, PieceDescriptors)
{
	EXPECT_EQ(e1000::PieceDescs(0, 0x1000, 0x0FFF), 0);
	EXPECT_EQ(e1000::PieceDescs(4096, 0x10000, 0x10FFF), 1);
	// 100 bytes from 40 before a page end: one descriptor when the next
	// page follows physically, two (40 + 60) otherwise.
	EXPECT_EQ(e1000::PieceDescs(100, 0x10FD8, 0x1103B), 1);
	EXPECT_EQ(e1000::PieceDescs(100, 0x10FD8, 0x5003B), 2);
	EXPECT_EQ(e1000::FirstPart(0xC0010FD8), 40u);
	EXPECT_EQ(e1000::InFlight(250, 5), 11);
	EXPECT_EQ(e1000::InFlight(7, 7), 0);
}

} // namespace
