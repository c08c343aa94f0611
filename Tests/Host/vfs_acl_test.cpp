// Access-control lists: the mode conversion against the host's own chmod and
// stat, the check over a table of callers and entries, and the entry query.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "host_rename.h"
#include "host_shim.h"
#include "vfs_core_shim.h"
#include <kovra.h>
#include <vfs.h>

namespace {

// Runs the kernel's access-control code on the host and checks it three ways. Mode conversion is
// compared with what the host's own chmod and stat report, so the expected rights are not worked
// out by a second copy of the same logic. The permission check and the entry query run over tables
// whose rows set up a node, a caller or a query afresh. Caller ids and the handle table are global
// state in the fakes, so a test that changes them puts them back before it returns.
constexpr Uint32 R = VFS_PERM_READ, W = VFS_PERM_WRITE, X = VFS_PERM_EXECUTE;

tVFS_ACL Ent(bool Group, Uint32 ID, Uint32 Perms, bool Inv = false)
{
	tVFS_ACL a{};
	a.Ent.Group = Group;
	a.Ent.ID = ID;
	a.Perm.Inv = Inv;
	a.Perm.Perms = Perms;
	return a;
}

// What coreutils says each of the 512 modes looks like, "rwxr-x---" style
// (the file-type character dropped), indexed by mode.
std::vector<std::string> HostModeStrings()
{
	// mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
	// literal.
	char dir[] = "/tmp/kovra-acl-XXXXXX";
	if (!mkdtemp(dir))
		return {};
	const std::string file = std::string(dir) + "/f";
	// Modes are visited in ascending order, so output line n belongs to mode n. The loop counter
	// is decimal and printf %o turns it into the octal chmod expects: 488 becomes 750. The file is
	// removed at the end because rmdir below needs an empty directory.
	const std::string cmd = "cd '" + std::string(dir) + "' && : > f && for m in $(seq 0 511); do "
				"chmod $(printf %o $m) f && stat -c %A f; done; rm -f f";
	std::vector<std::string> out;
	if (FILE *p = popen(cmd.c_str(), "r")) {
		char line[64];
		while (fgets(line, sizeof line, p)) {
			std::string s(line);
			while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
				s.pop_back();
			// "-rwxr-x---" has ten characters and loses the first. A line of another length is
			// kept as it is, so the caller's check for nine characters can catch it.
			out.push_back(s.size() == 10 ? s.substr(1) : s);
		}
		pclose(p);
	}
	rmdir(dir);
	return out;
}

Uint32 RightsFrom(const std::string &Triple)
{
	// Comparing with 'x' alone is enough: modes up to 0777 carry no setuid, setgid or sticky bit,
	// so stat never prints 's' or 't' here.
	return (Triple[0] == 'r' ? R : 0) | (Triple[1] == 'w' ? W : 0) | (Triple[2] == 'x' ? X : 0);
}

TEST(VfsAcl, UnixModeMatchesHostChmod)
{
	const std::vector<std::string> host = HostModeStrings();
	// A failed mkdtemp or popen gives an empty vector; stopping here keeps the loop from indexing
	// past its end.
	ASSERT_EQ(host.size(), 512u) << "chmod/stat did not run";
	for (Uint mode = 0; mode < 512; mode++) {
		SCOPED_TRACE(mode);
		ASSERT_EQ(host[mode].size(), 9u);
		tVFS_ACL *acl = VFS_UnixToKovraACL(mode, 1000, 100);
		ASSERT_NE(acl, nullptr);
		EXPECT_EQ(acl[0].Ent.Group, 0u);
		EXPECT_EQ(acl[0].Ent.ID, 1000u);
		EXPECT_EQ(acl[1].Ent.Group, 1u);
		EXPECT_EQ(acl[1].Ent.ID, 100u);
		EXPECT_EQ(acl[2].Ent.Group, 1u);
		EXPECT_EQ(acl[2].Ent.ID, (Uint32)VFS_ACL_EVERYONE_ID);
		for (int i = 0; i < 3; i++) {
			EXPECT_EQ(acl[i].Perm.Inv, 0u);
			// Entry i takes characters 3i to 3i+2. For 0750, "rwxr-x---", entry 1 gets "r-x",
			// which is R | X.
			EXPECT_EQ(acl[i].Perm.Perms, RightsFrom(host[mode].substr(3 * i, 3))) << "entry " << i;
		}
		free(acl);
	}
}

TEST(VfsAcl, UnixModeEdges)
{
	// 0754, owner 1, group 2.
	tVFS_ACL *acl = VFS_UnixToKovraACL(0754, 1, 2);
	ASSERT_NE(acl, nullptr);
	EXPECT_EQ(acl[0].Perm.Perms, R | W | X);
	EXPECT_EQ(acl[1].Perm.Perms, R | X);
	EXPECT_EQ(acl[2].Perm.Perms, R);
	free(acl);

	// Bits above the permission triples grant nothing extra.
	acl = VFS_UnixToKovraACL(07000, 1, 2);
	ASSERT_NE(acl, nullptr);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(acl[i].Perm.Perms, 0u);
	free(acl);

	HostShim_FailAllocations(1);
	// The conversion allocates its result, so a failed allocation has to come back as null.
	EXPECT_EQ(VFS_UnixToKovraACL(0777, 1, 2), nullptr);
}

TEST(VfsAcl, SharedEntries)
{
	struct Case {
		const tVFS_ACL *Acl;
		Uint32 Perms;
	} cases[] = {
		{&gVFS_ACL_EveryoneRO, 0x1},
		{&gVFS_ACL_EveryoneRX, 0x9},
		{&gVFS_ACL_EveryoneRW, 0x7FFFFFF7},
		{&gVFS_ACL_EveryoneRWX, 0x7FFFFFFF},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.Acl->Ent.Group, 1u);
		EXPECT_EQ(c.Acl->Ent.ID, 0x7FFFFFFFu);
		EXPECT_EQ(c.Acl->Perm.Inv, 0u);
		EXPECT_EQ(c.Acl->Perm.Perms, c.Perms);
	}
	// Two words, the flag bit lowest (user programs read them through FInfo).
	Uint32 words[2];
	// The flag takes bit 0 and the 31-bit value sits above it. ID 0x7FFFFFFF with Group 1 gives
	// 0xFFFFFFFF; Perms 0x9 with Inv 0 gives 0x9 << 1 = 0x12.
	memcpy(words, &gVFS_ACL_EveryoneRX, sizeof words);
	EXPECT_EQ(words[0], 0xFFFFFFFFu);
	EXPECT_EQ(words[1], 0x12u);
}

