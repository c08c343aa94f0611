/*
 * The VFS core in the running kernel: the tree VFS_Init builds, the driver
 * list and its information text, devices appearing under /Devices, the
 * root file system's refusal of empty names, and access checks for the
 * superuser, an owner, a group member and another user, both directly and
 * through open.
 */
#include "ktest.h"
#include <fs_devfs.h>
#include <threads.h>
#include <threads_int.h>
#include <vfs.h>
#include <vfs_int.h>

extern "C" {
tVFS_Node *Root_GetByINode(tVFS_Node *Root, Uint64 Inode);
extern tVFS_Node gDevFS_RootNode;
}

namespace {

// Runs the body as another user and group, then restores the superuser.
class AsUser {
  public:
	AsUser(tUID Uid, tGID Gid) : m_Proc(Proc_GetCurThread()->Process)
	{
		m_Uid = m_Proc->UID;
		m_Gid = m_Proc->GID;
		m_Proc->UID = Uid;
		m_Proc->GID = Gid;
	}
	~AsUser()
	{
		m_Proc->UID = m_Uid;
		m_Proc->GID = m_Gid;
	}
	AsUser(const AsUser &) = delete;
	AsUser &operator=(const AsUser &) = delete;

  private:
	tProcess *m_Proc;
	tUID m_Uid;
	tGID m_Gid;
};

// Names listed by a directory handle, joined with "," (up to Max bytes).
void ListDir(const char *Path, char *Out, size_t Max)
{
	Out[0] = '\0';
	const int fd = VFS_Open(Path, VFS_OPEN_READ);
	if (fd < 0)
		return;
	char name[256];
	size_t len = 0;
	for (int i = 0; i < 80 && VFS_ReadDir(fd, name); i++) {
		const size_t n = strlen(name);
		if (len + n + 2 > Max)
			break;
		if (len)
			Out[len++] = ',';
		memcpy(Out + len, name, n + 1);
		len += n;
	}
	VFS_Close(fd);
}

bool Contains(const char *List, const char *Name)
{
	const size_t n = strlen(Name);
	for (const char *p = List; *p;) {
		const char *end = strchr(p, ',');
		const size_t len = end ? (size_t)(end - p) : strlen(p);
		if (len == n && strncmp(p, Name, n) == 0)
			return true;
		if (!end)
			break;
		p = end + 1;
	}
	return false;
}

} // namespace

