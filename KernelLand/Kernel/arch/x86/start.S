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
	// The processor first: the compiler's i686 code and the SSE copy
	// would fault before anything could say why.
	movl $PHYS(Kernel_Stack_Top), %esp
	pushl %eax
	pushl %ebx
	call CpuCheck
	popl %ebx
	popl %eax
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

/*
 * CpuCheck: returns when the processor has CPUID and every feature the
 * kernel is built for (x87, TSC, CMPXCHG8B, CMOV, FXSAVE and SSE);
 * otherwise names what is missing on the debug port, COM1 and the text
 * screen and halts. Runs with paging off, so it uses physical addresses.
 */
#define NEED_BITS 0x03008111      // FPU(0) TSC(4) CX8(8) CMOV(15) FXSR(24) SSE(25)
	.type CpuCheck, @function
CpuCheck:
	// CPUID exists when EFLAGS.ID can be flipped.
	pushfl
	popl %eax
	movl %eax, %ecx
	xorl $0x200000, %eax
	pushl %eax
	popfl
	pushfl
	popl %eax
	pushl %ecx
	popfl
	xorl %ecx, %eax
	testl $0x200000, %eax
	jnz 1f
	movl $0xFFFFFFFF, %edx     // no CPUID: every feature unknown
	jmp 3f
1:	xorl %eax, %eax
	cpuid
	testl %eax, %eax
	movl $0, %edx
	jz 2f
	movl $1, %eax
	cpuid
2:	notl %edx                  // the missing bits
3:	andl $NEED_BITS, %edx
	jnz 4f
	ret
4:	movl %edx, %ebp
	movl $PHYS(0xC00B8000 + 160 * 2), %edi   // third text row
	movl $.Lcpu_msg, %esi
	call CpuPuts
	movl $.Lcpu_names, %ebx
	movl $1, %ecx
5:	cmpb $0, (%ebx)
	je 7f
	testl %ecx, %ebp
	jz 6f
	movl %ebx, %esi
	call CpuPuts
6:	addl $8, %ebx               // names are 8-byte slots, one per bit
	shll $1, %ecx
	jnz 5b
7:	movl $.Lcpu_end, %esi
	call CpuPuts
8:	cli
	hlt
	jmp 8b
	.size CpuCheck, . - CpuCheck

	// Prints the NUL-terminated string at ESI to port 0xE9, COM1 and the
	// text cell at EDI (moved on). Keeps EBX, ECX and EBP.
	.type CpuPuts, @function
CpuPuts:
	pushl %ecx
1:	lodsb
	testb %al, %al
	jz 4f
	outb %al, $0xE9
	movb %al, %ah
	movl $100000, %ecx          // a missing or stuck UART does not hang us
	movw $0x3FD, %dx
2:	inb %dx, %al
	testb $0x20, %al
	jnz 3f
	loop 2b
3:	movb %ah, %al
	movw $0x3F8, %dx
	outb %al, %dx
	movb $0x0F, %ah             // bright white
	movw %ax, (%edi)
	addl $2, %edi
	jmp 1b
4:	popl %ecx
	ret
	.size CpuPuts, . - CpuPuts

.Lcpu_msg:
	.asciz "Kovra needs an i686 processor with x87, TSC, CMPXCHG8B, CMOV, FXSR and SSE; missing:"
	.balign 8
	// One 8-byte slot per CPUID.1:EDX bit, from bit 0; empty slots are
	// bits that are not needed. Ends with a zero slot at bit 26.
.Lcpu_names:
	.ascii " x87\0\0\0\0"             // 0
	.fill 3 * 8, 1, 1
	.ascii " TSC\0\0\0\0"             // 4
	.fill 3 * 8, 1, 1
	.ascii " CX8\0\0\0\0"             // 8
	.fill 6 * 8, 1, 1
	.ascii " CMOV\0\0\0"               // 15
	.fill 8 * 8, 1, 1
	.ascii " FXSR\0\0\0"               // 24
	.ascii " SSE\0\0\0\0"             // 25
	.fill 8, 1, 0
.Lcpu_end:
	.asciz "\r\n"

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
