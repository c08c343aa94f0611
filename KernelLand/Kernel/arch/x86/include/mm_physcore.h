/*
 * The frame allocator's bookkeeping, free of any page table or lock so the
 * host tests can drive it over fake storage. The kernel wraps it in
 * mm_phys.cpp (lock, windows backed by real mappings).
 *
 * Every method expects the allocator lock to be held by the caller; Ref()
 * drops and retakes it through the windows object while it gets a frame for
 * a new count page.
 */
#pragma once

#include <pmemmap.h>

#include "kovra_types.h"

namespace MMPhys {

constexpr Uint kPageShift = 12;
constexpr Uint kMaxFrames = 1u << 20;             // 4 GiB of 4 KiB frames
constexpr Uint kBitmapWords = kMaxFrames / 32;    // 32768
constexpr Uint kSuperWords = kBitmapWords / 32;   // 1024
constexpr Uint kGroupFrames = 1024;               // counts (or nodes) per window page
constexpr Uint kMinFrame = 0x10;                  // nothing below 64 KiB is handed out
constexpr Uint64 kMaxAddr = 1ull << 32;
// Address classes by address bits: below 64 KiB, to 1 MiB, to 16 MiB, to
// 4 GiB, above.
constexpr Uint8 kAddrClasses[] = {0, 16, 20, 24, 32, 64};
constexpr int kNumClasses = sizeof(kAddrClasses) - 1;

// First frame of class k, and the frame after its last (may lie past 4 GiB).
constexpr Uint64 ClassFirst(int k) { return k == 0 ? 0 : 1ull << (kAddrClasses[k] - kPageShift); }
constexpr Uint64 ClassEnd(int k) { return 1ull << (kAddrClasses[k + 1] - kPageShift); }

} // namespace MMPhys

// Backing of the sparse count and node windows, and the lock hand-off of
// Ref(). The kernel maps real pages; the host fakes them.
class PhysWindows {
  public:
	// Whether the window page holding Addr exists.
	virtual bool IsMapped(const void *Addr) = 0;
	// Maps Frame as the window page at Addr (page-aligned).
	virtual bool MapPage(void *Addr, tPAddr Frame) = 0;
	// Ref() drops the allocator lock around AllocFrame().
	virtual void Unlock() = 0;
	virtual void Lock() = 0;
	// One frame for a count page, or 0; called with the lock dropped.
	virtual tPAddr AllocFrame() = 0;
};

class PhysFrames {
  public:
	constexpr PhysFrames(Uint32 *Bitmap, Uint32 *Super, PhysWindows *Windows)
		: PageBitmap(Bitmap), SuperBitmap(Super), m_Windows(Windows)
	{
	}

	// Builds the bitmaps from the boot map; Refs and Nodes are the windows
	// (each kMaxFrames entries of address space).
	void Install(int NRanges, const tPMemMapEnt *Ranges, Sint32 *Refs, void **Nodes);

	// One frame (count 1), highest address class first; 0 when none is left.
	tPAddr Alloc(void *Caller);
	// Pages contiguous frames below 2^MaxBits, taken from the top down; 0 on failure.
	tPAddr AllocRange(int Pages, int MaxBits, void *Caller);
	void Ref(tPAddr PAddr);
	void Deref(tPAddr PAddr);
	int RefCount(tPAddr PAddr);
	// 0 stored, 1 frame not allocated, -2 the node page is missing (the
	// caller creates it zeroed and retries).
	int SetNode(tPAddr PAddr, void *Node);
	int GetNode(tPAddr PAddr, void **Node);
	// Address of the node-window page for a frame, for SetNode's caller.
	void *NodePageOf(tPAddr PAddr) const;
	void DumpStatistics();

	bool IsAllocated(Uint64 Frame) const { return PageBitmap[Frame / 32] & (1u << (Frame % 32)); }
	bool IsSuperSet(Uint64 Frame) const { return SuperBitmap[Frame / 1024] & (1u << (Frame / 32 % 32)); }

	// The allocator's state; the names are those of the kernel globals they
	// stand for (gaPageBitmap, giPageCount, ...).
	Uint32 *const PageBitmap;  // 1 = allocated or never allocatable
	Uint32 *const SuperBitmap; // 1 = that bitmap word is all ones
	Sint32 *PageReferences = nullptr;
	void **PageNodes = nullptr;
	Uint64 TotalMemorySize = 0;  // pages of FREE and USED ranges below 4 GiB
	Uint64 PageCount = 0;        // frames up to the highest FREE/USED end
	Uint64 LastPossibleFree = 0; // no free frame lies above this one
	Uint64 PhysAlloc = 0;        // allocated frames
	Uint64 MaxAddr = 0;          // highest FREE/USED end, at most 4 GiB

  private:
	void MarkAllocated(Uint64 Frame);
	void MarkFree(Uint64 Frame);
	Sint32 *CountsOf(Uint64 Frame);
	void InitCountGroup(Sint32 *Counts, Uint64 FirstFrame);

	PhysWindows *m_Windows;
};
