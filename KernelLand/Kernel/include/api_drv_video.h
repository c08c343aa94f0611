/*
 * Video device contract and the framebuffer helpers behind it.
 *
 * A display driver is one device file. What a write means depends on the
 * buffer format chosen with VIDEO_IOCTL_SETBUFFORMAT: text cells, 32-bit
 * pixels or a stream of 2D commands. The helpers below implement that
 * contract, and a software pointer, on a linear framebuffer described by a
 * tDrvUtil_Video_BufInfo; the driver calling them serialises access to it.
 */
#pragma once

#include "kovra_types.h"
#include <api_drv_terminal.h>

KOVRA_EXTERN_C_BEGIN

// ---- Buffer formats --------------------------------------------------------------
enum eTplVideo_BufFormats {
	VIDEO_BUFFMT_TEXT = 0,        // tVT_Char cells of the cell grid, row after row
	VIDEO_BUFFMT_FRAMEBUFFER = 1, // 0x00RRGGBB pixels, Width x Height, row after row
	VIDEO_BUFFMT_2DSTREAM = 2,    // 2D commands
	VIDEO_BUFFMT_3DSTREAM = 3,    // not supported
};

// ---- 2D commands: an operation byte, then little-endian arguments -----------------
enum eTplVideo_2DCommands {
	VIDEO_2DOP_NOP = 0,           // no arguments
	VIDEO_2DOP_FILL = 1,          // x, y, w, h (Uint16), colour (Uint32)
	VIDEO_2DOP_BLIT = 2,          // dst x, dst y, src x, src y, w, h (Uint16)
	VIDEO_2DOP_BLITBUF = 3,       // defined, not implemented
	VIDEO_2DOP_BLITSCALEBUF = 4,  // defined, not implemented
	NUM_VIDEO_2DOPS = 5,
};

// Argument bytes of FILL and BLIT.
#define VIDEO_2DOP_ARGBYTES 12

// ---- Ioctls (after the common ones) -------------------------------------------------
enum eTplVideo_IOCtl {
	VIDEO_IOCTL_GETSETMODE = 4,      // int *mode id or NULL
	VIDEO_IOCTL_FINDMODE = 5,        // tVideo_IOCtl_Mode *
	VIDEO_IOCTL_MODEINFO = 6,        // tVideo_IOCtl_Mode *
	VIDEO_IOCTL_SETBUFFORMAT = 7,    // int *format or NULL
	VIDEO_IOCTL_SETCURSOR = 8,       // tVideo_IOCtl_Pos *
	VIDEO_IOCTL_SETCURSORBITMAP = 9, // tVideo_IOCtl_Bitmap *
};

// Names of the video ioctls for DRV_IOCTL_LOOKUP, after "type", "ident",
// "version" and "lookup".
#define DRV_VIDEO_IOCTLNAMES                                                                                 \
	"getset_mode", "find_mode", "mode_info", "set_buf_format", "set_cursor", "set_cursor_bitmap"

typedef struct sVideo_IOCtl_Mode {
	Sint16 id; // -1: the boot mode, where the driver has one
	Uint16 width;
	Uint16 height;
	Uint8 bpp;
	Uint8 flags;
} tVideo_IOCtl_Mode;

typedef struct sVideo_IOCtl_Pos {
	Sint16 x;
	Sint16 y;
} tVideo_IOCtl_Pos;

// A pointer image: W x H pixels 0xAARRGGBB; a pixel is drawn when its top
// byte is nonzero. The hot spot (XOfs, YOfs) is the pixel placed at the
// pointer position.
typedef struct sVideo_IOCtl_Bitmap {
	Uint16 W;
	Uint16 H;
	Sint16 XOfs;
	Sint16 YOfs;
	Uint32 Data[];
} tVideo_IOCtl_Bitmap;

#define VIDEO_BITMAP_HEADER_BYTES 8

// Pointer images above this size on either side are refused, so every size
// derived from one fits 32 bits with room to spare.
#define VIDEO_CURSOR_MAX_SIDE 256

// Bytes of a W x H pointer image with its header, or 0 when either side is
// 0 or above VIDEO_CURSOR_MAX_SIDE. Computed without wrap-around.
static inline size_t DrvUtil_Video_BitmapBytes(Uint32 W, Uint32 H)
{
	if (W == 0 || H == 0 || W > VIDEO_CURSOR_MAX_SIDE || H > VIDEO_CURSOR_MAX_SIDE)
		return 0;
	return VIDEO_BITMAP_HEADER_BYTES + (size_t)W * H * 4;
}

// ---- Driver side -----------------------------------------------------------------------
// A driver's table for the 2D stream; Nop is an unused slot.
typedef struct sDrvUtil_Video_2DHandlers {
	void *Nop;
	void (*Fill)(void *Ent, Uint16 X, Uint16 Y, Uint16 W, Uint16 H, Uint32 Colour);
	void (*Blit)(void *Ent, Uint16 DstX, Uint16 DstY, Uint16 SrcX, Uint16 SrcY, Uint16 W, Uint16 H);
} tDrvUtil_Video_2DHandlers;

