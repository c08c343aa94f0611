/*
 * The VESA driver against qemu's standard VGA and SeaVGABIOS, through its
 * device file /Devices/Vesa. The suites read the BIOS's mode list once
 * with requests of their own and hold the driver's table against it; they
 * log that list, every mode choice and every picture they draw, and wait
 * on COM1 while the boot harness takes qemu's own view of the screen
 * (screendump, pmemsave of the text buffer) to compare with a model of
 * its own (scenarios_vesa.py). The Bochs display registers, read here
 * directly, tell which mode the BIOS really set.
 *
 * Each suite installs the driver once, so each runs in a boot of its own:
 * vesa (BIOS modes and the text screen), vesa_nobios (the boot text mode
 * only), vesa_grub (the mode a boot loader left set) and bench_vesa.
 */
#include "ktest.h"
#include "ktest_irq.h"
#include <api_drv_common.h>
#include <api_drv_video.h>
#include <fs_devfs.h>
#include <vfs.h>
#include <vm8086.h>
#include "Display/VESA/vesa.h"

extern "C" {
__attribute__((weak)) Uint64 Time_ReadTSC(void);
extern tDevFS_Driver gVesa_DriverStruct;
size_t Vesa_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags);
}

namespace {

constexpr int kCols = 80, kRows = 25;

Uint16 DispiRead(Uint16 Index)
{
	outw(0x1CE, Index);
	return inw(0x1CF);
}

// Says what is on screen and waits for the harness's go-ahead byte.
void Shot(KTest &t, const char *What)
{
	const bool wasOn = ktirq::InterruptsOn();
	__asm__ __volatile__("cli");
	LogF("ktest: vesa shot %s\r\n", What);
	KCHECK(ktirq::WaitFor([] { return (inb(0x3FD) & 0x01) != 0; }, 10000));
	KCHECK_EQ(inb(0x3F8), 'G');
	if (wasOn)
		__asm__ __volatile__("sti");
}

// ---- Pictures (the harness draws the same) ------------------------------------------------

Uint32 Pattern(int X, int Y) { return (Uint32)((X & 0xFF) << 16 | (Y & 0xFF) << 8 | ((X ^ Y) * 5 & 0xFF)); }

// The whole screen in the framebuffer format, one row per write.
void DrawPattern(KTest &t, int FD, int W, int H)
{
	Uint32 *row = (Uint32 *)malloc((size_t)W * 4);
	KCHECK(row != nullptr);
	if (!row)
		return;
	int bad = 0;
	for (int y = 0; y < H; y++) {
		for (int x = 0; x < W; x++)
			row[x] = Pattern(x, y);
		if (VFS_WriteAt(FD, (Uint64)y * W * 4, (size_t)W * 4, row) != (size_t)W * 4)
			bad++;
	}
	KCHECK_EQ(bad, 0);
	free(row);
}

tVT_Char TextCell(int I)
{
	tVT_Char c;
	c.Ch = I % 13 == 0 ? 0x263A : (Uint32)(0x20 + I * 7 % 95);
	c.BGCol = (Uint16)(I * 0x123 & 0xFFF);
	c.FGCol = (Uint16)((I * 0x456 + 0x111) & 0xFFF);
	return c;
}

void Put16(Uint8 *P, Uint16 V)
{
	P[0] = (Uint8)V;
	P[1] = (Uint8)(V >> 8);
}

// One 2D command: FILL (x, y, w, h, colour) or BLIT (dx, dy, sx, sy, w, h).
size_t Op2D(Uint8 *P, Uint8 Op, Uint16 A, Uint16 B, Uint16 C, Uint16 D, Uint16 E, Uint16 F)
{
	P[0] = Op;
	const Uint16 v[6] = {A, B, C, D, E, F};
	for (int i = 0; i < 6; i++)
		Put16(P + 1 + 2 * i, v[i]);
	return 13;
}

size_t Fill2D(Uint8 *P, Uint16 X, Uint16 Y, Uint16 W, Uint16 H, Uint32 Colour)
{
	return Op2D(P, VIDEO_2DOP_FILL, X, Y, W, H, (Uint16)Colour, (Uint16)(Colour >> 16));
}

int SetFormat(int FD, int Format) { return VFS_IOCtl(FD, VIDEO_IOCTL_SETBUFFORMAT, &Format); }

// The boot text mode: every cell, a write cut at the screen's end, then a
// fill and a blit through the 2D stream; the harness reads the buffer.
void CheckTextScreen(KTest &t, int FD)
{
	int id = -1;
	KCHECK_EQ(VFS_IOCtl(FD, VIDEO_IOCTL_GETSETMODE, &id), 1);
	KCHECK_EQ(VFS_IOCtl(FD, VIDEO_IOCTL_GETSETMODE, nullptr), -1);
	KCHECK_EQ(DispiRead(4) & 1, 0); // the Bochs adapter is off: VGA text
	KCHECK_EQ(gVesa_DriverStruct.RootNode.Size, 640u * 400 * 4);
	SetFormat(FD, VIDEO_BUFFMT_TEXT);

	static tVT_Char cells[kCols * kRows];
	for (int i = 0; i < kCols * kRows; i++)
		cells[i] = TextCell(i);
	KCHECK_EQ(VFS_WriteAt(FD, 0, sizeof cells, cells), sizeof cells);
	// Four cells from 1998: two land, the write still takes all four.
	tVT_Char tail[4];
	for (int i = 0; i < 4; i++)
		tail[i] = TextCell(5000 + i);
	KCHECK_EQ(VFS_WriteAt(FD, 1998 * 8, sizeof tail, tail), sizeof tail);
	KCHECK_EQ(VFS_WriteAt(FD, 2000 * 8, sizeof tail, tail), sizeof tail);

	KCHECK_EQ(SetFormat(FD, VIDEO_BUFFMT_2DSTREAM), VIDEO_BUFFMT_TEXT);
	Uint8 stream[64];
	size_t n = Fill2D(stream, 8, 32, 24, 64, 0x00123456);
	n += Op2D(stream + n, VIDEO_2DOP_BLIT, 0, 0, 0, 16, kCols * 8, (kRows - 1) * 16); // up one row
	n += Op2D(stream + n, VIDEO_2DOP_BLIT, 40 * 8, 10 * 16, 38 * 8, 10 * 16, 20 * 8, 3 * 16);
	KCHECK_EQ(VFS_WriteAt(FD, 0, n, stream), 0u); // every command ran
	KCHECK_EQ(SetFormat(FD, VIDEO_BUFFMT_FRAMEBUFFER), VIDEO_BUFFMT_2DSTREAM);
	KCHECK_EQ(VFS_WriteAt(FD, 0, 8, cells), 0u); // "TODO: Alternate modes in EGA text mode"
	SetFormat(FD, VIDEO_BUFFMT_TEXT);
	Shot(t, "text");
}

// Calls with bad pointers, unknown numbers and wrapping ranges.
void CheckRefusals(KTest &t, int FD)
{
	void *const bad = (void *)0x1000; // nothing is mapped there
	static const int kPointerIOCtls[] = {DRV_IOCTL_IDENT,        DRV_IOCTL_LOOKUP,
	                                     VIDEO_IOCTL_GETSETMODE, VIDEO_IOCTL_FINDMODE,
	                                     VIDEO_IOCTL_MODEINFO,   VIDEO_IOCTL_SETBUFFORMAT,
	                                     VIDEO_IOCTL_SETCURSOR,  VIDEO_IOCTL_SETCURSORBITMAP};
	for (int ioctl : kPointerIOCtls)
		KCHECK_EQ(VFS_IOCtl(FD, ioctl, bad), -5);
	KCHECK_EQ(VFS_IOCtl(FD, 42, nullptr), 0);
	KCHECK_EQ(VFS_IOCtl(FD, DRV_IOCTL_TYPE, nullptr), DRV_TYPE_VIDEO);
	KCHECK_EQ(VFS_IOCtl(FD, DRV_IOCTL_VERSION, nullptr), 0x100);
	char ident[32] = {};
	KCHECK_EQ(VFS_IOCtl(FD, DRV_IOCTL_IDENT, ident), 1);
	KCHECK(strcmp(ident, "VBE") == 0);
	static const struct {
		const char *Name;
		int Want;
	} kNames[] = {{"type", 0}, {"find_mode", 5}, {"set_cursor_bitmap", 9}, {"blit", -1}};
	for (const auto &n : kNames)
		KCHECK_EQ(VFS_IOCtl(FD, DRV_IOCTL_LOOKUP, (void *)n.Name), n.Want);

	// A request without an area or a depth cannot be matched.
	static const tVideo_IOCtl_Mode kZero[] = {
	    {0, 0, 480, 32, 0}, {0, 640, 0, 32, 0}, {0, 640, 480, 0, 0}};
	for (tVideo_IOCtl_Mode m : kZero) {
		const tVideo_IOCtl_Mode before = m;
		KCHECK_EQ(VFS_IOCtl(FD, VIDEO_IOCTL_FINDMODE, &m), -5);
		KCHECK(memcmp(&m, &before, sizeof m) == 0);
	}
	tVideo_IOCtl_Mode info = {(Sint16)giVesaModeCount, 0, 0, 0, 0};
	KCHECK_EQ(VFS_IOCtl(FD, VIDEO_IOCTL_MODEINFO, &info), 0);
	info.id = -2;
	KCHECK_EQ(VFS_IOCtl(FD, VIDEO_IOCTL_MODEINFO, &info), 0);
	int id = giVesaModeCount;
	KCHECK_EQ(VFS_IOCtl(FD, VIDEO_IOCTL_GETSETMODE, &id), -1);
	id = -3;
	KCHECK_EQ(VFS_IOCtl(FD, VIDEO_IOCTL_GETSETMODE, &id), -1);

}

int OpenDevice(KTest &t)
{
	const int fd = VFS_Open("/Devices/Vesa", VFS_OPEN_WRITE);
	KCHECK(fd >= 0);
	return fd;
}

// ---- The BIOS's own account ----------------------------------------------------------------

struct BiosMode {
	Uint16 Code, Attr, Pitch, X, Y;
	Uint8 Bpp;
	Uint32 Phys;
	bool Described;
};

// 4F00 and 4F01 for every mode, on a request of the suite's own.
int ReadBiosModes(KTest &t, BiosMode *Out, int Max)
{
	tVM8086 *bios = VM8086_Init();
	KCHECK(bios != nullptr);
	if (!bios)
		return 0;
	Uint16 seg = 0, off = 0;
	Uint8 *info = (Uint8 *)VM8086_Allocate(bios, 512, &seg, &off);
	Uint8 *desc = (Uint8 *)VM8086_Allocate(bios, 256, &seg, &off);
	const Uint16 descSeg = seg;
	int count = 0;
	if (info && desc) {
		memcpy(info, "VBE2", 4);
		bios->AX = 0x4F00;
		bios->ES = 0x0100;
		bios->DI = 0;
		KCHECK_EQ(VM8086_Int(bios, 0x10), 0);
		KCHECK_EQ(bios->AX, 0x004F);
		const Uint16 *list =
		    (const Uint16 *)VM8086_GetPointer(bios, *(Uint16 *)(info + 16), *(Uint16 *)(info + 14));
		for (; list && count < Max && list[count] != 0xFFFF; count++) {
			BiosMode &m = Out[count];
			memset(&m, 0, sizeof m);
			m.Code = list[count];
			bios->AX = 0x4F01;
			bios->CX = m.Code;
			bios->ES = descSeg;
			bios->DI = 0;
			m.Described = VM8086_Int(bios, 0x10) == 0 && bios->AX == 0x004F;
			if (!m.Described)
				continue;
			m.Attr = *(Uint16 *)desc;
			m.Pitch = *(Uint16 *)(desc + 16);
			m.X = *(Uint16 *)(desc + 18);
			m.Y = *(Uint16 *)(desc + 20);
			m.Bpp = desc[25];
			m.Phys = *(Uint32 *)(desc + 40);
		}
	}
	VM8086_Free(bios);
	return count;
}

// The driver's table, entry by entry, against the BIOS's answers.
void CheckModeTable(KTest &t, const BiosMode *Bios, int Count)
{
	KCHECK_EQ(giVesaModeCount, Count);
	int usable = 0;
	for (int i = 0; i < Count && i < giVesaModeCount; i++) {
		const BiosMode &b = Bios[i];
		const tVesa_Mode &m = gVesa_Modes[i];
		LogF("ktest: vesa bios %03x attr %04x %ix%ix%i pitch %i lfb %08x\r\n", b.Code, b.Attr, b.X,
		     b.Y, b.Bpp, b.Pitch, b.Phys);
		KCHECK_EQ(m.code, b.Code);
		const bool lfb = b.Described && (b.Attr & 0x91) == 0x91;
		KCHECK_EQ(m.flags, lfb ? 15 : (b.Attr & 1) ? 6 : 2);
		if (lfb) {
			usable++;
			KCHECK_EQ(m.width, b.X);
			KCHECK_EQ(m.height, b.Y);
			KCHECK_EQ(m.bpp, b.Bpp);
			KCHECK_EQ(m.pitch, b.Pitch);
			KCHECK_EQ(m.framebuffer, b.Phys);
			KCHECK_EQ(m.fbSize, (Uint32)b.Pitch * b.Y);
		} else {
			KCHECK_EQ(m.width | m.height | m.bpp, 0);
		}
	}
	LogF("ktest: vesa bios end %i usable %i\r\n", Count, usable);
	KCHECK(usable > 0);
}

struct Request {
	Uint16 W, H;
	Uint8 Bpp;
};

int Find(KTest &t, int FD, Request R, tVideo_IOCtl_Mode *Out)
{
	tVideo_IOCtl_Mode m = {99, R.W, R.H, R.Bpp, 0x5A};
	const int id = VFS_IOCtl(FD, VIDEO_IOCTL_FINDMODE, &m);
	LogF("ktest: vesa find %ix%ix%i -> %i %ix%ix%i\r\n", R.W, R.H, R.Bpp, id, m.width, m.height, m.bpp);
	KCHECK_EQ(m.id, id);
	KCHECK_EQ(m.flags, 0x5A);
	tVideo_IOCtl_Mode info = {(Sint16)id, 0, 0, 0, 0};
	KCHECK_EQ(VFS_IOCtl(FD, VIDEO_IOCTL_MODEINFO, &info), 1);
	KCHECK(info.width == m.width && info.height == m.height && info.bpp == m.bpp);
	if (Out)
		*Out = m;
	return id;
}

// Sets a mode and checks that the adapter really is in it.
bool SetMode(KTest &t, int FD, const tVideo_IOCtl_Mode &M)
{
	int id = M.id;
	const int ret = VFS_IOCtl(FD, VIDEO_IOCTL_GETSETMODE, &id);
	KCHECK_EQ(ret, 1);
	KCHECK_EQ(VFS_IOCtl(FD, VIDEO_IOCTL_GETSETMODE, nullptr), M.id);
	KCHECK_EQ(VFS_IOCtl(FD, VIDEO_IOCTL_GETSETMODE, &id), 1); // again: no BIOS call
	KCHECK_EQ(DispiRead(1), M.width);
	KCHECK_EQ(DispiRead(2), M.height);
	KCHECK_EQ(DispiRead(3), M.bpp);
	KCHECK_EQ(DispiRead(4) & 0x41, 0x41);
	// The larger of the mode's bytes and its picture in 32-bit pixels.
	const tVesa_Mode &mode = gVesa_Modes[M.id];
	const Uint64 bytes = (Uint64)mode.pitch * mode.height, pixels = (Uint64)mode.width * mode.height * 4;
	KCHECK_EQ(gVesa_DriverStruct.RootNode.Size, bytes > pixels ? bytes : pixels);
	return ret == 1;
}

// A pointer image: an 8 x 8 frame with a transparent middle and a bright
// centre pixel, hot spot (2, 3).
// (The layout of tVideo_IOCtl_Bitmap with its pixels.)
struct PointerImage {
	Uint16 W, H;
	Sint16 XOfs, YOfs;
	Uint32 Pixels[64];
};

void MakePointer(PointerImage *P)
{
	P->W = 8;
	P->H = 8;
	P->XOfs = 2;
	P->YOfs = 3;
	for (int y = 0; y < 8; y++)
		for (int x = 0; x < 8; x++)
			P->Pixels[y * 8 + x] = (x == 0 || y == 0 || x == 7 || y == 7) ? 0xFF00FF00u : 0;
	P->Pixels[4 * 8 + 4] = 0x80FFFFFFu;
}

} // namespace

