// Pieces of the stack still to come; each moves to its own file.
#include "ipstack_int.h"
#include <modules.h>

extern "C" {
tVFS_NodeType gIP_AdapterType = {};
Uint16 IPv4_Checksum(const void *Buf, size_t Length)
{
	(void)Buf;
	(void)Length;
	return 0;
}
static int IPStack_Install(char **Arguments)
{
	(void)Arguments;
	return MODULE_ERR_OK;
}
}
MODULE_DEFINE(0, 0x000A, IPStack, IPStack_Install, NULL);
