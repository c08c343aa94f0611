// KTBase: binds to the export table by name, keeps data pointers that only
// relocation makes right, a weak reference the kernel does not export (it
// stays null), a weak definition of a kernel export (the kernel's wins) and
// one of a name nobody else has (its own, relocated, stays).
#include <kovra.h>
#include <modules.h>

extern "C" {
int giKTBase_InitCount;
int giKTBase_Value = 42;
int *gpKTBase_Value = &giKTBase_Value;
const char *gsKTBase_Greeting = "hello";
int giKTBase_Strlen;
Uint giKTBase_WeakAddr = 1;

extern void KTBase_NotInKernel(void) __attribute__((weak));

__attribute__((weak)) size_t strlen(const char *Str)
{
	(void)Str;
	return 999;
}

__attribute__((weak)) int KTBase_WeakHelper(void)
{
	return 1234;
}

int KTBase_GetValue(void)
{
	return *gpKTBase_Value;
}
int giKTBase_Helper;
}

static int KTBase_Init(char **Arguments)
{
	(void)Arguments;
	giKTBase_InitCount++;
	giKTBase_Strlen = (int)strlen(gsKTBase_Greeting);
	giKTBase_WeakAddr = (Uint)(tVAddr)&KTBase_NotInKernel;
	giKTBase_Helper = KTBase_WeakHelper();
	Log_Log("KTBase", "init %i: strlen %i, weak %x, value %i", giKTBase_InitCount, giKTBase_Strlen,
	        giKTBase_WeakAddr, KTBase_GetValue());
	return MODULE_ERR_OK;
}

MODULE_DEFINE(0, 0x0102, KTBase, KTBase_Init, nullptr);
