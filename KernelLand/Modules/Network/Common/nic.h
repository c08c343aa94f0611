/*
 * Helpers every network card driver shares: bounded waits on a device bit
 * and the copy of an outgoing frame into a card buffer, zero-padded to the
 * Ethernet minimum so no stale bytes leave the machine.
 */
#pragma once

#include "IPStack/ipstack.h"
#include <kovra.h>

namespace nic
{

constexpr size_t kMinFrame = 60;   // without FCS
constexpr size_t kMaxFrame = 1514; // without FCS

// Polls Done until it holds or TimeoutMs pass; returns its last answer.
template <typename F> bool PollUntil(tTime TimeoutMs, F Done)
{
	const tTime deadline = now() + TimeoutMs;
	while (!Done()) {
		if (now() > deadline)
			return Done();
	}
	return true;
}

// Copies the frame into Dest (Capacity bytes) and zero-pads it to 60;
// returns the length to send, or 0 when it does not fit.
inline size_t CopyPadded(tIPStackBuffer *Buffer, void *Dest, size_t Capacity)
{
	const size_t len = IPStack_Buffer_GetLength(Buffer);
	if (len > Capacity || Capacity < kMinFrame)
		return 0;
	const size_t got = IPStack_Buffer_GetData(Buffer, Dest, len);
	if (got != len)
		return 0;
	if (len < kMinFrame)
		memset((Uint8 *)Dest + len, 0, kMinFrame - len);
	return len < kMinFrame ? kMinFrame : len;
}

} // namespace nic
