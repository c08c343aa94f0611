// The ACPI OS layer's pure decisions: how a physical range named by a
// firmware table or AML is reached (or refused: wrapping, past 4 GiB,
// across the end of the BIOS window), which register accesses are served
// and through which mapping, port and PCI bounds, the semaphore bounds, and
// the FACS global-lock word as a claim and a release change it.
#include <gtest/gtest.h>

#include <thread>

#include "host_rename.h"
#include <kovra.h>

#include <acpi_osl.h>

#include "../../Externals/ACPICA/include/acpi/platform/acglock.h"

namespace
{

using namespace acpiosl;

struct MapCase {
	Uint64 Phys;
	Uint64 Length;
	MapKind Kind;
	Uint32 FirstPage, Pages, Offset;
};

const MapCase kMaps[] = {
    {0xE0000, 0x20000, MapKind::LowWindow, 0, 0, 0xE0000}, // the RSDP search area, ends at 1 MiB
    {0x40E, 2, MapKind::LowWindow, 0, 0, 0x40E},           // the EBDA pointer
    {0xFFFFF, 1, MapKind::LowWindow, 0, 0, 0xFFFFF},       // the last byte below 1 MiB
    {0xFFFFF, 2, MapKind::LowOverrun, 0, 0, 0xFFFFF},      // across 1 MiB
    {0xF0000, 0x10001, MapKind::LowOverrun, 0, 0, 0xF0000},
    {0x100000, 1, MapKind::HWPages, 0x100000, 1, 0},
    {0x3FE0040, 0x194C, MapKind::HWPages, 0x3FE0000, 2, 0x40}, // a DSDT across a page end
    {0x3FE1FFF, 2, MapKind::HWPages, 0x3FE1000, 2, 0xFFF},
    {0x3FE1000, 0x1000, MapKind::HWPages, 0x3FE1000, 1, 0},
    {0x3FE1FF8, 8, MapKind::HWPages, 0x3FE1000, 2, 0xFF8},    // short: a header's worth is mapped
    {0x3FE1FDC, 1, MapKind::HWPages, 0x3FE1000, 1, 0xFDC},    // a header's worth fits the page
    {0xFFFFF000, 0x1000, MapKind::HWPages, 0xFFFFF000, 1, 0}, // ends exactly at 4 GiB
    {0xFFFFFFF0, 0x10, MapKind::HWPages, 0xFFFFF000, 1, 0xFF0},
    {0xFFFFFFF0, 0x11, MapKind::Refuse, 0, 0, 0},            // one byte past 4 GiB
    {0xFFFFFFF0, 0xFFFFFFFF, MapKind::Refuse, 0, 0, 0},      // wraps a 32-bit sum
    {0x100000000ull, 4, MapKind::Refuse, 0, 0, 0},           // above 4 GiB
    {0xFFFFFFFFFFFFFFF0ull, 0x20, MapKind::Refuse, 0, 0, 0}, // wraps 64 bits
    {0x200000, 0, MapKind::Refuse, 0, 0, 0},                 // nothing to map
    {0, 0, MapKind::Refuse, 0, 0, 0},
};

TEST(AcpiOsl, MapPlans)
{
	for (const MapCase &c : kMaps) {
		SCOPED_TRACE(testing::Message() << std::hex << c.Phys << "+" << c.Length);
		const MapPlan p = PlanMap(c.Phys, c.Length);
		EXPECT_EQ(p.Kind, c.Kind);
		EXPECT_EQ(p.Offset, c.Kind == MapKind::Refuse ? 0u : c.Offset);
		if (c.Kind == MapKind::HWPages) {
			EXPECT_EQ(p.FirstPage, c.FirstPage);
			EXPECT_EQ(p.Pages, c.Pages);
			// The pages cover the range (and a header's worth, where that
			// stays below 4 GiB) and not a page more.
			Uint64 end = c.Phys + c.Length;
			if (c.Length < kTableHeaderBytes && c.Phys + kTableHeaderBytes <= kPhysLimit)
				end = c.Phys + kTableHeaderBytes;
			EXPECT_LE(end, (Uint64)p.FirstPage + (Uint64)p.Pages * kPage);
			EXPECT_GT(end, (Uint64)p.FirstPage + (Uint64)(p.Pages - 1) * kPage);
		}
	}
}

struct AccessCase {
	Uint64 Phys;
	Uint32 Width;
	AccessKind Kind;
};

const AccessCase kAccesses[] = {
    {0x400, 8, AccessKind::LowWindow},     {0xFFFF8, 64, AccessKind::LowWindow},
    {0xFFFFC, 64, AccessKind::TwoPages}, // across 1 MiB: not through the window
    {0x100000, 32, AccessKind::OnePage},   {0x3FE0FFC, 32, AccessKind::OnePage}, // ends at the page end
    {0x3FE0FFD, 32, AccessKind::TwoPages}, // one byte over: never the next temporary slot
    {0x3FE0FFF, 16, AccessKind::TwoPages}, {0x3FE0FF8, 64, AccessKind::OnePage},
    {0x3FE0FFC, 64, AccessKind::TwoPages}, {0xFFFFFFFC, 32, AccessKind::OnePage},
    {0xFFFFFFFD, 32, AccessKind::Refuse}, // would end past 4 GiB
    {0xFFFFFFFC, 64, AccessKind::Refuse},  {0x100000000ull, 8, AccessKind::Refuse},
    {0x100000, 24, AccessKind::Refuse}, // not a register width
    {0x100000, 0, AccessKind::Refuse},     {0x100000, 128, AccessKind::Refuse},
    {0x100000, 7, AccessKind::Refuse},
};

TEST(AcpiOsl, AccessPlans)
{
	for (const AccessCase &c : kAccesses) {
		SCOPED_TRACE(testing::Message() << std::hex << c.Phys << " width " << std::dec << c.Width);
		EXPECT_EQ(PlanAccess(c.Phys, c.Width), c.Kind);
	}
}

TEST(AcpiOsl, PortsAndPci)
{
	EXPECT_TRUE(PortOk(0xB2, 8));
	EXPECT_TRUE(PortOk(0xFFFF, 8));
	EXPECT_TRUE(PortOk(0xFFFC, 32));
	EXPECT_FALSE(PortOk(0xFFFE, 32)); // runs past port 0xFFFF
	EXPECT_FALSE(PortOk(0x10000, 8));
	EXPECT_FALSE(PortOk(0x100000000B2ull, 8)); // must not alias port 0xB2
	EXPECT_FALSE(PortOk(0x60, 64));
	EXPECT_FALSE(PortOk(0x60, 24));

	EXPECT_TRUE(PciAccessOk(0, 0, 31, 0, 0x60, 8));
	EXPECT_TRUE(PciAccessOk(0, 255, 31, 7, 0xFC, 32));
	EXPECT_TRUE(PciAccessOk(0, 0, 1, 0, 0xF8, 64));
	EXPECT_FALSE(PciAccessOk(1, 0, 0, 0, 0, 32)); // another segment
	EXPECT_FALSE(PciAccessOk(0, 256, 0, 0, 0, 32));
	EXPECT_FALSE(PciAccessOk(0, 0, 32, 0, 0, 32));
	EXPECT_FALSE(PciAccessOk(0, 0, 0, 8, 0, 32));
	EXPECT_FALSE(PciAccessOk(0, 0, 0, 0, 0x100, 8)); // beyond the 256-byte space
	EXPECT_FALSE(PciAccessOk(0, 0, 0, 0, 0xFE, 32)); // unaligned
	EXPECT_FALSE(PciAccessOk(0, 0, 0, 0, 0x61, 16));
	EXPECT_FALSE(PciAccessOk(0, 0, 0, 0, 0x60, 24));
}

TEST(AcpiOsl, SemaphoreBounds)
{
	EXPECT_EQ(SemaphoreMax(0xFFFFFFFF, 0), 0); // every AML Event: unbounded, never -1
	EXPECT_EQ(SemaphoreMax(0xFFFFFFFF, 5), 0);
	EXPECT_EQ(SemaphoreMax(0x80000000, 0), 0);
	EXPECT_EQ(SemaphoreMax(1, 1), 1);
	EXPECT_EQ(SemaphoreMax(1, 0), 1);
	EXPECT_EQ(SemaphoreMax(0x7FFFFFFF, 0x7FFFFFFF), 0x7FFFFFFF);
	EXPECT_EQ(SemaphoreMax(1, 2), -1); // more to start with than the bound
	EXPECT_EQ(SemaphoreMax(0, 0), -1);
	EXPECT_EQ(SemaphoreMax(0xFFFFFFFF, 0x80000000), -1);
}

// The word as a claim or a release leaves it, from every
// start state: bit 0 pending, bit 1 owned.
struct GlockCase {
	uint32_t Before;
	bool Acquire;
	unsigned Result; // acquired, or pending on release
	uint32_t After;
};

const GlockCase kGlock[] = {
    {0x0, true, 1, 0x2}, // free: ours
    {0x1, true, 1, 0x2}, // free with a stale pending bit: ours, bit cleared
    {0x2, true, 0, 0x3}, // owned: marked pending, not ours
    {0x3, true, 0, 0x3},
    {0xF0000000, true, 1, 0xF0000002}, // the reserved bits stay
    {0xF0000002, true, 0, 0xF0000003},
    {0x2, false, 0, 0x0}, // nobody waits
    {0x3, false, 1, 0x0}, // a waiter: the caller signals GBL_RLS
    {0xF0000003, false, 1, 0xF0000000},
};

TEST(AcpiOsl, GlobalLockWord)
{
	for (const GlockCase &c : kGlock) {
		SCOPED_TRACE(testing::Message()
		             << std::hex << c.Before << (c.Acquire ? " acquire" : " release"));
		volatile uint32_t word = c.Before;
		const unsigned r = c.Acquire ? AcpiGlock_Acquire(&word) : AcpiGlock_Release(&word);
		EXPECT_EQ(r, c.Result);
		EXPECT_EQ(word, c.After);
	}
}

// Two sides taking turns through the word: only one ever holds it, and a
// side that found it taken sees "pending" when the holder lets go.
TEST(AcpiOsl, GlobalLockContended)
{
	volatile uint32_t word = 0;
	std::atomic<int> holders{0};
	std::atomic<int> overlaps{0};
	auto side = [&] {
		for (int i = 0; i < 20000; i++) {
			while (!AcpiGlock_Acquire(&word)) {
				// Taken: wait for the holder to clear it.
				while (word & GLOCK_BIT_OWNED)
					std::this_thread::yield();
			}
			if (holders.fetch_add(1) != 0)
				overlaps++;
			holders.fetch_sub(1);
			AcpiGlock_Release(&word);
		}
	};
	std::thread a(side), b(side);
	a.join();
	b.join();
	EXPECT_EQ(overlaps.load(), 0);
	EXPECT_EQ(word & GLOCK_BIT_OWNED, 0u);
}

} // namespace
