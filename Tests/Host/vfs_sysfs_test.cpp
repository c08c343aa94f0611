// The information tree behind /Devices/system, driven through its calls and
// node operations: registering over a table of paths, identifiers, reads at
// every edge, updates, removal (directories going with their last file)
// and entries removed while a lookup still holds them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>
#include <fs_sysfs.h>
#include <sysfs_int.h>

namespace {

tVFS_Node *Root() { return &gSysFS_DriverInfo.RootNode; }

std::vector<std::string> List(tVFS_Node *Dir)
{
	std::vector<std::string> out;
	char name[256];
	for (int pos = 0; SysFS_Comm_ReadDir(Dir, pos, name) == 0; pos++)
		out.push_back(name);
	return out;
}

// The node at Path below the root, with the lookups' references given
// back (the caller must not keep it across a removal).
tVFS_Node *Walk(const std::string &Path)
{
	tVFS_Node *node = Root();
	size_t start = 0;
	while (node && start <= Path.size()) {
		const size_t slash = Path.find('/', start);
		const std::string part = Path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
		tVFS_Node *next = SysFS_Comm_FindDir(node, part.c_str(), 0);
		if (next)
			SysFS_Comm_CloseFile(next);
		node = next;
		if (slash == std::string::npos)
			break;
		start = slash + 1;
	}
	return node;
}

std::string ReadAt(tVFS_Node *File, off_t Offset, size_t Length, size_t *Result)
{
	char buf[64] = {};
	*Result = SysFS_Comm_ReadFile(File, Offset, Length, buf, 0);
	return *Result == (size_t)-1 ? "" : std::string(buf, *Result);
}

class SysFSTest : public ::testing::Test {
      protected:
	void SetUp() override { HostShim_ClearLog(); }
	void TearDown() override
	{
		for (int id : ids)
			SysFS_RemoveFile(id);
	}
	int Register(const char *Path, const char *Data)
	{
		const int id = SysFS_RegisterFile(Path, Data, Data ? (int)strlen(Data) : 0);
		if (id > 0)
			ids.push_back(id);
		return id;
	}
	std::vector<int> ids;
};

TEST_F(SysFSTest, StaticPartNeedsNoStartUp)
{
	EXPECT_EQ(Root()->Flags, (Uint32)VFS_NODE_DIRECTORY);
	tVFS_Node *version = Walk("Version");
	ASSERT_NE(version, nullptr);
	EXPECT_EQ(List(version), std::vector<std::string>{"Kernel"});
	tVFS_Node *kernel = Walk("Version/Kernel");
	ASSERT_NE(kernel, nullptr);
	EXPECT_EQ(kernel->Inode, 1u);
	EXPECT_EQ(kernel->ACLs, &gVFS_ACL_EveryoneRO);
	EXPECT_EQ(version->ACLs, &gVFS_ACL_EveryoneRX);
	EXPECT_EQ(strcmp(kernel->Type->TypeName, "SysFS File"), 0);
	EXPECT_EQ(strcmp(version->Type->TypeName, "SysFS Dir"), 0);
}

TEST_F(SysFSTest, RegistersOverATableOfPaths)
{
	const int first = giSysFS_NextFileID;
	struct {
		const char *Path;
		const char *Data;
		int Want; // 1: the next identifier
		const char *Log;
	} const cases[] = {
		{"HT/a", "alpha", 1, "SysFS: Added directory 'HT'"},
		{"HT/b", "bravo", 1, "SysFS: Added 'HT/b'"},
		{"HT/a", "again", 0, "SysFS: 'a' is taken (in 'HT/a')"},
		{"HT/a/x", "under a file", 0, "is taken"},
		{"HT/deep/er/c", "charlie", 1, "SysFS: Added directory 'er'"},
		{"HT//x", "empty part", -1, nullptr},
		{"HT/", "no name", -1, nullptr},
		{"/x", "leading slash", -1, nullptr},
		{"", "empty", -1, nullptr},
		{"HT/none", nullptr, 1, nullptr}, // no data yet, as the VFS's files start
	};
	int next = first;
	for (const auto &c : cases) {
		HostShim_ClearLog();
		const int got = Register(c.Path, c.Data);
		EXPECT_EQ(got, c.Want == 1 ? next : c.Want) << c.Path;
		if (c.Want == 1)
			next++;
		if (c.Log)
			EXPECT_GE(HostShim_CountLog(c.Log), 1) << c.Path << "\n" << HostShim_Log();
	}
	EXPECT_EQ(SysFS_RegisterFile(nullptr, "x", 1), -1);
	EXPECT_EQ(SysFS_RegisterFile("HT/neg", "x", -1), -1);
	EXPECT_EQ(SysFS_RegisterFile("HT/nodata", nullptr, 3), -1);

	// Files at the front, directories appended; each directory counts its children.
	tVFS_Node *ht = Walk("HT");
	ASSERT_NE(ht, nullptr);
	EXPECT_EQ(List(ht), (std::vector<std::string>{"none", "b", "a", "deep"}));
	EXPECT_EQ(ht->Size, 4u);
	EXPECT_EQ(List(Root()).back(), "HT");
	tVFS_Node *c = Walk("HT/deep/er/c");
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->Inode, (Uint64)(first + 2));
	EXPECT_EQ((tSysFS_Ent *)(tVAddr)c->ImplInt, (tSysFS_Ent *)((char *)c - offsetof(tSysFS_Ent, Node)));
}

