/*
 * Reads a terminal for a boot test that types on it from outside the
 * machine: ut_ptyread DEVICE END [raw]. Opens DEVICE (switched to raw
 * input with "raw", its mode put back at the end), says "ready", reads
 * until the input ends with END or a time limit passes, and prints what
 * came in hex; the test compares that with its own table. The exit status
 * is 0 when END came, 1 otherwise.
 */
#include <kovra_user.h>

#define O_READ 0x2
#define O_WRITE 0x4
#define PTY_IOCTL_GETMODE 4
#define PTY_IOCTL_SETMODE 5
#define PTY_INPUT_RAW 0x4
// Well past the typing time of the slowest test, under the boot test's own limit.
#define WAIT_MS 30000

struct ptymode {
	uint32_t OutputMode, InputMode;
};

// The kernel's select set: handle n is bit n % 16 of word n / 16.
struct handleset {
	uint16_t flags[8];
};

static int EndsWith(const char *Got, size_t Have, const char *End)
{
	const size_t len = k_strlen(End);
	return Have >= len && k_strncmp(Got + Have - len, End, len) == 0;
}

// Waits until FD has input or the deadline passes: above 0 when it has
// input, 0 when the time is up, below 0 on an error.
static int WaitInput(int FD, uint64_t Deadline)
{
	for (;;) {
		const uint64_t t = sys_gettime();
		if (t >= Deadline)
			return 0;
		int64_t left = (int64_t)(Deadline - t);
		struct handleset set = {{0}};
		set.flags[FD / 16] = (uint16_t)(1u << (FD % 16));
		const int n = (int)kcall(SYS_SELECT, FD + 1, (uint32_t)&set, 0, 0, (uint32_t)&left, 0);
		if (n != 0)
			return n;
	}
}

int main(int argc, char **argv, char **envp)
{
	(void)envp;
	if (argc < 3) {
		k_logf("ut_ptyread: usage: ut_ptyread DEVICE END [raw]");
		return 1;
	}
	const int raw = argc > 3 && k_strcmp(argv[3], "raw") == 0;
	const int fd = (int)kcall(SYS_OPEN, (uint32_t)argv[1], O_READ | O_WRITE, 0, 0, 0, 0);
	if (fd < 0 || fd >= 128) {
		k_logf("ut_ptyread: cannot open %s (%i)", argv[1], k_errno);
		return 1;
	}
	struct ptymode was = {0, 0};
	if (raw) {
		const struct ptymode mode = {0, PTY_INPUT_RAW};
		if ((int)kcall(SYS_IOCTL, fd, PTY_IOCTL_GETMODE, (uint32_t)&was, 0, 0, 0) != 0 ||
		    (int)kcall(SYS_IOCTL, fd, PTY_IOCTL_SETMODE, (uint32_t)&mode, 0, 0, 0) != 0) {
			k_logf("ut_ptyread: no raw mode on %s (%i)", argv[1], k_errno);
			return 1;
		}
	}
	k_logf("ut_ptyread: ready");

	// Reads take whatever has arrived (whole lines in canonical mode).
	char got[96];
	size_t have = 0;
	const uint64_t deadline = sys_gettime() + WAIT_MS;
	while (have < sizeof(got) && !EndsWith(got, have, argv[2])) {
		const int ready = WaitInput(fd, deadline);
		if (ready <= 0) {
			k_logf("ut_ptyread: %s after %u bytes", ready ? "select failed" : "time is up",
			       (unsigned)have);
			break;
		}
		const int n = (int)kcall(SYS_READ, fd, (uint32_t)(got + have), sizeof(got) - have, 0, 0, 0);
		if (n <= 0) {
			k_logf("ut_ptyread: read gave %i (%i)", n, k_errno);
			break;
		}
		have += (size_t)n;
	}
	const int ended = EndsWith(got, have, argv[2]);

	char hex[2 * sizeof(got) + 1];
	for (size_t i = 0; i < have; i++)
		k_snprintf(hex + 2 * i, 3, "%02x", (unsigned)(uint8_t)got[i]);
	hex[2 * have] = 0;
	k_logf("ut_ptyread: got %s", hex);
	if (raw)
		kcall(SYS_IOCTL, fd, PTY_IOCTL_SETMODE, (uint32_t)&was, 0, 0, 0);
	kcall(SYS_CLOSE, fd, 0, 0, 0, 0, 0);
	return ended ? 0 : 1;
}
