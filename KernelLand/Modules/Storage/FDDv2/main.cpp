/*
 * Floppy-disk driver: drives, the "fdd" device and reading its files.
 *
 * Drives 0 and 1 come from CMOS register 0x10 (1.44 MB drives only); each
 * is served as the read-only file /Devices/fdd/<n> of 1474560 bytes, read
 * a track (9216 bytes) at a time into a cache that keeps every track for
 * good. A track that fails is neither kept nor delivered: a read returns
 * the bytes before it, or fails with EIO when it was the first. Drive
 * files carry no access-control entries, so only the superuser opens one.
 *
 * Locks: each drive's Mutex guards its TrackData; the controller's own
 * lock is taken inside FDD_int_ReadWriteTrack (io.cpp).
 */
#include "fdd.h"

#include <api_drv_common.h>
#include <fs_devfs.h>
#include <modules.h>

extern "C" {

tDrive gaFDD_Disks[8];
tVFS_Node gaFDD_DiskNodes[8];
tMutex gFDD_IOMutex;

tVFS_NodeType gFDD_RootNodeType = {
    .TypeName = "FDD Root Node",
    .IOCtl = FDD_IOCtl,
    .FindDir = FDD_FindDir,
    .ReadDir = FDD_ReadDir,
};

tVFS_NodeType gFDD_DevNodeType = {
    .TypeName = "FDD Device",
    .Read = FDD_ReadFS,
};

tDevFS_Driver gFDD_DriverInfo = {
    nullptr,
    "fdd",
    {
        .Type = &gFDD_RootNodeType,
        .Size = ~0ull,
        .Flags = VFS_NODE_DIRECTORY,
        .NumACLs = 1,
        .ACLs = &gVFS_ACL_EveryoneRX,
    },
};

} // extern "C"

MODULE_DEFINE(0, 0x010A, Storage_FDDv2, FDD_Install, nullptr, "x86_ISADMA");

namespace
{

constexpr Uint16 kCMOSIndex = 0x70, kCMOSData = 0x71;
constexpr Uint8 kCMOSDriveTypes = 0x10, kNMIDisable = 0x80;
constexpr int kGetBlockSize = 4;

const char *casIOCTLS[] = {"type",         "ident", "version", "lookup", "get_block_size", "set_cache_region",
                           "set_precache", nullptr};

// The clock's interrupt selects its own register between the index and
// the data access, so the two happen with interrupts off.
tShortSpinlock glFDD_CMOS;

Uint8 ReadCMOS(Uint8 Reg)
{
	ShortLockGuard guard(&glFDD_CMOS);
	outb(kCMOSIndex, (Uint8)(kNMIDisable | Reg));
	return inb(kCMOSData);
}

} // namespace

extern "C" {

int FDD_int_ReadWriteWithinTrack(int Disk, int Track, int bWrite, size_t Offset, size_t Length, void *Buffer)
{
	if (bWrite || Disk < 0 || Disk >= 8 || !gaFDD_Disks[Disk].bValid || Track < 0 ||
	    Track >= fdd::kTracks || Offset > fdd::kTrackBytes || Length > fdd::kTrackBytes - Offset)
		return -1;
	tDrive *d = &gaFDD_Disks[Disk];
	MutexGuard guard(&d->Mutex);
	const Uint8 *data = fdd::CachedTrack(
	    d->TrackData[Track], [] { return malloc(fdd::kTrackBytes); }, [](Uint8 *b) { free(b); },
	    [&](Uint8 *b) { return FDD_int_ReadWriteTrack(Disk, Track, 0, b); });
	if (!data)
		return -1;
	memcpy(Buffer, data + Offset, Length);
	return 0;
}

size_t FDD_ReadFS(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	(void)Flags;
	if (!Node || !Buffer)
		return VFS_IO_ERROR;
	const int disk = (int)Node->Inode;
	if (disk < 0 || disk >= 8 || !gaFDD_Disks[disk].bValid)
		return VFS_IO_ERROR;
	const Sint64 got =
	    fdd::ReadRange(Offset, Length, (Uint8 *)Buffer, [&](int Track, Uint In, Uint Len, Uint8 *Dest) {
		    return FDD_int_ReadWriteWithinTrack(disk, Track, 0, In, Len, Dest) == 0;
	    });
	if (got < 0) {
		errno = EIO;
		return VFS_IO_ERROR;
	}
	return (size_t)got;
}

tVFS_Node *FDD_FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	(void)Node;
	(void)Flags;
	const int disk = fdd::DriveFromName(Name);
	if (disk < 0 || !gaFDD_Disks[disk].bValid)
		return nullptr;
	gaFDD_DiskNodes[disk].ReferenceCount++;
	return &gaFDD_DiskNodes[disk];
}

int FDD_ReadDir(tVFS_Node *Node, int Pos, char Dest[256])
{
	(void)Node;
	if (Pos < 0)
		return -EINVAL;
	if (Pos >= fdd::kMaxDrives)
		return -ENOENT;
	if (!gaFDD_Disks[Pos].bValid)
		return 1;
	Dest[0] = (char)('0' + Pos);
	Dest[1] = '\0';
	return 0;
}

int FDD_IOCtl(tVFS_Node *Node, int ID, void *Data)
{
	(void)Node;
	switch (ID) {
	case DRV_IOCTL_TYPE:
		return DRV_TYPE_DISK;
	case DRV_IOCTL_IDENT:
		return ModUtil_SetIdent((char *)Data, "FDDv2");
	case DRV_IOCTL_VERSION:
		return 0x10A;
	case DRV_IOCTL_LOOKUP:
		return ModUtil_LookupString(casIOCTLS, (const char *)Data);
	case kGetBlockSize:
		return (int)fdd::kSectorSize;
	default:
		return -1;
	}
}

int FDD_RegisterFS(void)
{
	for (int i = 0; i < 8; i++) {
		if (!gaFDD_Disks[i].bValid)
			continue;
		tVFS_Node *n = &gaFDD_DiskNodes[i];
		memset(n, 0, sizeof *n);
		n->Inode = (Uint64)i;
		n->Size = fdd::kDiskBytes;
		n->Type = &gFDD_DevNodeType;
		n->ATime = n->MTime = n->CTime = now();
	}
	return DevFS_AddDevice(&gFDD_DriverInfo) < 0 ? -1 : 0;
}

int FDD_Install(char **Arguments)
{
	(void)Arguments;
	const Uint8 drives = fdd::DrivesFromCMOS(ReadCMOS(kCMOSDriveTypes));
	for (int d = 0; d < 2; d++) {
		if (drives & (1 << d)) {
			gaFDD_Disks[d].bValid = 1;
			gaFDD_Disks[d].bInserted = 1;
			gaFDD_Disks[d].Mutex.Name = "FDD drive";
		}
	}
	if (!drives)
		return MODULE_ERR_NOTNEEDED;
	gFDD_IOMutex.Name = "FDD I/O";
	if (FDD_SetupIO() != 0) {
		Log_Error("FDD", "Unable to attach to IRQ6");
		return MODULE_ERR_MISC;
	}
	const tTime t = now();
	gFDD_DriverInfo.RootNode.ATime = gFDD_DriverInfo.RootNode.MTime = gFDD_DriverInfo.RootNode.CTime = t;
	if (FDD_RegisterFS() != 0)
		return MODULE_ERR_MISC;
	return MODULE_ERR_OK;
}

} // extern "C"
