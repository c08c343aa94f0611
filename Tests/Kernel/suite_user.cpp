/*
 * Suites for user mode and the system-call interface. The test programs
 * (Usermode/Tests) are embedded in the test image; each run clones a new
 * process without user memory, maps the program's segments with the small
 * loader here, and enters it through Proc_StartUser. Programs report on the
 * log through the debug call and through their exit status, reaped here.
 *
 * A child runs kernel code on a copy of this stack until it enters user
 * mode, so nothing it does before that reaches this suite's counters: it
 * reports through its exit status only.
 */
#include "ktest_workers.h"
#include <signals.h>
#include <mm_virt.h>
#include <desctab.h>
#include <usermode.h>
#include <archtime.h>
#include <heap.h>
#include <vfs.h>
#include <modules.h>

#define PROGRAM_SYMBOLS(n) extern "C" const Uint8 gUserProg_##n[], gUserProg_##n##_End[];
PROGRAM_SYMBOLS(ut_start)
PROGRAM_SYMBOLS(ut_syscalls)
PROGRAM_SYMBOLS(ut_faults)
PROGRAM_SYMBOLS(ut_signal)
PROGRAM_SYMBOLS(ut_fuzz)
PROGRAM_SYMBOLS(ut_devfuzz)
PROGRAM_SYMBOLS(ut_bench)

extern "C" {
__attribute__((weak)) int VFS_Open(const char *Path, Uint Flags);
__attribute__((weak)) void VFS_Close(int FD);
__attribute__((weak)) tVFS_Handle *VFS_GetHandle(int FD);
__attribute__((weak)) int Proc_Execve(const char *File, const char **ArgV, const char **EnvP, int DataSize);
__attribute__((weak)) tTID Proc_SysSpawn(const char *Binary, const char **ArgV, const char **EnvP, int nFD,
                                         int *FDs);
__attribute__((weak)) tVAddr Binary_Load(const char *Path, Uint *EntryPoint);
__attribute__((weak)) int Module_LoadFile(const char *Path, const char *ArgString);
}

namespace {

struct Program {
	const char *Name;
	const Uint8 *Begin;
	const Uint8 *End;
	size_t Size() const { return (size_t)(End - Begin); }
};
#define PROGRAM(n)                                                                                           \
	Program                                                                                              \
	{                                                                                                    \
#n, gUserProg_##n, gUserProg_##n##_End                                                       \
	}

// Child exit statuses of the loader here (Threads_Exit keeps 8 bits).
constexpr int kLoadFailed = 0xE1;
constexpr int kStartFailed = 0xE2;
constexpr int kNoClone = 0x7EADBEE0;
constexpr int kNeverEnded = 0x7EADBEEF;

// ---- A minimal ELF loader ------------------------------------------------------------

struct Elf32Ehdr {
	Uint8 Ident[16];
	Uint16 Type, Machine;
	Uint32 Version, Entry, PhOff, ShOff, Flags;
	Uint16 EhSize, PhEntSize, PhNum, ShEntSize, ShNum, ShStrNdx;
};
struct Elf32Phdr {
	Uint32 Type, Offset, VAddr, PAddr, FileSz, MemSz, Flags, Align;
};
struct Elf32Shdr {
	Uint32 Name, Type, Flags, Addr, Offset, Size, Link, Info, AddrAlign, EntSize;
};
struct Elf32Sym {
	Uint32 Name, Value, Size;
	Uint8 Info, Other;
	Uint16 ShNdx;
};
constexpr Uint32 kPT_LOAD = 1, kPF_W = 2, kSHT_SYMTAB = 2;
constexpr Uint32 kProgramMin = 0x00200000;

class Image
{
  public:
	explicit Image(const Program &P) : m_P(P)
	{
		const Elf32Ehdr *h = Header();
		m_Valid = h &&
		          memcmp(h->Ident,
		                 "\x7F"
		                 "ELF",
		                 4) == 0 &&
		          h->Ident[4] == 1 && h->Type == 2 && h->Machine == 3 &&
		          h->PhEntSize == sizeof(Elf32Phdr) &&
		          Within(h->PhOff, 0, h->PhNum, sizeof(Elf32Phdr));
		if (!m_Valid)
			return;
		m_Base = 0xFFFFFFFF;
		for (int i = 0; i < h->PhNum; i++) {
			const Elf32Phdr &ph = Phdrs()[i];
			if (ph.Type != kPT_LOAD)
				continue;
			if (ph.FileSz > ph.MemSz || !Within(ph.Offset, ph.FileSz, 1, 1) ||
			    ph.VAddr < kProgramMin || !MM_IsUserRange(ph.VAddr, ph.MemSz)) {
				m_Valid = false;
				return;
			}
			if (ph.VAddr < m_Base)
				m_Base = ph.VAddr;
		}
		m_Valid = m_Base != 0xFFFFFFFF;
	}

