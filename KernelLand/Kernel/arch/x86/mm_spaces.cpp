/*
 * Address spaces, kernel and worker stacks, temporary, hardware and DMA
 * mappings, and the page-table dump.
 *
 * An address space is its directory frame. Entries 0-767 are private,
 * 768-1023 point at the shared kernel tables except 1008 (the directory
 * itself), 1009 (the window) and 960-1007 (kernel stacks, private). Each
 * space holds one reference to each shared table and to its directory.
 *
 * The window (entry 1009 of the current directory) shows another space's
 * directory at 0xFC3F1000 and its tables at 0xFC400000. The entry is the
 * lock: taken by an atomic 0 -> value change with interrupts off, released
 * by storing 0. Nothing that may wait runs while it is held: every frame is
 * allocated and every reference taken before it is taken, and a dying space
 * is read through temporary mappings instead.
 *
 * glTempMappings (a mutex in waiting, see mm_lock.h) guards the choice of a
 * temporary slot and every change of the hardware window. A slot is in use
 * while its entry is present; with no counting semaphore yet, a caller that
 * finds all 16 in use yields (or spins, before threads exist) and looks
 * again, so MM_MapTemp never returns without a slot.
 */
#include <kovra.h>

#include <mm_virt_int.h>
#include <threads_int.h>

using namespace MMVirt;

extern "C" {
extern Uint32 gaInitPageDir[1024];
extern tPAddr giMM_ZeroPage;
__attribute__((weak)) void Threads_Yield(void);
}

namespace {

tMMLock glTempMappings;

constexpr Uint kStackPages = MM_KSTACK_SIZE / kPage; // 8
constexpr Uint kWorkerWords = (MM_WORKER_SLOTS + 31) / 32; // 2815

Uint32 gWorkerStacks[kWorkerWords];
Uint giLastUsedWorker;

inline tVAddr CurrentESP()
{
	tVAddr esp;
	__asm__ __volatile__("mov %%esp, %0" : "=r"(esp));
	return esp;
}

inline Uint32 &TempEntry(Uint Slot) { return PTE(MM_TEMP_BASE + Slot * kPage); }
inline Uint32 &HWEntry(Uint Index) { return PTE(MM_HWMAP_BASE + Index * kPage); }

// The window on the space CR3, held for the object's lifetime with
// interrupts off.
class [[nodiscard]] Window {
  public:
	explicit Window(Uint32 CR3)
	{
		Uint *slot = (Uint *)&Directory()[kWindowSlot];
		// One processor and interrupts off: a held window here can only be
		// our own, and waiting for it would never end.
		if (*slot)
			Panic("MMVirt: window taken twice (%x)", *slot);
		__AtomicTestSetLoop(slot, (CR3 & kFrameMask) | kPresent | kWrite);
		Invlpg(MM_WINDOW_DIR);
	}
	~Window()
	{
		__atomic_store_n(&Directory()[kWindowSlot], 0u, __ATOMIC_RELEASE);
		Invlpg(MM_WINDOW_DIR);
	}
	Window(const Window &) = delete;
	Window &operator=(const Window &) = delete;

	Uint32 *Dir() { return (Uint32 *)MM_WINDOW_DIR; }
	// The table of directory entry Slot; its entry must be present.
	Uint32 *Table(Uint Slot)
	{
		const tVAddr view = MM_WINDOW_TABLES + Slot * kPage;
		Invlpg(view);
		return (Uint32 *)view;
	}

