// KTDep: needs KTBase loaded first and calls into it (bound through the
// loaded module's own symbol table, not the export table).
#include <kovra.h>
#include <modules.h>

extern "C" {
int KTBase_GetValue(void);
int giKTDep_Seen;
}

static int KTDep_Init(char **Arguments)
{
	(void)Arguments;
	giKTDep_Seen = KTBase_GetValue();
	Log_Log("KTDep", "KTBase says %i", giKTDep_Seen);
	return MODULE_ERR_OK;
}

MODULE_DEFINE(0, 0x0001, KTDep, KTDep_Init, nullptr, "KTBase");
