// The kernel heap on a host arena: a seeded random model of allocate,
// reallocate and free, checked after every step by Heap_Validate, by an
// independent walk over the block records and by the blocks' contents; then
// the placement, merging, growth and error edges one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host_rename.h"
#include "heap_host_rename.h"
#include "heap_arena.h"
#include "host_shim.h"
#include <kovra.h>
#include <heap.h>

namespace {

// The block a request takes, worked out independently of the heap: the
// request, a 28-byte head and an 8-byte foot, in whole 32-byte units.
Uint BlockFor(size_t Bytes) { return (Uint)((Bytes + 28 + 8 + 31) / 32 * 32); }

// Magics are four characters in memory order.
bool MagicIs(const void *Field, const char *Text) { return std::equal(Text, Text + 4, (const char *)Field); }

tHeapHead *HeadOf(void *Ptr) { return (tHeapHead *)((Uint8 *)Ptr - 28); }

std::string Ptr(const void *P)
{
	std::ostringstream s;
	s << "*0x" << std::hex << std::uppercase << (uintptr_t)P;
	return s.str();
}

std::string Log() { return HostShim_Log(); }

bool Logged(const std::string &Line) { return HostShim_CountLog(Line.c_str()) > 0; }

struct Block {
	tHeapHead *Head;
	Uint Size;
	bool Used;
};

// Walks the records from the start, checking what every block must hold.
std::vector<Block> Walk()
{
	std::vector<Block> out;
	Uint8 *p = (Uint8 *)gHeapStart;
	Uint8 *const end = (Uint8 *)gHeapEnd;
	bool prevFree = false;
	while (p < end) {
		tHeapHead *h = (tHeapHead *)p;
		EXPECT_NE(h->Size, 0u);
		EXPECT_EQ(h->Size % 32, 0u);
		if (h->Size == 0 || h->Size % 32 || h->Size > (Uint)(end - p)) {
			ADD_FAILURE() << "bad size at " << Ptr(h);
			return out;
		}
		const bool used = MagicIs(&h->Magic, "USED");
		EXPECT_TRUE(used || MagicIs(&h->Magic, "FREE")) << Ptr(h);
		const tHeapFoot *f = (const tHeapFoot *)(p + h->Size) - 1;
		EXPECT_TRUE(MagicIs(&f->Magic, "FOOT")) << Ptr(h);
		EXPECT_EQ(f->Head, h);
		EXPECT_FALSE(!used && prevFree) << "adjacent free blocks at " << Ptr(h);
		if (used)
			EXPECT_GE(h->Size, BlockFor((size_t)h->ValidSize));
		else
			EXPECT_EQ(h->ValidSize, 0);
		prevFree = !used;
		out.push_back({h, h->Size, used});
		p += h->Size;
	}
	EXPECT_EQ(p, end);
	return out;
}

// Where Heap_Allocate must place a block of Need bytes: the first exact
// fit, else the smallest larger free block (the lowest among equals), else
// the growth at the end, which joins a free last block.
tHeapHead *PredictAllocation(const std::vector<Block> &Blocks, Uint Need)
{
	const Block *best = nullptr;
	for (const Block &b : Blocks) {
		if (b.Used || b.Size < Need)
			continue;
		if (b.Size == Need)
			return b.Head;
		if (!best || b.Size < best->Size)
			best = &b;
	}
	if (best)
		return best->Head;
	if (!Blocks.empty() && !Blocks.back().Used)
		return Blocks.back().Head;
	return (tHeapHead *)gHeapEnd;
}

// Where Heap_Reallocate must leave the data: in place when the block is
// large enough or grows into a free next block, one block down when it
// grows into a free previous one, else wherever allocation puts it.
Uint8 *PredictReallocation(const std::vector<Block> &Blocks, tHeapHead *Head, Uint Need)
{
	size_t i = 0;
	while (Blocks[i].Head != Head)
		i++;
	if (Head->Size >= Need)
		return Head->Data;
	if (i + 1 < Blocks.size() && !Blocks[i + 1].Used && Head->Size + Blocks[i + 1].Size >= Need)
		return Head->Data;
	if (i > 0 && !Blocks[i - 1].Used && Head->Size + Blocks[i - 1].Size >= Need)
		return Blocks[i - 1].Head->Data;
	return PredictAllocation(Blocks, Need)->Data;
}

Uint8 Pattern(Uint32 Tag, size_t Offset) { return (Uint8)(Tag * 131 + Offset * 7 + (Offset >> 8)); }

void Fill(Uint8 *P, size_t Len, Uint32 Tag)
{
	for (size_t i = 0; i < Len; i++)
		P[i] = Pattern(Tag, i);
}

bool Holds(const Uint8 *P, size_t Len, Uint32 Tag)
{
	for (size_t i = 0; i < Len; i++) {
		if (P[i] != Pattern(Tag, i))
			return false;
	}
	return true;
}

struct HeapFixture : ::testing::Test {
	void SetUp() override { Install(kHeapArenaBytes); }
	void TearDown() override { EXPECT_EQ(HeapArena_BadMaps(), 0); }

