/*
 * FAT volumes: detection, mounting and the translation of node offsets to
 * device addresses.
 *
 * A mount opens the device once and checks its boot sector before anything
 * else trusts it: every size, count and position derived from it must fit
 * the volume the sector describes and the device must hold that volume, so
 * each later device access (FAT_int_DevRead / FAT_int_DevWrite) only has
 * to stay inside VolumeBytes. Addresses are 64-bit throughout.
 *
 * Slots of gFAT_Disks are handed out under glFAT_Slots; an unmounted slot
 * is reused once no node of it is left in its cache.
 */
#include <kovra.h>
#include <modules.h>
#include <threads.h>

#include "common.h"

#define VERSION ((0 << 8) | 80)

extern "C" {
tFAT_VolInfo gFAT_Disks[FAT_MAX_VOLUMES];
int giFAT_PartCount;
tVFS_Driver gFAT_FSInfo = {"fat", 0, FAT_Detect, FAT_InitDevice, FAT_Unmount, FAT_GetNodeFromINode, NULL};
}

MODULE_DEFINE(0, VERSION, VFAT, FAT_Install, NULL);

namespace
{

tMutex glFAT_Slots;
bool gbFAT_SlotUsed[FAT_MAX_VOLUMES] GUARDED_BY(glFAT_Slots);

constexpr bool IsPow2(Uint32 v)
{
	return v && !(v & (v - 1));
}

// A free slot, marked used; -1 when all are taken.
int TakeSlot()
{
	MutexGuard guard(&glFAT_Slots);
	for (int i = 0; i < FAT_MAX_VOLUMES; i++) {
		if (gbFAT_SlotUsed[i])
			continue;
		// An unmounted volume whose nodes are still cached keeps its slot.
		if (i < giFAT_PartCount) {
			MutexGuard cache(&gFAT_Disks[i].lNodeCache);
			if (gFAT_Disks[i].NodeCache)
				continue;
		}
		gbFAT_SlotUsed[i] = true;
		if (i >= giFAT_PartCount)
			giFAT_PartCount = i + 1;
		return i;
	}
	return -1;
}

void GiveSlot(int Slot)
{
	MutexGuard guard(&glFAT_Slots);
	gbFAT_SlotUsed[Slot] = false;
}

// Checks the boot sector and fills the derived fields; the reason for a
// refusal, or NULL.
const char *CheckVolume(tFAT_VolInfo *disk)
{
	const fat_bootsect &bs = disk->bootsect;
	const Uint32 bps = bs.bps, spc = bs.spc;
	if (bps < 512 || bps > 4096 || !IsPow2(bps) || !IsPow2(spc))
		return "bad sector or cluster size";
	if (bs.resvSectCount == 0 || bs.fatCount == 0)
		return "no reserved sectors or no FAT";
	const Uint64 fatSz = bs.fatSz16 ? bs.fatSz16 : bs.spec.fat32.fatSz32;
	const Uint64 total = bs.totalSect16 ? bs.totalSect16 : bs.totalSect32;
	const Uint64 rootSects = ((Uint64)bs.files_in_root * 32 + bps - 1) / bps;
	if (fatSz == 0 || total == 0)
		return "zero FAT size or volume size";
	const Uint64 firstData = bs.resvSectCount + fatSz * bs.fatCount + rootSects;
	if (firstData + spc > total)
		return "no room for data clusters";
	const Uint64 clusters = (total - firstData) / spc;

	disk->BytesPerCluster = (size_t)bps * spc;
	if (disk->BytesPerCluster > FAT_MAX_CLUSTER_BYTES)
		return "clusters over 64 KiB";
	disk->ClusterCount = (Uint32)clusters;
	if (clusters <= FAT12_MAX_CLUSTERS)
		disk->type = FAT12;
	else if (clusters <= FAT16_MAX_CLUSTERS)
		disk->type = FAT16;
	else
		disk->type = FAT32;
	if (clusters > 0x0FFFFFF5)
		return "too many clusters";

	// The layout fields must agree with the type the count gives.
	if (disk->type == FAT32 ? (bs.fatSz16 != 0 || bs.files_in_root != 0) : rootSects == 0)
		return "layout does not match the cluster count";
	// Each FAT copy must hold an entry for every cluster.
	const Uint64 bits = disk->type == FAT12 ? 12 : disk->type == FAT16 ? 16 : 32;
	if (fatSz * bps * 8 / bits < clusters + 2)
		return "FAT too small for the clusters";

	disk->firstDataSect = (Uint32)firstData;
	disk->VolumeBytes = total * bps;
	disk->FATOffset = (Uint64)bs.resvSectCount * bps;
	disk->FATBytes = fatSz * bps;
	if (disk->type == FAT32) {
		const Uint32 root = bs.spec.fat32.rootClust & FAT32_MASK;
		if (!FAT_int_IsCluster(disk, root))
			return "root cluster out of range";
		disk->rootOffset = root;
		disk->RootSector = 0;
		if (bs.spec.fat32.fsInfo >= 1 && bs.spec.fat32.fsInfo < bs.resvSectCount)
			disk->FSInfoOffset = (Uint64)bs.spec.fat32.fsInfo * bps;
		memcpy(disk->name, bs.spec.fat32.label, 11);
	} else {
		disk->RootSector = (Uint32)(fatSz * bs.fatCount);
		disk->rootOffset = (Uint32)(fatSz * bs.fatCount / spc);
		disk->RootDirOffset = (Uint64)(bs.resvSectCount + disk->RootSector) * bps;
		disk->RootDirBytes = (Uint32)bs.files_in_root * 32;
		memcpy(disk->name, bs.spec.fat16.label, 11);
	}
	disk->name[11] = '\0';
	return nullptr;
}

} // namespace

