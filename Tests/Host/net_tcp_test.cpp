// TCP reassembly over seeded shuffles of segments: duplicates, overlaps,
// segments far ahead, sequence numbers near 2^32 and across the 8192-byte
// window's wrap, and a receive ring that fills up. The stream out must be
// the stream in, and the acknowledgement (Next) must never pass a byte the
// ring has not taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "host_rename.h"
#include <kovra.h>

#include "../../KernelLand/Modules/IPStack/tcp_reasm.h"

namespace
{

struct Sink {
	std::vector<Uint8> Out;
	size_t Room; // what the ring still takes
	size_t Write(const void *D, size_t N)
	{
		const size_t n = N < Room ? N : Room;
		Out.insert(Out.end(), (const Uint8 *)D, (const Uint8 *)D + n);
		Room -= n;
		return n;
	}
};

struct Seg {
	Uint32 Off, Len;
};

struct ReasmRun {
	Uint32 Isn;
	size_t Length;
	size_t Ring; // ring capacity; the reader drains it between rounds
	int MaxSeg;
	unsigned Seed;
};

void Check(const ReasmRun &R)
{
	std::mt19937 rng(R.Seed);
	std::vector<Uint8> in(R.Length);
	for (auto &b : in)
		b = (Uint8)rng();
	// Segments covering the stream, then duplicates and overlapping ones.
	std::vector<Seg> segs;
	for (Uint32 off = 0; off < R.Length;) {
		const Uint32 n = std::min<Uint32>(1 + rng() % R.MaxSeg, (Uint32)R.Length - off);
		segs.push_back({off, n});
		off += n;
	}
	const size_t base = segs.size();
	for (size_t i = 0; i < base / 2; i++) {
		segs.push_back(segs[rng() % base]);
		const Uint32 a = rng() % R.Length,
		             n = std::min<Uint32>(1 + rng() % (2 * R.MaxSeg), R.Length - a);
		segs.push_back({a, n});
	}
	auto rx = std::make_unique<tcpreasm::Reasm>();
	rx->Reset(R.Isn);
	Sink sink{{}, R.Ring};
	for (int round = 0; sink.Out.size() < R.Length; round++) {
		ASSERT_LT(round, 2000) << "no progress";
		std::shuffle(segs.begin(), segs.end(), rng);
		for (const Seg &s : segs) {
			Uint32 got;
			tcpreasm::Receive(*rx, sink, R.Isn + s.Off, in.data() + s.Off, s.Len, &got);
			// The acknowledgement covers exactly the bytes handed on.
			ASSERT_EQ(rx->Next - R.Isn, (Uint32)sink.Out.size());
		}
		// The reader empties the ring.
		sink.Room = R.Ring;
	}
	EXPECT_EQ(sink.Out, in);
}

TEST(NetTCP, ReassemblyShuffles)
{
	const ReasmRun runs[] = {
	    {1000, 6000, 0x8000, 1000, 1},        {0xFFFFF000, 20000, 0x8000, 1460, 2}, // across 2^32
	    {0xFFFFFFFF, 5000, 0x8000, 300, 3},   {8192 - 700, 30000, 0x8000, 1460, 4}, // the window's wrap
	    {12345, 40000, 3000, 1460, 5},        {77, 9000, 97, 64, 6},                // a ring that fills
	    {0x7FFFFF00, 16384, 0x8000, 8192, 7}, // segments as wide as the window
	};
	for (const ReasmRun &r : runs) {
		SCOPED_TRACE(r.Seed);
		Check(r);
	}
}

TEST(NetTCP, EdgeOutcomes)
{
	auto rx = std::make_unique<tcpreasm::Reasm>();
	Sink sink{{}, 0x8000};
	Uint8 d[3000];
	for (int i = 0; i < 3000; i++)
		d[i] = (Uint8)i;
	rx->Reset(1000);
	Uint32 got;
	// 1000 bytes at 1000, 500 at 3000, then 1000 at 2000: all in order.
	EXPECT_EQ(tcpreasm::Receive(*rx, sink, 1000, d, 1000, &got), tcpreasm::Outcome::InOrder);
	EXPECT_EQ(tcpreasm::Receive(*rx, sink, 3000, d + 2000, 500, &got), tcpreasm::Outcome::Ahead);
	EXPECT_EQ(tcpreasm::Receive(*rx, sink, 3000, d + 2000, 500, &got), tcpreasm::Outcome::AheadSeen);
	EXPECT_EQ(rx->Next, 2000u);
	EXPECT_EQ(tcpreasm::Receive(*rx, sink, 2000, d + 1000, 1000, &got), tcpreasm::Outcome::InOrder);
	EXPECT_EQ(got, 1500u);
	EXPECT_EQ(rx->Next, 3500u);
	EXPECT_EQ(sink.Out, std::vector<Uint8>(d, d + 2500));
	// Old data, and data 9000 ahead, are refused.
	EXPECT_EQ(tcpreasm::Receive(*rx, sink, 1000, d, 100, &got), tcpreasm::Outcome::Old);
	EXPECT_EQ(tcpreasm::Receive(*rx, sink, 3500 + 9000, d, 100, &got), tcpreasm::Outcome::TooFar);
	// An overlap is trimmed, not dropped.
	EXPECT_EQ(tcpreasm::Receive(*rx, sink, 3400, d, 200, &got), tcpreasm::Outcome::InOrder);
	EXPECT_EQ(got, 100u);
	EXPECT_EQ(rx->Next, 3600u);
	// A ring with room for 10 takes 10, and Next moves by 10 only.
	sink.Room = 10;
	EXPECT_EQ(tcpreasm::Receive(*rx, sink, 3600, d, 100, &got), tcpreasm::Outcome::InOrder);
	EXPECT_EQ(got, 10u);
	EXPECT_EQ(rx->Next, 3610u);
}

} // namespace
