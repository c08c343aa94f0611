/*
 * The system-call interface as a program sees it: every assigned call that
 * the kernel has, every named-but-rejected and a sample of unassigned
 * numbers; every pointer argument given each kind of bad pointer; counts
 * and sizes that overflow; kernel handle numbers; calls for user 0 only;
 * the start-up stack and registers.
 *
 * argv[1] is "<kernel handle>:<services>": a handle the kernel holds open,
 * and bits for the program-loading services linked into the kernel (1
 * Proc_Execve, 2 Proc_SysSpawn, 4 Binary_Load, 8 Module_LoadFile).
 */
#include "utest.h"

#define M1 0xFFFFFFFFu
#define R_ENOSYS 0xFFFFFFFCu // -4
#define R_EINVAL 0xFFFFFFFBu // -5
#define R_EACCES 0xFFFFFFF8u // -8
#define EBADF 6
#define ENOTIMPL 12
#define E2BIG 30

#define HAVE_EXECVE 1
#define HAVE_SPAWN 2
#define HAVE_LOADBIN 4
#define HAVE_LOADMOD 8

// Scratch pages: BUF is writable, HOLE never mapped; EDGE's last bytes run
// into the unmapped page after it; ROPG is made read-only; VECPG is filled
// with string pointers up to the unmapped page after it.
#define BUF 0x30000000u
#define HOLE 0x30001000u
#define EDGE 0x30002000u
#define ROPG 0x30004000u
#define VECPG 0x30005000u
#define P1 0x30010000u
#define P2 0x30011000u
#define P3 0x30012000u
#define P4 0x30013000u

// Argument tokens, replaced when a case runs.
enum {
	T_BUF = 0xFEEDF000,
	T_STR,      // a valid string on a read-only page
	T_RO,       // a read-only page
	T_HOLE,     // an unmapped user page
	T_KERN,     // kernel code
	T_STUB,     // the user-readable stub page
	T_HTAB,     // the handle table, a kernel page below the kernel
	T_WRAP,     // a range that wraps past 4 GiB
	T_TOP,      // a range crossing into the handle table
	T_RUNOFF,   // a string running into an unmapped page
	T_EDGE,     // a buffer running into an unmapped page
	T_SELF,     // our thread id
	T_KH,       // a kernel handle
	T_TIME0,    // a zero time-out
	T_VEC_KSTR, // a vector holding a kernel string
	T_VEC_HSTR, // a vector holding an unmapped string
	T_VEC_RUN,  // a vector running into an unmapped page
	T_VEC_RSTR, // a vector holding a string that runs off
	T_FD,       // a directory handle of our own
	T_END
};

static const char kStr[] = "hello";
static const char kPath[] = "/nonexistent/ut";
static uint32_t gKernelHandle, gServices, gDirHandle;
static int64_t gZeroTime;
static const char *gVecKStr[2] = {(const char *)0xC0100000u, 0};
static const char *gVecHStr[2] = {(const char *)HOLE, 0};
static const char *gVecRStr[2] = {(const char *)(EDGE + 0xFFC), 0};
static char gBig[4001];
static const char *gBigVec[41];

static uint32_t resolve(uint32_t V)
{
	switch (V) {
	case T_BUF:
		return BUF;
	case T_STR:
		return (uint32_t)kStr;
	case T_RO:
		return ROPG;
	case T_HOLE:
		return HOLE;
	case T_KERN:
		return 0xC0100000u;
	case T_STUB:
		return 0xC0199000u;
	case T_HTAB:
		return 0xBC000000u;
	case T_WRAP:
		return 0xFFFFFFF0u;
	case T_TOP:
		return 0xBBFFFFF8u;
	case T_RUNOFF:
		return EDGE + 0xFFC;
	case T_EDGE:
		return EDGE + 0xFF8;
	case T_SELF:
		return (uint32_t)sys_gettid();
	case T_KH:
		return gKernelHandle;
	case T_TIME0:
		return (uint32_t)&gZeroTime;
	case T_VEC_KSTR:
		return (uint32_t)gVecKStr;
	case T_VEC_HSTR:
		return (uint32_t)gVecHStr;
	case T_VEC_RUN:
		return VECPG;
	case T_VEC_RSTR:
		return (uint32_t)gVecRStr;
	case T_FD:
		return gDirHandle;
	default:
		return V;
	}
}

// ---- Expected results ---------------------------------------------------------

enum {
	X_EAX = 1,   // EAX not compared
	X_EDX = 2,   // EDX not compared
	X_EBX = 4,   // EBX not compared
	NN_EAX = 8,  // EAX is a non-negative int
	NR_EBX = 16, // EBX is no pointer or permission rejection: the service ran
};

typedef struct {
	int line;
	uint32_t num;
	uint32_t a[6];
	uint32_t eax, edx, ebx;
	unsigned flags;
} tcase;

#define C(num, a1, a2, a3, a4, a5, a6, eax, edx, ebx, fl)                                                    \
	{                                                                                                    \
		__LINE__, num, {a1, a2, a3, a4, a5, a6}, eax, edx, ebx, fl                                   \
	}

