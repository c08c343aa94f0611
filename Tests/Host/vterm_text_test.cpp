// The terminals' text buffer, redraws and installation against the
// recording video device of vterm_shim: what the buffer holds, what is
// drawn (and how: row writes and blits), sizes, and the root ioctls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vterm_shim.h"
#include "host_shim.h"

using namespace vtshim;

namespace {

// The screen is 160x96 pixels in cells of 8x16. 20 is not a multiple of 8, so the last tab stop
// falls outside the row and the cut at the right edge gets tested too.
constexpr int kW = 20, kH = 6; // cells

tVTerm &T(int I = 0) { return gVT_Terminals[I]; }

// Installs afresh, so nothing carries over between loop cases. The buffer holds kH * (History + 1)
// rows, 18 for the default of 2. Events are cleared because the installation may draw, and the
// counts below must cover the test's own writes alone.
void Start(int History = 2)
{
	ASSERT_EQ(Install({"Width=" + std::to_string(kW * 8), "Height=" + std::to_string(kH * 16),
			   "Scrollback=" + std::to_string(History)}),
		  0);
	gDevice.events.clear();
}

std::string Trim(std::string S)
{
	while (!S.empty() && S.back() == ' ')
		S.pop_back();
	return S;
}

// Row R of the main buffer, as the device lines are shown.
std::string Row(tVTerm &Term, size_t R)
{
	std::string s;
	for (int c = 0; c < Term.TextWidth; c++) {
		// The stride is the terminal's own TextWidth, not kW, so this also works after a resize.
		const Uint32 ch = Term.Text[R * Term.TextWidth + c].Ch;
		// A cell that was never written holds 0 and reads as a blank, so it compares equal to an
		// erased one. The cast keeps one byte, which is enough for ASCII only.
		s += ch ? (char)ch : ' ';
	}
	return Trim(s);
}

// "From\nFrom+1\n...\nTo".
std::string Numbered(int From, int To)
{
	std::string s;
	// The newline goes before each number but the first. The write position therefore stays on the
	// row of To, and Numbered(0, 17) fills exactly 18 rows without scrolling.
	for (int i = From; i <= To; i++)
		s += (i > From ? "\n" : "") + std::to_string(i);
	return s;
}

// Pads the expected rows with empty ones to the screen height, since Screen() is compared as a
// whole. A list longer than H would be cut.
std::vector<std::string> Lines(std::vector<std::string> L, int H = kH)
{
	L.resize(H);
	return L;
}

// ---- Putting characters --------------------------------------------------------------

TEST(VTermText, AFullRowLeavesTheWrapPending)
{
	Start();
	Write(0, std::string(kW, 'a'));
	EXPECT_EQ(T().WritePos.Row, 0);
	// Col may equal the width, one past the last cell. The wrap to row 1 happens only when the
	// next character arrives.
	EXPECT_EQ(T().WritePos.Col, kW);
	Write(0, "b");
	EXPECT_EQ(T().WritePos.Row, 1);
	EXPECT_EQ(T().WritePos.Col, 1);
	EXPECT_EQ(gDevice.Screen(), Lines({std::string(kW, 'a'), "b"}));
}

TEST(VTermText, TabsBlankUpToTheNextMultipleOfEight)
{
	struct Case {
		std::string before;
		int col;
	} cases[] = {{"abcde", 8}, {"abcdefgh", 16}, {"", 8}, {"a", 8}, {"abcdefghijklmnopq", 20}};
	// The row is filled with x first, so a tab that merely moved the position would leave x
	// behind. After 17 letters the next stop would be 24, which is cut to the width of 20: three
	// blanks and no x remain.
	for (const Case &c : cases) {
		Start();
		Write(0, std::string(kW, 'x') + "\r" + c.before + "\t");
		EXPECT_EQ(T().WritePos.Col, c.col) << c.before;
		const std::string want =
		    c.before + std::string(c.col - c.before.size(), ' ') + std::string(kW - c.col, 'x');
		EXPECT_EQ(Row(T(), 0), Trim(want)) << c.before;
		EXPECT_EQ(gDevice.Line(0), Trim(want)) << c.before;
	}
}

TEST(VTermText, TheLastRowOfTheBufferDropsTheOldestHistoryRow)
{
	Start(2); // 18 rows
	Write(0, Numbered(0, 17));
	EXPECT_EQ(Row(T(), 0), "0");
	EXPECT_EQ(T().WritePos.Row, 17);
	// Row 17 is the last of the 18, so the contents move up one row instead of the position moving
	// down. The view stays on the last six rows, from 18 - 6 = 12.
	Write(0, "\nX");
	EXPECT_EQ(Row(T(), 0), "1");
	EXPECT_EQ(Row(T(), 16), "17");
	EXPECT_EQ(Row(T(), 17), "X");
	EXPECT_EQ(T().WritePos.Row, 17);
	EXPECT_EQ(T().ViewTopRow, 12u);
	EXPECT_EQ(gDevice.Screen(), Lines({"13", "14", "15", "16", "17", "X"}));
	EXPECT_EQ(gDevice.overflows, 0);
}

TEST(VTermText, AHistoryFullForLongKeepsTheNewestRowsInOrder)
{
	Start(1); // 12 rows
	const int rows = 2 * kH;
	Write(0, "0");
	// Far past the first scroll: the buffer's rows move many times.
	for (int i = 1; i < 10 * rows; i++) {
		Write(0, "\n" + std::to_string(i));
		const int oldest = i < rows ? 0 : i - rows + 1;
		for (int r = 0; r < rows; r++) {
			const int line = oldest + r;
			ASSERT_EQ(Row(T(), r), line <= i ? std::to_string(line) : "")
			    << "after line " << i << ", row " << r;
		}
		const int top = i < kH ? 0 : i - kH + 1;
		std::vector<std::string> screen;
		for (int r = 0; r < kH; r++)
			screen.push_back(top + r <= i ? std::to_string(top + r) : "");
		ASSERT_EQ(gDevice.Screen(), screen) << "after line " << i;
	}
	EXPECT_EQ(gDevice.overflows, 0);
}

TEST(VTermText, OutputBringsAViewInTheHistoryBackToTheWriteRow)
{
	Start(2);
	Write(0, Numbered(0, 9));
	// The write row is 9, and the view ends on it: 9 - 6 + 1 = 4.
	EXPECT_EQ(T().ViewTopRow, 4u);
	// The view scrolled back, as Ctrl+Alt+PageUp does.
	T().ViewTopRow = 0;
	// Setting ViewTopRow draws nothing by itself, so the redraw has to be asked for.
	VT_int_UpdateScreen(&T(), 1);
	EXPECT_EQ(gDevice.Screen(), Lines({"0", "1", "2", "3", "4", "5"}));
	EXPECT_EQ(gDevice.cursorX, -1); // the write row is off the screen
	Write(0, "x");
	EXPECT_EQ(T().ViewTopRow, 4u);
	EXPECT_EQ(gDevice.Screen(), Lines({"4", "5", "6", "7", "8", "9x"}));
	// The x lands after the 9, leaving the position at column 2 of row 9, which is screen row 9 -
	// 4 = 5.
	EXPECT_EQ(gDevice.cursorX, 2);
	EXPECT_EQ(gDevice.cursorY, 5);
}

TEST(VTermText, ErasingOutsideTheBufferWarnsAndChangesNothing)
{
	// Without history the buffer is exactly kH rows, which makes row kH the first one outside it.
	Start(0);
	Write(0, "abc");
	// A negative first column selects the whole-row erase, the others the partial one. LastCol is
	// exclusive, so kW is a valid end but not a valid start: even the empty range kW to kW is
	// refused. Each call must warn exactly once.
	struct Case {
		int row, first, last;
		const char *warning;
	} cases[] = {
	    {kH, -1, -1, "Assertion '(Row) < (height)' failed"},
	    {-1, -1, -1, "Assertion '(Row) >= (0)' failed"},
	    {0, 2, 1, "Assertion '(FirstCol) <= (LastCol)' failed"},
	    {0, kW, kW, "Assertion '(FirstCol) < (Term->TextWidth)' failed"},
	    {0, 0, kW + 1, "Assertion '(LastCol) <= (Term->TextWidth)' failed"},
	    {kH, 0, 1, "Assertion '(Row) < (height)' failed"},
	};
	for (const Case &c : cases) {
		HostShim_ClearLog();
		{
			// The erase functions are called with the terminal's lock held. The inner block gives
			// it up after each case, so the next guard can take it.
			ShortLockGuard guard(&T().Lock);
			if (c.first < 0)
				VT_int_ClearLine(&T(), c.row);
			else
				VT_int_ClearInLine(&T(), c.row, c.first, c.last);
		}
		EXPECT_EQ(HostShim_CountLog(c.warning), 1) << c.warning;
		EXPECT_EQ(Row(T(), 0), "abc");
	}
	// In range: cells FirstCol..LastCol-1 only.
	ShortLockGuard guard(&T().Lock);
	VT_int_ClearInLine(&T(), 0, 1, 2);
	EXPECT_EQ(Row(T(), 0), "a c");
}

// ---- What is drawn -------------------------------------------------------------------

TEST(VTermRedraw, ANewlineOnTheLastScreenRowBlitsAndRedrawsOneRow)
{
	Start(2);
	Write(0, Numbered(1, 6));
	gDevice.events.clear();
	Write(0, "\nX");
	ASSERT_EQ(gDevice.Count(Event::Blit), 1u);
	for (const Event &e : gDevice.events) {
		if (e.kind == Event::Blit) {
			// Destination (0, 0), source (0, 16), size 160x80 pixels: screen rows 1 to 5 move up
			// by one row of 16 pixels.
			const int want[6] = {0, 0, 0, 16, kW * 8, (kH - 1) * 16};
			EXPECT_TRUE(std::equal(e.a, e.a + 6, want));
		}
		// Only the new last row, or the row the line feed finished.
		if (e.kind == Event::Text) {
			// Here kW * 8 is bytes, not pixels: 20 cells of 8 bytes each make 160. The last row
			// therefore starts at byte 5 * 160 = 800.
			EXPECT_EQ(e.length, (size_t)kW * 8);
			EXPECT_TRUE(e.offset == (size_t)(kH - 1) * kW * 8) << e.offset;
		}
	}
	EXPECT_EQ(gDevice.Screen(), Lines({"2", "3", "4", "5", "6", "X"}));
}

// Log lines arrive one write each, ending in CR LF: every row is drawn once,
// as it is left, and the cursor placed once per write.
TEST(VTermRedraw, ALineEndingInANewlineDrawsEachOfItsRowsOnce)
{
	const struct {
		std::string text;
		size_t rows;
		std::vector<std::string> screen;
		int cursorY;
	} cases[] = {
	    {"a log line\r\n", 1, Lines({"a log line"}), 1},
	    {std::string(kW, 'w') + "\r\n", 1, Lines({std::string(kW, 'w')}), 1},
	    {std::string(kW + 3, 'x') + "\r\n", 2, Lines({std::string(kW, 'x'), "xxx"}), 2},
	    {"part", 1, Lines({"part"}), 0},
	};
	for (const auto &c : cases) {
		Start();
		Write(0, c.text);
		EXPECT_EQ(gDevice.Count(Event::Text), c.rows) << c.text;
		EXPECT_EQ(gDevice.Count(Event::Cursor), 1u) << c.text;
		EXPECT_EQ(gDevice.Screen(), c.screen) << c.text;
		EXPECT_EQ(gDevice.cursorY, c.cursorY) << c.text;
	}
}

TEST(VTermRedraw, OnlyTheCurrentTerminalDraws)
{
	Start();
	Write(1, "on one");
	// Output to a terminal in the background changes its buffer alone; the switch below draws from
	// that buffer.
	EXPECT_TRUE(gDevice.events.empty());
	EXPECT_EQ(Row(T(1), 0), "on one");
	VT_SetTerminal(1);
	EXPECT_EQ(gDevice.Line(0), "on one");
	EXPECT_EQ(gDevice.cursorX, 6);
	HostShim_ClearLog();
	VT_SetTerminal(0);
	EXPECT_EQ(gDevice.Line(0), "");
	EXPECT_EQ(HostShim_CountLog("VTerm: Changed terminal from 1 to 0"), 1);
	// Valid numbers are 0 to 7. Others are ignored and the current terminal stays.
	VT_SetTerminal(8); // no such terminal
	VT_SetTerminal(-1);
	EXPECT_EQ(giVT_CurrentTerminal, 0);
}

TEST(VTermRedraw, ATerminalNarrowerThanTheScreenUsesTheScreensRowStride)
{
	Start();
	const struct ptydims d = {10, 3, 0, 0};
	ASSERT_EQ(VT_PTYResize(&T(), &d), 0);
	EXPECT_EQ(T().TextWidth, 10);
	// The text wraps at the terminal's 10 columns while a device row is 20 cells. Rows written
	// with a stride of 10 would end up side by side on the screen.
	Write(0, "abcdefghijKL\nmn");
	EXPECT_EQ(gDevice.Screen(), Lines({"abcdefghij", "KL", "mn"}));
	// Rows past the terminal and the margin beside it are blank.
	Write(0, "\n\n\n" + std::string(10, 'z'));
	EXPECT_EQ(gDevice.Screen(), Lines({"", "", std::string(10, 'z')}));
	EXPECT_EQ(gDevice.overflows, 0);
}

// ---- Sizes ---------------------------------------------------------------------------

TEST(VTermResize, ClientSizesAreCheckedAndPositionsFollow)
{
	// A result of 1 is a refusal that leaves the size as it was; one bad dimension is enough, as
	// in 0x3. The full screen size is the largest accepted.
	struct Case {
		Sint16 w, h;
		int result;
		int textW, textH;
	} cases[] = {
	    {0, 0, 1, kW, kH},       {-1, -5, 1, kW, kH},     {0, 3, 1, kW, kH},
	    {kW + 1, kH, 1, kW, kH}, {kW, kH + 1, 1, kW, kH}, {1, 1, 0, 1, 1},
	    {5, 2, 0, 5, 2},         {kW, kH, 0, kW, kH},
	};
	for (const Case &c : cases) {
		Start(1);
		// Puts every position deep into its buffer before the resize. The 20 # after "10" wrap, so
		// the main position ends on row 11, the last of 12. The alternate buffer gets a region and
		// its own position, and ESC 7 saves the main one.
		Write(0, Numbered(0, 10) + std::string(kW, '#') + Esc("[?1047h") + Esc("[2;5r") + "\n\n\n\nalt" +
			     Esc("[?1047l") + Esc("7"));
		const struct ptydims d = {c.w, c.h, 0, 0};
		EXPECT_EQ(VT_PTYResize(&T(), &d), c.result) << c.w << "x" << c.h;
		tVTerm &t = T();
		EXPECT_EQ(t.TextWidth, c.textW);
		EXPECT_EQ(t.TextHeight, c.textH);
		const size_t rows = (size_t)t.TextHeight * (giVT_Scrollback + 1);
		EXPECT_LT(t.WritePos.Row, rows);
		// Columns may equal the width, as a pending wrap does; rows must stay strictly inside.
		EXPECT_LE(t.WritePos.Col, t.TextWidth);
		EXPECT_LT(t.AltWritePos.Row, (size_t)t.TextHeight);
		EXPECT_LE(t.AltWritePos.Col, t.TextWidth);
		EXPECT_LE(t.ViewTopRow + t.TextHeight, rows);
		// A size that equals the current one also returns 0, but the region is not checked for it.
		// A real change must reset the region to the whole new height.
		if (c.result == 0 && (c.w != kW || c.h != kH)) {
			EXPECT_EQ(t.ScrollTop, 0);
			EXPECT_EQ(t.ScrollHeight, c.textH);
		}
		// Still a working terminal, in both buffers.
		Write(0, Esc("8") + "\nok" + Esc("[?1047h") + "\n" + Esc("[S") + "ok" + Esc("[?1047l"));
		Write(0, Esc("[2J") + "fine");
		// In fewer than four columns the word would wrap.
		if (c.textW >= 4)
			EXPECT_EQ(gDevice.Line(0), "fine");
		EXPECT_EQ(gDevice.overflows, 0);
	}
}

// Rows are cut, not wrapped again: "ijklmnop" is lost rather than moved to the next row. Without
// history only two rows remain, so the write position is brought from row 3 to the last one, 1.
TEST(VTermResize, ShrinkingKeepsTheTopLeftOfEachRow)
{
	Start(0);
	Write(0, "abcdefghijklmnop\n0123456789\nthird\nfourth");
	const struct ptydims d = {8, 2, 0, 0};
	ASSERT_EQ(VT_PTYResize(&T(), &d), 0);
	EXPECT_EQ(Row(T(), 0), "abcdefgh");
	EXPECT_EQ(Row(T(), 1), "01234567");
	EXPECT_EQ(T().WritePos.Row, 1);
	EXPECT_EQ(gDevice.Screen(), Lines({"abcdefgh", "01234567"}));
}

// ---- Installation and the root ---------------------------------------------------------

TEST(VTermInstall, DefaultsArgumentsAndFallbacks)
{
	ASSERT_EQ(Install({}), 0);
	EXPECT_EQ(T().TextWidth, 80);
	EXPECT_EQ(T().TextHeight, 30);
	EXPECT_EQ(giVT_Scrollback, 4);
	// The foreground is in the upper 16 bits and the background in the lower: grey on black.
	EXPECT_EQ(T().CurColour, 0x0AAA0000u);
	EXPECT_STREQ(gsVT_OutputDevice, "/Devices/Vesa");
	EXPECT_STREQ(gsVT_InputDevice, "/Devices/Keyboard");
	EXPECT_EQ(gKTerminal, "/Devices/pts/vt0");
	ASSERT_EQ(gPTYs.size(), 8u);
	for (int i = 0; i < 8; i++) {
		EXPECT_EQ(gPTYs[i]->name, "vt" + std::to_string(i));
		// The handle is the terminal itself, which is what VT_PTYOutput receives.
		EXPECT_EQ(gPTYs[i]->handle, &T(i));
		EXPECT_EQ(T(i).VT100Info, &T(i).VT100State);
	}

	Reset();
	gModulesPresent.push_back("BochsGA");
	HostShim_ClearLog();
	// VT_Install takes char pointers, so the arguments are writable arrays. It is called directly
	// because Install resets first and would undo the change to gModulesPresent.
	std::vector<char> a1{'V', 'i', 'd', 'e', 'o', '=', 'B', 'o', 'c', 'h', 's', 'G', 'A', 0};
	std::vector<char> a2{'F', 'o', 'o', '=', '1', 0};
	char *argv[] = {a1.data(), a2.data(), nullptr};
	ASSERT_EQ(VT_Install(argv), 0);
	EXPECT_STREQ(gsVT_OutputDevice, "/Devices/BochsGA");
	EXPECT_EQ(HostShim_CountLog("VTerm: Argument 'Video'='BochsGA'"), 1);
	EXPECT_EQ(HostShim_CountLog("VTerm: Unknown option 'Foo'"), 1);

	ASSERT_EQ(Install({"Video=Nope", "Input=Nope"}), 0);
	EXPECT_STREQ(gsVT_OutputDevice, "/Devices/Vesa");
	EXPECT_STREQ(gsVT_InputDevice, "/Devices/Keyboard");

	Reset();
	// The fallback device is missing as well, so installation fails, and it must do so before any
	// PTY is made.
	gModulesPresent = {"PTY"};
	HostShim_ClearLog();
	char *none[] = {nullptr};
	EXPECT_EQ(VT_Install(none), 1);
	EXPECT_EQ(HostShim_CountLog("VTerm: Video device 'Vesa' is not avaliable, giving up"), 1);
	EXPECT_TRUE(gPTYs.empty());
}

TEST(VTermInstall, InputIsSetUpOnceThePTYsExist)
{
	ASSERT_EQ(Install({}), 0);
	EXPECT_EQ(gPTYsAtInputSetUp, 8);
	// No input module at all: no input set-up, terminals all the same.
	Reset();
	gModulesPresent = {"Vesa", "PTY"};
	char *none[] = {nullptr};
	ASSERT_EQ(VT_Install(none), 0);
	EXPECT_EQ(gPTYsAtInputSetUp, -1);
	EXPECT_EQ(gPTYs.size(), 8u);
}

// What the keyboard interrupt reaches (echo, replies, switching between a
// text and a framebuffer terminal, scrolling redraws) allocates nothing:
// everything it needs was made with the terminal or its mode.
TEST(VTermInstall, TheInterruptPathsDoNotAllocate)
{
	ASSERT_EQ(Install({"Width=160", "Height=96"}), 0);
	const struct ptymode fb = {TERM_MODE_2DACCEL, 0};
	// The mode is set before the allocation mark is taken, so whatever it allocates does not
	// count.
	ASSERT_EQ(VT_PTYModeset(&T(2), &fb), 0);
	// The length is given because the data contains zero bytes, which would otherwise end the
	// string.
	std::string bmp("\x02\x03\x00\x00\x01\x00\x01\x00\xFF\x00\x00\xFF", 12);
	Write(2, bmp);
	gPTYs[0]->echo = true;
	free(malloc(1)); // the last allocation is now this line's
	const char *file = HostShim_LastAllocFile();
	const int line = HostShim_LastAllocLine();
	gInIRQ = 1;
	Write(0, "typed" + Esc("[c") + Esc("]0;title\007") + Esc("[31m") + "\303" + "\251\n\n\n\n\n\n\nmore");
	VT_SetTerminal(2);
	VT_SetTerminal(0);
	T().ViewTopRow = 0;
	VT_int_UpdateScreen(&T(), 1);
	Write(0, "x");
	gInIRQ = 0;
	EXPECT_EQ(HostShim_LastAllocFile(), file);
	EXPECT_EQ(HostShim_LastAllocLine(), line);
	// Seven line feeds lead to row 7, so the view starts at 7 - 6 + 1 = 2 and "more" is on screen
	// row 5. The x also brings the view back from row 0.
	EXPECT_EQ(gDevice.Line(5), "morex");
}

TEST(VTermInstall, APanicWhileATerminalDrawsStillSwitchesToIt)
{
	ASSERT_EQ(Install({}), 0);
	{
		ShortLockGuard guard(&T(7).Lock);
		// The lock is already held here, so a switch that waited for it would never return. The
		// switch must take effect all the same.
		VT_SetTerminal(7);
		EXPECT_EQ(giVT_CurrentTerminal, 7);
	}
	VT_SetTerminal(0);
	EXPECT_EQ(giVT_CurrentTerminal, 0);
}

TEST(VTermInstall, AVideoDeviceThatCannotBeOpenedLeavesWorkingTerminals)
{
	Reset();
	// Set after Reset, which puts the device back to its start state; Install would therefore lose
	// it.
	gDevice.refuseOpen = true;
	HostShim_ClearLog();
	char *none[] = {nullptr};
	ASSERT_EQ(VT_Install(none), 0);
	EXPECT_EQ(HostShim_CountLog("VTerm: Oh F**k, I can't open the video device '/Devices/Vesa'"), 1);
	EXPECT_EQ(giVT_OutputDevHandle, -1);
	Write(0, "nowhere to draw" + Esc("[c"));
	EXPECT_EQ(Row(T(), 0), "nowhere to draw");
	EXPECT_EQ(gPTYs[0]->input, "\033[?1;2c");
	EXPECT_TRUE(gDevice.events.empty());
}

TEST(VTermInstall, TheDeviceMayAnswerAnotherResolution)
{
	Reset();
	gDevice.forceW = 320;
	gDevice.forceH = 200;
	HostShim_ClearLog();
	char *none[] = {nullptr};
	ASSERT_EQ(VT_Install(none), 0);
	EXPECT_EQ(HostShim_CountLog("Selected resolution (640x480) is not supported by the device, using (320x200)"), 1);
	EXPECT_EQ(T().TextWidth, 40);
	// 200 / 16 is 12.5, and the half row at the bottom is not used.
	EXPECT_EQ(T().TextHeight, 12);
	Write(0, "hello");
	EXPECT_EQ(gDevice.Line(0), "hello");
}

TEST(VTermInstall, ClientsCannotAskForMoreThanTheScreen)
{
	ASSERT_EQ(Install({}), 0);
	const struct ptydims big = {100, 40, 0, 0};
	EXPECT_EQ(VT_PTYResize(&T(), &big), 1);
	EXPECT_EQ(T().TextWidth, 80);
}

TEST(VTermRoot, IOCtls)
{
	ASSERT_EQ(Install({}), 0);
	tVFS_Node *root = &gVT_DrvInfo.RootNode;
	EXPECT_STREQ(gVT_DrvInfo.Name, "VTerm");
	EXPECT_STREQ(root->Type->TypeName, "VTerm Root");
	EXPECT_EQ(root->Inode, ~(Uint64)0);
	EXPECT_EQ(root->Size, 8u);

	EXPECT_EQ(VT_Root_IOCtl(root, 0, nullptr), 1);
	// Filled with ones to show that the two trailing zero bytes are written too; memcmp is needed
	// to see them.
	char ident[4] = {1, 1, 1, 1};
	EXPECT_EQ(VT_Root_IOCtl(root, 1, ident), 0);
	EXPECT_EQ(memcmp(ident, "VT\0\0", 4), 0);
	EXPECT_EQ(VT_Root_IOCtl(root, 1, nullptr), -1);
	EXPECT_EQ(VT_Root_IOCtl(root, 2, nullptr), 50);
	EXPECT_EQ(VT_Root_IOCtl(root, 3, nullptr), 0);
	EXPECT_EQ(VT_Root_IOCtl(root, 99, nullptr), 0);

	char path[64] = {};
	// The result is the length of the path without its NUL. A null buffer, as below, just asks for
	// that length.
	EXPECT_EQ(VT_Root_IOCtl(root, 4, path), 13);
	EXPECT_STREQ(path, "/Devices/Vesa");
	EXPECT_EQ(VT_Root_IOCtl(root, 4, nullptr), 13);

	char other[] = "/Devices/Vesa2";
	gUID = 1000;
	// Only user 0 may change the device; a refused or failed request leaves the old path in place.
	EXPECT_EQ(VT_Root_IOCtl(root, 5, other), -8);
	EXPECT_STREQ(gsVT_OutputDevice, "/Devices/Vesa");
	gUID = 0;
	EXPECT_EQ(VT_Root_IOCtl(root, 5, nullptr), -5);
	// Memory the caller cannot hand over: page 0 is unmapped in the fake.
	HostShim_ResetPages();
	// Not null but in the unmapped page, so a plain null check would let it through.
	EXPECT_EQ(VT_Root_IOCtl(root, 5, (void *)0x10), -5);
	EXPECT_EQ(VT_Root_IOCtl(root, 1, (void *)0x10), -1);
	EXPECT_EQ(VT_Root_IOCtl(root, 4, (void *)0x10), -1);
	EXPECT_STREQ(gsVT_OutputDevice, "/Devices/Vesa");

	// A new device of another size: the terminals follow it.
	gModulesPresent.push_back("Vesa2");
	gDevice.forceW = 320;
	gDevice.forceH = 240;
	Write(0, "kept");
	EXPECT_EQ(VT_Root_IOCtl(root, 5, other), 1);
	EXPECT_STREQ(gsVT_OutputDevice, "/Devices/Vesa2");
	EXPECT_EQ(T().TextWidth, 40);
	// 240 / 16 = 15 rows. Terminal 7 is in the background and is resized as well.
	EXPECT_EQ(T(7).TextHeight, 15);
	EXPECT_EQ(gDevice.Line(0), "kept");
	EXPECT_EQ(giVT_CurrentTerminal, 0);
}

} // namespace
