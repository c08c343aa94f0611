/*
 * The floppy driver against qemu's floppy controller. The harness makes
 * the images (mkfs.fat and mcopy, or tagged raw bytes) and holds what the
 * suites print against them: a CRC-32 of every read, every file of the
 * FAT volume, and the READ DATA commands in qemu's controller trace (one
 * per distinct track: the cache serves the rest).
 *
 *   fdd         drive 0 with a 1.44 MB FAT12 image
 *   fdd_drive1  drive 1 alone
 *   fdd_bad     a drive that cannot be read (no medium, a 720 KB medium,
 *               the controller on another line or DMA channel): reads fail
 *               within seconds and never deliver bytes unlike the image
 *   fdd_none    no usable drive: the module is not needed
 */
#include "ktest.h"
#include "ktest_crc.h"
#include "ktest_fs.h"
#include "ktest_vfsdev.h"

#include "Storage/FDDv2/fdd.h"
#include <api_drv_common.h>
#include <modules.h>
#include <vfs.h>

namespace
{

bool StartDriver()
{
	return Module_EnsureLoaded("x86_ISADMA") == 0 && Module_EnsureLoaded("Storage_FDDv2") == 0;
}

// Reads through the drive file and prints what the harness checks.
void ReadAt(KTest &t, int Drive, Uint64 Off, size_t Len, size_t Want, Uint8 *Buf)
{
	char path[32];
	snprintf(path, sizeof path, "/Devices/fdd/%i", Drive);
	const int fd = VFS_Open(path, VFS_OPEN_READ);
	KCHECK(fd >= 0);
	if (fd < 0)
		return;
	size_t got = VFS_ReadAt(fd, Off, Len, Buf);
	KCHECK_EQ(got, Want);
	if (got > Len)
		got = 0;
	LogF("ktest: fdd read %i %llx %u %08x\r\n", Drive, Off, (Uint)got, kcrc::Crc32(0, Buf, got));
	VFS_Close(fd);
}

// Every file under Dir: "ktest: fdd file <path> <size> <crc>".
void Tree(KTest &t, const char *Dir, Uint8 *Buf)
{
	ktfs::Walk(t, Dir, "", VFS_OPEN_READ, 4, [&](int fd, const char *rel) {
		if (fd < 0)
			return false;
		tVFS_Node *node = kdev::NodeOf(fd);
		if (node && (node->Flags & VFS_NODE_DIRECTORY))
			return true;
		Uint32 crc = 0;
		Uint64 total = 0;
		ktfs::CrcToEnd(fd, Buf, 7001, &crc, &total);
		LogF("ktest: fdd file %s %llu %08x\r\n", rel, total, crc);
		return false;
	});
}

void ListDrives()
{
	const int root = VFS_Open("/Devices/fdd", VFS_OPEN_READ);
	char name[256];
	while (root >= 0 && VFS_ReadDir(root, name) > 0)
		LogF("ktest: fdd lists %s\r\n", name);
	if (root >= 0)
		VFS_Close(root);
}

} // namespace

KTEST_REGISTER(fdd, true)
{
	KCHECK(StartDriver());
	ListDrives();
	Uint8 *buf = (Uint8 *)malloc(3 * 9216 + 16);
	KCHECK(buf != nullptr);
	if (!buf)
		return;

	const struct {
		Uint64 Off;
		size_t Len, Want;
	} reads[] = {
	    {0, 512, 512},           {9210, 10, 10},    {9216, 9216, 9216},
	    {1, 3 * 9216, 3 * 9216}, {0, 10, 10},       {77 * 9216 + 5, 9216, 9216},
	    {1474500, 100, 60},      {1474560, 100, 0}, {1474559, 1, 1},
	    {2000000, 10, 0},
	};
	for (const auto &r : reads)
		ReadAt(t, 0, r.Off, r.Len, r.Want, buf);

	// The root answers the device ioctls; the drive files are the
	// superuser's and cannot be written.
	const int root = VFS_Open("/Devices/fdd", VFS_OPEN_READ);
	KCHECK(root >= 0);
	if (root >= 0) {
		char ident[32] = {};
		KCHECK_EQ(VFS_IOCtl(root, DRV_IOCTL_TYPE, nullptr), DRV_TYPE_DISK);
		KCHECK_EQ(VFS_IOCtl(root, DRV_IOCTL_IDENT, ident), 1);
		KCHECK(strcmp(ident, "FDDv2") == 0);
		KCHECK_EQ(VFS_IOCtl(root, DRV_IOCTL_VERSION, nullptr), 0x10A);
		KCHECK_EQ(VFS_IOCtl(root, DRV_IOCTL_LOOKUP, (void *)"get_block_size"), 4);
		KCHECK_EQ(VFS_IOCtl(root, DRV_IOCTL_LOOKUP, (void *)"nothing"), (Uint64)-1);
		KCHECK_EQ(VFS_IOCtl(root, 4, nullptr), 512);
		KCHECK_EQ(VFS_IOCtl(root, 5, nullptr), (Uint64)-1);
		VFS_Close(root);
	}
	tVFS_Node *rootNode = nullptr;
	{
		const int fd = VFS_Open("/Devices/fdd", VFS_OPEN_READ);
		rootNode = fd >= 0 ? kdev::NodeOf(fd) : nullptr;
		char name[256];
		KCHECK(rootNode != nullptr);
		if (rootNode) {
			KCHECK_EQ(FDD_ReadDir(rootNode, -1, name), (Uint64)-EINVAL);
			KCHECK_EQ(FDD_ReadDir(rootNode, -100000, name), (Uint64)-EINVAL);
			KCHECK_EQ(FDD_ReadDir(rootNode, 8, name), (Uint64)-ENOENT);
			KCHECK_EQ(FDD_ReadDir(rootNode, 1, name), 1); // no drive 1
			const char *bad[] = {"1", "8", "9", "00", "0x", "/", ":", ""};
			for (const char *n : bad)
				KCHECK(FDD_FindDir(rootNode, n, 0) == nullptr);
		}
		if (fd >= 0)
			VFS_Close(fd);
	}
	{
		const int fd = VFS_Open("/Devices/fdd/0", VFS_OPEN_READ | VFS_OPEN_WRITE);
		if (fd >= 0) {
			KCHECK(VFS_WriteAt(fd, 0, 4, "data") != 4);
			VFS_Close(fd);
		}
	}
	{
		kdev::AsUser u(1, 1);
		KCHECK(VFS_Open("/Devices/fdd/0", VFS_OPEN_READ) < 0);
		const int r = VFS_Open("/Devices/fdd", VFS_OPEN_READ);
		KCHECK(r >= 0);
		if (r >= 0)
			VFS_Close(r);
	}

	// FAT on the drive file.
	KCHECK_EQ(Module_EnsureLoaded("VFAT"), 0);
	VFS_MkDir("/Mount/fd");
	KCHECK_EQ(VFS_Mount("/Devices/fdd/0", "/Mount/fd", "fat", ""), 0);
	Tree(t, "/Mount/fd", buf);
	const int w = VFS_Open("/Mount/fd/NEW.TXT", VFS_OPEN_WRITE | VFS_OPEN_CREATE);
	if (w >= 0) {
		KCHECK(VFS_Write(w, 4, "data") != 4);
		VFS_Close(w);
	}
	KCHECK_EQ(VFS_Unmount("/Mount/fd"), 0);
	free(buf);
}

