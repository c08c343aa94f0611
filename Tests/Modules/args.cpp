// KTArgs: keeps copies of its arguments (the array is freed after Init).
#include <kovra.h>
#include <modules.h>

extern "C" {
int giKTArgs_Count = -1;
char gsKTArgs_Joined[128];
}

static int KTArgs_Init(char **Arguments)
{
	giKTArgs_Count = 0;
	size_t used = 0;
	for (int i = 0; Arguments && Arguments[i]; i++) {
		Log_Log("KTArgs", "arg %i '%s'", i, Arguments[i]);
		used += snprintf(gsKTArgs_Joined + used, sizeof(gsKTArgs_Joined) - used, "%s%s", i ? "|" : "",
		                 Arguments[i]);
		if (used >= sizeof(gsKTArgs_Joined))
			used = sizeof(gsKTArgs_Joined) - 1;
		giKTArgs_Count++;
	}
	return MODULE_ERR_OK;
}

MODULE_DEFINE(0, 0x0300, KTArgs, KTArgs_Init, nullptr);
