// The built-in font against the console font it is made from (font_cases.h,
// from psfgettable and Python's cp437 codec), the code point mapping, the
// renderer's pixel formats and the colour conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "host_rename.h"
#include <kovra.h>
#include <vterm_font.h>

#include "font_cases.h"

namespace {

TEST(VTermFont, EveryGlyphIsTheSourceFontsGlyphInCodePageOrder)
{
	for (int b = 0; b < 256; b++) {
		EXPECT_EQ(memcmp(&VTermFont[b * 16], kCp437Font[b].rows, 16), 0)
		    << "byte 0x" << std::hex << b << " U+" << kCp437Font[b].cp;
	}
	EXPECT_EQ(giVT_CharWidth, 8);
	EXPECT_EQ(giVT_CharHeight, 16);
}

TEST(VTermFont, BlankAndSampleGlyphs)
{
	const Uint8 blank[16] = {};
	for (int b : {0x00, 0x20, 0xFF})
		EXPECT_EQ(memcmp(&VTermFont[b * 16], blank, 16), 0) << b;
	// 'A' as the font draws it.
	const char *A[16] = {"........", "........", "...#....", "..###...", ".##.##..", "##...##.",
			     "##...##.", "#######.", "##...##.", "##...##.", "##...##.", "##...##.",
			     "........", "........", "........", "........"};
	for (int y = 0; y < 16; y++) {
		for (int x = 0; x < 8; x++)
			EXPECT_EQ((VTermFont['A' * 16 + y] >> (7 - x)) & 1, A[y][x] == '#') << x << "," << y;
	}
	// A full block and a smiling face sit where the code page has them.
	EXPECT_EQ(kCp437Font[0xDB].cp, 0x2588u);
	EXPECT_EQ(kCp437Font[0x01].cp, 0x263Au);
	EXPECT_EQ(kCp437Font[0x7F].cp, 0x2302u);
	for (int y = 0; y < 16; y++)
		EXPECT_EQ(VTermFont[0xDB * 16 + y], 0xFF) << y;
}

TEST(VTermFont, CodePointsMapToGlyphs)
{
	struct Case {
		Uint32 cp;
		int glyph;
	};
	const Case cases[] = {
	    {0x00, 0x00},     {0x01, 0x01},     {0x1B, 0x1B},   {0x41, 0x41},   {0x7E, 0x7E},
	    {0x7F, 0x7F},     {0xC4, 0x8E},     {0xC5, 0x8F},   {0xC7, 0x80},   {0xE0, 0x85},
	    {0xE2, 0x83},     {0xE4, 0x84},     {0xE5, 0x86},   {0xE7, 0x87},   {0xE8, 0x8A},
	    {0xE9, 0x82},     {0xEA, 0x88},     {0xEB, 0x89},   {0xEC, 0x8D},   {0xEE, 0x8C},
	    {0xEF, 0x8B},     {0xFC, 0x81},     {0x80, 0x00},   {0xA0, 0x00},   {0xE1, 0x00},
	    {0xF6, 0x00},     {0xFF, 0x00},     {0x20AC, 0x00}, {0x2588, 0x00}, {0x10FFFF, 0x00},
	    {0xFFFFFFFF, 0x00}, {0x141, 0x00},
	};
	for (const Case &c : cases)
		EXPECT_EQ(VT_Font_GetChar(c.cp), &VTermFont[c.glyph * 16]) << std::hex << c.cp;
	// The Latin-1 letters land on the glyphs Python's codec names for them.
	for (const Case &c : cases) {
		if (c.cp >= 0x80 && c.glyph)
			EXPECT_EQ(kCp437Font[c.glyph].cp, c.cp) << std::hex << c.cp;
	}
}

TEST(VTermFont, RendersInEachPixelFormat)
{
	struct Case {
		int depth, bytes, pad;
	};
	// Rows need not be packed; 32-bit rows on word boundaries take a path
	// of their own.
	const Case cases[] = {{1, 1, 5},  {8, 1, 5},  {9, 2, 5},  {15, 2, 5},
	                      {16, 2, 5}, {24, 3, 5}, {32, 4, 5}, {32, 4, 8}};
	const Uint32 fg = 0xA1B2C3D4, bg = 0x11223344;
	for (const Case &c : cases) {
		const int pitch = 8 * c.bytes + c.pad;
		std::vector<Uint8> buf(16 * pitch + 8, 0xEE);
		VT_Font_Render('A', buf.data(), c.depth, pitch, bg, fg);
		for (int y = 0; y < 16; y++) {
			for (int x = 0; x < 8; x++) {
				const Uint32 want = (VTermFont['A' * 16 + y] & (0x80 >> x)) ? fg : bg;
				for (int i = 0; i < c.bytes; i++)
					ASSERT_EQ(buf[y * pitch + x * c.bytes + i], (Uint8)(want >> (8 * i)))
					    << "depth " << c.depth << " " << x << "," << y;
			}
			for (int i = 8 * c.bytes; i < pitch; i++)
				ASSERT_EQ(buf[y * pitch + i], 0xEE) << "depth " << c.depth << " wrote past a row";
		}
	}
	for (int depth : {0, -8, 17, 20, 23, 25, 31, 33, 64}) {
		std::vector<Uint8> buf(16 * 40, 0xEE);
		VT_Font_Render('A', buf.data(), depth, 40, 0, 0xFFFFFFFF);
		EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xEE), (long)buf.size()) << "depth " << depth;
	}
	// Unknown characters draw the blank glyph: all background.
	std::vector<Uint8> buf(16 * 32, 0);
	VT_Font_Render(0x20AC, buf.data(), 32, 32, 0x01010101, 0xFFFFFFFF);
	EXPECT_EQ(std::count(buf.begin(), buf.end(), 0x01), (long)buf.size());
}

