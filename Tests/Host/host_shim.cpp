/*
 * Host fakes of the kernel services that the library's pure logic calls.
 *
 * Built with host_rename.h force-included like the kernel sources, so the
 * memory functions defined here are the renamed kernel ones (k_memset...)
 * with the kernel's semantics. No host C++ headers: they would be parsed
 * under the renames. State is plain static storage; tests reset what they
 * use.
 */
#include <kovra.h>
#include <mm_virt.h>

#include "host_shim.h"

// The kernel's heap macros stand for the fake below; reach the host's.
#undef malloc
#undef calloc
#undef realloc
#undef free
// Fakes the kernel's memory, division, lock, clock, heap, paging and log services with plain
// single-threaded code. Tests steer the fakes through static state: countdowns make allocations
// fail or remainders go wrong, a table overrides the kind of single pages, and one buffer gathers
// the log text. The logging calls all end in HostShim_int_Capture, and Panic throws after it, so a
// test can catch a kernel fault. This state outlives a test, so whatever one test sets the next
// one sees until it is set again.
extern "C" void *malloc(size_t Bytes);
extern "C" void *calloc(size_t Count, size_t Bytes);
extern "C" void *realloc(void *Ptr, size_t Bytes);
extern "C" void free(void *Ptr);

// ---- Memory (kernel semantics: memset returns Dest + Num) ----------------------------

extern "C" void *memset(void *Dest, int Val, size_t Num)
{
	Uint8 *d = (Uint8 *)Dest;
	for (size_t i = 0; i < Num; i++)
		d[i] = (Uint8)Val;
	return d + Num;
}

// Num counts 32-bit words: Num = 3 fills 12 bytes and returns a pointer 12 bytes past Dest.
extern "C" void *memsetd(void *Dest, Uint32 Val, size_t Num)
{
	Uint32 *d = (Uint32 *)Dest;
	for (size_t i = 0; i < Num; i++)
		d[i] = Val;
	return d + Num;
}

// Copies upward from the lowest byte, so overlapping ranges come out right only when Dest is not
// above Src.
extern "C" void *memcpy(void *Dest, const void *Src, size_t Num)
{
	Uint8 *d = (Uint8 *)Dest;
	const Uint8 *s = (const Uint8 *)Src;
	for (size_t i = 0; i < Num; i++)
		d[i] = s[i];
	return Dest;
}

extern "C" void *memcpyd(void *Dest, const void *Src, size_t Num) { return memcpy(Dest, Src, Num * 4); }

extern "C" int memcmp(const void *m1, const void *m2, size_t Num)
{
	const Uint8 *a = (const Uint8 *)m1, *b = (const Uint8 *)m2;
	for (size_t i = 0; i < Num; i++) {
		// Bytes compare as unsigned, so 0x80 sorts after 0x7F and the result here is 1.
		if (a[i] != b[i])
			return (int)a[i] - (int)b[i];
	}
	return 0;
}

static int giHostShim_CorruptDivisions;
void HostShim_CorruptDivisions(int Count) { giHostShim_CorruptDivisions = Count; }

// A corrupted call still returns the right quotient but sets the remainder to the divisor: 10 / 3
// gives 3 with remainder 3 instead of 1. Each call uses up one of the count, even when Rem is
// null.
extern "C" Uint64 DivMod64U(Uint64 Num, Uint64 Div, Uint64 *Rem)
{
	const bool corrupt = giHostShim_CorruptDivisions > 0;
	if (corrupt)
		giHostShim_CorruptDivisions--;
	if (Rem)
		*Rem = corrupt ? Div : Num % Div;
	return Num / Div;
}

// ---- Locks: no interrupts here, but a double lock is still a fault -------------------

extern "C" void SHORTLOCK(tShortSpinlock *Lock) NO_THREAD_SAFETY_ANALYSIS
{
	// Panic throws, so the lock stays held as the first taker left it.
	if (Lock->Lock)
		Panic("Double lock of %p", Lock);
	Lock->Lock = 1;
}

extern "C" void SHORTREL(tShortSpinlock *Lock) NO_THREAD_SAFETY_ANALYSIS { Lock->Lock = 0; }
extern "C" int IS_LOCKED(tShortSpinlock *Lock) { return Lock->Lock != 0; }
// With a single thread, a held lock can only be the caller's, so this gives the same answer as
// IS_LOCKED.
extern "C" int CPU_HAS_LOCK(tShortSpinlock *Lock) { return Lock->Lock != 0; }

// ---- Error number and clock ------------------------------------------------------------

static int giHostShim_Errno;
extern "C" int *Threads_GetErrno(void) { return &giHostShim_Errno; }

static tTime giHostShim_Now;
extern "C" tTime now(void) { return giHostShim_Now; }
void HostShim_SetTime(tTime Now) { giHostShim_Now = Now; }

// ---- Heap over the host allocator ---------------------------------------------------------

static int giHostShim_FailAllocs;
static const char *gsHostShim_AllocFile = "";
static int giHostShim_AllocLine;

