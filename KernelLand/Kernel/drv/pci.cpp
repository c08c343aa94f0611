/*
 * PCI bus driver. At start-up every function is found through configuration
 * mechanism 1, bus 0 first and bridges breadth-first, in two identical
 * passes: one to count, one to fill a table sized by the count. Each entry
 * keeps a copy of its function's 256-byte configuration space; drivers name
 * a function by its table index. The table is /Devices/pci, one read-only
 * 256-byte file per function.
 *
 * Locking: the table is written only by PCI_Install, before any driver can
 * look at it, and never reallocated; afterwards only single dwords of a
 * ConfigCache change (live reads store what they read). Hardware accesses
 * are serialised by the mechanism-1 lock; glPCI_Modify additionally keeps
 * read-modify-write sequences (partial writes, command updates) whole.
 *
 * Bus queue: up to 8 buses wait to be scanned at once (a ring); a bridge
 * found while 8 are waiting is logged and its bus is not scanned, in both
 * passes alike, so the count and the fill agree.
 */
#include <kovra.h>
#include <drv_pci.h>
#include <fs_devfs.h>
#include <modules.h>
#include <pci_cfg.h>
#include <vfs.h>
#include <vfs_static.h>

namespace {

constexpr int kConfigBytes = 256;
constexpr int kBusQueueSize = 8;
constexpr int kBARCount = 6;
constexpr int kBadPosition = -5;

// Configuration-space layout (dword indices and byte offsets).
constexpr int kRegID = 0, kRegCommand = 1, kRegClass = 2, kRegHeader = 3, kRegBAR0 = 4, kRegSubsys = 11,
	      kRegIRQ = 15;
constexpr Uint8 kHeaderTypeBridge = 1, kHeaderMultiFunction = 0x80;

tShortSpinlock glPCI_Modify;

// Byte, word or dword of a dword at a byte offset; Size already checked.
constexpr Uint32 ExtractPart(Uint32 DWord, Uint32 Offset, Uint32 Size)
{
	const Uint32 shift = (Offset & 3) * 8;
	return Size == 4 ? DWord : (DWord >> shift) & ((1u << (8 * Size)) - 1);
}

constexpr Uint32 ReplacePart(Uint32 DWord, Uint32 Offset, Uint32 Size, Uint32 Value)
{
	if (Size == 4)
		return Value;
	const Uint32 shift = (Offset & 3) * 8;
	const Uint32 mask = ((1u << (8 * Size)) - 1) << shift;
	return (DWord & ~mask) | ((Value << shift) & mask);
}

constexpr bool ValidAccess(Uint32 Offset, Uint32 Size)
{
	return (Size == 1 || Size == 2 || Size == 4) && Offset < kConfigBytes && (Offset & (Size - 1)) == 0;
}

} // namespace

