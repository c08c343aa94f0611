/*
 * Suites for the boot path, the low-level primitives and the log.
 */
#include "ktest.h"
#include <mboot.h>

extern "C" void Arch_CheckMultibootMagic(Uint MbMagic);
extern "C" char gKernelBase[], gKernelEnd[];

namespace {

Uint32 EFlags()
{
	Uint32 f;
	__asm__ __volatile__("pushf; pop %0" : "=r"(f));
	return f;
}

// Interrupts may be switched on for a moment only with every line masked:
// nothing may arrive before the interrupt table exists.
struct MaskedPIC {
	Uint8 master, slave;
	MaskedPIC() : master(inb(0x21)), slave(inb(0xA1))
	{
		outb(0x21, 0xFF);
		outb(0xA1, 0xFF);
	}
	~MaskedPIC()
	{
		__asm__ __volatile__("cli");
		outb(0x21, master);
		outb(0xA1, slave);
	}
};

} // namespace

KTEST_SUITE(memory)
{
	static Uint8 buf[300] __attribute__((aligned(16)));
	static Uint8 src[300] __attribute__((aligned(16)));

	// memset returns the end of the fill and stores only the low byte.
	memsetd(buf, 0x55555555, sizeof(buf) / 4);
	void *end = memset(buf + 1, 0x1AB, 7);
	KCHECK(end == buf + 8);
	KCHECK(buf[0] == 0x55 && buf[8] == 0x55);
	for (int i = 1; i < 8; i++)
		KCHECK_EQ(buf[i], 0xAB);

	const Uint8 ff = 0xFF, one = 0x01;
	KCHECK_EQ(memcmp(&ff, &one, 1), 254);
	KCHECK_EQ(memcmp(&one, &ff, 1), (Uint64)(Sint64)-254);
	KCHECK_EQ(memcmp(buf, buf, 0), 0);

	// Every path of memcpy: mismatched alignment, words, and the long
	// aligned copy, each with odd tails.
	for (size_t i = 0; i < sizeof(src); i++)
		src[i] = (Uint8)(i * 7 + 3);
	struct {
		size_t dOff, sOff, len;
	} const cases[] = {
		{0, 0, 0}, {0, 0, 1}, {0, 0, 128}, {0, 0, 129}, {0, 0, 255}, {3, 3, 200}, {1, 2, 150},
		{4, 4, 131}, {8, 0, 140}, {16, 16, 270}, {5, 1, 7},
	};
	for (const auto &c : cases) {
		memset(buf, 0xEE, sizeof(buf));
		void *ret = memcpy(buf + c.dOff, src + c.sOff, c.len);
		KCHECK(ret == buf + c.dOff);
		KCHECK(memcmp(buf + c.dOff, src + c.sOff, c.len) == 0);
		KCHECK_EQ(buf[c.dOff + c.len], 0xEE);
		if (c.dOff)
			KCHECK_EQ(buf[c.dOff - 1], 0xEE);
	}

	Uint32 words[4] = {0};
	const Uint32 pattern[3] = {1, 2, 3};
	KCHECK(memcpyd(words, pattern, 3) == words);
	KCHECK(words[2] == 3 && words[3] == 0);
	KCHECK(memsetd(words, 9, 2) == words + 2);
	KCHECK(words[1] == 9 && words[2] == 3);
}

KTEST_SUITE(division)
{
	struct {
		Uint64 num, den, quot, rem;
	} const cases[] = {
		{1ull << 40, (1ull << 33) + 1, 127, (1ull << 40) - 127 * ((1ull << 33) + 1)},
		{10, 5, 2, 0},
		{9, 5, 1, 4},
		{0, 7, 0, 0},
		{~0ull, 1, ~0ull, 0},
		{~0ull, 4096, ~0ull >> 12, 4095},
		{~0ull, 3, 0x5555555555555555ull, 0},
		{~0ull, ~0ull, 1, 0},
		{0x123456789ABCDEFull, 0x10000, 0x123456789ABull, 0xCDEF},
		{0x8000000000000000ull, 0xFFFFFFFFull, 0x80000000ull, 0x80000000ull},
		{1000000000000ull, 1000, 1000000000ull, 0},
		{5, 1ull << 40, 0, 5},
		{3ull << 34, 1ull << 34, 3, 0},
		{2ull << 34, 1ull << 34, 2, 0},
	};
	for (const auto &c : cases) {
		KCHECK_EQ(__udivdi3(c.num, c.den), c.quot);
		KCHECK_EQ(__umoddi3(c.num, c.den), c.rem);
		Uint64 rem = 0;
		KCHECK_EQ(DivMod64U(c.num, c.den, &rem), c.quot);
		KCHECK_EQ(rem, c.rem);
		KCHECK_EQ(__divmod64(c.num, c.den, &rem), c.quot);
		KCHECK_EQ(rem, c.rem);
	}
	// The compiler's own signed forms.
	volatile Sint64 a = -7000000000ll, b = 3;
	KCHECK_EQ(a / b, (Uint64)(Sint64)-2333333333ll);
	KCHECK_EQ(a % b, (Uint64)(Sint64)-1);
}