typedef struct sDrvUtil_Video_BufInfo {
	void *Framebuffer; // the mapped linear framebuffer
	int Pitch;         // bytes per row
	Sint16 Width;
	Sint16 Height;
	Sint16 Depth;      // bits per pixel
	// A memory copy of the picture (same layout) or NULL: writes land here
	// first and the written rows are copied out; blits read from it. It
	// never holds the pointer.
	void *BackBuffer;
	Sint16 BufferFormat; // eTplVideo_BufFormats

	Sint16 CursorX; // pixels; -1 when not drawn
	Sint16 CursorY;
	tVideo_IOCtl_Bitmap *CursorBitmap; // owned, except gDrvUtil_TextModeCursor
	void *CursorSaveBuf;               // owned: the pixels under the drawn part
	int CursorReadX;                   // the portion of the bitmap last drawn ...
	int CursorReadY;
	int CursorRenderW;
	int CursorRenderH;
	int CursorDestX; // ... and where on the screen
	int CursorDestY;
} tDrvUtil_Video_BufInfo;

// The built-in text cursor (8 x 16, hot spot 0,0) and the kernel's own 2D
// handlers (DrvUtil_Video_2D_Fill and _Blit).
extern tVideo_IOCtl_Bitmap gDrvUtil_TextModeCursor;
extern tDrvUtil_Video_2DHandlers gDrvUtil_Stub_2DFunctions;

// A write to the device at byte Offset in the current buffer format. Bytes
// written (Length or 8 per cell), 0 for a misplaced or overflowing write,
// -1 for an unsupported format; in the 2D format, the stream's result.
extern int DrvUtil_Video_WriteLFB(tDrvUtil_Video_BufInfo *FBInfo, size_t Offset, size_t Length,
                                  const void *Buffer);
// Runs Length bytes of 2D commands through Handlers (SizeofHandlers bytes
// of table). 0 when every command ran; otherwise the bytes taken up to and
// including the operation byte of the command that could not run.
extern int DrvUtil_Video_2DStream(void *Ent, const void *Buffer, int Length,
                                  tDrvUtil_Video_2DHandlers *Handlers, int SizeofHandlers);
// Ent is the tDrvUtil_Video_BufInfo. Rectangles are cut to the screen.
extern void DrvUtil_Video_2D_Fill(void *Ent, Uint16 X, Uint16 Y, Uint16 W, Uint16 H, Uint32 Colour);
extern void DrvUtil_Video_2D_Blit(void *Ent, Uint16 DstX, Uint16 DstY, Uint16 SrcX, Uint16 SrcY, Uint16 W,
                                  Uint16 H);

// The software pointer, drawn on the framebuffer only.
// A new image (NULL: none); 0, or -1 with errno EINVAL for a bad image.
extern int DrvUtil_Video_SetCursor(tDrvUtil_Video_BufInfo *Buf, tVideo_IOCtl_Bitmap *Bitmap);
// X below 0 hides the pointer.
extern void DrvUtil_Video_DrawCursor(tDrvUtil_Video_BufInfo *Buf, int X, int Y);
extern void DrvUtil_Video_RemoveCursor(tDrvUtil_Video_BufInfo *Buf);
extern void DrvUtil_Video_RenderCursor(tDrvUtil_Video_BufInfo *Buf);

// The common ioctls, answered alike by every display driver: DRV_IOCTL_TYPE
// (DRV_TYPE_VIDEO), DRV_IOCTL_IDENT (Ident), DRV_IOCTL_VERSION (Version) and
// DRV_IOCTL_LOOKUP over the NULL-terminated Names. A bad pointer argument,
// or any other ID, gives -EINVAL.
extern int DrvUtil_Video_CommonIOCtl(int ID, void *Data, const char *Ident, int Version, const char **Names);

KOVRA_EXTERN_C_END

#ifdef __cplusplus
// A driver's description before its first mode set: nothing mapped, the
// text format, no pointer drawn. Constant, so the driver's record stays
// static data.
constexpr tDrvUtil_Video_BufInfo DrvUtil_Video_InitialBufInfo()
{
	return tDrvUtil_Video_BufInfo{
		.Framebuffer = nullptr,
		.Pitch = 0,
		.Width = 0,
		.Height = 0,
		.Depth = 0,
		.BackBuffer = nullptr,
		.BufferFormat = VIDEO_BUFFMT_TEXT,
		.CursorX = -1,
		.CursorY = -1,
		.CursorBitmap = nullptr,
		.CursorSaveBuf = nullptr,
		.CursorReadX = 0,
		.CursorReadY = 0,
		.CursorRenderW = 0,
		.CursorRenderH = 0,
		.CursorDestX = 0,
		.CursorDestY = 0,
	};
}
#endif
