/*
 * Handles in the running kernel, over the counting kt-pathfs: numbering of
 * both tables, duplication, flag changes, kernel numbers refused to user
 * calls, marshalling (slots, cookies, expiry, the per-user cap, a full
 * table), and whole processes: a fresh process's table is empty until its
 * first open, a spawned process gets exactly the handles saved for it, a
 * clone with a copy of the table holds its own references, and a process
 * that dies with open files gives every reference back.
 */
#include "ktest.h"
#include "ktest_vfsfs.h"
#include <mm_virt.h>
#include <threads.h>

extern "C" {
__attribute__((weak)) int VFS_MkDir(const char *Path);
extern tVFS_MarshalledHandle gaVFS_MarshalledHandles[VFS_NUM_MARSHALLED_HANDLES];
}

using namespace ktfs;

namespace {

constexpr Uint R = VFS_OPEN_READ;
constexpr Uint U = VFS_OPEN_USER;
constexpr Uint64 kBadToken = ~0ull;
constexpr int kWatched[3] = {kFile, kDeep, kDir};

int Count(int Index) { return NodeOf(0, Index)->ReferenceCount; }

void Counts(int (&Out)[3])
{
	for (int i = 0; i < 3; i++)
		Out[i] = Count(kWatched[i]);
}

int Reap(tPID PID)
{
	int status = -1;
	return Threads_WaitTID((int)PID, &status) == (tTID)PID ? status : -1000;
}

// What the processes of the last part saw; they run on copies of this
// stack in their own address spaces and can only report through globals.
struct Report {
	bool EmptyBeforeOpen;
	int Fds[3];
	bool BadCountsRefused;
	int AfterSave[3];
	// The spawned process: the table before restoring, what it holds after.
	bool SpawnEmpty;
	tVFS_Node *Spawned[3];
	int WithSpawn[3];
	int SpawnStatus;
	int AfterSpawn[3];
	// The clone with a copy of the table, which closes one handle.
	tVFS_Node *Copied[3];
	int WithCopy[3];
	int CopyStatus;
	int AfterCopy[3];
	// A clone that leaves its copy untouched.
	int SilentStatus;
	bool OwnIntact;
	int AfterSilent[3];
} gReport;

[[noreturn]] void SpawnedBody(tVFS_Handle *Saved)
{
	gReport.SpawnEmpty = VFS_GetHandle(0) == nullptr;
	VFS_RestoreHandles(3, Saved);
	VFS_FreeSavedHandles(3, Saved);
	for (int i = 0; i < 3; i++)
		gReport.Spawned[i] = Opened(i);
	Counts(gReport.WithSpawn);
	Threads_Exit(0, 78); // handles still open
}

[[noreturn]] void CopyBody()
{
	for (int i = 0; i < 3; i++)
		gReport.Copied[i] = Opened(i);
	Counts(gReport.WithCopy);
	VFS_Close(1);
	Threads_Exit(0, 79);
}

[[noreturn]] void ChildBody()
{
	gReport.EmptyBeforeOpen = VFS_GetHandle(0) == nullptr && !MM_GetPhysAddr((void *)VFS_USER_HANDLES_ADDR);
	gReport.Fds[0] = VFS_Open("/Mount/kt/dir/file", R | U);
	gReport.Fds[1] = VFS_Open("/Mount/kt/dir/sub/deep", R | U);
	gReport.Fds[2] = VFS_Open("/Mount/kt/dir", R | U);
	gReport.BadCountsRefused = !VFS_SaveHandles(33, nullptr) && !VFS_SaveHandles(-1, nullptr);

	// As a spawn does it: save, clone without user memory, restore there.
	int list[3] = {2, -1, 0};
	tVFS_Handle *saved = VFS_SaveHandles(3, list);
	Counts(gReport.AfterSave);
	const tPID spawned = saved ? Proc_Clone(CLONE_VM | CLONE_NO_USER_COPY) : (tPID)-1;
	if (spawned == 0)
		SpawnedBody(saved);
	if (spawned == (tPID)-1)
		VFS_FreeSavedHandles(3, saved);
	gReport.SpawnStatus = Reap(spawned);
	Counts(gReport.AfterSpawn);

	const tPID copy = Proc_Clone(CLONE_VM);
	if (copy == 0)
		CopyBody();
	gReport.CopyStatus = Reap(copy);
	Counts(gReport.AfterCopy);

	const tPID silent = Proc_Clone(CLONE_VM);
	if (silent == 0)
		Threads_Exit(0, 80);
	gReport.SilentStatus = Reap(silent);
	gReport.OwnIntact = Opened(0) && Opened(1) && Opened(2);
	Counts(gReport.AfterSilent);
	Threads_Exit(0, 77); // with its three handles open
}

bool Same(const int (&Got)[3], int A, int B, int C) { return Got[0] == A && Got[1] == B && Got[2] == C; }

// Index of the first free user entry (the table of process zero here).
int FirstFreeUser()
{
	const int max = *Threads_GetMaxFD(nullptr);
	for (int i = 0; i < max; i++) {
		if (!VFS_GetHandle(i))
			return i;
	}
	return max;
}

} // namespace

