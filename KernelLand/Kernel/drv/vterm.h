/*
 * Virtual terminals: the records and operations shared by the terminal
 * sources (install and ioctls, text buffer, output and 2D mode, keyboard
 * input).
 *
 * Locking: each terminal has one short spinlock, Lock, for its whole state
 * (buffers, positions, colours, parser state, 2D stream, saved pixels) and
 * for the video device while it draws that terminal. Writers (client
 * threads), the keyboard interrupt (echo, scrolling, switching) and the log
 * all take it. Rules:
 * - Nothing under Lock sleeps or allocates from an interrupt: the parser
 *   state, the OSC text and a framebuffer terminal's pixel store are made
 *   when the terminal or its mode is made.
 * - Never call PTY_SendInput holding Lock: the echo comes straight back into
 *   VT_PTYOutput, which takes it. Parser replies are sent after the lock is
 *   dropped.
 * - VT_SetTerminal takes the locks it needs itself; call it holding none.
 * - Output that arrives for a terminal whose lock this processor already
 *   holds (a log line written while that terminal was drawing) is dropped.
 * The names below that start VT_int_ expect the caller to hold Term->Lock,
 * unless their comment says otherwise.
 *
 * Current and shown: gpVT_CurTerm is the terminal keys go to, changed at
 * once by a switch; gpVT_ShownTerm is the one whose picture the device
 * holds, the only one that draws (VT_IsCurrent). A switch from the
 * keyboard interrupt leaves the device work (buffer format, pointer image,
 * restoring pixels, the redraw) to the timer callback thread, since the
 * display driver may use its heap for it; until then the old terminal
 * stays shown. While that work runs with no terminal lock held, no
 * terminal is shown, so nothing draws under a changing format.
 */
#pragma once

#include <kovra.h>
#include <api_drv_terminal.h>
#include <api_drv_video.h>
#include <fs_devfs.h>
#include <vt100.h>

#include <pty.h>

KOVRA_EXTERN_C_BEGIN

#define VT_FLAG_NOCURSOR 0x1  // text cursor hidden
#define VT_FLAG_ALTSCREEN 0x2 // the alternate buffer is shown

#define NUM_VTS 8
#define VT_CMD2D_CACHE 32

typedef struct sVT_Pos {
	Uint16 Row;
	Uint16 Col;
} tVT_Pos;

// Reassembly of the 2D command stream of a TERM_MODE_2DACCEL terminal.
typedef struct sVT_Cmd2D {
	int Current;        // command in progress, 0 = none
	size_t CurrentSize; // its total size in bytes, header included
	size_t Offset;      // bytes of it already handled
	int CachePos;
	char Cache[VT_CMD2D_CACHE]; // the start of a command gathered from short writes
	size_t PreEat;              // bytes still to skip
	struct {
		struct {
			size_t Offset; // byte offset in the pixels for the next send-data bytes
		} Push;
	} CmdInfo;
} tVT_Cmd2D;

typedef struct sVTerm {
	int Mode;  // eTplTerminal_Modes
	int Flags; // VT_FLAG_*
	void *VT100Info;

	Sint16 Width, Height;         // pixels
	Sint16 TextWidth, TextHeight; // cells

	Uint32 CurColour; // colour word of new cells (tVT_Char.Colour layout)

	size_t ViewTopRow; // first main-buffer row shown
	tVT_Pos WritePos;  // main buffer
	tVT_Char *Text;    // TextWidth x TextHeight*(giVT_Scrollback+1)

	tVT_Pos AltWritePos;
	tVT_Char *AltBuf; // TextWidth x TextHeight

	Sint16 ScrollTop, ScrollHeight; // scrolling region, screen rows

	tVT_Pos SavedWritePos;

	char EscapeCodeCache[16];
	size_t EscapeCodeLen;

	int VideoCursorX, VideoCursorY; // pointer in the non-text modes
	Uint32 RawScancode;             // key symbol of the last key event

	Uint32 *Buffer; // pixels of a framebuffer terminal, Width x Height
	tVideo_IOCtl_Bitmap *VideoCursor;

	tVT_Cmd2D Cmd2D;

	tPTY *PTY;

	// ---- after the recorded fields: this kernel's own -------------------------
	tShortSpinlock Lock;
	int ID;                 // 0..7
	size_t BufferBytes;     // bytes allocated at Buffer
	tVT100State VT100State; // VT100Info points here
	// Room for the largest pointer image, made with the 2D mode;
	// VideoCursor points here once an image is set.
	tVideo_IOCtl_Bitmap *CursorStore;
	// Parser replies taken under Lock, sent to the PTY after it is dropped.
	Uint8 PendingReplyLen;
	char PendingReply[VT100_REPLY_MAX];
	// Set by a newline, which draws the row it leaves: the write row it
	// moves to holds nothing new, so a write ending there skips its redraw.
	bool bRowDrawn;
	// Text lies TextShift rows into TextStore, which holds TextHeight rows
	// more than the main buffer: a full buffer scrolls by moving Text along
	// and copies its rows back to the start once a screen's worth of lines.
	tVT_Char *TextStore;
	size_t TextShift;
	// Counts changes of the pointer image, so that a switch that sent the
	// image with Lock dropped can tell it went stale meanwhile.
	Uint32 CursorSerial;
} tVTerm;

