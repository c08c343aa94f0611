/*
 * ext2 directories: walking their records, lookup, listing, creating
 * nodes and linking names.
 *
 * Each record is checked before any field of it is used (rec_len at least
 * 8, a multiple of 4, inside its block, holding its name); a bad one ends
 * the walk with an error. A directory's blocks are whole blocks of its map;
 * a hole in one is damage. Names of 0 or over 255 bytes, with '/' or NUL,
 * are never created, and such names on disk are neither listed nor found.
 *
 * A name is added into the best-fitting slack of an existing record (the
 * new record takes all the room after its predecessor's own), or into a
 * new block appended to the directory. A directory changed here loses its
 * hashed-index flag, as its index no longer covers every name, and its
 * inode is written at once. Locks: the directory's Lock over a walk and a
 * change (see common.h).
 */
#include <kovra.h>
#include <threads.h>

#include "common.h"

extern "C" {
tVFS_NodeType gExt2_DirType = {
    .TypeName = "ext2-dir",
    .Flags = 0,
    .Reference = NULL,
    .Close = Ext2_CloseFile,
    .IOCtl = NULL,
    .Read = NULL,
    .Write = NULL,
    .MMap = NULL,
    .Truncate = NULL,
    .FindDir = Ext2_FindDir,
    .ReadDir = Ext2_ReadDir,
    .MkNod = Ext2_MkNod,
    .Unlink = Ext2_Unlink,
    .Link = Ext2_Link,
};
}

