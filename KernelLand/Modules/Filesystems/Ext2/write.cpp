/*
 * Writing file data, block and inode allocation in the group bitmaps, and
 * the superblock and group table write-back.
 *
 * A write maps each block of its range; a hole gets a fresh block, written
 * whole (zeros around the data) before the map names it, and counted in
 * i_blocks. The allocator tries the block after the previous one first,
 * then scans groups from that one's onward; scans stay inside the group's
 * own blocks (the last group may be short) and never hand out the
 * superblock, the group table or a group's bitmaps and inode table even
 * where a bitmap bit is clear. Inodes below s_first_ino are never handed
 * out.
 *
 * Allocations change the in-memory counts under lAlloc and mark them
 * dirty; each operation that allocated writes the superblock (with the
 * backups of its first 64 groups) and the changed part of the group table
 * once before it returns, so the volume is consistent between calls;
 * unmounting writes every backup.
 */
#include <kovra.h>

#include "common.h"

namespace
{

constexpr Uint32 kScanChunk = 512;
constexpr Uint32 kMaxRun = 64; // blocks taken, written and mapped together
// Groups whose backups each operation rewrites (a volume without
// sparse_super has one in every group); all are written at unmount.
constexpr Uint32 kBackupGroupsPerFlush = 64;

Uint32 GroupOfBlock(const tExt2_Disk *Disk, Uint32 Block)
{
	return (Block - Disk->FirstDataBlock) / Disk->BlocksPerGroup;
}

// Blocks group G covers (the last one may be short).
Uint32 BlocksInGroup(const tExt2_Disk *Disk, Uint32 G)
{
	const Uint32 start = Disk->FirstDataBlock + G * Disk->BlocksPerGroup;
	const Uint32 left = Disk->BlocksCount - start;
	return left < Disk->BlocksPerGroup ? left : Disk->BlocksPerGroup;
}

// Block of group G holds the group's own bitmaps or inode table, or the
// primary superblock and group table.
bool IsMetadata(const tExt2_Disk *Disk, Uint32 G, Uint32 Block) REQUIRES(Disk->lAlloc)
{
	const tExt2_Group &g = Disk->Groups[G];
	return !Ext2_int_IsDataBlock(Disk, Block) || Block == g.bg_block_bitmap ||
	       Block == g.bg_inode_bitmap ||
	       (Block >= g.bg_inode_table && Block - g.bg_inode_table < Disk->Geo.InodeTableBlocks);
}

void MarkGroup(tExt2_Disk *Disk, Uint32 G) REQUIRES(Disk->lAlloc)
{
	Disk->bSuperDirty = true;
	Disk->bChanged = true;
	if (!Disk->bGroupsDirty || G < Disk->DirtyLo)
		Disk->DirtyLo = G;
	if (!Disk->bGroupsDirty || G > Disk->DirtyHi)
		Disk->DirtyHi = G;
	Disk->bGroupsDirty = true;
}

// Sets bit Bit of the bitmap in block Bitmap; false if it was set already
// or the device failed.
bool SetBit(tExt2_Disk *Disk, Uint32 Bitmap, Uint32 Bit, bool Value) REQUIRES(Disk->lAlloc)
{
	const Uint64 addr = (Uint64)Bitmap * Disk->BlockSize + Bit / 8;
	Uint8 byte;
	if (!Ext2_int_DevRead(Disk, addr, 1, &byte))
		return false;
	const Uint8 mask = (Uint8)(1u << (Bit % 8));
	if (((byte & mask) != 0) == Value)
		return false;
	byte = Value ? (byte | mask) : (byte & ~mask);
	return Ext2_int_DevWrite(Disk, addr, 1, &byte);
}

// The first clear bit below Bits of the bitmap in block Bitmap for which
// Usable holds; -1 for none, -2 for a device failure.
template <typename F> Sint64 ScanBitmap(tExt2_Disk *Disk, Uint32 Bitmap, Uint32 Bits, F Usable)
{
	Uint8 chunk[kScanChunk];
	const Uint32 bytes = (Bits + 7) / 8;
	for (Uint32 at = 0; at < bytes; at += kScanChunk) {
		const Uint32 len = bytes - at < kScanChunk ? bytes - at : kScanChunk;
		if (!Ext2_int_DevRead(Disk, (Uint64)Bitmap * Disk->BlockSize + at, len, chunk))
			return -2;
		for (Uint32 i = 0; i < len; i++) {
			if (chunk[i] == 0xFF)
				continue;
			for (Uint32 b = 0; b < 8; b++) {
				const Uint32 bit = (at + i) * 8 + b;
				if (bit >= Bits)
					return -1;
				if (!(chunk[i] & (1u << b)) && Usable(bit))
					return bit;
			}
		}
	}
	return -1;
}

// Takes block Block (bit clear, checked usable); false on a device failure.
bool TakeBlock(tExt2_Disk *Disk, Uint32 Block) REQUIRES(Disk->lAlloc)
{
	const Uint32 g = GroupOfBlock(Disk, Block);
	if (!SetBit(Disk, Disk->Groups[g].bg_block_bitmap,
	            (Block - Disk->FirstDataBlock) % Disk->BlocksPerGroup, true))
		return false;
	if (Disk->Groups[g].bg_free_blocks_count)
		Disk->Groups[g].bg_free_blocks_count--;
	if (Disk->SuperBlock.s_free_blocks_count)
		Disk->SuperBlock.s_free_blocks_count--;
	MarkGroup(Disk, g);
	return true;
}

// Writes up to one block of Src (NULL: zeros) at byte Off of file block
// Index, allocating the block for a hole. Hint: the previous block.
bool WriteBlock(tExt2_Disk *Disk, tVFS_Node *Node, Uint64 Index, Uint32 Off, Uint32 Len, const Uint8 *Src,
                Uint32 *Hint, Uint8 **Scratch) REQUIRES(Node->Lock)
{
	tExt2_Inode *inode = Ext2_int_InodeOf(Node);
	const Uint32 bs = Disk->BlockSize;
	Uint32 block;
	if (Ext2_int_MapBlock(Disk, inode->i_block, Index, &block) != 0) {
		Log_Warning("Ext2", "Bad block map in inode 0x%llx (block %lli)", Node->Inode, Index);
		errno = EIO;
		return false;
	}
	if (block != 0) {
		*Hint = block;
		if (Src)
			return Ext2_int_DevWrite(Disk, (Uint64)block * bs + Off, Len, Src);
		if (!*Scratch && !(*Scratch = (Uint8 *)calloc(1, bs)))
			return false;
		memset(*Scratch, 0, bs);
		return Ext2_int_DevWrite(Disk, (Uint64)block * bs + Off, Len, *Scratch);
	}
	block = Ext2_int_AllocateBlock(Disk, *Hint);
	if (!block) {
		errno = ENOSPC;
		return false;
	}
	// A new block is written whole before the map names it.
	const Uint8 *data = Src;
	if (Len < bs || !Src) {
		if (!*Scratch && !(*Scratch = (Uint8 *)calloc(1, bs))) {
			Ext2_int_DeallocateBlock(Disk, block);
			return false;
		}
		memset(*Scratch, 0, bs);
		if (Src)
			memcpy(*Scratch + Off, Src, Len);
		data = *Scratch;
	}
	if (!Ext2_int_DevWrite(Disk, (Uint64)block * bs, bs, data) ||
	    Ext2_int_SetBlock(Disk, inode, Index, block) != 0) {
		Log_Warning("Ext2", "Appending %x to inode %p:%X failed", block, Disk, (Uint)Node->Inode);
		Ext2_int_DeallocateBlock(Disk, block);
		errno = EIO;
		return false;
	}
	inode->i_blocks += bs / 512;
	Node->Flags |= EXT2_NODE_DIRTY;
	*Hint = block;
	return true;
}

// Whole blocks of a hole starting at file block Index, at most Max.
Uint32 HoleRun(tExt2_Disk *Disk, const tExt2_Inode *Inode, Uint64 Index, Uint32 Max)
{
	Uint32 n = 0;
	for (Uint32 b; n < Max && Ext2_int_MapBlock(Disk, Inode->i_block, Index + n, &b) == 0 && b == 0;)
		n++;
	return n;
}

// Writes Count whole blocks of Src into the hole at file block Index: the
// blocks are taken as one run where the bitmap allows, written in one
// transfer and named in the map together. The blocks stored.
Uint32 WriteRun(tExt2_Disk *Disk, tVFS_Node *Node, Uint64 Index, Uint32 Count, const Uint8 *Src, Uint32 *Hint)
    REQUIRES(Node->Lock)
{
	tExt2_Inode *inode = Ext2_int_InodeOf(Node);
	const Uint32 bs = Disk->BlockSize;
	Uint32 got = 0;
	const Uint32 first = Ext2_int_AllocateRun(Disk, *Hint, Count, &got);
	if (!first) {
		errno = ENOSPC;
		return 0;
	}
	Uint32 linked = 0;
	if (Ext2_int_DevWrite(Disk, (Uint64)first * bs, (size_t)got * bs, Src))
		linked = Ext2_int_SetBlocks(Disk, inode, Index, first, got);
	for (Uint32 k = linked; k < got; k++)
		Ext2_int_DeallocateBlock(Disk, first + k);
	if (linked < got)
		errno = EIO;
	if (linked) {
		inode->i_blocks += linked * (bs / 512);
		Node->Flags |= EXT2_NODE_DIRTY;
		*Hint = first + linked - 1;
	}
	return linked;
}

// Writes Len bytes of Src (NULL: zeros) at Offset; the bytes written.
size_t WriteSpan(tExt2_Disk *Disk, tVFS_Node *Node, Uint64 Offset, size_t Len, const Uint8 *Src,
                 Uint8 **Scratch) REQUIRES(Node->Lock)
{
	const Uint32 bs = Disk->BlockSize;
	Uint32 hint = 0;
	if (Offset >= bs)
		Ext2_int_MapBlock(Disk, Ext2_int_InodeOf(Node)->i_block, Offset / bs - 1, &hint);
	size_t done = 0;
	while (done < Len) {
		const Uint64 at = Offset + done;
		const Uint32 off = (Uint32)(at % bs);
		// Whole blocks into a hole go as one run.
		if (Src && off == 0 && Len - done >= bs) {
			const Uint32 want =
			    (Uint32)((Len - done) / bs < kMaxRun ? (Len - done) / bs : kMaxRun);
			const Uint32 holes = HoleRun(Disk, Ext2_int_InodeOf(Node), at / bs, want);
			if (holes > 1) {
				const Uint32 stored = WriteRun(Disk, Node, at / bs, holes, Src + done, &hint);
				done += (size_t)stored * bs;
				if (stored == 0)
					break;
				continue;
			}
		}
		const Uint32 n = (Uint32)(Len - done < bs - off ? Len - done : bs - off);
		if (!WriteBlock(Disk, Node, at / bs, off, n, Src ? Src + done : NULL, &hint, Scratch))
			break;
		done += n;
	}
	return done;
}

} // namespace

