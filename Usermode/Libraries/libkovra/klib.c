/*
 * libkovra helpers: the call wrappers, strings, a small formatter and
 * debug output. Everything is freestanding; the compiler may call memset
 * and memcpy itself, so they are defined here.
 */
#include <kovra_user.h>

// Turns typed calls into kcall requests with unused argument registers zeroed, and builds text
// without any outside library. Formatted output takes one path: k_logf and k_snprintf hand their
// argument list to k_vsnprintf, which sends every character through put, and numbers first through
// put_num and divmod_small. The out_t on the formatter's stack carries the position, so formatting
// keeps no state between calls. k_rand likewise keeps its state with the caller.
void sys_exit(int Status)
{
	kcall(SYS_EXIT, (uint32_t)Status, 0, 0, 0, 0, 0);
	// The function is declared noreturn, so control must not run off its end even if the call
	// comes back.
	for (;;)
		;
}

int sys_gettid(void)
{
	return (int)kcall(SYS_GETTID, 0, 0, 0, 0, 0, 0);
}

uint64_t sys_gettime(void)
{
	// The time is 64 bits wide, so this uses kcall64; kcall would give back only 32 bits.
	return kcall64(SYS_GETTIME, 0, 0, 0, 0, 0, 0);
}

int sys_setuid(uint32_t Uid)
{
	return (int)kcall(SYS_SETUID, Uid, 0, 0, 0, 0, 0);
}

int sys_setfaulthandler(int (*Handler)(int Fault))
{
	return (int)kcall(SYS_SETFAULTHANDLER, (uint32_t)Handler, 0, 0, 0, 0, 0);
}

void sys_debug(const char *Text)
{
	kcall(SYS_DEBUG, (uint32_t)Text, 0, 0, 0, 0, 0);
}

int sys_sendmsg(int Dest, int Length, const void *Data)
{
	return (int)kcall(SYS_SENDMSG, (uint32_t)Dest, (uint32_t)Length, (uint32_t)Data, 0, 0, 0);
}

size_t k_strlen(const char *S)
{
	size_t n = 0;
	while (S[n])
		n++;
	return n;
}

int k_strcmp(const char *A, const char *B)
{
	while (*A && *A == *B) {
		A++;
		B++;
	}
	// Compared as unsigned char so bytes from 0x80 up sort after ASCII whether or not plain char
	// is signed.
	return (unsigned char)*A - (unsigned char)*B;
}

int k_strncmp(const char *A, const char *B, size_t N)
{
	for (size_t i = 0; i < N; i++) {
		if (A[i] != B[i] || !A[i])
			return (unsigned char)A[i] - (unsigned char)B[i];
	}
	return 0;
}

void *memset(void *D, int C, size_t N)
{
	unsigned char *d = (unsigned char *)D;
	for (size_t i = 0; i < N; i++)
		d[i] = (unsigned char)C;
	return D;
}

void *memcpy(void *D, const void *S, size_t N)
{
	unsigned char *d = (unsigned char *)D;
	const unsigned char *s = (const unsigned char *)S;
	for (size_t i = 0; i < N; i++)
		d[i] = s[i];
	return D;
}

// Parsing stops at the first character that is no digit, and text without digits gives 0. Values
// wrap modulo 2^32, so "-0x10" gives 0xFFFFFFF0.
uint32_t k_atou(const char *S)
{
	int neg = 0;
	if (*S == '-') {
		neg = 1;
		S++;
	}
	uint32_t v = 0;
	if (S[0] == '0' && (S[1] == 'x' || S[1] == 'X')) {
		for (S += 2; *S; S++) {
			const char c = *S;
			const int d = c >= '0' && c <= '9'   ? c - '0'
			              : c >= 'a' && c <= 'f' ? c - 'a' + 10
			              : c >= 'A' && c <= 'F' ? c - 'A' + 10
			                                     : -1;
			if (d < 0)
				break;
			v = v * 16 + (uint32_t)d;
		}
	} else {
		for (; *S >= '0' && *S <= '9'; S++)
			v = v * 10 + (uint32_t)(*S - '0');
	}
	return neg ? (uint32_t)-v : v;
}

typedef struct {
	char *buf;
	size_t size;
	size_t len;
} out_t;

static void put(out_t *O, char C)
{
	// Keeps the last byte free for the terminator, and stores nothing when size is 0 or 1. len
	// still advances, so it ends as the full untruncated length.
	if (O->len + 1 < O->size)
		O->buf[O->len] = C;
	O->len++;
}

