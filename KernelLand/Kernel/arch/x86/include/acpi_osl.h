/*
 * Pure decisions of the ACPI OS layer (arch/x86/acpica.cpp), kept apart so
 * the host tests reach them: how a physical range the library names is
 * reached, and whether an access width is one the layer serves.
 *
 * Every address comes from firmware tables or AML, so nothing here trusts
 * it: a range that wraps or ends above 4 GiB (this kernel maps nothing
 * there) is refused, and page counts are worked out in 64 bits.
 */
#pragma once

#include "kovra_types.h"

namespace acpiosl
{

constexpr Uint64 kLowWindowEnd = 0x100000; // the BIOS area, always mapped
constexpr Uint64 kPhysLimit = 1ull << 32;
constexpr Uint64 kPage = 0x1000;

enum class MapKind {
	Refuse,     // wraps, ends above 4 GiB, or is empty
	LowWindow,  // wholly below 1 MiB: through the kernel's direct window
	LowOverrun, // starts below 1 MiB and runs past it (refused, with a warning)
	HWPages,    // above 1 MiB: a hardware mapping of Pages pages from FirstPage
};

struct MapPlan {
	MapKind Kind;
	Uint32 FirstPage; // page-aligned physical address
	Uint32 Pages;
	Uint32 Offset; // of the range in its first page
};

// The library reads a table's header through whatever mapping it made for
// the table, also one of a table that claims to be shorter than its header:
// a hardware mapping always covers that much where the address space allows.
constexpr Uint64 kTableHeaderBytes = 36;

constexpr MapPlan PlanMap(Uint64 Phys, Uint64 Length)
{
	if (Length == 0 || Phys >= kPhysLimit || Length > kPhysLimit - Phys)
		return {MapKind::Refuse, 0, 0, 0};
	const Uint64 end = Phys + Length;
	if (Phys < kLowWindowEnd)
		return {end <= kLowWindowEnd ? MapKind::LowWindow : MapKind::LowOverrun, 0, 0, (Uint32)Phys};
	const Uint64 first = Phys & ~(kPage - 1);
	Uint64 covered = end;
	if (Length < kTableHeaderBytes && kTableHeaderBytes <= kPhysLimit - Phys)
		covered = Phys + kTableHeaderBytes;
	const Uint64 pages = (covered - first + kPage - 1) / kPage;
	return {MapKind::HWPages, (Uint32)first, (Uint32)pages, (Uint32)(Phys - first)};
}

// Register widths the library may ask for, in bits.
constexpr bool MemoryWidthOk(Uint32 Width)
{
	return Width == 8 || Width == 16 || Width == 32 || Width == 64;
}
constexpr bool PortWidthOk(Uint32 Width)
{
	return Width == 8 || Width == 16 || Width == 32;
}

enum class AccessKind {
	Refuse,    // bad width, or not wholly below 4 GiB
	LowWindow, // wholly below 1 MiB
	OnePage,   // within one page: a temporary mapping
	TwoPages,  // crosses a page end: both pages, so the next slot is never touched
};

constexpr AccessKind PlanAccess(Uint64 Phys, Uint32 Width)
{
	if (!MemoryWidthOk(Width))
		return AccessKind::Refuse;
	const Uint64 bytes = Width / 8;
	if (Phys >= kPhysLimit || bytes > kPhysLimit - Phys)
		return AccessKind::Refuse;
	if (Phys + bytes <= kLowWindowEnd)
		return AccessKind::LowWindow;
	return (Phys & (kPage - 1)) + bytes <= kPage ? AccessKind::OnePage : AccessKind::TwoPages;
}

// I/O ports are 16-bit; an access must not run past port 0xFFFF.
constexpr bool PortOk(Uint64 Port, Uint32 Width)
{
	return PortWidthOk(Width) && Port + Width / 8 <= 0x10000;
}

// PCI configuration access on segment 0: an aligned register inside the
// function's 256-byte space.
constexpr bool PciAccessOk(Uint32 Segment, Uint32 Bus, Uint32 Device, Uint32 Function, Uint32 Reg,
                           Uint32 Width)
{
	if (!MemoryWidthOk(Width) || Segment != 0 || Bus > 255 || Device > 31 || Function > 7)
		return false;
	const Uint32 bytes = Width / 8;
	return Reg < 256 && Reg % bytes == 0 && Reg + bytes <= 256;
}

// Semaphore bounds as the kernel's semaphores take them: 0 is unbounded.
// The library asks for "no limit" with 0xFFFFFFFF; any count beyond int is
// unbounded too. Returns -1 for an initial count the bound cannot hold.
constexpr int SemaphoreMax(Uint32 MaxUnits, Uint32 InitialUnits)
{
	const bool unbounded = MaxUnits > 0x7FFFFFFFu;
	if (MaxUnits == 0 || InitialUnits > 0x7FFFFFFFu || (!unbounded && InitialUnits > MaxUnits))
		return -1;
	return unbounded ? 0 : (int)MaxUnits;
}

} // namespace acpiosl
