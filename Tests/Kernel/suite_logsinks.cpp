/*
 * The two debug sinks under interrupt output (run only when named: the
 * boot harness takes part). The harness sends bytes on COM1 while this
 * thread writes raw text with interrupts on; a handler sharing the serial
 * line prints a marker for each interrupt. The harness then holds the
 * debug port's record against COM1's, byte for byte: a marker that split
 * a byte's pair of writes would show on the two sinks in different places.
 */
#include "ktest.h"
#include "ktest_irq.h"
#include <desctab.h>

namespace {

constexpr int kBytes = 40; // the harness's count (scenarios_log.py)
volatile int giInterrupts;

void MarkInterrupt(int IRQ, void *Ptr)
{
	UNUSED(IRQ);
	UNUSED(Ptr);
	giInterrupts = giInterrupts + 1;
	Debug_PutStringDebug("<irq4>");
}

} // namespace

KTEST_REGISTER(logsinks, true)
{
	ktirq::InterruptWindow on;
	const int handle = IRQ_AddHandler(4, MarkInterrupt, nullptr);
	KCHECK(handle >= 0);
	if (handle < 0)
		return;
	LogF("ktest: logsinks: send\r\n");
	// Busy the whole time (no halting), so the interrupts land inside the
	// text.
	const Uint64 perTick = giTime_TSCPerTick ? giTime_TSCPerTick : 2000000000ull;
	const Uint64 deadline = Time_ReadTSC() + perTick * 20; // 10 s
	while (giInterrupts < kBytes && Time_ReadTSC() < deadline)
		Debug_PutStringDebug("0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n");
	const bool all = giInterrupts >= kBytes;
	IRQ_RemHandler(handle);
	KCHECK(all);
	LogF("ktest: logsinks: %i interrupts\r\n", giInterrupts);
}
