/*
 * Kernel heap: one contiguous region of kernel memory, grown a page at a
 * time, carved into blocks that lie back to back. Each block is a head, the
 * caller's bytes and a foot that links back to the head, so the heap walks
 * forwards by size and backwards through the feet. Heads record who
 * allocated (or freed) a block and when, which makes leaks and double frees
 * traceable; every allocation checks the whole heap first and a corrupted
 * heap is a panic with a listing. The heap favours diagnosability over
 * speed: allocation is a linear best-fit walk.
 *
 * Invariants: blocks tile [gHeapStart, gHeapEnd) exactly; sizes are
 * non-zero multiples of 32; two free blocks are never adjacent; the heap
 * never shrinks.
 *
 * Locking: glHeap guards the block structure (splitting, merging, marking)
 * and growth. It stands in for a sleeping mutex with a short spinlock until
 * mutexes exist, so nothing that may sleep runs under it: page mapping
 * drops the lock while gbHeapGrowing keeps a second grower out, and
 * messages are logged once it is released. Validation walks take no lock.
 * The heap is not for interrupt handlers: allocation and freeing assert it.
 */
#include <kovra.h>
#include <heap.h>
#include <mm_virt.h>

// Services that join the kernel later in start-up; null until linked in.
extern "C" {
__attribute__((weak)) tPAddr MM_Allocate(void *VAddr);
__attribute__((weak)) tPAddr MM_GetPhysAddr(const void *Addr);
__attribute__((weak)) tTime now(void);
__attribute__((weak)) int Arch_InIRQ(void);
__attribute__((weak)) void Proc_PrintBacktrace(void);
__attribute__((weak)) void Threads_Yield(void);
}

namespace {

constexpr Uint kMagicUsed = 0x44455355; // "USED"
constexpr Uint kMagicFree = 0x45455246; // "FREE"
constexpr Uint kMagicFoot = 0x544F4F46; // "FOOT"
constexpr Uint kMinBlock = 32;
constexpr Uint kMaxBlock = 0x80000000;
constexpr Uint kOverhead = sizeof(tHeapHead) + sizeof(tHeapFoot);
constexpr Uint kInitialSize = 0x8000;

// glHeap's type. Swap the body for a tMutex once sleeping mutexes exist;
// callers only see Acquire and Release.
class CAPABILITY("mutex") HeapLock {
  public:
	void Acquire() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { SHORTLOCK(&m_Spin); }
	void Release() RELEASE() NO_THREAD_SAFETY_ANALYSIS { SHORTREL(&m_Spin); }
	// A fresh install (the host tests reinstall after a panic unwound).
	void Reset() NO_THREAD_SAFETY_ANALYSIS { m_Spin = tShortSpinlock{}; }

  private:
	tShortSpinlock m_Spin{};
};

} // namespace

extern "C" {
void *gHeapStart;
void *gHeapEnd;
}

