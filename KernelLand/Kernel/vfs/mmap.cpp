/*
 * Memory-mapped files and anonymous memory.
 *
 * File pages are shared per node: the first mapping of a page reads it (or
 * lets the node's driver supply the frame), records the frame in the node's
 * page blocks, and every later mapping of that page, in any address space,
 * maps the same frame. A private writable mapping marks its pages
 * copy-on-write; a shared one writes into the common frame.
 *
 * Page blocks cover 16 pages each, hang from the node's MMapInfo in
 * ascending BaseOffset and live as long as the node. Frame references: each
 * mapping owns one, and the block owns one for a frame it read (a driver
 * that supplies its own frames keeps owning them). Each mapped page also
 * holds a node reference and a count on the node's mount, so neither the
 * node nor its volume goes away under a mapping; there is no unmapping, so
 * these are never given back. Pages past the end of a file are not the
 * file's: the mapping gets the shared zero page there (copied on a write),
 * never kept in the node, so they go back when the pages are unmapped or
 * the process ends.
 * Directories and streams are refused (ENODEV) without reading a byte.
 *
 * Locks: the node's Lock guards its page blocks. It is let go while a page
 * is read through the driver's Read (drivers may take the node's lock
 * themselves); a frame recorded meanwhile by another mapper wins and the
 * page read here is dropped.
 *
 * Ranges: a mapping lies wholly below the handle table (MM_USER_MAX) and
 * never below MM_USER_MIN.
 */
#include <kovra.h>
#include <mm_virt.h>
#include <vfs.h>
#include <vfs_int.h>

#include "node_hold.h"

namespace {

constexpr tVAddr kPage = PAGE_SIZE;
constexpr tVAddr kPageMask = PAGE_SIZE - 1;
// Candidates at or below this address fail the search for room.
constexpr tVAddr kLowestCandidate = MM_USER_MIN;

inline bool Mapped(tVAddr Addr) { return MM_GetPhysAddr((const void *)Addr) != 0; }

// Maps a fresh zeroed page at Page.
bool MapZeroPage(tVAddr Page)
{
	if (!MM_Allocate((void *)Page))
		return false;
	memset((void *)Page, 0, kPage);
	return true;
}

// Makes the mapped page at Page safe to zero in part: a read-only page, or
// one whose frame is a shared file page, is replaced by a private copy (a
// copy-on-write page copies itself on the first write).
bool MakePrivate(tVAddr Page)
{
	const Uint flags = MM_GetFlags((const void *)Page);
	// Copied now through the fault-safe touch: a copy that finds no frame
	// fails the mapping instead of faulting the kernel.
	if (flags & MM_PAGE_COW)
		return User_TouchWrite((void *)Page) == 0;
	const tPAddr frame = MM_GetPhysAddr((const void *)Page) & ~kPageMask;
	void *owner = nullptr;
	if (MM_GetPageNode(frame, &owner) != 0)
		owner = nullptr;
	if (!(flags & MM_PAGE_READONLY) && !owner)
		return true;
	const tPAddr copy = MM_DuplicatePage(Page);
	if (!copy)
		return false;
	MM_Deallocate((void *)Page);
	if (!MM_Map((void *)Page, copy)) {
		MM_DerefPhys(copy);
		return false;
	}
	return true;
}

// Zeroes Length bytes at Addr inside one page, mapping a zeroed page when
// there is none.
bool ZeroPart(tVAddr Addr, size_t Length, Uint32 FlagsSet, Uint32 FlagsMask)
{
	const tVAddr page = Addr & ~kPageMask;
	if (!Mapped(page))
		return MapZeroPage(page);
	if (!MakePrivate(page))
		return false;
	memset((void *)Addr, 0, Length);
	if (FlagsMask)
		MM_SetFlags((void *)page, FlagsSet, FlagsMask);
	return true;
}

// The highest mapped page of [Base, Base + NumPages pages), or 0.
tVAddr HighestMapped(tVAddr Base, Uint NumPages)
{
	for (Uint i = NumPages; i-- > 0;) {
		const tVAddr page = Base + i * kPage;
		if (Mapped(page))
			return page;
	}
	return 0;
}

// The block covering page number Page, a zeroed one inserted at its place
// when there is none; nullptr when out of memory.
tVFS_MMapPageBlock *BlockFor(tVFS_Node *Node, Uint64 Page) REQUIRES(Node->Lock)
{
	const Uint64 base = Page & ~(Uint64)(VFS_MMAP_PAGES_PER_BLOCK - 1);
	tVFS_MMapPageBlock **link = (tVFS_MMapPageBlock **)&Node->MMapInfo;
	while (*link && (*link)->BaseOffset < base)
		link = &(*link)->Next;
	if (*link && (*link)->BaseOffset == base)
		return *link;
	tVFS_MMapPageBlock *block = (tVFS_MMapPageBlock *)calloc(1, sizeof(tVFS_MMapPageBlock));
	if (!block)
		return nullptr;
	block->BaseOffset = base;
	block->Next = *link;
	*link = block;
	return block;
}

// Undoes the first Count pages of a mapping that could not be finished;
// the first FilePages of them hold node and mount references.
void UndoPages(tVFS_Node *Node, tVFS_Mount *Mount, tVAddr Base, Uint Count, Uint FilePages)
{
	for (Uint i = 0; i < Count; i++) {
		MM_Deallocate((void *)(Base + i * kPage));
		if (i >= FilePages)
			continue;
		Node->ReferenceCount--;
		if (Mount)
			_DereferenceMount(Mount);
	}
}

// Nodes that are not a sequence of bytes at offsets: reading one would
// block or take data meant for its reader.
bool Unmappable(const tVFS_Node *Node)
{
	if (Node->Type->MMap)
		return false;
	return (Node->Flags & VFS_NODE_DIRECTORY) || (Node->Type->Flags & VFS_TYPE_STREAM) || !Node->Type->Read;
}

} // namespace

