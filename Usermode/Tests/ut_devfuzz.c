/*
 * A seeded device fuzzer. argv[1] is the seed, argv[2] the number of calls
 * per device file, argv[3] the user to become (0 stays root). It walks
 * /Devices, opens every file it may (non-blocking, read and write where it
 * can) and throws ioctls, reads, writes and seeks at it, with data pointers
 * that have broken drivers before: its own read-only code, a record that
 * runs from the last user page into the handle table, a string that runs
 * into an unmapped page, unmapped and kernel addresses, and a scratch page
 * of random bytes. The kernel must survive all of it (the suite checks the
 * heap and starts a program afterwards), and no device may store its
 * identifier where it cannot be stored (exit status 1).
 *
 * As root it leaves out writes to PCI configuration space and to disks,
 * and moves the terminals' output only in one deliberate step that puts it
 * back at the end.
 */
#include <kovra_user.h>

#define SCRATCH 0x30000000u
#define SCRATCH_PAGES 8 // the page after them stays unmapped
#define MAX_FILES 96    // two kept for the pseudo-terminal
#define PATH_LEN 96

// Open flags, as the kernel numbers them.
#define VFS_OPEN_READ 0x2
#define VFS_OPEN_WRITE 0x4
#define VFS_OPEN_NONBLOCK 0x100

static uint32_t gState;
static char gPaths[MAX_FILES][PATH_LEN];
static int gNumPaths;
static int gFailed;

static uint32_t rnd(void)
{
	return k_rand(&gState);
}

static int sys_open(const char *Path, uint32_t Flags)
{
	return (int)kcall(SYS_OPEN, (uint32_t)Path, Flags, 0, 0, 0, 0);
}

static int is_dir(int FD)
{
	// tFInfo: mount, inode (64-bit), uid, gid, then flags at byte 20.
	uint32_t info[32];
	if (kcall(SYS_FINFO, FD, (uint32_t)info, 0, 0, 0, 0) != 0)
		return 0;
	return (info[5] & 0x10) != 0; // VFS_FFLAG_DIRECTORY
}

static void walk(const char *Dir, int Depth)
{
	const int fd = sys_open(Dir, VFS_OPEN_READ | VFS_OPEN_NONBLOCK);
	if (fd < 0) {
		k_logf("utest: devfuzz cannot list %s (%i)", Dir, k_errno);
		return;
	}
	char entry[256];
	while (gNumPaths < MAX_FILES - 2 && (int)kcall(SYS_READDIR, fd, (uint32_t)entry, 0, 0, 0, 0) > 0) {
		if (!k_strcmp(entry, ".") || !k_strcmp(entry, ".."))
			continue;
		char path[PATH_LEN];
		if (k_snprintf(path, sizeof(path), "%s/%s", Dir, entry) >= (int)sizeof(path))
			continue;
		const int child = sys_open(path, VFS_OPEN_READ | VFS_OPEN_NONBLOCK);
		const int dir = child >= 0 && is_dir(child);
		if (child >= 0)
			kcall(SYS_CLOSE, child, 0, 0, 0, 0, 0);
		if (dir) {
			if (Depth < 3)
				walk(path, Depth + 1);
			continue;
		}
		memcpy(gPaths[gNumPaths], path, sizeof(path));
		gNumPaths++;
	}
	kcall(SYS_CLOSE, fd, 0, 0, 0, 0, 0);
}

static int starts(const char *S, const char *Prefix)
{
	return k_strncmp(S, Prefix, k_strlen(Prefix)) == 0;
}

// Where an ioctl's data or a read/write buffer points.
static uint32_t data_ptr(void)
{
	switch (rnd() % 10) {
	case 0:
		return 0;
	case 1:
		return (uint32_t)&main; // read-only code
	case 2:
		return 0xBC000000u - 4 * (1 + rnd() % 4); // into the handle table
	case 3:
		return SCRATCH + SCRATCH_PAGES * 0x1000 - 1 - rnd() % 8; // into the hole
	case 4:
		return SCRATCH + SCRATCH_PAGES * 0x1000; // unmapped
	case 5:
		return rnd() % 2 ? 0xC0100000u : 0x7FFFFFF0u + rnd() % 32;
	case 6:
		return rnd() % 0x1000; // the null page
	default:
		return SCRATCH + (rnd() % SCRATCH_PAGES) * 0x1000 + (rnd() % 2 ? 0 : rnd() % 0x1000);
	}
}

static uint32_t length(void)
{
	static const uint32_t pool[] = {
	    0,   1,    2,    3,    4,          7,          8,          16,         32,      511,       512,
	    513, 4095, 4096, 4097, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x10000, 0xFFFF0000};
	return rnd() % 3 ? rnd() % 64 : pool[rnd() % (sizeof(pool) / sizeof(pool[0]))];
}

