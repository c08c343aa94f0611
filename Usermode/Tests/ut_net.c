/*
 * /Devices/ip from a user program: every configuration ioctl as root and
 * as user 1000, bad pointers as arguments and inside records (each call
 * returns -1 and nothing is sent or written), UDP's record checks, and a
 * non-blocking read that must come back at once. The suite "netuser" sets
 * up the interface "p0" (10.0.2.15/24 on eth0, slirp) before it runs this.
 */
#include <kovra_user.h>

#include "utest.h"

#define VFS_OPEN_READ 0x2
#define VFS_OPEN_WRITE 0x4
#define VFS_OPEN_CREATE 0x80
#define VFS_OPEN_NONBLOCK 0x100
#define KERNEL_PTR 0xC0100000u
#define UNMAPPED_PTR 0x00001000u
#define EINVAL 5
#define EWOULDBLOCK 20

static int sys_open(const char *Path, uint32_t Flags)
{
	return (int)kcall(SYS_OPEN, (uint32_t)Path, Flags, 0, 0, 0, 0);
}
static void sys_close(int FD)
{
	kcall(SYS_CLOSE, FD, 0, 0, 0, 0, 0);
}
static int sys_ioctl(int FD, int ID, uint32_t Arg)
{
	return (int)kcall(SYS_IOCTL, FD, ID, Arg, 0, 0, 0);
}
static int sys_read(int FD, uint32_t Len, void *Buf)
{
	return (int)kcall(SYS_READ, FD, (uint32_t)Buf, Len, 0, 0, 0);
}
static int sys_write(int FD, uint32_t Len, const void *Buf)
{
	return (int)kcall(SYS_WRITE, FD, (uint32_t)Buf, Len, 0, 0, 0);
}
static int ioctl_path(const char *Path, int ID, uint32_t Arg)
{
	const int fd = sys_open(Path, VFS_OPEN_READ);
	if (fd < 0)
		return -100;
	const int rv = sys_ioctl(fd, ID, Arg);
	sys_close(fd);
	return rv;
}

struct add_iface {
	const char *Device;
	const char *Name;
	int Type;
};
struct endpoint {
	uint16_t Port, Type;
	uint8_t Addr[16];
};
struct sendrecv {
	void *Endpoint;
	void *Data;
	uint32_t Length;
};

