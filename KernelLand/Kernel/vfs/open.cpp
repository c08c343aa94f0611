/*
 * Path resolution and open: from a path to a node, from a node to a handle.
 *
 * VFS_ParsePath picks the mount whose mount point is the longest prefix of
 * the path (under the mount list's read lock), takes one open-handle count
 * on it, drops the lock and walks the directories below its root. Every
 * directory walked must grant search (execute), the one holding the leaf
 * and the directories above a mount point included. A symbolic link met on
 * the way is spliced into the text, a relative target against the link's
 * own directory, and the walk starts again; at most 5 links per lookup.
 *
 * What a successful lookup hands back: one node reference and one count on
 * the node's mount (none for a memory file). Every failure gives both back.
 * The open calls pass them to the handle, which gives them back on close.
 *
 * Open-handle counts are plain integers changed outside the mount lock (one
 * processor, and no change of a count sleeps).
 */
#include <kovra.h>
#include <mm_virt.h>
#include <threads.h>
#include <vfs.h>
#include <vfs_int.h>

namespace {

constexpr int kLinkBudget = 6;       // so at most 5 links are spliced
constexpr size_t kMaxLinkText = 256; // link text plus the rest of the path

// A node reference and a mount count held together; given back on scope
// exit unless Release hands them to a new owner.
class [[nodiscard]] NodeRef {
  public:
	NodeRef(tVFS_Node *Node, tVFS_Mount *Mount) : m_Node(Node), m_Mount(Mount) {}
	~NodeRef() { Reset(); }
	NodeRef(const NodeRef &) = delete;
	NodeRef &operator=(const NodeRef &) = delete;

	tVFS_Node *Node() const { return m_Node; }
	tVFS_Mount *Mount() const { return m_Mount; }
	// Moves to another node of the same mount, giving back the old one.
	void SetNode(tVFS_Node *Node)
	{
		if (m_Node)
			VFS_int_CloseNode(m_Node);
		m_Node = Node;
	}
	void Reset()
	{
		SetNode(nullptr);
		_DereferenceMount(m_Mount);
		m_Mount = nullptr;
	}
	void Release()
	{
		m_Node = nullptr;
		m_Mount = nullptr;
	}

