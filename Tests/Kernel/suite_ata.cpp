/*
 * The IDE driver against qemu's PIIX IDE models. The boot harness builds
 * the disk images: every marked sector starts with a tag ("KATA", the disk
 * number, its LBA) followed by random bytes. The suites check the tags
 * themselves and print a CRC-32 of everything they read and the places
 * they wrote; the harness compares both with the image files (zlib is the
 * oracle for the CRC) after qemu exits, and reads qemu's IDE trace for
 * the commands and sector numbers the device saw.
 *
 *   ata        disks 0, 2, 3 with tagged sectors; disk 1 absent; disk 2 is
 *              written
 *   ata_big    disk 3 over 2 TiB, sparse, tagged only around the 28-bit
 *              limit and beyond 2^32 sectors; disk 0 tagged
 *   ata_faults disk 2 behind qemu's error injection, disk 3 answering
 *              after 3 s; disk 0 tagged
 */
#include "ktest.h"
#include "ktest_crc.h"
#include "ktest_disk.h"
#include "ktest_sync.h"
#include "ktest_vfsdev.h"

#include "Storage/ATA/ata_int.h"
#include <archtime.h>
#include <mm_virt.h>
#include <modules.h>
#include <vfs.h>

namespace {

using namespace kdisk;

bool NoWaiters()
{
	return gATA_WaitingThreads[0] == nullptr && gATA_WaitingThreads[1] == nullptr &&
	       (Proc_GetCurThread()->EventState & (THREAD_EVENT_TIMER | THREAD_EVENT_DRIVER)) == 0;
}

bool StartDriver()
{
	return Module_EnsureLoaded("PCI") == 0 && Module_EnsureLoaded("LVM") == 0 &&
	       Module_EnsureLoaded("i386ATA") == 0;
}

void *DiskPtr(int Disk)
{
	return (void *)(tVAddr)Disk;
}

// The engine went straight to a page-aligned buffer and through the
// bounce page for an odd one, a merely word-aligned one and one that
// crosses a 64 KiB boundary (qemu's model would take any of them directly,
// a real controller not). Looks at the last command's descriptor.
void CheckPath(KTest &t, int Disk, BufKind Kind, const Uint8 *Buf, size_t Sectors)
{
	if (Sectors == 0)
		return;
	const int ch = (Disk >> 1) & 1;
	const tPAddr used = gATA_PRDTs[ch].PBufAddr;
	const size_t lastRun = (Sectors - 1) / 8 * 8 * kSector;
	if (Kind == kOdd || Kind == kPlus2 || Kind == kCross64K || Kind == kUser)
		KCHECK_EQ(used, gaATA_BufferPAddrs[ch]);
	else if (Kind == kAligned)
		KCHECK_EQ(used, MM_GetPhysAddr(Buf + lastRun));
}

// Reads, checks what it can and prints what the harness checks.
void RunRead(KTest &t, Arena &A, const ReadCase &C, bool bZeroOk = false)
{
	ReadAndCheck(
	    t, A, "ata read", C, gaATA_DiskSectors[C.Unit], bZeroOk,
	    [&](Uint64 Lba, Uint Count, Uint8 *Buf) { return ATA_ReadRaw(DiskPtr(C.Unit), Lba, Count, Buf); },
	    [&](const Uint8 *Buf, size_t Sectors) {
		    CheckPath(t, C.Unit, C.Kind, Buf, Sectors);
		    KCHECK(NoWaiters());
	    });
}

struct WriteCase {
	Uint64 Lba;
	Uint Count;
	BufKind Kind;
	int SrcDisk;
	Uint64 SrcLba;
};

// Copies sectors of SrcDisk to the scratch disk through a buffer of the
// given kind; the harness checks the image after qemu exits.
void RunWrite(KTest &t, Arena &A, int Disk, const WriteCase &C, size_t WantWritten)
{
	Uint8 stack[4096 + 64];
	const size_t bytes = C.Count * kSector;
	Uint8 *src = (Uint8 *)malloc(bytes);
	Uint8 *check = (Uint8 *)malloc(bytes);
	KCHECK(src && check);
	if (!src || !check) {
		free(src);
		free(check);
		return;
	}
	KCHECK_EQ(ATA_ReadRaw(DiskPtr(C.SrcDisk), C.SrcLba, C.Count, src), C.Count);
	Uint8 *buf = A.Get(C.Kind, bytes, stack, sizeof stack);
	KCHECK(buf != nullptr);
	if (buf) {
		memcpy(buf, src, bytes);
		const int got = ATA_WriteRaw(DiskPtr(Disk), C.Lba, C.Count, buf);
		LogF("ktest: ata wrote %i %llx %i from %i %llx (%s)\r\n", Disk, C.Lba, got, C.SrcDisk,
		     C.SrcLba, kKindNames[C.Kind]);
		KCHECK_EQ(got, WantWritten);
		CheckPath(t, Disk, C.Kind, buf, WantWritten);
		// A write never changes the caller's buffer, nor memory beside it.
		KCHECK(memcmp(buf, src, bytes) == 0);
		KCHECK(A.GuardsOk(bytes));
		KCHECK(NoWaiters());
		if (WantWritten) {
			KCHECK_EQ(ATA_ReadRaw(DiskPtr(Disk), C.Lba, WantWritten, check), WantWritten);
			KCHECK(memcmp(check, src, WantWritten * kSector) == 0);
		}
	}
	free(src);
	free(check);
}

// Reads through the volume manager's whole-disk node at byte offsets.
void RunVolumeRead(KTest &t, int Disk, Uint64 Offset, size_t Length)
{
	char path[32];
	snprintf(path, sizeof path, "/Devices/LVM/ata%i/ROOT", Disk);
	VolumeRead(t, "ata volume", Disk, path, Offset, Length, false);
}

int ReadDisk(int Disk, Uint64 Lba, Uint Count, Uint8 *Buf)
{
	return ATA_ReadRaw(DiskPtr(Disk), Lba, Count, Buf);
}

} // namespace

