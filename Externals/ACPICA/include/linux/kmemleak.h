/*
 * The library marks objects it keeps for ever for a leak checker; this
 * kernel has none.
 */
#ifndef KOVRA_KMEMLEAK_H
#define KOVRA_KMEMLEAK_H
#define kmemleak_not_leak(p) ((void)(p))
#endif
