/*
 * RAM disks: mount sizes, reads and writes through the VFS, filling a disk
 * until writes come up short, and two threads appending at once.
 *
 * ramfs: run with 256 MiB of guest memory so a 64 MiB disk fits; the
 * harness (Tests/Boot/scenarios_ramfs.py) only asks for the summary line.
 * ramfs_reserve: a 64 MiB disk in a 48 MiB guest.
 * bench_ramfs: 32 MiB written and read back through one handle.
 */
#include <kovra.h>
#include <mm_phys.h>
#include <modules.h>
#include <threads.h>
#include <vfs.h>
#include <vfs_int.h>

#include "Filesystems/RAMDisk/ramdisk.h"
#include "ktest.h"
#include "ktest_fs.h"
#include "ktest_sync.h"

namespace
{

using namespace ktfs;

constexpr int kPage = 4096;

// The pages in use on the disk mounted at Mount, and how many it has.
bool PagesAt(const char *Mount, int *Used, int *Max)
{
	int fd;
	tVFS_Node *n = DirNode(Mount, &fd);
	tRAMDisk *disk = n ? ((tRAMFS_Inode *)n->ImplPtr)->Disk : nullptr;
	if (disk) {
		MutexGuard guard(&disk->Lock);
		*Used = disk->nUsedPages;
		*Max = disk->MaxPages;
	}
	VFS_Close(fd);
	return disk != nullptr;
}

struct Appender {
	const char *Own;
	const char *Shared;
	Uint32 Tag;
	int Pages;
	int Short;
};

// Appends Pages tagged pages to its own file and to the shared one,
// yielding between pages so the two threads interleave.
void Append(void *Arg)
{
	Appender *a = (Appender *)Arg;
	Uint8 *page = (Uint8 *)malloc(kPage);
	const int own = VFS_Open(a->Own, VFS_OPEN_WRITE | VFS_OPEN_CREATE);
	const int shared = VFS_Open(a->Shared, VFS_OPEN_WRITE);
	for (int i = 0; i < a->Pages; i++) {
		Fill(page, kPage, a->Tag, (Uint32)i * kPage);
		a->Short += VFS_WriteAt(own, (Uint64)i * kPage, kPage, page) != kPage;
		Threads_Yield();
		// The shared file grows at its end only: seek there each time.
		page[0] = (Uint8)a->Tag;
		page[1] = (Uint8)i;
		tFInfo fi;
		Info(shared, &fi);
		a->Short += VFS_WriteAt(shared, fi.size, kPage, page) != kPage;
		Threads_Yield();
	}
	VFS_Close(own);
	VFS_Close(shared);
	free(page);
}

void Needs(KTest &t)
{
	KCHECK_EQ(Module_EnsureLoaded("FS_RAMDisk"), 0);
}

} // namespace

