/*
 * Checks for user test programs. Each failure prints a line
 * "utest: FAIL <program>:<line>: <what>" through the debug call; the
 * summary "utest: <program> N passed, N failed" ends the run and the
 * failure count (at most 255) is the exit status.
 */
#pragma once

#include <kovra_user.h>

void ut_begin(const char *Program);
void ut_check(int Ok, int Line, const char *Fmt, ...) __attribute__((format(printf, 3, 4)));
int ut_end(void);

#define UT_CHECK(cond) ut_check((cond) != 0, __LINE__, "%s", #cond)
#define UT_EQ(got, want)                                                                                     \
	do {                                                                                                 \
		const uint32_t ut_g_ = (uint32_t)(got), ut_w_ = (uint32_t)(want);                            \
		ut_check(ut_g_ == ut_w_, __LINE__, "%s: got 0x%x, want 0x%x", #got, ut_g_, ut_w_);           \
	} while (0)