extern "C" {

size_t PCI_int_ReadDevice(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
int PCI_int_ReadDirRoot(tVFS_Node *Node, int Pos, char Dest[256]);
tVFS_Node *PCI_int_FindDirRoot(tVFS_Node *Node, const char *Name, Uint Flags);

// No virtual functions on this platform; a platform that has some defines
// these strongly.
__attribute__((weak)) tVPCI_Device gaVPCI_Devices[1];
__attribute__((weak)) int giVPCI_DeviceCount = 0;

tPCIDevice *gPCI_Devices;
int giPCI_DeviceCount;

// Scan state: the pending buses (a ring from giPCI_BusHead, giPCI_BusCount
// long) and the buses already scanned.
Uint8 gaPCI_BusNumbers[kBusQueueSize];
int giPCI_BusCount;
int giPCI_BusHead;
Uint32 gaPCI_BusBitmap[256 / 32];

tVFS_NodeType gPCI_RootNodeType = {
	.TypeName = "PCI Root Node",
	.Flags = 0,
	.Reference = nullptr,
	.Close = nullptr,
	.IOCtl = nullptr,
	.Read = nullptr,
	.Write = nullptr,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = PCI_int_FindDirRoot,
	.ReadDir = PCI_int_ReadDirRoot,
	.MkNod = nullptr,
	.Unlink = nullptr,
	.Link = nullptr,
};

tVFS_NodeType gPCI_DevNodeType = {
	.TypeName = "PCI Dev Node",
	.Flags = 0,
	.Reference = nullptr,
	.Close = nullptr,
	.IOCtl = nullptr,
	.Read = PCI_int_ReadDevice,
	.Write = nullptr,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = nullptr,
	.ReadDir = nullptr,
	.MkNod = nullptr,
	.Unlink = nullptr,
	.Link = nullptr,
};

constinit tDevFS_Driver gPCI_DriverStruct = {
	.Next = nullptr,
	.Name = "pci",
	.RootNode = VFS_STATIC_NODE(&gPCI_RootNodeType, 0, VFS_NODE_DIRECTORY, &gVFS_ACL_EveryoneRX),
};

Uint32 PCI_int_GetBusAddr(Uint16 Bus, Uint16 Slot, Uint16 Fcn, Uint8 Offset)
{
	return PCI_CFG_ADDRESS(Bus & 0xFF, Slot & 0x1F, Fcn & 7, Offset);
}

// Reads one function in full into Info; false when no function answers.
bool PCI_int_EnumDevice(Uint16 Bus, Uint16 Slot, Uint16 Fcn, tPCIDevice *Info)
{
	const Uint32 id = PCI_CfgReadDWord(PCI_int_GetBusAddr(Bus, Slot, Fcn, 0));
	if ((id & 0xFFFF) == 0xFFFF)
		return false;
	memset(Info, 0, sizeof(*Info));
	Info->bus = Bus;
	Info->slot = Slot;
	Info->fcn = Fcn;
	for (int i = 0; i < kConfigBytes / 4; i++)
		Info->ConfigCache[i] = PCI_CfgReadDWord(PCI_int_GetBusAddr(Bus, Slot, Fcn, (Uint8)(i * 4)));
	Info->vendor = Info->ConfigCache[kRegID] & 0xFFFF;
	Info->device = Info->ConfigCache[kRegID] >> 16;
	Info->class_ = Info->ConfigCache[kRegClass] >> 8;
	Info->revision = Info->ConfigCache[kRegClass] & 0xFF;
	return true;
}

static void PCI_int_QueueBus(Uint8 Primary, Uint8 Secondary, bool bLog)
{
	if (giPCI_BusCount == kBusQueueSize) {
		if (bLog)
			Log_Warning("PCI", "Bus queue full, bridge %02x=>%02x not scanned", Primary, Secondary);
		return;
	}
	gaPCI_BusNumbers[(giPCI_BusHead + giPCI_BusCount) % kBusQueueSize] = Secondary;
	giPCI_BusCount++;
}

// Scans one bus. With Fill, functions go into gPCI_Devices (never past
// Capacity); either way giPCI_DeviceCount counts them.
int PCI_ScanBus(int BusID, bool bFill, int Capacity)
{
	const bool bLog = !bFill;
	tPCIDevice scratch;
	for (int slot = 0; slot < 32; slot++) {
		for (int fcn = 0; fcn < 8; fcn++) {
			const bool bStore = bFill && giPCI_DeviceCount < Capacity;
			tPCIDevice *dev = bStore ? &gPCI_Devices[giPCI_DeviceCount] : &scratch;
			if (!PCI_int_EnumDevice(BusID, slot, fcn, dev))
				continue;
			if (bLog)
				Log_Log("PCI", "Device %i,%i:%i %06x => 0x%04x:0x%04x Rev %i", BusID, slot, fcn,
					dev->class_, dev->vendor, dev->device, dev->revision);
			if (bStore) {
				snprintf(dev->Name, sizeof(dev->Name), "%02x.%02x:%x", BusID, slot, fcn);
				dev->Node.Type = &gPCI_DevNodeType;
				dev->Node.Inode = giPCI_DeviceCount;
				dev->Node.Size = kConfigBytes;
				dev->Node.NumACLs = 1;
				dev->Node.ACLs = &gVFS_ACL_EveryoneRO;
			}
			giPCI_DeviceCount++;

			const Uint8 header = (dev->ConfigCache[kRegHeader] >> 16) & 0xFF;
			if ((header & 0x7F) == kHeaderTypeBridge) {
				const Uint32 buses = dev->ConfigCache[0x18 / 4];
				const Uint8 primary = buses & 0xFF, secondary = (buses >> 8) & 0xFF;
				if (bLog)
					Log_Log("PCI", "- PCI-PCI Bridge %02x=>%02x", primary, secondary);
				PCI_int_QueueBus(primary, secondary, bLog);
			}
			if (fcn == 0 && !(header & kHeaderMultiFunction))
				break;
		}
	}
	return 0;
}

// One whole walk from bus 0.
static void PCI_int_ScanAll(bool bFill, int Capacity)
{
	giPCI_DeviceCount = 0;
	giPCI_BusHead = 0;
	giPCI_BusCount = 0;
	memset(gaPCI_BusBitmap, 0, sizeof(gaPCI_BusBitmap));
	PCI_int_QueueBus(0, 0, false);
	while (giPCI_BusCount > 0) {
		const Uint8 bus = gaPCI_BusNumbers[giPCI_BusHead];
		giPCI_BusHead = (giPCI_BusHead + 1) % kBusQueueSize;
		giPCI_BusCount--;
		if (gaPCI_BusBitmap[bus / 32] & (1u << (bus % 32)))
			continue;
		gaPCI_BusBitmap[bus / 32] |= 1u << (bus % 32);
		PCI_ScanBus(bus, bFill, Capacity);
	}
}

int PCI_Install(char **Arguments)
{
	UNUSED(Arguments);
	PCI_int_ScanAll(false, 0);
	const int real = giPCI_DeviceCount;
	const int vcount = giVPCI_DeviceCount > 0 ? giVPCI_DeviceCount : 0;
	const int total = real + vcount;
	if (total == 0) {
		Log_Notice("PCI", "No devices were found");
		return MODULE_ERR_NOTNEEDED;
	}

	tPCIDevice *table = (tPCIDevice *)calloc(total, sizeof(tPCIDevice));
	if (!table) {
		Log_Warning("PCI", "Malloc ERROR");
		return MODULE_ERR_MALLOC;
	}
	Log_Log("PCI", "%i devices, filling structure", total);
	gPCI_Devices = table;
	PCI_int_ScanAll(true, real);
	// Functions that vanished between the passes leave no empty entries.
	int count = giPCI_DeviceCount < real ? giPCI_DeviceCount : real;

	for (int i = 0; i < vcount; i++) {
		tVPCI_Device *vdev = &gaVPCI_Devices[i];
		tPCIDevice *dev = &table[count];
		dev->bus = 0xFFFF;
		dev->slot = i;
		dev->fcn = 0;
		dev->vendor = vdev->Vendor;
		dev->device = vdev->Device;
		for (int j = 0; j < kConfigBytes / 4; j++)
			dev->ConfigCache[j] = VPCI_Read(vdev, j * 4, 4);
		dev->class_ = dev->ConfigCache[kRegClass] >> 8;
		dev->revision = dev->ConfigCache[kRegClass] & 0xFF;
		snprintf(dev->Name, sizeof(dev->Name), "%02x.%02x:%x", 255, i & 0xFF, 0);
		dev->Node.Type = &gPCI_DevNodeType;
		dev->Node.Inode = count;
		dev->Node.Size = kConfigBytes;
		dev->Node.NumACLs = 1;
		dev->Node.ACLs = &gVFS_ACL_EveryoneRO;
		Log_Log("PCI", "Device %i,%i:%i %06x => 0x%04x:0x%04x Rev %i", 255, i, 0, dev->class_, dev->vendor,
			dev->device, dev->revision);
		count++;
	}
	giPCI_DeviceCount = count;

	gPCI_DriverStruct.RootNode.Size = count;
	DevFS_AddDevice(&gPCI_DriverStruct);
	return MODULE_ERR_OK;
}

// ---- /Devices/pci ----------------------------------------------------------------

// Names are unique but need not sort in table order (bridges number their
// buses depth-first while the scan is breadth-first): every entry is tried.
tVFS_Node *PCI_int_FindDirRoot(tVFS_Node *Node, const char *Name, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Flags);
	for (int i = 0; i < giPCI_DeviceCount; i++) {
		if (strcmp(gPCI_Devices[i].Name, Name) == 0)
			return &gPCI_Devices[i].Node;
	}
	return nullptr;
}

int PCI_int_ReadDirRoot(tVFS_Node *Node, int Pos, char Dest[256])
{
	UNUSED(Node);
	if (Pos < 0 || Pos >= giPCI_DeviceCount)
		return kBadPosition;
	strcpy(Dest, gPCI_Devices[Pos].Name);
	return 0;
}

size_t PCI_int_ReadDevice(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Flags);
	if (Node->Inode >= (Uint64)giPCI_DeviceCount)
		return 0;
	if (Offset >= kConfigBytes || Length > kConfigBytes - Offset)
		return 0;
	memcpy(Buffer, (const Uint8 *)gPCI_Devices[Node->Inode].ConfigCache + Offset, Length);
	return Length;
}

