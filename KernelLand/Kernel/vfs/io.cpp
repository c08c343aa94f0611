/*
 * File I/O on open handles: read, write, seek, control, truncate,
 * information and directory listing.
 *
 * Each call checks the handle's open flags and the node kind, then
 * forwards to the node type's operation. Invariants kept here so drivers
 * need not: an offset plus a length never wraps past 2^64 (a call that
 * would is refused before the driver sees it), the position moves only by
 * a count the driver could have transferred (a result above the length
 * asked, such as a negative error number, is handed back but never added),
 * and a write to a node of known size never starts past its end.
 *
 * The handle's node and mount are held across every driver call that may
 * sleep (node_hold.h). No lock of its own: a handle belongs to one process
 * (or to the kernel table), and positions are plain words.
 */
#include <kovra.h>
#include <mm_virt.h>
#include <vfs.h>
#include <vfs_int.h>

#include "node_hold.h"

namespace {

constexpr Uint64 kUnknownSize = ~0ull;

// Offset + Length stays below 2^64.
inline bool Fits(Uint64 Offset, size_t Length) { return Length <= ~Offset; }

inline Uint IOFlags(const tVFS_Handle *h) { return (h->Mode & VFS_OPEN_NONBLOCK) ? VFS_IO_NONBLOCK : 0; }

// The checks VFS_Read and VFS_ReadAt share; the node to read, or nullptr
// (with *Result set) when the call ends here.
tVFS_Node *ReadableNode(tVFS_Handle *h, bool AtCall, size_t *Result)
{
	*Result = VFS_IO_ERROR;
	if (!h || !(h->Mode & VFS_OPEN_READ))
		return nullptr;
	tVFS_Node *node = h->Node;
	if (node->Flags & VFS_NODE_DIRECTORY)
		return nullptr;
	if (!node->Type)
		return nullptr;
	if (!node->Type->Read) {
		// Reported as a failure: a count of 0 would read as an empty file.
		if (AtCall)
			Warning("VFS_ReadAt - Node %p, does not have a read method", node);
		return nullptr;
	}
	if (!MM_GetPhysAddr((const void *)node->Type->Read)) {
		Log_Error("VFS", "Node type %p(%s) read method is junk %p", node->Type, node->Type->TypeName,
			  (void *)node->Type->Read);
		return nullptr;
	}
	return node;
}

} // namespace

extern "C" size_t VFS_Read(int FD, size_t Length, void *Buffer)
{
	tVFS_Handle *h = VFS_GetHandle(FD);
	size_t ret;
	tVFS_Node *node = ReadableNode(h, false, &ret);
	if (!node)
		return ret;
	const Uint64 pos = h->Position;
	if (!Fits(pos, Length)) {
		errno = EINVAL;
		return VFS_IO_ERROR;
	}

	vfs::NodeHold hold(node, h->Mount);
	ret = node->Type->Read(node, pos, Length, Buffer, IOFlags(h));
	// The handle may have been closed (and reused) while the driver slept.
	if (ret != VFS_IO_ERROR && ret <= Length && h->Node == node)
		h->Position = pos + ret;
	return ret;
}

extern "C" size_t VFS_ReadAt(int FD, Uint64 Offset, size_t Length, void *Buffer)
{
	tVFS_Handle *h = VFS_GetHandle(FD);
	size_t ret;
	tVFS_Node *node = ReadableNode(h, true, &ret);
	if (!node)
		return ret;
	if (!Fits(Offset, Length)) {
		errno = EINVAL;
		return VFS_IO_ERROR;
	}
	vfs::NodeHold hold(node, h->Mount);
	return node->Type->Read(node, Offset, Length, Buffer, IOFlags(h));
}

extern "C" size_t VFS_WriteAt(int FD, Uint64 Offset, size_t Length, const void *Buffer)
{
	tVFS_Handle *h = VFS_GetHandle(FD);
	if (!h)
		return VFS_IO_ERROR;
	if (!(h->Mode & VFS_OPEN_WRITE)) {
		errno = EBADF;
		return VFS_IO_ERROR;
	}
	tVFS_Node *node = h->Node;
	if (node->Flags & VFS_NODE_DIRECTORY) {
		errno = EISDIR;
		return VFS_IO_ERROR;
	}
	const tVFS_NodeType *type = node->Type;
	if (!type || !type->Write) {
		// A failure, not a count of 0 bytes written.
		errno = EINTERNAL;
		return VFS_IO_ERROR;
	}
	if (!MM_GetPhysAddr((const void *)type->Write)) {
		Log_Error("VFS", "Node type %p(%s) write method is junk %p", type, type->TypeName,
			  (void *)type->Write);
		errno = EINTERNAL;
		return VFS_IO_ERROR;
	}
	if (!Fits(Offset, Length)) {
		errno = EINVAL;
		return VFS_IO_ERROR;
	}

	vfs::NodeHold hold(node, h->Mount);
	if (node->Size != kUnknownSize) {
		if (Offset > node->Size) {
			Log_Notice("VFS", "Write starting past EOF of FD%x (%lli > %lli)", FD, Offset, node->Size);
			return 0;
		}
		if (Offset + Length > node->Size && type->Truncate) {
			if (type->Flags & VFS_TYPE_FIXED_SIZE) {
				Length = (size_t)(node->Size - Offset);
			} else if (type->Truncate(node, Offset + Length) != Offset + Length) {
				// The node grew less than asked (or shrank): write what fits.
				const Uint64 room = node->Size > Offset ? node->Size - Offset : 0;
				if (room < Length)
					Length = (size_t)room;
			}
		}
	}
	return type->Write(node, Offset, Length, Buffer, IOFlags(h));
}

