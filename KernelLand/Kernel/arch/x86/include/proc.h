/*
 * The machine-dependent half of the thread system on x86: each thread's
 * saved kernel context, the per-processor record, the task-state segment
 * and the platform interface the thread services call (thread creation,
 * the context switch, lazy FPU/SSE switching, the interval timer).
 *
 * One processor. glThreadListLock serialises every switch: it is taken by
 * Proc_Reschedule and released by the code the next thread resumes in.
 */
#pragma once

#include "kovra_types.h"

KOVRA_EXTERN_C_BEGIN

struct sThread;
struct sProcess;

// Each process's address space: its page directory.
typedef struct sMemoryState {
	Uint32 CR3;
} tMemoryState;

// The 512-byte FXSAVE image. A save area is allocated with
// PROC_SSE_AREA_ALLOC bytes and used at its address rounded up to 16.
typedef struct sSSEState {
	Uint8 Bytes[512];
} tSSEState;
#define PROC_SSE_AREA_ALLOC 527
#define PROC_SSE_IMAGE(Area) ((tSSEState *)(((Uint32)(Area) + 15) & ~15u))

// SavedState of each thread.
typedef struct sTaskState {
	Uint EIP;        // where the thread resumes in kernel mode
	Uint ESP;        // its saved kernel stack pointer
	Uint32 UserCS;   // shown by the state dump only
	Uint32 UserEIP;
	void *SSE;       // FPU/SSE save area (heap block, see PROC_SSE_IMAGE)
	int bSSEModified; // 1 while the unit holds this thread's state
} tTaskState;

// The per-processor record.
typedef struct sCPU {
	Uint8 APICID;
	Uint8 State;
	Uint16 Resvd;
	struct sThread *Current;
	struct sThread *LastTimerThread; // cleared on every switch
} tCPU;

// The processor's task-state segment, in the processor's format.
typedef struct sTSS {
	Uint32 Link;
	Uint32 ESP0, SS0;
	Uint32 ESP1, SS1;
	Uint32 ESP2, SS2;
	Uint32 CR3;
	Uint32 EIP;
	Uint32 EFLAGS;
	Uint32 EAX, ECX, EDX, EBX;
	Uint32 ESP, EBP, ESI, EDI;
	Uint32 ES, CS, DS, SS, FS, GS;
	Uint32 LDTR;
	Uint16 Resvd;
	Uint16 IOPB; // offset of the I/O permission bitmap
} tTSS;

#define PROC_MAX_CPUS 1

extern tCPU gaCPUs[PROC_MAX_CPUS];
extern int giNumCPUs;
extern tTSS gTSS0;
extern tTSS *gTSSs[PROC_MAX_CPUS];

// ---- Start-up -------------------------------------------------------------------
extern void ArchThreads_Init(void);
extern void Proc_Start(void);
extern void Proc_ChangeStack(void);
extern void Proc_IdleThread(void *Ptr);

// ---- Threads --------------------------------------------------------------------
extern struct sThread *Proc_GetCurThread(void);
extern struct sThread *Proc_SpawnWorker(void (*Fcn)(void *), void *Data);
extern tTID Proc_NewKThread(void (*Fcn)(void *), void *Data);
extern tPID Proc_Clone(Uint Flags);
extern void Proc_Reschedule(void);
extern void Proc_ClearProcess(struct sProcess *Process);
extern void Proc_ClearThread(struct sThread *Thread);
extern void Proc_DumpThreadCPUState(struct sThread *Thread);

// ---- Interval timer --------------------------------------------------------------
extern void Proc_HandleEventTimer(int CPU);
// After a tick: a user thread whose quantum ran out yields.
extern void Proc_int_PreemptUser(struct sRegs *Regs);
// PIT ticks handled since start-up.
extern volatile Uint32 giProc_TimerTicks;

// ---- Assembly (proc.S) -------------------------------------------------------------
extern void NewTaskHeader(void);
extern Uint Proc_CloneInt(Uint *SavedESP, Uint32 *CR3, int bNoUserCopy);
extern Uint SwitchTasks(Uint NewESP, Uint *CurESP, Uint NewEIP, Uint *CurEIP, Uint32 NewCR3);
extern void Proc_InitialiseSSE(void);
extern void Proc_EnableSSE(void);
extern void Proc_DisableSSE(void);
extern void Proc_SaveSSE(void *Area);
extern void Proc_RestoreSSE(void *Area);
extern void Proc_EventTimer_PIT(void);
// The running thread's save-area pointer and SSE flag, for the
// device-not-available exception; 0 when there is no current thread.
extern int Proc_int_CurSSEState(void ***Area, int **bModified);

KOVRA_EXTERN_C_END
