/*
 * The boot-time physical memory map: a sorted, merged table of ranges that
 * the frame allocator is installed from.
 */
#pragma once

#include "kovra_types.h"

enum ePMemMapEntType {
	PMEMTYPE_FREE,     // usable RAM
	PMEMTYPE_USED,     // RAM in use (kernel image, boot modules)
	PMEMTYPE_RESERVED, // not RAM, or not usable
	PMEMTYPE_NVRAM,
	PMEMTYPE_UNMAPPED,
};

typedef struct sPMemMapEnt {
	Uint64 Start;
	Uint64 Length;
	enum ePMemMapEntType Type;
	Uint16 NUMADomain;
} tPMemMapEnt;

KOVRA_EXTERN_C_BEGIN
extern int PMemMap_ValidateMap(tPMemMapEnt *map, int NEnts, int MaxEnts);
extern int PMemMap_MarkRangeUsed(tPMemMapEnt *map, int NEnts, int MaxEnts, Uint64 Base, Uint64 Size);
extern int PMemMap_SplitBlock(tPMemMapEnt *map, int NEnts, int MaxEnts, int Block, Uint64 Offset);
extern int PMemMap_CompactMap(tPMemMapEnt *map, int NEnts, int MaxEnts);
extern void PMemMap_DumpBlocks(tPMemMapEnt *map, int NEnts);
KOVRA_EXTERN_C_END