KTEST_SUITE(spinlock)
{
	static tShortSpinlock a, b;
	MaskedPIC masked;
	__asm__ __volatile__("sti");
	KCHECK(!IS_LOCKED(&a));
	SHORTLOCK(&a);
	KCHECK(IS_LOCKED(&a) && CPU_HAS_LOCK(&a));
	KCHECK((EFlags() & 0x200) == 0);
	SHORTLOCK(&b);
	SHORTREL(&b);
	KCHECK((EFlags() & 0x200) == 0); // the inner lock was taken with interrupts off
	SHORTREL(&a);
	KCHECK((EFlags() & 0x200) != 0);
	KCHECK(!IS_LOCKED(&a) && !CPU_HAS_LOCK(&a));
	__asm__ __volatile__("cli");
	// LockedBy keeps the last holder for diagnostics.
	KCHECK(a.LockedBy != nullptr);

	Uint word = 0;
	__AtomicTestSetLoop(&word, 5);
	KCHECK_EQ(word, 5);
}

// The compiler's lock analysis rejects this at build time; the run-time
// check is what is tested here.
static void TakeTwice(tShortSpinlock *Lock) NO_THREAD_SAFETY_ANALYSIS
{
	SHORTLOCK(Lock);
	SHORTLOCK(Lock);
}

KTEST_PANIC_SUITE(doublelock)
{
	static tShortSpinlock lock;
	TakeTwice(&lock);
	KCHECK(false);
}

KTEST_PANIC_SUITE(mbmagic2)
{
	Arch_CheckMultibootMagic(MULTIBOOT2_MAGIC);
	KCHECK(false);
}

KTEST_PANIC_SUITE(mbmagicbad)
{
	Arch_CheckMultibootMagic(0x12345678);
	KCHECK(false);
}

KTEST_PANIC_SUITE(assertion)
{
	int value = 3;
	ASSERT(value == 4);
	KCHECK(false);
}

// The harness matches the output of this suite line by line.
KTEST_SUITE(logformat)
{
	Log_Notice("Threads", "Thread renamed");
	Log_Log("Filesystem", "ident cut");
	Log_Warning("VFS", "ident padded");
	LogF("ktest: marker before level 8\r\n");
	va_list none;
	__builtin_memset(&none, 0, sizeof(none));
	Log_AddEvent("Bad", 8, "must not appear", none);
	LogF("ktest: marker after level 8\r\n");

	char longText[301];
	for (int i = 0; i < 300; i++)
		longText[i] = (char)('a' + i % 26);
	longText[300] = '\0';
	KCHECK_EQ(LogF("%s", longText), 0);
	LogF("\r\n");
	KCHECK_EQ(LogF("short\r\n"), 1);
	Log_Debug("Long", "%s", longText);

	Log("raw log %i", 42);
	Warning("raw warning %s", "text");
	Debug("raw debug %x", 0xAB);

	Debug_Enter("TraceMe", "iCount xMask sName p", 5, 0x1F, "abc", (void *)0x1234);
	Debug_Log("TraceMe", "inside %i", 1);
	Debug_Leave("TraceMe", 'i', 7);

	const char data[20] = {'H', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '!', 0, 1, 0x7F, 'x', 'y', 'z', '~'};
	Debug_HexDump("Dump", data, sizeof(data));

	tDebugHook hook = {0};
	DebugHook_HandleInput(&hook, 1, "1");
	DebugHook_HandleInput(&hook, 1, "2");
	KCHECK_EQ(hook.Value, 12);
	DebugHook_HandleInput(&hook, 1, "t");
	KCHECK_EQ(hook.Value, 0);
	DebugHook_HandleInput(&hook, 1, "?");
}

KTEST_SUITE(startupprint)
{
	volatile Uint16 *vga = (volatile Uint16 *)(KERNEL_BASE + 0xB8000);
	char line[24];
	for (int i = 0; i < 26; i++) {
		snprintf(line, sizeof(line), "line %i", i);
		StartupPrint(line);
	}
	// Writing the last row scrolls at once, so the newest text ends on row
	// 23 and row 24 is left blank (zero cells); 26 lines scroll twice.
	auto rowIs = [&](int row, const char *text) {
		for (int c = 0; text[c]; c++) {
			if (vga[row * 80 + c] != (0x0700 | (Uint8)text[c]))
				return false;
		}
		return vga[row * 80 + (int)strlen(text)] == 0x0720;
	};
	KCHECK(rowIs(23, "line 25"));
	KCHECK(rowIs(22, "line 24"));
	KCHECK(rowIs(0, "line 2"));
	bool lastRowZero = true;
	for (int c = 0; c < 80; c++)
		lastRowZero = lastRowZero && vga[24 * 80 + c] == 0;
	KCHECK(lastRowZero);
}

// Prints what the loader handed over, for the harness to compare with what
// it passed to qemu.
KTEST_SUITE(bootinfo)
{
	KCHECK(gsBootCmdLine != nullptr);
	LogF("ktest: cmdline '%s'\r\n", gsBootCmdLine ? gsBootCmdLine : "");
	LogF("ktest: image %P-%P\r\n", (tPAddr)((tVAddr)gKernelBase - KERNEL_BASE),
	     (tPAddr)((tVAddr)gKernelEnd - KERNEL_BASE));
	for (int i = 0; i < 32; i++) {
		const char *s = Multiboot_ModuleString(i);
		if (!*s)
			break;
		LogF("ktest: module %i '%s'\r\n", i, s);
	}
}

// Stops the boot where it stands so the harness can read the machine's
// state (the entry stub's VGA cells) before start-up prints over it.
KTEST_PANIC_SUITE(hold)
{
	LogF("ktest: holding\r\n");
	for (;;)
		__asm__ __volatile__("cli; hlt");
	KCHECK(false);
}