namespace {

constinit HeapLock glHeap;
tVAddr gHeapLimit;             // the region's end: the heap never passes it
tVAddr gHeapMapped;            // end of the pages mapped so far (grower only)
bool gbHeapGrowing;            // a grower is mapping pages with glHeap dropped
volatile int gbHeapValidating; // a validation or dump is running

inline tHeapHead *HeapStart() { return (tHeapHead *)gHeapStart; }

inline tHeapHead *Heap_NextHead(tHeapHead *Head) { return (tHeapHead *)((Uint8 *)Head + Head->Size); }

inline tHeapFoot *Heap_FootOf(tHeapHead *Head) { return (tHeapFoot *)((Uint8 *)Head + Head->Size) - 1; }

inline tHeapHead *Heap_HeadOf(void *Ptr) { return (tHeapHead *)((Uint8 *)Ptr - sizeof(tHeapHead)); }

inline tPAddr PhysOf(const void *Addr) { return MM_GetPhysAddr ? MM_GetPhysAddr(Addr) : 0; }

inline tTime Now() { return now ? now() : 0; }

bool Heap_int_InIRQ() { return Arch_InIRQ && Arch_InIRQ(); }

// The block size a request of Bytes needs: Bytes plus head and foot,
// rounded up to 32. Requests beyond the largest valid block (whose rounding
// would also wrap) have none.
bool Heap_int_NeedFor(size_t Bytes, Uint *Need)
{
	const Uint64 need = ((Uint64)Bytes + kOverhead + kMinBlock - 1) & ~(Uint64)(kMinBlock - 1);
	if (need > kMaxBlock)
		return false;
	*Need = (Uint)need;
	return true;
}

// A pointer a caller may hand back: its head and the smallest foot lie
// inside the heap, so reading the head can never leave mapped memory.
bool Heap_int_InRange(const void *Ptr)
{
	const tVAddr p = (tVAddr)Ptr;
	return p >= (tVAddr)gHeapStart + sizeof(tHeapHead) && p + sizeof(tHeapFoot) <= (tVAddr)gHeapEnd &&
	       p + sizeof(tHeapFoot) > p;
}

// Head's size keeps the whole block inside the heap.
bool Heap_int_SizeFits(const tHeapHead *Head)
{
	const Uint size = Head->Size;
	return size >= kMinBlock && size % kMinBlock == 0 && size <= (tVAddr)gHeapEnd - (tVAddr)Head;
}

// A free block may be 32 bytes, where the foot overlaps the head's
// AllocateTime: free heads therefore never carry (or clear) a time, only
// the fields up to Magic. Used blocks are at least 64 bytes.
constexpr size_t kFreeHeadBytes = offsetof(tHeapHead, AllocateTime);
static_assert(kFreeHeadBytes + sizeof(tHeapFoot) <= kMinBlock);

void SetFreeHead(tHeapHead *Head, Uint Size)
{
	Head->Size = Size;
	Head->ValidSize = 0;
	Head->File = nullptr;
	Head->Line = 0;
	Head->Magic = kMagicFree;
}

void FormatFree(tHeapHead *Head, Uint Size)
{
	SetFreeHead(Head, Size);
	tHeapFoot *foot = Heap_FootOf(Head);
	foot->Magic = kMagicFoot;
	foot->Head = Head;
}

// Clears a free head swallowed by a merge.
void ZeroFreeHead(tHeapHead *Head) { memset(Head, 0, kFreeHeadBytes); }

void ZeroFoot(tHeapFoot *Foot) { memset(Foot, 0, sizeof(tHeapFoot)); }

#if KOVRA_HOST
// A host process has no debug registers.
inline void Heap_int_DropWatch(tHeapHead *) {}
#else
inline void Heap_int_DropWatch(tHeapHead *Head) { Heap_int_WatchBlock(Head, 0); }
#endif

// Joins free block Head with free neighbours; returns the merged block.
tHeapHead *Heap_int_Merge(tHeapHead *Head) REQUIRES(glHeap)
{
	ASSERT(Heap_NextHead(Head) <= gHeapEnd);
	if (Head != HeapStart()) {
		tHeapFoot *between = (tHeapFoot *)Head - 1;
		tHeapHead *prev = between->Head;
		if (prev->Magic == kMagicFree) {
			prev->Size += Head->Size;
			Heap_FootOf(prev)->Head = prev;
			ZeroFreeHead(Head);
			ZeroFoot(between);
			Head = prev;
		}
	}
	tHeapHead *next = Heap_NextHead(Head);
	if ((void *)next < gHeapEnd && next->Magic == kMagicFree) {
		tHeapFoot *between = Heap_FootOf(Head);
		Head->Size += next->Size;
		Heap_FootOf(Head)->Head = Head;
		ZeroFreeHead(next);
		ZeroFoot(between);
	}
	return Head;
}

// Why a growth failed; reported once glHeap is dropped, since the log may
// one day need the heap itself.
struct GrowFailure {
	enum Kind { None, Busy, LimitReached, ZeroBytes, LimitExceeded, OutOfMemory } Why = None;
	tVAddr At = 0; // the end that would have passed the limit
};

// A failed growth lists the heap once; again only when its block layout
// has changed or kRelistMs have passed, since a listing through the
// synchronous log takes seconds and allocations keep failing meanwhile.
constexpr tTime kRelistMs = 5000;
const char *Heap_int_CheckBlock(tHeapHead *Head);
bool gbOOMListed;
Uint32 giOOMListedShape;
tTime giOOMListedAt;

// A hash of every block's place, size and state: equal while the heap
// keeps its shape.
Uint32 Heap_int_Shape()
{
	Uint32 h = 2166136261u;
	auto mix = [&h](Uint32 V) {
		h ^= V;
		h *= 16777619u;
	};
	for (tHeapHead *head = HeapStart(); (void *)head < gHeapEnd; head = Heap_NextHead(head)) {
		if (Heap_int_CheckBlock(head))
			return 0; // the validation that follows reports it
		mix((Uint32)(tVAddr)head);
		mix(head->Size);
		mix(head->Magic);
	}
	return h;
}

void Heap_int_ReportOOM(size_t Bytes)
{
	Warning("OOM - Heap_Extend (%i bytes)", (int)Bytes);
	const tTime t = now ? now() : 0;
	const Uint32 shape = Heap_int_Shape();
	if (!gbOOMListed || shape != giOOMListedShape || t - giOOMListedAt >= kRelistMs) {
		Heap_ValidateDump(1);
		gbOOMListed = true;
		giOOMListedShape = Heap_int_Shape();
		giOOMListedAt = t;
		return;
	}
	Heap_ValidateDump(0);
	Log_Notice("Heap", "OOM - heap unchanged since its listing %lli ms ago, not listed again",
	           (Sint64)(t - giOOMListedAt));
}

void Heap_int_ReportGrowth(const GrowFailure &Failure, size_t Bytes)
{
	switch (Failure.Why) {
	case GrowFailure::LimitReached:
		Log_Error("Heap", "Heap limit reached (%p)", (void *)gHeapLimit);
		break;
	case GrowFailure::ZeroBytes:
		Log_Warning("Heap", "Heap_Extend called with Bytes=%i", (int)Bytes);
		break;
	case GrowFailure::LimitExceeded:
		Log_Error("Heap", "Heap limit exceeded (%p)", (void *)Failure.At);
		break;
	case GrowFailure::OutOfMemory:
		Heap_int_ReportOOM(Bytes);
		break;
	case GrowFailure::Busy:
	case GrowFailure::None:
		break;
	}
}

// Grows the heap by at least Bytes (whole pages) and returns the free block
// that now ends the heap, or NULL with the reason in *Failure. Page mapping
// may sleep, so glHeap is dropped around it; gHeapEnd moves only once the
// pages are in.
tHeapHead *Heap_int_Extend(size_t Bytes, GrowFailure *Failure) REQUIRES(glHeap)
{
	while (gbHeapGrowing) {
		// Another thread is mapping pages; let it finish. Without threads
		// nobody else can be growing, so give up rather than spin.
		if (!Threads_Yield) {
			Failure->Why = GrowFailure::Busy;
			return nullptr;
		}
		glHeap.Release();
		Threads_Yield();
		glHeap.Acquire();
	}

	const tVAddr end = (tVAddr)gHeapEnd;
	if (end == gHeapLimit) {
		Failure->Why = GrowFailure::LimitReached;
		return nullptr;
	}
	if (Bytes == 0) {
		Failure->Why = GrowFailure::ZeroBytes;
		return nullptr;
	}
	const Uint64 newEnd64 = (Uint64)end + (((Uint64)Bytes + PAGE_SIZE - 1) & ~(Uint64)(PAGE_SIZE - 1));
	if (newEnd64 > gHeapLimit) {
		Failure->Why = GrowFailure::LimitExceeded;
		Failure->At = (tVAddr)newEnd64;
		return nullptr;
	}
	const tVAddr newEnd = (tVAddr)newEnd64;

	// Pages mapped by an earlier, failed growth are already there.
	if (gHeapMapped < end)
		gHeapMapped = end;
	gbHeapGrowing = true;
	glHeap.Release();
	bool mapped = true;
	while (gHeapMapped < newEnd) {
		if (!MM_Allocate || !MM_Allocate((void *)gHeapMapped)) {
			mapped = false;
			break;
		}
		gHeapMapped += PAGE_SIZE;
	}
	glHeap.Acquire();
	gbHeapGrowing = false;

	if (!mapped) {
		Failure->Why = GrowFailure::OutOfMemory;
		return nullptr;
	}
	tHeapHead *head = (tHeapHead *)end;
	gHeapEnd = (void *)newEnd;
	FormatFree(head, newEnd - end);
	return Heap_int_Merge(head);
}

// Makes free block Head a used block of Need bytes, splitting off the rest.
void Heap_int_Take(tHeapHead *Head, Uint Need, const char *File, int Line, size_t Bytes) REQUIRES(glHeap)
{
	if (Head->Size > Need) {
		tHeapFoot *oldFoot = Heap_FootOf(Head);
		tHeapHead *rest = (tHeapHead *)((Uint8 *)Head + Need);
		SetFreeHead(rest, Head->Size - Need);
		oldFoot->Head = rest;
		Head->Size = Need;
		tHeapFoot *foot = Heap_FootOf(Head);
		foot->Magic = kMagicFoot;
		foot->Head = Head;
	}
	Head->Magic = kMagicUsed;
	Head->ValidSize = (int)Bytes;
	Head->File = File;
	Head->Line = Line;
	Head->AllocateTime = Now();
}

// What the allocation walk found wrong with a block.
enum class BadBlock { None, Misaligned, TooSmall, TooLarge, PastEnd, Magic };

BadBlock Heap_int_CheckWalked(const tHeapHead *Head)
{
	if (Head->Size % kMinBlock)
		return BadBlock::Misaligned;
	if (Head->Size < kMinBlock)
		return BadBlock::TooSmall;
	if (Head->Size > kMaxBlock)
		return BadBlock::TooLarge;
	if (Head->Size > (tVAddr)gHeapEnd - (tVAddr)Head)
		return BadBlock::PastEnd;
	if (Head->Magic != kMagicUsed && Head->Magic != kMagicFree)
		return BadBlock::Magic;
	return BadBlock::None;
}

void Heap_int_ReportWalked(tHeapHead *Head, BadBlock Why)
{
	const Uint size = Head->Size;
	const tPAddr phys = PhysOf(Head);
	switch (Why) {
	case BadBlock::Misaligned:
		Log_Warning("Heap", "Size of heap address %p is invalid - not aligned (0x%x) [at paddr 0x%x]",
		            Head, size, phys);
		break;
	case BadBlock::TooSmall:
		Log_Warning("Heap", "Size of heap address %p is invalid - Too small (0x%x) [at paddr 0x%x]",
		            Head, size, phys);
		break;
	case BadBlock::TooLarge:
		Log_Warning("Heap", "Size of heap address %p is invalid - Over 2GiB (0x%x) [at paddr 0x%x]",
		            Head, size, phys);
		break;
	case BadBlock::PastEnd:
		Log_Warning("Heap",
		            "Size of heap address %p is invalid - Past heap end (0x%x) [at paddr 0x%x]", Head,
		            size, phys);
		break;
	case BadBlock::Magic:
		Log_Warning("Heap", "Magic of heap address %p is invalid (%p = 0x%x)", Head, &Head->Magic,
			    Head->Magic);
		break;
	case BadBlock::None:
		break;
	}
}

// What is wrong with a block a caller hands back. Freeing checks under
// glHeap, so that two frees of one block cannot both pass. The size is
// checked before the foot is read, so a forged head cannot send the read
// outside the heap.
enum class BadFree { None, Freed, Magic, Size, Backlink, FootMagic };

BadFree Heap_int_CheckOwned(tHeapHead *Head)
{
	if (Head->Magic == kMagicFree)
		return BadFree::Freed;
	if (Head->Magic != kMagicUsed)
		return BadFree::Magic;
	if (!Heap_int_SizeFits(Head))
		return BadFree::Size;
	const tHeapFoot *foot = Heap_FootOf(Head);
	if (foot->Head != Head)
		return BadFree::Backlink;
	if (foot->Magic != kMagicFoot)
		return BadFree::FootMagic;
	return BadFree::None;
}

// ---- Validation listing ---------------------------------------------------------

const char *OwnerPrefix(const tHeapHead *Head) { return Head->Magic == kMagicFree ? "was " : ""; }

bool FootReadable(const tHeapHead *Head) { return Heap_int_SizeFits(Head); }

void ListBlock(tHeapHead *Head)
{
	Log_Debug("Heap", "%p (%P): 0x%08x (%i) %4C", Head, PhysOf(Head), Head->Size, Head->ValidSize,
	          &Head->Magic);
	if (FootReadable(Head)) {
		tHeapFoot *foot = Heap_FootOf(Head);
		Log_Debug("Heap", "%p %4C", foot->Head, &foot->Magic);
	}
	if (Head->File)
		Log_Debug("Heap", "%sowned by %s:%i", OwnerPrefix(Head), Head->File, Head->Line);
	Log_Debug("Heap", "");
}

void ListBadBlock(tHeapHead *Head)
{
	Log_Debug("Heap", "%p (%P): 0x%08lx %i %4C", Head, PhysOf(Head), Head->Size, Head->ValidSize,
	          &Head->Magic);
	if (FootReadable(Head)) {
		tHeapFoot *foot = Heap_FootOf(Head);
		Log_Debug("Heap", "Foot %p = {Head:%p,Magic:%4C}", foot, foot->Head, &foot->Magic);
	}
	if (Head->File)
		Log_Debug("Heap", "%sowned by %s:%i", OwnerPrefix(Head), Head->File, Head->Line);
	Log_Debug("Heap", "");
}

// The forward walk's verdict on one block, nullptr when it is sound.
const char *Heap_int_CheckBlock(tHeapHead *Head)
{
	if (Head->Size == 0)
		return "HALTED - Size is zero";
	if (Head->Size % kMinBlock)
		return "HALTED - Size is malaligned";
	if (Head->Magic != kMagicUsed && Head->Magic != kMagicFree)
		return "HALTED - Head Magic is Bad";
	// Checked before the foot is read: a size running past the end would
	// take the read outside the heap.
	if (!Heap_int_SizeFits(Head))
		return "HALTED - Size runs past the heap end";
	const tHeapFoot *foot = Heap_FootOf(Head);
	if (foot->Magic != kMagicFoot)
		return "HALTED - Foot Magic is Bad";
	if (foot->Head != Head)
		return "HALTED - Footer backlink is invalid";
	return nullptr;
}

// Lists the heap from its end back to Bad, checking each block on the way.
void Heap_int_WalkBackwards(tHeapHead *Bad)
{
	tHeapFoot *foot = (tHeapFoot *)gHeapEnd - 1;
	Log_Debug("Heap", "==== Going Backwards ==== (from %p)", foot);
	while ((void *)foot > gHeapStart) {
		tHeapHead *head = foot->Head;
		Log_Debug("Heap", "head=%p", head);
		if (foot->Magic != kMagicFoot) {
			Log_Warning("Heap", "HALTED - Foot Magic is Bad");
			return;
		}
		// The back link must name a head below its foot before it is read.
		if ((void *)head < gHeapStart || (tVAddr)head >= (tVAddr)foot ||
		    ((tVAddr)head - (tVAddr)gHeapStart) % kMinBlock) {
			Log_Warning("Heap", "HALTED - Footer backlink is invalid");
			return;
		}
		ListBadBlock(head);
		if (head->Magic != kMagicUsed && head->Magic != kMagicFree) {
			Log_Warning("Heap", "HALTED - Head Magic is Bad");
			return;
		}
		if (head->Size % kMinBlock) {
			Log_Warning("Heap", " - Size is malaligned (&0x%x)", ~(kMinBlock - 1));
			return;
		}
		if ((Uint8 *)head + head->Size != (Uint8 *)(foot + 1)) {
			Log_Warning("Heap", "HALTED - Footer backlink is invalid");
			return;
		}
		if (head == Bad)
			return;
		foot = (tHeapFoot *)head - 1;
	}
}

} // namespace

