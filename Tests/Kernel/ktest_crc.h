/*
 * What the disk suites print about files: a zlib-compatible CRC-32 (the
 * harness compares with zlib.crc32) and a file's information record.
 */
#pragma once

#include <kovra.h>
#include <vfs.h>

namespace ktcrc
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

// The record without its ACL (one is asked for, so room for it is made).
inline bool Info(int FD, tFInfo *Out)
{
	alignas(8) Uint8 room[sizeof(tFInfo) + sizeof(tVFS_ACL)];
	if (VFS_FInfo(FD, (tFInfo *)room, 1) < 0)
		return false;
	memcpy(Out, room, sizeof(tFInfo));
	return true;
}

} // namespace ktcrc
