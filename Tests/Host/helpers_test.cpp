// Checksums, rounding, byte swaps, hex, string splitting and the common
// ioctl helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>
#include <mm_virt.h>

namespace {

TEST(ByteSum, EqualsThePlainSumAtEveryLengthAndAlignment)
{
	std::mt19937 gen(99);
	std::vector<Uint8> data(300);
	for (auto &b : data)
		b = (Uint8)gen();
	for (size_t offset = 0; offset < 4; offset++) {
		for (size_t len = 0; len < 200; len++) {
			// An exact heap copy so ASan catches a word read past the end.
			std::vector<Uint8> exact(data.begin() + (long)offset, data.begin() + (long)(offset + len));
			unsigned sum = 0;
			for (Uint8 b : exact)
				sum += b;
			EXPECT_EQ(ByteSum(exact.data(), len), (Uint8)sum) << "len " << len;
			// And at an odd alignment inside the big buffer.
			unsigned sum2 = 0;
			for (size_t i = 0; i < len; i++)
				sum2 += data[offset + 1 + i];
			EXPECT_EQ(ByteSum(&data[offset + 1], len), (Uint8)sum2);
		}
	}
	// All 0xFF: every lane wraps.
	std::vector<Uint8> ff(1027, 0xFF);
	EXPECT_EQ(ByteSum(ff.data(), ff.size()), (Uint8)(1027 * 0xFF));
}

TEST(DivUp, RoundsUp)
{
	struct {
		int num, dem, want;
	} cases[] = {{0, 4, 0}, {1, 4, 1}, {4, 4, 1}, {5, 4, 2}, {512, 512, 1}, {513, 512, 2},
		     {0x7FFFFFFF, 2, 0x40000000}, {7, 0, 0}};
	for (const auto &c : cases)
		EXPECT_EQ(DivUp(c.num, c.dem), c.want) << c.num << "/" << c.dem;
}

TEST(SwapEndian, ReversesBytes)
{
	EXPECT_EQ(SwapEndian16(0x1234), 0x3412);
	EXPECT_EQ(SwapEndian32(0x12345678u), 0x78563412u);
	EXPECT_EQ(SwapEndian64(0x0102030405060708ull), 0x0807060504030201ull);
}

TEST(UnHex, ConvertsPairsAndStops)
{
	struct {
		const char *src;
		size_t destSize;
		std::vector<Uint8> want;
	} cases[] = {
		{"0aFf10", 8, {0x0A, 0xFF, 0x10}},
		{"0aFf10", 2, {0x0A, 0xFF}},
		{"abc", 8, {0xAB}},        // the lone high digit is not written
		{"zz1z", 8, {0x00, 0x10}}, // non-digits count as 0 (high) or nothing (low)
		{"", 8, {}},
		{"12", 0, {}},
	};
	for (const auto &c : cases) {
		Uint8 out[8];
		memset(out, 0xEE, sizeof out);
		const size_t n = UnHex(out, c.destSize, c.src);
		EXPECT_EQ(std::vector<Uint8>(out, out + n), c.want) << c.src;
		if (n < sizeof out)
			EXPECT_EQ(out[n], 0xEE) << c.src;
	}
}

TEST(Hex, PrintsUpperCaseDigitsAndTerminates)
{
	const Uint8 src[] = {0x00, 0x0F, 0xA5, 0xFF};
	char out[16];
	memset(out, 'X', sizeof out);
	EXPECT_EQ(Hex(out, 4, src), 8u);
	EXPECT_STREQ(out, "000FA5FF");
	EXPECT_EQ(Hex(out, 0, src), 0u);
	EXPECT_STREQ(out, "");
}

struct SplitCase {
	const char *str;
	char split;
	std::vector<std::string> want;
};

TEST(StrSplit, KeepsEmptyPiecesInOneBlock)
{
	const SplitCase cases[] = {
		{"a,,b", ',', {"a", "", "b"}}, {"", ',', {""}},          {",", ',', {"", ""}},
		{"one", ',', {"one"}},         {"x=1,y=2", ',', {"x=1", "y=2"}}, {"a b c", ' ', {"a", "b", "c"}},
	};
	for (const auto &c : cases) {
		char **parts = str_split(c.str, c.split);
		ASSERT_NE(parts, nullptr);
		std::vector<std::string> got;
		for (char **p = parts; *p; p++)
			got.emplace_back(*p);
		EXPECT_EQ(got, c.want) << c.str;
		// One block: freeing the array frees the strings (ASan checks).
		free(parts);
	}
	HostShim_FailAllocations(1);
	EXPECT_EQ(str_split("a,b", ','), nullptr);
}

// The memory manager's user-range and write checks, which CheckMemW asks:
// user pages are the shim's User pages, and those in gReadOnlyPages are
// mapped but not writable.
std::vector<tVAddr> gReadOnlyPages;

struct PageFixture : ::testing::Test {
	void TearDown() override
	{
		HostShim_ResetPages();
		gReadOnlyPages.clear();
	}
};

} // namespace

