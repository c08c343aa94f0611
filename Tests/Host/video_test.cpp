// The video driver helpers on in-memory framebuffers: rows padded past the
// picture (pitch != width * bytes per pixel), 24 and 32 bits per pixel, with
// and without a back buffer. Every result is compared with a plain model
// of the picture held in a std::vector; bytes the model does not touch
// (the row padding included) must keep their random contents. Text cells
// are drawn with the kernel's font: a blank is all background, any other
// glyph uses only its two colours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>
#include <api_drv_video.h>

namespace {

// A framebuffer (and optional back buffer) of random bytes, its model and
// accessors by pixel.
struct Screen {
	int W, H, Depth, Pitch, Bpp;
	std::vector<Uint8> fb, bb;
	tDrvUtil_Video_BufInfo info{};

	Screen(int w, int h, int depth, int pitch, bool back = false, unsigned seed = 1)
	    : W(w), H(h), Depth(depth), Pitch(pitch), Bpp((depth + 7) / 8), fb(size_t(pitch) * h),
	      bb(back ? size_t(pitch) * h : 0)
	{
		std::mt19937 rng(seed);
		for (auto &b : fb)
			b = (Uint8)rng();
		for (auto &b : bb)
			b = (Uint8)rng();
		info.Framebuffer = fb.data();
		info.BackBuffer = back ? bb.data() : nullptr;
		info.Pitch = pitch;
		info.Width = (Sint16)w;
		info.Height = (Sint16)h;
		info.Depth = (Sint16)depth;
		info.BufferFormat = VIDEO_BUFFMT_FRAMEBUFFER;
		info.CursorX = -1;
		info.CursorY = -1;
	}
	~Screen() { DrvUtil_Video_SetCursor(&info, nullptr); }

