// Byte ranges onto blocks (DrvUtil_ReadBlock/WriteBlock), the sector cache
// and the volume manager's block path, against disks in host memory whose
// contents are checked byte for byte with the host's own copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "host_rename.h"
#include <kovra.h>

#include "storage_fakes.h"
#include <api_drv_disk.h>
#include <iocache.h>
#include <vfs.h>

#include "host_shim.h"
#include "storage_shim.h"

namespace
{

// mt19937's output sequence is fixed by the C++ standard, so a seed gives the same bytes on every
// run and a failing case can be repeated. Distinct seeds give the device and the caller's buffer
// different contents, so a copy that never took place shows up in a comparison.
std::vector<Uint8> RandomBytes(size_t Size, unsigned Seed)
{
	std::mt19937 rng(Seed);
	std::vector<Uint8> v(Size);
	for (auto &b : v)
		b = (Uint8)rng();
	return v;
}

// ---- Block helpers ------------------------------------------------------------------------

// A device whose blocks are numbered from First (so 64-bit block numbers
// can be used with a small buffer); calls outside it transfer nothing.
struct BlockDev {
	// One request as it arrived, logged before the outcome is known, so failing calls are in the
	// log too.
	struct Call {
		Uint64 Block;
		Uint Count;
	};
	// Number of the block that Data begins with. Tests subtract First * BlockSize from a device
	// byte offset to get an index into Data.
	Uint64 First;
	size_t BlockSize;
	std::vector<Uint8> Data;
	std::vector<Call> Reads, Writes;
	// Call number (from 0) whose result is replaced, and the result.
	int FailRead = -1, FailWrite = -1;
	Uint FailResult = 0;

	BlockDev(Uint64 First_, size_t BlockSize_, size_t Blocks, unsigned Seed)
	    : First(First_), BlockSize(BlockSize_), Data(RandomBytes(BlockSize_ * Blocks, Seed))
	{
	}

	// Moves the whole range or nothing. Block < First is tested first because the unsigned Block -
	// First would wrap for a block below the device. Working with the difference keeps the sums
	// small even for block numbers beyond 32 bits.
	Uint Transfer(Uint64 Block, Uint Count, Uint8 *Mem, bool ToDevice)
	{
		const Uint64 blocks = Data.size() / BlockSize;
		if (Block < First || Block - First + Count > blocks)
			return 0;
		Uint8 *dev = Data.data() + (Block - First) * BlockSize;
		if (ToDevice)
			std::copy(Mem, Mem + Count * BlockSize, dev);
		else
			std::copy(dev, dev + Count * BlockSize, Mem);
		return Count;
	}
	// The index of a call is the log's size before the call is added, so call 0 is the first one
	// since Reads was last empty. A replaced result below Count copies just that many blocks. A
	// larger one copies all of Count and then reports the larger number, which tests a caller that
	// must not believe more than it asked for.
	static Uint Read(Uint64 Block, Uint Count, void *Buffer, void *Arg)
	{
		BlockDev *d = (BlockDev *)Arg;
		const int n = (int)d->Reads.size();
		d->Reads.push_back({Block, Count});
		if (n == d->FailRead)
			return d->FailResult < Count
			           ? d->Transfer(Block, d->FailResult, (Uint8 *)Buffer, false)
			           : (d->Transfer(Block, Count, (Uint8 *)Buffer, false), d->FailResult);
		return d->Transfer(Block, Count, (Uint8 *)Buffer, false);
	}
	static Uint Write(Uint64 Block, Uint Count, const void *Buffer, void *Arg)
	{
		BlockDev *d = (BlockDev *)Arg;
		const int n = (int)d->Writes.size();
		d->Writes.push_back({Block, Count});
		// The copy is limited to Count so that an exaggerated FailResult cannot run past the
		// caller's buffer, while the return value below still reports FailResult as it stands.
		const Uint count = n == d->FailWrite ? std::min(d->FailResult, Count) : Count;
		const Uint done = d->Transfer(Block, count, (Uint8 *)Buffer, true);
		return n == d->FailWrite ? d->FailResult : done;
	}
	// How often each block was touched by the calls.
	static std::map<Uint64, int> Touched(const std::vector<Call> &Calls)
	{
		// Counting per block ignores how the calls were split, so a comparison with Expected finds
		// skipped blocks as well as blocks transferred twice.
		std::map<Uint64, int> m;
		for (const Call &c : Calls)
			for (Uint i = 0; i < c.Count; i++)
				m[c.Block + i]++;
		return m;
	}
};

// A byte range on the device together with the block size it is cut into. BlockSize need not be a
// power of two.
struct Span {
	Uint64 Start;
	size_t Length;
	size_t BlockSize;
};

// Start, length and block size; the device covers the span with a block to
// spare on each side.
const Span kSpans[] = {
    {1000, 10, 512},                      // inside one block
    {0, 1024, 512},                       // two whole blocks
    {511, 2, 512},                        // across one boundary
    {100, 2000, 512},                     // head, middle and tail
    {512, 512, 512},                      // one whole block
    {0, 1, 512},                          // one byte
    {1, 511, 512},                        // ends on a boundary
    {3, 3 * 1024 + 5, 1024},              // 1 KiB blocks
    {1536, 1, 2048},                      // 2 KiB blocks
    {4095, 1, 4096},                      // last byte of a 4 KiB block
    {8192, 8192 + 100, 4096},             // two whole 4 KiB blocks and a tail
    {520 * 2 + 7, 520 * 3, 520},          // a block size that is no power of two
    {(5ull << 32) * 512 + 17, 3000, 512}, // block numbers beyond 32 bits
    {7, 0, 512},                          // empty, unaligned
    {4096, 0, 512},                       // empty, aligned
};

// The device starts at the block holding the span's start. For 100+2000 over 512-byte blocks,
// first is 0 and 2100 / 512 is 4, so it gets 6 blocks while the span touches blocks 0 to 4. A
// request past the last one transfers nothing and shows up as a short count.
BlockDev DevFor(const Span &S, unsigned Seed)
{
	const Uint64 first = S.Start / S.BlockSize;
	const size_t blocks = (size_t)((S.Start + S.Length) / S.BlockSize - first) + 2;
	return BlockDev(first, S.BlockSize, blocks, Seed);
}

// The blocks a span touches, each once; an empty span touches the block
// holding its start when the start is unaligned.
std::map<Uint64, int> Expected(const Span &S)
{
	std::map<Uint64, int> m;
	// The empty span needs its own branch, since Start + Length - 1 below would name the byte
	// before the start, or wrap when Start is 0.
	if (S.Length == 0) {
		if (S.Start % S.BlockSize)
			m[S.Start / S.BlockSize] = 1;
		return m;
	}
	// The last block is the one holding the last byte, not the one after the end: 512+512 gives
	// 1023 / 512 = 1, so block 1 alone, while 511+2 gives blocks 0 and 1.
	for (Uint64 b = S.Start / S.BlockSize; b <= (S.Start + S.Length - 1) / S.BlockSize; b++)
		m[b] = 1;
	return m;
}

TEST(BlockIO, ReadsMatchTheDeviceAndTouchEachBlockOnce)
{
	unsigned seed = 1;
	for (const Span &s : kSpans) {
		SCOPED_TRACE(testing::Message()
		             << "start " << s.Start << " length " << s.Length << " bs " << s.BlockSize);
		BlockDev dev = DevFor(s, seed++);
		// The 64 extra bytes hold a fill pattern that must survive. Block-sized callbacks writing
		// straight into the caller's buffer would spill into them if a partial tail were not
		// buffered separately.
		std::vector<Uint8> buf(s.Length + 64, 0xCC);
		EXPECT_EQ(DrvUtil_ReadBlock(s.Start, s.Length, buf.data(), BlockDev::Read, s.BlockSize, &dev),
		          s.Length);
		// Data begins at byte First * BlockSize of the device, so the span's bytes lie at the
		// difference. For 1000+10 the device starts at block 1, which puts them at index 488.
		const Uint8 *want = dev.Data.data() + (s.Start - dev.First * s.BlockSize);
		EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + (long)s.Length, want));
		EXPECT_TRUE(
		    std::all_of(buf.begin() + (long)s.Length, buf.end(), [](Uint8 b) { return b == 0xCC; }));
		EXPECT_EQ(BlockDev::Touched(dev.Reads), Expected(s));
		// The whole blocks in the middle move in one call.
		EXPECT_LE(dev.Reads.size(), 3u);
	}
}

