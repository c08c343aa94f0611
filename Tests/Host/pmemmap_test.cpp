// The boot memory map: sorting, merging, clipping free RAM against other
// ranges, carving out used ranges, and the Multiboot map reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>
#include <mboot.h>
#include <pmemmap.h>

namespace {

constexpr auto F = PMEMTYPE_FREE;
constexpr auto U = PMEMTYPE_USED;
constexpr auto R = PMEMTYPE_RESERVED;

// Ranges are half-open, so end is the first byte not included. The kernel's entries hold a length
// instead, and Map converts both ways.
struct Ent {
	Uint64 start, end;
	ePMemMapEntType type;
	bool operator==(const Ent &o) const { return start == o.start && end == o.end && type == o.type; }
};

// GoogleTest uses this to print ranges when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Ent &e)
{
	return os << std::hex << "{0x" << e.start << "-0x" << e.end << " t" << e.type << "}";
}

// Owns a table of cap slots of which the first n are in use. The kernel calls edit the table in
// place and return the new count, which replaces n.
struct Map {
	// The input must not have more entries than cap, since the copy loop does not check.
	explicit Map(std::vector<Ent> ents, int cap = 16) : cap(cap), ents(cap)
	{
		n = (int)ents.size();
		for (int i = 0; i < n; i++)
			this->ents[i] = {ents[i].start, ents[i].end - ents[i].start, ents[i].type, 0};
	}
	// Reads only the first n slots, so whatever a merge leaves behind them is not compared.
	std::vector<Ent> Get() const
	{
		std::vector<Ent> out;
		for (int i = 0; i < n; i++)
			out.push_back({ents[i].Start, ents[i].Start + ents[i].Length, ents[i].Type});
		return out;
	}
	void Validate() { n = PMemMap_ValidateMap(ents.data(), n, cap); }
	void MarkUsed(Uint64 base, Uint64 size) { n = PMemMap_MarkRangeUsed(ents.data(), n, cap, base, size); }
	int cap, n;
	std::vector<tPMemMapEnt> ents;
};

struct ValidateCase {
	const char *name;
	std::vector<Ent> in, want;
	// Number of log lines mentioning "overlap"; ranges that merely touch must not produce one.
	int notices;
};

class ValidateMap : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateMap, SortsClipsRoundsAndMerges)
{
	const auto &c = GetParam();
	HostShim_ClearLog();
	Map m(c.in);
	m.Validate();
	EXPECT_EQ(m.Get(), c.want);
	EXPECT_EQ(HostShim_CountLog("overlap"), c.notices) << HostShim_Log();
}

// Free ranges shrink to whole pages while reserved ones keep their exact bounds. A reservation at
// 0x400800-0x401000 ends the free part below at 0x400000 and restarts it at 0x401000. Free
// 0x1100-0x1F00 would round to a start of 0x2000 and an end of 0x1000, so it vanishes.
INSTANTIATE_TEST_SUITE_P(
	Cases, ValidateMap,
	::testing::Values(
		ValidateCase{"sorted_low_first", {{0x100000, 0x1100000, F}, {0, 0x9F000, F}},
			     {{0, 0x9F000, F}, {0x100000, 0x1100000, F}}, 0},
		ValidateCase{"touching_free_merge", {{0, 0x9F000, F}, {0x9F000, 0xA0000, F}}, {{0, 0xA0000, F}}, 0},
		ValidateCase{"overlap_merges_to_later_end", {{0, 0xA000, F}, {0x5000, 0xF000, F}}, {{0, 0xF000, F}}, 1},
		ValidateCase{"contained_overlap_keeps_outer_end", {{0, 0x10000, F}, {0x2000, 0x3000, F}},
			     {{0, 0x10000, F}}, 1},
		// qemu's low memory: the EBDA page stays out of the free range.
		ValidateCase{"ebda_clipped_and_rounded_inward",
			     {{0, 0x9FC00, F}, {0x9FC00, 0xA0000, R}, {0xF0000, 0x100000, R}, {0x100000, 0x3FE0000, F}},
			     {{0, 0x9F000, F},
			      {0x9FC00, 0xA0000, R},
			      {0xF0000, 0x100000, R},
			      {0x100000, 0x3FE0000, F}},
			     0},
		ValidateCase{"reserved_inside_free_splits_it",
			     {{0x100000, 0x800000, F}, {0x400800, 0x401000, R}},
			     {{0x100000, 0x400000, F}, {0x400800, 0x401000, R}, {0x401000, 0x800000, F}}, 1},
		ValidateCase{"reserved_over_start_and_end",
			     {{0x10800, 0x20800, F}, {0x10000, 0x11000, R}, {0x20000, 0x30000, R}},
			     {{0x10000, 0x11000, R}, {0x11000, 0x20000, F}, {0x20000, 0x30000, R}}, 2},
		ValidateCase{"sub_page_free_dropped", {{0x1100, 0x1F00, F}, {0x8000, 0x9000, R}},
			     {{0x8000, 0x9000, R}}, 0},
		ValidateCase{"reserved_ranges_merge", {{0xF0000, 0xF8000, R}, {0xF8000, 0x100000, R}},
			     {{0xF0000, 0x100000, R}}, 0}),
	[](const auto &info) { return std::string(info.param.name); });

