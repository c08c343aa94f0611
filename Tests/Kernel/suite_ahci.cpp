/*
 * The AHCI driver against qemu's ICH9 AHCI model. The boot harness builds
 * the disk images: every marked sector starts with a tag ("KATA", the
 * port number, its LBA) followed by random bytes. The suites check the
 * tags themselves and print a CRC-32 of everything they read; the harness
 * compares it with the image files (zlib is the oracle) after qemu exits,
 * and reads qemu's IDE trace for the commands and sectors the device saw.
 *
 *   ahci        ports 0, 3, 5 with tagged sectors, an ATAPI drive on 1
 *   ahci_big    port 0 a 3 TiB sparse disk tagged around the 24-bit
 *               READ DMA limit, 2^32 and its end
 *   ahci_faults port 1 behind qemu's error injection, port 2 answering
 *               after 3 s; port 0 tagged
 */
#include "ktest.h"
#include "ktest_crc.h"
#include "ktest_disk.h"
#include "ktest_sync.h"
#include "ktest_vfsdev.h"

#include "Storage/AHCI/ahci.h"
#include "Storage/AHCI/plan.h"
#include <archtime.h>
#include <mm_virt.h>
#include <modules.h>
#include <vfs.h>

namespace
{

using namespace kdisk;

bool StartDriver()
{
	return Module_EnsureLoaded("PCI") == 0 && Module_EnsureLoaded("LVM") == 0 &&
	       Module_EnsureLoaded("AHCI") == 0;
}

tAHCI_Port *FindPort(int Ctrl, int Idx)
{
	if (Ctrl < 0 || Ctrl >= giAHCI_NumControllers)
		return nullptr;
	tAHCI_Ctrlr *c = &gaAHCI_Controllers[Ctrl];
	for (int k = 0; k < c->PortCount; k++)
		if (c->Ports[k].Idx == Idx)
			return &c->Ports[k];
	return nullptr;
}

void PrintPorts()
{
	for (int c = 0; c < giAHCI_NumControllers; c++)
		for (int k = 0; k < gaAHCI_Controllers[c].PortCount; k++) {
			const tAHCI_Port &p = gaAHCI_Controllers[c].Ports[k];
			LogF("ktest: ahci disk %i %i sectors %llx\r\n", c, p.Idx,
			     p.bPresent ? p.SectorCount : 0);
		}
}

// No command left behind: every slot free, no thread recorded, no event
// pending for the caller.
bool Idle(tAHCI_Port *P)
{
	ShortLockGuard guard(&P->lState);
	bool threads = false;
	for (tThread *t : P->CommandThreads)
		threads |= t != nullptr;
	return P->IssuedCommands == 0 && !threads && AHCI_int_PortRead(P, AHCI_PxCI) == 0 &&
	       (Proc_GetCurThread()->EventState & (THREAD_EVENT_TIMER | THREAD_EVENT_DRIVER)) == 0;
}

// The last command went straight to a buffer the engine may use and
// through the bounce pages for an odd or a user one.
void CheckPath(KTest &t, tAHCI_Port *P, BufKind Kind, const Uint8 *Buf, size_t Sectors)
{
	if (Sectors == 0)
		return;
	const tPAddr used = P->CommandTables[0]->PRDT[0].DBA;
	const size_t lastPiece = (Sectors - 1) / ahci::kMaxPieceSectors * ahci::kMaxPieceSectors * kSector;
	if (Kind == kOdd || Kind == kUser)
		KCHECK_EQ(used, P->BouncePhys);
	else if (Kind != kStack)
		KCHECK_EQ(used, MM_GetPhysAddr(Buf + lastPiece));
}

void RunRead(KTest &t, Arena &A, const ReadCase &C, bool bZeroOk = false)
{
	tAHCI_Port *p = FindPort(0, C.Unit);
	KCHECK(p != nullptr);
	if (!p)
		return;
	ReadAndCheck(
	    t, A, "ahci read 0", C, p->SectorCount, bZeroOk,
	    [&](Uint64 Lba, Uint Count, Uint8 *Buf) { return AHCI_ReadSectors(p, Lba, Count, Buf); },
	    [&](const Uint8 *Buf, size_t Sectors) {
		    CheckPath(t, p, C.Kind, Buf, Sectors);
		    KCHECK(Idle(p));
	    });
}

// Through the volume manager's whole-disk node, which (like every
// partition) is read-only.
void RunVolumeRead(KTest &t, int Port, Uint64 Offset, size_t Length)
{
	char path[40];
	snprintf(path, sizeof path, "/Devices/LVM/ahci:0-%i/ROOT", Port);
	VolumeRead(t, "ahci volume 0", Port, path, Offset, Length, true);
}

int ReadPort(int Port, Uint64 Lba, Uint Count, Uint8 *Buf)
{
	tAHCI_Port *p = FindPort(0, Port);
	return p ? AHCI_ReadSectors(p, Lba, Count, Buf) : -1;
}

} // namespace

