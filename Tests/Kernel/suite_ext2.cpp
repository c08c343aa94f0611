/*
 * ext2 volumes on IDE disks, through the whole stack: mount (by name and
 * by detection), list, read and write through the VFS, unmount.
 *
 * ext2_ata: the harness (Tests/Boot/scenarios_ext2.py) attaches a
 * whole-disk ext2 as ata0 (its ROOT node: read-only) and two MBR disks
 * (ata2, ata3) with volumes mke2fs made at 1, 2 and 4 KiB blocks, revision
 * 0, the defaults (with a hashed directory), small groups, sparse_super2
 * and one ext4. The suite prints every entry, link target and file CRC,
 * reads at odd offsets, then writes; the harness holds the lines against
 * debugfs and the original files, and after qemu runs e2fsck, debugfs and
 * a Linux guest on the images.
 *
 * bench_ext2: a 32 MiB sequential read, a 16 MiB write and 1000 creates.
 */
#include <kovra.h>
#include <modules.h>
#include <vfs.h>
#include <vfs_int.h>

#include "ktest.h"
#include "ktest_fs.h"
#include "ktest_sync.h"

namespace
{

using namespace ktfs;

struct Vol {
	const char *Name, *Device, *Type;
	bool Writable;
};

const Vol kVols[] = {
    {"ro", "/Devices/LVM/ata0/ROOT", "ext2", false}, {"b1k", "/Devices/LVM/ata2/0", "", true},
    {"b2k", "/Devices/LVM/ata2/1", "ext2", true},    {"b4k", "/Devices/LVM/ata2/2", "", true},
    {"r0", "/Devices/LVM/ata2/3", "ext2", true},     {"def", "/Devices/LVM/ata3/0", "", true},
    {"g1k", "/Devices/LVM/ata3/1", "ext2", true},    {"ss2", "/Devices/LVM/ata3/2", "", false},
};

void MountPath(char *Out, size_t Len, const Vol &V, const char *Rel)
{
	snprintf(Out, Len, "/Mount/%s%s", V.Name, Rel);
}

struct Writer {
	char Path[64];
	Uint32 Seed;
	int Short;
};

// Writes 200 KiB of pattern in odd pieces; device waits interleave two of
// these on one volume, so their allocations race unless serialised.
void WriteWorker(void *Arg)
{
	Writer *w = (Writer *)Arg;
	Uint8 *buf = (Uint8 *)malloc(7777);
	const int fd = VFS_Open(w->Path, VFS_OPEN_WRITE | VFS_OPEN_CREATE);
	for (Uint32 done = 0; done < 200 * 1024;) {
		const Uint32 n = 200 * 1024 - done < 7777 ? 200 * 1024 - done : 7777;
		Fill(buf, n, w->Seed, done);
		w->Short += VFS_WriteAt(fd, done, n, buf) != n;
		done += n;
	}
	VFS_Close(fd);
	free(buf);
}

void TwoWriters(KTest &t, const Vol &V)
{
	Writer w[2];
	for (int i = 0; i < 2; i++) {
		MountPath(w[i].Path, sizeof w[i].Path, V, i ? "/T2.BIN" : "/T1.BIN");
		w[i].Seed = 6 + i;
		w[i].Short = 0;
	}
	{
		ksy::Worker a(WriteWorker, &w[0]), b(WriteWorker, &w[1]);
		KCHECK(a.Join(60000));
		KCHECK(b.Join(60000));
	}
	KCHECK_EQ(w[0].Short + w[1].Short, 0);
	LogF("ktest: ext2 two writers %s\r\n", V.Name);
}

void Writes(KTest &t, const Vol &V, Uint8 *Buf)
{
	char p[256], q[256];
	MountPath(p, sizeof p, V, "/NEW.TXT");
	WritePattern(t, "ext2", p, true, 0, 5000, 1, Buf);
	// Odd-sized appends reaching the double-indirect range at 1 KiB.
	MountPath(p, sizeof p, V, "/APPEND.BIN");
	WritePattern(t, "ext2", p, true, 0, 300 * 1024 + 333, 2, Buf, 7777);
	MountPath(p, sizeof p, V, "/holey");
	WritePattern(t, "ext2", p, false, 10 * 1024 + 5, 3000, 3, Buf);
	const char *const dirs[] = {"/n1", "/n1/n2", "/n1/n2/n3", "/many"};
	for (const char *d : dirs) {
		MountPath(p, sizeof p, V, d);
		KCHECK_EQ(VFS_MkDir(p), 0);
	}
	MountPath(p, sizeof p, V, "/n1/n2/n3/in.txt");
	WritePattern(t, "ext2", p, true, 0, 3333, 4, Buf);
	// Enough names to take several directory blocks.
	int made = 0;
	for (int i = 0; i < 120; i++) {
		char rel[96];
		snprintf(rel, sizeof rel, "/many/a-name-of-forty-bytes-or-so-number-%03i", i);
		MountPath(p, sizeof p, V, rel);
		made += VFS_MkNod(p, 0) == 0;
	}
	KCHECK_EQ(made, 120);
	MountPath(p, sizeof p, V, "/htree/added-to-the-hashed-directory");
	KCHECK_EQ(VFS_MkNod(p, 0), 0);
	// An existing owner-only file keeps its mode.
	MountPath(p, sizeof p, V, "/secret");
	WritePattern(t, "ext2", p, false, 0, 100, 5, Buf);
	MountPath(p, sizeof p, V, "/newlink");
	MountPath(q, sizeof q, V, "/NEW.TXT");
	KCHECK_EQ(VFS_Symlink(p, q), 1);
	// A name that exists, and one too long, are refused.
	MountPath(p, sizeof p, V, "/NEW.TXT");
	KCHECK(VFS_MkNod(p, 0) != 0);
	char longName[300];
	memset(longName, 'n', sizeof longName);
	longName[0] = '/';
	longName[sizeof longName - 1] = '\0';
	char longPath[400];
	MountPath(longPath, sizeof longPath, V, longName);
	KCHECK(VFS_MkNod(longPath, 0) != 0);

	// Read back through fresh opens.
	MountPath(p, sizeof p, V, "/APPEND.BIN");
	int fd = VFS_Open(p, VFS_OPEN_READ);
	size_t n = VFS_ReadAt(fd, 0, kBuf, Buf);
	bool same = n == kBuf;
	for (size_t i = 0; same && i < n; i++)
		same = Buf[i] == PatternByte(2, (Uint32)i);
	KCHECK(same);
	VFS_Close(fd);
	MountPath(p, sizeof p, V, "/newlink");
	fd = VFS_Open(p, VFS_OPEN_READ);
	KCHECK_EQ(VFS_Read(fd, 5000, Buf), 5000);
	VFS_Close(fd);
	TwoWriters(t, V);
	LogF("ktest: ext2 wrote %s\r\n", V.Name);
}

void ReadOnly(KTest &t, const Vol &V)
{
	char p[256];
	MountPath(p, sizeof p, V, "/one.bin");
	const int fd = VFS_Open(p, VFS_OPEN_WRITE);
	KCHECK(fd >= 0);
	KCHECK_EQ(VFS_WriteAt(fd, 0, 4, "abcd"), VFS_IO_ERROR);
	VFS_Close(fd);
	MountPath(p, sizeof p, V, "/NEW.TXT");
	KCHECK_EQ(VFS_Open(p, VFS_OPEN_WRITE | VFS_OPEN_CREATE), -1);
	MountPath(p, sizeof p, V, "/newdir");
	KCHECK(VFS_MkDir(p) != 0);
	LogF("ktest: ext2 read-only refused %s\r\n", V.Name);
}

} // namespace

