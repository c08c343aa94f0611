/*
 * Memory-mapped files in the running kernel. Mappings need a user address
 * space of their own, so the body runs in a process cloned from the suite
 * (a fresh, empty user part), which clones once more to see a file page
 * shared and a private copy kept across an address-space clone. Results go
 * to a KTest in kernel data, which every address space shares, and are
 * merged into the suite's when the process has been reaped.
 *
 * Covered: the tail of a file's last page, the page blocks, shared versus
 * private pages in two address spaces, where non-fixed anonymous maps go,
 * fixed maps over pages already mapped, range and rights checks, drivers
 * that supply (or fail to supply) their own frames, and mapped pages
 * keeping a volume mounted.
 */
#include "ktest.h"
#include <fs_devfs.h>
#include <mm_virt.h>
#include <threads.h>
#include <vfs.h>
#include <vfs_int.h>

namespace {

constexpr tVAddr kPage = 0x1000;
constexpr int kRW = MMAP_READ | MMAP_WRITE;

Uint8 Pattern(size_t Offset) { return (Uint8)(Offset * 7 + (Offset >> 8) + 1); }

bool HoldsPattern(const Uint8 *P, size_t FileOffset, size_t Length)
{
	for (size_t i = 0; i < Length; i++) {
		if (P[i] != Pattern(FileOffset + i))
			return false;
	}
	return true;
}

bool AllBytes(const Uint8 *P, size_t Length, Uint8 Value)
{
	for (size_t i = 0; i < Length; i++) {
		if (P[i] != Value)
			return false;
	}
	return true;
}

tPAddr Frame(const void *Addr) { return MM_GetPhysAddr(Addr) & ~(kPage - 1); }
bool ReadOnly(const void *Addr) { return MM_GetFlags(Addr) & MM_PAGE_READONLY; }

// A rootfs file of Length pattern bytes.
bool MakeFile(const char *Path, size_t Length)
{
	const int fd = VFS_Open(Path, VFS_OPEN_WRITE | VFS_OPEN_CREATE);
	if (fd < 0)
		return false;
	static Uint8 chunk[kPage];
	bool ok = true;
	for (size_t done = 0; done < Length && ok;) {
		const size_t n = Length - done < kPage ? Length - done : kPage;
		for (size_t i = 0; i < n; i++)
			chunk[i] = Pattern(done + i);
		ok = VFS_Write(fd, n, chunk) == n;
		done += n;
	}
	VFS_Close(fd);
	return ok;
}

// ---- A driver that supplies its own frames (as shared memory does) -------------------

struct OwnFrames {
	tVFS_Node Node;
	tPAddr Frame;     // the frame the driver owns
	bool Fail;        // report failure
	bool MapThenFail; // map a frame of its own, then report failure
};

int OwnMMap(tVFS_Node *Node, off_t, size_t, void *Dest)
{
	OwnFrames *o = reinterpret_cast<OwnFrames *>(Node);
	if (o->Fail)
		return 1;
	if (o->MapThenFail) {
		o->Frame = MM_Allocate(Dest); // its reference stays the driver's
		return 1;
	}
	if (!o->Frame) {
		o->Frame = MM_AllocPhys();
		if (!o->Frame)
			return 1;
	}
	return MM_Map(Dest, o->Frame) ? 0 : 1;
}
tVFS_NodeType gOwnType = {.TypeName = "KTest-OwnFrames", .MMap = OwnMMap};

int OpenOwn(OwnFrames &o)
{
	o.Node.Type = &gOwnType;
	o.Node.Size = 0x10000;
	o.Node.ReferenceCount = 1;
	o.Node.NumACLs = 1;
	o.Node.ACLs = &gVFS_ACL_EveryoneRWX;
	return VFS_int_CreateHandle(&o.Node, nullptr, VFS_OPEN_READ | VFS_OPEN_WRITE);
}

// ---- A tiny mountable file system: one file "f" of two pages ----------------------------

size_t MntRead(tVFS_Node *, off_t Offset, size_t Length, void *Buffer, Uint)
{
	for (size_t i = 0; i < Length; i++)
		((Uint8 *)Buffer)[i] = Pattern(Offset + i);
	return Length;
}
tVFS_NodeType gMntFileType = {.TypeName = "KTest-MntFile", .Read = MntRead};
tVFS_Node gMntFile = {.Type = &gMntFileType, .Size = 2 * kPage, .NumACLs = 1, .ACLs = &gVFS_ACL_EveryoneRWX};

tVFS_Node *MntFindDir(tVFS_Node *, const char *Name, Uint) { return strcmp(Name, "f") == 0 ? &gMntFile : nullptr; }
tVFS_NodeType gMntDirType = {.TypeName = "KTest-MntDir", .FindDir = MntFindDir};
tVFS_Node gMntRoot = {
	.Type = &gMntDirType, .Flags = VFS_NODE_DIRECTORY, .NumACLs = 1, .ACLs = &gVFS_ACL_EveryoneRWX};

tVFS_Node *MntInit(const char *, const char **) { return &gMntRoot; }
tVFS_Driver gMntDriver = {.Name = "ktestmapfs", .InitDevice = MntInit};

// ---- The shared state of the suite and its processes ------------------------------------------

struct Fixture {
	int f5000, big, roOnly, woOnly, own, mnt;
	OwnFrames Own;
	KTest Inner;
	// Set in the first process, checked in the second.
	Uint8 *A, *B;
	tPAddr SharedFrame;
} g;

[[noreturn]] void Done(int Status) { Threads_Exit(0, Status); }

// The grandchild: a second address space, cloned from the first.
[[noreturn]] void SecondSpace()
{
	KTest &t = g.Inner;
	// Inherited: the shared page as written, the private copy as written.
	KCHECK_EQ(g.A[0], 'S');
	KCHECK_EQ(g.B[1], 'P');
	// Mapping the file here again finds the same frame.
	Uint8 *c = (Uint8 *)VFS_MMap((void *)0x20200000, kPage, kRW, MMAP_SHARED | MMAP_FIXED, g.f5000, 0);
	KCHECK(c == (void *)0x20200000);
	if (c) {
		KCHECK_EQ(Frame(c), g.SharedFrame);
		KCHECK_EQ(c[0], 'S');
		c[2] = 'T'; // reaches the other space
	}
	Uint8 *d = (Uint8 *)VFS_MMap((void *)0x20300000, kPage, kRW, MMAP_PRIVATE | MMAP_FIXED, g.f5000, 0);
	KCHECK(d == (void *)0x20300000);
	if (d) {
		KCHECK_EQ(d[0], 'S');
		d[3] = 'Q'; // stays here
		KCHECK(Frame(d) != g.SharedFrame);
	}
	Done(0);
}

void SharedAndPrivate(KTest &t)
{
	g.A = (Uint8 *)VFS_MMap((void *)0x20000000, kPage, kRW, MMAP_SHARED | MMAP_FIXED, g.f5000, 0);
	g.B = (Uint8 *)VFS_MMap((void *)0x20100000, kPage, kRW, MMAP_PRIVATE | MMAP_FIXED, g.f5000, 0);
	KCHECK(g.A == (void *)0x20000000 && g.B == (void *)0x20100000);
	if (!g.A || !g.B)
		return;
	g.SharedFrame = Frame(g.A);
	tVFS_Node *node = VFS_GetHandle(g.f5000)->Node;
	const tVFS_MMapPageBlock *blk = (const tVFS_MMapPageBlock *)node->MMapInfo;
	KCHECK(blk && blk->BaseOffset == 0 && blk->PhysAddrs[0] == g.SharedFrame);
	KCHECK_EQ(Frame(g.B), g.SharedFrame); // until the first write
	KCHECK(MM_GetFlags(g.B) & MM_PAGE_COW);
	KCHECK(!ReadOnly(g.A));

	g.A[0] = 'S';
	g.B[1] = 'P';
	KCHECK(Frame(g.B) != g.SharedFrame);
	KCHECK_EQ(g.B[0], 'S');
	KCHECK_EQ(g.A[1], Pattern(1));
	KCHECK(HoldsPattern(g.B + 2, 2, kPage - 2));

	const tPID child = Proc_Clone(CLONE_VM);
	if (child == 0)
		SecondSpace();
	KCHECK(child != (tPID)-1);
	int status = -1;
	KCHECK_EQ(Threads_WaitTID((int)child, &status), child);
	KCHECK_EQ(status, 0);
	// The other space's shared write is here; its private one is not, and
	// this space's private copy kept its bytes.
	KCHECK_EQ(g.A[2], 'T');
	KCHECK_EQ(g.A[3], Pattern(3));
	KCHECK_EQ(g.B[2], Pattern(2));
	KCHECK_EQ(g.B[1], 'P');
}

void FileShapes(KTest &t)
{
	// A 5000-byte file over two pages: the last 904 bytes, then zeros; read-only.
	Uint8 *p = (Uint8 *)VFS_MMap(nullptr, 5000, MMAP_READ, MMAP_SHARED, g.f5000, 0);
	KCHECK(p != nullptr);
	if (p) {
		KCHECK(((tVAddr)p & (kPage - 1)) == 0 && (tVAddr)p + 2 * kPage <= MM_USER_MAX);
		KCHECK_EQ(p[0], 'S'); // the shared page as written above
		KCHECK(HoldsPattern(p + kPage, kPage, 904));
		KCHECK(AllBytes(p + 5000, 2 * kPage - 5000, 0));
		KCHECK(ReadOnly(p) && ReadOnly(p + kPage));
	}

	// Pages 14 to 18: blocks at 0 and 16, and the right bytes at an offset.
	Uint8 *q = (Uint8 *)VFS_MMap((void *)0x21000000, 5 * kPage, MMAP_READ, MMAP_SHARED | MMAP_FIXED, g.big,
				     14 * kPage);
	KCHECK(q == (void *)0x21000000);
	const tVFS_MMapPageBlock *b0 = (const tVFS_MMapPageBlock *)VFS_GetHandle(g.big)->Node->MMapInfo;
	KCHECK(b0 && b0->BaseOffset == 0 && b0->Next && b0->Next->BaseOffset == 16 && !b0->Next->Next);
	if (q && b0 && b0->Next) {
		KCHECK(HoldsPattern(q, 14 * kPage, 5 * kPage));
		KCHECK_EQ(b0->PhysAddrs[14], Frame(q));
		KCHECK_EQ(b0->Next->PhysAddrs[2], Frame(q + 4 * kPage));
		KCHECK_EQ(b0->PhysAddrs[13], 0);
	}
}

void AnonymousAndFixed(KTest &t)
{
	// Non-fixed anonymous: zero-filled where it was put, not at the hint.
	Uint8 *hint = (Uint8 *)0x30000000;
	KCHECK(MM_Allocate(hint) != 0);
	__builtin_memset(hint, 0xAB, kPage);
	Uint8 *r = (Uint8 *)VFS_MMap(hint, 100, kRW, MMAP_ANONYMOUS, -1, 0);
	KCHECK(r != nullptr && r != hint);
	if (r) {
		KCHECK(((tVAddr)r & (kPage - 1)) == 0 && (tVAddr)r + kPage <= MM_USER_MAX);
		KCHECK(AllBytes(r, kPage, 0));
	}
	KCHECK(AllBytes(hint, kPage, 0xAB));
	Uint8 *r2 = (Uint8 *)VFS_MMap(hint + 0x123, 0x20, kRW, MMAP_ANONYMOUS, -1, 0);
	KCHECK(r2 && ((tVAddr)r2 & (kPage - 1)) == 0x123 && r2 - 0x123 != r);
	if (r2)
		KCHECK(AllBytes(r2, 0x20, 0));

	// Fixed anonymous over part of a page keeps the rest of it.
	Uint8 *e = (Uint8 *)0x30100000;
	KCHECK(MM_Allocate(e) != 0);
	__builtin_memset(e, 0xCD, kPage);
	KCHECK(VFS_MMap(e + 0x100, 0x200, kRW, MMAP_ANONYMOUS | MMAP_FIXED, -1, 0) == e + 0x100);
	KCHECK(AllBytes(e, 0x100, 0xCD) && AllBytes(e + 0x100, 0x200, 0) && AllBytes(e + 0x300, 0xD00, 0xCD));

	// ... and over part of a file page: a private copy is zeroed, never
	// the shared frame (read-only or writable).
	const int shareKinds[] = {MMAP_READ, kRW};
	for (int prot : shareKinds) {
		Uint8 *f = (Uint8 *)VFS_MMap((void *)0x30200000, kPage, prot, MMAP_SHARED | MMAP_FIXED, g.f5000, 0);
		KCHECK(f && Frame(f) == g.SharedFrame);
		if (!f)
			continue;
		KCHECK(VFS_MMap(f + 8, 8, kRW, MMAP_ANONYMOUS | MMAP_FIXED, -1, 0) == f + 8);
		KCHECK(AllBytes(f + 8, 8, 0));
		KCHECK(HoldsPattern(f + 16, 16, 32));
		KCHECK(Frame(f) != g.SharedFrame);
		KCHECK(HoldsPattern(g.A + 8, 8, 8));
	}

	// A fixed file map replaces what was there: the file's page, read-only.
	Uint8 *h = (Uint8 *)0x30300000;
	KCHECK(MM_Allocate(h) != 0);
	__builtin_memset(h, 0xEE, kPage);
	KCHECK(VFS_MMap(h, kPage, MMAP_READ, MMAP_SHARED | MMAP_FIXED, g.f5000, 0) == h);
	KCHECK_EQ(Frame(h), g.SharedFrame);
	KCHECK(ReadOnly(h));
	KCHECK_EQ(h[0], 'S');
	// A private read-only page needs no copy-on-write: nothing may write it.
	Uint8 *pr = (Uint8 *)VFS_MMap((void *)0x30400000, kPage, MMAP_READ, MMAP_PRIVATE | MMAP_FIXED, g.f5000, 0);
	KCHECK(pr && ReadOnly(pr) && !(MM_GetFlags(pr) & MM_PAGE_COW));

	// Ranges: user space only, never page 0, never wrapping, never empty.
	struct {
		tVAddr Hint;
		size_t Length;
		int Flags;
		int Err;
	} const bad[] = {
		{0, kPage, MMAP_FIXED, EINVAL},
		{0x10, kPage, MMAP_FIXED, EINVAL},
		{MM_USER_MAX - kPage, 2 * kPage, MMAP_FIXED, EINVAL},
		{MM_USER_MAX, kPage, MMAP_FIXED, EINVAL},
		{0xC0000000, kPage, MMAP_FIXED, EINVAL},
		{0xFFFFF000, 2 * kPage, MMAP_FIXED, EINVAL},
		{0x30500000, 0, MMAP_FIXED, EINVAL},
		{0, 0, 0, EINVAL},
		{0, 0xFFFFFFFF, 0, ENOMEM},
	};
	for (const auto &c : bad) {
		const int kinds[] = {MMAP_ANONYMOUS, MMAP_SHARED};
		for (int kind : kinds) {
			errno = 0;
			KCHECK(VFS_MMap((void *)c.Hint, c.Length, MMAP_READ, c.Flags | kind, g.f5000, 0) == nullptr);
			KCHECK_EQ(errno, c.Err);
		}
	}
	KCHECK(VFS_MMap((void *)(MM_USER_MAX - kPage), kPage, kRW, MMAP_ANONYMOUS | MMAP_FIXED, -1, 0) ==
	       (void *)(MM_USER_MAX - kPage));
}

void Rights(KTest &t)
{
	struct {
		int FD;
		int Prot, Flags;
		bool Ok;
	} const cases[] = {
		{g.woOnly, MMAP_READ, MMAP_SHARED, false}, // mapping is reading
		{g.roOnly, kRW, MMAP_SHARED, false},       // writes would reach the file
		{g.roOnly, kRW, 0, false},                 // not private is shared
		{g.roOnly, kRW, MMAP_PRIVATE, true},       // a private copy is the caller's
		{g.roOnly, MMAP_READ, MMAP_SHARED, true},
		{-1, MMAP_READ, MMAP_SHARED, false},
	};
	tVAddr at = 0x31000000;
	for (const auto &c : cases) {
		errno = 0;
		void *p = VFS_MMap((void *)at, kPage, c.Prot, c.Flags | MMAP_FIXED, c.FD, 0);
		KCHECK_EQ(p != nullptr, c.Ok);
		if (!c.Ok)
			KCHECK_EQ(errno, c.FD == -1 ? EBADF : EACCES);
		at += kPage;
	}
}

void OwnFramesDriver(KTest &t)
{
	// Both mappings get the driver's frame, each with its own reference.
	OwnFrames &o = g.Own;
	Uint8 *p = (Uint8 *)VFS_MMap((void *)0x32000000, kPage, kRW, MMAP_SHARED | MMAP_FIXED, g.own, 0);
	Uint8 *q = (Uint8 *)VFS_MMap((void *)0x32001000, kPage, kRW, MMAP_SHARED | MMAP_FIXED, g.own, 0);
	KCHECK(p && q && o.Frame && Frame(p) == o.Frame && Frame(q) == o.Frame);
	KCHECK_EQ(MM_GetRefCount(o.Frame), 3);
	p[5] = 0x5A;
	KCHECK_EQ(q[5], 0x5A);

	// A failure leaves no page mapped, records no frame, and keeps the
	// driver's own frame alive.
	o.Fail = true;
	void *dest = (void *)0x32002000;
	KCHECK(VFS_MMap(dest, kPage, kRW, MMAP_SHARED | MMAP_FIXED, g.own, kPage) == nullptr);
	KCHECK_EQ(MM_GetPhysAddr(dest), 0);
	o.Fail = false;
	o.MapThenFail = true;
	const tPAddr before = o.Frame;
	KCHECK(VFS_MMap(dest, kPage, kRW, MMAP_SHARED | MMAP_FIXED, g.own, 2 * kPage) == nullptr);
	KCHECK_EQ(MM_GetPhysAddr(dest), 0);
	KCHECK(o.Frame != before && MM_GetRefCount(o.Frame) == 1);
	const tVFS_MMapPageBlock *blk = (const tVFS_MMapPageBlock *)o.Node.MMapInfo;
	KCHECK(blk && blk->PhysAddrs[1] == 0 && blk->PhysAddrs[2] == 0);
	o.MapThenFail = false;
}

void MountStaysBusy(KTest &t)
{
	// Mapped pages count on the mount: after the handle is closed, the
	// volume still cannot be unmounted.
	tVFS_Mount *m = VFS_GetHandle(g.mnt)->Mount;
	const int before = m ? m->OpenHandleCount : -1;
	Uint8 *p = (Uint8 *)VFS_MMap((void *)0x33000000, 2 * kPage, MMAP_READ, MMAP_SHARED | MMAP_FIXED, g.mnt, 0);
	KCHECK(p && HoldsPattern(p, 0, 2 * kPage));
	KCHECK_EQ(m->OpenHandleCount, before + 2);
	KCHECK_EQ(gMntFile.ReferenceCount, 2);
}

void FirstSpace(void *)
{
	KTest &t = g.Inner;
	SharedAndPrivate(t);
	if (!g.A)
		return;
	FileShapes(t);
	AnonymousAndFixed(t);
	Rights(t);
	OwnFramesDriver(t);
	MountStaysBusy(t);
}

} // namespace

KTEST_SUITE(vfs_mmap)
{
	g = Fixture();
	KCHECK_EQ(VFS_MkDir("/vmm"), 0);
	KCHECK(MakeFile("/vmm/f5000", 5000));
	KCHECK(MakeFile("/vmm/big", 19 * kPage));
	KCHECK_EQ(VFS_MkDir("/vmm/mnt"), 0);
	KCHECK_EQ(VFS_AddDriver(&gMntDriver), 0);
	KCHECK_EQ(VFS_Mount("dev", "/vmm/mnt", "ktestmapfs", ""), 0);
	g.f5000 = VFS_Open("/vmm/f5000", VFS_OPEN_READ | VFS_OPEN_WRITE);
	g.big = VFS_Open("/vmm/big", VFS_OPEN_READ);
	g.roOnly = VFS_Open("/vmm/f5000", VFS_OPEN_READ);
	g.woOnly = VFS_Open("/vmm/f5000", VFS_OPEN_WRITE);
	g.mnt = VFS_Open("/vmm/mnt/f", VFS_OPEN_READ);
	g.own = OpenOwn(g.Own);
	KCHECK(g.f5000 >= 0 && g.big >= 0 && g.roOnly >= 0 && g.woOnly >= 0 && g.mnt >= 0 && g.own >= 0);

	// The mapping code runs in a process of its own, in a fresh address space.
	const tPID child = Proc_Clone(CLONE_VM);
	if (child == 0) {
		FirstSpace(nullptr);
		Done(0);
	}
	KCHECK(child != (tPID)-1);
	int status = -1;
	KCHECK_EQ(Threads_WaitTID((int)child, &status), child);
	KCHECK_EQ(status, 0);
	for (int i = 0; i < g.Inner.Passed(); i++)
		t.Check(true, "", __FILE__, __LINE__);
	for (int i = 0; i < g.Inner.Failed(); i++)
		t.Check(false, "failure reported above", __FILE__, __LINE__);

	VFS_Close(g.mnt);
	KCHECK_EQ(VFS_Unmount("/vmm/mnt"), 9);
	const int fds[] = {g.f5000, g.big, g.roOnly, g.woOnly, g.own};
	for (int fd : fds)
		VFS_Close(fd);
	// The shared frame outlived the process that mapped it.
	KCHECK(g.SharedFrame && MM_GetRefCount(g.SharedFrame) >= 1);
}