	void Install(size_t ArenaBytes)
	{
		HeapArena_Reset(ArenaBytes);
		HostShim_SetTime(1000);
		Heap_Install();
		HostShim_ClearLog();
	}
	static void *Alloc(size_t Bytes, int Line = 1) { return Heap_Allocate("test.c", Line, Bytes); }
	static void Free(void *P, int Line = 2) { Heap_Deallocate("test.c", Line, P); }
	// Used blocks of the given sizes, back to back from the heap start.
	std::vector<Uint8 *> Layout(std::initializer_list<size_t> Sizes)
	{
		std::vector<Uint8 *> out;
		for (size_t s : Sizes)
			out.push_back((Uint8 *)Alloc(s));
		return out;
	}
};

// ---- The random model ---------------------------------------------------------------

TEST_F(HeapFixture, RandomOperationsKeepTheHeapSoundAndTheDataIntact)
{
	struct Live {
		Uint8 *P;
		size_t Len;
		Uint32 Tag;
	};
	auto pickSize = [](std::mt19937 &gen) -> size_t {
		static const size_t edges[] = {1, 27, 28, 29, 60, 61, 92, 93, 4060, 4061};
		switch (gen() % 10) {
		case 0:
			return edges[gen() % 10];
		case 1:
		case 2:
			return 129 + gen() % 1920;
		case 3:
			return 2049 + gen() % 30000;
		default:
			return 1 + gen() % 128;
		}
	};

	for (unsigned seed : {1u, 2u, 42u, 1234u, 77777u}) {
		Install(kHeapArenaBytes);
		std::mt19937 gen(seed);
		std::vector<Live> live;
		Uint32 nextTag = 1;
		for (int step = 0; step < 3000; step++) {
			SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
			const std::vector<Block> before = Walk();
			const unsigned op = live.empty() ? 0 : live.size() > 160 ? 9 : gen() % 10;
			if (op < 5) {
				const size_t len = pickSize(gen);
				tHeapHead *want = PredictAllocation(before, BlockFor(len));
				Uint8 *p = (Uint8 *)Heap_Allocate("model.c", step, len);
				ASSERT_NE(p, nullptr);
				tHeapHead *h = HeadOf(p);
				EXPECT_EQ(h, want);
				EXPECT_EQ(h->Size, BlockFor(len));
				EXPECT_EQ(h->ValidSize, (int)len);
				EXPECT_STREQ(h->File, "model.c");
				EXPECT_EQ(h->Line, step);
				EXPECT_EQ((uintptr_t)p % 4, 0u);
				Fill(p, len, nextTag);
				live.push_back({p, len, nextTag++});
			} else if (op < 7) {
				Live &l = live[gen() % live.size()];
				ASSERT_TRUE(Holds(l.P, l.Len, l.Tag));
				const size_t len =
				    gen() % 4 == 0 ? 1 + gen() % (l.Len + 1) : l.Len + pickSize(gen);
				const Uint oldSize = HeadOf(l.P)->Size;
				Uint8 *want = PredictReallocation(before, HeadOf(l.P), BlockFor(len));
				Uint8 *p = (Uint8 *)Heap_Reallocate("model.c", step, l.P, len);
				ASSERT_NE(p, nullptr);
				EXPECT_EQ(p, want);
				EXPECT_TRUE(Holds(p, std::min(len, l.Len), l.Tag));
				EXPECT_GE(HeadOf(p)->Size, BlockFor(len));
				if (oldSize >= BlockFor(len)) {
					EXPECT_EQ(p, l.P);
					EXPECT_EQ(HeadOf(p)->Size, oldSize);
				} else {
					EXPECT_EQ(HeadOf(p)->ValidSize, (int)len);
					EXPECT_EQ(HeadOf(p)->Line, step);
				}
				l.P = p;
				l.Len = len;
				l.Tag = nextTag++;
				Fill(p, len, l.Tag);
			} else {
				const size_t i = gen() % live.size();
				ASSERT_TRUE(Holds(live[i].P, live[i].Len, live[i].Tag));
				Heap_Deallocate("model.c", step, live[i].P);
				live.erase(live.begin() + (long)i);
			}
			ASSERT_EQ(Heap_Validate(), 0);
			ASSERT_EQ(HostShim_CountLog("Heap: "), 0) << Log();
			HostShim_ClearLog();
			const std::vector<Block> after = Walk();
			ASSERT_FALSE(HasFailure());
			ASSERT_EQ((size_t)std::count_if(after.begin(), after.end(),
			                                [](const Block &b) { return b.Used; }),
			          live.size());
			for (const Live &l : live)
				ASSERT_TRUE(MagicIs(&HeadOf(l.P)->Magic, "USED"));
			if (step % 64 == 0) {
				for (const Live &l : live)
					ASSERT_TRUE(Holds(l.P, l.Len, l.Tag)) << "tag " << l.Tag;
			}
		}
		for (const Live &l : live) {
			ASSERT_TRUE(Holds(l.P, l.Len, l.Tag));
			Free(l.P);
		}
		// Everything freed merges back into one block.
		const std::vector<Block> end = Walk();
		ASSERT_EQ(end.size(), 1u);
		EXPECT_FALSE(end[0].Used);
		EXPECT_EQ(end[0].Size, (Uint)((Uint8 *)gHeapEnd - (Uint8 *)gHeapStart));
		EXPECT_EQ(HeapArena_MappedPages(), (int)(end[0].Size / 0x1000));
	}
}

// ---- Sizes and placement --------------------------------------------------------------

TEST_F(HeapFixture, InstallLeavesOneFree32KiBBlockAtTheRegionBase)
{
	EXPECT_EQ((tVAddr)gHeapStart, HeapArena_Base());
	EXPECT_EQ((Uint8 *)gHeapEnd - (Uint8 *)gHeapStart, 0x8000);
	const std::vector<Block> blocks = Walk();
	ASSERT_EQ(blocks.size(), 1u);
	EXPECT_FALSE(blocks[0].Used);
	EXPECT_EQ(blocks[0].Head->File, nullptr);
	EXPECT_EQ(HeapArena_MappedPages(), 8);
}

TEST_F(HeapFixture, RequestSizesRoundToBlocks)
{
	const struct {
		size_t Bytes;
		Uint Block;
	} cases[] = {{1, 64},   {28, 64},   {29, 96},     {60, 96},
	             {61, 128}, {100, 160}, {4060, 4096}, {4061, 4128}};
	for (const auto &c : cases) {
		HostShim_SetTime(5000 + (tTime)c.Bytes);
		Uint8 *p = (Uint8 *)Alloc(c.Bytes, 77);
		ASSERT_NE(p, nullptr);
		tHeapHead *h = HeadOf(p);
		EXPECT_EQ(h->Size, c.Block) << c.Bytes;
		EXPECT_EQ(h->ValidSize, (int)c.Bytes);
		EXPECT_STREQ(h->File, "test.c");
		EXPECT_EQ(h->Line, 77);
		EXPECT_EQ(h->AllocateTime, 5000 + (tTime)c.Bytes);
		Free(p);
	}
	EXPECT_EQ(Alloc(0), nullptr);
	EXPECT_EQ(Walk().size(), 1u);
}

TEST_F(HeapFixture, AllocateZeroClearsWhatWasAskedFor)
{
	Uint8 *dirty = (Uint8 *)Alloc(200);
	std::fill_n(dirty, 200, 0xAB);
	Free(dirty);
	Uint8 *p = (Uint8 *)Heap_AllocateZero("test.c", 3, 200);
	ASSERT_EQ(p, dirty);
	EXPECT_TRUE(std::all_of(p, p + 200, [](Uint8 b) { return b == 0; }));
}

TEST_F(HeapFixture, BestFitPrefersExactThenSmallestThenLowest)
{
	// Free blocks of 64, 64 and 96 bytes between used ones, then the rest.
	std::vector<Uint8 *> b = Layout({20, 1, 20, 1, 40, 1});
	Free(b[0]);
	Free(b[2]);
	Free(b[4]);
	const struct {
		size_t Bytes;
		Uint8 *Want;
	} cases[] = {
		{20, b[0]}, // needs 64: the lower of the two 64-byte blocks
		{40, b[4]}, // needs 96: the 96-byte block exactly, though a 64 is free
		{20, b[2]}, // the other 64
	};
	for (const auto &c : cases)
		EXPECT_EQ(Alloc(c.Bytes), c.Want) << c.Bytes;
	// Nothing small is free now: the tail block is split.
	EXPECT_EQ(Alloc(20), b[5] + 64);
}

TEST_F(HeapFixture, SmallestLargerBlockWinsOverTheFirstLarger)
{
	std::vector<Uint8 *> b = Layout({200, 1, 100, 1});
	Free(b[0]); // 256 bytes
	Free(b[2]); // 160 bytes
	EXPECT_EQ(Alloc(20), b[2]);
	EXPECT_EQ(HeadOf(b[2])->Size, 64u);
	// The split-off rest is a free block of its own.
	tHeapHead *rest = (tHeapHead *)(b[2] - 28 + 64);
	EXPECT_TRUE(MagicIs(&rest->Magic, "FREE"));
	EXPECT_EQ(rest->Size, 96u);
	EXPECT_EQ(rest->File, nullptr);
	EXPECT_EQ(Heap_Validate(), 0);
}

// ---- Freeing and merging ----------------------------------------------------------------

TEST_F(HeapFixture, FreeingMergesWithFreeNeighboursInEveryOrder)
{
	const int orders[][3] = {{0, 2, 1}, {1, 0, 2}, {2, 1, 0}, {0, 1, 2}};
	for (const auto &order : orders) {
		Install(kHeapArenaBytes);
		std::vector<Uint8 *> b = Layout({100, 200, 300, 1});
		const Uint span = HeadOf(b[0])->Size + HeadOf(b[1])->Size + HeadOf(b[2])->Size;
		for (int i : order)
			Free(b[i], 40 + i);
		const std::vector<Block> blocks = Walk();
		ASSERT_EQ(blocks.size(), 3u);
		EXPECT_EQ(blocks[0].Head, HeadOf(b[0]));
		EXPECT_EQ(blocks[0].Size, span);
		EXPECT_FALSE(blocks[0].Used);
		// The merged block keeps the lowest head; the swallowed ones read 0.
		EXPECT_EQ(HeadOf(b[1])->Magic, 0u);
		EXPECT_EQ(HeadOf(b[2])->Magic, 0u);
		EXPECT_FALSE(Heap_IsHeapAddr(b[1]));
		EXPECT_FALSE(Heap_IsHeapAddr(b[2]));
	}
}

TEST_F(HeapFixture, FreedBlockRecordsItsFreer)
{
	Uint8 *p = (Uint8 *)Alloc(50);
	Alloc(1); // keep p from merging into the tail
	Heap_Deallocate("owner.c", 99, p);
	EXPECT_TRUE(MagicIs(&HeadOf(p)->Magic, "FREE"));
	EXPECT_STREQ(HeadOf(p)->File, "owner.c");
	EXPECT_EQ(HeadOf(p)->Line, 99);
	EXPECT_EQ(HeadOf(p)->ValidSize, 0);
}

TEST_F(HeapFixture, DoubleFreeNamesBothCallersAndChangesNothing)
{
	Uint8 *p = (Uint8 *)Alloc(50);
	Alloc(1);
	Heap_Deallocate("first.c", 10, p);
	const std::vector<Block> before = Walk();
	HostShim_ClearLog();
	Heap_Deallocate("second.c", 20, p);
	EXPECT_TRUE(Logged("Heap: free - Passed a freed block (" + Ptr(HeadOf(p)) +
			   ") by second.c:20 (was freed by first.c:10)"))
		<< Log();
	const std::vector<Block> after = Walk();
	ASSERT_EQ(after.size(), before.size());
	for (size_t i = 0; i < after.size(); i++)
		EXPECT_TRUE(after[i].Head == before[i].Head && after[i].Size == before[i].Size &&
		            after[i].Used == before[i].Used);
	EXPECT_STREQ(HeadOf(p)->File, "first.c");
}

TEST_F(HeapFixture, FreeIgnoresNullAndMinusOneSilently)
{
	Free(nullptr);
	Free((void *)-1);
	EXPECT_EQ(Log(), "");
	EXPECT_EQ(Walk().size(), 1u);
}

TEST_F(HeapFixture, FreeRefusesWhatIsNotAHeapBlock)
{
	Uint8 *p = (Uint8 *)Alloc(100, 5);
	Alloc(1);
	tHeapHead *h = HeadOf(p);
	tHeapFoot *foot = (tHeapFoot *)((Uint8 *)h + h->Size) - 1;
	Uint8 outside[64] = {};

	struct Case {
		const char *Name;
		void *Ptr;
		void (*Break)(tHeapHead *, tHeapFoot *);
		std::string Want;
		const char *Notice; // the owner line that must follow, or nullptr
	};
	const Case cases[] = {
	    {"misaligned", p + 1, nullptr, "Heap: free - Passed a non-aligned address (" + Ptr(p + 1) + ")",
	     nullptr},
	    {"outside", outside + 32, nullptr, "Heap: free - Passed a non-heap address by ", nullptr},
	    {"heap start", gHeapStart, nullptr,
	     "(" + Ptr(gHeapStart) + " < " + Ptr(gHeapStart) + " < " + Ptr(gHeapEnd) + ")", nullptr},
	    {"heap end", gHeapEnd, nullptr, "Heap: free - Passed a non-heap address by ", nullptr},
	    // Inside the data, which is zeros here: no magic, no owner.
	    {"interior", p + 32, nullptr, "Heap: free - Magic value is invalid (" + Ptr(p + 4) + ", 0x0)",
	     "Heap: Allocated by (null):0"},
	    {"bad size", p, [](tHeapHead *H, tHeapFoot *) { H->Size = 0x100000; },
	     "Heap: free - Size is invalid (" + Ptr(h) + ", 0x100000)", "Heap: Allocated by test.c:5"},
	    {"backlink", p, [](tHeapHead *, tHeapFoot *F) { F->Head = (tHeapHead *)0x1234; },
	     "Heap: free - Footer backlink is incorrect (" + Ptr(h) + ", 0x1234)",
	     "Heap: Allocated by test.c:5"},
	    {"foot magic", p, [](tHeapHead *, tHeapFoot *F) { F->Magic = 0x11223344; },
	     "Heap: free - Footer magic is invalid (" + Ptr(h) + ", " + Ptr(&foot->Magic) + " = 0x11223344)",
	     "Heap: Allocated by test.c:5"},
	};
	std::fill_n(p, 100, 0);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.Name);
		const tHeapHead savedHead = *h;
		const tHeapFoot savedFoot = *foot;
		if (c.Break)
			c.Break(h, foot);
		HostShim_ClearLog();
		Free(c.Ptr);
		EXPECT_TRUE(Logged(c.Want)) << Log();
		if (c.Notice)
			EXPECT_TRUE(Logged(c.Notice)) << Log();
		else
			EXPECT_FALSE(Logged("Allocated by")) << Log();
		*h = savedHead;
		*foot = savedFoot;
		EXPECT_TRUE(MagicIs(&h->Magic, "USED"));
		EXPECT_EQ(Heap_Validate(), 0);
	}
	Free(p);
	EXPECT_TRUE(MagicIs(&h->Magic, "FREE"));
}