KTEST_SUITE(vfs_handles)
{
	Register();
	if (VFS_MkDir)
		VFS_MkDir("/Mount/kt");
	KCHECK_EQ(VFS_Mount("one", "/Mount/kt", "kt-pathfs", ""), 0);
	tVFS_Mount *kt = MountAt("/Mount/kt");
	KCHECK(kt != nullptr);
	if (!kt)
		return;

	// Kernel numbers: lowest free entry first, never handed to user calls.
	{
		const int a = VFS_Open("/Mount/kt/dir/file", R);
		const int b = VFS_Open("/Mount/kt/dir/sub/deep", R);
		KCHECK(a != -1 && (a & VFS_KERNEL_FLAG) && b > a);
		VFS_Close(a);
		const int c = VFS_Open("/Mount/kt/dir", R);
		KCHECK_EQ(c, a);
		KCHECK(VFS_int_GetHandle(c, true) == nullptr);
		KCHECK(VFS_int_GetHandle(c, false) == VFS_GetHandle(c));
		KCHECK(VFS_GetHandle(VFS_KERNEL_FLAG | 128) == nullptr);
		KCHECK(VFS_GetHandle(-1) == nullptr);

		// Duplicates: same table, independent positions, own references.
		VFS_GetHandle(c)->Position = 7;
		const int d = VFS_DuplicateFD(c, -1);
		KCHECK(d != -1 && (d & VFS_KERNEL_FLAG) && d != c);
		KCHECK(Opened(d) == NodeOf(0, kDir));
		KCHECK_EQ(VFS_GetHandle(d)->Position, 7);
		VFS_GetHandle(d)->Position = 9;
		KCHECK_EQ(VFS_GetHandle(c)->Position, 7);
		KCHECK_EQ(Count(kDir), 2);
		KCHECK_EQ(kt->OpenHandleCount, 3);
		KCHECK_EQ(VFS_DuplicateFD(b, d), -1);
		errno = 0;
		KCHECK_EQ(VFS_DuplicateFD(VFS_KERNEL_FLAG | 127, -1), -1);
		KCHECK_EQ(errno, EBADF);

		// User numbers: a duplicate stays a user handle; a user handle
		// never becomes a kernel one; a kernel handle may be given to a
		// user slot.
		const int u = VFS_Open("/Mount/kt/dir/file", R | U);
		KCHECK(u >= 0 && u < 32);
		const int u2 = VFS_DuplicateFD(u, -1);
		KCHECK(u2 >= 0 && u2 < 32 && u2 != u);
		KCHECK_EQ(VFS_DuplicateFD(u, VFS_KERNEL_FLAG | 100), -1);
		KCHECK(VFS_GetHandle(VFS_KERNEL_FLAG | 100) == nullptr);
		KCHECK_EQ(VFS_DuplicateFD(c, 31), 31);
		KCHECK(Opened(31) == NodeOf(0, kDir));
		VFS_Close(31);
		KCHECK_EQ(VFS_DuplicateFD(u, 32), -1);

		// Only the non-blocking bit may change.
		KCHECK_EQ(VFS_SetFDFlags(u, -1, VFS_OPEN_WRITE | VFS_OPEN_NONBLOCK | VFS_OPEN_EXEC), (int)(R | U));
		KCHECK_EQ(VFS_GetHandle(u)->Mode, R | U | VFS_OPEN_NONBLOCK);
		KCHECK_EQ(VFS_SetFDFlags(u, VFS_OPEN_NONBLOCK, 0), (int)(R | U | VFS_OPEN_NONBLOCK));
		KCHECK_EQ(VFS_GetHandle(u)->Mode, R | U);
		errno = 0;
		KCHECK_EQ(VFS_SetFDFlags(1000, 0, 0), -1);
		KCHECK_EQ(errno, EBADF);

		// Calls from user programs refuse kernel numbers.
		KCHECK_EQ(VFS_OpenChild(c, "file", R | U), -1);
		const int child = VFS_OpenChild(c, "file", R);
		KCHECK(Opened(child) == NodeOf(0, kFile));
		VFS_Close(child);
		KCHECK_EQ(VFS_Reopen(c, "/Mount/kt/dir/file", (int)(R | U)), -1);
		KCHECK(Opened(c) == NodeOf(0, kDir));
		errno = 0;
		KCHECK_EQ(VFS_MarshalHandle(c), kBadToken);
		KCHECK_EQ(errno, EBADF);

		// Marshalling: slots in order, cookies checked, one claim each.
		const int fileBase = Count(kFile);
		VFS_GetHandle(u)->Position = 5;
		const Uint64 t0 = VFS_MarshalHandle(u);
		const Uint64 t1 = VFS_MarshalHandle(u);
		KCHECK_EQ((Uint32)t0, 0);
		KCHECK_EQ((Uint32)t1, 1);
		KCHECK_EQ(Count(kFile), fileBase + 2);
		errno = 0;
		KCHECK_EQ(VFS_UnmarshalHandle(t0 ^ (1ull << 40)), -1);
		KCHECK_EQ(errno, EACCES);
		const int r0 = VFS_UnmarshalHandle(t0);
		KCHECK(r0 >= 0 && r0 < 32);
		KCHECK(Opened(r0) == NodeOf(0, kFile));
		KCHECK_EQ(VFS_GetHandle(r0)->Position, 0);
		KCHECK_EQ(VFS_GetHandle(r0)->Mode, R | U);
		KCHECK_EQ(Count(kFile), fileBase + 2);
		errno = 0;
		KCHECK_EQ(VFS_UnmarshalHandle(t0), -1);
		KCHECK_EQ(errno, EINVAL);
		const Uint64 bads[] = {16ull, 0xFFFFFFFFull, t1 | 0xFFFF0000ull};
		for (Uint64 bad : bads) {
			errno = 0;
			KCHECK_EQ(VFS_UnmarshalHandle(bad), -1);
			KCHECK_EQ(errno, EINVAL);
		}
		VFS_Close(r0);

		// A slot left unclaimed expires and gives its references back.
		gaVFS_MarshalledHandles[1].AllocTime -= 3000;
		const Uint64 t2 = VFS_MarshalHandle(u);
		KCHECK_EQ((Uint32)t2, 0);
		KCHECK_EQ(VFS_UnmarshalHandle(t1), -1);
		KCHECK_EQ(Count(kFile), fileBase + 1);

		// One user holds at most half the slots: the next marshal reclaims
		// that user's oldest.
		Uint64 tokens[8];
		for (int i = 0; i < 8; i++) {
			tokens[i] = VFS_MarshalHandle(u);
			KCHECK(tokens[i] != kBadToken);
		}
		KCHECK_EQ((Uint32)tokens[7], 0);
		KCHECK_EQ(VFS_UnmarshalHandle(t2), -1);
		KCHECK_EQ(Count(kFile), fileBase + 8);
		int live = 0;
		for (const auto &slot : gaVFS_MarshalledHandles)
			live += slot.Handle.Node != nullptr;
		KCHECK_EQ(live, 8);

		// No room in the receiver's table: the slot's references go back.
		int *maxFD = Threads_GetMaxFD(nullptr);
		const int savedMax = *maxFD;
		*maxFD = FirstFreeUser();
		errno = 0;
		KCHECK_EQ(VFS_UnmarshalHandle(tokens[7]), -1);
		KCHECK_EQ(errno, ENFILE);
		*maxFD = savedMax;
		KCHECK_EQ(Count(kFile), fileBase + 7);
		for (int i = 0; i < 7; i++) {
			const int fd = VFS_UnmarshalHandle(tokens[i]);
			KCHECK(Opened(fd) == NodeOf(0, kFile));
			VFS_Close(fd);
		}
		KCHECK_EQ(Count(kFile), fileBase);

		VFS_Close(u);
		VFS_Close(u2);
		VFS_Close(b);
		VFS_Close(c);
		VFS_Close(d);
		KCHECK(AtRest(0));
		KCHECK_EQ(kt->OpenHandleCount, 0);
	}

	// Whole processes (see ChildBody).
	{
		__builtin_memset(&gReport, 0, sizeof(gReport));
		const tPID child = Proc_Clone(CLONE_VM | CLONE_NO_USER_COPY);
		if (child == 0)
			ChildBody();
		KCHECK(child != (tPID)-1);
		KCHECK_EQ(Reap(child), 77);
		const Report &r = gReport;
		KCHECK(r.EmptyBeforeOpen);
		KCHECK(r.Fds[0] == 0 && r.Fds[1] == 1 && r.Fds[2] == 2);
		KCHECK(r.BadCountsRefused);
		KCHECK(Same(r.AfterSave, 2, 1, 2));
		KCHECK(r.SpawnEmpty);
		KCHECK(r.Spawned[0] == NodeOf(0, kDir) && r.Spawned[1] == nullptr && r.Spawned[2] == NodeOf(0, kFile));
		KCHECK(Same(r.WithSpawn, 2, 1, 2));
		KCHECK_EQ(r.SpawnStatus, 78);
		KCHECK(Same(r.AfterSpawn, 1, 1, 1));
		KCHECK(r.Copied[0] == NodeOf(0, kFile) && r.Copied[1] == NodeOf(0, kDeep) &&
		       r.Copied[2] == NodeOf(0, kDir));
		KCHECK(Same(r.WithCopy, 2, 2, 2));
		KCHECK_EQ(r.CopyStatus, 79);
		KCHECK(Same(r.AfterCopy, 1, 1, 1));
		KCHECK_EQ(r.SilentStatus, 80);
		KCHECK(r.OwnIntact);
		KCHECK(Same(r.AfterSilent, 1, 1, 1));
		KCHECK(AtRest(0));
		KCHECK_EQ(kt->OpenHandleCount, 0);
	}

	KCHECK_EQ(VFS_Unmount("/Mount/kt"), 0);
	KCHECK(AtRest(0));
}