KTEST_REGISTER(ext2_ata, true)
{
	ktfs::NeedsIdeAnd(t, "FS_Ext2");
	Uint8 *buf = (Uint8 *)malloc(kBuf);
	char mp[128];
	for (const Vol &v : kVols) {
		MountPath(mp, sizeof mp, v, "");
		VFS_MkDir(mp);
		KCHECK_EQ(VFS_Mount(v.Device, mp, v.Type, ""), 0);
	}
	// ext4's features are refused by name and by detection.
	VFS_MkDir("/Mount/ext4");
	KCHECK(VFS_Mount("/Devices/LVM/ata3/3", "/Mount/ext4", "ext2", "") != 0);
	KCHECK(VFS_Mount("/Devices/LVM/ata3/3", "/Mount/ext4", "", "") != 0);

	for (const Vol &v : kVols) {
		MountPath(mp, sizeof mp, v, "");
		Tree(t, "ext2", v.Name, mp, "", buf, 0);
		MountPath(mp, sizeof mp, v, "/big.bin");
		OddReads(t, "ext2", v.Name, mp, buf);
	}
	for (const Vol &v : kVols) {
		if (v.Writable)
			Writes(t, v, buf);
		else
			ReadOnly(t, v);
	}
	for (const Vol &v : kVols) {
		MountPath(mp, sizeof mp, v, "");
		KCHECK_EQ(VFS_Unmount(mp), 0);
	}
	LogF("ktest: ext2 unmounted\r\n");
	free(buf);
}

