/*
 * Pseudo-terminals from a user program: /Devices/pts listing, a terminal
 * made through ptmx, input through the line discipline and output back,
 * ioctl arguments the caller cannot hand over, the controlling group a
 * user may choose, and the client after its server closed. Run by the
 * kernel suite "pty"; the exit status is the failure count.
 */
#include "utest.h"

#define O_READ 0x2
#define O_WRITE 0x4
#define EEXIST_NUM 14
#define EINVAL_NUM 5
#define EPERM_NUM 24
#define EIO_NUM 18
#define EALREADY_NUM 27

struct ptymode {
	uint32_t OutputMode, InputMode;
};

static int sys_open(const char *Path, int Flags) { return (int)kcall(SYS_OPEN, (uint32_t)Path, Flags, 0, 0, 0, 0); }
static void sys_close(int FD) { kcall(SYS_CLOSE, FD, 0, 0, 0, 0, 0); }
static int sys_ioctl(int FD, int ID, const void *Data)
{
	return (int)kcall(SYS_IOCTL, FD, ID, (uint32_t)Data, 0, 0, 0);
}
static int sys_read(int FD, void *Buf, size_t Len) { return (int)kcall(SYS_READ, FD, (uint32_t)Buf, Len, 0, 0, 0); }
static int sys_write(int FD, const void *Buf, size_t Len)
{
	return (int)kcall(SYS_WRITE, FD, (uint32_t)Buf, Len, 0, 0, 0);
}

static int Listed(const char *Name)
{
	const int dir = sys_open("/Devices/pts", O_READ);
	char entry[256];
	int found = 0;
	while (dir >= 0 && (int)kcall(SYS_READDIR, dir, (uint32_t)entry, 0, 0, 0, 0) > 0)
		found |= k_strcmp(entry, Name) == 0;
	if (dir >= 0)
		sys_close(dir);
	return found;
}

// Reads once and compares with the expected bytes.
static int ReadIs(int FD, const char *Want)
{
	char buf[64];
	const int n = sys_read(FD, buf, sizeof(buf) - 1);
	const int len = (int)k_strlen(Want);
	if (n != len) {
		k_logf("ut_pty: read %i bytes, want %i", n, len);
		return 0;
	}
	buf[n] = 0;
	return k_strcmp(buf, Want) == 0;
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	ut_begin("ut_pty");

	const int srv = sys_open("/Devices/pts/ptmx", O_READ | O_WRITE);
	UT_CHECK(srv >= 0);
	UT_EQ(sys_ioctl(srv, 9, "ut_pty"), 0);
	UT_EQ(sys_ioctl(srv, 9, "again"), EALREADY_NUM);
	UT_CHECK(Listed("ut_pty"));

	// A second server node of its own; names are unique and checked.
	const int srv2 = sys_open("/Devices/pts/ptmx", O_READ | O_WRITE);
	UT_CHECK(srv2 >= 0 && srv2 != srv);
	UT_EQ(sys_ioctl(srv2, 9, "ut_pty"), 1);
	UT_EQ(k_errno, EEXIST_NUM);
	UT_EQ(sys_ioctl(srv2, 9, "a/b"), 1);
	UT_EQ(k_errno, EINVAL_NUM);
	UT_EQ(sys_ioctl(srv2, 9, (const void *)0x10), (uint32_t)-1); // unmapped name
	UT_EQ(k_errno, EINVAL_NUM);
	sys_close(srv2);

	const int cli = sys_open("/Devices/pts/ut_pty", O_READ | O_WRITE);
	UT_CHECK(cli >= 0);
	char name[16];
	UT_EQ(sys_ioctl(cli, 8, name), 7);
	UT_CHECK(k_strcmp(name, "ut_pty") == 0);
	const struct ptymode canon = {0, 3};
	UT_EQ(sys_ioctl(cli, 5, &canon), 0);

	// The line is edited before the client sees it; the echo goes back.
	UT_EQ(sys_write(srv, "ab\bc\n", 5), 5);
	UT_CHECK(ReadIs(cli, "ac\n"));
	UT_CHECK(ReadIs(srv, "ab\b \bc\n"));
	UT_EQ(sys_write(cli, "out", 3), 3);
	UT_CHECK(ReadIs(srv, "out"));

	// Arguments the kernel cannot read or write are refused, not followed:
	// unmapped, running off the end of user memory, and (for results) a
	// read-only page of this program.
	const void *bad[] = {(const void *)0x10, (const void *)0xBBFFFFFC};
	for (int i = 0; i < 2; i++) {
		for (int id = 4; id <= 7; id++) {
			UT_EQ(sys_ioctl(cli, id, bad[i]), (uint32_t)-1);
			UT_EQ(k_errno, EINVAL_NUM);
		}
		UT_EQ(sys_ioctl(cli, 8, bad[i]), (uint32_t)-1);
		UT_EQ(sys_ioctl(cli, 10, bad[i]), (uint32_t)-1);
		UT_EQ(sys_ioctl(cli, 1, bad[i]), (uint32_t)-1);
	}

	static const char kReadOnly[16] = "read-only";
	for (int id = 1; id <= 8; id += id == 1 ? 3 : 2) { // IDENT, GETMODE, GETDIMS, GETID
		UT_EQ(sys_ioctl(cli, id, kReadOnly), (uint32_t)-1);
		UT_EQ(k_errno, EINVAL_NUM);
	}
	UT_CHECK(k_strcmp(kReadOnly, "read-only") == 0);

	// The superuser may name any group; another user only its own.
	const uint32_t nobody = 99999, none = 0;
	UT_EQ(sys_ioctl(cli, 10, &nobody), nobody);
	UT_EQ(sys_setuid(1000), 0);
	UT_EQ(sys_ioctl(cli, 10, &nobody), (uint32_t)-1);
	UT_EQ(k_errno, EPERM_NUM);
	UT_EQ(sys_ioctl(cli, 10, &none), 0);
	UT_EQ(sys_ioctl(cli, 10, 0), 0);

	// Any user may make a terminal through ptmx.
	const int mine = sys_open("/Devices/pts/ptmx", O_READ | O_WRITE);
	UT_CHECK(mine >= 0);
	UT_EQ(sys_ioctl(mine, 9, 0), 0);
	sys_close(mine);

	// The server goes: the client's reads fail.
	sys_close(srv);
	char buf[4];
	UT_EQ(sys_read(cli, buf, sizeof(buf)), (uint32_t)-1);
	UT_EQ(k_errno, EIO_NUM);
	UT_CHECK(!Listed("ut_pty"));
	sys_close(cli);
	return ut_end();
}