TEST(BlockIO, WritesChangeOnlyTheSpan)
{
	unsigned seed = 100;
	for (const Span &s : kSpans) {
		SCOPED_TRACE(testing::Message()
		             << "start " << s.Start << " length " << s.Length << " bs " << s.BlockSize);
		BlockDev dev = DevFor(s, seed++);
		// The expected image is the old contents patched with the source bytes. Comparing all of
		// Data afterwards also proves that the rest of the head and tail blocks was written back
		// unchanged.
		std::vector<Uint8> want = dev.Data;
		// seed has already been advanced here, so the source bytes differ from the ones the device
		// was filled with.
		const std::vector<Uint8> src = RandomBytes(s.Length, seed);
		std::copy(src.begin(), src.end(), want.begin() + (long)(s.Start - dev.First * s.BlockSize));
		EXPECT_EQ(DrvUtil_WriteBlock(s.Start, s.Length, src.data(), BlockDev::Read, BlockDev::Write,
		                             s.BlockSize, &dev),
		          s.Length);
		EXPECT_EQ(dev.Data, want);
		EXPECT_EQ(BlockDev::Touched(dev.Writes), Expected(s));
		// Only partial blocks are read first.
		for (const auto &c : dev.Reads)
			EXPECT_EQ(c.Count, 1u);
		// At most the head and the tail need their old contents. Whole blocks are overwritten
		// without being read.
		EXPECT_LE(dev.Reads.size(), 2u);
	}
}

// Byte 1000 lies in block 1 (512 to 1023), and so does the last byte, 1009. One single-block read
// must do, and the block number passed on must be counted in blocks rather than bytes.
TEST(BlockIO, ReadOfTenBytesAtByte1000ReadsBlockOne)
{
	BlockDev dev(0, 512, 4, 7);
	Uint8 buf[10];
	EXPECT_EQ(DrvUtil_ReadBlock(1000, 10, buf, BlockDev::Read, 512, &dev), 10u);
	ASSERT_EQ(dev.Reads.size(), 1u);
	EXPECT_EQ(dev.Reads[0].Block, 1u);
	EXPECT_EQ(dev.Reads[0].Count, 1u);
	// Two aligned blocks: one call for both, into the caller's buffer.
	dev.Reads.clear();
	Uint8 two[1024];
	EXPECT_EQ(DrvUtil_ReadBlock(1024, 1024, two, BlockDev::Read, 512, &dev), 1024u);
	ASSERT_EQ(dev.Reads.size(), 1u);
	EXPECT_EQ(dev.Reads[0].Block, 2u);
	EXPECT_EQ(dev.Reads[0].Count, 2u);
}

// One scripted failure and the byte count the helper must return: the bytes that were completely
// transferred before the failure.
struct Failure {
	const char *What;
	Uint64 Start;
	size_t Length;
	bool Write;
	// Reads and writes are counted separately. A write of 100+2000 reads the head as read 0 and
	// the tail as read 1, and writes head, middle and tail as writes 0, 1 and 2.
	int FailRead, FailWrite; // call numbers, -1 none
	Uint Result;             // what the failing call reports
	// In bytes. If the middle call of 100+2000 moves 2 of its 3 blocks, the head's 412 bytes and 2
	// * 512 count, giving 1436, and the tail is not added although it might have worked.
	size_t Want;
};

// Spans over 512-byte blocks: 100+2000 has a 412-byte head, three whole
// blocks and a 52-byte tail.
const Failure kFailures[] = {
    {"read: head fails", 100, 2000, false, 0, -1, 0, 0},
    {"read: middle one short", 100, 2000, false, 1, -1, 2, 412 + 1024},
    {"read: middle fails", 100, 2000, false, 1, -1, 0, 412},
    {"read: middle reports too many", 100, 2000, false, 1, -1, 7, 2000},
    {"read: tail fails", 100, 2000, false, 2, -1, 0, 412 + 1536},
    {"read: aligned middle one short", 0, 2048, false, 0, -1, 3, 1536},
    {"read: single partial block fails", 1000, 10, false, 0, -1, 0, 0},
    {"write: head read fails", 100, 2000, true, 0, -1, 0, 0},
    {"write: head write fails", 100, 2000, true, -1, 0, 0, 0},
    {"write: middle one short", 100, 2000, true, -1, 1, 2, 412 + 1024},
    {"write: aligned middle one short", 0, 2048, true, -1, 0, 3, 1536},
    {"write: tail read fails", 100, 2000, true, 1, -1, 0, 412 + 1536},
    {"write: tail write fails", 100, 2000, true, -1, 2, 0, 412 + 1536},
};

TEST(BlockIO, ShortCallbacksGiveShortCounts)
{
	for (const Failure &f : kFailures) {
		SCOPED_TRACE(f.What);
		BlockDev dev(0, 512, 8, 3);
		// A value of -1 matches no call, since call numbers start at 0, so FailResult has no
		// effect on that direction.
		dev.FailRead = f.FailRead;
		dev.FailWrite = f.FailWrite;
		dev.FailResult = f.Result;
		std::vector<Uint8> buf(f.Length, 0x5A);
		const size_t got =
		    f.Write ? DrvUtil_WriteBlock(f.Start, f.Length, buf.data(), BlockDev::Read,
		                                 BlockDev::Write, 512, &dev)
		            : DrvUtil_ReadBlock(f.Start, f.Length, buf.data(), BlockDev::Read, 512, &dev);
		EXPECT_EQ(got, f.Want);
	}
}

// The refusal must come before the first callback, which the empty logs at the end confirm. The
// largest size accepted is a page, as the 4096-byte spans above show; 0 would otherwise be a
// divisor.
TEST(BlockIO, RefusesBlockSizesItCannotBuffer)
{
	BlockDev dev(0, 512, 64, 3);
	Uint8 buf[16];
	for (size_t bs : {(size_t)0, (size_t)4097, (size_t)8192}) {
		EXPECT_EQ(DrvUtil_ReadBlock(3, sizeof buf, buf, BlockDev::Read, bs, &dev), 0u);
		EXPECT_EQ(DrvUtil_WriteBlock(3, sizeof buf, buf, BlockDev::Read, BlockDev::Write, bs, &dev),
		          0u);
	}
	EXPECT_TRUE(dev.Reads.empty());
	EXPECT_TRUE(dev.Writes.empty());
}

// ---- Sector cache ------------------------------------------------------------------------------

struct CacheWrites {
	// The device behind the caches under test. The cache hands the ID given at creation back to
	// Write, which logs each sector that arrives and answers with Result, where 1 means written
	// and 0 failed.
	struct Entry {
		Uint64 Sector;
		std::vector<Uint8> Data;
	};
	std::vector<Entry> Log;
	int Result = 1;
	// The callback is told no length, so this must equal the sector size of the cache that is
	// writing.
	size_t SectorSize = 512;

	static int Write(void *ID, Uint64 Sector, const void *Buffer)
	{
		CacheWrites *w = (CacheWrites *)ID;
		const Uint8 *b = (const Uint8 *)Buffer;
		// The bytes are copied out, so later changes to the buffer cannot alter what the log says
		// was written.
		w->Log.push_back({Sector, std::vector<Uint8>(b, b + w->SectorSize)});
		return w->Result;
	}
};

// Gives each test a clock at 0 and a baseline of frames in use. After the test the caches are
// destroyed and the frame count must be back at the baseline with no temporary mapping left, so
// each test here is a leak test as well.
class IOCacheTest : public testing::Test
{
  protected:
	void SetUp() override
	{
		HostShim_SetTime(0);
		m_Frames = StorageShim_FramesInUse();
	}
	void TearDown() override
	{
		// The caches hold the address of m_Writes as their ID, so they are destroyed here, while
		// that member still exists.
		for (tIOCache *c : m_Caches)
			IOCache_Destroy(c);
		// Volumes of other tests keep their caches.
		EXPECT_EQ(StorageShim_FramesInUse(), m_Frames);
		EXPECT_EQ(StorageShim_TempMapsInUse(), 0);
	}
	// Creates a cache that TearDown will destroy; a refused creation returns null and is not
	// recorded. All caches of a test share m_Writes, whose SectorSize follows the latest call, so
	// a cache made earlier with another sector size must not write after that.
	tIOCache *Make(int SectorSize, int Pages)
	{
		m_Writes.SectorSize = (size_t)SectorSize;
		tIOCache *c = IOCache_Create(CacheWrites::Write, &m_Writes, SectorSize, Pages);
		if (c)
			m_Caches.push_back(c);
		return c;
	}
	static std::vector<Uint8> Sector(size_t Size, Uint8 Fill) { return std::vector<Uint8>(Size, Fill); }

