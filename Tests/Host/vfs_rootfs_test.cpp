// The root file system, the device file system and the in-memory directory
// helpers, driven through their node operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>
#include <fs_devfs.h>
#include <memfs_helpers.h>
#include <vfs.h>
#include <vfs_int.h>

extern "C" {
// Tests three directory implementations, mostly by calling the function pointers in each node's
// Type. The root file system keeps a single table of 64 entries for the whole process: mounting
// again returns the same root with its children, and entries made by one test are still there in
// the next. Its tests therefore measure growth relative to what they find, and the one that fills
// the table has to come last. The device test unregisters what it added, and the helper test works
// on a list of its own.
tVFS_Node *Root_InitDevice(const char *Device, const char **Options);
tVFS_Node *Root_GetByINode(tVFS_Node *Root, Uint64 Inode);
extern tVFS_Node gDevFS_RootNode;
extern tVFS_NodeType gRootFS_DirType, gRootFS_FileType;
}

namespace {

constexpr Uint32 kAll = VFS_PERM_ALL;

tVFS_Node *Root()
{
	// Mounting is also how each test fetches the shared root; it does not give an empty tree.
	static const char *opts[] = {"", nullptr};
	return gRootFS_Info.InitDevice("root", opts);
}

tVFS_Node *MkNod(tVFS_Node *Dir, const char *Name, Uint Flags) { return Dir->Type->MkNod(Dir, Name, Flags); }

std::vector<std::string> List(tVFS_Node *Dir)
{
	std::vector<std::string> names;
	char buf[256];
	// The limit ends the loop even if ReadDir never reports the end; the 64-entry root table stays
	// well below it.
	for (int pos = 0; pos < 100; pos++) {
		const int rv = Dir->Type->ReadDir(Dir, pos, buf);
		if (rv < 0)
			break;
		EXPECT_EQ(rv, 0);
		names.push_back(buf);
	}
	return names;
}

// ---- rootfs ------------------------------------------------------------------------

TEST(VfsRootFS, InitOnlyForRoot)
{
	const char *opts[] = {"", nullptr};
	// The device name decides: anything but "root" is refused.
	EXPECT_EQ(gRootFS_Info.InitDevice("dev", opts), nullptr);
	EXPECT_EQ(gRootFS_Info.InitDevice("", opts), nullptr);
	EXPECT_STREQ(gRootFS_Info.Name, "rootfs");
	EXPECT_EQ(gRootFS_Info.Detect, nullptr);
	EXPECT_EQ(gRootFS_Info.Unmount, nullptr);

	// Set before mounting, because the mount stamps all three times from this clock.
	HostShim_SetTime(123456);
	tVFS_Node *root = Root();
	ASSERT_NE(root, nullptr);
	EXPECT_EQ(root->Flags, (Uint32)VFS_NODE_DIRECTORY);
	EXPECT_EQ(root->Type, &gRootFS_DirType);
	EXPECT_STREQ(root->Type->TypeName, "RootFS-Dir");
	EXPECT_EQ(root->Inode, 0u);
	EXPECT_EQ(root->ATime, 123456);
	EXPECT_EQ(root->MTime, 123456);
	EXPECT_EQ(root->CTime, 123456);
	ASSERT_EQ(root->NumACLs, 3);
	// Each row is group flag, id and rights: user 0 and group 0 hold everything, everyone else all
	// but write.
	const Uint32 want[3][3] = {{0, 0, kAll}, {1, 0, kAll}, {1, VFS_ACL_EVERYONE_ID, kAll & ~VFS_PERM_WRITE}};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(root->ACLs[i].Ent.Group, want[i][0]);
		EXPECT_EQ(root->ACLs[i].Ent.ID, want[i][1]);
		EXPECT_EQ(root->ACLs[i].Perm.Perms, want[i][2]);
		EXPECT_EQ(root->ACLs[i].Perm.Inv, 0u);
	}
}

