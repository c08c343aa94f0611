/*
 * Clang thread-safety annotations. Fields marked GUARDED_BY are only touched
 * with their lock held, and -Wthread-safety checks it at compile time.
 */
#pragma once

#if defined(__clang__)
#define KOVRA_TSA(x) __attribute__((x))
#else
#define KOVRA_TSA(x)
#endif

#define CAPABILITY(x) KOVRA_TSA(capability(x))
#define SCOPED_CAPABILITY KOVRA_TSA(scoped_lockable)
#define GUARDED_BY(x) KOVRA_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) KOVRA_TSA(pt_guarded_by(x))
#define ACQUIRE(...) KOVRA_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KOVRA_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KOVRA_TSA(try_acquire_capability(__VA_ARGS__))
#define REQUIRES(...) KOVRA_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KOVRA_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KOVRA_TSA(no_thread_safety_analysis)