	CacheWrites m_Writes;
	std::vector<tIOCache *> m_Caches;
	int m_Frames = 0;
};

// A size must lie between 512 and 4096 and divide the 4096-byte page. 1000 leaves a remainder, and
// 256 divides evenly but is too small. At least one page is required.
TEST_F(IOCacheTest, CreateAcceptsOnlySectorsThatTileAPage)
{
	const struct {
		int SectorSize, Pages;
		bool Ok;
	} cases[] = {{512, 1, true},   {1024, 8, true},  {2048, 1, true},  {4096, 1024, true},
	             {511, 1, false},  {4097, 1, false}, {1000, 1, false}, {256, 1, false},
	             {8192, 1, false}, {512, 0, false},  {512, -1, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.SectorSize << " bytes, " << c.Pages << " pages");
		EXPECT_EQ(Make(c.SectorSize, c.Pages) != nullptr, c.Ok);
	}
}

// A null argument gives -1, which callers can tell from 0, the answer for a sector that is not
// present.
TEST_F(IOCacheTest, NullArgumentsAreRefused)
{
	tIOCache *c = Make(512, 4);
	Uint8 buf[512] = {};
	EXPECT_EQ(IOCache_Read(nullptr, 0, buf), -1);
	EXPECT_EQ(IOCache_Read(c, 0, nullptr), -1);
	EXPECT_EQ(IOCache_Add(nullptr, 0, buf), -1);
	EXPECT_EQ(IOCache_Add(c, 0, nullptr), -1);
	EXPECT_EQ(IOCache_Write(nullptr, 0, buf), -1);
	EXPECT_EQ(IOCache_Write(c, 0, nullptr), -1);
}

// With 512-byte sectors a page covers eight of them, so sectors 8 to 15 share the page at byte
// 4096. Sector 9 sits in it, 8 and 15 are absent from an existing page, and 17 has no page at all;
// all three absences must look the same to the caller.
TEST_F(IOCacheTest, AddedSectorsReadBackAndStayUnchanged)
{
	tIOCache *c = Make(512, 4);
	const auto a = Sector(512, 0xA1), b = Sector(512, 0xB2);
	std::vector<Uint8> out(512);
	EXPECT_EQ(IOCache_Read(c, 9, out.data()), 0);
	EXPECT_EQ(IOCache_Add(c, 9, a.data()), 1);
	EXPECT_EQ(IOCache_Read(c, 9, out.data()), 1);
	EXPECT_EQ(out, a);
	// Same page, other sectors: not present.
	EXPECT_EQ(IOCache_Read(c, 8, out.data()), 0);
	EXPECT_EQ(IOCache_Read(c, 15, out.data()), 0);
	EXPECT_EQ(IOCache_Read(c, 17, out.data()), 0);
	// Offering it again changes nothing.
	EXPECT_EQ(IOCache_Add(c, 9, b.data()), 0);
	EXPECT_EQ(IOCache_Read(c, 9, out.data()), 1);
	EXPECT_EQ(out, a);
	// A page exists for sector 8, but 8 is not present: not written anywhere.
	EXPECT_EQ(IOCache_Write(c, 8, b.data()), 0);
	EXPECT_TRUE(m_Writes.Log.empty());
	EXPECT_EQ(IOCache_Read(c, 8, out.data()), 0);
}

TEST_F(IOCacheTest, WriteThroughReachesTheDeviceOnce)
{
	tIOCache *c = Make(512, 4);
	const auto a = Sector(512, 0x11), b = Sector(512, 0x22);
	ASSERT_EQ(IOCache_Add(c, 3, a.data()), 1);
	EXPECT_EQ(IOCache_Write(c, 3, b.data()), 1);
	ASSERT_EQ(m_Writes.Log.size(), 1u);
	EXPECT_EQ(m_Writes.Log[0].Sector, 3u);
	EXPECT_EQ(m_Writes.Log[0].Data, b);
	std::vector<Uint8> out(512);
	EXPECT_EQ(IOCache_Read(c, 3, out.data()), 1);
	EXPECT_EQ(out, b);
	// Write-through never leaves anything dirty.
	IOCache_Flush(c);
	EXPECT_EQ(m_Writes.Log.size(), 1u);
}

// Sector 6 shares the page with sector 5 and must survive, so a failed write drops one sector's
// presence and not the page.
TEST_F(IOCacheTest, FailedWriteThroughIsReportedAndDropsTheSector)
{
	tIOCache *c = Make(512, 4);
	const auto a = Sector(512, 0x11), b = Sector(512, 0x22);
	ASSERT_EQ(IOCache_Add(c, 5, a.data()), 1);
	ASSERT_EQ(IOCache_Add(c, 6, a.data()), 1);
	m_Writes.Result = 0;
	EXPECT_EQ(IOCache_Write(c, 5, b.data()), -1);
	std::vector<Uint8> out(512);
	// Neither the old nor the new copy is known to be on the device.
	EXPECT_EQ(IOCache_Read(c, 5, out.data()), 0);
	EXPECT_EQ(IOCache_Read(c, 6, out.data()), 1);
	m_Writes.Result = 1;
	// A result of 1 shows the sector was really absent, because adding a sector that is present
	// returns 0.
	EXPECT_EQ(IOCache_Add(c, 5, a.data()), 1);
}

TEST_F(IOCacheTest, EverySectorSizeKeepsPagesSortedAndDistinct)
{
	for (int ss : {512, 1024, 2048, 4096}) {
		SCOPED_TRACE(ss);
		tIOCache *c = Make(ss, 64);
		std::vector<Uint64> sectors;
		// The 40 sectors are 3 apart, so with small sectors several share a page: at 512 bytes,
		// sectors 512, 515 and 518 all fall in window 64. Their numbers span 117, less than 256,
		// so each has its own fill byte below.
		for (Uint64 s = 0; s < 40; s++)
			sectors.push_back(s * 3 + (Uint64)ss);
		// Shuffled adds make new pages land at the front, in the middle and at the end of the
		// list. The budget of 64 exceeds the 40 pages possible here, so none is recycled.
		std::shuffle(sectors.begin(), sectors.end(), std::mt19937(ss));
		for (Uint64 s : sectors)
			ASSERT_EQ(IOCache_Add(c, s, Sector((size_t)ss, (Uint8)s).data()), 1);
		for (Uint64 s : sectors) {
			std::vector<Uint8> out((size_t)ss);
			ASSERT_EQ(IOCache_Read(c, s, out.data()), 1);
			EXPECT_EQ(out, Sector((size_t)ss, (Uint8)s));
		}
		std::vector<Uint64> bases;
		for (tIOCache_PageInfo *p = c->Pages; p; p = p->CacheNext)
			bases.push_back(p->BaseOffset);
		EXPECT_TRUE(std::is_sorted(bases.begin(), bases.end()));
		// Two equal neighbours in the sorted list would be two pages for the same window, which
		// could then hold different copies of a sector.
		EXPECT_EQ(std::adjacent_find(bases.begin(), bases.end()), bases.end());
		std::vector<Uint64> want;
		// The division drops the offset within the page: sector 515 of 512 bytes starts at byte
		// 263680, and 263680 / 4096 * 4096 is 262144.
		for (Uint64 s : sectors)
			want.push_back(s * (Uint64)ss / 4096 * 4096);
		std::sort(want.begin(), want.end());
		want.erase(std::unique(want.begin(), want.end()), want.end());
		EXPECT_EQ(bases, want);
	}
}

