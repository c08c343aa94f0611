/*
 * Suites for running programs by path: the test program ut_exec is written
 * into the root file system, executed from a cloned process (Proc_Execve)
 * or spawned (Proc_SysSpawn, Proc_Spawn), and its exit status reaped. The
 * program checks its own data, read-only data and zeroed .bss, and reports
 * through the status (64 + argc when all is well).
 *
 * A cloned child runs kernel code on a copy of this stack, so it reports
 * through its exit status only.
 */
#include "ktest.h"
#include "ktest_files.h"
#include <binary.h>
#include <threads_int.h>
#include <usermode.h>
#include <heap.h>
#include <vfs.h>

extern "C" const Uint8 gUserProg_ut_exec[], gUserProg_ut_exec_End[];
extern "C" tBinary *glLoadedBinaries;

namespace
{

using namespace ktest;

constexpr const char *kProg = "/exec_ut";
constexpr const char *kJunk = "/exec_junk";
constexpr int kExecFailed = 0xF6; // exit status -10, eight bits kept
constexpr int kReturned = 0x51;   // the execve came back as it should
constexpr int kWrongReturn = 0x52;

bool InstallProgram()
{
	return WriteFile(kProg, gUserProg_ut_exec, (size_t)(gUserProg_ut_exec_End - gUserProg_ut_exec));
}

struct ExecCase {
	const char *Path;
	const char *const *ArgV;
	const char *const *EnvP;
	int Errno; // 0: the program runs; else the execve returns with it
	int Status;
};

// In a new process: Proc_Execve of the case; a return is checked here.
tTID StartExec(const ExecCase &C)
{
	const tPID child = Proc_Clone(CLONE_VM | CLONE_NO_USER_COPY);
	if (child == 0) {
		errno = 0;
		const int r = Proc_Execve(C.Path, (const char **)C.ArgV, (const char **)C.EnvP, 0);
		Threads_Exit(0, r == -1 && C.Errno && errno == C.Errno ? kReturned : kWrongReturn);
	}
	return child;
}

// The block size the layout gives for these vectors and path.
size_t BlockSize(const char *const *ArgV, const char *const *EnvP, const char *Path)
{
	size_t n = 0, strings = 0;
	for (int i = 0; ArgV && ArgV[i]; i++, n++)
		strings += strlen(ArgV[i]) + 1;
	for (int i = 0; EnvP && EnvP[i]; i++, n++)
		strings += strlen(EnvP[i]) + 1;
	return 4 * (n + 2) + ((strings + 3) & ~(size_t)3) + strlen(Path) + 1;
}

// A string of Len 'a's on the heap.
char *Filler(size_t Len)
{
	char *s = (char *)malloc(Len + 1);
	if (s) {
		memset(s, 'a', Len);
		s[Len] = '\0';
	}
	return s;
}

} // namespace

KTEST_SUITE(exec_run)
{
	KCHECK(InstallProgram());
	static const Uint8 junk[16] = {'J', 'U', 'N', 'K', 1, 2, 3, 4};
	KCHECK(WriteFile(kJunk, junk, sizeof(junk)));

	static const char *const plain[] = {kProg, nullptr};
	static const char *const withEnv[] = {kProg, "env", nullptr};
	static const char *const env[] = {"EXEC=1", nullptr};
	static const char *const reexec[] = {kProg, "reexec", nullptr};
	static const char *const missing[] = {"/no/such/program", nullptr};
	static const ExecCase cases[] = {
	    {kProg, plain, nullptr, 0, 64 + 1},
	    {kProg, withEnv, env, 0, 64 + 2},
	    {kProg, nullptr, nullptr, 0, 64 + 0}, // no arguments at all
	    // the program executes a missing file, then itself with three
	    {kProg, reexec, nullptr, 0, 64 + 3},
	    // nothing changes for the caller: it gets the error back
	    {"/no/such/program", missing, nullptr, ENOENT, kReturned},
	    {kJunk, plain, nullptr, EINVAL, kReturned},
	};
	for (const ExecCase &c : cases)
		KCHECK_EQ(Reap(StartExec(c)), c.Status);

	// Both runs of the program used one cached description.
	const int fd = VFS_Open(kProg, VFS_OPEN_READ);
	KCHECK(fd != -1);
	tFInfo info;
	KCHECK(VFS_FInfo(fd, &info, 0) >= 0);
	VFS_Close(fd);
	if (info.mount != 0) {
		tBinary *bin = Binary_GetInfo(info.mount, info.inode);
		KCHECK(bin != nullptr);
		int copies = 0;
		for (tBinary *b = glLoadedBinaries; b; b = b->Next)
			copies += b->MountID == info.mount && b->Inode == info.inode;
		KCHECK_EQ(copies, 1);
	}

	// Spawned: a new process runs the program; the caller keeps going.
	KCHECK_EQ(Reap(Proc_SysSpawn(kProg, (const char **)withEnv, (const char **)env, 0, nullptr)), 64 + 2);
	// A spawned process that cannot load its program ends with -10.
	KCHECK_EQ(Reap(Proc_SysSpawn("/no/such/program", (const char **)missing, nullptr, 0, nullptr)),
	          kExecFailed);
	KCHECK_EQ(Proc_Spawn(kProg), 0);
	int status = 0;
	KCHECK(Threads_WaitTID(-1, &status) > 0);
	KCHECK_EQ(status, 64 + 1);
	KCHECK_EQ(Heap_Validate(), 0);
}