// V / Base (Base at most 16) in 16-bit steps, so no 64-bit division
// helper is needed; the remainder.
static uint32_t divmod_small(uint64_t *V, uint32_t Base)
{
	uint64_t q = 0;
	uint32_t r = 0;
	// Long division, top 16 bits first. The remainder stays below Base, so cur is under 2^20 and
	// each partial quotient fits 16 bits. For 65537 / 10 the last step has r = 1, cur = 65537,
	// giving quotient 6553 and remainder 7.
	for (int shift = 48; shift >= 0; shift -= 16) {
		const uint32_t cur = (r << 16) | (uint32_t)((*V >> shift) & 0xFFFF);
		q = (q << 16) | (cur / Base);
		r = cur % Base;
	}
	*V = q;
	return r;
}

static void put_num(out_t *O, uint64_t V, unsigned Base, int Upper, int Width, char Pad, int Neg)
{
	char tmp[24];
	int n = 0;
	const char *digits = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
	// Digits come out lowest first and are printed backwards below. Testing V at the end makes
	// zero print as "0"; 20 decimal digits and a sign fit in tmp.
	do {
		tmp[n++] = digits[divmod_small(&V, Base)];
	} while (V);
	if (Neg)
		tmp[n++] = '-';
	for (int w = n; w < Width; w++)
		put(O, Pad);
	while (n)
		put(O, tmp[--n]);
}

int k_vsnprintf(char *Buf, size_t Size, const char *Fmt, va_list Args)
{
	out_t o = {Buf, Size, 0};
	for (; *Fmt; Fmt++) {
		if (*Fmt != '%') {
			put(&o, *Fmt);
			continue;
		}
		Fmt++;
		char pad = ' ';
		int width = 0, longs = 0;
		if (*Fmt == '0') {
			pad = '0';
			Fmt++;
		}
		while (*Fmt >= '0' && *Fmt <= '9')
			width = width * 10 + (*Fmt++ - '0');
		while (*Fmt == 'l') {
			longs++;
			Fmt++;
		}
		switch (*Fmt) {
		case 'd':
		case 'i': {
			const int64_t v = longs == 2 ? va_arg(Args, int64_t) : va_arg(Args, int);
			put_num(&o, v < 0 ? (uint64_t)-v : (uint64_t)v, 10, 0, width, pad, v < 0);
			break;
		}
		case 'u':
			put_num(&o, longs == 2 ? va_arg(Args, uint64_t) : va_arg(Args, unsigned), 10, 0,
			        width, pad, 0);
			break;
		case 'x':
		case 'X':
			put_num(&o, longs == 2 ? va_arg(Args, uint64_t) : va_arg(Args, unsigned), 16,
			        *Fmt == 'X', width, pad, 0);
			break;
		case 'p':
			put(&o, '0');
			put(&o, 'x');
			put_num(&o, (uintptr_t)va_arg(Args, void *), 16, 0, 8, '0', 0);
			break;
		case 's': {
			const char *s = va_arg(Args, const char *);
			if (!s)
				s = "(null)";
			for (int w = (int)k_strlen(s); w < width; w++)
				put(&o, ' ');
			while (*s)
				put(&o, *s++);
			break;
		}
		case 'c':
			put(&o, (char)va_arg(Args, int));
			break;
		case '%':
			put(&o, '%');
			break;
		case '\0':
			// The format ended right after '%'. Stepping back lets the loop's own increment land
			// on the terminator instead of running past it.
			Fmt--;
			break;
		default:
			put(&o, '%');
			put(&o, *Fmt);
			break;
		}
	}
	// With Size 4 and "hello", "hel" is stored, the terminator goes to index 3 and 5 is returned,
	// so a result of Size or more means truncation.
	if (Size)
		Buf[o.len < Size ? o.len : Size - 1] = '\0';
	return (int)o.len;
}

int k_snprintf(char *Buf, size_t Size, const char *Fmt, ...)
{
	va_list ap;
	va_start(ap, Fmt);
	const int n = k_vsnprintf(Buf, Size, Fmt, ap);
	va_end(ap);
	return n;
}

void k_logf(const char *Fmt, ...)
{
	// Longer messages are cut to 239 characters.
	char line[240];
	va_list ap;
	va_start(ap, Fmt);
	k_vsnprintf(line, sizeof(line), Fmt, ap);
	va_end(ap);
	sys_debug(line);
}

uint32_t k_rand(uint32_t *State)
{
	// Zero would stay zero through every shift and xor, so it is replaced by a nonzero constant.
	uint32_t x = *State ? *State : 0x9E3779B9u;
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	*State = x;
	return x;
}