TEST(VfsRootFS, MkNodNamesAndKinds)
{
	tVFS_Node *root = Root();
	// 31 characters is the longest name accepted, 32 the first refused.
	const std::string n31(31, 'a'), n32(32, 'b');
	// Row order matters: the last row reuses the name made by the first and is refused although
	// its kind differs.
	struct Case {
		std::string Name;
		Uint Flags;
		bool Ok;
		int Errno;
	} cases[] = {
		{"dir1", VFS_NODE_DIRECTORY, true, 0},
		{"file1", 0, true, 0},
		{"link1", VFS_NODE_SYMLINK, true, 0},
		{n31, 0, true, 0},
		{n32, 0, false, EINVAL},
		{"", 0, false, EINVAL},              // would mark the entry free
		{"", VFS_NODE_DIRECTORY, false, EINVAL},
		{"dir1", 0, false, EEXIST},
	};
	// Other tests may already have made entries, so only the growth is checked.
	const Uint64 sizeBefore = root->Size;
	int made = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.Name);
		// Cleared for each row, so a code left by an earlier failure cannot satisfy the check.
		errno = 0;
		tVFS_Node *n = MkNod(root, c.Name.c_str(), c.Flags);
		if (!c.Ok) {
			EXPECT_EQ(n, nullptr);
			EXPECT_EQ(errno, c.Errno);
			continue;
		}
		ASSERT_NE(n, nullptr);
		made++;
		EXPECT_EQ(n->Flags, c.Flags);
		EXPECT_EQ(n->Size, 0u);
		EXPECT_EQ(n->NumACLs, 3);
		// The node returned by MkNod must be the very one found by inode and by name, not a copy.
		EXPECT_EQ(Root_GetByINode(root, n->Inode), n);
		EXPECT_EQ(root->Type->FindDir(root, c.Name.c_str(), 0), n);
		if (c.Flags & VFS_NODE_DIRECTORY) {
			EXPECT_EQ(n->Type, &gRootFS_DirType);
		} else {
			EXPECT_EQ(n->Type, &gRootFS_FileType);
			EXPECT_STREQ(n->Type->TypeName, "RootFS-File");
		}
		// Links share the directories' list, plain files get their own.
		if (c.Flags)
			EXPECT_EQ(n->ACLs, root->ACLs);
		else
			EXPECT_EQ(n->ACLs[2].Perm.Perms, (Uint32)VFS_PERM_READ);
	}
	EXPECT_EQ(root->Size, sizeBefore + made);
	EXPECT_EQ(root->Type->FindDir(root, "missing", 0), nullptr);
	EXPECT_EQ(root->Type->FindDir(root, "dir", 0), nullptr); // exact names only

	// Listing in creation order, the end reported as -13.
	const std::vector<std::string> names = List(root);
	// Only the last four names are compared, since earlier entries may come from other tests.
	ASSERT_GE(names.size(), 4u);
	EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
		  (std::vector<std::string>{"dir1", "file1", "link1", n31}));
	char buf[256];
	// Valid positions run from 0 to count - 1, so the count itself is the first one refused.
	EXPECT_EQ(root->Type->ReadDir(root, (int)names.size(), buf), -13);
	EXPECT_EQ(root->Type->ReadDir(root, -1, buf), -13);

	// A sub-directory has its own children.
	tVFS_Node *dir = root->Type->FindDir(root, "dir1", 0);
	tVFS_Node *inner = MkNod(dir, "inner", 0);
	ASSERT_NE(inner, nullptr);
	EXPECT_EQ(List(dir), std::vector<std::string>{"inner"});
	EXPECT_EQ(dir->Size, 1u);
	EXPECT_EQ(root->Type->FindDir(root, "inner", 0), nullptr);

	// A second mount keeps the children.
	tVFS_Node *again = Root();
	EXPECT_EQ(again, root);
	EXPECT_EQ(List(again), names);
	EXPECT_EQ(again->Size, (Uint64)names.size());
}

