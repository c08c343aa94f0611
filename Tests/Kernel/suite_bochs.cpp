/*
 * The Bochs display driver on qemu's standard VGA. The suite draws through
 * /Devices/BochsGA and stops after each picture ("ktest: bochs: <what>
 * drawn"); the harness takes a screendump (qemu's own rendering of the
 * adapter) and sends the go-ahead byte on COM1. The harness checks the
 * picture's size against the mode and its pixels against the pattern
 * written here; the adapter's registers are read back here.
 */
#include "ktest_irq.h"
#include <api_drv_common.h>
#include <api_drv_video.h>
#include <modules.h>
#include <vfs.h>

extern "C" Uint16 BGA_int_ReadRegister(Uint16 Register);

namespace {

constexpr int kTypeVideo = 3;
void *const kUnmapped = (void *)0x00001000;

struct Mode {
	int W, H;
};
constexpr Mode kModes[] = {{640, 480}, {800, 480}, {800, 600}, {1024, 768}};

// The pattern the harness recomputes: 0x00RRGGBB per pixel.
Uint32 Pattern(int Id, int X, int Y)
{
	const Uint32 b = (Uint32)(X * 3 + Y * 5 + Id * 77) & 0xFF;
	const Uint32 g = (Uint32)(X ^ Y) & 0xFF;
	const Uint32 r = (Uint32)((X + Y) >> 2) & 0xFF;
	return r << 16 | g << 8 | b;
}

Uint32 gaRows[16 * 1024];

bool Harness(KTest &t, const char *What)
{
	return ktirq::AwaitHarness(t, [What] { LogF("ktest: bochs: %s drawn\r\n", What); });
}

void CheckRegisters(KTest &t, int Id)
{
	KCHECK_EQ(BGA_int_ReadRegister(1), kModes[Id].W);
	KCHECK_EQ(BGA_int_ReadRegister(2), kModes[Id].H);
	KCHECK_EQ(BGA_int_ReadRegister(3), 32);
	KCHECK_EQ(BGA_int_ReadRegister(4), 0xC1);
}

int SetFormat(int FD, int Format) { return VFS_IOCtl(FD, VIDEO_IOCTL_SETBUFFORMAT, &Format); }

void CheckCommonIoctls(KTest &t, int FD)
{
	char ident[32] = {};
	KCHECK_EQ(VFS_IOCtl(FD, DRV_IOCTL_TYPE, nullptr), kTypeVideo);
	KCHECK_EQ(VFS_IOCtl(FD, DRV_IOCTL_IDENT, ident), 1);
	KCHECK_EQ(strcmp(ident, "BochsGA"), 0);
	KCHECK_EQ(VFS_IOCtl(FD, DRV_IOCTL_VERSION, nullptr), 10);
	const struct {
		const char *Name;
		int Want;
	} names[] = {{"type", 0},      {"lookup", 3},         {"getset_mode", 4},        {"find_mode", 5},
		     {"mode_info", 6}, {"set_buf_format", 7}, {"set_cursor_bitmap", 9}, {"nope", -1}};
	for (const auto &n : names)
		KCHECK_EQ(VFS_IOCtl(FD, DRV_IOCTL_LOOKUP, (void *)n.Name), n.Want);
	KCHECK_EQ(VFS_IOCtl(FD, 99, nullptr), -2);
	KCHECK_EQ(VFS_IOCtl(FD, 10, nullptr), -2);

	// Arguments in no mapped memory are refused before any use.
	const int pointerIoctls[] = {DRV_IOCTL_IDENT,         DRV_IOCTL_LOOKUP,     VIDEO_IOCTL_GETSETMODE,
				     VIDEO_IOCTL_FINDMODE,    VIDEO_IOCTL_MODEINFO, VIDEO_IOCTL_SETBUFFORMAT,
				     VIDEO_IOCTL_SETCURSOR,   VIDEO_IOCTL_SETCURSORBITMAP};
	for (int id : pointerIoctls)
		KCHECK_EQ(VFS_IOCtl(FD, id, kUnmapped), -5);
	KCHECK_EQ(VFS_IOCtl(FD, VIDEO_IOCTL_FINDMODE, nullptr), -5);
	KCHECK_EQ(VFS_IOCtl(FD, VIDEO_IOCTL_MODEINFO, nullptr), -5);
	KCHECK_EQ(VFS_IOCtl(FD, VIDEO_IOCTL_SETCURSOR, nullptr), -5);
}

void CheckModeQueries(KTest &t, int FD)
{
	const struct {
		Uint16 W, H;
		Uint8 Bpp;
		int Want;
	} finds[] = {
		{800, 600, 32, 2},   {1280, 1024, 32, 0}, {640, 480, 16, 0}, {1024, 768, 32, 3},
		{800, 480, 32, 1},   {1023, 768, 32, 3},  {800, 481, 32, 1}, {480, 640, 32, 0}, {801, 599, 32, 2},
		{0, 0, 32, 0},       {0, 600, 32, 0},     {800, 0, 32, 0},   {65535, 65535, 32, 0},
		{1024, 768, 24, 0},  {1024, 768, 0, 0},
	};
	for (const auto &f : finds) {
		tVideo_IOCtl_Mode m = {-7, f.W, f.H, f.Bpp, 0};
		KCHECK_EQ(VFS_IOCtl(FD, VIDEO_IOCTL_FINDMODE, &m), f.Want);
		KCHECK_EQ(m.id, f.Want);
		KCHECK_EQ(m.width, kModes[f.Want].W);
		KCHECK_EQ(m.height, kModes[f.Want].H);
		KCHECK_EQ(m.bpp, 32);
	}
	for (int id = -2; id <= 5; id++) {
		tVideo_IOCtl_Mode m = {(Sint16)id, 1, 2, 3, 0};
		const bool known = id >= 0 && id < 4;
		KCHECK_EQ(VFS_IOCtl(FD, VIDEO_IOCTL_MODEINFO, &m), known ? 1 : -1);
		KCHECK_EQ(m.width, known ? kModes[id].W : 1);
		KCHECK_EQ(m.height, known ? kModes[id].H : 2);
		KCHECK_EQ(m.bpp, known ? 32 : 3);
	}
}

// Cells of one colour each (spaces show only the background): a first row
// of white, then red, red, green; the screen is 80 cells wide, so the red
// ones start the second row.
void DrawText(KTest &t, int FD)
{
	static tVT_Char cells[83];
	for (int i = 0; i < 83; i++) {
		cells[i].Ch = ' ';
		cells[i].FGCol = 0x000;
		cells[i].BGCol = i < 80 ? 0xFFF : i < 82 ? 0xF00 : 0x0F0;
	}
	KCHECK_EQ(VFS_WriteAt(FD, 0, sizeof cells, cells), sizeof cells);
	// A cell past the grid (80 x 30) writes nothing.
	KCHECK_EQ(VFS_WriteAt(FD, 80 * 30 * 8, 8, cells), 0);
	KCHECK_EQ(VFS_WriteAt(FD, 0x100000000ull, 8, cells), 0);
}

// The whole screen in chunks of up to 16 rows, read back through the device.
void DrawPattern(KTest &t, int FD, int Id)
{
	const int w = kModes[Id].W, h = kModes[Id].H;
	for (int y0 = 0; y0 < h; y0 += 16) {
		const int rows = h - y0 < 16 ? h - y0 : 16;
		for (int y = 0; y < rows; y++)
			for (int x = 0; x < w; x++)
				gaRows[y * w + x] = Pattern(Id, x, y0 + y);
		const size_t bytes = (size_t)w * rows * 4;
		KCHECK_EQ(VFS_WriteAt(FD, (Uint64)y0 * w * 4, bytes, gaRows), bytes);
	}
	static Uint32 back[1024];
	KCHECK_EQ(VFS_ReadAt(FD, (Uint64)(h - 1) * w * 4, w * 4, back), (size_t)w * 4);
	bool same = true;
	for (int x = 0; x < w; x++)
		same &= back[x] == Pattern(Id, x, h - 1);
	KCHECK(same);
}

void CheckRanges(KTest &t, int FD, int Id)
{
	const Uint64 size = (Uint64)kModes[Id].W * kModes[Id].H * 4;
	Uint32 v = 0x5A5A5A5A;
	KCHECK_EQ(VFS_ReadAt(FD, size - 4, 4, &v), 4);
	KCHECK_EQ(v, Pattern(Id, kModes[Id].W - 1, kModes[Id].H - 1));
	KCHECK_EQ(VFS_ReadAt(FD, size - 3, 4, &v), VFS_IO_ERROR);
	KCHECK_EQ(VFS_ReadAt(FD, size, 1, &v), VFS_IO_ERROR);
	KCHECK_EQ(VFS_ReadAt(FD, size, 0, &v), 0);
	KCHECK_EQ(VFS_ReadAt(FD, 4, ~(size_t)0 - 2, &v), VFS_IO_ERROR);
	KCHECK_EQ(VFS_ReadAt(FD, 0x100000000ull, 4, &v), VFS_IO_ERROR);
	// Writes that pass the picture, or whose offset would be cut to one on
	// it, change nothing.
	const Uint32 white[2] = {0xFFFFFF, 0xFFFFFF};
	KCHECK_EQ(VFS_WriteAt(FD, size - 4, 8, white), 0);
	KCHECK_EQ(VFS_WriteAt(FD, 0x100000000ull, 4, white), 0);
	KCHECK_EQ(VFS_WriteAt(FD, 4, ~(size_t)0 - 2, white), 0);
	KCHECK_EQ(VFS_ReadAt(FD, 0, 4, &v), 4);
	KCHECK_EQ(v, Pattern(Id, 0, 0));
	KCHECK_EQ(VFS_ReadAt(FD, size - 4, 4, &v), 4);
	KCHECK_EQ(v, Pattern(Id, kModes[Id].W - 1, kModes[Id].H - 1));
}

struct alignas(4) Pointer {
	Uint16 W = 4, H = 4;
	Sint16 XOfs = 0, YOfs = 0;
	Uint32 Data[16];
};

} // namespace

