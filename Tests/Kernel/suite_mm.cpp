/*
 * Suites for the frame allocator and the virtual memory manager.
 *
 * Suites that switch address spaces by hand run on a stack inside the
 * kernel image, which every space shares, with a KTest of their own there
 * (the runner's lives on the caller's stack, which another space may not
 * map); their results are handed back afterwards. CR3 is switched only with
 * interrupts off.
 */
#include "ktest.h"
#include <desctab.h>
#include <mm_physcore.h>
#include <mm_virt_int.h>
#include <pci_cfg.h>
#include <threads_int.h>

using namespace MMVirt;

extern PhysFrames gPhysFrames;

extern "C" {
extern Uint32 gaInitPageDir[1024];
extern Uint32 gaPageBitmap[];
extern tPAddr giMM_ZeroPage;
__attribute__((weak)) Uint64 Time_ReadTSC(void);
__attribute__((weak)) tTID Proc_NewKThread(void (*Fcn)(void *), void *Data);
__attribute__((weak)) void Threads_Yield(void);
__attribute__((weak)) extern volatile Uint64 giTime_TSCPerTick; // cycles per 500 ms
void MMTest_RunOnStack(void (*Fn)(void *), void *Arg, void *StackTop);
}

__asm__(".text\n"
	".globl MMTest_RunOnStack\n"
	"MMTest_RunOnStack:\n"
	"	push %ebp\n"
	"	mov %esp, %ebp\n"
	"	mov 16(%ebp), %esp\n"
	"	push 12(%ebp)\n"
	"	call *8(%ebp)\n"
	"	mov %ebp, %esp\n"
	"	pop %ebp\n"
	"	ret\n");

namespace {

alignas(16) Uint8 gSharedStack[32 * 1024];

struct SharedRun {
	void (*Body)(KTest &);
	KTest Inner;
};
SharedRun gSharedRun;

void RunShared(void *Arg)
{
	SharedRun *run = (SharedRun *)Arg;
	run->Body(run->Inner);
}

// Runs Body on the shared stack and adds its results to t (its failures
// were printed where they happened).
void OnSharedStack(KTest &t, void (*Body)(KTest &))
{
	gSharedRun.Body = Body;
	gSharedRun.Inner = KTest();
	MMTest_RunOnStack(RunShared, &gSharedRun, gSharedStack + sizeof(gSharedStack));
	for (int i = 0; i < gSharedRun.Inner.Passed(); i++)
		t.Check(true, "", __FILE__, __LINE__);
	for (int i = 0; i < gSharedRun.Inner.Failed(); i++)
		t.Check(false, "failure reported above", __FILE__, __LINE__);
}

// The space CR3 for a scope, interrupts off.
class [[nodiscard]] InSpace {
  public:
	explicit InSpace(Uint32 CR3) : m_Old(ReadCR3()) { WriteCR3(CR3); }
	~InSpace() { WriteCR3(m_Old); }

  private:
	IrqOff m_Irq;
	Uint32 m_Old;
};

// Interrupts on with every line masked: nothing can arrive.
struct MaskedInterrupts {
	Uint8 master, slave;
	Uint32 flags;
	MaskedInterrupts() : master(inb(0x21)), slave(inb(0xA1)), flags(ReadEFlags())
	{
		outb(0x21, 0xFF);
		outb(0xA1, 0xFF);
		__asm__ __volatile__("sti" ::: "memory");
	}
	~MaskedInterrupts()
	{
		__asm__ __volatile__("cli" ::: "memory");
		outb(0x21, master);
		outb(0xA1, slave);
		if (flags & EFLAGS_IF)
			__asm__ __volatile__("sti" ::: "memory");
	}
};

inline tPAddr Frame(tVAddr Addr) { return MM_GetPhysAddr((const void *)Addr) & kFrameMask; }
inline bool IFOn() { return ReadEFlags() & EFLAGS_IF; }

void Fill(tVAddr Page, Uint8 Tag)
{
	for (Uint i = 0; i < kPage; i++)
		((volatile Uint8 *)Page)[i] = (Uint8)(Tag + i * 7);
}

bool Holds(tVAddr Page, Uint8 Tag, Uint Len = kPage)
{
	for (Uint i = 0; i < Len; i++) {
		if (((volatile Uint8 *)Page)[i] != (Uint8)(Tag + i * 7))
			return false;
	}
	return true;
}

bool AllZero(tVAddr Page)
{
	for (Uint i = 0; i < kPage; i += 4) {
		if (*(volatile Uint32 *)(Page + i))
			return false;
	}
	return true;
}

// Frames in use for anything but count and node pages, which stay once made.
Uint64 InUse()
{
	Uint64 windowPages = 0;
	for (Uint g = 0; g < 1024; g++) {
		windowPages += IsMapped(MM_REFCOUNT_BASE + g * kPage);
		windowPages += IsMapped(MM_PAGENODE_BASE + g * kPage);
	}
	return gPhysFrames.PhysAlloc - windowPages;
}

// The zero page keeps its frame for ever once made: make it before counting.
void EnsureZeroPage()
{
	constexpr tVAddr scratch = 0xD8001000;
	MM_AllocateZero((void *)scratch);
	MM_Deallocate((void *)scratch);
}

Uint64 FreeFrames()
{
	Uint64 n = 0;
	for (Uint64 f = 0; f < gPhysFrames.PageCount; f++)
		n += !gPhysFrames.IsAllocated(f);
	return n;
}

constexpr tVAddr kUserA = 0x00800000;
constexpr tVAddr kUserZero = 0x00900000;

} // namespace