KTEST_REGISTER(ahci, true)
{
	KCHECK(StartDriver());
	PrintPorts();
	tAHCI_Port *p0 = FindPort(0, 0), *p1 = FindPort(0, 1);
	KCHECK(p0 && p0->bPresent);
	// The ATAPI drive is never identified nor registered.
	KCHECK(p1 && !p1->bPresent && !p1->LVMHandle);
	KCHECK(VFS_Open("/Devices/LVM/ahci:0-1/ROOT", VFS_OPEN_READ) < 0);
	Arena arena;
	KCHECK(arena.Init());
	if (!p0)
		return;

	const ReadCase reads[] = {
	    {0, 0, false, 1, kAligned},
	    {0, 1, false, 7, kPlus4},
	    {0, 100, false, 8, kOdd},
	    {0, 200, false, 9, kCrossPage},
	    {0, 0x1634, false, 40, kAligned}, // 15 + 15 + 10 in the trace
	    {0, 777, false, 64, kOdd},
	    {0, 301, false, 2, kCross4M},
	    {0, 401, false, 15, kPlus4},
	    {0, 4, true, 4, kAligned},
	    {0, 3, true, 20, kCrossPage}, // cut to the three left
	    {0, 0, true, 1, kAligned},    // starts at the end: nothing
	    {3, 5, false, 3, kStack},
	    {3, 1, true, 1, kOdd},
	    {5, 1, true, 1, kOdd},
	    {5, 0x1000, false, 15, kAligned},
	    {3, 0x30, false, 8, kUser},
	    {5, 0x40, false, 12, kUser},
	};
	for (const ReadCase &c : reads)
		RunRead(t, arena, c);

	// Requests refused without touching the device, and at once.
	Uint8 probe[9 * kSector];
	memset(probe, 0x3C, sizeof probe);
	const tTime start = now();
	const ahci::RegisterFIS fis = ahci::ReadFIS(0x7999, 1);
	KCHECK_EQ(AHCI_DoFIS(p0, 0, 65, fis.b, 0, nullptr, kSector, probe), (Uint64)-1);
	KCHECK_EQ(AHCI_DoFIS(p0, 0, sizeof fis.b, fis.b, 17, fis.b, kSector, probe), (Uint64)-1);
	// Too big to bounce, too scattered to describe.
	Uint8 *big = (Uint8 *)malloc(40 * 1024);
	KCHECK(big != nullptr);
	if (big) {
		KCHECK_EQ(AHCI_DoFIS(p0, 0, sizeof fis.b, fis.b, 0, nullptr, 36 * 1024, big + 1), (Uint64)-1);
		free(big);
	}
	KCHECK(now() - start < 100);
	KCHECK_EQ(AHCI_ReadSectors(p0, 0x7999, 0, probe), 0);
	KCHECK_EQ(AHCI_ReadSectors(p0, 0x7999, 1, nullptr), 0);
	KCHECK_EQ(AHCI_ReadSectors(p1, 0x7999, 1, probe), 0);
	KCHECK_EQ(AHCI_ReadSectors(nullptr, 0x7999, 1, probe), 0);
	KCHECK_EQ(AHCI_ReadSectors(p0, 1ull << 40, 1, probe), 0);
	KCHECK_EQ(AHCI_ReadSectors(p0, ~0ull, 2, probe), 0);
	KCHECK_EQ(AHCI_WriteSectors(p0, 0x10, 1, probe), 0);
	KCHECK(AllBytes(probe, sizeof probe, 0x3C));
	KCHECK(Idle(p0));

	// Two threads on one port and one on another at once.
	{
		ReaderJob jobs[] = {{0, 0x2000, 0x1000, 40, 40, ReadPort},
		                    {0, 0x400, 0x1000, 40, 40, ReadPort},
		                    {3, 0x400, 0x1000, 40, 40, ReadPort}};
		RunReaders(t, jobs);
		KCHECK(Idle(p0));
	}

	RunVolumeRead(t, 0, 1000, 3000);
	RunVolumeRead(t, 0, 511, 2);
	RunVolumeRead(t, 0, 0x1400 * 512 + 4095, 8194);
	RunVolumeRead(t, 5, FindPort(0, 5)->SectorCount * 512 - 700, 700);
}