extern "C" size_t Ext2_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags)
{
	UNUSED(Flags);
	tExt2_Disk *disk = (tExt2_Disk *)Node->ImplPtr;
	if (Node->Flags & EXT2_NODE_READONLY) {
		errno = EROFS;
		return VFS_IO_ERROR;
	}
	if (Node->Flags & VFS_NODE_DIRECTORY)
		return 0;
	MutexGuard guard(&Node->Lock);
	tExt2_Inode *inode = Ext2_int_InodeOf(Node);
	const Uint32 bs = disk->BlockSize;

	// A short link target lives in the inode itself.
	if ((Node->Flags & VFS_NODE_SYMLINK) && Node->Size == 0 && Offset == 0 &&
	    Length < EXT2_FAST_LINK_MAX && Length > 0 && Ext2_int_IsFastLink(disk, inode)) {
		memset(inode->i_block, 0, sizeof(inode->i_block));
		memcpy(inode->i_block, Buffer, Length);
		Node->Size = Length;
		inode->i_size = (Uint32)Length;
		Node->MTime = now();
		Node->Flags |= EXT2_NODE_DIRTY;
		return Length;
	}
	if (Ext2_int_IsFastLink(disk, inode) && Node->Size > 0) {
		errno = EINVAL;
		return VFS_IO_ERROR;
	}

	const bool large = disk->Geo.LargeFile && !(Node->Flags & VFS_NODE_SYMLINK);
	const Uint64 limit = large ? 0xFFFFFFFFull : 0x7FFFFFFFull;
	const Uint64 size = Node->Size;
	const Uint64 allocated = (size + bs - 1) / bs * bs;
	if (Offset > allocated || Offset >= limit)
		return 0;
	if (Length > limit - Offset)
		Length = (size_t)(limit - Offset);
	if (Length == 0)
		return 0;

	Uint8 *scratch = NULL;
	errno = 0;
	bool ok = true;
	// Bytes between the end and a later start read as zeros.
	if (Offset > size)
		ok = WriteSpan(disk, Node, size, (size_t)(Offset - size), NULL, &scratch) == Offset - size;
	const size_t done = ok ? WriteSpan(disk, Node, Offset, Length, (const Uint8 *)Buffer, &scratch) : 0;
	free(scratch);
	if (done > 0 && Offset + done > size) {
		Node->Size = Offset + done;
		inode->i_size = (Uint32)Node->Size;
		if ((inode->i_mode & EXT2_S_IFMT) == EXT2_S_IFREG)
			inode->i_dir_acl = (Uint32)(Node->Size >> 32);
	}
	if (done > 0) {
		Node->MTime = now();
		Node->Flags |= EXT2_NODE_DIRTY;
	}
	Ext2_int_FlushCounts(disk);
	if (done == 0) {
		if (!errno)
			errno = EIO;
		return VFS_IO_ERROR;
	}
	return done;
}