KTEST_REGISTER(ata, true)
{
	KCHECK(StartDriver());
	for (int d = 0; d < 4; d++)
		LogF("ktest: ata disk %i sectors %llx\r\n", d, gaATA_DiskSectors[d]);
	KCHECK_EQ(gaATA_DiskSectors[1], 0);
	Arena arena;
	KCHECK(arena.Init());

	const ReadCase reads[] = {
	    {0, 0, false, 1, kAligned},
	    {0, 1, false, 7, kOdd},
	    {0, 100, false, 8, kPlus2},
	    {0, 200, false, 9, kCrossPage},
	    {0, 0x1634, false, 20, kAligned}, // 8 + 8 + 4 in the trace
	    {0, 777, false, 64, kOdd},
	    {0, 301, false, 8, kCross64K},
	    {0, 4, true, 4, kAligned},   // the last four sectors
	    {0, 3, true, 8, kCrossPage}, // cut to the three left
	    {0, 0, true, 1, kAligned},   // starts at the end: nothing
	    {2, 5, false, 3, kStack},
	    {2, 1, true, 1, kOdd},
	    {3, 1, true, 1, kOdd},
	    {3, 4000, false, 8, kCross64K},
	    {3, 0x1000, false, 8, kStack},
	    {2, 0x30, false, 8, kUser},
	};
	for (const ReadCase &c : reads)
		RunRead(t, arena, c);

	// Requests the driver must refuse without touching the device.
	Uint8 probe[9 * kSector];
	memset(probe, 0x3C, sizeof probe);
	KCHECK_EQ(ATA_DoDMA(0, 0x7999, 9, 0, probe), 1);
	KCHECK_EQ(ATA_DoDMA(0, 0x7999, 0, 0, probe), 1);
	KCHECK_EQ(ATA_DoDMA(1, 0x7999, 1, 0, probe), 1); // no disk 1
	KCHECK_EQ(ATA_DoDMA(0, gaATA_DiskSectors[0], 1, 0, probe), 1);
	KCHECK_EQ(ATA_DoDMA(0, gaATA_DiskSectors[0] - 1, 2, 1, probe), 1);
	KCHECK(AllBytes(probe, sizeof probe, 0x3C));
	KCHECK_EQ(ATA_ReadRaw(DiskPtr(0), 0x7999, 0, probe), 0);
	KCHECK_EQ(ATA_ReadRaw(DiskPtr(0), 0x7999, 1, nullptr), 0);
	KCHECK_EQ(ATA_ReadRaw(DiskPtr(1), 0x7999, 1, probe), 0);
	KCHECK_EQ(ATA_ReadRaw(DiskPtr(4), 0x7999, 1, probe), 0);
	KCHECK_EQ(ATA_ReadRaw(DiskPtr(0), 1ull << 40, 1, probe), 0);
	KCHECK_EQ(ATA_ReadRaw(DiskPtr(0), ~0ull, 2, probe), 0);
	KCHECK_EQ(ATA_WriteRaw(DiskPtr(2), gaATA_DiskSectors[2], 1, probe), 0);
	KCHECK(AllBytes(probe, sizeof probe, 0x3C));

	// Both channels busy at once, and two disks sharing one channel.
	{
		ReaderJob jobs[] = {{0, 0x2000, 0x1000, 40, 16, ReadDisk},
		                    {2, 0x400, 0x1000, 40, 16, ReadDisk},
		                    {3, 0x400, 0x1000, 40, 16, ReadDisk}};
		RunReaders(t, jobs);
		KCHECK(gATA_WaitingThreads[0] == nullptr && gATA_WaitingThreads[1] == nullptr);
	}

	// Byte ranges through the volume manager's whole-disk nodes.
	RunVolumeRead(t, 0, 1000, 3000);
	RunVolumeRead(t, 0, 511, 2);
	RunVolumeRead(t, 0, 0x1400 * 512 + 4095, 8194);
	RunVolumeRead(t, 3, gaATA_DiskSectors[3] * 512 - 700, 700);

	// Disk 2 takes copies of disk 0's sectors.
	const Uint64 end2 = gaATA_DiskSectors[2];
	const WriteCase writes[] = {
	    {10, 1, kAligned, 0, 50},          {20, 7, kOdd, 0, 60},
	    {0x80, 20, kCrossPage, 0, 0x1700}, // 8 + 8 + 4 in the trace
	    {0x100, 8, kStack, 0, 0x300},      {0x200, 8, kCross64K, 0, 0x310},
	    {0x300, 3, kPlus2, 3, 0x20},
	    {0x380, 8, kUser, 0, 0x320},
	};
	for (const WriteCase &c : writes)
		RunWrite(t, arena, 2, c, c.Count);
	RunWrite(t, arena, 2, {end2 - 2, 5, kAligned, 0, 0x400}, 2); // cut at the end
}