TEST_F(HeapFixture, IsHeapAddrAcceptsBlockStartsOnly)
{
	Uint8 *p = (Uint8 *)Alloc(100);
	Uint8 *q = (Uint8 *)Alloc(100);
	Alloc(1);
	Free(q);
	int local = 0;
	const struct {
		const void *Ptr;
		int Want;
	} cases[] = {
		{p, 1}, {q, 1}, // a freed block still has its head
		{p + 4, 0}, {p + 1, 0}, {nullptr, 0}, {&local, 0}, {gHeapStart, 0}, {gHeapEnd, 0},
		{(Uint8 *)gHeapEnd - 8, 0}, // the tail block's foot, not a head
	};
	for (const auto &c : cases)
		EXPECT_EQ(Heap_IsHeapAddr((void *)c.Ptr), c.Want) << Ptr(c.Ptr);
}

// ---- Reallocation --------------------------------------------------------------------------

TEST_F(HeapFixture, ReallocWithinTheBlockKeepsEverything)
{
	Uint8 *p = (Uint8 *)Alloc(10, 7);
	Fill(p, 10, 3);
	for (size_t len : {10u, 28u, 1u, 0u}) {
		EXPECT_EQ(Heap_Reallocate("again.c", 8, p, len), p);
		EXPECT_EQ(HeadOf(p)->Size, 64u);
		EXPECT_EQ(HeadOf(p)->ValidSize, 10); // blocks never shrink, the record stays
		EXPECT_EQ(HeadOf(p)->Line, 7);
	}
	EXPECT_TRUE(Holds(p, 10, 3));
	// NULL reallocates as an allocation.
	Uint8 *fresh = (Uint8 *)Heap_Reallocate("new.c", 9, nullptr, 30);
	ASSERT_NE(fresh, nullptr);
	EXPECT_EQ(HeadOf(fresh)->Size, 96u);
}