KTEST_REGISTER(vesa, true)
{
	KCHECK_EQ(VM8086_Install(nullptr), 0);
	KCHECK_EQ(Vesa_Install(nullptr), 0);
	const int fd = OpenDevice(t);
	if (fd < 0)
		return;
	KCHECK_EQ(VFS_IOCtl(fd, VIDEO_IOCTL_GETSETMODE, nullptr), -1); // before any mode set

	static BiosMode bios[512];
	const int count = ReadBiosModes(t, bios, 512);
	tVideo_IOCtl_Mode probe = {0, 0, 0, 0, 0};
	KCHECK_EQ(VFS_IOCtl(fd, VIDEO_IOCTL_MODEINFO, &probe), 1); // the descriptions are read now
	CheckModeTable(t, bios, count);

	static const Request kFinds[] = {
	    {640, 480, 32},  {800, 600, 32},   {1024, 768, 32}, {1280, 1024, 32},
	    {1152, 864, 32}, {800, 600, 16},   {640, 480, 24},  {320, 200, 8},
	    {1000, 700, 24}, {2000, 2000, 32}, {640, 400, 12},  {720, 400, 4},
	};
	for (const Request &r : kFinds)
		Find(t, fd, r, nullptr);
	CheckRefusals(t, fd);

	// 1024 x 768 x 32: the picture, then a scroll, a fill and a pointer.
	tVideo_IOCtl_Mode m;
	if (Find(t, fd, {1024, 768, 32}, &m) >= 0 && SetMode(t, fd, m)) {
		KCHECK_EQ(SetFormat(fd, VIDEO_BUFFMT_FRAMEBUFFER), VIDEO_BUFFMT_TEXT);
		DrawPattern(t, fd, m.width, m.height);
		// Ranges that wrap are refused; the last pixel is in range.
		Uint32 px[4] = {Pattern(1020, 767), Pattern(1021, 767), Pattern(1022, 767),
		                Pattern(1023, 767)};
		KCHECK_EQ(Vesa_Write(nullptr, ~0ull - 7, sizeof px, px, 0), 0u);
		KCHECK_EQ(Vesa_Write(nullptr, 0xFFFFFFF8ull, sizeof px, px, 0), 0u);
		KCHECK_EQ(Vesa_Write(nullptr, 0x100000000ull, sizeof px, px, 0), 0u);
		KCHECK_EQ(VFS_WriteAt(fd, (Uint64)(1024 * 768 - 4) * 4, sizeof px, px), sizeof px);
		Shot(t, "pattern 1024x768x32");

		PointerImage ptr;
		MakePointer(&ptr);
		KCHECK_EQ(VFS_IOCtl(fd, VIDEO_IOCTL_SETCURSORBITMAP, &ptr), 0);
		tVideo_IOCtl_Pos pos = {300, 200};
		KCHECK_EQ(VFS_IOCtl(fd, VIDEO_IOCTL_SETCURSOR, &pos), 0);
		KCHECK_EQ(SetFormat(fd, VIDEO_BUFFMT_2DSTREAM), VIDEO_BUFFMT_FRAMEBUFFER);
		Uint8 stream[32];
		size_t n = Op2D(stream, VIDEO_2DOP_BLIT, 0, 0, 0, 16, m.width, (Uint16)(m.height - 16));
		n += Fill2D(stream + n, 100, 50, 200, 100, 0x00FF8000);
		KCHECK_EQ(VFS_WriteAt(fd, 0, n, stream), 0u);
		SetFormat(fd, VIDEO_BUFFMT_FRAMEBUFFER);
		Shot(t, "scrolled 1024x768x32 pointer 300,200");
		pos = {-1, -1};
		KCHECK_EQ(VFS_IOCtl(fd, VIDEO_IOCTL_SETCURSOR, &pos), 0);
		Shot(t, "scrolled 1024x768x32");
	}
	// 24 bits: each pixel is its three low bytes.
	if (Find(t, fd, {640, 480, 24}, &m) >= 0 && m.bpp == 24 && SetMode(t, fd, m)) {
		SetFormat(fd, VIDEO_BUFFMT_FRAMEBUFFER);
		DrawPattern(t, fd, m.width, m.height);
		Shot(t, "pattern 640x480x24");
	}
	// 16 bits are set but not drawn.
	if (Find(t, fd, {800, 600, 16}, &m) >= 0 && m.bpp == 16 && SetMode(t, fd, m)) {
		Uint32 px[4] = {};
		KCHECK_EQ(VFS_WriteAt(fd, 0, sizeof px, px), sizeof px);
		Shot(t, "blank 800x600x16");
	}

	CheckTextScreen(t, fd);
	VFS_Close(fd);
}