namespace
{

// Calls Fn(BlockNumber, Buf, Pos, Entry) for each record of Dir until it
// returns true. 1 stopped, 0 at the end, -1 for damage or a failed read.
// Buf: one block.
template <typename F> int WalkDir(tExt2_Disk *Disk, tVFS_Node *Dir, Uint8 *Buf, F Fn) REQUIRES(Dir->Lock)
{
	const tExt2_Inode *inode = Ext2_int_InodeOf(Dir);
	const Uint32 bs = Disk->BlockSize;
	const Uint64 blocks = ((Uint64)inode->i_size + bs - 1) / bs;
	for (Uint64 b = 0; b < blocks; b++) {
		Uint32 block;
		if (Ext2_int_MapBlock(Disk, inode->i_block, b, &block) != 0 || block == 0 ||
		    !Ext2_int_DevRead(Disk, (Uint64)block * bs, bs, Buf)) {
			Log_Warning("Ext2", "Directory inode 0x%llx: block %lli unreadable", Dir->Inode, b);
			return -1;
		}
		for (Uint32 pos = 0; pos < bs;) {
			if (!Ext2_RecordOk(Buf, pos, bs)) {
				Log_Warning("Ext2",
				            "Directory inode 0x%llx: bad record at block %lli byte %i",
				            Dir->Inode, b, (int)pos);
				return -1;
			}
			tExt2_DirEnt *e = (tExt2_DirEnt *)(Buf + pos);
			if (Fn(block, Buf, pos, e))
				return 1;
			pos += e->rec_len;
		}
	}
	return 0;
}

// A name fit to list or find: 1..255 bytes, no '/' or NUL.
bool UsableEntry(const tExt2_Disk *Disk, const tExt2_DirEnt *E)
{
	if (E->inode == 0 || E->inode > Disk->InodesCount || E->name_len == 0)
		return false;
	for (Uint32 i = 0; i < E->name_len; i++)
		if (E->name[i] == '/' || E->name[i] == '\0')
			return false;
	return true;
}

bool NameOk(const char *Name, size_t *Len)
{
	const size_t len = strlen(Name);
	*Len = len;
	if (len == 0 || len > EXT2_NAME_MAX || strchr(Name, '/')) {
		errno = EINVAL;
		return false;
	}
	return true;
}

bool SameName(const tExt2_DirEnt *E, const char *Name, size_t Len)
{
	return E->name_len == Len && memcmp(E->name, Name, Len) == 0;
}

Uint8 TypeByte(const tExt2_Disk *Disk, Uint32 Flags)
{
	if (!Disk->Geo.FileType)
		return 0;
	if (Flags & VFS_NODE_DIRECTORY)
		return EXT2_FT_DIR;
	if (Flags & VFS_NODE_SYMLINK)
		return EXT2_FT_SYMLINK;
	return EXT2_FT_REG_FILE;
}

void PutEntry(Uint8 *Buf, Uint32 Pos, Uint32 Inode, Uint32 RecLen, const char *Name, size_t Len, Uint8 Type)
{
	tExt2_DirEnt *e = (tExt2_DirEnt *)(Buf + Pos);
	e->inode = Inode;
	e->rec_len = (Uint16)RecLen;
	e->name_len = (Uint8)Len;
	e->type = Type;
	memcpy(e->name, Name, Len);
}

// The inode a name of Dir names: 0 none, -1 damage.
Sint64 LookupIn(tExt2_Disk *Disk, tVFS_Node *Dir, const char *Name, Uint8 *Buf) REQUIRES(Dir->Lock)
{
	const size_t len = strlen(Name);
	Uint32 found = 0;
	const int r = WalkDir(Disk, Dir, Buf, [&](Uint32, Uint8 *, Uint32, tExt2_DirEnt *e) {
		if (UsableEntry(Disk, e) && SameName(e, Name, len)) {
			found = e->inode;
			return true;
		}
		return false;
	});
	return r < 0 ? -1 : found;
}

// The same, taking Dir's lock and a block buffer: -1 also for no memory.
Sint64 Lookup(tExt2_Disk *Disk, tVFS_Node *Dir, const char *Name)
{
	Uint8 *buf = (Uint8 *)malloc(Disk->BlockSize);
	if (!buf)
		return -1;
	Sint64 id;
	{
		MutexGuard guard(&Dir->Lock);
		id = LookupIn(Disk, Dir, Name, buf);
	}
	free(buf);
	return id;
}

// Adds Name for Inode to Dir: 0, 1 when the name exists, -1 on failure.
int AddEntry(tExt2_Disk *Disk, tVFS_Node *Dir, const char *Name, size_t Len, Uint32 Inode, Uint8 Type)
    REQUIRES(Dir->Lock)
{
	const Uint32 bs = Disk->BlockSize;
	Uint8 *buf = (Uint8 *)malloc(bs);
	if (!buf)
		return -1;
	const Uint32 need = Ext2_EntrySize((Uint32)Len);
	Uint32 bestBlock = 0, bestPos = 0, bestRoom = 0;
	bool exists = false;
	const int r = WalkDir(Disk, Dir, buf, [&](Uint32 block, Uint8 *, Uint32 pos, tExt2_DirEnt *e) {
		if (e->inode && SameName(e, Name, Len)) {
			exists = true;
			return true;
		}
		const Uint32 own = e->inode ? Ext2_EntrySize(e->name_len) : 0;
		const Uint32 room = e->rec_len - own;
		if (room >= need && (!bestBlock || room < bestRoom)) {
			bestBlock = block;
			bestPos = pos;
			bestRoom = room;
		}
		return false;
	});
	if (r < 0 || exists) {
		free(buf);
		return exists ? 1 : -1;
	}
	tExt2_Inode *dinode = Ext2_int_InodeOf(Dir);
	bool ok;
	if (bestBlock) {
		ok = Ext2_int_DevRead(Disk, (Uint64)bestBlock * bs, bs, buf) &&
		     Ext2_RecordOk(buf, bestPos, bs);
		if (ok) {
			tExt2_DirEnt *e = (tExt2_DirEnt *)(buf + bestPos);
			Uint32 at = bestPos, rec = e->rec_len;
			if (e->inode) {
				// Split: the old record keeps its own size, the new takes the rest.
				const Uint32 own = Ext2_EntrySize(e->name_len);
				e->rec_len = (Uint16)own;
				at = bestPos + own;
				rec -= own;
			}
			PutEntry(buf, at, Inode, rec, Name, Len, Type);
			ok = Ext2_int_DevWrite(Disk, (Uint64)bestBlock * bs, bs, buf);
		}
	} else {
		// A new block holding only this name.
		Uint32 last = 0;
		if (dinode->i_size >= bs)
			Ext2_int_MapBlock(Disk, dinode->i_block, dinode->i_size / bs - 1, &last);
		const Uint32 block = Ext2_int_AllocateBlock(Disk, last);
		memset(buf, 0, bs);
		PutEntry(buf, 0, Inode, bs, Name, Len, Type);
		ok = block && Ext2_int_DevWrite(Disk, (Uint64)block * bs, bs, buf) &&
		     Ext2_int_AppendBlock(Dir, dinode, block) == 0;
		if (ok) {
			dinode->i_blocks += bs / 512;
			dinode->i_size += bs;
			if (Dir->Size != ~(Uint64)0)
				Dir->Size = dinode->i_size;
		} else if (block) {
			Ext2_int_DeallocateBlock(Disk, block);
		}
	}
	free(buf);
	if (!ok)
		return -1;
	dinode->i_flags &= ~(Uint32)EXT2_INDEX_FL;
	Dir->MTime = now();
	Dir->Flags |= EXT2_NODE_DIRTY;
	if (Ext2_int_WritebackNode(Disk, Dir) == 0)
		Dir->Flags &= ~EXT2_NODE_DIRTY;
	return 0;
}

} // namespace