	size_t At(int x, int y) const { return size_t(y) * Pitch + size_t(x) * Bpp; }
	static Uint32 Get(const std::vector<Uint8> &buf, size_t at, int bpp)
	{
		Uint32 v = 0;
		for (int i = 0; i < bpp; i++)
			v |= Uint32(buf[at + i]) << (8 * i);
		return v;
	}
	static void Put(std::vector<Uint8> &buf, size_t at, Uint32 v, int bpp)
	{
		for (int i = 0; i < bpp; i++)
			buf[at + i] = Uint8(v >> (8 * i));
	}
	Uint32 Pixel(int x, int y) const { return Get(fb, At(x, y), Bpp); }
	Uint32 Mask() const { return Bpp == 4 ? 0xFFFFFFFFu : (1u << (8 * Bpp)) - 1; }
};

struct Geometry {
	int Depth, Pitch; // for a 16 x 8 picture
};
constexpr Geometry kGeometries[] = {{32, 64}, {32, 76}, {24, 48}, {24, 53}};
constexpr int kW = 16, kH = 8;

std::vector<Uint8> RandomPixels(size_t n, unsigned seed)
{
	std::mt19937 rng(seed);
	std::vector<Uint8> v(n * 4);
	for (auto &b : v)
		b = (Uint8)rng();
	return v;
}

struct VideoTest : ::testing::Test {
	void SetUp() override { HostShim_ClearLog(); }
	void TearDown() override { HostShim_ResetPages(); }
};

// ---- Framebuffer format -------------------------------------------------------------

TEST_F(VideoTest, FramebufferWritesPlacePixelsAlongPaddedRows)
{
	for (const Geometry &g : kGeometries) {
		for (bool back : {false, true}) {
			SCOPED_TRACE(testing::Message()
			             << g.Depth << " bpp, pitch " << g.Pitch << (back ? ", back" : ""));
			Screen s(kW, kH, g.Depth, g.Pitch, back);
			std::vector<Uint8> model = back ? s.bb : s.fb;
			const std::vector<Uint8> fbBefore = s.fb;

			// 4 bytes at Width*4 colour the first pixel of the second row.
			const Uint8 one[4] = {0x11, 0x22, 0x33, 0x44};
			EXPECT_EQ(DrvUtil_Video_WriteLFB(&s.info, kW * 4, 4, one), 4);
			Screen::Put(model, s.At(0, 1), 0x44332211u & s.Mask(), s.Bpp);

			// A run from the middle of row 2 across rows 3 and 4.
			const std::vector<Uint8> px = RandomPixels(kW + 7, 5);
			const size_t first = 2 * kW + 9;
			EXPECT_EQ(DrvUtil_Video_WriteLFB(&s.info, first * 4, px.size(), px.data()),
			          (int)px.size());
			for (size_t i = 0; i < kW + 7; i++) {
				const size_t p = first + i;
				Screen::Put(model, s.At(int(p % kW), int(p / kW)),
					    Screen::Get(px, i * 4, 4) & s.Mask(), s.Bpp);
			}

			EXPECT_EQ(back ? s.bb : s.fb, model);
			if (back) {
				// Rows 1 to 3 were copied out whole; the rest kept.
				for (int y = 0; y < kH; y++) {
					const auto &want = (y >= 1 && y <= 3) ? s.bb : fbBefore;
					EXPECT_TRUE(std::equal(s.fb.begin() + y * g.Pitch,
					                       s.fb.begin() + (y + 1) * g.Pitch,
					                       want.begin() + y * g.Pitch))
					    << "row " << y;
				}
			}
		}
	}
}

TEST_F(VideoTest, FramebufferRangesPastThePictureAreRefused)
{
	Screen s(kW, kH, 32, 76);
	const std::vector<Uint8> before = s.fb;
	const std::vector<Uint8> px = RandomPixels(4, 9);
	const size_t end = kW * kH * 4;
	struct Case {
		size_t Offset, Length;
		bool Refused;
	} cases[] = {
		{end - 4, 4, false},      // the last pixel
		{end, 0, false},          // empty, at the end
		{end - 4, 8, true},       // one pixel past
		{end + 4, 0, true},       // starts past
		{SIZE_MAX - 3, 8, true},  // the sum wraps to 4
		{8, SIZE_MAX - 3, true},  // the sum wraps to 4 the other way
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "offset " << c.Offset << " length " << c.Length);
		HostShim_ClearLog();
		EXPECT_EQ(DrvUtil_Video_WriteLFB(&s.info, c.Offset, c.Length, px.data()),
		          c.Refused ? 0 : (int)c.Length);
		EXPECT_EQ(HostShim_CountLog("DrvUtil_Video_WriteLFB - Framebuffer Overflow"),
		          c.Refused ? 1 : 0);
	}
	std::vector<Uint8> model = before;
	Screen::Put(model, s.At(kW - 1, kH - 1), Screen::Get(px, 0, 4), 4);
	EXPECT_EQ(s.fb, model);
}

TEST_F(VideoTest, UnsupportedDepthsAndFormats)
{
	const std::vector<Uint8> px = RandomPixels(4, 3);
	for (int depth : {15, 16, 8}) {
		Screen s(kW, kH, depth, 64);
		const std::vector<Uint8> before = s.fb;
		HostShim_ClearLog();
		EXPECT_EQ(DrvUtil_Video_WriteLFB(&s.info, 0, 16, px.data()), 16);
		EXPECT_EQ(s.fb, before);
		EXPECT_EQ(HostShim_CountLog(depth == 8 ? "DrvUtil_Video_WriteLFB - Unknown bit depth 8"
						       : "TODO: Support 15/16 bpp modes in LFB write"),
			  1);
	}
	Screen s(kW, kH, 32, 64);
	for (int format : {(int)VIDEO_BUFFMT_3DSTREAM, 7, -1}) {
		s.info.BufferFormat = (Sint16)format;
		EXPECT_EQ(DrvUtil_Video_WriteLFB(&s.info, 0, 16, px.data()), -1);
	}
}

// ---- Text format -------------------------------------------------------------------------

tVT_Char Cell(Uint32 ch, Uint16 bg, Uint16 fg)
{
	tVT_Char c;
	c.Ch = ch;
	c.BGCol = bg;
	c.FGCol = fg;
	return c;
}

