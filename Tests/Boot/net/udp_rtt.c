/* UDP round trips for the network bench, built for the Linux peer
 * (gcc -m32 -static): "udp_rtt HOST PORT COUNT SIZE" prints the median
 * round trip in microseconds and then sends "quit"; "udp_rtt -s PORT"
 * echoes datagrams until it gets "quit". */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static int cmp(const void *a, const void *b)
{
	const long x = *(const long *)a, y = *(const long *)b;
	return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	char buf[2048];
	if (argc == 3 && strcmp(argv[1], "-s") == 0) {
		struct sockaddr_in me = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[2]))};
		bind(s, (struct sockaddr *)&me, sizeof(me));
		for (;;) {
			struct sockaddr_in from;
			socklen_t fl = sizeof(from);
			ssize_t n = recvfrom(s, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl);
			if (n == 4 && memcmp(buf, "quit", 4) == 0)
				return 0;
			if (n >= 0)
				sendto(s, buf, n, 0, (struct sockaddr *)&from, fl);
		}
	}
	if (argc != 5)
		return 2;
	struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[2]))};
	inet_pton(AF_INET, argv[1], &to.sin_addr);
	const int count = atoi(argv[3]), size = atoi(argv[4]);
	struct timeval tv = {1, 0};
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	long *rtt = calloc(count, sizeof(long));
	int got = 0;
	memset(buf, 'u', size);
	for (int i = 0; i < count; i++) {
		struct timespec a, b;
		clock_gettime(CLOCK_MONOTONIC, &a);
		sendto(s, buf, size, 0, (struct sockaddr *)&to, sizeof(to));
		if (recv(s, buf, sizeof(buf), 0) != size)
			continue;
		clock_gettime(CLOCK_MONOTONIC, &b);
		rtt[got++] = (b.tv_sec - a.tv_sec) * 1000000L + (b.tv_nsec - a.tv_nsec) / 1000;
	}
	sendto(s, "quit", 4, 0, (struct sockaddr *)&to, sizeof(to));
	qsort(rtt, got, sizeof(long), cmp);
	printf("udp-rtt-us %ld of %d\n", got ? rtt[got / 2] : -1L, got);
	return 0;
}