  private:
	tVFS_Node *m_Node;
	tVFS_Mount *m_Mount;
};

// Search right on the directories above a mount point, walked by a lookup
// of the directory that holds it (which checks further up the same way).
bool CanSearchTo(tVFS_Mount *Mount)
{
	if (!Mount->ParentMount || Threads_GetUID() == 0)
		return true;
	const char *mp = Mount->MountPoint;
	const char *last = strrchr(mp, '/');
	if (!last)
		return false;
	const size_t dirLen = last == mp ? 1 : (size_t)(last - mp);
	char *dir = (char *)malloc(dirLen + 1);
	if (!dir)
		return false;
	memcpy(dir, mp, dirLen);
	dir[dirLen] = '\0';
	tVFS_Mount *dirMount = nullptr;
	tVFS_Node *node = VFS_ParsePath(dir, nullptr, &dirMount);
	free(dir);
	if (!node)
		return false;
	NodeRef held(node, dirMount);
	return VFS_CheckACL(node, VFS_PERM_EXECUTE) != 0;
}

// The mount that holds Path (absolute); with one count taken. *Exact is set
// when Path is that mount's mount point.
tVFS_Mount *PickMount(const char *Path, bool *Exact)
{
	ReadLockGuard guard(&glVFS_MountList);
	tVFS_Mount *best = gVFS_RootMount;
	if (!best)
		return nullptr;
	const size_t pathLen = strlen(Path);
	for (tVFS_Mount *m = gVFS_Mounts; m; m = m->Next) {
		const size_t len = m->MountPointLen;
		if (len > pathLen || strncmp(Path, m->MountPoint, len) != 0)
			continue;
		if (Path[len] != '\0' && Path[len] != '/')
			continue;
		if (len == pathLen && strcmp(Path, m->MountPoint) == 0) {
			*Exact = true;
			_ReferenceMount(m);
			return m;
		}
		if (len >= best->MountPointLen)
			best = m;
	}
	*Exact = false;
	_ReferenceMount(best);
	return best;
}

// Builds the text a link splices in: the target (relative ones behind the
// link's directory Dir) followed by Rest, normalised. NULL on failure.
char *SpliceLink(const char *Dir, size_t DirLen, const char *Target, const char *Rest)
{
	const bool relative = Target[0] != '/';
	const size_t targetLen = strlen(Target), restLen = strlen(Rest);
	const size_t dirPart = relative ? DirLen + 1 : 0;
	char *text = (char *)malloc(1 + dirPart + targetLen + restLen + 1);
	if (!text)
		return nullptr;
	size_t pos = 0;
	if (relative) {
		if (DirLen == 0 || Dir[0] != '/')
			text[pos++] = '/';
		memcpy(text + pos, Dir, DirLen);
		pos += DirLen;
		text[pos++] = '/';
	}
	memcpy(text + pos, Target, targetLen);
	pos += targetLen;
	memcpy(text + pos, Rest, restLen);
	pos += restLen;
	text[pos] = '\0';
	if (!VFS_int_NormalisePath(text, 0)) {
		free(text);
		return nullptr;
	}
	return text;
}

// Reads a link's whole text (shorter than kMaxLinkText) into Dest. False on
// a read error or an empty link.
bool ReadLink(tVFS_Node *Link, char (&Dest)[kMaxLinkText])
{
	const size_t want = (size_t)Link->Size;
	const size_t got = Link->Type->Read(Link, 0, want, Dest, 0);
	if (got == VFS_IO_ERROR || got > want || got == 0)
		return false;
	Dest[got] = '\0';
	return Dest[0] != '\0';
}

tVFS_Node *ParseAbsolute(const char *Path, char **TruePath, tVFS_Mount **MountPoint)
{
	int budget = kLinkBudget;
	char *owned = nullptr; // the text after a link splice
	for (;;) {
		if (Path[0] != '/') {
			free(owned);
			errno = ENOENT;
			return nullptr;
		}
		if (!gVFS_RootMount) {
			Log_Error("VFS", "VFS_ParsePath - No filesystems mounted");
			free(owned);
			errno = ENOENT;
			return nullptr;
		}

		bool exact = true;
		tVFS_Mount *mnt = gVFS_RootMount;
		if (strcmp(Path, "/") == 0)
			_ReferenceMount(mnt);
		else
			mnt = PickMount(Path, &exact);
		if (!mnt) {
			free(owned);
			errno = ENOENT;
			return nullptr;
		}
		NodeRef cur(nullptr, mnt); // the mount count, then the walk's node
		if (!CanSearchTo(mnt)) {
			free(owned);
			errno = EPERM;
			return nullptr;
		}
		if (exact) {
			char *tp = nullptr;
			if (TruePath && !(tp = strdup(mnt->MountPoint))) {
				free(owned);
				errno = ENOMEM;
				return nullptr;
			}
			cur.Release();
			mnt->RootNode->ReferenceCount++;
			if (TruePath)
				*TruePath = tp;
			if (MountPoint)
				*MountPoint = mnt;
			free(owned);
			return mnt->RootNode;
		}

		// The true path never outgrows Path: it is the mount point plus
		// the components walked, without empty ones.
		char *tp = (char *)malloc(strlen(Path) + 1);
		if (!tp) {
			free(owned);
			errno = ENOMEM;
			return nullptr;
		}
		size_t tpLen = mnt->MountPointLen;
		memcpy(tp, mnt->MountPoint, tpLen);
		tp[tpLen] = '\0';
		auto fail = [&](int Error) -> tVFS_Node * {
			cur.Reset();
			free(tp);
			free(owned);
			errno = Error;
			return nullptr;
		};
		auto succeed = [&](tVFS_Node *Leaf) -> tVFS_Node * {
			cur.Release();
			if (TruePath)
				*TruePath = tp;
			else
				free(tp);
			if (MountPoint)
				*MountPoint = mnt;
			free(owned);
			return Leaf;
		};

		mnt->RootNode->ReferenceCount++;
		cur.SetNode(mnt->RootNode);
		size_t ofs = mnt->MountPointLen + 1;
		for (;;) {
			const char *comp = Path + ofs;
			const char *slash = strchr(comp, '/');
			tVFS_Node *dir = cur.Node();
			if (!slash) {
				// A trailing "/" names the directory itself.
				if (comp[0] == '\0')
					return succeed(dir);
				if (!dir->Type || !dir->Type->FindDir) {
					Log_Warning("VFS", "VFS_ParsePath - FindDir doesn't exist for leaf of '%s' (dir '%.*s')",
						    Path, (int)tpLen, tp);
					return fail(ENOENT);
				}
				if (!VFS_CheckACL(dir, VFS_PERM_EXECUTE))
					return fail(EPERM);
				tVFS_Node *leaf = dir->Type->FindDir(dir, comp, 0);
				if (!leaf)
					return fail(ENOENT);
				cur.SetNode(nullptr);
				tp[tpLen++] = '/';
				strcpy(tp + tpLen, comp);
				return succeed(leaf);
			}

			const size_t compLen = (size_t)(slash - comp);
			if (compLen == 0) {
				ofs++;
				continue;
			}
			if (compLen >= 256)
				return fail(ENOENT);
			char name[256];
			memcpy(name, comp, compLen);
			name[compLen] = '\0';

			if (!dir->Type) {
				Log_Error("VFS", "Node at '%s' has no type (mount %s:%s)", Path, mnt->Filesystem->Name,
					  mnt->MountPoint);
				return fail(EINTERNAL);
			}
			if (!VFS_CheckACL(dir, VFS_PERM_EXECUTE))
				return fail(EPERM);
			if (!dir->Type->FindDir)
				return fail(ENOENT);
			tVFS_Node *next = dir->Type->FindDir(dir, name, 0);
			if (!next)
				return fail(ENOENT);
			cur.SetNode(next);

			if (next->Flags & VFS_NODE_SYMLINK) {
				if (!next->Type || !next->Type->Read) {
					Log_Warning("VFS", "VFS_ParsePath - Read of symlink node %p'%s' is NULL", next, Path);
					return fail(EINTERNAL);
				}
				if (--budget <= 0) {
					Log_Notice("VFS", "VFS_ParsePath - Nested link limit exceeded on '%.*s'",
						   (int)(slash - Path), Path);
					return fail(ENOENT);
				}
				// Size may be "unknown" (all ones): never add to it.
				if (next->Size >= kMaxLinkText || next->Size + strlen(slash) >= kMaxLinkText) {
					Log_Warning("VFS", "VFS_ParsePath - Symlinked path too long");
					return fail(ENOENT);
				}
				char target[kMaxLinkText];
				if (!ReadLink(next, target))
					return fail(ENOENT);
				// tp is the directory holding the link.
				char *spliced = SpliceLink(tp, tpLen, target, slash);
				if (!spliced)
					return fail(ENOENT);
				cur.Reset();
				free(tp);
				free(owned);
				owned = spliced;
				Path = owned;
				break; // restart with the new text
			}
			if (!(next->Flags & VFS_NODE_DIRECTORY)) {
				Log_Warning("VFS",
					    "VFS_ParsePath - Path segment '%.*s' is not a directory (curNode{%p}->Flags = 0x%x)",
					    (int)(slash - Path), Path, next, next->Flags);
				return fail(ENOTDIR);
			}
			tp[tpLen++] = '/';
			memcpy(tp + tpLen, name, compLen + 1);
			tpLen += compLen;
			ofs += compLen + 1;
		}
	}
}

} // namespace