// ---- Module state ---------------------------------------------------------------
extern tVTerm gVT_Terminals[NUM_VTS];
extern tVTerm *gpVT_CurTerm;
extern int giVT_CurrentTerminal;
extern tVTerm *gpVT_ShownTerm; // NULL while a switch changes the device's format
extern char *gsVT_OutputDevice;
extern char *gsVT_InputDevice;
extern int giVT_OutputDevHandle; // -2 before the first open, -1 after a failed one
extern int giVT_InputDevHandle;
extern int giVT_RealWidth, giVT_RealHeight;
extern int giVT_Scrollback;
// giVT_CharWidth, giVT_CharHeight: vterm_font.h
extern tDevFS_Driver gVT_DrvInfo;
extern tVFS_NodeType gVT_RootNodeType;

// ---- Install, switching, PTY callbacks -------------------------------------------
extern int VT_Install(char **Arguments);
// Call holding no terminal lock (keyboard interrupt, output set-up, panic).
// In thread context (and in a panic) the terminal is on the screen when it
// returns; from an interrupt it is current at once and shown shortly after.
extern void VT_SetTerminal(int ID);
// The PTY callbacks (Handle is the tVTerm); they take Term->Lock themselves.
extern void VT_PTYOutput(void *Handle, size_t Length, const void *Data);
extern int VT_PTYResize(void *Handle, const struct ptydims *Dims);
extern int VT_PTYModeset(void *Handle, const struct ptymode *Mode);
extern void VT_SetResolution(int Width, int Height);
extern size_t VT_int_PutFBData(tVTerm *Term, size_t Offset, size_t Length, const void *Buffer);
extern int VT_Root_IOCtl(tVFS_Node *Node, int ID, void *Data);

// ---- Text buffer -------------------------------------------------------------------
extern void VT_int_PutString(tVTerm *Term, const char *Buffer, size_t Count);
extern int VT_int_PutRawString(tVTerm *Term, const char *String, size_t Bytes);
extern void VT_int_PutChar(tVTerm *Term, Uint32 Ch);
extern void VT_int_ScrollText(tVTerm *Term, int Count);
extern void VT_int_ClearLine(tVTerm *Term, int Row);
extern void VT_int_ClearInLine(tVTerm *Term, int Row, int FirstCol, int LastCol);
// New size in pixels, cut to the screen; positions are clamped into the new
// buffers and the scrolling region reset. 0, or -1 (nothing changed) for a
// size under one cell or when memory runs out. Takes Term->Lock itself
// (it allocates): call it holding no terminal lock, in thread context.
extern int VT_int_Resize(tVTerm *Term, int NewWidth, int NewHeight);
extern void VT_int_ToggleAltBuffer(tVTerm *Term, int Enabled);
extern tVT_Pos *VT_int_GetWritePosPtr(tVTerm *Term);
extern size_t VT_int_GetBufferRows(tVTerm *Term);

// ---- Output and 2D mode ------------------------------------------------------------
extern void VT_InitOutput(void);
extern void VT_SetMode(int Mode);
extern void VT_int_UpdateScreen(tVTerm *Term, int UpdateAll);
extern void VT_int_UpdateCursor(tVTerm *Term, int bShow);
// The write row alone, cursor untouched: for moves inside a write, which
// places the cursor once at its end.
extern void VT_int_DrawWriteRow(tVTerm *Term);
extern void VT_int_ScrollFramebuffer(tVTerm *Term, int Count);
extern void VT_int_Handle2DCmd(tVTerm *Term, size_t Length, const void *Data);
extern void VT_int_SetCursorPos(tVTerm *Term, int X, int Y);
extern int VT_int_SetCursorBitmap(tVTerm *Term, int W, int H);
extern size_t VT_int_FillCursorBitmap(tVTerm *Term, size_t DataOfs, size_t Length, const void *Data);

// ---- Keyboard input ------------------------------------------------------------------
extern void VT_InitInput(void);
extern void VT_KBCallBack(Uint32 Value);

KOVRA_EXTERN_C_END

#ifdef __cplusplus
// Whether Term is the one on the screen, the one terminal that may draw.
inline bool VT_IsCurrent(const tVTerm *Term) { return Term == gpVT_ShownTerm; }
#endif