extern "C" int _range_free(tVAddr Base, int NumPages)
{
	for (int i = 0; i < NumPages; i++) {
		if (Mapped(Base + (tVAddr)i * kPage))
			return 0;
	}
	return 1;
}

extern "C" void *VFS_MMap_Anon(void *Destination, size_t Length, Uint32 FlagsSet, Uint32 FlagsMask)
{
	tVAddr addr = (tVAddr)Destination;
	size_t left = Length;

	// A first partial page keeps its other bytes.
	if (left && (addr & kPageMask)) {
		const size_t room = kPage - (addr & kPageMask);
		const size_t n = left < room ? left : room;
		if (!ZeroPart(addr, n, FlagsSet, FlagsMask))
			return nullptr;
		addr += n;
		left -= n;
	}
	// Whole pages are replaced.
	for (; left >= kPage; addr += kPage, left -= kPage) {
		if (Mapped(addr))
			MM_Deallocate((void *)addr);
		if (!MapZeroPage(addr))
			return nullptr;
	}
	// So does a last partial one.
	if (left && !ZeroPart(addr, left, FlagsSet, FlagsMask))
		return nullptr;
	return Destination;
}

extern "C" int VFS_MMap_MapPage(tVFS_Node *Node, Uint64 pagenum, tVFS_MMapPageBlock *Block, void *Dest,
				Uint Protection) REQUIRES(Node->Lock)
{
	const Uint idx = (Uint)(pagenum - Block->BaseOffset);
	tPAddr frame = Block->PhysAddrs[idx];

	if (!frame && Node->Type->MMap) {
		// The driver maps its own frame at Dest.
		const int failed = Node->Type->MMap(Node, pagenum * kPage, kPage, Dest);
		frame = MM_GetPhysAddr(Dest) & ~kPageMask;
		if (failed || !frame) {
			// Whatever it left mapped is still the driver's frame.
			if (frame) {
				MM_RefPhys(frame);
				MM_Deallocate(Dest);
			}
			return 1;
		}
		Block->PhysAddrs[idx] = frame;
		MM_SetPageNode(frame, Node);
		MM_RefPhys(frame); // the mapping's
	} else if (!frame) {
		frame = MM_Allocate(Dest);
		if (!frame)
			return 1;
		size_t got = 0;
		if (Node->Type->Read) {
			Mutex_Release(&Node->Lock);
			got = Node->Type->Read(Node, pagenum * kPage, kPage, Dest, 0);
			Mutex_Acquire(&Node->Lock);
			if (got == VFS_IO_ERROR || got > kPage)
				got = 0;
		}
		if (Block->PhysAddrs[idx]) {
			// Another mapper recorded the page meanwhile: use theirs.
			MM_Deallocate(Dest);
			frame = Block->PhysAddrs[idx];
			MM_RefPhys(frame);
			if (!MM_Map(Dest, frame)) {
				MM_DerefPhys(frame);
				return 1;
			}
		} else {
			memset((Uint8 *)Dest + got, 0, kPage - got);
			Block->PhysAddrs[idx] = frame;
			MM_SetPageNode(frame, Node);
			MM_RefPhys(frame); // the block's
		}
	} else {
		MM_RefPhys(frame); // the mapping's
		if (!MM_Map(Dest, frame)) {
			MM_DerefPhys(frame);
			return 1;
		}
	}

	Node->ReferenceCount++;
	MM_SetFlags(Dest, (Protection & MMAP_WRITE) ? 0 : MM_PAGE_READONLY, MM_PAGE_READONLY);
	return 0;
}