KTEST_REGISTER(bochs, true)
{
	KCHECK_EQ(Modules_InitialiseBuiltin("BochsGA"), 0);
	const Uint16 version = BGA_int_ReadRegister(0);
	LogF("ktest: bochs version %04x\r\n", version);
	KCHECK(version == 0xB0C0 || (version >= 0xB0C2 && version <= 0xB0CF));
	const int fd = VFS_Open("/Devices/BochsGA", VFS_OPEN_READ | VFS_OPEN_WRITE);
	KCHECK(fd >= 0);
	if (fd < 0)
		return;
	CheckCommonIoctls(t, fd);
	CheckModeQueries(t, fd);

	// No mode yet: nothing to read; out-of-range ids set none.
	Uint32 v;
	KCHECK_EQ(VFS_IOCtl(fd, VIDEO_IOCTL_GETSETMODE, nullptr), -1);
	const int badIds[] = {4, -1, -100000, 1 << 30};
	for (int bad : badIds) {
		KCHECK_EQ(VFS_IOCtl(fd, VIDEO_IOCTL_GETSETMODE, &bad), -1);
		KCHECK_EQ(BGA_int_ReadRegister(4) & 1, 0);
	}
	KCHECK_EQ(VFS_ReadAt(fd, 0, 4, &v), VFS_IO_ERROR);

	// The first write (text cells, the starting format) sets 640 x 480.
	DrawText(t, fd);
	KCHECK_EQ(VFS_IOCtl(fd, VIDEO_IOCTL_GETSETMODE, nullptr), 0);
	CheckRegisters(t, 0);
	if (!Harness(t, "text"))
		return;

	for (int id = 0; id < 4; id++) {
		KCHECK_EQ(VFS_IOCtl(fd, VIDEO_IOCTL_GETSETMODE, &id), id);
		CheckRegisters(t, id);
		KCHECK_EQ(SetFormat(fd, VIDEO_BUFFMT_FRAMEBUFFER), id == 0 ? VIDEO_BUFFMT_TEXT : VIDEO_BUFFMT_FRAMEBUFFER);
		DrawPattern(t, fd, id);
		CheckRanges(t, fd, id);
		char what[16];
		snprintf(what, sizeof what, "mode %i", id);
		if (!Harness(t, what))
			return;
	}

	// A pointer drawn over the picture, then hidden again (mode 3).
	static Pointer ptr;
	for (Uint32 &px : ptr.Data)
		px = 0xFFFF0000;
	KCHECK_EQ(VFS_IOCtl(fd, VIDEO_IOCTL_SETCURSORBITMAP, &ptr), 0);
	tVideo_IOCtl_Pos pos = {100, 50};
	KCHECK_EQ(VFS_IOCtl(fd, VIDEO_IOCTL_SETCURSOR, &pos), -2);
	if (!Harness(t, "pointer"))
		return;
	pos = {-1, 0};
	KCHECK_EQ(VFS_IOCtl(fd, VIDEO_IOCTL_SETCURSOR, &pos), -2);
	KCHECK_EQ(VFS_ReadAt(fd, (50 * 1024 + 100) * 4, 4, &v), 4);
	KCHECK_EQ(v, Pattern(3, 100, 50));

	// The 2D stream: a fill, then a copy of the top-left corner.
	KCHECK_EQ(SetFormat(fd, VIDEO_BUFFMT_2DSTREAM), VIDEO_BUFFMT_FRAMEBUFFER);
	const Uint8 stream[] = {
		VIDEO_2DOP_FILL, 10, 0, 20, 0, 30, 0, 40, 0, 0xEF, 0xCD, 0xAB, 0x00,
		VIDEO_2DOP_NOP,
		VIDEO_2DOP_BLIT, 0xF4, 0x01, 0x90, 0x01, 0, 0, 0, 0, 64, 0, 32, 0,
	};
	KCHECK_EQ(VFS_WriteAt(fd, 0x123456789ull, sizeof stream, stream), 0);
	if (!Harness(t, "2d"))
		return;
	KCHECK_EQ(SetFormat(fd, VIDEO_BUFFMT_TEXT), VIDEO_BUFFMT_2DSTREAM);
	VFS_Close(fd);
}

