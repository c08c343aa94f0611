/*
 * VFS start-up, the file-system driver list and the reference rule for
 * copied holders.
 *
 * The driver list only grows: VFS_AddDriver links a record in at the head
 * under slDriverListLock, writing the record's Next before the head, so
 * lookups by name and autodetection walk the list without the lock.
 *
 * The "VFS/Drivers" information file points at gsVFS_DriverFile; the
 * information layer does not copy, so a new text is published before the
 * old one is freed.
 */
#include <fs_sysfs.h>
#include <kovra.h>
#include <mm_virt.h>
#include <threads.h>
#include <vfs.h>
#include <vfs_int.h>

extern "C" {
tVFS_Driver *gVFS_Drivers;
tShortSpinlock slDriverListLock;
int giVFS_MountFileID;
int giVFS_DriverFileID;
char *gsVFS_DriverFile;
}

namespace {

constexpr int kDefaultMaxFD = 32;

} // namespace

extern "C" int VFS_Init(void)
{
	// Built-in drivers: rootfs first, then devfs.
	gRootFS_Info.Next = &gDevFS_Info;
	gDevFS_Info.Next = nullptr;
	gVFS_Drivers = &gRootFS_Info;
	VFS_UpdateDriverFile();

	// Both read empty until the next mount or driver registration.
	giVFS_MountFileID = SysFS_RegisterFile("VFS/Mounts", nullptr, 0);
	giVFS_DriverFileID = SysFS_RegisterFile("VFS/Drivers", nullptr, 0);

	if (VFS_Mount("root", "/", "rootfs", "") != 0)
		Log_KernelPanic("VFS", "Unable to mount root (Where the **** is rootfs?)");

	VFS_MkDir("/Devices");
	VFS_MkDir("/Mount");
	VFS_Mount("dev", "/Devices", "devfs", "");

	// Process zero's handle limit; every later process inherits it.
	*Threads_GetMaxFD(nullptr) = kDefaultMaxFD;
	return 0;
}

extern "C" void VFS_Deinit(void)
{
	SysFS_RemoveFile(giVFS_MountFileID);
	SysFS_RemoveFile(giVFS_DriverFileID);
	free(gsVFS_MountFile);
	gsVFS_MountFile = nullptr;
	free(gsVFS_DriverFile);
	gsVFS_DriverFile = nullptr;
}

extern "C" int VFS_AddDriver(tVFS_Driver *Info)
{
	if (!Info)
		return -1;
	{
		ShortLockGuard guard(&slDriverListLock);
		// The same record twice would link it to itself: every walk would spin.
		for (tVFS_Driver *drv = gVFS_Drivers; drv; drv = drv->Next) {
			if (drv == Info)
				return -1;
		}
		Info->Next = gVFS_Drivers;
		// The head is written last: unlocked readers see a whole record.
		__atomic_store_n(&gVFS_Drivers, Info, __ATOMIC_RELEASE);
	}
	VFS_UpdateDriverFile();
	return 0;
}

extern "C" tVFS_Driver *VFS_GetFSByName(const char *Name)
{
	if (!Name)
		return nullptr;
	for (tVFS_Driver *drv = __atomic_load_n(&gVFS_Drivers, __ATOMIC_ACQUIRE); drv; drv = drv->Next) {
		if (drv->Name && strcmp(drv->Name, Name) == 0)
			return drv;
	}
	return nullptr;
}

extern "C" void VFS_UpdateDriverFile(void)
{
	tVFS_Driver *const head = __atomic_load_n(&gVFS_Drivers, __ATOMIC_ACQUIRE);

	size_t len = 0;
	for (tVFS_Driver *drv = head; drv; drv = drv->Next)
		len += (drv->Name ? strlen(drv->Name) : 0) + 1;

	char *text = (char *)malloc(len + 1);
	if (!text)
		return; // the old text stays published
	size_t pos = 0;
	for (tVFS_Driver *drv = head; drv; drv = drv->Next) {
		const size_t n = drv->Name ? strlen(drv->Name) : 0;
		memcpy(text + pos, drv->Name, n);
		pos += n;
		text[pos++] = '\n';
	}
	text[pos] = '\0';

	SysFS_UpdateFile(giVFS_DriverFileID, text, (int)pos);
	free(gsVFS_DriverFile);
	gsVFS_DriverFile = text;
}

extern "C" void VFS_CleanupNode(tVFS_Node *Node) { UNUSED(Node); }

extern "C" bool VFS_int_ReferenceNode(tVFS_Node *Node)
{
	if (!MM_GetPhysAddr(Node->Type)) {
		Log_Error("VFS", "Node %p's type is invalid (%p bad pointer) - %P corrupted", Node, Node->Type,
			  MM_GetPhysAddr(Node));
		return false;
	}
	if (Node->Type->Reference)
		Node->Type->Reference(Node);
	else
		Node->ReferenceCount++;
	return true;
}
