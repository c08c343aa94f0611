/*
 * The built-in 8x16 font and the colour conversions of the terminals and the
 * video drivers.
 *
 * The glyphs are code page 437 in its own order, generated at build time
 * from a PC console font (Tools/gen_font.py; the font's notice is in
 * vterm_font.LICENSE). Code points map to glyphs by a fixed table: ASCII
 * to itself, sixteen Latin-1 letters to their code page positions, the rest
 * to the blank glyph 0. Nothing here has state or takes a lock, so drawing
 * may happen from any context.
 */
#include <kovra.h>
#include <vterm_font.h>

extern "C" {

int giVT_CharWidth = 8;
int giVT_CharHeight = 16;

const Uint8 VTermFont[256 * 16] = {
#include "vterm_font_data.h"
};

} // extern "C"

namespace {

constexpr int cGlyphRows = 16;
constexpr int cGlyphColumns = 8;

struct GlyphOf {
	Uint32 Codepoint;
	Uint8 Glyph;
};
constexpr GlyphOf caLatin1Glyphs[] = {
	{0xC4, 0x8E}, {0xC5, 0x8F}, {0xC7, 0x80}, {0xE0, 0x85}, {0xE2, 0x83}, {0xE4, 0x84},
	{0xE5, 0x86}, {0xE7, 0x87}, {0xE8, 0x8A}, {0xE9, 0x82}, {0xEA, 0x88}, {0xEB, 0x89},
	{0xEC, 0x8D}, {0xEE, 0x8C}, {0xEF, 0x8B}, {0xFC, 0x81},
};

inline Uint32 Nibble(Uint32 Col12, int Shift) { return (Col12 >> Shift) & 0xF; }

// A 4-bit channel widened (or narrowed) to Bits: an odd value fills the new
// low bits with ones, so 0xF becomes all ones.
inline Uint32 Channel(Uint32 n, int Bits)
{
	if (Bits < 4)
		return n >> (4 - Bits);
	const int extra = Bits - 4;
	return (n << extra) | ((n & 1) ? (1u << extra) - 1 : 0);
}

// Pixel of Bytes bytes, least significant first (the framebuffer's order).
inline void Store(Uint8 *Px, int Bytes, Uint32 Colour)
{
	for (int i = 0; i < Bytes; i++)
		Px[i] = (Uint8)(Colour >> (8 * i));
}

} // namespace

extern "C" const Uint8 *VT_Font_GetChar(Uint32 Codepoint)
{
	Uint32 glyph = 0;
	if (Codepoint < 128)
		glyph = Codepoint;
	else {
		for (const GlyphOf &g : caLatin1Glyphs) {
			if (g.Codepoint == Codepoint) {
				glyph = g.Glyph;
				break;
			}
		}
	}
	return &VTermFont[glyph * cGlyphRows];
}

extern "C" void VT_Font_Render(Uint32 Codepoint, void *Buffer, int Depth, int Pitch, Uint32 BGC, Uint32 FGC)
{
	int bytes;
	if (Depth >= 1 && Depth <= 8)
		bytes = 1;
	else if (Depth >= 9 && Depth <= 16)
		bytes = 2;
	else if (Depth == 24)
		bytes = 3;
	else if (Depth == 32)
		bytes = 4;
	else
		return;
	if (!Buffer)
		return;
	const Uint8 *glyph = VT_Font_GetChar(Codepoint);
	Uint8 *row = static_cast<Uint8 *>(Buffer);
	// Every terminal line drawn goes through here: 32-bit pixels, the
	// usual case, are whole-word stores rather than byte loops.
	if (bytes == 4 && ((tVAddr)row & 3) == 0 && (Pitch & 3) == 0) {
		for (int y = 0; y < cGlyphRows; y++, row += Pitch) {
			const Uint8 bits = glyph[y];
			Uint32 *px = reinterpret_cast<Uint32 *>(row);
			for (int x = 0; x < cGlyphColumns; x++)
				px[x] = (bits & (0x80 >> x)) ? FGC : BGC;
		}
		return;
	}
	for (int y = 0; y < cGlyphRows; y++, row += Pitch) {
		const Uint8 bits = glyph[y];
		for (int x = 0; x < cGlyphColumns; x++)
			Store(row + x * bytes, bytes, (bits & (0x80 >> x)) ? FGC : BGC);
	}
}

extern "C" Uint32 VT_Colour12to24(Uint32 Col12)
{
	return (Nibble(Col12, 8) * 17) << 16 | (Nibble(Col12, 4) * 17) << 8 | Nibble(Col12, 0) * 17;
}

extern "C" Uint32 VT_Colour24to12(Uint32 Col24)
{
	const Uint32 r = ((Col24 >> 16) & 0xFF) / 17, g = ((Col24 >> 8) & 0xFF) / 17, b = (Col24 & 0xFF) / 17;
	return r << 8 | g << 4 | b;
}

extern "C" Uint32 VT_Colour12to15(Uint32 Col12)
{
	return Channel(Nibble(Col12, 8), 5) << 10 | Channel(Nibble(Col12, 4), 5) << 5 | Channel(Nibble(Col12, 0), 5);
}

extern "C" Uint32 VT_Colour12toN(Uint32 Col12, int Depth)
{
	if (Depth < 8 || Depth > 32)
		return 0;
	if (Depth == 24 || Depth == 32)
		return VT_Colour12to24(Col12);
	if (Depth == 15)
		return VT_Colour12to15(Col12);
	// Blue takes a third, green and red one bit more each while bits remain
	// (16 bits: 5:6:5; 8 bits: 3:3:2 with each channel's top bits).
	const int blue = Depth / 3;
	const int green = Depth > 3 * blue ? blue + 1 : blue;
	const int red = Depth > 3 * blue + 1 ? blue + 1 : blue;
	return Channel(Nibble(Col12, 8), red) << (blue + green) | Channel(Nibble(Col12, 4), green) << blue |
	       Channel(Nibble(Col12, 0), blue);
}