extern "C" void VFS_int_CloseNode(tVFS_Node *Node)
{
	if (Node && Node->Type && Node->Type->Close)
		Node->Type->Close(Node);
}

extern "C" void _ReferenceMount(tVFS_Mount *Mount)
{
	if (Mount)
		__atomic_fetch_add(&Mount->OpenHandleCount, 1, __ATOMIC_RELAXED);
}

extern "C" void _DereferenceMount(tVFS_Mount *Mount)
{
	if (!Mount)
		return;
	if (__atomic_load_n(&Mount->OpenHandleCount, __ATOMIC_RELAXED) <= 0)
		Panic("%s:%i - %s: Assertion '%s' failed", "vfs/open", __LINE__, "_DereferenceMount",
		      "Mount->OpenHandleCount > 0");
	__atomic_fetch_sub(&Mount->OpenHandleCount, 1, __ATOMIC_RELAXED);
}

extern "C" tVFS_Node *VFS_ParsePath(const char *Path, char **TruePath, tVFS_Mount **MountPoint)
{
	if (TruePath)
		*TruePath = nullptr;
	if (MountPoint)
		*MountPoint = nullptr;
	if (!Path) {
		errno = ENOENT;
		return nullptr;
	}
	// Memory files are for the superuser; anyone else gets an ordinary
	// lookup of the text, which is not absolute and finds nothing.
	if (Path[0] == '$' && Threads_GetUID() == 0) {
		char *tp = nullptr;
		if (TruePath && !(tp = strdup(Path))) {
			errno = ENOMEM;
			return nullptr;
		}
		tVFS_Node *node = VFS_MemFile_Create(Path);
		if (!node) {
			free(tp);
			errno = ENOENT;
			return nullptr;
		}
		if (TruePath)
			*TruePath = tp;
		return node;
	}
	return ParseAbsolute(Path, TruePath, MountPoint);
}

