/*
 * The UDI network path end to end: our UDI ne2k driver (a boot module)
 * under kovra_pci, kovra_nsr's adapter "udi" as eth0, and the IP stack
 * answering the harness's raw-frame peer on qemu's dgram netdev. eth0 is
 * 10.0.3.15/24; udi_net echoes UDP port 7 until a "quit" datagram from the
 * raw-frame peer, udi_linux pings a Linux i386 peer.
 */
#include "ktest.h"
#include "ktest_nics.h"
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

// Loads the UDI drivers of the boot modules and makes eth0 (kovra_nsr's
// adapter) 10.0.3.15/24 as interface p0.
bool SetUp(KTest &t)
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
	return t.Failed() == 0;
}

} // namespace

KTEST_REGISTER(udi_net, true)
{
	if (!SetUp(t))
		return;
	const int fd = VFS_Open("/Devices/ip/p0/udp", VFS_OPEN_READ | VFS_OPEN_WRITE);
	KCHECK(fd != -1);
	Uint16 port = 7;
	KCHECK_EQ(VFS_IOCtl(fd, 4, &port), 7);
	LogF("ktest: udi net ready\r\n");
	const int echoed = KTest_UdpEcho(t, fd);
	VFS_Close(fd);
	LogF("ktest: udi net done, %i echoed\r\n", echoed);
}

// Against a Linux i386 peer (10.0.3.1, ne2k-pci on the same dgram pair):
// both ping each other 20 times; Linux connects to port 80 when its pings
// are done, which ends the suite.
KTEST_REGISTER(udi_linux, true)
{
	if (!SetUp(t))
		return;
	// Linux connects here once its own pings are done.
	const int srv = VFS_Open("/Devices/ip/p0/tcps", VFS_OPEN_READ);
	KCHECK(srv != -1);
	Uint16 port = 80;
	KCHECK_EQ(VFS_IOCtl(srv, 4, &port), 80);
	LogF("ktest: udi linux ready\r\n");
	Uint32 peer = 10 | 0 << 8 | 3 << 16 | 1u << 24;
	bool up = false;
	for (int i = 0; i < 60 && !up; i++)
		up = Ioctl("/Devices/ip/p0", 9, &peer) >= 0;
	KCHECK(up);
	int ok = 0;
	for (int i = 0; i < 20; i++)
		ok += Ioctl("/Devices/ip/p0", 9, &peer) >= 0;
	LogF("ktest: udi linux pings %i\r\n", ok);
	KCHECK_EQ(ok, 20);
	char name[256];
	KCHECK_EQ(VFS_ReadDir(srv, name), 1);
	VFS_Close(srv);
	LogF("ktest: udi linux done\r\n");
}
