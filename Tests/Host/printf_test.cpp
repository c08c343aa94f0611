// The formatter: C conversions held against the host's snprintf, the
// kernel's own conversions and deviations against known answers,
// truncation, counting, the string checks over the fake page table and itoa.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host_rename.h"
#include "host_ref.h"
#include "host_shim.h"
#include <kovra.h>

namespace {

std::string Fmt(const char *fmt, ...)
{
	char buf[512];
	va_list args;
	va_start(args, fmt);
	const size_t n = vsnprintf(buf, sizeof buf, fmt, args);
	va_end(args);
	return std::string(buf, n < sizeof buf ? n : sizeof buf - 1);
}

__attribute__((format(printf, 1, 2))) std::string Ref(const char *fmt, ...)
{
	char buf[512];
	va_list args;
	va_start(args, fmt);
	const int n = ref_vsnprintf(buf, sizeof buf, fmt, args);
	va_end(args);
	return std::string(buf, n < (int)sizeof buf ? (size_t)n : sizeof buf - 1);
}

struct Case {
	const char *fmt;
	std::string got, want;
};

// Same format and arguments through the kernel and the host.
#define HOST(fmt, ...) Case{fmt, Fmt(fmt, ##__VA_ARGS__), Ref(fmt, ##__VA_ARGS__)}
// Kernel output against a known answer (which may hold a NUL).
#define KNOWN(want, fmt, ...) Case{fmt, Fmt(fmt, ##__VA_ARGS__), std::string(want, sizeof(want) - 1)}

TEST(Printf, AgreesWithTheHostWhereTheKernelFollowsC)
{
	const Case cases[] = {
		HOST("plain text"),
		HOST("%d", 0),
		HOST("%d", 12345),
		HOST("%d", -12345),
		HOST("%i", -1),
		HOST("%d", INT_MAX),
		HOST("%u", 4000000000u),
		HOST("%5d|%-3s|", 42, "ab"),
		HOST("%05d", 42),
		HOST("%o", 8u),
		HOST("%010o", 0777u),
		HOST("%X", 0xDEADBEEFu),
		HOST("%05X", 0xABu),
		HOST("%s", "hello"),
		HOST("%10s", "hello"),
		HOST("%-10s|", "hello"),
		HOST("%.3s", "hello"),
		HOST("%.10s", "hello"),
		HOST("%8.10s", "hi"),
		HOST("%c%c", 'a', 'b'),
		HOST("100%%"),
		HOST("%ld", 123456L),
		HOST("%lu", 4294967295UL),
		HOST("%lld", -1234567890123LL),
		HOST("%lld", LLONG_MAX),
		HOST("%llu", 18446744073709551615ULL),
		HOST("%llX", 0xDEADBEEFCAFEULL),
		HOST("%020llu", 12345ULL),
		HOST("%*d", 6, 42),
		HOST("%.*s", 2, "hello"),
		HOST("%s=%d, %s=%u", "x", 3, "y", 7u),
		HOST("%zi|%zu|%td", (ssize_t)-5, (size_t)4000000000u, (ptrdiff_t)-7),
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want) << c.fmt;
}

TEST(Printf, RandomNumbersAgreeWithTheHost)
{
	std::mt19937 gen(31337);
	for (int i = 0; i < 3000; i++) {
		const char conv = "duoXx"[gen() % 5];
		const bool ll = gen() % 2;
		const int width = gen() % 3 ? (int)(gen() % 34) : 0;
		const bool zero = gen() % 2;
		const int bits = 1 + (int)(gen() % 64);
		Uint64 v = ((Uint64)gen() << 32 | gen()) >> (64 - bits);
		// The kernel puts a minus sign in front of the padded field.
		const bool negative = conv == 'd' && width == 0 && gen() % 2;
		std::string fmt = "%";
		if (zero && width)
			fmt += '0';
		if (width)
			fmt += std::to_string(width);
		if (ll)
			fmt += "ll";
		fmt += conv;
		// The host's %x is lower case; the kernel's is always upper.
		std::string hostFmt = fmt;
		if (conv == 'x')
			hostFmt.back() = 'X';
		std::string got, want;
		if (ll) {
			const long long s = negative ? -(long long)(v >> 1) : (long long)(v >> 1);
			got = conv == 'd' ? Fmt(fmt.c_str(), s) : Fmt(fmt.c_str(), v);
			want = conv == 'd' ? Ref(hostFmt.c_str(), s) : Ref(hostFmt.c_str(), (unsigned long long)v);
		}
		else {
			const Uint32 u = (Uint32)v;
			const int s = negative ? -(int)(u >> 1) : (int)(u >> 1);
			got = conv == 'd' ? Fmt(fmt.c_str(), s) : Fmt(fmt.c_str(), u);
			want = conv == 'd' ? Ref(hostFmt.c_str(), s) : Ref(hostFmt.c_str(), u);
		}
		ASSERT_EQ(got, want) << fmt;
	}
}

TEST(Printf, KernelConversionsAndDeviations)
{
	const std::string ones(64, '1');
	const Case cases[] = {
		KNOWN("FF", "%x", 255),
		KNOWN("0000001A", "%08X", 0x1A),
		KNOWN("100000000", "%llx", 1ULL << 32),
		KNOWN("FFFFFFFF", "%x", -1),
		KNOWN("*0x12AB", "%p", (void *)0x12AB),
		KNOWN("*0x0", "%p", (void *)0),
		KNOWN("*0xDEADBEEF", "%p", (void *)0xDEADBEEF),
		KNOWN("0x1000", "%P", 0x1000),
		KNOWN("0x0000001A", "%08P", 0x1A),
		KNOWN("0x123456789", "%llP", 0x123456789ULL),
		KNOWN("False", "%B", 0),
		KNOWN("True", "%B", 7),
		KNOWN("True  ", "%-6B", 1),
		KNOWN("  True", "%6B", 1),
		KNOWN("1010", "%b", 10),
		KNOWN("00000101", "%08b", 5),
		// The sign stands outside the padded field.
		KNOWN("-    3", "%5d", -3),
		KNOWN("-00003", "%05d", -3),
		KNOWN("-2147483648", "%d", INT_MIN),
		KNOWN("-9223372036854775808", "%lld", LLONG_MIN),
		// Numbers are never padded on the right; a precision cuts the field.
		KNOWN("   42", "%-5d", 42),
		KNOWN("123", "%.3d", 12345),
		KNOWN("   ", "%8.3d", 5),
		// The padding comes from the full length, before the precision cuts.
		KNOWN("he", "%5.2s", "hello"),
		KNOWN("(null)", "%s", (char *)nullptr),
		KNOWN("  (null)", "%8s", (char *)nullptr),
		KNOWN("A", "%c", 'A'),
		KNOWN("\0", "%c", 0),
		KNOWN("Z", "%lc", 'Z'),
		KNOWN("Y7", "%llc%d", 0x1234500000059ULL, 7),
		// Unknown letters (and p after flags, and % after a width) print
		// their argument's low byte.
		KNOWN("x5", "%q%d", 'x', 5),
		KNOWN("Q", "%5%", 'Q'),
		KNOWN("R", "%-p", 'R'),
		KNOWN("Bd", "%.0d", 'B'),
		KNOWN("A5d", "%0-5d", 'A'),
		// A format that ends inside a conversion ends the output.
		KNOWN("ab", "ab%"),
		KNOWN("ab", "ab%-"),
		KNOWN("ab", "ab%05"),
		KNOWN("ab", "ab%5."),
		KNOWN("ab", "ab%ll"),
		// Numeric fields hold 33 characters; wider widths are taken as 33.
		KNOWN("                                5", "%40d", 5),
		KNOWN("                                5", "%-40d", 5),
		KNOWN("-000000000000000000000000000000001", "%040d", -1),
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want) << c.fmt;
	// 64 binary digits do not fit the field and print whole, unpadded.
	EXPECT_EQ(Fmt("%llb", ~0ULL), ones);
	EXPECT_EQ(Fmt("%70llb", ~0ULL), ones);
	EXPECT_EQ(Fmt("%llb", 1ULL << 40), "1" + std::string(40, '0'));
}

TEST(Printf, TruncationStoresTheNulInTheLastByteAndCountsEverything)
{
	struct {
		const char *fmt;
		int num;
		const char *str;
	} cases[] = {{"%d|%s", 1234, "abc"}, {"%5d:%-6s!", -7, "xy"}, {"[%d%s]", 0, ""}};
	for (const auto &c : cases) {
		const std::string full = Fmt(c.fmt, c.num, c.str);
		for (size_t maxlen = 0; maxlen <= full.size() + 2; maxlen++) {
			char buf[64];
			memset(buf, 'Z', sizeof buf);
			EXPECT_EQ((size_t)snprintf(buf, maxlen, c.fmt, c.num, c.str), full.size());
			if (maxlen > 0) {
				const size_t kept = std::min(full.size(), maxlen - 1);
				EXPECT_EQ(std::string(buf, kept), full.substr(0, kept)) << c.fmt << " " << maxlen;
				EXPECT_EQ(buf[kept], '\0') << c.fmt << " " << maxlen;
			}
			for (size_t i = maxlen; i < sizeof buf; i++)
				ASSERT_EQ(buf[i], 'Z') << "wrote past maxlen " << maxlen;
		}
	}
	// Where the format is C's, the host's snprintf leaves the same bytes.
	for (size_t maxlen = 0; maxlen <= 10; maxlen++) {
		char buf[16], hbuf[16];
		memset(buf, 'Z', sizeof buf);
		memset(hbuf, 'Z', sizeof hbuf);
		snprintf(buf, maxlen, "%d|%s", 1234, "abc");
		ref_snprintf(hbuf, maxlen, "%d|%s", 1234, "abc");
		EXPECT_EQ(std::string(buf, sizeof buf), std::string(hbuf, sizeof hbuf)) << maxlen;
	}
}

TEST(Printf, CountingAndUnboundedEntryPoints)
{
	EXPECT_EQ(snprintf(nullptr, 0, "%d", 1234), 4);
	EXPECT_EQ(snprintf(nullptr, 100, "%s-%s", "ab", "cd"), 5);
	char buf[4] = {'Z', 'Z', 'Z', 'Z'};
	EXPECT_EQ(snprintf(buf, sizeof buf, "%s", "hello"), 5);
	EXPECT_EQ(std::string(buf, 4), std::string("hel\0", 4));
	char big[32];
	EXPECT_EQ(sprintf(big, "%s %B %P", "ok", 1, 0xB8000), 15);
	EXPECT_STREQ(big, "ok True 0xB8000");
}

TEST(Printf, UTF16Strings)
{
	const Uint16 text[] = {'h', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0};
	const Uint16 broken[] = {'a', 0xD800, 0};
	EXPECT_EQ(Fmt("%ls", text), "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
	EXPECT_EQ(Fmt("%lls", text), "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
	EXPECT_EQ(Fmt("%.2ls|", text), "h\xc3\xa9|");
	EXPECT_EQ(Fmt("%.1ls|", text), "h|");
	EXPECT_EQ(Fmt("%ls|", broken), "a\xef\xbf\xbd|");
	EXPECT_EQ(Fmt("%ls", (Uint16 *)nullptr), "(null)");
}

// A page of real memory followed by one the host cannot read either.
struct GuardedPage : ::testing::Test {
	void SetUp() override
	{
		mem = (char *)mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		ASSERT_NE(mem, MAP_FAILED);
		memset(mem, 'a', 4096);
		HostShim_SetPages(mem + 4096, 1, HostPage::Unmapped);
		ASSERT_EQ(mprotect(mem + 4096, 4096, PROT_NONE), 0);
	}
	void TearDown() override
	{
		HostShim_ResetPages();
		munmap(mem, 2 * 4096);
	}
	static std::string Marker(const void *p) { return Ref("(inval:*0x%X)", (unsigned)(uintptr_t)p); }
	char *mem = nullptr;
};

TEST_F(GuardedPage, BadStringPointersPrintTheMarker)
{
	// Runs off the end of its page into an unmapped one.
	EXPECT_EQ(Fmt("[%s]", mem + 4090), "[" + Marker(mem + 4090) + "]");
	// Width and precision do not apply to the marker.
	EXPECT_EQ(Fmt("%20.2s", mem + 4090), Marker(mem + 4090));
	EXPECT_EQ(Fmt("%s", mem + 5000), Marker(mem + 5000));
	EXPECT_EQ(Fmt("%ls", (Uint16 *)(mem + 4090)), Marker(mem + 4090));
	mem[4095] = '\0';
	EXPECT_EQ(Fmt("%s", mem + 4090), "aaaaa");
	// A user string may not run on into a kernel page.
	memset(mem, 'b', 4096);
	HostShim_SetPages(mem, 1, HostPage::User);
	HostShim_SetPages(mem + 4096, 1, HostPage::Kernel);
	ASSERT_EQ(mprotect(mem + 4096, 4096, PROT_READ | PROT_WRITE), 0);
	memset(mem + 4096, 'c', 4);
	mem[4100] = '\0';
	EXPECT_EQ(Fmt("%s", mem + 4094), Marker(mem + 4094));
	// A kernel string may run on into a user page.
	HostShim_SetPages(mem, 1, HostPage::Kernel);
	HostShim_SetPages(mem + 4096, 1, HostPage::User);
	EXPECT_EQ(Fmt("%s", mem + 4094), "bbcccc");
}

TEST_F(GuardedPage, EscapedBytes)
{
	const char bytes[] = {'a', 0, '\\'};
	EXPECT_EQ(Fmt("%*C", 3, bytes), "a\\0\\\\");
	EXPECT_EQ(Fmt("%3C|", bytes), "a\\0\\\\|");
	EXPECT_EQ(Fmt("%C|", bytes), "|");
	// A range reaching into the unmapped page, through the common step.
	EXPECT_EQ(Fmt("%*C", 7, mem + 4090), "(inval)");
	EXPECT_EQ(Fmt("%*C", 10, mem + 4095), "   (inval)");
	EXPECT_EQ(Fmt("%*C", 4, (char *)nullptr), "(inval)");
	HostShim_SetPages(nullptr, 1, HostPage::Kernel);
	EXPECT_EQ(Fmt("%*C", 4, (char *)nullptr), "(null)");
}

TEST(Itoa, PadsAndUsesUpperCaseDigits)
{
	struct {
		Uint64 num;
		int base, minLength;
		char pad;
		const char *want;
	} cases[] = {
		{0, 10, 0, ' ', "0"},
		{255, 16, 4, '0', "00FF"},
		{5, 2, 8, '0', "00000101"},
		{1234, 10, 2, ' ', "1234"},
		{0777, 8, 6, ' ', "   777"},
		{~0ULL, 16, 0, ' ', "FFFFFFFFFFFFFFFF"},
		{~0ULL, 10, 0, ' ', "18446744073709551615"},
		{~0ULL, 2, 0, ' ', "1111111111111111111111111111111111111111111111111111111111111111"},
		{35, 16, -3, '*', "23"},
	};
	for (const auto &c : cases) {
		char buf[80];
		itoa(buf, c.num, c.base, c.minLength, c.pad);
		EXPECT_STREQ(buf, c.want);
	}
}

TEST(Itoa, BadBasesWarnAndLeaveTheBufferEmpty)
{
	struct {
		int base;
		const char *assertion;
	} cases[] = {{1, " - itoa: Assertion 'base >= 2' failed"},
		     {0, " - itoa: Assertion 'base >= 2' failed"},
		     {17, " - itoa: Assertion 'base <= 16' failed"}};
	for (const auto &c : cases) {
		HostShim_ClearLog();
		char buf[8] = "junk";
		itoa(buf, 42, c.base, 0, ' ');
		EXPECT_STREQ(buf, "");
		EXPECT_EQ(HostShim_CountLog(c.assertion), 1) << HostShim_Log();
		EXPECT_EQ(HostShim_CountLog("printf.cpp:"), 1) << HostShim_Log();
	}
}

TEST(Printf, ABadRemainderIsAnInternalFault)
{
	HostShim_ClearLog();
	HostShim_CorruptDivisions(1);
	EXPECT_THROW(Fmt("%d", 42), HostShim_PanicError);
	HostShim_CorruptDivisions(0);
	EXPECT_EQ(HostShim_CountLog("rem(A) >= base(A), num=2A"), 1) << HostShim_Log();
	EXPECT_EQ(HostShim_CountLog("Assertion 'rem < base' failed"), 1) << HostShim_Log();
}

} // namespace