KTEST_REGISTER(vesa_nobios, true)
{
	char arg0[] = "nobios", arg1[] = "fast";
	char *args[] = {arg0, arg1, nullptr};
	KCHECK_EQ(Vesa_Install(args), 0);
	KCHECK_EQ(giVesaModeCount, 0);
	const int fd = OpenDevice(t);
	if (fd < 0)
		return;
	KCHECK_EQ(VFS_IOCtl(fd, VIDEO_IOCTL_GETSETMODE, nullptr), -1);
	// Only the boot mode exists.
	static const Request kFinds[] = {{640, 480, 32}, {1024, 768, 32}, {640, 400, 12}};
	for (const Request &r : kFinds) {
		tVideo_IOCtl_Mode m;
		KCHECK_EQ(Find(t, fd, r, &m), -1);
		KCHECK(m.width == 640 && m.height == 400 && m.bpp == 12);
	}
	int id = 0;
	KCHECK_EQ(VFS_IOCtl(fd, VIDEO_IOCTL_GETSETMODE, &id), -1);
	tVideo_IOCtl_Mode info = {0, 0, 0, 0, 0};
	KCHECK_EQ(VFS_IOCtl(fd, VIDEO_IOCTL_MODEINFO, &info), 0);
	// Text mode shows no pointer, whatever it is told.
	tVideo_IOCtl_Pos pos = {3, 2};
	KCHECK_EQ(VFS_IOCtl(fd, VIDEO_IOCTL_SETCURSOR, &pos), 0);
	CheckTextScreen(t, fd);
	VFS_Close(fd);
}

