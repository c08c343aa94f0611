// The UDI UART path end to end: a UDI 16550 driver (a boot module) under
// kovra_pci, kovra_uart's terminal /Devices/pts/serial1, and the harness
// on the far side of qemu's pci-serial socket. The suite is the program
// on the terminal: a cooked line, then raw echo of everything the harness
// sends until 64 KiB went through, then 64 KiB of its own pattern, then a
// short raw echo on serial2 when a second port exists.
#include "ktest.h"
#include <mboot.h>
#include <modules.h>
#include <pty.h>
#include <timers.h>
#include <vfs.h>
#include <vfs_ext.h>

namespace
{

constexpr size_t kRawBytes = 65536;

int OpenWhenThere(const char *Path, int Tries)
{
	for (int i = 0; i < Tries; i++) {
		const int fd = VFS_Open(Path, VFS_OPEN_READ | VFS_OPEN_WRITE);
		if (fd >= 0)
			return fd;
		Time_Delay(50);
	}
	return -1;
}

void SetRaw(int fd)
{
	struct ptymode mode = {0, PTY_INPUT_RAW};
	VFS_IOCtl(fd, PTY_IOCTL_SETMODE, &mode);
}

// Echoes until Total bytes went back.
bool Echo(int fd, size_t Total)
{
	static char buf[512];
	size_t done = 0;
	while (done < Total) {
		const size_t n = VFS_Read(fd, sizeof(buf), buf);
		if (n == 0 || n > sizeof(buf))
			return false;
		if (VFS_Write(fd, n, buf) != n)
			return false;
		done += n;
	}
	return done == Total;
}

// Starts the environment and loads every boot module (our UDI drivers).
void StartUdi()
{
	// The first serial line is serial0, as at start-up.
	Modules_InitialiseBuiltin("Serial");
	Modules_InitialiseBuiltin("UDI");
	for (int i = 0; i < giArch_NumBootModules; i++)
		Module_LoadMem(gaArch_BootModules[i].Base, gaArch_BootModules[i].Size, nullptr);
}

} // namespace

KTEST_SUITE(udi_uart)
{
	StartUdi();
	const int fd = OpenWhenThere("/Devices/pts/serial1", 200);
	KCHECK(fd >= 0);
	if (fd < 0)
		return;
	LogF("ktest: udi uart ready\r\n");
	char line[64] = {};
	const size_t n = VFS_Read(fd, sizeof(line) - 1, line);
	KCHECK_EQ(n, 6);
	KCHECK(memcmp(line, "hello\n", 6) == 0);
	VFS_Write(fd, 10, "got:hello\n");

	SetRaw(fd);
	LogF("ktest: udi uart raw\r\n");
	KCHECK(Echo(fd, kRawBytes));
	// Our own 64 KiB, in writes of odd sizes.
	static char out[kRawBytes];
	Uint32 x = 12345;
	for (size_t i = 0; i < kRawBytes; i++) {
		x = x * 1103515245u + 12345u;
		out[i] = (char)(x >> 16);
	}
	size_t sent = 0;
	for (size_t step = 1; sent < kRawBytes; step = step * 3 % 997 + 1) {
		const size_t len = step < kRawBytes - sent ? step : kRawBytes - sent;
		KCHECK_EQ(VFS_Write(fd, len, out + sent), len);
		sent += len;
	}
	LogF("ktest: udi uart sent\r\n");
	// The far end confirms it has everything before the image may exit.
	char ack = 0;
	KCHECK_EQ(VFS_Read(fd, 1, &ack), 1);
	KCHECK_EQ(ack, 'K');

	const int fd2 = VFS_Open("/Devices/pts/serial2", VFS_OPEN_READ | VFS_OPEN_WRITE);
	if (fd2 >= 0) {
		SetRaw(fd2);
		LogF("ktest: udi uart second port\r\n");
		KCHECK(Echo(fd2, 100));
		char ack2 = 0;
		KCHECK_EQ(VFS_Read(fd2, 1, &ack2), 1);
		VFS_Close(fd2);
	}
	VFS_Close(fd);
	LogF("ktest: udi uart done\r\n");
}
