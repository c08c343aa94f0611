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

constexpr Uint32 IP(int a, int b, int c, int d)
{
	return (Uint32)(a | b << 8 | c << 16 | d << 24);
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

// Count bytes read and dropped (In) or sent, to the end or an error; the
// count moved.
Uint32 Move(int FD, bool In, Uint32 Count)
{
	Uint32 total = 0;
	while (total < Count) {
		const size_t want = Count - total < kChunk ? Count - total : kChunk;
		const size_t n = In ? VFS_Read(FD, want, gaBuf) : VFS_Write(FD, want, gaBuf);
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
	if (t.Failed() || !KTest_Configure(t, "b0", IP(10, 0, 2, 15), 24, IP(10, 0, 2, 2)))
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
		const Uint32 moved = Move(c, hdr[0] == 'R', count);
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
