/*
 * The PCI bus driver on qemu's boards. The suite starts the module and
 * prints its table: location, identifiers, class, revision, interrupt line,
 * every decoding of each non-zero BAR and the 256 bytes of each
 * /Devices/pci file. The boot harness compares all of it with qemu's own
 * "info pci" and query-pci (and, on q35, with configuration space read
 * through the memory-mapped window), taken while the suite waits for its
 * go-ahead byte on COM1. Then the live configuration calls are exercised on
 * the display adapter and every original value is put back.
 */
#include "ktest_irq.h"
#include <drv_pci.h>
#include <modules.h>
#include <pci_cfg.h>
#include <vfs.h>

extern "C" tPCIDevice *gPCI_Devices;
extern "C" int giPCI_DeviceCount;

namespace {

constexpr Uint32 kCmdMemory = 0x2, kCmdMaster = 0x4, kCmdIntxDisable = 0x400;

struct BARDecoding {
	const char *Name;
	tPCI_BARType Type;
};
constexpr BARDecoding kDecodings[] = {
	{"io", PCI_BARTYPE_IO},       {"mem", PCI_BARTYPE_MEM},     {"memp", PCI_BARTYPE_MEMP},
	{"memnp", PCI_BARTYPE_MEMNP}, {"mem32", PCI_BARTYPE_MEM32}, {"mem64", PCI_BARTYPE_MEM64},
};

bool WaitForHarness(KTest &t, const char *Suite)
{
	return ktirq::AwaitHarness(t, [Suite] { LogF("ktest: %s: waiting for the harness\r\n", Suite); });
}

void ListDevice(KTest &t, tPCIDev ID)
{
	Uint16 vendor = 0, device = 0, sv = 0, sid = 0;
	Uint32 cls = 0;
	Uint8 rev = 0;
	KCHECK_EQ(PCI_GetDeviceInfo(ID, &vendor, &device, &cls), 0);
	KCHECK_EQ(PCI_GetDeviceVersion(ID, &rev), 0);
	KCHECK_EQ(PCI_GetDeviceSubsys(ID, &sv, &sid), 0);
	const tPCIDevice &d = gPCI_Devices[ID];
	LogF("ktest: pcidev %i %s loc %i %i %i id %04x:%04x class %06x rev %02x irq %i subsys %04x:%04x\r\n", ID,
	     d.Name, d.bus, d.slot, d.fcn, vendor, device, cls, rev, PCI_GetIRQ(ID), sv, sid);
	for (int bar = 0; bar < 6; bar++) {
		const Uint32 raw = PCI_GetBAR(ID, bar);
		if (raw == 0)
			continue;
		char line[256];
		int pos = snprintf(line, sizeof line, "ktest: pcibar %s %i raw %08x", d.Name, bar, raw);
		for (const BARDecoding &dec : kDecodings)
			pos += snprintf(line + pos, sizeof line - pos, " %s %llx", dec.Name,
					PCI_GetValidBAR(ID, bar, dec.Type));
		LogF("%s\r\n", line);
	}
}

// Opens /Devices/pci/<name> by name, dumps it and checks the range rules.
void DumpFile(KTest &t, tPCIDev ID)
{
	const tPCIDevice &d = gPCI_Devices[ID];
	char path[64];
	snprintf(path, sizeof path, "/Devices/pci/%s", d.Name);
	const int fd = VFS_Open(path, VFS_OPEN_READ);
	KCHECK(fd >= 0);
	if (fd < 0)
		return;
	Uint8 buf[260];
	memset(buf, 0xAA, sizeof buf);
	KCHECK_EQ(VFS_Read(fd, 256, buf), 256);
	KCHECK_EQ(buf[256], 0xAA);
	// At the end of the file, and ranges that do not fit.
	KCHECK_EQ(VFS_Read(fd, 1, buf + 256), 0);
	KCHECK_EQ(VFS_ReadAt(fd, 248, 8, buf + 256), 8);
	KCHECK_EQ(memcmp(buf + 256, buf + 248, 4), 0);
	KCHECK_EQ(VFS_ReadAt(fd, 248, 16, buf + 256), 0);
	KCHECK_EQ(VFS_ReadAt(fd, 255, 2, buf + 256), 0);
	KCHECK_EQ(VFS_ReadAt(fd, 256, 0, buf + 256), 0);
	KCHECK_EQ(VFS_ReadAt(fd, 0x100000000ull, 4, buf + 256), 0);
	KCHECK_EQ(VFS_ReadAt(fd, 4, ~(size_t)0 - 8, buf + 256), 0);
	VFS_Close(fd);

	// Four lines of 64 bytes: a log line holds no more.
	for (int part = 0; part < 4; part++) {
		char hex[2 * 64 + 1];
		for (int i = 0; i < 64; i++)
			snprintf(hex + 2 * i, 3, "%02x", buf[part * 64 + i]);
		LogF("ktest: pcicfg %s %i %s\r\n", d.Name, part, hex);
	}
	KCHECK_EQ(memcmp(buf, d.ConfigCache, 256), 0);
}

// The directory lists the table in order; the names are unique.
void CheckListing(KTest &t)
{
	const int dir = VFS_Open("/Devices/pci", VFS_OPEN_READ);
	KCHECK(dir >= 0);
	if (dir < 0)
		return;
	char name[256];
	int n = 0;
	while (VFS_ReadDir(dir, name) == 1) {
		KCHECK(n < giPCI_DeviceCount);
		if (n < giPCI_DeviceCount)
			KCHECK_EQ(strcmp(name, gPCI_Devices[n].Name), 0);
		n++;
	}
	KCHECK_EQ(n, giPCI_DeviceCount);
	VFS_Close(dir);
	KCHECK(VFS_Open("/Devices/pci/00.1F:8", VFS_OPEN_READ) < 0);
	KCHECK(VFS_Open("/Devices/pci/00.00", VFS_OPEN_READ) < 0);
}

void ListClass(const char *Label, Uint32 Class, Uint32 Mask)
{
	char line[256];
	int pos = snprintf(line, sizeof line, "ktest: pciclass %s", Label);
	for (tPCIDev id = PCI_GetDeviceByClass(Class, Mask, -1); id >= 0; id = PCI_GetDeviceByClass(Class, Mask, id))
		pos += snprintf(line + pos, sizeof line - pos, " %s", gPCI_Devices[id].Name);
	LogF("%s\r\n", line);
}

void ListIds(KTest &t, Uint16 Vendor, Uint16 Device)
{
	const int n = PCI_CountDevices(Vendor, Device);
	char line[256];
	int pos = snprintf(line, sizeof line, "ktest: pciids %04x:%04x %i", Vendor, Device, n);
	for (int i = 0; i < n; i++) {
		const tPCIDev id = PCI_GetDevice(Vendor, Device, i);
		KCHECK(id >= 0);
		if (id >= 0)
			pos += snprintf(line + pos, sizeof line - pos, " %s", gPCI_Devices[id].Name);
	}
	KCHECK_EQ(PCI_GetDevice(Vendor, Device, n), -1);
	LogF("%s\r\n", line);
}

// Out-of-range identifiers, BAR numbers, offsets and sizes are refused.
void CheckRefusals(KTest &t)
{
	const tPCIDev bad[] = {-1, -1000, giPCI_DeviceCount, giPCI_DeviceCount + 1};
	for (tPCIDev id : bad) {
		Uint16 v = 0x1111, dv = 0x2222;
		Uint32 c = 0x3333;
		Uint8 r = 0x44;
		KCHECK_EQ(PCI_GetDeviceInfo(id, &v, &dv, &c), 1);
		KCHECK_EQ(v, 0x1111);
		KCHECK_EQ(PCI_GetDeviceVersion(id, &r), 1);
		KCHECK_EQ(PCI_GetDeviceSubsys(id, &v, &dv), 1);
		KCHECK_EQ(PCI_GetIRQ(id), 0);
		KCHECK_EQ(PCI_GetBAR(id, 0), 0);
		KCHECK_EQ(PCI_GetValidBAR(id, 0, PCI_BARTYPE_MEM), 0);
		KCHECK_EQ(PCI_ConfigRead(id, 0, 4), 0);
		PCI_ConfigWrite(id, 0x3C, 1, 0);
		KCHECK_EQ(PCI_SetCommand(id, 0, 0), 0);
	}
	KCHECK_EQ(PCI_GetDeviceInfo(0, nullptr, nullptr, nullptr), 0);
	KCHECK_EQ(PCI_GetDeviceByClass(0, 0, giPCI_DeviceCount - 1), -1);
	KCHECK_EQ(PCI_GetDeviceByClass(0, 0, -1), 0);
	KCHECK_EQ(PCI_GetDeviceByClass(0, 0, -7), 0);
	KCHECK_EQ(PCI_GetDeviceByClass(0xFFFFFF, 0xFFFFFF, -1), -1);
	KCHECK_EQ(PCI_CountDevices(0xFFFF, 0xFFFF), 0);
	KCHECK_EQ(PCI_GetDevice(0x8086, 0x1237, -1), -1);

	const int badBARs[] = {-1, 6, 7, -100000};
	for (int bar : badBARs) {
		KCHECK_EQ(PCI_GetBAR(0, bar), 0);
		for (const BARDecoding &dec : kDecodings)
			KCHECK_EQ(PCI_GetValidBAR(0, bar, dec.Type), 0);
	}
	KCHECK_EQ(PCI_GetValidBAR(0, 0, (tPCI_BARType)6), 0);
	KCHECK_EQ(PCI_GetValidBAR(0, 0, (tPCI_BARType)7), 0);

	struct Access {
		int Offset, Size;
	};
	const Access badReads[] = {{3, 2}, {1, 4}, {2, 4}, {0, 3}, {0, 0}, {0, 8}, {256, 1}, {-4, 4}, {-1, 1}, {0, -4}};
	for (const Access &a : badReads)
		KCHECK_EQ(PCI_ConfigRead(0, a.Offset, a.Size), 0);
}

// Live access on one function: partial writes keep their neighbours, the
// cache follows reads but not writes, commands start from the live value.
void CheckLiveAccess(KTest &t, tPCIDev ID)
{
	const tPCIDevice &d = gPCI_Devices[ID];
	const Uint32 idAddr = PCI_CFG_ADDRESS(d.bus, d.slot, d.fcn, 0);
	const Uint32 irqAddr = PCI_CFG_ADDRESS(d.bus, d.slot, d.fcn, 0x3C);
	const Uint32 cmdAddr = PCI_CFG_ADDRESS(d.bus, d.slot, d.fcn, 0x04);
	const Uint32 id = PCI_CfgReadDWord(idAddr);
	KCHECK_EQ(PCI_ConfigRead(ID, 0, 4), id);
	KCHECK_EQ(PCI_ConfigRead(ID, 0, 2), id & 0xFFFF);
	KCHECK_EQ(PCI_ConfigRead(ID, 2, 2), id >> 16);
	KCHECK_EQ(PCI_ConfigRead(ID, 3, 1), id >> 24);
	KCHECK_EQ(PCI_ConfigRead(ID, 252, 4), PCI_CfgReadDWord(PCI_CFG_ADDRESS(d.bus, d.slot, d.fcn, 252)));

	// Interrupt line (byte 0x3C) is read-write, the pin beside it read-only.
	const Uint32 irqWord = PCI_CfgReadDWord(irqAddr);
	PCI_ConfigWrite(ID, 0x3C, 1, 0x5A);
	KCHECK_EQ(PCI_CfgReadDWord(irqAddr), (irqWord & ~0xFFu) | 0x5A);
	KCHECK_EQ(PCI_GetIRQ(ID), irqWord & 0xFF); // the cache is not updated
	KCHECK_EQ(PCI_ConfigRead(ID, 0x3C, 1), 0x5A);
	KCHECK_EQ(PCI_GetIRQ(ID), 0x5A); // a read is
	PCI_ConfigWrite(ID, 0x3C, 2, 0xFFA5);
	KCHECK_EQ(PCI_CfgReadDWord(irqAddr), (irqWord & ~0xFFu) | 0xA5);
	PCI_ConfigWrite(ID, 0x3D, 1, 0x77); // the pin: read-only
	PCI_ConfigWrite(ID, 0x3D, 2, 0x77); // misaligned: refused
	PCI_ConfigWrite(ID, 0x3C, 3, 0x77); // no such size
	PCI_ConfigWrite(ID, 256, 1, 0x77);
	PCI_ConfigWrite(ID, -4, 4, 0x77);
	KCHECK_EQ(PCI_CfgReadDWord(irqAddr), (irqWord & ~0xFFu) | 0xA5);
	PCI_ConfigWrite(ID, 0x3C, 4, irqWord);
	KCHECK_EQ(PCI_CfgReadDWord(irqAddr), irqWord);
	KCHECK_EQ(PCI_ConfigRead(ID, 0x3C, 1), irqWord & 0xFF);

	// A bit set behind the cache's back survives a later command change.
	const Uint32 cmd = PCI_CfgReadDWord(cmdAddr) & 0xFFFF;
	PCI_ConfigWrite(ID, 0x04, 2, cmd | kCmdIntxDisable);
	KCHECK_EQ(PCI_SetCommand(ID, kCmdMaster, 0), cmd | kCmdIntxDisable | kCmdMaster);
	KCHECK_EQ(PCI_CfgReadDWord(cmdAddr) & 0xFFFF, cmd | kCmdIntxDisable | kCmdMaster);
	KCHECK_EQ(PCI_SetCommand(ID, 0, kCmdMaster | kCmdIntxDisable), cmd & ~(kCmdMaster | kCmdIntxDisable));
	KCHECK_EQ(PCI_ConfigRead(ID, 4, 2), cmd & ~(kCmdMaster | kCmdIntxDisable));
	// Set wins over clear for a bit named in both.
	KCHECK_EQ(PCI_SetCommand(ID, kCmdMemory, kCmdMemory), (cmd & ~(kCmdMaster | kCmdIntxDisable)) | kCmdMemory);
	PCI_ConfigWrite(ID, 0x04, 2, cmd);
	KCHECK_EQ(PCI_CfgReadDWord(cmdAddr) & 0xFFFF, cmd);
	KCHECK_EQ(PCI_SetCommand(ID, 0, 0), cmd);
}

} // namespace

