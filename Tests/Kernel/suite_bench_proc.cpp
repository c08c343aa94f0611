/*
 * Process-layer cost figures (run only when named): a clone whose child
 * ends at once, reaped by the parent; and a spawn of the small static
 * program ut_exec from the root file system, reaped the same way. Each
 * figure is the mean of a batch timed with the TSC.
 *
 * A cloned child runs kernel code on a copy of this stack, so it reports
 * through its exit status only.
 */
#include "ktest.h"
#include "ktest_files.h"
#include <archtime.h>
#include <binary.h>
#include <threads_int.h>
#include <vfs.h>

extern "C" const Uint8 gUserProg_ut_exec[], gUserProg_ut_exec_End[];

namespace
{

using namespace ktest;

constexpr const char *kProg = "/bench_proc_ut";
constexpr int kChildStatus = 0x5A;
constexpr int kSpawnStatus = 64 + 1; // ut_exec's report for one argument
constexpr Uint32 kClones = 500;
constexpr Uint32 kSpawns = 100;

// Mean microseconds per round, two decimals; perTick cycles are 500 ms.
void Report(const char *Name, Uint64 Cycles, Uint64 PerTick, Uint32 Rounds)
{
	const Uint64 hundredths = Cycles * 50000000ull / PerTick / Rounds;
	LogF("bench: %s %llu.%02llu\r\n", Name, hundredths / 100, hundredths % 100);
}

} // namespace

KTEST_REGISTER(bench_proc, true)
{
	const Uint64 perTick = giTime_TSCPerTick;
	if (!perTick) {
		LogF("ktest: bench_proc: needs a calibrated clock\r\n");
		KCHECK(false);
		return;
	}

	// Clone, immediate exit, reap. A failed round stops the batch so the
	// figure never averages in rounds that did nothing.
	Uint32 done = 0;
	Uint64 start = Time_ReadTSC();
	for (; done < kClones; done++) {
		const tPID child = Proc_Clone(CLONE_VM | CLONE_NO_USER_COPY);
		if (child == 0)
			Threads_Exit(0, kChildStatus);
		int status = 0;
		if (child == (tPID)-1 || Threads_WaitTID((int)child, &status) != child ||
		    status != kChildStatus)
			break;
	}
	Uint64 cycles = Time_ReadTSC() - start;
	KCHECK_EQ(done, kClones);
	if (done == kClones)
		Report("proc_clone_exit_wait_us", cycles, perTick, kClones);

	// Spawn of the program by path, reaped by the parent.
	KCHECK(WriteFile(kProg, gUserProg_ut_exec, (size_t)(gUserProg_ut_exec_End - gUserProg_ut_exec)));
	done = 0;
	start = Time_ReadTSC();
	for (; done < kSpawns; done++) {
		int status = 0;
		if (Proc_Spawn(kProg) != 0 || Threads_WaitTID(-1, &status) <= 0 || status != kSpawnStatus)
			break;
	}
	cycles = Time_ReadTSC() - start;
	KCHECK_EQ(done, kSpawns);
	if (done == kSpawns)
		Report("proc_spawn_exec_us", cycles, perTick, kSpawns);
}
