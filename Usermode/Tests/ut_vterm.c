/*
 * A program writing hostile output to its own virtual terminal (vt0):
 * huge control-sequence numbers, device-attribute floods, unterminated
 * strings, short SGR 38;2, sizes of 0 x 0, cursor images of absurd size
 * and 2D commands of size 0 in the 2D mode; then ordinary text, which must
 * still show. Run by the kernel suite "vterm", which checks the heap and
 * the screen afterwards; the exit status is the failure count.
 */
#include "utest.h"

#define O_READ 0x2
#define O_WRITE 0x4

struct ptymode {
	uint32_t OutputMode, InputMode;
};
struct ptydims {
	int16_t W, H, PW, PH;
};

static int sys_open(const char *Path, int Flags) { return (int)kcall(SYS_OPEN, (uint32_t)Path, Flags, 0, 0, 0, 0); }
static int sys_ioctl(int FD, int ID, const void *Data)
{
	return (int)kcall(SYS_IOCTL, FD, ID, (uint32_t)Data, 0, 0, 0);
}
static int sys_write(int FD, const void *Buf, size_t Len)
{
	return (int)kcall(SYS_WRITE, FD, (uint32_t)Buf, Len, 0, 0, 0);
}

static char gBig[8192];

static void Fill(const char *Unit, size_t UnitLen, size_t Total)
{
	for (size_t i = 0; i + UnitLen <= Total; i += UnitLen)
		memcpy(gBig + i, Unit, UnitLen);
}

static int Put(int FD, const char *S, size_t Len) { return sys_write(FD, S, Len) == (int)Len; }
#define PUT(fd, lit) Put(fd, lit, sizeof(lit) - 1)

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	ut_begin("ut_vterm");

	const int t = sys_open("/Devices/pts/vt0", O_READ | O_WRITE);
	UT_CHECK(t >= 0);

	UT_CHECK(PUT(t, "\033[99999999999999999999;99999999999999999999H\033[4294967295A\033[2147483648B"
			"\033[99999999999C\033[99999999999S\033[99999999999T\033[99999999999;1r"));
	Fill("\033[c", 3, 6000);
	UT_CHECK(Put(t, gBig, 6000));
	UT_CHECK(PUT(t, "\033]0;"));
	Fill("A", 1, sizeof(gBig));
	UT_CHECK(Put(t, gBig, sizeof(gBig)));
	UT_CHECK(PUT(t, "\007\033[38;2m\033[48;2;1m\033[38;2;1;2m\033[38;2;99999;99999;99999m"));
	Fill("\033[", 2, 4000);
	UT_CHECK(Put(t, gBig, 4000));
	UT_CHECK(PUT(t, "\007"));

	// Sizes: none at all, larger than the screen.
	const struct ptydims zero = {0, 0, 0, 0}, neg = {-5, -5, 0, 0}, big = {30000, 30000, 0, 0};
	UT_EQ(sys_ioctl(t, 7, &zero), (uint32_t)-1);
	UT_EQ(sys_ioctl(t, 7, &neg), (uint32_t)-1);
	UT_EQ(sys_ioctl(t, 7, &big), (uint32_t)-1);

	// The 2D command stream.
	const struct ptymode m2d = {2, 0}, text = {0, 3};
	UT_EQ(sys_ioctl(t, 5, &m2d), 0);
	Fill("\x01\x00\x00\x00", 4, 4000); // size 0, over and over
	UT_CHECK(Put(t, gBig, 4000));
	UT_CHECK(PUT(t, "\x02\xFF\xFF\xFF\xFF\xFF\xFF\xFF" "pppppppppppppppppppppppp")); // 65535 x 65535
	UT_CHECK(PUT(t, "\x02\x03\x00\x00\x10\x00\x10\x00" "qqqq"));                    // image past its command
	UT_CHECK(PUT(t, "\x06\x03\x00\x00\xFF\xFF\xFF\x3F" "abcd"));                    // pixels past the picture
	UT_CHECK(PUT(t, "\x02\x01\x00\x00\x06\x01\x00\x00"));                            // shorter than their records
	UT_EQ(sys_ioctl(t, 5, &text), 0);

	UT_CHECK(PUT(t, "\007\033[0m\033[?1047l\033[2Juser ok"));
	return ut_end();
}
