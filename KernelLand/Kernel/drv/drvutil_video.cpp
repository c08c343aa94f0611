/*
 * Video driver helpers: the display device contract (text cells, 32-bit
 * pixels, the 2D command stream) and a software pointer, implemented on a
 * linear framebuffer described by a tDrvUtil_Video_BufInfo.
 *
 * Offsets and lengths come from device writes and pointer images from
 * ioctls, so every range is checked against the picture, in 64-bit
 * arithmetic, before a byte moves; the 2D stream never reads past the
 * bytes it was given. The driver's own description (pitch, size, depth) is
 * checked once per call too, since a bad one would let any of that escape.
 *
 * The pointer is drawn on the framebuffer only: the back buffer, when
 * there is one, always holds the picture without it. The pixels under the
 * pointer are saved at 32 bits per pixel whatever the depth, so a driver
 * that changes depth under a set pointer never overruns the save buffer.
 *
 * No locks: the calling driver serialises access to its BufInfo.
 *
 * Drawing and moving the pointer never use the heap, so they may come
 * from the keyboard interrupt (a terminal's echo); the image copy and the
 * save buffer are made and freed only when an image is set, and an
 * interrupt that would need that is refused.
 */
#include <kovra.h>
#include <api_drv_common.h>
#include <api_drv_video.h>
#include <vterm_font.h>

extern "C" __attribute__((weak)) int Arch_InIRQ(void);