extern "C" Uint32 Ext2_int_AllocateBlock(tExt2_Disk *Disk, Uint32 PrevBlock)
{
	MutexGuard guard(&Disk->lAlloc);
	if (Disk->bReadOnly || Disk->SuperBlock.s_free_blocks_count == 0)
		return 0;
	// The block after the previous one keeps files contiguous.
	const Uint32 next = PrevBlock + 1;
	if (Ext2_int_IsDataBlock(Disk, PrevBlock) && Ext2_int_IsDataBlock(Disk, next) &&
	    GroupOfBlock(Disk, next) == GroupOfBlock(Disk, PrevBlock)) {
		const Uint32 g = GroupOfBlock(Disk, next);
		if (Disk->Groups[g].bg_free_blocks_count && !IsMetadata(Disk, g, next) &&
		    TakeBlock(Disk, next))
			return next;
	}
	const Uint32 groups = (Uint32)Disk->GroupCount;
	const Uint32 first = Ext2_int_IsDataBlock(Disk, PrevBlock) ? GroupOfBlock(Disk, PrevBlock) : 0;
	for (Uint32 n = 0; n < groups; n++) {
		const Uint32 g = (first + n) % groups;
		if (!Disk->Groups[g].bg_free_blocks_count)
			continue;
		const Uint32 base = Disk->FirstDataBlock + g * Disk->BlocksPerGroup;
		const Sint64 bit = ScanBitmap(
		    Disk, Disk->Groups[g].bg_block_bitmap, BlocksInGroup(Disk, g),
		    [&](Uint32 b) NO_THREAD_SAFETY_ANALYSIS { return !IsMetadata(Disk, g, base + b); });
		if (bit == -2)
			return 0;
		if (bit < 0) {
			Log_Notice(
			    "Ext2",
			    "Ext2_int_AllocateBlock - Out of block in group %p:%i but header reported free",
			    Disk, (int)g);
			continue;
		}
		if (TakeBlock(Disk, base + (Uint32)bit))
			return base + (Uint32)bit;
		return 0;
	}
	Log_Notice("Ext2", "Ext2_int_AllocateBlock - Out of blockss on %p, but superblock says some free",
	           Disk);
	return 0;
}

