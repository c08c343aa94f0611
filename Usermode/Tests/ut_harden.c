/*
 * What a hostile user program does to the machine, one mode per run
 * (argv[1]), always as user 1000:
 *
 *  spin CYCLES DEST   loops CYCLES time-stamp cycles without a system call,
 *                     then sends DEST its first and last time stamp
 *  sleep COUNT        sleeps 20 ms COUNT times; the exit status is the
 *                     worst lateness in milliseconds (at most 250)
 *  sleepstat COUNT DEST
 *                     the same, sending DEST the count, the total and the
 *                     worst lateness in milliseconds
 *  oomcalls           forks; the child takes every free frame, then points
 *                     each call that writes a user buffer at pages still
 *                     shared with its parent: each must fail with ENOMEM
 *  oomframe           the same child enters its fault handler with the
 *                     stack on a shared page: it must be ended, not the
 *                     kernel
 *  oomsignal DEST    the same child sends DEST its TID, then waits for a
 *                     signal with its stack on a shared page: the signal
 *                     frame cannot be written, so the default kill ends it
 *  oomopen           takes every free frame, then opens a file: a table
 *                     of handles that cannot be made fails the open
 *                     (ENOMEM), it does not end the program
 *  mapcycle PATH LEN [keep]
 *                     maps LEN bytes of PATH (private, writable), touches
 *                     every page, unmaps them page by page (or leaves them
 *                     to the exit)
 *  streams PATH...    maps each node (blocking and non-blocking): each must
 *                     answer at once, with a mapping or ENODEV (only ENODEV
 *                     for a path written "!PATH"); a FIFO keeps every byte
 *                     written to it
 *
 * The failure count is the exit status of the checking modes.
 */
#include "utest.h"

#define CLONE_VM 0x10
#define OPEN_READ 0x2
#define OPEN_WRITE 0x4
#define OPEN_NONBLOCK 0x100
#define MMAP_READ 0x1
#define MMAP_WRITE 0x2
#define MMAP_SHARED 0x1
#define MMAP_PRIVATE 0x2
#define ENOMEM 7
#define ENODEV 21
#define PAGE 0x1000u
#define HOARD_BASE 0x40000000u
#define HOARD_MAX 0x8000u // pages: more than the test machines have
#define USER_STACK_TOP 0x00800000u

static inline uint64_t rdtsc(void)
{
	uint32_t lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return ((uint64_t)hi << 32) | lo;
}

// ---- Preemption ----------------------------------------------------------------------------

static int spin(uint64_t Cycles, int Dest)
{
	uint32_t msg[4];
	const uint64_t t0 = rdtsc();
	uint64_t t = t0;
	while (t - t0 < Cycles)
		t = rdtsc();
	msg[0] = (uint32_t)t0;
	msg[1] = (uint32_t)(t0 >> 32);
	msg[2] = (uint32_t)t;
	msg[3] = (uint32_t)(t >> 32);
	sys_sendmsg(Dest, sizeof(msg), msg);
	return 0;
}

static int sleeper(uint32_t Count, int Dest, int Report)
{
	uint64_t worst = 0, total = 0;
	for (uint32_t i = 0; i < Count; i++) {
		const uint64_t t0 = sys_gettime();
		kcall(SYS_TIMEDSLEEP, 20, 0, 0, 0, 0, 0);
		const uint64_t took = sys_gettime() - t0;
		const uint64_t late = took > 20 ? took - 20 : 0;
		total += late;
		if (late > worst)
			worst = late;
	}
	if (Report) {
		const uint32_t msg[3] = {Count, (uint32_t)total, (uint32_t)worst};
		sys_sendmsg(Dest, sizeof(msg), msg);
	}
	return worst > 250 ? 250 : (int)worst;
}

// ---- Memory exhaustion -----------------------------------------------------------------------

// Written by the parent before the fork, never by the child: its pages stay
// shared (copy-on-write) in the child.
static uint8_t gShared[16 * PAGE] __attribute__((aligned(PAGE)));
static uint32_t gHoarded;

// The child's own stack, from here up, becomes private before the frames
// run out: it must keep running, and so must its parent.
static void own_stack(void)
{
	volatile uint8_t pad[4 * PAGE];
	for (uint32_t i = 0; i < sizeof(pad); i += 64)
		pad[i] = 0;
	uint32_t sp;
	__asm__ __volatile__("movl %%esp, %0" : "=r"(sp));
	for (uint32_t p = sp & ~(PAGE - 1); p < USER_STACK_TOP; p += PAGE)
		*(volatile uint8_t *)p = *(volatile uint8_t *)p;
}

