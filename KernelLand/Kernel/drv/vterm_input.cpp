/*
 * Virtual terminals: keyboard input.
 *
 * The keyboard layer calls VT_KBCallBack for every key event, inside the
 * keyboard interrupt (PS/2) or the USB input thread. The callback handles
 * the console chords (Ctrl+Alt+F1..F8 switch terminals, Ctrl+Alt+PgUp/PgDn
 * scroll the history), and turns the rest into bytes for the current
 * terminal's PTY: characters as UTF-8, Ctrl+letter as control bytes and the
 * editing and cursor keys as VT100 input sequences. A terminal outside text
 * mode gets every event as its 4 raw bytes instead.
 *
 * Interrupt context: nothing here sleeps or allocates. The modifier bits
 * are plain globals (a lost update only misreads one chord). Scrolling
 * takes the terminal's Lock; switching and PTY_SendInput are called with no
 * terminal lock held, as vterm.h requires. A switch from here makes the
 * terminal current at once and leaves its drawing to a thread (vterm.cpp).
 */
#include "vterm.h"

#include <api_drv_keyboard.h>
#include <pty.h>

extern "C" {
int gbVT_CtrlDown;
int gbVT_AltDown;
int gbVT_SysrqDown;
}

namespace
{

struct KeySeq {
	Uint32 Sym;
	const char *Bytes;
};

// Keys without a character; the keypad's twins send the same bytes.
constexpr KeySeq caSpecialKeys[] = {
    {KEYSYM_INSERT, "\033[2~"},    {KEYSYM_KP0, "\033[2~"},      {KEYSYM_HOME, "\033OH"},
    {KEYSYM_KP7, "\033OH"},        {KEYSYM_PGUP, "\033[5~"},     {KEYSYM_KP9, "\033[5~"},
    {KEYSYM_DELETE, "\033[3~"},    {KEYSYM_KPPERIOD, "\033[3~"}, {KEYSYM_END, "\033OF"},
    {KEYSYM_KP1, "\033OF"},        {KEYSYM_PGDN, "\033[6~"},     {KEYSYM_KP3, "\033[6~"},
    {KEYSYM_RIGHTARROW, "\033[C"}, {KEYSYM_KP6, "\033[C"},       {KEYSYM_LEFTARROW, "\033[D"},
    {KEYSYM_KP4, "\033[D"},        {KEYSYM_DOWNARROW, "\033[B"}, {KEYSYM_KP2, "\033[B"},
    {KEYSYM_UPARROW, "\033[A"},    {KEYSYM_KP8, "\033[A"},
};

void Send(tVTerm *Term, const char *Bytes, size_t Count)
{
	// Keys can come before the terminals have their PTYs.
	if (Term->PTY)
		PTY_SendInput(Term->PTY, Bytes, Count);
}

// Bit 0 for the left key, bit 1 for the right one; 0 for other keys.
int CtrlBit(Uint32 Sym)
{
	return Sym == KEYSYM_LEFTCTRL ? 1 : Sym == KEYSYM_RIGHTCTRL ? 2 : 0;
}
int AltBit(Uint32 Sym)
{
	return Sym == KEYSYM_LEFTALT ? 1 : Sym == KEYSYM_RIGHTALT ? 2 : 0;
}

// Half a screen through the history, never past either end.
void ScrollView(tVTerm *Term, bool Up)
{
	ShortLockGuard guard(&Term->Lock);
	if (Term->Flags & VT_FLAG_ALTSCREEN)
		return;
	const size_t step = Term->TextHeight > 0 ? (size_t)(Term->TextHeight / 2) : 0;
	const size_t last = Term->TextHeight > 0 ? (size_t)Term->TextHeight * (size_t)giVT_Scrollback : 0;
	size_t top = Term->ViewTopRow;
	if (Up)
		top = top > step ? top - step : 0;
	else
		top = top + step > last ? last : top + step;
	Term->ViewTopRow = top;
	VT_int_UpdateScreen(Term, 1);
}

// The console chords, with Ctrl and Alt both down; true when the event is used up.
bool ConsoleChord(tVTerm *Term, Uint32 Sym)
{
	if (Sym >= KEYSYM_F1 && Sym <= KEYSYM_F8) {
		VT_SetTerminal((int)(Sym - KEYSYM_F1));
		return true;
	}
	if ((Sym >= KEYSYM_F9 && Sym <= KEYSYM_F12) || Sym == KEYSYM_DELETE)
		return true;
	if ((Sym == KEYSYM_PGUP || Sym == KEYSYM_PGDN) && Term->Mode == TERM_MODE_TEXT) {
		ScrollView(Term, Sym == KEYSYM_PGUP);
		return true;
	}
	return false;
}

// Ctrl with a letter or one of 2..8: the control byte, else -1.
int ControlByte(Uint32 Sym)
{
	if (Sym >= KEYSYM_a && Sym <= KEYSYM_z)
		return (int)(Sym - KEYSYM_a) + 1;
	if (Sym == KEYSYM_2)
		return 0;
	if (Sym >= KEYSYM_3 && Sym <= KEYSYM_7)
		return (int)(Sym - KEYSYM_3) + 27;
	if (Sym == KEYSYM_8)
		return 127;
	return -1;
}

} // namespace

