/*
 * Pure decisions of the IDE driver, free of port I/O so they can be
 * checked on their own: which addressing form and register bytes a
 * transfer uses, how far a request may go on a disk, whether a buffer can
 * be handed to the bus-master engine as it is, and how a disk's size is
 * printed.
 *
 * 28-bit commands reach sectors 0 to 0x0FFFFFFF; a transfer whose last
 * sector lies beyond that needs the 48-bit form even when its first
 * sector does not.
 */
#pragma once

#include <kovra_types.h>

namespace ata {

constexpr Uint kSectorSize = 512;
constexpr Uint kMaxDMASectors = 8; // one bounce page per command
constexpr Uint64 kLastLBA28 = 0x0FFFFFFF;
constexpr Uint64 kLBA48Limit = 1ull << 48; // sectors a 48-bit address can name

// Register bytes of one DMA command, in the order they are written.
struct TaskFile {
	bool bLBA48;
	Uint8 DriveHead; // base + 6
	// 48-bit form only, written first: count high, LBA bits 24-31, 32-39, 40-47.
	Uint8 High[4];
	// Both forms: count, LBA bits 0-7, 8-15, 16-23 (base + 2 to base + 5).
	Uint8 Low[4];
	Uint8 Command; // base + 7
};

// Count is 1 to kMaxDMASectors and Address + Count - 1 below kLBA48Limit;
// the caller has checked both.
constexpr TaskFile PlanTaskFile(bool bSlave, Uint64 Address, Uint Count, bool bWrite)
{
	TaskFile tf{};
	const Uint64 last = Address + Count - 1;
	tf.bLBA48 = last > kLastLBA28;
	const Uint8 slave = bSlave ? 0x10 : 0x00;
	if (tf.bLBA48) {
		tf.DriveHead = (Uint8)(0x40 | slave);
		tf.High[0] = 0;
		tf.High[1] = (Uint8)(Address >> 24);
		tf.High[2] = (Uint8)(Address >> 32);
		tf.High[3] = (Uint8)(Address >> 40);
		tf.Command = bWrite ? 0x35 : 0x25;
	} else {
		tf.DriveHead = (Uint8)(0xE0 | slave | ((Address >> 24) & 0x0F));
		tf.Command = bWrite ? 0xCA : 0xC8;
	}
	tf.Low[0] = (Uint8)Count;
	tf.Low[1] = (Uint8)Address;
	tf.Low[2] = (Uint8)(Address >> 8);
	tf.Low[3] = (Uint8)(Address >> 16);
	return tf;
}

// How many of Count sectors from Address lie on a disk of DiskSectors
// sectors (0 when Address is past its end).
constexpr Uint64 SectorsOnDisk(Uint64 DiskSectors, Uint64 Address, Uint64 Count)
{
	if (Address >= DiskSectors)
		return 0;
	const Uint64 room = DiskSectors - Address;
	return Count < room ? Count : room;
}

// Whether the engine can move Length bytes straight to or from a buffer
// at Virt whose first and last bytes sit at physical First and Last: a
// kernel buffer (user pages can be shared copy-on-write or unmapped while
// the transfer sleeps), physically contiguous, dword-aligned, of an even
// length, and inside one 64 KiB region as a descriptor must be.
constexpr bool DirectDMAOk(tVAddr Virt, tPAddr First, tPAddr Last, size_t Length, tVAddr KernelBase)
{
	if (Length == 0 || Virt < KernelBase || First == 0)
		return false;
	if ((Uint64)First + Length - 1 != Last)
		return false;
	if ((First & 3) || (Length & 1))
		return false;
	return (First >> 16) == (Last >> 16);
}

// A disk's size for the log: KiB while the halved count is at most 4096,
// MiB above.
struct SizeText {
	Sint64 Value;
	const char *Unit;
};

constexpr SizeText DiskSizeText(Uint64 Sectors)
{
	if (Sectors / 2 <= 4096)
		return {(Sint64)(Sectors / 2), "KiB"};
	return {(Sint64)(Sectors / 2048), "MiB"};
}

} // namespace ata