void HostShim_FailAllocations(int Count) { giHostShim_FailAllocs = Count; }
const char *HostShim_LastAllocFile() { return gsHostShim_AllocFile; }
int HostShim_LastAllocLine() { return giHostShim_AllocLine; }

// The gate in front of the three allocators. A refused call uses up one failure and leaves the
// recorded file and line alone, so they still name the latest call let through.
static bool HostShim_int_Refuse(const char *File, int Line)
{
	if (giHostShim_FailAllocs > 0) {
		giHostShim_FailAllocs--;
		return true;
	}
	gsHostShim_AllocFile = File;
	giHostShim_AllocLine = Line;
	return false;
}

extern "C" void *Heap_Allocate(const char *File, int Line, size_t Bytes)
{
	// A zero size asks for one byte, so a null result means failure and not an empty block.
	return HostShim_int_Refuse(File, Line) ? nullptr : malloc(Bytes ? Bytes : 1);
}

extern "C" void *Heap_AllocateZero(const char *File, int Line, size_t Bytes)
{
	return HostShim_int_Refuse(File, Line) ? nullptr : calloc(1, Bytes ? Bytes : 1);
}

extern "C" void *Heap_Reallocate(const char *File, int Line, void *Ptr, size_t Bytes)
{
	// A refused call leaves Ptr valid and still owned by the caller. Asking for at least one byte
	// also keeps the host from treating size 0 as a free.
	return HostShim_int_Refuse(File, Line) ? nullptr : realloc(Ptr, Bytes ? Bytes : 1);
}

extern "C" void Heap_Deallocate(const char *File, int Line, void *Ptr)
{
	UNUSED(File);
	UNUSED(Line);
	free(Ptr);
}

extern "C" int Heap_IsHeapAddr(void *Ptr) { return Ptr != nullptr; }

// ---- Fake page table ---------------------------------------------------------------------
// Pages that differ from the default (mapped, kernel); page 0 is unmapped.

struct HostShim_PageKind {
	// The page's start address with the low 12 bits clear, not a page number.
	Uint32 Page;
	HostPage Kind;
};
static HostShim_PageKind gaHostShim_Pages[4096] = {{0, HostPage::Unmapped}};
static int giHostShim_NumPages = 1;

void HostShim_ResetPages()
{
	// Entry 0 is written again because a test may have mapped page 0. Older entries beyond the
	// count are simply ignored.
	gaHostShim_Pages[0] = {0, HostPage::Unmapped};
	giHostShim_NumPages = 1;
}

// Changes an existing entry in place, so a page has at most one entry and the lookup can stop at
// the first match.
static void HostShim_int_SetPage(Uint32 Page, HostPage Kind)
{
	for (int i = 0; i < giHostShim_NumPages; i++) {
		if (gaHostShim_Pages[i].Page == Page) {
			gaHostShim_Pages[i].Kind = Kind;
			return;
		}
	}
	if (giHostShim_NumPages == (int)(sizeof(gaHostShim_Pages) / sizeof(gaHostShim_Pages[0])))
		Panic("HostShim: too many fake pages");
	gaHostShim_Pages[giHostShim_NumPages++] = {Page, Kind};
}

void HostShim_SetPages(const void *Addr, size_t Size, HostPage Kind)
{
	const Uint32 first = (Uint32)(tVAddr)Addr & ~0xFFFu;
	// Found from the last byte, not the end: 0x1000 bytes at 0x1000 touch one page, while 0x1001
	// bytes touch two. Size 0 counts as one byte.
	const Uint32 last = ((Uint32)(tVAddr)Addr + (Uint32)(Size ? Size - 1 : 0)) & ~0xFFFu;
	for (Uint32 page = first;; page += 0x1000) {
		HostShim_int_SetPage(page, Kind);
		// Testing for equality after the work lets a range end on the topmost page, where a page
		// <= last condition would wrap and never stop.
		if (page == last)
			break;
	}
}

static HostPage HostShim_int_Kind(tVAddr Addr)
{
	const Uint32 page = Addr & ~0xFFFu;
	for (int i = 0; i < giHostShim_NumPages; i++) {
		if (gaHostShim_Pages[i].Page == page)
			return gaHostShim_Pages[i].Kind;
	}
	return HostPage::Kernel;
}

extern "C" tPAddr MM_GetPhysAddr(const void *Addr)
{
	return HostShim_int_Kind((tVAddr)Addr) == HostPage::Unmapped ? 0 : (tPAddr)(tVAddr)Addr;
}

extern "C" Uint MM_GetFlags(const void *VAddr)
{
	return HostShim_int_Kind((tVAddr)VAddr) == HostPage::Kernel ? MM_PAGE_KERNEL : 0;
}