KTEST_REGISTER(ahci_big, true)
{
	KCHECK(StartDriver());
	PrintPorts();
	Arena arena;
	KCHECK(arena.Init());
	const ReadCase reads[] = {
	    {0, 0xFFFFF0, false, 15, kAligned}, // ends on 0xFFFFFF: READ DMA
	    {0, 0xFFFFF0, false, 16, kOdd},     // 15 by READ DMA, 1 by READ DMA EXT
	    {0, 0xFFFFFF, false, 1, kAligned},
	    {0, 0x1000000, false, 8, kPlus4},
	    {0, 0xFFFFFFFF, false, 2, kAligned}, // across 2^32
	    {0, 0x100000000, false, 15, kCrossPage},
	    {0, 3, true, 3, kAligned},
	    {0, 2, true, 8, kAligned},
	};
	for (const ReadCase &c : reads)
		RunRead(t, arena, c, true);

	// The volume manager counts blocks in a size_t: the disk is offered
	// up to that, never wrapped.
	const int fd = VFS_Open("/Devices/LVM/ahci:0-0/ROOT", VFS_OPEN_READ);
	KCHECK(fd >= 0);
	if (fd >= 0) {
		tVFS_Node *node = kdev::NodeOf(fd);
		KCHECK(node && node->Size == 0xFFFFFFFFull * 512);
		Uint8 sec[kSector];
		KCHECK_EQ(VFS_ReadAt(fd, 0x1000002ull * 512, kSector, sec), kSector);
		KCHECK(SectorOk(sec, 0, 0x1000002, false));
		VFS_Close(fd);
	}
}

KTEST_REGISTER(ahci_faults, true)
{
	KCHECK(StartDriver());
	PrintPorts();
	tAHCI_Port *good = FindPort(0, 0), *bad = FindPort(0, 1), *slow = FindPort(0, 2);
	KCHECK(good && bad && slow && good->bPresent && bad->bPresent && slow->bPresent);
	if (!good || !bad || !slow)
		return;
	{
		Arena arena;
		KCHECK(arena.Init());
		RunRead(t, arena, {0, 0x20, false, 8, kOdd});
	}
	Uint8 *buf = (Uint8 *)malloc(32 * kSector);
	KCHECK(buf != nullptr);
	if (!buf)
		return;

	// Sector 96 fails: the piece holding it fails, the pieces before it
	// count, and the port serves the next read at once.
	KCHECK_EQ(AHCI_ReadSectors(bad, 81, 30, buf), 15);
	KCHECK(SectorsOk(buf, 1, 81, 15));
	KCHECK(AllBytes(buf + 15 * kSector, 15 * kSector, 0xFF));
	KCHECK(Idle(bad));
	KCHECK_EQ(AHCI_ReadSectors(bad, 96, 1, buf), 0);
	KCHECK(AllBytes(buf, kSector, 0xFF));
	tTime start = now();
	KCHECK_EQ(AHCI_ReadSectors(bad, 90, 6, buf), 6);
	KCHECK(SectorsOk(buf, 1, 90, 6));
	KCHECK_EQ(AHCI_ReadSectors(bad, 97, 20, buf), 20);
	KCHECK(SectorsOk(buf, 1, 97, 20));
	KCHECK(now() - start < 1000);
	KCHECK(Idle(bad));

	// The slow disk answers after 3 s: the call comes back after the
	// 1000 ms time-out, the port is recovered, and nothing lands in the
	// buffer afterwards.
	start = now();
	const int got = AHCI_ReadSectors(slow, 16, 8, buf);
	const tTime took = now() - start;
	LogF("ktest: ahci slow read %i in %lli ms\r\n", got, took);
	KCHECK_EQ(got, 0);
	KCHECK(took >= 1000 && took < 6000);
	KCHECK(AllBytes(buf, 8 * kSector, 0xFF));
	KCHECK(Idle(slow));
	Time_Delay(3500);
	KCHECK(AllBytes(buf, 8 * kSector, 0xFF));
	KCHECK(slow->bRunning);

	// Other ports never waited for it.
	{
		struct Slow {
			static void Run(void *Arg)
			{
				Uint8 sec[kSector];
				*(volatile int *)Arg = AHCI_ReadSectors(FindPort(0, 2), 32, 1, sec) + 10;
			}
		};
		volatile int slowDone = 0;
		ksy::Worker w(Slow::Run, (void *)&slowDone);
		KCHECK(ksy::YieldUntil([&] {
			ShortLockGuard guard(&slow->lState);
			return slow->IssuedCommands != 0;
		}));
		start = now();
		KCHECK_EQ(AHCI_ReadSectors(good, 0x30, 30, buf), 30);
		KCHECK(SectorsOk(buf, 0, 0x30, 30));
		KCHECK(now() - start < 500);
		KCHECK(!slowDone);
		KCHECK(w.Join(10000));
		KCHECK_EQ(slowDone, 10);
	}
	KCHECK(Idle(good));
	KCHECK(Idle(slow));
	free(buf);
}

