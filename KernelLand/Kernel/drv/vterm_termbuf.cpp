/*
 * Virtual terminals: the text buffer.
 *
 * A text terminal keeps a main buffer (the screen plus giVT_Scrollback
 * screens of history, row 0 the oldest) and an alternate buffer of one
 * screen. The main buffer is a window on a store one screen longer, so a
 * full buffer scrolls by moving the window and copies its rows only when
 * the store runs out. Invariants, kept by every operation here and by
 * resizing: a write position has Row < rows of its buffer and Col <=
 * TextWidth (TextWidth meaning "wrap pending"); ViewTopRow + TextHeight <=
 * main rows; the scrolling region lies on the screen. Everything runs
 * under Term->Lock (vterm.h) except VT_int_Resize, which takes it itself
 * because it allocates.
 */
#include "vterm.h"

#include <vterm_font.h>

namespace {

// The raw warning line of a refused request, in the form of an assertion.
#define VT_REFUSE(expr) Warning("%s:%i - %s: Assertion '%s' failed", __FILE__, __LINE__, __func__, expr)

inline bool InAlt(const tVTerm *Term) { return Term->Flags & VT_FLAG_ALTSCREEN; }

inline tVT_Char *ActiveBuffer(tVTerm *Term) { return InAlt(Term) ? Term->AltBuf : Term->Text; }

inline size_t MainRows(const tVTerm *Term) { return (size_t)Term->TextHeight * (giVT_Scrollback + 1); }

// Fills Count cells with {0, Colour}.
void Blank(tVT_Char *Cells, size_t Count, Uint32 Colour)
{
	for (size_t i = 0; i < Count; i++) {
		Cells[i].Ch = 0;
		Cells[i].Colour = Colour;
	}
}

// Redraws row Row of the active buffer through the write-row redraw.
void RedrawRow(tVTerm *Term, size_t Row)
{
	tVT_Pos *wp = VT_int_GetWritePosPtr(Term);
	const tVT_Pos saved = *wp;
	wp->Row = (Uint16)Row;
	VT_int_UpdateScreen(Term, 0);
	*wp = saved;
}

void PutCharCallback(tTerminal *Term, uint32_t Codepoint) { VT_int_PutChar(Term, Codepoint); }

} // namespace

