/*
 * The volume manager in the running kernel, over a disk in kernel memory
 * registered through LVM_AddVolume: listings and sizes under /Devices/LVM,
 * partition reads and writes at unaligned offsets (the memory behind the
 * disk is the oracle), the cache against the driver, and two races the
 * per-disk lock must win: a read miss whose driver call sleeps while
 * another thread writes the same block, and two threads patching
 * different bytes of one block.
 *
 * The disk (1024 blocks): primaries at 16+100 and 120+100, an extended
 * partition at 240+700 holding logical partitions at 256+50, 350+90 and
 * 541+399, and a fourth primary entry that runs past the end of the disk.
 */
#include "ktest.h"
#include "ktest_crc.h"
#include "ktest_vfsdev.h"
#include "ktest_workers.h"

#include "Storage/LVM/lvm.h"
#include <archtime.h>
#include <modules.h>
#include <threads.h>
#include <vfs.h>
#include <vfs_ext.h>

namespace
{

constexpr size_t kBlock = 512;
constexpr Uint64 kBlocks = 1024;

struct MemDisk {
	Uint8 *Data;
	int Reads, Writes;
	Uint64 FailWritesFrom = ~0ull;
	// A read covering SlowBlock copies, then parks until Release is set.
	Uint64 SlowBlock = ~0ull;
	volatile bool Parked, Release;
} gDisk;

int MemRead(void *Ptr, Uint64 Block, size_t Count, void *Buffer)
{
	MemDisk *d = (MemDisk *)Ptr;
	if (Block >= kBlocks)
		return 0;
	if (Count > kBlocks - Block)
		Count = (size_t)(kBlocks - Block);
	d->Reads++;
	memcpy(Buffer, d->Data + Block * kBlock, Count * kBlock);
	if (Block <= d->SlowBlock && d->SlowBlock < Block + Count) {
		d->SlowBlock = ~0ull;
		d->Parked = true;
		ktw::YieldUntil([d] { return d->Release; }, 100000);
		d->Parked = false;
	}
	return (int)Count;
}

int MemWrite(void *Ptr, Uint64 Block, size_t Count, const void *Buffer)
{
	MemDisk *d = (MemDisk *)Ptr;
	if (Block >= kBlocks)
		return 0;
	if (Count > kBlocks - Block)
		Count = (size_t)(kBlocks - Block);
	d->Writes++;
	size_t n = 0;
	while (n < Count && Block + n < d->FailWritesFrom)
		n++;
	memcpy(d->Data + Block * kBlock, Buffer, n * kBlock);
	return (int)n;
}

int FailRead(void *, Uint64, size_t, void *)
{
	return 0;
}

const tLVM_VolType kMemType = {"KTMEM", MemRead, MemWrite, nullptr};
const tLVM_VolType kBrokenType = {"KTBROKEN", FailRead, nullptr, nullptr};

void PutEntry(Uint8 *Block, int Index, Uint8 Boot, Uint8 Type, Uint32 Start, Uint32 Length)
{
	Uint8 *e = Block + 446 + Index * 16;
	memset(e, 0, 16);
	e[0] = Boot;
	e[4] = Type;
	memcpy(e + 8, &Start, 4);
	memcpy(e + 12, &Length, 4);
	Block[510] = 0x55;
	Block[511] = 0xAA;
}

Uint8 *Blk(Uint64 N)
{
	return gDisk.Data + N * kBlock;
}

void BuildDisk()
{
	Uint32 x = 0x12345678;
	for (size_t i = 0; i < kBlocks * kBlock; i++) {
		x = x * 1103515245u + 12345u;
		gDisk.Data[i] = (Uint8)(x >> 16);
	}
	PutEntry(Blk(0), 0, 0x80, 0x83, 16, 100);
	PutEntry(Blk(0), 1, 0x00, 0x0C, 120, 100);
	PutEntry(Blk(0), 2, 0x00, 0x0F, 240, 700);
	PutEntry(Blk(0), 3, 0x00, 0x83, 960, 100);
	const struct {
		Uint32 At, Rel, Len, Link;
	} ebrs[] = {{240, 16, 50, 100}, {340, 10, 90, 300}, {540, 1, 399, 0}};
	for (const auto &e : ebrs) {
		memset(Blk(e.At) + 446, 0, 64);
		PutEntry(Blk(e.At), 0, 0, 0x83, e.Rel, e.Len);
		if (e.Link)
			PutEntry(Blk(e.At), 1, 0, 0x05, e.Link, 100);
	}
}

struct Part {
	const char *Name;
	Uint64 First, Count;
};
// In listing order; slot 2 (the entry past the end) is not listed.
const Part kParts[] = {
    {"ROOT", 0, kBlocks}, {"0", 16, 100}, {"1", 120, 100}, {"3", 256, 50}, {"4", 350, 90}, {"5", 541, 399},
};

bool Same(const Uint8 *A, const Uint8 *B, size_t N)
{
	return memcmp(A, B, N) == 0;
}

int OpenPart(const char *Name, Uint Mode)
{
	char path[64];
	snprintf(path, sizeof path, "/Devices/LVM/ktmem0/%s", Name);
	return VFS_Open(path, Mode);
}

// ---- The races ------------------------------------------------------------------------------

struct RaceIO {
	int FD;
	Uint64 Offset;
	size_t Length;
	Uint8 *Buffer;
	bool Write;
	size_t Result;
};

void RaceWorker(void *Arg)
{
	RaceIO *io = (RaceIO *)Arg;
	io->Result = io->Write ? VFS_WriteAt(io->FD, io->Offset, io->Length, io->Buffer)
	                       : VFS_ReadAt(io->FD, io->Offset, io->Length, io->Buffer);
}

// First runs until its driver read parks; Second then starts and must wait
// for it; both finish once the read is released.
void Race(KTest &t, RaceIO &First, RaceIO &Second)
{
	gDisk.Release = false;
	ktw::Worker a(RaceWorker, &First);
	KCHECK(a.Started());
	KCHECK(ktw::YieldUntil([] { return gDisk.Parked; }));
	ktw::Worker b(RaceWorker, &Second);
	KCHECK(b.Started());
	// The disk's lock makes the second wait for the first.
	KCHECK(b.WaitState(THREAD_STAT_MUTEXSLEEP) || b.InState(THREAD_STAT_ZOMBIE));
	KCHECK(b.InState(THREAD_STAT_MUTEXSLEEP));
	gDisk.Release = true;
	KCHECK_EQ(a.Reap(), 0);
	KCHECK_EQ(b.Reap(), 0);
}

} // namespace