	bool Valid() const { return m_Valid; }
	Uint Entry() const { return Header()->Entry; }
	Uint Base() const { return m_Base & ~(Uint)(PAGE_SIZE - 1); }

	// Maps every loadable segment into the current address space: fresh
	// zeroed pages, the file bytes, read-only where not writable.
	bool Map() const
	{
		const Elf32Ehdr *h = Header();
		for (int pass = 0; pass < 2; pass++) {
			for (int i = 0; i < h->PhNum; i++) {
				const Elf32Phdr &ph = Phdrs()[i];
				if (ph.Type != kPT_LOAD || ph.MemSz == 0)
					continue;
				const tVAddr first = ph.VAddr & ~(tVAddr)(PAGE_SIZE - 1);
				for (tVAddr page = first; page < ph.VAddr + ph.MemSz; page += PAGE_SIZE) {
					if (pass == 1) {
						if (!(ph.Flags & kPF_W))
							MM_SetFlags((void *)page, MM_PAGE_READONLY,
							            MM_PAGE_READONLY);
						continue;
					}
					if (MM_GetPhysAddr((void *)page))
						continue;
					if (!MM_Allocate((void *)page))
						return false;
					memset((void *)page, 0, PAGE_SIZE);
				}
				if (pass == 0)
					memcpy((void *)ph.VAddr, m_P.Begin + ph.Offset, ph.FileSz);
			}
		}
		return true;
	}

	// The value of a symbol of the image's symbol table, 0 if absent.
	Uint Symbol(const char *Name) const
	{
		const Elf32Ehdr *h = Header();
		if (h->ShEntSize != sizeof(Elf32Shdr) || !Within(h->ShOff, 0, h->ShNum, sizeof(Elf32Shdr)))
			return 0;
		const Elf32Shdr *sh = (const Elf32Shdr *)(m_P.Begin + h->ShOff);
		for (int i = 0; i < h->ShNum; i++) {
			if (sh[i].Type != kSHT_SYMTAB || sh[i].Link >= h->ShNum)
				continue;
			const Elf32Shdr &strs = sh[sh[i].Link];
			if (!Within(sh[i].Offset, sh[i].Size, 1, 1) || !Within(strs.Offset, strs.Size, 1, 1))
				continue;
			const Elf32Sym *syms = (const Elf32Sym *)(m_P.Begin + sh[i].Offset);
			const char *names = (const char *)(m_P.Begin + strs.Offset);
			for (Uint s = 0; s < sh[i].Size / sizeof(Elf32Sym); s++) {
				if (syms[s].Name < strs.Size &&
				    strncmp(names + syms[s].Name, Name, strs.Size - syms[s].Name) == 0)
					return syms[s].Value;
			}
		}
		return 0;
	}

  private:
	const Elf32Ehdr *Header() const
	{
		return m_P.Size() >= sizeof(Elf32Ehdr) ? (const Elf32Ehdr *)m_P.Begin : nullptr;
	}
	const Elf32Phdr *Phdrs() const { return (const Elf32Phdr *)(m_P.Begin + Header()->PhOff); }
	// Count records of Size bytes (or Bytes bytes) at Offset lie in the file.
	bool Within(Uint64 Offset, Uint64 Bytes, Uint64 Count, Uint64 Size) const
	{
		const Uint64 len = Bytes ? Bytes : Count * Size;
		return Offset + len <= m_P.Size();
	}

