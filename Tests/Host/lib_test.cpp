// The runtime library: strings, number parsers and character classes held
// against the host C library where the two agree, the kernel's own rules
// where they differ, rand, and the pointer checks over the fake page table.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host_rename.h"
#include "host_ref.h"
#include "host_shim.h"
#include <kovra.h>
#include <lib_int.h>

namespace {

// Runs the kernel's library functions beside their ref_ counterparts, comparing results, end
// positions and error codes, and spells out expected values where the two differ. The random
// inputs come from generators with fixed seeds, so a failure repeats. The first rand test needs
// the untouched generator state, so nothing may draw or seed before it. For the number parsers,
// Kernel and Host reduce each call to a Parsed record that can be compared and printed. The
// pointer tests share a fixture of two mapped pages, whose kinds they set through HostShim before
// calling the checks.
int Sign(int v) { return (v > 0) - (v < 0); }

// ---- rand: must run before anything reseeds it ------------------------------------

TEST(Rand, StartsAtMarsagliasPublishedSequence)
{
	// xorshift128 from 123456789, 362436069, 521288629, 88675123.
	const Uint32 want[] = {3701687786u, 458299110u, 2500872618u, 3633119408u, 516391518u};
	for (Uint32 w : want)
		EXPECT_EQ((Uint32)rand(), w);
}

// After four draws the state is the last four results, so each further
// result follows from them.
Uint32 NextXorshift(Uint32 (&st)[4])
{
	// t must be taken from the oldest word before the shift below overwrites it.
	const Uint32 t = st[0] ^ (st[0] << 11);
	st[0] = st[1];
	st[1] = st[2];
	st[2] = st[3];
	// The st[3] on the right is still the previous result; st[2] already holds a copy of it for
	// the next round.
	st[3] = st[3] ^ (st[3] >> 19) ^ t ^ (t >> 8);
	return st[3];
}

// Four results expose the whole 128-bit state, so the next draw can be predicted. Seeding must
// break that prediction, while later draws must still follow the same recurrence from the new
// state.
TEST(Rand, SeedingChangesTheStreamButKeepsTheGenerator)
{
	Uint32 before[4];
	for (auto &v : before)
		v = (Uint32)rand();
	Uint32 unseeded[4] = {before[0], before[1], before[2], before[3]};
	const Uint32 wouldBe = NextXorshift(unseeded);

	Lib_SeedRandom(0x0123456789ABCDEFull);
	const Uint32 first = (Uint32)rand();
	EXPECT_NE(first, wouldBe);
	// A braced list is evaluated left to right, so the four draws land in the order they were
	// made.
	Uint32 st[4] = {first, (Uint32)rand(), (Uint32)rand(), (Uint32)rand()};
	for (int i = 0; i < 100; i++)
		ASSERT_EQ((Uint32)rand(), NextXorshift(st));

	// Zero entropy still stirs the state, and the generator never sticks.
	Lib_SeedRandom(0);
	// A xorshift state of all zeros yields zero for good, so 16 zeros in a row mean it is stuck. A
	// single zero is a legal result and must not fail the test.
	int zeros = 0;
	for (int i = 0; i < 16; i++)
		zeros += rand() == 0;
	EXPECT_LT(zeros, 16);
}

// ---- Strings ------------------------------------------------------------------------

TEST(Strings, CopyFunctionsFollowTheKernelContract)
{
	char buf[16];
	memset(buf, 'X', sizeof buf);
	char *end = strcpy(buf, "hello");
	// The result points at the terminator, not at the destination as in standard C, so calls can
	// be chained without rescanning.
	EXPECT_EQ(end, buf + 5);
	EXPECT_EQ(*end, '\0');

	memset(buf, 'X', sizeof buf);
	// Unlike strcpy, this one returns the destination. Five characters use up the limit, so index
	// 5 keeps its X.
	EXPECT_EQ(strncpy(buf, "abcdef", 5), buf);
	EXPECT_EQ(std::string(buf, 6), "abcdeX"); // no NUL, nothing after
	memset(buf, 'X', sizeof buf);
	strncpy(buf, "ab", 5);
	// The explicit length keeps the embedded NUL in the comparison. Standard strncpy would also
	// have zeroed the two X bytes.
	EXPECT_EQ(std::string(buf, 5), std::string("ab\0XX", 5)); // one NUL, no padding

	strcpy(buf, "ab");
	end = strcat(buf, "cd");
	EXPECT_STREQ(buf, "abcd");
	EXPECT_EQ(end, buf + 4);

	strcpy(buf, "ab");
	// The 'd' of the earlier "abcd" still sits at index 3, so the result would read "abcd" if
	// strncat did not write its own NUL after the 'c'.
	strncat(buf, "cd", 1);
	EXPECT_STREQ(buf, "abc");
	strncat(buf, "xyz", 10);
	EXPECT_STREQ(buf, "abcxyz");
	strncat(buf, "q", 0);
	EXPECT_STREQ(buf, "abcxyz");
}

// Both buffers start from the same strcpy, so a mismatch can only come from the append. The
// longest result is 20 characters, well inside the 64 bytes.
TEST(Strings, AppendingMatchesTheHost)
{
	const char *parts[] = {"", "a", "hello", "0123456789"};
	for (const char *a : parts) {
		for (const char *b : parts) {
			for (size_t n : {0u, 1u, 3u, 20u}) {
				char mine[64] = {}, ref[64] = {};
				strcpy(mine, a);
				strcpy(ref, a);
				strncat(mine, b, n);
				ref_strncat(ref, b, n);
				EXPECT_STREQ(mine, ref);
			}
		}
	}
}

// Includes prefixes of one another, words differing only in case, and both ends of the printable
// range. All bytes are below 128, so the signedness of char plays no part.
const char *const kWords[] = {"", "a", "b", "A", "Z", "ab", "abc", "abd", "abcd", "ABC", "aBc", "~", "0", " "};

// Only the sign is compared, because C leaves the size of the result open. A limit of 0 must make
// any pair equal.
TEST(Strings, ComparisonsHaveTheHostsSignOnAscii)
{
	for (const char *a : kWords) {
		for (const char *b : kWords) {
			EXPECT_EQ(Sign(strcmp(a, b)), Sign(ref_strcmp(a, b))) << a << " vs " << b;
			for (size_t n : {0u, 1u, 2u, 10u})
				EXPECT_EQ(Sign(strncmp(a, b, n)), Sign(ref_strncmp(a, b, n))) << a << " vs " << b;
		}
	}
}

TEST(Strings, CharactersCompareAsSignedValues)
{
	EXPECT_LT(strcmp("\x80", "a"), 0);
	// As signed values this is -1 - 1 = -2; as unsigned bytes it would be 255 - 1 = 254, with the
	// opposite sign.
	EXPECT_EQ(strcmp("\xff", "\x01"), -2);
	EXPECT_LT(strncmp("a\x90", "ab", 2), 0);
	EXPECT_LT(strucmp("\xc3", "A"), 0);
}

// '[' (0x5B) lies between the upper and lower case letters, so its sign against "a" shows that
// letters fold to lower case: 0x5B is below 0x61 but above 'A', 0x41. The last pair is an accented
// letter in UTF-8 in both cases, which must stay different.
TEST(Strings, StrucmpFoldsAsciiLettersOnly)
{
	struct {
		const char *a, *b;
		int sign;
	} cases[] = {{"Hello", "hELLO", 0}, {"abc", "ABD", -1}, {"B", "a", 1}, {"[", "a", -1},
		     {"", "", 0},           {"a", "", 1},       {"\xc3\xa9", "\xc3\x89", 1}};
	for (const auto &c : cases)
		EXPECT_EQ(Sign(strucmp(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
}

TEST(Strings, SearchesMatchTheHostExceptForTheTerminator)
{
	const char *s = "hello, world";
	// Starts at 1 because the host finds the terminator when asked for 0, while the kernel returns
	// null.
	for (int c = 1; c < 128; c++) {
		const char *want = ref_strchr(s, c);
		EXPECT_EQ(strchr(s, c), want ? want : nullptr) << c;
		const char *rwant = ref_strrchr(s, c);
		EXPECT_EQ(strrchr(s, c), rwant ? rwant : nullptr) << c;
		EXPECT_EQ(strpos(s, (char)c), want ? (int)(want - s) : -1) << c;
	}
	EXPECT_EQ(strchr(s, 0), nullptr);
	EXPECT_EQ(strrchr(s, 0), nullptr);
	EXPECT_EQ(strrchr("", 'a'), nullptr);
	EXPECT_EQ(strpos("", 'a'), -1);
	// Values above 127 only match when passed as negative characters.
	const char *hi = "a\xe9z";
	// The int 0xE9 is 233, but the byte in the string reads as the signed char -23, so they never
	// compare equal.
	EXPECT_EQ(strchr(hi, 0xE9), nullptr);
	EXPECT_EQ(strchr(hi, (char)0xE9), hi + 1);
	EXPECT_EQ(strrchr(hi, (char)0xE9), hi + 1);
	EXPECT_EQ(strpos(hi, (char)0xE9), 1);
	EXPECT_EQ(strlen(hi), ref_strlen(hi));
}

TEST(Strings, StrdupTagsTheCallerAndFailsCleanly)
{
	// The line check below counts four lines back to this call, so adding or removing a line
	// between the two breaks it.
	char *copy = strdup("kovra");
	ASSERT_NE(copy, nullptr);
	EXPECT_STREQ(copy, "kovra");
	EXPECT_NE(strstr(HostShim_LastAllocFile(), "lib_test.cpp"), nullptr);
	EXPECT_EQ(HostShim_LastAllocLine(), __LINE__ - 4);
	free(copy);
	// With the allocation failing, strdup has to return null instead of copying into a null
	// pointer.
	HostShim_FailAllocations(1);
	EXPECT_EQ(strdup("kovra"), nullptr);
}

TEST(Strings, MemmoveMatchesTheHostOnEveryOverlap)
{
	std::mt19937 gen(7);
	for (int i = 0; i < 2000; i++) {
		Uint8 mine[96], ref[96];
		for (size_t j = 0; j < sizeof mine; j++)
			mine[j] = ref[j] = (Uint8)gen();
		// Offsets and length are at most 47, so a copy ends by byte 94 of 96. The draws mix
		// overlaps in both directions, disjoint ranges and empty copies.
		const size_t n = gen() % 48, src = gen() % 48, dst = gen() % 48;
		EXPECT_EQ(memmove(mine + dst, mine + src, n), mine + dst);
		ref_memmove(ref + dst, ref + src, n);
		// Comparing the whole array also catches bytes written outside the target range.
		ASSERT_EQ(memcmp(mine, ref, sizeof mine), 0) << n << " " << src << "->" << dst;
	}
}

// ---- Number parsers -------------------------------------------------------------------

struct Parsed {
	// Unsigned results are cast too, so the largest unsigned 64-bit value shows up as -1 on both
	// sides.
	long long value;
	// Characters consumed, counted from the start of the string including blanks.
	ptrdiff_t end;
	// In the host's numbering, 0 for no error.
	int err;
	bool operator==(const Parsed &o) const { return value == o.value && end == o.end && err == o.err; }
};

// Lets gtest print readable records when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Parsed &p)
{
	return os << "{" << p.value << ", end " << p.end << ", err " << p.err << "}";
}

// ERANGE and EINVAL are the kernel's constants here, which need not equal the host's, so they are
// mapped to Linux's 34 and 22. Other values pass through and show up as a mismatch.
int KernelErrToHost(int err) { return err == ERANGE ? 34 : err == EINVAL ? 22 : err; }

template <typename F> Parsed Kernel(const std::string &s, F f)
{
	// The parsers leave errno alone on success, so a value from an earlier call would otherwise be
	// reported as this one's.
	errno = 0;
	char *end = nullptr;
	const long long v = (long long)f(s.c_str(), &end);
	return {v, end - s.c_str(), KernelErrToHost(errno)};
}

// The ref_ parsers report errors through a pointer, which keeps them apart from the errno the
// kernel parsers set.
template <typename F> Parsed Host(const std::string &s, F f)
{
	char *end = nullptr;
	int err = 0;
	const long long v = (long long)f(s.c_str(), &end, &err);
	return {v, end - s.c_str(), err};
}

// Numbers the two libraries read alike: blanks other than form feed, at
// least one digit, and a sign only before a decimal digit (the kernel's
// unsigned parsers take no sign at all).
std::string RandomNumber(std::mt19937 &gen, int base, bool sign)
{
	static const char blanks[] = " \t\n\v\r";
	static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
	std::string s;
	for (int i = gen() % 3; i > 0; i--)
		s += blanks[gen() % 5];
	if (sign && gen() % 2)
		s += "+-"[gen() % 2];
	// Base 0 draws decimal digits, yet a number that happens to start with 0 is read as octal and
	// ends at an 8 or 9; both sides must stop at the same place.
	const int effective = base == 0 ? 10 : base;
	if ((base == 16 || base == 0) && gen() % 3 == 0) {
		s += gen() % 2 ? "0x" : "0X";
		// Up to 18 hex digits, two more than 64 bits can hold, so some of the numbers overflow.
		for (int i = 1 + gen() % 18; i > 0; i--)
			s += digits[gen() % 16];
	}
	else {
		// Decimal needs 20 digits to reach the 64-bit limit, so 25 makes overflow common.
		const int len = 1 + gen() % (effective <= 10 ? 25 : 16);
		for (int i = 0; i < len; i++) {
			char d = digits[gen() % (unsigned)effective];
			// Applies even when no sign was drawn, and keeps the digit below the base: base 2
			// still picks only 0 or 1.
			if (i == 0 && sign)
				d = digits[gen() % (unsigned)(effective < 10 ? effective : 10)];
			s += (gen() % 4 == 0) ? (char)toupper(d) : d;
		}
	}
	// Trailing text that is not a digit of any base.
	if (gen() % 2)
		s += " rest";
	return s;
}

TEST(Numbers, ParsersAgreeWithTheHostOnTheSharedSubset)
{
	std::mt19937 gen(2024);
	for (int base : {0, 2, 8, 10, 16, 36}) {
		for (int i = 0; i < 400; i++) {
			const std::string u = RandomNumber(gen, base, false);
			EXPECT_EQ(Kernel(u, [&](const char *s, char **e) { return strtoull(s, e, base); }),
				  Host(u, [&](const char *s, char **e, int *err) { return ref_strtoull(s, e, base, err); }))
				<< "strtoull '" << u << "' base " << base;
			// unsigned long is 32 bits wide in the kernel, so inputs that fit strtoull can still
			// overflow here.
			EXPECT_EQ(Kernel(u, [&](const char *s, char **e) { return strtoul(s, e, base); }),
				  Host(u, [&](const char *s, char **e, int *err) { return ref_strtoul(s, e, base, err); }))
				<< "strtoul '" << u << "' base " << base;
			const std::string v = RandomNumber(gen, base, true);
			EXPECT_EQ(Kernel(v, [&](const char *s, char **e) { return strtoll(s, e, base); }),
				  Host(v, [&](const char *s, char **e, int *err) { return ref_strtoll(s, e, base, err); }))
				<< "strtoll '" << v << "' base " << base;
			EXPECT_EQ(Kernel(v, [&](const char *s, char **e) { return strtol(s, e, base); }),
				  Host(v, [&](const char *s, char **e, int *err) { return ref_strtol(s, e, base, err); }))
				<< "strtol '" << v << "' base " << base;
		}
	}
}

TEST(Numbers, LimitsAgreeWithTheHost)
{
	// Signed and unsigned limits of 32 and 64 bits stand next to the first value beyond them. The
	// bare prefixes check what is consumed when no hex digit follows.
	const char *cases[] = {"18446744073709551615", "18446744073709551616", "99999999999999999999999",
			       "9223372036854775807",  "9223372036854775808",  "-9223372036854775808",
			       "-9223372036854775809", "4294967295",           "4294967296",
			       "2147483647",           "2147483648",           "-2147483648",
			       "-2147483649",          "0xFFFFFFFFFFFFFFFF",   "0x10000000000000000",
			       "01777777777777777777777", "0x", "0X", "00", "0"};
	for (const std::string s : cases) {
		EXPECT_EQ(Kernel(s, [](const char *p, char **e) { return strtoll(p, e, 0); }),
			  Host(s, [](const char *p, char **e, int *err) { return ref_strtoll(p, e, 0, err); }))
			<< s;
		EXPECT_EQ(Kernel(s, [](const char *p, char **e) { return strtol(p, e, 0); }),
			  Host(s, [](const char *p, char **e, int *err) { return ref_strtol(p, e, 0, err); }))
			<< s;
		// The kernel's unsigned parsers take no sign, so negative strings would differ by design.
		if (s[0] != '-') {
			EXPECT_EQ(Kernel(s, [](const char *p, char **e) { return strtoull(p, e, 0); }),
				  Host(s, [](const char *p, char **e, int *err) { return ref_strtoull(p, e, 0, err); }))
				<< s;
			EXPECT_EQ(Kernel(s, [](const char *p, char **e) { return strtoul(p, e, 0); }),
				  Host(s, [](const char *p, char **e, int *err) { return ref_strtoul(p, e, 0, err); }))
				<< s;
		}
	}
}

// A sign without digits is given back while the blanks before it stay consumed: "-x" ends at 0, "
// +" at 2. With a bad base the sign stays consumed, so "-5" in base 40 ends at 1.
TEST(Numbers, KernelRulesWhereTheHostDiffers)
{
	struct {
		const char *what;
		std::function<long long(const char *, char **)> parse;
		const char *str;
		long long value;
		ptrdiff_t end;
		// The kernel's own errno value, compared without translation.
		int err;
	} cases[] = {
		{"strtoull", [](const char *s, char **e) { return (long long)strtoull(s, e, 0); }, "  0x1F", 31, 6, 0},
		{"strtoull", [](const char *s, char **e) { return (long long)strtoull(s, e, 16); }, "0x", 0, 1, 0},
		{"strtoull", [](const char *s, char **e) { return (long long)strtoull(s, e, 16); }, "1F", 31, 2, 0},
		{"strtoull", [](const char *s, char **e) { return (long long)strtoull(s, e, 10); },
		 "18446744073709551616", -1, 20, ERANGE},
		// Digits go on being consumed after an overflow.
		{"strtoull", [](const char *s, char **e) { return (long long)strtoull(s, e, 10); },
		 "999999999999999999999999x", -1, 24, ERANGE},
		// No sign for the unsigned parser, form feed is no blank.
		{"strtoull", [](const char *s, char **e) { return (long long)strtoull(s, e, 10); }, "-5", 0, 0, 0},
		{"strtoull", [](const char *s, char **e) { return (long long)strtoull(s, e, 10); }, "\f5", 0, 0, 0},
		// Bad bases.
		{"strtoull", [](const char *s, char **e) { return (long long)strtoull(s, e, 1); }, "5", 0, 0, EINVAL},
		{"strtoull", [](const char *s, char **e) { return (long long)strtoull(s, e, 37); }, "5", 0, 0, EINVAL},
		{"strtoull", [](const char *s, char **e) { return (long long)strtoull(s, e, -2); }, "5", 0, 0, EINVAL},
		{"strtoll", [](const char *s, char **e) { return strtoll(s, e, 10); }, "-x", 0, 0, 0},
		{"strtoll", [](const char *s, char **e) { return strtoll(s, e, 10); }, "  +", 0, 2, 0},
		{"strtoll", [](const char *s, char **e) { return strtoll(s, e, 40); }, "-5", 0, 1, EINVAL},
		{"strtoul", [](const char *s, char **e) { return (long long)strtoul(s, e, 16); }, "100000000", 0xFFFFFFFF,
		 9, ERANGE},
		{"strtol", [](const char *s, char **e) { return strtol(s, e, 10); }, "-3000000000", -2147483648LL, 11,
		 ERANGE},
	};
	for (const auto &c : cases) {
		errno = 0;
		char *end = nullptr;
		EXPECT_EQ(c.parse(c.str, &end), c.value) << c.what << " '" << c.str << "'";
		EXPECT_EQ(end - c.str, c.end) << c.what << " '" << c.str << "'";
		EXPECT_EQ(errno, c.err) << c.what << " '" << c.str << "'";
	}
	errno = 0;
	// Starts non-null so that the null stored for a null string is visible.
	char *end = (char *)"x";
	EXPECT_EQ(strtoull(nullptr, &end, 10), 0u);
	EXPECT_EQ(end, nullptr);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(strtoll(nullptr, nullptr, 10), 0);
	EXPECT_EQ(errno, EINVAL);
}

TEST(Numbers, ErrnoIsSetOnlyOnFailure)
{
	// A parser that cleared errno on success would wipe this value.
	errno = EBUSY;
	EXPECT_EQ(strtol("12", nullptr, 10), 12);
	EXPECT_EQ(errno, EBUSY);
}

TEST(Numbers, AtoiReadsCPrefixes)
{
	struct {
		const char *str;
		int value, err;
	} cases[] = {{"0x10", 16, 0},         {"010", 8, 0},         {"42", 42, 0},   {"  -17", -17, 0},
		     {"2147483648", 0x7FFFFFFF, ERANGE}, {"-2147483649", (int)0x80000000, ERANGE}, {"", 0, 0},
		     {"abc", 0, 0}};
	for (const auto &c : cases) {
		errno = 0;
		EXPECT_EQ(atoi(c.str), c.value) << c.str;
		EXPECT_EQ(errno, c.err) << c.str;
		// Comes after the errno check because atol can set errno itself.
		EXPECT_EQ(atol(c.str), c.value) << c.str;
	}
	// The value needs 47 bits, so a detour through a 32-bit long would clamp it.
	EXPECT_EQ(atoll("0x7FFFFFFFFFFF"), 0x7FFFFFFFFFFFLL);
}

// The result counts consumed characters, including skipped leading text: "eth12" gives 5. A minus
// anywhere before the digits negates, so "x-y7" is -7. Only a lower-case 0x starts hex; "0X1f"
// stops after the 0. Overflow wraps at 32 bits, so 4294967297 becomes 1.
TEST(Numbers, ParseIntIsLenient)
{
	struct {
		const char *str;
		int ret, value;
	} cases[] = {
		{"eth3", 4, 3},    {"eth12", 5, 12},   {"-5", 2, -5},    {"x-y7", 4, -7},  {"0", 1, 0},
		{"017", 3, 15},    {"0x1fA", 5, 0x1FA}, {"0X1f", 1, 0},   {"abc", 0, 99},   {"", 0, 99},
		{"-", 0, 99},      {"-abc", 0, 99},    {"00", 2, 0},     {"4294967296", 0, 99}, // wraps to 0: failure
		{"4294967297", 10, 1}, {"12ab", 2, 12},
	};
	for (const auto &c : cases) {
		// 99 is in no case's input, so finding it afterwards proves that a failed parse left the
		// output alone.
		int v = 99;
		EXPECT_EQ(ParseInt(c.str, &v), c.ret) << c.str;
		EXPECT_EQ(v, c.value) << c.str;
	}
	EXPECT_EQ(ParseInt("eth3", nullptr), 4);
}

// ---- Character classes ---------------------------------------------------------------------

TEST(Ctype, SharedClassesMatchTheHostCLocale)
{
	struct {
		const char *name;
		int (*mine)(int);
		int (*ref)(int);
	} fns[] = {{"isalpha", isalpha, ref_isalpha}, {"isalnum", isalnum, ref_isalnum},
		   {"isdigit", isdigit, ref_isdigit}, {"isxdigit", isxdigit, ref_isxdigit},
		   {"islower", islower, ref_islower}, {"isupper", isupper, ref_isupper},
		   {"isblank", isblank, ref_isblank}};
	for (const auto &f : fns) {
		// -1 (EOF) to 255 is the range C defines these functions for. The double negation is
		// needed since any non-zero result means true.
		for (int c = -1; c < 256; c++)
			EXPECT_EQ(!!f.mine(c), !!f.ref(c)) << f.name << "(" << c << ")";
	}
	for (int c = -1; c < 256; c++) {
		EXPECT_EQ(tolower(c), ref_tolower(c)) << c;
		EXPECT_EQ(toupper(c), ref_toupper(c)) << c;
	}
}

// Unlike the host, negative values count as control characters, 127 is printable and not control,
// punctuation is just four characters, and isgraph accepts nothing.
TEST(Ctype, KernelClassesWhereTheHostDiffers)
{
	struct {
		const char *name;
		int (*fn)(int);
		std::function<bool(int)> truth;
	} fns[] = {
		{"isspace", isspace, [](int c) { return c == 9 || c == 10 || c == 11 || c == 13 || c == 32; }},
		{"iscntrl", iscntrl, [](int c) { return c < 32; }},
		{"isprint", isprint, [](int c) { return c >= 32 && c <= 127; }},
		{"isascii", isascii, [](int c) { return c >= 0 && c <= 127; }},
		{"ispunct", ispunct, [](int c) { return c == '!' || c == ',' || c == '.' || c == '?'; }},
		{"isgraph", isgraph, [](int) { return false; }},
	};
	for (const auto &f : fns) {
		// Goes well outside the range C allows, since the kernel's classes must give a defined
		// answer there too.
		for (int c = -200; c < 300; c++)
			EXPECT_EQ(!!f.fn(c), f.truth(c)) << f.name << "(" << c << ")";
	}
	EXPECT_FALSE(ispunct(';'));
	EXPECT_FALSE(isspace('\f'));
}

// ---- Pointer checks --------------------------------------------------------------------------

// Two real pages; the second is also inaccessible to the host, so any read
// of it faults the test.
struct TwoPages : ::testing::Test {
	void SetUp() override
	{
		mem = (char *)mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		ASSERT_NE(mem, MAP_FAILED);
		// Leaves no NUL in either page, so a string runs on until a test places a terminator.
		memset(mem, 'a', 2 * 4096);
	}
	// The fake page table and the real protection must change together: the first is what the
	// checks consult, the second turns a stray read into a fault.
	void Guard()
	{
		HostShim_SetPages(mem + 4096, 1, HostPage::Unmapped);
		ASSERT_EQ(mprotect(mem + 4096, 4096, PROT_NONE), 0);
	}
	void TearDown() override
	{
		// Page kinds are kept outside the fixture and would otherwise carry over to later tests.
		HostShim_ResetPages();
		munmap(mem, 2 * 4096);
	}
	char *mem = nullptr;
};

TEST_F(TwoPages, CheckStringRefusesAUserStringRunningIntoAnUnmappedPage)
{
	HostShim_SetPages(mem, 1, HostPage::User);
	Guard();
	// The 96 bytes left in the first page hold no terminator, so the check must refuse at the
	// boundary without reading on.
	EXPECT_EQ(CheckString(mem + 4000), 0);
	mem[4095] = '\0';
	EXPECT_EQ(CheckString(mem + 4000), 1);
	EXPECT_EQ(CheckString(mem + 4095), 1); // empty
}

TEST_F(TwoPages, CheckStringPageKindRules)
{
	// From offset 4090 the string has six bytes in the first page and its terminator in the
	// second, so both page kinds matter.
	mem[4096 + 10] = '\0';
	struct {
		HostPage first, second;
		int want;
	} cases[] = {
		{HostPage::User, HostPage::User, 1},       {HostPage::User, HostPage::Kernel, 0},
		{HostPage::Kernel, HostPage::User, 1},     {HostPage::Kernel, HostPage::Kernel, 1},
		{HostPage::Unmapped, HostPage::User, 0},   {HostPage::Kernel, HostPage::Unmapped, 0},
	};
	// The page where the string starts sets the rule: from a user page it may not continue into a
	// kernel page, while from a kernel page it may continue into either mapped kind.
	for (const auto &c : cases) {
		HostShim_SetPages(mem, 1, c.first);
		HostShim_SetPages(mem + 4096, 1, c.second);
		EXPECT_EQ(CheckString(mem + 4090), c.want) << (int)c.first << "," << (int)c.second;
	}
	EXPECT_EQ(CheckString(nullptr), 0);
}

TEST_F(TwoPages, CheckMemFollowsThePageTable)
{
	HostShim_SetPages(mem, 1, HostPage::User);
	HostShim_SetPages(mem + 4096, 1, HostPage::Kernel);
	EXPECT_NE(CheckMem(mem, 4096), 0);
	// An empty range on a mapped page is accepted.
	EXPECT_NE(CheckMem(mem + 100, 0), 0);
	// 4000 + 200 = 4200, so the last 104 bytes fall in the second page.
	EXPECT_EQ(CheckMem(mem + 4000, 200), 0); // user into kernel
	EXPECT_NE(CheckMem(mem + 4096, 4096), 0);
	HostShim_SetPages(mem, 1, HostPage::Kernel);
	EXPECT_NE(CheckMem(mem + 4000, 200), 0); // kernel ranges are fine
	EXPECT_EQ(CheckMem(mem, -1), 0);
	EXPECT_EQ(CheckMem(nullptr, 16), 0);
	// 0xFFFFFF00 + 0x200 overflows 32 bits and comes out as 0x100.
	EXPECT_EQ(CheckMem((void *)0xFFFFFF00u, 0x200), 0); // wraps past the top
	Guard();
	// Starting in a kernel page does not help once the range reaches an unmapped one.
	EXPECT_EQ(CheckMem(mem + 4000, 200), 0);
}

// Checked while compiling; at run time the test has nothing left to do. The window is half open:
// 0xC0000000 plus 0x400000 bytes ends just before 0xC0400000.
TEST(BootWindow, FallbackCoversTheFirstFourMegabytesOfTheKernel)
{
	static_assert(Lib_int_InBootWindow(0xC0000000u));
	static_assert(Lib_int_InBootWindow(0xC03FFFFFu));
	static_assert(!Lib_int_InBootWindow(0xC0400000u));
	static_assert(!Lib_int_InBootWindow(0xBFFFFFFFu));
	static_assert(!Lib_int_InBootWindow(0));
}

} // namespace