extern "C" int FAT_Install(char **Arguments)
{
	UNUSED(Arguments);
	VFS_AddDriver(&gFAT_FSInfo);
	return MODULE_ERR_OK;
}

extern "C" int FAT_Detect(int FD)
{
	fat_bootsect bs;
	if (VFS_ReadAt(FD, 0, 512, &bs) != 512)
		return 0;
	if (bs.bps == 0 || bs.spc == 0)
		return 0;
	// NTFS boot sectors share this layout (and a media byte of 0xF8).
	if (memcmp(bs.oemname, "NTFS    ", 8) == 0)
		return 0;
	Log_Debug("FAT", "_Detect: Media type = %02x", bs.mediaDesc);
	return bs.mediaDesc >= 0xF0 ? 1 : 0;
}

extern "C" tVFS_Node *FAT_InitDevice(const char *Device, const char **Options)
{
	UNUSED(Options);
	// FAT has no owners; only the superuser decides what joins the tree.
	if (Threads_GetUID() != 0) {
		Log_Notice("FAT", "Mount of '%s' refused: not user 0", Device);
		return NULL;
	}
	const int slot = TakeSlot();
	if (slot < 0) {
		Log_Notice("FAT", "No free volume slot for '%s' (%i in use)", Device, FAT_MAX_VOLUMES);
		return NULL;
	}
	tFAT_VolInfo *disk = &gFAT_Disks[slot];
	memset(disk, 0, sizeof(*disk));
	disk->fileHandle = VFS_Open(Device, VFS_OPEN_READ | VFS_OPEN_WRITE);
	if (disk->fileHandle == -1) {
		Log_Notice("FAT", "Unable to open device '%s'", Device);
		disk->fileHandle = -2;
		GiveSlot(slot);
		return NULL;
	}

	const char *why = nullptr;
	if (VFS_ReadAt(disk->fileHandle, 0, 512, &disk->bootsect) != 512)
		why = "unreadable boot sector";
	else if (disk->bootsect.bps == 0 || disk->bootsect.spc == 0) {
		Log_Notice("FAT", "Error in FAT Boot Sector (zero BPS/SPC)");
		why = "";
	} else {
		why = CheckVolume(disk);
		// The device must hold all of it.
		Uint8 last;
		if (!why && VFS_ReadAt(disk->fileHandle, disk->VolumeBytes - 1, 1, &last) != 1)
			why = "volume larger than the device";
		// The FAT32 free count is kept only behind both signatures.
		Uint32 sig[2];
		if (!why && disk->FSInfoOffset &&
		    (!FAT_int_DevRead(disk, disk->FSInfoOffset, 4, &sig[0]) ||
		     !FAT_int_DevRead(disk, disk->FSInfoOffset + 484, 4, &sig[1]) || sig[0] != 0x41615252 ||
		     sig[1] != 0x61417272))
			disk->FSInfoOffset = 0;
	}
	if (why) {
		if (why[0])
			Log_Notice("FAT", "Error in FAT Boot Sector (%s)", why);
		VFS_Close(disk->fileHandle);
		disk->fileHandle = -2;
		GiveSlot(slot);
		return NULL;
	}

	static const char *const typeNames[] = {"FAT12", "FAT16", "FAT32"};
	const Uint64 size = (Uint64)disk->ClusterCount * disk->BytesPerCluster;
	if (size < 0x200400)
		Log_Notice("FAT", "'%s' %s, %i %s", Device, typeNames[disk->type], (int)(size / 1024), "KiB");
	else if (size > 0x800003FF)
		Log_Notice("FAT", "'%s' %s, %i %s", Device, typeNames[disk->type], (int)(size >> 30), "GiB");
	else
		Log_Notice("FAT", "'%s' %s, %i %s", Device, typeNames[disk->type], (int)(size >> 20), "MiB");

	tVFS_Node *root = &disk->rootNode;
	root->Type = &gFAT_DirType;
	root->Inode = disk->rootOffset;
	root->ImplPtr = disk;
	root->ReferenceCount = 1;
	root->Size = ~(Uint64)0;
	root->Flags = VFS_NODE_DIRECTORY;
	root->UID = 0;
	root->GID = 0;
	root->NumACLs = 1;
	root->ACLs = &gVFS_ACL_EveryoneRWX;
	root->ATime = root->MTime = root->CTime = now();
	disk->rootInfo.FirstCluster = disk->type == FAT32 ? disk->rootOffset : 0;
	return root;
}

