/*
 * VT100 parser: the control characters and escape sequences of a terminal's
 * output stream. The same source runs in the kernel's virtual terminals and
 * in the graphical terminal program, so it knows nothing of either: it acts
 * through the Display_* operations below, which each terminal implements,
 * and hands runs of plain text back to its caller.
 *
 * Rules the terminal can rely on:
 * - The parser never allocates. Its whole state is one tVT100State that the
 *   terminal owns and sets up with Term_InitVT100 when it creates itself,
 *   because output is parsed inside the keyboard interrupt too (echo).
 * - Numbers in sequences saturate at VT100_MAX_PARAM, and no relative move is
 *   larger than VT100_FAR cells, so position arithmetic on Uint16 rows and
 *   columns never overflows an int.
 * - The parser never calls back into itself: an escape sequence is taken out
 *   of the state before its action runs, and replies for the terminal's
 *   input (device attributes) are queued until Term_SendVT100Replies. A
 *   Display_* operation may therefore write to this same terminal (a log
 *   line on the log terminal, echo of a reply) without harm.
 *
 * One terminal's parser runs on one thread (or interrupt) at a time; the
 * terminal serialises its writers.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

// The terminal record the Display_* operations receive (tVTerm in the kernel).
typedef struct sVTerm tTerminal;

#define VT100_CACHE_SIZE 32  // longest escape sequence kept whole
#define VT100_STRING_MAX 256 // operating-system command text kept, NUL included
#define VT100_REPLY_MAX 32   // queued reply bytes; further replies are dropped
#define VT100_MAX_PARAMS 6   // control-sequence parameters kept
#define VT100_MAX_PARAM 9999 // numbers saturate here
#define VT100_FAR 0x7FFF     // a relative move that reaches any edge

typedef enum eExcapeMode {
	MODE_NORMAL = 0,
	MODE_IGNORE = 1, // skip the next byte (the "\" of ESC "\")
	MODE_STRING = 2, // inside an operating-system command string
} eExcapeMode;

typedef enum eStringType {
	STRING_IGNORE = 0,
	STRING_TITLE = 1,
} eStringType;

typedef struct sVT100State {
	uint32_t Flags; // bit 0: bold
	int CurFG, CurBG;
	char cache[VT100_CACHE_SIZE]; // the escape sequence being assembled, from its ESC
	int cache_len;
	eExcapeMode Mode;
	eStringType StringType;
	size_t StringLen;
	char StringCache[VT100_STRING_MAX]; // NUL-terminated; longer strings are cut
	// The previous write ended in ESC inside a string: "\" next ends it.
	uint8_t StringEsc;
	// A control sequence overflowed the cache: its remaining bytes are dropped.
	uint8_t SkipCSI;
	uint8_t ReplyLen;
	char Reply[VT100_REPLY_MAX];
	// The start of a UTF-8 character that the previous text run cut.
	uint8_t U8CarryLen;
	uint8_t U8Carry[4];
} tVT100State;

#ifdef __cplusplus
extern "C" {
#endif

// 16-entry palette, 0xRRGGBB: the normal colours, then the bright ones.
extern const uint32_t caVT100Colours[16];

// ---- Display operations: the terminal implements these -----------------------
// Rows count in the active buffer, columns from 0; "rows" is its row count.

// Redraw the write row; move to (Row, Col) when 0 <= Row < rows and
// 0 <= Col < width, else warn and stay.
extern void Display_SetCursor(tTerminal *Term, int Row, int Col);
// Move by (RelRow, RelCol), |each| <= VT100_FAR; the result is clamped to
// 0..rows-1 and 0..width-1.
extern void Display_MoveCursor(tTerminal *Term, int RelRow, int RelCol);
// Save the write position; restore it, cut to rows-1 and width-1.
extern void Display_SaveCursor(tTerminal *Term);
extern void Display_RestoreCursor(tTerminal *Term);
// Dir 0: the write row; 1: from the write column to the end; -1: the
// columns before the write column. Then redraw the row. Dir is only ever
// -1, 0 or 1.
extern void Display_ClearLine(tTerminal *Term, int Dir);
// Dir 0: every row of the active buffer, the view to its top and the write
// position to (0, 0); 1: the write row and every row below; -1: every row
// above the write row. Then redraw the screen.
extern void Display_ClearLines(tTerminal *Term, int Dir);
// The colour word for new cells back to its reset value; or one half of it
// from a 0xRRGGBB value (0 <= RGB <= 0xFFFFFF).
extern void Display_ResetAttributes(tTerminal *Term);
extern void Display_SetForeground(tTerminal *Term, uint32_t RGB);
extern void Display_SetBackground(tTerminal *Term, uint32_t RGB);
// Redraw the write row.
extern void Display_Flush(tTerminal *Term);
extern void Display_ShowAltBuffer(tTerminal *Term, int Enabled);
// Put Length bytes of UTF-8 text (through Term_PutVT100Text).
extern void Display_AddText(tTerminal *Term, size_t Length, const char *UTF8Text);
// Put a line feed (which also returns the carriage).
extern void Display_Newline(tTerminal *Term, int bCarriageReturn);
// Scrolling region of Count rows from screen row Start; Count 0 means down
// to the last row. The terminal keeps its region unless the new one has at
// least two rows and lies on the screen: the parser cannot see its height.
extern void Display_SetScrollArea(tTerminal *Term, int Start, int Count);
// Redraw the write row; the alternate buffer scrolls its region down by
// CountDown rows (up when negative); the main buffer moves its view by
// CountDown rows when the view stays within the buffer.
extern void Display_ScrollDown(tTerminal *Term, int CountDown);
// A window title (NUL-terminated, valid during the call only).
extern void Display_SetTitle(tTerminal *Term, const char *Title);
// Put the NUL-terminated String into the terminal's input.
extern void Display_SendInput(tTerminal *Term, const char *String);
// The tVT100State of the terminal, as given to Display_SetTermState.
extern void *Display_GetTermState(tTerminal *Term);
extern void Display_SetTermState(tTerminal *Term, void *State);

// ---- The parser ------------------------------------------------------------------

// At terminal creation: resets State and hands it to Display_SetTermState.
extern void Term_InitVT100(tTerminal *Term, tVT100State *State);

// Examines Len bytes at Buf. Returns n > 0 when it consumed n bytes, -n when
// the next n bytes are plain text for the caller to put (through
// Term_PutVT100Text), 0 only for an empty buffer. A terminal without state
// gets its bytes back as text.
extern int Term_HandleVT100(tTerminal *Term, int Len, const char *Buf);

// After the caller's loop over Term_HandleVT100 has finished a client write:
// sends the queued replies with Display_SendInput and empties the queue.
extern void Term_SendVT100Replies(tTerminal *Term);

// Decodes plain text from Term_HandleVT100 and calls PutChar for every code
// point (U+FFFD for malformed bytes). A character cut by the end of Text is
// kept in the state and finished by the next text; a control byte or escape
// sequence in between drops it.
typedef void (*tVT100_PutCharFcn)(tTerminal *Term, uint32_t Codepoint);
extern void Term_PutVT100Text(tTerminal *Term, size_t Length, const char *Text, tVT100_PutCharFcn PutChar);

// The pieces of Term_HandleVT100, on bytes already gathered: an escape
// sequence from its ESC, a control sequence after ESC "[" and the number
// after ESC "]" (the first byte must be a digit). Each returns the bytes
// used, or 0 when more are needed.
extern int Term_HandleVT100_Short(tTerminal *Term, int Len, const char *Buf);
extern int Term_HandleVT100_Long(tTerminal *Term, int Len, const char *Buf);
extern int Term_HandleVT100_OSC(tTerminal *Term, int Len, const char *Buf);
// Index of the end of an operating-system command string in Buf (BEL, ST,
// or ESC followed by "\"), or -1.
extern int _locate_eos(int Len, const char *Buf);

#ifdef __cplusplus
}
#endif