extern "C" Uint32 Ext2_int_AllocateRun(tExt2_Disk *Disk, Uint32 PrevBlock, Uint32 Want, Uint32 *Got)
{
	*Got = 0;
	const Uint32 first = Ext2_int_AllocateBlock(Disk, PrevBlock);
	if (!first)
		return 0;
	*Got = 1;
	MutexGuard guard(&Disk->lAlloc);
	// The blocks right after it in its group whose bits are clear.
	const Uint32 g = GroupOfBlock(Disk, first);
	const Uint32 base = Disk->FirstDataBlock + g * Disk->BlocksPerGroup;
	const Uint32 end = base + BlocksInGroup(Disk, g);
	Uint32 more = Want - 1;
	if (more > end - first - 1)
		more = end - first - 1;
	if (more > Disk->Groups[g].bg_free_blocks_count)
		more = Disk->Groups[g].bg_free_blocks_count;
	if (more > Disk->SuperBlock.s_free_blocks_count)
		more = Disk->SuperBlock.s_free_blocks_count;
	if (more == 0)
		return first;
	const Uint32 bit0 = first + 1 - base;
	const Uint32 byte0 = bit0 / 8, bytes = (bit0 + more - 1) / 8 - byte0 + 1;
	Uint8 map[kMaxRun / 8 + 2];
	const Uint64 addr = (Uint64)Disk->Groups[g].bg_block_bitmap * Disk->BlockSize + byte0;
	if (bytes > sizeof(map) || !Ext2_int_DevRead(Disk, addr, bytes, map))
		return first;
	Uint32 n = 0;
	for (; n < more; n++) {
		const Uint32 bit = bit0 + n - byte0 * 8;
		if ((map[bit / 8] & (1u << (bit % 8))) || IsMetadata(Disk, g, first + 1 + n))
			break;
		map[bit / 8] |= (Uint8)(1u << (bit % 8));
	}
	if (n == 0 || !Ext2_int_DevWrite(Disk, addr, bytes, map))
		return first;
	Disk->Groups[g].bg_free_blocks_count = (Uint16)(Disk->Groups[g].bg_free_blocks_count - n);
	Disk->SuperBlock.s_free_blocks_count -= n;
	MarkGroup(Disk, g);
	*Got = 1 + n;
	return first;
}

