/*
 * Force-included into every host build of kernel code and into host tests
 * after their system headers: the kernel's library keeps its own semantics
 * (strcpy returns the end, memset returns Dest + Num, ...), so on the host
 * its functions are renamed and never clash with the C library's.
 */
#pragma once

#define KOVRA_HOST 1

// The kernel's off_t is 64-bit unsigned.
#define off_t k_off_t

// The host C library's error macros collide with the kernel's enumeration.
#undef errno
#undef EDOM
#undef EILSEQ
#undef ERANGE
#undef ENOSYS
#undef EINVAL
#undef EBADF
#undef ENOMEM
#undef EACCES
#undef EBUSY
#undef EROFS
#undef ENOENT
#undef EEXIST
#undef ENFILE
#undef ENOTDIR
#undef EISDIR
#undef EIO
#undef EINTR
#undef EWOULDBLOCK
#undef ENODEV
#undef EADDRNOTAVAIL
#undef EINPROGRESS
#undef EPERM
#undef ENOTTY
#undef EAGAIN
#undef EALREADY
#undef ENOSPC
#undef EFBIG
#undef E2BIG
#undef EAFNOSUPPORT
#undef EADDRINUSE
#undef ETIMEDOUT
#undef EOPNOTSUPP

#define memset k_memset
#define memcpy k_memcpy
#define memcmp k_memcmp
#define memmove k_memmove
#define strlen k_strlen
#define strcpy k_strcpy
#define strncpy k_strncpy
#define strcat k_strcat
#define strncat k_strncat
#define strcmp k_strcmp
#define strncmp k_strncmp
#define strchr k_strchr
#define strrchr k_strrchr
#define strtoull k_strtoull
#define strtoul k_strtoul
#define strtoll k_strtoll
#define strtol k_strtol
#define atoi k_atoi
#define atol k_atol
#define atoll k_atoll
#define isalpha k_isalpha
#define isalnum k_isalnum
#define isdigit k_isdigit
#define isxdigit k_isxdigit
#define islower k_islower
#define isupper k_isupper
#define isspace k_isspace
#define isblank k_isblank
#define iscntrl k_iscntrl
#define isprint k_isprint
#define isascii k_isascii
#define ispunct k_ispunct
#define isgraph k_isgraph
#define tolower k_tolower
#define toupper k_toupper
#define rand k_rand
#define vsnprintf k_vsnprintf
#define sprintf k_sprintf
#define snprintf k_snprintf
#define itoa k_itoa