// ---- Installation and validation ----------------------------------------------------

#if !KOVRA_HOST
extern "C" tHeapRegion Heap_int_Region(void) { return {MM_KHEAP_BASE, MM_KHEAP_MAX}; }
#endif

extern "C" void Heap_Install(void)
{
	const tHeapRegion region = Heap_int_Region();
	glHeap.Reset();
	gHeapStart = gHeapEnd = (void *)region.Base;
	gHeapLimit = region.Limit;
	gHeapMapped = region.Base;
	gbHeapGrowing = false;
	gbHeapValidating = 0;
	gbOOMListed = false;
	GrowFailure failure;
	glHeap.Acquire();
	Heap_int_Extend(kInitialSize, &failure);
	glHeap.Release();
	Heap_int_ReportGrowth(failure, kInitialSize);
}

extern "C" int Heap_ValidateDump(int bVerbose)
{
	if (gbHeapValidating)
		return 0;
	gbHeapValidating = 1;

	tHeapHead *head = HeapStart();
	const char *fault = nullptr;
	while ((void *)head < gHeapEnd) {
		if (bVerbose)
			ListBlock(head);
		fault = Heap_int_CheckBlock(head);
		if (fault)
			break;
		head = Heap_NextHead(head);
	}
	if (!fault) {
		gbHeapValidating = 0;
		return 0;
	}

	Log_Warning("Heap", "%s", fault);
	ListBadBlock(head);
	Heap_int_WalkBackwards(head);
	Panic("Heap_Dump - Heap is corrupted, kernel panic! (%p)", head);
}