TEST(VfsRootFS, GetByINodeBounds)
{
	tVFS_Node *root = Root();
	// Inode 0 is the root and 1 to 63 are the other entries. 64 is the first out of range, and
	// ~0ull shows that the full 64-bit value is compared.
	EXPECT_EQ(Root_GetByINode(root, 0), root);
	EXPECT_EQ(Root_GetByINode(root, 64), nullptr);
	EXPECT_EQ(Root_GetByINode(root, ~0ull), nullptr);
	EXPECT_EQ(Root_GetByINode(root, 63), nullptr); // unused entry
	// The lookup of inode 0 above wrote the same line, so the log is emptied before counting.
	HostShim_ClearLog();
	Root_GetByINode(root, 0);
	EXPECT_EQ(HostShim_CountLog("Root_GetByINode: (0) = '/' "), 1) << HostShim_Log();
}

TEST(VfsRootFS, ReadWrite)
{
	tVFS_Node *root = Root();
	tVFS_Node *f = MkNod(root, "rw", 0);
	ASSERT_NE(f, nullptr);
	char buf[16] = {};

	EXPECT_EQ(f->Type->Read(f, 0, sizeof buf, buf, 0), 0u);
	// The file is still empty, so offset 1 would leave a gap; it is refused, not filled with
	// zeros.
	EXPECT_EQ(f->Type->Write(f, 1, 3, "abc", 0), VFS_IO_ERROR); // past the end
	EXPECT_EQ(f->Type->Write(f, 0, 5, "hello", 0), 5u);
	EXPECT_EQ(f->Size, 5u);
	// Offset 5 equals the size, so the file grows to 5 + 6 = 11. The overwrite at 0 below leaves
	// that size alone.
	EXPECT_EQ(f->Type->Write(f, 5, 6, " world", 0), 6u); // exactly at the end grows
	EXPECT_EQ(f->Type->Write(f, 0, 1, "H", 0), 1u);
	EXPECT_EQ(f->Size, 11u);

	struct Case {
		off_t Offset;
		size_t Length;
		const char *Want;
	} reads[] = {
		{0, 11, "Hello world"}, {6, 100, "world"}, {10, 1, "d"}, {11, 4, ""}, {12, 4, ""}, {0, 0, ""},
	};
	for (const Case &c : reads) {
		SCOPED_TRACE(c.Offset);
		// Zeroed so that the bytes read end as a string and any extra byte shows up in the
		// comparison.
		memset(buf, 0, sizeof buf);
		// Reads stop at the end of the file: 100 bytes from offset 6 of 11 give 5, which is why a
		// length above the 16-byte buffer is harmless here.
		EXPECT_EQ(f->Type->Read(f, c.Offset, c.Length, buf, 0), strlen(c.Want));
		EXPECT_STREQ(buf, c.Want);
	}

	HostShim_FailAllocations(1);
	HostShim_ClearLog();
	// Growing to 11 + 1 = 12 bytes needs a larger buffer, hence the 0xC in the message. The
	// failure must leave the size as it was.
	EXPECT_EQ(f->Type->Write(f, 11, 1, "!", 0), VFS_IO_ERROR);
	EXPECT_EQ(HostShim_CountLog("Root_Write - Increasing buffer size failed (0xC)"), 1) << HostShim_Log();
	EXPECT_EQ(f->Size, 11u);
}

TEST(VfsRootFS, TenMiBCap)
{
	tVFS_Node *root = Root();
	tVFS_Node *f = MkNod(root, "big", 0);
	ASSERT_NE(f, nullptr);
	// 512 KiB and the 10 MiB limit. The first write fills 0x980000 bytes, leaving exactly half
	// free.
	const size_t half = 0x80000, cap = 0xA00000;
	std::vector<char> data(2 * half, 'x');
	ASSERT_EQ(f->Type->Write(f, 0, cap - half, std::vector<char>(cap - half, 'a').data(), 0), cap - half);
	// 1 MiB at 9.5 MiB of a 9.5 MiB file writes 0.5 MiB.
	EXPECT_EQ(f->Type->Write(f, cap - half, 2 * half, data.data(), 0), half);
	EXPECT_EQ(f->Size, (Uint64)cap);
	// At the limit a write returns 0, not VFS_IO_ERROR. One byte earlier there is room for one of
	// the ten.
	EXPECT_EQ(f->Type->Write(f, cap, 10, "0123456789", 0), 0u);
	EXPECT_EQ(f->Type->Write(f, cap - 1, 10, "0123456789", 0), 1u);
	char tail[4] = {};
	EXPECT_EQ(f->Type->Read(f, cap - 2, 4, tail, 0), 2u);
	// The 'x' remains from the second write; the '0' is the single byte the last one got in.
	EXPECT_EQ(std::string(tail, 2), "x0");
}

