/*
 * File I/O and directory calls in the running kernel: open, read, write,
 * seek, truncate, information and listing on the root file system, and the
 * file layer's own rules against a test node type that records what it is
 * asked (growth and clipping at the end, fixed-size and stream types, the
 * wrap and rights checks, failures that must not read as success, and the
 * node held across a driver call while its handle is closed).
 */
#include "ktest.h"
#include <threads.h>
#include <vfs.h>
#include <vfs_int.h>

namespace {

// ---- A node type that records its calls --------------------------------------------

struct TestDev {
	tVFS_Node Node; // first: the node pointer is the record's
	Uint8 Data[64];
	int Reads, Writes, Truncates, Closes;
	off_t LastOffset;
	size_t LastLength;
	Uint LastFlags;
	off_t TruncateAsked;
	bool TruncateRefuses; // keep the size as it was
	size_t ReadResult;    // returned as is when not 0
	int CloseInRead;      // a handle closed while the read runs (another thread's close)
	int RefsInRead;       // ReferenceCount seen after that close
};

TestDev *Dev(tVFS_Node *Node) { return reinterpret_cast<TestDev *>(Node); }

void DevReference(tVFS_Node *Node) { Node->ReferenceCount++; }
void DevClose(tVFS_Node *Node)
{
	Dev(Node)->Closes++;
	Node->ReferenceCount--;
}
int DevIOCtl(tVFS_Node *, int ID, void *Data) { return ID * 2 + (Data ? 1 : 0); }

size_t DevRead(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	TestDev *d = Dev(Node);
	d->Reads++;
	d->LastOffset = Offset;
	d->LastLength = Length;
	d->LastFlags = Flags;
	if (d->CloseInRead) {
		VFS_Close(d->CloseInRead);
		d->CloseInRead = 0;
		d->RefsInRead = Node->ReferenceCount;
	}
	if (d->ReadResult)
		return d->ReadResult;
	const size_t n = Length < 8 ? Length : 8;
	for (size_t i = 0; i < n; i++)
		((Uint8 *)Buffer)[i] = (Uint8)(Offset + i);
	return n;
}

size_t DevWrite(tVFS_Node *Node, off_t Offset, size_t Length, const void *, Uint Flags)
{
	TestDev *d = Dev(Node);
	d->Writes++;
	d->LastOffset = Offset;
	d->LastLength = Length;
	d->LastFlags = Flags;
	return Length;
}

off_t DevTruncate(tVFS_Node *Node, off_t NewSize)
{
	TestDev *d = Dev(Node);
	d->Truncates++;
	d->TruncateAsked = NewSize;
	if (!d->TruncateRefuses)
		Node->Size = NewSize;
	return Node->Size;
}

// Entries "zero" at 0, a gap of 3 at 1, "four" at 4, then the end.
int DevReadDir(tVFS_Node *, int Pos, char Dest[256])
{
	if (Pos == 0) {
		strcpy(Dest, "zero");
		return 0;
	}
	if (Pos == 1)
		return 3;
	if (Pos == 4) {
		strcpy(Dest, "four");
		return 0;
	}
	return -1;
}

constexpr tVFS_NodeType DevType(Uint Flags)
{
	return tVFS_NodeType{
		.TypeName = "KTest-IO",
		.Flags = Flags,
		.Reference = DevReference,
		.Close = DevClose,
		.IOCtl = DevIOCtl,
		.Read = DevRead,
		.Write = DevWrite,
		.MMap = nullptr,
		.Truncate = DevTruncate,
		.FindDir = nullptr,
		.ReadDir = DevReadDir,
		.MkNod = nullptr,
		.Unlink = nullptr,
		.Link = nullptr,
	};
}
tVFS_NodeType gDevType = DevType(0);
tVFS_NodeType gFixedType = DevType(VFS_TYPE_FIXED_SIZE);
tVFS_NodeType gStreamType = DevType(VFS_TYPE_STREAM);
tVFS_NodeType gBareType = {.TypeName = "KTest-Bare", .Close = DevClose};

// A kernel handle on a fresh test node of Type and Size.
int OpenDev(TestDev &d, tVFS_NodeType *Type, Uint64 Size, Uint Mode)
{
	d = TestDev();
	d.Node.Type = Type;
	d.Node.Size = Size;
	d.Node.ReferenceCount = 1; // the handle's
	d.Node.NumACLs = 1;
	d.Node.ACLs = &gVFS_ACL_EveryoneRWX;
	return VFS_int_CreateHandle(&d.Node, nullptr, (int)Mode);
}

constexpr Uint kRW = VFS_OPEN_READ | VFS_OPEN_WRITE;
constexpr Uint64 kUnknown = ~0ull;

bool Same(const void *A, const char *B, size_t N) { return memcmp(A, B, N) == 0; }

} // namespace

KTEST_SUITE(vfs_io_rootfs)
{
	// ---- Plain file: write, seek every way, read, read at --------------------------------
	KCHECK_EQ(VFS_MkDir("/vio"), 0);
	errno = 0;
	KCHECK_EQ(VFS_MkDir("/vio"), -1); // a failed create is -1, not 1
	KCHECK_EQ(errno, EEXIST);
	KCHECK_EQ(VFS_MkNod("/vio/f", 0), 0);
	KCHECK_EQ(VFS_MkNod("/nothere/f", 0), -1);
	errno = 0;
	KCHECK_EQ(VFS_MkNod("/", VFS_NODE_DIRECTORY), -1);

	const int fd = VFS_Open("/vio/f", kRW);
	KCHECK(fd >= 0);
	KCHECK_EQ(VFS_Write(fd, 11, "hello world"), 11);
	KCHECK_EQ(VFS_Tell(fd), 11);
	char buf[32] = {};
	KCHECK_EQ(VFS_Read(fd, sizeof buf, buf), 0); // at the end
	struct {
		Sint64 Offset;
		int Whence;
		Uint64 Pos;
		const char *Next5;
	} const seeks[] = {
		{0, SEEK_SET, 0, "hello"},
		{1, SEEK_CUR, 6, "world"}, // from 5 after the read above
		{5, SEEK_END, 6, "world"},
		{-4, SEEK_CUR, 7, "orld"},
	};
	for (const auto &s : seeks) {
		KCHECK_EQ(VFS_Seek(fd, s.Offset, s.Whence), 0);
		KCHECK_EQ(VFS_Tell(fd), s.Pos);
		const size_t want = strlen(s.Next5);
		__builtin_memset(buf, 0, sizeof buf);
		KCHECK_EQ(VFS_Read(fd, want, buf), want);
		KCHECK(Same(buf, s.Next5, want));
	}
	KCHECK_EQ(VFS_ReadAt(fd, 3, 4, buf), 4);
	KCHECK(Same(buf, "lo w", 4));
	KCHECK_EQ(VFS_Tell(fd), 11); // read-at leaves the position

	// A write exactly at the end grows the file; one byte past it writes nothing.
	KCHECK_EQ(VFS_WriteAt(fd, 11, 3, "!!!"), 3);
	KCHECK_EQ(VFS_GetHandle(fd)->Node->Size, 14);
	KCHECK_EQ(VFS_WriteAt(fd, 16, 2, "xx"), 0);
	KCHECK_EQ(VFS_GetHandle(fd)->Node->Size, 14);

	// rootfs has no Truncate: refused, and only after the write right.
	errno = 0;
	KCHECK_EQ(VFS_Truncate(fd, 4), (off_t)-1);
	KCHECK_EQ(errno, ENOTIMPL);

	// ---- Information ------------------------------------------------------------------------
	alignas(8) Uint8 raw[sizeof(tFInfo) + 4 * sizeof(tVFS_ACL)];
	tFInfo *fi = (tFInfo *)raw;
	__builtin_memset(raw, 0xA5, sizeof raw);
	const tVFS_Node *node = VFS_GetHandle(fd)->Node;
	KCHECK_EQ(VFS_FInfo(fd, fi, 2), 2);
	KCHECK_EQ(fi->mount, gVFS_RootMount->Identifier);
	KCHECK_EQ(fi->inode, node->Inode);
	KCHECK_EQ(fi->flags, 0);
	KCHECK_EQ(fi->size, 14);
	KCHECK_EQ(fi->numacls, 3);
	KCHECK(memcmp(fi->acls, node->ACLs, 2 * sizeof(tVFS_ACL)) == 0);
	// No room, or a negative room: the count still, and not one entry written.
	const int rooms[] = {0, -1, -0x7FFFFFFF};
	for (int room : rooms) {
		__builtin_memset(raw, 0xA5, sizeof raw);
		KCHECK_EQ(VFS_FInfo(fd, fi, room), 0);
		KCHECK_EQ(fi->numacls, 3);
		KCHECK_EQ(*(Uint32 *)&fi->acls[0], 0xA5A5A5A5);
	}
	VFS_Close(fd);

	// ---- Open flags decide what a handle may do ------------------------------------------------
	const int ro = VFS_Open("/vio/f", VFS_OPEN_READ);
	const int wo = VFS_Open("/vio/f", VFS_OPEN_WRITE);
	KCHECK(ro >= 0 && wo >= 0);
	errno = 0;
	KCHECK_EQ(VFS_Write(ro, 1, "x"), (size_t)-1);
	KCHECK_EQ(errno, EBADF);
	errno = 0;
	KCHECK_EQ(VFS_Truncate(ro, 1), (off_t)-1);
	KCHECK_EQ(errno, EBADF);
	KCHECK_EQ(VFS_Read(wo, 1, buf), (size_t)-1);
	KCHECK_EQ(VFS_ReadAt(wo, 0, 1, buf), (size_t)-1);
	VFS_Close(ro);
	VFS_Close(wo);
	KCHECK_EQ(VFS_Tell(ro), (Uint64)-1);
	KCHECK_EQ(VFS_Read(ro, 1, buf), (size_t)-1);
	KCHECK_EQ(VFS_Seek(ro, 0, SEEK_SET), -1);

	// ---- Directories: listing needs the read right; no reads or writes -------------------------
	KCHECK_EQ(VFS_MkDir("/vio/sub"), 0);
	const int dir = VFS_Open("/vio", VFS_OPEN_READ);
	KCHECK(dir >= 0);
	const char *const names[] = {"f", "sub"};
	for (const char *want : names) {
		__builtin_memset(buf, 0, sizeof buf);
		char name[256];
		KCHECK_EQ(VFS_ReadDir(dir, name), 1);
		KCHECK(strcmp(name, want) == 0);
	}
	char name[256];
	KCHECK_EQ(VFS_ReadDir(dir, name), 0);
	KCHECK_EQ(VFS_Read(dir, 1, buf), (size_t)-1);
	KCHECK_EQ(VFS_FInfo(dir, fi, 0), 0);
	KCHECK_EQ(fi->flags, VFS_FFLAG_DIRECTORY);
	KCHECK_EQ(fi->size, 2);
	VFS_Close(dir);
	const int dirW = VFS_Open("/vio", VFS_OPEN_WRITE);
	errno = 0;
	KCHECK_EQ(VFS_Write(dirW, 1, "x"), (size_t)-1);
	KCHECK_EQ(errno, EISDIR);
	VFS_Close(dirW);
	const int search = VFS_Open("/vio", VFS_OPEN_EXEC);
	KCHECK(search >= 0);
	errno = 0;
	KCHECK_EQ(VFS_ReadDir(search, name), 0);
	KCHECK_EQ(errno, EBADF);
	VFS_Close(search);

	// ---- Symbolic links store an absolute target ---------------------------------------------
	KCHECK_EQ(VFS_Symlink("/vio/abs", "/vio/f"), 1);
	KCHECK_EQ(VFS_Symlink("/vio/rel", "vio/./sub/../f"), 1); // the working directory is "/"
	const char *const links[] = {"/vio/abs", "/vio/rel"};
	for (const char *link : links) {
		const int l = VFS_Open(link, VFS_OPEN_READ | VFS_OPEN_NOLINK);
		KCHECK(l >= 0);
		__builtin_memset(buf, 0, sizeof buf);
		KCHECK_EQ(VFS_Read(l, sizeof buf, buf), 6);
		KCHECK(strcmp(buf, "/vio/f") == 0);
		KCHECK_EQ(VFS_GetHandle(l)->Node->Flags, VFS_NODE_SYMLINK);
		VFS_Close(l);
		const int target = VFS_Open(link, VFS_OPEN_READ);
		__builtin_memset(buf, 0, sizeof buf);
		KCHECK_EQ(VFS_Read(target, 5, buf), 5);
		KCHECK(strcmp(buf, "hello") == 0);
		VFS_Close(target);
	}
	KCHECK_EQ(VFS_Symlink("/vio/abs", "/elsewhere"), -2); // the name is taken
}

KTEST_SUITE(vfs_io_rules)
{
	TestDev d;
	char buf[64];

	// ---- Growth through Truncate, and its refusal ----------------------------------------
	int fd = OpenDev(d, &gDevType, 10, kRW);
	KCHECK(fd >= 0);
	KCHECK_EQ(VFS_WriteAt(fd, 8, 5, "abcde"), 5);
	KCHECK_EQ(d.Truncates, 1);
	KCHECK_EQ(d.TruncateAsked, 13);
	KCHECK_EQ(d.Node.Size, 13);
	d.TruncateRefuses = true;
	KCHECK_EQ(VFS_WriteAt(fd, 10, 8, "12345678"), 3); // clipped to the size it kept
	KCHECK_EQ(d.LastLength, 3);
	KCHECK_EQ(VFS_WriteAt(fd, 13, 1, "z"), 0); // at the end, growth refused
	KCHECK_EQ(VFS_Truncate(fd, 4), 13);        // the driver's answer, as it is
	KCHECK_EQ(d.TruncateAsked, 4);
	KCHECK_EQ(VFS_IOCtl(fd, 21, buf), 43);
	VFS_Close(fd);
	KCHECK_EQ(d.Node.ReferenceCount, 0);

	// ---- Fixed size clips without asking the driver -----------------------------------------
	fd = OpenDev(d, &gFixedType, 100, kRW);
	KCHECK_EQ(VFS_Seek(fd, 80, SEEK_SET), 0);
	KCHECK_EQ(VFS_Write(fd, 50, buf), 20);
	KCHECK_EQ(d.Truncates, 0);
	KCHECK_EQ(VFS_Tell(fd), 100);
	KCHECK_EQ(VFS_Seek(fd, 10, SEEK_END), 0);
	KCHECK_EQ(VFS_Tell(fd), 90);
	VFS_Close(fd);

	// ---- Unknown size: no end to check, no end to seek from ---------------------------------
	fd = OpenDev(d, &gDevType, kUnknown, kRW);
	KCHECK_EQ(VFS_WriteAt(fd, 1000000, 4, "abcd"), 4);
	KCHECK_EQ(d.Truncates, 0);
	KCHECK_EQ(VFS_Seek(fd, 0, SEEK_END), -1);

	// ---- Offsets that would wrap never reach the driver --------------------------------------
	const int reads = d.Reads;
	KCHECK_EQ(VFS_Seek(fd, -16, SEEK_SET), 0);
	errno = 0;
	KCHECK_EQ(VFS_Read(fd, 32, buf), (size_t)-1);
	KCHECK_EQ(errno, EINVAL);
	KCHECK_EQ(VFS_ReadAt(fd, ~0ull, 2, buf), (size_t)-1);
	KCHECK_EQ(VFS_WriteAt(fd, ~0ull - 3, 8, buf), (size_t)-1);
	KCHECK_EQ(d.Reads, reads);
	KCHECK_EQ(VFS_Read(fd, 15, buf), 8); // up to the last offset is fine
	KCHECK_EQ(VFS_Tell(fd), ~0ull - 7);

	// ---- A driver's error number is handed back, never added to the position ----------------
	KCHECK_EQ(VFS_Seek(fd, 100, SEEK_SET), 0);
	d.ReadResult = (size_t)-5;
	KCHECK_EQ(VFS_Read(fd, 16, buf), (size_t)-5);
	KCHECK_EQ(VFS_Tell(fd), 100);
	d.ReadResult = 0;
	VFS_Close(fd);

	// ---- Non-blocking handles tell the driver ------------------------------------------------
	fd = OpenDev(d, &gDevType, kUnknown, kRW | VFS_OPEN_NONBLOCK);
	VFS_Read(fd, 4, buf);
	KCHECK_EQ(d.LastFlags, VFS_IO_NONBLOCK);
	VFS_Write(fd, 4, buf);
	KCHECK_EQ(d.LastFlags, VFS_IO_NONBLOCK);
	VFS_Close(fd);
	fd = OpenDev(d, &gDevType, kUnknown, kRW);
	VFS_Read(fd, 4, buf);
	KCHECK_EQ(d.LastFlags, 0);

	// ---- The node outlives a close that happens while its driver runs ------------------------
	d.CloseInRead = fd;
	KCHECK_EQ(VFS_Read(fd, 4, buf), 4);
	KCHECK_EQ(d.RefsInRead, 1); // the handle's reference gone, the call's still held
	KCHECK_EQ(d.Node.ReferenceCount, 0);
	KCHECK(VFS_GetHandle(fd) == nullptr);

	// ---- Streams: no seeking; reads move the position, writes do not -------------------------
	fd = OpenDev(d, &gStreamType, kUnknown, kRW);
	KCHECK_EQ(VFS_Seek(fd, 0, SEEK_SET), -1);
	KCHECK_EQ(VFS_Read(fd, 6, buf), 6);
	KCHECK_EQ(VFS_Write(fd, 6, buf), 6);
	KCHECK_EQ(VFS_Tell(fd), 6);
	VFS_Close(fd);

	// ---- A gap in the listing is skipped ------------------------------------------------------
	fd = OpenDev(d, &gDevType, 0, VFS_OPEN_READ);
	char name[256];
	KCHECK_EQ(VFS_ReadDir(fd, name), 1);
	KCHECK(strcmp(name, "zero") == 0);
	KCHECK_EQ(VFS_Tell(fd), 1);
	KCHECK_EQ(VFS_ReadDir(fd, name), 1);
	KCHECK(strcmp(name, "four") == 0);
	KCHECK_EQ(VFS_Tell(fd), 5);
	KCHECK_EQ(VFS_ReadDir(fd, name), 0);
	KCHECK_EQ(VFS_Tell(fd), 6);
	VFS_Close(fd);

	// ---- Missing operations are failures, not empty successes --------------------------------
	fd = OpenDev(d, &gBareType, 10, kRW);
	KCHECK_EQ(VFS_ReadAt(fd, 0, 4, buf), (size_t)-1);
	KCHECK_EQ(VFS_Read(fd, 4, buf), (size_t)-1);
	errno = 0;
	KCHECK_EQ(VFS_WriteAt(fd, 0, 4, buf), (size_t)-1);
	KCHECK_EQ(errno, EINTERNAL);
	errno = 0;
	KCHECK_EQ(VFS_IOCtl(fd, 1, nullptr), -1);
	KCHECK_EQ(errno, EINVAL);
	KCHECK_EQ(VFS_ReadDir(fd, name), 0);
	errno = 0;
	KCHECK_EQ(VFS_Truncate(fd, 1), (off_t)-1);
	KCHECK_EQ(errno, ENOTIMPL);
	VFS_Close(fd);
}
