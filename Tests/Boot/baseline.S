/*
 * The smallest Multiboot kernel: print one byte on the debug port and halt.
 * The benchmark compares Kovra's boot time with the time this takes.
 */
	.section .multiboot, "a"
	.align 4
	.long 0x1BADB002
	.long 0x00000003
	.long -(0x1BADB002 + 0x00000003)

	.text
	.globl start
start:
	movb $'X', %al
	outb %al, $0xE9
1:	cli
	hlt
	jmp 1b
