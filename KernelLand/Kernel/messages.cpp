/*
 * Inter-thread messages: a thread queues a block of bytes to another
 * thread named by its TID; the receiver takes them one at a time, oldest
 * first.
 *
 * Each message is one heap block (tMsg header and data) on the receiver's
 * FIFO, Messages to LastMessage, guarded by the receiver's IsLocked. Only
 * list links are changed under that lock: the sender allocates and copies
 * before taking it, the receiver copies out and frees after dropping it,
 * since the heap sleeps and user pages may fault. A receiver that has
 * begun to die accepts nothing, and what one receiver may hold is bounded
 * (messages.h). Arrival posts THREAD_EVENT_MESSAGE once the lock is
 * released.
 *
 * Errors stored here are negated, as callers of these calls expect.
 */
#include <threads_int.h>
#include <messages.h>
#include <mm_virt.h>

namespace {

inline tThread *Cur()
{
	tThread *t = Proc_GetCurThread();
	return t ? t : &gThreadZero;
}

bool Refuses(const tThread *Thread)
{
	switch (Thread->Status) {
	case THREAD_STAT_ZOMBIE:
	case THREAD_STAT_DEAD:
	case THREAD_STAT_BURIED:
	case THREAD_STAT_NULL:
		return true;
	default:
		return false;
	}
}

// 0 when Msg fits beside what Thread holds, else the negated error.
int RoomFor(const tThread *Thread, const tMsg *Msg)
{
	int count = 0;
	Uint bytes = Msg->Length;
	for (const tMsg *m = Thread->Messages; m; m = m->Next) {
		count++;
		bytes += m->Length;
	}
	if (count >= PROC_MSG_MAX_QUEUED || bytes > PROC_MSG_MAX_BYTES)
		return -EAGAIN;
	return 0;
}

// A buffer the kernel will write BufSize bytes into.
bool WritableBuffer(void *Buffer, size_t Size)
{
	if (Size > 0x7FFFFFFF)
		return false;
	return CheckMem(Buffer, (int)Size) && MM_IsValidBufferW((tVAddr)Buffer, Size);
}

} // namespace

extern "C" {

int Proc_SendMessage(tTID Dest, int Length, const void *Data)
{
	if (!Data || Length <= 0 || Length > PROC_MSG_MAX_BYTES || !CheckMem(Data, Length)) {
		errno = -EINVAL;
		return -1;
	}

	tMsg *msg = (tMsg *)malloc(sizeof(tMsg) + (size_t)Length);
	if (!msg)
		return -1;
	msg->Next = nullptr;
	msg->Source = Threads_GetTID();
	msg->Length = (Uint)Length;
	memcpy(msg->Data, Data, (size_t)Length);

	tThread *dest = Threads_GetThread(Dest);
	if (!dest) {
		free(msg);
		return -1;
	}

	int err = 0;
	{
		ShortLockGuard guard(&dest->IsLocked);
		if (Refuses(dest)) {
			err = 1;
		}
		else if ((err = RoomFor(dest, msg)) == 0) {
			if (dest->LastMessage)
				dest->LastMessage->Next = msg;
			else
				dest->Messages = msg;
			dest->LastMessage = msg;
		}
	}
	if (err) {
		free(msg);
		if (err < 0)
			errno = err;
		return -1;
	}
	Threads_PostEvent(dest, THREAD_EVENT_MESSAGE);
	return 0;
}

int Proc_GetMessage(tTID *Source, size_t BufSize, void *Buffer)
{
	tThread *us = Cur();
	if (!us->Messages)
		return 0;

	const bool query = Buffer == nullptr;
	const bool discard = Buffer == (void *)-1;
	if ((Source && !WritableBuffer(Source, sizeof(*Source))) ||
	    (!query && !discard && !WritableBuffer(Buffer, BufSize))) {
		errno = -EINVAL;
		return -1;
	}

	tMsg *msg;
	tTID source;
	Uint length;
	{
		ShortLockGuard guard(&us->IsLocked);
		msg = us->Messages;
		if (!msg)
			return 0;
		source = msg->Source;
		length = msg->Length;
		if (!query) {
			us->Messages = msg->Next;
			if (us->Messages)
				__atomic_fetch_or(&us->EventState, THREAD_EVENT_MESSAGE, __ATOMIC_SEQ_CST);
			else
				us->LastMessage = nullptr;
		}
	}

	if (Source)
		*Source = source;
	if (query)
		return (int)length;
	if (!discard) {
		size_t n = length;
		if (BufSize < length) {
			Log_Notice("Threads", "Buffer of 0x%x passed, but 0x%x long message, truncated", (Uint)BufSize,
				   length);
			n = BufSize;
		}
		memcpy(Buffer, msg->Data, n);
	}
	free(msg);
	return (int)length;
}

} // extern "C"
