// Pieces of the stack still to come; each moves to its own file.
#include "ipstack_int.h"

extern "C" {
int UDP_Initialise(void)
{
	return 1;
}
int TCP_Initialise(void)
{
	return 1;
}
}
