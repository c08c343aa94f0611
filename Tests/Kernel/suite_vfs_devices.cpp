/*
 * The byte-source devices and the information tree in the running kernel.
 * What the devices return and what Version/Kernel holds are printed
 * losslessly for the boot scenario, which compares them with host tools
 * (head -c N /dev/zero, tr) and with the banner the first log line showed.
 */
#include "ktest.h"
#include "ktest_vfsdev.h"
#include <fs_sysfs.h>
#include <sysfs_int.h>

extern "C" const char gsBuildInfo[];
extern "C" tDevFS_Driver *gDevFS_Drivers;

namespace {

using kdev::NodeOf;

constexpr Uint kRW = VFS_OPEN_READ | VFS_OPEN_WRITE;
constexpr size_t kGuard = 16;

// Reads of each length, dumped for the host comparison; the guard after
// the length must stay untouched.
constexpr size_t kReadLengths[] = {1, 7, 100, 4096, 4097, 65536};
alignas(16) Uint8 gaBuf[65536 + kGuard];

bool Listing(const char *Path, const char *const *Want, int Count)
{
	const int dir = VFS_Open(Path, VFS_OPEN_READ);
	if (dir < 0)
		return false;
	char name[256];
	bool ok = true;
	for (int i = 0; i < Count && ok; i++)
		ok = VFS_ReadDir(dir, name) == 1 && strcmp(name, Want[i]) == 0;
	ok = ok && VFS_ReadDir(dir, name) == 0;
	VFS_Close(dir);
	return ok;
}

bool Contains(const char *Path, const char *Name)
{
	const int dir = VFS_Open(Path, VFS_OPEN_READ);
	char name[256];
	bool found = false;
	while (dir >= 0 && !found && VFS_ReadDir(dir, name) == 1)
		found = strcmp(name, Name) == 0;
	if (dir >= 0)
		VFS_Close(dir);
	return found;
}

bool HasText(const char *Text, const char *Needle)
{
	const size_t n = strlen(Needle);
	for (; *Text; Text++) {
		if (strncmp(Text, Needle, n) == 0)
			return true;
	}
	return false;
}

// The whole file at Path into gaBuf; its length, or -1.
int ReadAll(const char *Path)
{
	const int fd = VFS_Open(Path, VFS_OPEN_READ);
	if (fd < 0)
		return -1;
	const size_t got = VFS_Read(fd, sizeof gaBuf - 1, gaBuf);
	VFS_Close(fd);
	if (got == (size_t)-1)
		return -1;
	gaBuf[got] = '\0';
	return (int)got;
}

} // namespace

