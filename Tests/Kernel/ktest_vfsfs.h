/*
 * A small counting file system for the path, mount and handle suites:
 * "kt-pathfs", two instances ("one", "two") of the same fixed tree, whose
 * nodes count their references (FindDir and inode lookups take one, Close
 * gives one back, a Close at zero is recorded as a fault). At rest every
 * node's count is 0, the root's 1 (the mount's).
 *
 * Links are relative unless said otherwise, so the tree works wherever it
 * is mounted; the absolute one assumes the first instance at /Mount/kt.
 */
#pragma once

#include "ktest.h"
#include <threads_int.h>
#include <vfs.h>
#include <vfs_int.h>

namespace ktfs {

enum Acl { kOpen, kNoSearch, kOwner5 };

struct File {
	const char *Name;
	int Parent; // -1 for the root
	Uint32 Flags;
	const char *Data; // contents or link target
	Acl Access;
};

constexpr Uint32 D = VFS_NODE_DIRECTORY, L = VFS_NODE_SYMLINK;

enum Index {
	kRoot, kDir, kFile, kSub, kDeep, kNoexec, kInner, kSecret, kRel, kAbs, kDirlink, kUp,
	kC1, kC2, kC3, kC4, kC5, kC0, kLoopA, kLoopB, kSublink, kDotdot, kMine, kCount
};

constexpr File kTree[kCount] = {
	{"", -1, D, "", kOpen},
	{"dir", kRoot, D, "", kOpen},
	{"file", kDir, 0, "hello", kOpen},
	{"sub", kDir, D, "", kOpen},
	{"deep", kSub, 0, "deep data", kOpen},
	{"noexec", kRoot, D, "", kNoSearch},
	{"inner", kNoexec, D, "", kOpen},
	{"secret", kNoexec, 0, "s", kOpen},
	{"rel", kRoot, L, "dir/file", kOpen},
	{"abs", kRoot, L, "/Mount/kt/dir/sub/deep", kOpen},
	{"dirlink", kRoot, L, "dir", kOpen},
	{"up", kSub, L, "../../dir/file", kOpen},
	{"c1", kRoot, L, "c2", kOpen},
	{"c2", kRoot, L, "c3", kOpen},
	{"c3", kRoot, L, "c4", kOpen},
	{"c4", kRoot, L, "c5", kOpen},
	{"c5", kRoot, L, "dir", kOpen},
	{"c0", kRoot, L, "c1", kOpen},
	{"loopa", kRoot, L, "loopb", kOpen},
	{"loopb", kRoot, L, "loopa", kOpen},
	{"sublink", kDir, L, "sub", kOpen},
	{"dotdot", kRoot, L, "dir/../dir/./sub", kOpen},
	{"mine", kRoot, 0, "user five's", kOwner5},
};

struct Instance {
	tVFS_Node Nodes[kCount];
	int BadCloses;
	int Unmounts;
	int NumOptions;
	char Options[4][8];
};

inline Instance gInst[2];
inline tVFS_ACL gOwner5[2] = {
	{{0, 5}, {0, VFS_PERM_READ | VFS_PERM_WRITE}},
	{{1, VFS_ACL_EVERYONE_ID}, {0, VFS_PERM_READ}},
};

inline Instance &Of(tVFS_Node *Node) { return *(Instance *)Node->ImplPtr; }

inline void Close(tVFS_Node *Node)
{
	if (Node->ReferenceCount <= 0)
		Of(Node).BadCloses++;
	else
		Node->ReferenceCount--;
}

inline tVFS_Node *FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	UNUSED(Flags);
	Instance &inst = Of(Node);
	for (int i = 1; i < kCount; i++) {
		if (kTree[i].Parent == (int)Node->ImplInt && strcmp(kTree[i].Name, Name) == 0) {
			inst.Nodes[i].ReferenceCount++;
			return &inst.Nodes[i];
		}
	}
	return nullptr;
}

inline size_t Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Flags);
	const char *data = kTree[Node->ImplInt].Data;
	const size_t size = strlen(data);
	if (Offset >= size)
		return 0;
	if (Length > size - Offset)
		Length = size - (size_t)Offset;
	memcpy(Buffer, data + Offset, Length);
	return Length;
}