// Once the budget is used up, a new page takes over the frame of the page with the smallest access
// time, so the number of frames in use stays the same.
TEST_F(IOCacheTest, FullCacheRecyclesTheLeastRecentlyUsedPage)
{
	// A budget of 2 holds 3 pages.
	tIOCache *c = Make(512, 2);
	std::vector<Uint8> out(512);
	HostShim_SetTime(10);
	IOCache_Add(c, 0, Sector(512, 1).data()); // page 0
	HostShim_SetTime(20);
	IOCache_Add(c, 8, Sector(512, 2).data()); // page 1
	HostShim_SetTime(30);
	IOCache_Add(c, 16, Sector(512, 3).data()); // page 2
	HostShim_SetTime(40);
	ASSERT_EQ(IOCache_Read(c, 0, out.data()), 1); // page 0 is fresh again
	EXPECT_EQ(StorageShim_FramesInUse(), m_Frames + 3);
	HostShim_SetTime(50);
	// The access times are now 40, 20 and 30 for pages 0, 1 and 2, so page 1 with sector 8 must
	// go. Without the read at time 40, page 0 would have been the oldest.
	EXPECT_EQ(IOCache_Add(c, 100, Sector(512, 4).data()), 1);
	EXPECT_EQ(StorageShim_FramesInUse(), m_Frames + 3);
	EXPECT_EQ(IOCache_Read(c, 8, out.data()), 0);
	for (Uint64 s : {0, 16, 100})
		EXPECT_EQ(IOCache_Read(c, s, out.data()), 1);
	// Equal ages: the page nearest the head (lowest offset) goes.
	tIOCache *d = Make(512, 1);
	// All three adds happen at time 7 and the budget of 1 holds two pages. Sector 40 was added
	// second but has the lowest offset, so it goes when 120 arrives; arrival order does not count.
	HostShim_SetTime(7);
	IOCache_Add(d, 80, Sector(512, 5).data());
	IOCache_Add(d, 40, Sector(512, 6).data());
	IOCache_Add(d, 120, Sector(512, 7).data());
	EXPECT_EQ(IOCache_Read(d, 40, out.data()), 0);
	EXPECT_EQ(IOCache_Read(d, 80, out.data()), 1);
	EXPECT_EQ(IOCache_Read(d, 120, out.data()), 1);
	// The recycled page holds only the new sector.
	EXPECT_EQ(IOCache_Read(d, 121, out.data()), 0);
}

// A failed frame allocation is an error when there is no page to reuse. With sector 0's page
// present the same failure recycles that page, although the budget would have allowed another.
TEST_F(IOCacheTest, FramesRunningOutRecyclesOrRefuses)
{
	tIOCache *c = Make(512, 8);
	StorageShim_FailFrames(1);
	EXPECT_EQ(IOCache_Add(c, 0, Sector(512, 1).data()), -1);
	EXPECT_EQ(IOCache_Add(c, 0, Sector(512, 1).data()), 1);
	StorageShim_FailFrames(1);
	EXPECT_EQ(IOCache_Add(c, 8, Sector(512, 2).data()), 1);
	std::vector<Uint8> out(512);
	EXPECT_EQ(IOCache_Read(c, 0, out.data()), 0);
	EXPECT_EQ(IOCache_Read(c, 8, out.data()), 1);
	EXPECT_EQ(out, Sector(512, 2));
}

// In delayed mode a write changes the cached copy and marks the sector; the callback runs at a
// flush or when the page is recycled. The marked sectors of a page go out in ascending order, 1
// before 3 although 3 was written first, and sector 2 was added but never written, so it does not
// appear.
TEST_F(IOCacheTest, DelayedWritesReachTheDeviceAtFlushAndRecycling)
{
	tIOCache *c = Make(512, 1);
	c->Mode = IOCACHE_DELAYWRITE;
	for (Uint64 s : {3, 1, 2})
		IOCache_Add(c, s, Sector(512, 0).data());
	EXPECT_EQ(IOCache_Write(c, 3, Sector(512, 0x33).data()), 1);
	EXPECT_EQ(IOCache_Write(c, 1, Sector(512, 0x11).data()), 1);
	EXPECT_TRUE(m_Writes.Log.empty());
	IOCache_Flush(c);
	ASSERT_EQ(m_Writes.Log.size(), 2u);
	EXPECT_EQ(m_Writes.Log[0].Sector, 1u);
	EXPECT_EQ(m_Writes.Log[0].Data, Sector(512, 0x11));
	EXPECT_EQ(m_Writes.Log[1].Sector, 3u);
	// The bits stay: a second flush writes them again, and so does recycling.
	IOCache_Flush(c);
	EXPECT_EQ(m_Writes.Log.size(), 4u);
	// The first page keeps access time 0 and the page for sector 64 gets time 1. The add of sector
	// 128 exceeds what a budget of 1 holds, so it evicts the first page and sends its two marked
	// sectors out again.
	HostShim_SetTime(1);
	IOCache_Add(c, 64, Sector(512, 0).data());
	IOCache_Add(c, 128, Sector(512, 0).data());
	ASSERT_EQ(m_Writes.Log.size(), 6u);
	EXPECT_EQ(m_Writes.Log[4].Sector, 1u);
	EXPECT_EQ(m_Writes.Log[5].Sector, 3u);

	// Virtual: nothing ever reaches the device.
	tIOCache *v = Make(512, 1);
	v->Mode = IOCACHE_VIRTUAL;
	m_Writes.Log.clear();
	IOCache_Add(v, 0, Sector(512, 0).data());
	EXPECT_EQ(IOCache_Write(v, 0, Sector(512, 9).data()), 1);
	IOCache_Flush(v);
	IOCache_Add(v, 64, Sector(512, 0).data());
	IOCache_Add(v, 128, Sector(512, 0).data());
	EXPECT_TRUE(m_Writes.Log.empty());
}

// A 1024-byte sector size puts four sectors in a page, and steps of 3 cannot jump over a page, so
// 64 sectors fill 16 pages. The cache is created without Make because the test destroys it itself,
// and TearDown must not do so again.
TEST_F(IOCacheTest, DestroyReturnsEveryFrame)
{
	tIOCache *c = IOCache_Create(CacheWrites::Write, &m_Writes, 1024, 16);
	ASSERT_NE(c, nullptr);
	for (Uint64 s = 0; s < 64; s += 3)
		IOCache_Add(c, s, Sector(1024, 1).data());
	EXPECT_EQ(StorageShim_FramesInUse(), m_Frames + 16);
	IOCache_Destroy(c);
	EXPECT_EQ(StorageShim_FramesInUse(), m_Frames);
}

// The cache's own indexes must agree with the plain algorithm: a model that
// keeps a sorted list of windows and picks the victim by a full scan
// (smallest LastAccess, ties to the lowest offset) runs the same random
// reads, adds and writes, with a clock that stalls, jumps and goes back,
// and frames that sometimes run out. Results, data, the list's order and
// the page lookup's neighbour must match at every step.
struct CacheModel {
	// The model's page: 4096 bytes starting at Base, with one bit in Present for each sector that
	// holds valid data.
	struct Window {
		Uint64 Base;
		Sint64 LastAccess;
		Uint32 Present;
		std::vector<Uint8> Data;
	};
	std::vector<Window> Pages; // ascending Base
	size_t SectorSize;
	// An add may take a frame while Used <= Budget, so the model ends up with Budget + 1 pages,
	// like the cache. Recycling leaves Used alone.
	int Budget, Used = 0;
	// Mirrors StorageShim_FailFrames(1): the next attempt to allocate a frame fails once.
	bool FailNextFrame = false;

	// Offset is set on a miss too, and Add relies on that to place the sector in a new window.
	Window *Find(Uint64 Sector, size_t *Offset)
	{
		const Uint64 addr = Sector * SectorSize;
		*Offset = (size_t)(addr % 4096);
		for (auto &w : Pages)
			if (w.Base == addr - *Offset)
				return &w;
		return nullptr;
	}
	// Sector slot within the page: offset 1536 with 512-byte sectors is slot 3, so the mask is 8.
	Uint32 Bit(size_t Offset) const { return 1u << (Offset / SectorSize); }

