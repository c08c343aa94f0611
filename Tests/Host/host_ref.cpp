// The host C library behind other names; built without host_rename.h.
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_ref.h"

// Forwards every ref_ function to the C library function of the same name, so callers built under
// the kernel renames can still reach it. The parsers go through WithErrno, which runs the call and
// hands its errno out beside the parsed value. The other wrappers add no checks, so pointer, size
// and range preconditions are those of the library.
template <typename F> static auto WithErrno(int *Err, F Call)
{
	// The library does not reset errno on success, so without this a range error from an earlier
	// call would show up in *Err.
	errno = 0;
	auto v = Call();
	if (Err)
		*Err = errno;
	return v;
}

unsigned long long ref_strtoull(const char *s, char **end, int base, int *Err)
{
	return WithErrno(Err, [&] { return strtoull(s, end, base); });
}
unsigned long ref_strtoul(const char *s, char **end, int base, int *Err)
{
	return WithErrno(Err, [&] { return strtoul(s, end, base); });
}
long long ref_strtoll(const char *s, char **end, int base, int *Err)
{
	return WithErrno(Err, [&] { return strtoll(s, end, base); });
}
long ref_strtol(const char *s, char **end, int base, int *Err)
{
	return WithErrno(Err, [&] { return strtol(s, end, base); });
}

size_t ref_strlen(const char *s) { return strlen(s); }
int ref_strcmp(const char *a, const char *b) { return strcmp(a, b); }
int ref_strncmp(const char *a, const char *b, size_t n) { return strncmp(a, b, n); }
const char *ref_strchr(const char *s, int c) { return strchr(s, c); }
const char *ref_strrchr(const char *s, int c) { return strrchr(s, c); }
char *ref_strcat(char *dst, const char *src) { return strcat(dst, src); }
char *ref_strncat(char *dst, const char *src, size_t n) { return strncat(dst, src, n); }
void *ref_memmove(void *dst, const void *src, size_t n) { return memmove(dst, src, n); }

// Variadic arguments cannot be passed on directly, hence the va_list. The result is the full
// formatted length, even when n cuts the text short.
int ref_snprintf(char *s, size_t n, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int r = vsnprintf(s, n, fmt, args);
	va_end(args);
	return r;
}

int ref_vsnprintf(char *s, size_t n, const char *fmt, va_list args) { return vsnprintf(s, n, fmt, args); }

int ref_isalpha(int c) { return isalpha(c); }
int ref_isalnum(int c) { return isalnum(c); }
int ref_isdigit(int c) { return isdigit(c); }
int ref_isxdigit(int c) { return isxdigit(c); }
int ref_islower(int c) { return islower(c); }
int ref_isupper(int c) { return isupper(c); }
int ref_isblank(int c) { return isblank(c); }
int ref_tolower(int c) { return tolower(c); }
int ref_toupper(int c) { return toupper(c); }