KTEST_REGISTER(ramfs, true)
{
	Needs(t);
	// Sizes: 1 to 64 MiB; a value that would wrap, none, garbage: refused.
	const struct {
		const char *Options;
		bool Ok;
	} mounts[] = {
	    {"megs=1", true},   {"megs=64", true},    {"megs=0x10", true}, {"megs=0", false},
	    {"megs=65", false}, {"megs=4097", false}, {"", false},         {"megs=", false},
	    {"megs=1x", false}, {"size=4", false},
	};
	int n = 0;
	for (const auto &m : mounts) {
		char mp[32];
		snprintf(mp, sizeof mp, "/Mount/ram%i", n++);
		VFS_MkDir(mp);
		const int r = VFS_Mount("", mp, "ramfs", m.Options);
		KCHECK_EQ(r == 0, m.Ok);
		LogF("ktest: ramfs mount '%s' %s\r\n", m.Options, r == 0 ? "ok" : "refused");
	}

	// Reads and writes on /Mount/ram0 (1 MiB).
	Uint8 *buf = (Uint8 *)malloc(kBuf);
	KCHECK_EQ(VFS_MkNod("/Mount/ram0/ten", 0), 0);
	int fd = VFS_Open("/Mount/ram0/ten", VFS_OPEN_READ | VFS_OPEN_WRITE);
	KCHECK_EQ(VFS_WriteAt(fd, 0, 10, "0123456789"), 10);
	KCHECK_EQ(VFS_ReadAt(fd, 0, 100, buf), 10);
	KCHECK(memcmp(buf, "0123456789", 10) == 0);
	// Inside the file a write is cut at the end; past it, refused.
	KCHECK_EQ(VFS_WriteAt(fd, 5, 10, "abcdefghij"), 5);
	KCHECK_EQ(VFS_WriteAt(fd, 11, 4, "zzzz"), 0);
	VFS_Close(fd);

	KCHECK_EQ(VFS_MkNod("/Mount/ram0/f4000", 0), 0);
	fd = VFS_Open("/Mount/ram0/f4000", VFS_OPEN_READ | VFS_OPEN_WRITE);
	Fill(buf, 12192, 7, 0);
	KCHECK_EQ(VFS_WriteAt(fd, 0, 4000, buf), 4000);
	KCHECK_EQ(VFS_WriteAt(fd, 4000, 8192, buf + 4000), 8192);
	tFInfo fi;
	KCHECK(Info(fd, &fi));
	KCHECK_EQ(fi.size, 12192);
	memset(buf, 0, 12192);
	KCHECK_EQ(VFS_ReadAt(fd, 0, kBuf, buf), 12192);
	bool same = true;
	for (int i = 0; i < 12192; i++)
		same = same && buf[i] == PatternByte(7, (Uint32)i);
	KCHECK(same);
	VFS_Close(fd);

	// Listing: creation order, then the end.
	KCHECK_EQ(VFS_MkDir("/Mount/ram0/dir"), 0);
	fd = VFS_Open("/Mount/ram0", VFS_OPEN_READ);
	const char *const order[] = {"ten", "f4000", "dir"};
	char name[256];
	for (const char *want : order) {
		KCHECK(VFS_ReadDir(fd, name) > 0);
		KCHECK(strcmp(name, want) == 0);
	}
	KCHECK(VFS_ReadDir(fd, name) <= 0);
	VFS_Close(fd);
	// Names: existing, over 255 bytes refused; 255 accepted.
	KCHECK(VFS_MkNod("/Mount/ram0/ten", 0) != 0);
	char path[300] = "/Mount/ram0/";
	memset(path + 12, 'n', 256);
	path[12 + 256] = '\0';
	KCHECK(VFS_MkNod(path, 0) != 0);
	path[12 + 255] = '\0';
	KCHECK_EQ(VFS_MkNod(path, 0), 0);

	// Fill the 1 MiB disk: the size is what was stored, and all reads back.
	KCHECK_EQ(VFS_MkNod("/Mount/ram0/fill", 0), 0);
	fd = VFS_Open("/Mount/ram0/fill", VFS_OPEN_READ | VFS_OPEN_WRITE);
	Uint64 stored = 0;
	for (;;) {
		Fill(buf, 5000, 11, (Uint32)stored);
		const size_t w = VFS_WriteAt(fd, stored, 5000, buf);
		if (w == VFS_IO_ERROR || w == 0)
			break;
		stored += w;
		if (w < 5000)
			break;
	}
	KCHECK(Info(fd, &fi));
	KCHECK_EQ(fi.size, stored);
	// 256 pages less the ones earlier files and this file's map took.
	KCHECK(stored > 200 * kPage && stored < 256 * kPage);
	LogF("ktest: ramfs filled %lli bytes\r\n", stored);
	same = true;
	for (Uint64 at = 0; at < stored;) {
		const size_t r = VFS_ReadAt(fd, at, kBuf, buf);
		if (r == 0 || r == VFS_IO_ERROR) {
			same = false;
			break;
		}
		for (size_t i = 0; i < r; i++)
			same = same && buf[i] == PatternByte(11, (Uint32)(at + i));
		at += r;
	}
	KCHECK(same);
	VFS_Close(fd);
	int used = 0, max = -1;
	KCHECK(PagesAt("/Mount/ram0", &used, &max));
	KCHECK_EQ(used, max);

	// Two threads appending at once on /Mount/ram2 (16 MiB).
	KCHECK_EQ(VFS_MkNod("/Mount/ram2/shared", 0), 0);
	Appender a[2] = {{"/Mount/ram2/own1", "/Mount/ram2/shared", 1, 40, 0},
	                 {"/Mount/ram2/own2", "/Mount/ram2/shared", 2, 40, 0}};
	{
		ksy::Worker w1(Append, &a[0]), w2(Append, &a[1]);
		KCHECK(w1.Join(30000));
		KCHECK(w2.Join(30000));
	}
	KCHECK_EQ(a[0].Short + a[1].Short, 0);
	for (const Appender &ap : a) {
		fd = VFS_Open(ap.Own, VFS_OPEN_READ);
		same = true;
		for (int i = 0; i < ap.Pages; i++) {
			KCHECK_EQ(VFS_ReadAt(fd, (Uint64)i * kPage, kPage, buf), kPage);
			for (int k = 0; k < kPage; k++)
				same = same && buf[k] == PatternByte(ap.Tag, (Uint32)(i * kPage + k));
		}
		KCHECK(same);
		VFS_Close(fd);
	}
	fd = VFS_Open("/Mount/ram2/shared", VFS_OPEN_READ);
	KCHECK(Info(fd, &fi));
	KCHECK_EQ(fi.size, 80 * kPage);
	int seen[2][40] = {};
	for (int p = 0; p < 80; p++) {
		KCHECK_EQ(VFS_ReadAt(fd, (Uint64)p * kPage, kPage, buf), kPage);
		const int tag = buf[0], i = buf[1];
		if (tag < 1 || tag > 2 || i >= 40) {
			KCHECK(false);
			continue;
		}
		seen[tag - 1][i]++;
		same = true;
		for (int k = 2; k < kPage; k++)
			same = same && buf[k] == PatternByte(tag, (Uint32)(i * kPage + k));
		KCHECK(same);
	}
	VFS_Close(fd);
	bool once = true;
	for (auto &row : seen)
		for (int c : row)
			once = once && c == 1;
	KCHECK(once);
	// Every page is counted once: 40 + 1 map page per own file, 80 + 1 shared.
	KCHECK(PagesAt("/Mount/ram2", &used, &max));
	KCHECK_EQ(used, 2 * 41 + 81);
	LogF("ktest: ramfs appenders done\r\n");
	free(buf);
}

