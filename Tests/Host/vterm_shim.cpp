// Host fakes behind the virtual terminals (see vterm_shim.h).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vterm_shim.h"

#include <fs_devfs.h>
#include <pty.h>
#include <vfs.h>

#include "../../KernelLand/Kernel/drv/vterm.h"

namespace vtshim {

Device gDevice;
std::vector<FakePTY *> gPTYs;
std::vector<std::string> gModulesPresent;
std::string gKTerminal;
int gInIRQ;
tUID gUID;
// -1 until VT_InitInput runs, which puts in the number of PTYs that existed at that moment.
int gPTYsAtInputSetUp = -1;

namespace {

constexpr int kDeviceFD = 0x40000010; // a kernel handle number
constexpr int kInputFD = 0x40000011;
// Size last answered by FINDMODE and applied by GETSETMODE; 0 means that none has been found since
// Reset.
int giFoundW, giFoundH;

void PutUTF8(std::string &Out, Uint32 C)
{
	if (C < 0x80)
		Out += (char)C;
	else if (C < 0x800) {
		Out += (char)(0xC0 | (C >> 6));
		Out += (char)(0x80 | (C & 0x3F));
	}
	else if (C < 0x10000) {
		// 0x20AC takes this branch: 0x20AC >> 12 is 2, giving E2, then 82 and AC carry six bits
		// each.
		Out += (char)(0xE0 | (C >> 12));
		Out += (char)(0x80 | ((C >> 6) & 0x3F));
		Out += (char)(0x80 | (C & 0x3F));
	}
	else {
		Out += (char)(0xF0 | (C >> 18));
		Out += (char)(0x80 | ((C >> 12) & 0x3F));
		Out += (char)(0x80 | ((C >> 6) & 0x3F));
		Out += (char)(0x80 | (C & 0x3F));
	}
}

void SizeDevice(int W, int H)
{
	gDevice.width = W;
	gDevice.height = H;
	// Whole cells of 8 by 16 only: 640 by 480 gives 80 columns and 30 rows. Cells and pixels are
	// both sized and blanked whatever the format, so a format change needs no new storage.
	gDevice.cells.assign((size_t)(W / 8) * (H / 16), tVT_Char{});
	gDevice.pixels.assign((size_t)W * H, 0);
}

// A text-format blit: pixel rectangles become cells, as the text drivers do.
void TextBlit(const int *A)
{
	// Destination x and y, source x and y, width and height, in pixels. Moving a 640 by 480 screen
	// up one line is 0, 0, 0, 16, 640, 464: 29 rows from row 1 to row 0.
	const int dx = A[0] / 8, dy = A[1] / 16, sx = A[2] / 8, sy = A[3] / 16, w = A[4] / 8, h = A[5] / 16;
	const int cols = gDevice.Cols(), rows = gDevice.Rows();
	if (dx + w > cols || sx + w > cols || dy + h > rows || sy + h > rows) {
		gDevice.overflows++;
		return;
	}
	// Source and destination may overlap, so the cells are read from a copy.
	std::vector<tVT_Char> copy = gDevice.cells;
	for (int r = 0; r < h; r++)
		for (int c = 0; c < w; c++)
			gDevice.cells[(size_t)(dy + r) * cols + dx + c] = copy[(size_t)(sy + r) * cols + sx + c];
}

} // namespace

std::string Device::Line(int Row) const
{
	std::string s;
	for (int c = 0; c < Cols(); c++) {
		const Uint32 ch = Cell(Row, c).Ch;
		PutUTF8(s, ch ? ch : ' ');
	}
	while (!s.empty() && s.back() == ' ')
		s.pop_back();
	return s;
}

std::vector<std::string> Device::Screen() const
{
	std::vector<std::string> out;
	for (int r = 0; r < Rows(); r++)
		out.push_back(Line(r));
	return out;
}

size_t Device::Count(Event::Kind K) const
{
	size_t n = 0;
	for (const Event &e : events)
		n += e.kind == K;
	return n;
}

void Reset()
{
	// The stores must be freed before the memset below wipes the pointers to them. Before the
	// first install these are null, which free accepts.
	for (tVTerm &t : gVT_Terminals) {
		free(t.TextStore); // Text is a window on it
		free(t.AltBuf);
		free(t.Buffer);
		free(t.CursorStore);
	}
	memset((void *)gVT_Terminals, 0, sizeof(gVT_Terminals));
	free(gsVT_OutputDevice);
	free(gsVT_InputDevice);
	gsVT_OutputDevice = gsVT_InputDevice = nullptr;
	gpVT_CurTerm = &gVT_Terminals[0];
	giVT_CurrentTerminal = 0;
	giVT_OutputDevHandle = giVT_InputDevHandle = -2;
	giVT_RealWidth = 640;
	giVT_RealHeight = 480;
	giVT_Scrollback = 4;

	for (FakePTY *p : gPTYs)
		delete p;
	gPTYs.clear();
	gDevice = Device{};
	SizeDevice(640, 480);
	gModulesPresent = {"Vesa", "Keyboard", "PTY"};
	gKTerminal.clear();
	gInIRQ = 0;
	gUID = 0;
	gPTYsAtInputSetUp = -1;
	giFoundW = giFoundH = 0;
}

int Install(const std::vector<std::string> &Args)
{
	Reset();
	// VT_Install is given writable, zero-terminated strings. The pointers are collected only once
	// each copy has its terminator, as adding it may move the buffer. The copies die on return, so
	// nothing may go on pointing into them.
	std::vector<std::vector<char>> store;
	std::vector<char *> argv;
	for (const std::string &a : Args) {
		store.emplace_back(a.begin(), a.end());
		store.back().push_back('\0');
	}
	for (auto &s : store)
		argv.push_back(s.data());
	argv.push_back(nullptr);
	return VT_Install(argv.data());
}

} // namespace vtshim