	int Read(Uint64 Sector, std::vector<Uint8> &Out, Sint64 Now)
	{
		size_t off;
		Window *w = Find(Sector, &off);
		// A miss leaves LastAccess untouched even when the window exists, so asking for absent
		// sectors does not keep a page alive.
		if (!w || !(w->Present & Bit(off)))
			return 0;
		w->LastAccess = Now;
		Out.assign(w->Data.begin() + (long)off, w->Data.begin() + (long)(off + SectorSize));
		return 1;
	}
	// Updates sectors that are present and never creates one, so a miss returns 0 and leaves
	// storing the data to the caller.
	int Write(Uint64 Sector, const std::vector<Uint8> &In, Sint64 Now)
	{
		size_t off;
		Window *w = Find(Sector, &off);
		if (!w || !(w->Present & Bit(off)))
			return 0;
		w->LastAccess = Now;
		std::copy(In.begin(), In.end(), w->Data.begin() + (long)off);
		return 1;
	}
	int Add(Uint64 Sector, const std::vector<Uint8> &In, Sint64 Now)
	{
		size_t off;
		// Adding to an existing window does not refresh LastAccess, whether the sector is new or
		// already there. Only reads and writes that hit make a page younger.
		if (Window *w = Find(Sector, &off)) {
			if (w->Present & Bit(off))
				return 0;
			std::copy(In.begin(), In.end(), w->Data.begin() + (long)off);
			w->Present |= Bit(off);
			return 1;
		}
		const bool fresh = Used <= Budget && !FailNextFrame;
		// The flag is used up only if an allocation was attempted. A full model goes straight to
		// recycling and leaves the failure pending, as the real cache leaves it pending in the
		// shim.
		if (Used <= Budget)
			FailNextFrame = false; // the allocation was tried
		if (fresh) {
			Used++;
		} else {
			if (Pages.empty())
				return -1;
			// The comparison is strict and Pages ascends by Base, so among equal ages the first
			// one found, the lowest offset, stays the victim.
			auto victim = Pages.begin();
			for (auto it = Pages.begin(); it != Pages.end(); ++it)
				if (it->LastAccess < victim->LastAccess)
					victim = it;
			Pages.erase(victim);
		}
		// A recycled window starts over: the bit of the new sector is the only one set, so nothing
		// of the victim can be read through the new base.
		Window w{Sector * SectorSize - off, Now, Bit(off), std::vector<Uint8>(4096)};
		std::copy(In.begin(), In.end(), w.Data.begin() + (long)off);
		// Inserting at the lower bound keeps Base ascending, on which both the tie rule above and
		// the comparison with the cache's list depend.
		auto at = std::lower_bound(Pages.begin(), Pages.end(), w.Base,
		                           [](const Window &a, Uint64 b) { return a.Base < b; });
		Pages.insert(at, std::move(w));
		return 1;
	}
};

// The search tree's shape (order, parent links, heights, AVL balance) with
// its in-order walk appended to Order; the tree's height.
int CheckTree(const tIOCache_PageInfo *N, const tIOCache_PageInfo *Parent,
              std::vector<const tIOCache_PageInfo *> &Order)
{
	if (!N)
		return 0;
	// The root is checked with a null parent. A stale link left behind by a rotation or a removal
	// would show here.
	EXPECT_EQ(N->TreeParent, Parent);
	const int l = CheckTree(N->TreeLeft, N, Order);
	// Appending between the two subtrees gives the in-order sequence, which must be the ascending
	// page list.
	Order.push_back(N);
	const int r = CheckTree(N->TreeRight, N, Order);
	EXPECT_LE(std::abs(l - r), 1) << "unbalanced at " << N->BaseOffset;
	// The height returned is computed from the children and not taken from the node, so one wrong
	// stored height is reported at its own node and not at all its ancestors.
	EXPECT_EQ(N->TreeHeight, 1 + std::max(l, r));
	return 1 + std::max(l, r);
}

// Every page is on the list (both ways), in the tree in the same order, and
// on the age list oldest first by (LastAccess, BaseOffset).
void CheckIndexes(const tIOCache *C)
{
	std::vector<const tIOCache_PageInfo *> list, tree, ages;
	const tIOCache_PageInfo *prev = nullptr;
	for (const tIOCache_PageInfo *p = C->Pages; p; prev = p, p = p->CacheNext) {
		EXPECT_EQ(p->CachePrev, prev);
		list.push_back(p);
	}
	CheckTree(C->Tree, nullptr, tree);
	// Compares pointers, so the tree must hold the very same pages as the list, in the same order.
	EXPECT_EQ(tree, list);
	prev = nullptr;
	for (const tIOCache_PageInfo *p = C->Oldest; p; prev = p, p = p->AgeNewer) {
		EXPECT_EQ(p->AgeOlder, prev);
		if (prev)
			EXPECT_TRUE(prev->LastAccess < p->LastAccess ||
			            (prev->LastAccess == p->LastAccess && prev->BaseOffset < p->BaseOffset));
		ages.push_back(p);
	}
	// prev is the last page reached from Oldest, or null for an empty cache, and Newest must agree
	// in both cases.
	EXPECT_EQ(C->Newest, prev);
	// Sorting both by address removes their differing orders and leaves the question of whether
	// each page is on the age list exactly once.
	std::sort(ages.begin(), ages.end());
	std::sort(list.begin(), list.end());
	EXPECT_EQ(ages, list);
}

TEST_F(IOCacheTest, IndexesAgreeWithAFullScanUnderRecycling)
{
	// Windows exceeds Budget + 1 in every case, from 6 windows for 2 pages up to 300 for 65, so
	// the cache fills up and must recycle.
	const struct {
		int SectorSize, Budget, Windows;
	} cases[] = {{512, 1, 6}, {512, 7, 40}, {512, 64, 300}, {1024, 20, 64}, {4096, 30, 200}};
	for (const auto &cs : cases) {
		SCOPED_TRACE(testing::Message() << cs.SectorSize << " bytes, budget " << cs.Budget);
		tIOCache *c = Make(cs.SectorSize, cs.Budget);
		ASSERT_NE(c, nullptr);
		CacheModel model;
		model.SectorSize = (size_t)cs.SectorSize;
		model.Budget = cs.Budget;
		// The seed depends on the case alone, so the step number in a failure message identifies a
		// repeatable state.
		std::mt19937 rng((unsigned)(cs.SectorSize + cs.Budget));
		const Uint64 perWindow = 4096 / (Uint64)cs.SectorSize;
		// Windows high on a large device, so offsets need all 64 bits.
		const Uint64 firstSector = (1ull << 41) / (Uint64)cs.SectorSize;
		Sint64 clock = 1000;
		std::vector<Uint8> in((size_t)cs.SectorSize), out((size_t)cs.SectorSize), want;
		size_t writeHits = 0;
		// m_Writes is shared by all cases, so the log starts empty for the count at the end of
		// this one.
		m_Writes.Log.clear();
		for (int step = 0; step < 20000; step++) {
			// Mostly the same millisecond (ties on LastAccess), sometimes
			// later, now and then earlier (ages out of arrival order).
			const unsigned tick = rng() % 64;
			if (tick == 0)
				clock -= 1 + rng() % 50;
			else if (tick < 20)
				clock += 1 + rng() % 4;
			HostShim_SetTime(clock);
			// Runs of neighbouring sectors, as the volume manager makes them.
			Uint64 sector =
			    firstSector + (rng() % (Uint64)cs.Windows) * perWindow + rng() % perWindow;
			// 0 to 3 read, 4 and 5 write, 6 to 9 add. Frame failures are armed for a quarter of
			// the steps with op 9, directly before an add, in the shim and in the model together
			// so that both meet them at the same allocation.
			const unsigned op = rng() % 10;
			if (op == 9 && rng() % 4 == 0) {
				StorageShim_FailFrames(1);
				model.FailNextFrame = true;
			}
			for (auto &b : in)
				b = (Uint8)rng();
			int got, exp;
			if (op < 4) {
				got = IOCache_Read(c, sector, out.data());
				exp = model.Read(sector, want, clock);
				if (got == 1 && exp == 1)
					ASSERT_EQ(out, want) << "step " << step;
			} else if (op < 6) {
				got = IOCache_Write(c, sector, in.data());
				exp = model.Write(sector, in, clock);
				writeHits += exp == 1;
			} else {
				got = IOCache_Add(c, sector, in.data());
				exp = model.Add(sector, in, clock);
			}
			// Stopping at the first difference matters, since after one the two states have
			// diverged and later mismatches say nothing new.
			ASSERT_EQ(got, exp) << "step " << step << " op " << op << " sector " << sector;
			ASSERT_EQ(c->CacheUsed, model.Used);

			if (step % 97 == 0) {
				std::vector<Uint64> bases, wantBases;
				for (tIOCache_PageInfo *p = c->Pages; p; p = p->CacheNext)
					bases.push_back(p->BaseOffset);
				for (const auto &w : model.Pages)
					wantBases.push_back(w.Base);
				// Compares the order after many recyclings: the cache's own list against the
				// model's sorted vector.
				ASSERT_EQ(bases, wantBases) << "step " << step;
				CheckIndexes(c);
				// The EXPECT checks inside CheckIndexes record a failure without leaving the test,
				// so it is left here before a broken structure is used further.
				if (HasFailure())
					return;
				// The neighbour a new page would follow: the last window below.
				sector = firstSector + (rng() % (Uint64)cs.Windows) * perWindow +
				         rng() % perWindow;
				// The lookup is called directly here, so the test holds the cache's lock around
				// it.
				Mutex_Acquire(&c->Lock);
				tIOCache_PageInfo *prev = nullptr;
				size_t offset = 0;
				tIOCache_PageInfo *page = IOCache_int_GetPage(c, sector, &prev, &offset);
				Mutex_Release(&c->Lock);
				const Uint64 base = sector * (Uint64)cs.SectorSize / 4096 * 4096;
				// below is the first window at or above base. If it equals base the page exists,
				// and in either case the window before it is the neighbour expected in prev.
				auto below = std::lower_bound(wantBases.begin(), wantBases.end(), base);
				EXPECT_EQ(page != nullptr, below != wantBases.end() && *below == base);
				// ~0 stands for no neighbour; it cannot be a real base, since bases are multiples
				// of 4096.
				EXPECT_EQ(prev ? prev->BaseOffset : ~0ull,
				          below == wantBases.begin() ? ~0ull : *(below - 1));
				EXPECT_EQ(offset, (size_t)(sector * (Uint64)cs.SectorSize % 4096));
			}
		}
		// A failure armed while the cache was full is never used up and would otherwise hit the
		// first allocation of the next case.
		StorageShim_FailFrames(0);
		// Write-through: each write hit reached the device once.
		EXPECT_EQ(m_Writes.Log.size(), writeHits);
	}
}

