/*
 * FAT volumes on IDE disks, through the whole stack: mount (by name and by
 * detection), list, read and write through the VFS, unmount.
 *
 * fat_ata: the harness (Tests/Boot/scenarios_fat.py) attaches a whole-disk
 * FAT12 image as ata0 and an MBR disk as ata2 with a FAT16, a FAT32 and a
 * partition of random bytes, all made and filled by mkfs.fat and mtools.
 * The suite prints every entry with its size and time, a CRC-32 of every
 * file and of reads at odd offsets, and then writes; the harness holds the
 * lines against mtools and the original files, and runs fsck.fat and
 * mtools on the images after qemu exits.
 *
 * bench_fat: a sequential read of the 32 MiB file on the FAT16 volume.
 */
#include <kovra.h>
#include <modules.h>
#include <vfs.h>
#include <vfs_int.h>

#include "ktest.h"
#include "ktest_fs.h"

namespace
{

using namespace ktfs;

} // namespace

KTEST_REGISTER(fat_ata, true)
{
	ktfs::NeedsIdeAnd(t, "VFAT");
	Uint8 *buf = (Uint8 *)malloc(kBuf);
	struct {
		const char *Vol, *Device, *Mount, *Type;
	} vols[] = {
	    {"f12ro", "/Devices/LVM/ata0/ROOT", "/Mount/f12ro", "fat"},
	    {"f12", "/Devices/LVM/ata2/0", "/Mount/f12", ""},
	    {"f16", "/Devices/LVM/ata2/1", "/Mount/f16", "fat"},
	    {"f32", "/Devices/LVM/ata2/2", "/Mount/f32", ""},
	};
	for (const auto &v : vols) {
		VFS_MkDir(v.Mount);
		KCHECK_EQ(VFS_Mount(v.Device, v.Mount, v.Type, ""), 0);
	}
	// Random bytes are no FAT volume, by name or by detection.
	VFS_MkDir("/Mount/junk");
	KCHECK(VFS_Mount("/Devices/LVM/ata2/3", "/Mount/junk", "fat", "") != 0);
	KCHECK(VFS_Mount("/Devices/LVM/ata2/3", "/Mount/junk", "", "") != 0);

	for (const auto &v : vols)
		Tree(t, "fat", v.Vol, v.Mount, "", buf, 0);
	OddReads(t, "fat", "f12ro", "/Mount/f12ro/BIG.BIN", buf);
	OddReads(t, "fat", "f16", "/Mount/f16/sub/Deeper Dir/nested long name.bin", buf);
	OddReads(t, "fat", "f32", "/Mount/f32/BIG.BIN", buf);

	// FAT12 grows: a new file, an extended one, a file other tools left
	// empty (first cluster 0), a new directory with a file, a removal.
	WritePattern(t, "fat", "/Mount/f12/NEW.TXT", true, 0, 5000, 1, buf);
	WritePattern(t, "fat", "/Mount/f12/GROW.BIN", false, 2048, 7000, 2, buf);
	WritePattern(t, "fat", "/Mount/f12/EMPTY", false, 0, 1500, 3, buf);
	KCHECK_EQ(VFS_MkDir("/Mount/f12/NEWDIR"), 0);
	WritePattern(t, "fat", "/Mount/f12/NEWDIR/IN.BIN", true, 0, 3333, 4, buf);
	int dfd;
	tVFS_Node *root = DirNode("/Mount/f12", &dfd);
	KCHECK(root != nullptr);
	if (root)
		KCHECK_EQ(root->Type->Unlink(root, "DEL.TXT"), 0);
	VFS_Close(dfd);
	// A whole disk cannot be written through its ROOT node: every change
	// on it fails, and says so.
	{
		const int ro = VFS_Open("/Mount/f12ro/one.bin", VFS_OPEN_WRITE);
		KCHECK(ro >= 0);
		KCHECK_EQ(VFS_WriteAt(ro, 0, 4, "abcd"), VFS_IO_ERROR);
		VFS_Close(ro);
		KCHECK_EQ(VFS_Open("/Mount/f12ro/NEW.TXT", VFS_OPEN_WRITE | VFS_OPEN_CREATE), -1);
		tVFS_Node *rodir = DirNode("/Mount/f12ro", &dfd);
		KCHECK(rodir && rodir->Type->Unlink(rodir, "s511.dat") == EIO);
		VFS_Close(dfd);
		LogF("ktest: fat read-only refused\r\n");
	}
	// FAT16 and FAT32 are rewritten in place.
	WritePattern(t, "fat", "/Mount/f16/DATA.BIN", false, 100, 2000, 5, buf);
	WritePattern(t, "fat", "/Mount/f32/DATA.BIN", false, 4095, 3000, 6, buf);

	// Read back through a fresh open.
	const int fd = VFS_Open("/Mount/f12/NEWDIR/IN.BIN", VFS_OPEN_READ);
	KCHECK_EQ(VFS_Read(fd, kBuf, buf), 3333);
	bool same = true;
	for (int i = 0; i < 3333; i++)
		same = same && buf[i] == PatternByte(4, (Uint32)i);
	KCHECK(same);
	VFS_Close(fd);

	for (const auto &v : vols)
		KCHECK_EQ(VFS_Unmount(v.Mount), 0);
	LogF("ktest: fat unmounted\r\n");
	free(buf);
}

KTEST_REGISTER(bench_fat, true)
{
	ktfs::NeedsIdeAnd(t, "VFAT");
	VFS_MkDir("/Mount/bench");
	KCHECK_EQ(VFS_Mount("/Devices/LVM/ata2/0", "/Mount/bench", "fat", ""), 0);
	const int fd = VFS_Open("/Mount/bench/BENCH.BIN", VFS_OPEN_READ);
	KCHECK(fd >= 0);
	const size_t chunk = 65536;
	Uint8 *buf = (Uint8 *)malloc(chunk);
	LogF("ktest: fat bench start\r\n");
	const tTime start = now();
	Uint64 total = 0;
	for (;;) {
		const size_t n = VFS_Read(fd, chunk, buf);
		if (n == 0 || n == VFS_IO_ERROR)
			break;
		total += n;
	}
	const tTime ms = now() - start;
	LogF("ktest: fat bench end\r\n");
	KCHECK_EQ(total, 32u << 20);
	// Emulated time; the harness adds the wall-clock figure.
	LogF("bench: fat_seq_read_32mib_kib_per_s %lli\r\n",
	     ms > 0 ? (Sint64)(total / 1024) * 1000 / ms : -1);
	free(buf);
	VFS_Close(fd);
	KCHECK_EQ(VFS_Unmount("/Mount/bench"), 0);
}
