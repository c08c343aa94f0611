// The IDE driver's pure decisions: the register bytes and command of a DMA
// transfer (28-bit up to the last 28-bit sector, 48-bit as soon as the
// last sector of the transfer lies beyond it), how much of a request lies
// on the disk, which buffers the bus-master engine may use directly, and
// the size printed for a disk. The boot tests check the same choices
// against qemu's decoding of the registers.
#include <gtest/gtest.h>

#include "host_rename.h"
#include <kovra.h>

#include "../../KernelLand/Modules/Storage/ATA/taskfile.h"

namespace {

struct TaskFileCase {
	bool Slave;
	Uint64 Address;
	Uint Count;
	bool Write;
	bool Lba48;
	Uint8 DriveHead;
	Uint8 High[4];
	Uint8 Low[4];
	Uint8 Command;
};

const TaskFileCase kTaskFiles[] = {
    {false, 0, 1, false, false, 0xE0, {}, {1, 0, 0, 0}, 0xC8},
    {false, 0x0FFFFFFF, 1, false, false, 0xEF, {}, {1, 0xFF, 0xFF, 0xFF}, 0xC8},
    {false, 0x0FFFFFF8, 8, false, false, 0xEF, {}, {8, 0xF8, 0xFF, 0xFF}, 0xC8},
    {true, 0x0ABCDEF1, 3, true, false, 0xFA, {}, {3, 0xF1, 0xDE, 0xBC}, 0xCA},
    // The first 48-bit sector: 0x10 in the first high byte.
    {false, 0x10000000, 1, false, true, 0x40, {0, 0x10, 0, 0}, {1, 0, 0, 0}, 0x25},
    // Starts below the limit, ends above it.
    {false, 0x0FFFFFFE, 4, false, true, 0x40, {0, 0x0F, 0, 0}, {4, 0xFE, 0xFF, 0xFF}, 0x25},
    {false, 0x0FFFFFFF, 2, true, true, 0x40, {0, 0x0F, 0, 0}, {2, 0xFF, 0xFF, 0xFF}, 0x35},
    {true, 0x123456789ABCull, 8, true, true, 0x50, {0, 0x56, 0x34, 0x12}, {8, 0xBC, 0x9A, 0x78}, 0x35},
    {true, 0x100000000ull, 2, false, true, 0x50, {0, 0, 1, 0}, {2, 0, 0, 0}, 0x25},
};

TEST(AtaTaskFile, Table)
{
	for (const TaskFileCase &c : kTaskFiles) {
		SCOPED_TRACE(testing::Message() << std::hex << c.Address << "+" << c.Count);
		const ata::TaskFile tf = ata::PlanTaskFile(c.Slave, c.Address, c.Count, c.Write);
		EXPECT_EQ(tf.bLBA48, c.Lba48);
		EXPECT_EQ(tf.DriveHead, c.DriveHead);
		EXPECT_EQ(tf.Command, c.Command);
		for (int i = 0; i < 4; i++) {
			EXPECT_EQ(tf.Low[i], c.Low[i]) << "low " << i;
			if (c.Lba48)
				EXPECT_EQ(tf.High[i], c.High[i]) << "high " << i;
		}
	}
}

TEST(AtaTaskFile, SectorsOnDisk)
{
	struct {
		Uint64 Disk, Address, Count, Want;
	} cases[] = {
	    {100, 0, 100, 100}, {100, 99, 1, 1},    {100, 99, 5, 1},          {100, 100, 1, 0},
	    {100, 0, 0, 0},     {100, ~0ull, 2, 0}, {~0ull, ~0ull - 1, 4, 1}, {0, 0, 1, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ata::SectorsOnDisk(c.Disk, c.Address, c.Count), c.Want)
		    << c.Disk << " " << c.Address;
}

TEST(AtaTaskFile, DirectDMA)
{
	constexpr tVAddr kKernel = 0xC0000000;
	struct {
		tVAddr Virt;
		tPAddr First, Last;
		size_t Length;
		bool Want;
	} cases[] = {
	    {0xC0400000, 0x200000, 0x200FFF, 4096, true},  {0xC0400100, 0x200100, 0x2002FF, 512, true},
	    {0x10000000, 0x200000, 0x200FFF, 4096, false}, // a user page
	    {0xC0400001, 0x200001, 0x201000, 4096, false}, // odd
	    {0xC0400002, 0x200002, 0x201001, 4096, false}, // not dword-aligned
	    {0xC0400800, 0x200800, 0x5007FF, 4096, false}, // pages apart
	    {0xC0400C00, 0x20FC00, 0x210BFF, 4096, false}, // across 64 KiB
	    {0xC0400000, 0x20F000, 0x20FFFF, 4096, true},  // ends on the boundary
	    {0xC0400000, 0, 0xFFF, 4096, false},           // unmapped
	    {0xC0400000, 0x200000, 0x200000, 0, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ata::DirectDMAOk(c.Virt, c.First, c.Last, c.Length, kKernel), c.Want)
		    << std::hex << c.Virt << " " << c.First << " " << c.Last;
}

TEST(AtaTaskFile, SizeText)
{
	struct {
		Uint64 Sectors;
		Sint64 Value;
		const char *Unit;
	} cases[] = {
	    {2, 1, "KiB"},    {8192, 4096, "KiB"}, {8193, 4096, "KiB"},
	    {8194, 4, "MiB"}, {32768, 16, "MiB"},  {0x100000800ull, 2097153, "MiB"},
	};
	for (const auto &c : cases) {
		const ata::SizeText t = ata::DiskSizeText(c.Sectors);
		EXPECT_EQ(t.Value, c.Value) << c.Sectors;
		EXPECT_STREQ(t.Unit, c.Unit) << c.Sectors;
	}
}

} // namespace