TEST(VfsAcl, CheckTable)
{
	tVFS_ACL ownerRwEveryoneR[] = {Ent(false, 5, R | W), Ent(true, VFS_ACL_EVERYONE_ID, R)};
	tVFS_ACL groupRw[] = {Ent(true, 7, R | W)};
	// Holds every right for everyone, so the Inv bit alone can be the reason for a refusal.
	tVFS_ACL invertedOnly[] = {Ent(true, VFS_ACL_EVERYONE_ID, VFS_PERM_ALL, true)};
	// A group entry must not match a user of the same number, nor the reverse.
	tVFS_ACL userNine[] = {Ent(false, 9, VFS_PERM_ALL)};
	tVFS_ACL groupNine[] = {Ent(true, 9, VFS_PERM_ALL)};
	// First applying entry that grants all wins; a weaker earlier one does not stop the walk.
	tVFS_ACL weakThenStrong[] = {Ent(false, 5, R), Ent(true, 3, R | W)};

	struct Case {
		const char *What;
		tVFS_ACL *Acls;
		int NumACLs;
		tUID Uid;
		tGID Gid;
		Uint Perms;
		int Want;
	} cases[] = {
		{"superuser, no entries", nullptr, 0, 0, 0, R | W | X, 1},
		{"user, no entries", nullptr, 0, 5, 5, R, 0},
		{"everyone RX read", &gVFS_ACL_EveryoneRX, 1, 12, 12, R, 1},
		{"everyone RX exec", &gVFS_ACL_EveryoneRX, 1, 12, 12, X, 1},
		{"everyone RX write", &gVFS_ACL_EveryoneRX, 1, 12, 12, W, 0},
		{"owner read+write", ownerRwEveryoneR, 2, 5, 1, R | W, 1},
		{"other read", ownerRwEveryoneR, 2, 6, 1, R, 1},
		{"other read+write", ownerRwEveryoneR, 2, 6, 1, R | W, 0},
		{"owner exec", ownerRwEveryoneR, 2, 5, 1, X, 0},
		{"group member", groupRw, 1, 40, 7, R | W, 1},
		{"non-member", groupRw, 1, 40, 8, R, 0},
		{"read+write vs read", &gVFS_ACL_EveryoneRO, 1, 3, 3, R | W, 0},
		{"inverted skipped", invertedOnly, 1, 3, 3, R, 0},
		{"user entry, group id", userNine, 1, 1, 9, R, 0},
		{"user entry, user id", userNine, 1, 9, 1, R, 1},
		{"group entry, user id", groupNine, 1, 9, 1, R, 0},
		{"weak then strong", weakThenStrong, 2, 5, 3, R | W, 1},
		// An id too wide for an entry must not match its low 31 bits.
		{"wide user id", userNine, 1, 0x80000009u, 1, R, 0},
		{"superuser, RX only", &gVFS_ACL_EveryoneRX, 1, 0, 0, W, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.What);
		tVFS_Node node{};
		node.ACLs = c.Acls;
		node.NumACLs = c.NumACLs;
		// VFS_CheckACL takes no caller argument, so the ids must be in place before the call.
		VfsCoreShim_SetIds(c.Uid, c.Gid);
		// Each row counts messages or expects none, so lines from the previous row must be gone.
		HostShim_ClearLog();
		EXPECT_EQ(VFS_CheckACL(&node, c.Perms), c.Want);
		// A refusal logs one line, and its wording depends on whether the node had entries at all;
		// a grant logs nothing.
		if (c.Want == 0 && c.NumACLs == 0) {
			char want[128];
			snprintf(want, sizeof want, "VFS_CheckACL - %p inaccesable, NumACLs = 0, uid=%i", (void *)&node,
				 (int)c.Uid);
			EXPECT_EQ(HostShim_CountLog(want), 1) << HostShim_Log();
		} else if (c.Want == 0) {
			char want[128];
			snprintf(want, sizeof want, "VFS_CheckACL - %p inaccesable, %x denied", (void *)&node, c.Perms);
			EXPECT_EQ(HostShim_CountLog(want), 1) << HostShim_Log();
		} else {
			EXPECT_STREQ(HostShim_Log(), "");
		}
	}
	VfsCoreShim_SetIds(0, 0);
}

