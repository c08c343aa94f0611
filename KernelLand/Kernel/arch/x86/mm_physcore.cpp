/*
 * Frame allocator bookkeeping.
 *
 * One bit per 4 KiB frame below 4 GiB (1 = allocated or not allocatable),
 * one super bit per bitmap word (1 = those 32 frames are all taken), so a
 * search skips 1024 taken frames with one test. Reference counts and page
 * nodes live in sparse windows: a window page holds the entries of a group
 * of 1024 frames and exists only once a frame of the group is shared (counts)
 * or has a node. Without its count page a frame's count is its bit.
 *
 * Invariants: PhysAlloc counts the set bits of RAM frames; no free frame lies
 * above LastPossibleFree; a super bit is set only over an all-ones word;
 * frames below 64 KiB are never handed out, so 0 stays free to mean failure.
 * The caller holds the allocator lock around every method.
 */
#include <kovra.h>

#include <mm_physcore.h>

using namespace MMPhys;

extern "C" __attribute__((weak)) void Proc_PrintBacktrace(void);

namespace {

inline Uint64 Min(Uint64 a, Uint64 b) { return a < b ? a : b; }

} // namespace

void PhysFrames::Install(int NRanges, const tPMemMapEnt *Ranges, Sint32 *Refs, void **Nodes)
{
	TotalMemorySize = 0;
	PhysAlloc = 0;
	Uint64 highest = 0;
	for (int i = 0; i < NRanges; i++) {
		const tPMemMapEnt &e = Ranges[i];
		if (e.Type != PMEMTYPE_FREE && e.Type != PMEMTYPE_USED)
			continue;
		// Memory above 4 GiB is not ours to manage, nor to count.
		const Uint64 start = Min(e.Start, kMaxAddr);
		const Uint64 end = Min(e.Start + e.Length, kMaxAddr);
		TotalMemorySize += (end - start) >> kPageShift;
		if (e.Type == PMEMTYPE_USED)
			PhysAlloc += (end - start) >> kPageShift;
		if (end > highest)
			highest = end;
	}
	MaxAddr = highest;
	PageCount = highest >> kPageShift;
	LastPossibleFree = PageCount ? PageCount - 1 : 0;

	// Everything starts taken: reserved ranges, holes and frames past the
	// end of RAM can then never be found free.
	for (Uint w = 0; w < kBitmapWords; w++)
		PageBitmap[w] = ~0u;

	for (int i = 0; i < NRanges; i++) {
		const tPMemMapEnt &e = Ranges[i];
		if (e.Type != PMEMTYPE_FREE)
			continue;
		// Only frames wholly inside the range: a partial frame at either
		// end shares its bytes with something else.
		Uint64 frame = (e.Start + (1u << kPageShift) - 1) >> kPageShift;
		const Uint64 end = Min(e.Start + e.Length, kMaxAddr) >> kPageShift;
		for (; frame < end && frame % 32; frame++)
			PageBitmap[frame / 32] &= ~(1u << (frame % 32));
		for (; frame + 32 <= end; frame += 32)
			PageBitmap[frame / 32] = 0;
		for (; frame < end; frame++)
			PageBitmap[frame / 32] &= ~(1u << (frame % 32));
	}

	for (Uint g = 0; g < kSuperWords; g++) {
		Uint32 bits = 0;
		for (Uint w = 0; w < 32; w++) {
			if (PageBitmap[g * 32 + w] == ~0u)
				bits |= 1u << w;
		}
		SuperBitmap[g] = bits;
	}

	PageReferences = Refs;
	PageNodes = Nodes;
}

Sint32 *PhysFrames::CountsOf(Uint64 Frame)
{
	if (!PageReferences)
		return nullptr;
	Sint32 *counts = &PageReferences[Frame & ~(Uint64)(kGroupFrames - 1)];
	return m_Windows->IsMapped(counts) ? counts : nullptr;
}

void PhysFrames::InitCountGroup(Sint32 *Counts, Uint64 FirstFrame)
{
	for (Uint i = 0; i < kGroupFrames; i++)
		Counts[i] = IsAllocated(FirstFrame + i) ? 1 : 0;
}

void PhysFrames::MarkAllocated(Uint64 Frame)
{
	if (Sint32 *counts = CountsOf(Frame))
		counts[Frame % kGroupFrames] = 1;
	Uint32 &word = PageBitmap[Frame / 32];
	word |= 1u << (Frame % 32);
	PhysAlloc++;
	if (word == ~0u)
		SuperBitmap[Frame / 1024] |= 1u << (Frame / 32 % 32);
}