// Runs after the others have taken entries: fills what is left of the 64.
TEST(VfsRootFS, TableFull)
{
	tVFS_Node *root = Root();
	// Counts the entries in use among inodes 1 to 63. With 7 used, the loop below makes 56 more,
	// named fill7 to fill62.
	int used = 0;
	for (Uint64 i = 1; i < 64; i++)
		used += Root_GetByINode(root, i) != nullptr;
	for (int i = used; i < 63; i++) {
		const std::string name = "fill" + std::to_string(i);
		ASSERT_NE(MkNod(root, name.c_str(), 0), nullptr) << name;
	}
	EXPECT_EQ(MkNod(root, "one-too-many", 0), nullptr);
	// The refused name must not be left behind as a partly made entry.
	EXPECT_EQ(root->Type->FindDir(root, "one-too-many", 0), nullptr);
}

// ---- devfs -------------------------------------------------------------------------

struct TestDevice {
	// Dev.Name only borrows the caller's string, so that string has to outlive the device.
	tDevFS_Driver Dev{};
	explicit TestDevice(const char *Name) { Dev.Name = Name; }
};

TEST(VfsDevFS, RegisterListRemove)
{
	const char *opts[] = {"", nullptr};
	// Unlike the root file system, this one accepts any device name and returns a fixed root node.
	tVFS_Node *root = gDevFS_Info.InitDevice("anything", opts);
	ASSERT_EQ(root, &gDevFS_RootNode);
	EXPECT_STREQ(gDevFS_Info.Name, "devfs");
	EXPECT_EQ(root->Flags, (Uint32)VFS_NODE_DIRECTORY);
	EXPECT_STREQ(root->Type->TypeName, "DevFS-Dir");
	EXPECT_EQ(root->Type->MkNod, nullptr);
	EXPECT_EQ(root->ACLs, &gVFS_ACL_EveryoneRX);
	EXPECT_EQ(root->Size, 0u);

	TestDevice null("null"), zero("zero"), one("one"), dup("null");
	std::string longName(300, 'L');
	TestDevice longDev(longName.c_str());
	// Only the first id's lower bound is checked; later ones are relative to it.
	const int idNull = DevFS_AddDevice(&null.Dev);
	EXPECT_GE(idNull, 1);
	EXPECT_EQ(DevFS_AddDevice(&zero.Dev), idNull + 1);
	EXPECT_EQ(DevFS_AddDevice(&one.Dev), idNull + 2);
	EXPECT_EQ(root->Size, 3u);
	// New devices go to the front, so the listing is newest first.
	EXPECT_EQ(List(root), (std::vector<std::string>{"one", "zero", "null"}));

	HostShim_ClearLog();
	// A refused registration uses up no id: after the three refusals here, the next device still
	// gets idNull + 3.
	EXPECT_EQ(DevFS_AddDevice(&dup.Dev), -1);
	char want[160];
	snprintf(want, sizeof want, "DevFS: Device %p attempted to register 'null' which was owned by %p", (void *)&dup.Dev,
		 (void *)&null.Dev);
	EXPECT_EQ(HostShim_CountLog(want), 1) << HostShim_Log();
	// The same structure registered again is told apart from another device with the same name,
	// and gets its own message.
	EXPECT_EQ(DevFS_AddDevice(&zero.Dev), -1);
	snprintf(want, sizeof want, "DevFS: Device %p 'zero' attempted to register itself twice", (void *)&zero.Dev);
	EXPECT_EQ(HostShim_CountLog(want), 1) << HostShim_Log();
	EXPECT_EQ(DevFS_AddDevice(nullptr), -1);
	EXPECT_EQ(root->Size, 3u);

	// The node found is the one embedded in the driver's structure.
	EXPECT_EQ(root->Type->FindDir(root, "zero", 0), &zero.Dev.RootNode);
	EXPECT_EQ(root->Type->FindDir(root, "zer", 0), nullptr);
	char buf[256];
	// A negative position and one past the end give different codes, -5 and -13.
	EXPECT_EQ(root->Type->ReadDir(root, -1, buf), -5);
	EXPECT_EQ(root->Type->ReadDir(root, 3, buf), -13);

	DevFS_DelDevice(&zero.Dev);
	EXPECT_EQ(root->Size, 2u);
	EXPECT_EQ(List(root), (std::vector<std::string>{"one", "null"}));
	EXPECT_EQ(root->Type->FindDir(root, "zero", 0), nullptr);
	HostShim_ClearLog();
	// Removing a device that is no longer listed only logs; the size stays at 2.
	DevFS_DelDevice(&zero.Dev);
	snprintf(want, sizeof want, "DevFS: Attempted to unregister device %p 'zero' which was not registered",
		 (void *)&zero.Dev);
	EXPECT_EQ(HostShim_CountLog(want), 1) << HostShim_Log();
	EXPECT_EQ(root->Size, 2u);

	// A name longer than a listing buffer is cut, never overrun.
	EXPECT_EQ(DevFS_AddDevice(&longDev.Dev), idNull + 3);
	// Filled with non-zero bytes so that ReadDir has to write the terminator itself: 255
	// characters plus the null make 256.
	memset(buf, 0x7F, sizeof buf);
	EXPECT_EQ(root->Type->ReadDir(root, 0, buf), 0);
	EXPECT_EQ(std::string(buf), longName.substr(0, 255));

	// The device list points into these local objects, so they must all be removed before they go
	// out of scope.
	DevFS_DelDevice(&longDev.Dev);
	DevFS_DelDevice(&one.Dev);
	DevFS_DelDevice(&null.Dev);
	EXPECT_EQ(root->Size, 0u);
	EXPECT_TRUE(List(root).empty());
}