extern "C" char *VFS_GetTruePath(const char *Path)
{
	char *abs = VFS_GetAbsPath(Path);
	if (!abs)
		return nullptr;
	char *tp = nullptr;
	tVFS_Mount *mnt = nullptr;
	tVFS_Node *node = VFS_ParsePath(abs, &tp, &mnt);
	free(abs);
	if (!node)
		return nullptr;
	NodeRef held(node, mnt);
	return tp;
}

extern "C" int VFS_int_CreateHandle(tVFS_Node *Node, tVFS_Mount *Mount, int Mode)
{
	NodeRef held(Node, Mount);
	Uint rights = 0;
	if (Mode & VFS_OPEN_EXEC)
		rights |= VFS_PERM_EXECUTE;
	if (Mode & VFS_OPEN_READ)
		rights |= VFS_PERM_READ;
	if (Mode & VFS_OPEN_WRITE)
		rights |= VFS_PERM_WRITE;
	if (!VFS_CheckACL(Node, rights)) {
		Log_Log("VFS", "VFS_int_CreateHandle: Permissions Failed");
		errno = EACCES;
		return -1;
	}
	if (!Node->Type || !MM_GetPhysAddr(Node->Type)) {
		Log_Error("VFS", "Node %p from mount '%s' (%s) has a bad type (%p)", Node,
			  Mount ? Mount->MountPoint : "", Mount ? Mount->Filesystem->Name : "", Node->Type);
		tVFS_Mount *badMount = held.Mount();
		held.Release(); // no Close through a junk table
		_DereferenceMount(badMount);
		errno = EINTERNAL;
		return -1;
	}
	errno = 0;
	const int fd = VFS_AllocHandle(Mode & VFS_OPEN_USER, Node, Mode);
	if (fd == -1) {
		Log_Notice("VFS", "VFS_int_CreateHandle: Out of handles");
		if (errno != ENOMEM) // no frame for the table: say so
			errno = ENFILE;
		return -1;
	}
	held.Release();
	VFS_GetHandle(fd)->Mount = Mount;
	return fd;
}