static void as_root(void)
{
	// add_interface: strings inside the record must be user strings.
	struct add_iface a = {"eth0", "u1", 4};
	struct add_iface bad = {(const char *)KERNEL_PTR, "u2", 4};
	UT_EQ(ioctl_path("/Devices/ip", 4, (uint32_t)&bad), -1);
	bad.Device = (const char *)UNMAPPED_PTR;
	UT_EQ(ioctl_path("/Devices/ip", 4, (uint32_t)&bad), -1);
	bad = a;
	bad.Type = 5;
	UT_EQ(ioctl_path("/Devices/ip", 4, (uint32_t)&bad), -1);
	bad.Device = "eth9";
	bad.Type = 4;
	UT_EQ(ioctl_path("/Devices/ip", 4, (uint32_t)&bad), -1);
	UT_EQ(ioctl_path("/Devices/ip", 4, KERNEL_PTR), -1);
	UT_EQ(ioctl_path("/Devices/ip", 4, (uint32_t)&a), 0);

	uint8_t addr[4] = {10, 0, 4, 1};
	UT_EQ(ioctl_path("/Devices/ip/u1", 6, (uint32_t)addr), 1);
	int bits = 32;
	UT_EQ(ioctl_path("/Devices/ip/u1", 7, (uint32_t)&bits), -1);
	bits = -1;
	UT_EQ(ioctl_path("/Devices/ip/u1", 7, (uint32_t)&bits), -1);
	bits = 24;
	UT_EQ(ioctl_path("/Devices/ip/u1", 7, (uint32_t)&bits), 24);
	UT_EQ(ioctl_path("/Devices/ip/u1", 7, 0), 24);
	// Results go only where they may be written: code is read-only.
	UT_EQ(ioctl_path("/Devices/ip/u1", 5, (uint32_t)as_root), -1);
	uint8_t got[4] = {0};
	UT_EQ(ioctl_path("/Devices/ip/u1", 5, (uint32_t)got), 1);
	UT_EQ(got[2], 4);
	char dev[8];
	UT_EQ(ioctl_path("/Devices/ip/u1", 8, (uint32_t)dev), 4);
	UT_EQ(k_strcmp(dev, "eth0"), 0);
	UT_EQ(ioctl_path("/Devices/ip/u1", 8, KERNEL_PTR), -1);

	// Routes: malformed keys are refused; a good one is made once.
	const char *badkeys[] = {"/Devices/ip/routes/4:0A00000:8:0", "/Devices/ip/routes/4:0A000000:33:0",
	                         "/Devices/ip/routes/4:0A000000:-1:0", "/Devices/ip/routes/4:0A000000:8:x"};
	for (unsigned i = 0; i < sizeof(badkeys) / sizeof(badkeys[0]); i++) {
		const int fd = sys_open(badkeys[i], VFS_OPEN_READ | VFS_OPEN_CREATE);
		UT_CHECK(fd < 0);
		if (fd >= 0)
			sys_close(fd);
	}
	int fd = sys_open("/Devices/ip/routes/4:0A050000:16:3", VFS_OPEN_READ | VFS_OPEN_CREATE);
	UT_CHECK(fd >= 0);
	uint8_t hop[4] = {10, 0, 4, 9};
	UT_EQ(sys_ioctl(fd, 5, (uint32_t)hop), 1);
	UT_EQ(sys_ioctl(fd, 4, KERNEL_PTR), -1);
	UT_EQ(sys_ioctl(fd, 7, (uint32_t) "u1"), 0);
	UT_EQ(sys_ioctl(fd, 7, (uint32_t) "nosuch"), -1);
	uint8_t hop2[4] = {0};
	UT_EQ(sys_ioctl(fd, 4, (uint32_t)hop2), 1);
	UT_EQ(hop2[3], 9);
	sys_close(fd);
	// A route for the non-root part to try to remove.
	fd = sys_open("/Devices/ip/routes/4:0A070000:16:0", VFS_OPEN_READ | VFS_OPEN_CREATE);
	UT_CHECK(fd >= 0);
	sys_close(fd);
	// locate_route with its record cut by an unmapped page.
	UT_EQ(ioctl_path("/Devices/ip/routes", 4, UNMAPPED_PTR), -1);

	// Adapters: the MAC address, and a file that is not a card.
	uint8_t mac[6];
	UT_EQ(ioctl_path("/Devices/ip/adapters/eth0", 4, (uint32_t)mac), 0);
	UT_EQ(mac[0], 0x52);
	UT_EQ(ioctl_path("/Devices/ip/adapters/eth0", 4, (uint32_t)as_root), -1);
	UT_EQ(ioctl_path("/Devices/ip/adapters", 4, (uint32_t) "/Devices/null"), 1);
}

