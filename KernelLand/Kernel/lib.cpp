/*
 * The kernel's runtime library: strings, number parsing, ASCII character
 * classes, the shared pseudo-random generator and the checks of pointers
 * that come from user space.
 *
 * Everything here is reentrant and lock-free. Characters are compared as
 * signed values (strcmp, strchr and friends); strcpy and strcat return the
 * end of what they wrote. Parsers report through the thread's error number
 * and never clear it. The pointer checks consult the page tables before any
 * byte is read, so a bad pointer is refused rather than faulted on.
 *
 * rand's four state words are updated without a lock: the timer interrupt
 * also draws from it, which only reorders the sequence.
 */
#include <kovra.h>
#include <lib_int.h>
#include <mm_virt.h>

// The memory manager may not be linked into this image yet.
extern "C" __attribute__((weak)) tPAddr MM_GetPhysAddr(const void *Addr);
extern "C" __attribute__((weak)) Uint MM_GetFlags(const void *VAddr);
extern "C" __attribute__((weak)) int MM_IsValidBuffer(tVAddr Addr, size_t Size);

// ---- Strings -----------------------------------------------------------------

extern "C" size_t strlen(const char *str)
{
	size_t len = 0;
	while (str[len])
		len++;
	return len;
}

extern "C" char *strcpy(char *dst, const char *src)
{
	while ((*dst = *src) != '\0') {
		dst++;
		src++;
	}
	return dst;
}

extern "C" char *strncpy(char *dst, const char *src, size_t max)
{
	char *const start = dst;
	while (max && *src) {
		*dst++ = *src++;
		max--;
	}
	if (max)
		*dst = '\0';
	return start;
}

extern "C" char *strcat(char *dst, const char *src)
{
	while (*dst)
		dst++;
	return strcpy(dst, src);
}

extern "C" void strncat(char *dst, const char *src, size_t num)
{
	while (*dst)
		dst++;
	while (num-- && *src)
		*dst++ = *src++;
	*dst = '\0';
}

extern "C" int strcmp(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return (Sint8)*a - (Sint8)*b;
}

extern "C" int strncmp(const char *a, const char *b, size_t num)
{
	if (num == 0)
		return 0;
	while (--num && *a && *a == *b) {
		a++;
		b++;
	}
	return (Sint8)*a - (Sint8)*b;
}

static inline char FoldLower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

extern "C" int strucmp(const char *a, const char *b)
{
	while (*a && FoldLower(*a) == FoldLower(*b)) {
		a++;
		b++;
	}
	return (Sint8)FoldLower(*a) - (Sint8)FoldLower(*b);
}

extern "C" char *strchr(const char *s, int c)
{
	for (; *s; s++) {
		if ((Sint8)*s == c)
			return (char *)s;
	}
	return nullptr;
}

extern "C" char *strrchr(const char *s, int c)
{
	const char *found = nullptr;
	for (; *s; s++) {
		if ((Sint8)*s == c)
			found = s;
	}
	return (char *)found;
}

extern "C" int strpos(const char *s, char c)
{
	for (int i = 0; s[i]; i++) {
		if (s[i] == c)
			return i;
	}
	return -1;
}

extern "C" char *_strdup(const char *File, int Line, const char *s)
{
	const size_t len = strlen(s);
	char *copy = (char *)Lib_int_Allocate(File, Line, len + 1);
	if (!copy)
		return nullptr;
	memcpy(copy, s, len + 1);
	return copy;
}

extern "C" void *memmove(void *dst, const void *src, size_t n)
{
	if (n == 0 || dst == src)
		return dst;
	const tVAddr d = (tVAddr)dst, s = (tVAddr)src;
	// A forward copy is safe unless the destination starts inside the source.
	if (d < s || d - s >= n) {
		memcpy(dst, src, n);
		return dst;
	}
	Uint8 *dp = (Uint8 *)dst;
	const Uint8 *sp = (const Uint8 *)src;
	while (n--)
		dp[n] = sp[n];
	return dst;
}

// ---- Numbers -----------------------------------------------------------------

// Form feed is deliberately not a blank here.
static inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\r'; }

static inline const char *SkipBlanks(const char *s)
{
	while (IsBlank(*s))
		s++;
	return s;
}

// Value of c as a digit of Base, or -1.
static inline int DigitValue(char c, int Base)
{
	int v;
	if (c >= '0' && c <= '9')
		v = c - '0';
	else if (c >= 'a' && c <= 'z')
		v = c - 'a' + 10;
	else if (c >= 'A' && c <= 'Z')
		v = c - 'A' + 10;
	else
		return -1;
	return v < Base ? v : -1;
}

static inline bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

