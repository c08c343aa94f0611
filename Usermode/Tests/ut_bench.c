/*
 * The null system call's round trip: batches of GETTID calls timed with
 * the time-stamp counter. The fastest batch goes to thread 0 as a message
 * {calls per batch, cycles low, cycles high}; the kernel suite converts it.
 */
#include <kovra_user.h>

static inline uint64_t rdtsc(void)
{
	uint32_t lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return lo | (uint64_t)hi << 32;
}

int main(int argc, char **argv, char **envp)
{
	(void)envp;
	const uint32_t calls = argc > 1 ? k_atou(argv[1]) : 20000;
	uint64_t best = ~0ull;
	for (int batch = 0; batch < 7; batch++) {
		const uint64_t start = rdtsc();
		for (uint32_t i = 0; i < calls; i++) {
			uint32_t eax = SYS_GETTID;
			__asm__ __volatile__("int $0xAC" : "+a"(eax)::"ebx", "ecx", "edx", "memory");
		}
		const uint64_t cycles = rdtsc() - start;
		if (cycles < best)
			best = cycles;
	}
	const uint32_t msg[3] = {calls, (uint32_t)best, (uint32_t)(best >> 32)};
	return sys_sendmsg(0, sizeof(msg), msg) == 0 ? 0 : 1;
}