extern "C" Uint32 Ext2_int_AllocateInode(tExt2_Disk *Disk, Uint32 Parent)
{
	MutexGuard guard(&Disk->lAlloc);
	if (Disk->bReadOnly)
		return 0;
	if (Disk->SuperBlock.s_free_inodes_count == 0) {
		Log_Notice("Ext2", "Ext2_int_AllocateInode - Out of inodes on %p", Disk);
		return 0;
	}
	const Uint32 groups = (Uint32)Disk->GroupCount;
	const Uint32 ipg = Disk->InodesPerGroup;
	const Uint32 first = Parent >= 1 && Parent <= Disk->InodesCount ? (Parent - 1) / ipg : 0;
	for (Uint32 n = 0; n < groups; n++) {
		const Uint32 g = (first + n) % groups;
		if (!Disk->Groups[g].bg_free_inodes_count)
			continue;
		const Uint32 base = g * ipg + 1;
		const Sint64 bit = ScanBitmap(Disk, Disk->Groups[g].bg_inode_bitmap, ipg, [&](Uint32 b) {
			return base + b >= Disk->Geo.FirstIno && base + b <= Disk->InodesCount;
		});
		if (bit == -2)
			return 0;
		if (bit < 0) {
			Log_Notice(
			    "Ext2",
			    "Ext2_int_AllocateInode - Out of inodes in group %p:%i but header reported free",
			    Disk, (int)g);
			continue;
		}
		if (!SetBit(Disk, Disk->Groups[g].bg_inode_bitmap, (Uint32)bit, true))
			return 0;
		Disk->Groups[g].bg_free_inodes_count--;
		Disk->SuperBlock.s_free_inodes_count--;
		MarkGroup(Disk, g);
		Log_Debug("Ext2", "Ext2_int_AllocateInode - Allocated 0x%x", base + (Uint32)bit);
		return base + (Uint32)bit;
	}
	Log_Notice("Ext2", "Ext2_int_AllocateInode - Out of inodes on %p, but superblock says some free",
	           Disk);
	return 0;
}

extern "C" void Ext2_int_DeallocateBlock(tExt2_Disk *Disk, Uint32 Block)
{
	if (!Ext2_int_IsDataBlock(Disk, Block))
		return;
	MutexGuard guard(&Disk->lAlloc);
	const Uint32 g = GroupOfBlock(Disk, Block);
	if (!SetBit(Disk, Disk->Groups[g].bg_block_bitmap,
	            (Block - Disk->FirstDataBlock) % Disk->BlocksPerGroup, false))
		return;
	if (Disk->Groups[g].bg_free_blocks_count < BlocksInGroup(Disk, g))
		Disk->Groups[g].bg_free_blocks_count++;
	if (Disk->SuperBlock.s_free_blocks_count < Disk->BlocksCount)
		Disk->SuperBlock.s_free_blocks_count++;
	MarkGroup(Disk, g);
}

