/*
 * The key recorder of the keyboard suites: a /Devices/Keyboard callback
 * that only stores (it may run inside the keyboard interrupt) and the end
 * marker the harness types last (F10 released).
 */
#pragma once

#include <api_drv_keyboard.h>
#include <kovra.h>

namespace ktkeys
{

constexpr int kMaxEvents = 512;
inline Uint32 gaEvents[kMaxEvents];
inline volatile int giEvents;

inline void Recorder(Uint32 Value)
{
	const int n = giEvents;
	if (n < kMaxEvents)
		gaEvents[n] = Value;
	giEvents = n + 1;
}

inline bool SawEndMarker()
{
	const int n = giEvents;
	return n >= 2 && n <= kMaxEvents && gaEvents[n - 2] == (KEY_EVENT_KEYSYM | KEYSYM_F10) &&
	       gaEvents[n - 1] == KEY_EVENT_RELEASE;
}

} // namespace ktkeys
