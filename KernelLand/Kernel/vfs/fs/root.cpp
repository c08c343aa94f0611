/*
 * rootfs: the small in-memory tree mounted at "/" at start-up.
 *
 * A fixed table of 64 entries; entry 0 is the root directory and an empty
 * name marks a free entry, so no entry may ever be given an empty name.
 * Entries are never freed. A directory's Data is its first child, a file's
 * or link's Data its heap contents. Nodes live for the whole run: the types
 * have no Reference or Close and nothing counts references.
 *
 * glRootFS guards the entry names, the child lists and every file's Data and
 * Size: a write may sleep in the heap while it grows a buffer, and a read
 * may sleep in a page fault while it copies out, so neither may see the
 * other's buffer change underneath it.
 */
#include <kovra.h>
#include <mutex.h>
#include <vfs.h>
#include <vfs_int.h>

namespace {

constexpr int kMaxFiles = 64;
constexpr size_t kNameSize = 32; // NUL included
constexpr Uint64 kMaxFileSize = 0xA00000; // 10 MiB
constexpr int kEndOfDir = -13;

struct tRamFS_File {
	tRamFS_File *Next; // next sibling; children are appended
	tRamFS_File *Parent;
	char Name[kNameSize]; // empty: free entry
	tVFS_Node Node;       // ImplPtr is the entry, Inode its index
	void *Data;           // file/link contents, or a directory's first child
};

tRamFS_File RootFS_Files[kMaxFiles];
tMutex glRootFS;

constexpr Uint32 kAll = VFS_PERM_ALL;
constexpr Uint32 kAllButWrite = VFS_PERM_ALL & ~VFS_PERM_WRITE;
constexpr Uint32 kAllButExec = VFS_PERM_ALL & ~VFS_PERM_EXECUTE;

constexpr tVFS_ACL MakeACL(Uint32 Group, Uint32 ID, Uint32 Perms)
{
	tVFS_ACL acl{};
	acl.Ent.Group = Group;
	acl.Ent.ID = ID;
	acl.Perm.Inv = 0;
	acl.Perm.Perms = Perms;
	return acl;
}

tVFS_ACL RootFS_DirACLs[3] = {
	MakeACL(0, 0, kAll),
	MakeACL(1, 0, kAll),
	MakeACL(1, VFS_ACL_EVERYONE_ID, kAllButWrite),
};
tVFS_ACL RootFS_FileACLs[3] = {
	MakeACL(0, 0, kAllButExec),
	MakeACL(1, 0, kAllButExec),
	MakeACL(1, VFS_ACL_EVERYONE_ID, VFS_PERM_READ),
};

tRamFS_File *EntryOf(tVFS_Node *Node) { return (tRamFS_File *)Node->ImplPtr; }

tRamFS_File *FirstChild(tRamFS_File *Dir) { return (tRamFS_File *)Dir->Data; }

tRamFS_File *FindChild(tRamFS_File *Dir, const char *Name) REQUIRES(glRootFS)
{
	for (tRamFS_File *child = FirstChild(Dir); child; child = child->Next) {
		if (strcmp(child->Name, Name) == 0)
			return child;
	}
	return nullptr;
}

} // namespace

extern "C" {
tVFS_Node *Root_InitDevice(const char *Device, const char **Options);
tVFS_Node *Root_GetByINode(tVFS_Node *Root, Uint64 Inode);
tVFS_Node *Root_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
int Root_ReadDir(tVFS_Node *Node, int Pos, char Dest[256]);
tVFS_Node *Root_MkNod(tVFS_Node *Node, const char *Name, Uint Flags);
size_t Root_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
size_t Root_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags);

tVFS_NodeType gRootFS_DirType = {
	.TypeName = "RootFS-Dir",
	.Flags = 0,
	.Reference = nullptr,
	.Close = nullptr,
	.IOCtl = nullptr,
	.Read = nullptr,
	.Write = nullptr,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = Root_FindDir,
	.ReadDir = Root_ReadDir,
	.MkNod = Root_MkNod,
	.Unlink = nullptr,
	.Link = nullptr,
};

tVFS_NodeType gRootFS_FileType = {
	.TypeName = "RootFS-File",
	.Flags = 0,
	.Reference = nullptr,
	.Close = nullptr,
	.IOCtl = nullptr,
	.Read = Root_Read,
	.Write = Root_Write,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = nullptr,
	.ReadDir = nullptr,
	.MkNod = nullptr,
	.Unlink = nullptr,
	.Link = nullptr,
};

tVFS_Driver gRootFS_Info = {
	.Name = "rootfs",
	.Flags = 0,
	.Detect = nullptr,
	.InitDevice = Root_InitDevice,
	.Unmount = nullptr,
	.GetNodeFromINode = Root_GetByINode,
	.Next = nullptr,
};
}

