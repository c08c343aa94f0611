/*
 * Helpers of the disk-driver suites (IDE, AHCI): the tagged sectors the
 * boot harness writes into its images ("KATA", the disk's number, the
 * LBA, then random bytes), and an arena of buffers of every kind a driver
 * must handle, filled with guard bytes before each transfer so that one
 * that runs over its buffer shows; and the read cases, volume reads and
 * concurrent readers both suites run through their driver's own call.
 */
#pragma once

#include "ktest.h"
#include "ktest_crc.h"
#include "ktest_sync.h"
#include <kovra.h>
#include <mm_virt.h>
#include <vfs.h>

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

struct ReadCase {
	int Unit;   // the disk or port number its tags carry
	Uint64 Lba; // from the end of the disk when FromEnd
	bool FromEnd;
	Uint Count;
	BufKind Kind;
};

// Reads C from a disk of Size sectors through Read(lba, count, buf) (the
// sectors it delivered), prints "ktest: <Label> <unit> <lba> <got> <crc>
// (<kind>)" for the harness, checks the tags and that only the sectors
// delivered were touched (a clipped read leaves the rest), then hands the
// buffer and the sectors due to After for the driver's own checks.
template <typename ReadFn, typename AfterFn>
void ReadAndCheck(KTest &t, Arena &A, const char *Label, const ReadCase &C, Uint64 Size, bool bZeroOk,
                  ReadFn &&Read, AfterFn &&After)
{
	Uint8 stack[4096 + 64];
	const Uint64 lba = C.FromEnd ? Size - C.Lba : C.Lba;
	const Uint64 want = lba >= Size ? 0 : (C.Count < Size - lba ? C.Count : Size - lba);
	Uint8 *buf = A.Get(C.Kind, C.Count * kSector, stack, sizeof stack);
	KCHECK(buf != nullptr);
	if (!buf)
		return;
	const int got = Read(lba, C.Count, buf);
	LogF("ktest: %s %i %llx %i %08x (%s)\r\n", Label, C.Unit, lba, got,
	     kcrc::Crc32(0, buf, (size_t)(got > 0 ? got : 0) * kSector), kKindNames[C.Kind]);
	KCHECK_EQ(got, want);
	KCHECK(SectorsOk(buf, C.Unit, lba, (size_t)want, bZeroOk));
	KCHECK(A.GuardsOk((size_t)want * kSector));
	After((const Uint8 *)buf, (size_t)want);
}

// Reads Length bytes at Offset of the volume manager's node Path into an
// odd buffer and prints "ktest: <Label> <unit> <offset> <got> <crc>";
// with ReadOnly, writing them back must fail.
inline void VolumeRead(KTest &t, const char *Label, int Unit, const char *Path, Uint64 Offset, size_t Length,
                       bool ReadOnly)
{
	const int fd = VFS_Open(Path, VFS_OPEN_READ);
	KCHECK(fd >= 0);
	if (fd < 0)
		return;
	Uint8 *buf = (Uint8 *)malloc(Length + 1);
	KCHECK(buf != nullptr);
	if (buf) {
		const size_t got = VFS_ReadAt(fd, Offset, Length, buf + 1);
		LogF("ktest: %s %i %llx %u %08x\r\n", Label, Unit, Offset, (Uint)got,
		     kcrc::Crc32(0, buf + 1, got));
		KCHECK_EQ(got, Length);
		if (ReadOnly)
			KCHECK(VFS_WriteAt(fd, Offset, Length, buf + 1) != Length);
	}
	free(buf);
	VFS_Close(fd);
}

// A reader thread's work: Rounds runs of 1 to MaxRun sectors over Span
// sectors from Base of Unit, half of them into an odd buffer, each through
// Read (the sectors delivered) and every tag checked.
struct ReaderJob {
	int Unit;
	Uint64 Base, Span;
	int Rounds;
	Uint MaxRun = 16;
	int (*Read)(int Unit, Uint64 Lba, Uint Count, Uint8 *Buf) = nullptr;
	volatile int Failures = 0;
	volatile int Done = 0;
};

inline void ReaderLoop(void *Arg)
{
	ReaderJob *j = (ReaderJob *)Arg;
	Uint8 *buf = (Uint8 *)malloc(j->MaxRun * kSector + 1);
	for (int i = 0; buf && i < j->Rounds; i++) {
		const Uint count = 1 + (Uint)(i * 7) % j->MaxRun;
		const Uint64 lba = j->Base + (Uint64)(i * 37) % (j->Span - j->MaxRun);
		Uint8 *b = buf + (i & 1);
		if (j->Read(j->Unit, lba, count, b) != (int)count || !SectorsOk(b, j->Unit, lba, count))
			j->Failures = j->Failures + 1;
	}
	if (!buf)
		j->Failures = 1;
	free(buf);
	j->Done = 1;
}

// All the jobs on threads of their own at once: each ends within 20 s
// without a failed read.
template <size_t N> void RunReaders(KTest &t, ReaderJob (&Jobs)[N])
{
	{
		ksy::Worker workers[N];
		for (size_t i = 0; i < N; i++)
			workers[i].Start(ReaderLoop, &Jobs[i]);
		bool joined = true;
		for (ksy::Worker &w : workers)
			joined = w.Join(20000) && joined;
		KCHECK(joined);
	}
	for (const ReaderJob &j : Jobs) {
		KCHECK(j.Done);
		KCHECK_EQ(j.Failures, 0);
	}
}

} // namespace kdisk
