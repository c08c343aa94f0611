/*
 * ext2 volumes: detection, mounting, inodes and their nodes, reading file
 * data and writing an inode back at its node's last close.
 *
 * Revisions 0 and 1: inodes are s_inode_size bytes apart (128 on revision
 * 0) and only their first 128 bytes are read and written, so whatever a
 * larger inode keeps past them stays. A volume with incompatible features
 * other than the entry-type byte is refused; one with read-only-compatible
 * features this driver does not keep up to date, or with sparse_super2
 * (whose groups 3, 5, 7 begin with bitmaps where backups would go), or on
 * a device that refuses writes, is mounted read-only.
 *
 * Nodes hold the inode copy behind them (tExt2_NodeRec); the root's lives
 * in the volume record and is written from that copy. A node's ACLs come
 * from the inode's mode and owner; the mode written back is the inode's
 * own, never one derived from ACLs.
 */
#include <kovra.h>
#include <modules.h>
#include <threads.h>

#include "common.h"

#define VERSION ((0 << 8) | 90)

extern "C" {
tVFS_Driver gExt2_FSInfo = {"ext2", 0, Ext2_Detect, Ext2_InitDevice, Ext2_Unmount, Ext2_GetNodeFromINode,
                            NULL};
tVFS_NodeType gExt2_FileType = {
    .TypeName = "ext2-file",
    .Flags = 0,
    .Reference = NULL,
    .Close = Ext2_CloseFile,
    .IOCtl = NULL,
    .Read = Ext2_Read,
    .Write = Ext2_Write,
    .MMap = NULL,
    .Truncate = NULL,
    .FindDir = NULL,
    .ReadDir = NULL,
    .MkNod = NULL,
    .Unlink = NULL,
    .Link = NULL,
};
}

MODULE_DEFINE(0, VERSION, FS_Ext2, Ext2_Install, Ext2_Cleanup);

namespace
{

// Byte address of inode Id's slot; false for a number outside the volume.
bool InodeAddr(tExt2_Disk *Disk, Uint32 Id, Uint64 *Addr) NO_THREAD_SAFETY_ANALYSIS
{
	// Table positions were checked at mount and never change.
	if (Id == 0 || Id > Disk->InodesCount)
		return false;
	const Uint32 group = (Id - 1) / Disk->InodesPerGroup;
	const Uint32 index = (Id - 1) % Disk->InodesPerGroup;
	if (group >= (Uint32)Disk->GroupCount)
		return false;
	*Addr = (Uint64)Disk->Groups[group].bg_inode_table * Disk->BlockSize +
	        (Uint64)index * Disk->Geo.InodeSize;
	return true;
}

// Fills Node from Inode (its number Id).
bool FillNode(tExt2_Disk *Disk, tVFS_Node *Node, const tExt2_Inode *Inode, Uint32 Id)
{
	Node->Inode = Id;
	Node->ImplPtr = Disk;
	Node->ImplInt = Inode->i_links_count;
	Node->ReferenceCount = 1;
	Node->UID = Inode->i_uid;
	Node->GID = Inode->i_gid;
	Node->ATime = (tTime)Inode->i_atime * 1000;
	Node->MTime = (tTime)Inode->i_mtime * 1000;
	Node->CTime = (tTime)Inode->i_ctime * 1000;
	Node->Size = Ext2_int_InodeSize(Inode);
	switch (Inode->i_mode & EXT2_S_IFMT) {
	case EXT2_S_IFREG:
		Node->Flags = 0;
		Node->Type = &gExt2_FileType;
		break;
	case EXT2_S_IFLNK:
		Node->Flags = VFS_NODE_SYMLINK;
		Node->Type = &gExt2_FileType;
		break;
	case EXT2_S_IFDIR:
		Node->Flags = VFS_NODE_DIRECTORY;
		Node->Type = &gExt2_DirType;
		break;
	default:
		// Devices, pipes, sockets: no data here.
		Node->Flags = EXT2_NODE_READONLY;
		Node->Type = &gExt2_FileType;
		Node->Size = 0;
		break;
	}
	if (Disk->bReadOnly)
		Node->Flags |= EXT2_NODE_READONLY;
	Node->NumACLs = 3;
	Node->ACLs = VFS_UnixToKovraACL(Inode->i_mode & 0777, Inode->i_uid, Inode->i_gid);
	return Node->ACLs != NULL;
}

void FreeACLs(tVFS_ACL *ACLs)
{
	if (ACLs && ACLs != &gVFS_ACL_EveryoneRW)
		free(ACLs);
}

} // namespace