// ---- Volume manager block path -------------------------------------------------------------

// A 256-block disk: partition 0 at 16+64, partition 1 at 80+100 and a third
// entry running past the end of the disk.
class LvmVolumeTest : public testing::Test
{
  protected:
	void SetUp() override
	{
		// The listing test counts log messages, so messages from earlier registrations must be
		// gone.
		HostShim_ClearLog();
		// The random fill covers block 0 as well, so all four partition entries are set
		// afterwards; a slot left alone would hold a random partition. The tables must be in place
		// before LVM_AddVolume, which reads them.
		m_Disk.Data = RandomBytes(256 * 512, 42);
		PutEntry(m_Disk.At(0), 0, 0x80, 0x83, 16, 64);
		PutEntry(m_Disk.At(0), 1, 0x00, 0x0C, 80, 100);
		PutEntry(m_Disk.At(0), 2, 0x00, 0x83, 200, 100);
		PutEntry(m_Disk.At(0), 3, 0x00, 0x00, 0, 0);
		m_Name = DiskName("ram");
		ASSERT_NE(LVM_AddVolume(&kRamDiskType, m_Name.c_str(), &m_Disk, 512, 256), nullptr);
		m_Dir = LVM_Root_FindDir(nullptr, m_Name.c_str(), 0);
		ASSERT_NE(m_Dir, nullptr);
		// Registration itself reads the disk. Clearing the log lets the tests count their own
		// driver calls from zero.
		m_Disk.Reads.clear();
	}
	// A lookup takes a reference on the node it returns, which Close gives back.
	tVFS_Node *Node(const char *Name) { return m_Dir->Type->FindDir(m_Dir, Name, 0); }
	size_t Read(tVFS_Node *N, Uint64 Off, size_t Len, void *Buf)
	{
		return N->Type->Read(N, Off, Len, Buf, 0);
	}
	size_t Write(tVFS_Node *N, Uint64 Off, size_t Len, const void *Buf)
	{
		return N->Type->Write(N, Off, Len, Buf, 0);
	}
	// The disk bytes behind a partition-relative range.
	std::vector<Uint8> DiskBytes(Uint64 Block, Uint64 Off, size_t Len)
	{
		const Uint8 *p = m_Disk.At(Block * 512 + Off);
		return std::vector<Uint8>(p, p + Len);
	}

	RamDisk m_Disk{256, 512};
	std::string m_Name;
	tVFS_Node *m_Dir = nullptr;
};

TEST_F(LvmVolumeTest, ListsRootAndThePartitionsOnTheDisk)
{
	EXPECT_EQ(HostShim_CountLog(("LVM: Partition " + m_Name + "/0 - 0x10+0x40 blocks").c_str()), 1);
	EXPECT_EQ(HostShim_CountLog(("LVM: Partition " + m_Name + "/1 - 0x50+0x64 blocks").c_str()), 1);
	// The third entry ends past the disk: refused, and listings skip its slot.
	EXPECT_EQ(HostShim_CountLog("lies outside the disk"), 1);
	char name[256];
	// IDs count ROOT first, then the partition slots. The refused entry still occupies ID 3, which
	// returns 1 with no name, so a listing has to carry on past it; IDs beyond the slots or below
	// zero return -5.
	const struct {
		int ID, Ret;
		const char *Name;
	} listing[] = {{0, 0, "ROOT"},  {1, 0, "0"},      {2, 0, "1"},
	               {3, 1, nullptr}, {4, -5, nullptr}, {-1, -5, nullptr}};
	for (const auto &l : listing) {
		SCOPED_TRACE(l.ID);
		EXPECT_EQ(m_Dir->Type->ReadDir(m_Dir, l.ID, name), l.Ret);
		if (l.Name)
			EXPECT_STREQ(name, l.Name);
	}
	EXPECT_EQ(Node("2"), nullptr);
	EXPECT_EQ(Node("9"), nullptr);
	tVFS_Node *p1 = Node("1");
	ASSERT_NE(p1, nullptr);
	EXPECT_EQ(p1->Size, 100u * 512);
	EXPECT_EQ(Node("ROOT")->Size, 256u * 512);
	// ROOT looked up twice and closed twice: the count is where it started.
	tVFS_Node *root = Node("ROOT");
	// Sampled after the lookup above, so the two further lookups and two closes must cancel out
	// exactly.
	const int refs = root->ReferenceCount;
	Node("ROOT");
	Node("ROOT");
	root->Type->Close(root);
	root->Type->Close(root);
	EXPECT_EQ(root->ReferenceCount, refs);
	// The disk is in the /Devices/LVM listing.
	bool listed = false;
	// Runs until the first nonzero result. The disk's position is not assumed, because volumes
	// from other tests may be registered too.
	for (int id = 0; LVM_Root_ReadDir(nullptr, id, name) == 0; id++)
		listed |= m_Name == name;
	EXPECT_TRUE(listed);
	EXPECT_EQ(LVM_Root_ReadDir(nullptr, -1, name), -5);
	EXPECT_EQ(LVM_Root_ReadDir(nullptr, 100000, name), -13);
}

TEST_F(LvmVolumeTest, UnalignedPartitionReadsMatchTheDisk)
{
	tVFS_Node *p0 = Node("0"), *p1 = Node("1");
	// Reads are clipped at the partition's end: offset 64 * 512 - 5 leaves 5 of 100 bytes, and a
	// read starting at the end or beyond returns 0. For partition 1, one byte more than its 100
	// blocks yields exactly 100 * 512.
	const struct {
		tVFS_Node *Node;
		Uint64 First, Off;
		size_t Len, Want;
	} cases[] = {
	    {p0, 16, 0, 512, 512},       {p0, 16, 1, 1, 1},
	    {p0, 16, 1000, 3000, 3000},  {p0, 16, 64 * 512 - 5, 100, 5},
	    {p0, 16, 64 * 512, 10, 0},   {p0, 16, 64 * 512 + 7, 10, 0},
	    {p1, 80, 12345, 6789, 6789}, {p1, 80, 0, 100 * 512 + 1, 100 * 512},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.First << "+" << c.Off << " len " << c.Len);
		std::vector<Uint8> buf(c.Len, 0xCC);
		ASSERT_EQ(Read(c.Node, c.Off, c.Len, buf.data()), c.Want);
		buf.resize(c.Want);
		EXPECT_EQ(buf, DiskBytes(c.First, c.Off, c.Want));
	}
}

