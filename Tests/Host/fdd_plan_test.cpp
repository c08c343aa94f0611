// The floppy driver's and the ISA DMA driver's pure decisions: byte
// ranges served track by track over a fake drive (a failing track ends
// the read and is never cached), the READ DATA result judged as the
// 82077 reports it, drives from CMOS 0x10 and names, and the 8237 port
// writes of a transfer with the requests that must be refused.
#include <gtest/gtest.h>

#include "host_rename.h"
#include <kovra.h>

#include <set>
#include <vector>

#include "../../KernelLand/Modules/Storage/FDDv2/fddplan.h"
#include "../../KernelLand/Modules/x86/ISADMA/dmaplan.h"

namespace
{

// A drive whose byte i of track t is (t * 7 + i) & 0xFF, with a cache in
// front as the driver keeps it, and tracks that fail.
struct FakeDrive {
	void *Cache[fdd::kTracks] = {};
	std::set<int> Bad;
	std::vector<int> Reads; // tracks read from the "disk"
	int Allocs = 0, Frees = 0;

	~FakeDrive()
	{
		for (void *p : Cache)
			free(p);
	}
	static Uint8 Byte(int T, Uint I) { return (Uint8)(T * 7 + I); }

	bool Copy(int Track, Uint In, Uint Len, Uint8 *Dest)
	{
		const Uint8 *data = fdd::CachedTrack(
		    Cache[Track],
		    [this] {
			    Allocs++;
			    return malloc(fdd::kTrackBytes);
		    },
		    [this](Uint8 *b) {
			    Frees++;
			    free(b);
		    },
		    [&](Uint8 *b) {
			    Reads.push_back(Track);
			    if (Bad.count(Track))
				    return 1;
			    for (Uint i = 0; i < fdd::kTrackBytes; i++)
				    b[i] = Byte(Track, i);
			    return 0;
		    });
		if (!data)
			return false;
		memcpy(Dest, data + In, Len);
		return true;
	}
	Sint64 Read(Uint64 Off, Uint64 Len, Uint8 *Dest)
	{
		return fdd::ReadRange(Off, Len, Dest,
		                      [this](int T, Uint In, Uint L, Uint8 *D) { return Copy(T, In, L, D); });
	}
};

bool MatchesImage(const Uint8 *Buf, Uint64 Off, Uint64 Len)
{
	for (Uint64 i = 0; i < Len; i++) {
		const Uint64 p = Off + i;
		if (Buf[i] != FakeDrive::Byte((int)(p / fdd::kTrackBytes), (Uint)(p % fdd::kTrackBytes)))
			return false;
	}
	return true;
}

TEST(FddPlan, Ranges)
{
	struct {
		Uint64 Off, Len;
		Sint64 Want;
		std::vector<int> Tracks;
	} cases[] = {
	    {9210, 10, 10, {0, 1}}, // 6 bytes of track 0, 4 of track 1
	    {0, 9216, 9216, {0}},
	    {9216, 9216 * 2, 9216 * 2, {1, 2}},
	    {1474560, 100, 0, {}},
	    {1474500, 100, 60, {159}},
	    {5000, 0, 0, {}},
	    {~0ull - 5, 100, 0, {}},
	    {100, 1474560, 1474460, {}}, // every track; checked by count below
	};
	std::vector<Uint8> buf(1474560 + 16);
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.Off << "+" << c.Len);
		FakeDrive d;
		EXPECT_EQ(d.Read(c.Off, c.Len, buf.data()), c.Want);
		if (c.Want > 0)
			EXPECT_TRUE(MatchesImage(buf.data(), c.Off, (Uint64)c.Want));
		if (c.Len < 1474560)
			EXPECT_EQ(d.Reads, c.Tracks);
		else
			EXPECT_EQ(d.Reads.size(), 160u);
	}
}

TEST(FddPlan, CacheAndFailures)
{
	FakeDrive d;
	std::vector<Uint8> buf(9216 * 4);
	// Second read of the same track: no disk access.
	ASSERT_EQ(d.Read(100, 50, buf.data()), 50);
	ASSERT_EQ(d.Read(9000, 16, buf.data()), 16);
	EXPECT_EQ(d.Reads, std::vector<int>{0});

	// Track 3 fails: a read from 2 delivers track 2 only; the bad track
	// is not cached, so the next read tries it again.
	d.Bad = {3};
	memset(buf.data(), 0xEE, buf.size());
	EXPECT_EQ(d.Read(2 * 9216 + 16, 9216 * 2, buf.data()), 9216 - 16);
	EXPECT_TRUE(MatchesImage(buf.data(), 2 * 9216 + 16, 9216 - 16));
	EXPECT_EQ(buf[9216 - 16], 0xEE); // nothing of the failed track
	EXPECT_EQ(d.Cache[3], nullptr);
	// Starting on the bad track: an error, not zero bytes.
	EXPECT_EQ(d.Read(3 * 9216, 10, buf.data()), -1);
	EXPECT_EQ(d.Reads, (std::vector<int>{0, 2, 3, 3}));
	EXPECT_EQ(d.Frees, 2);
	// Once it reads, it stays.
	d.Bad.clear();
	EXPECT_EQ(d.Read(3 * 9216, 10, buf.data()), 10);
	EXPECT_EQ(d.Read(3 * 9216 + 20, 10, buf.data()), 10);
	EXPECT_TRUE(MatchesImage(buf.data(), 3 * 9216 + 20, 10));
	EXPECT_EQ(d.Reads, (std::vector<int>{0, 2, 3, 3, 3}));
	EXPECT_EQ(d.Allocs - d.Frees, 3);
}

TEST(FddPlan, Judgement)
{
	using V = fdd::Verdict;
	struct {
		Uint8 ST0, ST1, ST2, Size;
		V Want;
	} cases[] = {
	    {0x00, 0x00, 0x00, 2, V::kDone},
	    {0x05, 0x00, 0x00, 2, V::kDone},        // head 1, drive 1: normal
	    {0x40, 0x80, 0x00, 2, V::kRetry},       // abnormal, end of cylinder
	    {0x00, 0x80, 0x00, 2, V::kRetry},       // end of cylinder alone
	    {0x40, 0x02, 0x00, 2, V::kNotWritable}, // write protected
	    {0x40, 0x01, 0x00, 2, V::kRetry},       // no address mark (no medium)
	    {0x40, 0x04, 0x00, 2, V::kRetry},       // no data
	    {0x00, 0x20, 0x20, 2, V::kRetry},       // CRC in the data field
	    {0x00, 0x10, 0x00, 2, V::kRetry},       // overrun
	    {0x00, 0x00, 0x10, 2, V::kRetry},       // wrong cylinder
	    {0x00, 0x00, 0x01, 2, V::kRetry},       // missing data mark
	    {0x00, 0x00, 0x40, 2, V::kRetry},       // control mark
	    {0x08, 0x00, 0x00, 2, V::kRetry},       // not ready
	    {0x80, 0x00, 0x00, 2, V::kRetry},       // invalid command
	    {0xC0, 0x00, 0x00, 2, V::kRetry},       // drive polled ready change
	    {0x00, 0x00, 0x00, 1, V::kRetry},       // 256-byte sectors
	    {0x00, 0x00, 0x02, 2, V::kDone},        // scan bits mean nothing here
	};
	for (const auto &c : cases)
		EXPECT_EQ(fdd::JudgeResult(c.ST0, c.ST1, c.ST2, c.Size).V, c.Want)
		    << std::hex << (int)c.ST0 << " " << (int)c.ST1 << " " << (int)c.ST2 << " " << (int)c.Size;
}