KTEST_SUITE(exec_args)
{
	KCHECK(InstallProgram());
	// Layout: vectors, strings (rounded to 4), the path; pointers inside.
	{
		const char *path = "/p";
		const char *argvIn[] = {"one", "three", nullptr};
		const char *envIn[] = {"E=2", nullptr};
		const char **argv = argvIn, **envp = envIn;
		int size = 0;
		char *block = (char *)Binary_int_CacheArgs(&path, &argv, &envp, &size);
		KCHECK(block != nullptr);
		KCHECK_EQ(size, 4 * 5 + 16 + 3);
		KCHECK_EQ((size_t)size, BlockSize(argvIn, envIn, "/p"));
		KCHECK((char *)argv == block && (char *)envp == block + 12);
		KCHECK(argv[0] == block + 20 && strcmp(argv[0], "one") == 0);
		KCHECK(strcmp(argv[1], "three") == 0 && argv[2] == nullptr);
		KCHECK(envp[0] == block + 30 && strcmp(envp[0], "E=2") == 0 && envp[1] == nullptr);
		KCHECK(path == block + 36 && strcmp(path, "/p") == 0);
		free(block);
	}

	// The largest argument that fits, and one byte more.
	static const char *const env[] = {nullptr};
	size_t fits = 0;
	for (size_t len = PROC_MAX_ARG_BLOCK - 64; len < PROC_MAX_ARG_BLOCK; len++) {
		const char *probe[] = {kProg, "", nullptr};
		char *big = Filler(len);
		KCHECK(big != nullptr);
		if (!big)
			return;
		probe[1] = big;
		const bool ok = BlockSize(probe, env, kProg) <= PROC_MAX_ARG_BLOCK;
		free(big);
		if (!ok)
			break;
		fits = len;
	}
	KCHECK(fits != 0);
	struct {
		size_t Len;
		int Errno;
		int Status;
	} const sizes[] = {
	    {fits, 0, 64 + 2},
	    {fits + 1, E2BIG, kReturned},
	    {fits + 4096, E2BIG, kReturned},
	};
	for (const auto &s : sizes) {
		char *big = Filler(s.Len);
		KCHECK(big != nullptr);
		if (!big)
			return;
		const char *argv[] = {kProg, big, nullptr};
		const char **a = argv, **e = (const char **)env;
		const char *p = kProg;
		int size = 0;
		errno = 0;
		void *block = Binary_int_CacheArgs(&p, &a, &e, &size);
		KCHECK_EQ(block != nullptr, s.Errno == 0);
		KCHECK_EQ(errno, s.Errno);
		if (block)
			KCHECK_EQ((size_t)size, BlockSize(argv, env, kProg));
		free(block);
		KCHECK_EQ(Reap(StartExec({kProg, argv, env, s.Errno, s.Status})), s.Status);
		// A spawn refuses the block before any process is made.
		if (s.Errno) {
			errno = 0;
			KCHECK_EQ(Proc_SysSpawn(kProg, argv, (const char **)env, 0, nullptr), (tTID)-1);
			KCHECK_EQ(errno, E2BIG);
		}
		free(big);
	}
	KCHECK_EQ(Heap_Validate(), 0);
}

// ---- Placement, interpreters and the zero fill of crafted images --------------------------

