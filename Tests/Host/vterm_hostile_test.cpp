// Output a hostile program can write to its own terminal: after each entry
// of the table (and after all of them in a row) the kernel's terminal has
// neither crashed nor touched memory it does not own (AddressSanitizer),
// the device was never written out of bounds, and the terminal still shows
// what is written next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vterm_shim.h"
#include "host_shim.h"

using namespace vtshim;

namespace {

std::string Repeat(const std::string &S, int N)
{
	std::string out;
	for (int i = 0; i < N; i++)
		out += S;
	return out;
}

// The count goes out as three bytes, low byte first, and is not compared with what follows, so a
// case can declare 0xFFFFFF words and send a few bytes.
std::string Header(int Cmd, unsigned Words)
{
	std::string s(1, (char)Cmd);
	s += (char)(Words & 0xFF);
	s += (char)((Words >> 8) & 0xFF);
	s += (char)((Words >> 16) & 0xFF);
	return s;
}

struct Hostile {
	const char *name;
	std::string bytes;
};

// The order matters in TextOutput, whose second part writes all the entries to one terminal: each
// then starts from whatever state the one before left behind. An entry that holds a zero byte has
// to give its length, or the literal would end there.
const std::vector<Hostile> &TextCases()
{
	static const std::vector<Hostile> cases = {
	    {"huge CSI parameters", Esc("[99999999999999999999;99999999999999999999H") + Esc("[4294967295A") +
					Esc("[2147483648B") + Esc("[99999999999C") + Esc("[-5D") +
					Esc("[99999999999S") + Esc("[99999999999T") + Esc("[99999999999;1r")},
	    {"huge counts on the alternate buffer", Esc("[?1049h") + Esc("[99999S") + Esc("[99999T") +
							Esc("[2;99999r") + Esc("[99999;2r") + "x" +
							Esc("[?1049l")},
	    {"device attribute floods", Repeat(Esc("[c"), 20000)},
	    {"unterminated OSC string", Esc("]0;") + std::string(100000, 'A')},
	    {"OSC without a number", Esc("]") + std::string(5000, ';')},
	    {"OSC with a huge number", Esc("]") + std::string(5000, '9') + ";x"},
	    {"SGR 38;2 with missing parameters", Esc("[38;2m") + Esc("[48;2;1m") + Esc("[38;2;1;2m") + Esc("[38;5m") +
						      Esc("[38m") + Esc("[48m") + Esc("[38;2;99999;99999;99999m")},
	    {"SGR with many parameters", Esc("[") + Repeat("1;", 200) + "31m" + Esc("[") + Repeat("97;", 10) + "m"},
	    {"cache overflow in the middle of a write", Esc("[") + std::string(31, '1') + "ok" + Esc("[1")},
	    {"escape after escape", Repeat("\033", 1000) + Repeat("\033[", 1000)},
	    {"private modes", Esc("[?99999999h") + Esc("[?1049h") + Esc("[?1049h") + Esc("[?1047l") + Esc("[?1047l")},
	    {"erases everywhere", Esc("[99999J") + Esc("[99999K") + Esc("[1J") + Esc("[2K") + Esc("[1K") + Esc("[J")},
	    {"tabs and backspaces at the edges", Repeat("\t", 300) + Repeat("\b", 300) + Repeat("x\t", 100)},
	    {"save and restore across buffers", Esc("[99;99H") + Esc("7") + Esc("[?1047h") + Esc("8x") +
						    Esc("[?1047l") + Esc("8x") + Esc("[u")},
	    {"broken UTF-8", "\xF8\xF9\xFA\xFF\xFE\xC0\x80\xE0\x80\x80\xF4\x90\x80\x80\xED\xA0\x80\xF0"},
	    {"control bytes", std::string("\x00\x01\x07\x0B\x0C\x0E\x1A\x1C\x1F\x7F\x9B\x9C\x9D", 13)},
	    {"scroll floods", Repeat("\n", 5000) + Repeat(Esc("M"), 5000) + Repeat(Esc("D"), 5000)},
	};
	return cases;
}

// What the terminal shows once the hostile bytes are followed by a string
// terminator, a reset and a clear.
void ExpectWorking(const char *Name)
{
	// The order matters: the BEL ends an OSC string left open, which would otherwise swallow the
	// rest, and the alternate buffer is left before the clear, so that the main one is cleared and
	// takes the text.
	Write(0, "\007" + Esc("[0m") + Esc("[?1047l") + Esc("[2J") + "ok");
	EXPECT_EQ(gDevice.Line(0), "ok") << Name;
	EXPECT_EQ(gVT_Terminals[0].WritePos.Row, 0) << Name;
	EXPECT_EQ(gVT_Terminals[0].WritePos.Col, 2) << Name;
	EXPECT_EQ(gDevice.overflows, 0) << Name;
	// Counts replies sent to the PTY while the terminal's lock was held. With echo on, such a send
	// runs the terminal's output again before it returns.
	EXPECT_EQ(gPTYs[0]->lockedSends, 0) << Name;
}

TEST(VTermHostile, TextOutput)
{
	for (const Hostile &h : TextCases()) {
		ASSERT_EQ(Install({"Width=160", "Height=96", "Scrollback=1"}), 0);
		// Has to follow Install, which deletes the old fake PTYs. Replies, as to the device
		// attribute requests, then come back as further output.
		gPTYs[0]->echo = true;
		Write(0, h.bytes);
		ExpectWorking(h.name);
	}
	// One after the other, on one terminal, with the view scrolled back.
	ASSERT_EQ(Install({"Width=160", "Height=96", "Scrollback=1"}), 0);
	gPTYs[0]->echo = true;
	for (const Hostile &h : TextCases()) {
		Write(0, h.bytes);
		gVT_Terminals[0].ViewTopRow = 0;
	}
	ExpectWorking("all of them");
}

TEST(VTermHostile, Resizes)
{
	const Sint16 sizes[][2] = {{0, 0},     {-1, -1},  {-32768, 5}, {32767, 32767}, {1, 1},
				   {1, 32767}, {20, 1},   {0, 6},      {20, 6},        {2, 2}};
	ASSERT_EQ(Install({"Width=160", "Height=96", "Scrollback=1"}), 0);
	for (auto &s : sizes) {
		const struct ptydims d = {s[0], s[1], 0, 0};
		// The result is not looked at, as a refused size is fine here: the output below then runs
		// at the size still in force. It goes through both buffers, with a scroll region of rows 3
		// to 9 that a 6-row terminal does not have.
		VT_PTYResize(&gVT_Terminals[0], &d);
		Write(0, "abc\n" + Esc("[?1047h") + "\n\n\ndef" + Esc("[3;9r") + Esc("[S") + Esc("[?1047l") + "g");
	}
	const struct ptydims d = {20, 6, 0, 0};
	ASSERT_EQ(VT_PTYResize(&gVT_Terminals[0], &d), 0);
	ExpectWorking("after resizes");
}

TEST(VTermHostile, CommandStreams)
{
	// The last entry aims at pixel 0x3FFFFFFF, which at 4 bytes each is byte 0xFFFFFFFC, the last
	// word below 4 GiB. The entry with a bitmap bigger than its command claims 16 by 16 pixels but
	// brings a single one.
	const std::vector<Hostile> cases = {
	    {"commands of size 0", Repeat(Header(1, 0), 1000) + Repeat(Header(0, 0), 1000)},
	    {"absurd cursor bitmaps", Header(2, 0xFFFFFF) + std::string("\xFF\xFF\xFF\xFF", 4) + std::string(64, 'p') +
					  Header(2, 3) + std::string("\x00\x01\x00\x01", 4) + std::string(4, 'q')},
	    {"a bitmap bigger than its command", Header(2, 3) + std::string("\x10\x00\x10\x00", 4) + std::string(4, 'r')},
	    {"garbage", Repeat(std::string("\x02\x01\x00\x00\x06\x02\x00\x00\xFF\xFF\xFF\xFF", 12), 200)},
	    {"sends past the end", Header(6, 3) + std::string("\xFF\xFF\xFF\x3F", 4) + "abcd"},
	};
	for (const Hostile &h : cases) {
		ASSERT_EQ(Install({"Width=160", "Height=96"}), 0);
		const struct ptymode m = {TERM_MODE_2DACCEL, 0};
		ASSERT_EQ(VT_PTYModeset(&gVT_Terminals[0], &m), 0);
		Write(0, h.bytes);
		// The terminal goes back to text and works.
		const struct ptymode text = {TERM_MODE_TEXT, 3};
		// A command may still be waiting for its payload here; the mode change has to drop it, or
		// the text would be taken as data.
		ASSERT_EQ(VT_PTYModeset(&gVT_Terminals[0], &text), 0);
		ExpectWorking(h.name);
	}
}

} // namespace