namespace {

constexpr int kCellW = 8;
constexpr int kCellH = 16;
constexpr Uint32 kCursorSaveBpp = 4; // the save buffer fits any depth

// The target of one operation, validated: pixels lie in Height rows of
// Pitch bytes, each row holding at least Width pixels of Bpp bytes.
struct Surface {
	Uint8 *Base;
	Uint32 Pitch;
	Uint32 Width;
	Uint32 Height;
	Uint32 Bpp;
};

Uint32 BytesPerPixel(int Depth) { return (Uint32)(Depth + 7) / 8; }

bool Describe(const tDrvUtil_Video_BufInfo *FB, void *Base, Surface *Out)
{
	if (!Base || FB->Width <= 0 || FB->Height <= 0 || FB->Depth <= 0 || FB->Depth > 32 || FB->Pitch <= 0)
		return false;
	const Uint32 bpp = BytesPerPixel(FB->Depth);
	if ((Uint64)FB->Pitch < (Uint64)FB->Width * bpp)
		return false;
	*Out = {(Uint8 *)Base, (Uint32)FB->Pitch, (Uint32)FB->Width, (Uint32)FB->Height, bpp};
	return true;
}

inline Uint32 Min(Uint32 A, Uint32 B) { return A < B ? A : B; }

inline Uint16 Read16(const Uint8 *P) { return (Uint16)(P[0] | (P[1] << 8)); }
inline Uint32 Read32(const Uint8 *P) { return P[0] | (P[1] << 8) | (P[2] << 16) | ((Uint32)P[3] << 24); }

// Stores the low Bpp bytes of Pixel, little-endian.
inline void PutPixel(Uint8 *Dest, Uint32 Pixel, Uint32 Bpp)
{
	for (Uint32 i = 0; i < Bpp; i++)
		Dest[i] = (Uint8)(Pixel >> (8 * i));
}

// Rows [First, End) of the picture that a write touched.
struct RowSpan {
	Uint32 First = 0;
	Uint32 End = 0;
};

void CopyRows(const tDrvUtil_Video_BufInfo *FB, const RowSpan &Rows)
{
	if (!FB->BackBuffer || !FB->Framebuffer || Rows.End <= Rows.First)
		return;
	const size_t pitch = (size_t)FB->Pitch;
	memcpy((Uint8 *)FB->Framebuffer + Rows.First * pitch,
	       (const Uint8 *)FB->BackBuffer + Rows.First * pitch, (Rows.End - Rows.First) * pitch);
}

// Text format: cells of the Width/8 x Height/16 grid. -1 when the first
// cell lies past the grid.
int WriteText(const tDrvUtil_Video_BufInfo *FB, const Surface &S, size_t Offset, size_t Length,
	      const Uint8 *Buffer, RowSpan *Rows)
{
	const Uint32 cols = S.Width / kCellW, rows = S.Height / kCellH;
	const size_t cells = (size_t)cols * rows;
	const size_t first = Offset / sizeof(tVT_Char);
	if (first >= cells)
		return -1;
	const size_t asked = Length / sizeof(tVT_Char);
	const size_t drawn = asked < cells - first ? asked : cells - first;
	for (size_t i = 0; i < drawn; i++) {
		tVT_Char ch;
		memcpy(&ch, Buffer + i * sizeof(tVT_Char), sizeof ch);
		const size_t cell = first + i;
		const Uint32 col = (Uint32)(cell % cols), row = (Uint32)(cell / cols);
		const Uint32 fg = VT_Colour12toN(ch.FGCol, FB->Depth);
		const Uint32 bg = VT_Colour12toN(ch.BGCol, FB->Depth);
		Uint8 *at = S.Base + (size_t)row * kCellH * S.Pitch + (size_t)col * kCellW * S.Bpp;
		VT_Font_Render(ch.Ch, at, FB->Depth, (int)S.Pitch, bg, fg);
	}
	if (asked > drawn)
		Log_Notice("DrvUtil", "Stopped at %i", (int)drawn);
	if (drawn) {
		Rows->First = (Uint32)(first / cols) * kCellH;
		Rows->End = (Uint32)((first + drawn - 1) / cols + 1) * kCellH;
	}
	return (int)(drawn * sizeof(tVT_Char));
}

// Framebuffer format: 32-bit source pixels. -1 when the range passes the
// picture.
int WritePixels(const tDrvUtil_Video_BufInfo *FB, const Surface &S, size_t Offset, size_t Length,
		const Uint8 *Buffer, RowSpan *Rows)
{
	const Uint64 limit = (Uint64)S.Width * S.Height * 4;
	if ((Uint64)Offset > limit || (Uint64)Length > limit - Offset) {
		Log_Warning("DrvUtil", "DrvUtil_Video_WriteLFB - Framebuffer Overflow");
		return -1;
	}
	switch (FB->Depth) {
	case 32:
	case 24:
		break;
	case 15:
	case 16:
		Log_Warning("DrvUtil", "TODO: Support 15/16 bpp modes in LFB write");
		return (int)Length;
	default:
		Log_Warning("DrvUtil", "DrvUtil_Video_WriteLFB - Unknown bit depth %i", FB->Depth);
		return (int)Length;
	}

	if (FB->Depth == 32 && S.Pitch == S.Width * 4) {
		memcpy(S.Base + Offset, Buffer, Length);
		if (Length) {
			Rows->First = (Uint32)(Offset / S.Pitch);
			Rows->End = (Uint32)((Offset + Length - 1) / S.Pitch + 1);
		}
		return (int)Length;
	}

	// Pixel by pixel, along rows of Pitch bytes. The range check above keeps
	// every pixel inside Width x Height.
	size_t p = Offset / 4;
	size_t count = Length / 4;
	if (count) {
		Rows->First = (Uint32)(p / S.Width);
		Rows->End = (Uint32)((p + count - 1) / S.Width + 1);
	}
	const Uint8 *src = Buffer;
	while (count) {
		const Uint32 row = (Uint32)(p / S.Width), col = (Uint32)(p % S.Width);
		const Uint32 run = (Uint32)(count < S.Width - col ? count : S.Width - col);
		Uint8 *d = S.Base + (size_t)row * S.Pitch + (size_t)col * S.Bpp;
		for (Uint32 i = 0; i < run; i++, src += 4, d += S.Bpp)
			PutPixel(d, Read32(src), S.Bpp);
		p += run;
		count -= run;
	}
	return (int)Length;
}

} // namespace

