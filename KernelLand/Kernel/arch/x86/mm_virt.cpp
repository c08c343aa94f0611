/*
 * Virtual memory: mappings in the current address space, page faults and
 * copy-on-write, and the start-up of paging.
 *
 * One directory per address space; directory entry 1008 points at the
 * directory itself, so every table of the current space is visible at
 * 0xFC000000 and editing an entry needs no temporary mapping. The kernel
 * half's tables are made once at start-up (MM_InstallVirtual) and shared by
 * every space, so kernel mappings made later appear everywhere and never
 * race on a directory entry. Translations are dropped one page at a time.
 *
 * The mapping primitives take no lock: they act on the current space, and
 * the system has one processor with cooperative scheduling. glMM_ZeroPage
 * makes exactly one frame the zero page.
 *
 * A copy-on-write page is present, read-only and marked PTE_COW; the first
 * write of any sharer gets a private copy, the last sharer just gets write
 * access back.
 */
#include <kovra.h>

#include <desctab.h>
#include <mm_virt_int.h>
#include <threads_int.h>

using namespace MMVirt;

extern "C" {
extern Uint32 gaInitPageDir[1024];
extern char _UsertextBase[], _UsertextEnd[];
// (faulting instruction, fix-up) pairs of usercopy.S.
struct sUserCopyFixup {
	Uint32 Insn, Resume;
};
extern const sUserCopyFixup gUserCopyFixups[], gUserCopyFixupsEnd[];

// The thread services, when linked in.
__attribute__((weak)) void Threads_SegFault(tVAddr Addr);
__attribute__((weak)) tThread *Proc_GetCurThread(void);
}

namespace {

constexpr int kWatchBuckets = 512;

// User bit for a mapping at VAddr: every page below the handle table.
inline Uint32 UserBitFor(tVAddr VAddr) { return VAddr < MM_USER_MAX ? kUser : 0; }

Uint32 ReadDR0()
{
	Uint32 v;
	__asm__ __volatile__("mov %%dr0, %0" : "=r"(v));
	return v;
}

Uint32 ReadDR1()
{
	Uint32 v;
	__asm__ __volatile__("mov %%dr1, %0" : "=r"(v));
	return v;
}

void ClearTrapFlag() { __asm__ __volatile__("pushf; andl $~0x100, (%%esp); popf" ::: "memory", "cc"); }

bool InterruptsOn()
{
	Uint32 flags;
	__asm__ __volatile__("pushf; popl %0" : "=r"(flags));
	return flags & EFLAGS_IF;
}

// Where a user-copy instruction at Eip resumes after a fault, 0 if Eip is
// not one of them.
Uint32 UserCopyFixup(Uint32 Eip)
{
	for (const sUserCopyFixup *f = gUserCopyFixups; f != gUserCopyFixupsEnd; f++) {
		if (f->Insn == Eip)
			return f->Resume;
	}
	return 0;
}

// Copies every copy-on-write page of a user range now, through the
// fault-safe touch, so that later kernel writes there need no frame.
// Interrupts must be on (the copy may sleep for a frame).
bool MakeUserRangePrivate(tVAddr Addr, size_t Size)
{
	if (Size == 0 || Addr >= MM_USER_MAX)
		return true;
	const tVAddr last = (Addr + (Size - 1)) & ~(kPage - 1);
	for (tVAddr page = Addr & ~(kPage - 1);; page += kPage) {
		if ((PTE(page) & (kPresent | kCOW)) == (kPresent | kCOW) && User_TouchWrite((void *)page) != 0)
			return false;
		if (page == last)
			return true;
	}
}

// Every page of [Addr, Addr + Size) present (and writable or copy-on-write
// when Write); a range that starts in a user page must stay in user pages.
int CheckBuffer(tVAddr Addr, size_t Size, bool Write)
{
	if (Size && Addr + (Size - 1) < Addr)
		return 0;
	auto usable = [Write](tVAddr Page, bool *User) {
		if (!(PDE(Page) & kPresent))
			return false;
		const Uint32 e = PTE(Page);
		if (!(e & kPresent))
			return false;
		if (Write && !((PDE(Page) & kWrite) && (e & (kWrite | kCOW))))
			return false;
		*User = e & kUser;
		return true;
	};
	bool firstUser = false;
	if (!usable(Addr, &firstUser))
		return 0;
	if (Size == 0)
		return 1;
	const tVAddr last = (Addr + (Size - 1)) & ~(kPage - 1);
	for (tVAddr page = Addr & ~(kPage - 1); page != last;) {
		page += kPage;
		bool user = false;
		if (!usable(page, &user))
			return 0;
		if (firstUser && !user)
			return 0;
	}
	return 1;
}

} // namespace

