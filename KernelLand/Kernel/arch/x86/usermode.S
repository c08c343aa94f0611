/*
 * The way out to user mode.
 *
 * The stub page (".usertext", linked at 0xC0199000) is mapped user-readable
 * and read-only in every address space. Its routines sit at fixed offsets
 * that signal and fault frames return to, so each is pinned with .org (an
 * overlong routine fails to assemble). It is padded to a whole page so that
 * no other kernel byte shares it.
 *
 * ReturnFromInterrupt is the common exit of exceptions, system calls and
 * the interval timer: before the frame is restored it passes through the
 * pending-signal step, which either enters a user handler (and never comes
 * back here) or returns to let the interrupted code continue.
 */

	.section .usertext, "ax"

	.globl User_Syscall
	.type User_Syscall, @function
User_Syscall:
	xchgw %bx, %bx            // the emulator's magic breakpoint
	int $0xAC
	// and on into the default kill

	.org 0x05
	.globl User_Signal_Kill
	.type User_Signal_Kill, @function
User_Signal_Kill:
	// Entered with ESP at the signal number: exit status 0x200 + signal.
	xorl %eax, %eax           // SYS_EXIT
	movzbl (%esp), %ebx
	movb $0x02, %bh
	int $0xAC
1:	jmp 1b

	.org 0x11
	.globl User_RestoreState
	.type User_RestoreState, @function
User_RestoreState:
	popl %gs
	popl %fs
	popl %es
	popl %ds
	popal
	addl $8, %esp             // vector and error code
	iret                      // EIP, CS and EFLAGS of the interrupted code

	.org 0x1C
	.globl User_Syscall_RetAndExit
	.type User_Syscall_RetAndExit, @function
User_Syscall_RetAndExit:
	pushl %eax                // the handler's result is the exit status
	call User_Syscall_Exit

	.org 0x22
	.globl User_Syscall_Exit
	.type User_Syscall_Exit, @function
User_Syscall_Exit:
	xorl %eax, %eax           // SYS_EXIT
	movl 4(%esp), %ebx
	int $0xAC

	.balign 0x1000, 0

	.text

	.globl ReturnFromInterrupt
	.type ReturnFromInterrupt, @function
ReturnFromInterrupt:
	pushl %esp
	call Proc_int_DeliverSignal
	addl $4, %esp
	popl %gs
	popl %fs
	popl %es
	popl %ds
	popal
	addl $8, %esp
	iret
	.size ReturnFromInterrupt, . - ReturnFromInterrupt

/*
 * Proc_StartProcess(SS, Stack, Flags, CS, IP): an interrupt-return frame
 * for the given user context, every data segment set to SS and the general
 * registers to fixed marker values, so no kernel value reaches user mode.
 */
	.globl Proc_StartProcess
	.type Proc_StartProcess, @function
Proc_StartProcess:
	call Proc_int_PrepareUserMode
	cli
	movzwl 4(%esp), %eax      // SS
	movl 8(%esp), %ebx        // ESP
	movl 12(%esp), %ecx       // EFLAGS
	movzwl 16(%esp), %edx     // CS
	movl 20(%esp), %esi       // EIP
	pushl %eax
	pushl %ebx
	pushl %ecx
	pushl %edx
	pushl %esi
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %fs
	movw %ax, %gs
	movl $0xAAAAAAAA, %eax
	movl $0xCCCCCCCC, %ecx
	movl $0xDDDDDDDD, %edx
	movl $0xBBBBBBBB, %ebx
	movl $0x54545454, %ebp
	movl $0x51515151, %esi
	movl $0xB4B4B4B4, %edi
	iret
	.size Proc_StartProcess, . - Proc_StartProcess