using namespace vtshim;

extern "C" {

int gbDebug_IsKPanic;

int Module_EnsureLoaded(const char *Name)
{
	for (const std::string &m : gModulesPresent)
		if (m == Name)
			return 0;
	return -1;
}

int DevFS_AddDevice(tDevFS_Driver *Device)
{
	UNUSED(Device);
	return 1;
}

int Debug_SetKTerminal(const char *File)
{
	gKTerminal = File;
	return 0;
}

tUID Threads_GetUID(void) { return gUID; }

int Arch_InIRQ(void) { return gInIRQ; }

// The keyboard side: its callback may fire at once, so the PTYs must exist.
void VT_InitInput(void) { gPTYsAtInputSetUp = (int)gPTYs.size(); }

int VFS_Open(const char *Path, Uint Flags)
{
	UNUSED(Flags);
	// The output device opens only while its driver is listed as present: /Devices/Vesa is looked
	// up as Vesa, the 9 skipped characters being the prefix checked just before. Taking the name
	// out of gModulesPresent or setting refuseOpen acts out a missing display.
	if (!gDevice.refuseOpen && gsVT_OutputDevice && strcmp(Path, gsVT_OutputDevice) == 0 &&
	    strncmp(Path, "/Devices/", 9) == 0 && Module_EnsureLoaded(Path + 9) == 0) {
		gDevice.opens++;
		return kDeviceFD;
	}
	if (gsVT_InputDevice && strcmp(Path, gsVT_InputDevice) == 0)
		return kInputFD;
	errno = ENOENT;
	return -1;
}

void VFS_Close(int FD) { UNUSED(FD); }

size_t VFS_ReadAt(int FD, Uint64 Offset, size_t Length, void *Buffer)
{
	UNUSED(FD);
	UNUSED(Offset);
	UNUSED(Length);
	UNUSED(Buffer);
	return 0;
}

size_t VFS_WriteAt(int FD, Uint64 Offset, size_t Length, const void *Buffer)
{
	if (FD != kDeviceFD)
		return (size_t)-1;
	if (gDevice.duringWrite)
		gDevice.duringWrite();
	Event e{};
	e.offset = (size_t)Offset;
	e.length = Length;
	switch (gDevice.format) {
	case VIDEO_BUFFMT_TEXT: {
		e.kind = Event::Text;
		// Recorded before the bounds check, so a refused write is counted as well; a blit is
		// recorded only once its length and opcode are right.
		gDevice.events.push_back(e);
		if (Offset % 8 || Length % 8 || Offset / 8 + Length / 8 > gDevice.cells.size()) {
			gDevice.overflows++;
			return 0;
		}
		memcpy(&gDevice.cells[Offset / 8], Buffer, Length);
		return Length;
	}
	case VIDEO_BUFFMT_FRAMEBUFFER: {
		e.kind = Event::Pixels;
		gDevice.events.push_back(e);
		if (Offset + Length > gDevice.pixels.size() * 4) {
			gDevice.overflows++;
			return 0;
		}
		memcpy((Uint8 *)gDevice.pixels.data() + Offset, Buffer, Length);
		return Length;
	}
	case VIDEO_BUFFMT_2DSTREAM: {
		const Uint8 *b = (const Uint8 *)Buffer;
		if (Length != 13 || b[0] != VIDEO_2DOP_BLIT) {
			gDevice.overflows++;
			return 0;
		}
		e.kind = Event::Blit;
		// One opcode byte, then six 16-bit numbers, low byte first: a[1] comes from bytes 3 and 4.
		for (int i = 0; i < 6; i++)
			e.a[i] = b[1 + 2 * i] | (b[2 + 2 * i] << 8);
		gDevice.events.push_back(e);
		TextBlit(e.a);
		return Length;
	}
	default:
		gDevice.overflows++;
		return 0;
	}
}

int VFS_IOCtl(int FD, int ID, void *Data)
{
	if (FD != kDeviceFD)
		return -1;
	Event e{};
	switch (ID) {
	case VIDEO_IOCTL_FINDMODE: {
		tVideo_IOCtl_Mode *m = (tVideo_IOCtl_Mode *)Data;
		if (gDevice.forceW) {
			m->width = (Uint16)gDevice.forceW;
			m->height = (Uint16)gDevice.forceH;
		}
		m->id = 1;
		giFoundW = m->width;
		giFoundH = m->height;
		return 1;
	}
	case VIDEO_IOCTL_GETSETMODE:
		// The mode set is the one the last FINDMODE found.
		if (Data && *(int *)Data == 1 && giFoundW)
			SizeDevice(giFoundW, giFoundH);
		return 1;
	case VIDEO_IOCTL_SETBUFFORMAT: {
		// The format in force before is returned; with null Data it is only asked for, though an
		// event is still recorded.
		const int old = gDevice.format;
		if (Data)
			gDevice.format = *(int *)Data;
		e.kind = Event::Format;
		e.a[0] = gDevice.format;
		gDevice.events.push_back(e);
		return old;
	}
	case VIDEO_IOCTL_SETCURSOR: {
		const tVideo_IOCtl_Pos *p = (const tVideo_IOCtl_Pos *)Data;
		gDevice.cursorX = p->x;
		gDevice.cursorY = p->y;
		e.kind = Event::Cursor;
		e.a[0] = p->x;
		e.a[1] = p->y;
		gDevice.events.push_back(e);
		return 0;
	}
	case VIDEO_IOCTL_SETCURSORBITMAP: {
		const tVideo_IOCtl_Bitmap *b = (const tVideo_IOCtl_Bitmap *)Data;
		// The size follows from W and H alone, so Data must hold that many bytes; a result of 0 is
		// treated as a bitmap that cannot be taken.
		const size_t bytes = DrvUtil_Video_BitmapBytes(b->W, b->H);
		if (!bytes) {
			gDevice.overflows++;
			return -1;
		}
		gDevice.cursorBitmap.assign((const Uint8 *)b, (const Uint8 *)b + bytes);
		e.kind = Event::CursorBitmap;
		gDevice.events.push_back(e);
		return 0;
	}
	default:
		return 0;
	}
}

tPTY *PTY_Create(const char *Name, void *Handle, tPTY_OutputFcn Output, tPTY_ReqResize ReqResize,
		 tPTY_ModeSet ModeSet, const struct ptydims *InitialDims, const struct ptymode *InitialMode)
{
	UNUSED(InitialDims);
	UNUSED(InitialMode);
	FakePTY *p = new FakePTY;
	p->name = Name ? Name : "";
	p->handle = Handle;
	p->output = Output;
	p->resize = ReqResize;
	p->modeset = ModeSet;
	// gPTYs owns the object until the next Reset. The caller gets it as a tPTY pointer, which
	// PTY_SendInput casts back.
	gPTYs.push_back(p);
	return (tPTY *)p;
}

size_t PTY_SendInput(tPTY *PTY, const char *Input, size_t Length)
{
	FakePTY *p = (FakePTY *)PTY;
	tVTerm *t = (tVTerm *)p->handle;
	// Sending with the lock held is only counted, not stopped. With echo on, the terminal's own
	// output runs inside this call, so a caller that holds the lock would enter the terminal
	// again.
	if (IS_LOCKED(&t->Lock))
		p->lockedSends++;
	p->input.append(Input, Length);
	if (p->echo && p->output)
		p->output(p->handle, Length, Input);
	return Length;
}

} // extern "C"
