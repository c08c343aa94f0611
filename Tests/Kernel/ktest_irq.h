/*
 * Helpers of the interrupt, clock and PCI suites: interrupt windows that put
 * everything back, bounded waits, and the 8254's channel 2 as a stopwatch
 * that does not depend on the clock under test.
 */
#pragma once

#include "ktest.h"
#include <archtime.h>
#include <desctab.h>

namespace ktirq {

inline Uint32 EFlags()
{
	Uint32 f;
	__asm__ __volatile__("pushf; pop %0" : "=r"(f));
	return f;
}

inline bool InterruptsOn() { return (EFlags() & EFLAGS_IF) != 0; }

// Interrupts on for a scope; off again afterwards if they were off.
class [[nodiscard]] InterruptWindow {
  public:
	InterruptWindow() : m_WasOn(InterruptsOn()) { __asm__ __volatile__("sti" ::: "memory"); }
	~InterruptWindow()
	{
		if (!m_WasOn)
			__asm__ __volatile__("cli" ::: "memory");
	}
	InterruptWindow(const InterruptWindow &) = delete;
	InterruptWindow &operator=(const InterruptWindow &) = delete;

  private:
	bool m_WasOn;
};

// Spins (halting between interrupts when they are on) until Cond holds or
// about Ms milliseconds of counter cycles passed; false on time-out.
template <typename F> bool WaitFor(F Cond, Uint32 Ms)
{
	const Uint64 perTick = giTime_TSCPerTick;
	const Uint64 deadline = Time_ReadTSC() + (perTick ? perTick : 2000000000ull) * Ms / 500;
	while (!Cond()) {
		if (Time_ReadTSC() > deadline)
			return false;
		if (InterruptsOn())
			__asm__ __volatile__("hlt");
	}
	return true;
}

// Channel 2 of the 8254 counting down from 0xFFFF at 1193182 Hz (55 ms
// at most). The speaker stays off.
class PITStopwatch {
  public:
	PITStopwatch() : m_Port61(inb(0x61))
	{
		outb(0x61, (Uint8)((m_Port61 & ~0x02) | 0x01));
		outb(0x43, 0xB0);
		outb(0x42, 0xFF);
		outb(0x42, 0xFF);
	}
	~PITStopwatch() { outb(0x61, m_Port61); }
	// Counts since the start; 0xFFFF once it ran out.
	Uint32 Elapsed()
	{
		if (inb(0x61) & 0x20)
			return 0xFFFF;
		outb(0x43, 0x80); // latch channel 2
		const Uint8 lo = inb(0x42);
		const Uint8 hi = inb(0x42);
		return 0xFFFF - (Uint32)(lo | hi << 8);
	}
	static constexpr Uint32 CountsForUs(Uint32 Us) { return (Uint32)((Uint64)Us * 1193182 / 1000000); }

  private:
	Uint8 m_Port61;
};

// Within Percent of Want.
inline bool Near(Uint64 Got, Uint64 Want, Uint64 Percent)
{
	const Uint64 slack = Want * Percent / 100;
	return Got + slack >= Want && Got <= Want + slack;
}

// In-service registers of the two 8259s (OCW3), back to IRR reads after.
inline Uint16 PICInService()
{
	outb(0x20, 0x0B);
	outb(0xA0, 0x0B);
	const Uint16 isr = (Uint16)(inb(0x20) | inb(0xA0) << 8);
	outb(0x20, 0x0A);
	outb(0xA0, 0x0A);
	return isr;
}

// Interrupt request registers of the two 8259s: lines raised, not yet taken.
inline Uint16 PICRequests()
{
	outb(0x20, 0x0A);
	outb(0xA0, 0x0A);
	return (Uint16)(inb(0x20) | inb(0xA0) << 8);
}

// The boot harness's go-ahead: Announce logs the line the harness waits
// for, and the harness answers with 'P' on COM1. Interrupts stay off from
// before the line until the byte is read, so the byte is ours, not the
// serial handler's.
template <typename F> bool AwaitHarness(KTest &t, F Announce)
{
	const bool wasOn = InterruptsOn();
	__asm__ __volatile__("cli");
	Announce();
	const bool got = WaitFor([] { return (inb(0x3FD) & 0x01) != 0; }, 10000);
	KCHECK(got);
	const bool go = got && inb(0x3F8) == 'P';
	KCHECK(go);
	if (wasOn)
		__asm__ __volatile__("sti");
	return go;
}

} // namespace ktirq
