// The VT100 parser against a model terminal that implements the display
// operations the way the kernel's text buffer does and records what it is
// asked. Standard sequences are held against tmux (vt100_cases.h, made by
// gen_vt100_cases.py); where the terminal differs from tmux on purpose, and
// for the hardening, the cases carry their own expectations.
#include <gtest/gtest.h>
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>
#include <vt100.h>

#include "vt100_cases.h"

namespace {

// A cell with Ch 0 has not been written or was erased. Colour packs two 12-bit colours, the
// foreground from bit 16 up and the background from bit 0 up, so comparing cells also compares the
// colours they were written or erased with.
struct Cell {
	Uint32 Ch, Colour;
	bool operator==(const Cell &) const = default;
};
// Row counts from the top of the buffer in the write positions, history included, but from the top
// of the view in what Cursor() returns. Col may equal the width, which means the row is full and
// the wrap is still pending.
struct Pos {
	int Row, Col;
	bool operator==(const Pos &) const = default;
};

// Light grey on black in the packed form: foreground AAA in bits 16 to 27, background 000 in bits
// 0 to 11. CurColour starts with this value and Display_ResetAttributes restores it.
constexpr Uint32 kResetColour = 0x0AAA0000;

// Everything a write can change, for comparing two runs.
struct Snapshot {
	// The call list and the Broken and Stalls counters are left out of the comparison. RunPieces
	// checks the two counters itself.
	std::vector<Cell> Main, Alt;
	Pos WritePos, AltWritePos, Saved;
	int ViewTopRow;
	bool AltScreen;
	int ScrollTop, ScrollHeight;
	Uint32 CurColour;
	std::string Title, Input;
	int Refused;
	bool operator==(const Snapshot &) const = default;
};

void PrintTo(const Pos &P, std::ostream *Os) { *Os << "(row " << P.Row << ", column " << P.Col << ")"; }
void PrintTo(const Snapshot &S, std::ostream *Os)
{
	*Os << "{write ";
	PrintTo(S.WritePos, Os);
	*Os << ", alternate write ";
	PrintTo(S.AltWritePos, Os);
	*Os << ", view " << S.ViewTopRow << ", alternate " << S.AltScreen << ", region " << S.ScrollTop << "+"
	    << S.ScrollHeight << ", colour 0x" << std::hex << S.CurColour << std::dec << ", title '" << S.Title
	    << "', input " << S.Input.size() << " bytes, refused " << S.Refused << "}";
}

// Declared ahead of the terminal because sVTerm::Refuse writes back through the parser, while the
// body needs the complete sVTerm.
void Write(tTerminal *Term, const char *Bytes, size_t Count);

} // namespace

// The terminal record the parser is handed: a W x H text terminal with
// Scrollback screens of history above its main screen.
struct sVTerm {
	int W = 0, H = 0, Scrollback = 0;
	// Main holds H * (Scrollback + 1) rows with the oldest first, so 6 rows and one screen of
	// history make 12. Alt has exactly H rows and no history.
	std::vector<Cell> Main, Alt;
	Pos WritePos{}, AltWritePos{}, Saved{};
	int ViewTopRow = 0;
	bool AltScreen = false;
	int ScrollTop = 0, ScrollHeight = 0;
	Uint32 CurColour = kResetColour;
	void *StatePtr = nullptr;
	tVT100State State;

	// What the terminal was asked. With Record off nothing here allocates.
	bool Record = true;
	std::vector<std::string> Calls;
	std::string Input, Title;
	size_t InputBytes = 0;
	int Refused = 0; // out-of-range requests turned down (warning lines)
	int Broken = 0;  // requests outside the parser's contract, or a panic of the text buffer
	int Stalls = 0;  // Term_HandleVT100 results that consume nothing or too much
	// Writes back into this terminal: echo of its input, warnings as on the
	// log terminal.
	bool EchoInput = false, WarnIntoSelf = false;
	// Depth counts nested Write calls, which arise when a display operation writes to its own
	// terminal. MaxDepth keeps the deepest level so that a test can check it.
	int Depth = 0, MaxDepth = 0;

	// The parser is handed the address of the State member inside this object, so terminals are
	// built on the heap and passed by pointer rather than copied.
	sVTerm(int Width, int Height, int History) : W(Width), H(Height), Scrollback(History)
	{
		Main.assign((size_t)W * H * (Scrollback + 1), Cell{0, 0});
		Alt.assign((size_t)W * H, Cell{0, 0});
		ScrollHeight = H;
		Term_InitVT100(this, &State);
	}

	// Counts the rows of the buffer in use, and so the limit for WritePos.Row or AltWritePos.Row.
	// The scrolling region has no effect on it.
	int Rows() const { return AltScreen ? H : H * (Scrollback + 1); }
	std::vector<Cell> &Buf() { return AltScreen ? Alt : Main; }
	Pos &WP() { return AltScreen ? AltWritePos : WritePos; }
	Cell &At(int Row, int Col) { return Buf()[(size_t)Row * W + Col]; }
	int ViewTop() const { return AltScreen ? 0 : ViewTopRow; }
	// Callers build the string even when Record is off, but it is then a temporary that is freed
	// again. The heap comparison in the hostile input test sees only what is kept.
	void Note(const std::string &Call)
	{
		if (Record)
			Calls.push_back(Call);
	}
	// The count goes up before the nested Write, which runs while the parser is still inside the
	// call that was refused. ClearCells and Display_SetScrollArea raise Refused directly, so they
	// never write a warning character.
	void Refuse()
	{
		Refused++;
		if (WarnIntoSelf)
			Write(this, "!", 1);
	}

	// A positive Count moves the text up and a negative one moves it down. On the main screen the
	// whole buffer moves, history included, and the oldest lines are lost; on the alternate screen
	// only the scrolling region moves.
	void ScrollText(int Count)
	{
		int top = 0, rows = Rows();
		if (AltScreen) {
			top = ScrollTop;
			rows = ScrollHeight;
		}
		if (top < 0 || rows <= 0 || top + rows > Rows()) {
			Broken++;
			return;
		}
		// The negation is done in long long because -INT_MIN does not fit an int. Limiting n to
		// the region height keeps the row iterators in range: with n equal to rows nothing is
		// copied and the fill blanks the whole region.
		const int n = (int)std::min<long long>(Count < 0 ? -(long long)Count : Count, rows);
		auto row = [&](int r) { return Buf().begin() + (ptrdiff_t)(top + r) * W; };
		const Cell blank{0, CurColour};
		if (Count > 0) {
			// Source and destination overlap, so the copy direction matters. Moving up copies from
			// the front and moving down copies from the back. With a region of 3 rows and Count
			// -2, row 0 lands on row 2 and rows 0 and 1 are blanked.
			std::copy(row(n), row(rows), row(0));
			std::fill(row(rows - n), row(rows), blank);
		}
		else {
			std::copy_backward(row(0), row(rows - n), row(rows));
			std::fill(row(0), row(n), blank);
		}
	}