extern "C" int Heap_Validate(void) { return Heap_ValidateDump(0); }

extern "C" int Heap_Dump(void) { return Heap_ValidateDump(1); }

// ---- Allocation -----------------------------------------------------------------------

extern "C" void *Heap_Allocate(const char *File, int Line, size_t Bytes)
{
	ASSERT(!Heap_int_InIRQ());
	if (Bytes == 0)
		return nullptr;
	Uint need;
	if (!Heap_int_NeedFor(Bytes, &need))
		return nullptr;

	Heap_ValidateDump(0);

	glHeap.Acquire();
	tHeapHead *best = nullptr;
	for (tHeapHead *head = HeapStart(); (void *)head < gHeapEnd; head = Heap_NextHead(head)) {
		const BadBlock why = Heap_int_CheckWalked(head);
		if (why != BadBlock::None) {
			glHeap.Release();
			Heap_int_ReportWalked(head, why);
			Heap_ValidateDump(0);
			return nullptr;
		}
		if (head->Magic != kMagicFree || head->Size < need)
			continue;
		if (head->Size == need) {
			best = head;
			break;
		}
		if (!best || head->Size < best->Size)
			best = head;
	}
	if (!best) {
		GrowFailure failure;
		best = Heap_int_Extend(need, &failure);
		if (!best) {
			glHeap.Release();
			Heap_int_ReportGrowth(failure, need);
			Warning("OOM when allocating 0x%x bytes", need);
			return nullptr;
		}
	}
	Heap_int_Take(best, need, File, Line, Bytes);
	glHeap.Release();
	return best->Data;
}