extern "C" {

// ---- Globals -----------------------------------------------------------------------

tPAddr giMM_ZeroPage;
tMMLock glMM_ZeroPage;

typedef struct sWatchpoint {
	struct sWatchpoint *Next;
	tVAddr PageNum;
	Uint8 Bitmap[kPage / 4 / 8]; // one bit per 32-bit word
} tWatchpoint;

tWatchpoint *gapKernelWatchpoints[kWatchBuckets];

// ---- Start-up ----------------------------------------------------------------------

void MM_PreinitVirtual(void)
{
	gaInitPageDir[kSelfSlot] = (MM_BOOT_CR3 & kFrameMask) | kPresent | kWrite;
	Invlpg(MM_TABLE_VIEW);
	Invlpg(MM_DIR_VIEW);
}

void MM_InstallVirtual(void)
{
	Uint32 *dir = Directory();
	for (Uint slot = kFirstKernelSlot; slot < 1024; slot++) {
		// Kernel stacks (but the first table, thread zero's) are private,
		// and the window slot is the lock of the window: never shared.
		if ((slot > kFirstStackSlot && slot <= kLastStackSlot) || slot == kWindowSlot)
			continue;
		if (dir[slot])
			continue;
		const tPAddr frame = MM_AllocPhys();
		if (!frame)
			Log_KernelPanic("MMVirt", "Out of memory for the kernel page tables");
		dir[slot] = frame | kPresent | kWrite;
		Invlpg((tVAddr)TableOf(slot));
		memset(TableOf(slot), 0, kPage);
	}

	if (((tVAddr)&_UsertextBase & (0x1000 - 1)) != 0)
		Panic("%s:%i - %s: Assertion '((tVAddr)&_UsertextBase & (0x1000-1)) == 0' failed", "arch/x86/mm_virt",
		      153, "MM_InstallVirtual");
	for (tVAddr page = (tVAddr)_UsertextBase; page < (tVAddr)_UsertextEnd; page += kPage)
		MM_SetFlags((void *)page, 0, MM_PAGE_KERNEL);
}

void MM_FinishVirtualInit(void)
{
	gaInitPageDir[0] = 0;
	if ((ReadCR3() & kFrameMask) == MM_BOOT_CR3) {
		Invlpg(MM_TABLE_VIEW);
		WriteCR3(ReadCR3()); // once at boot: every identity translation goes
	}
}

void MM_SetCR3(Uint CR3) { WriteCR3(CR3); }

// ---- Mappings ----------------------------------------------------------------------

bool MM_int_MapExisting(tVAddr VAddr, tPAddr Frame)
{
	Uint32 *e = EntryOf(VAddr);
	if (!e || *e)
		return false;
	*e = (Frame & kFrameMask) | kPresent | kWrite | UserBitFor(VAddr);
	Invlpg(VAddr);
	return true;
}

int MM_Map(void *VAddr, tPAddr PAddr)
{
	const tVAddr va = (tVAddr)VAddr;
	if ((va | PAddr) & (kPage - 1)) {
		Log_Warning("MM_Virt", "MM_Map - Physical or Virtual Addresses are not aligned (%P and %p) - %p", PAddr,
			    VAddr, __builtin_return_address(0));
		return 0;
	}
	const Uint32 user = UserBitFor(va);
	Uint32 &pde = PDE(va);
	if (pde == 0) {
		const tPAddr table = MM_AllocPhys();
		if (!table)
			return 0;
		pde = table | kPresent | kWrite | user;
		Uint32 *view = TableOf(va >> 22);
		Invlpg((tVAddr)view);
		memset(view, 0, kPage);
	}
	Uint32 &pte = PTE(va);
	if (pte != 0) {
		Warning("MM_Map - Allocating to used address");
		return 0;
	}
	pte = PAddr | kPresent | kWrite | user;
	Invlpg(va);
	return 1;
}

tPAddr MM_Allocate(void *VAddr)
{
	void *caller = __builtin_return_address(0);
	const tPAddr frame = MM_AllocPhys();
	if (!frame) {
		Warning("MM_Allocate - Out of Memory (Called by %p)", caller);
		return 0;
	}
	if (!MM_Map((void *)((tVAddr)VAddr & ~(kPage - 1)), frame)) {
		MM_DerefPhys(frame);
		if (IsMapped((tVAddr)VAddr)) {
			Warning("MM_Allocate - Allocating to used address (%p)", VAddr);
			return (PTE((tVAddr)VAddr) & kFrameMask) | ((tVAddr)VAddr & (kPage - 1));
		}
		Warning("MM_Allocate - Out of Memory (Called by %p)", caller);
		return 0;
	}
	return frame;
}

void MM_AllocateZero(void *VAddr)
{
	const tVAddr page = (tVAddr)VAddr & ~(kPage - 1);
	if (IsMapped(page)) {
		Warning("MM_AllocateZero - Attempted overwrite at %p", VAddr);
		return;
	}
	if (!__atomic_load_n(&giMM_ZeroPage, __ATOMIC_ACQUIRE)) {
		MMLockGuard g(&glMM_ZeroPage);
		if (!giMM_ZeroPage) {
			const tPAddr frame = MM_AllocPhys();
			if (!frame) {
				Warning("MM_Allocate - Out of Memory (Called by %p)", __builtin_return_address(0));
				return;
			}
			if (!MM_Map((void *)page, frame)) {
				MM_DerefPhys(frame);
				return;
			}
			memset((void *)page, 0, kPage);
			MM_RefPhys(frame); // the zero page's own permanent reference
			__atomic_store_n(&giMM_ZeroPage, frame, __ATOMIC_RELEASE);
		}
	}
	if (!IsMapped(page)) {
		if (!MM_Map((void *)page, giMM_ZeroPage))
			return;
		MM_RefPhys(giMM_ZeroPage);
	}
	Uint32 &e = PTE(page);
	e = (e & ~kWrite) | kCOW;
	Invlpg(page);
}

void MM_Deallocate(void *VAddr)
{
	const tVAddr va = (tVAddr)VAddr;
	if (PDE(va) == 0) {
		Warning("MM_Deallocate - Directory not mapped");
		return;
	}
	Uint32 &e = PTE(va);
	if (e == 0) {
		Warning("MM_Deallocate - Page is not allocated");
		return;
	}
	const tPAddr frame = e & kFrameMask;
	e = 0;
	Invlpg(va);
	MM_DerefPhys(frame);
}

tPAddr MM_GetPhysAddr(const void *Addr)
{
	const tVAddr va = (tVAddr)Addr;
	if (!IsMapped(va))
		return 0;
	return (PTE(va) & kFrameMask) | (va & (kPage - 1));
}

Uint MM_GetFlags(const void *VAddr)
{
	const tVAddr va = (tVAddr)VAddr;
	if (!IsMapped(va))
		return 0;
	const Uint32 e = PTE(va);
	Uint flags = 0;
	if (!(e & kWrite))
		flags |= MM_PAGE_READONLY;
	if (!(e & kUser))
		flags |= MM_PAGE_KERNEL;
	if (e & kCOW)
		flags |= MM_PAGE_COW;
	return flags;
}

void MM_SetFlags(void *VAddr, Uint Flags, Uint Mask)
{
	const tVAddr va = (tVAddr)VAddr;
	if (!IsMapped(va))
		return;
	Uint32 &pde = PDE(va);
	Uint32 &e = PTE(va);
	if (Mask & MM_PAGE_READONLY) {
		if (Flags & MM_PAGE_READONLY) {
			e &= ~kWrite;
		} else {
			pde |= kWrite;
			e |= kWrite;
		}
	}
	if (Mask & MM_PAGE_KERNEL) {
		if (Flags & MM_PAGE_KERNEL) {
			e &= ~kUser;
		} else {
			pde |= kUser;
			e |= kUser;
		}
	}
	if (Mask & MM_PAGE_COW) {
		if (Flags & MM_PAGE_COW)
			e = (e | kCOW) & ~kWrite;
		else
			e = (e & ~kCOW) | kWrite;
	}
	Invlpg(va);
}

int MM_IsUserRange(tVAddr Addr, size_t Size)
{
	const Uint64 end = (Uint64)Addr + Size;
	return Addr < MM_USER_MAX && end <= MM_USER_MAX;
}

tPAddr MM_AllocateUser(void *VAddr)
{
	if (!MM_IsUserRange((tVAddr)VAddr, 1))
		return 0;
	return MM_Allocate(VAddr);
}

void MM_DeallocateUser(void *VAddr)
{
	if (MM_IsUserRange((tVAddr)VAddr, 1))
		MM_Deallocate(VAddr);
}

void MM_SetFlagsUser(void *VAddr, Uint Flags, Uint Mask)
{
	if (MM_IsUserRange((tVAddr)VAddr, 1))
		MM_SetFlags(VAddr, Flags, Mask);
}

int MM_IsValidBuffer(tVAddr Addr, size_t Size) { return CheckBuffer(Addr, Size, false); }

int MM_IsValidBufferW(tVAddr Addr, size_t Size)
{
	// A yes means the kernel can write there without faulting: shared
	// pages become the caller's own first (a no when there is no frame).
	if (!CheckBuffer(Addr, Size, true))
		return 0;
	if (Addr < MM_USER_MAX && Proc_GetCurThread && Proc_GetCurThread() && InterruptsOn())
		return MakeUserRangePrivate(Addr, Size) ? 1 : 0;
	return 1;
}

int MM_PrepareUserWrite(tVAddr Addr, size_t Size)
{
	if (!CheckBuffer(Addr, Size, true))
		return EINVAL;
	return MakeUserRangePrivate(Addr, Size) ? 0 : ENOMEM;
}

tPAddr MM_DuplicatePage(tVAddr VAddr)
{
	const tVAddr page = VAddr & ~(kPage - 1);
	if (!IsMapped(page))
		return 0;
	const tPAddr frame = MM_AllocPhys();
	if (!frame)
		return 0;
	// Read-only while the copy runs, so the copy is of one state.
	Uint32 &e = PTE(page);
	const Uint32 wasWritable = e & kWrite;
	e &= ~kWrite;
	Invlpg(page);
	void *tmp = MM_MapTemp(frame);
	memcpy(tmp, (const void *)page, kPage);
	MM_FreeTemp(tmp);
	e |= wasWritable;
	Invlpg(page);
	return frame;
}

// ---- Page faults ---------------------------------------------------------------------

void MM_PageFault(Uint Addr, Uint ErrorCode, tRegs *Regs)
{
	const tVAddr page = Addr & ~(kPage - 1);
	bool cowFailed = false;
	if (PDE(Addr) & kPresent) {
		Uint32 &e = PTE(Addr);
		if ((e & (kPresent | kCOW)) == (kPresent | kCOW)) {
			// Copying may wait for the allocator or a temporary slot;
			// interrupts come back only if the faulting code had them.
			if (Regs->eflags & EFLAGS_IF)
				__asm__ __volatile__("sti" ::: "memory");
			const tPAddr old = e & kFrameMask;
			if (MM_GetRefCount(old) == 1) {
				e = (e & ~kCOW) | kPresent | kWrite;
				Invlpg(page);
				return;
			}
			const tPAddr copy = MM_DuplicatePage(page);
			if (copy) {
				// Copying may have waited: a sharer of this space may have
				// resolved the page meanwhile, and then its work stands.
				if ((e & (kFrameMask | kPresent | kCOW)) != (old | kPresent | kCOW)) {
					MM_DerefPhys(copy);
					return;
				}
				e = copy | kPresent | kWrite | (e & kUser);
				Invlpg(page);
				MM_DerefPhys(old);
				return;
			}
			// Never hand out a frame we do not have: the fault stays unresolved.
			Log_Warning("MMVirt", "No memory to copy the shared page at %p", (void *)Addr);
			cowFailed = true;
		} else if ((e & (kPresent | kWatched)) == (kPresent | kWatched) && !(e & kWrite)) {
			const tWatchpoint *wp = nullptr;
			if (Addr >= KERNEL_BASE) {
				for (wp = gapKernelWatchpoints[(Addr >> 12) % kWatchBuckets]; wp; wp = wp->Next) {
					if (wp->PageNum == Addr >> 12)
						break;
				}
			}
			if (wp) {
				const Uint word = (Addr & (kPage - 1)) / 4;
				if (wp->Bitmap[word / 8] & (1u << (word % 8)))
					Log_Error("DEBUG", "Watchpoint %p written by %x:%p", (void *)Addr, Regs->cs,
						  (void *)Regs->eip);
				Regs->eflags |= EFLAGS_TF;
			} else {
				Log_Warning("MMVirt", "PF_WATCHED set on %p but no watchpoint info avaliable", (void *)Addr);
			}
			e |= kWrite;
			Invlpg(page);
			return;
		}
	}

	// The kernel's own user-copy routines fail the call instead.
	if (!(ErrorCode & 4) && Addr < MM_USER_MAX) {
		if (const Uint32 resume = UserCopyFixup(Regs->eip)) {
			Regs->eip = resume;
			Regs->eax = cowFailed ? ENOMEM : EINVAL;
			return;
		}
	}

	ClearTrapFlag();
	if (Proc_GetCurThread) {
		if (tThread *cur = Proc_GetCurThread())
			cur->bInstrTrace = 0;
	}

	const char *access = (ErrorCode & 2) ? "write to" : "read from";
	const char *kind = (ErrorCode & 1) ? "bad/locked" : "non-present";
	const char *fetch = (ErrorCode & 16) ? " (Instruction Fetch)" : "";
	if ((ErrorCode & 4) && Threads_SegFault) {
		__asm__ __volatile__("sti" ::: "memory");
		Log_Warning("MMVirt", "User %s %s memory%s", access, kind, fetch);
		Log_Warning("MMVirt", "Instruction %04x:%08x accessed %p", Regs->cs, Regs->eip, (void *)Addr);
		Error_Backtrace(Regs->eip, Regs->ebp);
		Threads_SegFault(Addr);
		return;
	}

	Debug_KernelPanic();
	if (ErrorCode & 8)
		Warning("Reserved Bits Trashed!");
	else
		Warning("Kernel %s %s memory%s", access, kind, fetch);
	Log("CPU %i - Code at %p accessed %p", GetCPUNum(), (void *)Regs->eip, (void *)Addr);
	Error_Backtrace(Regs->eip, Regs->ebp);
	// From ring 0 the processor pushed no esp: the stack continues where
	// the frame record would have held it.
	const Uint32 esp = (Regs->cs & 3) ? Regs->esp : (Uint32)(tVAddr)&Regs->esp;
	Log("EAX %08x ECX %08x EDX %08x EBX %08x", Regs->eax, Regs->ecx, Regs->edx, Regs->ebx);
	Log("ESP %08x EBP %08x ESI %08x EDI %08x", esp, Regs->ebp, Regs->esi, Regs->edi);
	Log("CS:EIP %04x:%08x", Regs->cs, Regs->eip);
	Log("DS %04x ES %04x FS %04x GS %04x", Regs->ds, Regs->es, Regs->fs, Regs->gs);
	Log("DR0 %08x DR1 %08x", ReadDR0(), ReadDR1());
	Panic("Page Fault at 0x%x (Accessed 0x%x)", Regs->eip, Addr);
}

} // extern "C"