extern "C" int Ext2_Install(char **Arguments)
{
	UNUSED(Arguments);
	VFS_AddDriver(&gExt2_FSInfo);
	return MODULE_ERR_OK;
}

extern "C" int Ext2_Cleanup(void)
{
	return 0;
}

extern "C" int Ext2_Detect(int FD)
{
	tExt2_SuperBlock sb;
	const size_t n = VFS_ReadAt(FD, 1024, 1024, &sb);
	if (n != 1024) {
		Log_Debug("Ext2", "_Detect: Read failed? (0x%x != 1024)", (Uint)n);
		return 0;
	}
	if (sb.s_magic != EXT2_MAGIC) {
		Log_Debug("Ext2", "_Detect: s_magic = 0x%x", sb.s_magic);
		return 0;
	}
	// ext3/4 volumes with features of their own are not ours.
	if (sb.s_rev_level >= 1 && (sb.s_feature_incompat & ~(Uint32)EXT2_INCOMPAT_KNOWN))
		return 0;
	return 2;
}

extern "C" tVFS_Node *Ext2_InitDevice(const char *Device, const char **Options)
{
	UNUSED(Options);
	if (Threads_GetUID() != 0) {
		Log_Notice("Ext2", "Mount of '%s' refused: not user 0", Device);
		return NULL;
	}
	bool readOnly = false;
	int fd = VFS_Open(Device, VFS_OPEN_READ | VFS_OPEN_WRITE);
	if (fd == -1) {
		fd = VFS_Open(Device, VFS_OPEN_READ);
		readOnly = true;
	}
	if (fd == -1) {
		Log_Warning("EXT2", "Unable to open '%s'", Device);
		return NULL;
	}
	tExt2_SuperBlock sb;
	if (VFS_ReadAt(fd, 1024, 1024, &sb) != 1024) {
		Log_Warning("EXT2", "Unable to read the superblock of '%s'", Device);
		VFS_Close(fd);
		return NULL;
	}
	if (sb.s_magic != EXT2_MAGIC) {
		Log_Warning("EXT2", "Volume '%s' is not an EXT2 volume (0x%x != 0xEF53)", Device, sb.s_magic);
		VFS_Close(fd);
		return NULL;
	}
	if (sb.s_blocks_per_group < 2) {
		Log_Warning("Ext2", "Blocks per group is too small (%i < %i)", sb.s_blocks_per_group, 2);
		VFS_Close(fd);
		return NULL;
	}
	if (sb.s_log_block_size > EXT2_MAX_LOG_BLOCK) {
		Log_Warning("Ext2", "Block size (log2) too large (%i > %i)", sb.s_log_block_size,
		            EXT2_MAX_LOG_BLOCK);
		VFS_Close(fd);
		return NULL;
	}
	// Every value first, then whether the device holds the whole volume
	// (its last byte reads).
	tExt2_Geometry geo = {};
	const char *why = Ext2_CheckSuper(&sb, ~(Uint64)0, &geo);
	const Uint64 deviceBytes = (Uint64)sb.s_blocks_count * geo.BlockSize;
	Uint8 last;
	if (!why && VFS_ReadAt(fd, deviceBytes - 1, 1, &last) != 1)
		why = "volume larger than the device";
	if (why) {
		Log_Warning("Ext2", "'%s' refused: %s (incompat 0x%x)", Device, why, sb.s_feature_incompat);
		VFS_Close(fd);
		return NULL;
	}

	tExt2_Disk *disk = (tExt2_Disk *)calloc(1, sizeof(tExt2_Disk) + geo.GroupCount * sizeof(tExt2_Group));
	if (!disk) {
		Log_Warning("EXT2", "Unable to allocate disk structure");
		VFS_Close(fd);
		return NULL;
	}
	disk->FD = fd;
	disk->Geo = geo;
	disk->BlockSize = geo.BlockSize;
	disk->GroupCount = (int)geo.GroupCount;
	disk->FirstBlock = sb.s_first_data_block + 1 + geo.GroupTableBlocks;
	disk->VolumeBytes = deviceBytes;
	disk->InodesCount = sb.s_inodes_count;
	disk->InodesPerGroup = sb.s_inodes_per_group;
	disk->BlocksCount = sb.s_blocks_count;
	disk->BlocksPerGroup = sb.s_blocks_per_group;
	disk->FirstDataBlock = sb.s_first_data_block;
	bool ok;
	{
		MutexGuard guard(&disk->lAlloc);
		disk->SuperBlock = sb;
		const Uint64 table = (Uint64)(sb.s_first_data_block + 1) * geo.BlockSize;
		ok = Ext2_int_DevRead(disk, table, geo.GroupCount * sizeof(tExt2_Group), disk->Groups);
		for (Uint32 g = 0; ok && g < geo.GroupCount; g++) {
			why = Ext2_CheckGroup(&sb, &geo, &disk->Groups[g], disk->FirstBlock);
			if (why) {
				Log_Warning("Ext2", "'%s' refused: group %i: %s", Device, (int)g, why);
				ok = false;
			}
		}
	}
	if (ok && !readOnly && !geo.ReadOnly) {
		// Rewriting the superblock as read tells whether the device takes writes.
		if (VFS_WriteAt(fd, 1024, 1024, &sb) != 1024)
			readOnly = true;
	}
	disk->bReadOnly = readOnly || geo.ReadOnly;
	if (ok && geo.ReadOnly)
		Log_Notice("Ext2",
		           "'%s': features compat 0x%x ro_compat 0x%x not kept here, mounted read-only",
		           Device, sb.s_feature_compat, sb.s_feature_ro_compat);

	tExt2_Inode &rootInode = disk->Root.Inode;
	if (ok && (!Ext2_int_ReadInode(disk, EXT2_ROOT_INO, &rootInode) ||
	           (rootInode.i_mode & EXT2_S_IFMT) != EXT2_S_IFDIR)) {
		Log_Warning("Ext2", "'%s' refused: no root directory", Device);
		ok = false;
	}
	if (ok) {
		disk->CacheID = Inode_GetHandle(NULL);
		ok = disk->CacheID && FillNode(disk, &disk->Root.Node, &rootInode, EXT2_ROOT_INO);
	}
	if (!ok) {
		if (disk->CacheID)
			Inode_ClearCache(disk->CacheID);
		VFS_Close(fd);
		free(disk);
		return NULL;
	}
	Log_Notice("Ext2", "'%s' ext2 revision %i, %i KiB blocks, %i groups%s", Device, (int)sb.s_rev_level,
	           (int)(geo.BlockSize / 1024), (int)geo.GroupCount, disk->bReadOnly ? ", read-only" : "");
	return &disk->Root.Node;
}

