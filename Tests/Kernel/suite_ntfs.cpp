/*
 * NTFS volumes on IDE disks, through the whole stack: mount (by name and
 * by detection), list, read, refused writes, unmount.
 *
 * ntfs_ata: the harness (Tests/Boot/scenarios_ntfs.py) attaches two MBR
 * disks holding volumes made by mkntfs at five cluster sizes and filled
 * through ntfs-3g. The suite prints every entry in listing order, with a
 * CRC-32 of each file or the fact that its read failed; the harness holds
 * the lines against ntfsls and ntfscat.
 *
 * ntfs_hostile: a volume whose INDX blocks were patched by the harness
 * (sub-nodes naming their own block, entries of 81 bytes) is walked to
 * the end; a volume with a bad boot sector mounts neither by name nor by
 * detection.
 *
 * bench_ntfs: a sequential read of a 32 MiB file and 1000 lookups in a
 * directory of 5000 names.
 */
#include <kovra.h>
#include <modules.h>
#include <vfs.h>
#include <vfs_ext.h>
#include <vfs_int.h>

#include "ktest.h"
#include "ktest_fs.h"

namespace
{

using ktfs::Info;
using ktfs::kBuf;

// "ktest: ntfs entry <vol> <path> <size|DIR>" in listing order, then
// "ktest: ntfs crc <vol> <path> <crc>" or "ktest: ntfs readfail <vol> <path>".
void Tree(KTest &t, const char *Vol, const char *Mount, Uint8 *Buf)
{
	ktfs::Walk(t, Mount, "", VFS_OPEN_READ, 8, [&](int fd, const char *rel) {
		if (fd < 0) {
			LogF("ktest: ntfs unopenable %s %s\r\n", Vol, rel);
			return false;
		}
		tFInfo fi;
		KCHECK(Info(fd, &fi));
		if (fi.flags & VFS_FFLAG_DIRECTORY) {
			LogF("ktest: ntfs entry %s %s DIR\r\n", Vol, rel);
			return true;
		}
		LogF("ktest: ntfs entry %s %s %lli\r\n", Vol, rel, fi.size);
		Uint32 crc = 0;
		Uint64 total = 0;
		if (!ktfs::CrcToEnd(fd, Buf, kBuf - 7, &crc, &total)) {
			LogF("ktest: ntfs readfail %s %s\r\n", Vol, rel);
		} else {
			KCHECK_EQ(total, fi.size);
			LogF("ktest: ntfs crc %s %s %08x\r\n", Vol, rel, crc);
		}
		return false;
	});
}

} // namespace

KTEST_REGISTER(ntfs_ata, true)
{
	ktfs::NeedsIdeAnd(t, "FS_NTFS");
	Uint8 *buf = (Uint8 *)malloc(kBuf);
	struct {
		const char *Vol, *Device, *Mount, *Type;
	} vols[] = {
	    {"c512", "/Devices/LVM/ata0/0", "/Mount/c512", "ntfs"},
	    {"c1024", "/Devices/LVM/ata0/1", "/Mount/c1024", ""},
	    {"c4096", "/Devices/LVM/ata0/2", "/Mount/c4096", "ntfs"},
	    {"c65536", "/Devices/LVM/ata1/0", "/Mount/c65536", ""},
	    {"c131072", "/Devices/LVM/ata1/1", "/Mount/c131072", "ntfs"},
	};
	for (const auto &v : vols) {
		VFS_MkDir(v.Mount);
		KCHECK_EQ(VFS_Mount(v.Device, v.Mount, v.Type, ""), 0);
	}
	for (const auto &v : vols)
		Tree(t, v.Vol, v.Mount, buf);

	// Nothing is written, nothing is made.
	const int wfd = VFS_Open("/Mount/c4096/hello.txt", VFS_OPEN_WRITE);
	if (wfd >= 0) {
		KCHECK(VFS_Write(wfd, 5, "xxxxx") != 5);
		VFS_Close(wfd);
	}
	KCHECK(VFS_MkNod("/Mount/c4096/new.txt", 0) != 0);
	KCHECK_EQ(VFS_Open("/Mount/c4096/new.txt", VFS_OPEN_READ), -1);
	LogF("ktest: ntfs read-only refused\r\n");
	// Lookups ignore case, through the volume's own up-case table.
	const int fd = VFS_Open("/Mount/c4096/MANY/ÉNAME 7.TXT", VFS_OPEN_READ);
	KCHECK(fd >= 0);
	if (fd >= 0)
		VFS_Close(fd);

	for (const auto &v : vols)
		KCHECK_EQ(VFS_Unmount(v.Mount), 0);
	LogF("ktest: ntfs unmounted\r\n");
	free(buf);
}

