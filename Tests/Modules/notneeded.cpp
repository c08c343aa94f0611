// KTNotNeeded: finds no hardware. Its three imports make a PLT of exactly
// three entries.
#include <kovra.h>
#include <modules.h>

static int KTNotNeeded_Init(char **Arguments)
{
	if (Arguments && strcmp(Arguments[0], "never") == 0 && memcmp(Arguments[0], "x", 1) == 0)
		Log_Log("KTNotNeeded", "unreachable");
	return MODULE_ERR_NOTNEEDED;
}

MODULE_DEFINE(0, 0x0001, KTNotNeeded, KTNotNeeded_Init, nullptr);
