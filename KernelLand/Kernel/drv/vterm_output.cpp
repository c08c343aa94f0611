/*
 * Virtual terminals: drawing on the video device.
 *
 * One device handle serves every terminal; only the current terminal draws
 * and it does so under its own Lock (interrupts off), so on this single
 * processor no two drawings interleave. In the text format the device's
 * cell grid is as wide as the screen (giVT_RealWidth / 8 cells), so a row of
 * a terminal narrower than the screen is written at the screen's row
 * stride, never at the terminal's. Picture scrolls are one 2D blit.
 */
#include "vterm.h"

#include <vterm_font.h>

// The boot screen's early lines (arch start-up); gone once a terminal draws.
extern "C" __attribute__((weak)) void StartupPrint_Stop(void);

namespace {

constexpr Uint32 kBlankCells = 64;
const tVT_Char caBlank[kBlankCells] = {};

inline bool InAlt(const tVTerm *Term) { return Term->Flags & VT_FLAG_ALTSCREEN; }

inline size_t ScreenCols() { return giVT_RealWidth > 0 ? (size_t)giVT_RealWidth / giVT_CharWidth : 0; }
inline size_t ScreenRows() { return giVT_RealHeight > 0 ? (size_t)giVT_RealHeight / giVT_CharHeight : 0; }

void DevWrite(size_t Offset, size_t Length, const void *Data)
{
	if (giVT_OutputDevHandle >= 0 && Length)
		VFS_WriteAt(giVT_OutputDevHandle, Offset, Length, Data);
}

void DevSetCursor(int X, int Y)
{
	if (giVT_OutputDevHandle < 0)
		return;
	tVideo_IOCtl_Pos pos = {(Sint16)X, (Sint16)Y};
	VFS_IOCtl(giVT_OutputDevHandle, VIDEO_IOCTL_SETCURSOR, &pos);
}

// Cells of screen row Row from column Col on, blanked.
void BlankCells(size_t Row, size_t Col, size_t Count)
{
	size_t at = (Row * ScreenCols() + Col) * sizeof(tVT_Char);
	while (Count) {
		const size_t n = Count < kBlankCells ? Count : kBlankCells;
		DevWrite(at, n * sizeof(tVT_Char), caBlank);
		at += n * sizeof(tVT_Char);
		Count -= n;
	}
}

// Never more cells than the screen row holds (a terminal not yet resized
// to a smaller new screen).
void DrawTextRow(tVTerm *Term, const tVT_Char *Cells, size_t ScreenRow)
{
	const size_t cols = ScreenCols(), n = (size_t)Term->TextWidth < cols ? (size_t)Term->TextWidth : cols;
	DevWrite(ScreenRow * cols * sizeof(tVT_Char), n * sizeof(tVT_Char), Cells);
}

} // namespace