TEST_F(VideoTest, TextCellsDrawRowAfterRowAndStopAtTheGrid)
{
	Screen s(640, 480, 32, 640 * 4 + 32);
	s.info.BufferFormat = VIDEO_BUFFMT_TEXT;
	const std::vector<Uint8> before = s.fb;

	// 80 cells at offset 0 draw exactly the first row of cells.
	std::vector<tVT_Char> row(80);
	for (int i = 0; i < 80; i++)
		row[i] = (i % 2) ? Cell('A' + i % 26, 0x00F, 0xFF0) : Cell(' ', 0x0F0, 0xFFF);
	EXPECT_EQ(DrvUtil_Video_WriteLFB(&s.info, 0, row.size() * 8, row.data()), 80 * 8);
	for (int y = 0; y < 480; y++) {
		for (int x = 0; x < 640; x++) {
			const Uint32 got = s.Pixel(x, y);
			if (y >= 16) {
				ASSERT_EQ(got, Screen::Get(before, s.At(x, y), 4)) << x << "," << y;
				continue;
			}
			const int i = x / 8;
			if (i % 2 == 0)
				ASSERT_EQ(got, 0x00FF00u) << x << "," << y;
			else
				ASSERT_TRUE(got == 0x0000FFu || got == 0xFFFF00u) << x << "," << y;
		}
	}
	// A letter shows some ink.
	int ink = 0;
	for (int y = 0; y < 16; y++)
		for (int x = 8; x < 16; x++)
			ink += s.Pixel(x, y) == 0xFFFF00u;
	EXPECT_GT(ink, 0);
	// Padding bytes of every row are untouched.
	for (int y = 0; y < 480; y++)
		ASSERT_TRUE(std::equal(s.fb.begin() + s.At(640, y), s.fb.begin() + (y + 1) * s.Pitch,
				       before.begin() + s.At(640, y)));

	// A write at cell 80*30, past the grid, writes nothing.
	const std::vector<Uint8> afterRow = s.fb;
	EXPECT_EQ(DrvUtil_Video_WriteLFB(&s.info, 80 * 30 * 8, 16, row.data()), 0);
	EXPECT_EQ(s.fb, afterRow);

	// Three cells where two are left: two are drawn, with a notice.
	HostShim_ClearLog();
	EXPECT_EQ(DrvUtil_Video_WriteLFB(&s.info, (80 * 30 - 2) * 8, 24, row.data()), 16);
	EXPECT_EQ(HostShim_CountLog("Stopped at 2"), 1);
	EXPECT_EQ(s.Pixel(78 * 8, 29 * 16), 0x00FF00u);
	EXPECT_EQ(s.Pixel(79 * 8 + 7, 29 * 16 + 15) & 0xFFFFFF, s.Pixel(79 * 8 + 7, 29 * 16 + 15));
}

// ---- 2D stream --------------------------------------------------------------------------

void Put16(std::vector<Uint8> &v, Uint16 x)
{
	v.push_back(Uint8(x));
	v.push_back(Uint8(x >> 8));
}

std::vector<Uint8> FillCmd(Uint16 x, Uint16 y, Uint16 w, Uint16 h, Uint32 colour)
{
	std::vector<Uint8> v{VIDEO_2DOP_FILL};
	for (Uint16 a : {x, y, w, h})
		Put16(v, a);
	Put16(v, Uint16(colour));
	Put16(v, Uint16(colour >> 16));
	return v;
}

std::vector<Uint8> BlitCmd(Uint16 dx, Uint16 dy, Uint16 sx, Uint16 sy, Uint16 w, Uint16 h)
{
	std::vector<Uint8> v{VIDEO_2DOP_BLIT};
	for (Uint16 a : {dx, dy, sx, sy, w, h})
		Put16(v, a);
	return v;
}