TEST_F(LvmVolumeTest, HitsSkipTheDriverAndMissesAreGathered)
{
	tVFS_Node *p0 = Node("0"), *p1 = Node("1");
	std::vector<Uint8> buf(4096);
	// Eight uncached blocks arrive in a single driver call. The read of 3000 bytes at 100 then
	// lies within blocks 0 to 6 of those and needs no driver call.
	ASSERT_EQ(Read(p0, 0, 4096, buf.data()), 4096u);
	ASSERT_EQ(m_Disk.Reads.size(), 1u);
	EXPECT_EQ(m_Disk.Reads[0].Block, 16u);
	EXPECT_EQ(m_Disk.Reads[0].Count, 8u);
	ASSERT_EQ(Read(p0, 100, 3000, buf.data()), 3000u);
	EXPECT_EQ(m_Disk.Reads.size(), 1u);

	// Blocks 2 and 5 of partition 1 cached; reading 0..7 fetches 0-1, 3-4, 6-7.
	m_Disk.Reads.clear();
	Read(p1, 2 * 512, 512, buf.data());
	Read(p1, 5 * 512, 512, buf.data());
	m_Disk.Reads.clear();
	ASSERT_EQ(Read(p1, 0, 4096, buf.data()), 4096u);
	EXPECT_EQ(buf, DiskBytes(80, 0, 4096));
	ASSERT_EQ(m_Disk.Reads.size(), 3u);
	// Partition blocks 0, 3 and 6 counted from disk block 80. Each cached block ends a run of
	// misses, so the gaps are fetched as three calls of two blocks.
	const Uint64 starts[] = {80, 83, 86};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(m_Disk.Reads[i].Block, starts[i]);
		EXPECT_EQ(m_Disk.Reads[i].Count, 2u);
	}
}

TEST_F(LvmVolumeTest, FailedReadsReturnTheBytesBeforeAndStayUncached)
{
	tVFS_Node *p1 = Node("1");
	std::vector<Uint8> buf(20 * 512);
	m_Disk.FailReadFrom = 130; // partition block 50
	// The request covers disk blocks 120 to 139, of which 120 to 129 can be read, so ten blocks
	// are returned and not an error for the whole range.
	EXPECT_EQ(Read(p1, 40 * 512, 20 * 512, buf.data()), 10u * 512);
	EXPECT_TRUE(
	    std::equal(buf.begin(), buf.begin() + 10 * 512, DiskBytes(80, 40 * 512, 10 * 512).begin()));
	m_Disk.FailReadFrom = ~(Uint64)0;
	m_Disk.Reads.clear();
	EXPECT_EQ(Read(p1, 40 * 512, 20 * 512, buf.data()), 20u * 512);
	EXPECT_EQ(buf, DiskBytes(80, 40 * 512, 20 * 512));
	ASSERT_EQ(m_Disk.Reads.size(), 1u);
	// The good blocks of the failed read were cached and the failed ones were not, so the repeat
	// asks the driver for blocks 130 to 139 alone.
	EXPECT_EQ(m_Disk.Reads[0].Block, 130u);
	EXPECT_EQ(m_Disk.Reads[0].Count, 10u);
}

TEST_F(LvmVolumeTest, WritesReachTheDiskAndKeepTheCacheCurrent)
{
	tVFS_Node *p0 = Node("0");
	// Expected image of the whole disk, patched alongside each write. Comparing all of it also
	// catches bytes written to the wrong place.
	std::vector<Uint8> want = m_Disk.Data;
	// A block never read goes straight to the driver.
	const auto a = RandomBytes(512, 1);
	ASSERT_EQ(Write(p0, 40 * 512, 512, a.data()), 512u);
	std::copy(a.begin(), a.end(), want.begin() + 56 * 512);
	ASSERT_EQ(m_Disk.Writes.size(), 1u);
	EXPECT_EQ(m_Disk.Writes[0].Block, 56u);
	EXPECT_EQ(m_Disk.Data, want);

	// A cached block is written through once, and reads see the new bytes
	// without asking the driver.
	std::vector<Uint8> buf(512);
	Read(p0, 0, 512, buf.data());
	m_Disk.Writes.clear();
	m_Disk.Reads.clear();
	const auto b = RandomBytes(512, 2);
	ASSERT_EQ(Write(p0, 0, 512, b.data()), 512u);
	std::copy(b.begin(), b.end(), want.begin() + 16 * 512);
	ASSERT_EQ(m_Disk.Writes.size(), 1u);
	EXPECT_EQ(m_Disk.Writes[0].Block, 16u);
	ASSERT_EQ(Read(p0, 0, 512, buf.data()), 512u);
	EXPECT_EQ(buf, b);
	EXPECT_TRUE(m_Disk.Reads.empty());

	// Unaligned writes patch only their bytes, also across blocks.
	const auto c = RandomBytes(1500, 3);
	// Bytes 1000 to 2499 start inside partition block 1 and end inside block 4, so both ends must
	// be merged with what the disk already holds.
	ASSERT_EQ(Write(p0, 1000, 1500, c.data()), 1500u);
	std::copy(c.begin(), c.end(), want.begin() + 16 * 512 + 1000);
	const auto d = RandomBytes(10, 4);
	ASSERT_EQ(Write(p0, 7, 10, d.data()), 10u);
	std::copy(d.begin(), d.end(), want.begin() + 16 * 512 + 7);
	EXPECT_EQ(m_Disk.Data, want);
	std::vector<Uint8> all(64 * 512);
	// Reads the partition back through the cache and compares it with the disk, so a cached copy
	// that a write failed to update would differ.
	ASSERT_EQ(Read(p0, 0, all.size(), all.data()), all.size());
	EXPECT_EQ(all, DiskBytes(16, 0, all.size()));

	// A write running off the partition's end is clipped there: the next
	// partition's first block is untouched.
	const auto e = RandomBytes(1024, 5);
	EXPECT_EQ(Write(p0, 64 * 512 - 100, 1024, e.data()), 100u);
	// Partition 0 ends where disk block 80 begins, so the last 100 bytes before that are the ones
	// that change.
	std::copy(e.begin(), e.begin() + 100, want.begin() + 80 * 512 - 100);
	EXPECT_EQ(m_Disk.Data, want);
	EXPECT_EQ(Write(p0, 64 * 512, 10, e.data()), 0u);
}

// ROOT's read caches disk blocks 80 and 81, and the write through partition 1 changes bytes 300 to
// 999 across both. ROOT must see them without a driver read, which works only if both nodes reach
// a cached block by its number on the disk.
TEST_F(LvmVolumeTest, RootAndPartitionsShareOneCache)
{
	tVFS_Node *root = Node("ROOT"), *p1 = Node("1");
	std::vector<Uint8> buf(1024);
	ASSERT_EQ(Read(root, 80 * 512, 1024, buf.data()), 1024u);
	const auto a = RandomBytes(700, 11);
	ASSERT_EQ(Write(p1, 300, 700, a.data()), 700u);
	m_Disk.Reads.clear();
	ASSERT_EQ(Read(root, 80 * 512 + 300, 700, buf.data()), 700u);
	buf.resize(700);
	EXPECT_EQ(buf, a);
	EXPECT_TRUE(m_Disk.Reads.empty());
}

TEST_F(LvmVolumeTest, FailedWritesAreReportedAndNotCached)
{
	tVFS_Node *p0 = Node("0");
	std::vector<Uint8> buf(2048);
	Read(p0, 0, 1024, buf.data()); // blocks 16, 17 cached
	const std::vector<Uint8> before = DiskBytes(16, 0, 2048);

	// A cached block whose write-through fails.
	m_Disk.FailWriteFrom = 16;
	const auto a = RandomBytes(2048, 9);
	// The failure hits the first block, so no bytes are reported. The cached copy must go with it:
	// the read below has to fetch block 16 from the driver and get the old contents.
	EXPECT_EQ(Write(p0, 0, 2048, a.data()), 0u);
	m_Disk.FailWriteFrom = ~(Uint64)0;
	m_Disk.Reads.clear();
	ASSERT_EQ(Read(p0, 0, 512, buf.data()), 512u);
	buf.resize(512);
	EXPECT_EQ(buf, std::vector<Uint8>(before.begin(), before.begin() + 512));
	ASSERT_EQ(m_Disk.Reads.size(), 1u);
	EXPECT_EQ(m_Disk.Reads[0].Block, 16u);

	// An uncached block failing after two good ones: two blocks done.
	m_Disk.FailWriteFrom = 18;
	// Blocks 16 and 17 are written and 18 fails, so the count stops at 2 * 512, and the disk must
	// hold exactly those new bytes in its first two blocks.
	EXPECT_EQ(Write(p0, 0, 2048, a.data()), 1024u);
	m_Disk.FailWriteFrom = ~(Uint64)0;
	EXPECT_EQ(DiskBytes(16, 0, 1024), std::vector<Uint8>(a.begin(), a.begin() + 1024));
}