static void hoard(void)
{
	for (gHoarded = 0; gHoarded < HOARD_MAX; gHoarded++) {
		if (kcall(SYS_ALLOCATE, HOARD_BASE + gHoarded * PAGE, 0, 0, 0, 0, 0) + 1 <= 1)
			break;
	}
}

static void unhoard(void)
{
	for (uint32_t i = 0; i < gHoarded; i++)
		kcall(SYS_UNMAP, HOARD_BASE + i * PAGE, 0, 0, 0, 0, 0);
	gHoarded = 0;
}

static uint32_t shared_page(int N)
{
	return (uint32_t)&gShared[N * PAGE] + 8;
}

static const char kFile[] = "/harden_ut"; // the program itself: a readable file
static const int64_t kNoWait = 0;

// Every call that writes into a user buffer, pointed at a shared page.
static void oom_calls(int File, int Dir, int Pty)
{
	static const struct {
		const char *name;
		uint32_t num;
		int args; // which argument is the buffer (1-based), the rest below
		uint32_t a[6];
	} kCalls[] = {
	    {"read", SYS_READ, 2, {0, 0, 64, 0, 0, 0}},
	    {"readat", SYS_READAT, 5, {0, 0, 64, 0, 0, 0}},
	    {"finfo", SYS_FINFO, 2, {0, 0, 0, 0, 0, 0}},
	    {"getacl", SYS_GETACL, 2, {0, 0, 0, 0, 0, 0}},
	    {"readdir", SYS_READDIR, 2, {0, 0, 0, 0, 0, 0}},
	    {"select", SYS_SELECT, 2, {1, 0, 0, 0, (uint32_t)&kNoWait, 0}},
	    {"waittid", SYS_WAITTID, 2, {(uint32_t)-1, 0, 0, 0, 0, 0}},
	    {"getmsg", SYS_GETMSG, 1, {0, 0, 0, 0, 0, 0}},
	    {"loadbin", SYS_LOADBIN, 2, {(uint32_t)kFile, 0, 0, 0, 0, 0}},
	};
	for (size_t i = 0; i < sizeof(kCalls) / sizeof(kCalls[0]); i++) {
		uint32_t a[6];
		for (int k = 0; k < 6; k++)
			a[k] = kCalls[i].a[k];
		if (kCalls[i].num != SYS_WAITTID && kCalls[i].num != SYS_GETMSG &&
		    kCalls[i].num != SYS_LOADBIN)
			a[0] = kCalls[i].num == SYS_READDIR ? (uint32_t)Dir : (uint32_t)File;
		if (kCalls[i].num == SYS_SELECT)
			a[0] = (uint32_t)File + 1;
		a[kCalls[i].args - 1] = shared_page((int)i);
		const ksys_t r = ksys(kCalls[i].num, a[0], a[1], a[2], a[3], a[4], a[5]);
		ut_check(r.eax == 0xFFFFFFFFu && r.ebx == ENOMEM, __LINE__,
		         "%s under exhaustion: eax 0x%x error %u", kCalls[i].name, r.eax, r.ebx);
		// Nothing reached the page: it is still the parent's.
		ut_check(gShared[i * PAGE + 8] == 0xA5, __LINE__, "%s wrote the shared page", kCalls[i].name);
	}
	// A driver's own ioctl result, and a queued message's data.
	const ksys_t io = ksys(SYS_IOCTL, (uint32_t)Pty, 6 /* PTY_IOCTL_GETDIMS */, shared_page(10), 0, 0, 0);
	ut_check((int32_t)io.eax < 0, __LINE__, "pty ioctl under exhaustion: 0x%x", io.eax);
	UT_EQ(gShared[10 * PAGE + 8], 0xA5);
	const ksys_t msg = ksys(SYS_GETMSG, 0, 16, shared_page(11), 0, 0, 0);
	ut_check(msg.eax == 0xFFFFFFFFu && msg.ebx == ENOMEM, __LINE__, "getmsg data: 0x%x error %u", msg.eax,
	         msg.ebx);
	UT_EQ(gShared[11 * PAGE + 8], 0xA5);
	// A fork with no frame for the new space is refused with the reason
	// (the record's own allocation reports it negated).
	const ksys_t f = ksys(SYS_CLONE, CLONE_VM, 0, 0, 0, 0, 0);
	if (f.eax == 0)
		sys_exit(0);
	ut_check(f.eax == 0xFFFFFFFFu && (f.ebx == ENOMEM || f.ebx == (uint32_t)-ENOMEM), __LINE__,
	         "fork under exhaustion: 0x%x error %d", f.eax, (int)f.ebx);
	if (f.eax != 0xFFFFFFFFu)
		kcall(SYS_WAITTID, f.eax, 0, 0, 0, 0, 0);
	// Opening may or may not find memory; it must answer either way.
	const ksys_t o = ksys(SYS_OPEN, (uint32_t)kFile, OPEN_READ, 0, 0, 0, 0);
	if (o.eax != 0xFFFFFFFFu)
		kcall(SYS_CLOSE, o.eax, 0, 0, 0, 0, 0);
}

