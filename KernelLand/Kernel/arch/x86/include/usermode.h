/*
 * Entering user mode: the first start of a program, user signal handlers
 * and fault handlers, and the stub page every address space shares.
 */
#pragma once

#include "kovra_types.h"

KOVRA_EXTERN_C_BEGIN

struct sThread;
struct sRegs;

// The user stack of every program: 32 pages below 0x00800000.
#define USER_STACK_TOP 0x00800000u
#define USER_STACK_SIZE 0x00020000u
#define USER_STACK_BASE (USER_STACK_TOP - USER_STACK_SIZE)

// Bytes the start-up frame puts below the argument block (Base, ArgC,
// ArgV, EnvP).
#define PROC_START_FRAME_SIZE 16
// The largest argument block a program may be started with: the block
// and the start-up frame leave the program at least a page of stack.
#define PROC_MAX_ARG_BLOCK (USER_STACK_SIZE - PAGE_SIZE - PROC_START_FRAME_SIZE)

// Words of the signal frame: the signal number, the return address and the
// interrupted registers gs .. eflags.
#define PROC_SIGNAL_FRAME_WORDS 19

// The stub page (usermode.S).
extern char _UsertextBase[], _UsertextEnd[];
extern void User_Syscall(void);
extern void User_Signal_Kill(void);
extern void User_RestoreState(void);
extern void User_Syscall_RetAndExit(void);
extern void User_Syscall_Exit(void);

// Maps the user stack; its top, or 0.
extern Uint Proc_MakeUserStack(void);
// 0 when an argument block of DataSize bytes can be handed to
// Proc_StartUser, else -1 with errno E2BIG. The loader asks before it
// clears the address space.
extern int Proc_CheckArgBlock(int DataSize);
// Enters the program. Frees ArgV in every case. Returns only on failure,
// with the address space unchanged when the block is refused (errno E2BIG
// or EINVAL) and with the user stack not made otherwise (ENOMEM).
extern void Proc_StartUser(Uint Entrypoint, Uint Base, int ArgC, const char **ArgV, int DataSize);
extern __attribute__((noreturn)) void Proc_StartProcess(Uint16 SS, Uint Stack, Uint Flags, Uint16 CS,
                                                        Uint IP);
// Copies StackData below UserSP and continues in user mode at UserIP;
// returns only when the user stack cannot take the copy.
extern void Proc_CallUser(Uint32 UserIP, Uint32 UserSP, const void *StackData, size_t StackDataLen);
extern __attribute__((noreturn)) void Proc_ReturnToUser(tVAddr Handler, Uint Argument, tVAddr KernelStack);
extern __attribute__((noreturn)) void Proc_CallFaultHandler(struct sThread *Thread);

// The pending-signal step of ReturnFromInterrupt: for a frame that returns
// to protected-mode user code, takes the pending signal and enters its
// handler (not returning) or drops it; any other frame is left alone.
extern void Proc_int_DeliverSignal(struct sRegs *Regs);
// One-time set-up before the first entry to user mode.
extern void Proc_int_PrepareUserMode(void);

KOVRA_EXTERN_C_END