TEST_F(HeapFixture, ReallocGrowsForwardsIntoAFreeNeighbour)
{
	const struct {
		size_t NextBytes, NewBytes;
		Uint WantSize, WantRest;
	} cases[] = {
		{100, 150, 192, 32}, // takes part of the 160-byte neighbour; a 32-byte block is left
		{200, 150, 192, 128}, // the same from a 256-byte neighbour
		{100, 188, 224, 0},  // takes all of it
	};
	for (const auto &c : cases) {
		Install(kHeapArenaBytes);
		std::vector<Uint8 *> b = Layout({28, c.NextBytes, 1});
		Fill(b[0], 28, 9);
		Free(b[1]);
		HostShim_ClearLog();
		Uint8 *p = (Uint8 *)Heap_Reallocate("grow.c", 11, b[0], c.NewBytes);
		EXPECT_EQ(p, b[0]);
		EXPECT_EQ(HeadOf(p)->Size, c.WantSize);
		EXPECT_EQ(HeadOf(p)->ValidSize, (int)c.NewBytes);
		EXPECT_STREQ(HeadOf(p)->File, "grow.c");
		EXPECT_TRUE(Holds(p, 28, 9));
		const std::vector<Block> blocks = Walk();
		ASSERT_EQ(blocks.size(), c.WantRest ? 4u : 3u);
		if (c.WantRest) {
			EXPECT_FALSE(blocks[1].Used);
			EXPECT_EQ(blocks[1].Size, c.WantRest);
		}
		EXPECT_EQ(HostShim_CountLog("Heap: "), 0) << Log();
	}
}

