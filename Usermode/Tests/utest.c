/*
 * Counts passed and failed checks, logs each failure under the name last given to ut_begin, and
 * turns the failure count into an exit status.
 */
#include "utest.h"

static const char *gProgram = "?";
static int gPassed, gFailed;

void ut_begin(const char *Program)
{
	gProgram = Program;
}

void ut_check(int Ok, int Line, const char *Fmt, ...)
{
	if (Ok) {
		gPassed++;
		return;
	}
	gFailed++;
	char what[180];
	va_list ap;
	va_start(ap, Fmt);
	k_vsnprintf(what, sizeof(what), Fmt, ap);
	va_end(ap);
	k_logf("utest: FAIL %s:%i: %s", gProgram, Line, what);
}

int ut_end(void)
{
	k_logf("utest: %s %i passed, %i failed", gProgram, gPassed, gFailed);
	/* 256 failures return 255, so the status stays nonzero even where only its low eight bits are
	   kept. */
	return gFailed > 255 ? 255 : gFailed;
}
