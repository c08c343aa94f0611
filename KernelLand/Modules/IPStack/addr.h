/*
 * Address arithmetic shared by interfaces, routes and the protocols: pure
 * functions over byte arrays in network order, reachable by host tests.
 */
#pragma once

#include <kovra.h>

namespace ipaddr
{

// Bytes of an address of this type: 4, 16 (also for -1, "the largest"), else 0.
constexpr int Size(int Type)
{
	return Type == 4 ? 4 : (Type == 6 || Type == -1) ? 16 : 0;
}

// The first Bits bits of A and B agree; Bits < 0 or past the size: all of them.
inline bool PrefixEqual(int Type, const void *A, const void *B, int Bits)
{
	const int size = Size(Type);
	if (Bits < 0 || Bits > size * 8)
		Bits = size * 8;
	const Uint8 *a = (const Uint8 *)A, *b = (const Uint8 *)B;
	const int whole = Bits / 8;
	if (memcmp(a, b, (size_t)whole) != 0)
		return false;
	const int rest = Bits % 8;
	if (!rest)
		return true;
	const Uint8 mask = (Uint8)(0xFF << (8 - rest));
	return ((a[whole] ^ b[whole]) & mask) == 0;
}

// Every bit after the first Bits is set (0 <= Bits <= size * 8).
inline bool HostBitsSet(int Type, const void *Addr, int Bits)
{
	const int size = Size(Type);
	const Uint8 *a = (const Uint8 *)Addr;
	for (int i = 0; i < size; i++) {
		const int fixed = Bits - i * 8;
		const Uint8 hostMask = fixed >= 8 ? 0 : fixed <= 0 ? 0xFF : (Uint8)(0xFF >> fixed);
		if ((a[i] & hostMask) != hostMask)
			return false;
	}
	return true;
}

// Clears every bit from Bits on, in place (0 <= Bits <= size * 8).
inline void ClearHostBits(int Type, void *Addr, int Bits)
{
	const int size = Size(Type);
	Uint8 *a = (Uint8 *)Addr;
	for (int i = 0; i < size; i++) {
		const int fixed = Bits - i * 8;
		if (fixed >= 8)
			continue;
		a[i] &= fixed <= 0 ? 0 : (Uint8)(0xFF << (8 - fixed));
	}
}

inline bool IsZero(const void *Addr, size_t Size)
{
	const Uint8 *a = (const Uint8 *)Addr;
	for (size_t i = 0; i < Size; i++)
		if (a[i])
			return false;
	return true;
}

// A MAC address the cache must never learn: zero, broadcast or multicast.
inline bool MacIsLearnable(const Uint8 Mac[6])
{
	return !(Mac[0] & 1) && !IsZero(Mac, 6);
}

// Digits only, no sign, no junk: the value of Str[0..Len), or -1 when it
// is not a decimal number up to Max.
inline int ParseDecimal(const char *Str, size_t Len, int Max)
{
	if (Len == 0 || Len > 9)
		return -1;
	int v = 0;
	for (size_t i = 0; i < Len; i++) {
		if (Str[i] < '0' || Str[i] > '9')
			return -1;
		v = v * 10 + (Str[i] - '0');
	}
	return v <= Max ? v : -1;
}

// Exactly 2 * Size hexadecimal digits into Dest; false otherwise.
inline bool ParseHexAddr(const char *Str, size_t Len, Uint8 *Dest, int Size)
{
	if ((int)Len != Size * 2)
		return false;
	for (size_t i = 0; i < Len; i++)
		if (!isxdigit(Str[i]))
			return false;
	return UnHex(Dest, (size_t)Size, Str) == (size_t)Size;
}

// A route key "type:network:prefix:metric" (network as 2*size hex digits,
// prefix 0 to the address's bits). Returns the type, or -1 when malformed.
struct RouteKey {
	int Type;
	Uint8 Network[16];
	int SubnetBits;
	int Metric;
};

inline int ParseRouteKey(const char *Name, RouteKey *Out)
{
	const char *f[4];
	size_t l[4];
	const char *p = Name;
	for (int i = 0; i < 4; i++) {
		f[i] = p;
		const char *c = i < 3 ? strchr(p, ':') : NULL;
		if (i < 3 && !c)
			return -1;
		l[i] = c ? (size_t)(c - p) : strlen(p);
		p = c ? c + 1 : p;
	}
	const int type = ParseDecimal(f[0], l[0], 255);
	if (type < 0 || Size(type) == 0 || type == -1)
		return -1;
	const int size = Size(type);
	if (!ParseHexAddr(f[1], l[1], Out->Network, size))
		return -1;
	const int bits = ParseDecimal(f[2], l[2], size * 8);
	const int metric = ParseDecimal(f[3], l[3], 0x7FFFFFFF);
	if (bits < 0 || metric < 0)
		return -1;
	Out->Type = type;
	Out->SubnetBits = bits;
	Out->Metric = metric;
	return type;
}

// The file name of a route: "type:NETWORK:prefix:metric", upper-case hex.
inline void FormatRouteKey(char *Dest, size_t Size, int Type, const void *Network, int Bits, int Metric)
{
	static const char digits[] = "0123456789ABCDEF";
	char hex[33];
	const int n = ipaddr::Size(Type);
	const Uint8 *a = (const Uint8 *)Network;
	for (int i = 0; i < n; i++) {
		hex[2 * i] = digits[a[i] >> 4];
		hex[2 * i + 1] = digits[a[i] & 0xF];
	}
	hex[2 * n] = 0;
	snprintf(Dest, Size, "%i:%s:%i:%i", Type, hex, Bits, Metric);
}

// The route choice: longer prefix first, then the lower metric; a full tie
// goes to the candidate met later.
constexpr bool RouteBeats(int Bits, int Metric, int BestBits, int BestMetric)
{
	return Bits > BestBits || (Bits == BestBits && !(BestMetric < Metric));
}

} // namespace ipaddr
