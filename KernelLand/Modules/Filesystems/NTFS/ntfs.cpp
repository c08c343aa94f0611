/*
 * NTFS volumes: detection, mounting, MFT records and node release.
 *
 * Detection and the mount share one boot-sector check (NTFS_CheckBoot),
 * so a volume mounted by name passes the same tests as one found by
 * detection, and the mount also makes sure the device holds the whole
 * volume. From then on every device read goes through NTFS_int_DevRead,
 * which stays inside VolumeBytes.
 *
 * Records: record 0 is read straight from MFTStart; every later one goes
 * through the MFT's own data attribute, so a record number (48 bits, from
 * an index entry) must lie inside the MFT's data. A record is used only
 * when it carries "FILE" and its update-sequence array is whole and
 * matches every sector; a torn record is refused, not repaired in part.
 *
 * Locks: lNodes serialises the node cache (see common.h); the volume
 * record is written only during the mount.
 */
#include <kovra.h>
#include <modules.h>
#include <threads.h>

#include "common.h"

#define VERSION ((0 << 8) | 10)

extern "C" {
tVFS_Driver gNTFS_FSInfo = {"ntfs", 0, NTFS_Detect, NTFS_InitDevice, NTFS_Unmount, NULL, NULL};
static void NTFS_Reference(tVFS_Node *Node);
tVFS_NodeType gNTFS_FileType = {
    .TypeName = "NTFS-File",
    .Flags = 0,
    .Reference = NTFS_Reference,
    .Close = NTFS_Close,
    .IOCtl = NULL,
    .Read = NTFS_ReadFile,
    .Write = NULL,
    .MMap = NULL,
    .Truncate = NULL,
    .FindDir = NULL,
    .ReadDir = NULL,
    .MkNod = NULL,
    .Unlink = NULL,
    .Link = NULL,
};
tVFS_NodeType gNTFS_DirType = {
    .TypeName = "NTFS-Dir",
    .Flags = 0,
    .Reference = NTFS_Reference,
    .Close = NTFS_Close,
    .IOCtl = NULL,
    .Read = NULL,
    .Write = NULL,
    .MMap = NULL,
    .Truncate = NULL,
    .FindDir = NTFS_FindDir,
    .ReadDir = NTFS_ReadDir,
    .MkNod = NULL,
    .Unlink = NULL,
    .Link = NULL,
};
}

MODULE_DEFINE(0, VERSION, FS_NTFS, NTFS_Install, NULL);

namespace
{

constexpr Uint64 kUpCaseRecord = 10;
constexpr Uint64 kRootRecord = 5;
constexpr size_t kUpCaseBytes = 0x10000 * 2;

// Releases what a mount built; the device handle is closed by the caller.
void FreeVolume(tNTFS_Disk *Disk)
{
	if (Disk->InodeCache)
		Inode_ClearCache(Disk->InodeCache);
	NTFS_int_CloseIndex(&Disk->RootDir);
	NTFS_FreeAttrib(Disk->MFTDataAttr);
	free(Disk->UpCase);
	free(Disk);
}

// The mount's checks past the boot sector: the MFT's data, the up-case
// table and the root directory. The reason for a refusal, or NULL.
const char *LoadVolume(tNTFS_Disk *Disk)
{
	tNTFS_FILE_Header *mft = NTFS_GetMFT(Disk, 0);
	if (!mft)
		return "unreadable MFT record 0";
	tNTFS_Attrib *data = NTFS_int_FindAttrib(Disk, mft, NTFS_FileAttrib_Data, "", 0);
	NTFS_ReleaseMFT(Disk, 0, mft);
	if (!data || data->IsResident || data->Compressed || data->FirstPopulatedCluster != 0 ||
	    data->DataSize < (kUpCaseRecord + 1) * Disk->MFTRecSize) {
		NTFS_FreeAttrib(data);
		return "bad MFT data";
	}
	Disk->MFTDataAttr = data;

	// Collation needs the volume's own up-case table.
	tNTFS_Attrib *up = NTFS_GetAttrib(Disk, kUpCaseRecord, NTFS_FileAttrib_Data, "", 0);
	Disk->UpCase = (Uint16 *)malloc(kUpCaseBytes);
	const bool upOK = up && up->DataSize >= kUpCaseBytes && Disk->UpCase &&
	                  NTFS_int_ReadExact(up, 0, kUpCaseBytes, Disk->UpCase);
	NTFS_FreeAttrib(up);
	if (!upOK)
		return "no up-case table";

	tNTFS_FILE_Header *root = NTFS_GetMFT(Disk, kRootRecord);
	if (!root)
		return "unreadable root record";
	const bool dirOK = (root->Flags & (NTFS_RECORD_IN_USE | NTFS_RECORD_DIRECTORY)) ==
	                       (NTFS_RECORD_IN_USE | NTFS_RECORD_DIRECTORY) &&
	                   NTFS_int_OpenIndex(Disk, root, &Disk->RootDir);
	NTFS_ReleaseMFT(Disk, kRootRecord, root);
	if (!dirOK)
		return "bad root directory";
	return nullptr;
}

} // namespace

