/*
 * Helpers of the disk-driver suites (IDE, AHCI): the tagged sectors the
 * boot harness writes into its images ("KATA", the disk's number, the
 * LBA, then random bytes), and an arena of buffers of every kind a driver
 * must handle, filled with guard bytes before each transfer so that one
 * that runs over its buffer shows.
 */
#pragma once

#include <kovra.h>
#include <mm_virt.h>

namespace kdisk
{

constexpr size_t kSector = 512;

inline bool AllBytes(const Uint8 *p, size_t n, Uint8 v)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != v)
			return false;
	return true;
}

// A tagged sector, or (when Zero is allowed) one never written.
inline bool SectorOk(const Uint8 *Sec, int Disk, Uint64 Lba, bool bZeroOk)
{
	Uint64 lba;
	memcpy(&lba, Sec + 8, 8);
	if (memcmp(Sec, "KATA", 4) == 0 && Sec[4] == Disk && lba == Lba)
		return true;
	return bZeroOk && AllBytes(Sec, kSector, 0);
}

inline bool SectorsOk(const Uint8 *Buf, int Disk, Uint64 Lba, size_t Count, bool bZeroOk = false)
{
	for (size_t i = 0; i < Count; i++)
		if (!SectorOk(Buf + i * kSector, Disk, Lba + i, bZeroOk))
			return false;
	return true;
}

// Where a transfer's buffer lies.
enum BufKind { kAligned, kOdd, kPlus2, kPlus4, kCrossPage, kStack, kCross64K, kCross4M, kUser };
inline const char *const kKindNames[] = {"aligned", "odd",      "plus2",   "plus4", "crosspage",
                                         "stack",   "cross64k", "cross4m", "user"};

// Two pages of the suite's own process: user memory can be shared
// copy-on-write or unmapped while a transfer sleeps, so drivers bounce it.
constexpr tVAddr kUserPages = 0x30200000;
// Two kernel pages either side of a 4 MiB boundary (separate page tables),
// well above anything the heap reaches in these boots.
constexpr tVAddr k4MPages = 0xCEBFF000;
constexpr size_t kArenaSize = 80 * 1024;
constexpr Uint8 kGuard = 0xA5;

class Arena
{
  public:
	bool Init()
	{
		m_Heap = (Uint8 *)malloc(kArenaSize);
		tPAddr phys;
		m_Dma = (Uint8 *)MM_AllocDMA(32, 32, &phys); // 128 KiB holds a 64 KiB boundary
		// A boundary with 16 KiB of the block on either side.
		if (m_Dma) {
			Uint32 off = ((phys + 0xFFFF) & ~0xFFFFu) - phys;
			if (off < 16 * 1024)
				off += 0x10000;
			m_DmaBoundary = m_Dma + off;
		}
		for (tVAddr base : m_Pages)
			for (tVAddr a = base; a < base + 0x2000; a += 0x1000)
				m_Mapped &= MM_Allocate((void *)a) != 0;
		return m_Heap && m_Dma && m_Mapped;
	}
	~Arena()
	{
		free(m_Heap);
		for (tVAddr base : m_Pages)
			for (tVAddr a = base; a < base + 0x2000; a += 0x1000)
				if (MM_GetPhysAddr((void *)a))
					MM_Deallocate((void *)a);
	}

	// Guard-filled region and the buffer of Bytes bytes inside it; NULL
	// when it does not fit.
	Uint8 *Get(BufKind Kind, size_t Bytes, Uint8 *Stack, size_t StackSize)
	{
		switch (Kind) {
		case kStack:
			m_Base = Stack;
			m_Size = StackSize;
			m_Buf = Stack + 32;
			break;
		case kUser:
			m_Base = (Uint8 *)kUserPages;
			m_Size = 0x2000;
			m_Buf = m_Base + 0x400;
			break;
		case kCross64K:
			m_Base = m_DmaBoundary - 16 * 1024;
			m_Size = 32 * 1024;
			m_Buf = m_DmaBoundary - 1024;
			break;
		case kCross4M:
			m_Base = (Uint8 *)k4MPages;
			m_Size = 0x2000;
			m_Buf = m_Base + 0x1000 - 512;
			break;
		default: {
			m_Base = m_Heap;
			m_Size = kArenaSize;
			Uint8 *page = (Uint8 *)(((tVAddr)m_Heap + 0xFFF) & ~0xFFFu);
			m_Buf = Kind == kAligned ? page
			        : Kind == kOdd   ? page + 1
			        : Kind == kPlus2 ? page + 2
			        : Kind == kPlus4 ? page + 4
			                         : page + 4096 - 700;
			break;
		}
		}
		if (m_Buf + Bytes + 32 > m_Base + m_Size)
			return nullptr;
		memset(m_Base, kGuard, m_Size);
		return m_Buf;
	}
	// The guard bytes outside [Buf, Buf + Bytes) are intact.
	bool GuardsOk(size_t Bytes) const
	{
		return AllBytes(m_Base, m_Buf - m_Base, kGuard) &&
		       AllBytes(m_Buf + Bytes, m_Base + m_Size - (m_Buf + Bytes), kGuard);
	}

  private:
	const tVAddr m_Pages[2] = {kUserPages, k4MPages};
	Uint8 *m_Heap = nullptr;
	bool m_Mapped = true;
	Uint8 *m_Dma = nullptr;
	Uint8 *m_DmaBoundary = nullptr;
	Uint8 *m_Base = nullptr;
	size_t m_Size = 0;
	Uint8 *m_Buf = nullptr;
};

} // namespace kdisk
