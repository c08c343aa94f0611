/*
 * The UDI network path end to end: our UDI ne2k driver (a boot module)
 * under kovra_pci, kovra_nsr's adapter "udi" as eth0, and the IP stack
 * answering the harness's raw-frame peer on qemu's dgram netdev. eth0 is
 * 10.0.3.15/24; this thread echoes UDP port 7 until a "quit" datagram.
 */
#include "ktest.h"
#include "ktest_sync.h"
#include <mboot.h>
#include <modules.h>
#include <timers.h>
#include <vfs.h>

namespace
{

struct AddIface {
	const char *Device;
	const char *Name;
	int Type;
};

struct UdpArgs {
	void *Endpoint;
	void *Data;
	size_t Length;
};

int Ioctl(const char *Path, int ID, void *Data)
{
	const int fd = VFS_Open(Path, VFS_OPEN_READ);
	if (fd == -1)
		return -2;
	const int rv = VFS_IOCtl(fd, ID, Data);
	VFS_Close(fd);
	return rv;
}

bool WaitForPath(const char *Path, int Tries)
{
	for (int i = 0; i < Tries; i++) {
		const int fd = VFS_Open(Path, 0);
		if (fd != -1) {
			VFS_Close(fd);
			return true;
		}
		Time_Delay(50);
	}
	return false;
}

} // namespace

KTEST_REGISTER(udi_net, true)
{
	KCHECK(ksy::EnsureTimerThread());
	KCHECK_EQ(Module_EnsureLoaded("IPStack"), 0);
	Modules_InitialiseBuiltin("UDI");
	for (int i = 0; i < giArch_NumBootModules; i++)
		Module_LoadMem(gaArch_BootModules[i].Base, gaArch_BootModules[i].Size, nullptr);
	KCHECK(WaitForPath("/Devices/ip/adapters/eth0", 200));
	AddIface a = {"eth0", "p0", 4};
	KCHECK_EQ(Ioctl("/Devices/ip", 4, &a), 0);
	Uint32 addr = 10 | 0 << 8 | 3 << 16 | 15u << 24;
	int bits = 24;
	KCHECK_EQ(Ioctl("/Devices/ip/p0", 6, &addr), 1);
	KCHECK_EQ(Ioctl("/Devices/ip/p0", 7, &bits), 24);
	const int fd = VFS_Open("/Devices/ip/p0/udp", VFS_OPEN_READ | VFS_OPEN_WRITE);
	KCHECK(fd != -1);
	Uint16 port = 7;
	KCHECK_EQ(VFS_IOCtl(fd, 4, &port), 7);
	LogF("ktest: udi net ready\r\n");
	static Uint8 data[2048];
	struct {
		Uint16 Port, Type;
		Uint8 Addr[16];
	} ep;
	int echoed = 0;
	for (;;) {
		UdpArgs r = {&ep, data, sizeof(data)};
		const int n = VFS_IOCtl(fd, 9, &r);
		if (n < 0)
			break;
		if (n == 4 && memcmp(data, "quit", 4) == 0)
			break;
		UdpArgs s = {&ep, data, (size_t)n};
		KCHECK_EQ(VFS_IOCtl(fd, 8, &s), n);
		echoed++;
	}
	VFS_Close(fd);
	LogF("ktest: udi net done, %i echoed\r\n", echoed);
}
