/*
 * Volume manager: disks and their partitions as files under /Devices/LVM.
 *
 * A disk driver registers each disk with LVM_AddVolume. The manager reads
 * block 0, lets the MBR format count the partitions, allocates the volume
 * (record, name and partition slots in one heap block), puts a sector cache
 * in front of the driver and lets the format fill the slots. The disk then
 * shows as /Devices/LVM/<name>/ROOT (read only) and /Devices/LVM/<name>/<n>.
 *
 * Byte reads and writes clip to the node's size, add the partition's start
 * and go through the block helpers; whole blocks come from the cache where
 * present, misses are gathered into one driver call and offered to the
 * cache. Writes go through the cache's write-through or, for blocks it does
 * not hold, straight to the driver.
 *
 * Locking: a volume's Lock is held over each byte-level read or write of
 * that disk (cache misses, fills and edge read-modify-writes stay
 * consistent). Volumes are appended under glLVM_Volumes after they are
 * complete, so readers walk the list without a lock. Partition slots never
 * change after registration.
 */
#include <api_drv_disk.h>
#include <fs_devfs.h>
#include <modules.h>

#include "lvm_int.h"

namespace
{

constexpr int kEINVAL = 5;
constexpr int kENOENT = 13;
constexpr int kEBUSY = 9;
constexpr size_t kCachePages = 1024;
static_assert(LVM_MAX_BLOCKSIZE <= DRVUTIL_MAX_BLOCKSIZE, "the block helpers buffer one block");

tShortSpinlock glLVM_Volumes;

inline Uint64 DiskBytes(const tLVM_Vol *Vol)
{
	return Vol->BlockCount * (Uint64)Vol->BlockSize;
}

// Length clipped to a node of Size bytes; 0 when Offset is at or past its end.
inline size_t Clip(Uint64 Size, Uint64 Offset, size_t Length)
{
	if (Offset >= Size)
		return 0;
	return Size - Offset < Length ? (size_t)(Size - Offset) : Length;
}

void CopyName(char Dest[256], const char *Name)
{
	strncpy(Dest, Name, 255);
	Dest[255] = '\0';
}

} // namespace

extern "C" {

size_t LVM_Vol_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
size_t LVM_Vol_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags);
tVFS_Node *LVM_Vol_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
int LVM_Vol_ReadDir(tVFS_Node *Node, int ID, char Dest[256]);
size_t LVM_SubVol_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
size_t LVM_SubVol_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags);
tVFS_Node *LVM_Root_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
int LVM_Root_ReadDir(tVFS_Node *Node, int ID, char Dest[256]);
void LVM_CloseNode(tVFS_Node *Node);
Uint LVM_int_DrvUtil_ReadBlock(Uint64 Block, Uint Count, void *Buffer, void *Argument);
Uint LVM_int_DrvUtil_WriteBlock(Uint64 Block, Uint Count, const void *Buffer, void *Argument);
int LVM_int_CacheWriteback(void *ID, Uint64 Sector, const void *Buffer);
int LVM_Initialise(char **Arguments);
int LVM_Cleanup(void);

tVFS_NodeType gLVM_RootNodeType = {
    .TypeName = nullptr,
    .Flags = 0,
    .Reference = nullptr,
    .Close = nullptr,
    .IOCtl = nullptr,
    .Read = nullptr,
    .Write = nullptr,
    .MMap = nullptr,
    .Truncate = nullptr,
    .FindDir = LVM_Root_FindDir,
    .ReadDir = LVM_Root_ReadDir,
    .MkNod = nullptr,
    .Unlink = nullptr,
    .Link = nullptr,
};

tVFS_NodeType gLVM_VolNodeType = {
    .TypeName = nullptr,
    .Flags = 0,
    .Reference = nullptr,
    .Close = LVM_CloseNode,
    .IOCtl = nullptr,
    .Read = LVM_Vol_Read,
    .Write = LVM_Vol_Write,
    .MMap = nullptr,
    .Truncate = nullptr,
    .FindDir = LVM_Vol_FindDir,
    .ReadDir = LVM_Vol_ReadDir,
    .MkNod = nullptr,
    .Unlink = nullptr,
    .Link = nullptr,
};