struct MarkCase {
	const char *name;
	std::vector<Ent> in;
	Uint64 base, size;
	std::vector<Ent> want;
	// Slots in the table. Carving from the middle of a free range needs two more, so a small cap
	// forces the fallback behaviour.
	int cap;
};

class MarkRangeUsed : public ::testing::TestWithParam<MarkCase> {};

TEST_P(MarkRangeUsed, CarvesUsedFromFree)
{
	const auto &c = GetParam();
	Map m(c.in, c.cap);
	m.MarkUsed(c.base, c.size);
	EXPECT_EQ(m.Get(), c.want);
}

// Used ranges grow to whole pages: 0x300800 + 0x1000 is 0x301800, so 0x300000-0x302000 is taken.
// Only free memory changes type; gaps and reserved ranges stay as they are. With three slots one
// split fits and the free rest is dropped; with two, the whole free range becomes used.
INSTANTIATE_TEST_SUITE_P(
	Cases, MarkRangeUsed,
	::testing::Values(
		MarkCase{"kernel_at_start", {{0x100000, 0x8000000, F}}, 0x100000, 0x116000,
			 {{0x100000, 0x216000, U}, {0x216000, 0x8000000, F}}, 16},
		MarkCase{"middle_splits_twice", {{0x100000, 0x8000000, F}}, 0x300000, 0x2000,
			 {{0x100000, 0x300000, F}, {0x300000, 0x302000, U}, {0x302000, 0x8000000, F}}, 16},
		// The end is rounded up from Base + Size, not from Size alone.
		MarkCase{"unaligned_rounds_outward", {{0x100000, 0x800000, F}}, 0x300800, 0x1000,
			 {{0x100000, 0x300000, F}, {0x300000, 0x302000, U}, {0x302000, 0x800000, F}}, 16},
		MarkCase{"touching_used_merges", {{0x100000, 0x216000, U}, {0x216000, 0x800000, F}}, 0x216000, 0x3000,
			 {{0x100000, 0x219000, U}, {0x219000, 0x800000, F}}, 16},
		MarkCase{"in_gap_unchanged", {{0, 0x9F000, F}, {0x100000, 0x800000, F}}, 0xA0000, 0x1000,
			 {{0, 0x9F000, F}, {0x100000, 0x800000, F}}, 16},
		MarkCase{"in_reserved_unchanged", {{0xF0000, 0x100000, R}}, 0xF1000, 0x1000, {{0xF0000, 0x100000, R}},
			 16},
		MarkCase{"across_two_free_ranges", {{0x100000, 0x200000, F}, {0x200000, 0x300000, R}, {0x300000, 0x400000, F}},
			 0x1FF000, 0x102000,
			 {{0x100000, 0x1FF000, F},
			  {0x1FF000, 0x200000, U},
			  {0x200000, 0x300000, R},
			  {0x300000, 0x301000, U},
			  {0x301000, 0x400000, F}},
			 16},
		// Full table: the used range must not stay free; the free rest above
		// it may be given up.
		MarkCase{"full_table_middle", {{0x100000, 0x800000, F}, {0x900000, 0xA00000, R}}, 0x300000, 0x1000,
			 {{0x100000, 0x300000, F}, {0x300000, 0x301000, U}, {0x900000, 0xA00000, R}}, 3},
		MarkCase{"full_table_no_slot", {{0x100000, 0x800000, F}, {0x900000, 0xA00000, R}}, 0x300000, 0x1000,
			 {{0x100000, 0x800000, U}, {0x900000, 0xA00000, R}}, 2}),
	[](const auto &info) { return std::string(info.param.name); });

// ---- The Multiboot map reader ------------------------------------------------

struct __attribute__((packed)) LoaderEnt {
	// Counts the bytes after itself: 8 + 8 + 4 = 20, which makes the whole entry 24. Packing keeps
	// base directly behind it at offset 4.
	Uint32 size;
	Uint64 base, length;
	Uint32 type;
};

