/*
 * Pseudo-terminals in the running kernel: /Devices/pts with ptmx through
 * the VFS, a client blocked in a read that the server's close wakes, and
 * the user program ut_pty. "pty_serial" and "pty_keys" start ut_ptyread,
 * which reads what the boot test types on COM1 or sends through qemu's
 * PS/2 keyboard and prints it for the test; "bench_pty" times bytes from
 * a server to its client.
 */
#include "ktest.h"
#include "ktest_files.h"
#include "ktest_workers.h"
#include <archtime.h>
#include <binary.h>
#include <modules.h>
#include <pty.h>
#include <timers.h>
#include <vfs.h>

extern "C" const Uint8 gUserProg_ut_pty[], gUserProg_ut_pty_End[];
extern "C" const Uint8 gUserProg_ut_ptyread[], gUserProg_ut_ptyread_End[];

namespace
{

using namespace ktest;

constexpr const char *kProg = "/pty_ut";
constexpr const char *kReader = "/pty_read";
constexpr Uint kRW = VFS_OPEN_READ | VFS_OPEN_WRITE;

bool Listed(const char *Name)
{
	const int dir = VFS_Open("/Devices/pts", VFS_OPEN_READ);
	char entry[256];
	bool found = false;
	while (dir != -1 && VFS_ReadDir(dir, entry) > 0)
		found |= strcmp(entry, Name) == 0;
	if (dir != -1)
		VFS_Close(dir);
	return found;
}

bool ReadIs(int FD, const char *Want)
{
	char buf[64];
	const size_t n = VFS_Read(FD, sizeof(buf) - 1, buf);
	if (n == (size_t)-1 || n != strlen(Want))
		return false;
	buf[n] = '\0';
	return strcmp(buf, Want) == 0;
}

struct Blocked {
	int FD;
	volatile size_t Result;
	volatile int Errno;
};

void BlockedRead(void *Arg)
{
	Blocked *b = (Blocked *)Arg;
	char buf[8];
	b->Result = VFS_Read(b->FD, sizeof(buf), buf);
	b->Errno = errno;
	Threads_Exit(0, 0);
}

// ut_ptyread on Device up to End (Mode "raw" or "line") as root: the
// terminals belong to the kernel, and their ACL admits only their owner.
// Its exit status, 0 when End came.
int ReadTerminal(const char *Device, const char *End, const char *Mode)
{
	if (!WriteFile(kReader, gUserProg_ut_ptyread,
	               (size_t)(gUserProg_ut_ptyread_End - gUserProg_ut_ptyread)))
		return -1;
	// The idle thread logs a line on its first run. Give it that run now:
	// later the line would land among the bytes the serial terminal echoes
	// one interrupt at a time while the test types.
	Time_Delay(20);
	const tPID child = Proc_Clone(CLONE_VM | CLONE_NO_USER_COPY);
	if (child == 0) {
		const char *argv[] = {kReader, Device, End, Mode, nullptr};
		const char *envp[] = {nullptr};
		Proc_Execve(kReader, argv, envp, 0);
		Threads_Exit(0, 0x7F);
	}
	return Reap(child);
}

} // namespace

