// The debug calls' text handling: escaping held against the host C
// library's UTF-8 decoder, user formats against the host's snprintf for
// the conversions both share and against known answers for the rest, and
// every output and argument bound checked under ASan on exact-size heap
// blocks with seeded random formats.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host_rename.h"
#include "host_ref.h"
#include <kovra.h>
#include <syscalls_log.h>

namespace {

std::string Escape(const std::string &In, size_t Cap = 4096)
{
	std::vector<char> out(Cap, '\x55');
	Syscall_int_EscapeText(out.data(), Cap, In.data(), In.size());
	return std::string(out.data());
}

// The escaping as the host's decoder sees the text: a character is kept
// when it is valid UTF-8, printable and no backslash; each other byte
// becomes \xNN.
std::string ReferenceEscape(const std::string &In)
{
	static const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
	EXPECT_TRUE(utf8);
	std::string out;
	std::mbstate_t st{};
	for (size_t i = 0; i < In.size();) {
		const unsigned char c = (unsigned char)In[i];
		wchar_t wc = 0;
		size_t n = 1;
		bool keep = c >= 0x20 && c < 0x7F && c != '\\';
		if (c >= 0x80) {
			st = std::mbstate_t{};
			n = std::mbrtowc(&wc, In.data() + i, In.size() - i, &st);
			// RFC 3629 ends at U+10FFFF; the host's decoder goes further.
			keep = n != (size_t)-1 && n != (size_t)-2 && n > 1 && !(wc >= 0x80 && wc < 0xA0) &&
			       wc != 0xFFFD && wc <= 0x10FFFF;
			if (!keep)
				n = 1;
		}
		if (keep) {
			out.append(In, i, n);
		} else {
			char hex[5];
			ref_snprintf(hex, sizeof hex, "\\x%02X", c);
			out += hex;
		}
		i += n;
	}
	return out;
}

TEST(SyscallLog, EscapeCases)
{
	const struct {
		std::string in;
		std::string want;
	} cases[] = {
	    {"plain text [Arch    ] 0 - ok", "plain text [Arch    ] 0 - ok"},
	    {"\x1b[31mred", "\\x1B[31mred"},
	    {"a\r\nb\tc", "a\\x0D\\x0Ab\\x09c"},
	    {"back\\slash", "back\\x5Cslash"},
	    {"del\x7f", "del\\x7F"},
	    {"caf\xc3\xa9", "caf\xc3\xa9"},
	    {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
	    {"\xc2\x9b"
	     "2J",
	     "\\xC2\\x9B2J"}, // C1 CSI as UTF-8
	    {"\x9b"
	     "2J",
	     "\\x9B2J"},                                  // a lone 8-bit CSI
	    {"\xc3", "\\xC3"},                            // cut short
	    {"\xc0\xaf", "\\xC0\\xAF"},                   // overlong
	    {"\xed\xa0\x80", "\\xED\\xA0\\x80"},          // a surrogate
	    {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"}, // above U+10FFFF
	    {"\xef\xbf\xbd", "\\xEF\\xBF\\xBD"},          // U+FFFD itself
	};
	for (const auto &c : cases) {
		EXPECT_EQ(Escape(c.in), c.want) << c.in;
		EXPECT_EQ(Escape(c.in), ReferenceEscape(c.in)) << c.in;
	}
}

// The output stops at a whole character or escape, always terminated, and
// never past its capacity (an exact-size block under ASan).
TEST(SyscallLog, EscapeCutsWhole)
{
	const struct {
		std::string in;
		size_t cap;
		std::string want;
	} cases[] = {
	    {"abc\x1b", 5, "abc"},   {"abc\x1b", 8, "abc\\x1B"},
	    {"ab\xc3\xa9", 4, "ab"}, {"ab\xc3\xa9", 5, "ab\xc3\xa9"},
	    {"abc", 1, ""},          {"abc", 3, "ab"},
	};
	for (const auto &c : cases) {
		std::unique_ptr<char[]> out(new char[c.cap]);
		Syscall_int_EscapeText(out.get(), c.cap, c.in.data(), c.in.size());
		EXPECT_EQ(std::string(out.get()), c.want) << c.in << " cap " << c.cap;
	}
}

TEST(SyscallLog, EscapeMatchesHostDecoder)
{
	std::mt19937 rng(20261227);
	static const unsigned char pool[] = {0x00, 0x07, 0x0A, 0x1B, 0x20, 0x41, 0x5C, 0x7E,
	                                     0x7F, 0x80, 0x9B, 0xA9, 0xBF, 0xC0, 0xC2, 0xC3,
	                                     0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
	for (int round = 0; round < 20000; round++) {
		std::string in;
		const int len = (int)(rng() % 12);
		for (int i = 0; i < len; i++)
			in += (char)(rng() % 3 ? pool[rng() % sizeof pool] : (unsigned char)rng());
		ASSERT_EQ(Escape(in), ReferenceEscape(in)) << testing::PrintToString(in);
		// Cut anywhere, it is a prefix of the whole.
		const size_t cap = 1 + rng() % 16;
		std::unique_ptr<char[]> out(new char[cap]);
		Syscall_int_EscapeText(out.get(), cap, in.data(), in.size());
		const std::string cut(out.get());
		ASSERT_LT(cut.size(), cap);
		ASSERT_EQ(ReferenceEscape(in).compare(0, cut.size(), cut), 0);
	}
}

// ---- User formats --------------------------------------------------------------------

std::map<Uint, std::string> gUserStrings;
int gReads;

bool FakeRead(Uint Addr, char *Dest, size_t Size)
{
	gReads++;
	EXPECT_NE(Addr, 0u);
	auto it = gUserStrings.find(Addr);
	if (it == gUserStrings.end())
		return false;
	const size_t n = std::min(it->second.size(), Size - 1);
	memcpy(Dest, it->second.data(), n);
	Dest[n] = '\0';
	return true;
}

std::string Format(const std::string &Fmt, std::vector<Uint> Args, size_t Cap = 512)
{
	std::unique_ptr<char[]> out(new char[Cap]);
	// Exactly NArgs words: reading one more is a heap overflow.
	std::unique_ptr<Uint[]> args(new Uint[Args.size() ? Args.size() : 1]);
	std::copy(Args.begin(), Args.end(), args.get());
	Syscall_int_FormatUser(out.get(), Cap, Fmt.c_str(), args.get(), (int)Args.size(), FakeRead);
	return std::string(out.get());
}

TEST(SyscallLog, FormatKnownAnswers)
{
	gUserStrings = {{0x1000, "hello"}, {0x2000, std::string(300, 'L')}};
	const struct {
		const char *fmt;
		std::vector<Uint> args;
		std::string want;
	} cases[] = {
	    {"%i %u %x %s %c|", {(Uint)-5, 7, 0xBEEF, 0x1000, 'Z'}, "-5 7 BEEF hello Z|"},
	    {"%s|%s|%s", {0xC0100000, 0, 0x3000}, "(inval)|(null)|(inval)"},
	    {"over %x %x %x %x %x %x %s|", {1, 2, 3, 4, 5}, "over 1 2 3 4 5 %x %s|"},
	    {"%lli %llx|", {0xFFFFFFFF, 0xFFFFFFFF, 0x10, 0}, "-1 10|"},
	    {"%lli", {1}, "%lli"}, // needs two words
	    {"%n %C %ls %P %*d %999d %hx %+d % d %#x %.0s %5p %00d %.3s|",
	     {0x1000},
	     "%n %C %ls %P %*d %999d %hx %+d % d %#x %.0s %5p %00d hel|"},
	    {"100%% %", {}, "100% %"},
	    {"%B %B", {0, 1}, "False True"},
	    {"%5s|%-7s|", {0x1000, 0x1000}, "hello|hello  |"},
	    {"%s", {0x2000}, std::string(159, 'L')}, // one conversion's room
	    {"%", {1}, "%"},
	    {"%l", {1}, "%l"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(Format(c.fmt, c.args), c.want) << c.fmt;
}

// Conversions the kernel and the host agree on, with flags, width and
// precision passed through as the program wrote them. (The kernel pads
// numbers on the left only, so '-' is tried on strings.)
TEST(SyscallLog, FormatMatchesHostSnprintf)
{
	gUserStrings = {{0x1000, "hello world"}};
	std::mt19937 rng(7);
	static const char *const flags[] = {"", "0"};
	static const char kinds[] = {'d', 'i', 'u', 'o', 'c', 's'};
	for (int round = 0; round < 5000; round++) {
		const char kind = kinds[rng() % sizeof kinds];
		std::string spec = "%";
		if (kind == 's' && rng() % 2)
			spec += "-";
		else if (kind != 'c' && kind != 's')
			spec += flags[rng() % 2];
		// Numbers are at most 34 wide; a string's padding counts its whole
		// length, so width and precision are tried apart.
		const bool width = kind != 'c' && rng() % 2;
		if (width)
			spec += std::to_string(1 + rng() % (kind == 's' ? 40 : 30));
		if (kind == 's' && !width && rng() % 2)
			spec += "." + std::to_string(1 + rng() % 12);
		spec += kind;
		Uint v = kind == 's' ? 0x1000 : kind == 'c' ? 0x21 + rng() % 90 : (Uint)rng();
		// The kernel puts a sign before the padding, the host after it.
		if ((kind == 'd' || kind == 'i') && spec.size() > 2)
			v &= 0x7FFFFFFF;
		char want[256];
		if (kind == 's')
			ref_snprintf(want, sizeof want, spec.c_str(), "hello world");
		else if (kind == 'd' || kind == 'i')
			ref_snprintf(want, sizeof want, spec.c_str(), (int)v);
		else
			ref_snprintf(want, sizeof want, spec.c_str(), v);
		ASSERT_EQ(Format("<" + spec + ">", {v}), "<" + std::string(want) + ">") << spec;
	}
}

// Any format, any number of words, any room: the output stays inside its
// block and terminated, no word past NArgs is read (ASan), and %s reads go
// only through the reader.
TEST(SyscallLog, FormatStaysInBounds)
{
	gUserStrings = {{0x1000, "x"}, {0x2000, std::string(400, 'y')}};
	std::mt19937 rng(99);
	static const char alphabet[] = "%%%%sdiuxXobcpBCPnlh*.-+ 0#123456789az\\\x1b";
	static const Uint words[] = {0, 1, 0x1000, 0x2000, 0xC0100000, 0xFFFFFFFF, 0x80000000};
	for (int round = 0; round < 30000; round++) {
		std::string fmt;
		const int len = (int)(rng() % 40);
		for (int i = 0; i < len; i++)
			fmt += alphabet[rng() % (sizeof alphabet - 1)];
		std::vector<Uint> args(rng() % 6);
		for (Uint &a : args)
			a = words[rng() % 7];
		const size_t cap = 1 + rng() % 64;
		const std::string got = Format(fmt, args, cap);
		ASSERT_LT(got.size(), cap) << fmt;
	}
}

} // namespace