static uint32_t ioctl_id(void)
{
	switch (rnd() % 8) {
	case 0:
		return rnd();
	case 1:
		return (uint32_t) - (int)(rnd() % 8);
	default:
		return rnd() % 24;
	}
}

static void scramble_scratch(void)
{
	uint32_t *p = (uint32_t *)(SCRATCH + (rnd() % SCRATCH_PAGES) * 0x1000);
	for (int i = 0; i < 1024; i++) {
		// Mostly small numbers and pointers: fields that reach further.
		const uint32_t k = rnd() % 4;
		p[i] = k == 0 ? rnd() : k == 1 ? rnd() % 256 : k == 2 ? data_ptr() : 0x41414141u;
	}
	// A string without its end, running into the hole.
	char *s = (char *)(SCRATCH + SCRATCH_PAGES * 0x1000 - 64);
	for (int i = 0; i < 64; i++)
		s[i] = 'A' + (char)(i % 26);
}

// A display's mode, as the video ioctls take it.
struct mode {
	int16_t id;
	uint16_t width, height;
	uint8_t bpp, flags;
};

// Large, small and back to where it was, while the kernel's log may be
// drawn on this very display: each switch is a fresh picture.
static void mode_switches(int FD)
{
	const int was = (int)kcall(SYS_IOCTL, FD, 4, 0, 0, 0, 0);
	static const uint16_t sizes[][2] = {{1024, 768}, {640, 480}, {800, 600}, {640, 480}};
	for (int i = 0; i < 4; i++) {
		struct mode m = {0, sizes[i][0], sizes[i][1], 32, 0};
		int id = (int)kcall(SYS_IOCTL, FD, 5, (uint32_t)&m, 0, 0, 0);
		if (id < 0)
			return;
		id = m.id;
		k_logf("utest: devfuzz mode %ix%i is %i", m.width, m.height, id);
		kcall(SYS_IOCTL, FD, 4, (uint32_t)&id, 0, 0, 0);
		k_logf("utest: devfuzz mode %i set", id);
	}
	if (was >= 0)
		kcall(SYS_IOCTL, FD, 4, (uint32_t)&was, 0, 0, 0);
}

static void fuzz(const char *Path, uint32_t Calls, int Root)
{
	const int noWrite = Root && (starts(Path, "/Devices/pci") || starts(Path, "/Devices/ata") ||
	                             starts(Path, "/Devices/LVM"));
	static const uint32_t modes[] = {VFS_OPEN_READ | VFS_OPEN_WRITE, VFS_OPEN_READ, VFS_OPEN_WRITE, 0};
	int fd = -1;
	for (int m = 0; fd < 0 && m < 4; m++) {
		if (noWrite && (modes[m] & VFS_OPEN_WRITE))
			continue;
		fd = sys_open(Path, modes[m] | VFS_OPEN_NONBLOCK);
	}
	if (fd < 0)
		return;
	// Every small ioctl number once with each pointer that must be refused
	// or handled with care: records that cannot be written, that run into
	// the handle table or into an unmapped page.
	static const uint32_t hostile[] = {(uint32_t)&main, 0xBC000000u - 4,
	                                   SCRATCH + SCRATCH_PAGES * 0x1000 - 2};
	if (!k_strcmp(Path, "/Devices/Vesa") || !k_strcmp(Path, "/Devices/BochsGA"))
		mode_switches(fd);
	for (uint32_t id = 0; id < 24; id++) {
		if (Root && starts(Path, "/Devices/VTerm") && id == 5)
			continue;
		for (int k = 0; k < 3; k++) {
			const int r = (int)kcall(SYS_IOCTL, fd, id, hostile[k], 0, 0, 0);
			// The identifier (ioctl 1) cannot be stored in any of them.
			if (id == 1 && r >= 0) {
				k_logf("utest: devfuzz FAIL %s: ident into %p gave %i", Path,
				       (void *)hostile[k], r);
				gFailed = 1;
			}
		}
	}
	for (uint32_t i = 0; i < Calls; i++) {
		if (i % 16 == 0)
			scramble_scratch();
		const uint32_t r = rnd() % 10;
		if (r < 5) {
			uint32_t id = ioctl_id();
			// Root's output switch (ident 4 on the terminals' root) moves
			// the display; a bad path only fails it, which is checked too.
			if (Root && starts(Path, "/Devices/VTerm") && id >= 4 && id <= 5)
				id = 4; // GETOUTPUT-side only
			kcall(SYS_IOCTL, fd, id, data_ptr(), 0, 0, 0);
		} else if (r < 7) {
			kcall(SYS_READ, fd, data_ptr(), length(), 0, 0, 0);
		} else if (r < 9) {
			if (!noWrite)
				kcall(SYS_WRITE, fd, data_ptr(), length(), 0, 0, 0);
		} else {
			static const uint32_t offs[] = {0,          1,          511,        512,
			                                0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFE00};
			const uint32_t lo = rnd() % 2 ? offs[rnd() % 8] : rnd();
			const uint32_t hi = rnd() % 3 ? 0 : (rnd() % 2 ? 0xFFFFFFFF : rnd() % 4);
			kcall(SYS_SEEK, fd, lo, hi, rnd() % 4 - 1, 0, 0);
		}
	}
	// Mapping the node answers at once, with a mapping (given back here)
	// or a refusal; at a huge offset too.
	for (uint32_t k = 0; k < 2; k++) {
		const uint32_t flags = k ? 0x1 /* shared */ : 0x2 /* private */;
		const uint32_t at = kcall(SYS_MMAP, 0, 0x2000, 0x1 | (flags << 16), fd, 0, k ? 0x7FFFFFFF : 0);
		if (at != 0 && at != 0xFFFFFFFFu) {
			kcall(SYS_UNMAP, at & ~0xFFFu, 0, 0, 0, 0, 0);
			kcall(SYS_UNMAP, (at & ~0xFFFu) + 0x1000, 0, 0, 0, 0, 0);
		}
	}
	kcall(SYS_CLOSE, fd, 0, 0, 0, 0, 0);
}