extern "C" int NTFS_Install(char **Arguments)
{
	UNUSED(Arguments);
	VFS_AddDriver(&gNTFS_FSInfo);
	return MODULE_ERR_OK;
}

extern "C" int NTFS_Detect(int FD)
{
	tNTFS_BootSector bs;
	if (VFS_ReadAt(FD, 0, sizeof(bs), &bs) != sizeof(bs))
		return 0;
	return NTFS_CheckBoot(&bs).Why ? 0 : 1;
}

extern "C" tVFS_Node *NTFS_InitDevice(const char *Device, const char **Options)
{
	UNUSED(Options);
	// Records carry no owners this driver maps; only the superuser mounts.
	if (Threads_GetUID() != 0) {
		Log_Notice("NTFS", "Mount of '%s' refused: not user 0", Device);
		return NULL;
	}
	tNTFS_Disk *disk = (tNTFS_Disk *)calloc(1, sizeof(tNTFS_Disk));
	if (!disk)
		return NULL;
	disk->FD = VFS_Open(Device, VFS_OPEN_READ);
	if (disk->FD == -1) {
		free(disk);
		return NULL;
	}

	tNTFS_BootSector bs;
	const char *why = nullptr;
	tNTFS_Geometry geo = {};
	if (VFS_ReadAt(disk->FD, 0, sizeof(bs), &bs) != sizeof(bs))
		why = "unreadable boot sector";
	else if ((geo = NTFS_CheckBoot(&bs)).Why)
		why = geo.Why;
	if (!why) {
		disk->ClusterSize = (int)geo.ClusterSize;
		disk->MFTRecSize = geo.MFTRecSize;
		disk->ClusterCount = geo.ClusterCount;
		disk->VolumeBytes = geo.VolumeBytes;
		disk->MFTBase = bs.MFTStart;
		Log_Debug("NTFS", "Cluster Size = %i KiB", disk->ClusterSize / 1024);
		Log_Debug("NTFS", "MFT Base = %i", (int)disk->MFTBase);
		Log_Debug("NTFS", "TotalSectorCount = 0x%x", (Uint32)bs.TotalSectorCount);
		Uint8 last;
		if (VFS_ReadAt(disk->FD, disk->VolumeBytes - 1, 1, &last) != 1)
			why = "volume larger than the device";
	}
	if (!why) {
		disk->InodeCache = Inode_GetHandle(NTFS_FreeNode);
		why = disk->InodeCache ? LoadVolume(disk) : "no node cache";
	}
	if (why) {
		Log_Notice("NTFS", "'%s' not mounted: %s", Device, why);
		VFS_Close(disk->FD);
		FreeVolume(disk);
		return NULL;
	}

	tVFS_Node *root = &disk->RootDir.Node;
	root->Type = &gNTFS_DirType;
	root->Inode = kRootRecord;
	root->ImplPtr = disk;
	root->ReferenceCount = 1;
	root->Flags = VFS_NODE_DIRECTORY;
	root->UID = 0;
	root->GID = 0;
	root->NumACLs = 1;
	root->ACLs = &gVFS_ACL_EveryoneRX;
	return root;
}