extern "C" {

void VT_SetMode(int Mode)
{
	if (giVT_OutputDevHandle >= 0)
		VFS_IOCtl(giVT_OutputDevHandle, VIDEO_IOCTL_SETBUFFORMAT, &Mode);
}

void VT_InitOutput(void)
{
	giVT_OutputDevHandle = VFS_Open(gsVT_OutputDevice, VFS_OPEN_WRITE);
	if (giVT_OutputDevHandle < 0) {
		giVT_OutputDevHandle = -1;
		Log_Warning("VTerm", "Oh F**k, I can't open the video device '%s'", gsVT_OutputDevice);
		return;
	}
	// The screen is the terminals' from here on: module names printed
	// straight into the text buffer would land on vt0.
	if (StartupPrint_Stop)
		StartupPrint_Stop();
	VT_SetResolution(giVT_RealWidth, giVT_RealHeight);
	VT_SetTerminal(0);
	VT_SetMode(VIDEO_BUFFMT_TEXT);
}

void VT_int_UpdateScreen(tVTerm *Term, int UpdateAll)
{
	if (!VT_IsCurrent(Term))
		return;
	if (Term->Mode == TERM_MODE_TEXT) {
		const tVT_Char *buf = InAlt(Term) ? Term->AltBuf : Term->Text;
		const size_t top = InAlt(Term) ? 0 : Term->ViewTopRow;
		const size_t tw = (size_t)Term->TextWidth, th = (size_t)Term->TextHeight;
		if (!buf || !tw)
			return;
		const size_t cols = ScreenCols(), rows = ScreenRows();
		const size_t drawCols = tw < cols ? tw : cols, drawRows = th < rows ? th : rows;
		if (UpdateAll) {
			if (tw == cols && drawRows == th)
				DevWrite(0, tw * th * sizeof(tVT_Char), buf + top * tw);
			else
				for (size_t r = 0; r < drawRows; r++)
					DrawTextRow(Term, buf + (top + r) * tw, r);
			// The strip of the screen a smaller terminal does not cover.
			if (drawCols < cols)
				for (size_t r = 0; r < drawRows; r++)
					BlankCells(r, drawCols, cols - drawCols);
			for (size_t r = drawRows; r < rows; r++)
				BlankCells(r, 0, cols);
		}
		else
			VT_int_DrawWriteRow(Term);
	}
	VT_int_UpdateCursor(Term, 1);
}

void VT_int_DrawWriteRow(tVTerm *Term)
{
	if (!VT_IsCurrent(Term) || Term->Mode != TERM_MODE_TEXT)
		return;
	const tVT_Char *buf = InAlt(Term) ? Term->AltBuf : Term->Text;
	const size_t top = InAlt(Term) ? 0 : Term->ViewTopRow;
	const size_t th = (size_t)Term->TextHeight, rows = ScreenRows();
	const size_t drawRows = th < rows ? th : rows;
	const tVT_Pos *wp = VT_int_GetWritePosPtr(Term);
	if (buf && Term->TextWidth > 0 && wp->Row >= top && wp->Row - top < drawRows)
		DrawTextRow(Term, buf + (size_t)wp->Row * Term->TextWidth, wp->Row - top);
}

void VT_int_UpdateCursor(tVTerm *Term, int bShow)
{
	if (!VT_IsCurrent(Term))
		return;
	if (bShow && Term->Mode != TERM_MODE_TEXT) {
		DevSetCursor(Term->VideoCursorX, Term->VideoCursorY);
		return;
	}
	if (bShow && Term->Text && !(Term->Flags & VT_FLAG_NOCURSOR) && Term->TextWidth > 0) {
		const tVT_Pos *wp = VT_int_GetWritePosPtr(Term);
		const size_t top = InAlt(Term) ? 0 : Term->ViewTopRow;
		if (wp->Row >= top && wp->Row - top < (size_t)Term->TextHeight) {
			const int col = wp->Col < Term->TextWidth ? wp->Col : Term->TextWidth - 1;
			DevSetCursor(col, (int)(wp->Row - top));
			return;
		}
	}
	DevSetCursor(-1, -1);
}

void VT_int_ScrollFramebuffer(tVTerm *Term, int Count)
{
	if (!VT_IsCurrent(Term) || Term->Mode != TERM_MODE_TEXT)
		return;
	// The main buffer scrolls as a whole: its picture is the whole screen.
	int top = 0, height = Term->TextHeight;
	if (InAlt(Term)) {
		top = Term->ScrollTop;
		height = Term->ScrollHeight;
	}
	if (Count > height)
		Count = height;
	if (Count < -height)
		Count = -height;
	const int n = Count < 0 ? -Count : Count;
	if (n == 0 || n >= height)
		return; // nothing of the old picture stays: the caller redraws
	const int ch = giVT_CharHeight;
	const Uint16 w = (Uint16)(Term->TextWidth * giVT_CharWidth);
	Uint16 srcY, dstY;
	if (Count > 0) {
		srcY = (Uint16)((top + n) * ch);
		dstY = (Uint16)(top * ch);
	}
	else {
		srcY = (Uint16)(top * ch);
		dstY = (Uint16)((top + n) * ch);
	}
	const Uint16 h = (Uint16)((height - n) * ch);
	const Uint16 args[6] = {0, dstY, 0, srcY, w, h};
	Uint8 cmd[1 + sizeof(args)];
	cmd[0] = VIDEO_2DOP_BLIT;
	for (int i = 0; i < 6; i++) {
		cmd[1 + i * 2] = (Uint8)(args[i] & 0xFF);
		cmd[2 + i * 2] = (Uint8)(args[i] >> 8);
	}
	VT_SetMode(VIDEO_BUFFMT_2DSTREAM);
	DevWrite(0, sizeof(cmd), cmd);
	VT_SetMode(VIDEO_BUFFMT_TEXT);
}

} // extern "C"
