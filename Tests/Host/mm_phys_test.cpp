// The frame allocator's bookkeeping over fake count and node windows:
// installation from the boot map, allocation order by address class, the
// 64 KiB floor, exhaustion and the free bound, contiguous runs, reference
// counts (including the count page made while the lock is down), page
// nodes and the statistics dump.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>
#include <mm_physcore.h>

using namespace MMPhys;

namespace {

constexpr auto F = PMEMTYPE_FREE;
constexpr auto U = PMEMTYPE_USED;
constexpr auto R = PMEMTYPE_RESERVED;

// Windows over host memory: a page exists once MapPage made it. Lock
// state is tracked so a frame is never taken for a count page with the
// lock held.
class FakeWindows : public PhysWindows {
  public:
	FakeWindows() : refs(kMaxFrames, 0x5A5A5A5A), nodes(kMaxFrames), refPages(kMaxFrames / kGroupFrames),
			nodePages(kMaxFrames / kGroupFrames)
	{
	}

	bool IsMapped(const void *Addr) override
	{
		if (auto *page = PageFlag(Addr))
			return *page;
		ADD_FAILURE() << "window access outside the windows";
		return false;
	}
	bool MapPage(void *Addr, tPAddr Frame) override
	{
		EXPECT_TRUE(locked);
		EXPECT_NE(Frame, 0u);
		mapCalls++;
		auto *page = PageFlag(Addr);
		if (!page || *page)
			return false;
		*page = true;
		return true;
	}
	void Unlock() override
	{
		EXPECT_TRUE(locked);
		locked = false;
	}
	void Lock() override
	{
		EXPECT_FALSE(locked);
		locked = true;
	}
	tPAddr AllocFrame() override
	{
		EXPECT_FALSE(locked);
		if (whileUnlocked) {
			auto hook = std::move(whileUnlocked);
			whileUnlocked = nullptr;
			locked = true; // the other thread holds the lock for its own call
			hook();
			locked = false;
		}
		if (failAlloc)
			return 0;
		locked = true;
		const tPAddr f = core->Alloc(nullptr);
		locked = false;
		return f;
	}

	// The kernel's MM_SetPageNode: a zeroed node page.
	void MakeNodePage(void *Addr)
	{
		auto *page = PageFlag(Addr);
		ASSERT_NE(page, nullptr);
		*page = true;
		void **first = (void **)Addr;
		for (Uint i = 0; i < kGroupFrames; i++)
			first[i] = nullptr;
	}

	std::vector<Sint32> refs;
	std::vector<void *> nodes;
	std::vector<char> refPages, nodePages;
	PhysFrames *core = nullptr;
	bool locked = true;
	bool failAlloc = false;
	int mapCalls = 0;
	std::function<void()> whileUnlocked;

  private:
	char *PageFlag(const void *Addr)
	{
		const char *a = (const char *)Addr;
		const char *r = (const char *)refs.data(), *n = (const char *)nodes.data();
		if (a >= r && a < r + refs.size() * sizeof(Sint32))
			return &refPages[(size_t)(a - r) / 4096];
		if (a >= n && a < n + nodes.size() * sizeof(void *))
			return &nodePages[(size_t)(a - n) / 4096];
		return nullptr;
	}
};

struct Range {
	Uint64 start, end;
	ePMemMapEntType type;
};

class PhysTest : public ::testing::Test {
  protected:
	PhysTest()
		: bitmap(kBitmapWords, 0xDEADBEEF), super(kSuperWords, 0xDEADBEEF),
		  core(std::make_unique<PhysFrames>(bitmap.data(), super.data(), &win))
	{
		win.core = core.get();
		HostShim_ClearLog();
	}

	void Install(std::vector<Range> ranges)
	{
		std::vector<tPMemMapEnt> map;
		for (const auto &r : ranges)
			map.push_back({r.start, r.end - r.start, r.type, 0});
		core->Install((int)map.size(), map.data(), win.refs.data(), win.nodes.data());
	}