// ---- Frame allocator ---------------------------------------------------------------------

// What the allocator holds, for the harness to hold against qemu's map.
KTEST_SUITE(mmstats)
{
	const Uint64 freeFrames = FreeFrames();
	LogF("ktest: mm frames free=%lli alloc=%lli count=%lli total=%lli\r\n", freeFrames, gPhysFrames.PhysAlloc,
	     gPhysFrames.PageCount, gPhysFrames.TotalMemorySize);
	MM_DumpStatistics();
	KCHECK(gPhysFrames.PageCount > 0);
	KCHECK(gPhysFrames.LastPossibleFree < gPhysFrames.PageCount);
	// Frames past the end of RAM are never free.
	KCHECK(gPhysFrames.PageCount == (1u << 20) || gPhysFrames.IsAllocated(gPhysFrames.PageCount));
}

KTEST_SUITE(mmphys)
{
	const Uint64 allocBefore = gPhysFrames.PhysAlloc, inUse = InUse();

	// Single frames come from the highest class that has any; never below
	// 64 KiB.
	tPAddr frames[64];
	for (tPAddr &f : frames) {
		f = MM_AllocPhys();
		KCHECK(f >= 0x10000);
		if (gPhysFrames.PageCount > 0x1000)
			KCHECK(f >= 0x1000000);
		KCHECK_EQ(MM_GetRefCount(f), 1);
	}
	KCHECK_EQ(gPhysFrames.PhysAlloc, allocBefore + 64);

	// Ref twice, deref three times: freed once; a fourth deref only warns.
	const tPAddr f = frames[0];
	MM_RefPhys(f);
	MM_RefPhys(f);
	KCHECK_EQ(MM_GetRefCount(f), 3);
	const Uint64 withCounts = gPhysFrames.PhysAlloc;
	MM_DerefPhys(f);
	MM_DerefPhys(f);
	KCHECK_EQ(MM_GetRefCount(f), 1);
	MM_DerefPhys(f);
	KCHECK_EQ(MM_GetRefCount(f), 0);
	KCHECK_EQ(gPhysFrames.PhysAlloc, withCounts - 1);
	LogF("ktest: mmphys: fourth deref of %P\r\n", f);
	MM_DerefPhys(f);
	KCHECK_EQ(gPhysFrames.PhysAlloc, withCounts - 1);
	for (int i = 1; i < 64; i++)
		MM_DerefPhys(frames[i]);

	// Contiguous runs from the top of the allowed range.
	const tPAddr run = MM_AllocPhysRange(4, 24);
	KCHECK(run >= 0x10000);
	KCHECK(run + 4 * kPage - 1 <= 0xFFFFFF);
	for (int i = 0; i < 4; i++)
		KCHECK_EQ(MM_GetRefCount(run + i * kPage), 1);
	for (int i = 0; i < 4; i++)
		MM_DerefPhys(run + i * kPage);
	KCHECK_EQ(MM_AllocPhysRange(1, -1), 0);
	KCHECK_EQ(MM_AllocPhysRange(1, 16), 0); // only frames below 64 KiB fit

	if (gPhysFrames.PageCount < (1u << 20))
		KCHECK_EQ(MM_GetRefCount((tPAddr)(gPhysFrames.PageCount << 12)), (Uint64)-1);

	// Page nodes: not for a free frame; cleared when the frame is freed.
	static int node;
	void *got = &node;
	const tPAddr g = MM_AllocPhys();
	KCHECK_EQ(MM_SetPageNode(g, &node), 0);
	KCHECK_EQ(MM_GetPageNode(g, &got), 0);
	KCHECK(got == &node);
	MM_DerefPhys(g);
	KCHECK_EQ(MM_SetPageNode(g, &node), 1);
	KCHECK_EQ(MM_GetPageNode(g, &got), 1);
	MM_RefPhys(g);
	KCHECK_EQ(MM_GetPageNode(g, &got), 0);
	KCHECK(got == nullptr);
	MM_DerefPhys(g);

	// Count and node pages stay; everything else went back.
	KCHECK_EQ(InUse(), inUse);
}

// ---- Layout and mappings -------------------------------------------------------------------

KTEST_SUITE(mmlayout)
{
	// Kernel tables shared from the start, except the private kernel
	// stacks (but thread zero's first table) and the window.
	const Uint32 *dir = gaInitPageDir;
	KCHECK_EQ(dir[kSelfSlot] & ~0x60u, MM_BOOT_CR3 | kPresent | kWrite); // accessed and dirty aside
	KCHECK_EQ(dir[kWindowSlot], 0);
	KCHECK(dir[kFirstStackSlot] & kPresent);
	bool stacksEmpty = true, sharedPresent = true;
	for (Uint i = kFirstStackSlot + 1; i <= kLastStackSlot; i++)
		stacksEmpty = stacksEmpty && dir[i] == 0;
	for (Uint i = kFirstKernelSlot; i < 1024; i++) {
		if ((i < kFirstStackSlot || i > kLastStackSlot) && i != kWindowSlot)
			sharedPresent = sharedPresent && (dir[i] & kPresent);
	}
	KCHECK(stacksEmpty);
	KCHECK(sharedPresent);
	// The recursive view shows the directory itself.
	KCHECK_EQ(MM_GetPhysAddr((void *)MM_DIR_VIEW), MM_BOOT_CR3);
	KCHECK_EQ(MM_GetPhysAddr((void *)0xC00B8004), 0xB8004);
	KCHECK_EQ(MM_GetFlags((void *)0xC0100000), MM_PAGE_KERNEL);
}

