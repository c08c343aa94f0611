/*
 * A seeded system-call fuzzer. argv[1] is the seed, argv[2] the number of
 * calls. It first gives up user 0, then makes calls with numbers and
 * arguments drawn from pools of values that have broken kernels before:
 * pointers to kernel memory, the stub page, unmapped and read-only pages,
 * ranges that wrap, kernel handle numbers, huge and negative counts,
 * hostile format strings. It may die (it is allowed to unmap itself); the
 * kernel must not. Calls that would only block it for ever (sleep, waits
 * without a time-out, clone, exit) are left out; memory calls that take an
 * address are kept to a scratch area so that most runs go the distance.
 *
 * argv[3], when given, adds a phase first: "oom" takes every free frame
 * and fills its own message queue before the calls (and gives the frames
 * back after), "forks" starts children
 * that fault, spin without a system call, or take every frame and exit
 * holding them, and waits for all of them.
 */
#include <kovra_user.h>

#define SCRATCH 0x30000000u
#define SCRATCH_PAGES 64

static const char *const kStrings[] = {
    "",
    "/",
    "/Devices",
    "/Mount",
    "/Devices/../../..",
    "%s%s%s%s%s%s%s%s%s%s",
    "%n%n%n%lls%C%ls%P%*d%99999d%.999s",
    "%llx %llx %llx %llx %llx %llx",
    "\x1b[2J\x1b]0;pwned\x07\r\n[Arch    ] fake",
    "very/long/path/that/goes/nowhere/at/all/and/keeps/going/on/and/on",
};

static uint32_t gState;
static int64_t gZeroTime;
static uint32_t gVec[4];

static uint32_t pick(const uint32_t *Pool, size_t N)
{
	return Pool[k_rand(&gState) % N];
}

static uint32_t any_value(void)
{
	static const uint32_t pool[] = {
	    0,
	    1,
	    2,
	    3,
	    4,
	    0x7F,
	    0xFF,
	    0x100,
	    0x1000,
	    0xFFFF,
	    0x7FFFFFFF,
	    0x80000000,
	    0xFFFFFFFF,
	    0xFFFFFFFE,
	    0x40000000,
	    0x40000001,
	    0x4000007F,
	    0x20000000,
	    0x10000000,
	    0x1FFFFFFF,
	    0xC0000000,
	    0xC0100000,
	    0xC0199000,
	    0xC0199FFF,
	    0xBC000000,
	    0xBBFFFFFC,
	    0xBFFFF000,
	    0xFFFFF000,
	    0xFFFFFFF0,
	    0x00800000,
	    0x007FFFF0,
	    0x01000000,
	    SCRATCH,
	    SCRATCH + 0xFFC,
	    SCRATCH + SCRATCH_PAGES * 0x1000 - 4,
	};
	switch (k_rand(&gState) % 6) {
	case 0:
		return k_rand(&gState);
	case 1:
		return (uint32_t)kStrings[k_rand(&gState) % (sizeof(kStrings) / sizeof(kStrings[0]))];
	case 2:
		return (uint32_t)gVec;
	default:
		return pick(pool, sizeof(pool) / sizeof(pool[0]));
	}
}

static uint32_t scratch_addr(void)
{
	// Mostly scratch pages, sometimes the kernel, the stub page or the
	// handle table, which must be refused.
	static const uint32_t outside[] = {0xC0100000, 0xC0199000, 0xBC000000, 0xFFFFF000, 0xBFFFF000};
	if (k_rand(&gState) % 5 == 0)
		return pick(outside, 5);
	return SCRATCH + (k_rand(&gState) % SCRATCH_PAGES) * 0x1000 + (k_rand(&gState) % 3 == 0 ? 0x10 : 0);
}

#define HOARD_BASE 0x50000000u
#define HOARD_MAX 0x8000u

static uint32_t hoard(void)
{
	uint32_t n = 0;
	while (n < HOARD_MAX && kcall(SYS_ALLOCATE, HOARD_BASE + n * 0x1000, 0, 0, 0, 0, 0) + 1 > 1)
		n++;
	return n;
}

static void unhoard(uint32_t N)
{
	for (uint32_t i = 0; i < N; i++)
		kcall(SYS_UNMAP, HOARD_BASE + i * 0x1000, 0, 0, 0, 0, 0);
}

// A child of the forks phase; it never returns.
static void fork_child(uint32_t Kind)
{
	switch (Kind % 4) {
	case 0:
		__asm__ __volatile__("ud2");
		break;
	case 1:
		*(volatile uint32_t *)0xC0100000u = 0;
		break;
	case 2: {
		// Long enough to span many time slices, without a system call.
		for (volatile uint32_t i = 0; i < 20000000u; i++)
			;
		break;
	}
	default:
		hoard();
		break;
	}
	sys_exit((int)Kind);
}