	const Program &m_P;
	bool m_Valid = false;
	Uint m_Base = 0;
};

// ---- Starting programs -----------------------------------------------------------------

// The argument block a program start takes: the argument vector, the
// environment vector, then the strings, in one heap block.
char *MakeArgBlock(const char *const *ArgV, const char *const *EnvP, int *Size)
{
	int nargs = 0, nenvs = 0;
	size_t strings = 0;
	for (; ArgV && ArgV[nargs]; nargs++)
		strings += strlen(ArgV[nargs]) + 1;
	for (; EnvP && EnvP[nenvs]; nenvs++)
		strings += strlen(EnvP[nenvs]) + 1;
	const size_t vecs = 4 * (size_t)(nargs + nenvs + 2);
	const size_t size = vecs + ((strings + 3) & ~(size_t)3);
	char *block = (char *)malloc(size);
	if (!block)
		return nullptr;
	const char **vec = (const char **)block;
	char *str = block + vecs;
	for (int i = 0; i < nargs + nenvs; i++) {
		const char *s = i < nargs ? ArgV[i] : EnvP[i - nargs];
		vec[i + (i < nargs ? 0 : 1)] = str;
		strcpy(str, s);
		str += strlen(s) + 1;
	}
	vec[nargs] = nullptr;
	vec[nargs + nenvs + 1] = nullptr;
	*Size = (int)size;
	return block;
}

struct Launch {
	Program Prog;
	const char *const *ArgV = nullptr; // NULL: no argument block
	const char *const *EnvP = nullptr;
	int ArgC = -1;  // -1: the count of ArgV
	int Signal = 0; // a handler set before the start
	const char *Handler = nullptr;
};

[[noreturn]] void ChildMain(const Launch &L)
{
	Image img(L.Prog);
	if (!img.Valid() || !img.Map())
		Threads_Exit(0, kLoadFailed);
	if (L.Handler)
		Threads_SetSignalHandler(L.Signal, (void *)img.Symbol(L.Handler));
	int argc = L.ArgC;
	if (argc < 0) {
		argc = 0;
		while (L.ArgV && L.ArgV[argc])
			argc++;
	}
	int size = 0;
	char *block = L.ArgV ? MakeArgBlock(L.ArgV, L.EnvP, &size) : nullptr;
	Threads_SetName(L.Prog.Name);
	Proc_StartUser(img.Entry(), img.Base(), argc, (const char **)block, size);
	Threads_Exit(0, kStartFailed);
}

tTID Start(const Launch &L)
{
	const tPID child = Proc_Clone(CLONE_VM | CLONE_NO_USER_COPY);
	if (child == 0)
		ChildMain(L);
	return child;
}

// Yields until Cond holds or Ms milliseconds have passed (a child may
// sleep, and yields alone then pass in no time).
template <typename Pred> bool WaitFor(Pred Cond, tTime Ms)
{
	const tTime deadline = now() + Ms;
	while (!Cond()) {
		if (now() > deadline)
			return false;
		Threads_Yield();
	}
	return true;
}

constexpr tTime kRunLimitMs = 60000;

int Finish(tTID Child)
{
	if (Child == (tTID)-1)
		return kNoClone;
	tThread *t = Threads_GetThread(Child);
	if (!t || !WaitFor([&] { return t->Status == THREAD_STAT_ZOMBIE; }, kRunLimitMs))
		return kNeverEnded;
	int status = 0;
	return Threads_WaitTID((int)Child, &status) == Child ? status : kNeverEnded;
}

int Run(const Launch &L)
{
	return Finish(Start(L));
}

// Waits until the child blocks in an event wait, then sends it Signal.
bool SignalWhenWaiting(tTID Child, int Signal)
{
	tThread *t = Threads_GetThread(Child);
	if (!t || !WaitFor([&] { return t->Status == THREAD_STAT_EVENTSLEEP; }, kRunLimitMs))
		return false;
	Threads_PostSignalTo(t, Signal);
	return true;
}

// A kernel array a hostile user stack pointer aims at.
constexpr int kCanaryWords = 64;
volatile Uint32 gCanary[kCanaryWords];
void FillCanary()
{
	for (int i = 0; i < kCanaryWords; i++)
		gCanary[i] = 0xC0DE0000u + (Uint32)i;
}
bool CanaryIntact()
{
	for (int i = 0; i < kCanaryWords; i++) {
		if (gCanary[i] != 0xC0DE0000u + (Uint32)i)
			return false;
	}
	return true;
}
Uint32 CanaryESP()
{
	return (Uint32)&gCanary[kCanaryWords / 2];
}

const char *Hex(char *Buf, size_t Size, Uint Value)
{
	snprintf(Buf, Size, "0x%x", Value);
	return Buf;
}

} // namespace

// ---- The stub page and the start of a program --------------------------------------------