extern "C" void Ext2_Unmount(tVFS_Node *Node)
{
	tExt2_Disk *disk = (tExt2_Disk *)Node->ImplPtr;
	// Each node left is closed (written back and uncached) by its own
	// Close, which takes lCache itself; nothing else runs on the volume now.
	Inode_ClearCache(disk->CacheID);
	disk->CacheID = NULL;
	if (disk->Root.Node.Flags & EXT2_NODE_DIRTY)
		Ext2_int_WritebackNode(disk, &disk->Root.Node);
	// Every backup, however many groups there are.
	Ext2_int_UpdateSuperblock(disk);
	FreeACLs(disk->Root.Node.ACLs);
	VFS_Close(disk->FD);
	memset(disk, 0, sizeof(*disk));
	free(disk);
}

extern "C" tVFS_Node *Ext2_GetNodeFromINode(tVFS_Node *RootNode, Uint64 Inode)
{
	if (Inode > 0xFFFFFFFFull)
		return NULL;
	return Ext2_int_CreateNode((tExt2_Disk *)RootNode->ImplPtr, (Uint)Inode);
}

extern "C" bool Ext2_int_DevRead(tExt2_Disk *Disk, Uint64 Offset, size_t Length, void *Buffer)
{
	const Uint64 end = Disk->VolumeBytes;
	if (Offset > end || Length > end - Offset)
		return false;
	return VFS_ReadAt(Disk->FD, Offset, Length, Buffer) == Length;
}