extern "C" unsigned long long strtoull(const char *str, char **end, int base)
{
	if (!str || base < 0 || base == 1 || base > 36) {
		if (end)
			*end = (char *)str;
		Lib_int_SetErrno(EINVAL);
		return 0;
	}

	str = SkipBlanks(str);
	if ((base == 0 || base == 16) && str[0] == '0' && (str[1] == 'x' || str[1] == 'X') &&
	    DigitValue(str[2], 16) >= 0) {
		base = 16;
		str += 2;
	}
	else if (base == 0) {
		if (str[0] == '0') {
			base = 8;
			str++;
		}
		else
			base = 10;
	}

	unsigned long long value = 0;
	for (int digit; (digit = DigitValue(*str, base)) >= 0; str++) {
		// After an overflow the digits are still consumed; the value stays
		// saturated.
		if (value == ~0ULL) {
			Lib_int_SetErrno(ERANGE);
			continue;
		}
		unsigned long long next;
		if (__builtin_mul_overflow(value, (unsigned long long)base, &next) ||
		    __builtin_add_overflow(next, (unsigned long long)digit, &next)) {
			Lib_int_SetErrno(ERANGE);
			next = ~0ULL;
		}
		value = next;
	}
	if (end)
		*end = (char *)str;
	return value;
}

extern "C" unsigned long strtoul(const char *str, char **end, int base)
{
	const unsigned long long v = strtoull(str, end, base);
	if (v > 0xFFFFFFFFULL) {
		Lib_int_SetErrno(ERANGE);
		return 0xFFFFFFFFUL;
	}
	return (unsigned long)v;
}

extern "C" long long strtoll(const char *str, char **end, int base)
{
	if (!str) {
		if (end)
			*end = nullptr;
		Lib_int_SetErrno(EINVAL);
		return 0;
	}
	str = SkipBlanks(str);
	bool negative = false;
	if (*str == '+' || *str == '-') {
		// A sign counts only directly in front of a digit.
		if (!IsDecimalDigit(str[1])) {
			if (end)
				*end = (char *)str;
			return 0;
		}
		negative = (*str == '-');
		str++;
	}
	const unsigned long long magnitude = strtoull(str, end, base);
	const unsigned long long limit = negative ? 0x8000000000000000ULL : 0x7FFFFFFFFFFFFFFFULL;
	if (magnitude > limit) {
		Lib_int_SetErrno(ERANGE);
		return (long long)limit;
	}
	// -2^63 itself is in range.
	return negative ? (long long)(0 - magnitude) : (long long)magnitude;
}

extern "C" long strtol(const char *str, char **end, int base)
{
	const long long v = strtoll(str, end, base);
	if (v < -0x80000000LL) {
		Lib_int_SetErrno(ERANGE);
		return (long)-0x7FFFFFFF - 1;
	}
	if (v > 0x7FFFFFFFLL) {
		Lib_int_SetErrno(ERANGE);
		return 0x7FFFFFFFL;
	}
	return (long)v;
}

extern "C" int atoi(const char *str) { return (int)strtol(str, nullptr, 0); }
extern "C" long atol(const char *str) { return strtol(str, nullptr, 0); }
extern "C" long long atoll(const char *str) { return strtoll(str, nullptr, 0); }

// Lenient: takes the first number anywhere in the string (eth12 gives 12).
// No overflow detection; values wrap at 32 bits.
extern "C" int ParseInt(const char *string, int *Val)
{
	int pos = 0;
	while (string[pos] && !IsDecimalDigit(string[pos]) && string[pos] != '-')
		pos++;
	if (!string[pos])
		return 0;

	bool negative = false;
	if (string[pos] == '-') {
		negative = true;
		while (string[pos] && !IsDecimalDigit(string[pos]))
			pos++;
		if (!string[pos])
			return 0;
	}

	Uint32 value = 0;
	if (string[pos] == '0') {
		pos++;
		int base = 8;
		if (string[pos] == 'x') {
			base = 16;
			pos++;
		}
		for (int d; (d = DigitValue(string[pos], base)) >= 0; pos++)
			value = value * (Uint32)base + (Uint32)d;
	}
	else {
		for (; IsDecimalDigit(string[pos]); pos++)
			value = value * 10 + (Uint32)(string[pos] - '0');
		if (value == 0)
			return 0;
	}

	if (Val)
		*Val = (int)(negative ? 0 - value : value);
	return pos;
}

// ---- Character classes (ASCII, no locale) --------------------------------------