namespace
{

constexpr size_t kBenchBytes = 32 << 20;

void ReportRate(const char *Name, Uint64 Bytes, Uint64 Cycles)
{
	const Uint64 perTick = giTime_TSCPerTick ? giTime_TSCPerTick : 1;
	const Uint64 hundredths = Cycles ? Bytes * 200 / (1 << 20) * perTick / Cycles : 0;
	LogF("bench: %s %llu.%02llu\r\n", Name, hundredths / 100, hundredths % 100);
}

} // namespace

// Random 4 KiB reads (cold cache) and a sequential 32 MiB read through
// the whole-disk node of the disk on port 0.
KTEST_REGISTER(bench_ahci, true)
{
	KCHECK(StartDriver());
	const int fd = VFS_Open("/Devices/LVM/ahci:0-0/ROOT", VFS_OPEN_READ);
	Uint8 *buf = (Uint8 *)malloc(64 * 1024 + 4096);
	KCHECK(fd >= 0 && buf);
	if (fd < 0 || !buf) {
		free(buf);
		return;
	}
	Uint8 *aligned = (Uint8 *)(((tVAddr)buf + 0xFFF) & ~0xFFFu);
	constexpr Uint32 kRandom = 1000;
	Uint32 seed = 12345;
	bool ok = true;
	LogF("bench: ahci start\r\n");
	Uint64 t0 = Time_ReadTSC();
	for (Uint32 i = 0; i < kRandom; i++) {
		seed = seed * 1103515245u + 12345u;
		const Uint64 off = (Uint64)((seed >> 8) % (kBenchBytes / 4096)) * 4096 + kBenchBytes;
		ok &= VFS_ReadAt(fd, off, 4096, aligned) == 4096;
	}
	Uint64 dt = Time_ReadTSC() - t0;
	const Uint64 perTick = giTime_TSCPerTick ? giTime_TSCPerTick : 1;
	LogF("bench: ahci.random_4k_reads_per_s %llu\r\n", dt ? (Uint64)kRandom * 2 * perTick / dt : 0);
	LogF("bench: ahci seq start\r\n");
	t0 = Time_ReadTSC();
	for (size_t off = 0; off < kBenchBytes; off += 64 * 1024)
		ok &= VFS_ReadAt(fd, off, 64 * 1024, aligned) == 64 * 1024;
	ReportRate("ahci.read_mibs", kBenchBytes, Time_ReadTSC() - t0);
	LogF("bench: ahci seq end\r\n");
	KCHECK(ok);
	VFS_Close(fd);
	free(buf);
}