extern "C" bool Ext2_int_DevWrite(tExt2_Disk *Disk, Uint64 Offset, size_t Length, const void *Buffer)
{
	if (Disk->bReadOnly)
		return false;
	const Uint64 end = Disk->VolumeBytes;
	if (Offset > end || Length > end - Offset)
		return false;
	if (VFS_WriteAt(Disk->FD, Offset, Length, Buffer) != Length) {
		Log_Warning("Ext2", "Device write of %u bytes at 0x%llx failed", (Uint)Length, Offset);
		return false;
	}
	return true;
}

extern "C" int Ext2_int_ReadInode(tExt2_Disk *Disk, Uint32 InodeId, tExt2_Inode *Inode)
{
	Uint64 addr;
	if (!InodeAddr(Disk, InodeId, &addr))
		return 0;
	return Ext2_int_DevRead(Disk, addr, sizeof(tExt2_Inode), Inode) ? 1 : 0;
}

extern "C" int Ext2_int_WriteInode(tExt2_Disk *Disk, Uint32 InodeId, tExt2_Inode *Inode)
{
	Uint64 addr;
	if (!InodeAddr(Disk, InodeId, &addr))
		return 0;
	return Ext2_int_DevWrite(Disk, addr, sizeof(tExt2_Inode), Inode) ? 1 : 0;
}

extern "C" int Ext2_int_WriteInodeRaw(tExt2_Disk *Disk, Uint32 InodeId, const void *Data, size_t Length)
{
	Uint64 addr;
	if (Length > Disk->Geo.InodeSize || !InodeAddr(Disk, InodeId, &addr))
		return 0;
	return Ext2_int_DevWrite(Disk, addr, Length, Data) ? 1 : 0;
}

extern "C" Uint64 Ext2_int_InodeSize(const tExt2_Inode *Inode)
{
	Uint64 size = Inode->i_size;
	if ((Inode->i_mode & EXT2_S_IFMT) == EXT2_S_IFREG)
		size |= (Uint64)Inode->i_dir_acl << 32;
	return size;
}

extern "C" bool Ext2_int_IsFastLink(const tExt2_Disk *Disk, const tExt2_Inode *Inode)
{
	if ((Inode->i_mode & EXT2_S_IFMT) != EXT2_S_IFLNK)
		return false;
	// An extended-attribute block counts in i_blocks but holds no target.
	const Uint32 ea = Inode->i_file_acl ? Disk->BlockSize / 512 : 0;
	return Inode->i_blocks == ea && Inode->i_size < EXT2_FAST_LINK_MAX;
}

extern "C" tVFS_Node *Ext2_int_CreateNode(tExt2_Disk *Disk, Uint InodeID)
{
	if (InodeID == 0)
		return NULL;
	if (InodeID == EXT2_ROOT_INO) {
		MutexGuard guard(&Disk->lCache);
		Disk->Root.Node.ReferenceCount++;
		return &Disk->Root.Node;
	}
	{
		MutexGuard guard(&Disk->lCache);
		if (tVFS_Node *cached = Inode_GetCache(Disk->CacheID, InodeID))
			return cached;
	}
	tExt2_NodeRec rec;
	memset(&rec, 0, sizeof(rec));
	if (!Ext2_int_ReadInode(Disk, InodeID, &rec.Inode))
		return NULL;
	if (!FillNode(Disk, &rec.Node, &rec.Inode, InodeID))
		return NULL;
	if (rec.Inode.i_links_count == 0)
		Log_Notice("Ext2", "Inode %p:%x is not referenced, bug?", Disk, InodeID);
	MutexGuard guard(&Disk->lCache);
	tVFS_Node *node = Inode_CacheNodeEx(Disk->CacheID, &rec.Node, sizeof(rec));
	// Another thread may have cached it meanwhile: ours goes.
	if (!node || node->ACLs != rec.Node.ACLs)
		FreeACLs(rec.Node.ACLs);
	return node;
}

