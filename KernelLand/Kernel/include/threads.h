/*
 * The thread services' public interface: identity and per-process cells,
 * naming, scheduling calls, ending and reaping threads, thread events,
 * signals and inter-thread messages.
 *
 * Scheduling is cooperative on one processor: a thread gives up the
 * processor only when it blocks, sleeps, yields or exits.
 */
#pragma once

#include "kovra_types.h"

KOVRA_EXTERN_C_BEGIN

typedef struct sThread tThread;
typedef struct sProcess tProcess;

// Thread event bits; bits from 0x10000000 up belong to the module that owns
// the receiving thread.
#define THREAD_EVENT_FILE_READY 0x00000001
#define THREAD_EVENT_MESSAGE 0x00000002
#define THREAD_EVENT_SIGNAL 0x00000004
#define THREAD_EVENT_TIMER 0x00000008
#define THREAD_EVENT_DRIVER 0x00000010
#define THREAD_EVENT_CHILD_EXIT 0x00000020

// Clone flags.
#define CLONE_VM 0x10
#define CLONE_NO_USER_COPY 0x20
#define CLONE_KEEP_PGID 0x40

// ---- Start-up and the platform -------------------------------------------------
extern void Threads_Init(void);
extern tThread *Proc_GetCurThread(void);
extern tThread *Proc_SpawnWorker(void (*Fcn)(void *), void *Data);
extern tTID Proc_NewKThread(void (*Fcn)(void *), void *Data);
extern tPID Proc_Clone(Uint Flags);

// ---- Identity and per-process cells (the caller's unless a record is given) -------
extern tTID Threads_GetTID(void);
extern tPID Threads_GetPID(void);
extern tPGID Threads_GetPGID(void);
extern tUID Threads_GetUID(void);
extern tGID Threads_GetGID(void);
// Superuser processes only: -1 with the error number -8 otherwise.
extern int Threads_SetUID(tUID ID);
extern int Threads_SetGID(tGID ID);
extern int *Threads_GetErrno(void);
extern int *Threads_GetMaxFD(tProcess *Process);
extern char **Threads_GetChroot(tProcess *Process);
extern char **Threads_GetCWD(tProcess *Process);

extern tThread *Threads_GetThread(tTID TID);
// TID (tTID)-1 names the caller.
extern const char *Threads_GetName(tTID TID);
extern int Threads_SetName(const char *NewName);
extern void Threads_ToggleTrace(tTID TID);
extern void Threads_Dump(void);

// ---- Scheduling ---------------------------------------------------------------------
extern void Threads_Yield(void);
// Sleeps until woken; returns at once while a message is queued.
extern void Threads_Sleep(void);
// 0, or a negated error number.
extern int Threads_Wake(tThread *Thread);
extern int Threads_WakeTID(tTID TID);
// Thread NULL: the caller. Priorities outside 0..10 become 10 (lowest).
extern void Threads_SetPriority(tThread *Thread, int Priority);

// ---- Ending ----------------------------------------------------------------------------
extern void Threads_Kill(tThread *Thread, int Status);
// TID 0: the caller. Keeps the status's low 8 bits.
extern __attribute__((noreturn)) void Threads_Exit(tTID TID, int Status);
// TID -1: any child. The reaped TID, or -1.
extern tTID Threads_WaitTID(int TID, int *Status);

// ---- Events ------------------------------------------------------------------------------
// Callable from interrupt handlers.
extern void Threads_PostEvent(tThread *Thread, Uint32 EventMask);
// The caller's own word.
extern void Threads_ClearEvent(Uint32 EventMask);
// Sleeps until a bit of the mask is set; returns and clears the set bits.
extern Uint32 Threads_WaitEvents(Uint32 EventMask);

// ---- Signals and faults ------------------------------------------------------------------
extern void Threads_PostSignal(int SignalNum);
extern void Threads_PostSignalTo(tThread *Thread, int SignalNum);
extern void Threads_SignalGroup(tPGID PGID, int Signal);
extern int Threads_GetPendingSignal(void);
extern void Threads_SetSignalHandler(int SignalNum, void *Handler);
extern void *Threads_GetSignalHandler(int SignalNum);
extern void Threads_SetFaultHandler(tVAddr Handler);
extern void Threads_Fault(int Num);
extern void Threads_SegFault(tVAddr Addr);

// ---- Messages -----------------------------------------------------------------------------
extern int Proc_SendMessage(tTID Dest, int Length, const void *Data);
extern int Proc_GetMessage(tTID *Source, size_t BufSize, void *Buffer);

KOVRA_EXTERN_C_END
