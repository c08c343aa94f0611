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
 * Indexes: no operation walks the page list. Beside it (doubly linked
 * through CachePrev) the same pages sit on
 *  - an AVL tree over BaseOffset, which finds a window's page, or the page a
 *    new one goes after, in O(log n); LastFound remembers the page found
 *    last, since a window's sectors come in runs;
 *  - the age list, Oldest to Newest, ordered by (LastAccess, BaseOffset):
 *    the page to recycle (least recently used, ties to the lowest offset)
 *    is always Oldest. A touched page moves towards Newest; while the clock
 *    goes forward it lands at or next to the end.
 * Every page is on all three, except inside the one locked operation that
 * recycles it.
 *
 * Locking: the cache's Lock mutex guards its page list and indexes, the
 * pages' fields and their frames, and is held across every device write it
 * makes (a write callback must not come back into the same cache).
 * glIOCache_Caches guards the list of caches. This is the block read path:
 * no logging, and the heap is touched only while a cache grows to its
 * budget.
 */
#include <iocache.h>
#include <kovra.h>
#include <mm_phys.h>
#include <mm_virt.h>

namespace
{

using Page = tIOCache_PageInfo;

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
void CopyOut(const Page *P, size_t Offset, void *Dest, size_t Bytes)
{
	Uint8 *frame = (Uint8 *)MM_MapTemp(P->BasePhys);
	memcpy(Dest, frame + Offset, Bytes);
	MM_FreeTemp(frame);
}

void CopyIn(const Page *P, size_t Offset, const void *Src, size_t Bytes)
{
	Uint8 *frame = (Uint8 *)MM_MapTemp(P->BasePhys);
	memcpy(frame + Offset, Src, Bytes);
	MM_FreeTemp(frame);
}

// ---- Search tree over BaseOffset ----------------------------------------------------------------

inline int Height(const Page *N)
{
	return N ? N->TreeHeight : 0;
}

inline void FixHeight(Page *N)
{
	const int l = Height(N->TreeLeft), r = Height(N->TreeRight);
	N->TreeHeight = 1 + (l > r ? l : r);
}

// New takes Old's place under Old's parent (or at the root).
void Replace(tIOCache *Cache, Page *Old, Page *New) REQUIRES(Cache->Lock)
{
	Page *parent = Old->TreeParent;
	if (!parent)
		Cache->Tree = New;
	else if (parent->TreeLeft == Old)
		parent->TreeLeft = New;
	else
		parent->TreeRight = New;
	if (New)
		New->TreeParent = parent;
}

Page *RotateLeft(tIOCache *Cache, Page *X) REQUIRES(Cache->Lock)
{
	Page *y = X->TreeRight;
	Replace(Cache, X, y);
	X->TreeRight = y->TreeLeft;
	if (X->TreeRight)
		X->TreeRight->TreeParent = X;
	y->TreeLeft = X;
	X->TreeParent = y;
	FixHeight(X);
	FixHeight(y);
	return y;
}

Page *RotateRight(tIOCache *Cache, Page *X) REQUIRES(Cache->Lock)
{
	Page *y = X->TreeLeft;
	Replace(Cache, X, y);
	X->TreeLeft = y->TreeRight;
	if (X->TreeLeft)
		X->TreeLeft->TreeParent = X;
	y->TreeRight = X;
	X->TreeParent = y;
	FixHeight(X);
	FixHeight(y);
	return y;
}

// Heights and balance from N up to the root.
void Rebalance(tIOCache *Cache, Page *N) REQUIRES(Cache->Lock)
{
	while (N) {
		FixHeight(N);
		const int balance = Height(N->TreeLeft) - Height(N->TreeRight);
		if (balance > 1) {
			if (Height(N->TreeLeft->TreeLeft) < Height(N->TreeLeft->TreeRight))
				RotateLeft(Cache, N->TreeLeft);
			N = RotateRight(Cache, N);
		} else if (balance < -1) {
			if (Height(N->TreeRight->TreeRight) < Height(N->TreeRight->TreeLeft))
				RotateRight(Cache, N->TreeRight);
			N = RotateLeft(Cache, N);
		}
		N = N->TreeParent;
	}
}

// The page of the window at Base, or NULL; *Prev (if given) gets the last
// page below Base, the one a new page would follow on the list.
Page *Find(tIOCache *Cache, Uint64 Base, Page **Prev) REQUIRES(Cache->Lock)
{
	Page *hint = Cache->LastFound;
	if (hint && hint->BaseOffset == Base) {
		if (Prev)
			*Prev = hint->CachePrev;
		return hint;
	}
	Page *prev = nullptr, *node = Cache->Tree;
	while (node && node->BaseOffset != Base) {
		if (Base < node->BaseOffset) {
			node = node->TreeLeft;
		} else {
			prev = node;
			node = node->TreeRight;
		}
	}
	if (node) {
		prev = node->CachePrev;
		Cache->LastFound = node;
	}
	if (Prev)
		*Prev = prev;
	return node;
}

// Links a page whose window has none yet into the tree and the list.
void Insert(tIOCache *Cache, Page *P) REQUIRES(Cache->Lock)
{
	Page *parent = nullptr, *prev = nullptr;
	Page **link = &Cache->Tree;
	while (*link) {
		parent = *link;
		if (P->BaseOffset < parent->BaseOffset) {
			link = &parent->TreeLeft;
		} else {
			prev = parent;
			link = &parent->TreeRight;
		}
	}
	P->TreeParent = parent;
	P->TreeLeft = P->TreeRight = nullptr;
	P->TreeHeight = 1;
	*link = P;
	Rebalance(Cache, parent);

	Page *next = prev ? prev->CacheNext : Cache->Pages;
	P->CachePrev = prev;
	P->CacheNext = next;
	if (next)
		next->CachePrev = P;
	if (prev)
		prev->CacheNext = P;
	else
		Cache->Pages = P;
}

// Takes a page out of the tree and the list.
void Remove(tIOCache *Cache, Page *P) REQUIRES(Cache->Lock)
{
	Page *fix;
	if (!P->TreeLeft || !P->TreeRight) {
		fix = P->TreeParent;
		Replace(Cache, P, P->TreeLeft ? P->TreeLeft : P->TreeRight);
	} else {
		// The next page in order takes its place.
		Page *succ = P->TreeRight;
		while (succ->TreeLeft)
			succ = succ->TreeLeft;
		if (succ->TreeParent != P) {
			fix = succ->TreeParent;
			Replace(Cache, succ, succ->TreeRight);
			succ->TreeRight = P->TreeRight;
			succ->TreeRight->TreeParent = succ;
		} else {
			fix = succ;
		}
		Replace(Cache, P, succ);
		succ->TreeLeft = P->TreeLeft;
		succ->TreeLeft->TreeParent = succ;
	}
	Rebalance(Cache, fix);
	P->TreeParent = P->TreeLeft = P->TreeRight = nullptr;

	if (P->CachePrev)
		P->CachePrev->CacheNext = P->CacheNext;
	else
		Cache->Pages = P->CacheNext;
	if (P->CacheNext)
		P->CacheNext->CachePrev = P->CachePrev;
	P->CachePrev = P->CacheNext = nullptr;
	if (Cache->LastFound == P)
		Cache->LastFound = nullptr;
}

// ---- Age list ---------------------------------------------------------------------------------

// Recycled before B: older, or as old and nearer the head of the list.
inline bool Before(const Page *A, const Page *B)
{
	return A->LastAccess < B->LastAccess ||
	       (A->LastAccess == B->LastAccess && A->BaseOffset < B->BaseOffset);
}

void AgeUnlink(tIOCache *Cache, Page *P) REQUIRES(Cache->Lock)
{
	if (P->AgeOlder)
		P->AgeOlder->AgeNewer = P->AgeNewer;
	else
		Cache->Oldest = P->AgeNewer;
	if (P->AgeNewer)
		P->AgeNewer->AgeOlder = P->AgeOlder;
	else
		Cache->Newest = P->AgeOlder;
	P->AgeOlder = P->AgeNewer = nullptr;
}

// Files P by its age, searching from the newest end.
void AgeInsert(tIOCache *Cache, Page *P) REQUIRES(Cache->Lock)
{
	Page *older = Cache->Newest;
	while (older && Before(P, older))
		older = older->AgeOlder;
	Page *newer = older ? older->AgeNewer : Cache->Oldest;
	P->AgeOlder = older;
	P->AgeNewer = newer;
	if (older)
		older->AgeNewer = P;
	else
		Cache->Oldest = P;
	if (newer)
		newer->AgeOlder = P;
	else
		Cache->Newest = P;
}

void Touch(tIOCache *Cache, Page *P, Sint64 When) REQUIRES(Cache->Lock)
{
	P->LastAccess = When;
	if ((!P->AgeOlder || Before(P->AgeOlder, P)) && (!P->AgeNewer || Before(P, P->AgeNewer)))
		return; // still in order where it is
	AgeUnlink(Cache, P);
	AgeInsert(Cache, P);
}

// ---- Pages ------------------------------------------------------------------------------------

// Writes a page's dirty sectors in ascending order; the bits stay set.
void WriteDirty(tIOCache *Cache, const Page *P) REQUIRES(Cache->Lock)
{
	if (!P->DirtySectors || Cache->Mode == IOCACHE_VIRTUAL)
		return;
	const int perPage = (int)(kPageSize / (size_t)Cache->SectorSize);
	const Uint64 first = P->BaseOffset / (Uint64)Cache->SectorSize;
	Uint8 *frame = (Uint8 *)MM_MapTemp(P->BasePhys);
	for (int i = 0; i < perPage; i++) {
		if (P->DirtySectors & (1u << i))
			Cache->Write(Cache->ID, first + (Uint64)i,
			             frame + (size_t)i * (size_t)Cache->SectorSize);
	}
	MM_FreeTemp(frame);
}

// A page to hold a new window, on none of the indexes: a fresh one while
// within budget, else the least recently used one, taken off and written
// out. NULL when neither is to be had.
Page *TakePage(tIOCache *Cache) REQUIRES(Cache->Lock)
{
	if (Cache->CacheUsed <= Cache->CacheSize) {
		Page *page = (Page *)calloc(1, sizeof(Page));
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
	Page *victim = Cache->Oldest;
	if (!victim)
		return nullptr;
	AgeUnlink(Cache, victim);
	Remove(Cache, victim);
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
	if (Offset)
		*Offset = at.Offset;
	return Find(Cache, at.Base, Prev);
}

int IOCache_Read(tIOCache *Cache, Uint64 Sector, void *Buffer)
{
	if (!Usable(Cache, Buffer))
		return -1;
	MutexGuard guard(&Cache->Lock);
	if (Cache->CacheSize == 0)
		return -1;
	const Where at = Locate(Cache, Sector);
	Page *page = Find(Cache, at.Base, nullptr);
	if (!page || !(page->PresentSectors & BitOf(Cache, at.Offset)))
		return 0;
	Touch(Cache, page, now());
	CopyOut(page, at.Offset, Buffer, (size_t)Cache->SectorSize);
	return 1;
}

int IOCache_Add(tIOCache *Cache, Uint64 Sector, const void *Buffer)
{
	if (!Usable(Cache, Buffer))
		return -1;
	MutexGuard guard(&Cache->Lock);
	if (Cache->CacheSize == 0)
		return -1;
	const Where at = Locate(Cache, Sector);
	const Uint32 bit = BitOf(Cache, at.Offset);
	Page *page = Find(Cache, at.Base, nullptr);
	if (page) {
		if (page->PresentSectors & bit)
			return 0;
		CopyIn(page, at.Offset, Buffer, (size_t)Cache->SectorSize);
		page->PresentSectors |= bit;
		return 1;
	}

	page = TakePage(Cache);
	if (!page)
		return -1;
	page->Owner = Cache;
	page->BaseOffset = at.Base;
	page->LastAccess = now();
	page->DirtySectors = 0;
	page->PresentSectors = bit;
	Insert(Cache, page);
	AgeInsert(Cache, page);
	Cache->LastFound = page;
	CopyIn(page, at.Offset, Buffer, (size_t)Cache->SectorSize);
	return 1;
}

int IOCache_Write(tIOCache *Cache, Uint64 Sector, const void *Buffer)
{
	if (!Usable(Cache, Buffer))
		return -1;
	MutexGuard guard(&Cache->Lock);
	if (Cache->CacheSize == 0)
		return -1;
	const Where at = Locate(Cache, Sector);
	Page *page = Find(Cache, at.Base, nullptr);
	const Uint32 bit = BitOf(Cache, at.Offset);
	if (!page || !(page->PresentSectors & bit))
		return 0;
	Touch(Cache, page, now());
	CopyIn(page, at.Offset, Buffer, (size_t)Cache->SectorSize);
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
	for (Page *page = Cache->Pages; page; page = page->CacheNext)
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
		while (Page *page = Cache->Pages) {
			Cache->Pages = page->CacheNext;
			MM_DerefPhys(page->BasePhys);
			free(page);
		}
		Cache->Tree = Cache->Oldest = Cache->Newest = Cache->LastFound = nullptr;
		Cache->CacheUsed = 0;
	}
	free(Cache);
}

} // extern "C"