KTEST_SUITE(vfs_core)
{
	// ---- The tree VFS_Init built ------------------------------------------------------
	tVFS_Node *root = Root_GetByINode(nullptr, 0);
	KCHECK(root != nullptr);
	if (root) {
		KCHECK_EQ(root->Flags, VFS_NODE_DIRECTORY);
		tVFS_Node *devices = root->Type->FindDir(root, "Devices", 0);
		tVFS_Node *mount = root->Type->FindDir(root, "Mount", 0);
		KCHECK(devices && (devices->Flags & VFS_NODE_DIRECTORY));
		KCHECK(mount && (mount->Flags & VFS_NODE_DIRECTORY));
	}
	KCHECK_EQ(*Threads_GetMaxFD(nullptr), 32);

	KCHECK(gVFS_RootMount != nullptr);
	if (gVFS_RootMount) {
		KCHECK_EQ(gVFS_RootMount->Identifier, 1);
		KCHECK(gVFS_RootMount->Filesystem == &gRootFS_Info);
		KCHECK(gVFS_RootMount->RootNode == root);
		tVFS_Mount *dev = gVFS_RootMount->Next;
		KCHECK(dev && dev->Identifier == 2 && dev->Filesystem == &gDevFS_Info &&
		       strcmp(dev->MountPoint, "/Devices") == 0 && dev->RootNode == &gDevFS_RootNode);
	}

	// ---- Drivers ------------------------------------------------------------------------
	KCHECK(VFS_GetFSByName("rootfs") == &gRootFS_Info);
	KCHECK(VFS_GetFSByName("devfs") == &gDevFS_Info);
	KCHECK(VFS_GetFSByName("RootFS") == nullptr);
	KCHECK(VFS_GetFSByName("") == nullptr);
	KCHECK_EQ(VFS_AddDriver(nullptr), -1);
	{
		// No Detect: autodetection elsewhere never picks these.
		static tVFS_Driver first = {"ktestfs", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
		static tVFS_Driver second = {"ktestfs", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
		tVFS_Driver *const headBefore = gVFS_Drivers;
		KCHECK_EQ(VFS_AddDriver(&first), 0);
		KCHECK_EQ(VFS_AddDriver(&second), 0);
		KCHECK(VFS_GetFSByName("ktestfs") == &second);
		KCHECK_EQ(VFS_AddDriver(&first), -1); // the same record again would loop the list
		KCHECK(second.Next == &first && first.Next == headBefore);
		// The text lists every driver, newest first, ending with the built-ins.
		const char *text = gsVFS_DriverFile;
		KCHECK(text && strncmp(text, "ktestfs\nktestfs\n", 16) == 0);
		const size_t len = text ? strlen(text) : 0;
		KCHECK(len >= 13 && strcmp(text + len - 13, "rootfs\ndevfs\n") == 0);
		KCHECK(VFS_GetFSByName("rootfs") == &gRootFS_Info);
	}

	// ---- "/" lists exactly Devices and Mount first; /Devices lists devices ---------------
	char list[512];
	ListDir("/", list, sizeof list);
	KCHECK(strncmp(list, "Devices,Mount", 13) == 0);

	static tVFS_NodeType devType = {"KTest-Dev", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
					nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
	static tDevFS_Driver dev;
	dev.Name = "ktestdev";
	dev.RootNode.Type = &devType;
	dev.RootNode.NumACLs = 1;
	dev.RootNode.ACLs = &gVFS_ACL_EveryoneRW;
	const Uint64 devCount = gDevFS_RootNode.Size;
	KCHECK(DevFS_AddDevice(&dev) > 0);
	KCHECK_EQ(gDevFS_RootNode.Size, devCount + 1);
	ListDir("/Devices", list, sizeof list);
	KCHECK(strncmp(list, "ktestdev", 8) == 0 && (list[8] == ',' || list[8] == '\0'));
	int fd = VFS_Open("/Devices/ktestdev", VFS_OPEN_READ);
	KCHECK(fd >= 0);
	if (fd >= 0) {
		KCHECK(VFS_GetHandle(fd) && VFS_GetHandle(fd)->Node == &dev.RootNode);
		VFS_Close(fd);
	}
	DevFS_DelDevice(&dev);
	KCHECK_EQ(gDevFS_RootNode.Size, devCount);
	KCHECK(VFS_Open("/Devices/ktestdev", VFS_OPEN_READ) < 0);
	ListDir("/Devices", list, sizeof list);
	KCHECK(!Contains(list, "ktestdev"));

	// ---- rootfs refuses empty names: "/" cannot be made twice --------------------------
	ListDir("/", list, sizeof list);
	char before[512];
	memcpy(before, list, sizeof before);
	KCHECK(VFS_MkDir("/") != 0);
	KCHECK(VFS_MkNod("/", 0) != 0);
	KCHECK(VFS_MkDir("/Devices") != 0); // exists
	ListDir("/", list, sizeof list);
	KCHECK(strcmp(list, before) == 0);
	KCHECK(!Contains(list, ""));
	KCHECK_EQ(VFS_MkDir("/ktest-vfs"), 0);
	ListDir("/", list, sizeof list);
	KCHECK(Contains(list, "ktest-vfs"));

	// ---- Access checks ------------------------------------------------------------------------
	// A node owned by user 5, group 7, mode 0640.
	tVFS_ACL *acl = VFS_UnixToKovraACL(0640, 5, 7);
	KCHECK(acl != nullptr);
	if (acl) {
		tVFS_Node node{};
		node.NumACLs = 3;
		node.ACLs = acl;
		struct Case {
			tUID Uid;
			tGID Gid;
			Uint Perms;
			int Want;
		} cases[] = {
			{0, 0, VFS_PERM_READ | VFS_PERM_WRITE | VFS_PERM_EXECUTE, 1}, // superuser
			{5, 1, VFS_PERM_READ | VFS_PERM_WRITE, 1},                    // owner
			{5, 1, VFS_PERM_EXECUTE, 0},
			{9, 7, VFS_PERM_READ, 1}, // group member
			{9, 7, VFS_PERM_WRITE, 0},
			{9, 8, VFS_PERM_READ, 0}, // another user
			{7, 8, VFS_PERM_READ, 0}, // a user id equal to the group id is not the group
		};
		for (const Case &c : cases) {
			AsUser as(c.Uid, c.Gid);
			KCHECK_EQ(VFS_CheckACL(&node, c.Perms), c.Want);
		}
		free(acl);
	}

	// Through open: a root file system file grants everyone read only; its
	// directory grants everyone all but write.
	fd = VFS_Open("/ktest-vfs/f", VFS_OPEN_WRITE | VFS_OPEN_CREATE);
	KCHECK(fd >= 0);
	if (fd >= 0)
		VFS_Close(fd);
	{
		AsUser as(9, 8);
		fd = VFS_Open("/ktest-vfs/f", VFS_OPEN_READ);
		KCHECK(fd >= 0);
		if (fd >= 0)
			VFS_Close(fd);
		KCHECK(VFS_Open("/ktest-vfs/f", VFS_OPEN_WRITE) < 0);
		KCHECK_EQ(errno, EACCES);
		KCHECK(VFS_Open("/ktest-vfs/g", VFS_OPEN_WRITE | VFS_OPEN_CREATE) < 0);
		KCHECK(VFS_MkDir("/ktest-vfs/d") != 0);
	}
	{
		AsUser as(0, 0);
		fd = VFS_Open("/ktest-vfs/f", VFS_OPEN_READ | VFS_OPEN_WRITE);
		KCHECK(fd >= 0);
		if (fd >= 0) {
			tVFS_ACL q{};
			q.Ent.Group = 1;
			q.Ent.ID = VFS_ACL_EVERYONE_ID;
			KCHECK_EQ(VFS_GetACL(fd, &q), 1);
			KCHECK_EQ(q.Perm.Perms, VFS_PERM_READ);
			q.Ent.Group = 0;
			q.Ent.ID = 0;
			KCHECK_EQ(VFS_GetACL(fd, &q), 1);
			KCHECK_EQ(q.Perm.Perms, VFS_PERM_ALL);
			q.Ent.ID = 44;
			KCHECK_EQ(VFS_GetACL(fd, &q), 0);
			KCHECK_EQ(q.Perm.Perms, 0);
			VFS_Close(fd);
			KCHECK_EQ(VFS_GetACL(fd, &q), -1); // closed
		}
	}
}