extern "C" void Ext2_int_DereferenceInode(tExt2_Disk *Disk, Uint32 Inode)
{
	if (Inode < Disk->Geo.FirstIno || Inode > Disk->InodesCount)
		return;
	MutexGuard guard(&Disk->lAlloc);
	const Uint32 g = (Inode - 1) / Disk->InodesPerGroup;
	if (!SetBit(Disk, Disk->Groups[g].bg_inode_bitmap, (Inode - 1) % Disk->InodesPerGroup, false))
		return;
	if (Disk->Groups[g].bg_free_inodes_count < Disk->InodesPerGroup)
		Disk->Groups[g].bg_free_inodes_count++;
	if (Disk->SuperBlock.s_free_inodes_count < Disk->InodesCount)
		Disk->SuperBlock.s_free_inodes_count++;
	MarkGroup(Disk, g);
}

extern "C" void Ext2_int_CountDir(tExt2_Disk *Disk, Uint32 Inode, int Delta)
{
	if (Inode == 0 || Inode > Disk->InodesCount)
		return;
	MutexGuard guard(&Disk->lAlloc);
	const Uint32 g = (Inode - 1) / Disk->InodesPerGroup;
	Disk->Groups[g].bg_used_dirs_count = (Uint16)(Disk->Groups[g].bg_used_dirs_count + Delta);
	MarkGroup(Disk, g);
}

extern "C" void Ext2_int_UpdateSuperblock(tExt2_Disk *Disk)
{
	MutexGuard guard(&Disk->lAlloc);
	// A volume only read keeps its backups as they are.
	if (!Disk->bChanged)
		return;
	Disk->bSuperDirty = true;
	Disk->bGroupsDirty = true;
	Disk->DirtyLo = 0;
	Disk->DirtyHi = (Uint32)Disk->GroupCount - 1;
	Ext2_int_WriteCounts(Disk, (Uint32)Disk->GroupCount);
}

extern "C" void Ext2_int_FlushCounts(tExt2_Disk *Disk)
{
	MutexGuard guard(&Disk->lAlloc);
	Ext2_int_WriteCounts(Disk, kBackupGroupsPerFlush);
}

extern "C" void Ext2_int_WriteCounts(tExt2_Disk *Disk, Uint32 BackupGroups)
{
	if (Disk->bReadOnly || !Disk->bSuperDirty)
		return;
	const Uint32 bs = Disk->BlockSize;
	tExt2_SuperBlock &sb = Disk->SuperBlock;
	sb.s_block_group_nr = 0;
	bool ok = Ext2_int_DevWrite(Disk, 1024, sizeof(sb), &sb);
	if (Disk->bGroupsDirty) {
		const Uint64 table = (Uint64)(Disk->FirstDataBlock + 1) * bs;
		const Uint32 lo = Disk->DirtyLo, count = Disk->DirtyHi - Disk->DirtyLo + 1;
		ok = Ext2_int_DevWrite(Disk, table + lo * sizeof(tExt2_Group), count * sizeof(tExt2_Group),
		                       &Disk->Groups[lo]) &&
		     ok;
	}
	// Backups at the first block of each group that keeps one (whole groups only).
	const Uint32 whole = Disk->BlocksCount / Disk->BlocksPerGroup;
	tExt2_SuperBlock copy = sb;
	for (Uint32 g = 1; g < whole && g < BackupGroups; g++) {
		if (!Ext2_HasBackup(&sb, g))
			continue;
		if (sb.s_rev_level >= 1)
			copy.s_block_group_nr = (Uint16)g;
		ok = Ext2_int_DevWrite(Disk, (Uint64)(Disk->FirstDataBlock + g * Disk->BlocksPerGroup) * bs,
		                       sizeof(copy), &copy) &&
		     ok;
	}
	if (ok) {
		Disk->bSuperDirty = false;
		Disk->bGroupsDirty = false;
	}
}
