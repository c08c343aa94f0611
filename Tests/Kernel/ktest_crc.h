/*
 * CRC-32 (the zlib polynomial) of what a suite read, so the boot harness
 * can hold it against the image it built with zlib as the oracle.
 */
#pragma once

#include <kovra.h>

namespace kcrc
{

constexpr Uint32 Entry(Uint32 c)
{
	for (int k = 0; k < 8; k++)
		c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
	return c;
}

struct Table {
	Uint32 v[256];
	constexpr Table() : v()
	{
		for (Uint32 i = 0; i < 256; i++)
			v[i] = Entry(i);
	}
};
inline constexpr Table kTable;

// Continues Crc (0 to start) over Length bytes.
inline Uint32 Crc32(Uint32 Crc, const void *Data, size_t Length)
{
	const Uint8 *p = (const Uint8 *)Data;
	Uint32 c = Crc ^ 0xFFFFFFFFu;
	for (size_t i = 0; i < Length; i++)
		c = kTable.v[(c ^ p[i]) & 0xFF] ^ (c >> 8);
	return c ^ 0xFFFFFFFFu;
}

} // namespace kcrc