TEST_F(HeapFixture, ReallocGrowsBackwardsIntoAFreePreviousBlock)
{
	const struct {
		size_t NewBytes;
		bool Surplus;
	} cases[] = {{200, false}, {100, true}}; // need 256 (both blocks exactly) or 160
	for (const auto &c : cases) {
		Install(kHeapArenaBytes);
		std::vector<Uint8 *> b = Layout({100, 60, 1}); // 160 and 96 bytes
		Fill(b[1], 60, 4);
		Free(b[0]);
		HostShim_ClearLog();
		Uint8 *p = (Uint8 *)Heap_Reallocate("down.c", 12, b[1], c.NewBytes);
		EXPECT_EQ(p, b[0]);
		EXPECT_EQ(HeadOf(p)->Size, 256u); // the combined size, even when more than needed
		EXPECT_TRUE(MagicIs(&HeadOf(p)->Magic, "USED"));
		EXPECT_EQ(HeadOf(p)->ValidSize, (int)c.NewBytes);
		EXPECT_TRUE(Holds(p, 60, 4));
		EXPECT_EQ(Heap_IsHeapAddr(b[1]), 0);
		EXPECT_EQ(Logged("[Heap   ] TODO: Space efficient realloc when new size is smaller"),
		          c.Surplus)
		    << Log();
		EXPECT_EQ(Walk().size(), 3u);
	}
}

TEST_F(HeapFixture, ReallocBackwardsIntoThe32ByteBlockKeepsTheRecord)
{
	// A 64-byte block taken from a free 96 leaves a free 32 behind it,
	// whose foot overlaps the place of a head's AllocateTime.
	HostShim_SetTime(0x123456789ALL);
	std::vector<Uint8 *> b = Layout({60, 1, 1});
	Free(b[0]);
	ASSERT_EQ(Alloc(1), b[0]);
	tHeapHead *small = (tHeapHead *)(b[0] - 28 + 64);
	ASSERT_TRUE(MagicIs(&small->Magic, "FREE"));
	ASSERT_EQ(small->Size, 32u);
	EXPECT_EQ(Heap_Validate(), 0);

	Fill(b[1], 1, 5);
	HostShim_SetTime(0x2000);
	Uint8 *p = (Uint8 *)Heap_Reallocate("small.c", 14, b[1], 60);
	EXPECT_EQ(p, small->Data);
	EXPECT_EQ(HeadOf(p)->Size, 96u);
	EXPECT_EQ(HeadOf(p)->AllocateTime, 0x123456789ALL);
	EXPECT_TRUE(Holds(p, 1, 5));
	EXPECT_EQ(Heap_Validate(), 0);
	EXPECT_EQ(Walk().size(), 4u);
}

TEST_F(HeapFixture, ReallocMovesWhenNeitherNeighbourHelps)
{
	std::vector<Uint8 *> b = Layout({1, 40, 1});
	Fill(b[1], 40, 6);
	Uint8 *p = (Uint8 *)Heap_Reallocate("move.c", 13, b[1], 500);
	ASSERT_NE(p, nullptr);
	EXPECT_NE(p, b[1]);
	EXPECT_TRUE(Holds(p, 40, 6));
	EXPECT_EQ(HeadOf(p)->ValidSize, 500);
	EXPECT_STREQ(HeadOf(p)->File, "move.c");
	// The heap frees the old block in its own name.
	tHeapHead *old = HeadOf(b[1]);
	EXPECT_TRUE(MagicIs(&old->Magic, "FREE"));
	ASSERT_NE(old->File, nullptr);
	EXPECT_TRUE(std::string(old->File).find("heap.cpp") != std::string::npos) << old->File;
	EXPECT_EQ(old->Line, 562);
}