void PhysFrames::MarkFree(Uint64 Frame)
{
	PhysAlloc--;
	PageBitmap[Frame / 32] &= ~(1u << (Frame % 32));
	SuperBitmap[Frame / 1024] &= ~(1u << (Frame / 32 % 32));
	if (PageNodes) {
		void **node = &PageNodes[Frame];
		if (m_Windows->IsMapped(node))
			*node = nullptr;
	}
}

tPAddr PhysFrames::Alloc(void *Caller)
{
	// Highest class first, so low memory stays for the callers that need
	// it. The class below 64 KiB is never searched.
	Sint64 limit = (Sint64)LastPossibleFree;
	for (int k = 3; k >= 1; k--) {
		const Sint64 first = (Sint64)ClassFirst(k);
		if (first > limit)
			continue;
		const Sint64 last = Min(ClassEnd(k) - 1, (Uint64)limit);
		Sint64 f = first;
		while (f <= last) {
			if (SuperBitmap[f / 1024] == ~0u) {
				f = (f / 1024 + 1) * 1024;
				continue;
			}
			if (PageBitmap[f / 32] == ~0u) {
				f = (f / 32 + 1) * 32;
				continue;
			}
			if (IsAllocated((Uint64)f)) {
				f++;
				continue;
			}
			if ((Uint64)f >= PageCount) {
				Log_Error("PMem", "MM_AllocPhys - indx(%i) > giPageCount(%i)", (int)f, (int)PageCount);
				return 0;
			}
			MarkAllocated((Uint64)f);
			LastPossibleFree = (Uint64)limit;
			return (tPAddr)(f << kPageShift);
		}
		limit = first - 1;
	}

	LastPossibleFree = (Uint64)limit;
	Warning("MM_AllocPhys - OUT OF MEMORY (Called by %p) - %lli/%lli used (indx = %x)", Caller, PhysAlloc,
		PageCount, -1);
	Log_Debug("PMem", "giLastPossibleFree = %lli", LastPossibleFree);
	return 0;
}

tPAddr PhysFrames::AllocRange(int Pages, int MaxBits, void *Caller)
{
	if (MaxBits < 0 || Pages <= 0)
		return 0;
	if (MaxBits > 32)
		MaxBits = 32;

	// Top frame allowed by the address width (none below 4 KiB widths).
	const Sint64 top = MaxBits >= (int)kPageShift ? (Sint64)(1ull << (MaxBits - kPageShift)) - 1 : -1;
	Sint64 f = top < (Sint64)LastPossibleFree ? top : (Sint64)LastPossibleFree;
	// The run's first frame may not go below 64 KiB: frame 0 is the failure value.
	const Sint64 lowestTop = (Sint64)kMinFrame + Pages - 1;
	while (f >= lowestTop) {
		if (PageBitmap[f / 32] == ~0u) {
			f = (f / 32) * 32 - 1;
			continue;
		}
		if (IsAllocated((Uint64)f)) {
			f--;
			continue;
		}
		Sint64 taken = -1;
		for (Sint64 i = 1; i < Pages; i++) {
			if (IsAllocated((Uint64)(f - i))) {
				taken = f - i;
				break;
			}
		}
		if (taken >= 0) {
			f = taken - 1;
			continue;
		}
		const Sint64 base = f - Pages + 1;
		for (Sint64 i = base; i <= f; i++)
			MarkAllocated((Uint64)i);
		return (tPAddr)(base << kPageShift);
	}

	Warning("MM_AllocPhysRange - OUT OF MEMORY (Called by %p)", Caller);
	return 0;
}

void PhysFrames::Ref(tPAddr PAddr)
{
	const Uint64 frame = PAddr >> kPageShift;
	if (frame >= PageCount)
		return;

	if (PageReferences) {
		Sint32 *counts = &PageReferences[frame & ~(Uint64)(kGroupFrames - 1)];
		if (!m_Windows->IsMapped(counts)) {
			m_Windows->Unlock();
			const tPAddr page = m_Windows->AllocFrame();
			m_Windows->Lock();
			// Another thread may have made the page while the lock was
			// down; its counts are live and must not be reset.
			if (!m_Windows->IsMapped(counts)) {
				if (!page || !m_Windows->MapPage(counts, page))
					Log_KernelPanic("PMem", "MM_RefPhys: Out of physical memory allocating info for %X",
							PAddr & ~0xFFFu);
				InitCountGroup(counts, frame & ~(Uint64)(kGroupFrames - 1));
			} else if (page) {
				Deref(page);
			}
		}
		counts[frame % kGroupFrames]++;
	}

	if (!IsAllocated(frame)) {
		Uint32 &word = PageBitmap[frame / 32];
		word |= 1u << (frame % 32);
		PhysAlloc++;
		if (word == ~0u)
			SuperBitmap[frame / 1024] |= 1u << (frame / 32 % 32);
	}
}