// The model of a blit: the clipped source rectangle as it was, written at
// the destination.
void ModelBlit(std::vector<Uint8> &buf, const Screen &s, int dx, int dy, int sx, int sy, int w, int h)
{
	if (dx >= s.W || sx >= s.W || dy >= s.H || sy >= s.H)
		return;
	w = std::min({w, s.W - dx, s.W - sx});
	h = std::min({h, s.H - dy, s.H - sy});
	std::vector<Uint32> tmp;
	for (int y = 0; y < h; y++)
		for (int x = 0; x < w; x++)
			tmp.push_back(Screen::Get(buf, s.At(sx + x, sy + y), s.Bpp));
	for (int y = 0; y < h; y++)
		for (int x = 0; x < w; x++)
			Screen::Put(buf, s.At(dx + x, dy + y), tmp[size_t(y) * w + x], s.Bpp);
}

void ModelFill(std::vector<Uint8> &buf, const Screen &s, int x0, int y0, int w, int h, Uint32 colour)
{
	for (int y = y0; y < std::min(y0 + h, s.H); y++)
		for (int x = x0; x < std::min(x0 + w, s.W); x++)
			Screen::Put(buf, s.At(x, y), colour, 4);
}

int Stream(Screen &s, const std::vector<Uint8> &bytes, size_t from, size_t to)
{
	// An exact-size copy: any read past the given bytes is caught.
	std::vector<Uint8> part(bytes.begin() + from, bytes.begin() + to);
	Uint8 *exact = new Uint8[part.size() + (part.empty() ? 1 : 0)];
	std::copy(part.begin(), part.end(), exact);
	const int r = DrvUtil_Video_2DStream(&s.info, exact, int(part.size()), &gDrvUtil_Stub_2DFunctions,
					     sizeof(gDrvUtil_Stub_2DFunctions));
	delete[] exact;
	return r;
}

TEST_F(VideoTest, StreamRunsFillAndBlitAndStopsAtBadOperations)
{
	Screen s(kW, kH, 32, 76);
	std::vector<Uint8> model = s.fb;
	std::vector<Uint8> cmds{VIDEO_2DOP_NOP};
	auto fill = FillCmd(2, 1, 5, 3, 0x00ABCDEF), blit = BlitCmd(9, 4, 2, 1, 5, 3);
	cmds.insert(cmds.end(), fill.begin(), fill.end());
	cmds.insert(cmds.end(), blit.begin(), blit.end());
	ModelFill(model, s, 2, 1, 5, 3, 0x00ABCDEF);
	ModelBlit(model, s, 9, 4, 2, 1, 5, 3);
	EXPECT_EQ(Stream(s, cmds, 0, cmds.size()), 0);
	EXPECT_EQ(s.fb, model);

	// Operation 9 stops the stream just after its byte; 3 lies past the
	// kernel's 12-byte table.
	struct Bad {
		Uint8 Op;
		const char *Log;
	} bad[] = {{9, "DrvUtil_Video_2DStream: Unknown operation 9"},
		   {3, "DrvUtil_Video_2DStream: Driver does not support op 3"},
		   {5, "DrvUtil_Video_2DStream: Driver does not support op 5"}};
	for (const Bad &b : bad) {
		HostShim_ClearLog();
		const std::vector<Uint8> stream{VIDEO_2DOP_NOP, VIDEO_2DOP_NOP, b.Op, VIDEO_2DOP_FILL};
		EXPECT_EQ(Stream(s, stream, 0, stream.size()), 3);
		EXPECT_EQ(HostShim_CountLog(b.Log), 1) << HostShim_Log();
	}
	EXPECT_EQ(s.fb, model);

	// A driver without a fill handler.
	tDrvUtil_Video_2DHandlers noFill = {nullptr, nullptr, DrvUtil_Video_2D_Blit};
	HostShim_ClearLog();
	EXPECT_EQ(DrvUtil_Video_2DStream(&s.info, fill.data(), int(fill.size()), &noFill, sizeof noFill), 1);
	EXPECT_EQ(HostShim_CountLog("DrvUtil_Video_2DStream: Driver does not support VIDEO_2DOP_FILL"), 1);
	// A table of one slot supports only NOP.
	EXPECT_EQ(DrvUtil_Video_2DStream(&s.info, fill.data(), int(fill.size()), &noFill, 4), 1);
	EXPECT_EQ(s.fb, model);
}

