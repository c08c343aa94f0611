/*
 * Shared-memory buffers under /Devices/shm. Opening "anon" makes a new,
 * empty buffer; the program grows it with truncate and maps it with
 * VFS_MMap. The buffer supplies its own frames through the node's MMap, so
 * every mapping of one page, in any process that holds a handle, shares one
 * frame. Buffers are not read or written through the file calls, do not
 * shrink, and are never freed; named buffers are not provided.
 *
 * Frames: each is taken zero-filled and stays the buffer's for good (the
 * buffer holds the allocator's reference; the mapping layer takes one per
 * mapping). Page n is entry n % 1024 of block n / 1024, blocks linked from
 * the one inside the buffer.
 *
 * Locking: a buffer's growth runs under its node's Lock, which the mapping
 * layer also holds while it asks for pages, so a mapping never sees a page
 * half added. The node's reference count changes only in thread context
 * without sleeping.
 */
#include <kovra.h>
#include <modules.h>
#include <coredevs.h>
#include <fs_devfs.h>
#include <memfs_helpers.h>
#include <mm_virt.h>
#include <mutex.h>
#include <shm.h>
#include <vfs.h>
#include <vfs_static.h>

namespace {

constexpr Uint64 kPage = 0x1000;
// A buffer larger than user space could never be mapped whole; growing
// one that far would only drain physical memory.
constexpr Uint64 kMaxPages = MM_USER_MAX / kPage;

constexpr Uint64 PagesFor(Uint64 Bytes) { return Bytes / kPage + (Bytes % kPage ? 1 : 0); }

} // namespace

extern "C" {

tVFS_NodeType gSHM_DirNodeType = {
	.TypeName = "SHM Root",
	.Flags = 0,
	.Reference = nullptr,
	.Close = nullptr,
	.IOCtl = nullptr,
	.Read = nullptr,
	.Write = nullptr,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = SHM_FindDir,
	.ReadDir = SHM_ReadDir,
	.MkNod = SHM_MkNod,
	.Unlink = SHM_Unlink,
	.Link = nullptr,
};

tVFS_NodeType gSHM_FileNodeType = {
	.TypeName = "SHM Buffer",
	.Flags = 0,
	.Reference = SHM_Reference,
	.Close = SHM_Close,
	.IOCtl = nullptr,
	.Read = SHM_Read,
	.Write = SHM_Write,
	.MMap = SHM_MMap,
	.Truncate = SHM_Truncate,
	.FindDir = nullptr,
	.ReadDir = nullptr,
	.MkNod = nullptr,
	.Unlink = nullptr,
	.Link = nullptr,
};

// Named buffers would be listed here; nothing is ever inserted.
tMemFS_DirHdr gSHM_RootDir;

constinit tDevFS_Driver gSHM_DriverInfo = {
	.Next = nullptr,
	.Name = "shm",
	.RootNode = VFS_STATIC_NODE(&gSHM_DirNodeType, 0, VFS_NODE_DIRECTORY, &gVFS_ACL_EveryoneRW),
};

} // extern "C"

namespace {

// Whether the caller would pass the access check on a buffer (buffers carry
// no ACL entries): "anon" asks first, so a refused open makes no buffer.
bool CallerMayOpen()
{
	tVFS_Node probe{};
	return VFS_CheckACL(&probe, 0);
}

// The frame of page Page, 0 when the buffer has none.
tPAddr FrameOf(tSHM_Buffer *Buffer, Uint64 Page)
{
	if (Page >= (Uint64)Buffer->nPages)
		return 0;
	tSHM_BufferBlock *block = &Buffer->FirstBlock;
	for (Uint64 n = Page / SHM_PAGES_PER_BLOCK; n > 0 && block; n--)
		block = block->Next;
	return block ? block->Pages[Page % SHM_PAGES_PER_BLOCK] : 0;
}

// A fresh frame may hold another owner's old data.
void ZeroFrame(tPAddr Frame)
{
	void *page = MM_MapTemp(Frame);
	memset(page, 0, kPage);
	MM_FreeTemp(page);
}

} // namespace