extern "C" void VT_InitInput(void)
{
	giVT_InputDevHandle = VFS_Open(gsVT_InputDevice, VFS_OPEN_READ);
	if (giVT_InputDevHandle < 0) {
		giVT_InputDevHandle = -1;
		Log_Warning("VTerm", "Can't open the input device '%s'", gsVT_InputDevice);
		return;
	}
	VFS_IOCtl(giVT_InputDevHandle, KB_IOCTL_SETCALLBACK, (void *)VT_KBCallBack);
}

extern "C" void VT_KBCallBack(Uint32 Value)
{
	tVTerm *term = gpVT_CurTerm;
	if (!term)
		return;
	const Uint32 kind = Value & KEY_EVENT_KIND_MASK;

	switch (kind) {
	case KEY_EVENT_KEYSYM:
		term->RawScancode = Value & KEY_EVENT_VALUE_MASK;
		break;
	case KEY_EVENT_RELEASE:
		gbVT_CtrlDown &= ~CtrlBit(term->RawScancode);
		gbVT_AltDown &= ~AltBit(term->RawScancode);
		break;
	case KEY_EVENT_PRESS:
		gbVT_CtrlDown |= CtrlBit(term->RawScancode);
		gbVT_AltDown |= AltBit(term->RawScancode);
		if (gbVT_CtrlDown && gbVT_AltDown && ConsoleChord(term, term->RawScancode))
			return;
		break;
	default: // held
		break;
	}

	if (term->Mode != TERM_MODE_TEXT) {
		const char raw[4] = {(char)(Value & 0xFF), (char)((Value >> 8) & 0xFF),
		                     (char)((Value >> 16) & 0xFF), (char)(Value >> 24)};
		Send(term, raw, sizeof(raw));
		return;
	}
	if (kind == KEY_EVENT_KEYSYM || kind == KEY_EVENT_RELEASE)
		return;

	const Uint32 ch = Value & KEY_EVENT_VALUE_MASK;
	const Uint32 sym = term->RawScancode;
	if (ch) {
		if (gbVT_CtrlDown) {
			const int ctl = ControlByte(sym);
			if (ctl >= 0) {
				const char b = (char)ctl;
				Send(term, &b, 1);
				return;
			}
		}
		char utf8[4];
		const int len = WriteUTF8(utf8, ch);
		if (len <= 0) {
			Warning("Codepoint (%x) is unrepresentable in UTF-8", ch);
			return;
		}
		Send(term, utf8, (size_t)len);
		return;
	}

	for (const KeySeq &k : caSpecialKeys) {
		if (k.Sym == sym) {
			Send(term, k.Bytes, strlen(k.Bytes));
			return;
		}
	}
}
