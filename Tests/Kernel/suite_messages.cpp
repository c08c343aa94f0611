/*
 * Suites for inter-thread messages: order and the message event, the three
 * ways to take a message (copy, measure, discard), truncation, refused
 * arguments with their negated error numbers, the per-receiver bounds, a
 * dying receiver, and a message that wakes a waiting worker.
 */
#include "ktest_workers.h"
#include <messages.h>

namespace {

using ktw::Worker;

void *const kDiscard = (void *)-1;
void *const kUnmapped = (void *)0x10000000; // nothing is mapped there in the kernel's space

tTID Self() { return Threads_GetTID(); }

// Leaves the caller's queue empty and its message event clear.
void Drain()
{
	while (Proc_GetMessage(nullptr, 0, kDiscard) > 0) {
	}
	Threads_ClearEvent(THREAD_EVENT_MESSAGE);
}

int Queued()
{
	int n = 0;
	for (tMsg *m = Proc_GetCurThread()->Messages; m; m = m->Next)
		n++;
	return n;
}

bool MessageEvent() { return (Proc_GetCurThread()->EventState & THREAD_EVENT_MESSAGE) != 0; }

} // namespace

KTEST_SUITE(msgorder)
{
	Drain();
	const char *const texts[] = {"first", "second message", "3"};
	for (const char *s : texts)
		KCHECK_EQ(Proc_SendMessage(Self(), (int)strlen(s), s), 0);
	KCHECK(MessageEvent());
	KCHECK_EQ(Queued(), 3);

	// Each take while more remain sets the event again for the next wait.
	for (int i = 0; i < 3; i++) {
		KCHECK_EQ(Threads_WaitEvents(THREAD_EVENT_MESSAGE), THREAD_EVENT_MESSAGE);
		char buf[32];
		memset(buf, 0, sizeof(buf));
		tTID src = 0x7777;
		KCHECK_EQ(Proc_GetMessage(&src, sizeof(buf), buf), strlen(texts[i]));
		KCHECK_EQ(src, Self());
		KCHECK(strcmp(buf, texts[i]) == 0);
		KCHECK_EQ(MessageEvent(), i < 2);
	}
	KCHECK_EQ(Queued(), 0);
	KCHECK(Proc_GetCurThread()->LastMessage == nullptr);
	tTID src = 0x7777;
	KCHECK_EQ(Proc_GetMessage(&src, 0, nullptr), 0); // none: Source untouched
	KCHECK_EQ(src, 0x7777);
	Drain();
}

KTEST_SUITE(msgtake)
{
	Drain();
	const Uint8 ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	Uint8 buf[100];

	// Measure keeps it, and names the sender.
	KCHECK_EQ(Proc_SendMessage(Self(), 10, ten), 0);
	tTID src = 0;
	KCHECK_EQ(Proc_GetMessage(&src, 0, nullptr), 10);
	KCHECK_EQ(src, Self());
	KCHECK_EQ(Queued(), 1);

	// Into 4 bytes: 4 copied, the full length returned, the message gone.
	memset(buf, 0xEE, sizeof(buf));
	KCHECK_EQ(Proc_GetMessage(nullptr, 4, buf), 10);
	KCHECK(memcmp(buf, ten, 4) == 0);
	KCHECK_EQ(buf[4], 0xEE);
	KCHECK_EQ(Queued(), 0);

	// A 4-byte message into 100 bytes.
	KCHECK_EQ(Proc_SendMessage(Self(), 4, ten + 6), 0);
	memset(buf, 0xEE, sizeof(buf));
	KCHECK_EQ(Proc_GetMessage(nullptr, sizeof(buf), buf), 4);
	KCHECK(memcmp(buf, ten + 6, 4) == 0);
	KCHECK_EQ(buf[4], 0xEE);

	// Discard.
	KCHECK_EQ(Proc_SendMessage(Self(), 3, ten), 0);
	KCHECK_EQ(Proc_GetMessage(&src, 0, kDiscard), 3);
	KCHECK_EQ(Queued(), 0);

	// A bad buffer or source pointer: -1, -5, and the message stays.
	KCHECK_EQ(Proc_SendMessage(Self(), 5, ten), 0);
	struct {
		tTID *source;
		size_t size;
		void *buffer;
	} const bad[] = {
		{nullptr, 16, kUnmapped},
		{nullptr, 0x80000000u, buf},
		{(tTID *)kUnmapped, sizeof(buf), buf},
		{(tTID *)kUnmapped, 0, nullptr},
	};
	for (const auto &b : bad) {
		errno = 0;
		KCHECK_EQ(Proc_GetMessage(b.source, b.size, b.buffer), (Uint64)(Sint64)-1);
		KCHECK_EQ(errno, (Uint64)(Sint64)-EINVAL);
		KCHECK_EQ(Queued(), 1);
	}
	Drain();
}