extern "C" {

tDrvUtil_Video_2DHandlers gDrvUtil_Stub_2DFunctions = {
	nullptr,
	DrvUtil_Video_2D_Fill,
	DrvUtil_Video_2D_Blit,
};

// The text cursor's storage; gDrvUtil_TextModeCursor names it with the
// bitmap type (a flexible array cannot be initialised in place).
struct sDrvUtil_TextCursorImage {
	Uint16 W, H;
	Sint16 XOfs, YOfs;
	Uint32 Data[kCellW * kCellH];
};
#define TC_BLANK 0, 0, 0, 0, 0, 0, 0, 0
#define TC_EDGE 0, 0xFFFFFFFF, 0xFF000000, 0, 0, 0, 0, 0
__attribute__((used)) sDrvUtil_TextCursorImage gDrvUtil_int_TextCursorImage = {
	kCellW, kCellH, 0, 0,
	{TC_BLANK, TC_EDGE, TC_EDGE, TC_EDGE, TC_EDGE, TC_EDGE, TC_EDGE, TC_EDGE,
	 TC_EDGE, TC_EDGE, TC_EDGE, TC_EDGE, TC_EDGE, TC_EDGE, TC_BLANK, TC_BLANK}};
#undef TC_BLANK
#undef TC_EDGE
extern tVideo_IOCtl_Bitmap gDrvUtil_TextModeCursor __attribute__((alias("gDrvUtil_int_TextCursorImage")));

int DrvUtil_Video_CommonIOCtl(int ID, void *Data, const char *Ident, int Version, const char **Names)
{
	switch (ID) {
	case DRV_IOCTL_TYPE:
		return DRV_TYPE_VIDEO;
	case DRV_IOCTL_IDENT:
		if (!CheckMem(Data, 32))
			return -EINVAL;
		return ModUtil_SetIdent((char *)Data, Ident);
	case DRV_IOCTL_VERSION:
		return Version;
	case DRV_IOCTL_LOOKUP:
		if (!Data || !CheckString((const char *)Data))
			return -EINVAL;
		return ModUtil_LookupString(Names, (const char *)Data);
	default:
		return -EINVAL;
	}
}

int DrvUtil_Video_WriteLFB(tDrvUtil_Video_BufInfo *FBInfo, size_t Offset, size_t Length, const void *Buffer)
{
	const int cursorX = FBInfo->CursorX, cursorY = FBInfo->CursorY;
	DrvUtil_Video_RemoveCursor(FBInfo);

	void *target = FBInfo->BackBuffer ? FBInfo->BackBuffer : FBInfo->Framebuffer;
	Surface s;
	RowSpan rows;
	int ret;
	switch (FBInfo->BufferFormat) {
	case VIDEO_BUFFMT_TEXT:
		if (!Describe(FBInfo, target, &s))
			return 0;
		ret = WriteText(FBInfo, s, Offset, Length, (const Uint8 *)Buffer, &rows);
		break;
	case VIDEO_BUFFMT_FRAMEBUFFER:
		if (!Describe(FBInfo, target, &s))
			return 0;
		ret = WritePixels(FBInfo, s, Offset, Length, (const Uint8 *)Buffer, &rows);
		break;
	case VIDEO_BUFFMT_2DSTREAM:
		ret = DrvUtil_Video_2DStream(FBInfo, Buffer, Length > 0x7FFFFFFF ? 0x7FFFFFFF : (int)Length,
					     &gDrvUtil_Stub_2DFunctions, sizeof(gDrvUtil_Stub_2DFunctions));
		break;
	default:
		return -1;
	}
	// Refused writes leave the pointer removed.
	if (ret < 0)
		return 0;
	CopyRows(FBInfo, rows);
	if (cursorX >= 0)
		DrvUtil_Video_DrawCursor(FBInfo, cursorX, cursorY);
	return ret;
}

int DrvUtil_Video_2DStream(void *Ent, const void *Buffer, int Length, tDrvUtil_Video_2DHandlers *Handlers,
			   int SizeofHandlers)
{
	const Uint8 *stream = (const Uint8 *)Buffer;
	int pos = 0;
	while (pos < Length) {
		const int op = stream[pos++];
		if (op > NUM_VIDEO_2DOPS) {
			Log_Warning("DrvUtil", "DrvUtil_Video_2DStream: Unknown operation %i", op);
			return pos;
		}
		if (op * (int)sizeof(void *) + (int)sizeof(void *) > SizeofHandlers) {
			Log_Warning("DrvUtil", "DrvUtil_Video_2DStream: Driver does not support op %i", op);
			return pos;
		}
		const Uint8 *a = stream + pos;
		switch (op) {
		case VIDEO_2DOP_FILL:
			if (Length - pos < VIDEO_2DOP_ARGBYTES)
				return pos;
			if (!Handlers->Fill) {
				Log_Warning(
				    "DrvUtil",
				    "DrvUtil_Video_2DStream: Driver does not support VIDEO_2DOP_FILL");
				return pos;
			}
			Handlers->Fill(Ent, Read16(a), Read16(a + 2), Read16(a + 4), Read16(a + 6),
			               Read32(a + 8));
			pos += VIDEO_2DOP_ARGBYTES;
			break;
		case VIDEO_2DOP_BLIT:
			if (Length - pos < VIDEO_2DOP_ARGBYTES)
				return pos;
			if (!Handlers->Blit) {
				Log_Warning(
				    "DrvUtil",
				    "DrvUtil_Video_2DStream: Driver does not support VIDEO_2DOP_BLIT");
				return pos;
			}
			Handlers->Blit(Ent, Read16(a), Read16(a + 2), Read16(a + 4), Read16(a + 6),
			               Read16(a + 8), Read16(a + 10));
			pos += VIDEO_2DOP_ARGBYTES;
			break;
		default:
			// NOP, and any operation the driver's table covers without
			// arguments of its own.
			break;
		}
	}
	return 0;
}

void DrvUtil_Video_2D_Fill(void *Ent, Uint16 X, Uint16 Y, Uint16 W, Uint16 H, Uint32 Colour)
{
	tDrvUtil_Video_BufInfo *fb = (tDrvUtil_Video_BufInfo *)Ent;
	if (fb->Depth != 32) {
		Log_Warning("DrvUtil", "TODO: <32bpp _Fill");
		return;
	}
	Surface s;
	if (!Describe(fb, fb->Framebuffer, &s) || X >= s.Width || Y >= s.Height)
		return;
	const Uint32 w = Min(W, s.Width - X), h = Min(H, s.Height - Y);
	void *targets[2] = {fb->Framebuffer, fb->BackBuffer};
	for (void *base : targets) {
		if (!base)
			continue;
		Uint8 *row = (Uint8 *)base + (size_t)Y * s.Pitch + (size_t)X * 4;
		for (Uint32 r = 0; r < h; r++, row += s.Pitch)
			memsetd(row, Colour, w);
	}
}

void DrvUtil_Video_2D_Blit(void *Ent, Uint16 DstX, Uint16 DstY, Uint16 SrcX, Uint16 SrcY, Uint16 W, Uint16 H)
{
	tDrvUtil_Video_BufInfo *fb = (tDrvUtil_Video_BufInfo *)Ent;
	Surface s;
	if (!Describe(fb, fb->Framebuffer, &s))
		return;
	if (DstX >= s.Width || SrcX >= s.Width || DstY >= s.Height || SrcY >= s.Height)
		return;
	const Uint32 w = Min(W, Min(s.Width - DstX, s.Width - SrcX));
	const Uint32 h = Min(H, Min(s.Height - DstY, s.Height - SrcY));
	if (w == 0 || h == 0)
		return;

	// Move inside the buffer blits read from; with a back buffer the moved
	// rectangle is then copied out to the framebuffer.
	Uint8 *base = (Uint8 *)(fb->BackBuffer ? fb->BackBuffer : fb->Framebuffer);
	const size_t rowBytes = (size_t)w * s.Bpp;
	const size_t dst = (size_t)DstY * s.Pitch + (size_t)DstX * s.Bpp;
	const size_t src = (size_t)SrcY * s.Pitch + (size_t)SrcX * s.Bpp;
	const bool whole = w == s.Width && s.Pitch == s.Width * s.Bpp;
	if (whole) {
		memmove(base + dst, base + src, (size_t)s.Pitch * h);
	} else if (src < dst) {
		for (Uint32 r = h; r-- > 0;)
			memmove(base + dst + r * s.Pitch, base + src + r * s.Pitch, rowBytes);
	} else {
		for (Uint32 r = 0; r < h; r++)
			memmove(base + dst + r * s.Pitch, base + src + r * s.Pitch, rowBytes);
	}
	if (!fb->BackBuffer)
		return;
	Uint8 *out = (Uint8 *)fb->Framebuffer;
	if (whole) {
		memcpy(out + dst, base + dst, (size_t)s.Pitch * h);
		return;
	}
	for (Uint32 r = 0; r < h; r++)
		memcpy(out + dst + r * s.Pitch, base + dst + r * s.Pitch, rowBytes);
}

// ---- The pointer ------------------------------------------------------------------------

namespace {

// Whether setting Bitmap frees or allocates: the old image's copy, a copy
// of the new one, a save buffer dropped or made. Only the text cursor set
// again over itself needs neither. Bitmap may be a caller's pointer: it is
// only compared here.
bool SetCursorNeedsHeap(const tDrvUtil_Video_BufInfo *Buf, const tVideo_IOCtl_Bitmap *Bitmap)
{
	const tVideo_IOCtl_Bitmap *old = Buf->CursorBitmap;
	if (old && old != &gDrvUtil_TextModeCursor)
		return true;
	if (!Bitmap)
		return Buf->CursorSaveBuf != nullptr;
	return Bitmap != &gDrvUtil_TextModeCursor || old != Bitmap || !Buf->CursorSaveBuf;
}

} // namespace

int DrvUtil_Video_SetCursor(tDrvUtil_Video_BufInfo *Buf, tVideo_IOCtl_Bitmap *Bitmap)
{
	if (Arch_InIRQ && Arch_InIRQ() && SetCursorNeedsHeap(Buf, Bitmap)) {
		errno = EAGAIN;
		return -1;
	}
	const int oldX = Buf->CursorX, oldY = Buf->CursorY;
	DrvUtil_Video_RemoveCursor(Buf);

	Uint32 oldW = 0, oldH = 0;
	if (Buf->CursorBitmap) {
		oldW = Buf->CursorBitmap->W;
		oldH = Buf->CursorBitmap->H;
		if (Buf->CursorBitmap != &gDrvUtil_TextModeCursor)
			free(Buf->CursorBitmap);
		Buf->CursorBitmap = nullptr;
	}
	auto dropSaveBuf = [Buf] {
		free(Buf->CursorSaveBuf);
		Buf->CursorSaveBuf = nullptr;
	};

	if (!Bitmap) {
		dropSaveBuf();
		Buf->CursorX = -1;
		Buf->CursorY = -1;
		return 0;
	}
	if (!CheckMem(Bitmap, VIDEO_BITMAP_HEADER_BYTES)) {
		dropSaveBuf();
		Log_Warning("DrvUtil", "DrvUtil_Video_SetCursor: Bitmap (%p) is in invalid memory", Bitmap);
		errno = EINVAL;
		return -1;
	}
	// The header is read once: the caller's copy may change under us.
	tVideo_IOCtl_Bitmap head;
	memcpy(&head, Bitmap, VIDEO_BITMAP_HEADER_BYTES);
	const int w = head.W, h = head.H, xofs = head.XOfs, yofs = head.YOfs;
	if (w != (int)oldW || h != (int)oldH)
		dropSaveBuf();

	const char *failed = nullptr;
	if (!(w > 0))
		failed = "Bitmap->W > 0";
	else if (!(h > 0))
		failed = "Bitmap->H > 0";
	else if (!(w <= VIDEO_CURSOR_MAX_SIDE))
		failed = "Bitmap->W <= VIDEO_CURSOR_MAX_SIDE";
	else if (!(h <= VIDEO_CURSOR_MAX_SIDE))
		failed = "Bitmap->H <= VIDEO_CURSOR_MAX_SIDE";
	else if (!(-w < xofs && xofs < w))
		failed = "-Bitmap->W < Bitmap->XOfs && Bitmap->XOfs < Bitmap->W";
	else if (!(-h < yofs && yofs < h))
		failed = "-Bitmap->H < Bitmap->YOfs && Bitmap->YOfs < Bitmap->H";
	if (failed) {
		Warning("%s:%i - %s: Assertion '%s' failed", __FILE__, __LINE__, __func__, failed);
		return -1;
	}

	const size_t bytes = DrvUtil_Video_BitmapBytes((Uint32)w, (Uint32)h);
	if (!CheckMem(Bitmap->Data, (int)(bytes - VIDEO_BITMAP_HEADER_BYTES))) {
		Log_Warning("DrvUtil", "DrvUtil_Video_SetCursor: Bitmap (%p) is in invalid memory", Bitmap);
		errno = EINVAL;
		return -1;
	}

	if (Bitmap == &gDrvUtil_TextModeCursor) {
		Buf->CursorBitmap = Bitmap;
	} else {
		tVideo_IOCtl_Bitmap *copy = (tVideo_IOCtl_Bitmap *)malloc(bytes);
		if (!copy) {
			errno = ENOMEM;
			return -1;
		}
		memcpy(copy, &head, VIDEO_BITMAP_HEADER_BYTES);
		memcpy(copy->Data, Bitmap->Data, bytes - VIDEO_BITMAP_HEADER_BYTES);
		Buf->CursorBitmap = copy;
	}
	// The save buffer is made here, in thread context, rather than at the
	// first drawing, which may come from the keyboard interrupt.
	if (!Buf->CursorSaveBuf)
		Buf->CursorSaveBuf = malloc((size_t)w * h * kCursorSaveBpp);
	if (oldX >= 0)
		DrvUtil_Video_DrawCursor(Buf, oldX, oldY);
	return 0;
}

void DrvUtil_Video_DrawCursor(tDrvUtil_Video_BufInfo *Buf, int X, int Y)
{
	DrvUtil_Video_RemoveCursor(Buf);
	if (X < 0) {
		Buf->CursorX = -1;
		return;
	}
	if (X >= Buf->Width || Y >= Buf->Height || !Buf->CursorBitmap)
		return;
	Buf->CursorX = (Sint16)X;
	Buf->CursorY = (Sint16)Y;
	DrvUtil_Video_RenderCursor(Buf);
}

void DrvUtil_Video_RenderCursor(tDrvUtil_Video_BufInfo *Buf)
{
	const tVideo_IOCtl_Bitmap *bmp = Buf->CursorBitmap;
	if (!bmp || Buf->CursorX < 0)
		return;
	switch (Buf->Depth) {
	case 15:
	case 16:
	case 24:
	case 32:
		break;
	default:
		Log_Error("DrvUtil", "RenderCursor - Unknown bit depth %i", Buf->Depth);
		Buf->CursorX = -1;
		return;
	}
	Surface s;
	if (!Describe(Buf, Buf->Framebuffer, &s)) {
		Buf->CursorX = -1;
		return;
	}

	// The portion of the bitmap that lies on the screen.
	int destX = Buf->CursorX - bmp->XOfs, destY = Buf->CursorY - bmp->YOfs;
	int readX = 0, readY = 0, w = bmp->W, h = bmp->H;
	if (destX < 0) {
		readX = -destX;
		w -= readX;
		destX = 0;
	}
	if (destY < 0) {
		readY = -destY;
		h -= readY;
		destY = 0;
	}
	if (w > (int)s.Width - destX)
		w = (int)s.Width - destX;
	if (h > (int)s.Height - destY)
		h = (int)s.Height - destY;
	if (w <= 0 || h <= 0) {
		w = 0;
		h = 0;
	}
	// Made with the image (DrvUtil_Video_SetCursor); none means none could be.
	if (!Buf->CursorSaveBuf) {
		Buf->CursorX = -1;
		return;
	}
	Buf->CursorReadX = readX;
	Buf->CursorReadY = readY;
	Buf->CursorRenderW = w;
	Buf->CursorRenderH = h;
	Buf->CursorDestX = destX;
	Buf->CursorDestY = destY;

	Uint8 *save = (Uint8 *)Buf->CursorSaveBuf;
	const size_t rowBytes = (size_t)w * s.Bpp;
	for (int r = 0; r < h; r++) {
		const Uint8 *from = s.Base + (size_t)(destY + r) * s.Pitch + (size_t)destX * s.Bpp;
		memcpy(save + r * rowBytes, from, rowBytes);
	}
	if (Buf->Depth != 24 && Buf->Depth != 32)
		return;
	for (int r = 0; r < h; r++) {
		const Uint32 *px = bmp->Data + (size_t)(readY + r) * bmp->W + readX;
		Uint8 *to = s.Base + (size_t)(destY + r) * s.Pitch + (size_t)destX * s.Bpp;
		for (int c = 0; c < w; c++, to += s.Bpp) {
			if (px[c] >> 24)
				PutPixel(to, px[c], s.Bpp);
		}
	}
}

void DrvUtil_Video_RemoveCursor(tDrvUtil_Video_BufInfo *Buf)
{
	if (Buf->CursorX < 0)
		return;
	// Restored only where it still fits: a driver may have changed the
	// mode under a drawn pointer.
	Surface s;
	if (Buf->CursorSaveBuf && Describe(Buf, Buf->Framebuffer, &s) && Buf->CursorDestX >= 0 &&
	    Buf->CursorDestY >= 0 && Buf->CursorRenderW >= 0 && Buf->CursorRenderH >= 0 &&
	    (Uint64)Buf->CursorDestX + Buf->CursorRenderW <= s.Width &&
	    (Uint64)Buf->CursorDestY + Buf->CursorRenderH <= s.Height) {
		const Uint8 *save = (const Uint8 *)Buf->CursorSaveBuf;
		const size_t rowBytes = (size_t)Buf->CursorRenderW * s.Bpp;
		for (int r = 0; r < Buf->CursorRenderH; r++) {
			Uint8 *to = s.Base + (size_t)(Buf->CursorDestY + r) * s.Pitch +
			            (size_t)Buf->CursorDestX * s.Bpp;
			memcpy(to, save + r * rowBytes, rowBytes);
		}
	}
	Buf->CursorX = -1;
}

} // extern "C"