TEST_F(HeapFixture, ReallocRefusesFreedAndForeignBlocks)
{
	Uint8 *p = (Uint8 *)Alloc(40);
	std::fill_n(p, 40, 0); // so an interior pointer finds no head
	Alloc(1);
	Heap_Deallocate("gone.c", 30, p);
	const std::vector<Block> before = Walk();
	HostShim_ClearLog();
	EXPECT_EQ(Heap_Reallocate("late.c", 31, p, 1000), nullptr);
	EXPECT_TRUE(Logged("Heap: realloc - Passed a freed block (" + Ptr(HeadOf(p)) +
			   ") by late.c:31 (was freed by gone.c:30)"))
		<< Log();
	EXPECT_TRUE(MagicIs(&HeadOf(p)->Magic, "FREE"));
	EXPECT_EQ(Walk().size(), before.size());

	int local[16] = {};
	for (void *bad : {(void *)(local + 8), (void *)((Uint8 *)p + 2), (void *)((Uint8 *)p + 32)}) {
		HostShim_ClearLog();
		EXPECT_EQ(Heap_Reallocate("bad.c", 32, bad, 10), nullptr);
		EXPECT_TRUE(
		    Logged("Heap: bad.c:32 passed non-heap address " + Ptr(bad) + " when reallocating to "))
		    << Log();
	}
	EXPECT_EQ(Heap_Validate(), 0);
}

// ---- Growth and its limits --------------------------------------------------------------

TEST_F(HeapFixture, GrowingFromAFreeLastBlockMergesTheNewPages)
{
	Uint8 *p = (Uint8 *)Alloc(40960); // needs 0xA040: 11 new pages join the free 32 KiB
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p, (Uint8 *)gHeapStart + 28);
	EXPECT_EQ((Uint8 *)gHeapEnd - (Uint8 *)gHeapStart, 0x13000);
	const std::vector<Block> blocks = Walk();
	ASSERT_EQ(blocks.size(), 2u);
	EXPECT_EQ(blocks[0].Size, 0xA040u);
	EXPECT_EQ(blocks[1].Size, 0x13000u - 0xA040u);
	std::fill_n(p, 40960, 0xCD); // the new pages are really there (ASan)
	EXPECT_EQ(HeapArena_MappedPages(), 0x13);
}

TEST_F(HeapFixture, GrowingAfterAUsedLastBlockStartsAtTheOldEnd)
{
	Uint8 *tail = (Uint8 *)Alloc(0x8000 - 36 - 4);
	ASSERT_NE(tail, nullptr);
	EXPECT_EQ(HeadOf(tail)->Size, 0x8000u);
	Uint8 *p = (Uint8 *)Alloc(100);
	EXPECT_EQ(p, (Uint8 *)gHeapStart + 0x8000 + 28);
	EXPECT_EQ((Uint8 *)gHeapEnd - (Uint8 *)gHeapStart, 0x9000);
	EXPECT_EQ(Heap_Validate(), 0);
}

TEST_F(HeapFixture, GrowthStopsAtTheRegionLimit)
{
	Install(0x10000); // a 64 KiB region
	const Uint need = BlockFor(0x20000);
	EXPECT_EQ(Alloc(0x20000), nullptr);
	const Uint8 *newEnd = (Uint8 *)gHeapEnd + (need + 0xFFF) / 0x1000 * 0x1000;
	EXPECT_TRUE(Logged("Heap: Heap limit exceeded (" + Ptr(newEnd) + ")")) << Log();
	std::ostringstream oom;
	oom << "OOM when allocating 0x" << std::hex << std::uppercase << need << " bytes";
	EXPECT_TRUE(Logged(oom.str())) << Log();

	// Fill the region exactly; then nothing more fits.
	ASSERT_NE(Alloc(0x8000 - 36), nullptr);
	ASSERT_NE(Alloc(0x8000 - 36), nullptr);
	EXPECT_EQ((Uint8 *)gHeapEnd - (Uint8 *)gHeapStart, 0x10000);
	HostShim_ClearLog();
	EXPECT_EQ(Alloc(1), nullptr);
	EXPECT_TRUE(Logged("Heap: Heap limit reached (" + Ptr(gHeapEnd) + ")")) << Log();
	EXPECT_EQ(Heap_Validate(), 0);
}

TEST_F(HeapFixture, FailedPageMappingFailsTheAllocationAndIsRetriedLater)
{
	Alloc(0x8000 - 36); // the first 32 KiB is used up
	HeapArena_LimitMaps(2);
	HostShim_ClearLog();
	EXPECT_EQ(Alloc(0x4000), nullptr); // needs 5 pages, 2 can be had
	EXPECT_TRUE(Logged("OOM - Heap_Extend (16448 bytes)")) << Log();
	EXPECT_TRUE(Logged("OOM when allocating 0x4040 bytes")) << Log();
	EXPECT_EQ((Uint8 *)gHeapEnd - (Uint8 *)gHeapStart, 0x8000);
	EXPECT_EQ(Heap_Validate(), 0);
	// The pages mapped before the failure are used, not mapped again.
	HeapArena_LimitMaps(-1);
	Uint8 *p = (Uint8 *)Alloc(0x4000);
	ASSERT_NE(p, nullptr);
	std::fill_n(p, 0x4000, 1);
	EXPECT_EQ(HeapArena_MappedPages(), 8 + 5);
}

