/*
 * bench_nics: bulk TCP over whichever card the boot gives, on slirp
 * (eth0 is 10.0.2.15/24 through the gateway 10.0.2.2). It listens on port
 * 5001 and takes connections one after another; each opens with a header
 * of a command byte and a big-endian 32-bit count:
 *   'R' the harness sends that many bytes; they are read and dropped, and
 *       "done\n" goes back once the last has arrived;
 *   'S' that many bytes go to the harness, then the connection closes;
 *   'Q' the suite ends.
 * Each transfer logs its bytes and the guest's milliseconds; the harness
 * times the same transfer on the host. The Linux peer runs the same
 * protocol (Tests/Boot/nicbench_peer.c), so both sides are measured alike.
 */
#include "ktest.h"
#include "ktest_nics.h"
#include "ktest_sync.h"
#include <modules.h>
#include <vfs.h>

namespace
{

constexpr Uint16 kPort = 5001;
constexpr size_t kChunk = 65536;
// The most a transfer may ask for: bounds what a stray header can start.
constexpr Uint32 kMaxBytes = 64u << 20;

Uint8 gaBuf[kChunk];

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

constexpr Uint32 IP(int a, int b, int c, int d)
{
	return (Uint32)(a | b << 8 | c << 16 | d << 24);
}

bool ConfigureSlirp(KTest &t)
{
	AddIface a = {"eth0", "b0", 4};
	KCHECK_EQ(Ioctl("/Devices/ip", 4, &a), 0);
	Uint32 addr = IP(10, 0, 2, 15), gw = IP(10, 0, 2, 2);
	int bits = 24;
	KCHECK_EQ(Ioctl("/Devices/ip/b0", 6, &addr), 1);
	KCHECK_EQ(Ioctl("/Devices/ip/b0", 7, &bits), 24);
	KCHECK_EQ(VFS_MkNod("/Devices/ip/routes/4:00000000:0:0", 0), 0);
	KCHECK_EQ(Ioctl("/Devices/ip/routes/4:00000000:0:0", 5, &gw), 1);
	char ifname[16] = "b0";
	KCHECK_EQ(Ioctl("/Devices/ip/routes/4:00000000:0:0", 7, ifname), 0);
	return t.Failed() == 0;
}

// Reads exactly N bytes into Buf; false at EOF or an error first.
bool ReadExact(int FD, void *Buf, size_t N)
{
	size_t got = 0;
	while (got < N) {
		const size_t n = VFS_Read(FD, N - got, (Uint8 *)Buf + got);
		if (n == (size_t)-1 || n == 0)
			return false;
		got += n;
	}
	return true;
}

// Bytes read and dropped until Count or the end; the count read.
Uint32 Drain(int FD, Uint32 Count)
{
	Uint32 total = 0;
	while (total < Count) {
		const size_t want = Count - total < kChunk ? Count - total : kChunk;
		const size_t n = VFS_Read(FD, want, gaBuf);
		if (n == (size_t)-1 || n == 0)
			break;
		total += (Uint32)n;
	}
	return total;
}

Uint32 Source(int FD, Uint32 Count)
{
	Uint32 total = 0;
	while (total < Count) {
		const size_t want = Count - total < kChunk ? Count - total : kChunk;
		const size_t n = VFS_Write(FD, want, gaBuf);
		if (n == (size_t)-1 || n == 0)
			break;
		total += (Uint32)n;
	}
	return total;
}

} // namespace

KTEST_REGISTER(bench_nics, true)
{
	KCHECK(ksy::EnsureTimerThread());
	KCHECK(KTest_StartCards());
	if (t.Failed() || !ConfigureSlirp(t))
		return;
	for (size_t i = 0; i < kChunk; i++)
		gaBuf[i] = (Uint8)(i * 7 + 3);
	const int srv = VFS_Open("/Devices/ip/b0/tcps", VFS_OPEN_READ);
	KCHECK(srv != -1);
	if (srv == -1)
		return;
	Uint16 port = kPort;
	KCHECK_EQ(VFS_IOCtl(srv, 4, &port), kPort);
	LogF("ktest: nicbench listening\r\n");
	for (;;) {
		char name[256];
		if (VFS_ReadDir(srv, name) != 1)
			break;
		const int c = VFS_OpenChild(srv, name, VFS_OPEN_READ | VFS_OPEN_WRITE);
		KCHECK(c != -1);
		if (c == -1)
			break;
		Uint8 hdr[5];
		if (!ReadExact(c, hdr, sizeof(hdr))) {
			VFS_Close(c);
			continue;
		}
		const Uint32 count =
		    (Uint32)hdr[1] << 24 | (Uint32)hdr[2] << 16 | (Uint32)hdr[3] << 8 | hdr[4];
		if (hdr[0] == 'Q') {
			VFS_Close(c);
			break;
		}
		if ((hdr[0] != 'R' && hdr[0] != 'S') || count > kMaxBytes) {
			VFS_Close(c);
			continue;
		}
		const tTime start = now();
		const Uint32 moved = hdr[0] == 'R' ? Drain(c, count) : Source(c, count);
		const tTime ms = now() - start;
		if (hdr[0] == 'R' && moved == count)
			VFS_Write(c, 5, "done\n");
		VFS_Close(c);
		KCHECK_EQ(moved, count);
		LogF("ktest: nicbench %s %u bytes %u ms\r\n", hdr[0] == 'R' ? "in" : "out", (Uint)moved,
		     (Uint)ms);
	}
	VFS_Close(srv);
	LogF("ktest: nicbench done\r\n");
}
