/*
 * The kernel's clock. The CMOS real-time clock interrupts at 2 Hz; each tick
 * adds exactly 500 to the millisecond count and measures the time-stamp
 * counter cycles since the previous tick. now() interpolates between ticks
 * with the counter, never by more than one tick.
 *
 * So that time-outs and busy-waits work before the real-time clock has
 * ticked twice (and while interrupts are still off during boot),
 * Time_Setup measures the counter against the 8254 first: the clock starts
 * at that moment with that rate, the first tick only sets the base, and
 * from the second tick on the rate comes from the ticks themselves.
 *
 * Only the tick handler writes the counters (with interrupts off). Readers
 * in any context take them as one consistent set through the sequence
 * count giTime_Seq, odd while the handler is writing.
 */
#include <kovra.h>
#include <archtime.h>
#include <desctab.h>

// The software timers; null when they are not linked in.
extern "C" __attribute__((weak)) void Timer_CallTimers(void);

namespace {

constexpr Uint16 kCMOSIndex = 0x70, kCMOSData = 0x71;
constexpr Uint8 kNMIDisable = 0x80;
constexpr Uint8 kRTCRegA = 0x0A, kRTCRegB = 0x0B, kRTCRegC = 0x0C;
constexpr Uint8 kRTCRate2Hz = 0x0F; // 32768 Hz >> (15 - 1)
constexpr Uint8 kRTCPeriodicIE = 0x40;

// Channel 2 of the 8254 counts the calibration interval; its output is
// readable in bit 5 of port 0x61, whose bit 0 gates the channel and bit 1
// drives the speaker.
constexpr Uint16 kPITCh2 = 0x42, kPITCmd = 0x43, kPort61 = 0x61;
constexpr Uint8 kPITCh2Mode0 = 0xB0; // channel 2, low then high byte, mode 0, binary
constexpr Uint32 kCalibrationCounts = 11932; // about 10 ms
// Bounds the wait should the channel never finish (about 2 s of port reads).
constexpr Uint32 kCalibrationMaxPolls = 2000000;

volatile Uint32 giTime_Seq;
// The first tick after setup only sets the base: it comes at any phase of
// the clock's own period.
bool gbTime_HaveTickBase;

inline Uint64 ReadTSC()
{
	Uint32 lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return ((Uint64)hi << 32) | lo;
}

inline Uint32 SaveIFAndDisable()
{
	Uint32 flags;
	__asm__ __volatile__("pushf; pop %0; cli" : "=r"(flags)::"memory");
	return flags & EFLAGS_IF;
}

inline void RestoreIF(Uint32 WasOn)
{
	if (WasOn)
		__asm__ __volatile__("sti" ::: "memory");
}

struct ClockState {
	Sint64 Timestamp;
	Uint64 AtLastTick;
	Uint64 PerTick;
	Uint64 Counter; // read after the others, in the same consistent window
};

ClockState ReadClock()
{
	ClockState s;
	Uint32 seq;
	do {
		seq = __atomic_load_n(&giTime_Seq, __ATOMIC_ACQUIRE);
		s.Timestamp = giTimestamp;
		s.AtLastTick = giTime_TSCAtLastTick;
		s.PerTick = giTime_TSCPerTick;
		s.Counter = ReadTSC();
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
	} while ((seq & 1) || seq != __atomic_load_n(&giTime_Seq, __ATOMIC_RELAXED));
	return s;
}

// One timing of the calibration interval: counter cycles between the load
// of the count and the channel's output going high, and how uncertain
// that is (the cycles spent in the port accesses that bracket each end).
struct Calibration {
	Uint64 Cycles;
	Uint64 Slack;
	bool Finished;
};

Calibration TimeCalibrationInterval()
{
	outb(kPITCmd, kPITCh2Mode0);
	outb(kPITCh2, (Uint8)(kCalibrationCounts & 0xFF));
	const Uint64 loadBefore = ReadTSC();
	outb(kPITCh2, (Uint8)(kCalibrationCounts >> 8)); // counting starts here
	const Uint64 loadAfter = ReadTSC();
	// The output rose after the last read that saw it low and before the
	// read that saw it high: between the start of the one and the end of
	// the other.
	Uint64 lowReadStart = loadAfter, readStart = loadAfter, readEnd = loadAfter;
	bool finished = false;
	for (Uint32 i = 0; i < kCalibrationMaxPolls && !finished; i++) {
		lowReadStart = readStart;
		readStart = readEnd;
		finished = (inb(kPort61) & 0x20) != 0;
		readEnd = ReadTSC();
	}
	const Uint64 start = loadBefore + (loadAfter - loadBefore) / 2;
	const Uint64 end = lowReadStart + (readEnd - lowReadStart) / 2;
	return {end - start, (loadAfter - loadBefore) + (readEnd - lowReadStart), finished};
}

// Cycles of one tick measured against channel 2 of the 8254, or 0 if it
// never finished. A timing whose ends are blurred (the processor was held
// up at the wrong moment, as happens under a busy emulator) is taken
// again; the sharpest of a few serves.
Uint64 CalibrateAgainstPIT()
{
	constexpr int kMaxTries = 5;
	constexpr Uint64 kSharpEnough = 200; // slack at most 1/200 of the interval
	const Uint32 wasOn = SaveIFAndDisable();
	const Uint8 port61 = inb(kPort61);
	outb(kPort61, (Uint8)((port61 & ~0x02) | 0x01)); // gate on, speaker off
	Calibration best = {0, ~0ull, false};
	for (int i = 0; i < kMaxTries; i++) {
		const Calibration c = TimeCalibrationInterval();
		if (!c.Finished)
			break;
		if (c.Slack < best.Slack)
			best = c;
		if (c.Slack * kSharpEnough <= c.Cycles)
			break;
	}
	outb(kPort61, port61);
	RestoreIF(wasOn);
	return best.Finished ? Time_int_PerTickFromPIT(best.Cycles, kCalibrationCounts) : 0;
}

inline void SelectCMOS(Uint8 Reg) { outb(kCMOSIndex, Reg); }

} // namespace

