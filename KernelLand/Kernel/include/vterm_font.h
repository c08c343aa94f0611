/*
 * The kernel's bitmap font and the colour conversions between the
 * terminals' 12-bit colours (0xRGB) and framebuffer pixel formats.
 */
#pragma once

#include "kovra_types.h"

KOVRA_EXTERN_C_BEGIN

// Cell size in pixels.
extern int giVT_CharWidth;
extern int giVT_CharHeight;

// 256 glyphs of code page 437, 16 rows each (top first, bit 7 leftmost).
extern const Uint8 VTermFont[256 * 16];

// The 16 rows of the glyph for Codepoint (a blank glyph for characters the
// font lacks).
extern const Uint8 *VT_Font_GetChar(Uint32 Codepoint);
// Draws the glyph at Buffer: 8 pixels by 16 rows, Pitch bytes apart, in
// Depth bits per pixel (up to 8, 9 to 16, 24 or 32; nothing for others), with
// BGC and FGC already in the target format.
extern void VT_Font_Render(Uint32 Codepoint, void *Buffer, int Depth, int Pitch, Uint32 BGC, Uint32 FGC);

extern Uint32 VT_Colour12to24(Uint32 Col12);
extern Uint32 VT_Colour24to12(Uint32 Col24);
extern Uint32 VT_Colour12to15(Uint32 Col12);
// 12-bit colour as a pixel of Depth bits (8 to 32; 0 for other depths).
extern Uint32 VT_Colour12toN(Uint32 Col12, int Depth);

KOVRA_EXTERN_C_END
