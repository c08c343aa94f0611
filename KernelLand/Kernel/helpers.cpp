/*
 * Small helpers shared across the kernel: checksums, rounding division,
 * byte-order swaps, hex conversion, string splitting and the two helpers
 * behind the common device ioctls (identifier and name lookup).
 *
 * The ioctl helpers take caller pointers and check them against the page
 * tables before use. Nothing here keeps state or takes a lock.
 */
#include <kovra.h>
#include <lib_int.h>

typedef Uint32 __attribute__((may_alias)) tAliasWord;

extern "C" Uint8 ByteSum(const void *Ptr, size_t Size)
{
	const Uint8 *p = (const Uint8 *)Ptr;
	Uint8 sum = 0;
	if (Size >= 11) {
		while ((tVAddr)p & 3) {
			sum += *p++;
			Size--;
		}
		// Four byte lanes per word, each summing modulo 256 with no carry
		// into its neighbour.
		Uint32 lanes = 0;
		for (; Size >= 4; Size -= 4, p += 4) {
			const Uint32 w = *(const tAliasWord *)p;
			lanes = (((lanes & 0x00FF00FFu) + (w & 0x00FF00FFu)) & 0x00FF00FFu) |
				(((lanes & 0xFF00FF00u) + (w & 0xFF00FF00u)) & 0xFF00FF00u);
		}
		sum += (Uint8)(lanes + (lanes >> 8) + (lanes >> 16) + (lanes >> 24));
	}
	while (Size--)
		sum += *p++;
	return sum;
}

extern "C" int DivUp(int Num, int Dem)
{
	// A zero divisor (a block size read from a disk, say) must not fault.
	if (Dem == 0)
		return 0;
	return (int)(((Sint64)Num + Dem - 1) / Dem);
}

extern "C" Uint16 SwapEndian16(Uint16 Val) { return __builtin_bswap16(Val); }
extern "C" Uint32 SwapEndian32(Uint32 Val) { return __builtin_bswap32(Val); }
extern "C" Uint64 SwapEndian64(Uint64 Val) { return __builtin_bswap64(Val); }

static int HexDigit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

extern "C" size_t UnHex(Uint8 *Dest, size_t DestSize, const char *SourceString)
{
	if (!SourceString)
		return 0;
	size_t written = 0;
	// A high digit without its partner ends the conversion unwritten.
	while (written < DestSize && SourceString[0] && SourceString[1]) {
		const int hi = HexDigit(SourceString[0]);
		const int lo = HexDigit(SourceString[1]);
		Dest[written++] = (Uint8)(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
		SourceString += 2;
	}
	return written;
}

extern "C" size_t Hex(char *Dest, size_t Size, const Uint8 *SourceData)
{
	Dest[0] = '\0';
	for (size_t i = 0; i < Size; i++)
		sprintf(Dest + i * 2, "%02x", SourceData[i]);
	return Size * 2;
}

static constexpr int cIdentSize = 32;

// The memory manager's answers; absent (null) in builds without one, where
// every mapped page counts as writable.
extern "C" __attribute__((weak)) int MM_IsUserRange(tVAddr Addr, size_t Size);
extern "C" __attribute__((weak)) int MM_IsValidBufferW(tVAddr Addr, size_t Size);

extern "C" int CheckMemW(void *Mem, int NumBytes)
{
	if (!CheckMem(Mem, NumBytes))
		return 0;
	// Memory that starts in the kernel is the kernel's own.
	if (!MM_IsUserRange || !MM_IsValidBufferW || !MM_IsUserRange((tVAddr)Mem, 1))
		return 1;
	return MM_IsUserRange((tVAddr)Mem, (size_t)NumBytes) && MM_IsValidBufferW((tVAddr)Mem, (size_t)NumBytes);
}

extern "C" int ModUtil_SetIdent(char *Dest, const char *Value)
{
	if (!CheckMemW(Dest, cIdentSize))
		return -1;
	strncpy(Dest, Value, cIdentSize);
	return 1;
}

extern "C" int ModUtil_LookupString(const char **Array, const char *Needle)
{
	if (!CheckString(Needle))
		return -1;
	for (int i = 0; Array[i]; i++) {
		if (strcmp(Array[i], Needle) == 0)
			return i;
	}
	return -1;
}

extern "C" char **str_split(const char *Str, char Split)
{
	if (!Str)
		return nullptr;
	size_t separators = 0, len = 0;
	for (; Str[len]; len++) {
		if (Str[len] == Split)
			separators++;
	}
	// One block: the N + 2 pointers, then the copy the pieces point into.
	size_t table, bytes;
	if (__builtin_mul_overflow(separators + 2, sizeof(char *), &table) ||
	    __builtin_add_overflow(table, len + 1, &bytes))
		return nullptr;
	char **pieces = (char **)Lib_int_Allocate(__FILE__, __LINE__, bytes);
	if (!pieces)
		return nullptr;
	char *copy = (char *)pieces + table;
	memcpy(copy, Str, len + 1);

	size_t n = 0;
	pieces[n++] = copy;
	for (size_t i = 0; i < len; i++) {
		if (copy[i] == Split) {
			copy[i] = '\0';
			pieces[n++] = &copy[i + 1];
		}
	}
	pieces[n] = nullptr;
	return pieces;
}