// ---- Lookup ----------------------------------------------------------------------

static bool PCI_int_ValidID(tPCIDev ID) { return ID >= 0 && ID < giPCI_DeviceCount; }

int PCI_CountDevices(Uint16 vendor, Uint16 device)
{
	int n = 0;
	for (int i = 0; i < giPCI_DeviceCount; i++)
		n += gPCI_Devices[i].vendor == vendor && gPCI_Devices[i].device == device;
	return n;
}

tPCIDev PCI_GetDevice(Uint16 vendor, Uint16 device, int idx)
{
	for (int i = 0; i < giPCI_DeviceCount; i++) {
		if (gPCI_Devices[i].vendor != vendor || gPCI_Devices[i].device != device)
			continue;
		if (idx-- == 0)
			return i;
	}
	return -1;
}

tPCIDev PCI_GetDeviceByClass(Uint32 class_code, Uint32 mask, tPCIDev prev)
{
	for (int i = prev < 0 ? 0 : prev + 1; i < giPCI_DeviceCount; i++) {
		if ((gPCI_Devices[i].class_ & mask) == class_code)
			return i;
	}
	return -1;
}

int PCI_GetDeviceInfo(tPCIDev ID, Uint16 *Vendor, Uint16 *Device, Uint32 *Class)
{
	if (!PCI_int_ValidID(ID))
		return 1;
	const tPCIDevice &dev = gPCI_Devices[ID];
	if (Vendor)
		*Vendor = dev.vendor;
	if (Device)
		*Device = dev.device;
	if (Class)
		*Class = dev.class_;
	return 0;
}