KTEST_SUITE(lvm)
{
	KCHECK_EQ(Module_EnsureLoaded("LVM"), 0);
	gDisk.Data = (Uint8 *)malloc(kBlocks * kBlock);
	KCHECK(gDisk.Data != nullptr);
	if (!gDisk.Data)
		return;
	BuildDisk();

	// Registration: a disk whose block 0 cannot be read is not listed.
	KCHECK(LVM_AddVolume(&kBrokenType, "ktbad0", nullptr, kBlock, 64) == nullptr);
	KCHECK(LVM_AddVolume(&kMemType, "ktodd0", &gDisk, 8192, kBlocks) == nullptr);
	KCHECK(LVM_AddVolume(&kMemType, "ktmem0", &gDisk, kBlock, kBlocks) != nullptr);
	KCHECK_EQ(VFS_Open("/Devices/LVM/ktbad0", VFS_OPEN_READ), -1);

	// /Devices/LVM lists the disk; its directory lists ROOT and the
	// partitions on the disk, in order, each with its size.
	{
		const int fd = VFS_Open("/Devices/LVM", VFS_OPEN_READ);
		KCHECK(fd >= 0);
		char name[256];
		bool seen = false;
		while (VFS_ReadDir(fd, name) > 0)
			seen |= strcmp(name, "ktmem0") == 0;
		KCHECK(seen);
		VFS_Close(fd);
	}
	{
		const int fd = VFS_Open("/Devices/LVM/ktmem0", VFS_OPEN_READ);
		KCHECK(fd >= 0);
		char name[256];
		size_t i = 0;
		while (VFS_ReadDir(fd, name) > 0) {
			KCHECK(i < sizeof kParts / sizeof kParts[0] && strcmp(name, kParts[i].Name) == 0);
			LogF("ktest: lvm entry %s\r\n", name);
			i++;
		}
		KCHECK_EQ(i, sizeof kParts / sizeof kParts[0]);
		VFS_Close(fd);
	}
	KCHECK_EQ(OpenPart("2", VFS_OPEN_READ), -1);
	// Disks carry no access entries: only the superuser opens them.
	{
		kdev::AsUser user(1000, 1000);
		KCHECK_EQ(OpenPart("0", VFS_OPEN_READ), -1);
		KCHECK_EQ(OpenPart("ROOT", VFS_OPEN_READ), -1);
	}
	for (const Part &p : kParts) {
		const int fd = OpenPart(p.Name, VFS_OPEN_READ);
		KCHECK(fd >= 0);
		alignas(8) Uint8 room[sizeof(tFInfo) + sizeof(tVFS_ACL)];
		tFInfo *info = (tFInfo *)room;
		KCHECK_EQ(VFS_FInfo(fd, info, 1), 0);
		KCHECK_EQ(info->size, p.Count * kBlock);
		VFS_Close(fd);
	}

	// Unaligned reads of every partition equal the disk's bytes; reads
	// stop at the partition's end.
	Uint8 *buf = (Uint8 *)malloc(8 * kBlock);
	for (const Part &p : kParts) {
		const int fd = OpenPart(p.Name, VFS_OPEN_READ);
		const Uint64 size = p.Count * kBlock;
		const struct {
			Uint64 Off;
			size_t Len;
		} reads[] = {{0, 1},    {1, 511}, {513, 3000}, {size - 7, 100}, {size / 2 + 3, 8 * kBlock},
		             {size, 10}};
		for (const auto &r : reads) {
			const size_t want =
			    r.Off >= size ? 0 : (size - r.Off < r.Len ? (size_t)(size - r.Off) : r.Len);
			KCHECK_EQ(VFS_ReadAt(fd, r.Off, r.Len, buf), want);
			KCHECK(Same(buf, gDisk.Data + p.First * kBlock + r.Off, want));
		}
		VFS_Close(fd);
	}

	// Cached blocks are served without the driver.
	{
		const int fd = OpenPart("1", VFS_OPEN_READ);
		VFS_ReadAt(fd, 7 * kBlock, 4 * kBlock, buf);
		const int reads = gDisk.Reads;
		KCHECK_EQ(VFS_ReadAt(fd, 7 * kBlock + 5, 3 * kBlock, buf), 3 * kBlock);
		KCHECK_EQ(gDisk.Reads, reads);
		KCHECK(Same(buf, Blk(127) + 5, 3 * kBlock));
		VFS_Close(fd);
	}

	// Writes at unaligned offsets land on the disk and are read back; a
	// write running off the partition stops at its end; ROOT is read only.
	{
		const int fd = OpenPart("4", VFS_OPEN_READ | VFS_OPEN_WRITE);
		KCHECK(fd >= 0);
		Uint8 *before = (Uint8 *)malloc(kBlocks * kBlock);
		memcpy(before, gDisk.Data, kBlocks * kBlock);
		for (size_t i = 0; i < 3 * kBlock; i++)
			buf[i] = (Uint8)(i * 7 + 1);
		KCHECK_EQ(VFS_WriteAt(fd, 1000, 1500, buf), 1500);
		memcpy(before + 350 * kBlock + 1000, buf, 1500);
		KCHECK_EQ(VFS_WriteAt(fd, 90 * kBlock - 10, 100, buf), 10);
		memcpy(before + 440 * kBlock - 10, buf, 10);
		KCHECK(Same(before, gDisk.Data, kBlocks * kBlock));
		Uint8 *back = (Uint8 *)malloc(1500);
		KCHECK_EQ(VFS_ReadAt(fd, 1000, 1500, back), 1500);
		KCHECK(Same(back, buf, 1500));
		free(back);
		VFS_Close(fd);

		const int root = OpenPart("ROOT", VFS_OPEN_READ | VFS_OPEN_WRITE);
		KCHECK(root >= 0);
		const int writes = gDisk.Writes;
		KCHECK_EQ(VFS_WriteAt(root, 0, 512, buf), 0);
		KCHECK_EQ(gDisk.Writes, writes);
		KCHECK(Same(before, gDisk.Data, kBlocks * kBlock));
		VFS_Close(root);
		free(before);
	}

	// A failed write-through is reported, and the cache does not keep the
	// bytes the disk refused.
	{
		const int fd = OpenPart("0", VFS_OPEN_READ | VFS_OPEN_WRITE);
		VFS_ReadAt(fd, 0, 2 * kBlock, buf); // blocks 16, 17 cached
		Uint8 old[kBlock];
		memcpy(old, Blk(16), kBlock);
		gDisk.FailWritesFrom = 16;
		memset(buf, 0xEE, kBlock);
		KCHECK_EQ(VFS_WriteAt(fd, 0, kBlock, buf), 0);
		gDisk.FailWritesFrom = ~0ull;
		KCHECK_EQ(VFS_ReadAt(fd, 0, kBlock, buf), kBlock);
		KCHECK(Same(buf, old, kBlock));
		VFS_Close(fd);
	}

	// A read miss parked in the driver with the old bytes, and a write of
	// the same block meanwhile: afterwards the cache holds the new bytes.
	{
		const int fd = OpenPart("5", VFS_OPEN_READ | VFS_OPEN_WRITE);
		Uint8 *got = (Uint8 *)malloc(kBlock), *fresh = (Uint8 *)malloc(kBlock);
		for (size_t i = 0; i < kBlock; i++)
			fresh[i] = (Uint8)(0xA5 ^ i);
		gDisk.SlowBlock = 541 + 250;
		RaceIO read = {fd, 250 * kBlock, kBlock, got, false, 0};
		RaceIO write = {fd, 250 * kBlock, kBlock, fresh, true, 0};
		Race(t, read, write);
		KCHECK_EQ(read.Result, kBlock);
		KCHECK_EQ(write.Result, kBlock);
		KCHECK(Same(Blk(791), fresh, kBlock));
		KCHECK_EQ(VFS_ReadAt(fd, 250 * kBlock, kBlock, got), kBlock);
		KCHECK(Same(got, fresh, kBlock));

		// Two writers patching different bytes of one uncached block: both
		// patches survive the read-modify-write.
		Uint8 *a = (Uint8 *)malloc(16), *b = (Uint8 *)malloc(16);
		memset(a, 0x11, 16);
		memset(b, 0x22, 16);
		gDisk.SlowBlock = 541 + 350;
		RaceIO wa = {fd, 350 * kBlock + 5, 16, a, true, 0};
		RaceIO wb = {fd, 350 * kBlock + 400, 16, b, true, 0};
		Race(t, wa, wb);
		KCHECK_EQ(wa.Result, 16);
		KCHECK_EQ(wb.Result, 16);
		KCHECK(Same(Blk(891) + 5, a, 16));
		KCHECK(Same(Blk(891) + 400, b, 16));
		KCHECK_EQ(VFS_ReadAt(fd, 350 * kBlock, kBlock, got), kBlock);
		KCHECK(Same(got, Blk(891), kBlock));
		free(a);
		free(b);
		free(got);
		free(fresh);
		VFS_Close(fd);
	}
	free(buf);
	// The disk stays registered: its memory is never freed.
}

