/*
 * Started as init from a FAT volume (Tests/Boot/scenarios_fat.py): reads
 * MANIFEST.TXT beside it, lines of "<crc32 hex> <size> <path>" that the
 * harness computed on the host, and checks each file's size and CRC-32
 * as read through the kernel. Reads go in odd-sized pieces so they start
 * and end inside clusters.
 */
#include <kovra_user.h>

#include "utest.h"

#define ROOT "/Mount/boot/"

static int sys_open(const char *Path, int Flags)
{
	return (int)kcall(SYS_OPEN, (uint32_t)Path, Flags, 0, 0, 0, 0);
}
static void sys_close(int FD)
{
	kcall(SYS_CLOSE, FD, 0, 0, 0, 0, 0);
}
static int sys_read(int FD, void *Buf, size_t Len)
{
	return (int)kcall(SYS_READ, FD, (uint32_t)Buf, Len, 0, 0, 0);
}

static uint32_t crc32(uint32_t Crc, const uint8_t *P, size_t N)
{
	uint32_t c = ~Crc;
	for (size_t i = 0; i < N; i++) {
		c ^= P[i];
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
	}
	return ~c;
}

static uint8_t gBuf[12289];
static char gManifest[8192];

static uint32_t hex(const char **P)
{
	uint32_t v = 0;
	for (;; (*P)++) {
		const char c = **P;
		if (c >= '0' && c <= '9')
			v = v * 16 + (uint32_t)(c - '0');
		else if (c >= 'a' && c <= 'f')
			v = v * 16 + (uint32_t)(c - 'a' + 10);
		else
			return v;
	}
}

static uint32_t dec(const char **P)
{
	uint32_t v = 0;
	while (**P >= '0' && **P <= '9')
		v = v * 10 + (uint32_t)(*(*P)++ - '0');
	return v;
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	ut_begin("ut_fatinit");
	const int mf = sys_open(ROOT "MANIFEST.TXT", 2);
	UT_CHECK(mf >= 0);
	const int len = mf >= 0 ? sys_read(mf, gManifest, sizeof(gManifest) - 1) : 0;
	UT_CHECK(len > 0);
	gManifest[len > 0 ? len : 0] = '\0';
	sys_close(mf);

	int files = 0;
	for (const char *p = gManifest; *p;) {
		const uint32_t want = hex(&p);
		p++;
		const uint32_t size = dec(&p);
		p++;
		char path[300] = ROOT;
		size_t n = k_strlen(path);
		while (*p && *p != '\n' && n < sizeof(path) - 1)
			path[n++] = *p++;
		path[n] = '\0';
		if (*p == '\n')
			p++;
		const int fd = sys_open(path, 2);
		ut_check(fd >= 0, __LINE__, "open %s", path);
		if (fd < 0)
			continue;
		uint32_t crc = 0, total = 0;
		for (;;) {
			const int got = sys_read(fd, gBuf, sizeof(gBuf));
			if (got <= 0)
				break;
			crc = crc32(crc, gBuf, (size_t)got);
			total += (uint32_t)got;
		}
		sys_close(fd);
		ut_check(total == size, __LINE__, "%s: %u bytes, want %u", path, total, size);
		ut_check(crc == want, __LINE__, "%s: crc %08x, want %08x", path, crc, want);
		files++;
	}
	k_logf("utest: fatinit checked %i files", files);
	UT_CHECK(files >= 5);
	return ut_end();
}