KTEST_REGISTER(bench_ramfs, true)
{
	Needs(t);
	VFS_MkDir("/Mount/rbench");
	KCHECK_EQ(VFS_Mount("", "/Mount/rbench", "ramfs", "megs=40"), 0);
	const size_t chunk = 65536;
	Uint8 *buf = (Uint8 *)malloc(chunk);
	Fill(buf, chunk, 3, 0);
	KCHECK_EQ(VFS_MkNod("/Mount/rbench/f", 0), 0);
	const int fd = VFS_Open("/Mount/rbench/f", VFS_OPEN_READ | VFS_OPEN_WRITE);
	LogF("ktest: ramfs bench write start\r\n");
	tTime start = now();
	Uint64 total = 0;
	for (int i = 0; i < 512; i++)
		total += VFS_Write(fd, chunk, buf) == chunk ? chunk : 0;
	tTime ms = now() - start;
	LogF("ktest: ramfs bench write end\r\n");
	KCHECK_EQ(total, 32u << 20);
	LogF("bench: ramfs_write_32mib_kib_per_s %lli\r\n", ms > 0 ? (Sint64)(total / 1024) * 1000 / ms : -1);
	LogF("ktest: ramfs bench read start\r\n");
	start = now();
	total = 0;
	for (int i = 0; i < 512; i++)
		total += VFS_ReadAt(fd, (Uint64)i * chunk, chunk, buf) == chunk ? chunk : 0;
	ms = now() - start;
	LogF("ktest: ramfs bench read end\r\n");
	KCHECK_EQ(total, 32u << 20);
	LogF("bench: ramfs_read_32mib_kib_per_s %lli\r\n", ms > 0 ? (Sint64)(total / 1024) * 1000 / ms : -1);
	VFS_Close(fd);
	free(buf);
}

// ramfs_reserve: run with less memory than a 64 MiB disk needs. The mount
// takes what there is, gives a reserve back and the system keeps working.
KTEST_REGISTER(ramfs_reserve, true)
{
	Needs(t);
	VFS_MkDir("/Mount/big");
	KCHECK_EQ(VFS_Mount("", "/Mount/big", "ramfs", "megs=64"), 0);
	int used = 0, max = 0;
	KCHECK(PagesAt("/Mount/big", &used, &max));
	KCHECK(max >= 256 && max < 64 * 256);
	// Frames and heap are still there for everyone else.
	tPAddr frames[RAMFS_FRAME_RESERVE / 2];
	int got = 0;
	for (tPAddr &f : frames)
		got += (f = MM_AllocPhys()) != 0;
	KCHECK_EQ(got, RAMFS_FRAME_RESERVE / 2);
	for (tPAddr f : frames)
		if (f)
			MM_DerefPhys(f);
	void *p = malloc(256 * 1024);
	KCHECK(p != nullptr);
	free(p);
	LogF("ktest: ramfs reserve kept, disk of %i pages\r\n", max);
}