extern "C" void *Heap_AllocateZero(const char *File, int Line, size_t Bytes)
{
	void *ret = Heap_Allocate(File, Line, Bytes);
	if (ret)
		memset(ret, 0, Bytes);
	return ret;
}

extern "C" int Heap_IsHeapAddr(void *Ptr)
{
	if (!Heap_int_InRange(Ptr) || (tVAddr)Ptr % 4)
		return 0;
	const Uint magic = Heap_HeadOf(Ptr)->Magic;
	return magic == kMagicUsed || magic == kMagicFree;
}

extern "C" void Heap_Deallocate(const char *File, int Line, void *Ptr)
{
	ASSERT(!Heap_int_InIRQ());
	if (!Ptr || Ptr == (void *)-1)
		return;
	if ((tVAddr)Ptr % 4) {
		Log_Warning("Heap", "free - Passed a non-aligned address (%p)", Ptr);
		return;
	}
	if (!Heap_int_InRange(Ptr)) {
		Log_Warning("Heap", "free - Passed a non-heap address by %p (%p < %p < %p)",
			    __builtin_return_address(0), gHeapStart, Ptr, gHeapEnd);
		return;
	}

	tHeapHead *head = Heap_HeadOf(Ptr);
	glHeap.Acquire();
	const BadFree why = Heap_int_CheckOwned(head);
	if (why == BadFree::None) {
		Heap_int_DropWatch(head);
		head->Magic = kMagicFree;
		head->File = File;
		head->Line = Line;
		head->ValidSize = 0;
		Heap_int_Merge(head);
		glHeap.Release();
		return;
	}
	// Report with the lock dropped: the block is left as it was.
	const char *const ownerFile = head->File;
	const int ownerLine = head->Line;
	glHeap.Release();
	switch (why) {
	case BadFree::Freed:
		Log_Warning("Heap", "free - Passed a freed block (%p) by %s:%i (was freed by %s:%i)", head,
		            File, Line, ownerFile, ownerLine);
		if (Proc_PrintBacktrace)
			Proc_PrintBacktrace();
		return;
	case BadFree::Magic:
		Log_Warning("Heap", "free - Magic value is invalid (%p, 0x%x)", head, head->Magic);
		break;
	case BadFree::Size:
		Log_Warning("Heap", "free - Size is invalid (%p, 0x%x)", head, head->Size);
		break;
	case BadFree::Backlink:
		Log_Warning("Heap", "free - Footer backlink is incorrect (%p, 0x%x)", head,
			    (Uint)(tVAddr)Heap_FootOf(head)->Head);
		break;
	case BadFree::FootMagic: {
		tHeapFoot *foot = Heap_FootOf(head);
		Log_Warning("Heap", "free - Footer magic is invalid (%p, %p = 0x%x)", head, &foot->Magic,
		            foot->Magic);
		break;
	}
	case BadFree::None:
		break;
	}
	Log_Notice("Heap", "Allocated by %s:%i", ownerFile, ownerLine);
}