// ---- Disks behind the IDE driver ------------------------------------------------------------
//
// lvm_ata: every ATA disk under /Devices/LVM, partitioned by the host's
// sfdisk and filled with a pattern per partition. The suite prints each
// listing with sizes, a CRC-32 of every read, and where it wrote what; the
// harness holds them against sfdisk's account and the image files.

namespace
{

Uint64 SizeOf(int FD)
{
	alignas(8) Uint8 room[sizeof(tFInfo) + sizeof(tVFS_ACL)];
	tFInfo *info = (tFInfo *)room;
	return VFS_FInfo(FD, info, 1) >= 0 ? info->size : 0;
}

void ReadAndPrint(KTest &t, const char *Disk, const char *Name, int FD, Uint64 Size, Uint8 *Buf)
{
	const struct {
		Uint64 Off;
		size_t Len;
	} reads[] = {{0, 1}, {1, 511}, {4097, 5000}, {Size / 2 + 3, 1536}, {Size - 700, 700}, {Size - 5, 64}};
	for (const auto &r : reads) {
		const size_t want = Size - r.Off < r.Len ? (size_t)(Size - r.Off) : r.Len;
		const size_t got = VFS_ReadAt(FD, r.Off, r.Len, Buf);
		KCHECK_EQ(got, want);
		LogF("ktest: lvm read %s %s %llx %i %08x\r\n", Disk, Name, r.Off, (int)got,
		     kcrc::Crc32(0, Buf, got));
	}
	KCHECK_EQ(VFS_ReadAt(FD, Size, 16, Buf), 0);
}

// Copies Len bytes of the partition from Src to Dst through the node and
// reads them back; prints what the disk should now hold.
void CopyWithin(KTest &t, const char *Disk, const char *Name, int FD, Uint64 Src, Uint64 Dst, size_t Len,
                size_t Want, Uint8 *Buf, Uint8 *Back)
{
	KCHECK_EQ(VFS_ReadAt(FD, Src, Len, Buf), Len);
	const size_t n = VFS_WriteAt(FD, Dst, Len, Buf);
	KCHECK_EQ(n, Want);
	LogF("ktest: lvm wrote %s %s %llx %i from %llx\r\n", Disk, Name, Dst, (int)n, Src);
	KCHECK_EQ(VFS_ReadAt(FD, Dst, Len, Back), Want);
	KCHECK(Same(Back, Buf, Want));
}

} // namespace