extern "C" {

volatile Sint64 giTimestamp;
volatile Uint64 giTicks;
volatile Uint64 giTime_TSCAtLastTick;
volatile Uint64 giTime_TSCPerTick;

Uint64 Time_ReadTSC(void) { return ReadTSC(); }

int Time_Setup(void)
{
	Log_Log("Timer", "RTC Timer firing at %iHz (%i divisor), %i.0x%08x", 2, 14, 500, 0);

	const Uint64 perTick = CalibrateAgainstPIT();
	if (!perTick)
		Log_Warning("Timer", "TSC calibration against the PIT did not finish");
	{
		const Uint32 wasOn = SaveIFAndDisable();
		giTime_Seq = giTime_Seq + 1;
		__atomic_thread_fence(__ATOMIC_RELEASE);
		giTime_TSCAtLastTick = perTick ? ReadTSC() : 0;
		giTime_TSCPerTick = perTick;
		__atomic_thread_fence(__ATOMIC_RELEASE);
		giTime_Seq = giTime_Seq + 1;
		RestoreIF(wasOn);
	}

	outb(kCMOSIndex, inb(kCMOSIndex) & ~kNMIDisable);
	{
		// Interrupts go back to what the caller had: start-up keeps them
		// off until the scheduler is ready.
		const Uint32 wasOn = SaveIFAndDisable();
		SelectCMOS(kRTCRegA);
		const Uint8 a = inb(kCMOSData);
		SelectCMOS(kRTCRegA);
		outb(kCMOSData, (Uint8)((a & 0xF0) | kRTCRate2Hz));
		SelectCMOS(kRTCRegB);
		const Uint8 b = inb(kCMOSData);
		SelectCMOS(kRTCRegB);
		outb(kCMOSData, (Uint8)(b | kRTCPeriodicIE));
		RestoreIF(wasOn);
	}
	outb(kCMOSIndex, inb(kCMOSIndex) | kNMIDisable);

	IRQ_AddHandler(8, Time_Interrupt, NULL);

	// Clear any pending condition: the clock raises nothing more until C is read.
	SelectCMOS(kRTCRegC);
	inb(kCMOSData);
	return 0;
}

void Time_Interrupt(int IRQ, void *Ptr)
{
	UNUSED(IRQ);
	UNUSED(Ptr);
	const Uint64 counter = ReadTSC();

	giTime_Seq = giTime_Seq + 1;
	__atomic_thread_fence(__ATOMIC_RELEASE);
	if (gbTime_HaveTickBase)
		giTime_TSCPerTick = counter - giTime_TSCAtLastTick;
	gbTime_HaveTickBase = true;
	giTime_TSCAtLastTick = counter;
	giTicks = giTicks + 1;
	giTimestamp = giTimestamp + (Sint64)kTime_TickMs;
	__atomic_thread_fence(__ATOMIC_RELEASE);
	giTime_Seq = giTime_Seq + 1;

	if (Timer_CallTimers)
		Timer_CallTimers();

	SelectCMOS(kRTCRegC);
	inb(kCMOSData);
}

tTime now(void)
{
	const ClockState s = ReadClock();
	return s.Timestamp + (Sint64)Time_int_Interpolate(s.Counter, s.AtLastTick, s.PerTick);
}

void Time_MicroSleep(Uint16 Microsecs)
{
	const Uint64 perTick = ReadClock().PerTick;
	if (perTick == 0)
		return; // no rate known: nothing to count against
	const Uint64 start = ReadTSC();
	const Uint64 end = start + Time_int_MicroCycles(Microsecs, perTick);
	if (end < start) {
		while (ReadTSC() >= start)
			__asm__ __volatile__("pause");
	}
	while (ReadTSC() < end)
		__asm__ __volatile__("pause");
}

} // extern "C"