TEST(FddPlan, DrivesAndNames)
{
	EXPECT_EQ(fdd::DrivesFromCMOS(0x40), 1);
	EXPECT_EQ(fdd::DrivesFromCMOS(0x04), 2);
	EXPECT_EQ(fdd::DrivesFromCMOS(0x44), 3);
	EXPECT_EQ(fdd::DrivesFromCMOS(0x50), 0); // 2.88 MB
	EXPECT_EQ(fdd::DrivesFromCMOS(0x30), 0); // 720 KB
	EXPECT_EQ(fdd::DrivesFromCMOS(0x00), 0);
	EXPECT_EQ(fdd::DrivesFromCMOS(0xFF), 0);
	EXPECT_EQ(fdd::Locate(0).Cylinder, 0);
	EXPECT_EQ(fdd::Locate(159).Cylinder, 79);
	EXPECT_EQ(fdd::Locate(159).Head, 1);
	const struct {
		const char *Name;
		int Want;
	} names[] = {{"0", 0},   {"7", 7},   {"8", -1}, {"/", -1},
	             {"00", -1}, {"1x", -1}, {"", -1},  {nullptr, -1}};
	for (const auto &n : names)
		EXPECT_EQ(fdd::DriveFromName(n.Name), n.Want) << (n.Name ? n.Name : "(null)");
}

TEST(IsaDma, Transfers)
{
	// Channel 2, one track to memory: buffer 0x4D00, page 0, count 9215.
	const isadma::Program p = isadma::PlanTransfer(2, 9216, true);
	ASSERT_EQ(p.Result, 0);
	const isadma::PortWrite want[] = {{0x0A, 0x06}, {0x0C, 0xFF}, {0x0B, 0x46},
	                                  {0x04, 0x00}, {0x04, 0x4D}, {0x81, 0x00},
	                                  {0x05, 0xFF}, {0x05, 0x23}, {0x0A, 0x02}};
	ASSERT_EQ(p.Count, 9);
	for (int i = 0; i < 9; i++) {
		EXPECT_EQ(p.W[i].Port, want[i].Port) << i;
		EXPECT_EQ(p.W[i].Value, want[i].Value) << i;
	}
	struct {
		int Channel, Length;
		bool ToMemory;
		int Result;
		Uint8 Mode;
		Uint16 Addr;
		Uint16 Count;
	} cases[] = {
	    {2, 20000, false, 0, 0x4A, 0x4D00, 9215}, // at most one buffer
	    {0, 1, true, 0, 0x44, 0x0500, 0},
	    {1, 512, false, 0, 0x49, 0x2900, 511},
	    {3, 9216, true, 0, 0x47, 0x7100, 9215},
	    {2, 0, true, -2, 0, 0, 0},
	    {2, -5, true, -2, 0, 0, 0},
	    {-1, 512, true, -1, 0, 0, 0},
	    {4, 512, true, -1, 0, 0, 0}, // the cascade
	    {5, 512, true, -1, 0, 0, 0}, // 16-bit channels
	    {7, 512, true, -1, 0, 0, 0},
	    {10, 512, true, -1, 0, 0, 0}, // would alias channel 2
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.Channel << " " << c.Length);
		const isadma::Program q = isadma::PlanTransfer(c.Channel, c.Length, c.ToMemory);
		ASSERT_EQ(q.Result, c.Result);
		if (q.Result) {
			EXPECT_EQ(q.Count, 0);
			continue;
		}
		EXPECT_EQ(q.W[0].Value, 0x04 | c.Channel); // masked first
		EXPECT_EQ(q.W[2].Value, c.Mode);
		EXPECT_EQ(q.W[3].Value | q.W[4].Value << 8, c.Addr);
		EXPECT_EQ(q.W[5].Value, 0);
		EXPECT_EQ(q.W[6].Value | q.W[7].Value << 8, c.Count);
		EXPECT_EQ(q.W[8].Value, c.Channel); // unmasked last
		// The buffer never crosses a 64 KiB boundary.
		EXPECT_EQ(isadma::BufferPhys(c.Channel) >> 16, (isadma::BufferPhys(c.Channel) + 9215) >> 16);
	}
	const struct {
		int Channel, Count, Want;
	} copies[] = {{2, 9216, 0}, {2, 0, 0},    {2, 9217, -2}, {2, -1, -2},
	              {8, 10, -1},  {-1, 10, -1}, {5, 10, -1}};
	for (const auto &c : copies)
		EXPECT_EQ(isadma::CheckCopy(c.Channel, c.Count), c.Want) << c.Channel << " " << c.Count;
}

} // namespace
