/*
 * Work queues: a FIFO of caller-owned items linked through a pointer
 * field inside each item (NextOffset bytes in, used in whole words), and
 * a FIFO of consumers waiting for work.
 *
 * The protector guards both lists. Adding an item wakes the oldest
 * sleeper; unlike the other primitives nothing is handed over, so a woken
 * consumer takes the head again and sleeps once more if another consumer
 * got there first. Adding never sleeps and is done from interrupt
 * handlers (the clock queues timer callbacks).
 */
#include <sync_int.h>

namespace {

void **LinkOf(const tWorkqueue *Queue, void *Item)
{
	return (void **)((Uint8 *)Item + (Queue->NextOffset & ~3));
}

} // namespace

extern "C" {

void Workqueue_Init(tWorkqueue *Queue, const char *Name, int NextOffset)
{
	// Head and Tail stay: work queued before the consumer started is kept.
	ShortLockGuard guard(&Queue->Protector);
	Queue->Name = Name;
	Queue->NextOffset = NextOffset;
	Queue->Sleeper = nullptr;
	Queue->SleepTail = nullptr;
}

void Workqueue_AddWork(tWorkqueue *Queue, void *Item)
{
	ShortLockGuard guard(&Queue->Protector);
	*LinkOf(Queue, Item) = nullptr;
	if (Queue->Head)
		*LinkOf(Queue, Queue->Tail) = Item;
	else
		Queue->Head = Item;
	Queue->Tail = Item;

	if (Queue->Sleeper) {
		ASSERTC((Queue->Sleeper->Status), !=, (THREAD_STAT_ACTIVE));
		Threads_AddActive(ksync::PopFirst(&Queue->Sleeper, &Queue->SleepTail));
	}
}

void *Workqueue_GetWork(tWorkqueue *Queue)
{
	SHORTLOCK(&Queue->Protector);
	while (!Queue->Head) {
		Threads_int_Sleep(THREAD_STAT_QUEUESLEEP, Queue, 0, &Queue->Sleeper, &Queue->SleepTail,
				  &Queue->Protector);
		SHORTLOCK(&Queue->Protector);
	}
	void *item = Queue->Head;
	Queue->Head = *LinkOf(Queue, item);
	if (!Queue->Head)
		Queue->Tail = nullptr;
	SHORTREL(&Queue->Protector);
	return item;
}

} // extern "C"