KTEST_REGISTER(fdd_drive1, true)
{
	KCHECK(StartDriver());
	ListDrives();
	Uint8 *buf = (Uint8 *)malloc(2 * 9216);
	KCHECK(buf != nullptr);
	if (!buf)
		return;
	ReadAt(t, 1, 0, 9216, 9216, buf);
	ReadAt(t, 1, 159 * 9216 + 100, 9216, 9116, buf);
	KCHECK(VFS_Open("/Devices/fdd/0", VFS_OPEN_READ) < 0);
	free(buf);
}

KTEST_REGISTER(fdd_bad, true)
{
	const int loaded = Module_EnsureLoaded("x86_ISADMA") == 0 ? Module_EnsureLoaded("Storage_FDDv2") : -1;
	LogF("ktest: fdd module %i\r\n", loaded);
	KCHECK_EQ(loaded, 0);
	Uint8 *buf = (Uint8 *)malloc(9216);
	KCHECK(buf != nullptr);
	if (!buf)
		return;
	const Uint64 offs[] = {0, 9216 * 40 + 512};
	for (Uint64 off : offs) {
		const int fd = VFS_Open("/Devices/fdd/0", VFS_OPEN_READ);
		KCHECK(fd >= 0);
		if (fd < 0)
			break;
		memset(buf, 0xEE, 9216);
		const tTime start = now();
		const size_t got = VFS_ReadAt(fd, off, 1024, buf);
		const tTime took = now() - start;
		const Uint n = got > 1024 ? 0 : (Uint)got;
		LogF("ktest: fdd bad read %llx %i in %lli ms %08x\r\n", off,
		     got == VFS_IO_ERROR ? -1 : (int)got, took, kcrc::Crc32(0, buf, n));
		KCHECK(got == VFS_IO_ERROR);
		KCHECK(took < 15000);
		VFS_Close(fd);
	}
	free(buf);
}

KTEST_REGISTER(fdd_none, true)
{
	KCHECK_EQ(Module_EnsureLoaded("x86_ISADMA"), 0);
	const int r = Modules_InitialiseBuiltin("Storage_FDDv2");
	LogF("ktest: fdd module %i\r\n", r);
	KCHECK_EQ(r, MODULE_ERR_NOTNEEDED);
	KCHECK(VFS_Open("/Devices/fdd", VFS_OPEN_READ) < 0);
}

// The whole disk cold (every track read from the drive) and again from
// the cache.
KTEST_REGISTER(bench_fdd, true)
{
	KCHECK(StartDriver());
	const int fd = VFS_Open("/Devices/fdd/0", VFS_OPEN_READ);
	Uint8 *buf = (Uint8 *)malloc(9216);
	KCHECK(fd >= 0 && buf);
	if (fd >= 0 && buf) {
		for (int pass = 0; pass < 2; pass++) {
			const tTime start = now();
			bool ok = true;
			for (Uint64 off = 0; off < 1474560; off += 9216)
				ok &= VFS_ReadAt(fd, off, 9216, buf) == 9216;
			KCHECK(ok);
			LogF("bench: fdd.read_ms_%s %lli\r\n", pass ? "cached" : "cold", now() - start);
		}
	}
	if (fd >= 0)
		VFS_Close(fd);
	free(buf);
}