TEST_F(VideoTest, StreamSplitAtEveryByteActsAsOneWrite)
{
	std::vector<Uint8> cmds{VIDEO_2DOP_NOP};
	for (const auto &c :
	     {FillCmd(1, 1, 6, 4, 0x00123456), BlitCmd(7, 3, 0, 0, 9, 5), FillCmd(12, 0, 9, 9, 0x00FFFFFF)})
		cmds.insert(cmds.end(), c.begin(), c.end());
	cmds.push_back(VIDEO_2DOP_NOP);
	Screen whole(kW, kH, 32, 64, true, 7);
	ASSERT_EQ(Stream(whole, cmds, 0, cmds.size()), 0);

	// Command boundaries: a stop returns the position after the byte of the
	// command that could not finish.
	const size_t starts[] = {0, 1, 14, 27, 40};
	for (size_t k = 0; k <= cmds.size(); k++) {
		SCOPED_TRACE(testing::Message() << "split at " << k);
		Screen s(kW, kH, 32, 64, true, 7);
		const int r = Stream(s, cmds, 0, k);
		size_t resume = k;
		for (size_t st : starts) {
			if (st < k && k < st + (st == 0 || st == 40 ? 1 : 13))
				resume = st;
		}
		ASSERT_EQ(r, resume == k ? 0 : int(resume) + 1);
		ASSERT_EQ(Stream(s, cmds, resume, cmds.size()), 0);
		ASSERT_EQ(s.fb, whole.fb);
		ASSERT_EQ(s.bb, whole.bb);
	}
}

// ---- Blit and fill -----------------------------------------------------------------------

TEST_F(VideoTest, OverlappingBlitsMatchACopyThroughATemporary)
{
	struct Blit {
		int dx, dy, sx, sy, w, h;
	} blits[] = {
		{0, 0, 0, 2, kW, kH - 2},  // scroll up, whole width
		{0, 2, 0, 0, kW, kH - 2},  // scroll down, whole width
		{3, 1, 1, 1, 10, 5},       // right, same rows
		{1, 1, 3, 1, 10, 5},       // left, same rows
		{2, 2, 3, 3, 8, 4},        // up-left diagonal
		{3, 3, 2, 2, 8, 4},        // down-right diagonal
		{10, 6, 0, 0, 50, 50},     // cut to the right and bottom edges
		{0, 0, 12, 5, 9, 9},       // cut by the source's edges
		{16, 0, 0, 0, 4, 4},       // destination starts off screen
		{0, 0, 0, 8, 4, 4},        // source starts off screen
		{4, 4, 1, 1, 0, 3},        // empty
	};
	for (const Geometry &g : kGeometries) {
		for (bool back : {false, true}) {
			for (const Blit &b : blits) {
				SCOPED_TRACE(testing::Message()
				             << g.Depth << " bpp pitch " << g.Pitch << (back ? " back " : " ")
				             << b.dx << "," << b.dy << " <- " << b.sx << "," << b.sy << " "
				             << b.w << "x" << b.h);
				Screen s(kW, kH, g.Depth, g.Pitch, back, 11);
				std::vector<Uint8> fbModel = s.fb;
				std::vector<Uint8> srcModel = back ? s.bb : s.fb;
				ModelBlit(srcModel, s, b.dx, b.dy, b.sx, b.sy, b.w, b.h);
				if (back) {
					// The destination rectangle shows the back buffer's new pixels.
					const int w = std::min({b.w, kW - b.dx, kW - b.sx}),
					          h = std::min({b.h, kH - b.dy, kH - b.sy});
					for (int y = 0;
					     b.dx < kW && b.sx < kW && b.dy < kH && b.sy < kH && y < h; y++)
						for (int x = 0; x < w; x++)
							Screen::Put(fbModel, s.At(b.dx + x, b.dy + y),
							            Screen::Get(srcModel,
							                        s.At(b.dx + x, b.dy + y),
							                        s.Bpp),
							            s.Bpp);
				} else {
					fbModel = srcModel;
				}
				DrvUtil_Video_2D_Blit(&s.info, b.dx, b.dy, b.sx, b.sy, b.w, b.h);
				ASSERT_EQ(s.fb, fbModel);
				if (back)
					ASSERT_EQ(s.bb, srcModel);
			}
		}
	}
}