extern "C" tVFS_Node *Ext2_FindDir(tVFS_Node *Node, const char *Filename, Uint Flags)
{
	UNUSED(Flags);
	tExt2_Disk *disk = (tExt2_Disk *)Node->ImplPtr;
	const Sint64 id = Lookup(disk, Node, Filename);
	if (id <= 0)
		return NULL;
	return Ext2_int_CreateNode(disk, (Uint)id);
}

extern "C" int Ext2_ReadDir(tVFS_Node *Node, int Pos, char *Dest)
{
	tExt2_Disk *disk = (tExt2_Disk *)Node->ImplPtr;
	if (Pos < 0)
		return -ENOENT;
	Uint8 *buf = (Uint8 *)malloc(disk->BlockSize);
	if (!buf)
		return -ENOMEM;
	int count = 0, result = -ENOENT;
	MutexGuard guard(&Node->Lock);
	const int r = WalkDir(disk, Node, buf, [&](Uint32, Uint8 *, Uint32, tExt2_DirEnt *e) {
		if (count++ < Pos)
			return false;
		const bool dots = (e->name_len == 1 && e->name[0] == '.') ||
		                  (e->name_len == 2 && e->name[0] == '.' && e->name[1] == '.');
		if (!UsableEntry(disk, e) || dots) {
			result = 1;
		} else {
			memcpy(Dest, e->name, e->name_len);
			Dest[e->name_len] = '\0';
			result = 0;
		}
		return true;
	});
	free(buf);
	return r < 0 ? -EIO : result;
}