extern "C" void *Heap_Reallocate(const char *File, int Line, void *Ptr, size_t Bytes)
{
	ASSERT(!Heap_int_InIRQ());
	if (!Ptr)
		return Heap_Allocate(File, Line, Bytes);

	tHeapHead *head = Heap_HeadOf(Ptr);
	if (!Heap_int_InRange(Ptr) || (tVAddr)Ptr % 4 ||
	    (head->Magic != kMagicUsed && head->Magic != kMagicFree)) {
		Log_Error("Heap", "%s:%i passed non-heap address %p when reallocating to %zi", File, Line,
		          Ptr, Bytes);
		return nullptr;
	}
	// Only a live block may grow: a freed one may already be merged away
	// or handed to someone else.
	const BadFree why = Heap_int_CheckOwned(head);
	if (why == BadFree::Freed) {
		Log_Warning("Heap", "realloc - Passed a freed block (%p) by %s:%i (was freed by %s:%i)", head,
		            File, Line, head->File, head->Line);
		return nullptr;
	}
	if (why != BadFree::None) {
		Log_Error("Heap", "%s:%i passed non-heap address %p when reallocating to %zi", File, Line,
		          Ptr, Bytes);
		return nullptr;
	}
	Uint need;
	if (!Heap_int_NeedFor(Bytes, &need))
		return nullptr;
	if (head->Size >= need)
		return Ptr;

	Heap_ValidateDump(0);

	glHeap.Acquire();
	Heap_int_DropWatch(head);

	// Forwards into a free neighbour: the data stays where it is.
	tHeapHead *next = Heap_NextHead(head);
	if ((void *)next < gHeapEnd && next->Magic == kMagicFree && head->Size + next->Size >= need) {
		const Uint total = head->Size + next->Size;
		tHeapFoot *between = Heap_FootOf(head);
		tHeapFoot *nextFoot = Heap_FootOf(next);
		ZeroFreeHead(next);
		ZeroFoot(between);
		if (total == need) {
			head->Size = total;
			nextFoot->Head = head;
		} else {
			head->Size = need;
			tHeapFoot *foot = Heap_FootOf(head);
			foot->Magic = kMagicFoot;
			foot->Head = head;
			tHeapHead *rest = Heap_NextHead(head);
			SetFreeHead(rest, total - need);
			nextFoot->Head = rest;
		}
		head->File = File;
		head->Line = Line;
		head->ValidSize = (int)Bytes;
		glHeap.Release();
		return Ptr;
	}

	// Backwards into a free neighbour: the data moves down.
	if (head != HeapStart()) {
		tHeapFoot *between = (tHeapFoot *)head - 1;
		tHeapHead *prev = between->Head;
		if (prev->Magic == kMagicFree && prev->Size + head->Size >= need) {
			const Uint oldSize = head->Size;
			const tTime born = head->AllocateTime;
			tHeapFoot *foot = Heap_FootOf(head);
			// Clear the old head and the foot between first: the moved
			// data may land on them, and a 32-byte prev's foot overlaps
			// the time written below.
			memset(head, 0, sizeof(tHeapHead));
			ZeroFoot(between);
			prev->Size += oldSize;
			prev->Magic = kMagicUsed;
			prev->File = File;
			prev->Line = Line;
			prev->ValidSize = (int)Bytes;
			prev->AllocateTime = born;
			memmove(prev->Data, (Uint8 *)head + sizeof(tHeapHead), oldSize - kOverhead);
			foot->Head = prev;
			const bool surplus = prev->Size > need;
			glHeap.Release();
			if (surplus)
				Warning("[Heap   ] TODO: Space efficient realloc when new size is smaller");
			return prev->Data;
		}
	}
	glHeap.Release();

	// Move to a new block.
	void *ret = Heap_Allocate(File, Line, Bytes);
	if (!ret)
		return nullptr;
	tHeapHead *nextHead = Heap_HeadOf(ret);
	ASSERTC((head->Size), <, (nextHead->Size));
	memcpy(ret, Ptr, head->Size - kOverhead);
	Heap_Deallocate(__FILE__, 562, Ptr);
	Heap_ValidateDump(0);
	return ret;
}

