/*
 * VT100 parser (see vt100.h for what the terminal provides and may expect).
 *
 * The top level takes one step per call: a byte it handles itself, a run of
 * plain text handed back, a piece of an operating-system command string, or
 * bytes appended to the escape-sequence cache. The cache is parsed from its
 * ESC on every step; a sequence still incomplete stays cached across client
 * writes. Whatever the bytes, every buffer is bounded: the cache at 32
 * bytes (a longer sequence is dropped, the bytes after it are not), a string
 * at VT100_STRING_MAX, the reply queue at VT100_REPLY_MAX, numbers at
 * VT100_MAX_PARAM.
 *
 * Order matters where an action could reach this terminal again (a warning
 * printed on the log terminal, an echoed reply): the finished sequence is
 * copied out and the cache emptied before the action runs, a string's mode
 * is left before its title is handed on, and replies wait for the caller.
 */
#include "vt100.h"

#include <kovra.h>

extern "C" const uint32_t caVT100Colours[16] = {
	0x000000, 0x770000, 0x007700, 0x777700, 0x000077, 0x770077, 0x007777, 0xAAAAAA,
	0xCCCCCC, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
};

namespace {

constexpr char ESC = 0x1B;
constexpr char BEL = 0x07;
constexpr char ST = (char)0x9C;
constexpr uint32_t FLAG_BOLD = 0x1;
constexpr int DEFAULT_FG = 7;
constexpr int DEFAULT_BG = 0;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes the top level acts on; every other byte belongs to a text run.
inline bool IsControl(char c) { return c == 8 || c == 9 || c == 10 || c == 13 || c == ESC; }
inline int Min(int a, int b) { return a < b ? a : b; }
inline int Max(int a, int b) { return a > b ? a : b; }
inline int AddDigit(int Value, char c)
{
	const int v = Value * 10 + (c - '0');
	return v > VT100_MAX_PARAM ? VT100_MAX_PARAM : v;
}

tVT100State *StateOf(tTerminal *Term) { return static_cast<tVT100State *>(Display_GetTermState(Term)); }

// Parameters of one control sequence: the count given, the first six values
// (missing ones read as 0).
class Params {
      public:
	void Add(int Value)
	{
		if (m_Count < VT100_MAX_PARAMS)
			m_Val[m_Count] = Value;
		if (m_Count < VT100_CACHE_SIZE)
			m_Count++;
	}
	int Count() const { return m_Count; }
	int Kept() const { return Min(m_Count, VT100_MAX_PARAMS); }
	int operator[](int i) const { return i >= 0 && i < Kept() ? m_Val[i] : 0; }

