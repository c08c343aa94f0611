// VFS_GetAbsPath: a generated table answered by coreutils `realpath -m -s`
// (vfs_path_cases.h), then what realpath knows nothing of: the root prefix,
// memory-file names, the component limit and a failed allocation.
#include <gtest/gtest.h>

#include "host_rename.h"
#include "host_shim.h"
#include "vfs_path_shim.h"
#include <kovra.h>
#include <vfs.h>
#include <vfs_int.h>

#include "vfs_path_cases.h"

namespace {

struct Case {
	const char *Chroot, *Cwd, *Path, *Want;
};

void Expect(const Case &C)
{
	VfsPathShim_Set(C.Chroot, C.Cwd);
	char *got = VFS_GetAbsPath(C.Path);
	if (!C.Want)
		EXPECT_EQ(got, nullptr) << "path '" << C.Path << "' cwd '" << (C.Cwd ? C.Cwd : "") << "'";
	else if (!got)
		ADD_FAILURE() << "path '" << C.Path << "' refused, want '" << C.Want << "'";
	else
		EXPECT_STREQ(got, C.Want) << "path '" << C.Path << "' cwd '" << (C.Cwd ? C.Cwd : "") << "'";
	free(got);
	VfsPathShim_Set(nullptr, nullptr);
}

} // namespace

TEST(VfsAbsPath, MatchesRealpath)
{
	for (const AbsPathCase &c : kAbsPathCases)
		Expect({nullptr, c.Cwd[0] ? c.Cwd : nullptr, c.Path, c.Want});
}

TEST(VfsAbsPath, RootPrefixStaysInFront)
{
	const Case cases[] = {
		{"/jail/", nullptr, "/a/../b", "/jail/b"}, // one trailing "/" of the prefix dropped
		{"/jail", nullptr, "/../../x", "/jail/x"}, // ".." stops at the prefix
		{"/jail", nullptr, "/..", "/jail/"},
		{"/jail", "/d", "x/./y", "/jail/d/x/y"},
		{"/", nullptr, "/a//b/", "/a/b"}, // "/" is no prefix at all
		{"", nullptr, "/a", "/a"},
		{nullptr, nullptr, "a/../b", "/b"}, // no working directory: the root
		{nullptr, "d", "x", "/d/x"},        // a working directory without its "/"
	};
	for (const Case &c : cases)
		Expect(c);
}

TEST(VfsAbsPath, MemoryFileNamesAreKeptAsGiven)
{
	const Case cases[] = {
		{nullptr, "/x", "$00100000:00001000", "$00100000:00001000"},
		{"/jail", nullptr, "$../a//b", "$../a//b"},
	};
	for (const Case &c : cases)
		Expect(c);
	EXPECT_EQ(VFS_GetAbsPath(nullptr), nullptr);
}

TEST(VfsAbsPath, AllocationFailureIsReported)
{
	HostShim_ClearLog();
	HostShim_FailAllocations(1);
	EXPECT_EQ(VFS_GetAbsPath("/a/b"), nullptr);
	EXPECT_EQ(HostShim_CountLog("VFS: VFS_GetAbsPath: malloc() returned NULL"), 1);
}

TEST(VfsNormalise, WorksBehindAPrefixAndNeedsALeadingSlash)
{
	char a[] = "/pfx/a/../b/./";
	EXPECT_TRUE(VFS_int_NormalisePath(a, 4));
	EXPECT_STREQ(a, "/pfx/b");
	char b[] = "xyz/..";
	EXPECT_TRUE(VFS_int_NormalisePath(b, 3));
	EXPECT_STREQ(b, "xyz/");
	char c[] = "a/b";
	EXPECT_FALSE(VFS_int_NormalisePath(c, 0));
	char d[] = "";
	EXPECT_FALSE(VFS_int_NormalisePath(d, 0));
}
