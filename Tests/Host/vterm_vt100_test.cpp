// The VT100 parser joined to the real text buffer and drawn on the fake
// video device: what the device shows is held against tmux for the standard
// sequences (vt100_cases.h, made by gen_vt100_cases.py), and against the
// terminal's own expectations where it differs from tmux on purpose.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vterm_shim.h"
#include "host_shim.h"

#include "vt100_cases.h"

using namespace vtshim;

namespace {

struct Pos {
	int Row, Col;
	bool operator==(const Pos &) const = default;
};
void PrintTo(const Pos &P, std::ostream *Os) { *Os << "(row " << P.Row << ", column " << P.Col << ")"; }

tVTerm &T0() { return gVT_Terminals[0]; }

// A kOracleWidth x kOracleHeight screen with History screens above it.
void Start(int History)
{
	ASSERT_EQ(Install({"Width=" + std::to_string(kOracleWidth * 8), "Height=" + std::to_string(kOracleHeight * 16),
			   "Scrollback=" + std::to_string(History)}),
		  0);
	gDevice.events.clear();
}

// The write position, its row counted on the screen.
Pos Cursor()
{
	tVTerm &t = T0();
	const tVT_Pos *wp = VT_int_GetWritePosPtr(&t);
	const int top = (t.Flags & VT_FLAG_ALTSCREEN) ? 0 : (int)t.ViewTopRow;
	return {wp->Row - top, wp->Col};
}

std::vector<std::string> Lines(std::vector<std::string> L)
{
	L.resize(kOracleHeight);
	return L;
}

// Everything a write can change, to compare two runs.
struct Snapshot {
	std::vector<std::string> Screen;
	std::vector<Uint32> Main, Alt;
	Pos Write, AltWrite;
	size_t View;
	int Flags, ScrollTop, ScrollHeight;
	Uint32 Colour;
	int DevX, DevY;
	std::string Input;
	bool operator==(const Snapshot &) const = default;
};

Snapshot Snap()
{
	tVTerm &t = T0();
	Snapshot s;
	s.Screen = gDevice.Screen();
	const size_t mainCells = (size_t)t.TextWidth * t.TextHeight * (giVT_Scrollback + 1);
	for (size_t i = 0; i < mainCells; i++) {
		s.Main.push_back(t.Text[i].Ch);
		s.Main.push_back(t.Text[i].Colour);
	}
	for (size_t i = 0; i < (size_t)t.TextWidth * t.TextHeight; i++)
		s.Alt.push_back(t.AltBuf[i].Ch);
	s.Write = {t.WritePos.Row, t.WritePos.Col};
	s.AltWrite = {t.AltWritePos.Row, t.AltWritePos.Col};
	s.View = t.ViewTopRow;
	s.Flags = t.Flags;
	s.ScrollTop = t.ScrollTop;
	s.ScrollHeight = t.ScrollHeight;
	s.Colour = t.CurColour;
	s.DevX = gDevice.cursorX;
	s.DevY = gDevice.cursorY;
	s.Input = gPTYs[0]->input;
	return s;
}

const std::string kDigits20 = "01234567890123456789";

// ---- Standard sequences: what tmux shows -------------------------------------------

TEST(VTermVT100, ScreenAndCursorMatchTmux)
{
	for (const auto &c : kVt100Oracle) {
		Start(0);
		Write(0, std::string(c.bytes, c.size));
		const std::vector<std::string> want(c.lines, c.lines + kOracleHeight);
		EXPECT_EQ(gDevice.Screen(), want) << c.name;
		EXPECT_EQ(Cursor(), (Pos{c.y, c.x})) << c.name;
		// The device's cursor sits on the last column while a wrap is pending.
		EXPECT_EQ(gDevice.cursorX, c.x < kOracleWidth ? c.x : kOracleWidth - 1) << c.name;
		EXPECT_EQ(gDevice.cursorY, c.y) << c.name;
		EXPECT_EQ(gDevice.overflows, 0) << c.name;
	}
}

// ---- Where this terminal differs from tmux on purpose --------------------------------

struct PartCase {
	const char *name;
	std::string bytes;
	std::vector<std::string> lines;
	Pos cursor; // row on the screen, column
	int history = 0;
	int refused = 0; // warning lines of refused positions
};

const std::vector<PartCase> &PartCases()
{
	static const std::vector<PartCase> cases = {
	    {"ESC [ 0 ; 0 H is refused", "ab" + Esc("[0;0HX"), Lines({"abX"}), {0, 3}, 0, 1},
	    {"a position past the screen is refused", "ab" + Esc("[99999;99999HX"), Lines({"abX"}), {0, 3}, 0, 1},
	    {"huge counts saturate and stop at the edges", Esc("[99999999999B") + Esc("[4294967297CZ"),
	     Lines({"", "", "", "", "", "                   Z"}), {5, 20}},
	    {"huge counts up and left", Esc("[5;5H") + Esc("[99999999999A") + Esc("[4294967297DZ"), Lines({"Z"}),
	     {0, 1}},
	    {"ESC [ 1 K keeps the write column", "abcdefgh" + Esc("[1;4H") + Esc("[1K"), Lines({"   defgh"}), {0, 3}},
	    {"ESC [ J erases the whole write row", "abcdefgh\nxyz" + Esc("[1;4H") + Esc("[J"), Lines({}), {0, 3}},
	    {"ESC [ 1 J erases the rows above", "ab\ncd\nef" + Esc("[2;2H") + Esc("[1J"), Lines({"", "cd", "ef"}),
	     {1, 1}},
	    {"ESC [ 2 J goes home", "ab\ncd" + Esc("[2J"), Lines({}), {0, 0}},
	    {"ESC D on the last row does not scroll", "1\n2\n3\n4\n5\n6" + Esc("DX"),
	     Lines({"1", "2", "3", "4", "5", "6X"}), {5, 2}},
	    {"ESC M on the first row does not scroll", "ab" + Esc("MX"), Lines({"abX"}), {0, 3}},
	    {"a line feed on the last row scrolls with the next character", "1\n2\n3\n4\n5\n6\nX",
	     Lines({"2", "3", "4", "5", "6", "X"}), {5, 1}, 1},
	    {"a line feed with the wrap pending moves two rows", kDigits20 + "\nX",
	     Lines({kDigits20.c_str(), "", "X"}), {2, 1}},
	    {"a tab blanks the cells it passes", "abcdefghij\r\tX", Lines({"        Xj"}), {0, 9}},
	    {"the main buffer ignores the scrolling region", Esc("[2;4r") + "1\n2\n3\n4\n5\n6\n7",
	     Lines({"2", "3", "4", "5", "6", "7"}), {5, 1}, 1},
	    {"rows count from the oldest line of history", "1\n2\n3\n4\n5\n6\n7\n8" + Esc("[1;1HX"),
	     Lines({"X", "2", "3", "4", "5", "6"}), {0, 1}, 1},
	    {"ESC [ S moves the view back into the history", "1\n2\n3\n4\n5\n6\n7\n8" + Esc("[S"),
	     Lines({"2", "3", "4", "5", "6", "7"}), {6, 1}, 1},
	    {"the alternate buffer has its own write position", "main" + Esc("[?1047hALT"), Lines({"ALT"}), {0, 3}},
	    {"the main buffer comes back intact", "main" + Esc("[?1049halt") + Esc("[?1049l!"), Lines({"main!"}),
	     {0, 5}},
	    {"ESC [ S scrolls the alternate buffer's region up",
	     Esc("[?1047h") + "1\n2\n3\n4\n5\n6" + Esc("[2;4r") + Esc("[S"), Lines({"1", "3", "4", "", "5", "6"}),
	     {5, 1}},
	    {"ESC [ 2 T scrolls it down", Esc("[?1047h") + "1\n2\n3\n4\n5\n6" + Esc("[2;4r") + Esc("[2T"),
	     Lines({"1", "", "", "2", "5", "6"}), {5, 1}},
	    {"ESC [ r resets the region", Esc("[?1047h") + Esc("[2;4r") + Esc("[r") + "1\n2\n3\n4\n5\n6" + Esc("[S"),
	     Lines({"2", "3", "4", "5", "6"}), {5, 1}},
	    {"an overlong sequence is dropped, not the text after it", Esc("[") + std::string(40, ';') + "mAB",
	     Lines({"AB"}), {0, 2}},
	    {"a string ended across writes by ESC and backslash", Esc("]0;title\033\\X"), Lines({"X"}), {0, 1}},
	    {"a malformed byte keeps the next character", "\303A", Lines({"\357\277\275A"}), {0, 2}},
	};
	return cases;
}

TEST(VTermVT100, TheTerminalsOwnDifferences)
{
	for (const PartCase &c : PartCases()) {
		Start(c.history);
		HostShim_ClearLog();
		Write(0, c.bytes);
		EXPECT_EQ(gDevice.Screen(), c.lines) << c.name;
		EXPECT_EQ(Cursor(), c.cursor) << c.name;
		EXPECT_EQ(HostShim_CountLog("Assertion '(Row)") + HostShim_CountLog("Assertion '(Col)"), c.refused)
		    << c.name;
		EXPECT_EQ(gDevice.overflows, 0) << c.name;
	}
}

// ---- Any split of the bytes over writes gives the same terminal ------------------

Snapshot RunPieces(const std::string &Name, int History, const std::vector<std::string> &Pieces)
{
	Start(History);
	for (const std::string &p : Pieces)
		Write(0, p);
	EXPECT_EQ(gDevice.overflows, 0) << Name;
	return Snap();
}

TEST(VTermVT100, EveryWriteBoundaryGivesTheSameTerminal)
{
	std::vector<std::tuple<std::string, int, std::string>> all;
	for (const auto &c : kVt100Oracle)
		all.emplace_back(c.name, 0, std::string(c.bytes, c.size));
	for (const PartCase &c : PartCases())
		all.emplace_back(c.name, c.history, c.bytes);
	all.emplace_back("colours", 0, Esc("[1;31ma") + Esc("[38;2;255;128;0mb") + Esc("[48;2;1;2;3m") + Esc("[94;101mc"));
	all.emplace_back("reply", 0, Esc("[c") + "ab" + Esc("[c"));
	all.emplace_back("UTF-8", 0, "a\303\251\342\202\254\360\237\230\200\nb");
	for (const auto &[name, history, bytes] : all) {
		const Snapshot whole = RunPieces(name, history, {bytes});
		for (size_t k = 1; k < bytes.size(); k++)
			ASSERT_EQ(RunPieces(name, history, {bytes.substr(0, k), bytes.substr(k)}), whole)
			    << name << " split at " << k;
		std::vector<std::string> single;
		for (char c : bytes)
			single.emplace_back(1, c);
		ASSERT_EQ(RunPieces(name, history, single), whole) << name << " byte by byte";
	}
}

// ---- Colours in the cells ----------------------------------------------------------

TEST(VTermVT100, SelectGraphicRenditionColoursTheCells)
{
	struct Case {
		std::string bytes;
		Uint32 colour; // of the cell written after the bytes
	} cases[] = {
	    {"", 0x0AAA0000},
	    {Esc("[31m"), 0x07000000},
	    {Esc("[1;31m"), 0x0F000000},
	    {Esc("[91m"), 0x0F000000},
	    // Bold after a bright colour stays in the palette.
	    {Esc("[97m") + Esc("[1m"), 0x0FFF0000},
	    {Esc("[90m") + Esc("[1m"), 0x0CCC0000},
	    // ESC [ m ends bold as SGR 0 does.
	    {Esc("[1m") + Esc("[m") + Esc("[31m"), 0x07000000},
	    {Esc("[1m") + Esc("[0m") + Esc("[32m"), 0x00700000},
	    {Esc("[38;2;255;128;0m"), 0x0F700000},
	    {Esc("[48;2;0;0;255m"), 0x0AAA000F},
	    // Missing channels are 0, values over 255 keep their low byte.
	    {Esc("[38;2m"), 0x00000000},
	    {Esc("[38;2;255m"), 0x0F000000},
	    {Esc("[38;2;511;256;9999m"), 0x0F000000},
	    {Esc("[44;103m"), 0x0AAA0FF0},
	};
	for (const Case &c : cases) {
		Start(0);
		Write(0, c.bytes + "x");
		EXPECT_EQ(gDevice.Cell(0, 0).Ch, (Uint32)'x') << c.bytes.substr(1);
		EXPECT_EQ(gDevice.Cell(0, 0).Colour, c.colour) << c.bytes.substr(1);
	}
}

// ---- Replies go to the input after the write, outside the terminal's lock --------

TEST(VTermVT100, DeviceAttributesAreRepliedOutsideTheLock)
{
	Start(0);
	Write(0, Esc("[c") + Esc("[5n") + "ok");
	EXPECT_EQ(gPTYs[0]->input, "\033[?1;2c");
	EXPECT_EQ(gPTYs[0]->lockedSends, 0);
	EXPECT_EQ(gDevice.Line(0), "ok");

	// With echo the reply comes straight back as output: once, harmlessly.
	Start(0);
	gPTYs[0]->echo = true;
	Write(0, Esc("[c") + "ok");
	EXPECT_EQ(gPTYs[0]->input, "\033[?1;2c");
	EXPECT_EQ(gDevice.Line(0), "ok");

	// A flood is bounded per write chunk and the terminal keeps working.
	Start(0);
	gPTYs[0]->echo = true;
	std::string flood;
	for (int i = 0; i < 5000; i++)
		flood += Esc("[c");
	Write(0, flood + "ok");
	EXPECT_EQ(gDevice.Line(0), "ok");
	EXPECT_LE(gPTYs[0]->input.size(), flood.size());
	EXPECT_EQ(gPTYs[0]->input.size() % 7, 0u);
	EXPECT_EQ(gPTYs[0]->lockedSends, 0);
}

// A log line that reaches the terminal while it draws is dropped, not drawn
// into the middle of the drawing (which would take its lock twice).
TEST(VTermVT100, OutputArrivingWhileTheTerminalDrawsIsDropped)
{
	Start(0);
	static int calls;
	calls = 0;
	gDevice.duringWrite = [] {
		if (calls++ < 4)
			Write(0, "LOG");
	};
	Write(0, "ab\ncd");
	gDevice.duringWrite = nullptr;
	EXPECT_EQ(gDevice.Screen(), Lines({"ab", "cd"}));
	EXPECT_GT(calls, 0);
}

TEST(VTermVT100, CharactersSplitAcrossWritesAreJoined)
{
	Start(0);
	const std::string s = "\303\251\342\202\254\360\237\230\200";
	for (char c : s)
		Write(0, std::string(1, c));
	EXPECT_EQ(gDevice.Line(0), s);
	EXPECT_EQ(Cursor(), (Pos{0, 3}));
	// A lead byte ending the write does not read past it.
	Write(0, "\360");
	Write(0, "x");
	EXPECT_EQ(gDevice.Line(0), s + "\357\277\275x");
}

} // namespace