tVFS_NodeType gLVM_SubVolNodeType = {
    .TypeName = nullptr,
    .Flags = 0,
    .Reference = nullptr,
    .Close = LVM_CloseNode,
    .IOCtl = nullptr,
    .Read = LVM_SubVol_Read,
    .Write = LVM_SubVol_Write,
    .MMap = nullptr,
    .Truncate = nullptr,
    .FindDir = nullptr,
    .ReadDir = nullptr,
    .MkNod = nullptr,
    .Unlink = nullptr,
    .Link = nullptr,
};

tLVM_Vol *gpLVM_FirstVolume;
tLVM_Vol **gpLVM_LastVolume = &gpLVM_FirstVolume;

tDevFS_Driver gLVM_DevFS = {
    .Next = nullptr,
    .Name = "LVM",
    .RootNode =
        {
            .Type = &gLVM_RootNodeType,
            .Size = ~(Uint64)0,
            .Flags = VFS_NODE_DIRECTORY,
        },
};

MODULE_DEFINE(0, 0x0001, LVM, LVM_Initialise, LVM_Cleanup);

int LVM_Initialise(char **Arguments)
{
	UNUSED(Arguments);
	DevFS_AddDevice(&gLVM_DevFS);
	return MODULE_ERR_OK;
}

// ---- Registration ------------------------------------------------------------------------

void *LVM_AddVolume(const tLVM_VolType *Type, const char *Name, void *Ptr, size_t BlockSize,
                    size_t BlockCount)
{
	// The block helpers' scratch and the cache both hold at most 4 KiB.
	if (BlockSize == 0 || BlockCount == 0 || BlockSize < LVM_MIN_BLOCKSIZE ||
	    BlockSize > LVM_MAX_BLOCKSIZE) {
		Log_Error("LVM", "BlockSize(0x%x)/BlockCount(0x%x) invalid in LVM_AddVolume", BlockSize,
		          BlockCount);
		return nullptr;
	}
	if (!Type || !Type->Read || !Name) {
		Log_Error("LVM", "LVM_AddVolume - no driver operations or name");
		return nullptr;
	}

	void *first = malloc(BlockSize);
	if (!first) {
		Log_Error("LVM", "LVM_AddVolume - malloc error on %i bytes", (int)BlockSize);
		return nullptr;
	}
	if (Type->Read(Ptr, 0, 1, first) != 1) {
		Log_Error("LVM", "LVM_AddVolume - Failed to read first sector");
		free(first);
		return nullptr;
	}

	// Counting reads through a bare record: no cache, no slots yet.
	tLVM_Vol probe = {};
	probe.Type = Type;
	probe.Ptr = Ptr;
	probe.BlockSize = BlockSize;
	probe.BlockCount = BlockCount;
	int count = gLVM_MBRType.CountSubvolumes(&probe, first);
	if (count < 0)
		count = 0;
	Log_Debug("LVM", "Volume %s as format %s gives %i sub-volumes", Name, gLVM_MBRType.Name, count);

	const size_t nameLen = strlen(Name) + 1;
	const size_t slotsAt =
	    (sizeof(tLVM_Vol) + nameLen + alignof(tLVM_SubVolume *) - 1) & ~(alignof(tLVM_SubVolume *) - 1);
	const size_t total = slotsAt + (size_t)count * sizeof(tLVM_SubVolume *);
	tLVM_Vol *vol = (tLVM_Vol *)calloc(1, total);
	if (!vol) {
		Log_Error("LVM", "LVM_AddVolume - malloc error on %i bytes", (int)total);
		free(first);
		return nullptr;
	}
	vol->Type = Type;
	vol->Ptr = Ptr;
	vol->BlockSize = BlockSize;
	vol->BlockCount = BlockCount;
	vol->nSubVolumes = count;
	vol->SubVolumes = (tLVM_SubVolume **)((Uint8 *)vol + slotsAt);
	memcpy(vol->Name, Name, nameLen);

	vol->DirNode.Type = &gLVM_VolNodeType;
	vol->DirNode.ImplPtr = vol;
	vol->DirNode.Flags = VFS_NODE_DIRECTORY;
	vol->DirNode.Size = ~(Uint64)0;
	vol->VolNode.Type = &gLVM_VolNodeType;
	vol->VolNode.ImplPtr = vol;
	vol->VolNode.Size = DiskBytes(vol);

	vol->CacheHandle = IOCache_Create(LVM_int_CacheWriteback, vol, (int)BlockSize, (int)kCachePages);

	gLVM_MBRType.PopulateSubvolumes(vol, first);
	free(first);

	ShortLockGuard guard(&glLVM_Volumes);
	*gpLVM_LastVolume = vol;
	gpLVM_LastVolume = &vol->Next;
	return vol;
}

