/*
 * Mounts in the running kernel: the mounts text, identifiers, options,
 * refusals (mounting over a mount root, unknown types, failed
 * autodetection, a memory-file mount point), autodetection ranks, busy and
 * nested unmounts, mount points given with a trailing "/" or through a
 * link (stored resolved), and every count back to where it started.
 */
#include "ktest.h"
#include "ktest_vfsfs.h"

extern "C" {
__attribute__((weak)) int VFS_MkDir(const char *Path);
}

using namespace ktfs;

namespace {

// Two autodetecting drivers; armed only inside this suite.
struct Detector {
	bool Armed;
	int Rank[2];
	int Inits[2];
} gDetect;

int DetectA(int FD)
{
	UNUSED(FD);
	return gDetect.Armed ? gDetect.Rank[0] : 0;
}
int DetectB(int FD)
{
	UNUSED(FD);
	return gDetect.Armed ? gDetect.Rank[1] : 0;
}
tVFS_Node *InitA(const char *Device, const char **Options)
{
	UNUSED(Device);
	UNUSED(Options);
	gDetect.Inits[0]++;
	return InitDevice("two", Options);
}
tVFS_Node *InitB(const char *Device, const char **Options)
{
	UNUSED(Device);
	gDetect.Inits[1]++;
	return InitDevice("two", Options);
}
tVFS_Driver gDetA = {"kt-detect-a", 0, DetectA, InitA, Unmount, nullptr, nullptr};
tVFS_Driver gDetB = {"kt-detect-b", 0, DetectB, InitB, Unmount, nullptr, nullptr};

bool Contains(const char *Text, const char *Needle)
{
	const size_t n = strlen(Needle);
	for (const char *p = Text; p && *p; p++) {
		if (strncmp(p, Needle, n) == 0)
			return true;
	}
	return false;
}

} // namespace