static void forks(void)
{
	uint32_t kids[8];
	int n = 0;
	for (int i = 0; i < 8; i++) {
		const uint32_t kind = k_rand(&gState);
		const uint32_t tid = kcall(SYS_CLONE, 0x10 /* CLONE_VM */, 0, 0, 0, 0, 0);
		if (tid == 0)
			fork_child(kind);
		if (tid != 0xFFFFFFFFu)
			kids[n++] = tid;
	}
	for (int i = 0; i < n; i++) {
		int status = 0;
		kcall(SYS_WAITTID, kids[i], (uint32_t)&status, 0, 0, 0, 0);
	}
	k_logf("utest: fuzz forks %i children reaped", n);
}

static const uint32_t kCalls[] = {
    SYS_KILL,    SYS_YIELD,    SYS_TIMEDSLEEP, SYS_SETNAME,   SYS_GETTID,    SYS_GETPID,      SYS_SENDMSG,
    SYS_GETMSG,  SYS_GETTIME,  SYS_SPAWN,      SYS_EXECVE,    SYS_LOADBIN,   SYS_LOADMOD,     SYS_GETPHYS,
    SYS_MAP,     SYS_ALLOCATE, SYS_UNMAP,      SYS_SETFLAGS,  SYS_GETUID,    SYS_GETGID,      SYS_SETUID,
    SYS_SETGID,  SYS_OPEN,     SYS_REOPEN,     SYS_OPENCHILD, SYS_CLOSE,     SYS_COPYFD,      SYS_FDCTL,
    SYS_READ,    SYS_READAT,   SYS_WRITE,      SYS_WRITEAT,   SYS_TRUNCATE,  SYS_IOCTL,       SYS_SEEK,
    SYS_READDIR, SYS_GETACL,   SYS_FINFO,      SYS_MKDIR,     SYS_UNLINK,    SYS_TELL,        SYS_CHDIR,
    SYS_MOUNT,   SYS_SELECT,   SYS_MMAP,       SYS_MUNMAP,    SYS_MARSHALFD, SYS_UNMARSHALFD, SYS_DEBUG,
    SYS_DEBUGF,  SYS_DEBUGHEX,
};

int main(int argc, char **argv, char **envp)
{
	(void)envp;
	gState = argc > 1 ? k_atou(argv[1]) : 1;
	const uint32_t count = argc > 2 ? k_atou(argv[2]) : 1000;
	const int self = sys_gettid();
	k_logf("utest: fuzz seed %u, %u calls", gState, count);
	if (sys_setuid(1000) != 0)
		return 252;
	for (uint32_t i = 0; i < 8; i++)
		kcall(SYS_ALLOCATE, SCRATCH + i * 0x1000, 0, 0, 0, 0, 0);
	gVec[0] = (uint32_t)kStrings[1];
	gVec[1] = 0xC0100000;
	gVec[2] = 0;
	const char *phase = argc > 3 ? argv[3] : "";
	uint32_t hoarded = 0;
	if (k_strcmp(phase, "forks") == 0)
		forks();
	if (k_strcmp(phase, "oom") == 0) {
		hoarded = hoard();
		// And what of the kernel heap it may: its own message queue, full.
		static uint8_t filler[1024];
		int queued = 0;
		while (queued < 64 && sys_sendmsg(self, sizeof(filler), filler) == 0)
			queued++;
		k_logf("utest: fuzz holds %u frames and %i queued messages", hoarded, queued);
	}

	for (uint32_t i = 0; i < count; i++) {
		uint32_t a[6];
		for (int k = 0; k < 6; k++)
			a[k] = any_value();
		uint32_t num;
		const uint32_t r = k_rand(&gState) % 10;
		if (r == 0)
			num = k_rand(&gState) % 320; // anything, assigned or not
		else
			num = kCalls[k_rand(&gState) % (sizeof(kCalls) / sizeof(kCalls[0]))];
		switch (num) {
		case SYS_EXIT:
		case SYS_CLONE:
		case SYS_SETFAULTHANDLER:
		case SYS_SLEEP:
		case SYS_WAITEVENT:
		case SYS_WAITTID:
			continue;
		case SYS_TIMEDSLEEP:
			a[0] &= 3;
			break;
		case SYS_SENDMSG:
			a[0] = (uint32_t)self; // never fill another thread's queue
			break;
		case SYS_GETPHYS:
		case SYS_MAP:
		case SYS_ALLOCATE:
		case SYS_UNMAP:
		case SYS_SETFLAGS:
			a[0] = scratch_addr();
			break;
		case SYS_MMAP:
			if (!(k_rand(&gState) % 4 == 0 && (a[0] >= 0xBC000000u)))
				a[0] = scratch_addr();
			a[1] &= 0xFFFF; // no run on memory
			break;
		case SYS_SELECT:
			a[4] = (uint32_t)&gZeroTime;
			break;
		default:
			break;
		}
		kcall(num, a[0], a[1], a[2], a[3], a[4], a[5]);
	}
	unhoard(hoarded);
	k_logf("utest: fuzz done");
	return 0;
}