static int oom_child(int Frame, int Dest)
{
	own_stack();
	if (Frame == 2) {
		const uint32_t tid = (uint32_t)sys_gettid();
		sys_sendmsg(Dest, sizeof(tid), &tid);
		hoard();
		// Wait for the signal on a stack whose page cannot be copied.
		__asm__ __volatile__("movl %0, %%esp; movl $7, %%eax; movl $4, %%ebx; int $0xAC; ud2" ::"r"(
		                         shared_page(14) + 0x100)
		                     : "eax", "ebx");
	}
	const int file = (int)kcall(SYS_OPEN, (uint32_t)kFile, OPEN_READ, 0, 0, 0, 0);
	const int dir = (int)kcall(SYS_OPEN, (uint32_t) "/", OPEN_READ, 0, 0, 0, 0);
	const int pty =
	    (int)kcall(SYS_OPEN, (uint32_t) "/Devices/pts/ptmx", OPEN_READ | OPEN_WRITE, 0, 0, 0, 0);
	UT_EQ(kcall(SYS_IOCTL, (uint32_t)pty, 9 /* PTY_IOCTL_SETID */, 0, 0, 0, 0), 0); // makes the terminal
	const uint32_t self = (uint32_t)sys_gettid(), note = 1;
	sys_sendmsg((int)self, sizeof(note), &note); // a message waiting to be read
	ut_begin("oom");
	UT_CHECK(file >= 0 && dir >= 0);
	hoard();
	UT_CHECK(gHoarded > 16 && gHoarded < HOARD_MAX);
	if (Frame) {
		// The fault frame goes on a shared page that cannot be copied.
		sys_setfaulthandler((int (*)(int))0x01000000);
		__asm__ __volatile__("movl %0, %%esp; ud2" ::"r"(shared_page(15) + 0x100));
	}
	oom_calls(file, dir, pty);
	unhoard();
	// With memory back the same call works.
	UT_EQ(kcall(SYS_READ, (uint32_t)file, shared_page(0), 64, 0, 0, 0) > 0, 1);
	return ut_end();
}

static int oom(int Frame, int Dest)
{
	for (uint32_t i = 0; i < sizeof(gShared); i++)
		gShared[i] = 0xA5;
	const uint32_t child = kcall(SYS_CLONE, CLONE_VM, 0, 0, 0, 0, 0);
	if (child == 0)
		sys_exit(oom_child(Frame, Dest));
	if (child == 0xFFFFFFFFu)
		return 240;
	int status = 0;
	kcall(SYS_WAITTID, child, (uint32_t)&status, 0, 0, 0, 0);
	return status;
}

static int oom_open(void)
{
	ut_begin("oomopen");
	hoard();
	const ksys_t r = ksys(SYS_OPEN, (uint32_t)kFile, OPEN_READ, 0, 0, 0, 0);
	ut_check(r.eax != 0xFFFFFFFFu || r.ebx == ENOMEM, __LINE__, "open: 0x%x error %u", r.eax, r.ebx);
	unhoard();
	const ksys_t again = ksys(SYS_OPEN, (uint32_t)kFile, OPEN_READ, 0, 0, 0, 0);
	UT_CHECK(again.eax != 0xFFFFFFFFu);
	return ut_end();
}

// ---- Mappings -------------------------------------------------------------------------------

static int mapcycle(const char *Path, uint32_t Len, int Keep)
{
	const int fd = (int)kcall(SYS_OPEN, (uint32_t)Path, OPEN_READ, 0, 0, 0, 0);
	if (fd < 0)
		return 241;
	const uint32_t at =
	    kcall(SYS_MMAP, 0, Len, MMAP_READ | MMAP_WRITE | (MMAP_PRIVATE << 16), (uint32_t)fd, 0, 0);
	if (at == 0 || at == 0xFFFFFFFFu)
		return 242;
	uint32_t sum = 0;
	for (uint32_t off = 0; off < Len; off += PAGE)
		sum += *(volatile uint8_t *)(at + off);
	*(volatile uint8_t *)at = 1;
	*(volatile uint8_t *)(at + Len - 1) = 1;
	for (uint32_t page = at & ~(PAGE - 1); !Keep && page < at + Len; page += PAGE)
		kcall(SYS_UNMAP, page, 0, 0, 0, 0, 0);
	kcall(SYS_CLOSE, (uint32_t)fd, 0, 0, 0, 0, 0);
	return sum == 0xFFFFFFFFu ? 243 : 0;
}

