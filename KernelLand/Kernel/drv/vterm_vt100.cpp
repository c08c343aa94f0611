/*
 * Virtual terminals: the display operations the VT100 parser acts through,
 * on the text buffer. They all run under Term->Lock, inside
 * VT_int_PutString or Term_SendVT100Replies. Display_SendInput only queues:
 * the reply's echo comes back into this terminal's output, so it reaches
 * the PTY after the lock is dropped.
 *
 * Positions stay inside the active buffer whatever the numbers: moves are
 * clamped on both sides, absolute positions out of range are refused. Any
 * move off a row redraws that row first, as only the write row is redrawn
 * at the end of a write.
 */
#include "vterm.h"

#include <vterm_font.h>

namespace {

#define VT_REFUSE(expr) Warning("%s:%i - %s: Assertion '%s' failed", __FILE__, __LINE__, __func__, expr)

constexpr Uint32 kResetColour = 0x0AAA0000;

inline int ClampInt(int V, int Lo, int Hi) { return V < Lo ? Lo : (V > Hi ? Hi : V); }

} // namespace

extern "C" {

void Display_SetCursor(tTerminal *Term, int Row, int Col)
{
	VT_int_UpdateScreen(Term, 0);
	const size_t maxrows = VT_int_GetBufferRows(Term);
	if (Row < 0) {
		VT_REFUSE("(Row) >= (0)");
		return;
	}
	if ((size_t)Row >= maxrows) {
		VT_REFUSE("(Row) < (maxrows)");
		return;
	}
	if (Col < 0) {
		VT_REFUSE("(Col) >= (0)");
		return;
	}
	if (Col >= Term->TextWidth) {
		VT_REFUSE("(Col) < (Term->TextWidth)");
		return;
	}
	tVT_Pos *wp = VT_int_GetWritePosPtr(Term);
	wp->Row = (Uint16)Row;
	wp->Col = (Uint16)Col;
}

void Display_MoveCursor(tTerminal *Term, int RelRow, int RelCol)
{
	tVT_Pos *wp = VT_int_GetWritePosPtr(Term);
	const int rows = (int)VT_int_GetBufferRows(Term);
	if (rows <= 0 || Term->TextWidth <= 0)
		return;
	// The row being left keeps what was written on it.
	if (RelRow)
		VT_int_UpdateScreen(Term, 0);
	// |RelRow|, |RelCol| <= VT100_FAR and positions fit 16 bits: no overflow.
	wp->Row = (Uint16)ClampInt((int)wp->Row + RelRow, 0, rows - 1);
	wp->Col = (Uint16)ClampInt((int)wp->Col + RelCol, 0, Term->TextWidth - 1);
}

void Display_SaveCursor(tTerminal *Term) { Term->SavedWritePos = *VT_int_GetWritePosPtr(Term); }

void Display_RestoreCursor(tTerminal *Term)
{
	tVT_Pos *wp = VT_int_GetWritePosPtr(Term);
	const size_t rows = VT_int_GetBufferRows(Term);
	if (rows == 0 || Term->TextWidth <= 0)
		return;
	VT_int_UpdateScreen(Term, 0);
	*wp = Term->SavedWritePos;
	if (wp->Row >= rows)
		wp->Row = (Uint16)(rows - 1);
	if (wp->Col >= Term->TextWidth)
		wp->Col = (Uint16)(Term->TextWidth - 1);
}

void Display_ClearLine(tTerminal *Term, int Dir)
{
	tVT_Pos *wp = VT_int_GetWritePosPtr(Term);
	// A pending wrap sits on the last column.
	const int col = wp->Col < Term->TextWidth ? wp->Col : Term->TextWidth - 1;
	switch (Dir) {
	case 0:
		VT_int_ClearLine(Term, wp->Row);
		break;
	case 1:
		VT_int_ClearInLine(Term, wp->Row, col, Term->TextWidth);
		break;
	case -1:
		VT_int_ClearInLine(Term, wp->Row, 0, col);
		break;
	default:
		Panic("%s:%i - %s: Assertion 'Dir == 0 || Dir == 1 || Dir == -1' failed", __FILE__, __LINE__,
		      __func__);
	}
	VT_int_UpdateScreen(Term, 0);
}

void Display_ClearLines(tTerminal *Term, int Dir)
{
	tVT_Pos *wp = VT_int_GetWritePosPtr(Term);
	const int rows = (int)VT_int_GetBufferRows(Term);
	switch (Dir) {
	case 0:
		for (int r = 0; r < rows; r++)
			VT_int_ClearLine(Term, r);
		if (!(Term->Flags & VT_FLAG_ALTSCREEN))
			Term->ViewTopRow = 0;
		wp->Row = 0;
		wp->Col = 0;
		break;
	case 1:
		for (int r = wp->Row; r < rows; r++)
			VT_int_ClearLine(Term, r);
		break;
	case -1:
		for (int r = 0; r < wp->Row; r++)
			VT_int_ClearLine(Term, r);
		break;
	default:
		Panic("%s:%i - %s: Assertion 'Dir == 0 || Dir == 1 || Dir == -1' failed", __FILE__, __LINE__,
		      __func__);
	}
	VT_int_UpdateScreen(Term, 1);
}

void Display_ResetAttributes(tTerminal *Term) { Term->CurColour = kResetColour; }

void Display_SetForeground(tTerminal *Term, uint32_t RGB)
{
	Term->CurColour = (Term->CurColour & 0x8000FFFF) | ((VT_Colour24to12(RGB) & 0xFFF) << 16);
}

void Display_SetBackground(tTerminal *Term, uint32_t RGB)
{
	Term->CurColour = (Term->CurColour & 0xFFFF8000) | (VT_Colour24to12(RGB) & 0xFFF);
}

void Display_Flush(tTerminal *Term) { VT_int_UpdateScreen(Term, 0); }

void Display_ShowAltBuffer(tTerminal *Term, int Enabled) { VT_int_ToggleAltBuffer(Term, Enabled); }

void Display_AddText(tTerminal *Term, size_t Length, const char *UTF8Text)
{
	VT_int_PutRawString(Term, UTF8Text, Length);
}

void Display_Newline(tTerminal *Term, int bCarriageReturn)
{
	UNUSED(bCarriageReturn);
	VT_int_PutChar(Term, '\n');
}

void Display_SetScrollArea(tTerminal *Term, int Start, int Count)
{
	const int h = Term->TextHeight;
	if (Count == 0)
		Count = h - Start;
	if (Start < 0 || Count < 2 || Start >= h || Count > h - Start)
		return;
	Term->ScrollTop = (Sint16)Start;
	Term->ScrollHeight = (Sint16)Count;
}

void Display_ScrollDown(tTerminal *Term, int CountDown)
{
	VT_int_UpdateScreen(Term, 0);
	if (Term->Flags & VT_FLAG_ALTSCREEN) {
		VT_int_ScrollText(Term, -CountDown);
		return;
	}
	const Sint64 top = (Sint64)Term->ViewTopRow + CountDown;
	const Sint64 last = (Sint64)Term->TextHeight * giVT_Scrollback;
	if (top < 0 || top > last || top == (Sint64)Term->ViewTopRow)
		return;
	Term->ViewTopRow = (size_t)top;
	VT_int_UpdateScreen(Term, 1);
}

void Display_SetTitle(tTerminal *Term, const char *Title)
{
	UNUSED(Term);
	UNUSED(Title);
}

// Queued under the lock; VT_PTYOutput sends the queue once it drops it.
void Display_SendInput(tTerminal *Term, const char *String)
{
	const size_t len = strlen(String);
	if (len > sizeof(Term->PendingReply) - Term->PendingReplyLen)
		return;
	memcpy(Term->PendingReply + Term->PendingReplyLen, String, len);
	Term->PendingReplyLen = (Uint8)(Term->PendingReplyLen + len);
}

void *Display_GetTermState(tTerminal *Term) { return Term->VT100Info; }

void Display_SetTermState(tTerminal *Term, void *State) { Term->VT100Info = State; }

} // extern "C"
