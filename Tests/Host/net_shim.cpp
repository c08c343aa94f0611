// The mutex the packet buffer takes, for the network host tests: one
// thread, so taking it only records the owner.
#include "host_rename.h"
#include <kovra.h>
#include <mutex.h>

extern "C" int Mutex_Acquire(tMutex *Mutex) NO_THREAD_SAFETY_ANALYSIS
{
	Mutex->Owner = (struct sThread *)1;
	return 0;
}

extern "C" void Mutex_Release(tMutex *Mutex) NO_THREAD_SAFETY_ANALYSIS
{
	Mutex->Owner = nullptr;
}