// Built-in module "SHM" v1.0, no dependencies.
MODULE_DEFINE(0, 0x0100, SHM, SHM_Install, SHM_Uninstall);

extern "C" int SHM_Install(char **Arguments)
{
	UNUSED(Arguments);
	MemFS_InitDir(&gSHM_RootDir);
	DevFS_AddDevice(&gSHM_DriverInfo);
	return 0;
}

extern "C" int SHM_Uninstall(void) { return 0; }

// ---- Directory -----------------------------------------------------------------

extern "C" tVFS_Node *SHM_FindDir(tVFS_Node *Node, const char *Filename, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Flags);
	if (!Filename)
		return nullptr;
	if (strcmp(Filename, "anon") == 0) {
		if (!CallerMayOpen()) {
			errno = EACCES;
			return nullptr;
		}
		tSHM_Buffer *buf = SHM_CreateBuffer("");
		return buf ? &buf->Node : nullptr;
	}
	tMemFS_FileHdr *hdr = MemFS_FindDir(&gSHM_RootDir, Filename);
	if (!hdr)
		return nullptr;
	tSHM_Buffer *buf = (tSHM_Buffer *)hdr;
	SHM_Reference(&buf->Node);
	return &buf->Node;
}

extern "C" int SHM_ReadDir(tVFS_Node *Node, int Pos, char Dest[256])
{
	UNUSED(Node);
	return MemFS_ReadDir(&gSHM_RootDir, Pos, Dest);
}

extern "C" tVFS_Node *SHM_MkNod(tVFS_Node *Node, const char *Name, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Flags);
	if (!Name || !Name[0] || MemFS_FindDir(&gSHM_RootDir, Name))
		return nullptr;
	tSHM_Buffer *buf = SHM_CreateBuffer(Name);
	if (!buf)
		return nullptr;
	if (!MemFS_Insert(&gSHM_RootDir, &buf->FileHdr)) {
		// Nobody has seen the buffer: its creation reference goes with it.
		buf->Node.ReferenceCount = 0;
		SHM_DeleteBuffer(buf);
		return nullptr;
	}
	return &buf->Node;
}

extern "C" int SHM_Unlink(tVFS_Node *Node, const char *Name)
{
	UNUSED(Node);
	return MemFS_Remove(&gSHM_RootDir, Name) ? 0 : 1;
}

// ---- Buffers --------------------------------------------------------------------

extern "C" tSHM_Buffer *SHM_CreateBuffer(const char *Name)
{
	const size_t len = strlen(Name);
	tSHM_Buffer *buf = (tSHM_Buffer *)calloc(1, sizeof(tSHM_Buffer) + len + 1);
	if (!buf)
		return nullptr;
	char *name = (char *)(buf + 1);
	memcpy(name, Name, len + 1);
	MemFS_InitFile(&buf->FileHdr);
	buf->FileHdr.Name = name;

	tVFS_Node &node = buf->Node;
	node.Type = &gSHM_FileNodeType;
	node.ImplPtr = buf;
	node.ReferenceCount = 1;
	node.Size = 0;
	node.ATime = node.MTime = node.CTime = now();
	return buf;
}

extern "C" void SHM_DeleteBuffer(tSHM_Buffer *Buffer)
{
	if (Buffer->Node.ReferenceCount != 0) {
		Log_Warning("SHM", "%s:%i - %s: Assertion '(Buffer->Node.ReferenceCount) == (0)' failed: 0x%x==0x%x",
			    __FILE__, __LINE__, __func__, (Uint)Buffer->Node.ReferenceCount, 0u);
		return;
	}
	if (Buffer->FirstBlock.Next) {
		Log_Error("SHM", "%s: buffer %p has grown past its first block", __func__, Buffer);
		return;
	}
	for (int i = 0; i < Buffer->nPages; i++)
		MM_DerefPhys(Buffer->FirstBlock.Pages[i]);
	VFS_CleanupNode(&Buffer->Node);
	free(Buffer);
}