namespace
{

struct Elf32Ehdr {
	Uint8 Ident[16];
	Uint16 Type, Machine;
	Uint32 Version, Entry, PhOff, ShOff, Flags;
	Uint16 EhSize, PhEntSize, PhNum, ShEntSize, ShNum, ShStrNdx;
};
struct Elf32Phdr {
	Uint32 Type, Offset, VAddr, PAddr, FileSz, MemSz, Flags, Align;
};
constexpr Uint32 kPT_LOAD = 1, kPT_INTERP = 3, kPF_R = 4;
constexpr size_t kImageSize = 0x1000;
constexpr size_t kInterpAt = 128;
constexpr Uint8 kFill = 0xAB;

// One read-only load segment from offset 0 at VAddr, and a PT_INTERP
// naming Interp when it is not NULL; the rest of the page is kFill.
void Craft(Uint8 *Buf, Uint32 VAddr, Uint32 FileSz, Uint32 MemSz, const char *Interp)
{
	memset(Buf, kFill, kImageSize);
	Elf32Ehdr h = {};
	memcpy(h.Ident,
	       "\x7F"
	       "ELF\x01\x01\x01",
	       7);
	h.Type = 2;
	h.Machine = 3;
	h.Version = 1;
	h.Entry = VAddr + 0x40;
	h.PhOff = sizeof(Elf32Ehdr);
	h.EhSize = sizeof(Elf32Ehdr);
	h.PhEntSize = sizeof(Elf32Phdr);
	h.PhNum = Interp ? 2 : 1;
	memcpy(Buf, &h, sizeof(h));
	Elf32Phdr load = {kPT_LOAD, 0, VAddr, VAddr, FileSz, MemSz, kPF_R, 0x1000};
	Elf32Phdr *ph = (Elf32Phdr *)(Buf + sizeof(Elf32Ehdr));
	if (Interp) {
		const Uint32 len = (Uint32)strlen(Interp) + 1;
		ph[0] = Elf32Phdr{kPT_INTERP, kInterpAt, 0, 0, len, len, kPF_R, 1};
		memcpy(Buf + kInterpAt, Interp, len);
		ph[1] = load;
	} else {
		ph[0] = load;
	}
}

bool AllZero(const Uint8 *P, size_t N)
{
	for (size_t i = 0; i < N; i++) {
		if (P[i])
			return false;
	}
	return true;
}

struct LoadCase {
	const char *Path;
	Uint32 VAddr, FileSz, MemSz;
	const char *Interp;
	tVAddr Base;  // what Binary_Load must return (0: refused)
	Uint32 Entry; // with Base: the entry it must give
};

// In a new process: 1 when Binary_Load gives the case's base and entry and
// the mapped image holds the file bytes, then zeroes to its end.
tTID StartLoad(const LoadCase &C)
{
	const tPID child = Proc_Clone(CLONE_VM | CLONE_NO_USER_COPY);
	if (child == 0) {
		Uint entry = 0;
		const tVAddr base = Binary_Load(C.Path, &entry);
		bool ok = base == C.Base;
		if (ok && base) {
			const Uint8 *img = (const Uint8 *)base;
			ok = entry == C.Entry &&
			     memcmp(img,
			            "\x7F"
			            "ELF",
			            4) == 0 &&
			     img[C.FileSz - 1] == kFill && AllZero(img + C.FileSz, C.MemSz - C.FileSz);
		}
		Threads_Exit(0, ok ? 1 : 2);
	}
	return child;
}

} // namespace

KTEST_SUITE(exec_place)
{
	KCHECK(InstallProgram());
	Uint32 progEntry;
	memcpy(&progEntry, gUserProg_ut_exec + 24, 4);
	static const LoadCase cases[] = {
	    // a read-only segment with a zero fill: the file keeps its bytes
	    {"/exec_robss", 0x30000000, 0x80, 0x2000, nullptr, 0x30000000, 0x30000040},
	    // the preferred base below the program window: refused
	    {"/exec_low", 0x00100000, 0x80, 0x1000, nullptr, 0, 0},
	    // ends past the top of the window: moved down to the first fit
	    {"/exec_high", 0xBBFE0000, 0x80, 0x20000, nullptr, 0xBBFD0000, 0xBBFD0040},
	    // the program's own base, the interpreter's entry
	    {"/exec_interp", 0x30000000, 0x80, 0x1000, kProg, 0x30000000, 0},
	    // an interpreter naming itself, or one with an interpreter: refused
	    {"/exec_loop", 0x30000000, 0x80, 0x1000, "/exec_loop", 0, 0},
	    {"/exec_chain", 0x30000000, 0x80, 0x1000, "/exec_interp", 0, 0},
	};
	Uint8 *buf = (Uint8 *)malloc(kImageSize);
	KCHECK(buf != nullptr);
	if (!buf)
		return;
	for (const LoadCase &c : cases) {
		Craft(buf, c.VAddr, c.FileSz, c.MemSz, c.Interp);
		KCHECK(WriteFile(c.Path, buf, kImageSize));
	}
	for (LoadCase c : cases) {
		if (c.Interp && c.Base)
			c.Entry = progEntry;
		KCHECK_EQ(Reap(StartLoad(c)), 1);
	}
	// The zero fill never reached the file.
	const int fd = VFS_Open("/exec_robss", VFS_OPEN_READ);
	KCHECK(fd != -1);
	memset(buf, 0, kImageSize);
	KCHECK_EQ(VFS_ReadAt(fd, 0, kImageSize, buf), kImageSize);
	VFS_Close(fd);
	bool intact = true;
	for (size_t i = 0x80; i < kImageSize; i++)
		intact = intact && buf[i] == kFill;
	KCHECK(intact);
	free(buf);

	// The interpreter's program runs with the block the loader made.
	static const char *const argv[] = {"/exec_interp", "env", nullptr};
	static const char *const env[] = {"EXEC=1", nullptr};
	KCHECK_EQ(Reap(StartExec({"/exec_interp", argv, env, 0, 64 + 2})), 64 + 2);
	KCHECK_EQ(Heap_Validate(), 0);
}
