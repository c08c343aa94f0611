/*
 * Physical frame allocator: the kernel side of the bookkeeping in
 * mm_physcore.cpp.
 *
 * glPhysAlloc guards all allocator state (bitmaps, counters, count pages).
 * The count window (0xE4000000) and node window (0xE0000000) lie in the
 * shared kernel half, so their pages read the same in every address space;
 * their tables exist from MM_InstallVirtual on, so mapping a count page
 * under the lock never needs a frame for a table.
 *
 * The read-only queries and MM_SetPageNode take no lock: callers serialise
 * on the page in question.
 */
#include <kovra.h>

#include <mm_physcore.h>
#include <mm_virt_int.h>

using namespace MMPhys;

namespace {

tMMLock glPhysAlloc;

class KernelWindows final : public PhysWindows {
  public:
	constexpr KernelWindows() = default;
	bool IsMapped(const void *Addr) override { return MMVirt::IsMapped((tVAddr)Addr); }
	bool MapPage(void *Addr, tPAddr Frame) override { return MM_int_MapExisting((tVAddr)Addr, Frame); }
	void Unlock() override NO_THREAD_SAFETY_ANALYSIS { MMLock_Release(&glPhysAlloc); }
	void Lock() override NO_THREAD_SAFETY_ANALYSIS { MMLock_Acquire(&glPhysAlloc); }
	tPAddr AllocFrame() override { return MM_AllocPhys(); }
};

constinit KernelWindows gPhysWindows;

} // namespace

extern "C" {

Uint32 gaPageBitmap[kBitmapWords];
Uint32 gaSuperBitmap[kSuperWords];

} // extern "C"

// The allocator itself; the suites read its counters.
constinit PhysFrames gPhysFrames(gaPageBitmap, gaSuperBitmap, &gPhysWindows);

extern "C" {

void MM_Install(int NPMemRanges, tPMemMapEnt *PMemRanges)
{
	if (NPMemRanges < 0 || !PMemRanges)
		NPMemRanges = 0;
	{
		MMLockGuard g(&glPhysAlloc);
		gPhysFrames.Install(NPMemRanges, PMemRanges, (Sint32 *)MM_REFCOUNT_BASE, (void **)MM_PAGENODE_BASE);
	}
	Log_Debug("PMem", "maxAddr = %llP", gPhysFrames.MaxAddr);
	Log_Log("PMem", "Physical memory set up (%lli pages of ~%lli MiB used)", gPhysFrames.PhysAlloc,
		gPhysFrames.TotalMemorySize / 256);
}

tPAddr MM_AllocPhys(void)
{
	MMLockGuard g(&glPhysAlloc);
	return gPhysFrames.Alloc(__builtin_return_address(0));
}

tPAddr MM_AllocPhysRange(int Pages, int MaxBits)
{
	MMLockGuard g(&glPhysAlloc);
	return gPhysFrames.AllocRange(Pages, MaxBits, __builtin_return_address(0));
}

void MM_RefPhys(tPAddr PAddr)
{
	MMLockGuard g(&glPhysAlloc);
	gPhysFrames.Ref(PAddr);
}

void MM_DerefPhys(tPAddr PAddr)
{
	MMLockGuard g(&glPhysAlloc);
	gPhysFrames.Deref(PAddr);
}

int MM_GetRefCount(tPAddr PAddr) NO_THREAD_SAFETY_ANALYSIS { return gPhysFrames.RefCount(PAddr); }

int MM_SetPageNode(tPAddr PAddr, void *Node)
{
	int ret = gPhysFrames.SetNode(PAddr, Node);
	if (ret != -2)
		return ret;
	// Zeroed before it is mapped: a page another caller maps meanwhile
	// (for another frame of the group) is never wiped.
	const tVAddr page = (tVAddr)gPhysFrames.NodePageOf(PAddr);
	const tPAddr frame = MM_AllocPhys();
	if (!frame) {
		Log_Warning("PMem", "Unable to allocate Node page");
		return -1;
	}
	void *tmp = MM_MapTemp(frame);
	memset(tmp, 0, MMVirt::kPage);
	MM_FreeTemp(tmp);
	if (!MM_int_MapExisting(page, frame))
		MM_DerefPhys(frame);
	ret = gPhysFrames.SetNode(PAddr, Node);
	return ret == -2 ? -1 : ret;
}

int MM_GetPageNode(tPAddr PAddr, void **Node) { return gPhysFrames.GetNode(PAddr, Node); }

void MM_DumpStatistics(void) { gPhysFrames.DumpStatistics(); }

} // extern "C"