namespace
{

struct WalkCount {
	int Listed, Opened, Read, Failed;
};

// Lists, opens and reads whatever a damaged volume still gives.
void Walk(const char *Path, Uint8 *Buf, int Depth, WalkCount &C)
{
	const int dir = VFS_Open(Path, VFS_OPEN_READ);
	if (dir < 0)
		return;
	char name[256];
	while (VFS_ReadDir(dir, name) > 0) {
		C.Listed++;
		char full[600];
		snprintf(full, sizeof full, "%s/%s", Path, name);
		const int fd = VFS_Open(full, VFS_OPEN_READ);
		if (fd < 0) {
			C.Failed++;
			continue;
		}
		C.Opened++;
		tFInfo fi;
		if (Info(fd, &fi) && (fi.flags & VFS_FFLAG_DIRECTORY)) {
			VFS_Close(fd);
			if (Depth < 8)
				Walk(full, Buf, Depth + 1, C);
			continue;
		}
		for (;;) {
			const size_t n = VFS_Read(fd, kBuf, Buf);
			if (n == VFS_IO_ERROR)
				C.Failed++;
			if (n == 0 || n == VFS_IO_ERROR)
				break;
			C.Read++;
		}
		VFS_Close(fd);
	}
	VFS_Close(dir);
}

} // namespace

KTEST_REGISTER(ntfs_hostile, true)
{
	ktfs::NeedsIdeAnd(t, "FS_NTFS");
	Uint8 *buf = (Uint8 *)malloc(kBuf);
	VFS_MkDir("/Mount/hostile");
	KCHECK_EQ(VFS_Mount("/Devices/LVM/ata0/ROOT", "/Mount/hostile", "ntfs", ""), 0);
	WalkCount c = {};
	Walk("/Mount/hostile", buf, 0, c);
	// Lookups that descend into the damaged blocks (the first sorts first).
	static const char *const kDeep[] = {"/Mount/hostile/many/\x01", "/Mount/hostile/many/aname 1.txt",
	                                    "/Mount/hostile/many/zname 32.txt",
	                                    "/Mount/hostile/deleted/entry number 100"};
	for (const char *path : kDeep) {
		const int fd = VFS_Open(path, VFS_OPEN_READ);
		if (fd >= 0)
			VFS_Close(fd);
		else
			c.Failed++;
	}
	LogF("ktest: ntfs hostile listed %i opened %i read %i failed %i\r\n", c.Listed, c.Opened, c.Read,
	     c.Failed);
	KCHECK(c.Listed > 0);
	KCHECK_EQ(VFS_Unmount("/Mount/hostile"), 0);
	VFS_MkDir("/Mount/badboot");
	KCHECK(VFS_Mount("/Devices/LVM/ata1/ROOT", "/Mount/badboot", "ntfs", "") != 0);
	KCHECK(VFS_Mount("/Devices/LVM/ata1/ROOT", "/Mount/badboot", "", "") != 0);
	LogF("ktest: ntfs hostile done\r\n");
	free(buf);
}

KTEST_REGISTER(bench_ntfs, true)
{
	ktfs::NeedsIdeAnd(t, "FS_NTFS");
	VFS_MkDir("/Mount/bench");
	KCHECK_EQ(VFS_Mount("/Devices/LVM/ata0/ROOT", "/Mount/bench", "ntfs", ""), 0);
	const int fd = VFS_Open("/Mount/bench/bench.bin", VFS_OPEN_READ);
	KCHECK(fd >= 0);
	Uint8 *buf = (Uint8 *)malloc(kBuf);
	LogF("ktest: ntfs bench start\r\n");
	tTime start = now();
	Uint64 total = 0;
	for (;;) {
		const size_t n = VFS_Read(fd, kBuf, buf);
		if (n == 0 || n == VFS_IO_ERROR)
			break;
		total += n;
	}
	tTime ms = now() - start;
	LogF("ktest: ntfs bench end\r\n");
	KCHECK_EQ(total, 32u << 20);
	LogF("bench: ntfs_seq_read_32mib_kib_per_s %lli\r\n",
	     ms > 0 ? (Sint64)(total / 1024) * 1000 / ms : -1);
	VFS_Close(fd);

	// Names spread over the directory (2003 is prime to 5000).
	start = now();
	int found = 0;
	for (int i = 0; i < 1000; i++) {
		char path[80];
		snprintf(path, sizeof path, "/Mount/bench/dir/file %i", (i * 2003) % 5000);
		const int f = VFS_Open(path, VFS_OPEN_READ);
		if (f >= 0) {
			found++;
			VFS_Close(f);
		}
	}
	ms = now() - start;
	KCHECK_EQ(found, 1000);
	LogF("bench: ntfs_1000_lookups_in_5000_ms %lli\r\n", (Sint64)ms);
	free(buf);
	KCHECK_EQ(VFS_Unmount("/Mount/bench"), 0);
}
