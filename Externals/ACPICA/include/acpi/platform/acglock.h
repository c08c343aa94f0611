/*
 * The firmware global lock word in the FACS, shared with the firmware:
 * bit 0 is "pending" (someone waits for it), bit 1 is "owned". Both sides
 * change it only by compare-and-exchange: a claim sets owned (and pending
 * when it is already held), a release clears both. Pure functions over
 * the word, so host tests can reach them.
 */
#ifndef KOVRA_ACGLOCK_H
#define KOVRA_ACGLOCK_H

#include <stdint.h>

#define GLOCK_BIT_PENDING 0x1u
#define GLOCK_BIT_OWNED 0x2u

/* Takes the lock if it is free and answers 1; otherwise marks it pending
 * (the owner then signals on release) and answers 0. */
static inline unsigned char AcpiGlock_Acquire(volatile uint32_t *Lock)
{
	uint32_t old = *Lock, next;
	do {
		next = (old & ~GLOCK_BIT_PENDING) | GLOCK_BIT_OWNED;
		if (old & GLOCK_BIT_OWNED)
			next |= GLOCK_BIT_PENDING;
	} while (!__atomic_compare_exchange_n(Lock, &old, next, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
	return (next & (GLOCK_BIT_PENDING | GLOCK_BIT_OWNED)) != (GLOCK_BIT_PENDING | GLOCK_BIT_OWNED);
}

/* Frees the lock; answers 1 when a waiter marked it pending, so the
 * caller must tell the other side (GBL_RLS). */
static inline unsigned char AcpiGlock_Release(volatile uint32_t *Lock)
{
	uint32_t old = *Lock, next;
	do {
		next = old & ~(GLOCK_BIT_PENDING | GLOCK_BIT_OWNED);
	} while (!__atomic_compare_exchange_n(Lock, &old, next, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
	return (old & GLOCK_BIT_PENDING) != 0;
}

#endif /* KOVRA_ACGLOCK_H */