      private:
	int m_Count = 0;
	int m_Val[VT100_MAX_PARAMS] = {};
};

void ResetRendition(tTerminal *Term, tVT100State *St)
{
	St->Flags = 0;
	St->CurFG = DEFAULT_FG;
	St->CurBG = DEFAULT_BG;
	Display_ResetAttributes(Term);
}

// Bold lifts the normal colours 0-7 into the bright half; 8-15 are bright.
void ApplyForeground(tTerminal *Term, const tVT100State *St)
{
	const int fg = St->CurFG & 15;
	const bool bright = (St->Flags & FLAG_BOLD) || fg >= 8;
	Display_SetForeground(Term, caVT100Colours[bright ? (fg & 7) + 8 : fg]);
}

void ApplyBackground(tTerminal *Term, const tVT100State *St)
{
	Display_SetBackground(Term, caVT100Colours[St->CurBG & 15]);
}

void QueueReply(tVT100State *St, const char *Reply)
{
	size_t len = 0;
	while (Reply[len])
		len++;
	// Whole replies only: a flood of requests must not grow anything.
	if (St->ReplyLen + len > VT100_REPLY_MAX)
		return;
	memcpy(St->Reply + St->ReplyLen, Reply, len);
	St->ReplyLen = (uint8_t)(St->ReplyLen + len);
}

void BeginString(tVT100State *St, eStringType Type)
{
	St->Mode = MODE_STRING;
	St->StringType = Type;
	St->StringLen = 0;
	St->StringCache[0] = '\0';
	St->StringEsc = 0;
}

void AppendString(tVT100State *St, const char *Bytes, size_t Count)
{
	const size_t room = VT100_STRING_MAX - 1 - St->StringLen;
	const size_t n = Count < room ? Count : room;
	memcpy(St->StringCache + St->StringLen, Bytes, n);
	St->StringLen += n;
	St->StringCache[St->StringLen] = '\0';
}

// The string is over: leave string mode first, then hand a title on.
void EndString(tTerminal *Term, tVT100State *St, eExcapeMode Next)
{
	St->Mode = Next;
	if (St->StringType == STRING_TITLE)
		Display_SetTitle(Term, St->StringCache);
	St->StringLen = 0;
	St->StringCache[0] = '\0';
}

int HandleString(tTerminal *Term, tVT100State *St, int Len, const char *Buf)
{
	if (St->StringEsc) {
		St->StringEsc = 0;
		if (Buf[0] == '\\') {
			EndString(Term, St, MODE_NORMAL);
			return 1;
		}
		AppendString(St, &ESC, 1);
	}
	const int pos = _locate_eos(Len, Buf);
	if (pos == 0) {
		EndString(Term, St, Buf[0] == ESC ? MODE_IGNORE : MODE_NORMAL);
		return 1;
	}
	int n = pos < 0 ? Len : pos;
	// An ESC that ends the write may be the start of ESC "\".
	const bool trailingEsc = pos < 0 && Buf[Len - 1] == ESC;
	if (trailingEsc)
		n--;
	if (n > 0) {
		// Logged from the (terminated) copy: the client's bytes are not.
		const size_t at = St->StringLen;
		AppendString(St, Buf, (size_t)n);
		Debug("VT100 pos=%i", pos);
		Debug("VT100 Buf[+%zi] = '%.*s'", at, (int)(St->StringLen - at), St->StringCache + at);
	}
	if (trailingEsc) {
		St->StringEsc = 1;
		n++;
	}
	return n;
}

void SelectRendition(tTerminal *Term, tVT100State *St, const Params &P)
{
	if (P.Count() == 0) {
		ResetRendition(Term, St);
		return;
	}
	if (P[0] == 38 || P[0] == 48) {
		const bool fg = P[0] == 38;
		switch (P[1]) {
		case 2: {
			const uint32_t rgb = ((uint32_t)(P[2] & 0xFF) << 16) | ((uint32_t)(P[3] & 0xFF) << 8) |
					     (uint32_t)(P[4] & 0xFF);
			if (fg)
				Display_SetForeground(Term, rgb);
			else
				Display_SetBackground(Term, rgb);
			break;
		}
		case 5:
			if (fg)
				Debug("VT100 TODO: Support xterm palette FG %i", P[2]);
			else
				Debug("VT100 TODO: Support xterm palette BG %i", P[2]);
			break;
		default:
			if (fg)
				Debug("VT100 VT100 Unknown mode set \033[38;%im", P[1]);
			else
				Debug("VT100 VT100 Unknown mode set \033[48;%im", P[1]);
			break;
		}
		return;
	}
	for (int i = 0; i < P.Kept(); i++) {
		const int v = P[i];
		if (v >= 30 && v <= 37) {
			St->CurFG = v - 30;
			ApplyForeground(Term, St);
		}
		else if (v >= 40 && v <= 47) {
			St->CurBG = v - 40;
			ApplyBackground(Term, St);
		}
		else if (v >= 90 && v <= 97) {
			St->CurFG = v - 82;
			ApplyForeground(Term, St);
		}
		else if (v >= 100 && v <= 107) {
			St->CurBG = v - 92;
			ApplyBackground(Term, St);
		}
		else {
			switch (v) {
			case 0:
				ResetRendition(Term, St);
				break;
			case 1:
				St->Flags |= FLAG_BOLD;
				ApplyForeground(Term, St);
				break;
			case 2:
				Debug("VT100 TODO: \\e[2m - Reverse");
				break;
			case 4:
				Debug("VT100 TODO: \\e[4m - Underscore");
				break;
			case 7:
				Debug("VT100 TODO: \\e[7m - Reverse");
				break;
			case 24:
			case 27:
				break;
			case 39:
				St->CurFG = DEFAULT_FG;
				ApplyForeground(Term, St);
				break;
			case 49:
				St->CurBG = DEFAULT_BG;
				ApplyBackground(Term, St);
				break;
			default:
				Debug("VT100 Unknown mode set \\e[%im", v);
				break;
			}
		}
	}
}

void PrivateMode(tTerminal *Term, char Final, const Params &P)
{
	if (Final != 'h' && Final != 'l') {
		Debug("VT100 Unknown VT100 extended escape char 0x%x", (unsigned)(uint8_t)Final);
		return;
	}
	switch (P[0]) {
	case 1:
		Debug("VT100 TODO: \\e[?1%c Application cursor keys", Final);
		break;
	case 3:
		Debug("VT100 TODO: \\e[?3%c 132 Column mode", Final);
		break;
	case 4:
		Debug("VT100 TODO: \\e[?4%c Smooth (Slow) Scroll", Final);
		break;
	case 5:
		Debug("VT100 TODO: \\e[?5%c Reverse Video", Final);
		break;
	case 6:
		Debug("VT100 TODO: \\e[?6%c Origin Mode", Final);
		break;
	case 12:
	case 25:
		break;
	case 1047:
		Display_ShowAltBuffer(Term, Final == 'h');
		break;
	case 1048:
		Debug("VT100 TODO: \\e[?1048%c Save/Restore cursor", Final);
		break;
	case 1049:
		Debug("VT100 TODO: \\e[?1049%c Save/Restore cursor", Final);
		Display_ShowAltBuffer(Term, Final == 'h');
		break;
	default:
		Debug("VT100 TODO: \\e[?%i%c Unknow DEC private mode", P[0], Final);
		break;
	}
}

void ScrollingRegion(tTerminal *Term, const Params &P)
{
	const int top = P[0] ? P[0] : 1;
	const int bottom = P[1];
	// A missing bottom is the screen's last row, which only the terminal knows.
	if (bottom == 0)
		Display_SetScrollArea(Term, top - 1, 0);
	else if (top < bottom)
		Display_SetScrollArea(Term, top - 1, bottom - top + 1);
}

void Sequence(tTerminal *Term, tVT100State *St, char Final, const Params &P)
{
	const int n = P.Count();
	const int p0 = P[0], p1 = P[1];
	switch (Final) {
	case 'A':
		Display_MoveCursor(Term, -Max(p0, 1), 0);
		break;
	case 'B':
		Display_MoveCursor(Term, Max(p0, 1), 0);
		break;
	case 'C':
		Display_MoveCursor(Term, 0, Max(p0, 1));
		break;
	case 'D':
		Display_MoveCursor(Term, 0, -Max(p0, 1));
		break;
	case 'H':
		if (n == 0)
			Display_SetCursor(Term, 0, 0);
		else if (n == 1)
			Display_SetCursor(Term, p0 - 1, 0);
		else if (n == 2)
			Display_SetCursor(Term, p0 - 1, p1 - 1);
		break;
	case 'f':
		if (n == 2)
			Display_SetCursor(Term, p0 - 1, p1 - 1);
		else
			Display_SetCursor(Term, 0, 0);
		break;
	case 'J':
		if (p0 == 0)
			Display_ClearLines(Term, 1);
		else if (p0 == 1)
			Display_ClearLines(Term, -1);
		else if (p0 == 2)
			Display_ClearLines(Term, 0);
		else
			Debug("VT100 Unknown VT100 %i J", p0);
		break;
	case 'K':
		if (p0 == 0)
			Display_ClearLine(Term, 1);
		else if (p0 == 1)
			Display_ClearLine(Term, -1);
		else if (p0 == 2)
			Display_ClearLine(Term, 0);
		else
			Debug("VT100 Unknown VT100 %i K", p0);
		break;
	case 'S':
		Display_ScrollDown(Term, -(n == 0 ? 1 : p0));
		break;
	case 'T':
		Display_ScrollDown(Term, n == 0 ? 1 : p0);
		break;
	case 'c':
		if (p0 == 0)
			QueueReply(St, "\033[?1;2c");
		else
			Debug("VT100 TODO: Request device attributes \\e[%ic", p0);
		break;
	case 'h':
	case 'l':
		for (int i = 0; i < P.Kept(); i++)
			Debug("VT100 Unknown VT100 mode \033[%i%c", P[i], Final);
		break;
	case 'm':
		SelectRendition(Term, St, P);
		break;
	case 'n':
		break;
	case 'r':
		ScrollingRegion(Term, P);
		break;
	case 's':
		Display_SaveCursor(Term);
		break;
	case 'u':
		Display_RestoreCursor(Term);
		break;
	default:
		Debug("VT100 Unknown VT100 long escape char 0x%x '%c'", (unsigned)(uint8_t)Final, Final);
		break;
	}
}

int HandleLong(tTerminal *Term, tVT100State *St, int Len, const char *Buf)
{
	if (Len < 1)
		return 0;
	int i = 0;
	const bool isPrivate = Buf[0] == '?';
	if (isPrivate)
		i++;
	Params params;
	bool any = false;
	int cur = 0;
	for (; i < Len; i++) {
		const char c = Buf[i];
		if (IsDigit(c))
			cur = AddDigit(cur, c);
		else if (c == ';') {
			params.Add(cur);
			cur = 0;
		}
		else
			break;
		any = true;
	}
	if (i >= Len)
		return 0;
	if (any)
		params.Add(cur);
	const char final = Buf[i++];
	if (!IsAlpha(final)) {
		Debug("VT100 Unexpected char 0x%x in VT100 escape code '\\e[%.*s'", (unsigned)(uint8_t)final, Len,
		      Buf);
		return i;
	}
	if (isPrivate)
		PrivateMode(Term, final, params);
	else
		Sequence(Term, St, final, params);
	return i;
}

int HandleOSC(tVT100State *St, int Len, const char *Buf)
{
	if (Len < 2)
		return 0;
	int i = 0, num = 0;
	while (i < Len && IsDigit(Buf[i]))
		num = AddDigit(num, Buf[i++]);
	if (i >= Len)
		return 0;
	if (Buf[i] != ';') {
		// The byte is not consumed: it is the string's first.
		BeginString(St, STRING_IGNORE);
		return i;
	}
	eStringType type = STRING_IGNORE;
	if (num <= 2)
		type = STRING_TITLE;
	else if (num == 3)
		Debug("VT100 TODO: \\e]3; Support X properties");
	else if (num <= 5)
		Debug("VT100 TODO: \\e]%i;c; Support X properties", num);
	else
		Debug("VT100 Unknown VT100 OSC \\e]%i;", num);
	BeginString(St, type);
	return i + 1;
}

int HandleShort(tTerminal *Term, tVT100State *St, int Len, const char *Buf)
{
	if (Len < 2)
		return 0;
	switch (Buf[1]) {
	case '#':
		if (Len < 3)
			return 0;
		if (Buf[2] == '8')
			Debug("VT100 TODO \\e#%c DECALN - Fill screen with 'E'", Buf[2]);
		else
			Debug("VT100 Unknown \\e#%c", Buf[2]);
		return 3;
	case '(':
	case ')':
	case '*':
	case '+':
		// Character sets are not switched.
		return Len < 3 ? 0 : 3;
	case '7':
		Display_SaveCursor(Term);
		return 2;
	case '8':
		Display_RestoreCursor(Term);
		return 2;
	case '=':
		Debug("VT100 TODO: \\e= Application Keypad");
		return 2;
	case '>':
		Debug("VT100 TODO: \\e= Normal Keypad");
		return 2;
	case 'D':
		Display_MoveCursor(Term, 1, 0);
		return 2;
	case 'E':
		Display_MoveCursor(Term, 1, -VT100_FAR);
		return 2;
	case 'M':
		Display_MoveCursor(Term, -1, 0);
		return 2;
	case '[': {
		const int r = HandleLong(Term, St, Len - 2, Buf + 2);
		return r ? r + 2 : 0;
	}
	case ']': {
		if (Len < 3)
			return 0;
		// No number: the string starts at once (and nothing stays cached).
		if (!IsDigit(Buf[2])) {
			BeginString(St, STRING_IGNORE);
			return 2;
		}
		const int r = HandleOSC(St, Len - 2, Buf + 2);
		return r ? r + 2 : 0;
	}
	default:
		Debug("VT100 Unknown VT100 \\e%c", Buf[1]);
		return 2;
	}
}

// Appends to the cache and runs the sequence once it is complete.
int HandleEscape(tTerminal *Term, tVT100State *St, int Len, const char *Buf)
{
	const int old = St->cache_len;
	const int n = Min(VT100_CACHE_SIZE - old, Len);
	memcpy(St->cache + old, Buf, (size_t)n);
	const int seqLen = old + n;
	if (seqLen == 1) {
		St->cache_len = 1;
		return 1;
	}
	char seq[VT100_CACHE_SIZE + 1]; // terminated for the log lines that print it
	memcpy(seq, St->cache, (size_t)seqLen);
	seq[seqLen] = '\0';
	St->cache_len = 0;

	const int r = HandleShort(Term, St, seqLen, seq);
	if (r == 0) {
		if (seqLen == VT100_CACHE_SIZE) {
			// Too long to keep: drop this sequence, and only this one.
			Debug("VT100 Term_HandleVT100: Hit max? (Len=%i) Flushing cache", Len);
			// Only ESC [ and ESC ] (with a long number) grow this far.
			if (seq[1] == '[')
				St->SkipCSI = 1;
			else
				BeginString(St, STRING_IGNORE);
			return n;
		}
		memcpy(St->cache, seq, (size_t)seqLen);
		St->cache_len = seqLen;
		Debug("VT100 Term_HandleVT100: Caching %i bytes '%*C'", seqLen, seqLen, seq);
		return n;
	}
	if (r == old && St->Mode == MODE_STRING) {
		// ESC ] and its number ended where this write begins: the byte that
		// decided it is the string's first, so the string mode takes it.
		return Term_HandleVT100(Term, Len, Buf);
	}
	if (r <= old) {
		// Nothing else completes within bytes already found incomplete.
		Debug("VT100 Term_HandleVT100: ret(%i) <= old_inc_len(%i), inc_len=%i, '%*C'", r, old, seqLen,
		      seqLen, seq);
		return n;
	}
	return r - old;
}

} // namespace

