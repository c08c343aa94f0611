/*
 * ext2 on-disk records (little-endian, packed as on disk) and the pure
 * checks made on them before anything trusts a value: the superblock's
 * geometry, directory records, the block-map index split and which groups
 * hold superblock backups.
 *
 * Only plain types and constexpr functions: the host tests include this to
 * build and patch images and to check the decisions directly.
 */
#pragma once

#include "kovra_types.h"

#pragma pack(push, 1)

typedef struct ext2_super_block_s {
	Uint32 s_inodes_count;
	Uint32 s_blocks_count;
	Uint32 s_r_blocks_count;
	Uint32 s_free_blocks_count;
	Uint32 s_free_inodes_count;
	Uint32 s_first_data_block;
	Uint32 s_log_block_size; // block size = 1024 << value
	Sint32 s_log_frag_size;
	Uint32 s_blocks_per_group;
	Uint32 s_frags_per_group;
	Uint32 s_inodes_per_group;
	Uint32 s_mtime;
	Uint32 s_wtime;
	Uint16 s_mnt_count;
	Sint16 s_max_mnt_count;
	Uint16 s_magic; // 0xEF53
	Uint16 s_state;
	Uint16 s_errors;
	Uint16 s_pad;
	Uint32 s_lastcheck;
	Uint32 s_checkinterval;
	Uint32 s_creator_os;
	Uint32 s_rev_level;
	Uint16 s_def_resuid;
	Uint16 s_def_resgid;
	// Revision 1 (dynamic) fields; zero on revision 0.
	Uint32 s_first_ino;
	Uint16 s_inode_size;
	Uint16 s_block_group_nr;
	Uint32 s_feature_compat;
	Uint32 s_feature_incompat;
	Uint32 s_feature_ro_compat;
	Uint32 s_reserved[230];
} tExt2_SuperBlock;

typedef struct ext2_group_desc_s {
	Uint32 bg_block_bitmap;
	Uint32 bg_inode_bitmap;
	Uint32 bg_inode_table;
	Uint16 bg_free_blocks_count;
	Uint16 bg_free_inodes_count;
	Uint16 bg_used_dirs_count;
	Uint16 bg_pad;
	Uint32 bg_reserved[3];
} tExt2_Group;

typedef struct ext2_inode_s {
	Uint16 i_mode;
	Uint16 i_uid;
	Uint32 i_size;
	Uint32 i_atime;
	Uint32 i_ctime;
	Uint32 i_mtime;
	Uint32 i_dtime;
	Uint16 i_gid;
	Uint16 i_links_count;
	Uint32 i_blocks; // 512-byte units, indirect blocks included
	Uint32 i_flags;
	Uint32 osd1;
	Uint32 i_block[15];
	Uint32 i_version;
	Uint32 i_file_acl;
	Uint32 i_dir_acl; // regular files: the size's upper 32 bits
	Uint32 i_faddr;
	Uint8 osd2[12];
} tExt2_Inode;

typedef struct ext2_dir_entry_s {
	Uint32 inode;
	Uint16 rec_len;
	Uint8 name_len;
	Uint8 type;
	char name[];
} tExt2_DirEnt;

#pragma pack(pop)

static_assert(sizeof(tExt2_SuperBlock) == 1024, "the superblock is 1024 bytes");
static_assert(__builtin_offsetof(tExt2_SuperBlock, s_first_ino) == 84, "revision 1 fields at 84");
static_assert(__builtin_offsetof(tExt2_SuperBlock, s_inode_size) == 88, "inode size at 88");
static_assert(__builtin_offsetof(tExt2_SuperBlock, s_feature_incompat) == 96, "incompat at 96");
static_assert(sizeof(tExt2_Group) == 32, "group descriptors are 32 bytes");
static_assert(sizeof(tExt2_Inode) == 128, "inodes are 128 bytes");
static_assert(__builtin_offsetof(tExt2_Inode, i_block) == 40, "block map at 40");
static_assert(sizeof(tExt2_DirEnt) == 8, "entry header is 8 bytes");

#define EXT2_MAGIC 0xEF53
#define EXT2_ROOT_INO 2
#define EXT2_NDIR_BLOCKS 12
#define EXT2_IND_BLOCK 12
#define EXT2_DIND_BLOCK 13
#define EXT2_TIND_BLOCK 14
#define EXT2_MAX_LOG_BLOCK 6 // 64 KiB
#define EXT2_NAME_MAX 255
#define EXT2_FAST_LINK_MAX 60 // bytes of i_block