TEST_F(HeapFixture, OutOfMemoryListsTheHeapAgainOnlyWhenItChangedOrTimePassed)
{
	HostShim_SetTime(1000);
	Uint8 *first = (Uint8 *)Alloc(0x4000);
	Alloc(0x4000 - 72); // the first 32 KiB is used up
	HeapArena_LimitMaps(0);
	struct Step {
		tTime at;
		bool freeFirst; // change the heap's shape before the failure
		bool listed;
	};
	static const Step kSteps[] = {
	    {1000, false, true},  // the first failure lists the heap
	    {1100, false, false}, // same shape, moments later: not again
	    {3000, false, false},
	    {3100, true, true},   // a block was freed: listed
	    {3200, false, false},
	    {8100, false, true},  // five seconds after the last listing
	};
	for (const Step &s : kSteps) {
		HostShim_SetTime(s.at);
		if (s.freeFirst)
			Free(first);
		HostShim_ClearLog();
		EXPECT_EQ(Alloc(0x8000), nullptr);
		EXPECT_TRUE(Logged("OOM - Heap_Extend (32832 bytes)")) << s.at << Log();
		EXPECT_EQ(Logged("USED"), s.listed) << s.at << Log();
		EXPECT_EQ(Logged("not listed again"), !s.listed) << s.at << Log();
	}
	EXPECT_EQ(Heap_Validate(), 0);
}

TEST_F(HeapFixture, HugeRequestsAreRefusedWithoutWrapping)
{
	Uint8 *keep = (Uint8 *)Alloc(40);
	Fill(keep, 40, 8);
	// Each of these wraps (Bytes + 67) & ~31 to a small size, or has a
	// block larger than any the heap may hold.
	for (size_t bytes : {(size_t)0xFFFFFFFF, (size_t)0xFFFFFFE0, (size_t)0xFFFFFFBD, (size_t)0xFFFFFFDD,
			     (size_t)0x80000000, (size_t)0x7FFFFFDD}) {
		SCOPED_TRACE(bytes);
		EXPECT_EQ(Alloc(bytes), nullptr);
		EXPECT_EQ(Heap_AllocateZero("z.c", 1, bytes), nullptr);
		EXPECT_EQ(Heap_Reallocate("r.c", 1, keep, bytes), nullptr);
	}
	EXPECT_TRUE(Holds(keep, 40, 8));
	EXPECT_EQ(HeadOf(keep)->Size, 96u);
	// The largest acceptable request reaches the growth, which refuses it.
	HostShim_ClearLog();
	EXPECT_EQ(Alloc(0x7FFFFFDC), nullptr); // a 2 GiB block
	EXPECT_TRUE(Logged("Heap: Heap limit exceeded (")) << Log();
	EXPECT_EQ(Heap_Validate(), 0);
}

// ---- Interrupt context ------------------------------------------------------------------

TEST_F(HeapFixture, UseFromAnInterruptHandlerIsAnAssertion)
{
	void *p = Alloc(10);
	HeapArena_SetInIRQ(true);
	EXPECT_THROW(Alloc(10), HostShim_PanicError);
	EXPECT_THROW(Heap_Reallocate("irq.c", 1, p, 100), HostShim_PanicError);
	EXPECT_THROW(Free(p), HostShim_PanicError);
	EXPECT_TRUE(Logged("Assertion '!Heap_int_InIRQ()' failed")) << Log();
	HeapArena_SetInIRQ(false);
	EXPECT_TRUE(MagicIs(&HeadOf(p)->Magic, "USED"));
	EXPECT_EQ(Heap_Validate(), 0);
}

// ---- Validation, dump and statistics --------------------------------------------------------

TEST_F(HeapFixture, CorruptionIsFoundAndListedThenPanics)
{
	const struct {
		const char *Name;
		void (*Break)(tHeapHead *);
		const char *Want;
	} cases[] = {
	    {"zero size", [](tHeapHead *H) { H->Size = 0; }, "HALTED - Size is zero"},
	    {"odd size", [](tHeapHead *H) { H->Size += 4; }, "HALTED - Size is malaligned"},
	    {"head magic", [](tHeapHead *H) { H->Magic = 0x12345678; }, "HALTED - Head Magic is Bad"},
	    {"past end", [](tHeapHead *H) { H->Size = 0x100000; }, "HALTED - Size runs past the heap end"},
	    {"foot magic", [](tHeapHead *H) { ((tHeapFoot *)((Uint8 *)H + H->Size) - 1)->Magic = 0; },
	     "HALTED - Foot Magic is Bad"},
	    {"backlink", [](tHeapHead *H) { ((tHeapFoot *)((Uint8 *)H + H->Size) - 1)->Head = nullptr; },
	     "HALTED - Footer backlink is invalid"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.Name);
		Install(kHeapArenaBytes);
		std::vector<Uint8 *> b = Layout({10, 100, 10});
		tHeapHead *victim = HeadOf(b[1]);
		c.Break(victim);
		HostShim_ClearLog();
		EXPECT_THROW(Heap_Validate(), HostShim_PanicError);
		EXPECT_TRUE(Logged(std::string("Heap: ") + c.Want)) << Log();
		EXPECT_TRUE(Logged("Heap: ==== Going Backwards ==== (from ")) << Log();
		EXPECT_TRUE(Logged("Heap_Dump - Heap is corrupted, kernel panic! (" + Ptr(victim) + ")"))
		    << Log();
		// Allocation checks the heap first, so it panics as well.
		Install(kHeapArenaBytes);
		b = Layout({10, 100, 10});
		c.Break(HeadOf(b[1]));
		EXPECT_THROW(Alloc(10), HostShim_PanicError);
	}
}

