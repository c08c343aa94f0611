/*
 * Limits of the inter-thread message queues. The message record (tMsg)
 * and the queue fields live with the thread record in threads_int.h.
 *
 * A receiver holds at most PROC_MSG_MAX_QUEUED messages and at most
 * PROC_MSG_MAX_BYTES data bytes at a time, so no sender can fill the heap
 * by writing to a thread that does not read. A message longer than the
 * byte budget is never accepted (-5, EINVAL); one that does not fit beside
 * what is already queued is refused until the receiver reads (-26,
 * EAGAIN). The message calls store negated error numbers.
 */
#pragma once

#define PROC_MSG_MAX_QUEUED 64
#define PROC_MSG_MAX_BYTES 0x10000
