/*
 * Wait-list helpers shared by the sleeping primitives. A wait list is a
 * FIFO through tThread.Next with a head and a last pointer; the last
 * pointer is NULL exactly when the list is empty. Callers hold the
 * primitive's protector.
 */
#pragma once

#include <threads_int.h>

namespace ksync {

// Unlinks and returns the oldest waiter, or nullptr.
inline tThread *PopFirst(tThread **Head, tThread **Last)
{
	tThread *t = *Head;
	if (!t)
		return nullptr;
	*Head = t->Next;
	if (!*Head)
		*Last = nullptr;
	t->Next = nullptr;
	return t;
}

// Unlinks Thread wherever it is in the list; false when it is not there.
inline bool Remove(tThread **Head, tThread **Last, tThread *Thread)
{
	tThread *prev = nullptr;
	for (tThread *t = *Head; t; prev = t, t = t->Next) {
		if (t != Thread)
			continue;
		if (prev)
			prev->Next = t->Next;
		else
			*Head = t->Next;
		if (*Last == t)
			*Last = prev;
		t->Next = nullptr;
		return true;
	}
	return false;
}

// Makes a waiter that was just handed what it waited for runnable; one that
// is already ACTIVE is left alone (activating it again is a kernel panic).
inline void Wake(tThread *Thread)
{
	if (Thread->Status != THREAD_STAT_ACTIVE)
		Threads_AddActive(Thread);
}

} // namespace ksync