extern "C" int SHM_AddPages(tSHM_Buffer *Buffer, int num)
{
	tSHM_BufferBlock *block = &Buffer->FirstBlock;
	int idx = Buffer->nPages;
	while (idx >= SHM_PAGES_PER_BLOCK && block->Next) {
		block = block->Next;
		idx -= SHM_PAGES_PER_BLOCK;
	}

	for (int i = 0; i < num; i++) {
		if (idx == SHM_PAGES_PER_BLOCK) {
			tSHM_BufferBlock *next = (tSHM_BufferBlock *)calloc(1, sizeof(tSHM_BufferBlock));
			if (!next) {
				Log_Warning("SHM", "Out of memory, allocating new buffer block");
				return 0;
			}
			block->Next = next;
			block = next;
			idx = 0;
		}
		const tPAddr frame = MM_AllocPhys();
		if (!frame) {
			Log_Warning("SHM", "Out of memory, allocating page");
			return 0;
		}
		ZeroFrame(frame);
		block->Pages[idx++] = frame;
		Buffer->nPages++;
	}
	return 1;
}

extern "C" void SHM_Reference(tVFS_Node *Node) { Node->ReferenceCount++; }

extern "C" void SHM_Close(tVFS_Node *Node)
{
	if (Node->ReferenceCount <= 0)
		return;
	// The last reference keeps the buffer: freeing is not provided.
	if (--Node->ReferenceCount == 0)
		Warning("'%s' unimplemented", "SHM_Close");
}

extern "C" size_t SHM_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Offset);
	UNUSED(Length);
	UNUSED(Buffer);
	UNUSED(Flags);
	Warning("'%s' unimplemented", "SHM_Read");
	return VFS_IO_ERROR;
}

extern "C" size_t SHM_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Offset);
	UNUSED(Length);
	UNUSED(Buffer);
	UNUSED(Flags);
	Warning("'%s' unimplemented", "SHM_Write");
	return VFS_IO_ERROR;
}

extern "C" off_t SHM_Truncate(tVFS_Node *Node, off_t NewSize)
{
	tSHM_Buffer *buf = (tSHM_Buffer *)Node->ImplPtr;
	MutexGuard guard(&Node->Lock);

	const Uint64 oldPages = PagesFor(Node->Size);
	const Uint64 newPages = PagesFor(NewSize);
	if (newPages < oldPages) {
		Warning("'%s' unimplemented", "SHM_Truncate");
	} else if (newPages > oldPages) {
		if (newPages > kMaxPages) {
			errno = EFBIG;
			return Node->Size;
		}
		// Frames kept from before a shrink are used again.
		const Uint64 have = (Uint64)buf->nPages;
		if (newPages > have && !SHM_AddPages(buf, (int)(newPages - have))) {
			// Report what the frames cover, not the size asked for.
			const Uint64 covered = (Uint64)buf->nPages * kPage;
			Node->Size = NewSize < covered ? NewSize : covered;
			errno = ENOMEM;
			return Node->Size;
		}
	}
	Node->Size = NewSize;
	return NewSize;
}

extern "C" int SHM_MMap(tVFS_Node *Node, off_t Offset, size_t Length, void *Dest)
{
	tSHM_Buffer *buf = (tSHM_Buffer *)Node->ImplPtr;
	if (!buf || Length == 0 || Offset % kPage || (tVAddr)Dest % kPage)
		return 1;
	// Whole pages: the last one may lie partly beyond Size.
	const Uint64 limit = PagesFor(Node->Size) * kPage;
	if (Offset >= limit || (Uint64)Length > limit - Offset)
		return 1;

	const Uint64 first = Offset / kPage;
	const Uint64 count = PagesFor(Length);
	for (Uint64 i = 0; i < count; i++) {
		void *dest = (Uint8 *)Dest + i * kPage;
		const tPAddr frame = FrameOf(buf, first + i);
		// The mapping borrows the buffer's reference; the mapping layer
		// takes its own once the whole range is in.
		if (!frame || !MM_Map(dest, frame)) {
			// Leave nothing mapped as if it had worked.
			for (Uint64 j = 0; j < i; j++) {
				MM_RefPhys(FrameOf(buf, first + j));
				MM_Deallocate((Uint8 *)Dest + j * kPage);
			}
			return 1;
		}
	}
	return 0;
}
