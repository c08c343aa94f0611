/*
 * Path resolution and open in the running kernel, over the counting
 * kt-pathfs mounted at /Mount/kt: mount points, links (relative, absolute,
 * in the middle and at the end of a path, chains, loops), the search right
 * on every directory walked (the leaf's, above a mount point, OpenChild),
 * creation, the working directory, reopen and inode opens. After each case
 * every node and mount count is back where it was.
 */
#include "ktest.h"
#include "ktest_vfsfs.h"
#include <threads.h>

extern "C" {
// The directory calls live with the file I/O code.
__attribute__((weak)) int VFS_MkDir(const char *Path);
}

using namespace ktfs;

namespace {

struct OpenCase {
	const char *Path;
	Uint Flags;
	int Want; // node index, or -1: the open fails
	int Error; // errno of VFS_ParsePath for a failing path, 0 to skip
};

constexpr Uint R = VFS_OPEN_READ;

const OpenCase kOpens[] = {
	{"/Mount/kt", R, kRoot, 0},
	{"/Mount/kt/", R, kRoot, 0},
	{"/Mount/kt/dir/file", R, kFile, 0},
	{"/Mount/kt//dir/./sub/../file", R, kFile, 0},
	{"/Mount/kt/rel", R, kFile, 0},                // relative link at the end
	{"/Mount/kt/abs", R, kDeep, 0},                // absolute link at the end
	{"/Mount/kt/dir/sub/up", R, kFile, 0},         // "../../dir/file" from dir/sub
	{"/Mount/kt/dirlink/file", R, kFile, 0},       // link in the middle
	{"/Mount/kt/dir/sublink/deep", R, kDeep, 0},   // relative to dir, not to the root
	{"/Mount/kt/dotdot/deep", R, kDeep, 0},        // ".." and "." inside a target
	{"/Mount/kt/c1/file", R, kFile, 0},            // five links spliced
	{"/Mount/kt/c0/file", R, -1, ENOENT},          // a sixth
	{"/Mount/kt/loopa/file", R, -1, ENOENT},       // a loop ends at the budget
	{"/Mount/kt/rel", R | VFS_OPEN_NOLINK, kRel, 0},
	{"/Mount/kt/dir/file/x", R, -1, ENOTDIR},
	{"/Mount/kt/nothere", R, -1, ENOENT},
	{"/Mount/kt/dir/nothere/x", R, -1, ENOENT},
	{"/Mount/kt/dir/../../kt/dir/file", R, kFile, 0},
};

// What the superuser and user 5 get for paths past a directory user 5 may
// not search; "two" is mounted at /Mount/kt/noexec/inner meanwhile.
struct SearchCase {
	const char *Path;
	int Which, Want;
};
const SearchCase kSearch[] = {
	{"/Mount/kt/noexec/secret", 0, kSecret},      // the leaf's own directory
	{"/Mount/kt/noexec/inner", 1, kRoot},         // a mount point below it
	{"/Mount/kt/noexec/inner/dir/file", 1, kFile}, // inside that mount
};

int gRootCountBefore;

bool Settled(KTest &t, tVFS_Mount *Kt, const char *What)
{
	const bool ok = AtRest(0) && Kt->OpenHandleCount == 0;
	if (!ok)
		LogF("ktest: vfs_paths: counts not at rest after '%s'\r\n", What);
	t.Check(ok, "counts at rest", __FILE__, __LINE__);
	return ok;
}

// The node a path opens to, closing it again; NULL when the open fails.
tVFS_Node *OpenNode(const char *Path, Uint Flags)
{
	const int fd = VFS_Open(Path, Flags);
	if (fd == -1)
		return nullptr;
	tVFS_Node *n = Opened(fd);
	VFS_Close(fd);
	return n;
}

} // namespace

