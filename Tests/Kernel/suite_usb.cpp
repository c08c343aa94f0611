/*
 * USB disks and hot-plugging in the running kernel, against qemu's
 * usb-storage, usb-bot, usb-kbd and usb-hub models (the boot scenarios in
 * Tests/Boot/scenarios_usb.py attach them and check what is printed).
 *
 * usb_msc: waits for the USB volumes to settle, then for each one prints
 * a CRC-32 of the whole disk read through /Devices/LVM/<name>/ROOT (and
 * the offsets of blocks that fail), checks that writes are refused, and
 * lists and reads its FAT file system (ktfs::Tree, tag "usb"); the
 * harness holds this against mtools and the image.
 *
 * usb_hotplug: takes a snapshot of the heap blocks the USB, keyboard and
 * mouse modules own, lets the harness plug and unplug devices for twenty
 * rounds, waits for its end marker (a usb-wacom-tablet, the one device
 * of that vendor) to come and go, and compares.
 *
 * bench_usb: sequential reads of the first USB volume's ROOT.
 */
#include <heap.h>
#include <kovra.h>
#include <modules.h>
#include <timers.h>
#include <vfs.h>
#include <vfs_int.h>

#include "USB/Core/usb_core.h"
#include "ktest.h"
#include "ktest_fs.h"
#include "ktest_sync.h"

extern "C" tUSBHost *gUSB_Hosts;

namespace
{

using kcrc::Crc32;
using ktfs::Info;

constexpr int kMaxVolumes = 8;

// The test image stops before System_Init: start what USB disks need.
void Needs(KTest &t)
{
	KCHECK(ksy::EnsureTimerThread()); // the root-port timer needs it
	static const char *const kMods[] = {"PCI",   "LVM",      "VFAT",    "Keyboard",
	                                    "Mouse", "USB_Core", "USB_HID", "USB_MSC"};
	for (const char *m : kMods)
		KCHECK_EQ(Module_EnsureLoaded(m), 0);
	Module_EnsureLoaded("USB_EHCI"); // before the companions; absent on most machines
	KCHECK_EQ(Module_EnsureLoaded("USB_UHCI"), 0);
}

// The names under /Devices/LVM that start with "usb-".
int UsbVolumes(char Names[kMaxVolumes][64])
{
	const int dir = VFS_Open("/Devices/LVM", VFS_OPEN_READ);
	if (dir < 0)
		return 0;
	int n = 0;
	char name[256];
	while (VFS_ReadDir(dir, name) > 0) {
		if (strncmp(name, "usb-", 4) == 0 && n < kMaxVolumes) {
			strncpy(Names[n], name, 63);
			Names[n][63] = 0;
			n++;
		}
	}
	VFS_Close(dir);
	return n;
}

// Waits until the volume list has not changed for two seconds (at most 30 s).
int SettledVolumes(char Names[kMaxVolumes][64])
{
	int last = -1, stable = 0;
	for (int waited = 0; waited < 30000; waited += 250) {
		const int n = UsbVolumes(Names);
		stable = (n == last && n > 0) ? stable + 250 : 0;
		last = n;
		if (stable >= 2000)
			break;
		Time_Delay(250);
	}
	return UsbVolumes(Names);
}

constexpr size_t kChunk = 65536;

void ReadRoot(KTest &t, const char *Name, Uint8 *Buf)
{
	char path[128];
	snprintf(path, sizeof path, "/Devices/LVM/%s/ROOT", Name);
	const int fd = VFS_Open(path, VFS_OPEN_READ);
	KCHECK(fd >= 0);
	if (fd < 0)
		return;
	tFInfo fi;
	KCHECK(Info(fd, &fi));
	const Uint64 size = fi.size;
	Uint32 crc = 0;
	Uint64 total = 0;
	while (total < size) {
		const size_t want = size - total < kChunk ? (size_t)(size - total) : kChunk;
		const size_t n = VFS_ReadAt(fd, total, want, Buf);
		if (n != want) {
			// Block by block, to name the bad ones; they count as zeros.
			for (size_t at = 0; at < want; at += 512) {
				if (VFS_ReadAt(fd, total + at, 512, Buf + at) != 512) {
					LogF("ktest: usb bad %s %llu\r\n", Name, total + at);
					memset(Buf + at, 0, 512);
				}
			}
		}
		crc = Crc32(crc, Buf, want);
		total += want;
	}
	LogF("ktest: usb root %s %llu %08x\r\n", Name, total, crc);
	memset(Buf, 0xA5, 512);
	const size_t w = VFS_WriteAt(fd, 0, 512, Buf);
	KCHECK(w == 0 || w == VFS_IO_ERROR);
	VFS_Close(fd);
}

} // namespace

KTEST_REGISTER(usb_msc, true)
{
	Needs(t);
	char names[kMaxVolumes][64];
	const int n = SettledVolumes(names);
	LogF("ktest: usb volumes %i\r\n", n);
	Uint8 *buf = (Uint8 *)malloc(kChunk);
	KCHECK(buf);
	if (!buf)
		return;
	for (int i = 0; i < n; i++) {
		LogF("ktest: usb volume %s\r\n", names[i]);
		ReadRoot(t, names[i], buf);
		char dev[128], mnt[128];
		snprintf(dev, sizeof dev, "/Devices/LVM/%s/0", names[i]);
		const int part = VFS_Open(dev, VFS_OPEN_READ);
		if (part >= 0)
			VFS_Close(part);
		else
			snprintf(dev, sizeof dev, "/Devices/LVM/%s/ROOT", names[i]);
		snprintf(mnt, sizeof mnt, "/Mount/usb%i", i);
		VFS_MkDir(mnt);
		if (VFS_Mount(dev, mnt, "fat", "") == 0) {
			ktfs::Tree(t, "usb", names[i], mnt, "", buf, 0);
			VFS_Unmount(mnt);
		} else
			LogF("ktest: usb unmountable %s\r\n", names[i]);
	}
	free(buf);
	LogF("ktest: usb msc done\r\n");
}

