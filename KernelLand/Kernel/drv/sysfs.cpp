/*
 * /Devices/system: a read-only tree of small information files whose
 * contents other parts of the kernel publish. The tree holds no copies: a
 * file points at its publisher's data, which the publisher keeps alive until
 * it publishes a replacement.
 *
 * The static part (the root, "Version" and "Kernel") is built at compile
 * time, so the VFS can register its files before this device is installed.
 * Registered files are also on gSysFS_FileList, newest (highest identifier)
 * first, which is how updates and removals find them.
 *
 * Locking: glSysFS_Tree serialises the writers (register, update, remove),
 * whose allocations may sleep between finding and linking an entry, and
 * file reads while they copy (the copy may fault on the caller's page and
 * sleep; a publisher frees its old text right after an update). Lookups and
 * listings walk the lists without it: an entry is linked and unlinked by
 * single stores, and a removed entry is freed only once no node reference
 * is left (lookups take one, the last close frees it).
 */
#include <kovra.h>
#include <modules.h>
#include <coredevs.h>
#include <fs_devfs.h>
#include <fs_sysfs.h>
#include <mutex.h>
#include <sysfs_int.h>
#include <vfs.h>
#include <vfs_static.h>

extern "C" const char gsBuildInfo[];

namespace {

constexpr int kBadPosition = -5;
constexpr int kEndOfDir = -13;
constexpr int kKernelFileID = 1;

void SysFS_Comm_Reference(tVFS_Node *Node);

} // namespace

extern "C" {

tVFS_NodeType gSysFS_DirNodeType = {
	.TypeName = "SysFS Dir",
	.Flags = 0,
	.Reference = SysFS_Comm_Reference,
	.Close = SysFS_Comm_CloseFile,
	.IOCtl = nullptr,
	.Read = nullptr,
	.Write = nullptr,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = SysFS_Comm_FindDir,
	.ReadDir = SysFS_Comm_ReadDir,
	.MkNod = nullptr,
	.Unlink = nullptr,
	.Link = nullptr,
};

tVFS_NodeType gSysFS_FileNodeType = {
	.TypeName = "SysFS File",
	.Flags = 0,
	.Reference = SysFS_Comm_Reference,
	.Close = SysFS_Comm_CloseFile,
	.IOCtl = nullptr,
	.Read = SysFS_Comm_ReadFile,
	.Write = nullptr,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = nullptr,
	.ReadDir = nullptr,
	.MkNod = nullptr,
	.Unlink = nullptr,
	.Link = nullptr,
};

} // extern "C"

namespace {

// A directory's ImplPtr is its first entry and its Size the entry count.
#define SYSFS_DIR_NODE(_first, _count)                                                                       \
	VFS_STATIC_NODE_EX(&gSysFS_DirNodeType, 0, _first, _count, VFS_NODE_DIRECTORY, 1,                    \
			   &gVFS_ACL_EveryoneRX, 0)
#define SYSFS_FILE_NODE(_id)                                                                                 \
	VFS_STATIC_NODE_EX(&gSysFS_FileNodeType, _id, nullptr, 0, 0, 1, &gVFS_ACL_EveryoneRO, 0)

tMutex glSysFS_Tree;

} // namespace

extern "C" {

extern tSysFS_Ent gSysFS_Version;

// The banner is attached by SysFS_Install; until then the file has no data.
constinit tSysFS_Ent gSysFS_Kernel = {
	.Next = nullptr,
	.ListNext = nullptr,
	.Parent = &gSysFS_Version,
	.Node = SYSFS_FILE_NODE(kKernelFileID),
	.Name = "Kernel",
	.bRemoved = false,
};

constinit tSysFS_Ent gSysFS_Version = {
	.Next = nullptr,
	.ListNext = nullptr,
	.Parent = nullptr,
	.Node = SYSFS_DIR_NODE(&gSysFS_Kernel, 1),
	.Name = "Version",
	.bRemoved = false,
};

constinit tDevFS_Driver gSysFS_DriverInfo = {
	.Next = nullptr,
	.Name = "system",
	.RootNode = SYSFS_DIR_NODE(&gSysFS_Version, 1),
};

tSysFS_Ent *gSysFS_FileList;
int giSysFS_NextFileID = 2;

} // extern "C"