extern "C" void NTFS_Unmount(tVFS_Node *Node)
{
	tNTFS_Disk *disk = (tNTFS_Disk *)Node->ImplPtr;
	VFS_Close(disk->FD);
	FreeVolume(disk);
}

static void NTFS_Reference(tVFS_Node *Node)
{
	tNTFS_Disk *disk = (tNTFS_Disk *)Node->ImplPtr;
	MutexGuard guard(&disk->lNodes);
	Node->ReferenceCount++;
}

extern "C" void NTFS_Close(tVFS_Node *Node)
{
	tNTFS_Disk *disk = (tNTFS_Disk *)Node->ImplPtr;
	// The root belongs to the volume record.
	if (Node == &disk->RootDir.Node)
		return;
	MutexGuard guard(&disk->lNodes);
	Inode_UncacheNode(disk->InodeCache, Node->Inode);
}

extern "C" void NTFS_FreeNode(tVFS_Node *Node)
{
	if (Node->Type == &gNTFS_DirType) {
		NTFS_int_CloseIndex((tNTFS_Directory *)Node);
	} else {
		tNTFS_File *file = (tNTFS_File *)Node;
		NTFS_FreeAttrib(file->Data);
		file->Data = NULL;
	}
}

extern "C" bool NTFS_int_DevRead(tNTFS_Disk *Disk, Uint64 Offset, size_t Length, void *Buffer)
{
	if (Offset > Disk->VolumeBytes || Length > Disk->VolumeBytes - Offset)
		return false;
	return VFS_ReadAt(Disk->FD, Offset, Length, Buffer) == Length;
}

extern "C" int NTFS_int_ApplyUpdateSequence(void *Buffer, size_t BufLen, const Uint16 *Sequence,
                                            size_t NumEntries)
{
	const Uint8 *seq = (const Uint8 *)Sequence, *buf = (const Uint8 *)Buffer;
	if (seq < buf || seq > buf + BufLen || NumEntries > 0xFFFF)
		return 1;
	return NTFS_ApplyFixups(Buffer, BufLen, (Uint16)(seq - buf), (Uint16)NumEntries) ? 0 : 1;
}

extern "C" tNTFS_FILE_Header *NTFS_GetMFT(tNTFS_Disk *Disk, Uint64 MFTEntry)
{
	// References carry 48 bits of record number.
	if (MFTEntry >> 48)
		return NULL;
	tNTFS_FILE_Header *rec = (tNTFS_FILE_Header *)malloc(Disk->MFTRecSize);
	if (!rec) {
		Log_Warning("FS_NTFS", "malloc() fail!");
		return NULL;
	}
	const Uint64 ofs = MFTEntry * Disk->MFTRecSize;
	bool ok;
	if (Disk->MFTDataAttr)
		ok = NTFS_int_ReadExact(Disk->MFTDataAttr, ofs, Disk->MFTRecSize, rec);
	else
		ok = NTFS_int_DevRead(Disk, Disk->MFTBase * (Uint64)Disk->ClusterSize + ofs, Disk->MFTRecSize,
		                      rec);
	if (ok && rec->Magic != NTFS_MAGIC_FILE)
		ok = false;
	if (ok && !NTFS_ApplyFixups(rec, Disk->MFTRecSize, rec->UpdateSequenceOfs, rec->UpdateSequenceSize)) {
		Log_Warning("NTFS", "Disk corruption detected");
		ok = false;
	}
	if (!ok) {
		free(rec);
		return NULL;
	}
	return rec;
}

extern "C" void NTFS_ReleaseMFT(tNTFS_Disk *Disk, Uint64 MFTEntry, tNTFS_FILE_Header *Entry)
{
	UNUSED(Disk);
	UNUSED(MFTEntry);
	free(Entry);
}