KTEST_SUITE(vfs_coredevs)
{
	KCHECK(kdev::EnsureDevices());

	// Registered newest first, right after one another.
	const int dev = VFS_Open("/Devices", VFS_OPEN_READ);
	KCHECK(dev >= 0);
	char name[256];
	bool seen = false;
	while (!seen && VFS_ReadDir(dev, name) == 1)
		seen = strcmp(name, "frandom") == 0;
	KCHECK(seen);
	const char *const rest[] = {"one", "zero", "null"};
	for (const char *want : rest) {
		KCHECK_EQ(VFS_ReadDir(dev, name), 1);
		KCHECK(strcmp(name, want) == 0);
	}
	VFS_Close(dev);
	KCHECK(!Contains("/Devices", "grandom"));

	struct {
		const char *Path;
		const char *TypeName;
	} const devs[] = {
		{"/Devices/null", "CoreDevs-null"},
		{"/Devices/zero", "CoreDevs-zero"},
		{"/Devices/one", "CoreDevs-one"},
		{"/Devices/frandom", "CoreDevs-frandom"},
	};
	for (const auto &d : devs) {
		const int fd = VFS_Open(d.Path, kRW);
		KCHECK(fd >= 0);
		if (fd < 0)
			continue;
		tVFS_Node *node = NodeOf(fd);
		KCHECK(strcmp(node->Type->TypeName, d.TypeName) == 0);
		KCHECK_EQ(node->Size, ~0ull);
		KCHECK(node->Type->Flags & VFS_TYPE_STREAM);
		// Writes are taken whole and dropped; streams cannot seek.
		KCHECK_EQ(VFS_Write(fd, 100, gaBuf), 100);
		KCHECK_EQ(VFS_Seek(fd, 0, SEEK_SET), -1);
		KCHECK_EQ(VFS_Seek(fd, 0, SEEK_END), -1);

		// Always ready: a select returns at once, for reading and writing.
		fd_set rd, wr;
		FD_ZERO(&rd);
		FD_ZERO(&wr);
		const int idx = fd & ~VFS_KERNEL_FLAG;
		FD_SET(idx, &rd);
		FD_SET(idx, &wr);
		tTime timeout = 0;
		KCHECK_EQ(VFS_Select(idx + 1, &rd, &wr, nullptr, &timeout, 0, 1), 2);
		KCHECK(FD_ISSET(idx, &rd) && FD_ISSET(idx, &wr));
		tTime wait = 2000;
		const tTime start = now();
		KCHECK_EQ(VFS_SelectNode(node, VFS_WAIT_READABLE, &wait, "ktest"), 1);
		KCHECK(now() - start < 500);
		VFS_Close(fd);
	}

	// null: the end at once, nothing written into the buffer.
	const int null = VFS_Open("/Devices/null", VFS_OPEN_READ);
	memset(gaBuf, 0xA5, 64);
	KCHECK_EQ(VFS_Read(null, 64, gaBuf), 0);
	KCHECK_EQ(gaBuf[0], 0xA5);
	VFS_Close(null);

	// zero and one: exactly the length asked for, dumped for the host.
	const char *const sources[] = {"zero", "one"};
	for (const char *src : sources) {
		char path[32];
		snprintf(path, sizeof path, "/Devices/%s", src);
		const int fd = VFS_Open(path, VFS_OPEN_READ);
		KCHECK(fd >= 0);
		for (size_t len : kReadLengths) {
			memset(gaBuf, 0xA5, len + kGuard);
			KCHECK_EQ(VFS_Read(fd, len, gaBuf), len);
			bool guardKept = true;
			for (size_t i = 0; i < kGuard; i++)
				guardKept &= gaBuf[len + i] == 0xA5;
			KCHECK(guardKept);
			char prefix[32];
			snprintf(prefix, sizeof prefix, "dev %s %i", src, (int)len);
			kdev::DumpRuns(prefix, gaBuf, len);
		}
		// A stream's position moves with every read.
		KCHECK(VFS_Tell(fd) > 0);
		VFS_Close(fd);
	}

	// frandom: bytes of the shared generator, not one repeated value.
	const int rnd = VFS_Open("/Devices/frandom", VFS_OPEN_READ);
	memset(gaBuf, 0, 512);
	KCHECK_EQ(VFS_Read(rnd, 256, gaBuf), 256);
	KCHECK_EQ(VFS_Read(rnd, 256, gaBuf + 256), 256);
	int distinct = 0;
	bool seenByte[256] = {};
	for (int i = 0; i < 512; i++) {
		distinct += !seenByte[gaBuf[i]];
		seenByte[gaBuf[i]] = true;
	}
	KCHECK(distinct > 64);
	KCHECK(memcmp(gaBuf, gaBuf + 256, 256) != 0);
	VFS_Close(rnd);

	// A second registration of a core device is refused.
	tDevFS_Driver *nullDev = nullptr;
	for (tDevFS_Driver *d = gDevFS_Drivers; d; d = d->Next) {
		if (strcmp(d->Name, "null") == 0)
			nullDev = d;
	}
	KCHECK(nullDev != nullptr);
	KCHECK_EQ(DevFS_AddDevice(nullDev), -1);
}

