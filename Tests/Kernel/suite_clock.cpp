/*
 * Suites for the clock. clockearly must run first, before the clock has
 * ticked twice, so it runs only when named; the 8254's channel 2 is the
 * stopwatch. clock runs with interrupts on and prints two marks that the
 * boot harness compares with the host's wall clock.
 */
#include "ktest_irq.h"

using namespace ktirq;

namespace {

// Whether Fn takes Us microseconds by the 8254: no less than 90% of it, and
// not twice as much. The shortest of three runs counts, since being descheduled
// by the host only ever adds time; the upper bound still leaves room for a
// busy host and for the port accesses around short waits.
template <typename F> bool Lasts(F Fn, Uint32 Us)
{
	Uint32 best = 0xFFFF;
	for (int i = 0; i < 3; i++) {
		PITStopwatch watch;
		Fn();
		const Uint32 counts = watch.Elapsed();
		if (counts < best)
			best = counts;
	}
	const Uint32 want = PITStopwatch::CountsForUs(Us);
	const bool ok = best >= want * 9 / 10 && best <= want * 2 + PITStopwatch::CountsForUs(1000);
	if (!ok)
		LogF("ktest: clock: %u us took %u counts, want %u\r\n", Us, best, want);
	return ok;
}

// Whether the time-stamp counter keeps the rate the clock holds for it, by
// 20 ms of the 8254. Under an emulator on a crowded host the counter can
// lose cycles (qemu without hardware help absorbs host counter steps
// backwards when it moves between processors); rate checks mean nothing
// then.
bool CounterSteady()
{
	const Uint32 span = PITStopwatch::CountsForUs(20000);
	PITStopwatch watch;
	const Uint64 start = Time_ReadTSC();
	while (watch.Elapsed() < span)
		;
	const Uint64 cycles = Time_ReadTSC() - start;
	const bool steady = Near(cycles, giTime_TSCPerTick * 20 / 500, 5);
	if (!steady)
		LogF("ktest: clock: the counter ran %llu cycles in 20 ms, not %llu: rate checks skipped\r\n", cycles,
		     (Uint64)giTime_TSCPerTick * 20 / 500);
	return steady;
}

} // namespace

KTEST_REGISTER(clockearly, true)
{
	// Start-up takes well under a second: the clock has not ticked twice
	// yet, so its rate is still the one measured at setup.
	const bool wasOn = InterruptsOn();
	__asm__ __volatile__("cli");
	LogF("ktest: clock: %llu ticks, now %lli, %llu cycles per tick\r\n", (Uint64)giTicks, now(),
	     (Uint64)giTime_TSCPerTick);
	KCHECK(giTicks < 2);
	KCHECK(giTime_TSCPerTick != 0);

	// Start the timed checks just after a tick: on a loaded host start-up
	// can end so near the next one that the time-out below would meet the
	// point where now() holds, and never end.
	if (wasOn) {
		const Uint64 ticks = giTicks;
		{
			InterruptWindow on;
			KCHECK(WaitFor([&] { return giTicks > ticks; }, 1500));
		}
		__asm__ __volatile__("cli");
	}

	// Busy-waits last as long as asked, and now() moves between ticks, so a
	// time-out measured with it ends.
	auto timeout = [] {
		const tTime t0 = now();
		while (now() < t0 + 40)
			;
	};
	if (CounterSteady()) {
		const Uint32 sleeps[] = {20, 1000, 20000, 45000};
		for (Uint32 us : sleeps)
			KCHECK(Lasts([us] { Time_MicroSleep((Uint16)us); }, us));
		KCHECK(Lasts(timeout, 40000));
	} else {
		Time_MicroSleep(45000);
		timeout();
	}

	// Without ticks it holds just below the next one and never goes back.
	tTime last = now();
	for (int i = 0; i < 12; i++) {
		Time_MicroSleep(50000);
		const tTime later = now();
		KCHECK(later >= last);
		last = later;
	}
	KCHECK_EQ(now(), giTimestamp + 499);

	// The next tick adds exactly 500 and interpolation goes on from it.
	const Sint64 before = giTimestamp;
	const Uint64 ticks = giTicks;
	{
		InterruptWindow on;
		KCHECK(WaitFor([&] { return giTicks > ticks; }, 1500));
	}
	__asm__ __volatile__("cli");
	const tTime afterTick = now();
	KCHECK_EQ(giTimestamp, before + 500);
	KCHECK(afterTick >= giTimestamp && afterTick < giTimestamp + 500);
	if (wasOn)
		__asm__ __volatile__("sti");
}

KTEST_SUITE(clock)
{
	InterruptWindow on;
	// From the second tick on the rate comes from the ticks themselves.
	KCHECK(WaitFor([] { return giTicks >= 2; }, 2500));

	const tTime mark0 = now();
	LogF("ktest: clock mark 0 %lli\r\n", mark0);
	const Uint64 ticks0 = giTicks;
	tTime last = mark0;
	bool monotonic = true;
	while (now() < mark0 + 3000) {
		const tTime later = now();
		if (later < last)
			monotonic = false;
		last = later;
	}
	const tTime mark1 = now();
	LogF("ktest: clock mark 1 %lli\r\n", mark1);
	KCHECK(monotonic);
	// Six ticks in three seconds, give or take the phase.
	const Uint64 ticks = giTicks - ticks0;
	KCHECK(ticks >= 5 && ticks <= 7);
	KCHECK_EQ(giTimestamp, (Sint64)giTicks * 500);

	// Busy-waits keep their length with the tick-measured rate.
	if (CounterSteady())
		KCHECK(Lasts([] { Time_MicroSleep(30000); }, 30000));
}