KTEST_SUITE(user_stubs)
{
	// The routines at their fixed offsets, byte for byte, and nothing
	// else on the page.
	static const Uint8 kStubs[42] = {
	    0x66, 0x87, 0xDB, 0xCD, 0xAC,                                           // User_Syscall
	    0x31, 0xC0, 0x0F, 0xB6, 0x1C, 0x24, 0xB7, 0x02, 0xCD, 0xAC, 0xEB, 0xFE, // User_Signal_Kill
	    0x0F, 0xA9, 0x0F, 0xA1, 0x07, 0x1F, 0x61, 0x83, 0xC4, 0x08, 0xCF,       // User_RestoreState
	    0x50, 0xE8, 0x00, 0x00, 0x00, 0x00,                                     // User_Syscall_RetAndExit
	    0x31, 0xC0, 0x8B, 0x5C, 0x24, 0x04, 0xCD, 0xAC,                         // User_Syscall_Exit
	};
	const Uint8 *page = (const Uint8 *)0xC0199000u;
	for (int i = 0; i < 42; i++) {
		if (i >= 30 && i < 34)
			continue; // the call's displacement
		KCHECK_EQ(page[i], kStubs[i]);
	}
	KCHECK_EQ(*(const Sint32 *)(page + 30), 0); // call the next instruction
	bool restZero = true;
	for (int i = 42; i < PAGE_SIZE; i++)
		restZero = restZero && page[i] == 0;
	KCHECK(restZero);
	KCHECK_EQ((tVAddr)&User_Syscall, 0xC0199000u);
	KCHECK_EQ((tVAddr)&User_Signal_Kill, 0xC0199005u);
	KCHECK_EQ((tVAddr)&User_RestoreState, 0xC0199011u);
	KCHECK_EQ((tVAddr)&User_Syscall_RetAndExit, 0xC019901Cu);
	KCHECK_EQ((tVAddr)&User_Syscall_Exit, 0xC0199022u);
	KCHECK_EQ((tVAddr)_UsertextEnd - (tVAddr)_UsertextBase, PAGE_SIZE);

	// Readable for programs, never writable.
	Proc_int_PrepareUserMode();
	KCHECK_EQ(MM_GetFlags(page) & (MM_PAGE_READONLY | MM_PAGE_KERNEL), MM_PAGE_READONLY);
	Uint32 cr0;
	__asm__ __volatile__("mov %%cr0, %0" : "=r"(cr0));
	KCHECK(cr0 & 0x20); // x87 errors as exception 16

	// How large an argument block a program may start with.
	static const struct {
		int size;
		int ok;
	} kBlocks[] = {{0, 1},  {4, 1},          {PROC_MAX_ARG_BLOCK, 1},  {PROC_MAX_ARG_BLOCK + 1, 0},
	               {-1, 0}, {0x7FFFFFFF, 0}, {(int)USER_STACK_SIZE, 0}};
	for (const auto &b : kBlocks) {
		errno = 0;
		KCHECK_EQ(Proc_CheckArgBlock(b.size), b.ok ? 0 : -1);
		KCHECK_EQ(errno, b.ok ? 0 : E2BIG);
	}
	KCHECK(PROC_MAX_ARG_BLOCK + PROC_START_FRAME_SIZE + PAGE_SIZE <= USER_STACK_SIZE);

	// Which frames the return path takes a pending signal for: returns to
	// protected-mode user code only, never to the kernel or to a
	// virtual-8086 task (whose real-mode CS may have any low bits). The
	// signal used is ignored by default, so taking it enters nothing.
	tThread *us = Proc_GetCurThread();
	KCHECK(Threads_GetSignalHandler(SIGWINCH) == nullptr);
	static const struct {
		Uint32 cs, eflags;
		bool takes;
	} kFrames[] = {
	    {KERNEL_CS, 0x202, false}, {0x1003, 0x20202, false}, {0xF00B, 0x20202, false},
	    {USER_CS, 0x20202, false}, {USER_CS, 0x202, true},
	};
	for (const auto &f : kFrames) {
		tRegs frame{};
		frame.cs = f.cs;
		frame.eflags = f.eflags;
		us->PendingSignal = SIGWINCH;
		if (Threads_GetSignalHandler(SIGWINCH) == nullptr)
			Proc_int_DeliverSignal(&frame);
		KCHECK_EQ(us->PendingSignal, f.takes ? 0 : SIGWINCH);
	}
	us->PendingSignal = 0;
	Threads_ClearEvent(THREAD_EVENT_SIGNAL);
}