#define EXT2_S_IFMT 0xF000
#define EXT2_S_IFREG 0x8000
#define EXT2_S_IFDIR 0x4000
#define EXT2_S_IFLNK 0xA000

#define EXT2_INDEX_FL 0x1000 // hashed directory index

// Directory entry types (filetype feature).
#define EXT2_FT_REG_FILE 1
#define EXT2_FT_DIR 2
#define EXT2_FT_SYMLINK 7

// Feature bits.
#define EXT2_FEATURE_COMPAT_SPARSE_SUPER2 0x0200
#define EXT2_FEATURE_INCOMPAT_FILETYPE 0x0002
#define EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER 0x0001
#define EXT2_FEATURE_RO_COMPAT_LARGE_FILE 0x0002
#define EXT2_INCOMPAT_KNOWN EXT2_FEATURE_INCOMPAT_FILETYPE
#define EXT2_RO_COMPAT_KNOWN (EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT2_FEATURE_RO_COMPAT_LARGE_FILE)

// The most group descriptors a mount reads (a 1 MiB table).
#define EXT2_MAX_GROUPS 32768

// Geometry derived from a superblock that passed Ext2_CheckSuper.
typedef struct sExt2_Geometry {
	Uint32 BlockSize;
	Uint32 GroupCount;
	Uint32 InodeSize;
	Uint32 FirstIno;
	Uint32 GroupTableBlocks;
	Uint32 InodeTableBlocks; // per group
	bool ReadOnly;           // features this driver cannot keep up to date
	bool LargeFile;          // sizes of 2 GiB and more may be written
	bool FileType;           // entries carry a type byte
} tExt2_Geometry;

// Checks every superblock value the driver uses; NULL and Geo filled, or
// the reason for refusing the volume. DeviceBytes: what the device holds.
static inline const char *Ext2_CheckSuper(const tExt2_SuperBlock *Sb, Uint64 DeviceBytes, tExt2_Geometry *Geo)
{
	if (Sb->s_magic != EXT2_MAGIC)
		return "bad magic";
	if (Sb->s_log_block_size > EXT2_MAX_LOG_BLOCK)
		return "block size over 64 KiB";
	const Uint32 bs = 1024u << Sb->s_log_block_size;
	Geo->BlockSize = bs;
	if (Sb->s_rev_level > 1)
		return "unknown revision";
	Geo->ReadOnly = false;
	Geo->LargeFile =
	    Sb->s_rev_level >= 1 && (Sb->s_feature_ro_compat & EXT2_FEATURE_RO_COMPAT_LARGE_FILE);
	Geo->FileType = Sb->s_rev_level >= 1 && (Sb->s_feature_incompat & EXT2_FEATURE_INCOMPAT_FILETYPE);
	if (Sb->s_rev_level == 0) {
		Geo->InodeSize = 128;
		Geo->FirstIno = 11;
	} else {
		if (Sb->s_feature_incompat & ~(Uint32)EXT2_INCOMPAT_KNOWN)
			return "incompatible features";
		const Uint32 isz = Sb->s_inode_size;
		if (isz < 128 || isz > bs || (isz & (isz - 1)))
			return "bad inode size";
		Geo->InodeSize = isz;
		Geo->FirstIno = Sb->s_first_ino;
		if (Sb->s_feature_ro_compat & ~(Uint32)EXT2_RO_COMPAT_KNOWN)
			Geo->ReadOnly = true;
		if (Sb->s_feature_compat & EXT2_FEATURE_COMPAT_SPARSE_SUPER2)
			Geo->ReadOnly = true;
	}
	if (Sb->s_first_data_block != (bs == 1024 ? 1u : 0u))
		return "bad first data block";
	if (Sb->s_blocks_per_group < 8 || Sb->s_blocks_per_group > 8 * bs)
		return "bad blocks per group";
	if (Sb->s_inodes_per_group == 0 || Sb->s_inodes_per_group > 8 * bs)
		return "bad inodes per group";
	if (Sb->s_blocks_count <= Sb->s_first_data_block + 1)
		return "too few blocks";
	if ((Uint64)Sb->s_blocks_count * bs > DeviceBytes)
		return "volume larger than the device";
	const Uint32 data = Sb->s_blocks_count - Sb->s_first_data_block;
	const Uint32 groups = data / Sb->s_blocks_per_group + (data % Sb->s_blocks_per_group != 0);
	if (groups == 0 || groups > EXT2_MAX_GROUPS)
		return "bad group count";
	Geo->GroupCount = groups;
	if (Sb->s_inodes_count == 0 || Sb->s_inodes_count > (Uint64)Sb->s_inodes_per_group * groups)
		return "bad inode count";
	if (Geo->FirstIno <= EXT2_ROOT_INO || Geo->FirstIno > Sb->s_inodes_count)
		return "bad first inode";
	Geo->GroupTableBlocks = (Uint32)(((Uint64)groups * sizeof(tExt2_Group) + bs - 1) / bs);
	if ((Uint64)Sb->s_first_data_block + 1 + Geo->GroupTableBlocks >= Sb->s_blocks_count)
		return "group table past the volume";
	Geo->InodeTableBlocks = (Uint32)(((Uint64)Sb->s_inodes_per_group * Geo->InodeSize + bs - 1) / bs);
	if (Sb->s_free_blocks_count > Sb->s_blocks_count || Sb->s_free_inodes_count > Sb->s_inodes_count)
		return "free counts larger than the volume";
	return nullptr;
}

