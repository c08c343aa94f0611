/*
 * Memory files: a node over a range of kernel memory, named
 * "$" base ":" length in upper-case hexadecimal. The module loader reads
 * boot modules that are already in memory through them.
 *
 * They reach raw kernel memory, so only the superuser may have one: the
 * path walk hands them out to user 0 only, creation checks again, and every
 * read and write checks the caller once more (a handle can be inherited or
 * marshalled into a process of another user). The range must lie in kernel
 * space, be mapped and not wrap when the node is made, and every access
 * checks again that the bytes it touches are mapped. The access list grants
 * nothing to anybody but user 0.
 *
 * No lock: a node is changed only by its reference count, on one
 * processor, by callers that do not sleep in between.
 */
#include <kovra.h>
#include <mm_virt.h>
#include <threads.h>
#include <vfs.h>
#include <vfs_int.h>

extern "C" {
size_t VFS_MemFile_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
size_t VFS_MemFile_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags);
void VFS_MemFile_Close(tVFS_Node *Node);

tVFS_NodeType gVFS_MemFileType = {
	.TypeName = nullptr,
	.Flags = 0,
	.Reference = nullptr,
	.Close = VFS_MemFile_Close,
	.IOCtl = nullptr,
	.Read = VFS_MemFile_Read,
	.Write = VFS_MemFile_Write,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = nullptr,
	.ReadDir = nullptr,
	.MkNod = nullptr,
	.Unlink = nullptr,
	.Link = nullptr,
};
}

namespace {

// User 0, every right: nobody else matches (and user 0 passes every check).
tVFS_ACL gVFS_MemFileACL = {{0, 0}, {0, VFS_PERM_ALL}};

// Upper-case hexadecimal digits from *Str; false when the value needs more
// than 32 bits.
bool ParseHex(const char **Str, Uint32 *Value)
{
	Uint64 v = 0;
	const char *p = *Str;
	for (;; p++) {
		int digit;
		if (*p >= '0' && *p <= '9')
			digit = *p - '0';
		else if (*p >= 'A' && *p <= 'F')
			digit = *p - 'A' + 10;
		else
			break;
		v = v * 16 + (Uint)digit;
		if (v > 0xFFFFFFFFu)
			return false;
	}
	*Str = p;
	*Value = (Uint32)v;
	return true;
}

// The kernel bytes [Base + Offset, + Length) may be touched: they lie in
// kernel space, are mapped (and writable for a write) and do not wrap.
bool RangeUsable(tVAddr Base, Uint64 Offset, size_t Length, bool Write)
{
	const Uint64 start = (Uint64)Base + Offset;
	if (start < KERNEL_BASE || start + Length > 0x100000000ull)
		return false;
	if (Length == 0)
		return true;
	return Write ? MM_IsValidBufferW((tVAddr)start, Length) : MM_IsValidBuffer((tVAddr)start, Length);
}

// How many of Length bytes at Offset an access may touch; 0 when none.
size_t Clip(tVFS_Node *Node, off_t Offset, size_t Length)
{
	if (!Node->ImplPtr || Offset > Node->Size)
		return 0;
	const Uint64 rest = Node->Size - Offset;
	return Length > rest ? (size_t)rest : Length;
}

} // namespace

extern "C" void VFS_GetMemPath(char Dest[VFS_MEMPATH_SIZE], void *Base, size_t Length)
{
	snprintf(Dest, VFS_MEMPATH_SIZE, "$%08x:%08x", (Uint)(tVAddr)Base, (Uint)Length);
}

extern "C" tVFS_Node *VFS_MemFile_Create(const char *Path)
{
	if (!Path || Path[0] != '$' || Threads_GetUID() != 0)
		return nullptr;

	const char *p = Path + 1;
	Uint32 base, length;
	if (!ParseHex(&p, &base) || *p != ':')
		return nullptr;
	p++;
	if (!ParseHex(&p, &length) || *p != '\0')
		return nullptr;
	if (base == 0 || !RangeUsable(base, 0, length, false))
		return nullptr;

	tVFS_Node *node = (tVFS_Node *)calloc(1, sizeof(tVFS_Node));
	if (!node)
		return nullptr;
	node->Type = &gVFS_MemFileType;
	node->Inode = base;
	node->ImplPtr = (void *)(tVAddr)base;
	node->Size = length;
	node->ReferenceCount = 1;
	node->NumACLs = 1;
	node->ACLs = &gVFS_MemFileACL;
	node->ATime = node->MTime = node->CTime = now();
	return node;
}

extern "C" size_t VFS_MemFile_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Flags);
	if (Threads_GetUID() != 0) {
		errno = EACCES;
		return VFS_IO_ERROR;
	}
	const size_t len = Clip(Node, Offset, Length);
	if (len == 0)
		return 0;
	if (!RangeUsable((tVAddr)Node->ImplPtr, Offset, len, false)) {
		errno = EIO;
		return VFS_IO_ERROR;
	}
	memcpy(Buffer, (const Uint8 *)Node->ImplPtr + Offset, len);
	return len;
}

extern "C" size_t VFS_MemFile_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags)
{
	UNUSED(Flags);
	if (Threads_GetUID() != 0) {
		errno = EACCES;
		return VFS_IO_ERROR;
	}
	const size_t len = Clip(Node, Offset, Length);
	if (len == 0)
		return 0;
	if (!RangeUsable((tVAddr)Node->ImplPtr, Offset, len, true)) {
		errno = EIO;
		return VFS_IO_ERROR;
	}
	memcpy((Uint8 *)Node->ImplPtr + Offset, Buffer, len);
	return len;
}

extern "C" void VFS_MemFile_Close(tVFS_Node *Node)
{
	if (--Node->ReferenceCount <= 0)
		free(Node);
}
