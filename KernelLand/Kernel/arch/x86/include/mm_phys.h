/*
 * Physical frame allocator: 4 KiB frames below 4 GiB with reference counts
 * and one page-node pointer per frame. Allocation takes the allocator's lock
 * and is not for interrupt context.
 */
#pragma once

#include <pmemmap.h>

#include "kovra_types.h"

KOVRA_EXTERN_C_BEGIN

// Once, from kmain, before virtual memory is installed.
extern void MM_Install(int NPMemRanges, tPMemMapEnt *PMemRanges);
// One frame with reference count 1, or 0 when none is left.
extern tPAddr MM_AllocPhys(void);
// Pages contiguous frames below 2^MaxBits (above 32 counts as 32), each with
// count 1; the lowest address, or 0.
extern tPAddr MM_AllocPhysRange(int Pages, int MaxBits);
extern void MM_RefPhys(tPAddr PAddr);
// At zero references the frame is free again and its page node cleared.
extern void MM_DerefPhys(tPAddr PAddr);
// The count, or -1 past the end of RAM.
extern int MM_GetRefCount(tPAddr PAddr);
// 0 stored, 1 the frame is not allocated, -1 no memory for the node page.
extern int MM_SetPageNode(tPAddr PAddr, void *Node);
// 0 with *Node set (NULL for none), 1 the frame is not allocated.
extern int MM_GetPageNode(tPAddr PAddr, void **Node);
extern void MM_DumpStatistics(void);

KOVRA_EXTERN_C_END