inline tVFS_NodeType gDirType = {.TypeName = "KT-Dir", .Close = Close, .FindDir = FindDir};
inline tVFS_NodeType gFileType = {.TypeName = "KT-File", .Close = Close, .Read = Read};

inline tVFS_Node *InitDevice(const char *Device, const char **Options)
{
	int which;
	if (strcmp(Device, "one") == 0)
		which = 0;
	else if (strcmp(Device, "two") == 0)
		which = 1;
	else
		return nullptr;
	Instance &inst = gInst[which];
	memset(&inst, 0, sizeof(inst));
	for (int i = 0; i < kCount; i++) {
		tVFS_Node &n = inst.Nodes[i];
		n.Type = (kTree[i].Flags & D) ? &gDirType : &gFileType;
		n.Inode = (Uint64)i;
		n.ImplInt = (Uint)i;
		n.ImplPtr = &inst;
		n.Flags = kTree[i].Flags;
		n.Size = strlen(kTree[i].Data);
		switch (kTree[i].Access) {
		case kOpen:
			n.NumACLs = 1;
			n.ACLs = &gVFS_ACL_EveryoneRWX;
			break;
		case kNoSearch:
			n.NumACLs = 1;
			n.ACLs = &gVFS_ACL_EveryoneRO;
			break;
		case kOwner5:
			n.NumACLs = 2;
			n.ACLs = gOwner5;
			break;
		}
	}
	for (int i = 0; Options[i] && i < 4; i++, inst.NumOptions++)
		strncpy(inst.Options[i], Options[i], 7);
	inst.Nodes[kRoot].ReferenceCount = 1; // the mount's
	return &inst.Nodes[kRoot];
}

inline void Unmount(tVFS_Node *Root) { Of(Root).Unmounts++; }

inline tVFS_Node *GetNodeFromINode(tVFS_Node *Root, Uint64 Inode)
{
	if (Inode >= kCount)
		return nullptr;
	tVFS_Node *n = &Of(Root).Nodes[Inode];
	n->ReferenceCount++;
	return n;
}

inline tVFS_Driver gDriver = {"kt-pathfs", 0, nullptr, InitDevice, Unmount, GetNodeFromINode, nullptr};

// Registers the driver once (the driver list only grows).
inline void Register()
{
	static bool done;
	if (!done)
		VFS_AddDriver(&gDriver);
	done = true;
}

// Every node at its resting count and no Close at zero.
inline bool AtRest(int Which)
{
	const Instance &inst = gInst[Which];
	if (inst.BadCloses)
		return false;
	for (int i = 0; i < kCount; i++) {
		if (inst.Nodes[i].ReferenceCount != (i == kRoot ? 1 : 0))
			return false;
	}
	return true;
}

inline tVFS_Node *NodeOf(int Which, int Index) { return &gInst[Which].Nodes[Index]; }

// The mount whose mount point is exactly Path, or NULL.
inline tVFS_Mount *MountAt(const char *Path)
{
	for (tVFS_Mount *m = gVFS_Mounts; m; m = m->Next) {
		if (strcmp(m->MountPoint, Path) == 0)
			return m;
	}
	return nullptr;
}

inline int CountOf(const char *MountPoint)
{
	tVFS_Mount *m = MountAt(MountPoint);
	return m ? m->OpenHandleCount : -1;
}

// The node behind an open handle, or NULL.
inline tVFS_Node *Opened(int FD)
{
	tVFS_Handle *h = VFS_GetHandle(FD);
	return h ? h->Node : nullptr;
}

// A stand-in process for user checks (run only code that does not yield).
struct UserProcess {
	tProcess rec{};
	explicit UserProcess(tUID UID)
	{
		rec.UID = UID;
		rec.GID = UID;
		rec.MaxFD = 32;
	}
};

class [[nodiscard]] AsUser {
  public:
	explicit AsUser(UserProcess &Proc) : m_Thread(Proc_GetCurThread()), m_Saved(m_Thread->Process)
	{
		m_Thread->Process = &Proc.rec;
	}
	~AsUser() { m_Thread->Process = m_Saved; }
	AsUser(const AsUser &) = delete;
	AsUser &operator=(const AsUser &) = delete;

  private:
	tThread *m_Thread;
	tProcess *m_Saved;
};

} // namespace ktfs