KTEST_SUITE(pty)
{
	KCHECK_EQ(Module_EnsureLoaded("PTY"), 0);
	KCHECK_EQ(Module_EnsureLoaded("Serial"), 0);
	KCHECK(Listed("serial0"));

	// Two opens of ptmx, two server nodes.
	const int srv = VFS_Open("/Devices/pts/ptmx", kRW);
	const int other = VFS_Open("/Devices/pts/ptmx", kRW);
	KCHECK(srv != -1 && other != -1);
	KCHECK_EQ(VFS_IOCtl(srv, PTY_IOCTL_SETID, (void *)"kpty"), 0);
	KCHECK_EQ(VFS_IOCtl(srv, PTY_IOCTL_SETID, (void *)"kpty2"), EALREADY);
	KCHECK_EQ(VFS_IOCtl(other, PTY_IOCTL_SETID, (void *)"kpty"), 1);
	KCHECK_EQ(VFS_IOCtl(other, PTY_IOCTL_SETID, nullptr), 0);
	char name[16] = {};
	KCHECK_EQ(VFS_IOCtl(other, PTY_IOCTL_GETID, name), 2);
	KCHECK(strcmp(name, "1") == 0);
	KCHECK(Listed("kpty") && Listed("1"));
	VFS_Close(other);
	KCHECK(!Listed("1"));

	const int cli = VFS_Open("/Devices/pts/kpty", kRW);
	KCHECK(cli != -1);
	const struct ptymode canon = {TERM_MODE_TEXT, PTY_INPUT_CANON | PTY_INPUT_ECHO};
	KCHECK_EQ(VFS_IOCtl(cli, PTY_IOCTL_SETMODE, (void *)&canon), 0);
	KCHECK_EQ(VFS_Write(srv, 9, "hey\x16yo\x14k\n"), 9u);
	KCHECK(ReadIs(cli, "k\n"));
	KCHECK(ReadIs(srv, "hey\b\b\b\033[Kyo\033[2K\033[0Gk\n"));
	KCHECK_EQ(VFS_Write(cli, 5, "back\n"), 5u);
	KCHECK(ReadIs(srv, "back\n"));

	// A reader blocked on the client wakes when the server closes.
	Blocked b = {cli, 0, 0};
	{
		ktw::Worker w(BlockedRead, &b);
		KCHECK(w.Started());
		KCHECK(w.WaitState(THREAD_STAT_EVENTSLEEP));
		VFS_Close(srv);
		KCHECK_EQ(w.Reap(), 0);
	}
	KCHECK_EQ(b.Result, (size_t)-1);
	KCHECK_EQ(b.Errno, EIO);
	KCHECK(!Listed("kpty"));
	VFS_Close(cli);

	// The same from a user program, with its pointers checked.
	KCHECK(WriteFile(kProg, gUserProg_ut_pty, (size_t)(gUserProg_ut_pty_End - gUserProg_ut_pty)));
	KCHECK_EQ(Reap(RunProgram(kProg)), 0);
}

// Lines typed on COM1 by the boot test, read from the serial terminal in
// its start-up mode (canonical, with echo).
KTEST_REGISTER(pty_serial, true)
{
	KCHECK_EQ(Module_EnsureLoaded("Serial"), 0);
	KCHECK(Listed("serial0"));
	KCHECK_EQ(ReadTerminal("/Devices/pts/serial0", "done\n", "line"), 0);
}

// Bytes per second from a ptmx server to its client in raw mode.
KTEST_REGISTER(bench_pty, true)
{
	KCHECK_EQ(Module_EnsureLoaded("PTY"), 0);
	const Uint64 perSecond = giTime_TSCPerTick * 2;
	const int srv = VFS_Open("/Devices/pts/ptmx", kRW | VFS_OPEN_NONBLOCK);
	KCHECK(srv != -1);
	KCHECK_EQ(VFS_IOCtl(srv, PTY_IOCTL_SETID, (void *)"bench"), 0);
	const int cli = VFS_Open("/Devices/pts/bench", kRW | VFS_OPEN_NONBLOCK);
	KCHECK(cli != -1);
	const struct ptymode raw = {TERM_MODE_TEXT, PTY_INPUT_RAW};
	KCHECK_EQ(VFS_IOCtl(cli, PTY_IOCTL_SETMODE, (void *)&raw), 0);
	if (srv == -1 || cli == -1 || perSecond == 0)
		return;

	char chunk[PTY_INPUT_RING_SIZE];
	memset(chunk, 'b', sizeof(chunk));
	Uint64 bytes = 0, start = Time_ReadTSC(), elapsed = 0;
	bool ok = true;
	while (elapsed < perSecond / 4) {
		const size_t in = VFS_Write(srv, PTY_INPUT_RING_SIZE - 1, chunk);
		const size_t out = VFS_Read(cli, sizeof(chunk), chunk);
		ok &= in == out && in != (size_t)-1;
		bytes += out == (size_t)-1 ? 0 : out;
		elapsed = Time_ReadTSC() - start;
	}
	KCHECK(ok);
	LogF("bench: pty_server_to_client_bytes_per_s %llu\r\n", bytes * perSecond / elapsed);
	VFS_Close(cli);
	VFS_Close(srv);
}

// Keys the boot test sends through qemu's PS/2 keyboard, read from vt0 in
// raw mode up to a closing "Z".
KTEST_REGISTER(pty_keys, true)
{
	static char nobios[] = "nobios";
	Modules_int_GetBuiltinArray();
	Modules_SetBuiltinParams("Vesa", nobios);
	KCHECK_EQ(Module_EnsureLoaded("VTerm"), 0);
	KCHECK_EQ(Module_EnsureLoaded("PS2Keyboard"), 0);
	Debug_SetKTerminal("/Devices/pts/vt7");
	KCHECK(Listed("vt0"));
	KCHECK_EQ(ReadTerminal("/Devices/pts/vt0", "Z", "raw"), 0);
}
