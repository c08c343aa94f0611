// KTNoInfo: a module file with no DriverInfo record (a foreign format, as
// far as the module loader knows).
#include <kovra.h>

extern "C" {
Uint32 gKTForeign_Magic = 0x464F524Eu; // "FORN"
int KTForeign_Start(void)
{
	return (int)strlen("foreign");
}
}
