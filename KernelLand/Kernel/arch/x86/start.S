/*
 * Multiboot entry. The loader jumps here with paging off, the magic in EAX
 * and the physical address of the information record in EBX. The stub leaves
 * one "Kovra2" progress cell in VGA memory per step so a hang shows how far it
 * came, turns on paging with the static boot directory (first 4 MiB both at 0
 * and at 0xC0000000, recursive slot 1008), loads the GDT and calls the
 * higher-half start-up.
 */
#define KERNEL_BASE 0xC0000000
#define PHYS(x) ((x) - KERNEL_BASE)

	.section .multiboot, "a"
	.align 4
mboot_header:
	.long 0x1BADB002          // magic
	.long 0x00000007          // flags: page-align modules, memory info, video mode
	.long 0xE4524FF7          // checksum
	.long 0x100000            // header_addr (unused: flag 16 clear)
	.long 0, 0, 0, 0          // load/load_end/bss_end/entry (unused)
	.long 0                   // mode_type: linear graphics
	.long 0, 0                // width, height: no preference
	.long 32                  // depth

	.section .multiboot.text, "ax"
	.code32
	.globl start
	.type start, @function
start:
	movw $0x0700 + 'K', 0xB8000
	movl $Kernel_Stack_Top, %esp

	movl $PHYS(gaInitPageDir), %ecx
	movl %ecx, %cr3
	movl %cr0, %ecx
	orl $0x80010000, %ecx     // PG | WP
	movl %ecx, %cr0
	movw $0x0700 + 'o', 0xB8002

	lgdt PHYS(gGDTPtr)
	movw $0x10, %cx
	movw %cx, %ss
	movw %cx, %ds
	movw %cx, %es
	movw %cx, %gs
	movw %cx, %fs
	movw $0x0700 + 'v', 0xB8004

	ljmp $0x08, $1f
1:
	movw $0x0700 + 'r', 0xB8006

	pushl %ebx                // kmain(MbMagic, MbInfoPtr)
	pushl %eax
	movl $Desctab_Install, %ecx
	call *%ecx
	movw $0x0700 + 'a', 0xB8008
	movw $0x0700 + '2', 0xB800A

	xorl %ebp, %ebp           // backtraces end here
	movl $kmain, %ecx
	call *%ecx
2:	cli
	hlt
	jmp 2b
	.size start, . - start

	.section .rodata
	.align 4
	.globl gGDTPtr
gGDTPtr:
	.word 22 * 8 - 1
	.long gGDT

	// Boot paging structures and stack, at fixed addresses (see link.ld).
	.section .padata, "aw", @progbits
	.align 0x1000
	.globl gaInitPageDir
gaInitPageDir:
	.long PHYS(gaInitPageTable) + 3
	.fill 767, 4, 0
	.long PHYS(gaInitPageTable) + 3    // 768: 0xC0000000
	.fill 239, 4, 0
	.long PHYS(gaInitPageDir) + 3      // 1008: recursive slot
	.fill 15, 4, 0

	.globl gaInitPageTable
gaInitPageTable:
	.set frame, 0
	.rept 1024
	.long frame + 3
	.set frame, frame + 0x1000
	.endr

	.globl Kernel_Stack_Top
	.fill 0x1000, 1, 0
Kernel_Stack_Top:
