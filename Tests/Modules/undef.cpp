// KTUndef: two strong references the kernel does not export (both are
// reported, then the module is refused) and a weak one (no complaint).
#include <kovra.h>
#include <modules.h>

extern "C" {
int KTUndef_MissingOne(void);
extern int giKTUndef_MissingTwo;
extern int KTUndef_MissingWeak(void) __attribute__((weak));
}

static int KTUndef_Init(char **Arguments)
{
	(void)Arguments;
	return KTUndef_MissingOne() + giKTUndef_MissingTwo + (KTUndef_MissingWeak ? 1 : 0);
}

MODULE_DEFINE(0, 0x0001, KTUndef, KTUndef_Init, nullptr);