	// Wrapping and scrolling are put off until the next character arrives. After 20 characters on
	// a 20-column row Col is 20; a line feed then first wraps to row 1 and afterwards moves to row
	// 2, which is why the wrap-pending case expects the X on the third row.
	void PutChar(Uint32 Ch)
	{
		Note("Put(" + std::to_string(Ch) + ")");
		Pos &wp = WP();
		// Col == W and Row == Rows() are legal resting positions, handled just below. Anything
		// beyond them would index outside the buffer, so it counts as Broken and the character is
		// dropped.
		if (wp.Col > W || wp.Row > Rows()) {
			Broken++;
			return;
		}
		if (wp.Col == W) {
			wp.Col = 0;
			wp.Row++;
		}
		// A line feed on the last row leaves Row at Rows(). The scroll happens here, with the
		// following character, and Row steps back onto the last row that was just blanked.
		if (wp.Row == Rows()) {
			ScrollText(1);
			wp.Row--;
		}
		// The view follows the write position by the smallest move. With 6 rows on screen, writing
		// on row 7 sets the top to 7 - 6 + 1 = 2; writing on row 0 afterwards brings the top back
		// to 0.
		if (!AltScreen) {
			if (wp.Row >= ViewTopRow + H)
				ViewTopRow = wp.Row - H + 1;
			else if (wp.Row < ViewTopRow)
				ViewTopRow = wp.Row;
		}
		switch (Ch) {
		// A zero stores nothing and does not advance, but a pending wrap or scroll has already
		// been carried out above.
		case 0:
			break;
		case 9:
			// The body runs before the test, so a tab at a tab stop still advances: column 8 goes
			// on to 16. From column 19 of 20 it blanks one cell and stops at 20, leaving the wrap
			// pending.
			do {
				At(wp.Row, wp.Col) = {0, CurColour};
				wp.Col++;
			} while (wp.Col % 8 && wp.Col < W);
			break;
		case 10:
			wp.Row++;
			wp.Col = 0;
			break;
		case 13:
			wp.Col = 0;
			break;
		default:
			At(wp.Row, wp.Col) = {Ch, CurColour};
			wp.Col++;
			break;
		}
	}

	// Last is exclusive, so an empty range such as 0 to 0 is accepted and does nothing. A First
	// equal to W, as when the wrap is pending, or a Row equal to Rows() is counted as refused.
	// Erased cells take the current colour rather than the reset colour.
	void ClearCells(int Row, int First, int Last)
	{
		if (Row < 0 || Row >= Rows() || First > Last || First >= W || Last > W) {
			Refused++;
			return;
		}
		for (int c = First; c < Last; c++)
			At(Row, c) = {0, CurColour};
	}

	std::vector<std::string> Screen()
	{
		std::vector<std::string> lines;
		for (int r = 0; r < H; r++) {
			std::string line;
			for (int c = 0; c < W; c++) {
				// Rows are read relative to the view top, so this is what the user would see and
				// not the start of the buffer.
				const Uint32 ch = Buf()[(size_t)(ViewTop() + r) * W + c].Ch;
				char utf8[4];
				const int n = ch ? WriteUTF8(utf8, ch) : 0;
				line.append(n ? std::string(utf8, n) : std::string(" "));
			}
			// Trailing blanks are cut so that expectations need no padding. For an all-blank row
			// find_last_not_of returns npos, and npos + 1 wraps to 0, which erases the whole line.
			// A written trailing space therefore looks the same as an empty cell.
			line.erase(line.find_last_not_of(' ') + 1);
			lines.push_back(line);
		}
		return lines;
	}
	// The result can lie off the screen: after a line feed on the last of 6 rows it is row 6, and
	// it is negative when the view has moved below the write row.
	Pos Cursor() { return {WP().Row - ViewTop(), WP().Col}; }

	Snapshot Snap() const
	{
		// The values are matched to the Snapshot fields by position, so the order here must follow
		// the declaration.
		return {Main,      Alt,          WritePos,  AltWritePos, Saved, ViewTopRow, AltScreen,
			ScrollTop, ScrollHeight, CurColour, Title,       Input, Refused};
	}
};

namespace {

void FakePutChar(tTerminal *Term, uint32_t Codepoint) { Term->PutChar(Codepoint); }

// What the terminal's client write does: the parser's loop, then the replies.
void Write(tTerminal *Term, const char *Bytes, size_t Count)
{
	// Each nested Write comes from a display operation called by the parser. The limit turns an
	// endless echo into a failed test instead of a stack overflow.
	if (++Term->Depth > 8) {
		Term->Broken++; // runaway recursion
		Term->Depth--;
		return;
	}
	Term->MaxDepth = std::max(Term->MaxDepth, Term->Depth);
	while (Count > 0) {
		// A negative result means that many bytes are plain text which the caller still has to
		// draw. A positive one means the parser has used them up itself. Zero, or more than was
		// offered, would loop forever or run past the buffer, so it ends the write as a stall.
		const int r = Term_HandleVT100(Term, (int)Count, Bytes);
		// Widened before negating, so that even INT_MIN gives a valid size for the check that
		// follows.
		const size_t used = r < 0 ? (size_t)-(long long)r : (size_t)r;
		if (r == 0 || used > Count) {
			Term->Stalls++;
			break;
		}
		if (r < 0)
			Term_PutVT100Text(Term, used, Bytes, FakePutChar);
		Bytes += used;
		Count -= used;
	}
	// Display_SendInput adds to Input when recording and to InputBytes otherwise, so the sum works
	// in both modes. The difference after the call is what this write sent, nested writes
	// included, and it must stay within the reply buffer's size.
	const size_t before = Term->InputBytes + Term->Input.size();
	Term_SendVT100Replies(Term);
	if (Term->InputBytes + Term->Input.size() - before > VT100_REPLY_MAX)
		Term->Broken++;
	Term->Depth--;
}

// Through a block of exactly the bytes, so ASan sees any read past them.
void Write(tTerminal *Term, const std::string &Bytes)
{
	std::unique_ptr<char[]> exact(new char[Bytes.size()]);
	memcpy(exact.get(), Bytes.data(), Bytes.size());
	Write(Term, exact.get(), Bytes.size());
}

} // namespace

// ---- The display operations, as the kernel's terminal implements them ----------

extern "C" void Display_SetCursor(tTerminal *T, int Row, int Col)
{
	// The row is checked against the whole buffer, so on the main screen it is counted from the
	// oldest history line. A refused request leaves the write position where it was.
	T->Note("SetCursor(" + std::to_string(Row) + "," + std::to_string(Col) + ")");
	if (Row >= 0 && Row < T->Rows() && Col >= 0 && Col < T->W)
		T->WP() = {Row, Col};
	else
		T->Refuse();
}

