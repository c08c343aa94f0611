/*
 * Memory files in the running kernel. The boot scenario passes a file with
 * qemu -initrd; this suite reads it back through its "$base:length" path
 * and prints every byte, and the harness compares them with the file it
 * handed to qemu. Also: the path format, paths that must not resolve,
 * clipping, writes, the superuser-only gate on opening and on every use of
 * a handle, and a range that stops being mapped.
 */
#include "ktest.h"
#include <mboot.h>
#include <mm_virt.h>
#include <threads_int.h>
#include <vfs.h>
#include <vfs_int.h>

namespace {

// The process of the running thread acts as another user for a scope.
class [[nodiscard]] AsUser {
  public:
	explicit AsUser(tUID Uid) : m_Proc(Proc_GetCurThread()->Process), m_Uid(m_Proc->UID) { m_Proc->UID = Uid; }
	~AsUser() { m_Proc->UID = m_Uid; }
	AsUser(const AsUser &) = delete;
	AsUser &operator=(const AsUser &) = delete;

  private:
	tProcess *m_Proc;
	tUID m_Uid;
};

void PrintHex(const char *Tag, const Uint8 *Data, size_t Length)
{
	char line[2 * 64 + 1];
	for (size_t off = 0; off < Length; off += 64) {
		const size_t n = Length - off < 64 ? Length - off : 64;
		for (size_t i = 0; i < n; i++)
			snprintf(line + 2 * i, 3, "%02x", Data[off + i]);
		LogF("ktest: %s %s\r\n", Tag, line);
	}
}

Uint8 gBuffer[64];

} // namespace

