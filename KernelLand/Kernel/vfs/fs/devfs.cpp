/*
 * devfs: the directory mounted at "/Devices", listing the devices drivers
 * register. Each registration brings its own root node and operations; this
 * file only keeps the list, newest first.
 *
 * glDevFS_ListLock guards insertion and removal and the root node's Size.
 * Lookups and listings walk the list without it: registrations happen at
 * module start-up, and a record's Next is written before it becomes the
 * head.
 */
#include <fs_devfs.h>
#include <kovra.h>
#include <vfs.h>
#include <vfs_int.h>
#include <vfs_static.h>

namespace {

constexpr int kBadPosition = -5;
constexpr int kEndOfDir = -13;

} // namespace

extern "C" {
tVFS_Node *DevFS_InitDevice(const char *Device, const char **Options);
void DevFS_Unmount(tVFS_Node *RootNode);
tVFS_Node *DevFS_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
int DevFS_ReadDir(tVFS_Node *Node, int Pos, char Dest[256]);

tDevFS_Driver *gDevFS_Drivers;
tShortSpinlock glDevFS_ListLock;
int giDevFS_NextID = 1;

tVFS_NodeType gDevFS_DirType = {
	.TypeName = "DevFS-Dir",
	.Flags = 0,
	.Reference = nullptr,
	.Close = nullptr,
	.IOCtl = nullptr,
	.Read = nullptr,
	.Write = nullptr,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = DevFS_FindDir,
	.ReadDir = DevFS_ReadDir,
	.MkNod = nullptr,
	.Unlink = nullptr,
	.Link = nullptr,
};

constinit tVFS_Node gDevFS_RootNode =
    VFS_STATIC_NODE(&gDevFS_DirType, 0, VFS_NODE_DIRECTORY, &gVFS_ACL_EveryoneRX);

tVFS_Driver gDevFS_Info = {
	.Name = "devfs",
	.Flags = 0,
	.Detect = nullptr,
	.InitDevice = DevFS_InitDevice,
	.Unmount = DevFS_Unmount,
	.GetNodeFromINode = nullptr,
	.Next = nullptr,
};
}

extern "C" int DevFS_AddDevice(tDevFS_Driver *Device)
{
	if (!Device || !Device->Name)
		return -1;

	ShortLockGuard guard(&glDevFS_ListLock);
	for (tDevFS_Driver *dev = gDevFS_Drivers; dev; dev = dev->Next) {
		if (dev == Device) {
			Log_Warning("DevFS", "Device %p '%s' attempted to register itself twice", Device, Device->Name);
			return -1;
		}
		if (strcmp(dev->Name, Device->Name) == 0) {
			Log_Warning("DevFS", "Device %p attempted to register '%s' which was owned by %p", Device,
				    Device->Name, dev);
			return -1;
		}
	}

	Device->Next = gDevFS_Drivers;
	__atomic_store_n(&gDevFS_Drivers, Device, __ATOMIC_RELEASE);
	gDevFS_RootNode.Size++;
	return giDevFS_NextID++;
}

extern "C" void DevFS_DelDevice(tDevFS_Driver *Device)
{
	if (!Device)
		return;

	ShortLockGuard guard(&glDevFS_ListLock);
	for (tDevFS_Driver **link = &gDevFS_Drivers; *link; link = &(*link)->Next) {
		if (*link == Device) {
			*link = Device->Next;
			gDevFS_RootNode.Size--;
			return;
		}
	}
	Log_Warning("DevFS", "Attempted to unregister device %p '%s' which was not registered", Device,
		    Device->Name);
}

extern "C" tVFS_Node *DevFS_InitDevice(const char *Device, const char **Options)
{
	UNUSED(Device);
	UNUSED(Options);
	return &gDevFS_RootNode;
}

extern "C" void DevFS_Unmount(tVFS_Node *RootNode) { UNUSED(RootNode); }

extern "C" tVFS_Node *DevFS_FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Flags);
	if (!Name)
		return nullptr;
	for (tDevFS_Driver *dev = __atomic_load_n(&gDevFS_Drivers, __ATOMIC_ACQUIRE); dev; dev = dev->Next) {
		if (strcmp(dev->Name, Name) == 0)
			return &dev->RootNode;
	}
	return nullptr;
}

extern "C" int DevFS_ReadDir(tVFS_Node *Node, int Pos, char Dest[256])
{
	UNUSED(Node);
	if (Pos < 0)
		return kBadPosition;
	tDevFS_Driver *dev = __atomic_load_n(&gDevFS_Drivers, __ATOMIC_ACQUIRE);
	for (; dev && Pos > 0; Pos--)
		dev = dev->Next;
	if (!dev)
		return kEndOfDir;
	// Device names come from drivers; never run past the caller's buffer.
	strncpy(Dest, dev->Name, 255);
	Dest[255] = '\0';
	return 0;
}
