/*
 * The Linux side of the card bench: the protocol of the Kovra suite
 * bench_nics (Tests/Kernel/suite_bench_nics.cpp) on port 5001. Each
 * connection opens with a command byte and a big-endian 32-bit count:
 * 'R' reads that many bytes and answers "done\n", 'S' sends that many,
 * 'Q' ends. Every transfer prints its bytes and milliseconds.
 */
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static unsigned char buf[65536];

static long long ms_now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static int read_exact(int fd, void *p, size_t n)
{
	size_t got = 0;
	while (got < n) {
		ssize_t r = read(fd, (char *)p + got, n - got);
		if (r <= 0)
			return -1;
		got += (size_t)r;
	}
	return 0;
}

int main(void)
{
	for (size_t i = 0; i < sizeof(buf); i++)
		buf[i] = (unsigned char)(i * 7 + 3);
	int srv = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;
	setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(5001)};
	if (srv < 0 || bind(srv, (struct sockaddr *)&a, sizeof(a)) || listen(srv, 4)) {
		perror("nicbench listen");
		return 1;
	}
	printf("nicbench listening\n");
	fflush(stdout);
	for (;;) {
		int c = accept(srv, NULL, NULL);
		if (c < 0)
			return 1;
		unsigned char hdr[5];
		if (read_exact(c, hdr, sizeof(hdr))) {
			close(c);
			continue;
		}
		uint32_t count =
		    (uint32_t)hdr[1] << 24 | (uint32_t)hdr[2] << 16 | (uint32_t)hdr[3] << 8 | hdr[4];
		if (hdr[0] == 'Q') {
			close(c);
			break;
		}
		if (hdr[0] != 'R' && hdr[0] != 'S') {
			close(c);
			continue;
		}
		long long start = ms_now();
		uint32_t moved = 0;
		while (moved < count) {
			size_t want = count - moved < sizeof(buf) ? count - moved : sizeof(buf);
			ssize_t n = hdr[0] == 'R' ? read(c, buf, want) : write(c, buf, want);
			if (n <= 0)
				break;
			moved += (uint32_t)n;
		}
		long long ms = ms_now() - start;
		if (hdr[0] == 'R' && moved == count)
			write(c, "done\n", 5);
		close(c);
		printf("nicbench %s %u bytes %lld ms\n", hdr[0] == 'R' ? "in" : "out", moved, ms);
		fflush(stdout);
	}
	printf("nicbench done\n");
	return 0;
}