namespace {

bool IsRoot(const tVFS_Node *Node) { return Node == &gSysFS_DriverInfo.RootNode; }

// The entry a node is embedded in; NULL for the root, which has none.
tSysFS_Ent *EntryOf(tVFS_Node *Node)
{
	if (!Node || IsRoot(Node))
		return nullptr;
	return (tSysFS_Ent *)((char *)Node - __builtin_offsetof(tSysFS_Ent, Node));
}

tVFS_Node *DirNode(tSysFS_Ent *Dir) { return Dir ? &Dir->Node : &gSysFS_DriverInfo.RootNode; }

bool IsStatic(const tSysFS_Ent *Ent) { return Ent == &gSysFS_Version || Ent == &gSysFS_Kernel; }

tSysFS_Ent *FindChild(tSysFS_Ent *Dir, const char *Name, size_t Len)
{
	for (tSysFS_Ent *e = (tSysFS_Ent *)DirNode(Dir)->ImplPtr; e; e = e->Next) {
		if (strncmp(e->Name, Name, Len) == 0 && e->Name[Len] == '\0')
			return e;
	}
	return nullptr;
}

// An entry of its own heap block, its name stored after the record.
tSysFS_Ent *NewEntry(tSysFS_Ent *Parent, const char *Name, size_t Len, bool bDir)
{
	const size_t size = sizeof(tSysFS_Ent) + Len + 1;
	tSysFS_Ent *ent = (tSysFS_Ent *)calloc(1, size);
	if (!ent) {
		Log_Error("SysFS", "calloc(%i) failure", (int)size);
		return nullptr;
	}
	char *name = (char *)(ent + 1);
	memcpy(name, Name, Len);
	name[Len] = '\0';
	ent->Name = name;
	ent->Parent = Parent;
	tVFS_Node &node = ent->Node;
	node.Type = bDir ? &gSysFS_DirNodeType : &gSysFS_FileNodeType;
	node.Flags = bDir ? VFS_NODE_DIRECTORY : 0;
	node.NumACLs = 1;
	node.ACLs = bDir ? &gVFS_ACL_EveryoneRX : &gVFS_ACL_EveryoneRO;
	node.ImplInt = (Uint)(tVAddr)ent;
	node.ATime = node.MTime = node.CTime = now();
	return ent;
}

// Frees an unlinked entry now, or leaves that to the last close.
void Release(tSysFS_Ent *Ent)
{
	if (IsStatic(Ent))
		return;
	Ent->bRemoved = true;
	if (Ent->Node.ReferenceCount <= 0)
		free(Ent);
}

// Takes Ent out of its directory's child list; false when it is not there.
bool UnlinkFromDir(tSysFS_Ent *Ent) REQUIRES(glSysFS_Tree)
{
	tVFS_Node *dir = DirNode(Ent->Parent);
	for (tSysFS_Ent **link = (tSysFS_Ent **)&dir->ImplPtr; *link; link = &(*link)->Next) {
		if (*link == Ent) {
			*link = Ent->Next;
			dir->Size--;
			return true;
		}
	}
	Log_Warning("SysFS", "Bookkeeping Error: File in list, but not in directory");
	return false;
}

void SysFS_Comm_Reference(tVFS_Node *Node)
{
	if (EntryOf(Node))
		Node->ReferenceCount++;
}

} // namespace

// Built-in module "SysFS" v0.1, no dependencies.
MODULE_DEFINE(0, 0x0001, SysFS, SysFS_Install, NULL);

extern "C" int SysFS_Install(char **Arguments)
{
	UNUSED(Arguments);
	gSysFS_Kernel.Node.ImplInt = (Uint)(tVAddr)&gSysFS_Kernel;
	gSysFS_Version.Node.ImplInt = (Uint)(tVAddr)&gSysFS_Version;
	gSysFS_Kernel.Node.ImplPtr = (void *)gsBuildInfo;
	gSysFS_Kernel.Node.Size = strlen(gsBuildInfo);
	DevFS_AddDevice(&gSysFS_DriverInfo);
	return 0;
}

extern "C" int SysFS_RegisterFile(const char *Path, const char *Data, int Length)
{
	if (!Path || Length < 0 || (!Data && Length != 0))
		return -1;

	MutexGuard guard(&glSysFS_Tree);

	// Every component followed by "/" is a directory, made when missing.
	tSysFS_Ent *dir = nullptr;
	const char *part = Path;
	for (const char *slash; (slash = strchr(part, '/')) != nullptr; part = slash + 1) {
		const size_t len = (size_t)(slash - part);
		if (len == 0)
			return -1;
		tSysFS_Ent *child = FindChild(dir, part, len);
		if (child && !(child->Node.Flags & VFS_NODE_DIRECTORY)) {
			Log_Warning("SysFS", "'%s' is taken (in '%s')", part, Path);
			return 0;
		}
		if (!child) {
			child = NewEntry(dir, part, len, true);
			if (!child)
				return -1;
			// Appended, so directories list in creation order.
			tSysFS_Ent **link = (tSysFS_Ent **)&DirNode(dir)->ImplPtr;
			while (*link)
				link = &(*link)->Next;
			*link = child;
			DirNode(dir)->Size++;
			Log_Log("SysFS", "Added directory '%.*s'", (int)len, part);
			Log_Log("SysFS", "Added directory '%.*s'", (int)len, child->Name);
		}
		dir = child;
	}

	const size_t len = strlen(part);
	if (len == 0)
		return -1;
	if (FindChild(dir, part, len)) {
		Log_Warning("SysFS", "'%s' is taken (in '%s')", part, Path);
		return 0;
	}

	tSysFS_Ent *ent = NewEntry(dir, part, len, false);
	if (!ent)
		return -1;
	const int id = giSysFS_NextFileID++;
	ent->Node.Inode = (Uint64)id;
	ent->Node.ImplPtr = (void *)Data;
	ent->Node.Size = (Uint64)Length;

	tVFS_Node *dirNode = DirNode(dir);
	ent->Next = (tSysFS_Ent *)dirNode->ImplPtr;
	dirNode->ImplPtr = ent;
	dirNode->Size++;
	ent->ListNext = gSysFS_FileList;
	gSysFS_FileList = ent;

	Log_Log("SysFS", "Added '%s' (%p)", Path, Data);
	return id;
}

