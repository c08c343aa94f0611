// UTF-8 and UTF-16 decoding, encoding, conversion and comparison, held
// against tables made with Python's codecs (gen_cases.py).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_rename.h"
#include <kovra.h>

#include "utf_cases.h"

namespace {

std::string Hexed(const char *p, size_t n)
{
	std::string out;
	char buf[4];
	// The cast keeps bytes from 0x80 up from sign-extending where char is signed: 0xc3 would
	// otherwise print as ffffffc3 and be cut to "fff" by the four-byte buffer.
	for (size_t i = 0; i < n; i++) {
		::snprintf(buf, sizeof buf, "%02x", (unsigned char)p[i]);
		out += buf;
	}
	return out;
}

TEST(ReadUTF8, MatchesPythonCodecsOnEveryTableCase)
{
	for (const auto &c : kUtf8Decode) {
		// A heap copy of exactly the bytes (and the NUL a C string has), so
		// ASan sees any read past them.
		std::vector<char> exact(c.bytes, c.bytes + c.size + (c.limit < 0 ? 1 : 0));
		// Preset to a marker so that a reader which leaves cp unwritten shows up in the
		// comparison.
		Uint32 cp = 0x12345678;
		// A negative limit selects the reader that stops at a NUL, which is also when the copy
		// above includes one.
		const int used = c.limit < 0 ? ReadUTF8(exact.data(), &cp)
					     : ReadUTF8N(exact.data(), (size_t)c.limit, &cp);
		EXPECT_EQ(cp, c.cp) << Hexed(c.bytes, c.size) << " limit " << c.limit;
		EXPECT_EQ(used, c.used) << Hexed(c.bytes, c.size) << " limit " << c.limit;
	}
}

TEST(ReadUTF8, NeverStepsOverTheTerminator)
{
	// Every prefix of every multi-byte sequence, cut by a NUL.
	const char *seqs[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf8\x88\x80\x80", "\xff\xff\xff"};
	for (const char *s : seqs) {
		// Stopping short of strlen(s) keeps each sequence incomplete: the three-byte euro sign is
		// cut after 1 and after 2 bytes.
		for (size_t cut = 1; cut < strlen(s); cut++) {
			std::vector<char> mem(s, s + cut);
			mem.push_back('\0');
			Uint32 cp;
			const int used = ReadUTF8(mem.data(), &cp);
			EXPECT_EQ(cp, 0xFFFDu) << Hexed(s, cut);
			// The NUL sits at index cut, so using more than cut bytes would carry a scanning loop
			// past the end of the string; using none would stall it.
			EXPECT_LE((size_t)used, cut) << Hexed(s, cut);
			EXPECT_GE(used, 1);
		}
	}
}

TEST(ReadUTF8, OverlongDotIsNotADot)
{
	// Decoded naively, c0 ae gives 0x2E, a dot, and e0 80 af gives 0x2F, a slash. Both must become
	// U+FFFD, with the whole sequence consumed.
	Uint32 cp;
	EXPECT_EQ(ReadUTF8("\xc0\xae", &cp), 2);
	EXPECT_EQ(cp, 0xFFFDu);
	EXPECT_EQ(ReadUTF8("\xe0\x80\xaf", &cp), 3);
	EXPECT_EQ(cp, 0xFFFDu);
}

TEST(ReadUTF8, DecodesWholeValidStringsAsPythonDoes)
{
	for (size_t i = 0; i < sizeof(kUtf8Valid) / sizeof(kUtf8Valid[0]); i++) {
		const char *s = kUtf8Valid[i];
		std::vector<Uint32> got;
		for (size_t pos = 0; s[pos];) {
			Uint32 cp;
			pos += (size_t)ReadUTF8(s + pos, &cp);
			got.push_back(cp);
		}
		std::vector<Uint32> want;
		// Rows pair with kUtf8Valid by index, and a zero ends a row before its full width.
		for (Uint32 cp : kUtf8ValidCodepoints[i]) {
			if (!cp)
				break;
			want.push_back(cp);
		}
		EXPECT_EQ(got, want) << s;
	}
}

TEST(WriteUTF8, MatchesPythonEncoder)
{
	for (const auto &c : kUtf8Encode) {
		char buf[8];
		// The 0x55 fill makes a byte written just after the sequence visible in the last check.
		memset(buf, 0x55, sizeof buf);
		EXPECT_EQ(WriteUTF8(nullptr, c.cp), c.size) << std::hex << c.cp;
		ASSERT_EQ(WriteUTF8(buf, c.cp), c.size) << std::hex << c.cp;
		EXPECT_EQ(Hexed(buf, (size_t)c.size), Hexed(c.bytes, (size_t)c.size)) << std::hex << c.cp;
		EXPECT_EQ((unsigned char)buf[c.size], 0x55) << "wrote past the sequence";
	}
}

TEST(WriteUTF8, LengthBoundaries)
{
	// Two bytes carry 5 + 6 = 11 bits, so 0x7FF is the last code point that fits; 0x110000 lies
	// just past the Unicode range and has no encoding.
	EXPECT_EQ(WriteUTF8(nullptr, 0x7FF), 2);
	EXPECT_EQ(WriteUTF8(nullptr, 0x800), 3);
	EXPECT_EQ(WriteUTF8(nullptr, 0x110000), 0);
}

TEST(Strpos8, FindsTheByteIndexOfACharacter)
{
	// The literal is split because a hex escape would swallow the following b or c as another
	// digit. The characters start at bytes 0, 1, 3, 4 and 7.
	const char *s = "a\xc3\xa9" "b\xe2\x82\xac" "c";
	struct {
		Uint32 search;
		int want;
	} cases[] = {{'a', 0}, {0xE9, 1}, {'b', 3}, {0x20AC, 4}, {'c', 7}, {'z', -1}, {0x1F600, -1}};
	for (const auto &c : cases)
		EXPECT_EQ(strpos8(s, c.search), c.want) << std::hex << c.search;
	EXPECT_EQ(strpos8("", 'a'), -1);
	EXPECT_EQ(strpos8("", 0xE9), -1);
}

TEST(ReadUTF16, PairsLoneSurrogatesAndTerminator)
{
	// A pair combines as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate before an
	// ordinary unit consumes both, but before the terminator only itself, so a caller's loop still
	// meets the zero.
	struct {
		Uint16 units[3];
		Uint32 cp;
		int used;
	} cases[] = {
		{{0xD83D, 0xDE00, 0}, 0x1F600, 2}, {{0x41, 0x42, 0}, 0x41, 1},     {{0xFFFF, 0, 0}, 0xFFFF, 1},
		{{0xDC00, 0x41, 0}, 0, 1},         {{0xD800, 0x41, 0}, 0, 2},      {{0xD800, 0, 0}, 0, 1},
		{{0xDBFF, 0xDFFF, 0}, 0x10FFFF, 2}, {{0xD800, 0xDC00, 0}, 0x10000, 2},
	};
	for (const auto &c : cases) {
		Uint32 cp = 0x1234;
		EXPECT_EQ(ReadUTF16(c.units, &cp), c.used) << std::hex << c.units[0] << " " << c.units[1];
		EXPECT_EQ(cp, c.cp) << std::hex << c.units[0] << " " << c.units[1];
	}
}

size_t UnitCount(const Uint16 *u)
{
	size_t n = 0;
	while (u[n])
		n++;
	return n;
}

TEST(UTF16ConvertToUTF8, EncodesRealUTF8AsPythonDoes)
{
	for (const auto &c : kUtf16) {
		const size_t n = UnitCount(c.units);
		char out[128];
		memset(out, 0x55, sizeof out);
		EXPECT_EQ(UTF16_ConvertToUTF8(sizeof out, out, 64, c.units), n);
		EXPECT_EQ(Hexed(out, strlen(out)), Hexed(c.utf8, strlen(c.utf8)));
		// Bounded by the unit count alone, with no terminator in reach.
		std::vector<Uint16> exact(c.units, c.units + n);
		// Refilled so that text left by the first call cannot satisfy the comparison.
		memset(out, 0x55, sizeof out);
		EXPECT_EQ(UTF16_ConvertToUTF8(sizeof out, out, n, exact.data()), n);
		EXPECT_STREQ(out, c.utf8);
		// Counting only.
		EXPECT_EQ(UTF16_ConvertToUTF8(0, nullptr, 64, c.units), n);
	}
}

TEST(UTF16ConvertToUTF8, TruncatesAtWholeCharactersAndAlwaysTerminates)
{
	const Uint16 src[] = {'a', 0x20AC, 'b', 0xD83D, 0xDE00, 0};
	// a (1) + euro (3) + b (1) + emoji (4) = 9 bytes.
	struct {
		size_t destLen;
		const char *want;
	} cases[] = {{1, ""}, {2, "a"}, {4, "a"}, {5, "a\xe2\x82\xac"}, {6, "a\xe2\x82\xac" "b"},
		     {9, "a\xe2\x82\xac" "b"}, {10, "a\xe2\x82\xac" "b\xf0\x9f\x98\x80"}};
	// The result counts source units, so it stays 5 however little fits. destLen includes the NUL:
	// with 4, "a" leaves two free bytes and the three-byte euro is dropped whole.
	for (const auto &c : cases) {
		std::vector<char> out(c.destLen, 'X');
		EXPECT_EQ(UTF16_ConvertToUTF8(c.destLen, out.data(), 16, src), 5u) << c.destLen;
		EXPECT_STREQ(out.data(), c.want) << c.destLen;
	}
	// With a zero length not even the terminator may be written.
	char untouched = 'X';
	EXPECT_EQ(UTF16_ConvertToUTF8(0, &untouched, 16, src), 5u);
	EXPECT_EQ(untouched, 'X');
}

// Reduces a comparison result to -1, 0 or 1, since the tables record only the order.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(UTF16CompareWithUTF8, OrdersAsPythonStringsDo)
{
	for (const auto &c : kCompare) {
		// Exactly len16 units on the heap: the comparison must stop by count.
		std::vector<Uint16> exact(c.name16, c.name16 + c.len16);
		// An empty vector's data() may be null, so zero-length cases pass the table's own pointer.
		const Uint16 *p = c.len16 ? exact.data() : c.name16;
		EXPECT_EQ(Sign(UTF16_CompareWithUTF8(c.len16, p, c.name8)), c.exact) << c.name8 << " len " << c.len16;
		EXPECT_EQ(Sign(UTF16_CompareWithUTF8CI(c.len16, p, c.name8)), c.nocase) << c.name8;
		// Terminated by a zero unit before a generous length: the same.
		EXPECT_EQ(Sign(UTF16_CompareWithUTF8Ex(16, c.name16, c.name8, 0)), c.exact) << c.name8;
	}
}

TEST(UTF16CompareWithUTF8, EmptyNamesEqualOnlyEmptyNames)
{
	const Uint16 empty[] = {0};
	const Uint16 ab[] = {'a', 'b', 0};
	// A zero length makes the name empty whatever the units hold; below, a leading zero unit does
	// the same despite a length of 4.
	EXPECT_EQ(UTF16_CompareWithUTF8(0, ab, "ab"), -1);
	EXPECT_EQ(UTF16_CompareWithUTF8(0, ab, ""), 0);
	EXPECT_EQ(UTF16_CompareWithUTF8(4, empty, "x"), -1);
	EXPECT_EQ(UTF16_CompareWithUTF8(4, empty, ""), 0);
	EXPECT_EQ(UTF16_CompareWithUTF8(2, ab, ""), 1);
	EXPECT_EQ(UTF16_CompareWithUTF8(2, ab, "abc"), -1);
	EXPECT_EQ(UTF16_CompareWithUTF8(2, ab, "ab"), 0);
	EXPECT_EQ(UTF16_CompareWithUTF8(1, ab, "ab"), -1);
	EXPECT_EQ(UTF16_CompareWithUTF8CI(2, ab, "AB"), 0);
}

TEST(UTF16CompareWithUTF8, BrokenSurrogateNeverEqualsReplacementText)
{
	// The bytes ef bf bd encode U+FFFD. If the broken unit were compared as that character, one of
	// these names would match, depending on whether the x is consumed with it.
	const Uint16 broken[] = {0xD800, 'x', 0};
	EXPECT_NE(UTF16_CompareWithUTF8(2, broken, "\xef\xbf\xbd"), 0);
	EXPECT_NE(UTF16_CompareWithUTF8(2, broken, "\xef\xbf\xbdx"), 0);
}

} // namespace
