/*
 * The IP stack over qemu's e1000 and slirp (restrict=on): /Devices/ip
 * configuration from the kernel side, ping of the slirp gateway, and the
 * route and interface files. The boot scenarios give the card and the
 * netdev; user-side checks (rights, bad pointers) are ut_net.
 */
#include "ktest.h"
#include "ktest_nics.h"
#include "ktest_sync.h"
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

} // namespace

// eth0 as interface Name with Addr/Bits, default route via Gw.
bool KTest_Configure(KTest &t, const char *Name, Uint32 Addr, int Bits, Uint32 Gw)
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

namespace
{

constexpr Uint32 IP(int a, int b, int c, int d)
{
	return (Uint32)(a | b << 8 | c << 16 | d << 24);
}

} // namespace

KTEST_REGISTER(netslirp, true)
{
	KCHECK(ksy::EnsureTimerThread());
	KCHECK_EQ(Module_EnsureLoaded("IPStack"), 0);
	KCHECK(KTest_StartCards());
	if (!KTest_Configure(t, "s0", IP(10, 0, 2, 15), 24, IP(10, 0, 2, 2)))
		return;
	Uint32 gw = IP(10, 0, 2, 2);
	int ok = 0;
	for (int i = 0; i < 5; i++)
		ok += Ioctl("/Devices/ip/s0", 9, &gw) >= 0;
	KCHECK_EQ(ok, 5);
	LogF("ktest: netslirp pings %i\r\n", ok);
}

extern "C" int TCP_int_LiveConnections(void);

namespace
{

Uint32 Crc32(Uint32 Crc, const Uint8 *P, size_t N)
{
	Crc = ~Crc;
	for (size_t i = 0; i < N; i++) {
		Crc ^= P[i];
		for (int k = 0; k < 8; k++)
			Crc = (Crc >> 1) ^ (0xEDB88320 & (0 - (Crc & 1)));
	}
	return ~Crc;
}

int OpenClient(const char *Iface, Uint32 Addr, Uint16 Port)
{
	char path[64];
	snprintf(path, sizeof(path), "/Devices/ip/%s/tcpc", Iface);
	const int fd = VFS_Open(path, VFS_OPEN_READ | VFS_OPEN_WRITE);
	if (fd == -1)
		return -1;
	VFS_IOCtl(fd, 5, &Port);
	VFS_IOCtl(fd, 6, &Addr);
	if (VFS_IOCtl(fd, 7, NULL) != 1) {
		VFS_Close(fd);
		return -1;
	}
	return fd;
}

// Accepts one connection of the listener; its handle or -1.
int Accept(int Srv, const char *Iface)
{
	char name[256];
	if (VFS_ReadDir(Srv, name) != 1)
		return -1;
	char path[300];
	snprintf(path, sizeof(path), "/Devices/ip/%s/tcps", Iface);
	(void)path;
	return VFS_OpenChild(Srv, name, VFS_OPEN_READ | VFS_OPEN_WRITE);
}

} // namespace

// Downloads through guestfwd, echoes through hostfwd, then serves short
// connections in a row; the harness checks what went each way.
KTEST_REGISTER(netslirptcp, true)
{
	KCHECK(ksy::EnsureTimerThread());
	KCHECK_EQ(Module_EnsureLoaded("IPStack"), 0);
	KCHECK(KTest_StartCards());
	if (!KTest_Configure(t, "s0", IP(10, 0, 2, 15), 24, IP(10, 0, 2, 2)))
		return;
	static Uint8 buf[4096];

	// In through guestfwd: read to the end.
	const int fd = OpenClient("s0", IP(10, 0, 2, 100), 1234);
	KCHECK(fd != -1);
	Uint32 crc = 0;
	size_t total = 0;
	// slirp's guestfwd never passes the host's close on: stop at 1 MiB.
	while (total < (1u << 20)) {
		const size_t n = VFS_Read(fd, sizeof(buf), buf);
		if (n == (size_t)-1 || n == 0)
			break;
		crc = Crc32(crc, buf, n);
		total += n;
	}
	VFS_Close(fd);
	LogF("ktest: netslirp guestfwd %u bytes crc %08x\r\n", (Uint)total, crc);

	// Echo through hostfwd (the harness connects once we listen).
	const int srv = VFS_Open("/Devices/ip/s0/tcps", VFS_OPEN_READ);
	KCHECK(srv != -1);
	Uint16 port = 80;
	KCHECK_EQ(VFS_IOCtl(srv, 4, &port), 80);
	LogF("ktest: netslirp listening\r\n");
	const int c = Accept(srv, "s0");
	KCHECK(c != -1);
	size_t echoed = 0;
	for (;;) {
		const size_t n = VFS_Read(c, sizeof(buf), buf);
		if (n == (size_t)-1 || n == 0)
			break;
		KCHECK_EQ(VFS_Write(c, n, buf), n);
		echoed += n;
	}
	VFS_Close(c);
	LogF("ktest: netslirp echoed %u\r\n", (Uint)echoed);

	// Short connections: a line in, a line out, close.
	for (int i = 0; i < 30; i++) {
		const int k = Accept(srv, "s0");
		KCHECK(k != -1);
		if (k == -1)
			break;
		size_t got = 0;
		while (got < 5) {
			const size_t n = VFS_Read(k, 5 - got, buf + got);
			if (n == (size_t)-1 || n == 0)
				break;
			got += n;
		}
		char reply[16];
		snprintf(reply, sizeof(reply), "ok %02i\n", i);
		KCHECK_EQ(VFS_Write(k, 6, reply), 6);
		VFS_Close(k);
	}
	VFS_Close(srv);
	// Closed connections linger at most through TIME_WAIT.
	Time_Delay(3000);
	KCHECK_EQ(TCP_int_LiveConnections(), 0);
	LogF("ktest: netslirp live %i\r\n", TCP_int_LiveConnections());
}

namespace
{

struct UdpArgs {
	void *Endpoint;
	void *Data;
	size_t Length;
};

} // namespace

// The guest side of the scapy peer: eth0 is 10.0.3.15/24 with no route,
// answering pings by itself; this thread echoes UDP port 7 until a "quit"
// datagram comes.
KTEST_REGISTER(netpeer, true)
{
	KCHECK(ksy::EnsureTimerThread());
	KCHECK_EQ(Module_EnsureLoaded("IPStack"), 0);
	KCHECK(KTest_StartCards());
	AddIface a = {"eth0", "p0", 4};
	KCHECK_EQ(Ioctl("/Devices/ip", 4, &a), 0);
	Uint32 addr = IP(10, 0, 3, 15);
	int bits = 24;
	KCHECK_EQ(Ioctl("/Devices/ip/p0", 6, &addr), 1);
	KCHECK_EQ(Ioctl("/Devices/ip/p0", 7, &bits), 24);
	const int fd = VFS_Open("/Devices/ip/p0/udp", VFS_OPEN_READ | VFS_OPEN_WRITE);
	KCHECK(fd != -1);
	Uint16 port = 7;
	KCHECK_EQ(VFS_IOCtl(fd, 4, &port), 7);
	LogF("ktest: netpeer ready\r\n");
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
	LogF("ktest: netpeer done, %i echoed\r\n", echoed);
}
