// The VESA driver's pure logic: the closeness factor of a mode to a
// request (the worked figures of the driver's description and figures
// worked by hand from the same formula), the choice among a boot mode and
// a SeaBIOS-like list, what a 4F01 description is worth, the text colour
// map and the 80 x 25 text screen with its fill and blit, the last
// against a plain model of the cells.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>
#include "../../KernelLand/Modules/Display/VESA/vesa.h"

namespace {

constexpr int kWorst = 0x7FFFFFFF;

tVesa_Mode Mode(Uint16 Code, Uint16 W, Uint16 H, Uint16 Bpp)
{
	return tVesa_Mode{Code, W, H, (Uint16)(W * ((Bpp + 7) / 8)), Bpp, VESA_FLAGS_USABLE,
			  (Uint32)W * ((Bpp + 7) / 8) * H, 0xFD000000};
}

tVideo_IOCtl_Mode Req(Uint16 W, Uint16 H, Uint8 Bpp) { return tVideo_IOCtl_Mode{0, W, H, Bpp, 0}; }

class VesaTest : public ::testing::Test {
  protected:
	void SetUp() override { HostShim_ClearLog(); }
};

TEST_F(VesaTest, MatchFactorFollowsTheFormula)
{
	struct Case {
		Uint16 RW, RH;
		Uint8 RB;
		Uint16 MW, MH, MB;
		int Want;
	} cases[] = {
		{800, 600, 32, 1024, 768, 32, 319},    // f 638, same depth: halved
		{800, 600, 32, 800, 600, 16, 48},      // f 16, times 32/16 + 1
		{640, 480, 32, 640, 480, 32, -1},      // exact
		{640, 480, 16, 640, 480, 32, 192},     // 16-bit request: times 4, then times 3
		{640, 480, 32, 640, 480, 24, 8},       // 24 and 32 bits count alike
		{640, 480, 8, 800, 600, 8, 281},       // 562 halved
		{1024, 768, 24, 640, 480, 15, 1236},   // 618 times 24/15 + 1
		{320, 200, 8, 640, 480, 32, 76480},    // 3824 times 4 times 5
		{640, 480, 32, 640, 400, 12, 558},     // the text boot mode: 186 times 3
		{1280, 1024, 32, 1024, 768, 24, 408},  // 400 + 8
		{1, 1, 32, 32767, 32767, 32, kWorst - 1}, // saturates, still beats a mode without size
		{0, 480, 32, 640, 480, 32, kWorst},    // no area to divide by
		{640, 0, 32, 640, 480, 32, kWorst},
		{640, 480, 0, 640, 480, 32, kWorst},   // no depth to divide by
	};
	for (const Case &c : cases) {
		tVideo_IOCtl_Mode r = Req(c.RW, c.RH, c.RB);
		tVesa_Mode m = Mode(0x100, c.MW, c.MH, c.MB);
		EXPECT_EQ(VBE_int_MatchModes(&r, &m), c.Want)
		    << c.RW << "x" << c.RH << "x" << int(c.RB) << " against " << c.MW << "x" << c.MH << "x"
		    << c.MB;
	}
	EXPECT_EQ(HostShim_CountLog("0bpp"), 0);

	tVideo_IOCtl_Mode r = Req(640, 480, 32);
	tVesa_Mode none = {0x112, 0, 0, 0, 0, FLAG_POPULATED | FLAG_VALID, 0, 0};
	EXPECT_EQ(VBE_int_MatchModes(&r, &none), kWorst);
	EXPECT_EQ(HostShim_CountLog("VBE: VESA mode 112 (0x0) has 0bpp"), 1) << HostShim_Log();
}

TEST_F(VesaTest, ChoiceAmongTheBootModeAndTheList)
{
	tVesa_Mode boot = {0x03, 640, 400, 1280, 12, FLAG_POPULATED, 4000, 0xB8000};
	// Ids 0-7; the last has no size (a mode the driver cannot draw on).
	std::vector<tVesa_Mode> list = {
		Mode(0x100, 640, 400, 8),  Mode(0x101, 640, 480, 8),   Mode(0x114, 800, 600, 16),
		Mode(0x115, 800, 600, 32), Mode(0x118, 1024, 768, 32), Mode(0x112, 640, 480, 32),
		Mode(0x117, 1024, 768, 24), {0x102, 0, 0, 0, 0, FLAG_POPULATED | FLAG_VALID, 0, 0},
	};
	struct Case {
		Uint16 W, H;
		Uint8 Bpp;
		int Want;
		bool ScansAll; // reaches the mode without size, which logs
	} cases[] = {
		{640, 480, 32, 5, false}, // exact: the search stops there
		{800, 600, 32, 3, false},
		{1024, 768, 32, 4, false},
		{1280, 1024, 32, 4, true},
		{1600, 1200, 32, 4, true},
		{640, 480, 16, 1, true},  // 640x480x8 beats 800x600x16 (96 against 281)
		{800, 600, 24, 3, true},
		{320, 200, 8, 0, true},
		{640, 400, 12, -1, false}, // the boot mode itself
	};
	for (const Case &c : cases) {
		HostShim_ClearLog();
		tVideo_IOCtl_Mode r = Req(c.W, c.H, c.Bpp);
		r.flags = 0x5A;
		const int id = VBE_int_ChooseMode(&r, &boot, list.data(), (int)list.size());
		EXPECT_EQ(id, c.Want) << c.W << "x" << c.H << "x" << int(c.Bpp);
		const tVesa_Mode &m = id < 0 ? boot : list[id];
		EXPECT_EQ(r.id, id);
		EXPECT_EQ(r.width, m.width);
		EXPECT_EQ(r.height, m.height);
		EXPECT_EQ(r.bpp, m.bpp);
		EXPECT_EQ(r.flags, 0x5A);
		EXPECT_EQ(HostShim_CountLog("has 0bpp"), c.ScansAll ? 1 : 0) << c.W << "x" << c.H;
	}

	// Ties go to the earlier mode; an empty list leaves the boot mode.
	std::vector<tVesa_Mode> twins = {Mode(0x120, 1024, 768, 32), Mode(0x121, 1024, 768, 32)};
	tVideo_IOCtl_Mode r = Req(1000, 700, 32);
	EXPECT_EQ(VBE_int_ChooseMode(&r, &boot, twins.data(), 2), 0);
	r = Req(1024, 768, 32);
	EXPECT_EQ(VBE_int_ChooseMode(&r, &boot, nullptr, 0), -1);
	EXPECT_EQ(r.width, 640);
	EXPECT_EQ(r.height, 400);
	EXPECT_EQ(r.bpp, 12);
}

TEST_F(VesaTest, ModeDescriptionsAreCheckedBeforeUse)
{
	struct Case {
		const char *Name;
		Uint16 Attr, Pitch, X, Y;
		Uint8 Bpp;
		Uint32 Phys;
		Uint16 WantFlags;
	} cases[] = {
		{"1024x768x32 linear", 0x9B, 4096, 1024, 768, 32, 0xFD000000, 15},
		{"padded rows", 0x91, 4352, 1024, 768, 32, 0xFD000000, 15},
		{"24 bits", 0x91, 1920, 640, 480, 24, 0xE0000000, 15},
		{"legacy window", 0x91, 320, 320, 200, 8, 0xA0000, 15},
		{"unaligned base", 0x91, 2560, 640, 480, 32, 0xFD000100, 15},
		{"unsupported", 0x90, 4096, 1024, 768, 32, 0xFD000000, 2},
		{"no linear framebuffer", 0x11, 4096, 1024, 768, 32, 0xFD000000, 6},
		{"text mode", 0x81, 160, 80, 25, 4, 0xB8000, 6},
		{"rows shorter than the width", 0x91, 4000, 1024, 768, 32, 0xFD000000, 6},
		{"no width", 0x91, 4096, 0, 768, 32, 0xFD000000, 6},
		{"no height", 0x91, 4096, 1024, 0, 32, 0xFD000000, 6},
		{"no depth", 0x91, 4096, 1024, 768, 0, 0xFD000000, 6},
		{"depth above 32", 0x91, 4096, 1024, 768, 40, 0xFD000000, 6},
		{"wider than the helpers take", 0x91, 0xFFFF, 0x8000, 2, 8, 0xFD000000, 6},
		{"no address", 0x91, 4096, 1024, 768, 32, 0, 6},
		{"over low RAM", 0x91, 2560, 640, 480, 32, 0x10000, 6},
		{"past the legacy window", 0x91, 640, 640, 480, 8, 0xA0000, 6},
		{"past 4 GiB", 0x91, 4096, 1024, 768, 32, 0xFFF00000, 6},
		{"larger than 32 MiB", 0x91, 0xFFFF, 16000, 1000, 32, 0x80000000, 6},
	};
	for (const Case &c : cases) {
		tVesa_CallModeInfo info;
		memset(&info, 0xA5, sizeof info);
		info.attributes = c.Attr;
		info.pitch = c.Pitch;
		info.Xres = c.X;
		info.Yres = c.Y;
		info.bpp = c.Bpp;
		info.physbase = c.Phys;
		tVesa_Mode m;
		memset(&m, 0xEE, sizeof m);
		m.code = 0x118;
		const int usable = VBE_int_FillMode_Int(&m, &info);
		EXPECT_EQ(m.code, 0x118) << c.Name;
		EXPECT_EQ(m.flags, c.WantFlags) << c.Name;
		EXPECT_EQ(usable, c.WantFlags == 15) << c.Name;
		if (c.WantFlags == 15) {
			EXPECT_EQ(m.width, c.X) << c.Name;
			EXPECT_EQ(m.height, c.Y) << c.Name;
			EXPECT_EQ(m.pitch, c.Pitch) << c.Name;
			EXPECT_EQ(m.bpp, c.Bpp) << c.Name;
			EXPECT_EQ(m.fbSize, (Uint32)c.Pitch * c.Y) << c.Name;
			EXPECT_EQ(m.framebuffer, c.Phys) << c.Name;
		} else {
			EXPECT_EQ(m.width | m.height | m.bpp | m.pitch, 0) << c.Name;
			EXPECT_EQ(m.fbSize, 0u) << c.Name;
			EXPECT_EQ(m.framebuffer, 0u) << c.Name;
		}
	}
	EXPECT_EQ(HostShim_CountLog("VBE: Mode 0x118 has an unusable description"), 11) << HostShim_Log();
}

TEST_F(VesaTest, TextColoursMapByTheTopBitsOfEachChannel)
{
	struct Case {
		Uint16 Colour;
		Uint8 Want;
	} cases[] = {
		{0x000, 0},  {0x004, 1},  {0x008, 1},  {0x00C, 9},  {0x040, 2},  {0x080, 2},  {0x0C0, 10},
		{0x400, 4},  {0x800, 4},  {0x555, 8},  {0xAAA, 7},  {0xC00, 12}, {0xFFF, 15}, {0x333, 0},
		{0x0AA, 11}, // b 2, g 2: not listed; two bright channels
		{0x044, 3},  // b 1, g 1: dim cyan
		{0xA04, 5},  // r 2, b 1: one bright channel
		{0xCC0, 14}, // r 3, g 3
		{0x8C4, 15}, // r 2, g 3, b 1: two bright channels
		{0x404, 5},
	};
	for (const Case &c : cases)
		EXPECT_EQ(VBE_int_GetColourNibble(c.Colour), c.Want) << std::hex << c.Colour;
}

// An 80 x 25 text screen in memory, with the cells around it guarded.
struct TextScreen {
	static constexpr int kCols = 80, kRows = 25, kGuard = 64;
	std::vector<Uint16> mem;
	tDrvUtil_Video_BufInfo info{};