extern "C" void Term_InitVT100(tTerminal *Term, tVT100State *State)
{
	memset(State, 0, sizeof(*State));
	State->CurFG = DEFAULT_FG;
	State->CurBG = DEFAULT_BG;
	Display_SetTermState(Term, State);
}

extern "C" int Term_HandleVT100(tTerminal *Term, int Len, const char *Buf)
{
	if (Len <= 0 || !Buf)
		return 0;
	tVT100State *st = StateOf(Term);
	if (!st)
		return -Len;

	if (st->Mode == MODE_NORMAL && st->cache_len == 0 && !st->SkipCSI && !IsControl(Buf[0])) {
		int n = 1;
		while (n < Len && !IsControl(Buf[n]))
			n++;
		return -n;
	}
	// Anything but text ends a character that a text run left open.
	st->U8CarryLen = 0;

	if (st->Mode == MODE_IGNORE) {
		st->Mode = MODE_NORMAL;
		Debug("VT100 Ignore 1 '%c'", Buf[0]);
		return 1;
	}
	if (st->Mode == MODE_STRING)
		return HandleString(Term, st, Len, Buf);
	if (st->SkipCSI) {
		// As a control sequence ends: at the first byte that is no digit or ";".
		int i = 0;
		while (i < Len && (IsDigit(Buf[i]) || Buf[i] == ';'))
			i++;
		if (i < Len) {
			st->SkipCSI = 0;
			i++;
		}
		return i;
	}
	if (st->cache_len == 0) {
		switch (Buf[0]) {
		case 8:
			Display_MoveCursor(Term, 0, -1);
			return 1;
		case 9:
			Debug("VT100 TODO: VT100 Support \\t tab");
			Display_AddText(Term, 1, "\t");
			return 1;
		case 10:
			Display_Newline(Term, 1);
			return 1;
		case 13:
			// The return also ends a pending wrap, so CR LF moves down one
			// row whether or not a write boundary falls between the two.
			Display_MoveCursor(Term, 0, -VT100_FAR);
			if (Len >= 2 && Buf[1] == 10) {
				Display_Newline(Term, 1);
				return 2;
			}
			return 1;
		default:
			break; // ESC
		}
	}
	return HandleEscape(Term, st, Len, Buf);
}