KTEST_REGISTER(lvm_ata, true)
{
	KCHECK_EQ(Module_EnsureLoaded("PCI"), 0);
	KCHECK_EQ(Module_EnsureLoaded("LVM"), 0);
	KCHECK_EQ(Module_EnsureLoaded("i386ATA"), 0);
	Uint8 *buf = (Uint8 *)malloc(8192), *back = (Uint8 *)malloc(8192);
	const int root = VFS_Open("/Devices/LVM", VFS_OPEN_READ);
	KCHECK(root >= 0);
	char disk[256];
	int disks = 0;
	while (VFS_ReadDir(root, disk) > 0) {
		if (strncmp(disk, "ata", 3) != 0)
			continue;
		disks++;
		char path[300];
		snprintf(path, sizeof path, "/Devices/LVM/%s", disk);
		const int dir = VFS_Open(path, VFS_OPEN_READ);
		KCHECK(dir >= 0);
		char name[256];
		while (VFS_ReadDir(dir, name) > 0) {
			snprintf(path, sizeof path, "/Devices/LVM/%s/%s", disk, name);
			const bool whole = strcmp(name, "ROOT") == 0;
			const int fd = VFS_Open(path, VFS_OPEN_READ | VFS_OPEN_WRITE);
			KCHECK(fd >= 0);
			const Uint64 size = SizeOf(fd);
			LogF("ktest: lvm entry %s %s %llu\r\n", disk, name, size);
			ReadAndPrint(t, disk, name, fd, size, buf);
			if (whole) {
				// The whole disk is not writable.
				KCHECK_EQ(VFS_WriteAt(fd, 4096, 512, buf), 0);
			} else {
				// Across block boundaries inside, then off the partition's end.
				CopyWithin(t, disk, name, fd, 3, size / 3 + 1, 1000, 1000, buf, back);
				CopyWithin(t, disk, name, fd, 7, size - 40, 100, 40, buf, back);
			}
			VFS_Close(fd);
		}
		VFS_Close(dir);
	}
	VFS_Close(root);
	KCHECK(disks > 0);
	free(buf);
	free(back);
}