static void MappingsBody(KTest &t)
{
	EnsureZeroPage();
	const Uint64 inUse = InUse();
	const tPAddr space = MM_Clone(0);
	KCHECK(space != 0);
	{
		InSpace in(space);
		// A fresh space: no user mappings, its own recursive slot, the shared tables.
		const Uint32 *dir = Directory();
		KCHECK_EQ(dir[kSelfSlot] & kFrameMask, space);
		KCHECK_EQ(dir[kWindowSlot], 0);
		int user = 0, stacks = 0, sharedSame = 1;
		for (Uint i = 0; i < kFirstKernelSlot; i++)
			user += dir[i] != 0;
		for (Uint i = kFirstStackSlot; i <= kLastStackSlot; i++)
			stacks += dir[i] != 0;
		for (Uint i = kFirstKernelSlot; i < kFirstStackSlot; i++)
			sharedSame &= dir[i] == gaInitPageDir[i];
		KCHECK_EQ(user, 0);
		KCHECK_EQ(stacks, 0);
		KCHECK(sharedSame);

		// User bit below the handle table, none from it on.
		KCHECK(MM_Allocate((void *)0xBBFFF000) != 0);
		KCHECK(MM_Allocate((void *)MM_USER_MAX) != 0);
		KCHECK_EQ(MM_GetFlags((void *)0xBBFFF000), 0);
		KCHECK_EQ(MM_GetFlags((void *)MM_USER_MAX), MM_PAGE_KERNEL);
		KCHECK(PDE(0xBBFFF000) & kUser);
		// Allocating over a mapping gives the frame already there.
		const tPAddr p = Frame(0xBBFFF000);
		KCHECK_EQ(MM_Allocate((void *)0xBBFFF123), p + 0x123);
		KCHECK_EQ(MM_Map((void *)0x00400800, 0x1000), 0);

		// Flags.
		MM_SetFlags((void *)0xBBFFF000, MM_PAGE_READONLY, MM_PAGE_READONLY);
		KCHECK_EQ(MM_GetFlags((void *)0xBBFFF000), MM_PAGE_READONLY);
		MM_SetFlags((void *)0xBBFFF000, MM_PAGE_COW, MM_PAGE_COW);
		KCHECK_EQ(MM_GetFlags((void *)0xBBFFF000), MM_PAGE_READONLY | MM_PAGE_COW);
		MM_SetFlags((void *)0xBBFFF000, 0, MM_PAGE_COW | MM_PAGE_READONLY);
		KCHECK_EQ(MM_GetFlags((void *)0xBBFFF000), 0);
		MM_SetFlags((void *)0xBBFFF000, MM_PAGE_KERNEL, MM_PAGE_KERNEL);
		KCHECK_EQ(MM_GetFlags((void *)0xBBFFF000), MM_PAGE_KERNEL);
		MM_SetFlags((void *)0xBBFFF000, 0, MM_PAGE_KERNEL);

		// Buffer checks: one user page at 0x1000, 0x2000 unmapped, a
		// read-only page and a copy-on-write one after it.
		MM_Allocate((void *)0x1000);
		MM_Allocate((void *)0x3000);
		MM_SetFlags((void *)0x3000, MM_PAGE_READONLY, MM_PAGE_READONLY);
		MM_AllocateZero((void *)0x4000);
		struct {
			tVAddr addr;
			size_t size;
			int valid, writable;
		} const cases[] = {
			{0x1FF0, 0x20, 0, 0},         // runs into the unmapped page
			{0x1FF0, 0x10, 1, 1},         // ends at the page end
			{0x1000, 0x1000, 1, 1},
			{0x1000, 0, 1, 1},
			{0x2000, 0, 0, 0},
			{0x3000, 0x2000, 1, 0},       // read-only, then copy-on-write
			{0x3FF0, 0x20, 1, 0},
			{0x3000, 0x10, 1, 0},
			{0x4000, 0x1000, 1, 1},
			{0xFFFFF000, 0x2000, 0, 0},   // wraps
			{0x1000, 0xFFFFFFFF, 0, 0},   // wraps
			{0xBBFFF000, 0x1001, 0, 0},   // user page, then a kernel page
			{MM_USER_MAX, 0x10, 1, 1},    // a kernel page alone
			{0xC0100000, 0x2000, 1, 1},
			{0xC00FF000, 0x2000, 1, 1},   // kernel pages: presence (and write) suffice
		};
		for (const auto &c : cases) {
			if (MM_IsValidBuffer(c.addr, c.size) != c.valid || MM_IsValidBufferW(c.addr, c.size) != c.writable)
				LogF("ktest: buffer %x+%x\r\n", c.addr, (Uint)c.size);
			KCHECK_EQ(MM_IsValidBuffer(c.addr, c.size), c.valid);
			KCHECK_EQ(MM_IsValidBufferW(c.addr, c.size), c.writable);
		}
		// The user forms refuse kernel addresses.
		struct {
			tVAddr addr;
			size_t size;
			int user;
		} const ranges[] = {{0x1000, 0x10, 1}, {0xBBFFF000, 0x1000, 1}, {0xBBFFF000, 0x1001, 0},
				    {MM_USER_MAX, 1, 0}, {0xC0000000, 0x10, 0}, {0xFFFFFFF0, 0x20, 0}};
		for (const auto &r : ranges)
			KCHECK_EQ(MM_IsUserRange(r.addr, r.size), r.user);
		KCHECK_EQ(MM_AllocateUser((void *)0xC8000000), 0);
		KCHECK(!IsMapped(0xC8000000));
		MM_DeallocateUser((void *)0xC0100000);
		KCHECK(IsMapped(0xC0100000));
		MM_SetFlagsUser((void *)0xC0100000, 0, MM_PAGE_KERNEL);
		KCHECK_EQ(MM_GetFlags((void *)0xC0100000), MM_PAGE_KERNEL);
		KCHECK(MM_AllocateUser((void *)0x5000) != 0);
		MM_DeallocateUser((void *)0x5000);
		KCHECK(!IsMapped(0x5000));

		// Zero pages: shared until written.
		MM_AllocateZero((void *)kUserZero);
		MM_AllocateZero((void *)(kUserZero + kPage));
		KCHECK(AllZero(kUserZero) && AllZero(kUserZero + kPage));
		KCHECK(giMM_ZeroPage != 0);
		KCHECK_EQ(Frame(kUserZero), giMM_ZeroPage);
		KCHECK_EQ(MM_GetFlags((void *)kUserZero), MM_PAGE_READONLY | MM_PAGE_COW);
		*(volatile Uint32 *)(kUserZero + 0x10) = 0x12345678;
		KCHECK(Frame(kUserZero) != giMM_ZeroPage);
		KCHECK_EQ(*(volatile Uint32 *)(kUserZero + 0x10), 0x12345678);
		KCHECK_EQ(MM_GetFlags((void *)kUserZero), 0);
		KCHECK_EQ(Frame(kUserZero + kPage), giMM_ZeroPage);
		KCHECK(AllZero(kUserZero + kPage));
		MM_AllocateZero((void *)kUserZero); // already mapped: a warning

		// A duplicate holds the page's bytes in a frame of its own.
		const tPAddr dup = MM_DuplicatePage(kUserZero + 0x123);
		KCHECK(dup != 0 && dup != Frame(kUserZero));
		Uint32 *view = (Uint32 *)MM_MapTemp(dup);
		KCHECK_EQ(view[4], 0x12345678);
		MM_FreeTemp(view);
		MM_DerefPhys(dup);
		KCHECK_EQ(MM_DuplicatePage(0x2000), 0);

		// Deallocation frees the frame.
		const tPAddr q = Frame(MM_USER_MAX);
		MM_Deallocate((void *)MM_USER_MAX);
		KCHECK(!IsMapped(MM_USER_MAX));
		KCHECK_EQ(MM_GetRefCount(q), 0);
		MM_Deallocate((void *)MM_USER_MAX); // not allocated: a warning
	}
	MM_ClearSpace(space);
	KCHECK_EQ(InUse(), inUse);
}

