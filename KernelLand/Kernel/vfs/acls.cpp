/*
 * Access-control lists: the shared static entries, the conversion from
 * owner/group/other mode bits, the check a handle or a path walk asks for
 * and the query of one entry.
 *
 * The superuser passes every check. Otherwise the first entry that applies
 * to the caller (everyone, its group, or its user id) and grants every
 * asked right allows the access; inverted entries are skipped. No lock: the
 * entries belong to the node's driver and are not changed while in use.
 */
#include <kovra.h>
#include <threads.h>
#include <vfs.h>
#include <vfs_int.h>

namespace {

constexpr Uint32 kPermAllButExec = VFS_PERM_ALL & ~VFS_PERM_EXECUTE;

constexpr tVFS_ACL Everyone(Uint32 Perms)
{
	tVFS_ACL acl{};
	acl.Ent.Group = 1;
	acl.Ent.ID = VFS_ACL_EVERYONE_ID;
	acl.Perm.Inv = 0;
	acl.Perm.Perms = Perms;
	return acl;
}

// One rwx triple of a Unix mode into rights.
constexpr Uint32 RightsFromBits(Uint Mode, Uint Read, Uint Write, Uint Exec)
{
	return (Mode & Read ? VFS_PERM_READ : 0) | (Mode & Write ? VFS_PERM_WRITE : 0) |
	       (Mode & Exec ? VFS_PERM_EXECUTE : 0);
}

bool Applies(const tVFS_ACL &Ent, tUID Uid, tGID Gid)
{
	if (Ent.Ent.ID == VFS_ACL_EVERYONE_ID)
		return true;
	// Full-width compare: an id above 31 bits never matches a truncated one.
	if (Ent.Ent.Group)
		return (Uint32)Ent.Ent.ID == Gid;
	return (Uint32)Ent.Ent.ID == Uid;
}

} // namespace

extern "C" {
tVFS_ACL gVFS_ACL_EveryoneRO = Everyone(VFS_PERM_READ);
tVFS_ACL gVFS_ACL_EveryoneRX = Everyone(VFS_PERM_READ | VFS_PERM_EXECUTE);
tVFS_ACL gVFS_ACL_EveryoneRW = Everyone(kPermAllButExec);
tVFS_ACL gVFS_ACL_EveryoneRWX = Everyone(VFS_PERM_ALL);
}

extern "C" tVFS_ACL *VFS_UnixToKovraACL(Uint Mode, tUID Owner, tGID Group)
{
	tVFS_ACL *acls = (tVFS_ACL *)malloc(3 * sizeof(tVFS_ACL));
	if (!acls)
		return nullptr;

	acls[0] = tVFS_ACL{};
	acls[0].Ent.Group = 0;
	acls[0].Ent.ID = Owner;
	acls[0].Perm.Perms = RightsFromBits(Mode, 0400, 0200, 0100);

	acls[1] = tVFS_ACL{};
	acls[1].Ent.Group = 1;
	acls[1].Ent.ID = Group;
	acls[1].Perm.Perms = RightsFromBits(Mode, 0040, 0020, 0010);

	acls[2] = Everyone(RightsFromBits(Mode, 0004, 0002, 0001));
	return acls;
}

extern "C" int VFS_CheckACL(tVFS_Node *Node, Uint Permissions)
{
	const tUID uid = Threads_GetUID();
	if (uid == 0)
		return 1;

	if (!Node || Node->NumACLs <= 0 || !Node->ACLs) {
		Log("VFS_CheckACL - %p inaccesable, NumACLs = 0, uid=%i", Node, uid);
		return 0;
	}

	const tGID gid = Threads_GetGID();
	for (int i = 0; i < Node->NumACLs; i++) {
		const tVFS_ACL &ent = Node->ACLs[i];
		if (ent.Perm.Inv)
			continue;
		if (!Applies(ent, uid, gid))
			continue;
		if ((ent.Perm.Perms & Permissions) == Permissions)
			return 1;
	}

	Log("VFS_CheckACL - %p inaccesable, %x denied", Node, Permissions);
	return 0;
}

extern "C" int VFS_GetACL(int FD, tVFS_ACL *Dest)
{
	tVFS_Handle *h = VFS_GetHandle(FD);
	if (!h || !Dest)
		return -1;

	if (Dest->Ent.Group == 0 && Dest->Ent.ID == 0) {
		Dest->Perm.Inv = 0;
		Dest->Perm.Perms = VFS_PERM_ALL;
		return 1;
	}

	tVFS_Node *node = h->Node;
	for (int i = 0; node->ACLs && i < node->NumACLs; i++) {
		const tVFS_ACL &ent = node->ACLs[i];
		if (ent.Ent.Group == Dest->Ent.Group && ent.Ent.ID == Dest->Ent.ID) {
			Dest->Perm = ent.Perm;
			return 1;
		}
	}

	Dest->Perm.Inv = 0;
	Dest->Perm.Perms = 0;
	return 0;
}