extern "C" size_t VFS_Write(int FD, size_t Length, const void *Buffer)
{
	tVFS_Handle *h = VFS_GetHandle(FD);
	if (!h) {
		errno = EBADF;
		return VFS_IO_ERROR;
	}
	tVFS_Node *node = h->Node;
	const Uint64 pos = h->Position;
	const size_t ret = VFS_WriteAt(FD, pos, Length, Buffer);
	if (ret == VFS_IO_ERROR || ret > Length || h->Node != node)
		return ret;
	if (node->Type && !(node->Type->Flags & VFS_TYPE_STREAM))
		h->Position = pos + ret;
	return ret;
}

extern "C" int VFS_Seek(int FD, Sint64 Offset, int Whence)
{
	tVFS_Handle *h = VFS_GetHandle(FD);
	if (!h)
		return -1;
	const tVFS_Node *node = h->Node;
	if (node->Type && (node->Type->Flags & VFS_TYPE_STREAM))
		return -1;
	// No range check: reads and writes refuse a position that would wrap.
	if (Whence == 0) {
		h->Position += (Uint64)Offset;
	} else if (Whence < 0) {
		if (node->Size == kUnknownSize)
			return -1;
		h->Position = node->Size - (Uint64)Offset;
	} else {
		h->Position = (Uint64)Offset;
	}
	return 0;
}

extern "C" Uint64 VFS_Tell(int FD)
{
	const tVFS_Handle *h = VFS_GetHandle(FD);
	return h ? h->Position : ~0ull;
}

extern "C" int VFS_IOCtl(int FD, int ID, void *Data)
{
	tVFS_Handle *h = VFS_GetHandle(FD);
	if (!h || !h->Node->Type || !h->Node->Type->IOCtl) {
		errno = EINVAL;
		return -1;
	}
	vfs::NodeHold hold(h->Node, h->Mount);
	return h->Node->Type->IOCtl(h->Node, ID, Data);
}

extern "C" off_t VFS_Truncate(int FD, off_t Size)
{
	tVFS_Handle *h = VFS_GetHandle(FD);
	if (!h) {
		errno = EBADF;
		return (off_t)-1;
	}
	// Changing the size is writing.
	if (!(h->Mode & VFS_OPEN_WRITE)) {
		errno = EBADF;
		return (off_t)-1;
	}
	tVFS_Node *node = h->Node;
	if (!node->Type || !node->Type->Truncate) {
		Log_Notice("VFS", "Nodetype '%s' doesn't have a Truncate method",
			   node->Type ? node->Type->TypeName : nullptr);
		errno = ENOTIMPL;
		return (off_t)-1;
	}
	vfs::NodeHold hold(node, h->Mount);
	return node->Type->Truncate(node, Size);
}

extern "C" int VFS_FInfo(int FD, tFInfo *Dest, int MaxACLs)
{
	const tVFS_Handle *h = VFS_GetHandle(FD);
	if (!h)
		return -1;
	const tVFS_Node *node = h->Node;

	Dest->mount = h->Mount ? h->Mount->Identifier : 0;
	Dest->inode = node->Inode;
	Dest->uid = node->UID;
	Dest->gid = node->GID;
	Dest->flags = 0;
	if (node->Flags & VFS_NODE_DIRECTORY)
		Dest->flags |= VFS_FFLAG_DIRECTORY;
	if (node->Flags & VFS_NODE_SYMLINK)
		Dest->flags |= VFS_FFLAG_SYMLINK;
	Dest->size = node->Size;
	Dest->atime = node->ATime;
	Dest->mtime = node->MTime;
	Dest->ctime = node->CTime;
	Dest->numacls = node->NumACLs;

	// Neither a negative room from the caller nor a negative count from a
	// driver may turn into a huge copy.
	int n = node->NumACLs < MaxACLs ? node->NumACLs : MaxACLs;
	if (n < 0 || !node->ACLs)
		n = 0;
	memcpy(Dest->acls, node->ACLs, (size_t)n * sizeof(tVFS_ACL));
	return n;
}

extern "C" int VFS_ReadDir(int FD, char Dest[256])
{
	tVFS_Handle *h = VFS_GetHandle(FD);
	if (!h || !h->Node->Type || !h->Node->Type->ReadDir)
		return 0;
	// Listing is reading.
	if (!(h->Mode & VFS_OPEN_READ)) {
		errno = EBADF;
		return 0;
	}
	tVFS_Node *node = h->Node;
	vfs::NodeHold hold(node, h->Mount);

	Uint64 pos = h->Position;
	int ret;
	for (;;) {
		// Driver positions are ints: a skip that runs past them ends the listing.
		if (pos > 0x7FFFFFFF) {
			ret = -1;
			break;
		}
		ret = node->Type->ReadDir(node, (int)pos, Dest);
		if (ret <= 0)
			break;
		pos += (Uint)ret;
	}
	if (h->Node == node)
		h->Position = pos + 1;
	return ret == 0 ? 1 : 0;
}