extern "C" int SysFS_UpdateFile(int ID, const char *Data, int Length)
{
	if (Length < 0 || (!Data && Length != 0))
		return 0;

	MutexGuard guard(&glSysFS_Tree);
	for (tSysFS_Ent *ent = gSysFS_FileList; ent; ent = ent->ListNext) {
		// The list is in descending identifier order.
		if (ent->Node.Inode < (Uint64)(Sint64)ID)
			break;
		if (ent->Node.Inode == (Uint64)(Sint64)ID) {
			ent->Node.ImplPtr = (void *)Data;
			ent->Node.Size = (Uint64)Length;
			return 1;
		}
	}
	return 0;
}

extern "C" int SysFS_RemoveFile(int ID)
{
	MutexGuard guard(&glSysFS_Tree);

	tSysFS_Ent **link = &gSysFS_FileList;
	for (; *link; link = &(*link)->ListNext) {
		if ((*link)->Node.Inode <= (Uint64)(Sint64)ID)
			break;
	}
	tSysFS_Ent *ent = *link;
	if (!ent || ent->Node.Inode != (Uint64)(Sint64)ID || ID < 2) {
		Log_Notice("SysFS", "ID %i not present", ID);
		return 0;
	}

	*link = ent->ListNext;
	ent->ListNext = nullptr;
	ent->Node.Size = 0;
	ent->Node.ImplPtr = nullptr;

	if (!UnlinkFromDir(ent))
		return 0;
	tSysFS_Ent *dir = ent->Parent;
	Release(ent);

	// Directories left empty go too, upwards.
	while (dir && dir->Node.Size == 0 && !IsStatic(dir)) {
		tSysFS_Ent *parent = dir->Parent;
		if (!UnlinkFromDir(dir))
			return 0;
		Release(dir);
		dir = parent;
	}
	return 1;
}

extern "C" size_t SysFS_Comm_ReadFile(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Flags);
	MutexGuard guard(&glSysFS_Tree);
	const char *data = (const char *)Node->ImplPtr;
	const Uint64 size = Node->Size;
	if (!data || Offset > size)
		return VFS_IO_ERROR;
	const Uint64 avail = size - Offset;
	const size_t count = (Uint64)Length < avail ? Length : (size_t)avail;
	memcpy(Buffer, data + Offset, count);
	return count;
}

extern "C" tVFS_Node *SysFS_Comm_FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	UNUSED(Flags);
	if (!Name)
		return nullptr;
	for (tSysFS_Ent *e = (tSysFS_Ent *)Node->ImplPtr; e; e = e->Next) {
		if (strcmp(e->Name, Name) == 0) {
			// The caller's reference: it keeps a removed entry alive.
			e->Node.ReferenceCount++;
			return &e->Node;
		}
	}
	return nullptr;
}

extern "C" int SysFS_Comm_ReadDir(tVFS_Node *Node, int Pos, char Dest[256])
{
	if (Pos < 0 || (Uint64)Pos >= Node->Size)
		return kBadPosition;
	tSysFS_Ent *e = (tSysFS_Ent *)Node->ImplPtr;
	for (; e && Pos > 0; Pos--)
		e = e->Next;
	if (!e)
		return kEndOfDir;
	strncpy(Dest, e->Name, 255);
	Dest[255] = '\0';
	return 0;
}

extern "C" void SysFS_Comm_CloseFile(tVFS_Node *Node)
{
	tSysFS_Ent *ent = EntryOf(Node);
	if (!ent || Node->ReferenceCount <= 0)
		return;
	Node->ReferenceCount--;
	if (ent->bRemoved && Node->ReferenceCount == 0 && !IsStatic(ent))
		free(ent);
}