namespace {

// The refusals of Proc_StartUser, in a child: each bit of the exit status
// is one check that held.
[[noreturn]] void StartRefusals(void *)
{
	int ok = 0;
	// Too large: refused before the stack is made.
	char *big = (char *)malloc(16);
	errno = 0;
	Proc_StartUser(0x01000000, 0x01000000, 0, (const char **)big, PROC_MAX_ARG_BLOCK + 4);
	ok |= (errno == E2BIG && !MM_GetPhysAddr((void *)0x007FF000)) ? 0x01 : 0;
	// A vector without its NULL, and one pointing outside the block.
	Uint32 *bad = (Uint32 *)malloc(16);
	bad[0] = bad[1] = bad[2] = bad[3] = (Uint32)bad + 8;
	errno = 0;
	Proc_StartUser(0x01000000, 0x01000000, 1, (const char **)bad, 16);
	ok |= (errno == EINVAL && !MM_GetPhysAddr((void *)0x007FF000)) ? 0x02 : 0;
	Uint32 *outside = (Uint32 *)malloc(16);
	outside[0] = 0x1234;
	outside[1] = outside[2] = outside[3] = 0;
	errno = 0;
	Proc_StartUser(0x01000000, 0x01000000, 1, (const char **)outside, 16);
	ok |= errno == EINVAL ? 0x04 : 0;
	// The stack once, then no more in the same address space.
	ok |= Proc_MakeUserStack() == USER_STACK_TOP ? 0x08 : 0;
	ok |=
	    MM_GetPhysAddr((void *)USER_STACK_BASE) && !MM_GetPhysAddr((void *)(USER_STACK_BASE - PAGE_SIZE))
	        ? 0x10
	        : 0;
	ok |= Proc_MakeUserStack() == 0 ? 0x20 : 0;
	errno = 0;
	Proc_StartUser(0x01000000, 0x01000000, 0, nullptr, 0);
	ok |= errno == ENOMEM ? 0x40 : 0;
	Threads_Exit(0, ok);
}

} // namespace

KTEST_SUITE(user_start)
{
	const tPID child = Proc_Clone(CLONE_VM | CLONE_NO_USER_COPY);
	if (child == 0)
		StartRefusals(nullptr);
	KCHECK_EQ(Finish(child), 0x7F);

	// No argument block: the count as given, both vectors NULL.
	static const int kCounts[] = {7, 0, 100};
	for (int argc : kCounts) {
		Launch l{PROGRAM(ut_start)};
		l.ArgC = argc;
		KCHECK_EQ(Run(l), argc);
	}
	// An empty block (no arguments at all) is still a block.
	{
		static const char *const none[] = {nullptr};
		Launch l{PROGRAM(ut_start)};
		l.ArgV = none;
		KCHECK_EQ(Run(l), 200);
	}
}

// ---- The system-call table ---------------------------------------------------------------------

KTEST_SUITE(user_syscalls)
{
	// A handle the kernel holds; the program must not reach it.
	int kh = VFS_KERNEL_FLAG;
	if (VFS_Open) {
		kh = VFS_Open("/", VFS_OPEN_READ);
		KCHECK(kh != -1 && (kh & VFS_KERNEL_FLAG));
		KCHECK(VFS_GetHandle && VFS_GetHandle(kh) != nullptr);
	}
	const Uint services = (Proc_Execve ? 1 : 0) | (Proc_SysSpawn ? 2 : 0) | (Binary_Load ? 4 : 0) |
	                      (Module_LoadFile ? 8 : 0);
	char arg[32];
	snprintf(arg, sizeof(arg), "0x%x:0x%x", (Uint)kh, services);
	const char *const argv[] = {"ut_syscalls", arg, nullptr};
	const char *const envp[] = {"UTEST=1", nullptr};
	Launch l{PROGRAM(ut_syscalls)};
	l.ArgV = argv;
	l.EnvP = envp;
	KCHECK_EQ(Run(l), 0);
	if (VFS_Close && kh != -1 && kh != VFS_KERNEL_FLAG)
		VFS_Close(kh);
	KCHECK_EQ(Heap_Validate(), 0);
}

// ---- Exceptions in user mode -------------------------------------------------------------------