// Root moves the terminals' output to devices that are no display, then
// back: a bad choice may leave the screen dark, never the kernel down.
static void output_switches(void)
{
	const int vt = sys_open("/Devices/VTerm", VFS_OPEN_READ);
	if (vt < 0)
		return;
	char was[128];
	if ((int)kcall(SYS_IOCTL, vt, 4, (uint32_t)was, 0, 0, 0) >= (int)sizeof(was))
		was[0] = 0;
	static const char *const targets[] = {"/Devices/pts/vt0",      "/Devices/pts/serial0",
	                                      "/Devices/Mouse/system", "/Devices/VTerm",
	                                      "/Devices/nothing",      ""};
	for (size_t i = 0; i < sizeof(targets) / sizeof(targets[0]); i++) {
		k_logf("utest: devfuzz output %s", targets[i]);
		kcall(SYS_IOCTL, vt, 5, (uint32_t)targets[i], 0, 0, 0);
	}
	if (was[0])
		kcall(SYS_IOCTL, vt, 5, (uint32_t)was, 0, 0, 0);
	k_logf("utest: devfuzz output back on %s", was);
	kcall(SYS_CLOSE, vt, 0, 0, 0, 0, 0);
}

int main(int argc, char **argv, char **envp)
{
	(void)envp;
	gState = argc > 1 ? k_atou(argv[1]) : 1;
	const uint32_t calls = argc > 2 ? k_atou(argv[2]) : 200;
	const uint32_t uid = argc > 3 ? k_atou(argv[3]) : 1000;
	if (uid != 0 && sys_setuid(uid) != 0)
		return 252;
	for (uint32_t i = 0; i < SCRATCH_PAGES; i++)
		kcall(SYS_ALLOCATE, SCRATCH + i * 0x1000, 0, 0, 0, 0, 0);
	walk("/Devices", 0);
	// Not listed, made on open: a pseudo-terminal's server side; and a
	// terminal of this user's own, whose client side it may use.
	memcpy(gPaths[gNumPaths++], "/Devices/pts/ptmx", sizeof("/Devices/pts/ptmx"));
	char own[16];
	k_snprintf(own, sizeof(own), "fz%u", uid);
	const int server = sys_open("/Devices/pts/ptmx", VFS_OPEN_READ | VFS_OPEN_WRITE | VFS_OPEN_NONBLOCK);
	if (server >= 0 && kcall(SYS_IOCTL, server, 9, (uint32_t)own, 0, 0, 0) == 0 && gNumPaths < MAX_FILES)
		k_snprintf(gPaths[gNumPaths++], PATH_LEN, "/Devices/pts/%s", own);
	k_logf("utest: devfuzz seed %u uid %u, %i files", gState, uid, gNumPaths);
	for (int i = 0; i < gNumPaths; i++) {
		k_logf("utest: devfuzz %s", gPaths[i]);
		fuzz(gPaths[i], calls, uid == 0);
	}
	if (server >= 0)
		kcall(SYS_CLOSE, server, 0, 0, 0, 0, 0);
	if (uid == 0)
		output_switches();
	k_logf("utest: devfuzz done");
	return gFailed;
}
