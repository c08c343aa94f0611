/*
 * The virtual terminals in the kernel, on the VESA driver's boot text mode
 * (no BIOS calls): client writes through the PTY's device file, as a
 * program's writes arrive, checked in the VGA text buffer itself; hostile
 * output, sizes and modes through the PTY's ioctls with the heap checked
 * after each; the device-attributes reply read back from the terminal's
 * input; switching terminals. bench_vterm (run when named) gives the
 * bytes per second through the VT100 parser to the text terminal.
 *
 * Each suite installs the terminals once, so each runs in a boot of its own.
 */
#include "ktest.h"
#include "ktest_files.h"
#include <archtime.h>
#include <binary.h>
#include <heap.h>
#include <modules.h>
#include <pty.h>
#include <vfs.h>

extern "C" {
void VT_SetTerminal(int ID);
extern int giVT_CurrentTerminal;
extern const Uint8 gUserProg_ut_vterm[], gUserProg_ut_vterm_End[];
}

namespace {

using namespace ktest;

constexpr int kCols = 80, kRows = 25;
constexpr const char *kProg = "/vterm_ut";

volatile Uint16 *const gText = (volatile Uint16 *)0xC00B8000;

bool InstallTerminals()
{
	static char nobios[] = "nobios";
	Modules_int_GetBuiltinArray();
	Modules_SetBuiltinParams("Vesa", nobios);
	if (Module_EnsureLoaded("VTerm") != 0)
		return false;
	// As the system start does: the log on vt7, out of the way.
	Debug_SetKTerminal("/Devices/pts/vt7");
	return true;
}

void Put(int FD, const char *Bytes, size_t Len) { VFS_Write(FD, Len, Bytes); }
void Put(int FD, const char *Str) { Put(FD, Str, strlen(Str)); }

// Row R of the screen, trailing blanks and empty cells cut.
void ScreenRow(int R, char *Out)
{
	int end = 0;
	for (int c = 0; c < kCols; c++) {
		const char ch = (char)(gText[R * kCols + c] & 0xFF);
		Out[c] = ch ? ch : ' ';
		if (ch && ch != ' ')
			end = c + 1;
	}
	Out[end] = '\0';
}

bool RowIs(int R, const char *Want)
{
	char row[kCols + 1];
	ScreenRow(R, row);
	if (strcmp(row, Want) == 0)
		return true;
	LogF("ktest: vterm row %i is '%s', want '%s'\r\n", R, row, Want);
	return false;
}

Uint8 Attr(int R, int C) { return (Uint8)(gText[R * kCols + C] >> 8); }

// Text terminator, a reset and a clear, then Text.
void Fresh(int FD, const char *Text)
{
	Put(FD, "\a\033[0m\033[?1047l\033[2J");
	Put(FD, Text);
}

struct Bytes {
	const char *name;
	const char *data;
	size_t len;
};
#define BYTES(name, lit) {name, lit, sizeof(lit) - 1}

const Bytes kHostileText[] = {
	BYTES("huge parameters", "\033[99999999999999999999;99999999999999999999H\033[4294967295A\033[2147483648B"
				 "\033[99999999999C\033[99999999999S\033[99999999999T\033[99999999999;1r"),
	BYTES("alternate buffer counts", "\033[?1049h\033[99999S\033[99999T\033[2;99999rx\033[?1049l"),
	BYTES("SGR 38;2 short", "\033[38;2m\033[48;2;1m\033[38;2;1;2m\033[38;5m\033[38;2;99999;99999;99999m"),
	BYTES("overlong sequence", "\033[;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;mAB"),
	BYTES("unterminated OSC", "\033]0;aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
	BYTES("OSC without number", "\033];;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;\007"),
	BYTES("broken UTF-8", "\xF8\xF9\xFA\xFF\xFE\xC0\x80\xE0\x80\x80\xF4\x90\x80\x80\xED\xA0\x80\xF0"),
	BYTES("escapes", "\033\033\033\033\033[\033[\033[\033[?\033]\033(\033#"),
};

// 2D commands: size 0, absurd bitmaps, sends past the picture.
const Bytes kHostile2D[] = {
	BYTES("size 0", "\x01\x00\x00\x00\x00\x00\x00\x00\x06\x00\x00\x00"),
	BYTES("absurd bitmap", "\x02\xFF\xFF\xFF\xFF\xFF\xFF\xFFpppppppppppppppp"),
	BYTES("bitmap over its command", "\x02\x03\x00\x00\x10\x00\x10\x00qqqq"),
	BYTES("send past the end", "\x06\x03\x00\x00\xFF\xFF\xFF\x3F" "abcd"),
	BYTES("unknown of huge size", "\x07\xFF\xFF\xFFyyyyyyyyyyyyyyyyyyyy"),
};

} // namespace

KTEST_SUITE(vterm)
{
	if (!InstallTerminals()) {
		KCHECK(false);
		return;
	}
	const int out = VFS_Open("/Devices/pts/vt0", VFS_OPEN_WRITE);
	const int in = VFS_Open("/Devices/pts/vt0", VFS_OPEN_READ | VFS_OPEN_NONBLOCK);
	KCHECK(out >= 0 && in >= 0);
	if (out < 0 || in < 0)
		return;

	// The boot text mode: 80 x 25 cells.
	struct ptydims dims = {};
	KCHECK_EQ(VFS_IOCtl(out, PTY_IOCTL_GETDIMS, &dims), 0);
	KCHECK_EQ(dims.W, kCols);
	KCHECK_EQ(dims.H, kRows);

	Fresh(out, "Hello vt0\r\n\033[31mred\033[0m plain");
	KCHECK(RowIs(0, "Hello vt0"));
	KCHECK(RowIs(1, "red plain"));
	KCHECK_EQ(Attr(0, 0), 0x07);
	KCHECK_EQ(Attr(1, 0), 0x04);
	KCHECK_EQ(Attr(1, 4), 0x07);

	for (const Bytes &b : kHostileText) {
		Put(out, b.data, b.len);
		KCHECK_EQ(Heap_Validate(), 0);
		Fresh(out, "ok");
		if (!RowIs(0, "ok"))
			LogF("ktest: vterm after '%s'\r\n", b.name);
	}

	// Sizes: none, larger than the screen, then a narrow one drawn at the
	// screen's row stride.
	struct ptydims zero = {0, 0, 0, 0}, big = {100, 40, 0, 0}, narrow = {20, 5, 0, 0};
	KCHECK(VFS_IOCtl(out, PTY_IOCTL_SETDIMS, &zero) < 0);
	KCHECK(VFS_IOCtl(out, PTY_IOCTL_SETDIMS, &big) < 0);
	KCHECK_EQ(VFS_IOCtl(out, PTY_IOCTL_SETDIMS, &narrow), 0);
	Fresh(out, "0123456789012345678901234");
	KCHECK(RowIs(0, "01234567890123456789"));
	KCHECK(RowIs(1, "01234"));
	KCHECK(RowIs(5, ""));
	struct ptydims full = {kCols, kRows, 0, 0};
	KCHECK_EQ(VFS_IOCtl(out, PTY_IOCTL_SETDIMS, &full), 0);

	// 2D mode and back.
	struct ptymode m2d = {TERM_MODE_2DACCEL, 0}, text = {TERM_MODE_TEXT, PTY_INPUT_CANON | PTY_INPUT_ECHO};
	KCHECK_EQ(VFS_IOCtl(out, PTY_IOCTL_SETMODE, &m2d), 0);
	for (const Bytes &b : kHostile2D) {
		Put(out, b.data, b.len);
		KCHECK_EQ(Heap_Validate(), 0);
	}
	KCHECK_EQ(VFS_IOCtl(out, PTY_IOCTL_SETMODE, &text), 0);
	Fresh(out, "back in text");
	KCHECK(RowIs(0, "back in text"));

	// The device-attributes reply arrives in the terminal's input.
	struct ptymode raw = {TERM_MODE_TEXT, 0};
	KCHECK_EQ(VFS_IOCtl(out, PTY_IOCTL_SETMODE, &raw), 0);
	Put(out, "\033[c");
	char reply[16] = {};
	const size_t got = VFS_Read(in, sizeof(reply) - 1, reply);
	KCHECK_EQ(got, 7);
	KCHECK(strcmp(reply, "\033[?1;2c") == 0);
	KCHECK_EQ(VFS_IOCtl(out, PTY_IOCTL_SETMODE, &text), 0);

	// Only the current terminal is drawn; switching shows the other.
	const int out1 = VFS_Open("/Devices/pts/vt1", VFS_OPEN_WRITE);
	KCHECK(out1 >= 0);
	Put(out1, "on vt1");
	KCHECK(RowIs(0, "back in text"));
	VT_SetTerminal(1);
	KCHECK_EQ(giVT_CurrentTerminal, 1);
	KCHECK(RowIs(0, "on vt1"));
	VT_SetTerminal(0);
	KCHECK(RowIs(0, "back in text"));
	KCHECK_EQ(Heap_Validate(), 0);

	// The same kind of output from a user program, through its own handle.
	KCHECK(WriteFile(kProg, gUserProg_ut_vterm, (size_t)(gUserProg_ut_vterm_End - gUserProg_ut_vterm)));
	KCHECK_EQ(Reap(RunProgram(kProg)), 0);
	KCHECK_EQ(Heap_Validate(), 0);
	KCHECK(RowIs(0, "user ok"));

	VFS_Close(out1);
	VFS_Close(in);
	VFS_Close(out);
}

KTEST_REGISTER(bench_vterm, true)
{
	const Uint64 perTick = giTime_TSCPerTick;
	if (!perTick || !InstallTerminals()) {
		KCHECK(false);
		return;
	}
	const int out = VFS_Open("/Devices/pts/vt0", VFS_OPEN_WRITE);
	KCHECK(out >= 0);
	if (out < 0)
		return;
	// Log text with colours, as a busy console shows it.
	static char block[4096];
	size_t len = 0;
	for (int line = 0; len + 80 < sizeof(block); line++)
		len += snprintf(block + len, sizeof(block) - len,
				"\033[32m%05i\033[0m some output of a program, \033[1mbold\033[0m and plain\r\n", line);
	// The terminal on the screen, and one that is not shown (the parser and
	// the text buffer without the device).
	const int hidden = VFS_Open("/Devices/pts/vt1", VFS_OPEN_WRITE);
	KCHECK(hidden >= 0);
	const struct {
		const char *name;
		int fd;
		int rounds;
	} runs[] = {{"vterm_text_bytes_per_s", out, 64}, {"vterm_hidden_text_bytes_per_s", hidden, 256}};
	for (const auto &r : runs) {
		const Uint64 start = Time_ReadTSC();
		for (int i = 0; i < r.rounds; i++)
			Put(r.fd, block, len);
		const Uint64 cycles = Time_ReadTSC() - start;
		// perTick cycles are 500 ms.
		const Uint64 bytesPerSecond = cycles ? (Uint64)len * r.rounds * perTick * 2 / cycles : 0;
		LogF("bench: %s %llu\r\n", r.name, bytesPerSecond);
		KCHECK(bytesPerSecond > 0);
	}
	VFS_Close(hidden);
	VFS_Close(out);
}
