/*
 * The memory manager's sleeping locks (the frame allocator's, the temporary
 * and hardware mappings', the zero page's).
 *
 * They are meant to be mutexes. Until the kernel has tMutex they are short
 * spinlocks behind this wrapper: a holder never sleeps and runs with
 * interrupts off, which every holder here tolerates (none of them waits for
 * an interrupt). Swapping the body of the three functions for tMutex calls
 * is the whole change later.
 */
#pragma once

#include <arch.h>

typedef struct CAPABILITY("mutex") sMMLock {
	tShortSpinlock Spin;
} tMMLock;

static inline void MMLock_Acquire(tMMLock *Lock) ACQUIRE(Lock) NO_THREAD_SAFETY_ANALYSIS { SHORTLOCK(&Lock->Spin); }
static inline void MMLock_Release(tMMLock *Lock) RELEASE(Lock) NO_THREAD_SAFETY_ANALYSIS { SHORTREL(&Lock->Spin); }
static inline int MMLock_IsHeld(tMMLock *Lock) { return CPU_HAS_LOCK(&Lock->Spin); }

#ifdef __cplusplus
class SCOPED_CAPABILITY [[nodiscard]] MMLockGuard {
  public:
	explicit MMLockGuard(tMMLock *Lock) ACQUIRE(Lock) : m_Lock(Lock) { MMLock_Acquire(Lock); }
	~MMLockGuard() RELEASE() { MMLock_Release(m_Lock); }
	MMLockGuard(const MMLockGuard &) = delete;
	MMLockGuard &operator=(const MMLockGuard &) = delete;

  private:
	tMMLock *m_Lock;
};
#endif