extern "C" void Display_MoveCursor(tTerminal *T, int RelRow, int RelCol)
{
	T->Note("MoveCursor(" + std::to_string(RelRow) + "," + std::to_string(RelCol) + ")");
	// The parser has to limit its counts before calling, so a larger step is a broken contract and
	// not an ordinary refusal. The bound also keeps the additions below from overflowing.
	if (RelRow < -VT100_FAR || RelRow > VT100_FAR || RelCol < -VT100_FAR || RelCol > VT100_FAR) {
		T->Broken++;
		return;
	}
	Pos &wp = T->WP();
	wp.Row = std::clamp(wp.Row + RelRow, 0, T->Rows() - 1);
	// Clamping to W - 1 also cancels a pending wrap: from column 20 of 20, a move of 0 columns
	// ends on column 19.
	wp.Col = std::clamp(wp.Col + RelCol, 0, T->W - 1);
}

extern "C" void Display_SaveCursor(tTerminal *T)
{
	T->Note("SaveCursor");
	// One slot serves both buffers, so a position saved on the main screen can be restored on the
	// alternate one.
	T->Saved = T->WP();
}

extern "C" void Display_RestoreCursor(tTerminal *T)
{
	T->Note("RestoreCursor");
	// The saved row may come from the taller main buffer and the saved column may be a pending
	// wrap, so both are clamped: row 11 and column 20 become row 5 and column 19 on a 20 x 6
	// alternate screen. Without an earlier save, Saved is still row 0, column 0.
	T->WP() = {std::min(T->Saved.Row, T->Rows() - 1), std::min(T->Saved.Col, T->W - 1)};
}

// Dir 1 includes the cell at the write column and Dir -1 stops before it. With Col 3, Dir -1
// blanks columns 0 to 2, turning "abcdefgh" into "   defgh". The write position does not move.
extern "C" void Display_ClearLine(tTerminal *T, int Dir)
{
	T->Note("ClearLine(" + std::to_string(Dir) + ")");
	const Pos wp = T->WP();
	if (Dir == 0)
		T->ClearCells(wp.Row, 0, T->W);
	else if (Dir == 1)
		T->ClearCells(wp.Row, wp.Col, T->W);
	else if (Dir == -1)
		T->ClearCells(wp.Row, 0, wp.Col);
	else
		T->Broken++;
}

// This works on whole rows and ignores the column. Dir 1 includes the write row, Dir -1 leaves it
// alone, and Dir 0 also wipes the history and goes home.
extern "C" void Display_ClearLines(tTerminal *T, int Dir)
{
	T->Note("ClearLines(" + std::to_string(Dir) + ")");
	const int row = T->WP().Row;
	if (Dir == 0) {
		for (int r = 0; r < T->Rows(); r++)
			T->ClearCells(r, 0, T->W);
		// The write position goes to buffer row 0 next, so the main view has to return to the top
		// with it. The alternate screen has no view offset.
		if (!T->AltScreen)
			T->ViewTopRow = 0;
		T->WP() = {0, 0};
	}
	else if (Dir == 1) {
		for (int r = row; r < T->Rows(); r++)
			T->ClearCells(r, 0, T->W);
	}
	else if (Dir == -1) {
		// The second condition matters when a line feed has left the write row at Rows(), one past
		// the last row.
		for (int r = 0; r < row && r < T->Rows(); r++)
			T->ClearCells(r, 0, T->W);
	}
	else
		T->Broken++;
}

extern "C" void Display_ResetAttributes(tTerminal *T)
{
	T->Note("ResetAttributes");
	T->CurColour = kResetColour;
}

// Reduces each 8-bit channel to 4 bits by dividing by 17 and dropping the remainder. 255, 128 and
// 0 become 15, 7 and 0, so 0xFF8000 gives 0xF70.
static Uint32 To12(Uint32 Rgb) { return ((Rgb >> 16 & 0xFF) / 17) << 8 | ((Rgb >> 8 & 0xFF) / 17) << 4 | (Rgb & 0xFF) / 17; }

extern "C" void Display_SetForeground(tTerminal *T, uint32_t RGB)
{
	T->Note("SetForeground");
	if (RGB > 0xFFFFFF)
		T->Broken++;
	// The mask keeps the background half and bit 31, and the new colour replaces the other
	// foreground bits. Display_SetBackground does the same for the low half and keeps bit 15.
	T->CurColour = (T->CurColour & 0x8000FFFF) | To12(RGB) << 16;
}

extern "C" void Display_SetBackground(tTerminal *T, uint32_t RGB)
{
	T->Note("SetBackground");
	if (RGB > 0xFFFFFF)
		T->Broken++;
	T->CurColour = (T->CurColour & 0xFFFF8000) | To12(RGB);
}

extern "C" void Display_Flush(tTerminal *T) { T->Note("Flush"); }

extern "C" void Display_ShowAltBuffer(tTerminal *T, int Enabled)
{
	T->Note("ShowAltBuffer(" + std::to_string(Enabled) + ")");
	// Only the flag changes. Text and write position of both buffers stay as they are, because
	// WP() and Buf() choose by this flag.
	T->AltScreen = Enabled != 0;
}

extern "C" void Display_AddText(tTerminal *T, size_t Length, const char *UTF8Text)
{
	// The text goes through the same decoder as the text in Write, so a character cut between two
	// calls can still be joined through the parser state. Each character is recorded by PutChar.
	Term_PutVT100Text(T, Length, UTF8Text, FakePutChar);
}

extern "C" void Display_Newline(tTerminal *T, int bCarriageReturn)
{
	// The flag makes no difference here, since PutChar(10) goes to column 0 in either case.
	UNUSED(bCarriageReturn);
	T->PutChar(10);
}

extern "C" void Display_SetScrollArea(tTerminal *T, int Start, int Count)
{
	T->Note("SetScrollArea(" + std::to_string(Start) + "," + std::to_string(Count) + ")");
	// A Count of 0 means the rest of the screen: Start 2 on 6 rows gives 4. Start 5 gives 1, which
	// the next check refuses because a region needs at least two rows. A refused request keeps the
	// earlier region.
	if (Count == 0)
		Count = T->H - Start;
	if (Start < 0 || Count < 2 || Start + Count > T->H) {
		T->Refused++;
		return;
	}
	T->ScrollTop = Start;
	T->ScrollHeight = Count;
}

extern "C" void Display_ScrollDown(tTerminal *T, int CountDown)
{
	T->Note("ScrollDown(" + std::to_string(CountDown) + ")");
	// On the alternate screen the text itself moves, and a positive CountDown means up in
	// ScrollText's terms once negated twice, so the sign is flipped here: CountDown -1 scrolls the
	// region up by one row.
	if (T->AltScreen) {
		T->ScrollText(-CountDown);
		return;
	}
	// On the main screen only the view moves. A request that would leave the buffer is dropped
	// whole, not cut to the nearest edge, so without history nothing happens. The sum is widened
	// so that it cannot overflow.
	const long long view = (long long)T->ViewTopRow + CountDown;
	if (view >= 0 && view <= (long long)T->H * T->Scrollback)
		T->ViewTopRow = (int)view;
}