KTEST_SUITE(vfs_mount)
{
	Register();
	if (VFS_MkDir)
		VFS_MkDir("/Mount/kt");
	tVFS_Mount *root = gVFS_RootMount;
	const int rootCount = root->OpenHandleCount;

	// The text as start-up leaves it (other suites may have added lines).
	KCHECK(gsVFS_MountFile && strncmp(gsVFS_MountFile, "root\t/\trootfs\t\ndev\t/Devices\tdevfs\t\n", 34) == 0);
	char before[512] = {};
	if (gsVFS_MountFile)
		strncpy(before, gsVFS_MountFile, sizeof(before) - 1);
	KCHECK(root->Identifier == 1 && MountAt("/Devices") && MountAt("/Devices")->Identifier == 2);

	// A mount: identifier, options as words, the text, a count on the root.
	const Uint32 nextId = giVFS_NextMountIdent;
	KCHECK_EQ(VFS_Mount("one", "/Mount/kt", "kt-pathfs", "a,b"), 0);
	tVFS_Mount *kt = MountAt("/Mount/kt");
	KCHECK(kt != nullptr);
	if (!kt)
		return;
	KCHECK_EQ(kt->Identifier, nextId);
	KCHECK_EQ(gInst[0].NumOptions, 2);
	KCHECK(strcmp(gInst[0].Options[0], "a") == 0 && strcmp(gInst[0].Options[1], "b") == 0);
	KCHECK(strcmp(kt->Options, "a,b") == 0);
	KCHECK(Contains(gsVFS_MountFile, "\none\t/Mount/kt\tkt-pathfs\ta,b\n"));
	KCHECK_EQ(root->OpenHandleCount, rootCount + 1);
	KCHECK_EQ(kt->OpenHandleCount, 0);
	KCHECK(kt->ParentMount == root);
	{
		tVFS_Mount *m = VFS_GetMountByIdent(kt->Identifier);
		KCHECK(m == kt);
		KCHECK_EQ(kt->OpenHandleCount, 1);
		_DereferenceMount(m);
		KCHECK(VFS_GetMountByIdent(0x7FFFFFF0) == nullptr);
	}

	// Refusals leave every count as it was.
	KCHECK_EQ(VFS_Mount("two", "/Mount/kt", "kt-pathfs", ""), -1);  // over a mount root
	KCHECK_EQ(VFS_Mount("two", "/Mount/kt/", "kt-pathfs", ""), -1); // the same, spelled differently
	KCHECK_EQ(VFS_Mount("two", "/Mount/kt/nothere", "kt-pathfs", ""), -1);
	KCHECK_EQ(VFS_Mount("two", "/Mount/kt/dir", "kt-no-such-fs", ""), -13);
	KCHECK_EQ(VFS_Mount("/Mount/kt/nothere", "/Mount/kt/dir", "", ""), -13);
	KCHECK_EQ(VFS_Mount("/Mount/kt/dir/file", "/Mount/kt/dir", nullptr, ""), -1);
	KCHECK_EQ(VFS_Mount("bad", "/Mount/kt/dir", "kt-pathfs", ""), -2);
	KCHECK_EQ(VFS_Mount("two", "$00100000:00001000", "kt-pathfs", ""), -1);
	KCHECK_EQ(root->OpenHandleCount, rootCount + 1);
	KCHECK_EQ(kt->OpenHandleCount, 0);
	KCHECK(AtRest(0));
	KCHECK_EQ(giVFS_NextMountIdent, nextId + 1);

	// Busy: an open file keeps the mount; closing it lets it go, and the
	// root's count drops by the one the mount held.
	{
		const int fd = VFS_Open("/Mount/kt/dir/file", VFS_OPEN_READ);
		KCHECK(fd != -1);
		KCHECK_EQ(VFS_Unmount("/Mount/kt"), EBUSY);
		VFS_Close(fd);
		KCHECK_EQ(VFS_Unmount("/Mount/kt"), 0);
		KCHECK_EQ(root->OpenHandleCount, rootCount);
		KCHECK_EQ(gInst[0].Unmounts, 1);
		KCHECK(AtRest(0));
		KCHECK(!Contains(gsVFS_MountFile, "kt-pathfs"));
		KCHECK_EQ(VFS_Unmount("/Mount/kt"), ENOENT);
	}

	// Nested: the inner mount counts on the outer one, not on the root; a
	// mount point with a trailing "/" or through a link is stored resolved.
	{
		KCHECK_EQ(VFS_Mount("one", "/Mount/kt/", "kt-pathfs", ""), 0);
		kt = MountAt("/Mount/kt");
		KCHECK(kt && kt->MountPointLen == 9);
		KCHECK_EQ(VFS_Mount("two", "/Mount/kt/dirlink", "kt-pathfs", ""), 0);
		tVFS_Mount *inner = MountAt("/Mount/kt/dir");
		KCHECK(inner != nullptr);
		KCHECK(inner && inner->ParentMount == kt);
		KCHECK_EQ(kt ? kt->OpenHandleCount : -1, 1);
		KCHECK_EQ(root->OpenHandleCount, rootCount + 1);
		const int fd = VFS_Open("/Mount/kt/dir/dir/file", VFS_OPEN_READ);
		KCHECK(Opened(fd) == NodeOf(1, kFile));
		const int fd2 = VFS_Open("/Mount/kt/dirlink/dir/sub/deep", VFS_OPEN_READ);
		KCHECK(Opened(fd2) == NodeOf(1, kDeep));
		VFS_Close(fd);
		VFS_Close(fd2);
		KCHECK_EQ(VFS_Unmount("/Mount/kt/"), EBUSY);
		KCHECK_EQ(VFS_Unmount("/Mount/kt/dir"), 0);
		KCHECK_EQ(kt ? kt->OpenHandleCount : -1, 0);
		KCHECK_EQ(root->OpenHandleCount, rootCount + 1);
		KCHECK_EQ(VFS_Unmount("/Mount/kt/"), 0);
		KCHECK_EQ(root->OpenHandleCount, rootCount);
		KCHECK(AtRest(0) && AtRest(1));
	}

	// Autodetection: the highest rank; on a tie the driver registered last
	// (the list is newest first).
	{
		static bool registered;
		if (!registered) {
			VFS_AddDriver(&gDetA);
			VFS_AddDriver(&gDetB);
			registered = true;
		}
		KCHECK_EQ(VFS_Mount("one", "/Mount/kt", "kt-pathfs", ""), 0);
		gDetect.Armed = true;
		const struct {
			int RankA, RankB, Winner;
		} cases[] = {{5, 5, 1}, {7, 5, 0}, {5, 7, 1}, {0, 3, 1}, {3, 0, 0}};
		for (const auto &c : cases) {
			gDetect.Rank[0] = c.RankA;
			gDetect.Rank[1] = c.RankB;
			gDetect.Inits[0] = gDetect.Inits[1] = 0;
			KCHECK_EQ(VFS_Mount("/Mount/kt/dir/file", "/Mount/kt/dir/sub", "", ""), 0);
			KCHECK_EQ(gDetect.Inits[c.Winner], 1);
			KCHECK_EQ(gDetect.Inits[1 - c.Winner], 0);
			tVFS_Mount *m = MountAt("/Mount/kt/dir/sub");
			KCHECK(m && strcmp(m->Filesystem->Name, c.Winner ? "kt-detect-b" : "kt-detect-a") == 0);
			KCHECK_EQ(VFS_Unmount("/Mount/kt/dir/sub"), 0);
		}
		gDetect.Rank[0] = gDetect.Rank[1] = 0;
		KCHECK_EQ(VFS_Mount("/Mount/kt/dir/file", "/Mount/kt/dir/sub", "", ""), -1);
		gDetect.Armed = false;
		KCHECK_EQ(VFS_Unmount("/Mount/kt"), 0);
		KCHECK_EQ(root->OpenHandleCount, rootCount);
		KCHECK(AtRest(0) && AtRest(1));
	}

	KCHECK(gsVFS_MountFile && strcmp(gsVFS_MountFile, before) == 0);
}
