/*
 * Kernel heap: the block records and the diagnostic interface (allocation
 * itself is declared in kovra.h).
 *
 * A block is a tHeapHead, the caller's bytes and a tHeapFoot. Block sizes
 * are multiples of 32 and the heap starts page aligned, so every head is
 * 32-byte aligned and the caller's Data, 28 bytes in, is only 4-byte
 * aligned. The layout is fixed (debug tools and the block walk rely on it);
 * anything that needs more alignment (page tables, DMA descriptors, FXSAVE
 * areas) aligns by hand: allocate Bytes + Align - 1, round the pointer up
 * and keep the original pointer to free.
 */
#pragma once

#include <stddef.h>

#include "kovra_types.h"

KOVRA_EXTERN_C_BEGIN

typedef struct sHeapHead {
	Uint Size;          // whole block, head and foot included; a multiple of 32
	int ValidSize;      // bytes the caller asked for; 0 when free
	const char *File;   // allocating call, or the freeing one once free
	int Line;
	Uint Magic;         // "USED", "FREE", or 0 once swallowed by a merge
	tTime AllocateTime; // now() at allocation
	Uint8 Data[];
} tHeapHead;

typedef struct sHeapFoot {
	Uint Magic;      // "FOOT"
	tHeapHead *Head; // back link, so the heap can be walked backwards
} tHeapFoot;

#ifdef __cplusplus
static_assert(sizeof(tHeapHead) == 28 && offsetof(tHeapHead, Data) == 28, "heap head layout is fixed");
static_assert(sizeof(tHeapFoot) == 8, "heap foot layout is fixed");
#endif

// The address range the heap may grow over, [Base, Limit). The kernel's is
// fixed; a host build lends the heap an arena of its own.
typedef struct sHeapRegion {
	tVAddr Base;
	tVAddr Limit;
} tHeapRegion;
extern tHeapRegion Heap_int_Region(void);

// First block, and the first address past the last one.
extern void *gHeapStart;
extern void *gHeapEnd;

extern void Heap_Install(void);

// Walk and check every block; 0 when the heap is sound (a corrupted heap
// is a kernel panic). A walk started while another runs returns 0 at once.
extern int Heap_Validate(void);
extern int Heap_Dump(void);
extern int Heap_ValidateDump(int bVerbose);
extern void Heap_Stats(void);

// Hardware write watches (DR2, DR3) on a block's head and foot; kernel only.
extern void Heap_WatchBlock(void *Ptr);
// Called with the heap lock held.
extern void Heap_int_WatchBlock(tHeapHead *Head, int Enabled);

KOVRA_EXTERN_C_END
