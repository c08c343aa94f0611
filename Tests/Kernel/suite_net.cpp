/*
 * The IP stack over qemu's e1000 and slirp (restrict=on): /Devices/ip
 * configuration from the kernel side, ping of the slirp gateway, and the
 * route and interface files. The boot scenarios give the card and the
 * netdev; user-side checks (rights, bad pointers) are ut_net.
 */
#include "ktest.h"
#include "ktest_files.h"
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

// eth0 as the IPv4 interface Name, Addr/24.
bool AddIPv4(KTest &t, const char *Name, Uint32 Addr)
{
	AddIface a = {"eth0", Name, 4};
	KCHECK_EQ(Ioctl("/Devices/ip", 4, &a), 0);
	char path[64];
	snprintf(path, sizeof(path), "/Devices/ip/%s", Name);
	int bits = 24;
	KCHECK_EQ(Ioctl(path, 6, &Addr), 1);
	KCHECK_EQ(Ioctl(path, 7, &bits), 24);
	return t.Failed() == 0;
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
	// An absent host: one question, no answer, -1 after the interface's
	// 5 s; the next attempt answers at once from the cache.
	Uint32 absent = IP(10, 0, 2, 77);
	const tTime t0 = now();
	KCHECK_EQ(Ioctl("/Devices/ip/s0", 9, &absent), -1);
	const tTime t1 = now();
	KCHECK(t1 - t0 >= 4500 && t1 - t0 < 7000);
	LogF("ktest: netslirp absent host %i ms\r\n", (int)(t1 - t0));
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

int Listen(const char *Iface, Uint16 Port)
{
	char path[64];
	snprintf(path, sizeof(path), "/Devices/ip/%s/tcps", Iface);
	const int fd = VFS_Open(path, VFS_OPEN_READ);
	if (fd != -1 && VFS_IOCtl(fd, 4, &Port) != Port) {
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

int KTest_UdpEcho(KTest &t, int Fd)
{
	static Uint8 data[2048];
	struct {
		Uint16 Port, Type;
		Uint8 Addr[16];
	} ep;
	int echoed = 0;
	for (;;) {
		UdpArgs r = {&ep, data, sizeof(data)};
		const int n = VFS_IOCtl(Fd, 9, &r);
		if (n < 0)
			break;
		if (n == 4 && memcmp(data, "quit", 4) == 0)
			break;
		UdpArgs s = {&ep, data, (size_t)n};
		KCHECK_EQ(VFS_IOCtl(Fd, 8, &s), n);
		echoed++;
	}
	return echoed;
}

int gNetPeerListener = -1;

// A TCP server for the peer's hand-made client: read 2500 bytes, answer
// with 6000 (the peer shapes the window), close after the peer's FIN.
void NetPeerTCPServer(void *)
{
	const int c = Accept(gNetPeerListener, "p0");
	if (c == -1)
		return;
	static Uint8 buf[6000];
	size_t got = 0;
	while (got < 2500) {
		const size_t n = VFS_Read(c, sizeof(buf), buf);
		if (n == (size_t)-1 || n == 0)
			break;
		got += n;
	}
	LogF("ktest: netpeer tcp read %u\r\n", (Uint)got);
	for (int i = 0; i < 6000; i++)
		buf[i] = (Uint8)(i % 251);
	const size_t w = VFS_Write(c, sizeof(buf), buf);
	LogF("ktest: netpeer tcp wrote %i\r\n", (int)w);
	while (VFS_Read(c, sizeof(buf), buf) != (size_t)-1) {
	}
	VFS_Close(c);
	LogF("ktest: netpeer tcp closed\r\n");
}

int gNetPeerListener6 = -1;
int gNetPeerListenerRst = -1;

// Reads until the connection ends: a reset must wake the reader, which
// then gets what had arrived and the end.
void NetPeerRstServer(void *)
{
	const int c = Accept(gNetPeerListenerRst, "p0");
	if (c == -1)
		return;
	static Uint8 buf[512];
	size_t total = 0;
	for (;;) {
		const size_t n = VFS_Read(c, sizeof(buf), buf);
		if (n == (size_t)-1 || n == 0)
			break;
		total += n;
	}
	VFS_Close(c);
	LogF("ktest: netpeer rst read %u then end\r\n", (Uint)total);
}

// Over IPv6: read five bytes, answer "v6:" and them, close.
void NetPeerTCP6Server(void *)
{
	const int c = Accept(gNetPeerListener6, "p6");
	if (c == -1)
		return;
	char buf[16] = "v6:";
	size_t got = 0;
	while (got < 5) {
		const size_t n = VFS_Read(c, 5 - got, buf + 3 + got);
		if (n == (size_t)-1 || n == 0)
			break;
		got += n;
	}
	VFS_Write(c, 3 + got, buf);
	VFS_Close(c);
	LogF("ktest: netpeer tcp6 %u\r\n", (Uint)got);
}

// The guest side of the scapy peer: eth0 is 10.0.3.15/24 with no route,
// answering pings by itself; this thread echoes UDP port 7 until a "quit"
// datagram comes.
KTEST_REGISTER(netpeer, true)
{
	KCHECK(ksy::EnsureTimerThread());
	KCHECK_EQ(Module_EnsureLoaded("IPStack"), 0);
	KCHECK(KTest_StartCards());
	KCHECK(AddIPv4(t, "p0", IP(10, 0, 3, 15)));
	const int fd = VFS_Open("/Devices/ip/p0/udp", VFS_OPEN_READ | VFS_OPEN_WRITE);
	KCHECK(fd != -1);
	Uint16 port = 7;
	KCHECK_EQ(VFS_IOCtl(fd, 4, &port), 7);
	gNetPeerListener = Listen("p0", 80);
	KCHECK(gNetPeerListener != -1);
	Proc_SpawnWorker(NetPeerTCPServer, nullptr);
	// IPv6: fe80::15/64 on the same card, a listener on port 81.
	AddIface a6 = {"eth0", "p6", 6};
	KCHECK_EQ(Ioctl("/Devices/ip", 4, &a6), 0);
	Uint8 v6[16] = {0xfe, 0x80};
	v6[15] = 0x15;
	int bits6 = 64;
	KCHECK_EQ(Ioctl("/Devices/ip/p6", 6, v6), 1);
	KCHECK_EQ(Ioctl("/Devices/ip/p6", 7, &bits6), 64);
	gNetPeerListenerRst = Listen("p0", 82);
	KCHECK(gNetPeerListenerRst != -1);
	Proc_SpawnWorker(NetPeerRstServer, nullptr);
	gNetPeerListener6 = Listen("p6", 81);
	KCHECK(gNetPeerListener6 != -1);
	Proc_SpawnWorker(NetPeerTCP6Server, nullptr);
	LogF("ktest: netpeer ready\r\n");
	const int echoed = KTest_UdpEcho(t, fd);
	VFS_Close(fd);
	LogF("ktest: netpeer done, %i echoed\r\n", echoed);
}

extern "C" const Uint8 gUserProg_ut_net[], gUserProg_ut_net_End[];
extern "C" tVFS_Node gIP_RouteNode;
extern "C" const Uint8 gUserProg_ut_devfuzz[], gUserProg_ut_devfuzz_End[];
extern "C" int Proc_Execve(const char *File, const char **ArgV, const char **EnvP, int DataSize);

namespace
{

tTID RunWith(const char *Path, const char **ArgV)
{
	const tPID child = Proc_Clone(CLONE_VM | CLONE_NO_USER_COPY);
	if (child == 0) {
		const char *envp[] = {nullptr};
		Proc_Execve(Path, ArgV, envp, 0);
		Threads_Exit(0, 0x7F);
	}
	return child;
}

} // namespace

namespace
{

// A blocked call on a worker, ended by a signal: what it returned.
struct Blocked {
	int Kind; // 0 UDP read, 1 UDP recvfrom, 2 accept
	volatile bool Done;
	long Result;
	int Errno;
};

void BlockedCall(void *Arg)
{
	Blocked *b = (Blocked *)Arg;
	if (b->Kind == 2) {
		const int srv = Listen("p0", (Uint16)(6000 + b->Kind));
		char name[256];
		b->Result = VFS_ReadDir(srv, name);
		b->Errno = errno;
		VFS_Close(srv);
	} else {
		const int fd = VFS_Open("/Devices/ip/p0/udp", VFS_OPEN_READ | VFS_OPEN_WRITE);
		Uint16 port = (Uint16)(6000 + b->Kind);
		VFS_IOCtl(fd, 4, &port);
		// Kernel data, not this worker's stack: a worker's stack can sit
		// below the user limit, where records must hold user pointers.
		static Uint8 data[64];
		static struct {
			Uint16 Port, Type;
			Uint8 Addr[16];
		} ep;
		static UdpArgs r;
		r = UdpArgs{&ep, data, sizeof(data)};
		errno = 0;
		b->Result = b->Kind == 0 ? (long)VFS_Read(fd, sizeof(data), data) : VFS_IOCtl(fd, 9, &r);
		b->Errno = errno;
		VFS_Close(fd);
	}
	b->Done = true;
}

} // namespace

// ut_net as root and user 1000, then the device fuzzer over /Devices with
// the IP stack's tree in it.
KTEST_REGISTER(netuser, true)
{
	KCHECK(ksy::EnsureTimerThread());
	KCHECK_EQ(Module_EnsureLoaded("IPStack"), 0);
	KCHECK(KTest_StartCards());
	KCHECK(AddIPv4(t, "p0", IP(10, 0, 2, 15)));
	KCHECK(
	    ktest::WriteFile("/ut_net", gUserProg_ut_net, (size_t)(gUserProg_ut_net_End - gUserProg_ut_net)));
	KCHECK_EQ(ktest::Reap(ktest::RunProgram("/ut_net")), 0);
	KCHECK(ktest::WriteFile("/ut_devfuzz", gUserProg_ut_devfuzz,
	                        (size_t)(gUserProg_ut_devfuzz_End - gUserProg_ut_devfuzz)));
	static const char *const kUsers[] = {"1000", "0"};
	for (const char *user : kUsers) {
		const char *argv[] = {"ut_devfuzz", "7", "120", user, nullptr};
		const int st = ktest::Reap(RunWith("/ut_devfuzz", argv));
		KCHECK(st != ktest::kNeverEnded && st != ktest::kNoClone);
		LogF("ktest: netuser devfuzz as %s: %i\r\n", user, st);
	}
	// A route removed while its file is open: unlisted at once, the open
	// file still answers, the record goes at the last close. (No system
	// call removes files yet, so the directory's own operation is used.)
	{
		const char *key = "4:0A080000:16:2";
		KCHECK_EQ(VFS_MkNod("/Devices/ip/routes/4:0A080000:16:2", 0), 0);
		const int fd = VFS_Open("/Devices/ip/routes/4:0A080000:16:2", VFS_OPEN_READ);
		KCHECK(fd != -1);
		Uint32 hop = IP(10, 0, 2, 9);
		KCHECK_EQ(VFS_IOCtl(fd, 5, &hop), 1);
		tVFS_NodeType *rt = gIP_RouteNode.Type;
		KCHECK_EQ(rt->Unlink(&gIP_RouteNode, "4:0A08000:16:2"), -EINVAL);
		KCHECK_EQ(rt->Unlink(&gIP_RouteNode, key), 0);
		KCHECK_EQ(rt->Unlink(&gIP_RouteNode, key), -ENOENT);
		KCHECK_EQ(VFS_Open("/Devices/ip/routes/4:0A080000:16:2", VFS_OPEN_READ), -1);
		Uint32 got = 0;
		KCHECK_EQ(VFS_IOCtl(fd, 4, &got), 1);
		KCHECK_EQ(got, hop);
		VFS_Close(fd);
		LogF("ktest: netuser route removed\r\n");
	}
	// A signal ends a blocked read, recvfrom or accept with EINTR.
	for (int kind = 0; kind < 3; kind++) {
		static Blocked b;
		b = Blocked{kind, false, -2, 0};
		tThread *w = Proc_SpawnWorker(BlockedCall, &b);
		KCHECK(w != nullptr);
		if (!w)
			continue;
		Time_Delay(300);
		KCHECK(!b.Done);
		Threads_PostSignalTo(w, 2);
		for (int i = 0; i < 200 && !b.Done; i++)
			Time_Delay(10);
		KCHECK(b.Done);
		KCHECK_EQ(b.Result, 0);
		if (kind < 2)
			KCHECK_EQ(b.Errno, EINTR);
		LogF("ktest: netuser interrupted %i: %i errno %i\r\n", kind, (int)b.Result, b.Errno);
	}
	// The stack still works: a ping to the scapy peer is not needed here,
	// the interface answers its own ioctls.
	KCHECK_EQ(Ioctl("/Devices/ip/p0", 7, nullptr), 24);
	LogF("ktest: netuser done\r\n");
}

namespace
{

Uint8 Pattern(Uint32 I)
{
	return (Uint8)(I * 7 + (I >> 8));
}

} // namespace

// Against a Linux peer (10.0.5.2) on a socket netdev: Linux pings us and
// fetches 1 MiB from port 80 with wget, sends 1 MiB to port 81 with nc; then we ping Linux
// and try a port nothing listens on.
KTEST_REGISTER(netlinux, true)
{
	KCHECK(ksy::EnsureTimerThread());
	KCHECK_EQ(Module_EnsureLoaded("IPStack"), 0);
	KCHECK(KTest_StartCards());
	KCHECK(AddIPv4(t, "l0", IP(10, 0, 5, 15)));
	const int dl = Listen("l0", 80), ul = Listen("l0", 81);
	KCHECK(dl != -1 && ul != -1);
	LogF("ktest: netlinux ready\r\n");
	static Uint8 buf[4096];
	constexpr Uint32 kSize = 1u << 20;

	// An HTTP/1.0 answer to whatever wget asks, then the pattern.
	int c = Accept(dl, "l0");
	KCHECK(c != -1);
	size_t req = 0;
	while (c != -1 && req < sizeof(buf) - 1) {
		const size_t n = VFS_Read(c, sizeof(buf) - 1 - req, buf + req);
		if (n == (size_t)-1 || n == 0)
			break;
		req += n;
		if (req >= 4 && memcmp(buf + req - 4, "\r\n\r\n", 4) == 0)
			break;
	}
	KCHECK(req > 0 && strncmp((const char *)buf, "GET /", 5) == 0);
	char hdr[96];
	const int hl =
	    snprintf(hdr, sizeof(hdr), "HTTP/1.0 200 OK\r\nContent-Length: %u\r\n\r\n", (Uint)kSize);
	if (c != -1)
		KCHECK_EQ(VFS_Write(c, (size_t)hl, hdr), (size_t)hl);
	for (Uint32 off = 0; c != -1 && off < kSize; off += sizeof(buf)) {
		for (Uint32 i = 0; i < sizeof(buf); i++)
			buf[i] = Pattern(off + i);
		if (VFS_Write(c, sizeof(buf), buf) != sizeof(buf)) {
			KCHECK(!"write");
			break;
		}
	}
	if (c != -1)
		VFS_Close(c);
	LogF("ktest: netlinux sent\r\n");

	c = Accept(ul, "l0");
	KCHECK(c != -1);
	Uint32 crc = 0;
	size_t total = 0;
	while (c != -1 && total < kSize) {
		const size_t n = VFS_Read(c, sizeof(buf), buf);
		if (n == (size_t)-1 || n == 0)
			break;
		crc = Crc32(crc, buf, n);
		total += n;
	}
	if (c != -1)
		VFS_Close(c);
	LogF("ktest: netlinux got %u bytes crc %08x\r\n", (Uint)total, crc);
	VFS_Close(dl);
	VFS_Close(ul);

	Uint32 peer = IP(10, 0, 5, 2);
	int ok = 0;
	for (int i = 0; i < 10; i++)
		ok += Ioctl("/Devices/ip/l0", 9, &peer) >= 0;
	LogF("ktest: netlinux pings %i\r\n", ok);
	KCHECK_EQ(ok, 10);

	// A refused connect fails at once.
	const tTime t0 = now();
	const int r = OpenClient("l0", peer, 9);
	const int ms = (int)(now() - t0);
	KCHECK(r == -1);
	KCHECK(ms < 1000);
	LogF("ktest: netlinux refused in %i ms\r\n", ms);
}

// Two cards: both registered, each interface reaches its own slirp
// gateway (the scenario puts them on one interrupt line).
KTEST_REGISTER(nete1000two, true)
{
	KCHECK(ksy::EnsureTimerThread());
	KCHECK_EQ(Module_EnsureLoaded("IPStack"), 0);
	KCHECK(KTest_StartCards());
	struct {
		const char *Dev, *Name;
		Uint32 Addr, Gw;
	} cards[] = {{"eth0", "a0", IP(10, 0, 2, 15), IP(10, 0, 2, 2)},
	             {"eth1", "a1", IP(10, 0, 9, 15), IP(10, 0, 9, 2)}};
	for (auto &c : cards) {
		AddIface a = {c.Dev, c.Name, 4};
		KCHECK_EQ(Ioctl("/Devices/ip", 4, &a), 0);
		char path[32];
		snprintf(path, sizeof(path), "/Devices/ip/%s", c.Name);
		int bits = 24;
		KCHECK_EQ(Ioctl(path, 6, &c.Addr), 1);
		KCHECK_EQ(Ioctl(path, 7, &bits), 24);
	}
	int ok[2] = {};
	for (int round = 0; round < 5; round++) {
		for (int i = 0; i < 2; i++) {
			char path[32];
			snprintf(path, sizeof(path), "/Devices/ip/%s", cards[i].Name);
			ok[i] += Ioctl(path, 9, &cards[i].Gw) >= 0;
		}
	}
	KCHECK_EQ(ok[0], 5);
	KCHECK_EQ(ok[1], 5);
	LogF("ktest: nete1000 pings %i %i\r\n", ok[0], ok[1]);
}

// Only cards the driver does not drive: it is not needed, and the
// adapters directory lists just "lo".
KTEST_REGISTER(nete1000none, true)
{
	KCHECK_EQ(Module_EnsureLoaded("IPStack"), 0);
	KCHECK(Module_EnsureLoaded("E1000") != 0);
	const int fd = VFS_Open("/Devices/ip/adapters", VFS_OPEN_READ);
	KCHECK(fd != -1);
	char name[256];
	int n = 0;
	while (VFS_ReadDir(fd, name) == 1)
		n++;
	VFS_Close(fd);
	KCHECK_EQ(n, 1);
	LogF("ktest: nete1000 adapters %i\r\n", n - 1);
}

// The Kovra side of the network bench (Tests/Boot/bench_net.py): 10 MiB
// out on port 80, 10 MiB in on port 81, UDP echo on 7 until "quit", then
// 30 connections on port 82 accepted and closed.
KTEST_REGISTER(bench_net, true)
{
	KCHECK(ksy::EnsureTimerThread());
	KCHECK_EQ(Module_EnsureLoaded("IPStack"), 0);
	KCHECK(KTest_StartCards());
	KCHECK(AddIPv4(t, "b0", IP(10, 0, 5, 15)));
	const int out = Listen("b0", 80), in = Listen("b0", 81), many = Listen("b0", 82);
	const int udp = VFS_Open("/Devices/ip/b0/udp", VFS_OPEN_READ | VFS_OPEN_WRITE);
	Uint16 port = 7;
	KCHECK_EQ(VFS_IOCtl(udp, 4, &port), 7);
	LogF("ktest: bench_net ready\r\n");
	static Uint8 buf[8192];
	constexpr Uint32 kSize = 10u << 20;
	int c = Accept(out, "b0");
	for (Uint32 off = 0; c != -1 && off < kSize; off += sizeof(buf))
		if (VFS_Write(c, sizeof(buf), buf) != sizeof(buf))
			break;
	if (c != -1)
		VFS_Close(c);
	c = Accept(in, "b0");
	for (size_t total = 0; c != -1 && total < kSize;) {
		const size_t n = VFS_Read(c, sizeof(buf), buf);
		if (n == (size_t)-1 || n == 0)
			break;
		total += n;
	}
	if (c != -1)
		VFS_Close(c);
	struct {
		Uint16 Port, Type;
		Uint8 Addr[16];
	} ep;
	for (;;) {
		UdpArgs r = {&ep, buf, sizeof(buf)};
		const int n = VFS_IOCtl(udp, 9, &r);
		if (n < 0 || (n == 4 && memcmp(buf, "quit", 4) == 0))
			break;
		UdpArgs s = {&ep, buf, (size_t)n};
		VFS_IOCtl(udp, 8, &s);
	}
	for (int i = 0; i < 30; i++) {
		c = Accept(many, "b0");
		if (c == -1)
			break;
		VFS_Close(c);
	}
	VFS_Close(udp);
	VFS_Close(out);
	VFS_Close(in);
	VFS_Close(many);
	LogF("ktest: bench_net done\r\n");
}
