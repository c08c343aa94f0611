/*
 * The clock: a 2 Hz real-time-clock tick advances a millisecond count by
 * 500, and the time-stamp counter interpolates between ticks. The
 * arithmetic is here as pure functions, shared with the host tests.
 */
#pragma once

#include "kovra_types.h"

KOVRA_EXTERN_C_BEGIN

extern int Time_Setup(void);
extern void Time_Interrupt(int IRQ, void *Ptr);
extern void Time_MicroSleep(Uint16 Microsecs);
extern Uint64 Time_ReadTSC(void);

// Written only by the tick handler (and once by Time_Setup).
extern volatile Sint64 giTimestamp;
extern volatile Uint64 giTicks;
extern volatile Uint64 giTime_TSCAtLastTick;
extern volatile Uint64 giTime_TSCPerTick;

KOVRA_EXTERN_C_END

#ifdef __cplusplus

constexpr Uint64 kTime_TickMs = 500;
constexpr Uint64 kTime_TickUs = kTime_TickMs * 1000;
constexpr Uint64 kTime_PITHz = 1193182;

// Milliseconds past the last tick when the counter reads Counter. It stays
// below one tick however late the next tick is, so now() never runs past the
// value that tick will set and never goes back.
constexpr Uint64 Time_int_Interpolate(Uint64 Counter, Uint64 AtLastTick, Uint64 PerTick)
{
	if (PerTick == 0)
		return 0;
	Uint64 delta = Counter - AtLastTick;
	if (delta >= PerTick)
		return kTime_TickMs - 1;
	// delta < PerTick; only a rate beyond any processor could overflow the
	// product, and then both shrink together.
	while (PerTick > ~0ull / kTime_TickMs) {
		PerTick >>= 1;
		delta >>= 1;
	}
	const Uint64 ms = delta * kTime_TickMs / PerTick;
	return ms < kTime_TickMs ? ms : kTime_TickMs - 1;
}

// Counter cycles in Microsecs, given the cycles of one tick; saturates.
constexpr Uint64 Time_int_MicroCycles(Uint32 Microsecs, Uint64 PerTick)
{
	Uint64 whole;
	if (__builtin_mul_overflow(PerTick / kTime_TickUs, (Uint64)Microsecs, &whole))
		return ~0ull;
	const Uint64 part = PerTick % kTime_TickUs * Microsecs / kTime_TickUs;
	Uint64 sum;
	if (__builtin_add_overflow(whole, part, &sum))
		return ~0ull;
	return sum;
}

// Cycles of one tick, from Cycles counted over PITCounts periods of the
// 8254's input clock.
constexpr Uint64 Time_int_PerTickFromPIT(Uint64 Cycles, Uint32 PITCounts)
{
	if (PITCounts == 0)
		return 0;
	Uint64 product;
	if (__builtin_mul_overflow(Cycles, kTime_PITHz / 2, &product))
		return 0;
	return product / PITCounts;
}

#endif
