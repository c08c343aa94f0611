// Host fakes of the call-tracing output: tracing is diagnostics only, so
// the host build drops it.
#include "host_rename.h"
#include <kovra.h>

extern "C" void Debug_Enter(const char *FuncName, const char *ArgTypes, ...)
{
	UNUSED(FuncName);
	UNUSED(ArgTypes);
}

extern "C" void Debug_Leave(const char *FuncName, int RetType, ...)
{
	UNUSED(FuncName);
	UNUSED(RetType);
}

extern "C" void Debug_HexDump(const char *Header, const void *Data, size_t Length)
{
	UNUSED(Header);
	UNUSED(Data);
	UNUSED(Length);
}