TEST_F(HeapFixture, BackwardWalkListsTheBlocksAfterTheBadOne)
{
	std::vector<Uint8 *> b = Layout({10, 100, 10});
	tHeapHead *tail = (tHeapHead *)((Uint8 *)HeadOf(b[2]) + 64);
	HeadOf(b[1])->Magic = 0;
	HostShim_ClearLog();
	EXPECT_THROW(Heap_Validate(), HostShim_PanicError);
	// From the end: the free tail, the last used block, then the bad one.
	const std::string log = Log();
	const size_t back = log.find("==== Going Backwards ====");
	ASSERT_NE(back, std::string::npos) << log;
	const size_t atTail = log.find("head=" + Ptr(tail), back);
	const size_t atLast = log.find("head=" + Ptr(HeadOf(b[2])), back);
	const size_t atBad = log.find("head=" + Ptr(HeadOf(b[1])), back);
	ASSERT_NE(atBad, std::string::npos) << log;
	EXPECT_LT(atTail, atLast) << log;
	EXPECT_LT(atLast, atBad) << log;
	EXPECT_EQ(log.find("head=" + Ptr(HeadOf(b[0])), back), std::string::npos) << log;
	EXPECT_TRUE(Logged("Heap: owned by test.c:1")) << log;
}

TEST_F(HeapFixture, DumpListsEveryBlockOfASoundHeap)
{
	Uint8 *p = (Uint8 *)Heap_Allocate("dump.c", 21, 10);
	Uint8 *q = (Uint8 *)Heap_Allocate("dump.c", 22, 10);
	Alloc(1);
	Heap_Deallocate("dump.c", 23, q);
	HostShim_ClearLog();
	EXPECT_EQ(Heap_Dump(), 0);
	std::ostringstream head;
	head << "Heap: " << Ptr(HeadOf(p)) << " (0x" << std::hex << std::uppercase << (uintptr_t)HeadOf(p)
	     << "): 0x00000040 (10) USED";
	EXPECT_TRUE(Logged(head.str())) << Log();
	EXPECT_TRUE(Logged("Heap: " + Ptr(HeadOf(p)) + " FOOT")) << Log();
	EXPECT_TRUE(Logged("Heap: owned by dump.c:21")) << Log();
	EXPECT_TRUE(Logged("Heap: was owned by dump.c:23")) << Log();
	EXPECT_FALSE(Logged("HALTED")) << Log();
}

TEST_F(HeapFixture, StatsSummariseTheHeap)
{
	HostShim_SetTime(1000);
	std::vector<Uint8 *> b = Layout({10, 100, 10, 10}); // 64, 160, 64, 64
	Free(b[1]);
	HostShim_SetTime(1250);
	HostShim_ClearLog();
	Heap_Stats();
	// 5 blocks: 64 used, 160 free, 64 used, 64 used, the free rest.
	const Uint rest = 0x8000 - 64 * 3 - 160;
	std::ostringstream want;
	EXPECT_TRUE(Logged("Heap: 5 blocks (0x8000 bytes)")) << Log();
	want << "Heap: 2 free blocks (0x" << std::hex << std::uppercase << (rest + 160) << " bytes)";
	EXPECT_TRUE(Logged(want.str())) << Log();
	EXPECT_TRUE(Logged("Heap: 20.00% Heap Fragmentation")) << Log();        // (2-1)*10000/5
	EXPECT_TRUE(Logged("Heap: Average allocation: 64 bytes, Average Overhead: 56.25%"))
	    << Log(); // 360000/64
	EXPECT_TRUE(Logged("Heap: Smallest Block: 64 bytes, Largest: 64 bytes")) << Log();
	EXPECT_TRUE(Logged("Heap: " + Ptr(b[0]) + " (0x" + Ptr(b[0]).substr(3) +
	                   ") - 0x40 (10) Owned by test.c:1 (250 ms old)"))
	    << Log();
	EXPECT_TRUE(Logged("Heap: " + Ptr(b[1]) + " (0x" + Ptr(b[1]).substr(3) + ") - 0xA0 free")) << Log();
	EXPECT_TRUE(Logged("Heap_Stats: 0x40 - 3 blocks")) << Log();
	EXPECT_TRUE(Logged("Heap_Stats: 0xA0 - 1 blocks")) << Log();
	const std::string log = Log();
	EXPECT_LT(log.find("Heap_Stats: 0x40"), log.find("Heap_Stats: 0xA0"));

	// All free: no fragmentation, zero averages, no smallest block.
	Install(kHeapArenaBytes);
	HostShim_ClearLog();
	Heap_Stats();
	EXPECT_TRUE(Logged("Heap: 0.00% Heap Fragmentation")) << Log();
	EXPECT_TRUE(Logged("Heap: Average allocation: 0 bytes, Average Overhead: 0.00%")) << Log();
	EXPECT_TRUE(Logged("Heap: Smallest Block: -1 bytes, Largest: 0 bytes")) << Log();

	// All used: not a negative fragmentation.
	Alloc(0x8000 - 36);
	HostShim_ClearLog();
	Heap_Stats();
	EXPECT_TRUE(Logged("Heap: 0.00% Heap Fragmentation")) << Log();
}

} // namespace
