/*
 * VESA driver, the logic that needs no BIOS: how close a mode is to a
 * request and which mode wins, what a 4F01 mode description is worth, and
 * the 80 x 25 VGA text screen (cells, colours, fill and blit).
 *
 * A mode description comes from the BIOS (or from the boot loader's copy
 * of one), so every size and address in it is checked before the mode is
 * marked usable: a mode that is not usable keeps no size at all, which the
 * matching treats as the worst possible fit and the mode set refuses.
 *
 * The text screen is described by the driver's tDrvUtil_Video_BufInfo:
 * Framebuffer is the mapped text buffer, Width/8 x Height/16 its cells,
 * one 16-bit word each (attribute in the high byte), rows packed. No
 * locks here; the driver serialises.
 */
#include <kovra.h>
#include "vesa.h"

namespace {

constexpr int kWorstMatch = 0x7FFFFFFF;
constexpr int kCellW = 8;
constexpr int kCellH = 16;
// Largest framebuffer a mode may claim: far more than any mode needs, and
// below what the hardware-mapping window can hold.
constexpr Uint32 kMaxFramebuffer = 32u << 20;
// Sizes the video helpers can describe (tDrvUtil_Video_BufInfo is 16-bit).
constexpr Uint16 kMaxSide = 0x7FFF;

constexpr Uint64 AbsDiff(Uint64 A, Uint64 B) { return A > B ? A - B : B - A; }

// Saturates below kWorstMatch, so any mode with a size beats one without.
constexpr int Clamp(Uint64 F) { return F >= (Uint64)kWorstMatch ? kWorstMatch - 1 : (int)F; }

constexpr bool IsTrueColour(Uint32 Bpp) { return Bpp == 24 || Bpp == 32; }

// The framebuffer lies where device memory can: not over the first
// megabyte's RAM (only inside the legacy video window there) and not past
// 4 GiB.
bool PlausibleFramebuffer(Uint32 Phys, Uint32 Size)
{
	const Uint64 end = (Uint64)Phys + Size;
	if (Phys == 0 || Size == 0 || end > (1ull << 32))
		return false;
	if (Phys < 0x100000)
		return Phys >= 0xA0000 && end <= 0xC0000;
	return true;
}

struct TextScreen {
	volatile Uint16 *Cells;
	Uint32 Cols, Rows;
};

bool DescribeText(const tDrvUtil_Video_BufInfo *Buf, TextScreen *Out)
{
	if (!Buf || !Buf->Framebuffer || Buf->Width < kCellW || Buf->Height < kCellH)
		return false;
	*Out = {(volatile Uint16 *)Buf->Framebuffer, (Uint32)Buf->Width / kCellW,
	        (Uint32)Buf->Height / kCellH};
	return true;
}

inline Uint32 Min(Uint32 A, Uint32 B) { return A < B ? A : B; }

} // namespace

