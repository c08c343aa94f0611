/*
 * Kovra kernel - the chief header.
 *
 * Every kernel source and every module includes this first. It gives the
 * fixed-width types, the error numbers, the library (strings, numbers,
 * formatted printing), logging and the heap wrappers. Names of the kernel
 * interface have C linkage so that modules and the export table bind to them
 * by their plain names.
 */
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include "kovra_types.h"
#include <arch.h>
#include <logdebug.h>

// ---- Error numbers ---------------------------------------------------------
enum libc_eErrorNumbers {
	EOK = 0,
	EDOM = 1,
	EILSEQ = 2,
	ERANGE = 3,
	ENOSYS = 4,
	EINVAL = 5,
	EBADF = 6,
	ENOMEM = 7,
	EACCES = 8,
	EBUSY = 9,
	ENOTFOUND = 10,
	EROFS = 11,
	ENOTIMPL = 12,
	ENOENT = 13,
	EEXIST = 14,
	ENFILE = 15,
	ENOTDIR = 16,
	EISDIR = 17,
	EIO = 18,
	EINTR = 19,
	EWOULDBLOCK = 20,
	ENODEV = 21,
	EADDRNOTAVAIL = 22,
	EINPROGRESS = 23,
	EPERM = 24,
	ENOTTY = 25,
	EAGAIN = 26,
	EALREADY = 27,
	ENOSPC = 28,
	EFBIG = 29,
	E2BIG = 30,
	EAFNOSUPPORT = 31,
	EADDRINUSE = 32,
	ETIMEDOUT = 33,
	EOPNOTSUPP = 34,
	EINTERNAL = 35,
};

KOVRA_EXTERN_C_BEGIN

// The calling thread's error number (the thread services own the cell).
extern int *Threads_GetErrno(void);
#define errno (*Threads_GetErrno())

// ---- Time ------------------------------------------------------------------
extern tTime now(void);

// ---- Heap ------------------------------------------------------------------
extern void *Heap_Allocate(const char *File, int Line, size_t Bytes);
extern void *Heap_AllocateZero(const char *File, int Line, size_t Bytes);
extern void *Heap_Reallocate(const char *File, int Line, void *Ptr, size_t Bytes);
extern void Heap_Deallocate(const char *File, int Line, void *Ptr);
extern int Heap_IsHeapAddr(void *Ptr);

#define malloc(sz) Heap_Allocate(__FILE__, __LINE__, (sz))
#define calloc(n, sz) Heap_AllocateZero(__FILE__, __LINE__, (n) * (sz))
#define realloc(p, sz) Heap_Reallocate(__FILE__, __LINE__, (p), (sz))
#define free(p) Heap_Deallocate(__FILE__, __LINE__, (p))
#define strdup(s) _strdup(__FILE__, __LINE__, (s))

// ---- Strings ---------------------------------------------------------------
// Characters compare as signed values. strcpy and strcat return the end of
// the copy (its NUL), not dst; strncpy terminates only a shorter src and
// never pads.
extern size_t strlen(const char *str);
extern char *strcpy(char *dst, const char *src);
extern char *strncpy(char *dst, const char *src, size_t max);
extern char *strcat(char *dst, const char *src);
extern void strncat(char *dst, const char *src, size_t num);
extern int strcmp(const char *a, const char *b);
extern int strncmp(const char *a, const char *b, size_t num);
extern int strucmp(const char *a, const char *b);
extern char *strchr(const char *s, int c);
extern char *strrchr(const char *s, int c);
extern int strpos(const char *s, char c);
extern char *_strdup(const char *File, int Line, const char *s);
extern void *memmove(void *dst, const void *src, size_t n);

// ---- Numbers ---------------------------------------------------------------
// Failures set errno (ERANGE, EINVAL) and never clear it. Form feed is not a
// blank; strtoull takes no sign.
extern unsigned long long strtoull(const char *str, char **end, int base);
extern unsigned long strtoul(const char *str, char **end, int base);
extern long long strtoll(const char *str, char **end, int base);
extern long strtol(const char *str, char **end, int base);
extern int atoi(const char *str);
extern long atol(const char *str);
extern long long atoll(const char *str);
extern int ParseInt(const char *string, int *Val);

// ---- Character classes -----------------------------------------------------
// ASCII only. ispunct knows only ! , . ? and isgraph is always false.
extern int isalpha(int c);
extern int isalnum(int c);
extern int isdigit(int c);
extern int isxdigit(int c);
extern int islower(int c);
extern int isupper(int c);
extern int isspace(int c);
extern int isblank(int c);
extern int iscntrl(int c);
extern int isprint(int c);
extern int isascii(int c);
extern int ispunct(int c);
extern int isgraph(int c);
extern int tolower(int c);
extern int toupper(int c);

