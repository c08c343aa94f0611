/*
 * The user test programs, embedded in the test image until a disk holds
 * them (test image only). Each is the linked ELF file as it stands.
 */
#define STR(x) #x
#define PROGRAM(name)                                                   \
	.section .rodata.user_programs, "a";                            \
	.balign 16;                                                     \
	.globl gUserProg_##name;                                        \
	.globl gUserProg_##name##_End;                                  \
gUserProg_##name:                                                       \
	.incbin STR(name.elf);                                          \
gUserProg_##name##_End:

PROGRAM(ut_start)
PROGRAM(ut_syscalls)
PROGRAM(ut_faults)
PROGRAM(ut_signal)
PROGRAM(ut_fuzz)
PROGRAM(ut_devfuzz)
PROGRAM(ut_bench)
PROGRAM(ut_exec)
PROGRAM(ut_pty)
PROGRAM(ut_vterm)
PROGRAM(ut_ptyread)
PROGRAM(ut_net)
PROGRAM(ut_harden)
PROGRAM(ld_kovra)

/* The PE program that exits with 42 (Tests/PE). */
	.section .rodata.user_programs, "a"
	.balign 16
	.globl gPeProg_pe_exit
	.globl gPeProg_pe_exit_End
gPeProg_pe_exit:
	.incbin "pe_exit.exe"
gPeProg_pe_exit_End:
