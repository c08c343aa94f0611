/*
 * Shared-memory buffers in the running kernel: creation, growth (frames,
 * the second block past 4 MiB, no shrinking), the file calls it refuses,
 * and mappings. Mappings need a user address space, so that part runs in a
 * process cloned from the suite, which clones once more so a second
 * address space maps the same buffer; results go to a KTest in kernel data
 * and are merged once the processes are reaped.
 */
#include "ktest.h"
#include "ktest_vfsdev.h"
#include <mm_virt.h>
#include <shm.h>

namespace {

using kdev::NodeOf;

constexpr tVAddr kPage = 0x1000;
constexpr Uint kRW = VFS_OPEN_READ | VFS_OPEN_WRITE;
constexpr int kProtRW = MMAP_READ | MMAP_WRITE;

tSHM_Buffer *BufferOf(int FD) { return (tSHM_Buffer *)NodeOf(FD)->ImplPtr; }
tPAddr Frame(const void *Addr) { return MM_GetPhysAddr(Addr) & ~(kPage - 1); }

tPAddr FrameOf(tSHM_Buffer *Buf, int Page)
{
	tSHM_BufferBlock *b = &Buf->FirstBlock;
	for (int n = Page / SHM_PAGES_PER_BLOCK; n > 0 && b; n--)
		b = b->Next;
	return b ? b->Pages[Page % SHM_PAGES_PER_BLOCK] : 0;
}

struct Fixture {
	int Fd;
	KTest Inner;
	Uint8 *Mine; // the first space's mapping of the buffer
} g;

[[noreturn]] void Done(int Status) { Threads_Exit(0, Status); }

// A second address space maps the same buffer afresh and writes into it.
[[noreturn]] void SecondSpace()
{
	KTest &t = g.Inner;
	Uint8 *p = (Uint8 *)VFS_MMap((void *)0x21000000, 2 * kPage, kProtRW, MMAP_SHARED | MMAP_FIXED, g.Fd, 0);
	KCHECK(p == (void *)0x21000000);
	if (p) {
		KCHECK_EQ(Frame(p), FrameOf(BufferOf(g.Fd), 0));
		KCHECK_EQ(p[10], 0x5A); // written by the first space
		p[11] = 0xC3;
		p[kPage + 1] = 0x3C;
	}
	Done(0);
}

void FirstSpace()
{
	KTest &t = g.Inner;
	tSHM_Buffer *buf = BufferOf(g.Fd);
	KCHECK_EQ(VFS_Truncate(g.Fd, 5000), 5000);

	// Both pages, the second lying partly beyond the size; fresh frames
	// read as zeros.
	Uint8 *p = (Uint8 *)VFS_MMap((void *)0x20000000, 2 * kPage, kProtRW, MMAP_SHARED | MMAP_FIXED, g.Fd, 0);
	KCHECK(p == (void *)0x20000000);
	if (!p)
		return;
	g.Mine = p;
	bool zeros = true;
	for (tVAddr i = 0; i < 2 * kPage; i++)
		zeros &= p[i] == 0;
	KCHECK(zeros);
	KCHECK_EQ(Frame(p), FrameOf(buf, 0));
	KCHECK_EQ(Frame(p + kPage), FrameOf(buf, 1));
	p[10] = 0x5A;

	// A second mapping in the same space: the same frames.
	Uint8 *q = (Uint8 *)VFS_MMap(nullptr, kPage, kProtRW, MMAP_SHARED, g.Fd, 0);
	KCHECK(q != nullptr && q != p);
	if (q) {
		KCHECK_EQ(Frame(q), Frame(p));
		KCHECK_EQ(q[10], 0x5A);
	}

	// Beyond the buffer: refused, nothing left mapped.
	Uint8 *const far = (Uint8 *)0x20800000;
	KCHECK(VFS_MMap(far, kPage, kProtRW, MMAP_SHARED | MMAP_FIXED, g.Fd, 2 * kPage) == nullptr);
	KCHECK_EQ(MM_GetPhysAddr(far), 0);
	tVFS_Node *node = NodeOf(g.Fd);
	KCHECK_EQ(SHM_MMap(node, 2 * kPage, kPage, far), 1);
	KCHECK_EQ(SHM_MMap(node, kPage, 2 * kPage, far), 1); // runs past the end
	KCHECK_EQ(SHM_MMap(node, 100, kPage, far), 1);       // not on a page
	KCHECK_EQ(MM_GetPhysAddr(far), 0);
	KCHECK_EQ(MM_GetPhysAddr(far + kPage), 0);

	// Another address space writes; this one reads it.
	const tPID child = Proc_Clone(CLONE_VM);
	if (child == 0)
		SecondSpace();
	KCHECK(child != (tPID)-1);
	int status = -1;
	KCHECK_EQ(Threads_WaitTID((int)child, &status), child);
	KCHECK_EQ(status, 0);
	KCHECK_EQ(p[11], 0xC3);
	KCHECK_EQ(p[kPage + 1], 0x3C);
}

} // namespace

KTEST_SUITE(vfs_shm)
{
	KCHECK(kdev::EnsureDevices());

	// ---- "anon" makes a new empty buffer each time; nothing is listed -------------------------
	const int a = VFS_Open("/Devices/shm/anon", kRW);
	const int b = VFS_Open("/Devices/shm/anon", kRW);
	KCHECK(a >= 0 && b >= 0);
	if (a < 0 || b < 0)
		return;
	KCHECK(NodeOf(a) != NodeOf(b));
	KCHECK_EQ(NodeOf(a)->Size, 0);
	KCHECK_EQ(NodeOf(b)->Size, 0);
	KCHECK(VFS_Open("/Devices/shm/named", kRW) < 0);
	KCHECK_EQ(VFS_MkNod("/Devices/shm/named", 0), -1);
	const int dir = VFS_Open("/Devices/shm", VFS_OPEN_READ);
	char name[256];
	KCHECK_EQ(VFS_ReadDir(dir, name), 0);
	VFS_Close(dir);

	// ---- Growth by pages; shrinking keeps the frames --------------------------------------------
	tSHM_Buffer *ba = BufferOf(a);
	struct {
		off_t Size;
		int Pages;
	} const grows[] = {{5000, 2}, {8192, 2}, {8193, 3}, {0, 3}, {4096, 3}, {12288, 3}, {12289, 4}};
	for (const auto &c : grows) {
		KCHECK_EQ(VFS_Truncate(a, c.Size), c.Size);
		KCHECK_EQ(NodeOf(a)->Size, c.Size);
		KCHECK_EQ(ba->nPages, c.Pages);
	}
	bool framesSet = true;
	for (int i = 0; i < 4; i++)
		framesSet &= FrameOf(ba, i) != 0 && MM_GetRefCount(FrameOf(ba, i)) >= 1;
	KCHECK(framesSet);
	KCHECK(ba->FirstBlock.Next == nullptr);

	// Past 4 MiB a second block is linked.
	tSHM_Buffer *bb = BufferOf(b);
	KCHECK_EQ(VFS_Truncate(b, 4 * 1024 * 1024 + 1), 4 * 1024 * 1024 + 1);
	KCHECK_EQ(bb->nPages, 1025);
	KCHECK(bb->FirstBlock.Next != nullptr);
	KCHECK(FrameOf(bb, 1023) != 0 && FrameOf(bb, 1024) != 0);
	KCHECK(FrameOf(bb, 1024) != FrameOf(bb, 1023));

	// A size no address space could map is refused, and nothing changes.
	errno = 0;
	KCHECK_EQ(VFS_Truncate(b, 0x100000000ull), 4 * 1024 * 1024 + 1);
	KCHECK_EQ(errno, EFBIG);
	KCHECK_EQ(bb->nPages, 1025);

	// ---- No file reads or writes --------------------------------------------------------------------
	Uint8 tmp[8];
	KCHECK_EQ(VFS_ReadAt(a, 0, 8, tmp), (size_t)-1);
	KCHECK_EQ(VFS_WriteAt(a, 0, 8, tmp), (size_t)-1);

	// ---- Handles are counted; the last close keeps the buffer ---------------------------------------
	const int dup = VFS_DuplicateFD(b, -1);
	KCHECK_EQ(NodeOf(b)->ReferenceCount, 2);
	VFS_Close(dup);
	VFS_Close(b);
	KCHECK_EQ(bb->Node.ReferenceCount, 0);
	KCHECK(ksy::HeapBlockUsed(bb));

	// ---- Lookups for a caller the access check refuses make no buffer -------------------------------
	{
		kdev::AsUser as(5, 5);
		errno = 0;
		KCHECK(SHM_FindDir(&gSHM_DriverInfo.RootNode, "anon", 0) == nullptr);
		KCHECK_EQ(errno, EACCES);
	}

	// ---- Mappings, in processes of their own ---------------------------------------------------------
	VFS_Close(a);
	g = Fixture();
	g.Fd = VFS_Open("/Devices/shm/anon", kRW);
	KCHECK(g.Fd >= 0);
	const tPID child = Proc_Clone(CLONE_VM);
	if (child == 0) {
		FirstSpace();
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
	// The frames outlive the processes that mapped them.
	tSHM_Buffer *bg = BufferOf(g.Fd);
	KCHECK(MM_GetRefCount(FrameOf(bg, 0)) >= 1);
	VFS_Close(g.Fd);
}
