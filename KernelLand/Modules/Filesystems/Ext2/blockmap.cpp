/*
 * The block map: file block N to a volume block through the 12 direct and
 * the single, double and triple indirect pointers, and storing a block at
 * N with the indirect blocks its path lacks.
 *
 * Every pointer met on the way must name a block past the superblock and
 * group table and inside the volume, and none may name a block of its own
 * path (an indirect block that points at itself or an ancestor), so a map
 * never leads outside the volume nor lets data overwrite the map. Entries
 * are read one at a time through the device's block cache; nothing of the
 * map is kept in memory.
 *
 * Storing allocates every missing level first and writes the new blocks
 * (zeroed but for their one entry) before the first of them is linked in,
 * so a failure part-way gives back what it took and changes nothing.
 */
#include <kovra.h>

#include "common.h"

namespace
{

bool ReadEntry(tExt2_Disk *Disk, Uint32 Block, Uint32 Index, Uint32 *Value)
{
	return Ext2_int_DevRead(Disk, (Uint64)Block * Disk->BlockSize + (Uint64)Index * 4, 4, Value);
}

bool WriteEntry(tExt2_Disk *Disk, Uint32 Block, Uint32 Index, Uint32 Value)
{
	return Ext2_int_DevWrite(Disk, (Uint64)Block * Disk->BlockSize + (Uint64)Index * 4, 4, &Value);
}

bool OnPath(const Uint32 *Path, int Count, Uint32 Block)
{
	for (int i = 0; i < Count; i++)
		if (Path[i] == Block)
			return true;
	return false;
}

// Walks the map of file block N: Path[0..*Levels) the indirect blocks met,
// *Found the number at the end (0 where a level is missing; then *Levels
// tells how far it got). -1 for a bad pointer or a failed read.
int Walk(tExt2_Disk *Disk, const Uint32 *Blocks, Uint64 N, int *Depth, Uint32 Index[3], Uint32 Path[3],
         int *Levels, Uint32 *Found)
{
	*Levels = 0;
	if (!Ext2_MapPath(N, Disk->BlockSize / 4, Depth, Index))
		return -1;
	Uint32 cur = *Depth == 0 ? Blocks[Index[0]] : Blocks[EXT2_IND_BLOCK + *Depth - 1];
	for (int level = 0; level < *Depth && cur != 0; level++) {
		if (!Ext2_int_IsDataBlock(Disk, cur) || OnPath(Path, level, cur))
			return -1;
		Path[level] = cur;
		*Levels = level + 1;
		if (!ReadEntry(Disk, cur, Index[level], &cur))
			return -1;
	}
	if (cur != 0 && (!Ext2_int_IsDataBlock(Disk, cur) || OnPath(Path, *Levels, cur)))
		return -1;
	*Found = cur;
	return 0;
}

} // namespace

extern "C" bool Ext2_int_IsDataBlock(const tExt2_Disk *Disk, Uint32 Block)
{
	return Block >= Disk->FirstBlock && Block < Disk->BlocksCount;
}

extern "C" int Ext2_int_MapBlock(tExt2_Disk *Disk, const Uint32 *Blocks, Uint64 N, Uint32 *Block)
{
	int depth, levels;
	Uint32 index[3], path[3];
	*Block = 0;
	return Walk(Disk, Blocks, N, &depth, index, path, &levels, Block);
}

extern "C" Uint64 Ext2_int_GetBlockAddr(tExt2_Disk *Disk, Uint32 *Blocks, int BlockNum)
{
	Uint32 block;
	if (BlockNum < 0 || Ext2_int_MapBlock(Disk, Blocks, (Uint64)BlockNum, &block) != 0)
		return 0;
	return (Uint64)block * Disk->BlockSize;
}

