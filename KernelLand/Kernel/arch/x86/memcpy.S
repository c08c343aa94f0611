/*
 * memcpy(Dest, Src, Num) -> Dest
 *
 * Byte copy when the two addresses differ in their low two bits; word copy up
 * to 128 bytes or when they differ modulo 16; otherwise align the destination
 * and move 16-byte blocks with aligned SSE loads and stores. The SSE register
 * is saved and restored around the block loop: with lazy FPU switching it may
 * hold the interrupted thread's state. Until the SSE unit is switched on
 * (gbArch_SSEReady, set where CR4.OSFXSR is enabled) the word copy serves.
 */
	.data
	.globl gbArch_SSEReady
gbArch_SSEReady:
	.byte 0

	.text
	.globl memcpy
	.type memcpy, @function
memcpy:
	pushl %esi
	pushl %edi
	movl 12(%esp), %edi       // Dest
	movl 16(%esp), %esi       // Src
	movl 20(%esp), %ecx       // Num

	movl %edi, %eax
	xorl %esi, %eax
	testl $3, %eax
	jnz .Lbytes
	cmpl $128, %ecx
	jbe .Lwords
	testl $15, %eax
	jnz .Lwords
	cmpb $0, gbArch_SSEReady
	je .Lwords

	// Align Dest to 16 with single bytes.
	movl %edi, %edx
	negl %edx
	andl $15, %edx
	subl %edx, %ecx
	xchgl %edx, %ecx
	rep movsb
	movl %edx, %ecx

	pushl %ebp
	movl %esp, %ebp
	subl $16, %esp
	andl $~15, %esp
	movaps %xmm0, (%esp)
	movl %ecx, %edx
	shrl $4, %edx
1:	movaps (%esi), %xmm0
	movaps %xmm0, (%edi)
	addl $16, %esi
	addl $16, %edi
	decl %edx
	jnz 1b
	movaps (%esp), %xmm0
	movl %ebp, %esp
	popl %ebp
	andl $15, %ecx
	jmp .Lwords

.Lbytes:
	rep movsb
	jmp .Ldone
.Lwords:
	movl %ecx, %edx
	shrl $2, %ecx
	rep movsl
	movl %edx, %ecx
	andl $3, %ecx
	rep movsb
.Ldone:
	movl 12(%esp), %eax
	popl %edi
	popl %esi
	ret
	.size memcpy, . - memcpy
