/*
 * Pure decisions of the AHCI driver, free of registers so they can be
 * checked on their own: the register FIS of a read or IDENTIFY, how a
 * buffer becomes physical region descriptors (or why it cannot), which
 * command slot a new command takes, where each port's command list,
 * received-FIS area and command tables sit in the driver's DMA pages,
 * and how a disk's reported size becomes the sizes the driver uses.
 *
 * A read piece uses READ DMA while the sector after it is at most
 * 0xFFFFFF (24 address bits in the FIS), READ DMA EXT otherwise.
 */
#pragma once

#include <kovra_types.h>

#include "../ATA/taskfile.h"

namespace ahci
{

constexpr Uint kSectorSize = 512;
constexpr Uint kMaxPieceSectors = 15; // one command: 7.5 KiB
constexpr int kMaxPRDs = 8;           // descriptors in a command table
constexpr Uint64 kLastLBA24End = 0xFFFFFF;
constexpr Uint64 kLBA48Limit = 1ull << 48;
constexpr Uint kPageSize = 4096;

constexpr Uint8 kFIS_H2DRegister = 0x27;
constexpr Uint8 kFISFlagCommand = 0x80;
constexpr Uint8 kDevLBA = 0x40;

// Byte offsets of the host-to-device register FIS.
enum FISByte {
	kType = 0,
	kFlags = 1,
	kCommand = 2,
	kFeatures = 3,
	kSectorNum = 4,
	kCylLow = 5,
	kCylHigh = 6,
	kDevHead = 7,
	kSectorNumExp = 8,
	kCylLowExp = 9,
	kCylHighExp = 10,
	kFeaturesExp = 11,
	kSectorCount = 12,
	kSectorCountExp = 13,
	kControl = 15,
	kFISSize = 20,
};

struct RegisterFIS {
	Uint8 b[kFISSize];
};

constexpr RegisterFIS IdentifyFIS()
{
	RegisterFIS f{};
	f.b[kType] = kFIS_H2DRegister;
	f.b[kFlags] = kFISFlagCommand;
	f.b[kCommand] = 0xEC;
	f.b[kDevHead] = kDevLBA;
	return f;
}

// Count is 1 to kMaxPieceSectors; Address + Count is at most kLBA48Limit.
constexpr RegisterFIS ReadFIS(Uint64 Address, Uint Count)
{
	RegisterFIS f{};
	f.b[kType] = kFIS_H2DRegister;
	f.b[kFlags] = kFISFlagCommand;
	f.b[kDevHead] = kDevLBA;
	f.b[kSectorCount] = (Uint8)Count;
	f.b[kSectorNum] = (Uint8)Address;
	f.b[kCylLow] = (Uint8)(Address >> 8);
	f.b[kCylHigh] = (Uint8)(Address >> 16);
	if (Address + Count <= kLastLBA24End) {
		f.b[kCommand] = 0xC8;
	} else {
		f.b[kCommand] = 0x25;
		f.b[kSectorNumExp] = (Uint8)(Address >> 24);
		f.b[kCylLowExp] = (Uint8)(Address >> 32);
		f.b[kCylHighExp] = (Uint8)(Address >> 40);
	}
	return f;
}

// One physical region descriptor as the controller reads it.
struct PRD {
	Uint32 DBA;
	Uint32 DBC; // byte count - 1, bit 31 interrupt on completion
};
constexpr Uint32 kPRDInterrupt = 0x80000000u;

struct PRDPlan {
	int Count; // -1: the buffer cannot be described (bounce it)
	PRD Ent[kMaxPRDs];
};

// Describes Length bytes at Virt, one descriptor per piece up to the next
// page boundary. Phys(v) gives the physical address of virtual v (0 when
// unmapped). Every piece must be one the engine may use directly (the IDE
// driver's rule: kernel memory, dword-aligned start, even length), and
// there may be at most kMaxPRDs of them.
template <typename F> constexpr PRDPlan PlanPRDs(tVAddr Virt, size_t Length, F Phys, tVAddr KernelBase)
{
	PRDPlan plan{};
	if (Length == 0 || Virt + Length - 1 < Virt) {
		plan.Count = -1;
		return plan;
	}
	tVAddr v = Virt;
	size_t left = Length;
	int n = 0;
	while (left) {
		const size_t room = kPageSize - (v & (kPageSize - 1));
		const size_t len = left < room ? left : room;
		const tPAddr first = Phys(v);
		const tPAddr last = Phys(v + len - 1);
		if (n == kMaxPRDs || !ata::DirectDMAOk(v, first, last, len, KernelBase)) {
			plan.Count = -1;
			return plan;
		}
		plan.Ent[n].DBA = first;
		plan.Ent[n].DBC = (Uint32)(len - 1);
		n++;
		v += len;
		left -= len;
	}
	plan.Ent[n - 1].DBC |= kPRDInterrupt;
	plan.Count = n;
	return plan;
}

// The lowest of the first NCS slots that is neither issued to the
// controller (CI, SACT) nor held by a command of ours, or -1.
constexpr int ChooseSlot(Uint32 CI, Uint32 SACT, Uint32 Issued, int NCS)
{
	if (NCS > 32)
		NCS = 32;
	for (int i = 0; i < NCS; i++) {
		if (!((CI | SACT | Issued) & (1u << i)))
			return i;
	}
	return -1;
}

// Where one port's structures sit. Pages are numbered within their own
// kind: command lists (four 1 KiB lists a page), received-FIS areas
// (sixteen a page, only when more than 24 slots leave no room at the end
// of the list) and command tables (sixteen 256-byte tables a page, the
// port's NCS tables in a row).
constexpr int kCmdListBytes = 1024;
constexpr int kRcvdFISBytes = 256;
constexpr int kCmdTableBytes = 256;
constexpr int kFISInListMaxSlots = 24;

struct PortPlace {
	int ListPage, ListOffset;
	bool bFISInList;
	int FISPage, FISOffset; // the list's page when bFISInList
	int FirstTable;         // table index; page = index / 16
};

struct PageCounts {
	int Lists, FIS, Tables;
};

constexpr PortPlace PlacePort(int Ordinal, int NCS)
{
	PortPlace p{};
	p.ListPage = Ordinal / 4;
	p.ListOffset = (Ordinal % 4) * kCmdListBytes;
	p.bFISInList = NCS <= kFISInListMaxSlots;
	if (p.bFISInList) {
		p.FISPage = p.ListPage;
		p.FISOffset = p.ListOffset + kCmdListBytes - kRcvdFISBytes;
	} else {
		p.FISPage = Ordinal / 16;
		p.FISOffset = (Ordinal % 16) * kRcvdFISBytes;
	}
	p.FirstTable = Ordinal * NCS;
	return p;
}

constexpr PageCounts CountPages(int Ports, int NCS)
{
	PageCounts c{};
	c.Lists = (Ports + 3) / 4;
	c.FIS = NCS <= kFISInListMaxSlots ? 0 : (Ports + 15) / 16;
	c.Tables = (Ports * NCS + 15) / 16;
	return c;
}

// Register offsets a controller with these implemented ports needs, so
// the driver maps no more (and no less) than that.
constexpr Uint32 RegisterBytes(Uint32 PI)
{
	int top = -1;
	for (int i = 0; i < 32; i++)
		if (PI & (1u << i))
			top = i;
	return 0x100 + (Uint32)(top + 1) * 0x80;
}

// A disk's size from IDENTIFY: the 48-bit count when set, else the
// 28-bit one, bounded by what either addressing can name.
constexpr Uint64 DiskSectors(Uint64 Sectors48, Uint32 Sectors28)
{
	if (Sectors48)
		return Sectors48 > kLBA48Limit ? kLBA48Limit : Sectors48;
	return Sectors28 > ata::kLastLBA28 + 1 ? ata::kLastLBA28 + 1 : Sectors28;
}

// The volume manager counts blocks in a size_t: a bigger disk is offered
// up to the largest count it holds rather than wrapped.
constexpr size_t VolumeBlocks(Uint64 Sectors)
{
	return Sectors > 0xFFFFFFFFull ? 0xFFFFFFFFu : (size_t)Sectors;
}

} // namespace ahci