  private:
	IrqOff m_Irq; // constructed before the window is taken, released after
};

void DerefAll(const tPAddr *Frames, Uint Count)
{
	for (Uint i = 0; i < Count; i++) {
		if (Frames[i])
			MM_DerefPhys(Frames[i]);
	}
}

const char *Flag(Uint32 Entry, Uint32 Bit, const char *Letter) { return (Entry & Bit) ? Letter : "-"; }

// The first directory slot of the kernel-only pages below the kernel.
constexpr Uint kFirstPrivateSlot = MM_USER_MAX >> 22;

// Gives the child space NewDir its own copy of every kernel-only page below
// the kernel (the handle table, the process data page), in place of the
// shared frame its tables were given; false when a frame is missing.
bool CopyPrivatePages(tPAddr NewDir)
{
	Uint32 *dir = Directory();
	for (Uint i = kFirstPrivateSlot; i < kFirstKernelSlot; i++) {
		if (!(dir[i] & kPresent))
			continue;
		for (Uint j = 0; j < 1024; j++) {
			const tVAddr va = (i << 22) | (j << 12);
			const Uint32 e = TableOf(i)[j];
			if (!(e & kPresent))
				continue;
			const tPAddr copy = MM_AllocPhys();
			if (!copy)
				return false;
			void *tmp = MM_MapTemp(copy);
			memcpy(tmp, (const void *)va, kPage);
			MM_FreeTemp(tmp);
			tPAddr shared = 0;
			{
				Window w(NewDir);
				Uint32 &ce = w.Table(i)[j];
				shared = ce & kFrameMask;
				ce = copy | (e & ~kFrameMask & ~kCOW);
			}
			if (shared)
				MM_DerefPhys(shared);
		}
	}
	return true;
}

} // namespace

extern "C" {

// ---- Address spaces ------------------------------------------------------------------

tPAddr MM_Clone(int bNoUserCopy)
{
	Uint32 *dir = Directory();
	const bool copyUser = !bNoUserCopy && (ReadCR3() & kFrameMask) != MM_BOOT_CR3;

	// The kernel stack we run on, if we run on one: the child gets a copy.
	const tVAddr esp = CurrentESP();
	const tVAddr stackSlot = (esp >= MM_KSTACK_BASE && esp < MM_KSTACK_END) ? esp & ~(MM_KSTACK_SIZE - 1) : 0;
	const Uint stackDir = stackSlot >> 22;

	// Every frame first. The child's directory, seen through a temporary
	// slot, records the user tables allocated for it.
	const tPAddr newDir = MM_AllocPhys();
	if (!newDir)
		return 0;
	Uint32 *child = (Uint32 *)MM_MapTemp(newDir);
	memset(child, 0, kPage);
	tPAddr stackTable = 0, stackPages[kStackPages] = {};
	bool ok = true;
	if (copyUser) {
		for (Uint i = 0; i < kFirstKernelSlot && ok; i++) {
			if (!(dir[i] & kPresent))
				continue;
			const tPAddr table = MM_AllocPhys();
			if (table)
				child[i] = table | (dir[i] & (kPresent | kWrite | kUser));
			ok = table != 0;
		}
	}
	if (ok && stackSlot && (dir[stackDir] & kPresent)) {
		stackTable = MM_AllocPhys();
		ok = stackTable != 0;
		for (Uint n = 0; n < kStackPages && ok; n++) {
			stackPages[n] = MM_AllocPhys();
			ok = stackPages[n] != 0;
		}
	}
	if (!ok) {
		for (Uint i = 0; i < kFirstKernelSlot; i++) {
			if (child[i])
				MM_DerefPhys(child[i] & kFrameMask);
		}
		MM_FreeTemp(child);
		DerefAll(stackPages, kStackPages);
		DerefAll(&stackTable, 1);
		MM_DerefPhys(newDir);
		return 0;
	}

	if (stackTable) {
		for (Uint n = 0; n < kStackPages; n++) {
			void *tmp = MM_MapTemp(stackPages[n]);
			memcpy(tmp, (const void *)(stackSlot + n * kPage), kPage);
			MM_FreeTemp(tmp);
		}
		child[stackDir] = stackTable | kPresent | kWrite;
	}

	// Kernel half: shared tables (one reference each), the child's own
	// recursive slot, an empty window, and no kernel stacks but the copy.
	for (Uint i = kFirstKernelSlot; i < 1024; i++) {
		if (i == kSelfSlot)
			child[i] = newDir | kPresent | kWrite;
		else if (i == kWindowSlot || (i >= kFirstStackSlot && i <= kLastStackSlot))
			continue;
		else if (dir[i]) {
			child[i] = dir[i];
			MM_RefPhys(dir[i] & kFrameMask);
		}
	}

	// User pages become shared: one more reference, and whatever was
	// writable is now copy-on-write on both sides.
	for (Uint i = 0; copyUser && i < kFirstKernelSlot; i++) {
		if (!child[i])
			continue;
		Uint32 *table = TableOf(i);
		for (Uint j = 0; j < 1024; j++) {
			Uint32 &e = table[j];
			if (!(e & kPresent))
				continue;
			MM_RefPhys(e & kFrameMask);
			// Kernel-only pages (handle table, process data) are copied
			// below, never shared: the kernel writes them at any time.
			if ((e & kWrite) && i < kFirstPrivateSlot) {
				e = (e & ~kWrite) | kCOW;
				Invlpg((i << 22) | (j << 12));
			}
		}
	}
	MM_FreeTemp(child);

	// Only copies from here on.
	{
		Window w(newDir);
		Uint32 *cdir = w.Dir();
		for (Uint i = 0; copyUser && i < kFirstKernelSlot; i++) {
			if (!(cdir[i] & kPresent))
				continue;
			const Uint32 *from = TableOf(i);
			Uint32 *to = w.Table(i);
			for (Uint j = 0; j < 1024; j++)
				to[j] = (from[j] & kPresent) ? from[j] : 0;
		}
		if (stackTable) {
			Uint32 *to = w.Table(stackDir);
			memset(to, 0, kPage);
			const Uint first = (stackSlot >> 12) & 1023;
			for (Uint n = 0; n < kStackPages; n++)
				to[first + n] = stackPages[n] | kPresent | kWrite;
		}
	}
	if (copyUser && !CopyPrivatePages(newDir)) {
		MM_ClearSpace(newDir);
		return 0;
	}
	return newDir;
}

void MM_ClearUser(void)
{
	Uint32 *dir = Directory();
	for (Uint i = 0; i < kUserSlots; i++) {
		const Uint32 pde = dir[i];
		// The boot identity table is the kernel's own mapping, not user memory.
		if ((pde & kPresent) && (pde & kFrameMask) != kBootTablePhys) {
			Uint32 *table = TableOf(i);
			for (Uint j = 0; j < 1024; j++) {
				if (table[j] & kPresent)
					MM_DerefPhys(table[j] & kFrameMask);
				table[j] = 0;
			}
			MM_DerefPhys(pde & kFrameMask);
		}
		dir[i] = 0;
		Invlpg((tVAddr)TableOf(i));
	}
	Invlpg(MM_DIR_VIEW);
	WriteCR3(ReadCR3());
}

void MM_ClearSpace(Uint32 CR3)
{
	CR3 &= kFrameMask;
	const Uint32 current = ReadCR3() & kFrameMask;
	if (CR3 == current) {
		Log_Error("MMVirt", "Can't clear current address space");
		return;
	}
	if (MM_GetRefCount(CR3) >= 2) {
		MM_DerefPhys(CR3);
		Log_Log("MMVirt", "CR3 %P is still referenced, not cleaning (but dereferenced)", CR3);
		return;
	}
	Log_Debug("MMVirt", "Clearing out address space 0x%x from 0x%x", CR3, current);

	// Read through temporary slots: dropping references may wait for the
	// allocator, which the window (interrupts off) must never do.
	Uint32 *dir = (Uint32 *)MM_MapTemp(CR3);
	for (Uint i = 0; i < 1024; i++) {
		const Uint32 pde = dir[i];
		if (!(pde & kPresent) || i == kSelfSlot || i == kWindowSlot)
			continue;
		if (i < kFirstKernelSlot || (i >= kFirstStackSlot && i <= kLastStackSlot)) {
			Uint32 *table = (Uint32 *)MM_MapTemp(pde & kFrameMask);
			for (Uint j = 0; j < 1024; j++) {
				if (table[j] & kPresent)
					MM_DerefPhys(table[j] & kFrameMask);
			}
			MM_FreeTemp(table);
		}
		MM_DerefPhys(pde & kFrameMask);
	}
	MM_FreeTemp(dir);
	MM_DerefPhys(CR3);
}

tPAddr MM_GetPageFromCR3(Uint32 CR3, const void *Addr)
{
	const tVAddr va = (tVAddr)Addr;
	Uint32 entry = 0;
	{
		Window w(CR3);
		if (w.Dir()[va >> 22] & kPresent)
			entry = w.Table(va >> 22)[(va >> 12) & 1023];
	}
	if (!(entry & kPresent))
		return 0;
	// Taken after the window is down: a new count page may need a frame.
	MM_RefPhys(entry & kFrameMask);
	return (entry & kFrameMask) | (va & (kPage - 1));
}

tPAddr MM_GetPageFromAS(tProcess *Process, const void *Addr) { return MM_GetPageFromCR3(Process->MemState.CR3, Addr); }

// ---- Stacks --------------------------------------------------------------------------------

tVAddr MM_NewKStack(void)
{
	tVAddr slot = MM_KSTACK_BASE;
	for (; slot < MM_KSTACK_END; slot += MM_KSTACK_SIZE) {
		if (!IsMapped(slot))
			break;
	}
	if (slot >= MM_KSTACK_END) {
		Log_Warning("MMVirt", "MM_NewKStack - No address space left");
		return 0;
	}
	for (Uint n = 0; n < kStackPages; n++) {
		if (!MM_Allocate((void *)(slot + n * kPage))) {
			Warning("MM_NewKStack - Out of memory");
			// Give the slot back whole rather than keep half a stack.
			while (n--)
				MM_Deallocate((void *)(slot + n * kPage));
			return 0;
		}
	}
	return slot + MM_KSTACK_SIZE;
}

tVAddr MM_NewWorkerStack(Uint *StackContents, size_t ContentsSize)
{
	if (ContentsSize > kPage || (ContentsSize && !StackContents)) {
		Log_Error("MMVirt", "MM_NewWorkerStack - bad initial contents (%p+%x)", StackContents,
			  (Uint)ContentsSize);
		return 0;
	}

	Uint s = giLastUsedWorker;
	while (s < MM_WORKER_SLOTS) {
		if (gWorkerStacks[s / 32] == ~0u) {
			s = (s / 32 + 1) * 32;
			continue;
		}
		if (gWorkerStacks[s / 32] & (1u << (s % 32))) {
			s++;
			continue;
		}
		// While the boot identity mapping exists its table also maps the
		// kernel image: no worker stack may go there.
		const tVAddr base = MM_WORKER_BASE + s * MM_KSTACK_SIZE;
		const Uint32 pde = gaInitPageDir[base >> 22];
		if ((pde & kPresent) && (pde & kFrameMask) == kBootTablePhys) {
			s = (((base >> 22) + 1) << 22) / MM_KSTACK_SIZE - MM_WORKER_BASE / MM_KSTACK_SIZE;
			continue;
		}
		break;
	}
	if (s >= MM_WORKER_SLOTS) {
		Log_Error("MMVirt", "Uh-oh! Out of worker stacks");
		return 0;
	}
	const tVAddr base = MM_WORKER_BASE + s * MM_KSTACK_SIZE;
	const Uint slotDir = base >> 22;

	tPAddr pages[kStackPages] = {};
	tPAddr table = 0;
	bool ok = true;
	for (Uint n = 0; n < kStackPages && ok; n++) {
		pages[n] = MM_AllocPhys();
		ok = pages[n] != 0;
	}
	if (ok && !(gaInitPageDir[slotDir] & kPresent)) {
		table = MM_AllocPhys();
		ok = table != 0;
	}
	if (!ok) {
		DerefAll(pages, kStackPages);
		Warning("MM_NewWorkerStack - Out of memory");
		return 0;
	}
	gWorkerStacks[s / 32] |= 1u << (s % 32);
	giLastUsedWorker = s;

	bool tableUsed = false;
	{
		Window w(MM_BOOT_CR3);
		Uint32 *wdir = w.Dir();
		if (!(wdir[slotDir] & kPresent)) {
			wdir[slotDir] = table | kPresent | kWrite;
			tableUsed = true;
			memset(w.Table(slotDir), 0, kPage);
		}
		Uint32 *t = w.Table(slotDir);
		const Uint first = (base >> 12) & 1023;
		for (Uint n = 0; n < kStackPages; n++)
			t[first + n] = pages[n] | kPresent | kWrite;
	}
	if (table && !tableUsed)
		MM_DerefPhys(table);
	if ((ReadCR3() & kFrameMask) == MM_BOOT_CR3) {
		Invlpg((tVAddr)TableOf(slotDir));
		for (Uint n = 0; n < kStackPages; n++)
			Invlpg(base + n * kPage);
	}

	if (ContentsSize) {
		Uint8 *top = (Uint8 *)MM_MapTemp(pages[kStackPages - 1]);
		memcpy(top + kPage - ContentsSize, StackContents, ContentsSize);
		MM_FreeTemp(top);
	}
	return base + MM_KSTACK_SIZE;
}

// Gives a worker stack's frames and its slot back (at reap).
void MM_FreeWorkerStack(tVAddr StackTop)
{
	const Uint s = (StackTop - MM_WORKER_BASE) / MM_KSTACK_SIZE - 1;
	if (StackTop <= MM_WORKER_BASE || (StackTop - MM_WORKER_BASE) % MM_KSTACK_SIZE || s >= MM_WORKER_SLOTS ||
	    !(gWorkerStacks[s / 32] & (1u << (s % 32)))) {
		Log_Warning("MMVirt", "MM_FreeWorkerStack - %p is not a worker stack", (void *)StackTop);
		return;
	}
	const tVAddr base = StackTop - MM_KSTACK_SIZE;
	const Uint slotDir = base >> 22;
	tPAddr pages[kStackPages] = {};
	{
		Window w(MM_BOOT_CR3);
		Uint32 *t = w.Table(slotDir);
		const Uint first = (base >> 12) & 1023;
		for (Uint n = 0; n < kStackPages; n++) {
			if (t[first + n] & kPresent)
				pages[n] = t[first + n] & kFrameMask;
			t[first + n] = 0;
		}
	}
	if ((ReadCR3() & kFrameMask) == MM_BOOT_CR3) {
		for (Uint n = 0; n < kStackPages; n++)
			Invlpg(base + n * kPage);
	}
	for (Uint n = 0; n < kStackPages; n++) {
		if (pages[n])
			MM_DerefPhys(pages[n]);
	}
	gWorkerStacks[s / 32] &= ~(1u << (s % 32));
	if (s < giLastUsedWorker)
		giLastUsedWorker = s;
}

// ---- Temporary mappings --------------------------------------------------------------------

} // extern "C"