extern "C" int VFS_OpenEx(const char *Path, Uint Flags, Uint Mode)
{
	UNUSED(Mode);
	char *abs = VFS_GetAbsPath(Path);
	if (!abs) {
		Log_Warning("VFS", "VFS_Open: Path expansion failed '%s'", Path);
		return -1;
	}

	char *truePath = nullptr;
	tVFS_Mount *mnt = nullptr;
	tVFS_Node *node = VFS_ParsePath(abs, &truePath, &mnt);
	if (!node) {
		if (!(Flags & VFS_OPEN_CREATE)) {
			free(abs);
			errno = ENOENT;
			return -1;
		}
		char *slash = strrchr(abs, '/');
		if (!slash || slash[1] == '\0') {
			free(abs);
			errno = ENOENT;
			return -1;
		}
		*slash = '\0';
		const char *name = slash + 1;
		tVFS_Mount *parentMount = nullptr;
		tVFS_Node *parent = VFS_ParsePath(abs[0] ? abs : "/", nullptr, &parentMount);
		if (!parent) {
			free(abs);
			errno = ENOENT;
			return -1;
		}
		NodeRef parentRef(parent, parentMount);
		if (!parentMount) {
			free(abs);
			errno = ENOENT;
			return -1;
		}
		if (!VFS_CheckACL(parent, VFS_PERM_WRITE | VFS_PERM_EXECUTE)) {
			free(abs);
			errno = EACCES;
			return -1;
		}
		if (!parent->Type || !parent->Type->MkNod) {
			Log_Warning("VFS", "VFS_Open - Directory has no MkNod method");
			free(abs);
			errno = EINVAL;
			return -1;
		}
		node = parent->Type->MkNod(parent, name, 0);
		free(abs);
		if (!node) {
			errno = ENOENT;
			return -1;
		}
		// The parent's count passes to the new node; a plain file is no
		// link, so no true path is needed.
		mnt = parentMount;
		parentRef.SetNode(nullptr);
		parentRef.Release();
		return VFS_int_CreateHandle(node, mnt, Flags);
	}
	free(abs);

	if ((node->Flags & VFS_NODE_SYMLINK) && !(Flags & VFS_OPEN_NOLINK)) {
		NodeRef link(node, mnt);
		if (node->Size >= kMaxLinkText) {
			Log_Warning("VFS", "VFS_Open - Symlink is too long (%i)", (int)node->Size);
			free(truePath);
			errno = ENOENT;
			return -1;
		}
		if (!node->Type || !node->Type->Read) {
			Log_Warning("VFS", "VFS_Open - No read method on symlink");
			free(truePath);
			errno = EINTERNAL;
			return -1;
		}
		char target[kMaxLinkText];
		const bool ok = ReadLink(node, target);
		// A relative target is taken from the link's own directory.
		const char *lastSlash = truePath ? strrchr(truePath, '/') : nullptr;
		char *resolved = ok ? SpliceLink(truePath, lastSlash ? (size_t)(lastSlash - truePath) : 0, target, "")
				    : nullptr;
		free(truePath);
		link.Reset();
		if (!resolved) {
			errno = ENOENT;
			return -1;
		}
		mnt = nullptr;
		node = VFS_ParsePath(resolved, nullptr, &mnt);
		free(resolved);
		if (!node) {
			errno = ENOENT;
			return -1;
		}
		return VFS_int_CreateHandle(node, mnt, Flags);
	}
	free(truePath);
	return VFS_int_CreateHandle(node, mnt, Flags);
}

extern "C" int VFS_Open(const char *Path, Uint Flags) { return VFS_OpenEx(Path, Flags, 0); }