// ---- Statistics -----------------------------------------------------------------------

extern "C" void Heap_Stats(void)
{
	int nBlocks = 0, nFree = 0, nUsed = 0;
	Uint totalBytes = 0, freeBytes = 0, usedBytes = 0;
	int smallest = -1, largest = 0;

	for (tHeapHead *head = HeapStart(); (void *)head < gHeapEnd; head = Heap_NextHead(head)) {
		if (head->Magic != kMagicFree && head->Magic != kMagicUsed) {
			Log_Warning("Heap", "Magic on %p invalid, skipping remainder of heap", head);
			break;
		}
		// A bad size would loop for ever or leave the heap.
		if (!Heap_int_SizeFits(head)) {
			Log_Warning("Heap", "Size on %p invalid, skipping remainder of heap", head);
			break;
		}
		nBlocks++;
		totalBytes += head->Size;
		if (head->Magic == kMagicFree) {
			nFree++;
			freeBytes += head->Size;
			Log_Debug("Heap", "%p (%P) - 0x%x free", head->Data, PhysOf(head->Data), head->Size);
			continue;
		}
		nUsed++;
		usedBytes += head->Size;
		if (smallest < 0 || (int)head->Size < smallest)
			smallest = (int)head->Size;
		if ((int)head->Size > largest)
			largest = (int)head->Size;
		Log_Debug("Heap", "%p (%P) - 0x%x (%i) Owned by %s:%i (%lli ms old)", head->Data,
		          PhysOf(head->Data), head->Size, head->ValidSize, head->File, head->Line,
		          Now() - head->AllocateTime);
	}

	Log_Log("Heap", "%i blocks (0x%x bytes)", nBlocks, totalBytes);
	Log_Log("Heap", "%i free blocks (0x%x bytes)", nFree, freeBytes);
	// No free block at all is no fragmentation, not a negative one.
	const int frag = nBlocks && nFree ? (nFree - 1) * 10000 / nBlocks : 0;
	Log_Log("Heap", "%i.%02i%% Heap Fragmentation", frag / 100, frag % 100);
	const int average = nUsed ? (int)(usedBytes / (Uint)nUsed) : 0;
	const int overhead = average ? 360000 / average : 0;
	Log_Log("Heap", "Average allocation: %i bytes, Average Overhead: %i.%02i%%", average, overhead / 100,
		overhead % 100);
	Log_Log("Heap", "Smallest Block: %i bytes, Largest: %i bytes", smallest, largest);

	// Histogram in order of first appearance, with no storage: the heap
	// cannot allocate while it is being listed.
	const tHeapHead *stop = nullptr;
	for (tHeapHead *head = HeapStart(); (void *)head < gHeapEnd; head = Heap_NextHead(head)) {
		if ((head->Magic != kMagicFree && head->Magic != kMagicUsed) || !Heap_int_SizeFits(head)) {
			stop = head;
			break;
		}
	}
	for (tHeapHead *head = HeapStart(); (void *)head < gHeapEnd && head != stop;
	     head = Heap_NextHead(head)) {
		bool seen = false;
		for (tHeapHead *h = HeapStart(); h != head; h = Heap_NextHead(h))
			seen = seen || h->Size == head->Size;
		if (seen)
			continue;
		int count = 0;
		for (tHeapHead *h = head; (void *)h < gHeapEnd && h != stop; h = Heap_NextHead(h))
			count += h->Size == head->Size;
		Log("Heap_Stats: 0x%x - %i blocks", head->Size, count);
	}
}