namespace
{

bool Contains(const char *S, const char *Part)
{
	const size_t n = strlen(Part);
	for (; *S; S++)
		if (strncmp(S, Part, n) == 0)
			return true;
	return false;
}

bool Ours(const char *File)
{
	return File && (Contains(File, "Modules/USB/") || Contains(File, "Input/Keyboard/") ||
	                Contains(File, "Input/Mouse/") || Contains(File, "Storage/LVM/"));
}

// Blocks and bytes the USB stack and its input and disk layers hold.
void HeapSnapshot(int *Blocks, Uint *Bytes, bool Print = false)
{
	*Blocks = 0;
	*Bytes = 0;
	Heap_Validate();
	for (Uint8 *p = (Uint8 *)gHeapStart; p < (Uint8 *)gHeapEnd;) {
		tHeapHead *h = (tHeapHead *)p;
		if (h->Size < 32 || (h->Size & 31))
			break;
		if (h->ValidSize && Ours(h->File)) {
			if (Print)
				LogF("ktest: usb block %s:%i %i\r\n", h->File, h->Line, h->ValidSize);
			(*Blocks)++;
			*Bytes += h->Size;
		}
		p += h->Size;
	}
}

// A device of the given vendor on any port of any hub.
bool VendorPresent(tUSBHub *Hub, Uint16 Vendor, int Depth)
{
	for (int i = 0; i < Hub->nPorts; i++) {
		tUSBDevice *d = Hub->Ports[i].Dev;
		if (!d)
			continue;
		if (d->DevDesc.VendorID == Vendor)
			return true;
		for (int k = 0; k < d->nInterfaces && Depth < 6; k++) {
			tUSBInterface *iface = d->Interfaces[k];
			if (iface && iface->Driver && strcmp(iface->Driver->Name, "Hub") == 0 &&
			    iface->Data && VendorPresent(*(tUSBHub **)iface->Data, Vendor, Depth + 1))
				return true;
		}
	}
	return false;
}

bool AnyVendor(Uint16 Vendor)
{
	for (tUSBHost *h = gUSB_Hosts; h; h = h->Next)
		if (VendorPresent(&h->RootHub, Vendor, 0))
			return true;
	return false;
}

// Waits for the harness's marker to come and go.
bool MarkerRound(KTest &t, const char *Name)
{
	constexpr Uint16 kMarker = 0x056A; // usb-wacom-tablet
	bool seen = false;
	for (int waited = 0; waited < 150000 && !seen; waited += 100) {
		seen = AnyVendor(kMarker);
		Time_Delay(100);
	}
	KCHECK(seen);
	LogF("ktest: usb %s marker seen\r\n", Name);
	bool gone = false;
	for (int waited = 0; waited < 20000 && !gone; waited += 100) {
		gone = !AnyVendor(kMarker);
		Time_Delay(100);
	}
	KCHECK(gone);
	Time_Delay(1000);
	return seen && gone;
}

} // namespace

KTEST_REGISTER(usb_hotplug, true)
{
	Needs(t);
	// A first marker round leaves behind what any first mouse leaves (its
	// source, kept for the next one).
	LogF("ktest: usb hotplug warm-up\r\n");
	MarkerRound(t, "warm-up");
	int b0;
	Uint s0;
	HeapSnapshot(&b0, &s0, true);
	LogF("ktest: usb heap before %i %u\r\n", b0, s0);
	LogF("ktest: usb hotplug start\r\n");
	MarkerRound(t, "hotplug");
	int b1;
	Uint s1;
	HeapSnapshot(&b1, &s1);
	if (b1 != b0 || s1 != s0)
		HeapSnapshot(&b1, &s1, true);
	LogF("ktest: usb heap after %i %u\r\n", b1, s1);
	KCHECK_EQ(b1, b0);
	KCHECK_EQ(s1, s0);
}

KTEST_REGISTER(bench_usb, true)
{
	Needs(t);
	char names[kMaxVolumes][64];
	const int n = SettledVolumes(names);
	KCHECK(n >= 1);
	if (n < 1)
		return;
	char path[128];
	snprintf(path, sizeof path, "/Devices/LVM/%s/ROOT", names[0]);
	const int fd = VFS_Open(path, VFS_OPEN_READ);
	KCHECK(fd >= 0);
	Uint8 *buf = (Uint8 *)malloc(kChunk);
	if (fd < 0 || !buf)
		return;
	const tTime start = now();
	Uint64 total = 0;
	for (;;) {
		const size_t got = VFS_ReadAt(fd, total, kChunk, buf);
		if (got == 0 || got == VFS_IO_ERROR)
			break;
		total += got;
	}
	const tTime ms = now() - start;
	LogF("bench: usb_msc_read_kib %llu ms %lli\r\n", total / 1024, ms);
	free(buf);
	VFS_Close(fd);
}