KTEST_REGISTER(bench_ext2, true)
{
	ktfs::NeedsIdeAnd(t, "FS_Ext2");
	VFS_MkDir("/Mount/bench");
	KCHECK_EQ(VFS_Mount("/Devices/LVM/ata2/0", "/Mount/bench", "ext2", ""), 0);
	const size_t chunk = 65536;
	Uint8 *buf = (Uint8 *)malloc(chunk);
	int fd = VFS_Open("/Mount/bench/BENCH.BIN", VFS_OPEN_READ);
	KCHECK(fd >= 0);
	LogF("ktest: ext2 bench read start\r\n");
	tTime start = now();
	Uint64 total = 0;
	for (;;) {
		const size_t n = VFS_Read(fd, chunk, buf);
		if (n == 0 || n == VFS_IO_ERROR)
			break;
		total += n;
	}
	tTime ms = now() - start;
	LogF("ktest: ext2 bench read end\r\n");
	VFS_Close(fd);
	KCHECK_EQ(total, 32u << 20);
	LogF("bench: ext2_seq_read_32mib_kib_per_s %lli\r\n",
	     ms > 0 ? (Sint64)(total / 1024) * 1000 / ms : -1);

	fd = VFS_Open("/Mount/bench/OUT.BIN", VFS_OPEN_WRITE | VFS_OPEN_CREATE);
	KCHECK(fd >= 0);
	Fill(buf, chunk, 9, 0);
	LogF("ktest: ext2 bench write start\r\n");
	start = now();
	total = 0;
	for (int i = 0; i < 256; i++) {
		const size_t n = VFS_Write(fd, chunk, buf);
		if (n != chunk)
			break;
		total += n;
	}
	VFS_Close(fd);
	ms = now() - start;
	LogF("ktest: ext2 bench write end\r\n");
	KCHECK_EQ(total, 16u << 20);
	LogF("bench: ext2_write_16mib_close_kib_per_s %lli\r\n",
	     ms > 0 ? (Sint64)(total / 1024) * 1000 / ms : -1);

	KCHECK_EQ(VFS_MkDir("/Mount/bench/creates"), 0);
	LogF("ktest: ext2 bench create start\r\n");
	start = now();
	int made = 0;
	for (int i = 0; i < 1000; i++) {
		char p[64];
		snprintf(p, sizeof p, "/Mount/bench/creates/file-%04i", i);
		made += VFS_MkNod(p, 0) == 0;
	}
	ms = now() - start;
	LogF("ktest: ext2 bench create end\r\n");
	KCHECK_EQ(made, 1000);
	LogF("bench: ext2_1000_creates_ms %lli\r\n", (Sint64)ms);
	free(buf);
	KCHECK_EQ(VFS_Unmount("/Mount/bench"), 0);
}

// ext2_hostile: ata1 holds a volume whose superblock says 0 inodes per
// group (refused) and one whose big.bin names a block past the volume in
// its single-indirect block and whose directory "d" has a record with a
// bad length. Each must give an error, never a fault or a hang.
KTEST_REGISTER(ext2_hostile, true)
{
	ktfs::NeedsIdeAnd(t, "FS_Ext2");
	VFS_MkDir("/Mount/badsb");
	KCHECK(VFS_Mount("/Devices/LVM/ata1/0", "/Mount/badsb", "ext2", "") != 0);
	KCHECK(VFS_Mount("/Devices/LVM/ata1/0", "/Mount/badsb", "", "") != 0);
	VFS_MkDir("/Mount/bad");
	KCHECK_EQ(VFS_Mount("/Devices/LVM/ata1/1", "/Mount/bad", "ext2", ""), 0);
	Uint8 *buf = (Uint8 *)malloc(kBuf);
	int fd = VFS_Open("/Mount/bad/big.bin", VFS_OPEN_READ | VFS_OPEN_WRITE);
	KCHECK(fd >= 0);
	// The direct blocks read; the indirect range stops at the bad entry.
	KCHECK_EQ(VFS_ReadAt(fd, 0, 12 * 1024, buf), 12 * 1024);
	KCHECK_EQ(VFS_ReadAt(fd, 12 * 1024 + 5 * 1024, 1024, buf), VFS_IO_ERROR);
	KCHECK_EQ(VFS_WriteAt(fd, 12 * 1024 + 5 * 1024, 1024, buf), VFS_IO_ERROR);
	VFS_Close(fd);
	fd = VFS_Open("/Mount/bad/d", VFS_OPEN_READ);
	KCHECK(fd >= 0);
	char name[256];
	int listed = 0;
	while (listed < 100 && VFS_ReadDir(fd, name) > 0)
		listed++;
	KCHECK(listed < 100);
	VFS_Close(fd);
	KCHECK_EQ(VFS_Open("/Mount/bad/d/y", VFS_OPEN_READ), -1);
	KCHECK(VFS_MkNod("/Mount/bad/d/new", 0) != 0);
	KCHECK_EQ(VFS_Unmount("/Mount/bad"), 0);
	LogF("ktest: ext2 hostile survived\r\n");
	free(buf);
}