static const char kPipeText[] = "every byte of this must reach the reader";

static int streams(int argc, char **argv)
{
	ut_begin("streams");
	static const uint32_t kModes[] = {OPEN_READ, OPEN_READ | OPEN_NONBLOCK, OPEN_READ | OPEN_WRITE};
	static const struct {
		uint32_t prot, flags;
		uint32_t off_hi;
	} kMaps[] = {{MMAP_READ, MMAP_PRIVATE, 0},
	             {MMAP_READ | MMAP_WRITE, MMAP_SHARED, 0},
	             {MMAP_READ, MMAP_SHARED, 0x7FFFFFFF}};
	for (int i = 2; i < argc; i++) {
		const int stream = argv[i][0] == '!';
		const char *path = argv[i] + stream;
		for (size_t m = 0; m < sizeof(kModes) / sizeof(kModes[0]); m++) {
			const int fd = (int)kcall(SYS_OPEN, (uint32_t)path, kModes[m], 0, 0, 0, 0);
			if (fd < 0)
				continue;
			const int fifo =
			    k_strcmp(path, "/Devices/fifo/anon") == 0 && (kModes[m] & OPEN_WRITE);
			if (fifo)
				kcall(SYS_WRITE, (uint32_t)fd, (uint32_t)kPipeText, sizeof(kPipeText), 0, 0,
				      0);
			for (size_t k = 0; k < sizeof(kMaps) / sizeof(kMaps[0]); k++) {
				const uint64_t t0 = sys_gettime();
				const ksys_t r =
				    ksys(SYS_MMAP, 0, 2 * PAGE, kMaps[k].prot | (kMaps[k].flags << 16),
				         (uint32_t)fd, 0, kMaps[k].off_hi);
				const uint64_t took = sys_gettime() - t0;
				ut_check(took < 500, __LINE__, "mmap of %s (mode %x) took %u ms", path,
				         kModes[m], (uint32_t)took);
				const int mapped = r.eax != 0 && r.eax != 0xFFFFFFFFu;
				// A stream is refused; anything else maps, or is refused
				// (ENODEV), or was opened without the access (EACCES).
				const int ok = stream ? r.eax == 0 && r.ebx == ENODEV
				                      : mapped || r.ebx == ENODEV || r.ebx == 8 /* EACCES */;
				ut_check(ok, __LINE__, "mmap of %s: 0x%x error %u", path, r.eax, r.ebx);
				if (mapped) {
					kcall(SYS_UNMAP, r.eax, 0, 0, 0, 0, 0);
					kcall(SYS_UNMAP, r.eax + PAGE, 0, 0, 0, 0, 0);
				}
			}
			if (fifo) {
				char back[sizeof(kPipeText)] = {0};
				UT_EQ(kcall(SYS_READ, (uint32_t)fd, (uint32_t)back, sizeof(back), 0, 0, 0),
				      sizeof(back));
				UT_CHECK(k_strcmp(back, kPipeText) == 0);
			}
			kcall(SYS_CLOSE, (uint32_t)fd, 0, 0, 0, 0, 0);
		}
	}
	return ut_end();
}

int main(int argc, char **argv, char **envp)
{
	(void)envp;
	if (argc < 2)
		return 250;
	if (sys_setuid(1000) != 0)
		return 252;
	if (k_strcmp(argv[1], "spin") == 0 && argc > 3)
		return spin(k_atou(argv[2]), (int)k_atou(argv[3]));
	if (k_strcmp(argv[1], "sleep") == 0 && argc > 2)
		return sleeper(k_atou(argv[2]), 0, 0);
	if (k_strcmp(argv[1], "sleepstat") == 0 && argc > 3)
		return sleeper(k_atou(argv[2]), (int)k_atou(argv[3]), 1);
	if (k_strcmp(argv[1], "oomcalls") == 0)
		return oom(0, 0);
	if (k_strcmp(argv[1], "oomframe") == 0)
		return oom(1, 0);
	if (k_strcmp(argv[1], "oomsignal") == 0 && argc > 2)
		return oom(2, (int)k_atou(argv[2]));
	if (k_strcmp(argv[1], "oomopen") == 0)
		return oom_open();
	if (k_strcmp(argv[1], "mapcycle") == 0 && argc > 3)
		return mapcycle(argv[2], k_atou(argv[3]), argc > 4);
	if (k_strcmp(argv[1], "streams") == 0)
		return streams(argc, argv);
	return 251;
}