extern "C" size_t Ext2_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Flags);
	tExt2_Disk *disk = (tExt2_Disk *)Node->ImplPtr;
	MutexGuard guard(&Node->Lock);
	tExt2_Inode *inode = Ext2_int_InodeOf(Node);
	const Uint64 size = Node->Size;
	if (Offset >= size || (Node->Flags & VFS_NODE_DIRECTORY))
		return 0;
	if (Length > size - Offset)
		Length = (size_t)(size - Offset);
	Uint8 *dest = (Uint8 *)Buffer;
	if (Ext2_int_IsFastLink(disk, inode)) {
		memcpy(dest, (const Uint8 *)inode->i_block + Offset, Length);
		return Length;
	}
	const Uint32 bs = disk->BlockSize;
	size_t done = 0;
	while (done < Length) {
		const Uint64 at = Offset + done;
		const Uint64 index = at / bs;
		const Uint32 off = (Uint32)(at % bs);
		// Adjacent blocks are read in one transfer.
		Uint32 block;
		if (Ext2_int_MapBlock(disk, inode->i_block, index, &block) != 0) {
			Log_Warning("Ext2", "Bad block map in inode 0x%llx (block %lli)", Node->Inode, index);
			break;
		}
		size_t run = bs - off;
		if (run > Length - done)
			run = Length - done;
		if (block == 0) {
			memset(dest + done, 0, run);
			done += run;
			continue;
		}
		for (Uint32 k = 1; done + run < Length && run < 0x10000; k++) {
			Uint32 next;
			if (Ext2_int_MapBlock(disk, inode->i_block, index + k, &next) != 0 ||
			    next != block + k)
				break;
			run += Length - done - run < bs ? Length - done - run : bs;
		}
		if (!Ext2_int_DevRead(disk, (Uint64)block * bs + off, run, dest + done)) {
			Log_Warning("Ext2", "Device read failed in inode 0x%llx (block %lli)", Node->Inode,
			            index);
			break;
		}
		done += run;
	}
	if (done == 0 && Length > 0) {
		errno = EIO;
		return VFS_IO_ERROR;
	}
	return done;
}

extern "C" void Ext2_CloseFile(tVFS_Node *Node)
{
	tExt2_Disk *disk = (tExt2_Disk *)Node->ImplPtr;
	{
		MutexGuard guard(&Node->Lock);
		if (Node->Flags & EXT2_NODE_DIRTY) {
			if (Ext2_int_WritebackNode(disk, Node) == 0)
				Node->Flags &= ~EXT2_NODE_DIRTY;
		}
	}
	MutexGuard guard(&disk->lCache);
	if (Node == &disk->Root.Node) {
		if (Node->ReferenceCount > 1)
			Node->ReferenceCount--;
		return;
	}
	tVFS_ACL *acls = Node->ACLs;
	const Uint64 id = Node->Inode;
	const Uint links = Node->ImplInt;
	if (Inode_UncacheNode(disk->CacheID, id) != 1)
		return;
	if (links == 0)
		Log_Warning("Ext2", "TODO: Remove inode when not referenced (%x)", (Uint)id);
	FreeACLs(acls);
}

extern "C" int Ext2_int_WritebackNode(tExt2_Disk *Disk, tVFS_Node *Node)
{
	if (Disk != Node->ImplPtr) {
		Log_Error("Ext2", "Ext2_int_WritebackNode - Disk != Node->ImplPtr");
		return -1;
	}
	tExt2_Inode *inode = Ext2_int_InodeOf(Node);
	if (Node->Flags & EXT2_NODE_READONLY) {
		Log_Notice("Ext2", "Not writing back readonly inode %p:%x", Disk, (Uint)Node->Inode);
		return 1;
	}
	// Type and permissions stay the inode's own.
	if ((inode->i_mode & EXT2_S_IFMT) == EXT2_S_IFREG) {
		inode->i_size = (Uint32)Node->Size;
		inode->i_dir_acl = (Uint32)(Node->Size >> 32);
	} else if (Node->Size != ~(Uint64)0) {
		inode->i_size = (Uint32)Node->Size;
	}
	inode->i_links_count = (Uint16)Node->ImplInt;
	inode->i_uid = (Uint16)Node->UID;
	inode->i_gid = (Uint16)Node->GID;
	inode->i_atime = (Uint32)(Node->ATime / 1000);
	inode->i_mtime = (Uint32)(Node->MTime / 1000);
	inode->i_ctime = (Uint32)(Node->CTime / 1000);
	return Ext2_int_WriteInode(Disk, (Uint32)Node->Inode, inode) ? 0 : -1;
}

extern "C" void Ext2_int_DumpInode(tExt2_Disk *Disk, Uint32 InodeID, tExt2_Inode *Inode)
{
	UNUSED(Disk);
	UNUSED(InodeID);
	UNUSED(Inode);
}