KTEST_SUITE(user_faults)
{
	FillCanary();
	char canary[16], stub[16], text[16];
	Hex(canary, sizeof(canary), CanaryESP());
	Hex(stub, sizeof(stub), 0xC0199100u);
	Hex(text, sizeof(text), Image(PROGRAM(ut_faults)).Entry() + 0x100);
	// Fault kinds: 0 misc, 1 page, 2 access, 3 divide, 4 opcode, 5 x87.
	// A handler returns 100 + kind; without one the thread is killed (-1);
	// a handler that cannot be entered ends the thread with exit(-1).
	static const struct {
		const char *name;
		const char *mode;
		const char *value;
		int status;
	} kFaults[] = {
	    {"div0", "h", "0", 103},        {"div0", "-", "0", -1},         {"ud2", "h", "0", 104},
	    {"ud2", "-", "0", -1},          {"cli", "h", "0", 102},         {"cli", "-", "0", -1},
	    {"hlt", "h", "0", 102},         {"int3", "h", "0", 102},        {"int80", "h", "0", 102},
	    {"into", "h", "0", 102},        {"bound", "h", "0", 100},       {"bound", "-", "0", -1},
	    {"rdkern", "h", "0", 101},      {"rdkern", "-", "0", -1},       {"rdnull", "h", "0", 101},
	    {"wrstub", "h", "0", 101},      {"wrstub", "-", "0", -1},       {"wrro", "h", "0", 101},
	    {"x87", "h", "0", 105},         {"x87", "-", "0", -1},          {"popf", "-", "0", 0},
	    {"ud2", "f", "0", -1}, // the handler faults: killed
	    {"badstack", "h", "0x10", 255}, {"badstack", "h", canary, 255}, {"badstack", "h", stub, 255},
	    {"badstack", "h", text, 255},
	};
	for (const auto &f : kFaults) {
		const char *const argv[] = {"ut_faults", f.name, f.mode, f.value, nullptr};
		Launch l{PROGRAM(ut_faults)};
		l.ArgV = argv;
		const int got = Run(l);
		if (got != f.status)
			LogF("ktest: fault case %s %s %s: status %i, want %i\r\n", f.name, f.mode, f.value,
			     got, f.status);
		KCHECK_EQ(got, f.status);
	}
	KCHECK(CanaryIntact());

	// No port is open to user code: every width and form faults, on
	// ports of devices the kernel drives and on ones nothing uses.
	static const char *const kPorts[] = {"0x20",  "0x60",  "0x70",  "0x80",  "0xE9",  "0xF4",
	                                     "0x1F0", "0x3F8", "0xCF8", "0xCFC", "0xFFFF"};
	static const char *const kForms[] = {"inb", "outb", "inw", "outw", "inl", "outl", "insb", "outsb"};
	for (const char *port : kPorts) {
		for (const char *form : kForms) {
			const char *const argv[] = {"ut_faults", form, "h", port, nullptr};
			Launch l{PROGRAM(ut_faults)};
			l.ArgV = argv;
			const int got = Run(l);
			if (got != 102)
				LogF("ktest: port case %s %s: status %i\r\n", form, port, got);
			KCHECK_EQ(got, 102);
		}
	}
	const char *const argv[] = {"ut_faults", "outb", "-", "0xF4", nullptr};
	Launch l{PROGRAM(ut_faults)};
	l.ArgV = argv;
	KCHECK_EQ(Run(l), -1);
}

// ---- Descriptor tables from user mode ------------------------------------------------------------