extern "C" void *VFS_MMap(void *DestHint, size_t Length, int Protection, int Flags, int FD, Uint64 Offset)
{
	const tVAddr hint = (tVAddr)DestHint;
	if (Length == 0) {
		errno = EINVAL;
		return nullptr;
	}
	if (Flags & MMAP_ANONYMOUS)
		Offset = hint & kPageMask;
	const Uint64 pages = ((Uint64)Length + kPageMask + (Offset & kPageMask)) / kPage;
	if (pages > MM_USER_MAX / kPage) {
		errno = ENOMEM;
		return nullptr;
	}
	const Uint npages = (Uint)pages;
	const tVAddr span = npages * kPage;

	tVAddr base;
	if (Flags & MMAP_FIXED) {
		// Exactly where asked, but only in user space, and never low.
		base = hint & ~kPageMask;
		if (base < MM_USER_MIN || !MM_IsUserRange(base, span)) {
			errno = EINVAL;
			return nullptr;
		}
		if (!_range_free(base, (int)npages))
			Log_Warning("VFS", "MMap: Overwriting/replacing maps at %p+%x", DestHint, (Uint)Length);
	} else {
		Log_Warning("VFS", "MMap: TODO Handle non-fixed mappings");
		// Top-down below the handle table: a candidate holding a mapped page
		// moves to end just below it (every candidate in between holds it too).
		base = MM_USER_MAX - span;
		while (base > kLowestCandidate) {
			const tVAddr used = HighestMapped(base, npages);
			if (!used)
				break;
			base = used >= span ? used - span : 0;
		}
		if (base <= kLowestCandidate) {
			Log_Warning("VFS", "MMap: Out of address space");
			errno = ENOMEM;
			return nullptr;
		}
	}
	void *const result = (Flags & MMAP_FIXED) ? DestHint : (void *)(base + (Offset & kPageMask));

	if (Flags & MMAP_ANONYMOUS) {
		if (!VFS_MMap_Anon(result, Length, 0, 0)) {
			errno = ENOMEM;
			return nullptr;
		}
		return result;
	}

	tVFS_Handle *h = VFS_GetHandle(FD);
	if (!h) {
		errno = EBADF;
		return nullptr;
	}
	tVFS_Node *node = h->Node;
	tVFS_Mount *mount = h->Mount;
	if (!node->Type) {
		errno = EINVAL;
		return nullptr;
	}
	// What cannot be mapped at all is refused first, before anything is
	// read or mapped, whatever the handle allows.
	if (Unmappable(node)) {
		errno = ENODEV;
		return nullptr;
	}
	// Mapping is reading; a mapping whose writes reach the file is writing.
	const bool writesThrough = (Protection & MMAP_WRITE) && !(Flags & MMAP_PRIVATE);
	if (!(h->Mode & VFS_OPEN_READ) || (writesThrough && !(h->Mode & VFS_OPEN_WRITE))) {
		errno = EACCES;
		return nullptr;
	}

	vfs::NodeHold hold(node, mount);
	MutexGuard lock(&node->Lock);
	const Uint64 first = Offset / kPage;
	// Pages from the end of the file on get the zero page: never read,
	// never kept in the node, given back with the mapping. A driver that
	// supplies its frames decides for itself.
	const Uint64 filePages = node->Type->MMap ? ~0ull : (node->Size + kPageMask) / kPage;
	const Uint nfile = first >= filePages ? 0 : (filePages - first < npages ? (Uint)(filePages - first) : npages);
	tVFS_MMapPageBlock *block = nfile ? BlockFor(node, first) : nullptr;
	if (nfile && !block) {
		errno = ENOMEM;
		return nullptr;
	}
	for (Uint i = 0; i < npages; i++) {
		const Uint64 page = first + i;
		void *dest = (void *)(base + i * kPage);
		if (i >= nfile) {
			// The shared zero page, copied on the first write.
			if (Mapped((tVAddr)dest))
				MM_Deallocate(dest);
			MM_AllocateZero(dest);
			if (!Mapped((tVAddr)dest)) {
				UndoPages(node, mount, base, i, nfile);
				errno = ENOMEM;
				return nullptr;
			}
			if (!(Protection & MMAP_WRITE)) {
				MM_SetFlags(dest, 0, MM_PAGE_COW);
				MM_SetFlags(dest, MM_PAGE_READONLY, MM_PAGE_READONLY);
			}
			continue;
		}
		if (page >= block->BaseOffset + VFS_MMAP_PAGES_PER_BLOCK) {
			if (block->Next && block->Next->BaseOffset == page) {
				block = block->Next;
			} else {
				tVFS_MMapPageBlock *next = (tVFS_MMapPageBlock *)calloc(1, sizeof(tVFS_MMapPageBlock));
				if (!next) {
					UndoPages(node, mount, base, i, nfile);
					errno = ENOMEM;
					return nullptr;
				}
				next->BaseOffset = page;
				next->Next = block->Next;
				block->Next = next;
				block = next;
			}
		}
		// The file page replaces whatever was mapped here: keeping an old
		// page (or making a read-only, maybe shared, one writable) would
		// show or corrupt someone else's data.
		if (Mapped((tVAddr)dest))
			MM_Deallocate(dest);
		if (VFS_MMap_MapPage(node, page, block, dest, (Uint)Protection)) {
			UndoPages(node, mount, base, i, nfile);
			errno = ENOMEM;
			return nullptr;
		}
		if (mount)
			_ReferenceMount(mount);
		// A read-only private page needs no copy: nothing can write it.
		if ((Flags & MMAP_PRIVATE) && (Protection & MMAP_WRITE))
			MM_SetFlags(dest, MM_PAGE_COW, MM_PAGE_COW);
	}
	return result;
}

extern "C" int VFS_MUnmap(void *Addr, size_t Length)
{
	UNUSED(Addr);
	UNUSED(Length);
	Warning("'%s' unimplemented", "VFS_MUnmap");
	return 0;
}
