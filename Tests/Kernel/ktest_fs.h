/*
 * Helpers of the disk file-system suites: the zlib CRC-32 the harnesses
 * compare with, and a file's information without its ACL list.
 */
#pragma once

#include <vfs.h>
#include <vfs_ext.h>

namespace ktest
{

inline Uint32 Crc32(Uint32 Crc, const Uint8 *P, size_t N)
{
	Uint32 c = ~Crc;
	for (size_t i = 0; i < N; i++) {
		c ^= P[i];
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
	}
	return ~c;
}

inline bool Info(int FD, tFInfo *Out)
{
	alignas(8) Uint8 room[sizeof(tFInfo) + sizeof(tVFS_ACL)];
	if (VFS_FInfo(FD, (tFInfo *)room, 1) < 0)
		return false;
	memcpy(Out, room, sizeof(tFInfo));
	return true;
}

} // namespace ktest