TEST_F(VideoTest, FillsAreCutToTheScreenAndNeed32Bits)
{
	Screen s(kW, kH, 32, 76, true);
	std::vector<Uint8> fbModel = s.fb, bbModel = s.bb;
	DrvUtil_Video_2D_Fill(&s.info, 12, 5, 100, 100, 0x00C0FFEE);
	DrvUtil_Video_2D_Fill(&s.info, kW, 0, 1, 1, 0x00BAD000);
	DrvUtil_Video_2D_Fill(&s.info, 0, kH, 1, 1, 0x00BAD000);
	ModelFill(fbModel, s, 12, 5, 100, 100, 0x00C0FFEE);
	ModelFill(bbModel, s, 12, 5, 100, 100, 0x00C0FFEE);
	EXPECT_EQ(s.fb, fbModel);
	EXPECT_EQ(s.bb, bbModel);

	Screen t(kW, kH, 24, 53);
	const std::vector<Uint8> before = t.fb;
	DrvUtil_Video_2D_Fill(&t.info, 0, 0, 4, 4, 0);
	EXPECT_EQ(t.fb, before);
	EXPECT_EQ(HostShim_CountLog("TODO: <32bpp _Fill"), 1);
}

// ---- The pointer -------------------------------------------------------------------------

// A bitmap in a heap block of its own, header and pixels.
struct Bitmap {
	std::vector<Uint32> words;
	Bitmap(Uint16 w, Uint16 h, Sint16 xofs, Sint16 yofs, unsigned seed = 3) : words(2 + size_t(w) * h)
	{
		auto *b = Get();
		b->W = w;
		b->H = h;
		b->XOfs = xofs;
		b->YOfs = yofs;
		std::mt19937 rng(seed);
		for (size_t i = 0; i < size_t(w) * h; i++) {
			const Uint32 v = rng();
			b->Data[i] =
			    (i % 3 == 1) ? (v & 0x00FFFFFF) : (v | 0x01000000); // every third transparent
		}
	}
	tVideo_IOCtl_Bitmap *Get() { return (tVideo_IOCtl_Bitmap *)words.data(); }
};

TEST_F(VideoTest, PointerDrawsItsOpaquePixelsAndRestoresExactly)
{
	const struct {
		int X, Y;
	} positions[] = {{0, 0}, {7, 3}, {kW - 1, kH - 1}, {1, kH - 2}, {kW - 2, 0}};
	for (const Geometry &g : kGeometries) {
		Screen s(kW, kH, g.Depth, g.Pitch, false, 21);
		const std::vector<Uint8> original = s.fb;
		Bitmap bmp(5, 4, 2, 1);
		ASSERT_EQ(DrvUtil_Video_SetCursor(&s.info, bmp.Get()), 0);
		for (const auto &p : positions) {
			SCOPED_TRACE(testing::Message()
			             << g.Depth << " bpp pitch " << g.Pitch << " at " << p.X << "," << p.Y);
			DrvUtil_Video_DrawCursor(&s.info, p.X, p.Y);
			std::vector<Uint8> model = original;
			for (int r = 0; r < 4; r++) {
				for (int c = 0; c < 5; c++) {
					const int x = p.X - 2 + c, y = p.Y - 1 + r;
					const Uint32 v = bmp.Get()->Data[r * 5 + c];
					if (x >= 0 && y >= 0 && x < kW && y < kH && (v >> 24))
						Screen::Put(model, s.At(x, y), v & s.Mask(), s.Bpp);
				}
			}
			ASSERT_EQ(s.fb, model);
			EXPECT_EQ(s.info.CursorX, p.X);
		}
		DrvUtil_Video_RemoveCursor(&s.info);
		EXPECT_EQ(s.fb, original);
		EXPECT_EQ(s.info.CursorX, -1);
		// Hidden, and off the screen: nothing drawn.
		DrvUtil_Video_DrawCursor(&s.info, -1, 2);
		DrvUtil_Video_DrawCursor(&s.info, kW, 2);
		EXPECT_EQ(s.fb, original);
	}
}