KTEST_SUITE(vfs_paths)
{
	Register();
	if (VFS_MkDir)
		VFS_MkDir("/Mount/kt");
	gRootCountBefore = gVFS_RootMount->OpenHandleCount;
	KCHECK_EQ(VFS_Mount("one", "/Mount/kt", "kt-pathfs", ""), 0);
	tVFS_Mount *kt = MountAt("/Mount/kt");
	KCHECK(kt != nullptr);
	if (!kt)
		return;
	const int rootCount = gVFS_RootMount->OpenHandleCount;
	KCHECK_EQ(rootCount, gRootCountBefore + 1);

	// "/" names the root mount's root, and says which mount that is.
	{
		char *tp = nullptr;
		tVFS_Mount *m = nullptr;
		tVFS_Node *n = VFS_ParsePath("/", &tp, &m);
		KCHECK(n == gVFS_RootMount->RootNode);
		KCHECK(m == gVFS_RootMount);
		KCHECK(tp && strcmp(tp, "/") == 0);
		KCHECK_EQ(gVFS_RootMount->OpenHandleCount, rootCount + 1);
		VFS_int_CloseNode(n);
		_DereferenceMount(m);
		free(tp);
	}

	for (const OpenCase &c : kOpens) {
		tVFS_Node *got = OpenNode(c.Path, c.Flags);
		tVFS_Node *want = c.Want < 0 ? nullptr : NodeOf(0, c.Want);
		if (got != want)
			LogF("ktest: vfs_paths: '%s' opened %p, want %p\r\n", c.Path, got, want);
		KCHECK(got == want);
		if (c.Error) {
			errno = 0;
			tVFS_Mount *m = (tVFS_Mount *)1;
			KCHECK(VFS_ParsePath(c.Path, nullptr, &m) == nullptr);
			KCHECK_EQ(errno, c.Error);
			KCHECK(m == nullptr);
		}
		Settled(t, kt, c.Path);
		KCHECK_EQ(gVFS_RootMount->OpenHandleCount, rootCount);
	}

	// True paths have links spliced and are normalised.
	{
		const struct {
			const char *Path, *True;
		} cases[] = {
			{"/Mount/kt/dirlink/sub", "/Mount/kt/dir/sub"},
			{"/Mount/kt/dotdot/deep", "/Mount/kt/dir/sub/deep"},
			{"/Mount/kt/c1/sub", "/Mount/kt/dir/sub"},
			{"/Mount/kt", "/Mount/kt"},
		};
		for (const auto &c : cases) {
			char *tp = VFS_GetTruePath(c.Path);
			KCHECK(tp && strcmp(tp, c.True) == 0);
			free(tp);
		}
		Settled(t, kt, "true paths");
	}

	// Component limit: 255 resolve, 256 do not.
	{
		char *path = (char *)malloc(32 + 2 * 260);
		strcpy(path, "/Mount/kt/dir/file"); // 3 separators after the first
		for (int i = 0; i < 251; i++)
			strcat(path, "/.");
		KCHECK(OpenNode(path, R) == NodeOf(0, kFile));
		strcat(path, "/.");
		KCHECK(OpenNode(path, R) == nullptr);
		free(path);
		Settled(t, kt, "component limit");
	}

	// The nested-link notice names the text spliced so far, up to the
	// sixth link (c0 is the first, c5 the sixth).
	KCHECK(OpenNode("/Mount/kt/c0/sub", R) == nullptr);

	// Creation: a plain file directly under the root needs write and
	// search on it, which only the superuser has there.
	{
		const int fd = VFS_Open("/ktest-created", R | VFS_OPEN_WRITE | VFS_OPEN_CREATE);
		KCHECK(fd != -1);
		tVFS_Node *n = Opened(fd);
		KCHECK(n && n->Flags == 0);
		VFS_Close(fd);
		KCHECK(OpenNode("/ktest-created", R) == n);
		UserProcess five(5);
		AsUser as(five);
		errno = 0;
		KCHECK_EQ(VFS_Open("/ktest-denied", R | VFS_OPEN_WRITE | VFS_OPEN_CREATE), -1);
		KCHECK_EQ(errno, EACCES);
		KCHECK(OpenNode("/ktest-denied", R) == nullptr);
		// Found, but the rights asked are not granted.
		errno = 0;
		KCHECK_EQ(VFS_Open("/Mount/kt/noexec", VFS_OPEN_WRITE), -1);
		KCHECK_EQ(errno, EACCES);
		KCHECK(OpenNode("/Mount/kt/noexec", R) == NodeOf(0, kNoexec));
	}

	// Search rights on every directory walked.
	KCHECK_EQ(VFS_Mount("two", "/Mount/kt/noexec/inner", "kt-pathfs", ""), 0);
	for (const SearchCase &c : kSearch) {
		KCHECK(OpenNode(c.Path, R) == NodeOf(c.Which, c.Want));
		UserProcess five(5);
		AsUser as(five);
		KCHECK(OpenNode(c.Path, R) == nullptr);
		errno = 0;
		KCHECK(VFS_ParsePath(c.Path, nullptr, nullptr) == nullptr);
		KCHECK_EQ(errno, EPERM);
		KCHECK(OpenNode("/Mount/kt/dir/file", R) == NodeOf(0, kFile));
	}
	KCHECK_EQ(VFS_Unmount("/Mount/kt/noexec/inner"), 0);
	KCHECK(AtRest(1));
	{
		const int dir = VFS_Open("/Mount/kt/noexec", R);
		KCHECK(dir != -1);
		{
			UserProcess five(5);
			AsUser as(five);
			errno = 0;
			KCHECK_EQ(VFS_OpenChild(dir, "secret", R), -1);
			KCHECK_EQ(errno, EPERM);
		}
		const int child = VFS_OpenChild(dir, "secret", R);
		KCHECK(Opened(child) == NodeOf(0, kSecret));
		VFS_Close(child);
		errno = 0;
		KCHECK_EQ(VFS_OpenChild(dir, "inner/x", R), -1);
		KCHECK_EQ(errno, ENOENT);
		VFS_Close(dir);
		Settled(t, kt, "OpenChild");
	}

	// Memory-file names are the superuser's; anyone else looks the text up.
	{
		UserProcess five(5);
		AsUser as(five);
		KCHECK_EQ(VFS_Open("$00100000:00001000", R), -1);
	}

	// The working directory, and relative paths against it.
	{
		char **cwd = Threads_GetCWD(nullptr);
		char *saved = *cwd;
		*cwd = nullptr;
		KCHECK_EQ(VFS_ChDir("/Mount/kt/dir"), 1);
		KCHECK(*cwd && strcmp(*cwd, "/Mount/kt/dir") == 0);
		KCHECK(OpenNode("file", R) == NodeOf(0, kFile));
		KCHECK(OpenNode("sub/../file", R) == NodeOf(0, kFile));
		KCHECK(OpenNode("../rel", R) == NodeOf(0, kFile));
		KCHECK_EQ(VFS_ChDir("file"), -1);
		KCHECK_EQ(VFS_ChDir("nothere"), -1);
		KCHECK_EQ(VFS_ChDir("sub"), 1);
		KCHECK(*cwd && strcmp(*cwd, "/Mount/kt/dir/sub") == 0);
		free(*cwd);
		*cwd = saved;
		Settled(t, kt, "working directory");
	}

	// Reopen moves a handle number to another file; inode opens.
	{
		const int fd = VFS_Open("/Mount/kt/dir/file", R);
		KCHECK_EQ(VFS_Reopen(fd, "/Mount/kt/dir/sub/deep", R), fd);
		KCHECK(Opened(fd) == NodeOf(0, kDeep));
		KCHECK_EQ(NodeOf(0, kFile)->ReferenceCount, 0);
		KCHECK_EQ(NodeOf(0, kDeep)->ReferenceCount, 1);
		KCHECK_EQ(kt->OpenHandleCount, 1);
		KCHECK_EQ(VFS_Reopen(fd, "/Mount/kt/nothere", R), -1);
		KCHECK(Opened(fd) == NodeOf(0, kDeep));
		VFS_Close(fd);
		errno = 0;
		KCHECK_EQ(VFS_Reopen(VFS_KERNEL_FLAG | 127, "/Mount/kt/dir/file", R), -1);
		KCHECK_EQ(errno, EBADF);
		errno = 0;
		VFS_Close(VFS_KERNEL_FLAG | 127);
		KCHECK_EQ(errno, EINVAL);

		const int ino = VFS_OpenInode(kt->Identifier, kDeep, R);
		KCHECK(Opened(ino) == NodeOf(0, kDeep));
		VFS_Close(ino);
		KCHECK_EQ(VFS_OpenInode(kt->Identifier, 999, R), -1);
		KCHECK_EQ(VFS_OpenInode(0x7FFFFFFF, 1, R), -1);
		Settled(t, kt, "reopen and inodes");
	}

	KCHECK_EQ(VFS_Unmount("/Mount/kt"), 0);
	KCHECK_EQ(gInst[0].Unmounts, 1);
	KCHECK_EQ(gVFS_RootMount->OpenHandleCount, gRootCountBefore);
	KCHECK(AtRest(0));
}
