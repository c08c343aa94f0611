/*
 * Sector cache of one block device.
 *
 * Sectors live in whole 4 KiB physical frames (one frame per 4 KiB window
 * of the device), mapped only for each copy, with a present and a dirty bit
 * per sector. The caller reads through IOCache_Read, offers what it fetched
 * from the device with IOCache_Add and passes its writes through
 * IOCache_Write, which forwards them to the device callback.
 */
#pragma once

#include "kovra_types.h"
#include <mutex.h>

KOVRA_EXTERN_C_BEGIN

enum eIOCache_Modess {
	IOCACHE_WRITEBACK = 0,  // writes update the copy and go to the device at once
	IOCACHE_DELAYWRITE = 1, // writes mark the sector dirty; flush or recycling writes it
	IOCACHE_VIRTUAL = 2,    // dirty sectors never reach the device
};

// Writes one sector; returns 1 on success (other values are failures).
typedef int (*tIOCache_WriteCallback)(void *ID, Uint64 Sector, const void *Buffer);

struct sIOCache;

typedef struct sIOCache_PageInfo {
	struct sIOCache_PageInfo *CacheNext;  // same cache, ascending BaseOffset
	struct sIOCache_PageInfo *GlobalNext; // unused: no list of all pages is kept
	struct sIOCache *Owner;
	Sint64 LastAccess;
	tPAddr BasePhys;
	Uint64 BaseOffset;
	Uint32 PresentSectors;
	Uint32 DirtySectors;
	// Private to the cache (see iocache.cpp): the list's back link, the
	// page's place in the search tree over BaseOffset, and in the age list.
	struct sIOCache_PageInfo *CachePrev;
	struct sIOCache_PageInfo *TreeParent, *TreeLeft, *TreeRight;
	int TreeHeight;
	struct sIOCache_PageInfo *AgeOlder, *AgeNewer;
} tIOCache_PageInfo;

typedef struct sIOCache {
	struct sIOCache *Next;
	int SectorSize; // 512..4096, divides 4096
	tMutex Lock;
	int Mode GUARDED_BY(Lock);
	void *ID;
	tIOCache_WriteCallback Write;
	int CacheSize; // page budget; 0 disables the cache
	int CacheUsed GUARDED_BY(Lock);
	tIOCache_PageInfo *Pages GUARDED_BY(Lock);
	// Private indexes over Pages (see iocache.cpp).
	tIOCache_PageInfo *Tree GUARDED_BY(Lock);
	tIOCache_PageInfo *Oldest GUARDED_BY(Lock);
	tIOCache_PageInfo *Newest GUARDED_BY(Lock);
	tIOCache_PageInfo *LastFound GUARDED_BY(Lock);
} tIOCache;

// NULL when CacheSize is not positive, SectorSize is not 512..4096 dividing
// 4096, or memory runs out.
extern tIOCache *IOCache_Create(tIOCache_WriteCallback Write, void *ID, int SectorSize, int CacheSize);
// 1 hit (SectorSize bytes copied), 0 miss, -1 bad arguments or disabled.
extern int IOCache_Read(tIOCache *Cache, Uint64 Sector, void *Buffer);
// 1 stored, 0 already present (unchanged), -1 as for Read.
extern int IOCache_Add(tIOCache *Cache, Uint64 Sector, const void *Buffer);
// 1 the cached sector was updated (and, write-through, the device written),
// 0 not cached (nothing written), -1 as for Read or when the write-through
// to the device failed (the cached copy then no longer claims the sector).
extern int IOCache_Write(tIOCache *Cache, Uint64 Sector, const void *Buffer);
extern void IOCache_Flush(tIOCache *Cache);
// Flushes, unlists and frees the cache with its pages.
extern void IOCache_Destroy(tIOCache *Cache);
// The page covering Sector (NULL if none); *Prev gets the page after which a
// new one would go (NULL: at the head), *Offset the sector's offset in it.
extern tIOCache_PageInfo *IOCache_int_GetPage(tIOCache *Cache, Uint64 Sector, tIOCache_PageInfo **Prev,
                                              size_t *Offset) REQUIRES(Cache->Lock);

KOVRA_EXTERN_C_END