extern "C" {

tVT_Pos *VT_int_GetWritePosPtr(tVTerm *Term) { return InAlt(Term) ? &Term->AltWritePos : &Term->WritePos; }

size_t VT_int_GetBufferRows(tVTerm *Term) { return InAlt(Term) ? (size_t)Term->TextHeight : MainRows(Term); }

void VT_int_PutString(tVTerm *Term, const char *Buffer, size_t Count)
{
	size_t ofs = 0;
	while (ofs < Count) {
		Term->bRowDrawn = false;
		const size_t left = Count - ofs;
		const int len = left > 0x10000 ? 0x10000 : (int)left;
		const int rv = Term_HandleVT100(Term, len, Buffer + ofs);
		if (rv == 0) {
			VT_REFUSE("(esc_len) > (0)");
			return;
		}
		if (rv < 0) {
			Term_PutVT100Text(Term, (size_t)-rv, Buffer + ofs, PutCharCallback);
			ofs += (size_t)-rv;
		}
		else
			ofs += (size_t)rv;
	}
	// Log lines end in a newline: only the cursor moves then.
	if (Term->bRowDrawn)
		VT_int_UpdateCursor(Term, 1);
	else
		VT_int_UpdateScreen(Term, 0);
}

int VT_int_PutRawString(tVTerm *Term, const char *String, size_t Bytes)
{
	Term_PutVT100Text(Term, Bytes, String, PutCharCallback);
	return (int)Bytes;
}

void VT_int_PutChar(tVTerm *Term, Uint32 Ch)
{
	Term->bRowDrawn = false;
	tVT_Char *buf = ActiveBuffer(Term);
	if (!buf || Term->TextWidth <= 0)
		return;
	tVT_Pos *wp = VT_int_GetWritePosPtr(Term);
	const size_t rows = VT_int_GetBufferRows(Term);
	const int width = Term->TextWidth;

	// Rows are drawn as they are left; the write places the cursor once.
	if (wp->Col == width) {
		VT_int_DrawWriteRow(Term);
		wp->Col = 0;
		wp->Row++;
	}
	ASSERTC(wp->Col, <=, (Uint)width);
	if (wp->Row == rows) {
		VT_int_ScrollText(Term, 1);
		wp->Row--;
		buf = ActiveBuffer(Term); // the scroll may move the window
	}
	ASSERTC(wp->Row, <, rows);

	// Any output brings the view back to the write row.
	if (!InAlt(Term)) {
		const size_t h = (size_t)Term->TextHeight;
		if (wp->Row >= Term->ViewTopRow + h) {
			const size_t top = wp->Row - h + 1;
			const size_t by = top - Term->ViewTopRow;
			Term->ViewTopRow = top;
			if (by == 1)
				VT_int_ScrollFramebuffer(Term, 1);
			else
				VT_int_UpdateScreen(Term, 1);
		}
		else if (wp->Row < Term->ViewTopRow) {
			const size_t by = Term->ViewTopRow - wp->Row;
			Term->ViewTopRow = wp->Row;
			if (by == 1)
				VT_int_ScrollFramebuffer(Term, -1);
			else
				VT_int_UpdateScreen(Term, 1);
		}
	}

	tVT_Char *row = buf + (size_t)wp->Row * width;
	switch (Ch) {
	case 0:
		break;
	case 8:
		// Never passed by the parser: a backspace that stays in the row.
		if (wp->Col > 0)
			wp->Col--;
		break;
	case '\t':
		do {
			row[wp->Col].Ch = 0;
			row[wp->Col].Colour = Term->CurColour;
			wp->Col++;
		} while (wp->Col < width && (wp->Col & 7));
		break;
	case '\n':
		VT_int_DrawWriteRow(Term);
		wp->Row++;
		wp->Col = 0;
		Term->bRowDrawn = true;
		break;
	case '\r':
		wp->Col = 0;
		break;
	default:
		row[wp->Col].Ch = Ch;
		row[wp->Col].Colour = Term->CurColour;
		wp->Col++;
		break;
	}
}

void VT_int_ScrollText(tVTerm *Term, int Count)
{
	tVT_Char *buf = ActiveBuffer(Term);
	if (!buf)
		return;
	const size_t width = (size_t)Term->TextWidth;
	const bool alt = InAlt(Term);
	size_t top, height;
	if (alt) {
		top = (size_t)Term->ScrollTop;
		height = (size_t)Term->ScrollHeight;
	}
	else {
		top = 0;
		height = MainRows(Term);
	}
	ASSERTC(top + height, <=, VT_int_GetBufferRows(Term));
	if (height == 0)
		return;

	const size_t mag = Count < 0 ? (size_t)-(Sint64)Count : (size_t)Count;
	const size_t n = mag < height ? mag : height;
	tVT_Char *region = buf + top * width;
	const size_t keep = (height - n) * width;

	size_t redrawFrom;
	if (Count > 0) {
		const tVT_Char *from = region + n * width;
		if (alt || !Term->TextStore)
			memmove(region, from, keep * sizeof(tVT_Char));
		else if (Term->TextShift + n <= (size_t)Term->TextHeight) {
			// Every line of a full log terminal lands here: the window
			// moves over the rows instead.
			Term->Text += n * width;
			Term->TextShift += n;
			region = Term->Text;
		}
		else {
			region = Term->Text = Term->TextStore;
			Term->TextShift = 0;
			memmove(region, from, keep * sizeof(tVT_Char));
		}
		Blank(region + keep, n * width, Term->CurColour);
		VT_int_ScrollFramebuffer(Term, (int)n);
		redrawFrom = alt ? top + height - n : Term->ViewTopRow + Term->TextHeight - n;
	}
	else {
		memmove(region + n * width, region, keep * sizeof(tVT_Char));
		Blank(region, n * width, Term->CurColour);
		VT_int_ScrollFramebuffer(Term, -(int)n);
		redrawFrom = alt ? top : Term->ViewTopRow;
	}
	for (size_t i = 0; i < n; i++)
		RedrawRow(Term, redrawFrom + i);
}

void VT_int_ClearLine(tVTerm *Term, int Row)
{
	const size_t height = VT_int_GetBufferRows(Term);
	tVT_Char *buf = ActiveBuffer(Term);
	if (Row < 0) {
		VT_REFUSE("(Row) >= (0)");
		return;
	}
	if ((size_t)Row >= height || !buf) {
		VT_REFUSE("(Row) < (height)");
		return;
	}
	Blank(buf + (size_t)Row * Term->TextWidth, (size_t)Term->TextWidth, Term->CurColour);
}

void VT_int_ClearInLine(tVTerm *Term, int Row, int FirstCol, int LastCol)
{
	const size_t height = VT_int_GetBufferRows(Term);
	tVT_Char *buf = ActiveBuffer(Term);
	if (Row < 0) {
		VT_REFUSE("(Row) >= (0)");
		return;
	}
	if ((size_t)Row >= height || !buf) {
		VT_REFUSE("(Row) < (height)");
		return;
	}
	if (FirstCol > LastCol) {
		VT_REFUSE("(FirstCol) <= (LastCol)");
		return;
	}
	if (FirstCol < 0 || FirstCol >= Term->TextWidth) {
		VT_REFUSE("(FirstCol) < (Term->TextWidth)");
		return;
	}
	if (LastCol > Term->TextWidth) {
		VT_REFUSE("(LastCol) <= (Term->TextWidth)");
		return;
	}
	Blank(buf + (size_t)Row * Term->TextWidth + FirstCol, (size_t)(LastCol - FirstCol), Term->CurColour);
}

int VT_int_Resize(tVTerm *Term, int NewWidth, int NewHeight)
{
	if (NewWidth > giVT_RealWidth)
		NewWidth = giVT_RealWidth;
	if (NewHeight > giVT_RealHeight)
		NewHeight = giVT_RealHeight;
	// Under one cell there is no row to put a character in.
	if (NewWidth < giVT_CharWidth || NewHeight < giVT_CharHeight)
		return -1;
	{
		ShortLockGuard guard(&Term->Lock);
		if (Term->Width == NewWidth && Term->Height == NewHeight && Term->Text)
			return 0;
	}

	const int tw = NewWidth / giVT_CharWidth, th = NewHeight / giVT_CharHeight;
	const size_t mainRows = (size_t)th * (giVT_Scrollback + 1);
	const size_t pixels = (size_t)NewWidth * NewHeight;

	// Everything new is made before anything is touched: all or nothing.
	// The main buffer's store has a screen of rows to scroll into.
	tVT_Char *text = (tVT_Char *)calloc((mainRows + th) * tw, sizeof(tVT_Char));
	tVT_Char *alt = (tVT_Char *)calloc((size_t)tw * th, sizeof(tVT_Char));
	Uint32 *pix = nullptr;
	bool wantPix;
	{
		ShortLockGuard guard(&Term->Lock);
		wantPix = Term->Buffer != nullptr;
	}
	if (wantPix)
		pix = (Uint32 *)calloc(pixels, 4);
	if (!text || !alt || (wantPix && !pix)) {
		free(text);
		free(alt);
		free(pix);
		Log_Warning("VTerm", "Out of memory resizing to %ix%i", NewWidth, NewHeight);
		return -1;
	}

	tVT_Char *oldText, *oldStore, *oldAlt;
	Uint32 *oldPix;
	{
		ShortLockGuard guard(&Term->Lock);
		const int otw = Term->TextWidth, oth = Term->TextHeight;
		const int ow = Term->Width, oh = Term->Height;
		oldText = Term->Text;
		oldStore = Term->TextStore;
		oldAlt = Term->AltBuf;
		oldPix = Term->Buffer;

		const int cw = otw < tw ? otw : tw;
		if (oldText) {
			const size_t rows = (size_t)(oth < th ? oth : th) * (giVT_Scrollback + 1);
			for (size_t r = 0; r < rows; r++)
				memcpy(text + r * tw, oldText + r * otw, (size_t)cw * sizeof(tVT_Char));
		}
		if (oldAlt) {
			const int rows = oth < th ? oth : th;
			for (int r = 0; r < rows; r++)
				memcpy(alt + (size_t)r * tw, oldAlt + (size_t)r * otw, (size_t)cw * sizeof(tVT_Char));
		}
		if (oldPix && pix) {
			const int pw = ow < NewWidth ? ow : NewWidth, ph = oh < NewHeight ? oh : NewHeight;
			for (int r = 0; r < ph; r++)
				memcpy(pix + (size_t)r * NewWidth, oldPix + (size_t)r * ow, (size_t)pw * 4);
		}

		Term->Width = (Sint16)NewWidth;
		Term->Height = (Sint16)NewHeight;
		Term->TextWidth = (Sint16)tw;
		Term->TextHeight = (Sint16)th;
		Term->Text = Term->TextStore = text;
		Term->TextShift = 0;
		Term->AltBuf = alt;
		if (pix) {
			Term->Buffer = pix;
			Term->BufferBytes = pixels * 4;
		}
		// A region made for another height means nothing now.
		Term->ScrollTop = 0;
		Term->ScrollHeight = (Sint16)th;

		auto clamp = [&](tVT_Pos &P, size_t Rows) {
			if (P.Row >= Rows)
				P.Row = (Uint16)(Rows - 1);
			if (P.Col > tw)
				P.Col = (Uint16)tw;
		};
		clamp(Term->WritePos, mainRows);
		clamp(Term->AltWritePos, (size_t)th);
		clamp(Term->SavedWritePos, mainRows);
		if (Term->SavedWritePos.Col >= tw)
			Term->SavedWritePos.Col = (Uint16)(tw - 1);
		if (Term->ViewTopRow > mainRows - th)
			Term->ViewTopRow = mainRows - th;

		if (Term->Mode == TERM_MODE_TEXT)
			VT_int_UpdateScreen(Term, 1);
	}
	free(oldStore);
	free(oldAlt);
	if (pix)
		free(oldPix);
	return 0;
}

void VT_int_ToggleAltBuffer(tVTerm *Term, int Enabled)
{
	if (Enabled)
		Term->Flags |= VT_FLAG_ALTSCREEN;
	else
		Term->Flags &= ~VT_FLAG_ALTSCREEN;
	VT_int_UpdateScreen(Term, 1);
}

} // extern "C"