KTEST_REGISTER(ata_big, true)
{
	KCHECK(StartDriver());
	for (int d = 0; d < 4; d++)
		LogF("ktest: ata disk %i sectors %llx\r\n", d, gaATA_DiskSectors[d]);
	Arena arena;
	KCHECK(arena.Init());
	const ReadCase reads[] = {
	    {3, 0x0FFFFFFF, false, 1, kAligned}, // the last 28-bit sector
	    {3, 0x10000000, false, 1, kOdd},     // the first 48-bit one
	    {3, 0x0FFFFFFE, false, 4, kAligned}, // starts below, ends above: 48-bit
	    {3, 0x0FFFFFF8, false, 8, kAligned}, // ends on the last 28-bit sector
	    {3, 0x100000000, false, 2, kAligned}, {3, 0x1000000FF, false, 3, kOdd}, {3, 1, true, 1, kAligned},
	    {0, 0x10, false, 8, kAligned},
	};
	for (const ReadCase &c : reads)
		RunRead(t, arena, c, true);
	RunWrite(t, arena, 3, {0x0FFFFFFC, 6, kAligned, 0, 0x40}, 6);
	RunWrite(t, arena, 3, {0x100000100, 2, kOdd, 0, 0x50}, 2);

	// The volume manager counts blocks in a size_t: the disk is offered
	// whole up to that, never wrapped.
	const int fd = VFS_Open("/Devices/LVM/ata3/ROOT", VFS_OPEN_READ);
	KCHECK(fd >= 0);
	if (fd >= 0) {
		tVFS_Node *node = kdev::NodeOf(fd);
		KCHECK(node != nullptr);
		if (node)
			KCHECK_EQ(node->Size, 0xFFFFFFFFull * 512);
		Uint8 sec[kSector];
		KCHECK_EQ(VFS_ReadAt(fd, 0x10000008ull * 512, kSector, sec), kSector);
		KCHECK(SectorOk(sec, 3, 0x10000008, false));
		VFS_Close(fd);
	}
}