TEST(VfsAcl, GetACL)
{
	// User 5 and group 5 share a number but differ in rights and Inv, so a lookup that ignored the
	// Group flag would return the wrong one.
	tVFS_ACL acls[] = {Ent(false, 5, R | W), Ent(true, 5, R, true), Ent(true, VFS_ACL_EVERYONE_ID, R)};
	tVFS_Node node{};
	node.ACLs = acls;
	node.NumACLs = 3;
	VfsCoreShim_SetHandle(2, &node);

	struct Case {
		bool Group;
		Uint32 ID;
		int Want;
		Uint32 Inv, Perms;
	} cases[] = {
		{false, 0, 1, 0, VFS_PERM_ALL}, // user 0 holds every right
		{false, 5, 1, 0, R | W},
		{true, 5, 1, 1, R},             // inverted entry reported with its bit
		{true, VFS_ACL_EVERYONE_ID, 1, 0, R},
		{false, 6, 0, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.ID);
		tVFS_ACL q{};
		q.Ent.Group = c.Group;
		q.Ent.ID = c.ID;
		// Starts with values no row expects together, so the query has to write both fields. For
		// user 6, which has no entry, they must come back as 0.
		q.Perm.Inv = 1;
		q.Perm.Perms = 0x55;
		EXPECT_EQ(VFS_GetACL(2, &q), c.Want);
		EXPECT_EQ(q.Perm.Inv, c.Inv);
		EXPECT_EQ(q.Perm.Perms, c.Perms);
	}

	tVFS_ACL q{};
	// Handle 3 was never given a node and -1 is out of range; a null query is refused even on a
	// valid handle.
	EXPECT_EQ(VFS_GetACL(3, &q), -1);
	EXPECT_EQ(VFS_GetACL(-1, &q), -1);
	EXPECT_EQ(VFS_GetACL(2, nullptr), -1);
	// The handle points at a local node, so it must be cleared before this function returns.
	VfsCoreShim_SetHandle(2, nullptr);
}

} // namespace