TEST_F(VideoTest, TextCursorCoversItsCellAndComesOffCleanly)
{
	Screen s(640, 480, 32, 640 * 4 + 16, false, 4);
	const std::vector<Uint8> original = s.fb;
	ASSERT_EQ(DrvUtil_Video_SetCursor(&s.info, &gDrvUtil_TextModeCursor), 0);
	EXPECT_EQ(s.info.CursorBitmap, &gDrvUtil_TextModeCursor); // used in place
	DrvUtil_Video_DrawCursor(&s.info, 3 * 8, 2 * 16);
	std::vector<Uint8> model = original;
	for (int r = 1; r <= 13; r++) {
		Screen::Put(model, s.At(25, 32 + r), 0xFFFFFFFF, 4);
		Screen::Put(model, s.At(26, 32 + r), 0xFF000000, 4);
	}
	EXPECT_EQ(s.fb, model);
	DrvUtil_Video_RemoveCursor(&s.info);
	EXPECT_EQ(s.fb, original);
}

TEST_F(VideoTest, WritesUnderThePointerLeaveNoStalePixels)
{
	for (const Geometry &g : kGeometries) {
		SCOPED_TRACE(testing::Message() << g.Depth << " bpp pitch " << g.Pitch);
		Screen s(kW, kH, g.Depth, g.Pitch, true, 8);
		Bitmap bmp(6, 6, 0, 0);
		ASSERT_EQ(DrvUtil_Video_SetCursor(&s.info, bmp.Get()), 0);
		DrvUtil_Video_DrawCursor(&s.info, 4, 2);
		const std::vector<Uint8> px = RandomPixels(kW * kH, 12);
		ASSERT_EQ(DrvUtil_Video_WriteLFB(&s.info, 0, px.size(), px.data()), (int)px.size());
		EXPECT_EQ(s.info.CursorX, 4); // drawn again where it was
		DrvUtil_Video_RemoveCursor(&s.info);
		EXPECT_EQ(s.fb, s.bb); // the picture, without the pointer
		for (int i = 0; i < kW * kH; i++)
			ASSERT_EQ(Screen::Get(s.bb, s.At(i % kW, i / kW), s.Bpp),
			          Screen::Get(px, i * 4, 4) & s.Mask());
	}
}

TEST_F(VideoTest, HostilePointerImagesAreRefused)
{
	struct Case {
		Uint16 W, H;
		Sint16 XOfs, YOfs;
		bool Ok;
	} cases[] = {
		{0, 4, 0, 0, false},
		{4, 0, 0, 0, false},
		{32768, 32768, 0, 0, false}, // W*H*4 wraps to 0 in 32 bits
		{65535, 65535, 0, 0, false},
		{VIDEO_CURSOR_MAX_SIDE + 1, 1, 0, 0, false},
		{4, 4, 4, 0, false},  // XOfs = W
		{4, 4, -4, 0, false}, // XOfs = -W
		{4, 4, 0, 4, false},
		{4, 4, 0, -4, false},
		{4, 4, 3, -3, true},
		{VIDEO_CURSOR_MAX_SIDE, VIDEO_CURSOR_MAX_SIDE, 0, 0, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << c.W << "x" << c.H << " hot spot " << c.XOfs << "," << c.YOfs);
		Screen s(kW, kH, 32, 64);
		const std::vector<Uint8> original = s.fb;
		// Only the header and a few pixels behind it: a refused image must
		// not be read further.
		std::vector<Uint32> small(2 + 16);
		tVideo_IOCtl_Bitmap *b = (tVideo_IOCtl_Bitmap *)small.data();
		std::vector<Uint32> full;
		if (c.Ok) {
			full.assign(2 + size_t(c.W) * c.H, 0xFF000000);
			b = (tVideo_IOCtl_Bitmap *)full.data();
		}
		b->W = c.W;
		b->H = c.H;
		b->XOfs = c.XOfs;
		b->YOfs = c.YOfs;
		HostShim_ClearLog();
		EXPECT_EQ(DrvUtil_Video_SetCursor(&s.info, b), c.Ok ? 0 : -1);
		EXPECT_EQ(HostShim_CountLog("Assertion '"), c.Ok ? 0 : 1) << HostShim_Log();
		EXPECT_EQ(s.info.CursorBitmap != nullptr, c.Ok);
		DrvUtil_Video_DrawCursor(&s.info, kW / 2, kH / 2);
		DrvUtil_Video_RemoveCursor(&s.info);
		EXPECT_EQ(s.fb, original);
	}
}