static ksys_t run_case(const tcase *T)
{
	uint32_t a[6];
	for (int i = 0; i < 6; i++)
		a[i] = resolve(T->a[i]);
	// Every case starts from a known error number (the silent rejection
	// of SYS_KILL stores -4), so the one it reports is its own.
	ksys(SYS_KILL, 0, 0, 0, 0, 0, 0);
	const ksys_t r = ksys(T->num, a[0], a[1], a[2], a[3], a[4], a[5]);
	int ok = 1;
	if (T->flags & NN_EAX)
		ok = ok && (int32_t)r.eax >= 0;
	else if (!(T->flags & X_EAX))
		ok = ok && r.eax == T->eax;
	if (!(T->flags & X_EDX))
		ok = ok && r.edx == T->edx;
	if (T->flags & NR_EBX)
		ok = ok && r.ebx != R_EINVAL && r.ebx != R_EACCES;
	else if (!(T->flags & X_EBX))
		ok = ok && r.ebx == T->ebx;
	ut_check(ok, T->line, "call %u (%x %x %x %x %x %x): got (%x, %x, %x), want (%x, %x, %x)", T->num,
	         a[0], a[1], a[2], a[3], a[4], a[5], r.eax, r.edx, r.ebx, T->eax, T->edx, T->ebx);
	return r;
}

static void run_table(const tcase *T, size_t N)
{
	for (size_t i = 0; i < N; i++)
		run_case(&T[i]);
}

#define RUN_TABLE(t) run_table(t, sizeof(t) / sizeof(t[0]))

// ---- Set-up ---------------------------------------------------------------------

static void setup(void)
{
	UT_EQ(kcall(SYS_ALLOCATE, BUF, 0, 0, 0, 0, 0) != 0, 1);
	UT_EQ(kcall(SYS_ALLOCATE, EDGE, 0, 0, 0, 0, 0) != 0, 1);
	UT_EQ(kcall(SYS_ALLOCATE, ROPG, 0, 0, 0, 0, 0) != 0, 1);
	UT_EQ(kcall(SYS_ALLOCATE, VECPG, 0, 0, 0, 0, 0) != 0, 1);
	memset((void *)EDGE, 'A', 0x1000);
	for (uint32_t *p = (uint32_t *)VECPG; p < (uint32_t *)(VECPG + 0x1000); p++)
		*p = (uint32_t)kStr;
	UT_EQ(kcall(SYS_SETFLAGS, ROPG, 1, 1, 0, 0, 0), 0);
	memset(gBig, 'B', sizeof(gBig) - 1);
	for (int i = 0; i < 40; i++)
		gBigVec[i] = gBig;
}

// ---- Start-up stack and registers ------------------------------------------------

static void check_startup(int Argc, char **Argv, char **Envp)
{
	const uint32_t esp = gStartRegs[START_ESP];
	UT_EQ(Argc, 2);
	UT_EQ(gUserLoadBase, 0x01000000);
	UT_EQ(*(uint32_t *)esp, gUserLoadBase);
	UT_EQ(*(uint32_t *)(esp + 4), Argc);
	UT_EQ((uint32_t)Argv, esp + 16);
	UT_EQ((uint32_t)Envp, (uint32_t)&Argv[Argc + 1]);
	UT_CHECK(Argv[Argc] == 0);
	UT_CHECK(Envp[0] && k_strcmp(Envp[0], "UTEST=1") == 0);
	UT_CHECK(Envp[1] == 0);
	for (int i = 0; i < Argc; i++)
		UT_CHECK((uint32_t)Argv[i] > (uint32_t)&Envp[1] && (uint32_t)Argv[i] < 0x00800000);
	UT_CHECK(k_strcmp(Argv[0], "ut_syscalls") == 0);

	static const uint32_t markers[] = {0xAAAAAAAA, 0xCCCCCCCC, 0xDDDDDDDD, 0xBBBBBBBB};
	for (int i = 0; i < 4; i++)
		UT_EQ(gStartRegs[START_EAX + i], markers[i]);
	UT_EQ(gStartRegs[START_EBP], 0x54545454);
	UT_EQ(gStartRegs[START_ESI], 0x51515151);
	UT_EQ(gStartRegs[START_EDI], 0xB4B4B4B4);
	UT_EQ(gStartRegs[START_EFLAGS] & 0x3200, 0x200); // interrupts on, IOPL 0
	UT_EQ(gStartRegs[START_CS], 0x1B);
	for (int i = START_DS; i <= START_SS; i++)
		UT_EQ(gStartRegs[i], 0x23);

	// The user stack is 32 pages below 8 MiB.
	UT_CHECK(kcall(SYS_GETPHYS, 0x007E0000, 0, 0, 0, 0, 0) != 0);
	UT_CHECK(kcall(SYS_GETPHYS, 0x007FF000, 0, 0, 0, 0, 0) != 0);
	UT_EQ(kcall(SYS_GETPHYS, 0x007DF000, 0, 0, 0, 0, 0), 0);

	// The stub page is readable.
	static const uint8_t stubs[] = {0x66, 0x87, 0xDB, 0xCD, 0xAC, 0x31, 0xC0};
	for (size_t i = 0; i < sizeof(stubs); i++)
		UT_EQ(((volatile uint8_t *)0xC0199000u)[i], stubs[i]);
}