// Booted by GRUB, which set 1024 x 768 x 32 and passed its VBE record:
// the boot mode is that one, and it is drawn on without the BIOS.
KTEST_REGISTER(vesa_grub, true)
{
	const tVesa_Mode &b = gVesa_BootMode;
	LogF("ktest: vesa boot mode %x %ix%ix%i pitch %i lfb %08x flags %i\r\n", b.code, b.width, b.height,
	     b.bpp, b.pitch, b.framebuffer, b.flags);
	KCHECK_EQ(b.flags, 15);
	char arg0[] = "nobios";
	char *args[] = {arg0, nullptr};
	KCHECK_EQ(Vesa_Install(args), 0);
	const int fd = OpenDevice(t);
	if (fd < 0)
		return;
	tVideo_IOCtl_Mode m;
	KCHECK_EQ(Find(t, fd, {640, 480, 32}, &m), -1);
	KCHECK(m.width == 1024 && m.height == 768 && m.bpp == 32);
	int id = -1;
	KCHECK_EQ(VFS_IOCtl(fd, VIDEO_IOCTL_GETSETMODE, &id), 1);
	KCHECK_EQ(gVesa_DriverStruct.RootNode.Size, (Uint64)b.pitch * b.height);
	KCHECK_EQ(SetFormat(fd, VIDEO_BUFFMT_FRAMEBUFFER), VIDEO_BUFFMT_TEXT);
	DrawPattern(t, fd, b.width, b.height);
	Shot(t, "pattern 1024x768x32");
	VFS_Close(fd);
}

