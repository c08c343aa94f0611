// The AHCI driver's pure decisions: register FIS bytes around the 24-bit
// READ DMA limit and at the far ends of 48-bit addressing; descriptor
// lists over a fake page table (aligned, unaligned, across pages and a
// 4 MiB boundary, too many pieces, buffers the engine must not use);
// slot choice against the controller's and our own busy slots; and the
// layout of every port's structures for each slot count. The boot tests
// check the same choices against qemu's decoding of the commands.
#include <gtest/gtest.h>

#include "host_rename.h"
#include <kovra.h>

#include <algorithm>
#include <map>
#include <vector>

#include "../../KernelLand/Modules/Storage/AHCI/plan.h"

namespace
{

using ahci::RegisterFIS;

struct FISCase {
	Uint64 Address;
	Uint Count;
	Uint8 Command;
	Uint8 Lba[6]; // bytes 4, 5, 6, 8, 9, 10
};

const FISCase kFIS[] = {
    {0, 1, 0xC8, {0, 0, 0, 0, 0, 0}},
    {0xFFFFF0, 15, 0xC8, {0xF0, 0xFF, 0xFF, 0, 0, 0}}, // ends on 0xFFFFFF: still READ DMA
    {0xFFFFF0, 16, 0x25, {0xF0, 0xFF, 0xFF, 0, 0, 0}},
    {0xFFFFFF, 1, 0x25, {0xFF, 0xFF, 0xFF, 0, 0, 0}}, // the second piece of 0xFFFFF0+16
    {0x123456, 7, 0xC8, {0x56, 0x34, 0x12, 0, 0, 0}},
    {1ull << 32, 1, 0x25, {0, 0, 0, 0, 1, 0}},
    {(1ull << 48) - 1, 1, 0x25, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {0x0000A1B2C3D4E5F6ull, 15, 0x25, {0xF6, 0xE5, 0xD4, 0xC3, 0xB2, 0xA1}},
};

TEST(AhciPlan, ReadFIS)
{
	for (const FISCase &c : kFIS) {
		SCOPED_TRACE(testing::Message() << std::hex << c.Address << "+" << std::dec << c.Count);
		const RegisterFIS f = ahci::ReadFIS(c.Address, c.Count);
		Uint8 want[20] = {0x27,     0x80,     c.Command, 0, c.Lba[0],       c.Lba[1], c.Lba[2], 0x40,
		                  c.Lba[3], c.Lba[4], c.Lba[5],  0, (Uint8)c.Count, 0,        0,        0,
		                  0,        0,        0,         0};
		for (int i = 0; i < 20; i++)
			EXPECT_EQ(f.b[i], want[i]) << "byte " << i;
	}
	const RegisterFIS id = ahci::IdentifyFIS();
	const Uint8 wantId[20] = {0x27, 0x80, 0xEC, 0, 0, 0, 0, 0x40};
	EXPECT_EQ(memcmp(id.b, wantId, 20), 0);
}

// A fake page table: virtual page -> physical page, 0 unmapped.
struct FakeMMU {
	std::map<tVAddr, tPAddr> Pages;
	tPAddr operator()(tVAddr v) const
	{
		auto it = Pages.find(v & ~0xFFFu);
		return it == Pages.end() ? 0 : it->second + (v & 0xFFF);
	}
};

constexpr tVAddr kKernel = 0xC0000000;

FakeMMU Scattered()
{
	FakeMMU m;
	// 16 kernel pages from 0xC0800000, physically out of order; the run
	// across 0xC0C00000 (a 4 MiB boundary) too.
	for (int i = 0; i < 16; i++)
		m.Pages[0xC0800000 + i * 0x1000] = 0x300000 + (Uint)((i * 7) % 16) * 0x1000;
	m.Pages[0xC0BFF000] = 0x123000;
	m.Pages[0xC0C00000] = 0x456000;
	m.Pages[0x40000000] = 0x500000; // a user page
	return m;
}

struct PRDCase {
	tVAddr Virt;
	size_t Length;
	int Count; // -1 refused
	const char *What;
};

const PRDCase kPRDs[] = {
    {0xC0800000, 4096, 1, "one aligned page"},
    {0xC0800004, 512, 1, "dword offset"},
    {0xC0800FFE, 4, -1, "offset 0xFFE is not dword aligned"},
    {0xC0800FFC, 8, 2, "four bytes either side of a page boundary"},
    {0xC0800800, 4096, 2, "across pages"},
    {0xC0800100, 15 * 512, 2, "a whole read piece"},
    {0xC0800F00, 15 * 512, 3, "a read piece over three pages"},
    {0xC0BFFE00, 1024, 2, "across 4 MiB"},
    {0xC0800000, 8 * 4096, 8, "eight pages"},
    {0xC0800800, 8 * 4096, -1, "nine pieces"},
    {0xC0800001, 512, -1, "odd start"},
    {0xC0800000, 511, -1, "odd length"},
    {0xC0800FFC, 7, -1, "odd second piece"},
    {0x40000000, 512, -1, "user page"},
    {0xC0900000, 512, -1, "unmapped"},
    {0xC080F000, 8192, -1, "runs into an unmapped page"},
    {0xC0800000, 0, -1, "empty"},
};

TEST(AhciPlan, PRDs)
{
	const FakeMMU mmu = Scattered();
	for (const PRDCase &c : kPRDs) {
		SCOPED_TRACE(c.What);
		const ahci::PRDPlan p = ahci::PlanPRDs(c.Virt, c.Length, mmu, kKernel);
		ASSERT_EQ(p.Count, c.Count);
		if (p.Count < 0)
			continue;
		// The pieces cover the buffer in order, each inside one page, and
		// only the last asks for an interrupt.
		size_t covered = 0;
		for (int i = 0; i < p.Count; i++) {
			const tVAddr v = c.Virt + covered;
			const Uint32 len = (p.Ent[i].DBC & 0x3FFFFF) + 1;
			EXPECT_EQ(p.Ent[i].DBA, mmu(v)) << i;
			EXPECT_EQ((p.Ent[i].DBA & 0xFFF) + len <= 4096, true) << i;
			EXPECT_EQ((p.Ent[i].DBC & ahci::kPRDInterrupt) != 0, i == p.Count - 1) << i;
			covered += len;
		}
		EXPECT_EQ(covered, c.Length);
	}
}

TEST(AhciPlan, SlotChoice)
{
	struct {
		Uint32 CI, SACT, Issued;
		int NCS, Want;
	} cases[] = {
	    {0, 0, 0, 1, 0},
	    {1, 0, 0, 1, -1},
	    {0, 0, 1, 1, -1}, // ours though the controller has finished it
	    {0, 1, 0, 1, -1},
	    {0x5, 0x2, 0, 8, 3},
	    {0, 0, 0x7F, 8, 7},
	    {0, 0, 0xFF, 8, -1},
	    {0x00FFFFFF, 0, 0, 24, -1},
	    {0x00FFFFFF, 0, 0, 32, 24},
	    {0x7FFFFFFF, 0, 0, 32, 31},
	    {0xFFFFFFFF, 0, 0, 32, -1},
	    {0x0000FFFF, 0xFFFF0000, 0, 32, -1},
	    {0, 0, 0x80000000, 32, 0},
	    {0, 0, 0, 40, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ahci::ChooseSlot(c.CI, c.SACT, c.Issued, c.NCS), c.Want)
		    << std::hex << c.CI << " " << c.SACT << " " << c.Issued << " ncs " << std::dec << c.NCS;
}

// For every slot count and port count: nothing overlaps, everything lies
// inside its page, the counted pages hold every structure, and the
// received-FIS area never sits on a command header in use.
TEST(AhciPlan, PortLayouts)
{
	for (int ncs = 1; ncs <= 32; ncs++) {
		for (int ports = 1; ports <= 32; ports++) {
			SCOPED_TRACE(testing::Message() << "ncs " << ncs << " ports " << ports);
			const ahci::PageCounts pc = ahci::CountPages(ports, ncs);
			// (kind, page) -> byte ranges used
			std::map<std::pair<int, int>, std::vector<std::pair<int, int>>> used;
			for (int o = 0; o < ports; o++) {
				const ahci::PortPlace p = ahci::PlacePort(o, ncs);
				ASSERT_LT(p.ListPage, pc.Lists);
				used[{0, p.ListPage}].push_back({p.ListOffset, p.ListOffset + ncs * 32});
				if (p.bFISInList) {
					ASSERT_EQ(p.FISPage, p.ListPage);
					used[{0, p.FISPage}].push_back({p.FISOffset, p.FISOffset + 256});
				} else {
					ASSERT_LT(p.FISPage, pc.FIS);
					used[{1, p.FISPage}].push_back({p.FISOffset, p.FISOffset + 256});
				}
				for (int s = 0; s < ncs; s++) {
					const int t = p.FirstTable + s;
					ASSERT_LT(t / 16, pc.Tables);
					used[{2, t / 16}].push_back({(t % 16) * 256, (t % 16) * 256 + 256});
				}
			}
			for (auto &[key, ranges] : used) {
				std::sort(ranges.begin(), ranges.end());
				for (size_t i = 0; i < ranges.size(); i++) {
					ASSERT_GE(ranges[i].first, 0);
					ASSERT_LE(ranges[i].second, 4096);
					if (i)
						ASSERT_LE(ranges[i - 1].second, ranges[i].first)
						    << "kind " << key.first;
				}
			}
			// The list is 1 KiB aligned as the controller requires, the
			// FIS area 256 bytes.
			const ahci::PortPlace last = ahci::PlacePort(ports - 1, ncs);
			EXPECT_EQ(last.ListOffset % 1024, 0);
			EXPECT_EQ(last.FISOffset % 256, 0);
		}
	}
}

TEST(AhciPlan, Sizes)
{
	EXPECT_EQ(ahci::RegisterBytes(0x3F), 0x400u);
	EXPECT_EQ(ahci::RegisterBytes(0x1), 0x180u);
	EXPECT_EQ(ahci::RegisterBytes(0x80000000), 0x1100u);
	EXPECT_EQ(ahci::RegisterBytes(0), 0x100u);
	struct {
		Uint64 S48;
		Uint32 S28;
		Uint64 Want;
	} cases[] = {
	    {0, 0x8000, 0x8000},         {0x8000, 0x4000, 0x8000},
	    {0, 0xFFFFFFFF, 0x10000000}, // beyond what 28 bits can name
	    {~0ull, 0, 1ull << 48},      {0, 0, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ahci::DiskSectors(c.S48, c.S28), c.Want);
	EXPECT_EQ(ahci::VolumeBlocks(0x180000000ull), 0xFFFFFFFFu);
	EXPECT_EQ(ahci::VolumeBlocks(0x8000), 0x8000u);
}

} // namespace