extern "C" int VFS_OpenChild(int FD, const char *Name, Uint Mode)
{
	tVFS_Handle *h = VFS_int_GetHandle(FD, (Mode & VFS_OPEN_USER) != 0);
	if (!h) {
		Log_Warning("VFS", "VFS_OpenChild - Invalid file handle 0x%x", FD);
		errno = EINVAL;
		return -1;
	}
	tVFS_Node *dir = h->Node;
	if (!(dir->Flags & VFS_NODE_DIRECTORY)) {
		Log_Warning("VFS", "VFS_OpenChild - Passed handle is not a directory");
		errno = ENOTDIR;
		return -1;
	}
	if (!dir->Type || !dir->Type->FindDir) {
		Log_Error("VFS", "VFS_OpenChild - Node does not have a type/is missing FindDir");
		errno = ENOTDIR;
		return -1;
	}
	if (!VFS_CheckACL(dir, VFS_PERM_EXECUTE)) {
		errno = EPERM;
		return -1;
	}
	// One component only.
	if (!Name || !Name[0] || strchr(Name, '/')) {
		errno = ENOENT;
		return -1;
	}
	// Hold the directory: FindDir may sleep, and the handle may be closed
	// meanwhile by another thread of the process. A type without Close
	// never frees a node on a close, so it needs no reference.
	const bool counted = dir->Type->Close != nullptr;
	if (counted && !VFS_int_ReferenceNode(dir)) {
		errno = EINTERNAL;
		return -1;
	}
	tVFS_Mount *mnt = h->Mount;
	_ReferenceMount(mnt);
	NodeRef dirRef(counted ? dir : nullptr, mnt);
	tVFS_Node *child = dir->Type->FindDir(dir, Name, 0);
	if (!child) {
		errno = ENOENT;
		return -1;
	}
	_ReferenceMount(mnt);
	return VFS_int_CreateHandle(child, mnt, Mode);
}

extern "C" int VFS_OpenInode(Uint32 MountID, Uint64 Inode, int Mode)
{
	tVFS_Mount *mnt = VFS_GetMountByIdent(MountID);
	if (!mnt) {
		errno = ENOENT;
		return -1;
	}
	if (!mnt->Filesystem->GetNodeFromINode) {
		Log_Notice("VFS", "Filesystem '%s' does not support inode accesses", mnt->Filesystem->Name);
		_DereferenceMount(mnt);
		errno = ENOENT;
		return -1;
	}
	tVFS_Node *node = mnt->Filesystem->GetNodeFromINode(mnt->RootNode, Inode);
	if (!node) {
		_DereferenceMount(mnt);
		errno = ENOENT;
		return -1;
	}
	return VFS_int_CreateHandle(node, mnt, Mode);
}

extern "C" int VFS_Reopen(int FD, const char *Path, int Flags)
{
	const bool fromUser = (Flags & VFS_OPEN_USER) != 0;
	if (!VFS_int_GetHandle(FD, fromUser)) {
		errno = EBADF;
		return -1;
	}
	const int tmp = VFS_OpenEx(Path, (Uint)Flags, 0);
	if (tmp == -1)
		return -1;
	// The open may have slept: look the handle up again.
	tVFS_Handle *h = VFS_int_GetHandle(FD, fromUser);
	tVFS_Handle *t = VFS_GetHandle(tmp);
	if (!h) {
		VFS_Close(tmp);
		errno = EBADF;
		return -1;
	}
	tVFS_Node *oldNode = h->Node;
	tVFS_Mount *oldMount = h->Mount;
	// The temporary handle's references move to FD.
	*h = *t;
	t->Node = nullptr;
	t->Mount = nullptr;
	VFS_int_CloseNode(oldNode);
	_DereferenceMount(oldMount);
	return FD;
}

extern "C" void VFS_Close(int FD)
{
	tVFS_Handle *h = VFS_GetHandle(FD);
	if (!h) {
		Log_Warning("VFS", "Invalid file handle passed to VFS_Close, 0x%x", FD);
		errno = EINVAL;
		return;
	}
	// Free the entry first: Close may sleep.
	tVFS_Node *node = h->Node;
	tVFS_Mount *mnt = h->Mount;
	h->Node = nullptr;
	h->Mount = nullptr;
	VFS_int_CloseNode(node);
	_DereferenceMount(mnt);
}