static void udp_checks(int Root)
{
	const int fd = sys_open("/Devices/ip/p0/udp", VFS_OPEN_READ | VFS_OPEN_WRITE | VFS_OPEN_NONBLOCK);
	UT_CHECK(fd >= 0);
	uint16_t port = 80;
	UT_EQ(sys_ioctl(fd, 4, (uint32_t)&port), Root ? 80 : -1);
	port = 0;
	const int dyn = sys_ioctl(fd, 4, (uint32_t)&port);
	UT_CHECK(dyn >= 0xC000 && dyn <= 0xFFFF);

	struct endpoint ep = {9, 4, {10, 0, 2, 2}};
	char data[1500] = "hello";
	struct sendrecv s = {&ep, data, 5};
	UT_EQ(sys_ioctl(fd, 8, (uint32_t)&s), 5);
	s.Endpoint = (void *)KERNEL_PTR;
	UT_EQ(sys_ioctl(fd, 8, (uint32_t)&s), -1);
	s.Endpoint = &ep;
	s.Data = (void *)KERNEL_PTR;
	UT_EQ(sys_ioctl(fd, 8, (uint32_t)&s), -1);
	s.Data = data;
	s.Length = 1473;
	UT_EQ(sys_ioctl(fd, 8, (uint32_t)&s), -1);
	UT_EQ(k_errno, EINVAL);
	ep.Type = 6;
	s.Length = 5;
	UT_EQ(sys_ioctl(fd, 8, (uint32_t)&s), -1);
	ep.Type = 4;
	// recvfrom: the endpoint and data must be writable user memory.
	struct sendrecv r = {(void *)KERNEL_PTR, data, sizeof(data)};
	UT_EQ(sys_ioctl(fd, 9, (uint32_t)&r), -1);
	r.Endpoint = (void *)udp_checks;
	UT_EQ(sys_ioctl(fd, 9, (uint32_t)&r), -1);
	r.Endpoint = &ep;
	r.Data = (void *)KERNEL_PTR;
	UT_EQ(sys_ioctl(fd, 9, (uint32_t)&r), -1);

	// Records written to the file.
	uint8_t rec[8 + 1473] = {9, 0, 4, 0, 10, 0, 2, 2};
	UT_EQ(sys_write(fd, 3, rec), -1);
	UT_EQ(k_errno, EINVAL);
	UT_EQ(sys_write(fd, 8 + 1473, rec), -1);
	rec[2] = 6;
	UT_EQ(sys_write(fd, 8 + 4, rec), -1);
	rec[2] = 4;
	UT_EQ(sys_write(fd, 8 + 4, rec), 12);
	// A silent host: the send gives up after the address-resolution wait.
	if (Root) {
		struct endpoint absent = {9, 4, {10, 0, 2, 77}};
		struct sendrecv q = {&absent, data, 5};
		const uint64_t t0 = sys_gettime();
		UT_EQ(sys_ioctl(fd, 8, (uint32_t)&q), 5);
		const uint64_t dt = sys_gettime() - t0;
		UT_CHECK(dt >= 2500 && dt < 4500);
	}
	// Nothing queued: a non-blocking read returns at once.
	uint8_t in[64];
	UT_EQ(sys_read(fd, sizeof(in), in), 0);
	UT_EQ(k_errno, EWOULDBLOCK);
	sys_close(fd);
}

static void tcp_checks(int Root)
{
	int fd = sys_open("/Devices/ip/p0/tcps", VFS_OPEN_READ);
	UT_CHECK(fd >= 0);
	uint16_t port = 80;
	UT_EQ(sys_ioctl(fd, 4, (uint32_t)&port), Root ? 80 : -1);
	if (!Root) {
		port = 0;
		const int p = sys_ioctl(fd, 4, (uint32_t)&port);
		UT_CHECK(p >= 0xC000 - 128 && p <= 0xFFFE);
	}
	UT_EQ(sys_ioctl(fd, 4, (uint32_t)&port), -1); // once only
	sys_close(fd);
	fd = sys_open("/Devices/ip/p0/tcpc", VFS_OPEN_READ | VFS_OPEN_WRITE);
	UT_CHECK(fd >= 0);
	port = 22;
	UT_EQ(sys_ioctl(fd, 4, (uint32_t)&port), Root ? 22 : -1);
	UT_EQ(sys_ioctl(fd, 6, KERNEL_PTR), -1);
	// Not connected: nothing to write to.
	UT_EQ(sys_write(fd, 3, "abc"), -1);
	sys_close(fd);
}

static void as_user(void)
{
	struct add_iface a = {"eth0", "u3", 4};
	UT_EQ(ioctl_path("/Devices/ip", 4, (uint32_t)&a), -1);
	uint8_t addr[4] = {10, 0, 4, 2};
	UT_EQ(ioctl_path("/Devices/ip/u1", 6, (uint32_t)addr), -1);
	int bits = 16;
	UT_EQ(ioctl_path("/Devices/ip/u1", 7, (uint32_t)&bits), -1);
	UT_EQ(ioctl_path("/Devices/ip/u1", 7, 0), 24);
	// Only user 0 may list the adapters, let alone add one.
	UT_CHECK(ioctl_path("/Devices/ip/adapters", 4, (uint32_t) "/Devices/null") < 0);
	const int fd = sys_open("/Devices/ip/routes/4:0A060000:16:0", VFS_OPEN_READ | VFS_OPEN_CREATE);
	UT_CHECK(fd < 0);
	const int still = sys_open("/Devices/ip/routes/4:0A070000:16:0", VFS_OPEN_READ);
	UT_CHECK(still >= 0);
	if (still >= 0)
		sys_close(still);
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	ut_begin("ut_net");
	as_root();
	udp_checks(1);
	tcp_checks(1);
	UT_EQ(sys_setuid(1000), 0);
	as_user();
	udp_checks(0);
	tcp_checks(0);
	return ut_end();
}