// Only the PCI function, no register ports (qemu's bochs-display): the
// module reports the adapter absent.
KTEST_REGISTER(bochsnone, true)
{
	LogF("ktest: bochs version %04x\r\n", BGA_int_ReadRegister(0));
	KCHECK_EQ(Modules_InitialiseBuiltin("BochsGA"), MODULE_ERR_NOTNEEDED);
	KCHECK(!Module_IsLoaded("BochsGA"));
	KCHECK(VFS_Open("/Devices/BochsGA", VFS_OPEN_READ) < 0);
}

// Frame rates on the adapter itself (its memory, not a copy in RAM) in
// 1024 x 768 x 32: whole frames written through the device file, and a
// terminal's scroll (the picture up one text row) as a 2D-stream blit.
KTEST_REGISTER(bench_bochs, true)
{
	const Uint64 perSecond = giTime_TSCPerTick * 2;
	KCHECK(perSecond != 0);
	KCHECK_EQ(Modules_InitialiseBuiltin("BochsGA"), 0);
	const int fd = VFS_Open("/Devices/BochsGA", VFS_OPEN_READ | VFS_OPEN_WRITE);
	KCHECK(fd >= 0);
	const size_t bytes = 1024 * 768 * 4;
	Uint32 *frame = (Uint32 *)malloc(bytes);
	KCHECK(frame != nullptr);
	int mode = 3;
	if (fd < 0 || !frame || perSecond == 0 || VFS_IOCtl(fd, VIDEO_IOCTL_GETSETMODE, &mode) != 3) {
		free(frame);
		return;
	}
	for (size_t i = 0; i < bytes / 4; i++)
		frame[i] = Pattern(3, (int)(i % 1024), (int)(i / 1024));

	SetFormat(fd, VIDEO_BUFFMT_FRAMEBUFFER);
	bool ok = true;
	Uint64 n = 0, start = Time_ReadTSC(), elapsed = 0;
	while (elapsed < perSecond / 4) {
		ok &= VFS_WriteAt(fd, 0, bytes, frame) == bytes;
		n++;
		elapsed = Time_ReadTSC() - start;
	}
	LogF("bench: bochs_frame_1024x768x32_per_s %llu\r\n", n * perSecond / elapsed);

	SetFormat(fd, VIDEO_BUFFMT_2DSTREAM);
	const Uint8 scroll[] = {VIDEO_2DOP_BLIT, 0, 0, 0, 0, 0, 0, 16, 0, 0x00, 0x04, 0xF0, 0x02};
	n = 0;
	start = Time_ReadTSC();
	elapsed = 0;
	while (elapsed < perSecond / 4) {
		ok &= VFS_WriteAt(fd, 0, sizeof scroll, scroll) == 0;
		n++;
		elapsed = Time_ReadTSC() - start;
	}
	LogF("bench: bochs_scroll_1024x768x32_per_s %llu\r\n", n * perSecond / elapsed);
	KCHECK(ok);
	SetFormat(fd, VIDEO_BUFFMT_TEXT);
	VFS_Close(fd);
	free(frame);
}