void LVM_int_SetSubvolume_Anon(tLVM_Vol *Volume, int Index, Uint64 FirstBlock, Uint64 BlockCount)
{
	if (Index < 0 || Index >= Volume->nSubVolumes) {
		Log_Warning("LVM", "SV ID is out of range (0 < %i < %i)", Index, Volume->nSubVolumes);
		return;
	}
	if (Volume->SubVolumes[Index]) {
		Log_Warning("LVM", "Attempt to set SV %i of %p twice", Index, Volume);
		return;
	}
	// A table may claim anything: the partition must lie on the disk.
	if (FirstBlock >= Volume->BlockCount || BlockCount > Volume->BlockCount - FirstBlock) {
		Log_Warning("LVM",
		            "Partition %s/%i - 0x%llx+0x%llx blocks lies outside the disk (0x%llx blocks)",
		            Volume->Name, Index, FirstBlock, BlockCount, Volume->BlockCount);
		return;
	}

	char name[12];
	const size_t nameLen = (size_t)snprintf(name, sizeof(name), "%i", Index) + 1;
	tLVM_SubVolume *sv = (tLVM_SubVolume *)calloc(1, sizeof(tLVM_SubVolume) + nameLen);
	if (!sv)
		return;
	sv->Vol = Volume;
	sv->FirstBlock = FirstBlock;
	sv->BlockCount = BlockCount;
	memcpy(sv->Name, name, nameLen);
	sv->Node.Type = &gLVM_SubVolNodeType;
	sv->Node.ImplPtr = sv;
	sv->Node.Size = BlockCount * (Uint64)Volume->BlockSize;
	Volume->SubVolumes[Index] = sv;
	Log_Log("LVM", "Partition %s/%s - 0x%llx+0x%llx blocks", Volume->Name, sv->Name, FirstBlock,
	        BlockCount);
}

// ---- Block path ------------------------------------------------------------------------------

size_t LVM_int_ReadVolume(tLVM_Vol *Volume, Uint64 BlockNum, size_t BlockCount, void *Dest)
{
	// Addresses come from disk tables too: never ask past the end.
	if (BlockNum >= Volume->BlockCount)
		return 0;
	if (BlockCount > Volume->BlockCount - BlockNum)
		BlockCount = (size_t)(Volume->BlockCount - BlockNum);
	if (!Volume->CacheHandle) {
		const int r = Volume->Type->Read(Volume->Ptr, BlockNum, BlockCount, Dest);
		return r < 0 ? 0 : ((size_t)r < BlockCount ? (size_t)r : BlockCount);
	}

	Uint8 *dest = (Uint8 *)Dest;
	size_t done = 0;
	while (done < BlockCount) {
		while (done < BlockCount && IOCache_Read(Volume->CacheHandle, BlockNum + done, dest) == 1) {
			done++;
			dest += Volume->BlockSize;
		}
		if (done == BlockCount)
			break;
		// The run of misses up to the next hit goes to the driver in one
		// call. Probing copies a hit straight into its own slot, which the
		// driver call (covering only the misses) leaves alone.
		size_t run = 1;
		bool hitAfter = false;
		while (done + run < BlockCount) {
			if (IOCache_Read(Volume->CacheHandle, BlockNum + done + run,
			                 dest + run * Volume->BlockSize) == 1) {
				hitAfter = true;
				break;
			}
			run++;
		}
		const int r = Volume->Type->Read(Volume->Ptr, BlockNum + done, run, dest);
		const size_t got = r < 0 ? 0 : ((size_t)r < run ? (size_t)r : run);
		for (size_t i = 0; i < got; i++)
			IOCache_Add(Volume->CacheHandle, BlockNum + done + i, dest + i * Volume->BlockSize);
		done += got;
		dest += got * Volume->BlockSize;
		if (got != run)
			break;
		if (hitAfter) {
			done++;
			dest += Volume->BlockSize;
		}
	}
	return done;
}