// Writes to ROOT return 0 without reaching the driver, whatever the offset. Reads are clipped at
// the disk's 256 blocks just as partition reads are at theirs.
TEST_F(LvmVolumeTest, RootIsReadOnlyAndClipped)
{
	tVFS_Node *root = Node("ROOT");
	const std::vector<Uint8> before = m_Disk.Data;
	const auto a = RandomBytes(512, 1);
	EXPECT_EQ(Write(root, 0, 512, a.data()), 0u);
	EXPECT_EQ(Write(root, 4096, 512, a.data()), 0u);
	EXPECT_EQ(m_Disk.Data, before);
	EXPECT_TRUE(m_Disk.Writes.empty());
	std::vector<Uint8> buf(1000);
	EXPECT_EQ(Read(root, 256 * 512, 10, buf.data()), 0u);
	ASSERT_EQ(Read(root, 256 * 512 - 100, 1000, buf.data()), 100u);
	buf.resize(100);
	EXPECT_EQ(buf, DiskBytes(0, 256 * 512 - 100, 100));
}

// ---- Registration -----------------------------------------------------------------------------

TEST(LvmRegister, RefusesUnusableDisks)
{
	// BlockSize and Blocks are the values given to LVM_AddVolume. The last two rows pass the size
	// check and fail later, at the read of the first sector and at the allocation of its buffer.
	const struct {
		size_t BlockSize, Blocks;
		bool FailFirstRead;
		int FailAllocs;
		const char *Message;
	} cases[] = {
	    {0, 100, false, 0, "LVM: BlockSize(0x0)/BlockCount(0x64) invalid in LVM_AddVolume"},
	    {512, 0, false, 0, "LVM: BlockSize(0x200)/BlockCount(0x0) invalid in LVM_AddVolume"},
	    {256, 100, false, 0, "LVM: BlockSize(0x100)/BlockCount(0x64) invalid in LVM_AddVolume"},
	    {8192, 100, false, 0, "LVM: BlockSize(0x2000)/BlockCount(0x64) invalid in LVM_AddVolume"},
	    {512, 100, true, 0, "LVM: LVM_AddVolume - Failed to read first sector"},
	    {512, 100, false, 1, "LVM: LVM_AddVolume - malloc error on 512 bytes"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.Message);
		HostShim_ClearLog();
		// The disk itself gets a usable block size when the case registers 0, since that value is
		// meant for LVM_AddVolume alone.
		RamDisk disk(100, c.BlockSize ? c.BlockSize : 512);
		if (c.FailFirstRead)
			disk.FailReadFrom = 0;
		const std::string name = DiskName("bad");
		// Armed just before the call and disarmed right after it, so the setup above and the
		// checks below are not affected.
		HostShim_FailAllocations(c.FailAllocs);
		EXPECT_EQ(LVM_AddVolume(&kRamDiskType, name.c_str(), &disk, c.BlockSize, c.Blocks), nullptr);
		HostShim_FailAllocations(0);
		EXPECT_EQ(HostShim_CountLog(c.Message), 1);
		// A refused disk must leave no entry behind in the root listing.
		EXPECT_EQ(LVM_Root_FindDir(nullptr, name.c_str(), 0), nullptr);
	}
}

// A blank block 0 is not an error: the disk is registered with ROOT alone, and ID 1 already lies
// beyond the listing.
TEST(LvmRegister, DiskWithoutPartitionsListsOnlyRoot)
{
	HostShim_ClearLog();
	RamDisk disk(64, 512); // block 0 all zero
	const std::string name = DiskName("blank");
	ASSERT_NE(LVM_AddVolume(&kRamDiskType, name.c_str(), &disk, 512, 64), nullptr);
	tVFS_Node *dir = LVM_Root_FindDir(nullptr, name.c_str(), 0);
	ASSERT_NE(dir, nullptr);
	char n[256];
	EXPECT_EQ(dir->Type->ReadDir(dir, 0, n), 0);
	EXPECT_STREQ(n, "ROOT");
	EXPECT_EQ(dir->Type->ReadDir(dir, 1, n), -5);
	EXPECT_EQ(HostShim_CountLog("LBA MBR"), 0);
	EXPECT_EQ(HostShim_CountLog("LVM MBR"), 0);
	EXPECT_EQ(HostShim_CountLog(("LVM: Volume " + name + " as format MBR gives 0 sub-volumes").c_str()),
	          1);
}

TEST(LvmRegister, OtherBlockSizes)
{
	for (size_t bs : {(size_t)520, (size_t)1024, (size_t)2048, (size_t)4096}) {
		SCOPED_TRACE(bs);
		RamDisk disk(40, bs);
		disk.Data = RandomBytes(40 * bs, (unsigned)bs);
		// Clears the four 16-byte entries of the MBR partition table, which starts at byte 446 and
		// would otherwise hold random bytes.
		memset(disk.At(446), 0, 64);
		// The entry goes into table slot 1, yet the partition is found as "0" below: volumes are
		// numbered by the entries in use, not by their slot.
		PutEntry(disk.At(0), 1, 0, 0x83, 4, 8);
		const std::string name = DiskName("bs");
		ASSERT_NE(LVM_AddVolume(&kRamDiskType, name.c_str(), &disk, bs, 40), nullptr);
		tVFS_Node *dir = LVM_Root_FindDir(nullptr, name.c_str(), 0);
		tVFS_Node *p = dir->Type->FindDir(dir, "0", 0);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(p->Size, 8 * bs);
		std::vector<Uint8> buf(3 * bs);
		// Starting just past the middle of a block and reading three blocks' worth touches four
		// blocks, with a partial one at each end.
		ASSERT_EQ(p->Type->Read(p, bs / 2 + 1, buf.size(), buf.data(), 0), buf.size());
		EXPECT_TRUE(std::equal(buf.begin(), buf.end(), disk.At(4 * bs + bs / 2 + 1)));
		const auto w = RandomBytes(bs + 3, 77);
		ASSERT_EQ(p->Type->Write(p, 5, w.size(), w.data(), 0), w.size());
		EXPECT_TRUE(std::equal(w.begin(), w.end(), disk.At(4 * bs + 5)));
		// Reads the written range back through the volume, which must agree with the bytes already
		// found on the disk.
		ASSERT_EQ(p->Type->Read(p, 5, w.size(), buf.data(), 0), w.size());
		EXPECT_TRUE(std::equal(w.begin(), w.end(), buf.begin()));
	}
}

// The lookup of the partition holds a reference, and cleanup must leave a disk alone while one of
// its nodes is in use. Once the node is closed, the next cleanup removes the disk and it can no
// longer be found.
TEST(LvmRegister, CleanupFreesIdleVolumes)
{
	RamDisk disk(64, 512);
	PutEntry(disk.At(0), 0, 0, 0x83, 8, 8);
	const std::string name = DiskName("gone");
	ASSERT_NE(LVM_AddVolume(&kRamDiskType, name.c_str(), &disk, 512, 64), nullptr);
	tVFS_Node *dir = LVM_Root_FindDir(nullptr, name.c_str(), 0);
	tVFS_Node *p = dir->Type->FindDir(dir, "0", 0);
	std::vector<Uint8> buf(4096);
	p->Type->Read(p, 0, buf.size(), buf.data(), 0);
	// A partition in use keeps its disk.
	EXPECT_EQ(LVM_Cleanup(), 9);
	EXPECT_NE(LVM_Root_FindDir(nullptr, name.c_str(), 0), nullptr);
	p->Type->Close(p);
	LVM_Cleanup();
	EXPECT_EQ(LVM_Root_FindDir(nullptr, name.c_str(), 0), nullptr);
	// New disks still append after the survivors.
	RamDisk disk2(64, 512);
	// Registers and finds another disk after a removal, which would fail if cleanup left the
	// volume list's links or its end pointing at the freed entry.
	const std::string name2 = DiskName("after");
	ASSERT_NE(LVM_AddVolume(&kRamDiskType, name2.c_str(), &disk2, 512, 64), nullptr);
	EXPECT_NE(LVM_Root_FindDir(nullptr, name2.c_str(), 0), nullptr);
}

} // namespace