KTEST_SUITE(user_desctab)
{
	// As user 1000: every selector of the LDT (whose register is null),
	// of the kernel's segments and of the task-state segments, through
	// every way a program may load one, and the system instructions and
	// flags that would change the tables or the privilege. Each must end
	// in the thread's fault handler: 101 a page fault, 102 #GP, 100 any
	// other fault (a task return raises #TS).
	static const struct {
		const char *name;
		const char *value;
		int status;
	} kCases[] = {
	    {"lds", "0x4", 102},    {"lds", "0x7", 102},   {"lds", "0xF", 102},   {"lds", "0x8", 102},
	    {"lds", "0x10", 102},   {"lds", "0x13", 102},  {"lds", "0x2B", 102},  {"lds", "0xAB", 102},
	    {"lds", "0xB3", 102},   {"lfs", "0xF", 102},   {"lfs", "0xB", 102},   {"lss", "0xF", 102},
	    {"lss", "0x1B", 102},   {"lss", "0x13", 102},  {"lss", "0", 102},     {"lcall", "0xF", 102},
	    {"lcall", "0x7", 102},  {"lcall", "0x8", 102}, {"lcall", "0xB", 102}, {"lcall", "0x13", 102},
	    {"lcall", "0x2B", 102}, {"lcall", "0x0", 102}, {"ljmp", "0xF", 102},  {"ljmp", "0x2B", 102},
	    {"ljmp", "0x8", 102},   {"ldtgate", "0", 102}, {"sti", "0", 102},     {"cli", "0", 102},
	    {"lldt", "0", 102},     {"ltr", "0x28", 102},  {"wrgdt", "0", 101},   {"ntiret", "0", 100},
	    {"popf", "0", 0},       {"outb", "0x80", 102}, {"inb", "0x3F8", 102},
	};
	for (const auto &c : kCases) {
		const char *const argv[] = {"ut_faults", c.name, "hu", c.value, nullptr};
		Launch l{PROGRAM(ut_faults)};
		l.ArgV = argv;
		const int got = Run(l);
		if (got != c.status)
			LogF("ktest: desctab case %s %s: status %i, want %i\r\n", c.name, c.value, got,
			     c.status);
		KCHECK_EQ(got, c.status);
	}
	// Every interrupt gate but the system call's is closed to user code.
	for (int v = 0; v < 256; v++) {
		if (v == SYSCALL_VECTOR)
			continue;
		char vec[8];
		snprintf(vec, sizeof(vec), "%i", v);
		const char *const argv[] = {"ut_faults", "intn", "hu", vec, nullptr};
		Launch l{PROGRAM(ut_faults)};
		l.ArgV = argv;
		const int got = Run(l);
		if (got != 102)
			LogF("ktest: desctab int %i: status %i\r\n", v, got);
		KCHECK_EQ(got, 102);
	}
		// The LDT register stays null and the I/O bitmap lies past the TSS limit.
	Uint16 ldtr = 0xFFFF;
	__asm__ __volatile__("sldt %0" : "=r"(ldtr));
	KCHECK_EQ(ldtr, 0);
	KCHECK(gTSS0.IOPB >= sizeof(tTSS));
	KCHECK_EQ(Heap_Validate(), 0);
}

// ---- Signals -------------------------------------------------------------------------------------

KTEST_SUITE(user_signals)
{
	FillCanary();
	char canary[16], stub[16], text[16];
	Hex(canary, sizeof(canary), CanaryESP());
	Hex(stub, sizeof(stub), 0xC0199100u);
	Hex(text, sizeof(text), Image(PROGRAM(ut_signal)).Entry() + 0x100);
	static const struct {
		const char *mode;
		const char *value;
		int signal;
		const char *handler;
		int status;
	} kSignals[] = {
	    {"roundtrip", nullptr, SIGUSR1, "sig_handler", 0}, // every register and flag comes back
	    {"wait", nullptr, SIGUSR1, "sig_count", 1},
	    {"wait", nullptr, SIGTERM, nullptr, SIGTERM}, // the default kill reports the signal
	    {"wait", nullptr, SIGINT, nullptr, SIGINT},
	    {"wait", nullptr, SIGKILL, "sig_count", SIGKILL}, // its handler is fixed
	    {"wait", nullptr, SIGWINCH, nullptr, 0},          // ignored by default
	    {"wait", nullptr, SIGUSR2, nullptr, 0},
	    // No room for the frame: a kill still kills, a handler is skipped.
	    {"badstack", "0x10", SIGTERM, nullptr, SIGTERM},
	    {"badstack", canary, SIGTERM, nullptr, SIGTERM},
	    {"badstack", canary, SIGUSR1, "sig_count", 0},
	    {"badstack", stub, SIGUSR1, "sig_count", 0},
	    {"badstack", text, SIGUSR1, "sig_count", 0},
	    {"badstack", "0xFFFFFFF0", SIGHUP, nullptr, SIGHUP},
	};
	for (const auto &s : kSignals) {
		const char *const argv[] = {"ut_signal", s.mode, s.value, nullptr};
		Launch l{PROGRAM(ut_signal)};
		l.ArgV = argv;
		l.Signal = s.signal;
		l.Handler = s.handler;
		const tTID child = Start(l);
		KCHECK(child != (tTID)-1 && SignalWhenWaiting(child, s.signal));
		const int got = Finish(child);
		if (got != s.status)
			LogF("ktest: signal case %s %s %i: status %i, want %i\r\n", s.mode,
			     s.value ? s.value : "-", s.signal, got, s.status);
		KCHECK_EQ(got, s.status);
	}
	KCHECK(CanaryIntact());
}

