/*
 * Kovra VFS - the records and constants that programs see as well as the
 * kernel: the information record of VFS_FInfo, access-control entries,
 * select sets, seek origins, mapping values and wait kinds.
 *
 * Layouts here cross the system-call boundary: change them only together
 * with the user-mode library.
 */
#pragma once

#include "kovra_types.h"

KOVRA_EXTERN_C_BEGIN

// A file across the system is named by its mount identifier and inode.
typedef Uint32 tMount;
typedef Uint64 tInode;

// ---- Access-control entries ------------------------------------------------
// ID 0x7FFFFFFF means everyone, whatever the group bit.
#define VFS_ACL_EVERYONE_ID 0x7FFFFFFF
// Rights.
#define VFS_PERM_READ 0x1
#define VFS_PERM_WRITE 0x2
#define VFS_PERM_APPEND 0x4
#define VFS_PERM_EXECUTE 0x8
#define VFS_PERM_ALL 0x7FFFFFFF

typedef struct sVFS_ACL {
	struct {
		Uint32 Group : 1; // 1: ID is a group id
		Uint32 ID : 31;
	} Ent;
	struct {
		Uint32 Inv : 1; // inverted entry (skipped by the check)
		Uint32 Perms : 31;
	} Perm;
} tVFS_ACL;
static_assert(sizeof(tVFS_ACL) == 8, "tVFS_ACL is two words");

// ---- File information ------------------------------------------------------
#define VFS_FFLAG_DIRECTORY 0x10
#define VFS_FFLAG_SYMLINK 0x20

typedef struct sFInfo {
	tMount mount; // 0 when the handle has no mount
	tInode inode;
	Uint32 uid;
	Uint32 gid;
	Uint32 flags; // VFS_FFLAG_*
	Uint64 size;
	Sint64 atime;
	Sint64 mtime;
	Sint64 ctime;
	Sint32 numacls; // the node's total, not the number copied
	tVFS_ACL acls[];
} tFInfo;

// ---- Seek origins (eVFS_SeekDirs) ------------------------------------------
enum eVFS_SeekDirs {
	VFS_SEEK_END = -1, // back from the end
	VFS_SEEK_CUR = 0,
	VFS_SEEK_SET = 1,
};
#ifndef KOVRA_HOST
// The host C library owns these names (with other values) in host builds.
#define SEEK_SET VFS_SEEK_SET
#define SEEK_CUR VFS_SEEK_CUR
#define SEEK_END VFS_SEEK_END
#endif

// ---- Select ----------------------------------------------------------------
#define VFS_WAIT_READABLE 0x1
#define VFS_WAIT_WRITABLE 0x2
#define VFS_WAIT_ERROR 0x4

#define FD_SETSIZE_KOVRA 128

#ifdef KOVRA_HOST
// Keep clear of the host's own fd_set and its macros.
#define fd_set k_fd_set
#undef FD_ZERO
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#endif

// Handle n is bit n % 16 of word n / 16; handles 0 to 127.
typedef struct {
	Uint16 flags[FD_SETSIZE_KOVRA / 16];
} fd_set;

#define FD_ZERO(set) \
	do { \
		for (int fdz_i_ = 0; fdz_i_ < FD_SETSIZE_KOVRA / 16; fdz_i_++) \
			(set)->flags[fdz_i_] = 0; \
	} while (0)
#define FD_SET(fd, set) ((set)->flags[(unsigned)(fd) / 16 % (FD_SETSIZE_KOVRA / 16)] |= (Uint16)(1u << ((unsigned)(fd) % 16)))
#define FD_CLR(fd, set) ((set)->flags[(unsigned)(fd) / 16 % (FD_SETSIZE_KOVRA / 16)] &= (Uint16)~(1u << ((unsigned)(fd) % 16)))
#define FD_ISSET(fd, set) (((set)->flags[(unsigned)(fd) / 16 % (FD_SETSIZE_KOVRA / 16)] >> ((unsigned)(fd) % 16)) & 1)

// ---- Memory mapping --------------------------------------------------------
#define MMAP_READ 0x1
#define MMAP_WRITE 0x2
#define MMAP_EXEC 0x4

#define MMAP_SHARED 0x1
#define MMAP_PRIVATE 0x2 // copy-on-write
#define MMAP_FIXED 0x4
#define MMAP_ANONYMOUS 0x8

KOVRA_EXTERN_C_END