// ---- Write watches (debug registers DR2 and DR3) -------------------------------------

#if !KOVRA_HOST
namespace {

void *gaHeapWatches[2]; // watched address per slot, NULL when free

// Slot 0 drives DR2, slot 1 DR3: global enable, break on data writes of 4 bytes.
void Heap_int_ApplyWatchpoint(int Slot, void *Addr, bool Enabled)
{
	const int reg = Slot + 2;
	const Uint32 controlBits = 0xFu << (16 + reg * 4);
	const Uint32 writeOf4 = (0x1u | 0x3u << 2) << (16 + reg * 4);
	const Uint32 globalEnable = 1u << (reg * 2 + 1);
	Uint32 dr7;
	__asm__ __volatile__("mov %%dr7, %0" : "=r"(dr7));
	if (Enabled) {
		if (reg == 2)
			__asm__ __volatile__("mov %0, %%dr2" ::"r"(Addr));
		else
			__asm__ __volatile__("mov %0, %%dr3" ::"r"(Addr));
		dr7 = (dr7 & ~controlBits) | writeOf4 | globalEnable;
	} else {
		dr7 &= ~(controlBits | globalEnable);
	}
	__asm__ __volatile__("mov %0, %%dr7" ::"r"(dr7));
	if (Enabled)
		Log_Debug("Heap", "Heap_int_ApplyWatchpont: Watchpoint #%i %p ENABLED", reg, Addr);
	else
		Log_Debug("Heap", "Heap_int_ApplyWatchpont: Watchpoint #%i %p disabled", reg, Addr);
}

} // namespace

extern "C" void Heap_int_WatchBlock(tHeapHead *Head, int Enabled)
{
	void *const addrs[2] = {&Head->Size, &Heap_FootOf(Head)->Head};
	for (void *addr : addrs) {
		if (!Enabled) {
			for (int slot = 0; slot < 2; slot++) {
				if (gaHeapWatches[slot] == addr) {
					gaHeapWatches[slot] = nullptr;
					Heap_int_ApplyWatchpoint(slot, addr, false);
				}
			}
			continue;
		}
		int slot = 0;
		while (slot < 2 && gaHeapWatches[slot])
			slot++;
		if (slot == 2) {
			Warning("Can't apply watch on %p", addr);
			continue;
		}
		gaHeapWatches[slot] = addr;
		Heap_int_ApplyWatchpoint(slot, addr, true);
	}
}

extern "C" void Heap_WatchBlock(void *Ptr)
{
	if (!Heap_IsHeapAddr(Ptr))
		return;
	glHeap.Acquire();
	Heap_int_WatchBlock(Heap_HeadOf(Ptr), 1);
	glHeap.Release();
}
#endif