extern "C" void Term_SendVT100Replies(tTerminal *Term)
{
	tVT100State *st = StateOf(Term);
	if (!st || st->ReplyLen == 0)
		return;
	// Emptied first: sending may echo into this terminal's output.
	char reply[VT100_REPLY_MAX + 1];
	memcpy(reply, st->Reply, st->ReplyLen);
	reply[st->ReplyLen] = '\0';
	st->ReplyLen = 0;
	Display_SendInput(Term, reply);
}

namespace {

// Bytes in the character a lead byte starts (1 for bytes that start none).
inline size_t SequenceLength(uint8_t Lead)
{
	if (Lead >= 0xC0 && Lead < 0xE0)
		return 2;
	if (Lead >= 0xE0 && Lead < 0xF0)
		return 3;
	if (Lead >= 0xF0 && Lead < 0xF8)
		return 4;
	return 1;
}

inline bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

} // namespace

extern "C" void Term_PutVT100Text(tTerminal *Term, size_t Length, const char *Text, tVT100_PutCharFcn PutChar)
{
	tVT100State *st = StateOf(Term);
	const uint8_t *text = reinterpret_cast<const uint8_t *>(Text);
	size_t i = 0;
	uint32_t cp;

	if (st && st->U8CarryLen) {
		const size_t need = SequenceLength(st->U8Carry[0]);
		while (st->U8CarryLen < need && i < Length && IsContinuation(text[i]))
			st->U8Carry[st->U8CarryLen++] = text[i++];
		if (st->U8CarryLen < need && i == Length)
			return; // still cut
		if (st->U8CarryLen < need)
			cp = 0xFFFD; // broken by a byte that starts something else
		else
			ReadUTF8N(reinterpret_cast<const char *>(st->U8Carry), need, &cp);
		st->U8CarryLen = 0;
		PutChar(Term, cp);
	}
	while (i < Length) {
		const size_t left = Length - i;
		const size_t need = SequenceLength(text[i]);
		size_t have = 1;
		while (have < need && have < left && IsContinuation(text[i + have]))
			have++;
		if (have < need) {
			if (st && have == left) {
				// Only the end of the text cut this character: keep it for the next.
				memcpy(st->U8Carry, text + i, left);
				st->U8CarryLen = (uint8_t)left;
				return;
			}
			// Cut short by a byte that starts something else, which stays.
			PutChar(Term, 0xFFFD);
			i += have;
			continue;
		}
		int used = ReadUTF8N(Text + i, need, &cp);
		if (used <= 0)
			used = 1;
		PutChar(Term, cp);
		i += (size_t)used;
	}
}

extern "C" int Term_HandleVT100_Short(tTerminal *Term, int Len, const char *Buf)
{
	tVT100State *st = StateOf(Term);
	return st && Buf && Len > 0 ? HandleShort(Term, st, Len, Buf) : 0;
}

extern "C" int Term_HandleVT100_Long(tTerminal *Term, int Len, const char *Buf)
{
	tVT100State *st = StateOf(Term);
	return st && Buf && Len > 0 ? HandleLong(Term, st, Len, Buf) : 0;
}

extern "C" int Term_HandleVT100_OSC(tTerminal *Term, int Len, const char *Buf)
{
	tVT100State *st = StateOf(Term);
	if (!st || !Buf || Len < 1 || !IsDigit(Buf[0]))
		return 0;
	return HandleOSC(st, Len, Buf);
}

extern "C" int _locate_eos(int Len, const char *Buf)
{
	for (int i = 0; i < Len; i++) {
		if (Buf[i] == BEL || Buf[i] == ST)
			return i;
		if (Buf[i] == ESC && i + 1 < Len && Buf[i + 1] == '\\')
			return i;
	}
	return -1;
}