TEST(MultibootMap, ReadsLoaderEntriesAndMarksTheImage)
{
	std::vector<LoaderEnt> loader = {
		{20, 0, 0x9FC00, 1}, {20, 0x9FC00, 0x400, 2}, {20, 0xF0000, 0x10000, 2}, {20, 0x100000, 0x3EE0000, 1}};
	tMBoot_Info info = {};
	info.Flags = MBOOT_FLAG_MMAP | MBOOT_FLAG_MEMINFO;
	// The field is 32 bits wide, so the full address survives only if the vector lies below 4 GiB.
	info.MMapAddr = (Uint32)(uintptr_t)loader.data();
	info.MMapLength = (Uint32)(loader.size() * sizeof(LoaderEnt));
	tPMemMapEnt map[16];
	const int n = Multiboot_LoadMemoryMap(&info, 0, map, 16, 0x100000, 0x216000);
	// Four entries become five because the image, at the start of the upper free range, splits it
	// in two.
	ASSERT_EQ(n, 5);
	EXPECT_EQ(map[0].Start, 0u);
	// 0x9FC00 is not page aligned, so the free range stops at 0x9F000.
	EXPECT_EQ(map[0].Length, 0x9F000u);
	EXPECT_EQ(map[3].Start, 0x100000u);
	EXPECT_EQ(map[3].Type, PMEMTYPE_USED);
	EXPECT_EQ(map[3].Length, 0x116000u);
	EXPECT_EQ(map[4].Start, 0x216000u);
	EXPECT_EQ(map[4].Type, PMEMTYPE_FREE);
}

TEST(MultibootMap, TwentyEntriesAreTruncatedToTheTableWithOneWarning)
{
	std::vector<LoaderEnt> loader;
	// Starts are 2 MiB apart and lengths 512 KiB, so no two ranges touch and merging cannot bring
	// the count down.
	for (int i = 0; i < 20; i++)
		loader.push_back({20, 0x100000ull * (2 * i + 1), 0x80000, 1});
	tMBoot_Info info = {};
	info.Flags = MBOOT_FLAG_MMAP;
	info.MMapAddr = (Uint32)(uintptr_t)loader.data();
	info.MMapLength = (Uint32)(loader.size() * sizeof(LoaderEnt));
	tPMemMapEnt map[16];
	HostShim_ClearLog();
	const int n = Multiboot_LoadMemoryMap(&info, 0, map, 16, 0x100000, 0x116000);
	EXPECT_EQ(HostShim_CountLog("Memory map has >16 entries, internal version is truncated"), 1);
	// Marking the image inside the first range would need another slot, yet the count must not
	// exceed the table.
	EXPECT_EQ(n, 16);
}

TEST(MultibootMap, MemLowerUpperFallbackGivesTwoFreeRanges)
{
	tMBoot_Info info = {};
	info.Flags = MBOOT_FLAG_MEMINFO;
	// Both fields count KiB: 639 * 1024 = 654336 and 130048 * 1024 = 133169152 bytes, the latter
	// starting at 1 MiB.
	info.LowMem = 639;
	info.HighMem = 130048;
	tPMemMapEnt map[16];
	HostShim_ClearLog();
	const int n = Multiboot_LoadMemoryMap(&info, 0, map, 16, 0x100000, 0x216000);
	EXPECT_EQ(HostShim_CountLog("No memory map passed, using mem_lower and mem_upper"), 1);
	// {0, 654336} rounds inward to whole pages; the high range keeps
	// 133169152 bytes, of which the image is carved.
	ASSERT_EQ(n, 3);
	EXPECT_EQ(map[0].Start, 0u);
	EXPECT_EQ(map[0].Length, 654336u & ~0xFFFu);
	EXPECT_EQ(map[1].Start, 0x100000u);
	EXPECT_EQ(map[1].Type, PMEMTYPE_USED);
	// Carving the image must not move the end of the upper range, so it is checked as start plus
	// length.
	EXPECT_EQ(map[2].Start + map[2].Length, 0x100000u + 133169152u);
}

TEST(MultibootMap, MalformedEntrySizeStopsTheWalk)
{
	// The first entry claims a size of 0, while the second is well formed.
	std::vector<LoaderEnt> loader = {{0, 0x100000, 0x100000, 1}, {20, 0x300000, 0x100000, 1}};
	tMBoot_Info info = {};
	info.Flags = MBOOT_FLAG_MMAP;
	info.MMapAddr = (Uint32)(uintptr_t)loader.data();
	info.MMapLength = (Uint32)(loader.size() * sizeof(LoaderEnt));
	tPMemMapEnt map[16];
	const int n = Multiboot_LoadMemoryMap(&info, 0, map, 16, 0x100000, 0x101000);
	// Had both entries been taken as they stand, carving the first page would leave three ranges:
	// one used and two free. The bound of 2 rules that out without fixing how much of the first
	// entry is kept.
	EXPECT_LE(n, 2);
}

} // namespace
