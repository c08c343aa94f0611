/*
 * The IP stack over qemu's e1000 and slirp (restrict=on): /Devices/ip
 * configuration from the kernel side, ping of the slirp gateway, and the
 * route and interface files. The boot scenarios give the card and the
 * netdev; user-side checks (rights, bad pointers) are ut_net.
 */
#include "ktest.h"
#include <modules.h>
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

// eth0 as interface Name with Addr/Bits, default route via Gw.
bool Configure(KTest &t, const char *Name, Uint32 Addr, int Bits, Uint32 Gw)
{
	AddIface a = {"eth0", Name, 4};
	KCHECK_EQ(Ioctl("/Devices/ip", 4, &a), 0);
	char path[64];
	snprintf(path, sizeof(path), "/Devices/ip/%s", Name);
	KCHECK_EQ(Ioctl(path, 6, &Addr), 1);
	KCHECK_EQ(Ioctl(path, 7, &Bits), Bits);
	KCHECK_EQ(VFS_MkNod("/Devices/ip/routes/4:00000000:0:0", 0), 0);
	KCHECK_EQ(Ioctl("/Devices/ip/routes/4:00000000:0:0", 5, &Gw), 1);
	char ifname[16];
	strcpy(ifname, Name);
	KCHECK_EQ(Ioctl("/Devices/ip/routes/4:00000000:0:0", 7, ifname), 0);
	return t.Failed() == 0;
}

constexpr Uint32 IP(int a, int b, int c, int d)
{
	return (Uint32)(a | b << 8 | c << 16 | d << 24);
}

} // namespace

KTEST_REGISTER(netslirp, true)
{
	KCHECK_EQ(Module_EnsureLoaded("IPStack"), 0);
	KCHECK_EQ(Module_EnsureLoaded("E1000"), 0);
	if (!Configure(t, "s0", IP(10, 0, 2, 15), 24, IP(10, 0, 2, 2)))
		return;
	Uint32 gw = IP(10, 0, 2, 2);
	int ok = 0;
	for (int i = 0; i < 5; i++)
		ok += Ioctl("/Devices/ip/s0", 9, &gw) >= 0;
	KCHECK_EQ(ok, 5);
	LogF("ktest: netslirp pings %i\r\n", ok);
}
