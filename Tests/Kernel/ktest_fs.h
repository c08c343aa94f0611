/*
 * Helpers of the file-system suites (FAT, ext2, RAM disk, NTFS, floppy):
 * the write pattern the harness recomputes, a bounded recursive walk and
 * the CRC-32 of a file's bytes, a listing with a CRC of every file, reads
 * at odd offsets and pattern writes. Every line starts with
 * "ktest: <tag> " so one harness parser serves each file system.
 */
#pragma once

#include "ktest.h"
#include "ktest_crc.h"
#include <modules.h>
#include <vfs.h>
#include <vfs_int.h>

namespace ktfs
{

constexpr size_t kBuf = 65536;

using kcrc::Crc32;

// The IDE disks behind the volume manager and the file system's module:
// the suites run before the built-in modules start.
inline void NeedsIdeAnd(KTest &t, const char *FsModule)
{
	KCHECK_EQ(Module_EnsureLoaded("PCI"), 0);
	KCHECK_EQ(Module_EnsureLoaded("LVM"), 0);
	KCHECK_EQ(Module_EnsureLoaded("i386ATA"), 0);
	KCHECK_EQ(Module_EnsureLoaded(FsModule), 0);
}

// The bytes the harness expects a suite to have written (same formula).
inline Uint8 PatternByte(Uint32 Seed, Uint32 I)
{
	return (Uint8)((((I * 2654435761u) ^ (Seed * 40503u)) >> 11) & 0xFF);
}

inline void Fill(Uint8 *Buf, size_t Len, Uint32 Seed, Uint32 From)
{
	for (size_t i = 0; i < Len; i++)
		Buf[i] = PatternByte(Seed, From + (Uint32)i);
}

inline bool Info(int FD, tFInfo *Out)
{
	alignas(8) Uint8 room[sizeof(tFInfo) + sizeof(tVFS_ACL)];
	if (VFS_FInfo(FD, (tFInfo *)room, 1) < 0)
		return false;
	memcpy(Out, room, sizeof(tFInfo));
	return true;
}

// Continues Crc over what FD reads from its position to its end, in pieces
// of Piece bytes (at most kBuf); Total counts them. False when a read fails.
inline bool CrcToEnd(int FD, Uint8 *Buf, size_t Piece, Uint32 *Crc, Uint64 *Total)
{
	for (;;) {
		const size_t n = VFS_Read(FD, Piece, Buf);
		if (n == VFS_IO_ERROR)
			return false;
		if (n == 0)
			return true;
		*Crc = Crc32(*Crc, Buf, n);
		*Total += n;
	}
}

// Opens each entry of Mount+Rel with OpenFlags and calls
// Visit(fd, rel) with rel = Rel + "/" + name (fd < 0 when the open failed,
// which is a failed check); Visit returns true for a directory, which is
// walked in turn once fd is closed, down to MaxDepth levels below Rel.
template <typename F>
void Walk(KTest &t, const char *Mount, const char *Rel, Uint32 OpenFlags, int MaxDepth, F &&Visit,
          int Depth = 0)
{
	char path[600];
	snprintf(path, sizeof path, "%s%s", Mount, Rel);
	const int dir = VFS_Open(path, VFS_OPEN_READ);
	KCHECK(dir >= 0);
	if (dir < 0)
		return;
	char name[256];
	while (VFS_ReadDir(dir, name) > 0) {
		char rel[600], full[600];
		snprintf(rel, sizeof rel, "%s/%s", Rel, name);
		snprintf(full, sizeof full, "%s%s", Mount, rel);
		const int fd = VFS_Open(full, OpenFlags);
		KCHECK(fd >= 0);
		const bool descend = Visit(fd, (const char *)rel);
		if (fd < 0)
			continue;
		VFS_Close(fd);
		if (descend && Depth < MaxDepth)
			Walk(t, Mount, rel, OpenFlags, MaxDepth, Visit, Depth + 1);
	}
	VFS_Close(dir);
}

// Lists Dir recursively: "ktest: <tag> entry <vol> <path> <size|DIR> <mtime>",
// "ktest: <tag> crc <vol> <path> <crc>" and, for symbolic links (not
// followed), "ktest: <tag> link <vol> <path> <target>".
inline void Tree(KTest &t, const char *Tag, const char *Vol, const char *Mount, const char *Rel, Uint8 *Buf,
                 int Depth)
{
	Walk(t, Mount, Rel, VFS_OPEN_READ | VFS_OPEN_NOLINK, 8 - Depth, [&](int fd, const char *rel) {
		if (fd < 0) {
			LogF("ktest: %s unopenable %s %s\r\n", Tag, Vol, rel);
			return false;
		}
		tFInfo fi;
		KCHECK(Info(fd, &fi));
		if (fi.flags & VFS_FFLAG_SYMLINK) {
			char target[256];
			const size_t n = VFS_Read(fd, sizeof target - 1, target);
			target[n < sizeof target ? n : 0] = '\0';
			LogF("ktest: %s link %s %s %s\r\n", Tag, Vol, rel, target);
			return false;
		}
		if (fi.flags & VFS_FFLAG_DIRECTORY) {
			LogF("ktest: %s entry %s %s/ DIR %lli\r\n", Tag, Vol, rel, fi.mtime);
			return true;
		}
		LogF("ktest: %s entry %s %s %lli %lli\r\n", Tag, Vol, rel, fi.size, fi.mtime);
		Uint32 crc = 0;
		Uint64 total = 0;
		CrcToEnd(fd, Buf, kBuf - 7, &crc, &total);
		KCHECK_EQ(total, fi.size);
		LogF("ktest: %s crc %s %s %08x\r\n", Tag, Vol, rel, crc);
		return false;
	});
}

// Seven reads at odd offsets: "ktest: <tag> read <vol> <path> <off> <n> <crc>".
inline void OddReads(KTest &t, const char *Tag, const char *Vol, const char *Path, Uint8 *Buf)
{
	const int fd = VFS_Open(Path, VFS_OPEN_READ);
	KCHECK(fd >= 0);
	tFInfo fi;
	if (fd < 0 || !Info(fd, &fi)) {
		KCHECK(false);
		return;
	}
	const Uint64 size = fi.size;
	const struct {
		Uint64 Off;
		size_t Len;
	} reads[] = {
	    {0, 1},        {1, 511}, {511, 2}, {1023, 4099}, {size / 2 + 3, 40000}, {size - 700, 700},
	    {size - 5, 64}};
	for (const auto &r : reads) {
		const size_t want = size - r.Off < r.Len ? (size_t)(size - r.Off) : r.Len;
		size_t got = VFS_ReadAt(fd, r.Off, r.Len, Buf);
		KCHECK_EQ(got, want);
		if (got > r.Len)
			got = 0;
		LogF("ktest: %s read %s %s %llx %i %08x\r\n", Tag, Vol, Path, r.Off, (int)got,
		     Crc32(0, Buf, got));
	}
	KCHECK_EQ(VFS_ReadAt(fd, size, 16, Buf), 0);
	VFS_Close(fd);
}

// Writes Len pattern bytes at Offset of Path (created when Create), in
// pieces of at most Piece bytes.
inline void WritePattern(KTest &t, const char *Tag, const char *Path, bool Create, Uint64 Offset, size_t Len,
                         Uint32 Seed, Uint8 *Buf, size_t Piece = kBuf)
{
	const int fd = VFS_Open(Path, VFS_OPEN_WRITE | (Create ? VFS_OPEN_CREATE : 0));
	KCHECK(fd >= 0);
	if (fd < 0) {
		LogF("ktest: %s cannot open %s\r\n", Tag, Path);
		return;
	}
	for (size_t done = 0; done < Len;) {
		const size_t n = Len - done < Piece ? Len - done : Piece;
		Fill(Buf, n, Seed, (Uint32)done);
		KCHECK_EQ(VFS_WriteAt(fd, Offset + done, n, Buf), n);
		done += n;
	}
	VFS_Close(fd);
	LogF("ktest: %s wrote %s %llx %i seed %i\r\n", Tag, Path, Offset, (int)Len, (int)Seed);
}

inline tVFS_Node *DirNode(const char *Path, int *FD)
{
	*FD = VFS_Open(Path, VFS_OPEN_READ);
	tVFS_Handle *h = *FD >= 0 ? VFS_GetHandle(*FD) : nullptr;
	return h ? h->Node : nullptr;
}

} // namespace ktfs
