// KTText: built without -fPIC, so its code itself is patched (text
// relocations into the read-only segment, absolute and PC-relative). It
// lists KTBase as a dependency without calling into it.
#include <kovra.h>
#include <modules.h>

extern "C" {
int giKTText_Value = 7;
int *gpKTText_Value = &giKTText_Value;
int giKTText_InitCount;

int KTText_Get(void)
{
	return giKTText_Value + *gpKTText_Value + (int)strlen("abc");
}
}

static int KTText_Init(char **Arguments)
{
	(void)Arguments;
	giKTText_InitCount++;
	Log_Log("KTText", "init: %i", KTText_Get());
	return MODULE_ERR_OK;
}

MODULE_DEFINE(0, 0x0001, KTText, KTText_Init, nullptr, "KTBase");