extern "C" {

tDrvUtil_Video_2DHandlers gVBE_Text2DFunctions = {
	nullptr,
	VBE_int_Text_2D_Fill,
	VBE_int_Text_2D_Blit,
};

int VBE_int_MatchModes(tVideo_IOCtl_Mode *ReqMode, tVesa_Mode *ThisMode)
{
	if (ThisMode->bpp == 0) {
		Log_Warning("VBE", "VESA mode %x (%ix%i) has 0bpp", ThisMode->code, ThisMode->width,
		            ThisMode->height);
		return kWorstMatch;
	}
	if (ThisMode->width == ReqMode->width && ThisMode->height == ReqMode->height &&
	    ThisMode->bpp == ReqMode->bpp)
		return -1;
	// The factor divides by the requested area and by the smaller depth.
	const Uint64 reqArea = (Uint64)ReqMode->width * ReqMode->height;
	if (reqArea == 0 || ReqMode->bpp == 0)
		return kWorstMatch;
	const Uint64 modeArea = (Uint64)ThisMode->width * ThisMode->height;
	Uint64 f = AbsDiff(modeArea, reqArea) * 1000 / reqArea + AbsDiff(ReqMode->bpp, ThisMode->bpp);

	if (ThisMode->bpp == ReqMode->bpp)
		return Clamp(f / 2);
	if (ReqMode->bpp == 8 || ReqMode->bpp == 16)
		f *= 4;
	else if (IsTrueColour(ReqMode->bpp) && IsTrueColour(ThisMode->bpp))
		return Clamp(f);
	const Uint32 larger = ReqMode->bpp > ThisMode->bpp ? ReqMode->bpp : ThisMode->bpp;
	const Uint32 smaller = ReqMode->bpp > ThisMode->bpp ? ThisMode->bpp : ReqMode->bpp;
	return Clamp(f * (larger / smaller + 1));
}

int VBE_int_ChooseMode(tVideo_IOCtl_Mode *Req, tVesa_Mode *BootMode, tVesa_Mode *Modes, int Count)
{
	int best = VBE_int_MatchModes(Req, BootMode);
	int bestId = -1;
	// Earlier modes win ties; an exact (or perfect) fit ends the search.
	for (int i = 0; i < Count && best > 0; i++) {
		const int f = VBE_int_MatchModes(Req, &Modes[i]);
		if (f < best) {
			best = f;
			bestId = i;
		}
	}
	const tVesa_Mode *m = bestId < 0 ? BootMode : &Modes[bestId];
	Req->id = (Sint16)bestId;
	Req->width = m->width;
	Req->height = m->height;
	Req->bpp = (Uint8)m->bpp;
	return bestId;
}

int VBE_int_FillMode_Int(tVesa_Mode *Mode, const tVesa_CallModeInfo *Info)
{
	Mode->flags = FLAG_POPULATED;
	Mode->width = Mode->height = Mode->pitch = Mode->bpp = 0;
	Mode->fbSize = 0;
	Mode->framebuffer = 0;
	const Uint16 attr = Info->attributes;
	if (!(attr & VBE_MODEATTR_SUPPORTED))
		return 0;
	Mode->flags |= FLAG_VALID;
	if ((attr & (VBE_MODEATTR_GRAPHICS | VBE_MODEATTR_LFB)) != (VBE_MODEATTR_GRAPHICS | VBE_MODEATTR_LFB))
		return 0;

	const Uint32 w = Info->Xres, h = Info->Yres, bpp = Info->bpp, pitch = Info->pitch;
	const Uint64 size = (Uint64)pitch * h;
	const bool sane = w > 0 && w <= kMaxSide && h > 0 && h <= kMaxSide && bpp > 0 && bpp <= 32 &&
			  pitch >= w * ((bpp + 7) / 8) && size <= kMaxFramebuffer &&
			  PlausibleFramebuffer(Info->physbase, (Uint32)size);
	if (!sane) {
		Log_Warning("VBE", "Mode 0x%x has an unusable description (%ix%i %ibpp, pitch %i, at %x)",
			    Mode->code, w, h, bpp, pitch, Info->physbase);
		return 0;
	}
	Mode->flags = VESA_FLAGS_USABLE;
	Mode->width = (Uint16)w;
	Mode->height = (Uint16)h;
	Mode->pitch = (Uint16)pitch;
	Mode->bpp = (Uint16)bpp;
	Mode->fbSize = (Uint32)size;
	Mode->framebuffer = Info->physbase;
	return 1;
}

Uint8 VBE_int_GetColourNibble(Uint16 Colour)
{
	// The top two bits of each channel.
	const Uint8 b = (Colour >> 2) & 3, g = (Colour >> 6) & 3, r = (Colour >> 10) & 3;
	switch (r * 16 + g * 4 + b) {
	case 0: return 0;
	case 1:
	case 2: return 1;
	case 3: return 9;
	case 4:
	case 8: return 2;
	case 12: return 10;
	case 16:
	case 32: return 4;
	case 21: return 8;
	case 42: return 7;
	case 48: return 12;
	case 63: return 15;
	default: break;
	}
	const int bright = (b >= 2) + (g >= 2) + (r >= 2);
	return (Uint8)((b ? 1 : 0) | (g ? 2 : 0) | (r ? 4 : 0) | (bright >= 2 ? 8 : 0));
}

size_t VBE_int_Text_Write(tDrvUtil_Video_BufInfo *Buf, size_t Offset, size_t Length, const void *Buffer)
{
	TextScreen s;
	if (!DescribeText(Buf, &s))
		return Length;
	// Rows wrap at the screen's own width: cell n is row n / Cols.
	const size_t cells = (size_t)s.Cols * s.Rows;
	const size_t first = Offset / sizeof(tVT_Char);
	if (first >= cells)
		return Length;
	const size_t count =
	    Length / sizeof(tVT_Char) < cells - first ? Length / sizeof(tVT_Char) : cells - first;
	const Uint8 *src = (const Uint8 *)Buffer;
	for (size_t i = 0; i < count; i++) {
		tVT_Char ch;
		memcpy(&ch, src + i * sizeof ch, sizeof ch);
		s.Cells[first + i] =
		    (Uint16)(VBE_int_GetColourNibble(ch.BGCol) << 12 |
		             VBE_int_GetColourNibble(ch.FGCol) << 8 | (ch.Ch < 128 ? ch.Ch : 0));
	}
	return Length;
}

void VBE_int_Text_2D_Fill(void *Ent, Uint16 X, Uint16 Y, Uint16 W, Uint16 H, Uint32 Colour)
{
	TextScreen s;
	if (!DescribeText((tDrvUtil_Video_BufInfo *)Ent, &s))
		return;
	const Uint32 x = X / kCellW, y = Y / kCellH;
	if (x >= s.Cols || y >= s.Rows)
		return;
	const Uint32 w = Min(W / kCellW, s.Cols - x), h = Min(H / kCellH, s.Rows - y);
	const Uint16 col12 =
	    (Uint16)(((Colour >> 16) & 0xF) << 8 | ((Colour >> 8) & 0xF) << 4 | (Colour & 0xF));
	const Uint16 word = (Uint16)(VBE_int_GetColourNibble(col12) << 12 | 0x20);
	Log("Fill (%i,%i) %ix%i with 0x%x", x, y, w, h, word);
	for (Uint32 r = 0; r < h; r++)
		for (Uint32 c = 0; c < w; c++)
			s.Cells[(y + r) * s.Cols + x + c] = word;
}

void VBE_int_Text_2D_Blit(void *Ent, Uint16 DstX, Uint16 DstY, Uint16 SrcX, Uint16 SrcY, Uint16 W, Uint16 H)
{
	TextScreen s;
	if (!DescribeText((tDrvUtil_Video_BufInfo *)Ent, &s))
		return;
	const Uint32 dx = DstX / kCellW, dy = DstY / kCellH, sx = SrcX / kCellW, sy = SrcY / kCellH;
	if (dx >= s.Cols || dy >= s.Rows || sx >= s.Cols || sy >= s.Rows)
		return;
	const Uint32 w = Min(Min(W / kCellW, s.Cols - dx), s.Cols - sx);
	const Uint32 h = Min(Min(H / kCellH, s.Rows - dy), s.Rows - sy);
	if (w == 0 || h == 0)
		return;
	volatile Uint16 *cells = s.Cells;
	const Uint32 cols = s.Cols;
	if (dy * cols + dx < sy * cols + sx) {
		for (Uint32 r = 0; r < h; r++)
			for (Uint32 c = 0; c < w; c++)
				cells[(dy + r) * cols + dx + c] = cells[(sy + r) * cols + sx + c];
	} else {
		for (Uint32 r = h; r-- > 0;)
			for (Uint32 c = w; c-- > 0;)
				cells[(dy + r) * cols + dx + c] = cells[(sy + r) * cols + sx + c];
	}
}

} // extern "C"
