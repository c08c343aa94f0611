/*
 * Program entry. The kernel starts a program with ESP at its load base,
 * followed by the argument count, the argument vector and the environment
 * vector; the registers hold the kernel's marker values, kept here for
 * programs that look at them. main's result is the exit status.
 */
	.text
	.globl _start
	.type _start, @function
_start:
	movl %eax, gStartRegs + 0
	movl %ecx, gStartRegs + 4
	movl %edx, gStartRegs + 8
	movl %ebx, gStartRegs + 12
	movl %esp, gStartRegs + 16
	movl %ebp, gStartRegs + 20
	movl %esi, gStartRegs + 24
	movl %edi, gStartRegs + 28
	pushfl
	popl gStartRegs + 32
	movl %cs, %eax
	movl %eax, gStartRegs + 36
	movl %ds, %eax
	movl %eax, gStartRegs + 40
	movl %es, %eax
	movl %eax, gStartRegs + 44
	movl %fs, %eax
	movl %eax, gStartRegs + 48
	movl %gs, %eax
	movl %eax, gStartRegs + 52
	movl %ss, %eax
	movl %eax, gStartRegs + 56

	movl (%esp), %eax
	movl %eax, gUserLoadBase
	movl %esp, %ebp
	pushl 12(%ebp)            // envp
	pushl 8(%ebp)             // argv
	pushl 4(%ebp)             // argc
	xorl %ebp, %ebp
	call main
	movl %eax, %ebx
	xorl %eax, %eax           // SYS_EXIT
	int $0xAC
1:	jmp 1b
	.size _start, . - _start

	.bss
	.balign 4
	.globl gUserLoadBase
gUserLoadBase:
	.long 0
	.globl gStartRegs
gStartRegs:
	.space 15 * 4
