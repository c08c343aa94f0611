ENTRY(start)
SECTIONS
{
	. = 0x100000;
	.multiboot : { KEEP(*(.multiboot)) }
	.text : { *(.text) }
}