KTEST_SUITE(mmmap) { OnSharedStack(t, MappingsBody); }

// ---- Page faults and copy-on-write ----------------------------------------------------------

static void FaultsBody(KTest &t)
{
	const tPAddr space = MM_Clone(0);
	KCHECK(space != 0);
	{
		InSpace in(space);
		MM_AllocateZero((void *)kUserA);
		MM_AllocateZero((void *)(kUserA + kPage));

		// The handler brings interrupts back only for code that had them.
		tRegs regs = {};
		regs.eflags = 0x2;
		MM_PageFault(kUserA, 0x3, &regs);
		KCHECK(!IFOn());
		KCHECK_EQ(MM_GetFlags((void *)kUserA), 0); // resolved: a private page
		regs.eflags = 0x202;
		MM_PageFault(kUserA + kPage, 0x3, &regs);
		KCHECK(IFOn());
		__asm__ __volatile__("cli" ::: "memory");
		KCHECK(Frame(kUserA + kPage) != giMM_ZeroPage);

		// A real write through the fault path, interrupts off and on.
		MM_AllocateZero((void *)(kUserA + 2 * kPage));
		*(volatile Uint32 *)(kUserA + 2 * kPage) = 1;
		KCHECK(!IFOn());
		KCHECK_EQ(*(volatile Uint32 *)(kUserA + 2 * kPage), 1);
		MM_AllocateZero((void *)(kUserA + 3 * kPage));
		{
			MaskedInterrupts on;
			*(volatile Uint32 *)(kUserA + 3 * kPage) = 2;
			KCHECK(IFOn());
		}
		KCHECK_EQ(*(volatile Uint32 *)(kUserA + 3 * kPage), 2);

		// A watched kernel page without a watchpoint record: a warning,
		// then the write goes through.
		const tVAddr watched = 0xD8000000;
		KCHECK(MM_Allocate((void *)watched) != 0);
		PTE(watched) = (PTE(watched) & ~kWrite) | kWatched;
		Invlpg(watched);
		LogF("ktest: writing the watched page\r\n");
		*(volatile Uint32 *)(watched + 0x10) = 0xABCD;
		KCHECK_EQ(*(volatile Uint32 *)(watched + 0x10), 0xABCD);
		KCHECK(PTE(watched) & kWrite);
		MM_Deallocate((void *)watched);
	}
	MM_ClearSpace(space);
}

KTEST_SUITE(mmfault) { OnSharedStack(t, FaultsBody); }