extern "C" int Ext2_int_SetBlock(tExt2_Disk *Disk, tExt2_Inode *Inode, Uint64 N, Uint32 Block)
{
	int depth, levels;
	Uint32 index[3], path[3], found = 0;
	if (Walk(Disk, Inode->i_block, N, &depth, index, path, &levels, &found) != 0)
		return 1;
	if (depth == 0) {
		Inode->i_block[index[0]] = Block;
		return 0;
	}
	if (levels == depth) {
		// Every indirect block is there: one entry changes.
		return WriteEntry(Disk, path[depth - 1], index[depth - 1], Block) ? 0 : 1;
	}

	// Levels [levels, depth) are missing: take them all first.
	Uint32 fresh[3] = {0, 0, 0};
	const int need = depth - levels;
	Uint32 hint = levels ? path[levels - 1] : Block;
	for (int i = 0; i < need; i++) {
		fresh[i] = Ext2_int_AllocateBlock(Disk, hint);
		if (!fresh[i]) {
			static const char *const what[] = {"Allocating indirect block failed",
			                                   "Allocating double indirect block failed",
			                                   "Allocating triple indirect block failed"};
			Log_Warning("Ext2", "%s", what[depth - 1]);
			for (int j = 0; j < i; j++)
				Ext2_int_DeallocateBlock(Disk, fresh[j]);
			return 1;
		}
		hint = fresh[i];
	}
	Uint32 *buf = (Uint32 *)calloc(1, Disk->BlockSize);
	bool ok = buf != NULL;
	for (int i = 0; ok && i < need; i++) {
		const int level = levels + i;
		memset(buf, 0, Disk->BlockSize);
		buf[index[level]] = i + 1 < need ? fresh[i + 1] : Block;
		ok = Ext2_int_DevWrite(Disk, (Uint64)fresh[i] * Disk->BlockSize, Disk->BlockSize, buf);
	}
	free(buf);
	// Link the first new block into what exists.
	if (ok) {
		if (levels == 0)
			Inode->i_block[EXT2_IND_BLOCK + depth - 1] = fresh[0];
		else
			ok = WriteEntry(Disk, path[levels - 1], index[levels - 1], fresh[0]);
	}
	if (!ok) {
		for (int i = 0; i < need; i++)
			Ext2_int_DeallocateBlock(Disk, fresh[i]);
		return 1;
	}
	Inode->i_blocks += need * (Disk->BlockSize / 512);
	return 0;
}

extern "C" Uint32 Ext2_int_SetBlocks(tExt2_Disk *Disk, tExt2_Inode *Inode, Uint64 N, Uint32 First,
                                     Uint32 Count)
{
	const Uint32 perBlock = Disk->BlockSize / 4;
	Uint32 *run = NULL;
	Uint32 done = 0;
	while (done < Count) {
		int depth, levels;
		Uint32 index[3], path[3], found = 0;
		if (Walk(Disk, Inode->i_block, N + done, &depth, index, path, &levels, &found) != 0 ||
		    found != 0)
			break;
		if (depth == 0) {
			Inode->i_block[index[0]] = First + done++;
			continue;
		}
		if (levels < depth) {
			// The first entry under a missing indirect block makes it.
			if (Ext2_int_SetBlock(Disk, Inode, N + done, First + done) != 0)
				break;
			done++;
			continue;
		}
		// The rest of this indirect block's entries in one write.
		const Uint32 at = index[depth - 1];
		Uint32 m = perBlock - at;
		if (m > Count - done)
			m = Count - done;
		if (!run && !(run = (Uint32 *)malloc(perBlock * 4)))
			break;
		for (Uint32 k = 0; k < m; k++)
			run[k] = First + done + k;
		if (!Ext2_int_DevWrite(Disk, (Uint64)path[depth - 1] * Disk->BlockSize + (Uint64)at * 4,
		                       (size_t)m * 4, run))
			break;
		done += m;
	}
	free(run);
	return done;
}

extern "C" int Ext2_int_AppendBlock(tVFS_Node *Node, tExt2_Inode *Inode, Uint32 Block)
{
	tExt2_Disk *disk = (tExt2_Disk *)Node->ImplPtr;
	const Uint64 size = Ext2_int_InodeSize(Inode);
	const Uint64 k = (size + disk->BlockSize - 1) / disk->BlockSize;
	if (Ext2_int_SetBlock(disk, Inode, k, Block) != 0) {
		Log_Warning("Ext2", "Appending %x to inode %p:%X failed", Block, disk, (Uint)Node->Inode);
		return 1;
	}
	Node->Flags |= EXT2_NODE_DIRTY;
	return 0;
}