KTEST_REGISTER(pcibus, true)
{
	KCHECK_EQ(Modules_InitialiseBuiltin("PCI"), 0);
	KCHECK(Module_IsLoaded("PCI"));
	KCHECK(giPCI_DeviceCount > 0);
	for (tPCIDev id = 0; id < giPCI_DeviceCount; id++) {
		ListDevice(t, id);
		DumpFile(t, id);
	}
	CheckListing(t);
	ListClass("net", 0x020000, 0xFF0000);
	ListClass("bridge", 0x060400, 0xFFFF00);
	ListIds(t, 0x8086, 0x100E);
	ListIds(t, 0x1234, 0x1111);
	LogF("ktest: pci table end\r\n");
	if (!WaitForHarness(t, "pcibus"))
		return;

	CheckRefusals(t);
	const tPCIDev vga = PCI_GetDevice(0x1234, 0x1111, 0);
	KCHECK(vga >= 0);
	if (vga >= 0)
		CheckLiveAccess(t, vga);
}

// A board without PCI: the module reports the hardware absent.
KTEST_REGISTER(pcinone, true)
{
	KCHECK_EQ(PCI_CfgReadDWord(PCI_CFG_ADDRESS(0, 0, 0, 0)), 0xFFFFFFFF);
	KCHECK_EQ(Modules_InitialiseBuiltin("PCI"), MODULE_ERR_NOTNEEDED);
	KCHECK(!Module_IsLoaded("PCI"));
	KCHECK_EQ(giPCI_DeviceCount, 0);
	KCHECK(VFS_Open("/Devices/pci", VFS_OPEN_READ) < 0);
	const int dir = VFS_Open("/Devices", VFS_OPEN_READ);
	KCHECK(dir >= 0);
	char name[256];
	while (dir >= 0 && VFS_ReadDir(dir, name) == 1)
		KCHECK(strcmp(name, "pci") != 0);
	if (dir >= 0)
		VFS_Close(dir);
	KCHECK_EQ(PCI_CountDevices(0x8086, 0x1237), 0);
	KCHECK_EQ(PCI_GetDevice(0x8086, 0x1237, 0), -1);
	KCHECK_EQ(PCI_GetDeviceByClass(0, 0, -1), -1);
	KCHECK_EQ(PCI_GetBAR(0, 0), 0);
}