int PCI_GetDeviceVersion(tPCIDev ID, Uint8 *Revision)
{
	if (!PCI_int_ValidID(ID))
		return 1;
	if (Revision)
		*Revision = gPCI_Devices[ID].revision;
	return 0;
}

int PCI_GetDeviceSubsys(tPCIDev ID, Uint16 *SubsystemVendor, Uint16 *SubsystemID)
{
	if (!PCI_int_ValidID(ID))
		return 1;
	const Uint32 subsys = gPCI_Devices[ID].ConfigCache[kRegSubsys];
	if (SubsystemVendor)
		*SubsystemVendor = subsys & 0xFFFF;
	if (SubsystemID)
		*SubsystemID = subsys >> 16;
	return 0;
}

Uint8 PCI_GetIRQ(tPCIDev ID)
{
	if (!PCI_int_ValidID(ID))
		return 0;
	return gPCI_Devices[ID].ConfigCache[kRegIRQ] & 0xFF;
}

Uint32 PCI_GetBAR(tPCIDev ID, int BARNum)
{
	if (!PCI_int_ValidID(ID) || BARNum < 0 || BARNum >= kBARCount)
		return 0;
	return gPCI_Devices[ID].ConfigCache[kRegBAR0 + BARNum];
}

Uint32 PCI_GetIOBARSize(tPCIDev ID, int BARNum)
{
	if (!PCI_int_ValidID(ID) || BARNum < 0 || BARNum >= kBARCount)
		return 0;
	tPCIDevice &dev = gPCI_Devices[ID];
	const Uint32 orig = dev.ConfigCache[kRegBAR0 + BARNum];
	if (!(orig & 1))
		return 0;
	// Size by the bits that stay zero under an all-ones write, with
	// interrupts off so nothing uses the window meanwhile.
	const Uint32 addr = PCI_int_GetBusAddr(dev.bus, dev.slot, dev.fcn, (kRegBAR0 + BARNum) * 4);
	Uint32 probe;
	{
		ShortLockGuard guard(&glPCI_Modify);
		PCI_CfgWriteDWord(addr, 0xFFFFFFFF);
		probe = PCI_CfgReadDWord(addr);
		PCI_CfgWriteDWord(addr, orig);
	}
	probe &= 0xFFFC;
	if (!probe)
		return 0;
	return (~probe + 1) & 0xFFFF;
}

Uint64 PCI_GetValidBAR(tPCIDev ID, int BARNum, tPCI_BARType Type)
{
	if (!PCI_int_ValidID(ID) || BARNum < 0 || BARNum >= kBARCount)
		return 0;
	const Uint32 *bars = &gPCI_Devices[ID].ConfigCache[kRegBAR0];
	const Uint32 v = bars[BARNum];
	const bool bIO = v & 1, b64 = (v & 6) == 4, bPrefetch = v & 8;

	bool bAccept;
	switch (Type) {
	case PCI_BARTYPE_IO: bAccept = bIO; break;
	case PCI_BARTYPE_MEM: bAccept = !bIO; break;
	case PCI_BARTYPE_MEMP: bAccept = !bIO && bPrefetch; break;
	case PCI_BARTYPE_MEMNP: bAccept = !bIO && !bPrefetch; break;
	case PCI_BARTYPE_MEM32: bAccept = (v & 7) == 0; break;
	case PCI_BARTYPE_MEM64: bAccept = !bIO && b64; break;
	default: return 0;
	}
	if (!bAccept)
		return 0;

	Uint64 addr;
	if (bIO) {
		addr = v & ~3u;
	} else {
		addr = v & ~0xFu;
		if (b64) {
			if (BARNum >= kBARCount - 1) {
				Warning("%s:%i - %s: Assertion '(BARNum) < (5)' failed: 0x%x<0x%x", __FILE__, __LINE__,
					__func__, BARNum, kBARCount - 1);
				return 0;
			}
			addr |= (Uint64)bars[BARNum + 1] << 32;
		}
	}
	if (addr == 0) {
		Log_Error("PCI", "PCI%i BAR%i correct type, but unallocated (0x%x)", ID, BARNum, v);
		return 0;
	}
	return addr;
}