// ---- Figures -----------------------------------------------------------------------------------
//
// bench_lvm: the block path over a 4 MiB partition of a disk in memory, so
// the figures are the manager's and the cache's own: a first sequential
// pass (every block a miss, filled into the cache), a second one (every
// block a hit) and random unaligned 4 KiB reads of cached data.

namespace
{

constexpr Uint64 kBenchBlocks = 8192 + 8;
Uint8 *gBenchDisk;

int BenchRead(void *, Uint64 Block, size_t Count, void *Buffer)
{
	if (Block >= kBenchBlocks)
		return 0;
	if (Count > kBenchBlocks - Block)
		Count = (size_t)(kBenchBlocks - Block);
	memcpy(Buffer, gBenchDisk + Block * kBlock, Count * kBlock);
	return (int)Count;
}

const tLVM_VolType kBenchType = {"KTBENCH", BenchRead, nullptr, nullptr};

// Bytes over TSC cycles as MiB/s with two decimals; perTick cycles are 500 ms.
void ReportRate(const char *Name, Uint64 Bytes, Uint64 Cycles)
{
	const Uint64 perTick = giTime_TSCPerTick ? giTime_TSCPerTick : 1;
	const Uint64 hundredths = Cycles ? Bytes * 200 / (1 << 20) * perTick / Cycles : 0;
	LogF("bench: %s %llu.%02llu\r\n", Name, hundredths / 100, hundredths % 100);
}

} // namespace

