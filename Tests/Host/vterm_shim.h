/*
 * Host fakes behind the virtual terminals (vterm_shim.cpp): a video device
 * that keeps what it is sent (a cell grid in the text format, pixels in the
 * framebuffer format, blits of the 2D stream, the pointer) and records every
 * call, pseudo-terminals that collect their input, and the module, device
 * and log services the installation uses.
 *
 * The device answers like a display driver would: the text grid is as wide
 * as the mode (Width / 8 cells) and wraps there; a write or blit that leaves
 * the screen is counted in Overflows rather than drawn.
 */
#pragma once

#include <string>
#include <vector>

#include "host_rename.h"
#include <kovra.h>
#include <api_drv_video.h>

#include "../../KernelLand/Kernel/drv/vterm.h"

namespace vtshim {

struct Event {
	enum Kind { Text, Pixels, Blit, Format, Cursor, CursorBitmap } kind;
	size_t offset = 0, length = 0; // Text, Pixels: bytes
	int a[6] = {};                 // Blit: dst x, dst y, src x, src y, w, h; Format: format; Cursor: x, y
};

struct Device {
	int width = 640, height = 480; // the mode in use
	// FINDMODE answers with this size when set (0: the size asked).
	int forceW = 0, forceH = 0;
	int format = VIDEO_BUFFMT_TEXT;
	std::vector<tVT_Char> cells; // (width/8) x (height/16)
	std::vector<Uint32> pixels;  // width x height
	int cursorX = -1, cursorY = -1;
	std::vector<Uint8> cursorBitmap; // the last image sent, header included
	std::vector<Event> events;
	int overflows = 0;
	int opens = 0;
	bool refuseOpen = false; // the device file cannot be opened
	// Called from inside each device write, as a log line written while a
	// terminal draws would be.
	void (*duringWrite)() = nullptr;

	int Cols() const { return width / 8; }
	int Rows() const { return height / 16; }
	// Row r of the text grid as UTF-8, trailing blanks cut.
	std::string Line(int Row) const;
	std::vector<std::string> Screen() const;
	const tVT_Char &Cell(int Row, int Col) const { return cells[(size_t)Row * Cols() + Col]; }
	size_t Count(Event::Kind K) const;
};

extern Device gDevice;

struct FakePTY {
	std::string name;
	void *handle = nullptr;
	void (*output)(void *, size_t, const void *) = nullptr;
	int (*resize)(void *, const struct ptydims *) = nullptr;
	int (*modeset)(void *, const struct ptymode *) = nullptr;
	std::string input;  // everything PTY_SendInput was given
	bool echo = false;  // hand input straight back to the output, as echo does
	int lockedSends = 0; // sends made while the terminal's lock was held
};

// The PTYs made since the last reset, in creation order.
extern std::vector<FakePTY *> gPTYs;

extern std::vector<std::string> gModulesPresent; // Module_EnsureLoaded succeeds for these
extern std::string gKTerminal;                 // last Debug_SetKTerminal path
extern int gInIRQ;                             // what Arch_InIRQ answers
extern tUID gUID;
extern int gPTYsAtInputSetUp; // PTYs made when VT_InitInput ran (-1: not run)

// Frees every terminal's buffers and puts the terminal module, the device
// and the fakes back to their start state.
void Reset();

// Reset, then VT_Install with these arguments (NULL-free list).
int Install(const std::vector<std::string> &Args);

// A client write to terminal VT, as the PTY hands it on.
inline void Write(int VT, const std::string &Bytes) { VT_PTYOutput(&gVT_Terminals[VT], Bytes.size(), Bytes.data()); }
inline std::string Esc(const std::string &S) { return "\033" + S; }

} // namespace vtshim