extern "C" tVFS_Node *Ext2_MkNod(tVFS_Node *Parent, const char *Name, Uint Flags)
{
	tExt2_Disk *disk = (tExt2_Disk *)Parent->ImplPtr;
	size_t len;
	if (!NameOk(Name, &len))
		return NULL;
	if (disk->bReadOnly) {
		errno = EROFS;
		return NULL;
	}
	// The name first: nothing is taken for one that exists.
	if (const Sint64 id = Lookup(disk, Parent, Name); id != 0) {
		errno = id < 0 ? EIO : EEXIST;
		return NULL;
	}
	const Uint32 type = Flags & (VFS_NODE_DIRECTORY | VFS_NODE_SYMLINK);
	const bool isDir = type & VFS_NODE_DIRECTORY;
	const Uint32 inum = Ext2_int_AllocateInode(disk, (Uint32)Parent->Inode);
	if (!inum) {
		errno = ENOSPC;
		Ext2_int_FlushCounts(disk);
		return NULL;
	}

	// The inode is whole (type, mode, owner, links) before any node is made
	// of it; it is written at once, so a name never names an empty inode.
	const Uint32 bs = disk->BlockSize;
	const Uint32 slot = disk->Geo.InodeSize;
	Uint8 *raw = (Uint8 *)calloc(1, slot > bs ? slot : bs);
	if (!raw) {
		Ext2_int_DereferenceInode(disk, inum);
		Ext2_int_FlushCounts(disk);
		return NULL;
	}
	tExt2_Inode inode;
	memset(&inode, 0, sizeof(inode));
	inode.i_mode = isDir                       ? (EXT2_S_IFDIR | 0755)
	               : (type & VFS_NODE_SYMLINK) ? (EXT2_S_IFLNK | 0777)
	                                           : (EXT2_S_IFREG | 0644);
	inode.i_uid = (Uint16)Threads_GetUID();
	inode.i_gid = (Uint16)Threads_GetGID();
	inode.i_atime = inode.i_ctime = inode.i_mtime = (Uint32)(now() / 1000);
	Uint32 dirBlock = 0;
	bool ok = true;
	if (isDir) {
		// "." and ".." in the first block; "." counts as a link.
		dirBlock = Ext2_int_AllocateBlock(disk, 0);
		memset(raw, 0, bs);
		const Uint8 t = disk->Geo.FileType ? EXT2_FT_DIR : 0;
		PutEntry(raw, 0, inum, 12, ".", 1, t);
		PutEntry(raw, 12, (Uint32)Parent->Inode, bs - 12, "..", 2, t);
		ok = dirBlock && Ext2_int_DevWrite(disk, (Uint64)dirBlock * bs, bs, raw);
		inode.i_block[0] = dirBlock;
		inode.i_size = bs;
		inode.i_blocks = bs / 512;
	}
	// Its name and, for a directory, its "." (the name is made next).
	inode.i_links_count = isDir ? 2 : 1;
	if (ok) {
		// The whole slot: bytes past the first 128 start zeroed.
		memset(raw, 0, slot);
		memcpy(raw, &inode, sizeof(inode));
		ok = Ext2_int_WriteInodeRaw(disk, inum, raw, slot);
	}
	free(raw);
	tVFS_Node *node = ok ? Ext2_int_CreateNode(disk, inum) : NULL;
	int linked = -1;
	if (node) {
		node->Flags = (node->Flags & ~(Uint32)(VFS_NODE_DIRECTORY | VFS_NODE_SYMLINK)) | type;
		MutexGuard guard(&Parent->Lock);
		linked = AddEntry(disk, Parent, Name, len, inum, TypeByte(disk, type));
	}
	if (linked != 0) {
		if (!node)
			Log_Warning("Ext2", "Ext2_MkNod - Node creation failed");
		if (node) {
			node->ImplInt = 0;
			node->Flags &= ~EXT2_NODE_DIRTY;
			Ext2_CloseFile(node);
		}
		if (dirBlock)
			Ext2_int_DeallocateBlock(disk, dirBlock);
		tExt2_Inode zero;
		memset(&zero, 0, sizeof(zero));
		Ext2_int_WriteInodeRaw(disk, inum, &zero, sizeof(zero));
		Ext2_int_DereferenceInode(disk, inum);
		Ext2_int_FlushCounts(disk);
		errno = linked == 1 ? EEXIST : errno ? errno : EIO;
		return NULL;
	}
	if (isDir) {
		MutexGuard guard(&Parent->Lock);
		Parent->ImplInt++;
		if (Ext2_int_WritebackNode(disk, Parent) == 0)
			Parent->Flags &= ~EXT2_NODE_DIRTY;
		Ext2_int_CountDir(disk, inum, 1);
	}
	Ext2_int_FlushCounts(disk);
	return node;
}

extern "C" int Ext2_Link(tVFS_Node *Node, const char *Name, tVFS_Node *Child)
{
	tExt2_Disk *disk = (tExt2_Disk *)Node->ImplPtr;
	size_t len;
	if (!NameOk(Name, &len) || !Child || Child->ImplPtr != disk ||
	    (Child->Type != &gExt2_FileType && Child->Type != &gExt2_DirType))
		return -1;
	if (disk->bReadOnly) {
		errno = EROFS;
		return -1;
	}
	int r;
	{
		MutexGuard guard(&Node->Lock);
		r = AddEntry(disk, Node, Name, len, (Uint32)Child->Inode, TypeByte(disk, Child->Flags));
	}
	if (r == 0) {
		MutexGuard guard(&Child->Lock);
		Child->ImplInt++;
		Child->Flags |= EXT2_NODE_DIRTY;
	}
	Ext2_int_FlushCounts(disk);
	return r;
}

extern "C" int Ext2_Unlink(tVFS_Node *Node, const char *OldName)
{
	UNUSED(Node);
	UNUSED(OldName);
	Log_Warning("Ext2", "TODO: Impliment Ext2_Unlink");
	return 1;
}