	Uint64 FreeFrames() const
	{
		Uint64 n = 0;
		for (Uint w = 0; w < kBitmapWords; w++)
			n += 32 - __builtin_popcount(bitmap[w]);
		return n;
	}

	// A 64 MiB PC: low RAM, BIOS holes, the image used, the rest free.
	void InstallPC64()
	{
		Install({{0, 0x9F000, F}, {0x9FC00, 0xA0000, R}, {0xF0000, 0x100000, R}, {0x100000, 0x200000, U},
			 {0x200000, 0x4000000, F}, {0xFFFC0000, 0x100000000, R}});
	}

	std::vector<Uint32> bitmap, super;
	FakeWindows win;
	std::unique_ptr<PhysFrames> core;
};

TEST_F(PhysTest, InstallBuildsBitmapsFromTheMap)
{
	Install({{0, 0x9F000, F}, {0x9FC00, 0xA0000, R}, {0xF0000, 0x100000, R}, {0x100000, 0x216000, U},
		 {0x216000, 0x2000000, F}, {0xFFFC0000, 0x100000000, R}});
	EXPECT_EQ(core->MaxAddr, 0x2000000u);
	EXPECT_EQ(core->PageCount, 0x2000u);
	EXPECT_EQ(core->LastPossibleFree, 0x1FFFu);
	EXPECT_EQ(core->TotalMemorySize, 0x9Fu + 0x116u + 0x1DEAu);
	EXPECT_EQ(core->PhysAlloc, 0x116u);
	EXPECT_EQ(FreeFrames(), 0x9Fu + 0x1DEAu);

	struct {
		Uint64 frame;
		bool taken;
	} const frames[] = {
		{0x0, false},   {0x9E, false}, {0x9F, true},   {0xFF, true},   {0x100, true},
		{0x215, true},  {0x216, false}, {0x1FFF, false}, {0x2000, true}, {0xFFFFF, true},
	};
	for (const auto &f : frames)
		EXPECT_EQ(core->IsAllocated(f.frame), f.taken) << std::hex << f.frame;
	// Words wholly taken carry their super bit, the others not.
	EXPECT_TRUE(core->IsSuperSet(0xA0));  // 0xA0-0xBF: upper memory
	EXPECT_TRUE(core->IsSuperSet(0x100)); // the image
	EXPECT_FALSE(core->IsSuperSet(0x9F)); // 0x80-0x9F: mostly free RAM
	EXPECT_FALSE(core->IsSuperSet(0x216));
	EXPECT_EQ(super[8], ~0u); // frames 0x2000-0x23FF lie past the end
	EXPECT_EQ(core->RefCount(0x216000), 0);
	EXPECT_EQ(core->RefCount(0x100000), 1);
	EXPECT_EQ(core->RefCount(0x2000000), -1);
}

TEST_F(PhysTest, InstallFreesOnlyWholeFramesOfFreeRanges)
{
	// Ragged ends share their frames with something else.
	Install({{0x1800, 0x11800, F}, {0x20000, 0x40000, U}});
	EXPECT_TRUE(core->IsAllocated(0x0));
	EXPECT_TRUE(core->IsAllocated(0x1));
	for (Uint64 f = 0x2; f <= 0x10; f++)
		EXPECT_FALSE(core->IsAllocated(f)) << std::hex << f;
	EXPECT_TRUE(core->IsAllocated(0x11));
	EXPECT_EQ(FreeFrames(), 0xFu);
}

TEST_F(PhysTest, InstallIgnoresMemoryAbove4GiB)
{
	Install({{0, 0x9F000, F}, {0x100000, 0xC0000000, F}, {0xFEC00000, 0xFEC01000, R},
		 {0x100000000, 0x180000000, F}});
	EXPECT_EQ(core->MaxAddr, 0x100000000u);
	EXPECT_EQ(core->PageCount, 0x100000u);
	EXPECT_EQ(core->LastPossibleFree, 0xFFFFFu);
	EXPECT_EQ(core->TotalMemorySize, 0x9Fu + 0xBFF00u);
	EXPECT_EQ(FreeFrames(), 0x9Fu + 0xBFF00u);
	EXPECT_TRUE(core->IsAllocated(0xC0000)); // the PCI hole below 4 GiB
	// The first frame handed out is the lowest of the 16 MiB-4 GiB class.
	EXPECT_EQ(core->Alloc(nullptr), 0x1000000u);
}

TEST_F(PhysTest, AllocTakesClassesFromTheTopAndNeverBelow64KiB)
{
	Install({{0, 0x9F000, F}, {0x100000, 0x200000, U}, {0x200000, 0x1100000, F}});
	std::vector<Uint64> got;
	for (;;) {
		const tPAddr p = core->Alloc(nullptr);
		if (!p)
			break;
		EXPECT_EQ(core->RefCount(p), 1);
		got.push_back(p >> 12);
	}
	std::vector<Uint64> want;
	for (Uint64 f = 0x1000; f < 0x1100; f++)
		want.push_back(f);
	for (Uint64 f = 0x200; f < 0x1000; f++)
		want.push_back(f);
	for (Uint64 f = 0x10; f < 0x9F; f++)
		want.push_back(f);
	EXPECT_EQ(got, want);
	EXPECT_EQ(HostShim_CountLog("MM_AllocPhys - OUT OF MEMORY"), 1);
	EXPECT_EQ(core->LastPossibleFree, 0xFu);
	for (Uint64 f = 0; f < 0x10; f++)
		EXPECT_FALSE(core->IsAllocated(f));

	// Exhausted: fails at once until a frame above the bound is freed.
	EXPECT_EQ(core->Alloc(nullptr), 0u);
	core->Deref(0x500000);
	EXPECT_EQ(core->LastPossibleFree, 0x500u);
	EXPECT_EQ(core->Alloc(nullptr), 0x500000u);
	EXPECT_EQ(core->Alloc(nullptr), 0u);
	EXPECT_EQ(core->PhysAlloc, 0x100u + got.size());
}

TEST_F(PhysTest, FullGroupsAreSkippedAndSuperBitsFollowTheWords)
{
	Install({{0x100000, 0x1000000, F}});
	// Frames 0x100-0x7FF taken by hand: the search must step over the
	// full groups and find 0x800.
	for (Uint64 f = 0x100; f < 0x800; f++)
		core->Ref((tPAddr)(f << 12));
	EXPECT_EQ(super[1], ~0u);
	EXPECT_EQ(core->Alloc(nullptr), 0x800000u);

	core->Deref(0x420000);
	EXPECT_FALSE(core->IsSuperSet(0x420));
	EXPECT_TRUE(core->IsSuperSet(0x400));
	EXPECT_EQ(core->Alloc(nullptr), 0x420000u);
	EXPECT_TRUE(core->IsSuperSet(0x420));
}

TEST_F(PhysTest, RefTwiceDerefThreeTimesFreesOnceAndTheFourthWarns)
{
	InstallPC64();
	const tPAddr f = core->Alloc(nullptr);
	ASSERT_NE(f, 0u);
	const Uint64 allocBefore = core->PhysAlloc;
	core->Ref(f);
	core->Ref(f);
	EXPECT_EQ(core->RefCount(f), 3);
	EXPECT_EQ(win.mapCalls, 1);                      // one count page for the group
	EXPECT_EQ(core->PhysAlloc, allocBefore + 1);     // ... in a frame of its own
	EXPECT_EQ(core->RefCount(f + 0x1000), 1);        // the count page itself, initialised from the bitmap
	EXPECT_EQ(core->RefCount(f + 0x2000), 0);

	core->Deref(f);
	core->Deref(f);
	EXPECT_EQ(core->RefCount(f), 1);
	EXPECT_TRUE(core->IsAllocated(f >> 12));
	core->Deref(f);
	EXPECT_EQ(core->RefCount(f), 0);
	EXPECT_FALSE(core->IsAllocated(f >> 12));
	EXPECT_EQ(core->PhysAlloc, allocBefore);
	EXPECT_EQ(HostShim_CountLog("Non-referenced memory"), 0);

	core->Deref(f);
	EXPECT_EQ(HostShim_CountLog("MMVirt: MM_DerefPhys - Non-referenced memory (0x1000000) dereferenced"), 1);
	EXPECT_EQ(core->RefCount(f), 0);
	EXPECT_EQ(core->PhysAlloc, allocBefore);
}

TEST_F(PhysTest, RefOfAFreeFrameAllocatesItAndOutOfRangeIsIgnored)
{
	InstallPC64();
	const Uint64 before = core->PhysAlloc;
	core->Ref(0x3000000);
	EXPECT_EQ(core->RefCount(0x3000000), 1);
	EXPECT_EQ(core->PhysAlloc, before + 2); // and its group's count page
	core->Ref(0x8000000); // past the end of RAM (a device window)
	core->Deref(0x8000000);
	EXPECT_EQ(core->RefCount(0x8000000), -1);
	EXPECT_EQ(core->PhysAlloc, before + 2);
	EXPECT_EQ(HostShim_CountLog("Non-referenced"), 0);
}

TEST_F(PhysTest, CountPageMadeMeanwhileIsNotReset)
{
	InstallPC64();
	const tPAddr x = core->Alloc(nullptr), y = core->Alloc(nullptr);
	ASSERT_EQ(x >> 22, y >> 22); // one count group
	// While our Ref waits for a frame with the lock down, another thread
	// references x and so makes the group's count page first.
	win.whileUnlocked = [&] { core->Ref(x); };
	core->Ref(y);
	EXPECT_EQ(win.mapCalls, 1);
	EXPECT_EQ(core->RefCount(x), 2);
	EXPECT_EQ(core->RefCount(y), 2);
	// Our spare frame went back: x, y and the other thread's count page.
	EXPECT_EQ(core->PhysAlloc, 0x100u + 3);
	EXPECT_TRUE(win.locked);
}

TEST_F(PhysTest, RefPanicsWithoutAFrameForTheCountPage)
{
	InstallPC64();
	const tPAddr x = core->Alloc(nullptr);
	win.failAlloc = true;
	EXPECT_THROW(core->Ref(x), HostShim_PanicError);
	EXPECT_EQ(HostShim_CountLog("PMem: MM_RefPhys: Out of physical memory allocating info for 1000000"), 1);
}

struct RangeCase {
	const char *name;
	int pages, maxBits;
	tPAddr want; // 0: refused
	bool warns;
};

class AllocRange : public PhysTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(AllocRange, TakesTheTopOfTheAllowedRange)
{
	const RangeCase &c = GetParam();
	InstallPC64();
	const Uint64 bound = core->LastPossibleFree, before = core->PhysAlloc;
	const tPAddr got = core->AllocRange(c.pages, c.maxBits, nullptr);
	EXPECT_EQ(got, c.want);
	EXPECT_EQ(HostShim_CountLog("MM_AllocPhysRange - OUT OF MEMORY"), c.warns ? 1 : 0);
	EXPECT_EQ(core->LastPossibleFree, bound);
	if (!got) {
		EXPECT_EQ(core->PhysAlloc, before);
		return;
	}
	EXPECT_EQ(core->PhysAlloc, before + c.pages);
	for (int i = 0; i < c.pages; i++)
		EXPECT_EQ(core->RefCount(got + i * 0x1000), 1);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, AllocRange,
	::testing::Values(RangeCase{"below16M", 4, 24, 0xFFC000, false},
			  RangeCase{"below1M", 3, 20, 0x9C000, false},
			  RangeCase{"widthAbove32CountsAs32", 4, 40, 0x3FFC000, false},
			  RangeCase{"fullWidth", 1, 32, 0x3FFF000, false},
			  RangeCase{"negativeWidth", 1, -1, 0, false},
			  RangeCase{"noPages", 0, 32, 0, false},
			  RangeCase{"only64KiBAllowed", 1, 16, 0, true},
			  RangeCase{"narrowerThanAPage", 1, 8, 0, true},
			  RangeCase{"tooLongForLowMemory", 0x90, 20, 0, true}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(PhysTest, AllocRangeStepsOverTakenFramesAndStopsAt64KiB)
{
	Install({{0, 0x14000, F}, {0x100000, 0x1000000, F}});
	core->Ref(0xFFE000);
	EXPECT_EQ(core->AllocRange(4, 24, nullptr), 0xFFA000u);
	EXPECT_EQ(core->AllocRange(2, 24, nullptr), 0xFF8000u);
	// Low memory: frames 0x10-0x13 are the only ones allowed below 1 MiB.
	EXPECT_EQ(core->AllocRange(4, 20, nullptr), 0x10000u);
	EXPECT_EQ(core->AllocRange(1, 20, nullptr), 0u);
	EXPECT_FALSE(core->IsAllocated(0xF));
}

TEST_F(PhysTest, PageNodesFollowTheFrame)
{
	InstallPC64();
	int node = 0;
	void *got = &node;
	EXPECT_EQ(core->SetNode(0x3000000, &node), 1); // free frame
	EXPECT_EQ(core->GetNode(0x3000000, &got), 1);
	const tPAddr f = core->Alloc(nullptr);
	EXPECT_EQ(core->SetNode(f, &node), -2); // no node page yet
	win.MakeNodePage(core->NodePageOf(f));
	EXPECT_EQ(core->SetNode(f, &node), 0);
	EXPECT_EQ(core->GetNode(f, &got), 0);
	EXPECT_EQ(got, &node);
	const tPAddr g = core->Alloc(nullptr);
	EXPECT_EQ(core->GetNode(g, &got), 0);
	EXPECT_EQ(got, nullptr);
	// Freeing the frame forgets its node.
	core->Deref(f);
	core->Ref(f);
	EXPECT_EQ(core->GetNode(f, &got), 0);
	EXPECT_EQ(got, nullptr);
}

TEST_F(PhysTest, DumpStatisticsPerClassAndRuns)
{
	Install({{0, 0x9F000, F}, {0x9F000, 0x100000, R}, {0x100000, 0x200000, U}, {0x200000, 0x2000000, F}});
	const tPAddr a = core->Alloc(nullptr), b = core->Alloc(nullptr), c = core->Alloc(nullptr);
	ASSERT_EQ(a, 0x1000000u);
	core->Ref(a);
	core->Ref(a);
	core->Ref(b);
	UNUSED(c);
	HostShim_ClearLog();
	core->DumpStatistics();
	const char *want[] = {
		"MMPhys: 16pbit - 0/16 used, 0 reused, 0 average reference count",
		"MMPhys: 20pbit - 97/240 used, 0 reused, 0 average reference count",
		"MMPhys: 24pbit - 256/3840 used, 0 reused, 0 average reference count",
		"MMPhys: 32pbit - 4/4096 used, 2 reused, 2 average reference count",
		"MMPhys: 260/8095 total pages used, 0 - 8191 possible free range",
		"0x  9F+353: node=",
		"0x1000+1: node=",
		"0x1001+1: node=",
		"0x1002+2: node=", // c and the count page
	};
	for (const char *line : want)
		EXPECT_EQ(HostShim_CountLog(line), 1) << line << "\n" << HostShim_Log();
	EXPECT_EQ(HostShim_CountLog("refcount=3"), 1);
	EXPECT_EQ(HostShim_CountLog("refcount=2"), 1);
	EXPECT_EQ(HostShim_CountLog("pbit"), 4);
}

} // namespace