extern "C" int MM_IsUserRange(tVAddr Addr, size_t Size)
{
	for (tVAddr p = Addr & ~0xFFFu; p < Addr + Size || p == (Addr & ~0xFFFu); p += 0x1000) {
		if (!MM_GetPhysAddr((void *)p) || (MM_GetFlags((void *)p) & MM_PAGE_KERNEL))
			return 0;
	}
	return 1;
}

extern "C" int MM_IsValidBufferW(tVAddr Addr, size_t Size)
{
	for (tVAddr ro : gReadOnlyPages)
		if (ro < Addr + Size && Addr < ro + 0x1000)
			return 0;
	return MM_IsValidBuffer(Addr, Size);
}

namespace {

TEST_F(PageFixture, CheckMemWRefusesUserPagesTheKernelCannotWrite)
{
	alignas(4096) static char pages[8192];
	char *page[2] = {pages, pages + 4096};
	HostShim_SetPages(pages, sizeof(pages), HostPage::User);
	gReadOnlyPages.push_back((tVAddr)page[1]);
	const struct {
		int Offset, Bytes, Want;
	} cases[] = {
	    {0, 32, 1},          // writable user memory
	    {4096 - 16, 16, 1},  // up to the read-only page
	    {4096 - 16, 17, 0},  // one byte into it
	    {4096 + 100, 4, 0},  // inside it
	    {100, -1, 0},        // a negative size
	};
	for (const auto &c : cases)
		EXPECT_EQ(CheckMemW(pages + c.Offset, c.Bytes), c.Want) << c.Offset << "+" << c.Bytes;
	// The identifier is not stored into the read-only page.
	memset(page[1], 'X', 32);
	EXPECT_EQ(ModUtil_SetIdent(page[1], "Keyboard"), -1);
	EXPECT_EQ(page[1][0], 'X');
	// Kernel memory is the kernel's own to write.
	HostShim_SetPages(pages, sizeof(pages), HostPage::Kernel);
	EXPECT_EQ(CheckMemW(page[1], 32), 1);
}

TEST_F(PageFixture, SetIdentChecksTheCallerBufferAndBoundsTheCopy)
{
	alignas(4096) static char page[2][4096];
	char *dest = &page[0][4096 - 32];
	memset(dest, 'X', 32);
	page[1][0] = 'Y';
	EXPECT_EQ(ModUtil_SetIdent(dest, "Keyboard"), 1);
	EXPECT_STREQ(dest, "Keyboard");
	// 40 characters: exactly 32 copied, no terminator, nothing after.
	EXPECT_EQ(ModUtil_SetIdent(dest, "0123456789012345678901234567890123456789"), 1);
	EXPECT_EQ(std::string(dest, 32), "01234567890123456789012345678901");
	EXPECT_EQ(page[1][0], 'Y');
	// A buffer that runs into an unmapped page is refused untouched.
	HostShim_SetPages(page[1], 1, HostPage::Unmapped);
	memset(page[0] + 4096 - 16, 'X', 16);
	EXPECT_EQ(ModUtil_SetIdent(page[0] + 4096 - 16, "Keyboard"), -1);
	EXPECT_EQ(page[0][4096 - 16], 'X');
	// A user buffer reaching into a kernel page is refused too.
	HostShim_SetPages(page[0], 1, HostPage::User);
	HostShim_SetPages(page[1], 1, HostPage::Kernel);
	EXPECT_EQ(ModUtil_SetIdent(page[0] + 4096 - 16, "Keyboard"), -1);
	EXPECT_EQ(ModUtil_SetIdent(page[0] + 4096 - 32, "Keyboard"), 1);
}

TEST_F(PageFixture, LookupStringFindsTheIoctlNumber)
{
	const char *names[] = {"type", "ident", "version", "lookup", "get_mode", nullptr};
	EXPECT_EQ(ModUtil_LookupString(names, "type"), 0);
	EXPECT_EQ(ModUtil_LookupString(names, "lookup"), 3);
	EXPECT_EQ(ModUtil_LookupString(names, "get_mode"), 4);
	EXPECT_EQ(ModUtil_LookupString(names, "get"), -1);
	EXPECT_EQ(ModUtil_LookupString(names, nullptr), -1);
	alignas(4096) static char page[4096];
	HostShim_SetPages(page, 1, HostPage::Unmapped);
	EXPECT_EQ(ModUtil_LookupString(names, page), -1);
}

} // namespace