namespace {

// A free slot for PAddr; TakeRef false when the caller's reference becomes
// the slot's.
void *MapTempSlot(tPAddr PAddr, bool TakeRef)
{
	if (!(PDE(MM_TEMP_BASE) & kPresent))
		Panic("MM_MapTemp before MM_InstallVirtual");
	for (;;) {
		{
			MMLockGuard g(&glTempMappings);
			for (Uint k = 0; k < MM_TEMP_COUNT; k++) {
				Uint32 &e = TempEntry(k);
				if (e & kPresent)
					continue;
				if (TakeRef)
					MM_RefPhys(PAddr);
				e = (PAddr & kFrameMask) | kPresent | kWrite;
				const tVAddr va = MM_TEMP_BASE + k * kPage;
				Invlpg(va);
				return (void *)va;
			}
		}
		// All 16 in use: let their holders run, then look again.
		if (Threads_Yield)
			Threads_Yield();
		else
			__builtin_ia32_pause();
	}
}

} // namespace

extern "C" {

void *MM_MapTemp(tPAddr PAddr) { return MapTempSlot(PAddr, true); }

void *MM_MapTempFromProc(tProcess *Process, const void *VAddr)
{
	const tPAddr phys = MM_GetPageFromAS(Process, VAddr);
	return phys ? MapTempSlot(phys, false) : nullptr;
}

void MM_FreeTemp(void *VAddr)
{
	const tVAddr va = (tVAddr)VAddr & ~(kPage - 1);
	if (va < MM_TEMP_BASE || va >= MM_TEMP_BASE + MM_TEMP_COUNT * kPage)
		return;
	tPAddr frame;
	{
		MMLockGuard g(&glTempMappings);
		Uint32 &e = PTE(va);
		if (!(e & kPresent))
			return;
		frame = e & kFrameMask;
		e = 0;
		Invlpg(va);
	}
	MM_DerefPhys(frame);
}

// ---- Hardware and DMA mappings ---------------------------------------------------------------

void *MM_MapHWPages(tPAddr PAddr, Uint Number)
{
	PAddr &= kFrameMask;
	const Uint64 end = (Uint64)PAddr + (Uint64)Number * kPage;
	if (Number == 0 || Number > kHWPages || end > (1ull << 32))
		return nullptr;
	if (end <= 0x100000)
		return (void *)(tVAddr)(PAddr + KERNEL_BASE);

	MMLockGuard g(&glTempMappings);
	Uint run = 0;
	for (Uint i = 0; i < kHWPages; i++) {
		if (HWEntry(i) & kPresent) {
			run = 0;
			continue;
		}
		if (++run < Number)
			continue;
		const Uint first = i + 1 - Number;
		for (Uint n = 0; n < Number; n++) {
			const tPAddr frame = PAddr + n * kPage;
			MM_RefPhys(frame);
			HWEntry(first + n) = frame | kPresent | kWrite;
			Invlpg(MM_HWMAP_BASE + (first + n) * kPage);
		}
		return (void *)(tVAddr)(MM_HWMAP_BASE + first * kPage);
	}
	return nullptr;
}

void MM_UnmapHWPages(void *Base, Uint Number)
{
	const tVAddr va = (tVAddr)Base & ~(kPage - 1);
	if (va < KERNEL_BASE + 0x100000)
		return;
	const Uint64 end = (Uint64)va + (Uint64)Number * kPage;
	if (va < MM_HWMAP_BASE || end > MM_HWMAP_END)
		return;
	MMLockGuard g(&glTempMappings);
	for (Uint n = 0; n < Number; n++) {
		const tVAddr page = va + n * kPage;
		Uint32 &e = PTE(page);
		if (!(e & kPresent))
			continue;
		const tPAddr frame = e & kFrameMask;
		e = 0;
		Invlpg(page);
		MM_DerefPhys(frame);
	}
}

void *MM_AllocDMA(int Pages, int MaxBits, tPAddr *PhysAddr)
{
	if (MaxBits == -1)
		MaxBits = 32;
	if (MaxBits < 12 || Pages <= 0 || (Uint)Pages > kHWPages)
		return nullptr;
	if (MaxBits > 32)
		MaxBits = 32;

	tPAddr phys;
	if (Pages == 1 && MaxBits == 32) {
		phys = MM_AllocPhys();
		if (PhysAddr)
			*PhysAddr = phys;
		if (!phys)
			return nullptr;
	} else {
		phys = MM_AllocPhysRange(Pages, MaxBits);
		if (!phys)
			return nullptr;
	}
	void *va = MM_MapHWPages(phys, (Uint)Pages);
	for (int n = 0; n < Pages; n++) {
		// One reference per frame for the buffer's life: the mapping's when
		// it took one, else the allocation's.
		if (!va || (tVAddr)va >= MM_HWMAP_BASE)
			MM_DerefPhys(phys + n * kPage);
	}
	if (!va)
		return nullptr;
	if (PhysAddr)
		*PhysAddr = phys;
	return va;
}

// ---- Dump ------------------------------------------------------------------------------------

void MM_DumpTables_Print(tVAddr Start, Uint32 Orig, size_t Size, void *Node)
{
	const char *p = Flag(Orig, kPaged, "P"), *c = Flag(Orig, kCOW, "C"), *g = Flag(Orig, kGlobal, "G");
	const char *u = Flag(Orig, kUser, "U"), *w = Flag(Orig, kWrite, "W");
	if (giMM_ZeroPage && (Orig & kFrameMask) == giMM_ZeroPage)
		Log(" 0x%08x => ZERO + 0x%08x (%s%s%s%s%s) %p", Start, (Uint)Size, p, c, g, u, w, Node);
	else
		Log(" 0x%08x => 0x%08x + 0x%08x (%s%s%s%s%s) %p", Start, Orig & kFrameMask, (Uint)Size, p, c, g, u, w,
		    Node);
}

void MM_DumpTables(tVAddr Start, tVAddr End)
{
	constexpr Uint32 kSame = kPresent | kWrite | kUser | kLarge;
	Log("Table Entries:");

	bool inRun = false;
	tVAddr runStart = 0;
	Uint32 runEntry = 0;
	tPAddr expect = 0;
	Uint64 runSize = 0;
	void *runNode = nullptr;
	bool runZero = false;
	auto flush = [&]() {
		if (!inRun)
			return;
		const char *p = Flag(runEntry, kPaged, "P"), *c = Flag(runEntry, kCOW, "C");
		const char *g = Flag(runEntry, kGlobal, "G"), *u = Flag(runEntry, kUser, "U");
		const char *w = Flag(runEntry, kWrite, "W");
		if (runZero)
			Log(" 0x%08x => ZERO + 0x%08x (%s%s%s%s%s) %p", runStart, (Uint)runSize, p, c, g, u, w, runNode);
		else
			Log(" 0x%08x => 0x%08x + 0x%08x (%s%s%s%s%s) %p", runStart, runEntry & kFrameMask, (Uint)runSize,
			    p, c, g, u, w, runNode);
		inRun = false;
	};

	const Uint64 end = End ? (Uint64)End : (1ull << 32);
	for (Uint64 va = Start & ~(kPage - 1); va < end;) {
		if (!(PDE((tVAddr)va) & kPresent)) {
			flush();
			va = ((va >> 22) + 1) << 22;
			continue;
		}
		const Uint32 e = PTE((tVAddr)va);
		if (!(e & kPresent)) {
			flush();
			va += kPage;
			continue;
		}
		const tPAddr frame = e & kFrameMask;
		void *node = nullptr;
		MM_GetPageNode(frame, &node);
		const bool zero = giMM_ZeroPage && frame == giMM_ZeroPage;
		const bool follows = zero ? runZero : (!runZero && frame == expect);
		if (inRun && follows && (e & kSame) == (runEntry & kSame) && node == runNode) {
			runSize += kPage;
			expect += kPage;
			va += kPage;
			continue;
		}
		flush();
		inRun = true;
		runStart = (tVAddr)va;
		runEntry = e;
		expect = frame + kPage;
		runSize = kPage;
		runNode = node;
		runZero = zero;
		va += kPage;
	}
	flush();
}

} // extern "C"
