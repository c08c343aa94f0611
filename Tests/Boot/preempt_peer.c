/* Linux side of the preemption bench: a 20 ms sleeper's wake-up lateness
 * while a busy loop (SCHED_OTHER, the default) holds the processor. */
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_us(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

int main(void)
{
	const pid_t spinner = fork();
	if (spinner == 0)
		for (;;)
			__asm__ __volatile__("" ::: "memory");
	usleep(100000);
	long long total = 0, worst = 0;
	const int n = 100;
	for (int i = 0; i < n; i++) {
		const struct timespec d = {0, 20000000};
		const long long t0 = now_us();
		nanosleep(&d, NULL);
		long long late = now_us() - t0 - 20000;
		if (late < 0)
			late = 0;
		total += late;
		if (late > worst)
			worst = late;
	}
	kill(spinner, SIGKILL);
	waitpid(spinner, NULL, 0);
	printf("peer: late_mean_us %lld worst_us %lld\n", total / n, worst);
	return 0;
}
