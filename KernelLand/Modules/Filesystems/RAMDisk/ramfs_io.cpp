/*
 * RAM disk file data: the page maps of a file and reads and writes through
 * temporary mappings of its pages.
 *
 * Every call holds the disk's Lock for its whole length (see ramdisk.h).
 * At most three temporary mappings are live at once (a map page, a
 * second-level map page, a data page), each released before the next
 * call. A file grows only by writes that start at its end, and its size
 * grows by what was stored, so a disk that fills leaves a file whose size
 * is exactly the bytes it holds.
 */
#include <kovra.h>
#include <mm_virt.h>

#include "ramdisk.h"

extern "C" {
tVFS_NodeType gRAMFS_FileNodeType = {
    .TypeName = NULL,
    .Flags = 0,
    .Reference = NULL,
    .Close = NULL,
    .IOCtl = NULL,
    .Read = RAMFS_Read,
    .Write = RAMFS_Write,
    .MMap = NULL,
    .Truncate = NULL,
    .FindDir = NULL,
    .ReadDir = NULL,
    .MkNod = NULL,
    .Unlink = NULL,
    .Link = NULL,
};
}

namespace
{

// A fresh zeroed page; its id (index + 1), or 0 when the disk is full.
Uint32 NewPage(tRAMDisk *Disk, bool Zero) REQUIRES(Disk->Lock)
{
	const int index = RAMFS_int_AllocatePage(Disk);
	if (index < 0)
		return 0;
	if (Zero) {
		void *p = MM_MapTemp(Disk->PhysPages[index]);
		memset(p, 0, RAMFS_PAGE);
		MM_FreeTemp(p);
	}
	return (Uint32)index + 1;
}

bool ValidId(const tRAMDisk *Disk, Uint32 Id)
{
	return Id >= 1 && Id <= (Uint32)Disk->MaxPages;
}

// Entry Slot of map page MapId: its id, allocating a page (zeroed when
// ZeroNew) if it is 0 and Alloc is set. 0 for none.
Uint32 MapEntry(tRAMDisk *Disk, Uint32 MapId, int Slot, bool Alloc, bool ZeroNew) REQUIRES(Disk->Lock)
{
	Uint32 *map = (Uint32 *)MM_MapTemp(Disk->PhysPages[MapId - 1]);
	Uint32 id = map[Slot];
	if (id == 0 && Alloc) {
		id = NewPage(Disk, ZeroNew);
		map[Slot] = id;
	}
	MM_FreeTemp(map);
	return ValidId(Disk, id) ? id : 0;
}

// *Slot's id, allocating it if 0 and Alloc is set.
Uint32 Ensure(tRAMDisk *Disk, Uint32 *Slot, bool Alloc, bool Zero) REQUIRES(Disk->Lock)
{
	if (*Slot == 0 && Alloc)
		*Slot = NewPage(Disk, Zero);
	return ValidId(Disk, *Slot) ? *Slot : 0;
}

} // namespace

extern "C" void *RAMFS_int_GetPage(tRAMFS_File *File, int Page, int bCanAlloc)
{
	const bool alloc = bCanAlloc != 0;
	if (Page < 0 || Page >= RAMFS_MAX_FILE_PAGES)
		return NULL;
	Uint32 id;
	if (Page < RAMFS_NDIRECT) {
		id = Ensure(File->Inode.Disk, &File->PagesDirect[Page], alloc, false);
	} else if (Page < RAMFS_FIRST_DOUBLE) {
		const Uint32 map = Ensure(File->Inode.Disk, &File->Indirect1Page, alloc, true);
		id = map ? MapEntry(File->Inode.Disk, map, Page - RAMFS_NDIRECT, alloc, false) : 0;
	} else {
		const int rel = Page - RAMFS_FIRST_DOUBLE;
		const Uint32 top = Ensure(File->Inode.Disk, &File->Indirect2Page, alloc, true);
		const Uint32 second =
		    top ? MapEntry(File->Inode.Disk, top, rel / RAMFS_IDS_PER_PAGE, alloc, true) : 0;
		id = second ? MapEntry(File->Inode.Disk, second, rel % RAMFS_IDS_PER_PAGE, alloc, false) : 0;
	}
	if (!id)
		return NULL;
	return MM_MapTemp(File->Inode.Disk->PhysPages[id - 1]);
}

extern "C" void RAMFS_int_DropPage(void *Page)
{
	MM_FreeTemp(Page);
}

extern "C" size_t RAMFS_int_DoIO(tRAMFS_File *File, off_t Offset, size_t Size, void *Buffer, int bRead)
{
	if (Offset >= File->Size || Offset >= 0x100000000ull)
		return 0;
	if (Size > File->Size - Offset)
		Size = (size_t)(File->Size - Offset);
	Uint8 *buf = (Uint8 *)Buffer;
	size_t done = 0;
	while (done < Size) {
		const Uint64 at = Offset + done;
		const size_t off = (size_t)(at % RAMFS_PAGE);
		size_t n = RAMFS_PAGE - off;
		if (n > Size - done)
			n = Size - done;
		// Reads of a page never written (a failed write's tail) see zeros.
		Uint8 *page = (Uint8 *)RAMFS_int_GetPage(File, (int)(at / RAMFS_PAGE), !bRead);
		if (!page) {
			if (!bRead)
				break;
			memset(buf + done, 0, n);
		} else {
			if (bRead)
				memcpy(buf + done, page + off, n);
			else
				memcpy(page + off, buf + done, n);
			RAMFS_int_DropPage(page);
		}
		done += n;
	}
	return done;
}

extern "C" size_t RAMFS_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Flags);
	tRAMFS_File *file = (tRAMFS_File *)Node->ImplPtr;
	MutexGuard guard(&file->Inode.Disk->Lock);
	return RAMFS_int_DoIO(file, Offset, Length, Buffer, 1);
}

extern "C" size_t RAMFS_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags)
{
	UNUSED(Flags);
	tRAMFS_File *file = (tRAMFS_File *)Node->ImplPtr;
	MutexGuard guard(&file->Inode.Disk->Lock);
	if (Offset > file->Size)
		return 0;
	if (Offset < file->Size)
		return RAMFS_int_DoIO(file, Offset, Length, (void *)Buffer, 0);

	// An append: the size grows by what reaches the pages, never past
	// what the maps and a size_t can hold.
	const Uint64 limit = (Uint64)RAMFS_MAX_FILE_PAGES * RAMFS_PAGE < 0xFFFFFFFFull
	                         ? (Uint64)RAMFS_MAX_FILE_PAGES * RAMFS_PAGE
	                         : 0xFFFFFFFFull;
	if (Offset >= limit)
		return 0;
	if (Length > limit - Offset)
		Length = (size_t)(limit - Offset);
	const size_t old = file->Size;
	file->Size = old + Length;
	const size_t done = RAMFS_int_DoIO(file, Offset, Length, (void *)Buffer, 0);
	file->Size = old + done;
	Node->Size = file->Size;
	return done;
}
