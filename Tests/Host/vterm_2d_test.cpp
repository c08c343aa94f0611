// Framebuffer and 2D-command terminals against the fake video device: the
// command stream split at every byte boundary, its malformed commands, the
// placement of pixels and the pictures kept across terminal switches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vterm_shim.h"
#include "host_shim.h"

using namespace vtshim;

namespace {

// The picture has 3072 pixels, so offset kSW * kSH - 1 is the last one that can be drawn.
constexpr int kSW = 64, kSH = 48; // screen pixels

tVTerm &T(int I = 0) { return gVT_Terminals[I]; }

// Install starts from a full reset, so each call begins with a blank device and fresh terminals.
// The events are dropped last, so that later counts leave out what the set-up wrote. A failed
// ASSERT leaves only this helper; the calling test runs on.
void Start(int Mode)
{
	ASSERT_EQ(Install({"Width=" + std::to_string(kSW), "Height=" + std::to_string(kSH)}), 0);
	const struct ptymode m = {(Uint32)Mode, 0};
	ASSERT_EQ(VT_PTYModeset(&T(), &m), 0);
	gDevice.events.clear();
}

void Put16(std::string &S, unsigned V)
{
	S += (char)(V & 0xFF);
	S += (char)((V >> 8) & 0xFF);
}
void Put32(std::string &S, Uint32 V)
{
	Put16(S, V & 0xFFFF);
	Put16(S, V >> 16);
}

// A command header declaring Words 32-bit words in all.
std::string Header(int Cmd, unsigned Words)
{
	std::string s(1, (char)Cmd);
	s += (char)(Words & 0xFF);
	// Together with the byte before, this is a 24-bit count, low byte first: 0x012345 becomes 45
	// 23 01. It includes the header word itself, so CursorPos declares 2 words for 4 bytes of
	// payload.
	Put16(s, Words >> 8);
	return s;
}

std::string CursorPos(unsigned X, unsigned Y)
{
	std::string s = Header(1, 2);
	Put16(s, X);
	Put16(s, Y);
	return s;
}

// W and H go out as given and are not checked against Px, which lets a test claim a size its
// pixels do not fill. ExtraWords adds padding that the declared count covers, so the reader has to
// skip it to find the next command.
std::string CursorBitmap(unsigned W, unsigned H, const std::vector<Uint32> &Px, int ExtraWords = 0)
{
	std::string s = Header(2, 2 + (unsigned)Px.size() + ExtraWords);
	Put16(s, W);
	Put16(s, H);
	for (Uint32 p : Px)
		Put32(s, p);
	s += std::string(ExtraWords * 4, '\x55');
	return s;
}

// Ofs counts pixels of the terminal's picture, not bytes: kSW + 3 is column 3 of row 1 when the
// terminal is as wide as the screen.
std::string SendData(Uint32 Ofs, const std::vector<Uint32> &Px)
{
	std::string s = Header(6, 2 + (unsigned)Px.size());
	Put32(s, Ofs);
	for (Uint32 p : Px)
		Put32(s, p);
	return s;
}

struct Result {
	std::vector<Uint32> pixels;
	int cx, cy;
	std::vector<Uint8> bitmap;
	bool operator==(const Result &) const = default;
};

Result RunStream(const std::vector<std::string> &Pieces)
{
	Start(TERM_MODE_2DACCEL);
	for (const std::string &p : Pieces)
		Write(0, p);
	EXPECT_EQ(gDevice.overflows, 0);
	return {gDevice.pixels, T().VideoCursorX, T().VideoCursorY, gDevice.cursorBitmap};
}

const std::string &Stream()
{
	// Good commands stand between bad ones: command 3 with 12 payload bytes, a zero size, a cursor
	// position one word short, and command 9. The last CursorPos shows that each of them was
	// stepped over by the right number of bytes.
	static const std::string s = CursorPos(5, 7) + CursorBitmap(2, 2, {0xFF000001, 2, 3, 0xFF000004}, 1) +
				     Header(3, 4) + std::string(12, '\x7F') + SendData(kSW + 3, {11, 12, 13}) +
				     Header(0, 0) + Header(1, 1) + SendData(0, {21}) + Header(9, 1) +
				     CursorPos(9, 10);
	return s;
}

TEST(VTerm2D, TheStreamDoesWhatItSays)
{
	HostShim_ClearLog();
	const Result r = RunStream({Stream()});
	EXPECT_EQ(r.cx, 9);
	EXPECT_EQ(r.cy, 10);
	EXPECT_EQ(gDevice.cursorX, 9);
	EXPECT_EQ(gDevice.cursorY, 10);
	// Eight bytes come before the pixels, then 2 * 2 pixels of 4 bytes follow; the padding word is
	// not passed on. Byte 8 + 12 is the low byte of the fourth pixel, 0xFF000004.
	ASSERT_EQ(r.bitmap.size(), 8u + 16);
	EXPECT_EQ(r.bitmap[0], 2);
	EXPECT_EQ(r.bitmap[2], 2);
	EXPECT_EQ(r.bitmap[8], 1);
	EXPECT_EQ(r.bitmap[8 + 12], 4);
	EXPECT_EQ(r.pixels[0], 21u);
	EXPECT_EQ(r.pixels[kSW + 3], 11u);
	EXPECT_EQ(r.pixels[kSW + 5], 13u);
	EXPECT_EQ(r.pixels[kSW + 6], 0u);
	EXPECT_EQ(HostShim_CountLog("VTerm: 2D Comand 3 not handled"), 1);
	EXPECT_EQ(HostShim_CountLog("VTerm: 2D Comand 9 not handled"), 1);
	EXPECT_EQ(HostShim_CountLog("VTerm: Command size too small (==0)"), 1);
}

TEST(VTerm2D, EverySplitGivesTheSameResult)
{
	const std::string &s = Stream();
	const Result whole = RunStream({s});
	for (size_t k = 1; k < s.size(); k++)
		ASSERT_EQ(RunStream({s.substr(0, k), s.substr(k)}), whole) << "split at " << k;
	for (size_t k = 1; k + 5 < s.size(); k += 3)
		ASSERT_EQ(RunStream({s.substr(0, k), s.substr(k, 5), s.substr(k + 5)}), whole) << "three pieces at " << k;
	std::vector<std::string> single;
	for (char c : s)
		single.emplace_back(1, c);
	ASSERT_EQ(RunStream(single), whole) << "byte by byte";
	// Long writes, worked on directly rather than through the cache.
	std::string big = SendData(0, std::vector<Uint32>(200, 7)) + s;
	const Result bigWhole = RunStream({big});
	EXPECT_EQ(bigWhole.pixels[199], 7u);
	// Stepping the cut by 7 still visits every position within a 4-byte word: 1, 8, 15 and 22
	// leave 1, 0, 3 and 2.
	for (size_t k = 1; k < big.size(); k += 7)
		ASSERT_EQ(RunStream({big.substr(0, k), big.substr(k)}), bigWhole) << "long, split at " << k;
}

TEST(VTerm2D, MalformedCommandsAreSkippedAndTheStreamGoesOn)
{
	// The order counts: the first five entries are used again by index further down, so a new case
	// that needs a reset belongs after them.
	struct Case {
		const char *name;
		std::string bytes;
	} cases[] = {
	    {"size 0", Header(1, 0) + Header(6, 0)},
	    {"size under the record", Header(2, 1) + Header(6, 1)},
	    {"absurd bitmap", CursorBitmap(65535, 65535, {1, 2, 3})},
	    {"bitmap of width 0", CursorBitmap(0, 5, {1})},
	    {"bitmap just too wide", CursorBitmap(VIDEO_CURSOR_MAX_SIDE + 1, 1, {1})},
	    {"send past the picture", SendData(0xFFFFFFFF, {1, 2}) + SendData(kSW * kSH, {3})},
	    {"send that overruns the picture", SendData(kSW * kSH - 1, {5, 6, 7})},
	    {"huge declared size, short data", Header(6, 0xFFFFFF) + std::string(4, '\0') + std::string(40, 'x')},
	    {"unknown command of huge size", Header(7, 0xFFFFFF) + std::string(100, 'y')},
	};
	for (const Case &c : cases) {
		Start(TERM_MODE_2DACCEL);
		Write(0, c.bytes);
		// Whatever came before, a well-formed command after a reset works.
		const struct ptymode m = {TERM_MODE_2DACCEL, 0};
		// Two cases declare 0xFFFFFF words but send only 48 or 104 bytes, so their command is
		// still waiting for data. Setting the same mode again has to drop it, or the CursorPos
		// below would be swallowed as payload.
		ASSERT_EQ(VT_PTYModeset(&T(), &m), 0);
		Write(0, CursorPos(3, 4) + SendData(1, {42}));
		EXPECT_EQ(T().VideoCursorX, 3) << c.name;
		EXPECT_EQ(gDevice.pixels[1], 42u) << c.name;
		EXPECT_EQ(gDevice.overflows, 0) << c.name;
	}
	// Without the reset the stream itself resynchronises after each of these.
	for (int i = 0; i < 5; i++) {
		Start(TERM_MODE_2DACCEL);
		Write(0, cases[i].bytes + CursorPos(3, 4));
		EXPECT_EQ(T().VideoCursorX, 3) << cases[i].name;
	}
	// Offset 3071 is the last pixel. The 5 still fits and must be drawn, while 6 and 7 have no
	// place: the send is cut short, not refused.
	Start(TERM_MODE_2DACCEL);
	Write(0, SendData(kSW * kSH - 1, {5, 6, 7}));
	EXPECT_EQ(gDevice.pixels[kSW * kSH - 1], 5u);
}

// ---- Framebuffer terminals -----------------------------------------------------------

TEST(VTermFB, PixelsOfASmallerTerminalAreCentredAndStayInTheirRows)
{
	Start(TERM_MODE_FB);
	const struct ptydims d = {32, 16, 0, 0};
	ASSERT_EQ(VT_PTYResize(&T(), &d), 0);
	gDevice.pixels.assign(gDevice.pixels.size(), 0);
	// Starting mid-row: 20 pixels from column 30 run into the next row.
	const int xoff = (kSW - 32) / 2, yoff = (kSH - 16) / 2;
	const struct ptymode m = {TERM_MODE_2DACCEL, 0};
	ASSERT_EQ(VT_PTYModeset(&T(), &m), 0);
	std::vector<Uint32> px(20);
	for (int i = 0; i < 20; i++)
		px[i] = 100 + i;
	Write(0, SendData(30, px));
	EXPECT_EQ(gDevice.overflows, 0);
	for (int i = 0; i < 20; i++) {
		// For i = 2 the offset is 32, which is column 0 of row 1; with both margins 16 it lands at
		// 17 * 64 + 16 = 1104 on the device.
		const int tx = (30 + i) % 32, ty = (30 + i) / 32;
		EXPECT_EQ(gDevice.pixels[(size_t)(ty + yoff) * kSW + tx + xoff], 100u + i) << i;
	}
	// Nothing outside the picture's rectangle.
	int outside = 0;
	for (int y = 0; y < kSH; y++)
		for (int x = 0; x < kSW; x++)
			if (gDevice.pixels[(size_t)y * kSW + x] && (x < xoff || x >= xoff + 32 || y < yoff || y >= yoff + 16))
				outside++;
	EXPECT_EQ(outside, 0);
}

TEST(VTermFB, ThePictureComesBackAfterASwitch)
{
	Start(TERM_MODE_FB);
	std::string px;
	for (int i = 0; i < kSW * kSH; i++)
		Put32(px, 0x10000 + i);
	HostShim_ClearLog();
	Write(0, px);
	EXPECT_EQ(HostShim_CountLog("TODO: Offsets for VT_PTYOutput FBData"), 1);
	EXPECT_EQ(gDevice.pixels[77], 0x10000u + 77);
	Write(1, "text");
	VT_SetTerminal(1);
	EXPECT_EQ(gDevice.format, VIDEO_BUFFMT_TEXT);
	EXPECT_EQ(gDevice.Line(0), "text");
	// Cleared by hand, so whatever pixels appear after the switch back must come from the kept
	// picture.
	gDevice.pixels.assign(gDevice.pixels.size(), 0);
	// Drawing while not shown lands in the kept picture only.
	Write(0, std::string("\x01\x02\x03\x04", 4));
	EXPECT_EQ(gDevice.pixels[0], 0u);
	gInIRQ = 1; // as from the keyboard: nothing allocates on the way
	VT_SetTerminal(0);
	gInIRQ = 0;
	EXPECT_EQ(gDevice.format, VIDEO_BUFFMT_FRAMEBUFFER);
	EXPECT_EQ(gDevice.pixels[0], 0x04030201u);
	EXPECT_EQ(gDevice.pixels[kSW * kSH - 1], 0x10000u + kSW * kSH - 1);
	// Back to text mode: the text is drawn again.
	const struct ptymode m = {TERM_MODE_TEXT, 3};
	ASSERT_EQ(VT_PTYModeset(&T(), &m), 0);
	EXPECT_EQ(gDevice.format, VIDEO_BUFFMT_TEXT);
}

TEST(VTermFB, ModesAndTheOtherOutputs)
{
	Start(TERM_MODE_3D);
	HostShim_ClearLog();
	Write(0, "abc");
	EXPECT_EQ(HostShim_CountLog("TODO: VTerm 3D commands"), 1);
	EXPECT_EQ(gDevice.Count(Event::Text), 0u);
	// The mode is the low two bits.
	const struct ptymode m = {4 | TERM_MODE_FB, 0};
	ASSERT_EQ(VT_PTYModeset(&T(), &m), 0);
	EXPECT_EQ(T().Mode, TERM_MODE_FB);
	// A mode whose stores cannot be made is refused.
	const struct ptymode text = {TERM_MODE_TEXT, 0};
	ASSERT_EQ(VT_PTYModeset(&T(1), &text), 0);
	HostShim_FailAllocations(1);
	const struct ptymode fb = {TERM_MODE_FB, 0};
	EXPECT_EQ(VT_PTYModeset(&T(1), &fb), 1);
	EXPECT_EQ(T(1).Mode, TERM_MODE_TEXT);
	// In pixels when not in text mode.
	const struct ptydims d = {kSW + 1, 10, 0, 0};
	// 65 pixels exceed the 64 of the screen and are refused; 64 by 24 fits.
	EXPECT_EQ(VT_PTYResize(&T(), &d), 1);
	const struct ptydims d2 = {kSW, kSH / 2, 0, 0};
	EXPECT_EQ(VT_PTYResize(&T(), &d2), 0);
	EXPECT_EQ(T().Height, kSH / 2);
}

} // namespace
