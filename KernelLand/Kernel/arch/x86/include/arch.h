/*
 * x86 platform primitives: short spinlocks, port I/O, memory fill/copy,
 * 64-bit division and the raw debug sinks (port 0xE9 and COM1).
 *
 * A short spinlock disables interrupts while it is held; on this single
 * processor that is its real effect, the atomic exchange keeps it correct on
 * more. Taking one twice on the same processor can never end, so it panics.
 */
#pragma once

#include "kovra_types.h"
#include "thread_annotations.h"

#define BITS 32
#define PAGE_SIZE 0x1000
#define KERNEL_BASE 0xC0000000u
#define USER_MAX 0xC0000000u

KOVRA_EXTERN_C_BEGIN

typedef struct CAPABILITY("spinlock") sShortSpinlock {
	volatile Sint32 Lock; // 0 free, else holder's CPU number + 1
	Sint32 IF;            // EFLAGS.IF of the holder when it took the lock
	void *LockedBy;       // return address of the SHORTLOCK call (diagnostics)
} tShortSpinlock;

extern void SHORTLOCK(tShortSpinlock *Lock) ACQUIRE(Lock);
extern void SHORTREL(tShortSpinlock *Lock) RELEASE(Lock);
extern int IS_LOCKED(tShortSpinlock *Lock);
extern int CPU_HAS_LOCK(tShortSpinlock *Lock);
extern void __AtomicTestSetLoop(Uint *Ptr, Uint Value);

extern int GetCPUNum(void);

// Port I/O: one IN or OUT each.
extern void outb(Uint16 Port, Uint8 Data);
extern void outw(Uint16 Port, Uint16 Data);
extern void outd(Uint16 Port, Uint32 Data);
extern Uint8 inb(Uint16 Port);
extern Uint16 inw(Uint16 Port);
extern Uint32 ind(Uint16 Port);

// memset returns Dest + Num (the end of the fill), unlike C's memset.
extern void *memset(void *Dest, int Val, size_t Num);
extern void *memsetd(void *Dest, Uint32 Val, size_t Num);
extern void *memcpy(void *Dest, const void *Src, size_t Num);
extern void *memcpyd(void *Dest, const void *Src, size_t Num);
extern int memcmp(const void *m1, const void *m2, size_t Num);

extern Uint64 __udivdi3(Uint64 Num, Uint64 Den);
extern Uint64 __umoddi3(Uint64 Num, Uint64 Den);
extern Uint64 DivMod64U(Uint64 Num, Uint64 Div, Uint64 *Rem);
extern Uint64 __divmod64(Uint64 Num, Uint64 Den, Uint64 *Rem);

extern void Debug_PutCharDebug(char ch);
extern void Debug_PutStringDebug(const char *String);
extern void Debug_SerialIRQHandler(int irq, void *unused);

extern void *GetEIP(void);
extern Uint32 CallWithArgArray(void *Function, int NArgs, const Uint32 *Args);

KOVRA_EXTERN_C_END

#ifdef __cplusplus
// Scoped holder of a short spinlock; the analysis checks guarded fields.
class SCOPED_CAPABILITY [[nodiscard]] ShortLockGuard {
  public:
	explicit ShortLockGuard(tShortSpinlock *Lock) ACQUIRE(Lock) : m_Lock(Lock) { SHORTLOCK(Lock); }
	~ShortLockGuard() RELEASE() { SHORTREL(m_Lock); }
	ShortLockGuard(const ShortLockGuard &) = delete;
	ShortLockGuard &operator=(const ShortLockGuard &) = delete;

  private:
	tShortSpinlock *m_Lock;
};
#endif