KTEST_REGISTER(bench_lvm, true)
{
	KCHECK_EQ(Module_EnsureLoaded("LVM"), 0);
	gBenchDisk = (Uint8 *)calloc(kBenchBlocks, kBlock);
	Uint8 *buf = (Uint8 *)malloc(64 * 1024 + 1);
	KCHECK(gBenchDisk && buf);
	if (!gBenchDisk || !buf)
		return;
	PutEntry(gBenchDisk, 0, 0, 0x83, 8, 8192);
	KCHECK(LVM_AddVolume(&kBenchType, "ktbench0", nullptr, kBlock, kBenchBlocks) != nullptr);
	const int fd = VFS_Open("/Devices/LVM/ktbench0/0", VFS_OPEN_READ);
	KCHECK(fd >= 0);
	if (fd < 0)
		return;
	constexpr size_t kBytes = 8192 * kBlock, kChunk = 64 * 1024;
	bool ok = true;
	const char *passes[] = {"lvm.cache_fill_seq_read_mib_s", "lvm.cache_hit_seq_read_mib_s"};
	for (const char *name : passes) {
		const Uint64 t0 = Time_ReadTSC();
		for (size_t off = 0; off < kBytes; off += kChunk)
			ok &= VFS_ReadAt(fd, off, kChunk, buf) == kChunk;
		ReportRate(name, kBytes, Time_ReadTSC() - t0);
	}
	constexpr Uint32 kRandom = 2000;
	Uint32 seed = 2024;
	const Uint64 t0 = Time_ReadTSC();
	for (Uint32 i = 0; i < kRandom; i++) {
		seed = seed * 1103515245u + 12345u;
		const Uint64 off = (Uint64)((seed >> 8) % (kBytes / 4096 - 1)) * 4096 + 1;
		ok &= VFS_ReadAt(fd, off, 4096, buf) == 4096;
	}
	const Uint64 dt = Time_ReadTSC() - t0;
	const Uint64 perTick = giTime_TSCPerTick ? giTime_TSCPerTick : 1;
	LogF("bench: lvm.cache_hit_random_4k_unaligned_reads_per_s %llu\r\n",
	     dt ? (Uint64)kRandom * 2 * perTick / dt : 0);
	KCHECK(ok);
	VFS_Close(fd);
	free(buf);
}