size_t LVM_int_WriteVolume(tLVM_Vol *Volume, Uint64 BlockNum, size_t BlockCount, const void *Src)
{
	if (!Volume->Type->Write || BlockNum >= Volume->BlockCount)
		return 0;
	if (BlockCount > Volume->BlockCount - BlockNum)
		BlockCount = (size_t)(Volume->BlockCount - BlockNum);
	if (!Volume->CacheHandle) {
		const int r = Volume->Type->Write(Volume->Ptr, BlockNum, BlockCount, Src);
		return r < 0 ? 0 : ((size_t)r < BlockCount ? (size_t)r : BlockCount);
	}

	const Uint8 *src = (const Uint8 *)Src;
	for (size_t i = 0; i < BlockCount; i++, src += Volume->BlockSize) {
		const int r = IOCache_Write(Volume->CacheHandle, BlockNum + i, src);
		if (r == 1)
			continue;
		// -1: the write-through failed; the block is not written.
		if (r < 0 || Volume->Type->Write(Volume->Ptr, BlockNum + i, 1, src) != 1)
			return i;
	}
	return BlockCount;
}

Uint LVM_int_DrvUtil_ReadBlock(Uint64 Block, Uint Count, void *Buffer, void *Argument)
{
	return (Uint)LVM_int_ReadVolume((tLVM_Vol *)Argument, Block, Count, Buffer);
}

Uint LVM_int_DrvUtil_WriteBlock(Uint64 Block, Uint Count, const void *Buffer, void *Argument)
{
	return (Uint)LVM_int_WriteVolume((tLVM_Vol *)Argument, Block, Count, Buffer);
}

int LVM_int_CacheWriteback(void *ID, Uint64 Sector, const void *Buffer)
{
	tLVM_Vol *vol = (tLVM_Vol *)ID;
	if (!vol->Type->Write)
		return 0;
	return vol->Type->Write(vol->Ptr, Sector, 1, Buffer);
}

// ---- Node operations -------------------------------------------------------------------------

size_t LVM_Vol_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Flags);
	tLVM_Vol *vol = (tLVM_Vol *)Node->ImplPtr;
	const Uint64 size = DiskBytes(vol);
	if (Offset >= size)
		return 0;
	Length = Clip(size, Offset, Length);
	MutexGuard guard(&vol->Lock);
	return DrvUtil_ReadBlock(Offset, Length, Buffer, LVM_int_DrvUtil_ReadBlock, vol->BlockSize, vol);
}

size_t LVM_Vol_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Offset);
	UNUSED(Length);
	UNUSED(Buffer);
	UNUSED(Flags);
	return 0;
}

size_t LVM_SubVol_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Flags);
	tLVM_SubVolume *sv = (tLVM_SubVolume *)Node->ImplPtr;
	tLVM_Vol *vol = sv->Vol;
	const Uint64 size = sv->BlockCount * (Uint64)vol->BlockSize;
	if (Offset >= size)
		return 0;
	Length = Clip(size, Offset, Length);
	const Uint64 addr = Offset + sv->FirstBlock * (Uint64)vol->BlockSize;
	MutexGuard guard(&vol->Lock);
	return DrvUtil_ReadBlock(addr, Length, Buffer, LVM_int_DrvUtil_ReadBlock, vol->BlockSize, vol);
}

size_t LVM_SubVol_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags)
{
	UNUSED(Flags);
	tLVM_SubVolume *sv = (tLVM_SubVolume *)Node->ImplPtr;
	tLVM_Vol *vol = sv->Vol;
	const Uint64 size = sv->BlockCount * (Uint64)vol->BlockSize;
	if (Offset >= size)
		return 0;
	Length = Clip(size, Offset, Length);
	const Uint64 addr = Offset + sv->FirstBlock * (Uint64)vol->BlockSize;
	MutexGuard guard(&vol->Lock);
	return DrvUtil_WriteBlock(addr, Length, Buffer, LVM_int_DrvUtil_ReadBlock, LVM_int_DrvUtil_WriteBlock,
	                          vol->BlockSize, vol);
}

tVFS_Node *LVM_Root_FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Flags);
	for (tLVM_Vol *vol = gpLVM_FirstVolume; vol; vol = vol->Next) {
		if (strcmp(vol->Name, Name) == 0) {
			vol->DirNode.ReferenceCount++;
			return &vol->DirNode;
		}
	}
	return nullptr;
}