// ---- Random numbers --------------------------------------------------------
extern int rand(void);
// Mixes boot-time entropy into the shared generator (called once at boot).
extern void Lib_SeedRandom(Uint64 Entropy);

// ---- User pointer checks ---------------------------------------------------
// Look at the page tables before touching memory; a range that starts in a
// user page must lie wholly in user pages.
extern int CheckMem(const void *Mem, int NumBytes);
// CheckMem for a result the kernel stores: user pages must be writable too
// (a read-only one would fault the kernel).
extern int CheckMemW(void *Mem, int NumBytes);
extern int CheckString(const char *String);

// ---- Formatted printing ----------------------------------------------------
// Returns the full length; when maxlen > 0 the output is always terminated.
extern size_t vsnprintf(char *s, size_t maxlen, const char *format, va_list args);
extern int sprintf(char *s, const char *format, ...);
extern int snprintf(char *s, size_t maxlen, const char *format, ...);
extern void itoa(char *buf, Uint64 num, int base, int minLength, char pad);

// ---- Helper library ----------------------------------------------------------
extern Uint8 ByteSum(const void *Ptr, size_t Size);
extern int DivUp(int Num, int Dem);
extern Uint16 SwapEndian16(Uint16 Val);
extern Uint32 SwapEndian32(Uint32 Val);
extern Uint64 SwapEndian64(Uint64 Val);
extern size_t UnHex(Uint8 *Dest, size_t DestSize, const char *SourceString);
extern size_t Hex(char *Dest, size_t Size, const Uint8 *SourceData);
// DRV_IOCTL_IDENT: copies Value into the caller's 32-byte buffer.
extern int ModUtil_SetIdent(char *Dest, const char *Value);
// DRV_IOCTL_LOOKUP: index of Needle in a NULL-terminated name table.
extern int ModUtil_LookupString(const char **Array, const char *Needle);
// The pieces of Str cut at Split, in one heap block the caller frees.
extern char **str_split(const char *Str, char Split);

// ---- Calendar ----------------------------------------------------------------
// Milliseconds since 1970-01-01 UTC; day and month count from 0.
extern Sint64 timestamp(int sec, int mins, int hrs, int day, int month, int year);
extern void format_date(tTime TS, int *year, int *month, int *day, int *hrs, int *mins, int *sec, int *ms);

// ---- UTF-8 and UTF-16 --------------------------------------------------------
// Decodes one character (0xFFFD when malformed); never reads past a NUL.
extern int ReadUTF8(const char *Str, Uint32 *Val);
// As ReadUTF8, reading at most Len bytes (0 when Len is 0).
extern int ReadUTF8N(const char *Str, size_t Len, Uint32 *Val);
extern int WriteUTF8(char *Str, Uint32 Val);
extern int strpos8(const char *Str, Uint32 Search);
extern int ReadUTF16(const Uint16 *Str16, Uint32 *Codepoint);
extern size_t UTF16_ConvertToUTF8(size_t DestLen, char *Dest, size_t SrcLen, const Uint16 *Source);
extern int UTF16_CompareWithUTF8(size_t Str16Len, const Uint16 *Str16, const char *Str8);
extern int UTF16_CompareWithUTF8CI(size_t Str16Len, const Uint16 *Str16, const char *Str8);
extern int UTF16_CompareWithUTF8Ex(size_t Str16Len, const Uint16 *Str16, const char *Str8, int bCaseInsensitive);

// ---- Ring buffer -------------------------------------------------------------
// One reader and one writer; the lock guards the counters, the copies run
// unlocked.
typedef struct sRingBuffer {
	size_t Start GUARDED_BY(Lock);  // oldest byte
	size_t Length GUARDED_BY(Lock); // bytes held
	size_t Space;                   // capacity, fixed at creation
	tShortSpinlock Lock;
	Uint8 Data[];
} tRingBuffer;

extern tRingBuffer *RingBuffer_Create(size_t Space);
extern void RingBuffer_Free(tRingBuffer *Buffer);
extern size_t RingBuffer_Read(void *Dest, tRingBuffer *Buffer, size_t Length);
extern size_t RingBuffer_Write(tRingBuffer *Buffer, const void *Source, size_t Length);

KOVRA_EXTERN_C_END