KTEST_SUITE(msgsend)
{
	Drain();
	static Uint8 big[PROC_MSG_MAX_BYTES + 1];
	constexpr int kUnset = 0x55;
	struct {
		tTID dest;
		int length;
		const void *data;
		int err; // kUnset: not set
	} const cases[] = {
		{0, 0, big, -EINVAL},
		{0, -1, big, -EINVAL},
		{0, (int)0x80000000, big, -EINVAL},
		{0, 4, nullptr, -EINVAL},
		{0, 16, kUnmapped, -EINVAL},
		{0, PROC_MSG_MAX_BYTES + 1, big, -EINVAL}, // longer than a receiver may ever hold
		{0x7FFFFFF0, 4, big, kUnset},             // no such thread
	};
	for (const auto &c : cases) {
		errno = kUnset;
		KCHECK_EQ(Proc_SendMessage(c.dest ? c.dest : Self(), c.length, c.data), (Uint64)(Sint64)-1);
		KCHECK_EQ(errno, (Uint64)(Sint64)c.err);
		KCHECK_EQ(Queued(), 0);
	}
	KCHECK(!MessageEvent());
}

KTEST_SUITE(msgbounds)
{
	Drain();
	static Uint8 big[PROC_MSG_MAX_BYTES];
	for (size_t i = 0; i < sizeof(big); i++)
		big[i] = (Uint8)(i * 13);

	// By count: the receiver is full until it reads one.
	for (int i = 0; i < PROC_MSG_MAX_QUEUED; i++)
		KCHECK_EQ(Proc_SendMessage(Self(), 4, &i), 0);
	errno = 0;
	int extra = 99;
	KCHECK_EQ(Proc_SendMessage(Self(), 4, &extra), (Uint64)(Sint64)-1);
	KCHECK_EQ(errno, (Uint64)(Sint64)-EAGAIN);
	KCHECK_EQ(Queued(), PROC_MSG_MAX_QUEUED);
	int first = -1;
	KCHECK_EQ(Proc_GetMessage(nullptr, sizeof(first), &first), 4);
	KCHECK_EQ(first, 0);
	KCHECK_EQ(Proc_SendMessage(Self(), 4, &extra), 0);
	int last = -1;
	for (int i = 1; i <= PROC_MSG_MAX_QUEUED; i++)
		KCHECK_EQ(Proc_GetMessage(nullptr, sizeof(last), &last), 4);
	KCHECK_EQ(last, 99);
	KCHECK_EQ(Queued(), 0);

	// By bytes: a full budget in one message, then nothing more fits.
	KCHECK_EQ(Proc_SendMessage(Self(), PROC_MSG_MAX_BYTES, big), 0);
	errno = 0;
	KCHECK_EQ(Proc_SendMessage(Self(), 1, big), (Uint64)(Sint64)-1);
	KCHECK_EQ(errno, (Uint64)(Sint64)-EAGAIN);
	static Uint8 got[PROC_MSG_MAX_BYTES];
	KCHECK_EQ(Proc_GetMessage(nullptr, sizeof(got), got), PROC_MSG_MAX_BYTES);
	KCHECK(memcmp(got, big, sizeof(got)) == 0);

	KCHECK_EQ(Proc_SendMessage(Self(), PROC_MSG_MAX_BYTES - 100, big), 0);
	KCHECK_EQ(Proc_SendMessage(Self(), 100, big), 0);
	KCHECK_EQ(Proc_SendMessage(Self(), 1, big), (Uint64)(Sint64)-1);
	Drain();
	KCHECK_EQ(Proc_SendMessage(Self(), 1, big), 0);
	Drain();
}

namespace {

void ExitAtOnce(void *) {}

struct Receiver {
	volatile Uint32 events;
	volatile int length;
	volatile tTID source;
	char text[16];
	volatile bool done;
};

void Receive(void *Arg)
{
	Receiver *r = (Receiver *)Arg;
	Threads_ClearEvent(THREAD_EVENT_MESSAGE);
	r->events = Threads_WaitEvents(THREAD_EVENT_MESSAGE);
	tTID src = 0;
	r->length = Proc_GetMessage(&src, sizeof(r->text) - 1, r->text);
	r->source = src;
	r->done = true;
}

} // namespace

KTEST_SUITE(msgthreads)
{
	Drain();

	// A receiver that has died takes nothing, though it is not yet reaped.
	{
		Worker w(ExitAtOnce, nullptr);
		KCHECK(w.Started());
		KCHECK(w.WaitState(THREAD_STAT_ZOMBIE));
		KCHECK_EQ(Proc_SendMessage(w.TID(), 4, "dead"), (Uint64)(Sint64)-1);
		KCHECK(w.Thread()->Messages == nullptr);
		KCHECK_EQ(w.Reap(), 0);
	}

	// A message wakes a receiver waiting for the message event.
	Receiver r = {};
	Worker w(Receive, &r);
	KCHECK(w.Started());
	KCHECK(w.WaitState(THREAD_STAT_EVENTSLEEP));
	KCHECK_EQ(Proc_SendMessage(w.TID(), 5, "hello"), 0);
	KCHECK(ktw::YieldUntil([&] { return r.done; }));
	KCHECK_EQ(r.events, THREAD_EVENT_MESSAGE);
	KCHECK_EQ(r.length, 5);
	KCHECK_EQ(r.source, Self());
	KCHECK(strcmp(r.text, "hello") == 0);
	KCHECK_EQ(w.Reap(), 0);
}
