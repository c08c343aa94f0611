// Ring and descriptor arithmetic of the network card drivers, and their
// checks on what a card reports: the VirtIO queue layout against the
// legacy 0.9.5 formula, used-ring entries a hostile device could write,
// and the packets a VirtIO network device may claim.
#include <gtest/gtest.h>

#include "host_rename.h"
#include <kovra.h>

#include "../../KernelLand/Modules/Libraries/VirtIO/ring.h"
#include "../../KernelLand/Modules/Network/NE2000/ring.h"
#include "../../KernelLand/Modules/Network/PCnetFAST3/desc.h"
#include "../../KernelLand/Modules/Network/PRO100/pro100_desc.h"
#include "../../KernelLand/Modules/Network/RTL8139/ring.h"
#include "../../KernelLand/Modules/Network/VirtIONet/hdr.h"

namespace
{

// The 0.9.5 layout: descriptors, then the available ring, then the used
// ring on the next page; the whole block in pages.
struct QueueLayoutCase {
	Uint32 N;
	Uint32 UsedOffset;
	Uint32 Pages;
};

TEST(VirtIORing, QueueLayoutFollowsTheLegacyFormula)
{
	const QueueLayoutCase cases[] = {
	    {1, 4096, 2},
	    {256, 8192, 3},
	    {1024, 20480, 8},
	    {32768, 593920, 210},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.N);
		EXPECT_TRUE(virtio::ValidQueueSize(c.N));
		EXPECT_EQ(virtio::AvailOffset(c.N), 16 * c.N);
		EXPECT_EQ(virtio::UsedOffset(c.N), c.UsedOffset);
		EXPECT_EQ(virtio::QueuePages(c.N), c.Pages);
		// The used ring's last byte lies inside the block.
		EXPECT_LE(virtio::UsedOffset(c.N) + 8 * c.N + 6, c.Pages * 4096);
	}
}

TEST(VirtIORing, QueueSizesTheDeviceMayNotReport)
{
	for (Uint32 n : {0u, 3u, 255u, 1000u, 32769u, 65535u, 65536u})
		EXPECT_FALSE(virtio::ValidQueueSize(n)) << n;
}