// Checks one group descriptor against the volume; NULL or the reason.
// FirstFree: the first block past the superblock and group table.
static inline const char *Ext2_CheckGroup(const tExt2_SuperBlock *Sb, const tExt2_Geometry *Geo,
                                          const tExt2_Group *G, Uint32 FirstFree)
{
	const Uint32 end = Sb->s_blocks_count;
	if (G->bg_block_bitmap < FirstFree || G->bg_block_bitmap >= end)
		return "block bitmap outside the volume";
	if (G->bg_inode_bitmap < FirstFree || G->bg_inode_bitmap >= end)
		return "inode bitmap outside the volume";
	if (G->bg_inode_table < FirstFree || (Uint64)G->bg_inode_table + Geo->InodeTableBlocks > end)
		return "inode table outside the volume";
	if (G->bg_free_blocks_count > Sb->s_blocks_per_group ||
	    G->bg_free_inodes_count > Sb->s_inodes_per_group)
		return "group free counts too large";
	return nullptr;
}

// The bytes an entry with a name of Len bytes needs.
constexpr Uint32 Ext2_EntrySize(Uint32 Len)
{
	return ((Len + 3) & ~3u) + 8;
}

// A directory record at Pos of a block of BlockSize bytes is sound: it
// fits the block and holds its name.
static inline bool Ext2_RecordOk(const Uint8 *Block, Uint32 Pos, Uint32 BlockSize)
{
	if (Pos > BlockSize || BlockSize - Pos < 8)
		return false;
	const tExt2_DirEnt *e = (const tExt2_DirEnt *)(Block + Pos);
	const Uint32 rec = e->rec_len;
	return rec >= 8 && (rec & 3) == 0 && rec <= BlockSize - Pos && (Uint32)e->name_len + 8 <= rec;
}

// Where file block N lives in the map: Depth 0 for direct (Index[0] the
// slot), 1..3 for the indirect levels (Index[0] the entry of the top block,
// down to Index[Depth - 1]). False past the triple-indirect range.
static inline bool Ext2_MapPath(Uint64 N, Uint32 PerBlock, int *Depth, Uint32 Index[3])
{
	const Uint64 dw = PerBlock;
	if (N < EXT2_NDIR_BLOCKS) {
		*Depth = 0;
		Index[0] = (Uint32)N;
		return true;
	}
	N -= EXT2_NDIR_BLOCKS;
	if (N < dw) {
		*Depth = 1;
		Index[0] = (Uint32)N;
		return true;
	}
	N -= dw;
	if (N < dw * dw) {
		*Depth = 2;
		Index[0] = (Uint32)(N / dw);
		Index[1] = (Uint32)(N % dw);
		return true;
	}
	N -= dw * dw;
	if (N < dw * dw * dw) {
		*Depth = 3;
		Index[0] = (Uint32)(N / (dw * dw));
		Index[1] = (Uint32)((N / dw) % dw);
		Index[2] = (Uint32)(N % dw);
		return true;
	}
	return false;
}

static inline bool Ext2_IsPowerOf(Uint32 G, Uint32 Base)
{
	if (G == 0)
		return false;
	while (G % Base == 0)
		G /= Base;
	return G == 1;
}

// Group G (> 0) holds a superblock backup.
static inline bool Ext2_HasBackup(const tExt2_SuperBlock *Sb, Uint32 G)
{
	if (G == 0)
		return true;
	if (Sb->s_rev_level == 0 || !(Sb->s_feature_ro_compat & EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER))
		return true;
	return G == 1 || Ext2_IsPowerOf(G, 3) || Ext2_IsPowerOf(G, 5) || Ext2_IsPowerOf(G, 7);
}
