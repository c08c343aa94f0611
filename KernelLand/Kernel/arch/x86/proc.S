/*
 * Task switch, thread start, clone and the interval-timer entry.
 *
 * A switched-out thread's kernel stack holds a PUSHA image at its saved
 * ESP; its saved EIP is the point that pops it: the restore point of
 * SwitchTasks, the child side of Proc_CloneInt, or NewTaskHeader for a
 * thread that has never run. glThreadListLock is held across every switch
 * and released by the code the next thread resumes in.
 */
#define KERNEL_DS 0x10
#define EFLAGS_TF 0x100

	.weak MM_Clone

	.text

/*
 * SwitchTasks(NewESP, &CurESP, NewEIP, &CurEIP, NewCR3): saves the current
 * thread (unless the save places are NULL), loads the next one's stack and
 * address space and jumps to its resume point. Returns 0 when the current
 * thread is switched back to.
 */
	.globl SwitchTasks
	.type SwitchTasks, @function
SwitchTasks:
	pushal
	movl 36(%esp), %eax       // new ESP
	movl 40(%esp), %ecx       // where to save ESP
	movl 44(%esp), %edx       // new EIP
	movl 48(%esp), %ebx       // where to save EIP
	movl 52(%esp), %esi       // new CR3
	testl %ecx, %ecx
	jz 1f
	movl %esp, (%ecx)
	movl $.Lswitch_restore, (%ebx)
1:	movl %eax, %esp
	testl %esi, %esi
	jz 2f
	// Threads of one address space share CR3: reloading it would only
	// flush the TLB.
	movl %cr3, %edi
	cmpl %esi, %edi
	je 2f
	movl %esi, %cr3
	invlpg (%esp)
	invlpg 0x1000(%esp)
2:	jmp *%edx
.Lswitch_restore:
	popal
	xorl %eax, %eax
	ret
	.globl SwitchTasks_End
SwitchTasks_End:
	.size SwitchTasks, . - SwitchTasks

/*
 * First code of every kernel thread and worker. The stack holds
 * {0, thread, function, argument}, so this is entered like a call of
 * NewTaskHeader(thread, function, argument) that never returns.
 */
	.globl NewTaskHeader
	.type NewTaskHeader, @function
NewTaskHeader:
	xorl %ebp, %ebp           // backtraces end here
	movl 4(%esp), %eax
	movl %eax, %dr0
	movl $0x200, glThreadListLock + 4   // kernel threads start with interrupts on
	pushl $glThreadListLock
	call SHORTREL
	addl $4, %esp
	pushl 12(%esp)            // argument
	call *12(%esp)            // function (the push moved it up by 4)
	addl $4, %esp
	pushl $0                  // Threads_Exit(0, 0)
	pushl $0
	call Threads_Exit
3:	hlt
	jmp 3b
	.size NewTaskHeader, . - NewTaskHeader

/*
 * Proc_CloneInt(&ChildESP, &ChildCR3, bNoUserCopy): the registers pushed
 * here are part of the kernel stack MM_Clone copies into the new address
 * space. Returns the child's resume point to the parent; the child, when
 * first switched to, pops the same registers from its copy and returns 0.
 */
	.globl Proc_CloneInt
	.type Proc_CloneInt, @function
Proc_CloneInt:
	pushal
	movl 36(%esp), %eax
	movl %esp, (%eax)
	xorl %eax, %eax
	movl $MM_Clone, %ecx
	testl %ecx, %ecx
	jz 1f
	pushl 44(%esp)
	call *%ecx
	addl $4, %esp
1:	movl 40(%esp), %ecx
	movl %eax, (%ecx)
	popal
	movl $.Lclone_child, %eax
	ret
.Lclone_child:
	popal
	xorl %eax, %eax
	ret
	.globl Proc_CloneInt_End
Proc_CloneInt_End:
	.size Proc_CloneInt, . - Proc_CloneInt

/* FPU/SSE control. */
	.globl Proc_InitialiseSSE
	.type Proc_InitialiseSSE, @function
Proc_InitialiseSSE:
	movl %cr4, %eax
	orl $0x600, %eax          // OSFXSR | OSXMMEXCPT
	movl %eax, %cr4
	movl %cr0, %eax
	andl $~0x4, %eax          // EM off
	orl $0x2, %eax            // MP on
	movl %eax, %cr0
	movb $1, gbArch_SSEReady  // the block copy may use SSE from now on
	ret
	.size Proc_InitialiseSSE, . - Proc_InitialiseSSE

	.globl Proc_DisableSSE
	.type Proc_DisableSSE, @function
Proc_DisableSSE:
	movl %cr0, %eax
	orl $0x8, %eax            // TS
	movl %eax, %cr0
	ret
	.size Proc_DisableSSE, . - Proc_DisableSSE

	.globl Proc_EnableSSE
	.type Proc_EnableSSE, @function
Proc_EnableSSE:
	clts
	ret
	.size Proc_EnableSSE, . - Proc_EnableSSE

	.globl Proc_SaveSSE
	.type Proc_SaveSSE, @function
Proc_SaveSSE:
	movl 4(%esp), %eax
	fxsave (%eax)
	ret
	.size Proc_SaveSSE, . - Proc_SaveSSE

	.globl Proc_RestoreSSE
	.type Proc_RestoreSSE, @function
Proc_RestoreSSE:
	movl 4(%esp), %eax
	fxrstor (%eax)
	ret
	.size Proc_RestoreSSE, . - Proc_RestoreSSE

/*
 * Interval timer, line 0. The stub has pushed a zero error code and vector
 * 0. The controller is acknowledged at once and the handler runs with
 * interrupts on: it only expires software timers. Kernel code is never
 * switched away from here; a tick that interrupted user code counts down
 * that thread's quantum and, once it is used up, yields on the way out
 * (Proc_int_PreemptUser), as the program's own yield call would.
 */
	.globl Proc_EventTimer_PIT
	.type Proc_EventTimer_PIT, @function
Proc_EventTimer_PIT:
	pushl %eax
	movb $0x20, %al
	outb %al, $0x20
	popl %eax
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
	pushfl
	andl $~EFLAGS_TF, (%esp)
	popfl
	sti
	pushl $0
	call Proc_HandleEventTimer
	addl $4, %esp
	pushl %esp
	call Proc_int_PreemptUser
	addl $4, %esp
	jmp ReturnFromInterrupt
	.size Proc_EventTimer_PIT, . - Proc_EventTimer_PIT