// ---- Live configuration access ------------------------------------------------------

Uint32 PCI_ConfigRead(tPCIDev ID, int Offset, int Size)
{
	if (!PCI_int_ValidID(ID) || Offset < 0 || !ValidAccess(Offset, Size))
		return 0;
	tPCIDevice &dev = gPCI_Devices[ID];
	const Uint32 dword = PCI_CfgReadDWord(PCI_int_GetBusAddr(dev.bus, dev.slot, dev.fcn, Offset));
	dev.ConfigCache[Offset / 4] = dword;
	return ExtractPart(dword, Offset, Size);
}

void PCI_ConfigWrite(tPCIDev ID, int Offset, int Size, Uint32 Value)
{
	// A misaligned partial write would reach into the next register.
	if (!PCI_int_ValidID(ID) || Offset < 0 || !ValidAccess(Offset, Size))
		return;
	const tPCIDevice &dev = gPCI_Devices[ID];
	const Uint32 addr = PCI_int_GetBusAddr(dev.bus, dev.slot, dev.fcn, Offset);
	ShortLockGuard guard(&glPCI_Modify);
	const Uint32 old = Size == 4 ? 0 : PCI_CfgReadDWord(addr);
	PCI_CfgWriteDWord(addr, ReplacePart(old, Offset, Size, Value));
}

Uint16 PCI_SetCommand(tPCIDev ID, Uint16 SBits, Uint16 CBits)
{
	if (!PCI_int_ValidID(ID))
		return 0;
	tPCIDevice &dev = gPCI_Devices[ID];
	const Uint32 addr = PCI_int_GetBusAddr(dev.bus, dev.slot, dev.fcn, kRegCommand * 4);
	ShortLockGuard guard(&glPCI_Modify);
	// From the live register: a cached word may predate other writers. The
	// status half is written as zero, since its bits clear when written as 1.
	Uint16 cmd = PCI_CfgReadDWord(addr) & 0xFFFF;
	cmd = (Uint16)((cmd & ~CBits) | SBits);
	PCI_CfgWriteDWord(addr, cmd);
	dev.ConfigCache[kRegCommand] = PCI_CfgReadDWord(addr);
	return dev.ConfigCache[kRegCommand] & 0xFFFF;
}

// ---- Virtual functions --------------------------------------------------------------

Uint32 VPCI_Read(tVPCI_Device *Dev, Uint32 Offset, Uint32 Size)
{
	if (!Dev || !ValidAccess(Offset, Size))
		return 0;
	const Uint8 index = Offset / 4;
	Uint32 dword;
	if (index == kRegID)
		dword = (Uint32)Dev->Device << 16 | Dev->Vendor;
	else if (index == kRegClass)
		dword = Dev->Class;
	else if (index >= kRegBAR0 && index < kRegBAR0 + kBARCount)
		dword = Dev->BARs[index - kRegBAR0];
	else
		dword = Dev->Read ? Dev->Read(Dev->Ptr, index) : 0;
	return ExtractPart(dword, Offset, Size);
}

void VPCI_Write(tVPCI_Device *Dev, Uint32 Offset, Uint32 Size, Uint32 Data)
{
	if (!Dev || !ValidAccess(Offset, Size))
		return;
	const Uint8 index = Offset / 4;
	if (index == kRegID || index == kRegClass || !Dev->Write)
		return;
	const Uint32 old = Size == 4 ? 0 : (Dev->Read ? Dev->Read(Dev->Ptr, index) : 0);
	Dev->Write(Dev->Ptr, index, ReplacePart(old, Offset, Size, Data));
}

} // extern "C"

// Built-in module "PCI" v1.0, no dependencies.
MODULE_DEFINE(0, 0x0100, PCI, PCI_Install, NULL);