	explicit TextScreen(unsigned Seed = 7) : mem(kCols * kRows + 2 * kGuard)
	{
		std::mt19937 rng(Seed);
		for (auto &w : mem)
			w = (Uint16)rng();
		info.Framebuffer = &mem[kGuard];
		info.Pitch = 1280;
		info.Width = 640;
		info.Height = 400;
		info.Depth = 12;
		info.BufferFormat = VIDEO_BUFFMT_TEXT;
		info.CursorX = -1;
	}
	std::vector<Uint16> Cells() const
	{
		return std::vector<Uint16>(mem.begin() + kGuard, mem.begin() + kGuard + kCols * kRows);
	}
	std::vector<Uint16> Guards() const
	{
		std::vector<Uint16> g(mem.begin(), mem.begin() + kGuard);
		g.insert(g.end(), mem.end() - kGuard, mem.end());
		return g;
	}
};

tVT_Char Cell(Uint32 Ch, Uint16 BG, Uint16 FG)
{
	tVT_Char c;
	c.Ch = Ch;
	c.BGCol = BG;
	c.FGCol = FG;
	return c;
}

TEST_F(VesaTest, TextCellsBecomeScreenWordsRowAfterRow)
{
	TextScreen s;
	const std::vector<Uint16> guards = s.Guards();
	std::vector<Uint16> want = s.Cells();
	// A row and a half from cell 70: the screen's rows are 80 cells wide.
	std::vector<tVT_Char> cells;
	for (int i = 0; i < 120; i++)
		cells.push_back(Cell('A' + i % 26, 0x000, 0xAAA));
	cells[3] = Cell(0x263A, 0xAAA, 0xFFF); // not ASCII: character byte 0
	cells[4] = Cell('K', 0xAAA, 0xFFF);
	cells[5] = Cell(0x7F, 0x00C, 0x0C0);
	for (size_t i = 0; i < cells.size(); i++) {
		const tVT_Char &c = cells[i];
		want[70 + i] = (Uint16)(VBE_int_GetColourNibble(c.BGCol) << 12 |
		                        VBE_int_GetColourNibble(c.FGCol) << 8 | (c.Ch < 128 ? c.Ch : 0));
	}
	EXPECT_EQ(VBE_int_Text_Write(&s.info, 70 * 8, cells.size() * 8, cells.data()), cells.size() * 8);
	EXPECT_EQ(s.Cells(), want);
	EXPECT_EQ(s.mem[TextScreen::kGuard + 73], 0x7F00);
	EXPECT_EQ(s.mem[TextScreen::kGuard + 74], 0x7F00 | 'K');
	EXPECT_EQ(s.mem[TextScreen::kGuard + 75], 0x9A7F);
	EXPECT_EQ(s.mem[TextScreen::kGuard + 80], 0x0700 | 'K'); // row 1, column 0

	// Cells past the screen are dropped; the write still takes everything.
	struct Edge {
		size_t Offset, Length;
		size_t Written; // cells that land, from Offset / 8
	} edges[] = {
	    {1999 * 8, 3 * 8, 1},
	    {2000 * 8, 8, 0},
	    {(size_t)-8, 8, 0},
	    {1990 * 8 + 5, 8 * 2 + 7,
	     2}, // a partial offset counts from its cell; a partial cell is not drawn
	};
	for (const Edge &e : edges) {
		TextScreen t;
		const std::vector<Uint16> before = t.Cells();
		std::vector<tVT_Char> data(e.Length / 8 + 1, Cell('x', 0, 0xFFF));
		EXPECT_EQ(VBE_int_Text_Write(&t.info, e.Offset, e.Length, data.data()), e.Length);
		std::vector<Uint16> w = before;
		for (size_t i = 0; i < e.Written; i++)
			w[e.Offset / 8 + i] = 0x0F00 | 'x';
		EXPECT_EQ(t.Cells(), w) << e.Offset;
		EXPECT_EQ(t.Guards(), TextScreen(7).Guards());
	}
	EXPECT_EQ(s.Guards(), guards);
}

TEST_F(VesaTest, TextFillAndBlitWorkInCells)
{
	// Fill: the low nibble of each colour byte, as the background of blanks.
	{
		TextScreen s;
		std::vector<Uint16> want = s.Cells();
		for (int r = 2; r < 6; r++)
			for (int c = 1; c < 4; c++)
				want[r * 80 + c] = 0x3020;
		VBE_int_Text_2D_Fill(&s.info, 8, 32, 24, 64, 0x00123456); // 0x246 -> 3
		EXPECT_EQ(s.Cells(), want);
		EXPECT_EQ(HostShim_CountLog("Fill (1,2) 3x4 with 0x3020"), 1) << HostShim_Log();
		// Cut at the screen's edge; starting off screen does nothing.
		for (int r = 23; r < 25; r++)
			for (int c = 78; c < 80; c++)
				want[r * 80 + c] = 0xF020;
		VBE_int_Text_2D_Fill(&s.info, 78 * 8, 23 * 16, 100 * 8, 100 * 16, 0x000F0F0F);
		VBE_int_Text_2D_Fill(&s.info, 80 * 8, 0, 8, 16, 0);
		VBE_int_Text_2D_Fill(&s.info, 0, 25 * 16, 8, 16, 0);
		EXPECT_EQ(s.Cells(), want);
		EXPECT_EQ(s.Guards(), TextScreen().Guards());
	}

	// Blits, overlapping or not, against a copy through a temporary.
	struct Case {
		int DX, DY, SX, SY, W, H; // cells
	} cases[] = {
		{0, 0, 0, 1, 80, 24},  // a terminal's scroll up
		{0, 1, 0, 0, 80, 24},  // and down
		{5, 3, 3, 3, 20, 5},   // right along the same rows
		{3, 3, 5, 3, 20, 5},   // left along the same rows
		{10, 10, 12, 8, 30, 9},
		{70, 20, 0, 0, 40, 40}, // cut by the destination
		{0, 0, 70, 20, 40, 40}, // cut by the source
		{80, 0, 0, 0, 4, 4},    // destination off screen
		{0, 0, 0, 25, 4, 4},    // source off screen
	};
	for (const Case &c : cases) {
		TextScreen s(c.DX * 31 + c.SY);
		const std::vector<Uint16> before = s.Cells();
		std::vector<Uint16> want = before;
		if (c.DX < 80 && c.SX < 80 && c.DY < 25 && c.SY < 25) {
			const int w = std::min({c.W, 80 - c.DX, 80 - c.SX}),
			          h = std::min({c.H, 25 - c.DY, 25 - c.SY});
			for (int r = 0; r < h; r++)
				for (int x = 0; x < w; x++)
					want[(c.DY + r) * 80 + c.DX + x] = before[(c.SY + r) * 80 + c.SX + x];
		}
		VBE_int_Text_2D_Blit(&s.info, (Uint16)(c.DX * 8), (Uint16)(c.DY * 16), (Uint16)(c.SX * 8),
				     (Uint16)(c.SY * 16), (Uint16)(c.W * 8), (Uint16)(c.H * 16));
		EXPECT_EQ(s.Cells(), want) << c.DX << "," << c.DY << " from " << c.SX << "," << c.SY;
		EXPECT_EQ(s.Guards(), TextScreen(c.DX * 31 + c.SY).Guards());
	}
}

// The 2D stream through the driver's text handlers: a fill and a blit in
// one write, as the terminals send them.
TEST_F(VesaTest, TextStreamRunsTheDriversHandlers)
{
	TextScreen s;
	Uint8 stream[26];
	auto put16 = [&](int At, Uint16 V) {
		stream[At] = (Uint8)V;
		stream[At + 1] = (Uint8)(V >> 8);
	};
	stream[0] = VIDEO_2DOP_FILL;
	put16(1, 0);
	put16(3, 0);
	put16(5, 16);
	put16(7, 16);
	stream[9] = 0x0F;
	stream[10] = 0x0F;
	stream[11] = 0x0F;
	stream[12] = 0;
	stream[13] = VIDEO_2DOP_BLIT;
	put16(14, 8); // to cell (1, 0) from cell (0, 0), 2 x 1 cells
	put16(16, 0);
	put16(18, 0);
	put16(20, 0);
	put16(22, 16);
	put16(24, 16);
	EXPECT_EQ(DrvUtil_Video_2DStream(&s.info, stream, sizeof stream, &gVBE_Text2DFunctions,
					 sizeof gVBE_Text2DFunctions),
		  0);
	const std::vector<Uint16> cells = s.Cells();
	EXPECT_EQ(cells[0], 0xF020);
	EXPECT_EQ(cells[1], 0xF020);
	EXPECT_EQ(cells[2], 0xF020); // the filled pair, one cell to the right
}

} // namespace
