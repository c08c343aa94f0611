/*
 * The reset chord's end: an empty global descriptor table, then an
 * interrupt. Delivering it needs the code segment's descriptor, which no
 * longer exists, and so does every fault after it: the processor shuts
 * down, which the board turns into a reset.
 */
#include "keyboard_int.h"

extern "C" void Keyboard_int_ResetMachine(void)
{
	struct __attribute__((packed)) {
		Uint16 Limit;
		Uint32 Base;
	} emptyGDT = {0, 0};
	__asm__ __volatile__("cli; lgdt %0; int $0" : : "m"(emptyGDT) : "memory");
	for (;;)
		__asm__ __volatile__("hlt");
}