// ---- in-memory directory helpers ---------------------------------------------------------

TEST(VfsMemFS, Helpers)
{
	tMemFS_DirHdr dir{};
	// Points Next at something non-null so that the reset by MemFS_InitDir can be seen; the file
	// header below gets the same treatment.
	dir.FileHdr.Next = (tMemFS_FileHdr *)&dir;
	MemFS_InitDir(&dir);
	EXPECT_EQ(dir.FileHdr.Next, nullptr);

	std::string longName(400, 'n');
	tMemFS_FileHdr a{}, b{}, c{};
	a.Next = &a;
	MemFS_InitFile(&a);
	EXPECT_EQ(a.Next, nullptr);
	a.Name = "alpha";
	b.Name = "beta";
	c.Name = longName.c_str();
	// The children are chained by hand, and positions count along Next from FirstChild: alpha is
	// 0, beta 1 and the long name 2.
	dir.FirstChild = &a;
	a.Next = &b;
	b.Next = &c;

	char name[256];
	EXPECT_EQ(MemFS_ReadDir(&dir, 0, name), 0);
	EXPECT_STREQ(name, "alpha");
	EXPECT_EQ(MemFS_ReadDir(&dir, 1, name), 0);
	EXPECT_STREQ(name, "beta");
	EXPECT_EQ(MemFS_ReadDir(&dir, 2, name), 0);
	EXPECT_EQ(std::string(name), longName.substr(0, 255));
	// Here the end of the list and a negative position share one code, -5.
	EXPECT_EQ(MemFS_ReadDir(&dir, 3, name), -5);
	EXPECT_EQ(MemFS_ReadDir(&dir, -1, name), -5);

	EXPECT_EQ(MemFS_FindDir(&dir, "beta"), &b);
	EXPECT_EQ(MemFS_FindDir(&dir, "bet"), nullptr);

	HostShim_ClearLog();
	EXPECT_EQ(MemFS_Remove(&dir, "beta"), nullptr);
	EXPECT_EQ(MemFS_Insert(&dir, &a), 0);
	EXPECT_STREQ(HostShim_Log(), "'MemFS_Remove' unimplemented\n'MemFS_Insert' unimplemented");
	EXPECT_EQ(MemFS_FindDir(&dir, "beta"), &b); // the list is untouched
}

} // namespace