// The first page sets the rule: a buffer that starts in user memory must stay in user pages, while
// one that starts in a kernel page may run into user pages. Neither may touch an unmapped page.
extern "C" int MM_IsValidBuffer(tVAddr Addr, size_t Size)
{
	const HostPage first = HostShim_int_Kind(Addr);
	if (first == HostPage::Unmapped)
		return 0;
	if (Size == 0)
		return 1;
	const tVAddr last = Addr + (Size - 1);
	// A range that runs past the top of the address space wraps and leaves last below Addr.
	if (last < Addr)
		return 0;
	for (tVAddr page = Addr & ~0xFFFu; page != (last & ~0xFFFu);) {
		// Steps before looking, since the first page is already checked; the page holding the last
		// byte is still covered.
		page += 0x1000;
		const HostPage kind = HostShim_int_Kind(page);
		if (kind == HostPage::Unmapped || (first == HostPage::User && kind != HostPage::User))
			return 0;
	}
	return 1;
}

// ---- Log capture ---------------------------------------------------------------------------

static char gaHostShim_Log[1 << 16];
static size_t giHostShim_LogLen;

void HostShim_ClearLog()
{
	giHostShim_LogLen = 0;
	gaHostShim_Log[0] = '\0';
}

const char *HostShim_Log() { return gaHostShim_Log; }

// Counts a line once however often Needle occurs in it. The search stays inside one line, so a
// Needle holding a newline finds nothing.
int HostShim_CountLog(const char *Needle)
{
	const size_t nlen = strlen(Needle);
	int count = 0;
	for (const char *line = gaHostShim_Log; *line;) {
		const char *end = line;
		while (*end && *end != '\n')
			end++;
		for (const char *p = line; p + nlen <= end; p++) {
			if (memcmp(p, Needle, nlen) == 0) {
				count++;
				break;
			}
		}
		line = *end ? end + 1 : end;
	}
	return count;
}

static void HostShim_int_Capture(const char *Ident, const char *Format, va_list Args)
{
	char line[1024];
	size_t len = 0;
	if (Ident)
		len = (size_t)snprintf(line, sizeof(line), "%s: ", Ident);
	// If the prefix alone fills the buffer the message is left out; otherwise the size left would
	// wrap to a huge value.
	if (len < sizeof(line))
		vsnprintf(line + len, sizeof(line) - len, Format, Args);
	const size_t total = strlen(line);
	// Full: drop the line rather than a part of it.
	if (giHostShim_LogLen + total + 2 > sizeof(gaHostShim_Log))
		return;
	// The newline goes before each later line, so the log never ends in a separator. The 2 in the
	// check above covers it and the terminator.
	if (giHostShim_LogLen)
		gaHostShim_Log[giHostShim_LogLen++] = '\n';
	// Copies the terminator too, which keeps the log a valid string; the next line's newline
	// overwrites it.
	memcpy(gaHostShim_Log + giHostShim_LogLen, line, total + 1);
	giHostShim_LogLen += total;
}

// Works only in a variadic function whose last named parameter is called Format, as va_start needs
// it. A null ident leaves out the prefix.
#define HOSTSHIM_CAPTURE(ident)                                                                    \
	do {                                                                                       \
		va_list args;                                                                      \
		va_start(args, Format);                                                            \
		HostShim_int_Capture(ident, Format, args);                                         \
		va_end(args);                                                                      \
	} while (0)

extern "C" void Log_AddEvent(const char *Ident, int Level, const char *Format, va_list Args)
{
	UNUSED(Level);
	HostShim_int_Capture(Ident, Format, Args);
}

extern "C" void Log_KernelPanic(const char *Ident, const char *Format, ...)
{
	HOSTSHIM_CAPTURE(Ident);
	// The throw keeps the caller from running on past the panic, but locks taken on the way stay
	// held.
	throw HostShim_PanicError{};
}

// Unlike Log_KernelPanic, this only captures the message and returns to the caller.
extern "C" void Log_Panic(const char *Ident, const char *Format, ...) { HOSTSHIM_CAPTURE(Ident); }
extern "C" void Log_Error(const char *Ident, const char *Format, ...) { HOSTSHIM_CAPTURE(Ident); }
extern "C" void Log_Warning(const char *Ident, const char *Format, ...) { HOSTSHIM_CAPTURE(Ident); }
extern "C" void Log_Notice(const char *Ident, const char *Format, ...) { HOSTSHIM_CAPTURE(Ident); }
extern "C" void Log_Log(const char *Ident, const char *Format, ...) { HOSTSHIM_CAPTURE(Ident); }
extern "C" void Log_Debug(const char *Ident, const char *Format, ...) { HOSTSHIM_CAPTURE(Ident); }

extern "C" int LogF(const char *Format, ...)
{
	HOSTSHIM_CAPTURE(nullptr);
	return 0;
}

extern "C" int LogFV(const char *Format, va_list Args)
{
	HostShim_int_Capture(nullptr, Format, Args);
	return 0;
}

extern "C" void Log(const char *Format, ...) { HOSTSHIM_CAPTURE(nullptr); }
extern "C" void LogV(const char *Format, va_list Args) { HostShim_int_Capture(nullptr, Format, Args); }
extern "C" void Warning(const char *Format, ...) { HOSTSHIM_CAPTURE(nullptr); }
extern "C" void Debug(const char *Format, ...) { HOSTSHIM_CAPTURE(nullptr); }

extern "C" void Panic(const char *Format, ...)
{
	HOSTSHIM_CAPTURE(nullptr);
	throw HostShim_PanicError{};
}
