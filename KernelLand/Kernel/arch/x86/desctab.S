/*
 * Interrupt entry stubs and their common paths.
 *
 * Each stub pushes a zero in place of an error code unless the processor
 * pushed one (vectors 8, 10-14, 17), then its vector number, and jumps to
 * the common path of its kind. Every common path builds the same tRegs frame
 * (PUSHA, then DS, ES, FS, GS zero-extended), switches to the kernel data
 * segments and hands the frame to C. Exceptions and system calls leave
 * through ReturnFromInterrupt; hardware interrupts restore and IRET directly,
 * so nothing is delivered on their way out.
 */
#define KERNEL_DS 0x10
#define FRAME_EBX 32
#define FRAME_EDX 36
#define FRAME_EAX 44
#define FRAME_EFLAGS 64
#define EFLAGS_TF 0x100

	// Joined by later subsystems; zero until they are linked in.
	.weak SyscallHandler
	.weak Proc_EventTimer_PIT

	.macro SAVE_FRAME
	pushal
	xorl %eax, %eax
	movw %ds, %ax
	pushl %eax
	movw %es, %ax
	pushl %eax
	movw %fs, %ax
	pushl %eax
	movw %gs, %ax
	pushl %eax
	movw $KERNEL_DS, %ax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %fs
	movw %ax, %gs
	cld
	.endm

	.macro RESTORE_FRAME_IRET
	popl %gs
	popl %fs
	popl %es
	popl %ds
	popal
	addl $8, %esp             // vector and error code
	iret
	.endm

	.macro ISR_NOERR num, common
	.globl Isr\num
	.type Isr\num, @function
Isr\num:
	pushl $0
	pushl $\num
	jmp \common
	.endm

	.macro ISR_ERR num, common
	.globl Isr\num
	.type Isr\num, @function
Isr\num:
	pushl $\num
	jmp \common
	.endm

	.text

	.irp n, 0,1,2,3,4,5,6,7,9,15,16,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	ISR_NOERR \n, ErrorCommon
	.endr
	.irp n, 8,10,11,12,13,14,17
	ISR_ERR \n, ErrorCommon
	.endr

	ISR_NOERR 0xAC, SyscallCommon

	.irp n, 241,242,243,244,245,246,247,248,249,250,251,252,253,254,255
	ISR_NOERR \n, IrqCommon
	.endr

	// Line 0, the interval timer, has its own path in the task-switch code.
	// It pushes vector 0. Until that code is linked in, acknowledge the
	// master controller and return.
	.globl Isr240
	.type Isr240, @function
Isr240:
	pushl $0
	pushl $0
	cmpl $0, .LtimerEntry
	je 1f
	jmp *.LtimerEntry
1:	pushl %eax
	movb $0x20, %al
	outb %al, $0x20
	popl %eax
	addl $8, %esp
	iret

ErrorCommon:
	SAVE_FRAME
	pushl %esp
	call ErrorHandler
	addl $4, %esp
	jmp ReturnFromInterrupt

SyscallCommon:
	SAVE_FRAME
	movl %esp, %ebx
	movl $SyscallHandler, %eax
	testl %eax, %eax
	jz 1f
	pushl %ebx
	call *%eax
	addl $4, %esp
	jmp 2f
	// No dispatcher yet: reject every call as an unassigned number would be.
1:	movl $-1, FRAME_EAX(%ebx)
	movl $-1, FRAME_EDX(%ebx)
	movl $-4, FRAME_EBX(%ebx)    // -ENOSYS
	// The caller gets the kernel's trap flag, not its own.
2:	pushfl
	popl %eax
	andl $EFLAGS_TF, %eax
	andl $~EFLAGS_TF, FRAME_EFLAGS(%ebx)
	orl %eax, FRAME_EFLAGS(%ebx)
	jmp ReturnFromInterrupt

IrqCommon:
	SAVE_FRAME
	pushl %esp
	call IRQ_Handler
	addl $4, %esp
	RESTORE_FRAME_IRET

	// Plain restore and return. Weak: the user-mode entry code replaces it
	// with the version that delivers pending signals before the IRET.
	.weak ReturnFromInterrupt
	.type ReturnFromInterrupt, @function
ReturnFromInterrupt:
	RESTORE_FRAME_IRET

	.section .rodata
	.align 4
.LtimerEntry:
	.long Proc_EventTimer_PIT

	// (vector, stub) pairs for Desctab_Install, ended by a zero stub.
	.globl gaDesctab_Stubs
gaDesctab_Stubs:
	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	.long \n, Isr\n
	.endr
	.long 0xAC, Isr0xAC
	.irp n, 240,241,242,243,244,245,246,247,248,249,250,251,252,253,254,255
	.long \n, Isr\n
	.endr
	.long 0, 0
