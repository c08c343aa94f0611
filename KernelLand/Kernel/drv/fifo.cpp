/*
 * Byte pipes under /Devices/fifo. Opening "anon" makes a new anonymous pipe
 * with a 2048-byte ring; the opener duplicates or passes the handle so one
 * side writes and the other reads. Named pipes are not provided: creating
 * one fails and the directory lists only "anon".
 *
 * A pipe is one heap block (record, ACL entry, ring, name) that lives while
 * its node has references: the creation reference goes to the opener's
 * handle, copies of the handle take more, the last close frees the block.
 * The VFS holds a reference across every blocking read, write and select,
 * so a close by another thread never frees a pipe under a sleeper.
 *
 * Readiness: DataAvaliable is set while the ring holds bytes, BufferFull
 * while it is full; readers and writers block on them through
 * VFS_SelectNode, with no lock held, and recheck the positions on waking.
 *
 * Locking: a pipe's lPipe covers testing the positions, copying and moving
 * them, so two writers (or readers) never interleave inside one copy even
 * when a copy faults on a caller's page and sleeps.
 */
#include <kovra.h>
#include <modules.h>
#include <coredevs.h>
#include <fifo.h>
#include <fs_devfs.h>
#include <memfs_helpers.h>
#include <threads.h>
#include <vfs.h>
#include <vfs_static.h>

namespace {

constexpr int kAnonBufSize = 2048;
constexpr int kEndOfDir = -5;
constexpr const char *kAnonName = "anon";

inline int Held(const tPipe *Pipe) { return (Pipe->WritePos - Pipe->ReadPos + Pipe->BufSize) % Pipe->BufSize; }
inline bool IsEmpty(const tPipe *Pipe) { return Pipe->ReadPos == Pipe->WritePos; }
inline bool IsFull(const tPipe *Pipe) { return (Pipe->WritePos + 1) % Pipe->BufSize == Pipe->ReadPos; }
inline bool IsBlocking(const tPipe *Pipe, Uint IOFlags)
{
	return (Pipe->Flags & FIFO_FLAG_BLOCKING) && !(IOFlags & VFS_IO_NONBLOCK);
}

} // namespace

extern "C" {

// A stream of unknown size: with a size of 0 the file layer would refuse
// every write after the first on a handle as one starting past the end.
tVFS_NodeType gFIFO_PipeNodeType = {
	.TypeName = "FIFO Pipe Node",
	.Flags = VFS_TYPE_STREAM,
	.Reference = FIFO_Reference,
	.Close = FIFO_Close,
	.IOCtl = nullptr,
	.Read = FIFO_Read,
	.Write = FIFO_Write,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = nullptr,
	.ReadDir = nullptr,
	.MkNod = nullptr,
	.Unlink = nullptr,
	.Link = nullptr,
};

tVFS_NodeType gFIFO_DirNodeType = {
	.TypeName = "FIFO Dir Node",
	.Flags = 0,
	.Reference = nullptr,
	.Close = nullptr,
	.IOCtl = FIFO_IOCtl,
	.Read = nullptr,
	.Write = nullptr,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = FIFO_FindDir,
	.ReadDir = FIFO_ReadDir,
	.MkNod = FIFO_MkNod,
	.Unlink = FIFO_Unlink,
	.Link = nullptr,
};

// Named pipes would be listed here; nothing inserts into it.
tMemFS_DirHdr gFIFO_RootDir;

constinit tDevFS_Driver gFIFO_DriverInfo = {
	.Next = nullptr,
	.Name = "fifo",
	.RootNode = VFS_STATIC_NODE(&gFIFO_DirNodeType, 1, VFS_NODE_DIRECTORY, &gVFS_ACL_EveryoneRW),
};

} // extern "C"

// Built-in module "FIFO" v0.50, no dependencies.
MODULE_DEFINE(0, 0x0032, FIFO, FIFO_Install, NULL);

extern "C" int FIFO_Install(char **Arguments)
{
	UNUSED(Arguments);
	MemFS_InitDir(&gFIFO_RootDir);
	DevFS_AddDevice(&gFIFO_DriverInfo);
	return 0;
}

extern "C" int FIFO_IOCtl(tVFS_Node *Node, int ID, void *Data)
{
	UNUSED(Node);
	UNUSED(ID);
	UNUSED(Data);
	return 0;
}

extern "C" int FIFO_ReadDir(tVFS_Node *Node, int Pos, char Dest[256])
{
	UNUSED(Node);
	if (Pos < 0)
		return kEndOfDir;
	if (Pos == 0) {
		strcpy(Dest, kAnonName);
		return 0;
	}
	return MemFS_ReadDir(&gFIFO_RootDir, Pos - 1, Dest);
}

extern "C" tVFS_Node *FIFO_FindDir(tVFS_Node *Node, const char *Filename, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Flags);
	if (!Filename) {
		Log_Warning("FIFO", "%s:%i - %s: Assertion 'Filename' failed", __FILE__, __LINE__, __func__);
		return nullptr;
	}
	if (!Filename[0]) {
		Log_Warning("FIFO", "%s:%i - %s: Assertion 'Filename[0]' failed", __FILE__, __LINE__, __func__);
		return nullptr;
	}

	// The new pipe's only ACL entry grants its creator every right, so
	// the access check that follows can never refuse it.
	if (strcmp(Filename, kAnonName) == 0) {
		tPipe *pipe = FIFO_Int_NewPipe(kAnonBufSize, kAnonName);
		return pipe ? &pipe->Node : nullptr;
	}

	tMemFS_FileHdr *hdr = MemFS_FindDir(&gFIFO_RootDir, Filename);
	if (!hdr)
		return nullptr;
	tPipe *pipe = (tPipe *)hdr;
	FIFO_Reference(&pipe->Node);
	return &pipe->Node;
}

extern "C" tVFS_Node *FIFO_MkNod(tVFS_Node *Node, const char *Name, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Name);
	UNUSED(Flags);
	Warning("'%s' unimplemented", "FIFO_MkNod");
	return nullptr;
}

extern "C" int FIFO_Unlink(tVFS_Node *Node, const char *Name)
{
	UNUSED(Node);
	UNUSED(Name);
	return 0;
}

extern "C" tPipe *FIFO_Int_NewPipe(int Size, const char *Name)
{
	// A ring of one byte could hold nothing.
	if (Size < 2 || !Name)
		return nullptr;
	const size_t nameLen = strlen(Name);
	const size_t total = sizeof(tPipe) + sizeof(tVFS_ACL) + (size_t)Size + nameLen + 1;
	if (total < (size_t)Size)
		return nullptr;
	tPipe *pipe = (tPipe *)calloc(1, total);
	if (!pipe)
		return nullptr;

	tVFS_ACL *acl = (tVFS_ACL *)(pipe + 1);
	pipe->Buffer = (char *)(acl + 1);
	char *name = pipe->Buffer + Size;
	memcpy(name, Name, nameLen + 1);

	pipe->FileHdr.Name = name;
	pipe->Flags = FIFO_FLAG_BLOCKING;
	pipe->BufSize = Size;

	const tUID uid = Threads_GetUID();
	acl->Ent.Group = 0;
	acl->Ent.ID = uid;
	acl->Perm.Inv = 0;
	acl->Perm.Perms = VFS_PERM_ALL;

	tVFS_Node &node = pipe->Node;
	node.Type = &gFIFO_PipeNodeType;
	node.ImplPtr = pipe;
	node.ReferenceCount = 1;
	node.Size = ~0ull;
	node.UID = uid;
	node.GID = Threads_GetGID();
	node.ATime = node.MTime = node.CTime = now();
	node.NumACLs = 1;
	node.ACLs = acl;
	return pipe;
}

extern "C" void FIFO_Reference(tVFS_Node *Node)
{
	if (Node->ImplPtr)
		Node->ReferenceCount++;
}

extern "C" void FIFO_Close(tVFS_Node *Node)
{
	tPipe *pipe = (tPipe *)Node->ImplPtr;
	if (!pipe || Node->ReferenceCount <= 0)
		return;
	if (--Node->ReferenceCount > 0)
		return;
	if (strcmp(pipe->FileHdr.Name, kAnonName) == 0) {
		Log_Debug("FIFO", "Pipe %p closed", pipe);
		VFS_CleanupNode(Node);
		free(pipe);
	}
}

extern "C" size_t FIFO_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags)
{
	UNUSED(Offset);
	tPipe *pipe = (tPipe *)Node->ImplPtr;
	if (!pipe)
		return 0;
	const bool blocking = IsBlocking(pipe, Flags);
	const char *src = (const char *)Buffer;

	size_t done = 0;
	while (done < Length) {
		if (IsFull(pipe)) {
			if (!blocking)
				return done;
			VFS_SelectNode(Node, VFS_WAIT_WRITABLE, nullptr, "FIFO_Write");
			// Still full: a signal ended the wait.
			if (IsFull(pipe))
				return done;
		}

		MutexGuard guard(&pipe->lPipe);
		// Another writer may have filled it meanwhile: wait again.
		const size_t space = (size_t)(pipe->BufSize - 1 - Held(pipe));
		if (space == 0)
			continue;
		const size_t count = Length - done < space ? Length - done : space;
		const size_t tail = (size_t)(pipe->BufSize - pipe->WritePos);
		const size_t first = count < tail ? count : tail;
		memcpy(pipe->Buffer + pipe->WritePos, src + done, first);
		memcpy(pipe->Buffer, src + done + first, count - first);
		pipe->WritePos = (int)(((size_t)pipe->WritePos + count) % (size_t)pipe->BufSize);
		done += count;

		if (IsFull(pipe))
			VFS_MarkFull(Node, 1);
		VFS_MarkAvaliable(Node, 1);
	}
	return Length;
}

extern "C" size_t FIFO_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Offset);
	tPipe *pipe = (tPipe *)Node->ImplPtr;
	if (!pipe || Length == 0)
		return 0;

	if (IsEmpty(pipe)) {
		if (!IsBlocking(pipe, Flags)) {
			VFS_MarkAvaliable(Node, 0);
			return 0;
		}
		VFS_SelectNode(Node, VFS_WAIT_READABLE, nullptr, "FIFO_Read");
		// Still empty: a signal ended the wait.
		if (IsEmpty(pipe))
			return 0;
	}

	MutexGuard guard(&pipe->lPipe);
	// Another reader may have emptied it meanwhile.
	const size_t held = (size_t)Held(pipe);
	if (held == 0)
		return 0;
	const size_t count = Length < held ? Length : held;
	const size_t tail = (size_t)(pipe->BufSize - pipe->ReadPos);
	const size_t first = count < tail ? count : tail;
	char *dest = (char *)Buffer;
	memcpy(dest, pipe->Buffer + pipe->ReadPos, first);
	memcpy(dest + first, pipe->Buffer, count - first);
	pipe->ReadPos = (int)(((size_t)pipe->ReadPos + count) % (size_t)pipe->BufSize);

	if (IsEmpty(pipe))
		VFS_MarkAvaliable(Node, 0);
	// Room again: wakes a blocked writer.
	VFS_MarkFull(Node, 0);
	return count;
}