extern "C" tVFS_Node *Root_InitDevice(const char *Device, const char **Options)
{
	UNUSED(Options);
	if (!Device || strcmp(Device, "root") != 0)
		return nullptr;

	MutexGuard guard(&glRootFS);
	tRamFS_File *root = &RootFS_Files[0];
	// A second mount resets the node but keeps the children.
	Uint64 children = 0;
	for (tRamFS_File *child = FirstChild(root); child; child = child->Next)
		children++;

	strcpy(root->Name, "/");
	root->Parent = nullptr;
	root->Next = nullptr;
	root->Node = tVFS_Node{};
	root->Node.ImplPtr = root;
	root->Node.Inode = 0;
	root->Node.Flags = VFS_NODE_DIRECTORY;
	root->Node.Type = &gRootFS_DirType;
	root->Node.Size = children;
	root->Node.NumACLs = 3;
	root->Node.ACLs = RootFS_DirACLs;
	root->Node.ATime = root->Node.MTime = root->Node.CTime = now();
	return &root->Node;
}

extern "C" tVFS_Node *Root_GetByINode(tVFS_Node *Root, Uint64 Inode)
{
	UNUSED(Root);
	if (Inode >= kMaxFiles)
		return nullptr;
	tRamFS_File *ent = &RootFS_Files[Inode];
	{
		MutexGuard guard(&glRootFS);
		if (ent->Name[0] == '\0')
			return nullptr;
	}
	Log_Debug("RootFS", "Root_GetByINode: (%llx) = '%s' %p", Inode, ent->Name, &ent->Node);
	return &ent->Node;
}

extern "C" tVFS_Node *Root_FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	UNUSED(Flags);
	if (!Name)
		return nullptr;
	MutexGuard guard(&glRootFS);
	tRamFS_File *child = FindChild(EntryOf(Node), Name);
	return child ? &child->Node : nullptr;
}

extern "C" int Root_ReadDir(tVFS_Node *Node, int Pos, char Dest[256])
{
	if (Pos < 0)
		return kEndOfDir;
	MutexGuard guard(&glRootFS);
	tRamFS_File *child = FirstChild(EntryOf(Node));
	for (; child && Pos > 0; Pos--)
		child = child->Next;
	if (!child)
		return kEndOfDir;
	// Names are below 32 bytes, well inside Dest.
	strcpy(Dest, child->Name);
	return 0;
}

extern "C" tVFS_Node *Root_MkNod(tVFS_Node *Node, const char *Name, Uint Flags)
{
	// An empty name would mark the new entry free while it is linked.
	if (!Name || Name[0] == '\0' || strlen(Name) >= kNameSize) {
		errno = EINVAL;
		return nullptr;
	}

	MutexGuard guard(&glRootFS);
	tRamFS_File *parent = EntryOf(Node);
	if (FindChild(parent, Name)) {
		errno = EEXIST;
		return nullptr;
	}

	// Entry 0 is the root, never handed out.
	tRamFS_File *ent = nullptr;
	int index = 1;
	for (; index < kMaxFiles; index++) {
		if (RootFS_Files[index].Name[0] == '\0') {
			ent = &RootFS_Files[index];
			break;
		}
	}
	if (!ent)
		return nullptr;

	strcpy(ent->Name, Name);
	ent->Data = nullptr;
	ent->Parent = parent;
	ent->Next = nullptr;
	ent->Node = tVFS_Node{};
	ent->Node.ImplPtr = ent;
	ent->Node.Inode = (Uint64)index;
	ent->Node.Flags = Flags;
	ent->Node.Size = 0;
	ent->Node.NumACLs = 3;
	if (Flags & VFS_NODE_DIRECTORY) {
		ent->Node.Type = &gRootFS_DirType;
		ent->Node.ACLs = RootFS_DirACLs;
	} else {
		ent->Node.Type = &gRootFS_FileType;
		ent->Node.ACLs = (Flags & VFS_NODE_SYMLINK) ? RootFS_DirACLs : RootFS_FileACLs;
	}

	tRamFS_File **link = (tRamFS_File **)&parent->Data;
	while (*link)
		link = &(*link)->Next;
	*link = ent;
	parent->Node.Size++;
	return &ent->Node;
}

extern "C" size_t Root_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Flags);
	MutexGuard guard(&glRootFS);
	tRamFS_File *ent = EntryOf(Node);
	if (Offset >= Node->Size || !ent->Data)
		return 0;
	const Uint64 avail = Node->Size - Offset;
	const size_t count = avail < Length ? (size_t)avail : Length;
	memcpy(Buffer, (const char *)ent->Data + Offset, count);
	return count;
}

extern "C" size_t Root_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags)
{
	UNUSED(Flags);
	MutexGuard guard(&glRootFS);
	tRamFS_File *ent = EntryOf(Node);
	if (Offset > Node->Size)
		return VFS_IO_ERROR;

	// Offset is at most Size, itself at most the cap: no overflow in 64 bits.
	if (Offset + Length > kMaxFileSize)
		Length = (size_t)(kMaxFileSize - Offset);

	const Uint64 end = Offset + Length;
	if (end > Node->Size) {
		void *grown = realloc(ent->Data, (size_t)end);
		if (!grown) {
			Warning("Root_Write - Increasing buffer size failed (0x%x)", (Uint32)end);
			return VFS_IO_ERROR;
		}
		ent->Data = grown;
		Node->Size = end;
	}
	if (Length)
		memcpy((char *)ent->Data + Offset, Buffer, Length);
	return Length;
}