extern "C" int islower(int c) { return c >= 'a' && c <= 'z'; }
extern "C" int isupper(int c) { return c >= 'A' && c <= 'Z'; }
extern "C" int isalpha(int c) { return islower(c) || isupper(c); }
extern "C" int isdigit(int c) { return c >= '0' && c <= '9'; }
extern "C" int isalnum(int c) { return isalpha(c) || isdigit(c); }
extern "C" int isxdigit(int c) { return isdigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
extern "C" int isspace(int c) { return c == 9 || c == 10 || c == 11 || c == 13 || c == 32; }
extern "C" int isblank(int c) { return c == 9 || c == 32; }
extern "C" int iscntrl(int c) { return c < 32; }
extern "C" int isprint(int c) { return c >= 32 && c <= 127; }
extern "C" int isascii(int c) { return c >= 0 && c <= 127; }
extern "C" int ispunct(int c) { return c == '!' || c == ',' || c == '.' || c == '?'; }
extern "C" int isgraph(int c)
{
	UNUSED(c);
	return 0;
}
extern "C" int tolower(int c) { return isupper(c) ? c - 'A' + 'a' : c; }
extern "C" int toupper(int c) { return islower(c) ? c - 'a' + 'A' : c; }

// ---- Random numbers ------------------------------------------------------------
// Marsaglia's xorshift128 from its published seeds; Lib_SeedRandom mixes boot
// entropy in so that each boot draws a different sequence.

static Uint32 gaLib_RandState[4] = {123456789, 362436069, 521288629, 88675123};

extern "C" int rand(void)
{
	Uint32 *const st = gaLib_RandState;
	const Uint32 t = st[0] ^ (st[0] << 11);
	st[0] = st[1];
	st[1] = st[2];
	st[2] = st[3];
	st[3] = st[3] ^ (st[3] >> 19) ^ t ^ (t >> 8);
	return (int)st[3];
}

// SplitMix64 step: spreads every entropy bit over the whole output.
static Uint64 SplitMix64(Uint64 &State)
{
	Uint64 z = (State += 0x9E3779B97F4A7C15ULL);
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
	return z ^ (z >> 31);
}

extern "C" void Lib_SeedRandom(Uint64 Entropy)
{
	Uint64 mix = Entropy;
	const Uint64 a = SplitMix64(mix), b = SplitMix64(mix);
	Uint32 *const st = gaLib_RandState;
	st[0] ^= (Uint32)a;
	st[1] ^= (Uint32)(a >> 32);
	st[2] ^= (Uint32)b;
	st[3] ^= (Uint32)(b >> 32);
	// All zero is xorshift's one fixed point.
	if ((st[0] | st[1] | st[2] | st[3]) == 0)
		st[3] = 88675123;
}

// ---- Page queries ----------------------------------------------------------------
// The only place that knows whether the memory manager is linked in.

bool Lib_int_IsMapped(tVAddr Addr)
{
	if (!MM_GetPhysAddr)
		return Lib_int_InBootWindow(Addr);
	return MM_GetPhysAddr((const void *)Addr) != 0;
}

bool Lib_int_IsKernelPage(tVAddr Addr)
{
	if (!MM_GetFlags)
		return Lib_int_InBootWindow(Addr);
	return (MM_GetFlags((const void *)Addr) & MM_PAGE_KERNEL) != 0;
}

bool Lib_int_IsValidBuffer(tVAddr Addr, size_t Size)
{
	if (!MM_IsValidBuffer) {
		if (!Lib_int_InBootWindow(Addr))
			return false;
		return Size == 0 || (Size <= cLib_BootWindowSize && Lib_int_InBootWindow(Addr + (Size - 1)));
	}
	return MM_IsValidBuffer(Addr, Size) != 0;
}

bool Lib_int_CheckStringPages(const void *Str, size_t UnitSize)
{
	tVAddr addr = (tVAddr)Str;
	if (!Lib_int_IsMapped(addr))
		return false;
	const bool user = !Lib_int_IsKernelPage(addr);
	tVAddr lastChecked = addr & ~(tVAddr)(PAGE_SIZE - 1);
	for (;;) {
		const tVAddr unitEnd = addr + (UnitSize - 1);
		if (unitEnd < addr)
			return false; // runs off the top of the address space
		// Look up every page this unit reaches into before reading it.
		while ((unitEnd & ~(tVAddr)(PAGE_SIZE - 1)) != lastChecked) {
			lastChecked += PAGE_SIZE;
			if (!Lib_int_IsMapped(lastChecked))
				return false;
			// A kernel string may run on into user pages, not the reverse.
			if (user && Lib_int_IsKernelPage(lastChecked))
				return false;
		}
		const Uint8 *p = (const Uint8 *)addr;
		bool zero = true;
		for (size_t i = 0; i < UnitSize; i++)
			zero = zero && p[i] == 0;
		if (zero)
			return true;
		addr += UnitSize;
		if (addr == 0)
			return false;
	}
}

// ---- User pointer checks -----------------------------------------------------------

extern "C" int CheckMem(const void *Mem, int NumBytes)
{
	// A negative size or a range past the top of memory is never valid.
	if (NumBytes < 0)
		return 0;
	const tVAddr addr = (tVAddr)Mem;
	if (NumBytes > 0 && addr + (tVAddr)(NumBytes - 1) < addr)
		return 0;
	return Lib_int_IsValidBuffer(addr, (size_t)NumBytes);
}

extern "C" int CheckString(const char *String) { return Lib_int_CheckStringPages(String, 1) ? 1 : 0; }