TEST_F(SysFSTest, ReadsAtEveryEdge)
{
	Register("HR/f", "0123456789");
	Register("HR/empty", nullptr);
	tVFS_Node *f = Walk("HR/f");
	ASSERT_NE(f, nullptr);
	struct {
		off_t Offset;
		size_t Length, Result;
		const char *Text;
	} const cases[] = {
		{0, 64, 10, "0123456789"}, {3, 4, 4, "3456"}, {8, 64, 2, "89"},
		{10, 64, 0, ""},           {11, 1, (size_t)-1, ""}, {~0ull, 1, (size_t)-1, ""},
	};
	for (const auto &c : cases) {
		size_t got;
		EXPECT_EQ(ReadAt(f, c.Offset, c.Length, &got), c.Text) << c.Offset;
		EXPECT_EQ(got, c.Result) << c.Offset;
	}
	size_t got;
	ReadAt(Walk("HR/empty"), 0, 8, &got);
	EXPECT_EQ(got, (size_t)-1);

	char name[256];
	tVFS_Node *hr = Walk("HR");
	EXPECT_EQ(SysFS_Comm_ReadDir(hr, -1, name), -5);
	EXPECT_EQ(SysFS_Comm_ReadDir(hr, 2, name), -5);
	EXPECT_EQ(SysFS_Comm_FindDir(hr, "nope", 0), nullptr);
	EXPECT_EQ(SysFS_Comm_FindDir(hr, nullptr, 0), nullptr);
}

TEST_F(SysFSTest, UpdatesAndRemovals)
{
	const int a = Register("HU/a", "old");
	const int b = Register("HU/sub/b", "bee");
	tVFS_Node *fa = Walk("HU/a");
	ASSERT_NE(fa, nullptr);
	static const char fresh[] = "new text";
	EXPECT_EQ(SysFS_UpdateFile(a, fresh, 8), 1);
	size_t got;
	EXPECT_EQ(ReadAt(fa, 0, 64, &got), "new text");
	EXPECT_EQ(SysFS_UpdateFile(b + 50, fresh, 8), 0);
	EXPECT_EQ(SysFS_UpdateFile(1, fresh, 8), 0); // the banner is not a registered file
	EXPECT_EQ(SysFS_UpdateFile(a, fresh, -1), 0);

	// Removing the only file of a directory takes the directory; the
	// parent stays while it holds something else.
	EXPECT_EQ(SysFS_RemoveFile(b), 1);
	EXPECT_EQ(Walk("HU/sub"), nullptr);
	EXPECT_EQ(List(Walk("HU")), std::vector<std::string>{"a"});
	EXPECT_EQ(SysFS_RemoveFile(b), 0);
	EXPECT_GE(HostShim_CountLog("SysFS: ID"), 1);
	EXPECT_EQ(SysFS_RemoveFile(1), 0);
	EXPECT_NE(Walk("Version/Kernel"), nullptr);

	// A lookup still holding the entry keeps it until its close.
	tVFS_Node *held = SysFS_Comm_FindDir(Walk("HU"), "a", 0);
	ASSERT_EQ(held, fa);
	EXPECT_EQ(held->ReferenceCount, 1);
	EXPECT_EQ(SysFS_RemoveFile(a), 1);
	EXPECT_EQ(Walk("HU"), nullptr);
	EXPECT_EQ(ReadAt(held, 0, 8, &got), ""); // no data, but still a valid node
	EXPECT_EQ(got, (size_t)-1);
	SysFS_Comm_CloseFile(held); // frees it (the sanitizer watches)
	ids.clear();
}

} // namespace