int LVM_Root_ReadDir(tVFS_Node *Node, int ID, char Dest[256])
{
	UNUSED(Node);
	if (ID < 0)
		return -kEINVAL;
	tLVM_Vol *vol = gpLVM_FirstVolume;
	for (int i = 0; vol && i < ID; i++)
		vol = vol->Next;
	if (!vol)
		return -kENOENT;
	CopyName(Dest, vol->Name);
	return 0;
}

tVFS_Node *LVM_Vol_FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	UNUSED(Flags);
	tLVM_Vol *vol = (tLVM_Vol *)Node->ImplPtr;
	if (strcmp(Name, "ROOT") == 0) {
		vol->VolNode.ReferenceCount++;
		return &vol->VolNode;
	}
	for (int i = 0; i < vol->nSubVolumes; i++) {
		tLVM_SubVolume *sv = vol->SubVolumes[i];
		if (sv && strcmp(sv->Name, Name) == 0) {
			sv->Node.ReferenceCount++;
			return &sv->Node;
		}
	}
	return nullptr;
}

int LVM_Vol_ReadDir(tVFS_Node *Node, int ID, char Dest[256])
{
	tLVM_Vol *vol = (tLVM_Vol *)Node->ImplPtr;
	if (ID < 0 || ID > vol->nSubVolumes)
		return -kEINVAL;
	if (ID == 0) {
		CopyName(Dest, "ROOT");
		return 0;
	}
	const tLVM_SubVolume *sv = vol->SubVolumes[ID - 1];
	if (!sv)
		return 1; // a slot the table did not fill: skip it
	CopyName(Dest, sv->Name);
	return 0;
}

void LVM_CloseNode(tVFS_Node *Node)
{
	if (Node->ReferenceCount > 0)
		Node->ReferenceCount--;
}

// ---- Removal (the module layer never calls it) -------------------------------------------------

int LVM_Cleanup(void)
{
	tLVM_Vol **link = &gpLVM_FirstVolume;
	tLVM_Vol *prev = nullptr;
	while (tLVM_Vol *vol = *link) {
		bool allFree = true;
		for (int i = 0; i < vol->nSubVolumes; i++) {
			tLVM_SubVolume *sv = vol->SubVolumes[i];
			if (!sv)
				continue;
			bool inUse;
			{
				MutexGuard guard(&sv->Node.Lock);
				inUse = sv->Node.ReferenceCount != 0;
			}
			if (inUse) {
				allFree = false;
				continue;
			}
			vol->SubVolumes[i] = nullptr;
			free(sv);
		}
		if (!allFree) {
			prev = vol;
			link = &vol->Next;
			continue;
		}
		{
			ShortLockGuard guard(&glLVM_Volumes);
			*link = vol->Next;
			if (gpLVM_LastVolume == &vol->Next)
				gpLVM_LastVolume = prev ? &prev->Next : &gpLVM_FirstVolume;
		}
		Mutex_Acquire(&vol->DirNode.Lock);
		Mutex_Acquire(&vol->VolNode.Lock);
		if (vol->Type->Cleanup)
			vol->Type->Cleanup(vol->Ptr);
		IOCache_Destroy(vol->CacheHandle);
		Mutex_Release(&vol->VolNode.Lock);
		Mutex_Release(&vol->DirNode.Lock);
		free(vol);
	}
	return gpLVM_FirstVolume ? kEBUSY : 0;
}

// ---- A volume over an open file (nothing registers one) ---------------------------------------

int LVM_AddVolumeVFS(const char *Name, int FD)
{
	UNUSED(Name);
	UNUSED(FD);
	return 0;
}

size_t LVM_int_VFSReadEmul(void *Arg, Uint64 BlockStart, size_t BlockCount, void *Dest)
{
	return VFS_ReadAt((int)(tVAddr)Arg, BlockStart * 512, BlockCount * 512, Dest) / 512;
}

size_t LVM_int_VFSWriteEmul(void *Arg, Uint64 BlockStart, size_t BlockCount, const void *Source)
{
	return VFS_WriteAt((int)(tVAddr)Arg, BlockStart * 512, BlockCount * 512, Source) / 512;
}

} // extern "C"