KTEST_SUITE(vfs_sysfs)
{
	KCHECK(kdev::EnsureDevices());

	// The banner, whole, for the comparison with the first log line.
	const int len = ReadAll("/Devices/system/Version/Kernel");
	KCHECK_EQ(len, strlen(gsBuildInfo));
	KCHECK(len > 0 && memcmp(gaBuf, gsBuildInfo, (size_t)len) == 0);
	// In pieces of 60 bytes, each line well inside LogF's buffer.
	for (int off = 0; off < len; off += 60) {
		char hex[2 * 60 + 1];
		const int n = len - off < 60 ? len - off : 60;
		for (int i = 0; i < n; i++)
			snprintf(hex + 2 * i, 3, "%02x", gaBuf[off + i]);
		hex[2 * n] = '\0';
		LogF("ktest: banner %i %s\r\n", off, hex);
	}
	LogF("ktest: banner end\r\n");

	// Reading at and past the end; the file cannot be written.
	const int kfd = VFS_Open("/Devices/system/Version/Kernel", VFS_OPEN_READ);
	KCHECK_EQ(VFS_ReadAt(kfd, (Uint64)len, 10, gaBuf), 0);
	KCHECK_EQ(VFS_ReadAt(kfd, (Uint64)len + 1, 10, gaBuf), (size_t)-1);
	KCHECK_EQ(VFS_ReadAt(kfd, 7, 4, gaBuf), 4);
	KCHECK(memcmp(gaBuf, gsBuildInfo + 7, 4) == 0);
	VFS_Close(kfd);
	{
		// Read-only for everyone but the superuser.
		kdev::AsUser as(5, 5);
		const int ro = VFS_Open("/Devices/system/Version/Kernel", VFS_OPEN_READ);
		KCHECK(ro >= 0);
		VFS_Close(ro);
		errno = 0;
		KCHECK(VFS_Open("/Devices/system/Version/Kernel", VFS_OPEN_WRITE) < 0);
		KCHECK_EQ(errno, EACCES);
	}

	// The VFS registered its two files first, under one directory.
	KCHECK_EQ(giVFS_MountFileID, 2);
	KCHECK_EQ(giVFS_DriverFileID, 3);
	const char *const vfsFiles[] = {"Drivers", "Mounts"};
	KCHECK(Listing("/Devices/system/VFS", vfsFiles, 2));
	KCHECK(Contains("/Devices/system", "Version"));
	KCHECK(ReadAll("/Devices/system/VFS/Mounts") > 0);
	KCHECK(HasText((const char *)gaBuf, "devfs"));

	// A new driver rewrites the drivers file: newest first, one a line.
	static tVFS_Driver testfs = {.Name = "ktestfs-dev"};
	KCHECK_EQ(VFS_AddDriver(&testfs), 0);
	const int dlen = ReadAll("/Devices/system/VFS/Drivers");
	KCHECK(dlen > 0);
	KCHECK(strncmp((char *)gaBuf, "ktestfs-dev\n", 12) == 0);
	KCHECK(dlen >= 13 && strcmp((char *)gaBuf + dlen - 13, "rootfs\ndevfs\n") == 0);

	// ---- Registering, updating and removing files ---------------------------------------
	static const char dataA[] = "alpha", dataB[] = "bravo!", dataC[] = "charlie";
	const int ida = SysFS_RegisterFile("KTest/a", dataA, 5);
	const int idb = SysFS_RegisterFile("KTest/b", dataB, 6);
	KCHECK(ida >= 4);
	KCHECK_EQ(idb, ida + 1);
	KCHECK_EQ(SysFS_RegisterFile("KTest/a", dataC, 7), 0); // taken
	KCHECK_EQ(SysFS_RegisterFile("KTest/a/x", dataC, 7), 0); // a file is no directory
	KCHECK_EQ(SysFS_RegisterFile("KTest//x", dataC, 7), -1);
	KCHECK_EQ(SysFS_RegisterFile("KTest/", dataC, 7), -1);
	const int idd = SysFS_RegisterFile("KTest/deep/er/c", dataC, 7);
	KCHECK_EQ(idd, idb + 1);
	// Files go to the front, directories to the back.
	const char *const ktest[] = {"b", "a", "deep"};
	KCHECK(Listing("/Devices/system/KTest", ktest, 3));
	KCHECK_EQ(ReadAll("/Devices/system/KTest/deep/er/c"), 7);
	KCHECK(strcmp((char *)gaBuf, "charlie") == 0);

	// An open handle sees an update.
	const int fa = VFS_Open("/Devices/system/KTest/a", VFS_OPEN_READ);
	KCHECK(fa >= 0);
	KCHECK_EQ(SysFS_UpdateFile(ida, dataC, 7), 1);
	KCHECK_EQ(SysFS_UpdateFile(idd + 100, dataC, 7), 0);
	KCHECK_EQ(VFS_ReadAt(fa, 0, 64, gaBuf), 7);
	KCHECK(memcmp(gaBuf, "charlie", 7) == 0);

	// Removed while open: the handle reads no data, the entry lives until
	// the last close.
	tVFS_Node *na = NodeOf(fa);
	tSysFS_Ent *entA = (tSysFS_Ent *)(Uint)na->ImplInt;
	KCHECK(&entA->Node == na);
	KCHECK_EQ(SysFS_RemoveFile(ida), 1);
	KCHECK_EQ(VFS_ReadAt(fa, 0, 64, gaBuf), (size_t)-1);
	KCHECK(ksy::HeapBlockUsed(entA));
	VFS_Close(fa);
	KCHECK(!ksy::HeapBlockUsed(entA));
	KCHECK_EQ(SysFS_RemoveFile(ida), 0); // gone already

	// Emptied directories go, upwards.
	KCHECK_EQ(SysFS_RemoveFile(idd), 1);
	const char *const onlyB[] = {"b"};
	KCHECK(Listing("/Devices/system/KTest", onlyB, 1));
	KCHECK_EQ(SysFS_RemoveFile(idb), 1);
	KCHECK(!Contains("/Devices/system", "KTest"));
	KCHECK(Contains("/Devices/system", "Version"));
	KCHECK(VFS_Open("/Devices/system/KTest", VFS_OPEN_READ) < 0);
}