TEST(VTermColour, TwelveAndTwentyFourBits)
{
	EXPECT_EQ(VT_Colour12to24(0xFA5), 0xFFAA55u);
	EXPECT_EQ(VT_Colour24to12(0xFFAA55), 0xFA5u);
	EXPECT_EQ(VT_Colour24to12(0x808080), 0x777u);
	EXPECT_EQ(VT_Colour24to12(0x10FF00), 0x0F0u);
	EXPECT_EQ(VT_Colour24to12(0xFF000000), 0x000u); // bits above 24 are not a channel
	for (Uint32 c = 0; c < 0x1000; c++) {
		const Uint32 r = c >> 8, g = (c >> 4) & 15, b = c & 15;
		ASSERT_EQ(VT_Colour12to24(c), r * 0x110000 + g * 0x1100 + b * 0x11) << std::hex << c;
		ASSERT_EQ(VT_Colour24to12(VT_Colour12to24(c)), c) << std::hex << c;
	}
	// Each channel byte b becomes b / 17.
	for (Uint32 v = 0; v < 256; v++)
		ASSERT_EQ(VT_Colour24to12(v << 16 | v << 8 | v), (v / 17) * 0x111) << v;
}

TEST(VTermColour, PixelFormats)
{
	struct Case {
		Uint32 col;
		int depth;
		Uint32 want;
	};
	const Case cases[] = {
	    {0xFFF, 16, 0xFFFF},     {0xFFF, 15, 0x7FFF},     {0xF00, 16, 0xF800},      {0x0F0, 16, 0x07E0},
	    {0x00F, 16, 0x001F},     {0x888, 16, 0x8410},     {0x999, 16, 0x9CF3},      {0x123, 15, 0x0C87},
	    {0x123, 24, 0x112233},   {0x123, 32, 0x112233},   {0xABC, 12, 0xABC},       {0x5A3, 18, 0x17A0F},
	    {0xF00, 31, 0x7FE00000}, {0x00F, 31, 0x3FF},      {0xFFF, 8, 0xFF},         {0x8C4, 8, 0x99},
	    {0xFFF, 7, 0},           {0xFFF, 33, 0},          {0xFFF, 0, 0},            {0x000, 16, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(VT_Colour12toN(c.col, c.depth), c.want) << std::hex << c.col << " at " << std::dec << c.depth;
	for (Uint32 c = 0; c < 0x1000; c++) {
		ASSERT_EQ(VT_Colour12to15(c), VT_Colour12toN(c, 15)) << std::hex << c;
		ASSERT_EQ(VT_Colour12to24(c), VT_Colour12toN(c, 24)) << std::hex << c;
	}
	// 5:5:5 by the rule for each nibble n: (n << 1) | (n & 1).
	for (Uint32 c = 0; c < 0x1000; c++) {
		auto five = [](Uint32 n) { return (n << 1) | (n & 1); };
		ASSERT_EQ(VT_Colour12to15(c), five(c >> 8) << 10 | five((c >> 4) & 15) << 5 | five(c & 15));
	}
}

} // namespace