extern "C" void FAT_Unmount(tVFS_Node *Node)
{
	tFAT_VolInfo *disk = (tFAT_VolInfo *)Node->ImplPtr;
	// The root is not cached: its long-name cache goes with the mount.
	free(disk->rootNode.Data);
	disk->rootNode.Data = NULL;
	VFS_Close(disk->fileHandle);
	disk->fileHandle = -2;
	GiveSlot((int)(disk - gFAT_Disks));
}

extern "C" tFAT_NodeInfo *FAT_int_NodeInfo(tVFS_Node *Node)
{
	tFAT_VolInfo *disk = (tFAT_VolInfo *)Node->ImplPtr;
	if (Node == &disk->rootNode)
		return &disk->rootInfo;
	return &((tFAT_CachedNode *)((char *)Node - __builtin_offsetof(tFAT_CachedNode, Node)))->Info;
}

extern "C" Uint32 FAT_int_DirKey(tVFS_Node *DirNode)
{
	tFAT_VolInfo *disk = (tFAT_VolInfo *)DirNode->ImplPtr;
	if (DirNode == &disk->rootNode && disk->type != FAT32)
		return FAT_FIXEDROOT_KEY;
	return FAT_int_NodeInfo(DirNode)->FirstCluster;
}

static bool InVolume(const tFAT_VolInfo *Disk, Uint64 Offset, size_t Length)
{
	return Offset <= Disk->VolumeBytes && Length <= Disk->VolumeBytes - Offset;
}

extern "C" bool FAT_int_DevRead(tFAT_VolInfo *Disk, Uint64 Offset, size_t Length, void *Buffer)
{
	if (!InVolume(Disk, Offset, Length))
		return false;
	return VFS_ReadAt(Disk->fileHandle, Offset, Length, Buffer) == Length;
}

extern "C" bool FAT_int_DevWrite(tFAT_VolInfo *Disk, Uint64 Offset, size_t Length, const void *Buffer)
{
	if (!InVolume(Disk, Offset, Length))
		return false;
	const size_t done = VFS_WriteAt(Disk->fileHandle, Offset, Length, Buffer);
	if (done != Length) {
		Log_Warning("FAT", "Device write of %u bytes at 0x%llx failed", (Uint)Length, Offset);
		return false;
	}
	return true;
}

extern "C" int FAT_int_GetAddress(tVFS_Node *Node, Uint64 Offset, Uint64 *Addr, Uint32 *Cluster)
{
	tFAT_VolInfo *disk = (tFAT_VolInfo *)Node->ImplPtr;
	if (Node == &disk->rootNode && disk->type != FAT32) {
		if (Offset >= disk->RootDirBytes)
			return 1;
		*Addr = disk->RootDirOffset + Offset;
		if (Cluster)
			*Cluster = 0;
		return 0;
	}

	const Uint64 index = Offset / disk->BytesPerCluster;
	Uint32 cluster, reached;
	const bool ok =
	    index < disk->ClusterCount && FAT_int_ChainSeek(Node, (Uint32)index, &cluster, &reached);
	if (Cluster)
		*Cluster = cluster;
	if (!ok)
		return 1;
	*Addr = FAT_int_ClusterAddr(disk, cluster) + Offset % disk->BytesPerCluster;
	return 0;
}

extern "C" bool FAT_int_ChainSeek(tVFS_Node *Node, Uint32 Index, Uint32 *Cluster, Uint32 *Reached)
{
	tFAT_VolInfo *disk = (tFAT_VolInfo *)Node->ImplPtr;
	tFAT_NodeInfo *info = FAT_int_NodeInfo(Node);
	Uint32 c = info->FirstCluster, i = 0;
	*Cluster = 0;
	*Reached = 0;
	if (!FAT_int_IsCluster(disk, c))
		return false;
	if (info->HintCluster && info->HintIndex <= Index && FAT_int_IsCluster(disk, info->HintCluster)) {
		c = info->HintCluster;
		i = info->HintIndex;
	}
	// No chain is longer than the volume: this also ends a cyclic one.
	bool ok = true;
	while (i < Index) {
		const Uint32 next = i + 1 < disk->ClusterCount ? FAT_int_GetFatValue(disk, c) : (Uint32)-1;
		if (next == (Uint32)-1) {
			ok = false;
			break;
		}
		c = next;
		i++;
	}
	info->HintIndex = i;
	info->HintCluster = c;
	*Cluster = c;
	*Reached = i;
	return ok;
}