KTEST_REGISTER(ata_faults, true)
{
	KCHECK(StartDriver());
	for (int d = 0; d < 4; d++)
		LogF("ktest: ata disk %i sectors %llx\r\n", d, gaATA_DiskSectors[d]);
	Arena arena;
	KCHECK(arena.Init());

	RunRead(t, arena, {0, 0x20, false, 8, kOdd});

	// The device reports a read error at sector 96 and a write error at
	// 200: the run holding it fails, the runs before count.
	Uint8 *buf = (Uint8 *)malloc(16 * kSector);
	KCHECK(buf != nullptr);
	if (!buf)
		return;
	KCHECK_EQ(ATA_ReadRaw(DiskPtr(2), 88, 16, buf), 8);
	KCHECK(SectorsOk(buf, 2, 88, 8));
	KCHECK_EQ(ATA_ReadRaw(DiskPtr(2), 96, 1, buf), 0);
	KCHECK_EQ(ATA_ReadRaw(DiskPtr(2), 90, 6, buf), 6);
	KCHECK(NoWaiters());
	RunWrite(t, arena, 2, {192, 16, kOdd, 0, 0x500}, 8);
	RunWrite(t, arena, 2, {200, 1, kAligned, 0, 0x510}, 0);

	// Disk 3 answers after 3 s: the 2 s timer fires first, the call comes
	// back within bounds, and the channel works at once afterwards.
	tTime start = now();
	const int slow = ATA_ReadRaw(DiskPtr(3), 16, 1, buf);
	const tTime took = now() - start;
	LogF("ktest: ata slow read %i in %lli ms\r\n", slow, took);
	KCHECK(took >= 2000 && took < 6000);
	KCHECK(slow == 0 ? AllBytes(buf, kSector, 0xFF) : (slow == 1 && AllBytes(buf, kSector, 0)));
	KCHECK(NoWaiters());
	start = now();
	KCHECK_EQ(ATA_ReadRaw(DiskPtr(2), 0x40, 8, buf), 8);
	KCHECK(SectorsOk(buf, 2, 0x40, 8));
	KCHECK(now() - start < 1000);

	// While disk 3's read sleeps, the other channel keeps working and disk
	// 2 (same channel) waits its turn.
	{
		ReaderJob slowJob = {3, 0, 0x100, 0};
		struct Slow {
			static void Run(void *Arg)
			{
				ReaderJob *j = (ReaderJob *)Arg;
				Uint8 sec[kSector];
				j->Failures = ATA_ReadRaw(DiskPtr(3), 32, 1, sec) < 0;
				j->Done = 1;
			}
		};
		ksy::Worker w(Slow::Run, &slowJob);
		KCHECK(ksy::YieldUntil([&] { return gATA_WaitingThreads[1] != nullptr; }));
		start = now();
		KCHECK_EQ(ATA_ReadRaw(DiskPtr(0), 0x30, 8, buf), 8);
		KCHECK(SectorsOk(buf, 0, 0x30, 8));
		KCHECK(!slowJob.Done);
		KCHECK(now() - start < 1000);
		KCHECK_EQ(ATA_ReadRaw(DiskPtr(2), 0x48, 8, buf), 8);
		KCHECK(slowJob.Done);
		KCHECK(SectorsOk(buf, 2, 0x48, 8));
		KCHECK(w.Join(10000));
	}
	KCHECK(NoWaiters());
	free(buf);
}

