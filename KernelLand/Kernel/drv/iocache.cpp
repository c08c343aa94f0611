/*
 * Sector cache of one block device.
 *
 * A cache keeps whole 4 KiB windows of its device in physical frames, one
 * heap record per frame, on a list sorted by device offset (at most one page
 * per window). Sectors fill in one at a time: PresentSectors says which
 * sectors of a window hold device data, DirtySectors which ones were written
 * in the cache only. Frames are mapped through the temporary-mapping
 * service just for each copy, so a big cache costs no kernel address space.
 *
 * Budget: while CacheUsed is at most CacheSize a miss takes a fresh frame;
 * beyond that it recycles the least recently used page (writing its dirty
 * sectors first, except in IOCACHE_VIRTUAL). Pages are only recycled, never
 * freed, until the cache is destroyed.
 *
 * Write-through: in IOCACHE_WRITEBACK a write to a cached sector is passed to
 * the device at once; if the device refuses it the sector is dropped from
 * the cache (its copy no longer matches the device) and the write reports
 * failure.
 *
 * Locking: the cache's Lock mutex guards its page list, the pages' fields
 * and their frames, and is held across every device write it makes (a write
 * callback must not come back into the same cache). glIOCache_Caches guards
 * the list of caches. This is the block read path: no logging, and the heap
 * is touched only while a cache grows to its budget.
 */
#include <iocache.h>
#include <kovra.h>
#include <mm_phys.h>
#include <mm_virt.h>

namespace
{

constexpr size_t kPageSize = 4096;

// Where a sector lies: its window's base and its offset inside the window.
struct Where {
	Uint64 Base;
	size_t Offset;
};

inline Where Locate(const tIOCache *Cache, Uint64 Sector)
{
	const Uint64 addr = Sector * (Uint64)Cache->SectorSize;
	return {addr & ~(Uint64)(kPageSize - 1), (size_t)(addr & (kPageSize - 1))};
}

inline Uint32 BitOf(const tIOCache *Cache, size_t Offset)
{
	return 1u << (Offset / (size_t)Cache->SectorSize);
}

inline bool Usable(const tIOCache *Cache, const void *Buffer)
{
	return Cache && Buffer;
}

// Copies in or out of a page's frame through a temporary mapping.
void CopyOut(const tIOCache_PageInfo *Page, size_t Offset, void *Dest, size_t Bytes)
{
	Uint8 *frame = (Uint8 *)MM_MapTemp(Page->BasePhys);
	memcpy(Dest, frame + Offset, Bytes);
	MM_FreeTemp(frame);
}

void CopyIn(const tIOCache_PageInfo *Page, size_t Offset, const void *Src, size_t Bytes)
{
	Uint8 *frame = (Uint8 *)MM_MapTemp(Page->BasePhys);
	memcpy(frame + Offset, Src, Bytes);
	MM_FreeTemp(frame);
}

// Writes a page's dirty sectors in ascending order; the bits stay set.
void WriteDirty(tIOCache *Cache, const tIOCache_PageInfo *Page) REQUIRES(Cache->Lock)
{
	if (!Page->DirtySectors || Cache->Mode == IOCACHE_VIRTUAL)
		return;
	const int perPage = (int)(kPageSize / (size_t)Cache->SectorSize);
	const Uint64 first = Page->BaseOffset / (Uint64)Cache->SectorSize;
	Uint8 *frame = (Uint8 *)MM_MapTemp(Page->BasePhys);
	for (int i = 0; i < perPage; i++) {
		if (Page->DirtySectors & (1u << i))
			Cache->Write(Cache->ID, first + (Uint64)i,
			             frame + (size_t)i * (size_t)Cache->SectorSize);
	}
	MM_FreeTemp(frame);
}

// A page to hold a new window: a fresh one while within budget, else the
// least recently used one, unlinked and written out. NULL when neither is
// to be had.
tIOCache_PageInfo *TakePage(tIOCache *Cache) REQUIRES(Cache->Lock)
{
	if (Cache->CacheUsed <= Cache->CacheSize) {
		tIOCache_PageInfo *page = (tIOCache_PageInfo *)calloc(1, sizeof(tIOCache_PageInfo));
		if (page) {
			page->BasePhys = MM_AllocPhys();
			if (page->BasePhys) {
				Cache->CacheUsed++;
				return page;
			}
			free(page);
		}
		// Out of memory: recycle what we have.
	}
	tIOCache_PageInfo **victimLink = nullptr;
	for (tIOCache_PageInfo **link = &Cache->Pages; *link; link = &(*link)->CacheNext) {
		if (!victimLink || (*link)->LastAccess < (*victimLink)->LastAccess)
			victimLink = link;
	}
	if (!victimLink)
		return nullptr;
	tIOCache_PageInfo *victim = *victimLink;
	*victimLink = victim->CacheNext;
	WriteDirty(Cache, victim);
	return victim;
}

} // namespace