TEST(VirtIORing, BuffersSplitAtOnePageBoundaryAtMost)
{
	struct {
		Uint32 Offset, Length;
		int Pieces;
	} cases[] = {
	    {0, 1514, 1},    {4096 - 1000, 1514, 2}, {4000, 4096, 2}, {4095, 4096, 2}, {4095, 4097, 2},
	    {4095, 4098, 0}, {0, 8192, 2},           {0, 8193, 0},    {100, 0, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(virtio::Pieces(c.Offset, c.Length), c.Pieces) << c.Offset << "+" << c.Length;
}

TEST(VirtIORing, UsedIndexMayAdvanceOnlyByTheChainsOutstanding)
{
	EXPECT_EQ(virtio::UsedCount(5, 5, 0), 0);
	EXPECT_EQ(virtio::UsedCount(7, 5, 2), 2);
	EXPECT_EQ(virtio::UsedCount(8, 5, 2), -1);
	// Across the 2^16 wrap.
	EXPECT_EQ(virtio::UsedCount(2, 65534, 4), 4);
	EXPECT_EQ(virtio::UsedCount(2, 65534, 3), -1);
	// A device that moves the index backwards claims 65535 entries.
	EXPECT_EQ(virtio::UsedCount(4, 5, 256), -1);
}

TEST(VirtIORing, HostileUsedEntriesAreRecognised)
{
	using V = virtio::UsedVerdict;
	struct {
		Uint32 Head, Length, N;
		bool InFlight;
		Uint32 Posted;
		V Verdict;
	} cases[] = {
	    {3, 60, 256, true, 4096, V::Ok},
	    {3, 4096, 256, true, 4096, V::Ok},
	    {3, 4097, 256, true, 4096, V::TooLong},
	    {3, 0xFFFFFFFF, 256, true, 4096, V::TooLong},
	    {256, 60, 256, true, 4096, V::HeadOutOfRange},
	    {0xFFFFFFFF, 60, 256, true, 4096, V::HeadOutOfRange},
	    {3, 60, 256, false, 4096, V::NotInFlight},
	};
	for (const auto &c : cases)
		EXPECT_EQ(virtio::CheckUsedEntry(c.Head, c.Length, c.N, c.InFlight, c.Posted), c.Verdict)
		    << c.Head << "/" << c.Length;
}

TEST(VirtIONetHeader, PacketsTheDeviceMayClaim)
{
	constexpr Uint32 mrg = virtionet::kFeatMrgRxBuf;
	struct {
		Uint32 Features;
		Uint16 NumBuffers;
		Uint32 Length;
		Uint32 Buffers;
	} cases[] = {
	    {0, 0, 10 + 60, 1},   // 10-byte header, NumBuffers absent
	    {0, 0, 10, 0},        // header only
	    {0, 0, 4097, 0},      // longer than the page posted
	    {mrg, 1, 12 + 60, 1}, // 12-byte header
	    {mrg, 1, 12, 0},      // header only
	    {mrg, 2, 4096, 2},    // spans two buffers
	    {mrg, 4, 4096, 4},    // every buffer posted
	    {mrg, 5, 4096, 0},    // more buffers than were ever posted
	    {mrg, 0, 12 + 60, 0}, // none at all
	    {mrg, 0xFFFF, 12 + 60, 0},
	};
	for (const auto &c : cases) {
		Uint8 first[12] = {};
		first[10] = (Uint8)c.NumBuffers;
		first[11] = (Uint8)(c.NumBuffers >> 8);
		EXPECT_EQ(virtionet::PacketBuffers(c.Features, first, c.Length), c.Buffers)
		    << c.Features << "/" << c.NumBuffers << "/" << c.Length;
	}
}

TEST(RTL8139Ring, NextEntryAndReadPointer)
{
	struct {
		Uint32 Offset, Length, Next;
	} cases[] = {
	    {0, 64, 68},        // 4 + 64, already aligned
	    {0, 65, 72},        // rounded up to 4
	    {8192 - 68, 64, 0}, // an entry ending exactly at 8192 wraps to 0
	    {8192 - 64, 64, 4}, // one that passes the end continues from 0
	    {8000, 1522, 1336}, {0, 0, 4},
	};
	for (const auto &c : cases)
		EXPECT_EQ(rtl8139::NextOffset(c.Offset, c.Length), c.Next) << c.Offset << "+" << c.Length;
	// CAPR sits 16 behind the next entry; the first entry is CAPR 0xFFF0.
	EXPECT_EQ(rtl8139::CAPRFor(0), 0xFFF0);
	EXPECT_EQ(rtl8139::EntryAt(0xFFF0), 0u);
	EXPECT_EQ(rtl8139::EntryAt(rtl8139::CAPRFor(1336)), 1336u);
}

TEST(RTL8139Ring, EntriesTheCardCouldNotHaveWritten)
{
	using E = rtl8139::Entry;
	struct {
		Uint32 Offset;
		Uint16 Status, Length;
		E Verdict;
	} cases[] = {
	    {0, 0x0001, 64, E::Good},    {0, 0x0001, 1522, E::Good},   {8188, 0x0001, 1522, E::Good},
	    {0, 0x0001, 63, E::Bad},     {0, 0x0001, 0, E::Bad},       {0, 0x0001, 1523, E::Bad},
	    {0, 0x0001, 0xFFFF, E::Bad}, {0, 0x0000, 100, E::Bad},     {8192, 0x0001, 64, E::Bad},
	    {2, 0x0001, 64, E::Bad},     {0, 0x0005, 100, E::Errored}, {0, 0x0011, 100, E::Errored},
	    {0, 0x0005, 0xFFFF, E::Bad},
	};
	for (const auto &c : cases)
		EXPECT_EQ(rtl8139::CheckEntry(c.Offset, c.Status, c.Length), c.Verdict)
		    << c.Offset << " " << c.Status << " " << c.Length;
}

TEST(NE2000Ring, TransmitPagesNeverRunPastTheArea)
{
	EXPECT_EQ(ne2k::PagesFor(100), 1);
	EXPECT_EQ(ne2k::PagesFor(1514), 6);
	// Ten 1514-byte frames fill 0x80..0xBB; the eleventh would end past 0xBF
	// and starts again at 0x80.
	int next = ne2k::kTxStart;
	for (int i = 0; i < 10; i++) {
		const int page = ne2k::TxPage(next, 1514);
		EXPECT_EQ(page, 0x80 + 6 * i);
		next = ne2k::TxNext(page, 1514);
	}
	EXPECT_EQ(next, 0xBC);
	EXPECT_EQ(ne2k::TxPage(next, 1514), 0x80);
	EXPECT_EQ(ne2k::TxPage(next, 1024), 0xBC); // exactly up to 0xBF fits
	EXPECT_EQ(ne2k::TxNext(0xBC, 1024), 0x80);
}

TEST(NE2000Ring, HeadersTheCardCouldNotHaveWritten)
{
	struct {
		Uint8 Status, Next;
		Uint32 Length;
		bool Valid;
	} cases[] = {
	    {0x01, 0x41, 64, true},    {0x01, 0x7E, 1522, true},    {0x21, 0x40, 100, true}, // multicast bit
	    {0x00, 0x41, 64, false},   {0x01, 0x3F, 64, false},     {0x01, 0x7F, 64, false},
	    {0x01, 0xFF, 64, false},   {0x01, 0x41, 63, false},     {0x01, 0x41, 4, false},
	    {0x01, 0x41, 1523, false}, {0x01, 0x41, 0xFFFF, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ne2k::ValidHeader(c.Status, c.Next, c.Length), c.Valid)
		    << (int)c.Status << " " << (int)c.Next << " " << c.Length;
	// The next page must follow the entry: 64 bytes take one page; an
	// entry from 0x7E wraps to 0x40; an entry naming its own page is refused.
	EXPECT_TRUE(ne2k::NextPageFollows(0x41, 0x42, 64));
	EXPECT_TRUE(ne2k::NextPageFollows(0x41, 0x47, 1518));
	EXPECT_TRUE(ne2k::NextPageFollows(0x41, 0x43, 256)); // 256 + 4 counted by some cards
	EXPECT_TRUE(ne2k::NextPageFollows(0x7E, 0x40, 100));
	EXPECT_TRUE(ne2k::NextPageFollows(0x7D, 0x42, 1000));
	EXPECT_FALSE(ne2k::NextPageFollows(0x41, 0x41, 64));
	EXPECT_FALSE(ne2k::NextPageFollows(0x41, 0x50, 64));
	EXPECT_EQ(ne2k::BoundaryFor(0x40), 0x7E);
	EXPECT_EQ(ne2k::BoundaryFor(0x55), 0x54);
}

TEST(PCnetDescriptors, TransmitFlags)
{
	// One contiguous 1500-byte piece, handed over.
	EXPECT_EQ(pcnet::TxFlags1(1500, true, true) | pcnet::kOWN, 0xA300FA24u);
	EXPECT_EQ(pcnet::TxFlags1(1, false, false), 0x0000FFFFu);
	EXPECT_EQ(pcnet::TxFlags1(4096, false, false), 0x0000F000u); // 0 means 4096: empty pieces are skipped
}

TEST(PCnetDescriptors, ReceivedFramesAssembledFromTheRing)
{
	using pcnet::RxDesc;
	using R = pcnet::Rx;
	constexpr Uint32 own = pcnet::kOWN, stp = pcnet::kSTP, enp = pcnet::kENP, err = pcnet::kERR;
	constexpr Uint32 crc = 1u << 27;
	struct Case {
		const char *What;
		RxDesc Ring[4];
		int Pos;
		R Kind;
		int Descs;
		Uint32 Length;
	} cases[] = {
	    {"one descriptor", {{64, stp | enp}, {0, own}, {0, own}, {0, own}}, 0, R::Good, 1, 60},
	    {"two descriptors", {{0, stp}, {2048 + 100, enp}, {0, own}, {0, own}}, 0, R::Bad, 2, 0},
	    {"card still owns the start", {{0, own}, {0, own}, {0, own}, {0, own}}, 0, R::Incomplete, 0, 0},
	    {"card still owns the end", {{0, stp}, {0, own}, {0, own}, {0, own}}, 0, R::Incomplete, 0, 0},
	    {"no STP", {{64, enp}, {0, own}, {0, own}, {0, own}}, 0, R::Bad, 1, 0},
	    {"STP again before ENP", {{0, stp}, {64, stp | enp}, {0, own}, {0, own}}, 0, R::Bad, 1, 0},
	    {"error bits", {{64, stp | enp | err | crc}, {0, own}, {0, own}, {0, own}}, 0, R::Bad, 1, 0},
	    {"runt", {{63, stp | enp}, {0, own}, {0, own}, {0, own}}, 0, R::Bad, 1, 0},
	    {"longer than Ethernet", {{1519, stp | enp}, {0, own}, {0, own}, {0, own}}, 0, R::Bad, 1, 0},
	    {"count 0", {{0, stp | enp}, {0, own}, {0, own}, {0, own}}, 0, R::Bad, 1, 0},
	    {"wraps the ring", {{1518, enp}, {0, own}, {0, own}, {0, stp}}, 3, R::Bad, 2, 0},
	    {"never ends", {{0, stp}, {0, 0}, {0, 0}, {0, 0}}, 0, R::Bad, 4, 0},
	};
	for (const Case &c : cases) {
		// 2 KiB buffers hold any frame, so a two-descriptor frame is too long.
		const pcnet::RxFrame f = pcnet::AssembleRx(c.Ring, 4, c.Pos, 2048);
		EXPECT_EQ(f.Kind, c.Kind) << c.What;
		EXPECT_EQ(f.Descriptors, c.Descs) << c.What;
		EXPECT_EQ(f.Length, c.Length) << c.What;
	}
	// With small buffers a frame spans several; the count is the whole frame's.
	const RxDesc small[4] = {{0, stp}, {0, 0}, {300, enp}, {0, own}};
	const pcnet::RxFrame f = pcnet::AssembleRx(small, 4, 0, 128);
	EXPECT_EQ(f.Kind, R::Good);
	EXPECT_EQ(f.Descriptors, 3);
	EXPECT_EQ(f.Length, 296u);
	const RxDesc lying[4] = {{0, stp}, {0, 0}, {200, enp}, {0, own}}; // needs only two buffers
	EXPECT_EQ(pcnet::AssembleRx(lying, 4, 0, 128).Kind, R::Bad);
}

TEST(PRO100, PiecesBecomeBufferDescriptors)
{
	pro100::Entry e[pro100::kMaxEntries];
	int n = 0;
	// 100 bytes before a page end, the next page not adjacent: two entries.
	EXPECT_TRUE(pro100::AddPiece(e, n, 4096 - 100, 300, 0x10000F9C, 0x20000000));
	ASSERT_EQ(n, 2);
	EXPECT_EQ(e[0].Addr, 0x10000F9Cu);
	EXPECT_EQ(e[0].Len, 100u);
	EXPECT_EQ(e[1].Addr, 0x20000000u);
	EXPECT_EQ(e[1].Len, 200u);
	// Adjacent pages: one entry. Empty pieces: none.
	EXPECT_TRUE(pro100::AddPiece(e, n, 4096 - 100, 300, 0x10000F9C, 0x10001000));
	EXPECT_TRUE(pro100::AddPiece(e, n, 0, 0, 0x30000000, 0));
	EXPECT_EQ(n, 3);
	// A piece over a page, or entries running out: the frame is bounced.
	EXPECT_FALSE(pro100::AddPiece(e, n, 0, 4097, 0x30000000, 0x30001000));
	n = pro100::kMaxEntries - 1;
	EXPECT_FALSE(pro100::AddPiece(e, n, 4000, 200, 0x1000, 0x9000));
	EXPECT_TRUE(pro100::AddPiece(e, n, 0, 200, 0x1000, 0));
	EXPECT_FALSE(pro100::AddPiece(e, n, 0, 1, 0x1000, 0));
}

// A 93Cx6 serial EEPROM: the start bit, a two-bit opcode, AddrBits address
// bits answered by a dummy zero, then sixteen data bits, most significant
// first. DO floats high until the dummy.
struct Eeprom93 {
	int AddrBits;
	const Uint16 *Words;
	int Stuck = -1; // 0 or 1: DO stuck at that level
	enum { WaitStart, Opcode, Address, Data } Phase = WaitStart;
	int Count = 0;
	Uint32 Addr = 0;
	bool Clock(bool DI)
	{
		if (Stuck >= 0)
			return Stuck;
		switch (Phase) {
		case WaitStart:
			if (DI)
				Phase = Opcode, Count = 0;
			return true;
		case Opcode:
			if (++Count == 2)
				Phase = Address, Count = 0, Addr = 0;
			return true;
		case Address:
			Addr = Addr << 1 | DI;
			if (++Count == AddrBits) {
				Phase = Data, Count = 0;
				return false;
			}
			return true;
		case Data:
			return (Words[Addr] >> (15 - Count++)) & 1;
		}
		return true;
	}
};

TEST(PRO100, EepromAddressWidthAdjustsOnTheFirstRead)
{
	const Uint16 words[256] = {0x5452, 0xAB00, 0xE1CD, 0x1234};
	for (int width : {6, 8}) {
		int addrLen = 8;
		Uint16 got[4];
		for (int w = 0; w < 4; w++) {
			Eeprom93 rom{width, words};
			const int v =
			    pro100::ReadWord(addrLen, (Uint32)w, [&](bool DI) { return rom.Clock(DI); });
			ASSERT_GE(v, 0) << "width " << width << " word " << w;
			got[w] = (Uint16)v;
		}
		EXPECT_EQ(addrLen, width);
		EXPECT_EQ(got[0], 0x5452);
		EXPECT_EQ(got[1], 0xAB00);
		EXPECT_EQ(got[2], 0xE1CD);
		EXPECT_EQ(got[3], 0x1234);
	}
	for (int stuck : {0, 1}) {
		int addrLen = 8;
		Eeprom93 rom{6, words, stuck};
		EXPECT_EQ(pro100::ReadWord(addrLen, 0, [&](bool DI) { return rom.Clock(DI); }), -1) << stuck;
		EXPECT_GE(addrLen, pro100::kMinAddrBits);
	}
	int bad = 13;
	EXPECT_EQ(pro100::ReadWord(bad, 0, [](bool) { return true; }), -1);
}

TEST(PRO100, ReceiveCountsBoundedByTheRoom)
{
	EXPECT_EQ(pro100::RxCount(0xC000 | 60, 2032), 60); // EOF and F bits
	EXPECT_EQ(pro100::RxCount(2032, 2032), 2032);
	EXPECT_EQ(pro100::RxCount(2033, 2032), -1);
	EXPECT_EQ(pro100::RxCount(0x3FFF, 2032), -1);
	EXPECT_EQ(pro100::RxCount(13, 2032), -1);
}

} // namespace
