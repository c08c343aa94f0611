/*
 * The only instructions that touch user memory on the kernel's behalf.
 *
 * Each labelled access has a record in the "kextable" section: the address
 * of the instruction that may fault and the address to resume at. When one
 * of them faults on a user address the page-fault handler (mm_virt.cpp)
 * finds the record, puts the error in EAX (EINVAL for an absent or
 * protected page, ENOMEM when a copy-on-write page found no frame) and
 * resumes at the fix-up, so the routine returns the error instead of the
 * kernel faulting. Everything else the kernel writes into user memory was
 * first made private and present by User_TouchWrite through the write
 * checks, so it cannot fault.
 *
 * All are cdecl, return 0 or the error number, and keep ESI, EDI, EBX and
 * EBP.
 */
	.macro FIXUP insn, resume
	.pushsection kextable, "a"
	.long \insn, \resume
	.popsection
	.endm

	.text

/* int User_CopySafe(void *Dest, const void *Src, size_t Len) */
	.globl User_CopySafe
	.type User_CopySafe, @function
User_CopySafe:
	pushl %esi
	pushl %edi
	movl 12(%esp), %edi
	movl 16(%esp), %esi
	movl 20(%esp), %ecx
	xorl %eax, %eax
	cld
	movl %ecx, %edx
	shrl $2, %ecx
1:	rep movsl
	movl %edx, %ecx
	andl $3, %ecx
2:	rep movsb
3:	popl %edi
	popl %esi
	ret
	FIXUP 1b, 3b
	FIXUP 2b, 3b
	.size User_CopySafe, . - User_CopySafe

/* int User_StrLenSafe(const char *Str, size_t Max, size_t *Len): the length
 * before the first NUL within Max bytes (Max when there is none). */
	.globl User_StrLenSafe
	.type User_StrLenSafe, @function
User_StrLenSafe:
	movl 4(%esp), %edx
	movl 8(%esp), %ecx
	xorl %eax, %eax
	pushl %ebx
	movl %edx, %ebx
	jecxz 3f
1:	cmpb $0, (%edx)
	je 3f
	incl %edx
	decl %ecx
	jnz 1b
3:	subl %ebx, %edx
	movl 16(%esp), %ecx
	movl %edx, (%ecx)
4:	popl %ebx
	ret
	FIXUP 1b, 4b
	.size User_StrLenSafe, . - User_StrLenSafe

/* int User_TouchWrite(void *Addr): writes the byte at Addr back unchanged,
 * so a copy-on-write page is copied now rather than under a driver. */
	.globl User_TouchWrite
	.type User_TouchWrite, @function
User_TouchWrite:
	movl 4(%esp), %edx
	xorl %eax, %eax
1:	lock orb $0, (%edx)
2:	ret
	FIXUP 1b, 2b
	.size User_TouchWrite, . - User_TouchWrite
