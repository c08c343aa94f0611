/*
 * Reader-writer locks with writer preference.
 *
 * The protector guards Level (readers inside), Owner (the writer inside)
 * and both wait lists. Readers enter only while no writer is inside or
 * waiting, so a stream of readers cannot starve a writer. On release the
 * lock passes to the oldest waiting writer once no reader is left;
 * without waiting writers, every waiting reader enters at once. Entry is
 * handed over: a woken thread is already counted in Level or is Owner.
 */
#include <sync_int.h>

extern "C" {

int RWLock_AcquireRead(tRWLock *Lock) NO_THREAD_SAFETY_ANALYSIS
{
	SHORTLOCK(&Lock->Protector);
	if (Lock->Owner || Lock->WriterWaiting) {
		Threads_int_Sleep(THREAD_STAT_RWLOCKSLEEP, Lock, 0, &Lock->ReaderWaiting, &Lock->ReaderWaitingLast,
				  &Lock->Protector);
		return 0;
	}
	Lock->Level++;
	SHORTREL(&Lock->Protector);
	return 0;
}

int RWLock_AcquireWrite(tRWLock *Lock) NO_THREAD_SAFETY_ANALYSIS
{
	tThread *us = Proc_GetCurThread();
	SHORTLOCK(&Lock->Protector);
	if (Lock->Owner || Lock->Level != 0) {
		Threads_int_Sleep(THREAD_STAT_RWLOCKSLEEP, Lock, 0, &Lock->WriterWaiting, &Lock->WriterWaitingLast,
				  &Lock->Protector);
		return 0;
	}
	Lock->Owner = us;
	SHORTREL(&Lock->Protector);
	return 0;
}

void RWLock_Release(tRWLock *Lock) NO_THREAD_SAFETY_ANALYSIS
{
	ShortLockGuard guard(&Lock->Protector);
	if (Lock->Owner != Proc_GetCurThread())
		Lock->Level--;

	if (Lock->WriterWaiting) {
		// The last reader out admits the writer; until then nothing moves.
		if (Lock->Level == 0) {
			tThread *writer = ksync::PopFirst(&Lock->WriterWaiting, &Lock->WriterWaitingLast);
			Lock->Owner = writer;
			ksync::Wake(writer);
		}
		return;
	}

	Lock->Owner = nullptr;
	while (tThread *reader = ksync::PopFirst(&Lock->ReaderWaiting, &Lock->ReaderWaitingLast)) {
		Lock->Level++;
		ksync::Wake(reader);
	}
}

} // extern "C"
