/*
 * Page-table access shared by the memory manager's own files (mm_virt.cpp,
 * mm_spaces.cpp, mm_phys.cpp); nothing else should edit page tables.
 *
 * The current space's directory entry 1008 points at the directory itself,
 * so its tables appear at MM_TABLE_VIEW and the entry for A is the word
 * A / 4096 there. A directory entry must be present before its table's
 * words are read.
 */
#pragma once

#include <kovra.h>
#include <mm_lock.h>
#include <mm_virt.h>

namespace MMVirt {

// Entry bits.
constexpr Uint32 kPresent = 0x001;
constexpr Uint32 kWrite = 0x002;
constexpr Uint32 kUser = 0x004;
constexpr Uint32 kLarge = 0x080;
constexpr Uint32 kGlobal = 0x100;
constexpr Uint32 kCOW = 0x200; // PTE_COW: shared read-only, private copy on write
constexpr Uint32 kPaged = 0x400;
constexpr Uint32 kWatched = 0x800; // PF_WATCHED
constexpr Uint32 kFrameMask = 0xFFFFF000u;

constexpr Uint kPage = 0x1000;
constexpr Uint kSelfSlot = 1008;
constexpr Uint kWindowSlot = 1009;
constexpr Uint kFirstKernelSlot = 768;
constexpr Uint kFirstStackSlot = MM_KSTACK_BASE >> 22; // 960
constexpr Uint kLastStackSlot = (MM_KSTACK_END >> 22) - 1; // 1007
constexpr Uint kUserSlots = MM_USER_MAX >> 22; // 752
constexpr Uint kHWPages = (MM_HWMAP_END - MM_HWMAP_BASE) / kPage; // 7920
constexpr tPAddr kBootTablePhys = 0x19B000; // gaInitPageTable: identity and 0xC0000000

inline Uint32 *Directory() { return (Uint32 *)MM_DIR_VIEW; }
inline Uint32 &PDE(tVAddr Addr) { return Directory()[Addr >> 22]; }
inline Uint32 *TableOf(Uint Slot) { return (Uint32 *)(MM_TABLE_VIEW + Slot * kPage); }
// Only valid while PDE(Addr) is present.
inline Uint32 &PTE(tVAddr Addr) { return ((Uint32 *)MM_TABLE_VIEW)[Addr >> 12]; }

inline void Invlpg(tVAddr Addr) { __asm__ __volatile__("invlpg (%0)" ::"r"(Addr) : "memory"); }
inline Uint32 ReadCR3()
{
	Uint32 v;
	__asm__ __volatile__("mov %%cr3, %0" : "=r"(v));
	return v;
}
inline void WriteCR3(Uint32 v) { __asm__ __volatile__("mov %0, %%cr3" ::"r"(v) : "memory"); }
inline Uint32 ReadEFlags()
{
	Uint32 f;
	__asm__ __volatile__("pushf; pop %0" : "=r"(f));
	return f;
}

// The page's table entry, or nullptr when its table is absent.
inline Uint32 *EntryOf(tVAddr Addr)
{
	if (!(PDE(Addr) & kPresent))
		return nullptr;
	return &PTE(Addr);
}
inline bool IsMapped(tVAddr Addr)
{
	const Uint32 *e = EntryOf(Addr);
	return e && (*e & kPresent);
}

// Interrupts off for a scope, restored as they were.
class [[nodiscard]] IrqOff {
  public:
	IrqOff() : m_Flags(ReadEFlags()) { __asm__ __volatile__("cli" ::: "memory"); }
	~IrqOff()
	{
		if (m_Flags & 0x200)
			__asm__ __volatile__("sti" ::: "memory");
	}
	IrqOff(const IrqOff &) = delete;
	IrqOff &operator=(const IrqOff &) = delete;

  private:
	Uint32 m_Flags;
};

} // namespace MMVirt

KOVRA_EXTERN_C_BEGIN
// Maps Frame at a kernel address whose table exists, allocating nothing:
// the frame allocator calls it with its own lock held.
extern bool MM_int_MapExisting(tVAddr VAddr, tPAddr Frame);
KOVRA_EXTERN_C_END
