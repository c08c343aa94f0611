/*
 * The frame-pointer walk behind every backtrace, kept free of memory access
 * so that its limits can be tested on the host: the caller supplies how an
 * eight-byte frame {saved EBP, return address} is read, and that reader
 * refuses frames whose pages are not mapped.
 *
 * A frame must lie wholly below its limit: 0xC0000000 for a walk of user
 * frames (a user EBP never leads the walk into kernel memory), the
 * page-table window at 0xFC000000 for kernel frames.
 */
#pragma once

#include "kovra_types.h"

#ifdef __cplusplus

namespace Backtrace {

constexpr int kMaxFrames = 8;
constexpr Uint32 kFrameSize = 8;
constexpr Uint32 kUserLimit = 0xC0000000u;
constexpr Uint32 kKernelLimit = 0xFC000000u;

constexpr bool FrameInRange(Uint32 Frame, bool User)
{
	const Uint32 limit = User ? kUserLimit : kKernelLimit;
	return Frame <= limit - kFrameSize;
}

// Stores up to kMaxFrames return addresses from the chain starting at Ebp
// and returns their count, or -1 when the first frame itself is unusable.
// ReadFrame(Uint32 Addr, Uint32 *Next, Uint32 *Ret) -> bool.
template <typename Reader> int Walk(Uint32 Ebp, bool User, Reader ReadFrame, Uint32 (&Rets)[kMaxFrames])
{
	Uint32 next = 0, ret = 0;
	if (!FrameInRange(Ebp, User) || !ReadFrame(Ebp, &next, &ret))
		return -1;
	int n = 0;
	for (;;) {
		Rets[n++] = ret;
		if (n == kMaxFrames || !FrameInRange(next, User) || !ReadFrame(next, &next, &ret))
			return n;
	}
}

} // namespace Backtrace

#endif