// ---- A fuzzer, then a kernel that still works ------------------------------------------------

KTEST_SUITE(user_fuzz)
{
	static const char *const kSeeds[] = {"1", "2", "3", "0xC0FFEE", "0x5EED5EED"};
	for (const char *seed : kSeeds) {
		const char *const argv[] = {"ut_fuzz", seed, "4000", nullptr};
		Launch l{PROGRAM(ut_fuzz)};
		l.ArgV = argv;
		const int got = Run(l);
		LogF("ktest: fuzz seed %s ended with %i\r\n", seed, got);
		// It may die of what it did to itself, but it must end.
		KCHECK(got != kNeverEnded && got != kNoClone && got != kLoadFailed && got != kStartFailed);
		KCHECK_EQ(Heap_Validate(), 0);
		Launch after{PROGRAM(ut_start)};
		after.ArgC = 5;
		KCHECK_EQ(Run(after), 5);
	}
	KCHECK_EQ(Threads_GetUID(), 0); // the children's user changes stayed theirs
}

// ---- Every device file under hostile calls, as a user and as root ----------------------------

namespace {

// Loads whatever drivers the machine has (each adds its device files),
// draws the terminals on Output when it is given, then runs the fuzzer as
// a user and as root. It moves the display: these suites run only when named.
void RunDevFuzz(KTest &t, const char *Output)
{
	static const char *const kModules[] = {"PCI",   "BochsGA",  "LVM",         "i386ATA",  "PTY",  "Serial",
	                                       "VTerm", "Keyboard", "PS2Keyboard", "PS2Mouse", "Mouse"};
	for (const char *m : kModules)
		(void)Module_EnsureLoaded(m);
	if (Output) {
		const int vt = VFS_Open("/Devices/VTerm", VFS_OPEN_READ);
		KCHECK(vt >= 0);
		KCHECK_EQ(VFS_IOCtl(vt, 5, (void *)Output), 1); // the output switch
		char now[64] = {};
		KCHECK_EQ(VFS_IOCtl(vt, 4, now), (int)strlen(Output));
		LogF("ktest: devfuzz terminals on %s\r\n", now);
		VFS_Close(vt);
	}
	static const char *const kRuns[][2] = {{"1", "1000"}, {"2", "0"}, {"0xD0D0", "1000"}, {"0xBEEF", "0"}};
	for (const auto &run : kRuns) {
		const char *const argv[] = {"ut_devfuzz", run[0], "150", run[1], nullptr};
		Launch l{PROGRAM(ut_devfuzz)};
		l.ArgV = argv;
		const int got = Run(l);
		LogF("ktest: devfuzz seed %s uid %s ended with %i\r\n", run[0], run[1], got);
		KCHECK_EQ(got, 0);
		KCHECK_EQ(Heap_Validate(), 0);
		Launch after{PROGRAM(ut_start)};
		after.ArgC = 5;
		KCHECK_EQ(Run(after), 5);
	}
	KCHECK_EQ(Threads_GetUID(), 0);
}

} // namespace

KTEST_REGISTER(user_devfuzz, true)
{
	RunDevFuzz(t, nullptr);
}

KTEST_REGISTER(user_devfuzz_bochs, true)
{
	RunDevFuzz(t, "/Devices/BochsGA");
}

// ---- The null system call's round trip ------------------------------------------------------

KTEST_REGISTER(bench_user, true)
{
	const Uint64 perTick = giTime_TSCPerTick;
	if (!perTick) {
		LogF("ktest: bench_user: needs a calibrated clock\r\n");
		KCHECK(false);
		return;
	}
	const char *const argv[] = {"ut_bench", "20000", nullptr};
	Launch l{PROGRAM(ut_bench)};
	l.ArgV = argv;
	KCHECK_EQ(Run(l), 0);
	Uint32 msg[3] = {};
	tTID src = 0;
	KCHECK_EQ(Proc_GetMessage(&src, sizeof(msg), msg), (int)sizeof(msg));
	if (msg[0] == 0) {
		KCHECK(false);
		return;
	}
	const Uint64 cycles = msg[1] | ((Uint64)msg[2] << 32);
	// perTick cycles are 500 ms.
	const Uint64 ns = cycles * 500000000ull / perTick / msg[0];
	LogF("bench: syscall_null_roundtrip_ns %llu\r\n", ns);
	KCHECK(ns > 0);
}