static void CowBody(KTest &t)
{
	EnsureZeroPage();
	const Uint64 inUseStart = InUse();
	const tPAddr a = MM_Clone(0);
	KCHECK(a != 0);
	{
		InSpace inA(a);
		for (int i = 0; i < 3; i++) {
			KCHECK(MM_Allocate((void *)(kUserA + i * kPage)) != 0);
			Fill(kUserA + i * kPage, (Uint8)(0x40 + i));
		}
		MM_AllocateZero((void *)kUserZero);
		const tPAddr frame0 = Frame(kUserA), frame1 = Frame(kUserA + kPage);
		const tPAddr sharedTable = Directory()[kFirstKernelSlot] & kFrameMask;
		const int tableRefs = MM_GetRefCount(sharedTable);

		const tPAddr b = MM_Clone(0);
		KCHECK(b != 0);
		KCHECK_EQ(MM_GetRefCount(sharedTable), tableRefs + 1);
		KCHECK_EQ(MM_GetRefCount(frame0), 2);
		KCHECK_EQ(MM_GetFlags((void *)kUserA), MM_PAGE_READONLY | MM_PAGE_COW);

		// The writer gets a private copy; the other side keeps the old bytes.
		Fill(kUserA, 0x90);
		KCHECK(Frame(kUserA) != frame0);
		KCHECK_EQ(MM_GetRefCount(frame0), 1);
		{
			InSpace inB(b);
			KCHECK_EQ(Directory()[kSelfSlot] & kFrameMask, b);
			KCHECK_EQ(Frame(kUserA), frame0);
			KCHECK(Holds(kUserA, 0x40));
			KCHECK(Holds(kUserA + kPage, 0x41));
			// The last sharer just gets write access back.
			Fill(kUserA, 0x70);
			KCHECK_EQ(Frame(kUserA), frame0);
			KCHECK_EQ(MM_GetFlags((void *)kUserA), 0);
			KCHECK_EQ(Frame(kUserZero), giMM_ZeroPage);
		}
		KCHECK(Holds(kUserA, 0x90));
		KCHECK_EQ(MM_GetRefCount(frame1), 2);
		MM_ClearSpace(b);
		KCHECK_EQ(MM_GetRefCount(frame1), 1);
		KCHECK_EQ(MM_GetRefCount(sharedTable), tableRefs);

		// No frame leaks over clone/write/clear cycles.
		const Uint64 inUse = InUse();
		const int zeroRefs = MM_GetRefCount(giMM_ZeroPage);
		const int refs2 = MM_GetRefCount(Frame(kUserA + 2 * kPage));
		for (int cycle = 0; cycle < 8; cycle++) {
			const tPAddr c = MM_Clone(0);
			KCHECK(c != 0);
			{
				InSpace inC(c);
				Fill(kUserA + kPage, (Uint8)cycle);
				*(volatile Uint32 *)kUserZero = 5;
			}
			Fill(kUserA + 2 * kPage, 0x42); // the parent's copy too
			MM_ClearSpace(c);
		}
		KCHECK_EQ(InUse(), inUse);
		KCHECK_EQ(MM_GetRefCount(sharedTable), tableRefs);
		KCHECK_EQ(MM_GetRefCount(frame1), 1);
		KCHECK_EQ(MM_GetRefCount(giMM_ZeroPage), zeroRefs);
		KCHECK_EQ(MM_GetRefCount(Frame(kUserA + 2 * kPage)), refs2);
		KCHECK(Holds(kUserA + kPage, 0x41));

		// A directory referenced twice only loses one reference.
		const tPAddr d = MM_Clone(0);
		MM_RefPhys(d);
		MM_ClearSpace(d);
		KCHECK_EQ(MM_GetRefCount(d), 1);
		MM_ClearSpace(d);
		KCHECK_EQ(MM_GetRefCount(d), 0);
		KCHECK_EQ(InUse(), inUse);

		// Without the user copy the child has no user mappings.
		const tPAddr e = MM_Clone(1);
		{
			InSpace inE(e);
			KCHECK(!IsMapped(kUserA));
			int user = 0;
			for (Uint i = 0; i < kFirstKernelSlot; i++)
				user += Directory()[i] != 0;
			KCHECK_EQ(user, 0);
		}
		MM_ClearSpace(e);
		KCHECK_EQ(InUse(), inUse);

		MM_ClearSpace(a); // the current space: refused
		KCHECK_EQ(MM_GetRefCount(a), 1);

		// Program execution removes every user mapping.
		MM_ClearUser();
		KCHECK(!IsMapped(kUserA) && !IsMapped(kUserZero));
		KCHECK_EQ(MM_GetRefCount(frame1), 0);
		KCHECK_EQ(MM_GetRefCount(giMM_ZeroPage), zeroRefs - 1);
	}
	MM_ClearSpace(a);
	KCHECK_EQ(InUse(), inUseStart);
}

KTEST_SUITE(mmcow) { OnSharedStack(t, CowBody); }

// ---- Kernel stacks and worker stacks ---------------------------------------------------------

static tPAddr gStackClone;

static void CloneHere(void *) { gStackClone = MM_Clone(1); }

