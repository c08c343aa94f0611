/*
 * The worker thread both host drivers run per controller: the interrupt
 * handler only acknowledges and signals IrqSem, and completions (which
 * call back into class drivers) run here, in thread context.
 */
#pragma once

#include <mutex.h>
#include <threads.h>

namespace usbhcd
{

// Never returns: one Scan of the controller per signal of its IrqSem.
template <typename Ctl> void ServeInterrupts(Ctl *C, const char *Name, void (*Scan)(Ctl *))
{
	Threads_SetName(Name);
	for (;;) {
		Semaphore_Wait(&C->IrqSem, 0);
		Scan(C);
	}
}

} // namespace usbhcd