void PhysFrames::Deref(tPAddr PAddr)
{
	const Uint64 frame = PAddr >> kPageShift;
	if (frame >= PageCount)
		return;
	if (!IsAllocated(frame)) {
		Log_Warning("MMVirt", "MM_DerefPhys - Non-referenced memory (%P) dereferenced", PAddr & ~0xFFFu);
		if (Proc_PrintBacktrace)
			Proc_PrintBacktrace();
		return;
	}
	if (frame > LastPossibleFree)
		LastPossibleFree = frame;
	if (Sint32 *counts = CountsOf(frame)) {
		if (--counts[frame % kGroupFrames] > 0)
			return;
		counts[frame % kGroupFrames] = 0;
	}
	MarkFree(frame);
}

int PhysFrames::RefCount(tPAddr PAddr)
{
	const Uint64 frame = PAddr >> kPageShift;
	if (frame >= PageCount)
		return -1;
	if (Sint32 *counts = CountsOf(frame))
		return counts[frame % kGroupFrames];
	return IsAllocated(frame) ? 1 : 0;
}

void *PhysFrames::NodePageOf(tPAddr PAddr) const
{
	if (!PageNodes)
		return nullptr;
	return &PageNodes[(PAddr >> kPageShift) & ~(Uint64)(kGroupFrames - 1)];
}

int PhysFrames::SetNode(tPAddr PAddr, void *Node)
{
	if (!PageNodes || RefCount(PAddr) <= 0)
		return 1;
	void **slot = &PageNodes[PAddr >> kPageShift];
	if (!m_Windows->IsMapped(slot))
		return -2;
	*slot = Node;
	return 0;
}

int PhysFrames::GetNode(tPAddr PAddr, void **Node)
{
	if (!PageNodes || RefCount(PAddr) <= 0)
		return 1;
	void **slot = &PageNodes[PAddr >> kPageShift];
	*Node = m_Windows->IsMapped(slot) ? *slot : nullptr;
	return 0;
}

void PhysFrames::DumpStatistics()
{
	for (int k = 0; k < kNumClasses; k++) {
		const Uint64 first = ClassFirst(k);
		if (first >= PageCount)
			break;
		const Uint64 end = Min(ClassEnd(k), PageCount);
		int used = 0, reused = 0;
		Sint64 sharedRefs = 0;
		for (Uint64 f = first; f < end; f++) {
			if (!IsAllocated(f))
				continue;
			used++;
			const int count = RefCount((tPAddr)(f << kPageShift));
			if (count > 1) {
				reused++;
				sharedRefs += count;
			}
		}
		Log_Log("MMPhys", "%ipbit - %i/%i used, %i reused, %i average reference count", kAddrClasses[k + 1],
			used, (int)(end - first), reused, reused ? (int)(sharedRefs / reused) : 0);
		if (ClassEnd(k) >= PageCount)
			break;
	}
	Log_Log("MMPhys", "%lli/%lli total pages used, 0 - %i possible free range", PhysAlloc, TotalMemorySize,
		(int)LastPossibleFree);

	// Runs of allocated frames sharing node and count.
	bool inRun = false;
	Uint64 runStart = 0, runLen = 0;
	void *runNode = nullptr;
	int runCount = 0;
	for (Uint64 f = 0; f <= PageCount; f++) {
		const bool taken = f < PageCount && IsAllocated(f);
		void *node = nullptr;
		int count = 0;
		if (taken) {
			count = RefCount((tPAddr)(f << kPageShift));
			GetNode((tPAddr)(f << kPageShift), &node);
			if (inRun && node == runNode && count == runCount) {
				runLen++;
				continue;
			}
		}
		if (inRun)
			Debug("0x%4x+%i: node=%p refcount=%i", (Uint)runStart, (int)runLen, runNode, runCount);
		inRun = taken;
		runStart = f;
		runLen = 1;
		runNode = node;
		runCount = count;
	}
}