extern "C" void Display_SetTitle(tTerminal *T, const char *Title)
{
	// The title is not stored when Record is off, since a growing std::string would show up in the
	// heap comparison. The length is checked in both modes.
	if (T->Record)
		T->Title = Title;
	if (strlen(Title) >= VT100_STRING_MAX)
		T->Broken++;
}

extern "C" void Display_SendInput(tTerminal *T, const char *String)
{
	T->Note("SendInput");
	if (T->Record)
		T->Input += String;
	else
		T->InputBytes += strlen(String);
	// This runs while the outer Write is still inside Term_SendVT100Replies, so it enters the
	// parser again for the same terminal. EchoedRepliesDoNotLoop relies on that.
	if (T->EchoInput)
		Write(T, String, strlen(String));
}

extern "C" void *Display_GetTermState(tTerminal *T) { return T->StatePtr; }
extern "C" void Display_SetTermState(tTerminal *T, void *State) { T->StatePtr = State; }

namespace {

std::unique_ptr<sVTerm> MakeTerm(int History = 0)
{
	return std::make_unique<sVTerm>(kOracleWidth, kOracleHeight, History);
}

std::vector<std::string> Lines(std::initializer_list<const char *> Given)
{
	std::vector<std::string> out(Given.begin(), Given.end());
	// Pads with empty rows up to the screen height, so a case lists only the rows down to its last
	// text. Screen() returns blank rows as empty strings as well.
	out.resize(kOracleHeight);
	return out;
}

std::string Esc(const std::string &Rest) { return "\033" + Rest; }

// Exactly one full row of the 20-column screen, which leaves the wrap pending.
const std::string kDigits20 = "01234567890123456789";

// ---- Standard sequences: as tmux shows them ---------------------------------------

TEST(VT100Oracle, ScreenAndCursorMatchTmux)
{
	for (const auto &c : kVt100Oracle) {
		auto t = MakeTerm();
		// The explicit size keeps zero bytes in the sequence, which a plain C string would cut
		// off.
		Write(t.get(), std::string(c.bytes, c.size));
		const std::vector<std::string> want(c.lines, c.lines + kOracleHeight);
		EXPECT_EQ(t->Screen(), want) << c.name;
		// The table gives the cursor as x and y, while Pos takes the row first.
		EXPECT_EQ(t->Cursor(), (Pos{c.y, c.x})) << c.name;
		EXPECT_EQ(t->Broken + t->Stalls, 0) << c.name;
	}
}

// ---- Where this terminal differs from tmux, and the hardened paths ----------------

struct PartCase {
	const char *name;
	std::string bytes;
	std::vector<std::string> lines;
	Pos cursor; // row on screen, column
	int history = 0;
	int refused = 0;
};

const std::vector<PartCase> &PartCases()
{
	// These cases are also replayed by the split test. 4294967297 is 2^32 + 1, so a count that
	// wrapped at 32 bits would move by 1 instead of reaching the edge. In the overlong number case
	// the A is taken as the final byte of the dropped sequence, so only the B is drawn.
	static const std::vector<PartCase> cases = {
	    {"ESC [ 0 ; 0 H is refused", "ab" + Esc("[0;0HX"), Lines({"abX"}), {0, 3}, 0, 1},
	    {"a column of 0 is refused", "ab" + Esc("[5;0HX"), Lines({"abX"}), {0, 3}, 0, 1},
	    {"a position past the screen is refused", "ab" + Esc("[99999;99999HX"), Lines({"abX"}), {0, 3}, 0, 1},
	    // tmux ignores a count this long; here it saturates, reaching the edge.
	    {"huge counts stop at the edges", Esc("[99999999999B") + Esc("[4294967297CZ"),
	     Lines({"", "", "", "", "", "                   Z"}), {5, 20}},
	    {"huge counts up and left", Esc("[5;5H") + Esc("[99999999999A") + Esc("[4294967297DZ"), Lines({"Z"}),
	     {0, 1}},
	    {"ESC [ row f goes home", "abc" + Esc("[3fX"), Lines({"Xbc"}), {0, 1}},
	    {"ESC [ 1 K keeps the write column", "abcdefgh" + Esc("[1;4H") + Esc("[1K"), Lines({"   defgh"}), {0, 3}},
	    {"ESC [ J erases the whole write row", "abcdefgh\nxyz" + Esc("[1;4H") + Esc("[J"), Lines({}), {0, 3}},
	    {"ESC [ 1 J erases the rows above", "ab\ncd\nef" + Esc("[2;2H") + Esc("[1J"), Lines({"", "cd", "ef"}), {1, 1}},
	    {"ESC [ 2 J goes home", "ab\ncd" + Esc("[2J"), Lines({}), {0, 0}},
	    {"ESC D on the last row does not scroll", "1\n2\n3\n4\n5\n6" + Esc("DX"),
	     Lines({"1", "2", "3", "4", "5", "6X"}), {5, 2}},
	    {"ESC M on the first row does not scroll", "ab" + Esc("MX"), Lines({"abX"}), {0, 3}},
	    {"ESC E on the last row does not scroll", "1\n2\n3\n4\n5\n6" + Esc("EX"),
	     Lines({"1", "2", "3", "4", "5", "X"}), {5, 1}},
	    {"a line feed on the last row scrolls with the next character", "1\n2\n3\n4\n5\n6\n",
	     Lines({"1", "2", "3", "4", "5", "6"}), {6, 0}},
	    {"a line feed with the wrap pending moves two rows", kDigits20 + "\nX", Lines({kDigits20.c_str(), "", "X"}),
	     {2, 1}},
	    {"BEL is a character", "a\007b", Lines({"a\007b"}), {0, 3}},
	    {"a tab blanks the cells it passes", "abcdefghij\r\tX", Lines({"        Xj"}), {0, 9}},
	    {"a tab at the last column leaves the wrap pending", "0123456789012345678\tx",
	     Lines({"0123456789012345678", "x"}), {1, 1}},
	    {"ESC # 8 does not fill the screen", "ab" + Esc("#8"), Lines({"ab"}), {0, 2}},
	    {"character sets are not switched", Esc("(0qq"), Lines({"qq"}), {0, 2}},
	    {"ESC ESC is one unknown sequence", Esc(Esc("[31mX")), Lines({"[31mX"}), {0, 5}},
	    {"ESC [ 4 h does not insert", "abc" + Esc("[4h") + Esc("[1;1HX"), Lines({"Xbc"}), {0, 1}},
	    {"a wide character takes one cell", "\360\237\230\200x", Lines({"\360\237\230\200x"}), {0, 2}},
	    {"ESC 8 without ESC 7 goes home", "ab" + Esc("8X"), Lines({"Xb"}), {0, 1}},
	    {"the main buffer ignores the scrolling region", Esc("[2;4r") + "1\n2\n3\n4\n5\n6\n7",
	     Lines({"2", "3", "4", "5", "6", "7"}), {5, 1}},
	    {"rows count from the oldest line of history", "1\n2\n3\n4\n5\n6\n7\n8" + Esc("[1;1HX"),
	     Lines({"X", "2", "3", "4", "5", "6"}), {0, 1}, 1},
	    {"ESC [ S moves the view back into the history", "1\n2\n3\n4\n5\n6\n7\n8" + Esc("[S"),
	     Lines({"2", "3", "4", "5", "6", "7"}), {6, 1}, 1},
	    {"ESC [ T without history changes nothing", "ab" + Esc("[T"), Lines({"ab"}), {0, 2}},
	    {"the alternate buffer has its own write position", "main" + Esc("[?1047hALT"), Lines({"ALT"}), {0, 3}},
	    {"the main buffer comes back intact", "main" + Esc("[?1049halt") + Esc("[?1049l!"), Lines({"main!"}),
	     {0, 5}},
	    {"ESC [ S scrolls the alternate buffer's region up",
	     Esc("[?1047h") + "1\n2\n3\n4\n5\n6" + Esc("[2;4r") + Esc("[S"), Lines({"1", "3", "4", "", "5", "6"}),
	     {5, 1}},
	    {"ESC [ 2 T scrolls it down", Esc("[?1047h") + "1\n2\n3\n4\n5\n6" + Esc("[2;4r") + Esc("[2T"),
	     Lines({"1", "", "", "2", "5", "6"}), {5, 1}},
	    // Hardening.
	    {"a character cut by an escape sequence is dropped", "\303" + Esc("[m") + "\251",
	     Lines({"\357\277\275"}), {0, 1}},
	    {"a malformed byte keeps the next character", "\303A", Lines({"\357\277\275A"}), {0, 2}},
	    {"an overlong sequence is dropped, not the text after it", Esc("[") + std::string(40, ';') + "mAB",
	     Lines({"AB"}), {0, 2}},
	    {"an overlong number is dropped up to its final byte", Esc("[") + std::string(40, '1') + "AB",
	     Lines({"B"}), {0, 1}},
	    {"an unexpected byte ends a control sequence", Esc("[1$X"), Lines({"X"}), {0, 1}},
	    {"a line feed inside a control sequence ends it", Esc("[1\nX"), Lines({"X"}), {0, 1}},
	    {"a string without a number", Esc("]Xabc\007Z"), Lines({"Z"}), {0, 1}},
	    {"a string with an overlong number", Esc("]") + std::string(40, '9') + ";title\007Z", Lines({"Z"}),
	     {0, 1}},
	    {"a string ended by ST", Esc("]0;a\234Z"), Lines({"Z"}), {0, 1}},
	    {"a lone CR at the end", "abc\r", Lines({"abc"}), {0, 0}},
	};
	return cases;
}

TEST(VT100Part, ScreenAndCursor)
{
	for (const PartCase &c : PartCases()) {
		auto t = std::make_unique<sVTerm>(kOracleWidth, kOracleHeight, c.history);
		Write(t.get(), c.bytes);
		EXPECT_EQ(t->Screen(), c.lines) << c.name;
		EXPECT_EQ(t->Cursor(), c.cursor) << c.name;
		EXPECT_EQ(t->Refused, c.refused) << c.name;
		EXPECT_EQ(t->Broken + t->Stalls, 0) << c.name;
	}
}

// ---- Every write boundary gives the same terminal ---------------------------------

std::vector<std::pair<std::string, std::string>> AllCases()
{
	std::vector<std::pair<std::string, std::string>> all;
	for (const auto &c : kVt100Oracle)
		all.emplace_back(c.name, std::string(c.bytes, c.size));
	for (const PartCase &c : PartCases())
		all.emplace_back(c.name, c.bytes);
	// The cases added here have no expected screen. They are only compared with themselves when
	// cut in different places.
	all.emplace_back("colours", Esc("[1;31m") + "a" + Esc("[38;2;255;128;0m") + Esc("[48;2;1;2;3m") + Esc("[94;101m"));
	all.emplace_back("title", Esc("]2;a title\033\\x") + Esc("]0;other\007"));
	all.emplace_back("reply", Esc("[c") + "ab" + Esc("[c"));
	all.emplace_back("UTF-8 mix", "a\303\251\342\202\254\360\237\230\200\303\nb\342\202" + Esc("[m") + "c");
	return all;
}

Snapshot RunPieces(const std::string &Name, const std::vector<std::string> &Pieces)
{
	// The history is chosen by the name, so renaming a case can change how it runs here. "ESC [ T
	// without history changes nothing" also matches and gets one screen; that does not matter to
	// the comparison, as the whole and the split runs share the name.
	const int history = Name.find("history") != std::string::npos ? 1 : 0;
	auto t = std::make_unique<sVTerm>(kOracleWidth, kOracleHeight, history);
	for (const std::string &p : Pieces)
		Write(t.get(), p);
	EXPECT_EQ(t->Broken + t->Stalls, 0) << Name;
	return t->Snap();
}

TEST(VT100Split, EveryBoundaryGivesTheSameResult)
{
	// The log is emptied before the test and after each case, so that the messages of so many runs
	// do not pile up.
	HostShim_ClearLog();
	for (const auto &[name, bytes] : AllCases()) {
		// The unsplit run is the reference. Each inner boundary is then tried with two writes, and
		// finally every byte gets a write of its own, which puts the parser's cache, string buffer
		// and character carry through each intermediate state.
		const Snapshot whole = RunPieces(name, {bytes});
		for (size_t k = 1; k < bytes.size(); k++)
			ASSERT_EQ(RunPieces(name, {bytes.substr(0, k), bytes.substr(k)}), whole) << name << " split at " << k;
		std::vector<std::string> single;
		for (char c : bytes)
			single.emplace_back(1, c);
		ASSERT_EQ(RunPieces(name, single), whole) << name << " byte by byte";
		HostShim_ClearLog();
	}
}

// ---- Colours ---------------------------------------------------------------------

TEST(VT100Colours, SelectGraphicRendition)
{
	struct Case {
		std::string bytes;
		Uint32 colour;
	};
	// The expected values are in CurColour's packed form. For 38;2;256;511;300 the low 8 bits are
	// 0, 255 and 44, which divide by 17 to 0, 15 and 2, hence foreground 0F2. With seven
	// parameters the sixth, 36, is the last one applied and leaves cyan, 077.
	const Case cases[] = {
	    {"", kResetColour},
	    {Esc("[31m"), 0x07000000},
	    {Esc("[1;31m"), 0x0F000000},
	    {Esc("[91m"), 0x0F000000},
	    {Esc("[1m"), 0x0FFF0000},
	    {Esc("[1;39m"), 0x0FFF0000},
	    {Esc("[31m") + Esc("[39m"), kResetColour},
	    // Bold after a bright colour stays within the palette.
	    {Esc("[91m") + Esc("[1m"), 0x0F000000},
	    {Esc("[97m") + Esc("[1m"), 0x0FFF0000},
	    // ESC [ m and ESC [ 0 m clear bold and the chosen colours.
	    {Esc("[1m") + Esc("[m") + Esc("[31m"), 0x07000000},
	    {Esc("[1m") + Esc("[0m") + Esc("[31m"), 0x07000000},
	    {Esc("[91m") + Esc("[m") + Esc("[1m"), 0x0FFF0000},
	    {Esc("[44m"), 0x0AAA0007},
	    {Esc("[104m"), 0x0AAA000F},
	    {Esc("[44m") + Esc("[49m"), kResetColour},
	    {Esc("[0;1;34m"), 0x000F0000},
	    {Esc("[38;2;255;128;0m"), 0x0F700000},
	    {Esc("[48;2;0;0;255m"), 0x0AAA000F},
	    {Esc("[38;2;255;255;255;31m"), 0x0FFF0000}, // nothing after the colour counts
	    // Missing channels are 0 and large ones keep their low 8 bits.
	    {Esc("[38;2m"), 0x00000000},
	    {Esc("[38;2;255m"), 0x0F000000},
	    {Esc("[48;2;;255m"), 0x0AAA00F0},
	    {Esc("[38;2;256;511;300m"), 0x00F20000},
	    {Esc("[38;2;99999;99999;99999m"), 0x00000000}, // 9999 & 0xFF is 15, which is 0 in 12 bits
	    {Esc("[38;5;196m"), kResetColour},
	    {Esc("[38;9m"), kResetColour},
	    // Six parameters are kept: the seventh (37) is never applied.
	    {Esc("[31;32;33;34;35;36;37m"), 0x00770000},
	};
	for (const Case &c : cases) {
		auto t = MakeTerm();
		Write(t.get(), c.bytes);
		EXPECT_EQ(t->CurColour, c.colour) << c.bytes.substr(1);
		EXPECT_EQ(t->Broken + t->Stalls, 0) << c.bytes.substr(1);
	}
}

// ---- Replies -----------------------------------------------------------------------

TEST(VT100Replies, DeviceAttributesAreSentAfterTheWrite)
{
	struct Case {
		std::string bytes, input;
	};
	// Only a request without a number or with 0 is answered. The sequence with ?1;2 is the answer
	// itself, and it must produce nothing, or an echoing terminal would answer its own replies.
	const Case cases[] = {
	    {Esc("[c"), "\033[?1;2c"},
	    {Esc("[0c"), "\033[?1;2c"},
	    {Esc("[1c"), ""},
	    {Esc("[5n"), ""},
	    {Esc("[6n"), ""},
	    {Esc("[?1;2c"), ""},
	    {Esc("[>c"), ""},
	};
	for (const Case &c : cases) {
		auto t = MakeTerm();
		Write(t.get(), c.bytes);
		EXPECT_EQ(t->Input, c.input) << c.bytes.substr(1);
	}

	// The reply waits until the write is done.
	auto t = MakeTerm();
	Write(t.get(), Esc("[cAB"));
	// Two Put calls for A and B and one SendInput make the minimum of three. SendInput being last
	// shows that the reply did not go out when its sequence was parsed.
	ASSERT_GE(t->Calls.size(), 3u);
	EXPECT_EQ(t->Calls.back(), "SendInput");
	EXPECT_EQ(std::count(t->Calls.begin(), t->Calls.end(), "SendInput"), 1);
	EXPECT_EQ(t->Screen(), Lines({"AB"}));
}

TEST(VT100Replies, FloodsAreBounded)
{
	auto t = MakeTerm();
	std::string flood;
	for (int i = 0; i < 1000; i++)
		flood += Esc("[c");
	Write(t.get(), flood);
	// A reply is 7 bytes long, and one that no longer fits is dropped whole. If the limit were 64,
	// for example, 9 replies or 63 bytes would get through.
	EXPECT_EQ(t->Input.size(), (VT100_REPLY_MAX / 7) * 7u); // whole replies only
	EXPECT_EQ(t->Input.substr(0, 7), "\033[?1;2c");
	t->Input.clear();
	// After the flood the reply buffer has to be empty again, so three separate writes each get
	// their full answer.
	for (int i = 0; i < 3; i++)
		Write(t.get(), Esc("[c"));
	EXPECT_EQ(t->Input, "\033[?1;2c\033[?1;2c\033[?1;2c");
}

TEST(VT100Replies, EchoedRepliesDoNotLoop)
{
	auto t = MakeTerm();
	t->EchoInput = true;
	Write(t.get(), Esc("[c") + "x");
	EXPECT_EQ(t->Input, "\033[?1;2c");
	// The outer write is level 1 and the echo of its reply is level 2. The echoed reply asks for
	// nothing, so it goes no deeper; otherwise Write would reach its depth limit and count Broken.
	EXPECT_EQ(t->MaxDepth, 2);
	EXPECT_EQ(t->Screen(), Lines({"x"}));
	EXPECT_EQ(t->Broken + t->Stalls, 0);
}

TEST(VT100Replies, WarningsWrittenToTheSameTerminalSeeACleanParser)
{
	// The position 0;0 is refused while the parser is handling the H, and the refusal writes "!"
	// into the same parser. The sequence must already be out of the cache by then, or the "!"
	// would be read as part of it. The three splits cover a cache that is empty, and one filled by
	// one or two earlier writes.
	for (const std::vector<std::string> &pieces :
	     {std::vector<std::string>{Esc("[0;0HX")}, {Esc("[0;0"), "HX"}, {Esc("[0;"), "0H", "X"}}) {
		auto t = MakeTerm();
		t->WarnIntoSelf = true;
		for (const std::string &p : pieces)
			Write(t.get(), p);
		EXPECT_EQ(t->Screen(), Lines({"!X"}));
		EXPECT_EQ(t->Refused, 1);
		EXPECT_EQ(t->Broken + t->Stalls, 0);
	}
}

// ---- Strings, scrolling regions, logs -------------------------------------------------

TEST(VT100Strings, TitlesAndIgnoredStrings)
{
	struct Case {
		std::vector<std::string> pieces;
		std::string title, screen;
	};
	// A string is collected across writes and delivered as a title at its terminator, so the
	// unterminated one leaves the title empty. Longer titles are cut to VT100_STRING_MAX - 1
	// characters, and the rest is swallowed up to the terminator instead of being drawn.
	const Case cases[] = {
	    {{Esc("]0;hello\007")}, "hello", ""},
	    {{Esc("]1;icon\007")}, "icon", ""},
	    {{Esc("]2;t\033\\after")}, "t", "after"},
	    {{Esc("]2;t\033"), "\\after"}, "t", "after"}, // ESC ends one write, "\" begins the next
	    {{Esc("]2;t\033"), "x\007y"}, "t\033x", "y"},  // an ESC not followed by "\" stays in it
	    {{Esc("]0;ab"), "cd", "\007e"}, "abcd", "e"},
	    {{Esc("]3;x\007z")}, "", "z"},
	    {{Esc("]4;x\007z")}, "", "z"},
	    {{Esc("]7;x\007z")}, "", "z"},
	    {{Esc("]0;") + std::string(300, 'x') + "\007z"}, std::string(VT100_STRING_MAX - 1, 'x'), "z"},
	    {{Esc("]0;") + std::string(100000, 'y'), "\007z"}, std::string(VT100_STRING_MAX - 1, 'y'), "z"},
	    {{Esc("]0;unterminated"), "more"}, "", ""},
	};
	for (const Case &c : cases) {
		auto t = MakeTerm();
		for (const std::string &p : c.pieces)
			Write(t.get(), p);
		// Starting at index 1 leaves the raw escape byte out of the failure message.
		EXPECT_EQ(t->Title, c.title) << c.pieces[0].substr(1, 20);
		EXPECT_EQ(t->Screen(), Lines({c.screen.c_str()})) << c.pieces[0].substr(1, 20);
		EXPECT_LT(t->State.StringLen, (size_t)VT100_STRING_MAX);
	}
}

TEST(VT100Regions, ScrollingRegion)
{
	struct Case {
		std::string bytes;
		int top, height, refused;
	};
	// The sequence counts rows from 1 and names the bottom row, so 2;4 becomes top 1 and height 3.
	// Two huge numbers saturate to the same value, so the top is not above the bottom and the
	// request never reaches the terminal, hence no refusal.
	const Case cases[] = {
	    {Esc("[2;4r"), 1, 3, 0},
	    {Esc("[2;4r") + Esc("[r"), 0, 6, 0},
	    {Esc("[2;4r") + Esc("[0;0r"), 0, 6, 0},
	    {Esc("[3r"), 2, 4, 0},
	    {Esc("[;5r"), 0, 5, 0},
	    {Esc("[2;4r") + Esc("[4;2r"), 1, 3, 0},  // top not above bottom: kept
	    {Esc("[2;4r") + Esc("[3;3r"), 1, 3, 0},  // one row: kept
	    {Esc("[2;4r") + Esc("[2;99r"), 1, 3, 1}, // past the screen: the terminal keeps it
	    {Esc("[6r"), 0, 6, 1},
	    {Esc("[99999;99999r"), 0, 6, 0},
	};
	for (const Case &c : cases) {
		auto t = MakeTerm();
		Write(t.get(), c.bytes);
		EXPECT_EQ(t->ScrollTop, c.top) << c.bytes.substr(1);
		EXPECT_EQ(t->ScrollHeight, c.height) << c.bytes.substr(1);
		EXPECT_EQ(t->Refused, c.refused) << c.bytes.substr(1);
	}
}

TEST(VT100Logs, UnsupportedSequencesAreLogged)
{
	struct Case {
		std::string bytes;
		const char *line;
	};
	// The lines are matched as the parser prints them, odd spellings included, so a changed
	// message has to be changed here too. In 4;20h only the 20 is reported. The length 42 in the
	// last case is ESC and "[" plus 40 semicolons.
	const Case cases[] = {
	    {Esc("[?1h"), "VT100 TODO: \\e[?1h Application cursor keys"},
	    {Esc("[?3l"), "VT100 TODO: \\e[?3l 132 Column mode"},
	    {Esc("[?6h"), "VT100 TODO: \\e[?6h Origin Mode"},
	    {Esc("[?1048h"), "VT100 TODO: \\e[?1048h Save/Restore cursor"},
	    {Esc("[?1049l"), "VT100 TODO: \\e[?1049l Save/Restore cursor"},
	    {Esc("[?2004h"), "VT100 TODO: \\e[?2004h Unknow DEC private mode"},
	    {Esc("[?5x"), "VT100 Unknown VT100 extended escape char 0x78"},
	    {Esc("#8"), "VT100 TODO \\e#8 DECALN - Fill screen with 'E'"},
	    {Esc("#3"), "VT100 Unknown \\e#3"},
	    {Esc("="), "VT100 TODO: \\e= Application Keypad"},
	    {Esc(">"), "VT100 TODO: \\e= Normal Keypad"},
	    {Esc("Z"), "VT100 Unknown VT100 \\eZ"},
	    {Esc("[4;20h"), "VT100 Unknown VT100 mode \033[20h"},
	    {Esc("[5y"), "VT100 Unknown VT100 long escape char 0x79 'y'"},
	    {Esc("[1c"), "VT100 TODO: Request device attributes \\e[1c"},
	    {Esc("[3J"), "VT100 Unknown VT100 3 J"},
	    {Esc("[7K"), "VT100 Unknown VT100 7 K"},
	    {Esc("[5m"), "VT100 Unknown mode set \\e[5m"},
	    {Esc("[4m"), "VT100 TODO: \\e[4m - Underscore"},
	    {Esc("[38;5;100m"), "VT100 TODO: Support xterm palette FG 100"},
	    {Esc("[48;5;7m"), "VT100 TODO: Support xterm palette BG 7"},
	    {Esc("[48;7m"), "VT100 VT100 Unknown mode set \033[48;7m"},
	    {Esc("]3;x\007"), "VT100 TODO: \\e]3; Support X properties"},
	    {Esc("]4;x\007"), "VT100 TODO: \\e]4;c; Support X properties"},
	    {Esc("]9;x\007"), "VT100 Unknown VT100 OSC \\e]9;"},
	    {Esc("[1$"), "VT100 Unexpected char 0x24 in VT100 escape code '\\e[1$'"},
	    {"\t", "VT100 TODO: VT100 Support \\t tab"},
	    {Esc("]0;t\033\\"), "VT100 Ignore 1 '\\'"},
	    {Esc("[3"), "VT100 Term_HandleVT100: Caching 3 bytes"},
	    {Esc("[") + std::string(40, ';'), "VT100 Term_HandleVT100: Hit max? (Len=42) Flushing cache"},
	};
	for (const Case &c : cases) {
		HostShim_ClearLog();
		auto t = MakeTerm();
		Write(t.get(), c.bytes);
		EXPECT_EQ(HostShim_CountLog(c.line), 1) << c.line << "\n" << HostShim_Log();
	}
	HostShim_ClearLog();
}

// ---- Hostile input -------------------------------------------------------------------

void CheckState(const sVTerm &T, const std::string &What)
{
	const tVT100State &s = T.State;
	ASSERT_GE(s.cache_len, 0) << What;
	ASSERT_LE(s.cache_len, VT100_CACHE_SIZE) << What;
	ASSERT_LT(s.StringLen, (size_t)VT100_STRING_MAX) << What;
	ASSERT_EQ(s.ReplyLen, 0) << What;
	ASSERT_LE(s.U8CarryLen, 3) << What;
	ASSERT_TRUE(s.Mode == MODE_NORMAL || s.Mode == MODE_IGNORE || s.Mode == MODE_STRING) << What;
	ASSERT_TRUE(s.CurFG >= 0 && s.CurFG < 16 && s.CurBG >= 0 && s.CurBG < 16) << What;
	ASSERT_EQ(T.Broken + T.Stalls, 0) << What;
}

TEST(VT100Hostile, NeitherCrashesNorGrows)
{
	// The fixed seed makes the noise and the piece sizes repeat from run to run. Both draw from
	// the same generator, so adding an input changes the pieces used for those after it.
	std::mt19937 rng(20250611);
	auto repeat = [](const std::string &s, int n) {
		std::string out;
		for (int i = 0; i < n; i++)
			out += s;
		return out;
	};
	std::string noise;
	const char *alphabet[] = {"\033", "[", "]", "?", ";", "0", "1", "9", "38", "48", "2", "5", "m", "H", "c",
				  "r", "J", "K", "A", "B", "S", "T", "h", "l", "1047", "1049", "\007", "\\", "\234",
				  "\n", "\r", "\t", "\b", "x", "\303", "\251", "\342\202", "#", "(", "7", "8", "D", "M"};
	for (int i = 0; i < 300000; i++)
		noise += alphabet[rng() % (sizeof(alphabet) / sizeof(alphabet[0]))];
	const std::vector<std::pair<std::string, std::string>> inputs = {
	    {"huge parameters", Esc("[") + std::string(100000, '9') + "H" + Esc("[99999999;99999999;9999999r")},
	    {"many parameters", Esc("[") + repeat("1;", 50000) + "m"},
	    {"huge moves", repeat(Esc("[4294967295A") + Esc("[4294967295B") + Esc("[2147483648C") + Esc("[9D"), 2000)},
	    {"device attribute flood", repeat(Esc("[c"), 20000)},
	    {"unterminated string", Esc("]0;") + std::string(1000000, 'A')},
	    {"string with a long number", Esc("]") + std::string(1000, '9') + ";" + std::string(1000, 'x')},
	    {"short colours", repeat(Esc("[38;2m") + Esc("[38;2;") + Esc("[48;2;1m") + Esc("[38;5m") + Esc("[38m"), 3000)},
	    {"escapes only", std::string(10000, '\033')},
	    {"cut characters", repeat("\303\342\202\360\237\230", 5000)},
	    {"scroll floods", repeat(Esc("[?1047h") + Esc("[2;5r") + Esc("[9999S") + Esc("[9999T") + Esc("[?1047l") + Esc("[9999S"), 1000)},
	    {"noise", noise},
	};
	for (const auto &[name, bytes] : inputs) {
		for (int history : {0, 2}) {
			auto t = std::make_unique<sVTerm>(kOracleWidth, kOracleHeight, history);
			// Recorded calls, titles and input would grow on the heap and hide what the parser
			// itself keeps.
			t->Record = false;
			// Taken once the terminal and its buffers exist. After both passes the count must be
			// exactly the same, so any allocation left behind by the writes fails the test.
			const size_t heap = __sanitizer_get_current_allocated_bytes();
			// One write, then the same bytes in random pieces.
			Write(t.get(), bytes);
			for (size_t at = 0; at < bytes.size();) {
				// Pieces are 1 to 64 bytes long, with the last one cut to what remains. The parser
				// starts this pass in whatever state the first pass left, possibly inside an open
				// string.
				const size_t n = std::min<size_t>(1 + rng() % 64, bytes.size() - at);
				Write(t.get(), bytes.substr(at, n));
				at += n;
			}
			EXPECT_EQ(__sanitizer_get_current_allocated_bytes(), heap) << name;
			CheckState(*t, name);
			// The parser still works afterwards.
			Write(t.get(), std::string("\007\033\\\033[m\033[H\033[2J") + "ok");
			CheckState(*t, name);
			EXPECT_EQ(t->Screen()[0].substr(0, 2), "ok") << name;
		}
		HostShim_ClearLog();
	}
}

// ---- The text decoder ------------------------------------------------------------------

std::vector<Uint32> gDecoded;
// The decoder's callback gets nothing but the terminal and the character, so the results are
// gathered in a global.
void Collect(tTerminal *, uint32_t Codepoint) { gDecoded.push_back(Codepoint); }

std::vector<Uint32> Decode(tTerminal *T, const std::vector<std::string> &Pieces)
{
	// The list is emptied for each call but the carry in the terminal's state is not. A later call
	// can therefore return a character whose first bytes came with an earlier one.
	gDecoded.clear();
	for (const std::string &p : Pieces)
		Term_PutVT100Text(T, p.size(), p.data(), Collect);
	return gDecoded;
}

TEST(VT100Text, CharactersSplitAcrossWritesAreJoined)
{
	struct Case {
		std::string bytes;
		std::vector<Uint32> cps;
	};
	// The bytes E2 82 AC give 2 << 12 | 2 << 6 | 0x2C = 0x20AC. An overlong form, a surrogate or a
	// value past the limit is replaced as one unit, while stray continuation bytes and the invalid
	// lead F8 are each replaced separately.
	const Case cases[] = {
	    {"a\303\251\342\202\254\360\237\230\200z", {'a', 0xE9, 0x20AC, 0x1F600, 'z'}},
	    {"\342\202A", {0xFFFD, 'A'}},
	    {"\200\277", {0xFFFD, 0xFFFD}},
	    {"\370\210\200\200", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
	    {"\300\257", {0xFFFD}},         // overlong '/'
	    {"\355\240\200", {0xFFFD}},     // a surrogate
	    {"\364\220\200\200", {0xFFFD}}, // past U+10FFFF
	    {std::string("a\0b", 3), {'a', 0, 'b'}},
	};
	for (const Case &c : cases) {
		auto t = MakeTerm();
		EXPECT_EQ(Decode(t.get(), {c.bytes}), c.cps);
		for (size_t k = 1; k < c.bytes.size(); k++) {
			// One terminal serves all splits of a case, so the carry has to be empty after each of
			// them, or it would leak into the next.
			EXPECT_EQ(Decode(t.get(), {c.bytes.substr(0, k), c.bytes.substr(k)}), c.cps) << k;
			EXPECT_EQ(t->State.U8CarryLen, 0);
		}
	}
	// A character still open at the end waits; one broken by the next text
	// becomes U+FFFD and the breaking byte counts on its own.
	auto t = MakeTerm();
	EXPECT_EQ(Decode(t.get(), {"\342"}), std::vector<Uint32>{});
	EXPECT_EQ(Decode(t.get(), {"\202"}), std::vector<Uint32>{});
	EXPECT_EQ(Decode(t.get(), {"A"}), (std::vector<Uint32>{0xFFFD, 'A'}));
	// Without a parser state there is nothing to carry in.
	t->StatePtr = nullptr;
	// With no state the two bytes cannot wait for a third, so they become a replacement character
	// at once.
	EXPECT_EQ(Decode(t.get(), {"\342\202"}), std::vector<Uint32>{0xFFFD});
}

TEST(VT100Text, ATerminalWithoutStateGetsItsBytesAsText)
{
	auto t = MakeTerm();
	t->StatePtr = nullptr;
	// All five bytes come back as text, the escape byte included. An empty write returns 0, and
	// sending replies must also cope with the missing state.
	EXPECT_EQ(Term_HandleVT100(t.get(), 5, "\033[31m"), -5);
	EXPECT_EQ(Term_HandleVT100(t.get(), 0, ""), 0);
	Term_SendVT100Replies(t.get());
	EXPECT_EQ(t->Input, "");
}

} // namespace