TEST_F(VideoTest, PointerImagesInInvalidMemoryAreRefused)
{
	Uint8 *pages = (Uint8 *)aligned_alloc(4096, 3 * 4096);
	ASSERT_NE(pages, nullptr);
	Screen s(kW, kH, 32, 64);
	struct Case {
		size_t At;     // of the header, in the three pages
		Uint16 W, H;   // the data runs into page 2, which is unmapped
	} cases[] = {
		{2 * 4096, 1, 1},       // header unmapped
		{4096 - 4, 1, 1},       // header half in the next, mapped page: fine
		{4096 + 4000, 8, 8},    // data runs into the unmapped page
	};
	for (const Case &c : cases) {
		HostShim_ResetPages();
		HostShim_SetPages(pages + 2 * 4096, 4096, HostPage::Unmapped);
		tVideo_IOCtl_Bitmap *b = (tVideo_IOCtl_Bitmap *)(pages + c.At);
		const bool headerOk = c.At + 8 <= 2 * 4096;
		if (headerOk) {
			b->W = c.W;
			b->H = c.H;
			b->XOfs = 0;
			b->YOfs = 0;
		}
		const bool ok = c.At + 8 + size_t(c.W) * c.H * 4 <= 2 * 4096;
		if (ok)
			b->Data[0] = 0xFF123456;
		HostShim_ClearLog();
		errno = 0;
		EXPECT_EQ(DrvUtil_Video_SetCursor(&s.info, b), ok ? 0 : -1) << c.At;
		EXPECT_EQ(HostShim_CountLog("DrvUtil_Video_SetCursor: Bitmap ("), ok ? 0 : 1);
		EXPECT_EQ(HostShim_CountLog(") is in invalid memory"), ok ? 0 : 1);
		if (!ok)
			EXPECT_EQ(errno, EINVAL);
	}
	HostShim_ResetPages();
	free(pages);

	// No image: hidden, nothing left.
	EXPECT_EQ(DrvUtil_Video_SetCursor(&s.info, nullptr), 0);
	EXPECT_EQ(s.info.CursorX, -1);
	EXPECT_EQ(s.info.CursorBitmap, nullptr);
	EXPECT_EQ(s.info.CursorSaveBuf, nullptr);
}

TEST_F(VideoTest, PointerImageIsCopied)
{
	Screen s(kW, kH, 32, 64);
	Bitmap bmp(2, 2, 0, 0);
	for (int i = 0; i < 4; i++)
		bmp.Get()->Data[i] = 0xFF000000 | Uint32(i + 1);
	ASSERT_EQ(DrvUtil_Video_SetCursor(&s.info, bmp.Get()), 0);
	for (int i = 0; i < 4; i++)
		bmp.Get()->Data[i] = 0xFFEEEEEE; // the caller's copy changes afterwards
	DrvUtil_Video_DrawCursor(&s.info, 3, 3);
	EXPECT_EQ(s.Pixel(3, 3), 0xFF000001u);
	EXPECT_EQ(s.Pixel(4, 4), 0xFF000004u);
	// A new image of another size while drawn: drawn again at once.
	Bitmap big(3, 1, 1, 0);
	ASSERT_EQ(DrvUtil_Video_SetCursor(&s.info, big.Get()), 0);
	EXPECT_EQ(s.info.CursorX, 3);
	EXPECT_EQ(s.Pixel(2, 3), big.Get()->Data[0]);
}

} // namespace
