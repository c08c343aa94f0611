/*
 * The control and bulk endpoint table both host drivers keep: per device
 * address a lazily allocated block of 16 entries (one per endpoint
 * number), freed when its last entry goes. Handles given to the core are
 * address * 16 + number + 1 (1..4096); anything above is a poll's record.
 * The caller holds the lock guarding its table. E has a Type (0: free).
 * Remove takes that lock itself (a controller's lLock, its table DevInfo).
 */
#pragma once

#include "usb_core.h"
#include <mutex.h>
#include <timers.h>

namespace usbhcd
{

inline bool IsEndptHandle(void *H)
{
	return (tVAddr)H >= 1 && (tVAddr)H <= 4096;
}
inline void *HandleFor(int EndptID)
{
	return (void *)(tVAddr)((EndptID & 0xFFF) + 1);
}
inline int HandleID(void *H)
{
	return (int)(tVAddr)H - 1;
}

// The entry of an endpoint, its block made when missing; NULL without memory.
template <typename E> E *Get(E **Table, int EndptID)
{
	const int a = USB_EP_ADDR(EndptID), n = USB_EP_NUM(EndptID);
	if (!Table[a]) {
		Table[a] = (E *)calloc(16, sizeof(E));
		if (!Table[a])
			return nullptr;
	}
	return &Table[a][n];
}

// The entry behind a handle when it is of Type; NULL otherwise.
template <typename E> E *Find(E **Table, void *H, int Type)
{
	if (!IsEndptHandle(H))
		return nullptr;
	const int id = HandleID(H);
	E *block = Table[USB_EP_ADDR(id)];
	E *e = block ? &block[USB_EP_NUM(id)] : nullptr;
	return e && e->Type == Type ? e : nullptr;
}

// Forgets a handle's entry; the block goes with its last entry.
template <typename E> void Release(E **Table, void *H)
{
	const int id = HandleID(H);
	E *block = Table[USB_EP_ADDR(id)];
	if (!block)
		return;
	block[USB_EP_NUM(id)] = E{};
	for (int i = 0; i < 16; i++)
		if (block[i].Type)
			return;
	free(block);
	Table[USB_EP_ADDR(id)] = nullptr;
}

// A host driver's RemEndpoint: an endpoint's entry goes at once; a poll is
// stopped by Stop (called with C->lLock held) once its callback is not
// running, or after a second of one that does not return, then freed.
template <typename O, typename Ctl, typename F> void Remove(Ctl *C, void *Handle, int InCallback, F Stop)
{
	if (!Handle)
		return;
	if (IsEndptHandle(Handle)) {
		MutexGuard guard(&C->lLock);
		Release(C->DevInfo, Handle);
		return;
	}
	O *o = (O *)Handle;
	for (int tries = 0;; tries++) {
		{
			MutexGuard guard(&C->lLock);
			if (o->State != InCallback || tries > 1000) {
				Stop(C, o);
				break;
			}
		}
		Time_Delay(1);
	}
	free(o);
}

} // namespace usbhcd
