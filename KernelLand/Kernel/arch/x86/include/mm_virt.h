/*
 * Virtual memory manager: page-table queries.
 */
#pragma once

#include "kovra_types.h"

// Page flags reported by MM_GetFlags.
#define MM_PAGE_READONLY 0x01
#define MM_PAGE_COW 0x08
#define MM_PAGE_KERNEL 0x10

KOVRA_EXTERN_C_BEGIN

// Physical address of Addr (page offset included), 0 when it is not mapped.
extern tPAddr MM_GetPhysAddr(const void *Addr);
// Flags of the page holding VAddr, 0 when it is not mapped.
extern Uint MM_GetFlags(const void *VAddr);
// 1 when every page of [Addr, Addr + Size) is mapped and, if the first is a
// user page, all of them are.
extern int MM_IsValidBuffer(tVAddr Addr, size_t Size);

KOVRA_EXTERN_C_END