KTEST_SUITE(vfs_memfile)
{
	// ---- The path format ----------------------------------------------------------------
	char path[VFS_MEMPATH_SIZE];
	VFS_GetMemPath(path, (void *)0xC0100000, 0x1000);
	KCHECK(strcmp(path, "$C0100000:00001000") == 0);
	VFS_GetMemPath(path, (void *)0xFE00ABCD, 0x12EF);
	KCHECK(strcmp(path, "$FE00ABCD:000012EF") == 0);

	// ---- The boot module, byte for byte -----------------------------------------------------
	KCHECK(giArch_NumBootModules >= 1);
	if (giArch_NumBootModules < 1)
		return;
	const tBootModule &mod = gaArch_BootModules[0];
	KCHECK(mod.Size > 0x1000);
	VFS_GetMemPath(path, mod.Base, mod.Size);
	int fd = VFS_Open(path, VFS_OPEN_READ);
	KCHECK(fd >= 0);
	if (fd < 0)
		return;
	alignas(8) Uint8 raw[sizeof(tFInfo) + 2 * sizeof(tVFS_ACL)];
	tFInfo *fi = (tFInfo *)raw;
	KCHECK_EQ(VFS_FInfo(fd, fi, 2), 1);
	KCHECK_EQ(fi->mount, 0);
	KCHECK_EQ(fi->size, mod.Size);
	KCHECK_EQ(fi->inode, (tVAddr)mod.Base);
	KCHECK_EQ(fi->numacls, 1);
	// Only user 0 is named: not "everyone".
	KCHECK(fi->acls[0].Ent.ID == 0 && fi->acls[0].Ent.Group == 0);

	static Uint8 copy[0x10000];
	KCHECK(mod.Size <= sizeof copy);
	size_t got = 0;
	while (got < mod.Size && got < sizeof copy) {
		const size_t n = VFS_Read(fd, 1000, copy + got);
		if (n == 0 || n == (size_t)-1)
			break;
		got += n;
	}
	KCHECK_EQ(got, mod.Size);
	KCHECK_EQ(VFS_Read(fd, 1000, gBuffer), 0);
	PrintHex("memfile-data", copy, got);
	VFS_Close(fd);

	// The first page alone: a read at 4000 of 200 bytes gets the last 96.
	VFS_GetMemPath(path, mod.Base, 0x1000);
	fd = VFS_Open(path, VFS_OPEN_READ);
	KCHECK(fd >= 0);
	Uint8 tail[200];
	KCHECK_EQ(VFS_ReadAt(fd, 4000, 200, tail), 96);
	PrintHex("memfile-tail", tail, 96);
	KCHECK_EQ(VFS_ReadAt(fd, 4096, 1, tail), 0);
	KCHECK_EQ(VFS_ReadAt(fd, 5000, 1, tail), 0);

	// ---- Handles and opens are for user 0 only ----------------------------------------------
	{
		AsUser other(5);
		errno = 0;
		KCHECK_EQ(VFS_Read(fd, 1, tail), (size_t)-1);
		KCHECK_EQ(errno, EACCES);
		KCHECK(VFS_MemFile_Create(path) == nullptr);
		KCHECK(VFS_Open(path, VFS_OPEN_READ) < 0);
	}
	KCHECK_EQ(VFS_ReadAt(fd, 0, 1, tail), 1);
	VFS_Close(fd);

	// ---- Paths that name no usable range ----------------------------------------------------------
	tVAddr unmapped = 0;
	for (tVAddr a = MM_MODULE_MAX - 0x1000; a >= MM_MODULE_MIN; a -= 0x1000) {
		if (!MM_GetPhysAddr((void *)a)) {
			unmapped = a;
			break;
		}
	}
	KCHECK(unmapped != 0);
	char unmappedPath[VFS_MEMPATH_SIZE];
	VFS_GetMemPath(unmappedPath, (void *)unmapped, 0x10);
	char straddle[VFS_MEMPATH_SIZE]; // the module's last page and the next one
	VFS_GetMemPath(straddle, mod.Base, 0x10000000);
	const char *const bad[] = {
		"$",
		"$C0100000",
		"$C0100000;00001000",
		"$c0100000:00001000",  // lower case ends the number
		"$C0100000:00001000G", // anything after the length
		"$C0100000:00001000 ",
		"$C0100000:00001g00",
		"$:00001000",          // no base
		"$123456789:00000010", // beyond 32 bits
		"$FFFFF000:00002000",  // wraps
		"$00400000:00001000",  // user space, not kernel memory
		unmappedPath,
		straddle,
	};
	for (const char *p : bad) {
		KCHECK(VFS_MemFile_Create(p) == nullptr);
		const int f = VFS_Open(p, VFS_OPEN_READ);
		KCHECK(f < 0);
		if (f >= 0) {
			LogF("ktest: '%s' resolved\r\n", p);
			VFS_Close(f);
		}
	}

	// ---- Writes reach the memory, clipped at the length ----------------------------------------
	for (Uint i = 0; i < sizeof gBuffer; i++)
		gBuffer[i] = (Uint8)i;
	VFS_GetMemPath(path, gBuffer, 32);
	fd = VFS_Open(path, VFS_OPEN_READ | VFS_OPEN_WRITE);
	KCHECK(fd >= 0);
	KCHECK_EQ(VFS_WriteAt(fd, 28, 8, "ABCDEFGH"), 4);
	KCHECK(memcmp(gBuffer + 28, "ABCD", 4) == 0);
	KCHECK_EQ(gBuffer[32], 32); // past the length: untouched
	KCHECK_EQ(VFS_WriteAt(fd, 33, 1, "x"), 0);
	VFS_Close(fd);

	// ---- A range that stops being mapped fails its reads --------------------------------------------
	KCHECK(MM_Allocate((void *)unmapped) != 0);
	__builtin_memset((void *)unmapped, 0x77, 0x1000);
	VFS_GetMemPath(path, (void *)unmapped, 0x1000);
	fd = VFS_Open(path, VFS_OPEN_READ);
	KCHECK(fd >= 0);
	KCHECK_EQ(VFS_ReadAt(fd, 0x800, 4, tail), 4);
	KCHECK_EQ(tail[0], 0x77);
	MM_Deallocate((void *)unmapped);
	errno = 0;
	KCHECK_EQ(VFS_ReadAt(fd, 0x800, 4, tail), (size_t)-1);
	KCHECK_EQ(errno, EIO);
	VFS_Close(fd);
}
