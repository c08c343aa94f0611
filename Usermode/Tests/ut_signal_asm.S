/*
 * Signal handlers and the code they interrupt, in assembly so that every
 * register is known at the interruption.
 *
 * A handler is entered with ESP at the signal number and the address of
 * the kernel's restore stub above it, then the interrupted registers
 * (gs fs es ds edi esi ebp kesp ebx edx ecx eax vector error eip cs
 * eflags). It drops the number and returns into the stub.
 */
	.data
	.balign 4
	.globl gSigNum, gSigRet, gSigFrame, gSigCount, gAfter, gBeforeEbx, gSavedEsp
gSigNum:	.long 0
gSigRet:	.long 0
gSigFrame:	.space 17 * 4
gSigCount:	.long 0
gBeforeEbx:	.long 0
gSavedEsp:	.long 0
	// eax ecx edx ebx esp ebp esi edi eflags ds es fs gs
gAfter:		.space 13 * 4

	.text
	// Records what it was given, then leaves every register and flag
	// different from what the interrupted code had.
	.globl sig_handler
	.type sig_handler, @function
sig_handler:
	movl (%esp), %eax
	movl %eax, gSigNum
	movl 4(%esp), %eax
	movl %eax, gSigRet
	leal 8(%esp), %esi
	movl $gSigFrame, %edi
	movl $17, %ecx
	cld
	rep movsl
	incl gSigCount
	movl $0x23, %eax
	movw %ax, %gs
	movl $0xDEAD0001, %eax
	movl $0xDEAD0002, %ecx
	movl $0xDEAD0003, %edx
	movl $0xDEAD0004, %ebx
	movl $0xDEAD0005, %esi
	movl $0xDEAD0006, %edi
	movl $0xDEAD0007, %ebp
	xorl %ecx, %ecx           // CF, OF, SF clear, ZF set
	cld
	addl $4, %esp
	ret
	.size sig_handler, . - sig_handler

	// Counts, nothing more.
	.globl sig_count
	.type sig_count, @function
sig_count:
	incl gSigCount
	addl $4, %esp
	ret
	.size sig_count, . - sig_count

	// sig_roundtrip(): waits for a signal with known registers and flags
	// and records them afterwards in gAfter.
	.globl sig_roundtrip
	.type sig_roundtrip, @function
sig_roundtrip:
	pushl %ebp
	pushl %ebx
	pushl %esi
	pushl %edi
	movl %esp, gSavedEsp
	movl $13, %eax            // SYS_GETTID: learn the error number EBX carries
	int $0xAC
	movl %ebx, gBeforeEbx
	xorl %eax, %eax
	movw %ax, %gs             // a null GS must come back null
	movl $0x11111111, %ecx
	movl $0x66666666, %edx
	movl $0x33333333, %esi
	movl $0x44444444, %edi
	movl $0x55555555, %ebp
	pushl $0x0ED7             // OF DF IF SF ZF AF PF CF
	popfl
	movl $7, %eax             // SYS_WAITEVENT(THREAD_EVENT_SIGNAL)
	movl $4, %ebx
	int $0xAC
	.globl sig_roundtrip_resume
sig_roundtrip_resume:
	movl %esp, gAfter + 16
	pushfl
	popl gAfter + 32
	movl %eax, gAfter + 0
	movl %ecx, gAfter + 4
	movl %edx, gAfter + 8
	movl %ebx, gAfter + 12
	movl %ebp, gAfter + 20
	movl %esi, gAfter + 24
	movl %edi, gAfter + 28
	movl %ds, %eax
	movl %eax, gAfter + 36
	movl %es, %eax
	movl %eax, gAfter + 40
	movl %fs, %eax
	movl %eax, gAfter + 44
	movl %gs, %eax
	movl %eax, gAfter + 48
	cld
	movl $0x23, %eax
	movw %ax, %gs
	movl gSavedEsp, %esp
	popl %edi
	popl %esi
	popl %ebx
	popl %ebp
	ret
	.size sig_roundtrip, . - sig_roundtrip

	// sig_badstack(ESP): waits for a signal with the stack pointer at ESP.
	.globl sig_badstack
	.type sig_badstack, @function
sig_badstack:
	pushl %ebp
	pushl %ebx
	movl 12(%esp), %ecx
	movl %esp, %ebp
	movl %ecx, %esp
	movl $7, %eax
	movl $4, %ebx
	int $0xAC
	movl %ebp, %esp
	popl %ebx
	popl %ebp
	ret
	.size sig_badstack, . - sig_badstack
