/*
 * The system-call layer: int 0xAC with the number in EAX and arguments in
 * EBX, ECX, EDX, EDI, ESI, EBP; the result comes back in EAX and EDX and
 * the error number in EBX. EBX, ESI, EDI and EBP are the caller's and are
 * kept.
 */
	.text

	// ksys_full(Out, Num, A1, A2, A3, A4, A5, A6)
	.globl ksys_full
	.type ksys_full, @function
ksys_full:
	pushl %ebp
	pushl %ebx
	pushl %esi
	pushl %edi
	movl 24(%esp), %eax
	movl 28(%esp), %ebx
	movl 32(%esp), %ecx
	movl 36(%esp), %edx
	movl 40(%esp), %edi
	movl 44(%esp), %esi
	movl 48(%esp), %ebp
	int $0xAC
	movl 20(%esp), %ecx
	movl %eax, 0(%ecx)
	movl %edx, 4(%ecx)
	movl %ebx, 8(%ecx)
	popl %edi
	popl %esi
	popl %ebx
	popl %ebp
	ret
	.size ksys_full, . - ksys_full

	// kcall64(Num, A1, ..., A6): EDX:EAX, with EBX kept in k_errno.
	.globl kcall64
	.type kcall64, @function
	.globl kcall
	.type kcall, @function
kcall:
kcall64:
	pushl %ebp
	pushl %ebx
	pushl %esi
	pushl %edi
	movl 20(%esp), %eax
	movl 24(%esp), %ebx
	movl 28(%esp), %ecx
	movl 32(%esp), %edx
	movl 36(%esp), %edi
	movl 40(%esp), %esi
	movl 44(%esp), %ebp
	int $0xAC
	movl %ebx, k_errno
	popl %edi
	popl %esi
	popl %ebx
	popl %ebp
	ret
	.size kcall64, . - kcall64

	.bss
	.globl k_errno
	.balign 4
k_errno:
	.long 0