// Full-screen scroll and rectangle blit rates on the adapter's own
// 1024 x 768 x 32 framebuffer, through the device as the terminals use it
// (back buffer, pointer removed and redrawn around each write).
KTEST_REGISTER(bench_vesa, true)
{
	if (!Time_ReadTSC || giTime_TSCPerTick == 0 || VM8086_Install(nullptr) != 0 ||
	    Vesa_Install(nullptr) != 0) {
		LogF("ktest: bench_vesa: needs a calibrated clock and the VBE BIOS\r\n");
		KCHECK(false);
		return;
	}
	const int fd = OpenDevice(t);
	tVideo_IOCtl_Mode m;
	if (fd < 0 || Find(t, fd, {1024, 768, 32}, &m) < 0 || !SetMode(t, fd, m))
		return;
	SetFormat(fd, VIDEO_BUFFMT_FRAMEBUFFER);
	DrawPattern(t, fd, m.width, m.height);
	SetFormat(fd, VIDEO_BUFFMT_2DSTREAM);
	const Uint64 perSecond = giTime_TSCPerTick * 2;
	Uint8 scroll[13], blit[2][13];
	Op2D(scroll, VIDEO_2DOP_BLIT, 0, 0, 0, 16, m.width, (Uint16)(m.height - 16));
	Op2D(blit[0], VIDEO_2DOP_BLIT, 203, 100, 200, 105, 512, 384);
	Op2D(blit[1], VIDEO_2DOP_BLIT, 200, 105, 203, 100, 512, 384);

	Uint64 n = 0, start = Time_ReadTSC(), elapsed = 0;
	while (elapsed < perSecond / 4) {
		VFS_WriteAt(fd, 0, sizeof scroll, scroll);
		n++;
		elapsed = Time_ReadTSC() - start;
	}
	LogF("bench: vesa_scroll_1024x768x32_per_s %llu\r\n", n * perSecond / elapsed);
	n = 0;
	start = Time_ReadTSC();
	elapsed = 0;
	while (elapsed < perSecond / 4) {
		VFS_WriteAt(fd, 0, 13, blit[n & 1]);
		n++;
		elapsed = Time_ReadTSC() - start;
	}
	LogF("bench: vesa_blit_512x384_mpixels_per_s %llu\r\n",
	     n * 512 * 384 * perSecond / elapsed / 1000000);
	VFS_Close(fd);
	KCHECK(true);
}
