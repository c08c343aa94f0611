/*
 * The system-call interface: call numbers (shared with user programs), the
 * register frame the entry stub hands to the dispatcher, and the
 * dispatcher's own helpers.
 *
 * Convention (int 0xAC): number in EAX, arguments in EBX, ECX, EDX, EDI,
 * ESI, EBP; result in EAX (high word in EDX) and the caller's error number
 * in EBX. A call the dispatcher rejects returns -1 in EAX and EDX and a
 * negated error number in EBX.
 */
#pragma once

#include "kovra_types.h"

#define SYS_EXIT 0
#define SYS_CLONE 1
#define SYS_KILL 2
#define SYS_SETFAULTHANDLER 3
#define SYS_YIELD 4
#define SYS_SLEEP 5
#define SYS_TIMEDSLEEP 6
#define SYS_WAITEVENT 7
#define SYS_WAITTID 8
#define SYS_SETSIGNALHANDLER 9
#define SYS_SETSIGNALMASK 10
#define SYS_SETNAME 11
#define SYS_GETNAME 12
#define SYS_GETTID 13
#define SYS_GETPID 14
#define SYS_SETPRI 15
#define SYS_SENDMSG 16
#define SYS_GETMSG 17
#define SYS_GETTIME 18
#define SYS_SPAWN 19
#define SYS_EXECVE 20
#define SYS_LOADBIN 21
#define SYS_UNLOADBIN 22
#define SYS_LOADMOD 23
#define SYS_GETPHYS 32
#define SYS_MAP 33
#define SYS_ALLOCATE 34
#define SYS_UNMAP 35
#define SYS_PREALLOC 36
#define SYS_SETFLAGS 37
#define SYS_SHAREWITH 38
#define SYS_GETUID 39
#define SYS_GETGID 40
#define SYS_SETUID 41
#define SYS_SETGID 42
#define SYS_OPEN 64
#define SYS_REOPEN 65
#define SYS_OPENCHILD 66
#define SYS_OPENPIPE 67
#define SYS_CLOSE 68
#define SYS_COPYFD 69
#define SYS_FDCTL 70
#define SYS_READ 71
#define SYS_READAT 72
#define SYS_WRITE 73
#define SYS_WRITEAT 74
#define SYS_TRUNCATE 75
#define SYS_IOCTL 76
#define SYS_SEEK 77
#define SYS_READDIR 78
#define SYS_GETACL 79
#define SYS_SETACL 80
#define SYS_FINFO 81
#define SYS_MKDIR 82
#define SYS_LINK 83
#define SYS_SYMLINK 84
#define SYS_UNLINK 85
#define SYS_TELL 86
#define SYS_CHDIR 87
#define SYS_GETCWD 88
#define SYS_MOUNT 89
#define SYS_SELECT 90
#define SYS_MMAP 91
#define SYS_MUNMAP 92
#define SYS_MARSHALFD 93
#define SYS_UNMARSHALFD 94
#define NUM_SYSCALLS 96

// Debug calls.
#define SYS_DEBUG 256
#define SYS_DEBUGF 257
#define SYS_DEBUGHEX 258

#ifndef KOVRA_USERLAND

KOVRA_EXTERN_C_BEGIN

// The frame the entry stub saved, lowest address first (the same words as
// tRegs). Results are written back into it and restored on return.
typedef struct sSyscallRegs {
	Uint Resvd1[4]; // GS, FS, ES, DS
	Uint Arg4;      // EDI
	Uint Arg5;      // ESI
	Uint Arg6;      // EBP
	Uint Resvd2;    // ESP of the register push
	union {
		Uint Arg1;  // EBX in
		Uint Error; // EBX out
	};
	union {
		Uint Arg3;  // EDX in
		Uint RetHi; // EDX out
	};
	Uint Arg2; // ECX
	union {
		Uint Num;    // EAX in
		Uint Return; // EAX out
	};
	Uint Resvd3[5];    // vector, error code, EIP, CS, EFLAGS
	Uint StackPointer; // user ESP
	Uint Resvd4;       // user SS
} tSyscallRegs;

// Names of calls 0 to 95, empty for unassigned numbers.
extern const char *const cSYSCALL_NAMES[NUM_SYSCALLS];

extern void SyscallHandler(tSyscallRegs *Regs);
// A user buffer the kernel reads: 1 when acceptable.
extern int Syscall_Valid(int Size, const void *Addr);
// A user string: 1 when acceptable.
extern int Syscall_ValidString(const char *Addr);
// The body of SYS_SETFLAGS; returns 0.
extern int Syscall_MM_SetFlags(void *Addr, Uint Flags, Uint Mask);

KOVRA_EXTERN_C_END

#endif // KOVRA_USERLAND