extern "C" {

tIOCache *gIOCache_Caches;
tShortSpinlock glIOCache_Caches;

tIOCache *IOCache_Create(tIOCache_WriteCallback Write, void *ID, int SectorSize,
                         int CacheSize) NO_THREAD_SAFETY_ANALYSIS // the record is private until listed
{
	if (CacheSize <= 0 || SectorSize < 512 || SectorSize > (int)kPageSize ||
	    kPageSize % (size_t)SectorSize)
		return nullptr;
	tIOCache *cache = (tIOCache *)calloc(1, sizeof(tIOCache));
	if (!cache)
		return nullptr;
	cache->SectorSize = SectorSize;
	cache->Mode = IOCACHE_WRITEBACK;
	cache->CacheSize = CacheSize;
	cache->ID = ID;
	cache->Write = Write;
	ShortLockGuard guard(&glIOCache_Caches);
	cache->Next = gIOCache_Caches;
	gIOCache_Caches = cache;
	return cache;
}

tIOCache_PageInfo *IOCache_int_GetPage(tIOCache *Cache, Uint64 Sector, tIOCache_PageInfo **Prev,
                                       size_t *Offset)
{
	const Where at = Locate(Cache, Sector);
	tIOCache_PageInfo *prev = nullptr, *page = Cache->Pages;
	while (page && page->BaseOffset < at.Base) {
		prev = page;
		page = page->CacheNext;
	}
	if (Prev)
		*Prev = prev;
	if (Offset)
		*Offset = at.Offset;
	return page && page->BaseOffset == at.Base ? page : nullptr;
}

int IOCache_Read(tIOCache *Cache, Uint64 Sector, void *Buffer)
{
	if (!Usable(Cache, Buffer))
		return -1;
	MutexGuard guard(&Cache->Lock);
	if (Cache->CacheSize == 0)
		return -1;
	size_t offset;
	tIOCache_PageInfo *page = IOCache_int_GetPage(Cache, Sector, nullptr, &offset);
	if (!page || !(page->PresentSectors & BitOf(Cache, offset)))
		return 0;
	page->LastAccess = now();
	CopyOut(page, offset, Buffer, (size_t)Cache->SectorSize);
	return 1;
}

int IOCache_Add(tIOCache *Cache, Uint64 Sector, const void *Buffer)
{
	if (!Usable(Cache, Buffer))
		return -1;
	MutexGuard guard(&Cache->Lock);
	if (Cache->CacheSize == 0)
		return -1;
	size_t offset;
	tIOCache_PageInfo *prev;
	tIOCache_PageInfo *page = IOCache_int_GetPage(Cache, Sector, &prev, &offset);
	if (page) {
		if (page->PresentSectors & BitOf(Cache, offset))
			return 0;
		CopyIn(page, offset, Buffer, (size_t)Cache->SectorSize);
		page->PresentSectors |= BitOf(Cache, offset);
		return 1;
	}

	page = TakePage(Cache);
	if (!page)
		return -1;
	page->Owner = Cache;
	page->BaseOffset = Locate(Cache, Sector).Base;
	page->LastAccess = now();
	page->DirtySectors = 0;
	page->PresentSectors = BitOf(Cache, offset);
	// Recycling may have unlinked the page we would insert after.
	IOCache_int_GetPage(Cache, Sector, &prev, nullptr);
	tIOCache_PageInfo **link = prev ? &prev->CacheNext : &Cache->Pages;
	page->CacheNext = *link;
	*link = page;
	CopyIn(page, offset, Buffer, (size_t)Cache->SectorSize);
	return 1;
}

int IOCache_Write(tIOCache *Cache, Uint64 Sector, const void *Buffer)
{
	if (!Usable(Cache, Buffer))
		return -1;
	MutexGuard guard(&Cache->Lock);
	if (Cache->CacheSize == 0)
		return -1;
	size_t offset;
	tIOCache_PageInfo *page = IOCache_int_GetPage(Cache, Sector, nullptr, &offset);
	const Uint32 bit = BitOf(Cache, offset);
	if (!page || !(page->PresentSectors & bit))
		return 0;
	page->LastAccess = now();
	CopyIn(page, offset, Buffer, (size_t)Cache->SectorSize);
	if (Cache->Mode != IOCACHE_WRITEBACK) {
		page->DirtySectors |= bit;
		return 1;
	}
	if (!Cache->Write || Cache->Write(Cache->ID, Sector, Buffer) != 1) {
		// What the device holds now is unknown: stop claiming the sector.
		page->PresentSectors &= ~bit;
		return -1;
	}
	return 1;
}

void IOCache_Flush(tIOCache *Cache)
{
	if (!Cache)
		return;
	MutexGuard guard(&Cache->Lock);
	if (Cache->Mode == IOCACHE_VIRTUAL || Cache->CacheSize == 0)
		return;
	for (tIOCache_PageInfo *page = Cache->Pages; page; page = page->CacheNext)
		WriteDirty(Cache, page);
}

void IOCache_Destroy(tIOCache *Cache)
{
	if (!Cache)
		return;
	IOCache_Flush(Cache);
	{
		ShortLockGuard guard(&glIOCache_Caches);
		for (tIOCache **link = &gIOCache_Caches; *link; link = &(*link)->Next) {
			if (*link == Cache) {
				*link = Cache->Next;
				break;
			}
		}
	}
	{
		MutexGuard guard(&Cache->Lock);
		while (tIOCache_PageInfo *page = Cache->Pages) {
			Cache->Pages = page->CacheNext;
			MM_DerefPhys(page->BasePhys);
			free(page);
		}
		Cache->CacheUsed = 0;
	}
	free(Cache);
}

} // extern "C"