namespace {

constexpr size_t kBenchBytes = 32 << 20;

Uint64 Cycles()
{
	return Time_ReadTSC();
}

// Bytes per second of emulated time as MiB/s with two decimals.
void ReportRate(const char *Name, Uint64 Bytes, Uint64 Cycles)
{
	const Uint64 perTick = giTime_TSCPerTick ? giTime_TSCPerTick : 1;
	// Cycles / (2 * perTick) seconds; hundredths of MiB/s.
	const Uint64 hundredths = Cycles ? Bytes * 200 / (1 << 20) * perTick / Cycles : 0;
	LogF("bench: %s %llu.%02llu\r\n", Name, hundredths / 100, hundredths % 100);
}

} // namespace

// Raw disk figures on disk 2 (secondary master, at least 32 MiB):
// random 4 KiB reads and a sequential read through the volume manager's
// whole-disk node, and the driver alone into a buffer it can use directly
// and into one it must bounce.
KTEST_REGISTER(bench_ata, true)
{
	KCHECK(StartDriver());
	KCHECK(gaATA_DiskSectors[2] * kSector >= kBenchBytes);
	const int fd = VFS_Open("/Devices/LVM/ata2/ROOT", VFS_OPEN_READ);
	Uint8 *buf = (Uint8 *)malloc(64 * 1024 + 4096 + 1);
	KCHECK(fd >= 0 && buf);
	if (fd < 0 || !buf || gaATA_DiskSectors[2] * kSector < kBenchBytes) {
		free(buf);
		return;
	}
	Uint8 *aligned = (Uint8 *)(((tVAddr)buf + 0xFFF) & ~0xFFFu);

	// Random first, while the cache is cold.
	constexpr Uint32 kRandom = 1000;
	Uint32 seed = 12345;
	bool ok = true;
	Uint64 t0 = Cycles();
	for (Uint32 i = 0; i < kRandom; i++) {
		seed = seed * 1103515245u + 12345u;
		const Uint64 off = (Uint64)((seed >> 8) % (kBenchBytes / 4096)) * 4096;
		ok &= VFS_ReadAt(fd, off, 4096, aligned) == 4096;
	}
	Uint64 dt = Cycles() - t0;
	const Uint64 perTick = giTime_TSCPerTick ? giTime_TSCPerTick : 1;
	LogF("bench: ata.lvm_random_4k_reads_per_s %llu\r\n", dt ? (Uint64)kRandom * 2 * perTick / dt : 0);

	t0 = Cycles();
	for (size_t off = 0; off < kBenchBytes; off += 64 * 1024)
		ok &= VFS_ReadAt(fd, off, 64 * 1024, aligned) == 64 * 1024;
	ReportRate("ata.lvm_seq_read_mib_s", kBenchBytes, Cycles() - t0);
	VFS_Close(fd);

	const Uint8 *targets[] = {aligned, aligned + 1};
	const char *names[] = {"ata.dma_seq_read_mib_s", "ata.dma_bounced_seq_read_mib_s"};
	for (int k = 0; k < 2; k++) {
		t0 = Cycles();
		for (size_t lba = 0; lba < kBenchBytes / kSector; lba += 128)
			ok &= ATA_ReadRaw(DiskPtr(2), lba, 128, (void *)targets[k]) == 128;
		ReportRate(names[k], kBenchBytes, Cycles() - t0);
	}
	KCHECK(ok);
	free(buf);
}
