/*
 * Entry of the PE stand-in interpreter. The kernel starts it with ESP at
 * the program's load base, followed by argc, argv and envp. The PE entry
 * is found in C and entered with that stack untouched, so the program sees
 * exactly what a directly started program would.
 */
	.text
	.globl _start
	.type _start, @function
_start:
	movl %esp, %esi           // kept across the call
	pushl (%esi)              // the program's load base
	call ld_find_entry
	movl %esi, %esp
	testl %eax, %eax
	jz 1f
	xorl %ecx, %ecx
	xorl %edx, %edx
	xorl %ebx, %ebx
	xorl %esi, %esi
	xorl %edi, %edi
	xorl %ebp, %ebp
	jmp *%eax
1:	movl $LD_BAD_IMAGE_STATUS, %ebx
	xorl %eax, %eax           // SYS_EXIT
	int $0xAC
2:	jmp 2b
	.size _start, . - _start