static void StacksBody(KTest &t)
{
	const Uint64 inUse = InUse();
	const tVAddr s1 = MM_NewKStack(), s2 = MM_NewKStack();
	KCHECK(s1 > MM_KSTACK_BASE && s1 <= MM_KSTACK_END && s1 % MM_KSTACK_SIZE == 0);
	KCHECK(s2 != s1 && s2 > MM_KSTACK_BASE && s2 <= MM_KSTACK_END);
	for (tVAddr p = s1 - MM_KSTACK_SIZE; p < s1; p += kPage) {
		KCHECK_EQ(MM_GetFlags((void *)p), MM_PAGE_KERNEL);
		Fill(p, (Uint8)(p >> 12));
	}
	const tPAddr parentFrame = Frame(s1 - MM_KSTACK_SIZE);

	// Cloned while running on s1: the child has a copy of s1, and only that.
	MMTest_RunOnStack(CloneHere, nullptr, (void *)(s1 - 64));
	KCHECK(gStackClone != 0);
	{
		InSpace in(gStackClone);
		bool same = true;
		for (tVAddr p = s1 - MM_KSTACK_SIZE; p < s1 - 2 * kPage; p += kPage)
			same = same && Holds(p, (Uint8)(p >> 12));
		KCHECK(same);
		KCHECK(IsMapped(s1 - kPage));
		KCHECK(Frame(s1 - MM_KSTACK_SIZE) != parentFrame);
		KCHECK(!IsMapped(s2 - MM_KSTACK_SIZE));
		int stackTables = 0;
		for (Uint i = kFirstStackSlot; i <= kLastStackSlot; i++)
			stackTables += Directory()[i] != 0;
		KCHECK_EQ(stackTables, 1);
	}
	MM_ClearSpace(gStackClone);
	const tVAddr tops[] = {s1, s2};
	for (tVAddr top : tops) {
		for (tVAddr p = top - MM_KSTACK_SIZE; p < top; p += kPage)
			MM_Deallocate((void *)p);
	}
	KCHECK_EQ(InUse(), inUse);

	// Worker stacks live in address space 0, supervisor only, never where
	// the boot identity mapping still is.
	Uint contents[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
	const tVAddr w1 = MM_NewWorkerStack(contents, sizeof(contents));
	const tVAddr w2 = MM_NewWorkerStack(contents, 8);
	KCHECK(w1 > MM_WORKER_BASE && w1 % MM_KSTACK_SIZE == 0 && w1 < 0xB0000000);
	KCHECK(w2 != w1);
	if ((gaInitPageDir[0] & kFrameMask) == kBootTablePhys)
		KCHECK(w1 > 0x400000);
	const tPAddr top = MM_GetPageFromCR3(MM_BOOT_CR3, (void *)(w1 - 4));
	KCHECK(top != 0);
	if (top) {
		Uint32 *view = (Uint32 *)MM_MapTemp(top);
		KCHECK_EQ(view[1020], 0x11111111);
		KCHECK_EQ(view[1023], 0x44444444);
		MM_FreeTemp(view);
		MM_DerefPhys(top);
		KCHECK_EQ(MM_GetRefCount(top), 1);

		// The same through a process record; the lookup's reference is
		// the slot's.
		static tProcess proc;
		proc.MemState.CR3 = MM_BOOT_CR3;
		KCHECK_EQ(MM_GetPageFromAS(&proc, (void *)(w1 - 8)), (top & kFrameMask) + kPage - 8);
		MM_DerefPhys(top);
		Uint32 *slot = (Uint32 *)MM_MapTempFromProc(&proc, (void *)(w1 - 16));
		KCHECK(slot != nullptr);
		if (slot) {
			KCHECK_EQ(slot[1020], 0x11111111);
			KCHECK_EQ(MM_GetRefCount(top), 2);
			MM_FreeTemp(slot);
		}
		KCHECK_EQ(MM_GetRefCount(top), 1);
		KCHECK(MM_MapTempFromProc(&proc, (void *)0xAFFFF000) == nullptr);
	}
	{
		InSpace in(MM_BOOT_CR3);
		KCHECK_EQ(MM_GetFlags((void *)(w1 - kPage)), MM_PAGE_KERNEL);
		KCHECK_EQ(*(volatile Uint32 *)(w2 - 4), 0x22222222);
	}
	KCHECK_EQ(MM_NewWorkerStack(contents, 2 * kPage), 0);
}

KTEST_SUITE(mmstacks) { OnSharedStack(t, StacksBody); }

// ---- Temporary, hardware and DMA mappings ------------------------------------------------------

KTEST_SUITE(mmtemp)
{
	tPAddr frames[MM_TEMP_COUNT];
	void *slots[MM_TEMP_COUNT];
	for (Uint i = 0; i < MM_TEMP_COUNT; i++) {
		frames[i] = MM_AllocPhys();
		slots[i] = MM_MapTemp(frames[i] + 0x123);
		KCHECK(slots[i] != nullptr);
		KCHECK((tVAddr)slots[i] >= MM_TEMP_BASE && (tVAddr)slots[i] < MM_TEMP_BASE + MM_TEMP_COUNT * kPage);
		KCHECK_EQ((tVAddr)slots[i] & (kPage - 1), 0);
		KCHECK_EQ(MM_GetRefCount(frames[i]), 2);
		KCHECK_EQ(MM_GetPhysAddr(slots[i]), frames[i]);
		*(volatile Uint32 *)slots[i] = 0xC0DE0000 + i;
	}
	bool distinct = true;
	for (Uint i = 0; i < MM_TEMP_COUNT; i++) {
		for (Uint j = 0; j < i; j++)
			distinct = distinct && slots[i] != slots[j];
	}
	KCHECK(distinct);
	// Addresses outside the slots are ignored.
	MM_FreeTemp((void *)(MM_TEMP_BASE - kPage));
	MM_FreeTemp((void *)(MM_TEMP_BASE + MM_TEMP_COUNT * kPage));
	for (Uint i = 0; i < MM_TEMP_COUNT; i++)
		KCHECK_EQ(MM_GetRefCount(frames[i]), 2);
	// The bytes went to the frames: read them through the device window.
	for (Uint i = 0; i < MM_TEMP_COUNT; i++) {
		MM_FreeTemp((Uint8 *)slots[i] + 0x40);
		KCHECK_EQ(MM_GetRefCount(frames[i]), 1);
		KCHECK_EQ(MM_GetPhysAddr(slots[i]), 0);
		void *hw = MM_MapHWPages(frames[i], 1);
		KCHECK_EQ(*(volatile Uint32 *)hw, 0xC0DE0000 + i);
		MM_UnmapHWPages(hw, 1);
		MM_DerefPhys(frames[i]);
	}
	MM_FreeTemp(slots[0]); // twice: nothing left to drop
}

// All 16 slots held: a 17th request waits (yielding) until another thread
// gives one back, and then gets that one.
static void *gaHeldSlots[MM_TEMP_COUNT];
static volatile int gbSlotReleased;

static void ReleaseOneSlot(void *)
{
	gbSlotReleased = 1;
	MM_FreeTemp(gaHeldSlots[5]);
}

KTEST_REGISTER(mmtempwait, true)
{
	if (!Proc_NewKThread || !Threads_Yield) {
		LogF("ktest: mmtempwait: needs threads\r\n");
		KCHECK(false);
		return;
	}
	const tPAddr frame = MM_AllocPhys(), extra = MM_AllocPhys();
	for (void *&slot : gaHeldSlots)
		slot = MM_MapTemp(frame);
	gbSlotReleased = 0;
	KCHECK(Proc_NewKThread(ReleaseOneSlot, nullptr) != (tTID)-1);
	void *got = MM_MapTemp(extra);
	KCHECK(gbSlotReleased);
	KCHECK(got == gaHeldSlots[5]);
	KCHECK_EQ(MM_GetPhysAddr(got), extra);
	MM_FreeTemp(got);
	for (Uint i = 0; i < MM_TEMP_COUNT; i++) {
		if (i != 5)
			MM_FreeTemp(gaHeldSlots[i]);
	}
	KCHECK_EQ(MM_GetRefCount(frame), 1);
	KCHECK_EQ(MM_GetRefCount(extra), 1);
	MM_DerefPhys(frame);
	MM_DerefPhys(extra);
}

KTEST_SUITE(mmhw)
{
	// Below 1 MiB: the fixed window, no reference.
	const int vgaRefs = MM_GetRefCount(0xB8000);
	KCHECK((tVAddr)MM_MapHWPages(0xB8123, 1) == 0xC00B8000);
	KCHECK_EQ(MM_GetRefCount(0xB8000), vgaRefs);
	MM_UnmapHWPages((void *)0xC00B8000, 1);
	KCHECK(MM_GetPhysAddr((void *)0xC00B8000) == 0xB8000);

	const tPAddr f = MM_AllocPhysRange(3, 32);
	void *hw = MM_MapHWPages(f, 3);
	KCHECK((tVAddr)hw >= MM_HWMAP_BASE && (tVAddr)hw + 3 * kPage <= MM_HWMAP_END);
	for (int i = 0; i < 3; i++) {
		KCHECK_EQ(MM_GetPhysAddr((Uint8 *)hw + i * kPage + 8), f + i * kPage + 8);
		KCHECK_EQ(MM_GetRefCount(f + i * kPage), 2);
	}
	void *hw2 = MM_MapHWPages(f, 1);
	KCHECK(hw2 != hw);
	MM_UnmapHWPages(hw2, 1);
	// Ranges outside the window are ignored.
	MM_UnmapHWPages((void *)0xC0100000, 1);
	KCHECK(IsMapped(0xC0100000));
	MM_UnmapHWPages((void *)((tVAddr)hw + kPage), kHWPages);
	KCHECK(IsMapped((tVAddr)hw + kPage));
	MM_UnmapHWPages(hw, 3);
	for (int i = 0; i < 3; i++) {
		KCHECK_EQ(MM_GetRefCount(f + i * kPage), 1);
		KCHECK_EQ(MM_GetPhysAddr((Uint8 *)hw + i * kPage), 0);
		MM_DerefPhys(f + i * kPage);
	}
	KCHECK(MM_MapHWPages(f, 0) == nullptr);
	KCHECK(MM_MapHWPages(0xFFFFF000, 2) == nullptr);
	KCHECK(MM_MapHWPages(0x10000000, kHWPages + 1) == nullptr);
}

KTEST_SUITE(mmdma)
{
	struct {
		int pages, maxBits;
		bool ok;
		tPAddr limit;
	} const cases[] = {
		{2, 24, true, 0x1000000}, {1, -1, true, 0}, {1, 32, true, 0}, {4, 32, true, 0},
		{1, 20, true, 0x100000},  {1, 11, false, 0}, {0, 32, false, 0},
	};
	for (const auto &c : cases) {
		tPAddr phys = 0x5A5A5000;
		Uint8 *va = (Uint8 *)MM_AllocDMA(c.pages, c.maxBits, &phys);
		KCHECK_EQ(va != nullptr, c.ok);
		if (!va)
			continue;
		KCHECK(phys >= 0x10000);
		if (c.limit)
			KCHECK(phys + c.pages * kPage <= c.limit);
		if (phys + c.pages * kPage <= 0x100000)
			KCHECK((tVAddr)va == phys + KERNEL_BASE);
		else
			KCHECK((tVAddr)va >= MM_HWMAP_BASE);
		for (int i = 0; i < c.pages; i++) {
			KCHECK_EQ(MM_GetPhysAddr(va + i * kPage), phys + i * kPage);
			KCHECK_EQ(MM_GetRefCount(phys + i * kPage), 1);
		}
		// What the device would see is what the driver wrote.
		va[c.pages * kPage - 1] = 0xA5;
		Uint8 *view = (Uint8 *)MM_MapTemp(phys + (c.pages - 1) * kPage);
		KCHECK_EQ(view[kPage - 1], 0xA5);
		MM_FreeTemp(view);
	}
	KCHECK(MM_AllocDMA(1, 32, nullptr) != nullptr);
}

// qemu's e1000 (-device e1000): its receive-address registers, read
// through a hardware mapping of BAR 0, hold qemu's MAC.
KTEST_REGISTER(mme1000, true)
{
	int dev = 0;
	for (; dev < 32; dev++) {
		if (PCI_CfgReadDWord(PCI_CFG_ADDRESS(0, dev, 0, 0)) == 0x100E8086)
			break;
	}
	KCHECK(dev < 32);
	if (dev == 32)
		return;
	const tPAddr bar0 = PCI_CfgReadDWord(PCI_CFG_ADDRESS(0, dev, 0, 0x10)) & ~0xFu;
	KCHECK(bar0 != 0);
	Uint8 *regs = (Uint8 *)MM_MapHWPages(bar0, 8);
	KCHECK(regs != nullptr);
	if (!regs)
		return;
	const Uint32 ral = *(volatile Uint32 *)(regs + 0x5400), rah = *(volatile Uint32 *)(regs + 0x5404);
	LogF("ktest: e1000 bar0 %P mac %02x:%02x:%02x:%02x:%02x:%02x valid %i\r\n", bar0, ral & 0xFF, (ral >> 8) & 0xFF,
	     (ral >> 16) & 0xFF, ral >> 24, rah & 0xFF, (rah >> 8) & 0xFF, rah >> 31);
	KCHECK_EQ(ral, 0x12005452);
	KCHECK_EQ(rah & 0x8000FFFF, 0x80005634);
	KCHECK_EQ(MM_GetRefCount(bar0), (Uint64)-1); // device memory is past the end of RAM
	MM_UnmapHWPages(regs, 8);
	KCHECK_EQ(MM_GetPhysAddr(regs + 0x5400), 0);
}

// ---- Dump ------------------------------------------------------------------------------------

static void DumpBody(KTest &t)
{
	const tPAddr space = MM_Clone(0);
	const tPAddr run = MM_AllocPhysRange(2, 32);
	{
		InSpace in(space);
		KCHECK_EQ(MM_Map((void *)kUserA, run), 1);
		KCHECK_EQ(MM_Map((void *)(kUserA + kPage), run + kPage), 1);
		MM_AllocateZero((void *)kUserZero);
		MM_AllocateZero((void *)(kUserZero + kPage));
		KCHECK(MM_Allocate((void *)(kUserZero + 2 * kPage)) != 0);
		MM_SetFlags((void *)(kUserZero + 2 * kPage), MM_PAGE_READONLY, MM_PAGE_READONLY);
		LogF("ktest: dump run %P\r\n", run);
		MM_DumpTables(0, KERNEL_BASE);
		LogF("ktest: dump end\r\n");
	}
	MM_ClearSpace(space);
}

KTEST_SUITE(mmdump) { OnSharedStack(t, DumpBody); }

// ---- Fatal faults (run only when named) --------------------------------------------------------

KTEST_PANIC_SUITE(mmpanic_kernel)
{
	*(volatile Uint32 *)0xDEAD0010 = 1;
	KCHECK(false);
}

static void CowOutOfMemoryBody(KTest &t)
{
	const tPAddr space = MM_Clone(0);
	InSpace in(space);
	MM_Allocate((void *)kUserA);
	const tPAddr other = MM_Clone(0);
	KCHECK(other != 0);
	while (MM_AllocPhys())
		;
	LogF("ktest: memory exhausted\r\n");
	// No frame for the copy: the fault must stay unresolved, never map frame 0.
	*(volatile Uint32 *)kUserA = 1;
	KCHECK(false);
}

KTEST_PANIC_SUITE(mmpanic_cow) { OnSharedStack(t, CowOutOfMemoryBody); }

// ---- Figures -------------------------------------------------------------------------------------

KTEST_REGISTER(bench_mm, true)
{
	if (!Time_ReadTSC || !&giTime_TSCPerTick || giTime_TSCPerTick == 0) {
		LogF("ktest: bench_mm: needs a calibrated clock\r\n");
		KCHECK(false);
		return;
	}
	const Uint64 perSecond = giTime_TSCPerTick * 2;
	const Uint64 inUse = InUse();
	const Uint64 start = Time_ReadTSC();
	Uint64 pairs = 0, elapsed = 0;
	bool ok = true;
	while (elapsed < perSecond / 2) {
		for (int n = 0; n < 256; n++, pairs++) {
			const tPAddr f = MM_AllocPhys();
			ok = ok && f;
			MM_DerefPhys(f);
		}
		elapsed = Time_ReadTSC() - start;
	}
	KCHECK(ok);
	KCHECK_EQ(InUse(), inUse);
	LogF("bench: mm_frame_alloc_free_pairs_per_s %lli\r\n", pairs * perSecond / elapsed);
}