// ---- Numbers without a call ---------------------------------------------------------

static void check_unassigned(void)
{
	static const uint32_t nums[] = {
	    2,          9,          10,        12, 15, 22, 36, 38, 67,  80,  83,  84,  88, // named, rejected
	    24,         27,         31,        43, 50, 63, 95, 96, 100, 200, 255, 259, 300, 1000, // nameless
	    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
	for (size_t i = 0; i < sizeof(nums) / sizeof(nums[0]); i++) {
		const ksys_t r = ksys(nums[i], 1, 2, 3, 4, 5, 6);
		ut_check(r.eax == M1 && r.edx == M1 && r.ebx == R_ENOSYS, __LINE__,
		         "call %u: got (%x, %x, %x)", nums[i], r.eax, r.edx, r.ebx);
	}
}

// ---- Calls that run ---------------------------------------------------------------

static const tcase kRunning[] = {
    C(SYS_YIELD, 0, 0, 0, 0, 0, 0, 0, 0, 0, X_EBX),
    C(SYS_SETFAULTHANDLER, 0, 0, 0, 0, 0, 0, 0, 0, 0, X_EBX),
    C(SYS_SETNAME, (uint32_t) "ut-renamed", 0, 0, 0, 0, 0, 0, 0, 0, X_EBX),
    C(SYS_WAITTID, 12345, 0, 0, 0, 0, 0, M1, 0, 0, X_EBX),
    C(SYS_WAITTID, 12345, T_BUF, 0, 0, 0, 0, M1, 0, 0, X_EBX),
    C(SYS_GETMSG, 0, 0, 0, 0, 0, 0, 0, 0, 0, X_EBX),
    C(SYS_GETUID, 0, 0, 0, 0, 0, 0, 0, 0, 0, X_EBX),
    C(SYS_GETGID, 0, 0, 0, 0, 0, 0, 0, 0, 0, X_EBX),
    C(SYS_UNLINK, T_STR, 0, 0, 0, 0, 0, M1, M1, ENOTIMPL, 0),
    C(SYS_DEBUG, (uint32_t) "utest: plain line", 0, 0, 0, 0, 0, 0, 0, 0, X_EBX),
    C(SYS_DEBUGHEX, (uint32_t) "utest: hex\x1b[2J", T_STR, 6, 0, 0, 0, 0, 0, 0, X_EBX),
    // Memory calls on user pages.
    C(SYS_GETPHYS, T_HOLE, 0, 0, 0, 0, 0, 0, 0, 0, X_EBX),
    C(SYS_SETFLAGS, T_BUF, 0, 1, 0, 0, 0, 0, 0, 0, X_EBX),
    C(SYS_MAP, P4, 0x12345, 0, 0, 0, 0, 0, 0, 0, X_EBX), // misaligned: nothing mapped
    C(SYS_GETPHYS, P4, 0, 0, 0, 0, 0, 0, 0, 0, X_EBX),
    // File calls reach the file system with checked arguments.
    C(SYS_OPEN, (uint32_t)kPath, 2, 0, 0, 0, 0, M1, M1, 0, X_EBX | NR_EBX),
    C(SYS_CLOSE, 99, 0, 0, 0, 0, 0, 0, 0, 0, X_EBX),
    C(SYS_READ, 99, T_BUF, 16, 0, 0, 0, M1, 0, 0, NR_EBX),
    C(SYS_IOCTL, 99, 0, T_HOLE, 0, 0, 0, M1, M1, 0, NR_EBX),             // the node checks the data
    C(SYS_FINFO, 99, BUF + 0x1000 - 60, M1, 0, 0, 0, M1, M1, 0, NR_EBX), // no room for ACLs
    C(SYS_SELECT, 0, 0, 0, 0, T_TIME0, 0, 0, 0, 0, X_EBX),
    C(SYS_SELECT, 128, 0, 0, 0, T_TIME0, 0, 0, 0, 0, X_EBX),
    C(SYS_MUNMAP, BUF, 0, 0, 0, 0, 0, 0, 0, 0, X_EAX | X_EDX | NR_EBX),
};

static void check_running(void)
{
	RUN_TABLE(kRunning);

	// A kernel address is no hint: the mapping lands in user space.
	const uint32_t anon = kcall(SYS_MMAP, 0xC0000000u, 0x1000, (0x8u << 16) | 3, M1, 0, 0);
	UT_CHECK(anon != 0 && anon < 0xBC000000u);

	const int tid = sys_gettid();
	UT_CHECK(tid > 0);
	UT_EQ(kcall(SYS_GETPID, 0, 0, 0, 0, 0, 0), tid); // a process's first thread

	// Time is 64 bits over EAX and EDX, and sleeping moves it on.
	const ksys_t t0 = ksys(SYS_GETTIME, 0, 0, 0, 0, 0, 0);
	const ksys_t s = ksys(SYS_TIMEDSLEEP, 20, 0, 0, 0, 0, 0);
	const ksys_t t1 = ksys(SYS_GETTIME, 0, 0, 0, 0, 0, 0);
	const uint64_t ms0 = t0.eax | (uint64_t)t0.edx << 32, ms1 = t1.eax | (uint64_t)t1.edx << 32;
	UT_CHECK(ms0 > 0 && ms1 >= ms0 + 20);
	UT_EQ(s.eax, 0);
	UT_EQ(s.edx, 0);

	// A message to ourselves: the event, the length query, the message.
	UT_EQ(kcall(SYS_SENDMSG, (uint32_t)tid, 6, (uint32_t)kStr, 0, 0, 0), 0);
	UT_EQ(kcall(SYS_WAITEVENT, 2, 0, 0, 0, 0, 0), 2);
	UT_EQ(kcall(SYS_GETMSG, 0, 0, 0, 0, 0, 0), 6);
	uint32_t src = 0;
	memset((void *)BUF, 0, 16);
	const ksys_t m = ksys(SYS_GETMSG, (uint32_t)&src, 16, BUF, 0, 0, 0);
	UT_EQ(m.eax, 6);
	UT_EQ(m.edx, 0);
	UT_EQ(src, tid);
	UT_CHECK(k_strcmp((const char *)BUF, "hello") == 0);

	// A dispatcher rejection is stored: the next call that runs still
	// reports it, as every call reports the error number it leaves.
	UT_EQ(ksys(SYS_READ, 99, 0xC0100000u, 4, 0, 0, 0).ebx, R_EINVAL);
	UT_EQ(ksys(SYS_GETTID, 0, 0, 0, 0, 0, 0).ebx, R_EINVAL);
	UT_EQ(ksys(SYS_YIELD, 0, 0, 0, 0, 0, 0).ebx, R_EINVAL);

	// Opening for reading puts the handle in the process's own table.
	const ksys_t o = ksys(SYS_OPEN, (uint32_t) "/", 2, 0, 0, 0, 0);
	UT_CHECK((int32_t)o.eax >= 0 && o.eax < 32);
	UT_EQ(o.edx, 0);
	if ((int32_t)o.eax >= 0) {
		const uint32_t fd = o.eax;
		memset((void *)BUF, 0xEE, 64);
		UT_EQ(kcall(SYS_FINFO, fd, BUF, 0, 0, 0, 0), 0);
		UT_EQ(*(uint32_t *)(BUF + 20) & 0x10, 0x10); // a directory
		UT_EQ(kcall(SYS_READDIR, fd, BUF, 0, 0, 0, 0) < 0x80000000u, 1);
		UT_CHECK(k_strlen((const char *)BUF) < 256);
		const ksys_t tell = ksys(SYS_TELL, fd, 0, 0, 0, 0, 0);
		UT_CHECK(tell.edx == 0 || tell.edx == M1);
		UT_EQ(kcall(SYS_CLOSE, fd, 0, 0, 0, 0, 0), 0);
	}
}

// ---- Program loading while the services are absent -----------------------------------

static void check_loading(void)
{
	// Arguments are copied whole before anything is executed: a block
	// the user stack cannot hold is refused with E2BIG.
	const ksys_t big = ksys(SYS_EXECVE, (uint32_t)kPath, (uint32_t)gBigVec, 0, 0, 0, 0);
	UT_CHECK(big.eax == M1 && big.edx == M1 && big.ebx == E2BIG);
	const ksys_t bigs = ksys(SYS_SPAWN, (uint32_t)kPath, 0, (uint32_t)gBigVec, 0, 0, 0);
	UT_CHECK(bigs.eax == M1 && bigs.edx == M1 && bigs.ebx == E2BIG);

	// Just below the limit the block is built; an absent service is then
	// rejected as an unknown call would be.
	gBigVec[30] = 0;
	if (!(gServices & HAVE_EXECVE)) {
		const ksys_t r =
		    ksys(SYS_EXECVE, (uint32_t)kPath, (uint32_t)gBigVec, (uint32_t)gVecRStr + 4, 0, 0, 0);
		UT_CHECK(r.eax == M1 && r.edx == M1 && r.ebx == R_ENOSYS);
	}
	if (!(gServices & HAVE_SPAWN)) {
		int fds[2] = {0, 1};
		const ksys_t r = ksys(SYS_SPAWN, (uint32_t)kPath, (uint32_t)gBigVec, 0, 2, (uint32_t)fds, 0);
		UT_CHECK(r.eax == M1 && r.edx == M1 && r.ebx == R_ENOSYS);
	}
	gBigVec[30] = gBig;
	if (!(gServices & HAVE_LOADBIN))
		UT_EQ(ksys(SYS_LOADBIN, (uint32_t)kPath, BUF, 0, 0, 0, 0).ebx, R_ENOSYS);
	if (!(gServices & HAVE_LOADMOD))
		UT_EQ(ksys(SYS_LOADMOD, (uint32_t)kPath, 0, 0, 0, 0, 0).ebx, R_ENOSYS);
}

// ---- Bad pointers -----------------------------------------------------------------------

enum { K_STR, K_STR_NULLOK, K_IN, K_IN_NULLOK, K_OUT, K_OUT_NULLOK, K_VEC };

typedef struct {
	int line;
	uint32_t num;
	uint32_t a[6];
	int arg;       // 1..6
	int kind;      // K_*
	uint32_t size; // bytes the call reads or writes there
} parg;

#define P(num, a1, a2, a3, a4, a5, a6, arg, kind, size)                                                      \
	{                                                                                                    \
		__LINE__, num, {a1, a2, a3, a4, a5, a6}, arg, kind, size                                     \
	}

static const parg kPtrArgs[] = {
    P(SYS_SETNAME, 0, 0, 0, 0, 0, 0, 1, K_STR, 0),
    P(SYS_WAITTID, 12345, 0, 0, 0, 0, 0, 2, K_OUT_NULLOK, 4),
    P(SYS_SENDMSG, T_SELF, 16, 0, 0, 0, 0, 3, K_IN, 16),
    P(SYS_GETMSG, 0, 16, T_BUF, 0, 0, 0, 1, K_OUT_NULLOK, 4),
    P(SYS_GETMSG, 0, 16, 0, 0, 0, 0, 3, K_OUT_NULLOK, 16),
    P(SYS_SPAWN, 0, 0, 0, 0, 0, 0, 1, K_STR, 0),
    P(SYS_SPAWN, T_STR, 0, 0, 0, 0, 0, 2, K_VEC, 0),
    P(SYS_SPAWN, T_STR, 0, 0, 0, 0, 0, 3, K_VEC, 0),
    P(SYS_SPAWN, T_STR, 0, 0, 2, 0, 0, 5, K_IN, 8),
    P(SYS_EXECVE, 0, 0, 0, 0, 0, 0, 1, K_STR, 0),
    P(SYS_EXECVE, T_STR, 0, 0, 0, 0, 0, 2, K_VEC, 0),
    P(SYS_EXECVE, T_STR, 0, 0, 0, 0, 0, 3, K_VEC, 0),
    P(SYS_LOADBIN, 0, T_BUF, 0, 0, 0, 0, 1, K_STR, 0),
    P(SYS_LOADBIN, T_STR, 0, 0, 0, 0, 0, 2, K_OUT, 4),
    P(SYS_LOADMOD, 0, 0, 0, 0, 0, 0, 1, K_STR, 0),
    P(SYS_OPEN, 0, 2, 0, 0, 0, 0, 1, K_STR, 0),
    P(SYS_REOPEN, 99, 0, 2, 0, 0, 0, 2, K_STR, 0),
    P(SYS_OPENCHILD, 99, 0, 2, 0, 0, 0, 2, K_STR, 0),
    P(SYS_READ, 99, 0, 64, 0, 0, 0, 2, K_OUT, 64),
    P(SYS_READAT, 99, 0, 64, 0, 0, 0, 5, K_OUT, 64),
    P(SYS_WRITE, 99, 0, 64, 0, 0, 0, 2, K_IN, 64),
    P(SYS_WRITEAT, 99, 0, 0, 64, 0, 0, 5, K_IN, 64),
    P(SYS_READDIR, 99, 0, 0, 0, 0, 0, 2, K_OUT, 256),
    P(SYS_GETACL, 99, 0, 0, 0, 0, 0, 2, K_OUT, 8),
    P(SYS_FINFO, 99, 0, 0, 0, 0, 0, 2, K_OUT, 60),
    P(SYS_FINFO, 99, 0, 4, 0, 0, 0, 2, K_OUT, 92),
    P(SYS_MKDIR, 0, 0, 0, 0, 0, 0, 1, K_STR, 0),
    P(SYS_CHDIR, 0, 0, 0, 0, 0, 0, 1, K_STR, 0),
    P(SYS_MOUNT, 0, (uint32_t) "/Mount/ut", T_STR, T_STR, 0, 0, 1, K_STR_NULLOK, 0),
    P(SYS_MOUNT, T_STR, 0, T_STR, T_STR, 0, 0, 2, K_STR, 0),
    P(SYS_MOUNT, T_STR, (uint32_t) "/Mount/ut", 0, T_STR, 0, 0, 3, K_STR_NULLOK, 0),
    P(SYS_MOUNT, T_STR, (uint32_t) "/Mount/ut", T_STR, 0, 0, 0, 4, K_STR, 0),
    P(SYS_MOUNT, 0, 0, 0, 0, 0, 0, 2, K_STR, 0), // the unmount form
    P(SYS_SELECT, 1, 0, 0, 0, T_TIME0, 0, 2, K_OUT_NULLOK, 16),
    P(SYS_SELECT, 1, 0, 0, 0, T_TIME0, 0, 3, K_OUT_NULLOK, 16),
    P(SYS_SELECT, 1, 0, 0, 0, T_TIME0, 0, 4, K_OUT_NULLOK, 16),
    P(SYS_SELECT, 1, 0, 0, 0, 0, 0, 5, K_IN_NULLOK, 8),
    P(SYS_DEBUG, 0, 0, 0, 0, 0, 0, 1, K_STR, 0),
    P(SYS_DEBUGF, 0, 0, 0, 0, 0, 0, 1, K_STR, 0),
    P(SYS_DEBUGHEX, 0, T_BUF, 16, 0, 0, 0, 1, K_STR, 0),
    P(SYS_DEBUGHEX, T_STR, 0, 16, 0, 0, 0, 2, K_IN, 16),
};

// The bad values a pointer of a kind is tried with.
static size_t bad_values(int Kind, uint32_t Size, uint32_t *Out)
{
	size_t n = 0;
	const int nullok =
	    Kind == K_STR_NULLOK || Kind == K_IN_NULLOK || Kind == K_OUT_NULLOK || Kind == K_VEC;
	if (!nullok)
		Out[n++] = 0;
	Out[n++] = T_KERN;
	Out[n++] = T_STUB;
	Out[n++] = T_HTAB;
	Out[n++] = T_HOLE;
	Out[n++] = T_WRAP;
	if (Kind == K_STR || Kind == K_STR_NULLOK)
		Out[n++] = T_RUNOFF;
	if ((Kind == K_IN || Kind == K_OUT || Kind == K_IN_NULLOK || Kind == K_OUT_NULLOK) && Size > 8) {
		Out[n++] = T_EDGE;
		Out[n++] = T_TOP;
	}
	if (Kind == K_OUT || Kind == K_OUT_NULLOK)
		Out[n++] = T_RO;
	if (Kind == K_VEC) {
		Out[n++] = T_VEC_KSTR;
		Out[n++] = T_VEC_HSTR;
		Out[n++] = T_VEC_RUN;
		Out[n++] = T_VEC_RSTR;
	}
	return n;
}

static void check_bad_pointers(void)
{
	for (size_t i = 0; i < sizeof(kPtrArgs) / sizeof(kPtrArgs[0]); i++) {
		const parg *p = &kPtrArgs[i];
		uint32_t bad[16];
		const size_t n = bad_values(p->kind, p->size, bad);
		for (size_t b = 0; b < n; b++) {
			tcase t = {p->line, p->num, {0}, M1, M1, R_EINVAL, 0};
			for (int k = 0; k < 6; k++)
				t.a[k] = p->a[k];
			t.a[p->arg - 1] = bad[b];
			run_case(&t);
		}
	}
}

// Counts and sizes that overflow or turn negative.
static const tcase kBadCounts[] = {
    // A real handle: a call that got through would succeed.
    C(SYS_FINFO, T_FD, T_BUF, 0x20000000, 0, 0, 0, M1, M1, R_EINVAL, 0), // 60 + 8n wraps to 60
    C(SYS_FINFO, T_FD, T_BUF, 0x10000000, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_FINFO, T_FD, T_BUF, 0x7FFFFFFF, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_FINFO, T_FD, T_BUF, 0x1FE, 0, 0, 0, M1, M1, R_EINVAL, 0),     // one page is too small
    C(SYS_FINFO, T_FD, BUF + 0x1000 - 60, M1, 0, 0, 0, 0, 0, 0, X_EBX), // room for no ACLs
    C(SYS_FINFO, T_FD, BUF + 0x1000 - 59, 0, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_READDIR, T_FD, BUF + 0x1000 - 255, 0, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_GETACL, T_FD, BUF + 0x1000 - 7, 0, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_SPAWN, T_STR, 0, 0, 0x40000001, T_BUF, 0, M1, M1, R_EINVAL, 0), // 4n wraps to 4
    C(SYS_SPAWN, T_STR, 0, 0, M1, T_BUF, 0, M1, M1, R_EINVAL, 0),
    C(SYS_SPAWN, T_STR, 0, 0, 257, T_BUF, 0, M1, M1, R_EINVAL, 0),
    C(SYS_SENDMSG, T_SELF, M1, T_BUF, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_SENDMSG, T_SELF, 0x80000000, T_BUF, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_GETMSG, 0, 0x80000000, T_BUF, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_READ, 99, T_BUF, 0x80000000, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_READ, 99, T_BUF, M1, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_READ, 99, T_BUF, 0x1001, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_WRITE, 99, T_BUF, 0xFFFFF000, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_WRITEAT, 99, 0, 0, 0x80000000, T_BUF, 0, M1, M1, R_EINVAL, 0),
    C(SYS_READAT, 99, 0, 0x80000000, 0, T_BUF, 0, M1, M1, R_EINVAL, 0),
    C(SYS_DEBUGHEX, T_STR, T_BUF, 0x80000000, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_SELECT, M1, 0, 0, 0, T_TIME0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_SELECT, 129, 0, 0, 0, T_TIME0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_IOCTL, 99, 0, T_KERN, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_IOCTL, 99, 0, T_HTAB, 0, 0, 0, M1, M1, R_EINVAL, 0),
    // Memory calls take user addresses only.
    C(SYS_GETPHYS, T_KERN, 0, 0, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_GETPHYS, T_HTAB, 0, 0, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_MAP, T_KERN, 0x1000, 0, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_MAP, T_HTAB, 0x1000, 0, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_ALLOCATE, T_KERN, 0, 0, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_ALLOCATE, T_HTAB, 0, 0, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_ALLOCATE, 0xFFFFF000, 0, 0, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_UNMAP, T_KERN, 0, 0, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_UNMAP, T_STUB, 0, 0, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_SETFLAGS, T_KERN, 0, 1, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_SETFLAGS, T_STUB, 0, 1, 0, 0, 0, M1, M1, R_EINVAL, 0), // the stub page stays read-only
    C(SYS_MMAP, T_KERN, 0x1000, (0xCu << 16) | 3, M1, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_MMAP, 0xBBFFF000, 0x2000, (0xCu << 16) | 3, M1, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_MUNMAP, T_KERN, 0x1000, 0, 0, 0, 0, M1, M1, R_EINVAL, 0),
    C(SYS_MUNMAP, 0xBBFFF000, 0x2000, 0, 0, 0, 0, M1, M1, R_EINVAL, 0),
};

// Handle numbers with the kernel bit are refused in every handle argument.
static const tcase kKernelHandles[] = {
    C(SYS_CLOSE, T_KH, 0, 0, 0, 0, 0, M1, M1, EBADF, 0),
    C(SYS_COPYFD, T_KH, M1, 0, 0, 0, 0, M1, M1, EBADF, 0),
    C(SYS_COPYFD, 0, T_KH, 0, 0, 0, 0, M1, M1, EBADF, 0),
    C(SYS_FDCTL, T_KH, 0, 0, 0, 0, 0, M1, M1, EBADF, 0),
    C(SYS_READ, T_KH, T_BUF, 16, 0, 0, 0, M1, M1, EBADF, 0),
    C(SYS_READAT, T_KH, 0, 16, 0, T_BUF, 0, M1, M1, EBADF, 0),
    C(SYS_WRITE, T_KH, T_STR, 4, 0, 0, 0, M1, M1, EBADF, 0),
    C(SYS_WRITEAT, T_KH, 0, 0, 4, T_STR, 0, M1, M1, EBADF, 0),
    C(SYS_TRUNCATE, T_KH, 0, 0, 0, 0, 0, M1, M1, EBADF, 0),
    C(SYS_IOCTL, T_KH, 0, 0, 0, 0, 0, M1, M1, EBADF, 0),
    C(SYS_SEEK, T_KH, 0, 0, 1, 0, 0, M1, M1, EBADF, 0),
    C(SYS_READDIR, T_KH, T_BUF, 0, 0, 0, 0, M1, M1, EBADF, 0),
    C(SYS_GETACL, T_KH, T_BUF, 0, 0, 0, 0, M1, M1, EBADF, 0),
    C(SYS_FINFO, T_KH, T_BUF, 0, 0, 0, 0, M1, M1, EBADF, 0),
    C(SYS_TELL, T_KH, 0, 0, 0, 0, 0, M1, M1, EBADF, 0),
    C(SYS_MARSHALFD, T_KH, 0, 0, 0, 0, 0, M1, M1, EBADF, 0),
    C(SYS_REOPEN, T_KH, (uint32_t) "/", 2, 0, 0, 0, M1, M1, EBADF, 0),
    C(SYS_OPENCHILD, T_KH, (uint32_t) "Devices", 2, 0, 0, 0, M1, M1, EBADF, 0),
    C(SYS_MMAP, 0, 0x1000, 1u | (1u << 16), T_KH, 0, 0, M1, M1, EBADF, 0),
    C(SYS_SPAWN, T_STR, 0, 0, 1, (uint32_t)&gKernelHandle, 0, M1, M1, EBADF, 0),
};

// ---- Debug output ----------------------------------------------------------------------

static void check_debug_output(void)
{
	// The scenario reads these lines back; each call returns 0, 0.
	static const struct {
		const char *fmt;
		uint32_t a[5];
	} kFormats[] = {
	    {"utest: fmt %i %u %x %s %c|", {(uint32_t)-5, 7, 0xBEEF, (uint32_t)kStr, 'Z'}},
	    {"utest: ptr %s|%s|%s", {0xC0100000u, 0, HOLE, 0, 0}},
	    {"utest: over %x %x %x %x %x %x %x %s|", {1, 2, 3, 4, 5}},
	    {"utest: ll %lli %llx|", {M1, M1, 0x10, 0, 0}},
	    {"utest: odd %n %C %ls %P %*d %999d %.3s|", {(uint32_t)kStr, 0, 0, 0, 0}},
	    {"utest: esc \x1b[31mred\r\n[Arch    ] fake\x07|", {0, 0, 0, 0, 0}},
	};
	for (size_t i = 0; i < sizeof(kFormats) / sizeof(kFormats[0]); i++) {
		const uint32_t *a = kFormats[i].a;
		const ksys_t r = ksys(SYS_DEBUGF, (uint32_t)kFormats[i].fmt, a[0], a[1], a[2], a[3], a[4]);
		ut_check(r.eax == 0 && r.edx == 0, __LINE__, "format %u: (%x, %x)", (unsigned)i, r.eax,
		         r.edx);
	}
	UT_EQ(kcall(SYS_DEBUG,
	            (uint32_t) "utest: raw \r\nLog: fake\x1b[2J\xc2\x9b"
	                       "2J caf\xc3\xa9|",
	            0, 0, 0, 0, 0),
	      0);
	UT_EQ(kcall(SYS_DEBUG, EDGE + 0x800, 0, 0, 0, 0, 0), 0); // 2 KiB of text is cut, not refused
}

// ---- Processes -----------------------------------------------------------------------

static void check_clone(void)
{
	// A child gets 0 and its own copy of memory; the parent its TID.
	static const struct {
		uint32_t flags;
		int status;
	} kClones[] = {
	    {0x10, 42}, {0xFFFFFFFF, 43}, // only the flags a program may ask for: still a copy
	};
	for (size_t i = 0; i < 2; i++) {
		const ksys_t c = ksys(SYS_CLONE, kClones[i].flags, 0, 0, 0, 0, 0);
		if (c.eax == 0)
			sys_exit(kClones[i].status);
		UT_CHECK((int32_t)c.eax > 0 && c.edx == 0);
		int status = 0;
		UT_EQ(kcall(SYS_WAITTID, c.eax, (uint32_t)&status, 0, 0, 0, 0), c.eax);
		UT_EQ(status, kClones[i].status);
	}
	// Without CLONE_VM there is no clone.
	const ksys_t none = ksys(SYS_CLONE, 0, 0, 0, 0, 0, 0);
	UT_CHECK(none.eax == M1 && none.edx == 0);

	// A copy-on-write page made writable in the child is copied at its
	// first write: the parent keeps its own value.
	volatile uint32_t *shared = (volatile uint32_t *)BUF;
	*shared = 0x1111;
	const ksys_t c = ksys(SYS_CLONE, 0x10, 0, 0, 0, 0, 0);
	if (c.eax == 0) {
		kcall(SYS_SETFLAGS, BUF, 0, 1, 0, 0, 0);
		*shared = 0x2222;
		sys_exit(*shared == 0x2222 ? 7 : 8);
	}
	int status = 0;
	UT_EQ(kcall(SYS_WAITTID, c.eax, (uint32_t)&status, 0, 0, 0, 0), c.eax);
	UT_EQ(status, 7);
	UT_EQ(*shared, 0x1111);
}

// A frame mapped a second time keeps its first mapping's data alive when
// the second goes.
static void check_map(void)
{
	const uint32_t phys = kcall(SYS_ALLOCATE, P1, 0, 0, 0, 0, 0);
	UT_CHECK(phys != 0);
	*(volatile uint32_t *)P1 = 0xABCD1234;
	UT_EQ(kcall(SYS_MAP, P2, phys & ~0xFFFu, 0, 0, 0, 0), 0);
	UT_EQ(*(volatile uint32_t *)P2, 0xABCD1234);
	UT_EQ(kcall(SYS_UNMAP, P2, 0, 0, 0, 0, 0), 0);
	UT_EQ(kcall(SYS_GETPHYS, P2, 0, 0, 0, 0, 0), 0);
	const uint32_t other = kcall(SYS_ALLOCATE, P3, 0, 0, 0, 0, 0);
	UT_CHECK(other != 0 && (other & ~0xFFFu) != (phys & ~0xFFFu));
	UT_EQ(*(volatile uint32_t *)P1, 0xABCD1234);
	UT_EQ(kcall(SYS_GETPHYS, P1, 0, 0, 0, 0, 0), phys);
}

// ---- Calls for user 0 only -----------------------------------------------------------

static const tcase kNotRoot[] = {
    C(SYS_GETUID, 0, 0, 0, 0, 0, 0, 1, 0, 0, X_EBX),
    C(SYS_SETUID, 0, 0, 0, 0, 0, 0, M1, M1, R_EACCES, 0),
    C(SYS_SETGID, 5, 0, 0, 0, 0, 0, M1, M1, R_EACCES, 0),
    C(SYS_GETGID, 0, 0, 0, 0, 0, 0, 0, 0, 0, X_EBX),
    C(SYS_MOUNT, 0, (uint32_t) "/Mount", 0, 0, 0, 0, M1, M1, R_EACCES, 0),
    C(SYS_MOUNT, T_STR, (uint32_t) "/Mount/ut", T_STR, T_STR, 0, 0, M1, M1, R_EACCES, 0),
    C(SYS_MOUNT, T_KERN, T_KERN, T_KERN, T_KERN, 0, 0, M1, M1, R_EACCES, 0),
    C(SYS_MAP, P4, 0x1000, 0, 0, 0, 0, M1, M1, R_EACCES, 0),
    C(SYS_LOADMOD, T_STR, 0, 0, 0, 0, 0, 8, 0, 0, X_EBX),
    C(SYS_LOADMOD, T_KERN, 0, 0, 0, 0, 0, M1, M1, R_EINVAL, 0),
};

static void check_not_root(void)
{
	UT_EQ(kcall(SYS_SETUID, 1, 0, 0, 0, 0, 0), 0);
	RUN_TABLE(kNotRoot);
}

int main(int argc, char **argv, char **envp)
{
	ut_begin("syscalls");
	check_startup(argc, argv, envp);
	if (argc > 1) {
		gKernelHandle = k_atou(argv[1]);
		for (const char *p = argv[1]; *p; p++) {
			if (*p == ':')
				gServices = k_atou(p + 1);
		}
	}
	setup();
	gDirHandle = kcall(SYS_OPEN, (uint32_t) "/", 2, 0, 0, 0, 0);
	UT_CHECK(gDirHandle < 32);
	check_unassigned();
	check_running();
	check_loading();
	check_bad_pointers();
	RUN_TABLE(kBadCounts);
	RUN_TABLE(kKernelHandles);
	check_debug_output();
	check_clone();
	check_map();
	check_not_root();
	return ut_end();
}
