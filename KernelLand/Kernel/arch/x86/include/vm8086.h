/*
 * Virtual-8086 BIOS-call monitor: real-mode BIOS interrupt services for
 * kernel code, run one at a time by the "VM8086" worker process.
 *
 * A caller takes a request record (VM8086_Init), optionally reserves
 * memory the BIOS can address (VM8086_Allocate), fills the registers and
 * calls VM8086_Int, which blocks until the BIOS handler has returned.
 */
#pragma once

#include "kovra_types.h"
#include <mutex.h>

KOVRA_EXTERN_C_BEGIN

struct sRegs;

// Request pages: entry i is seen by the BIOS at linear 0x1000 + i * 0x1000
// (segment 0x100 + i * 0x100), in blocks of 128 bytes.
#define VM8086_PAGES_PER_INST 4
#define VM8086_BLOCKSIZE 128
#define VM8086_BLOCKCOUNT (0x1000 / VM8086_BLOCKSIZE)

struct sVM8086_InternalPages {
	Uint32 Bitmap;  // one bit per block, 1 = in use
	void *VirtBase; // kernel address of the page; NULL: no page
	tPAddr PhysAddr;
};

struct sVM8086_InternalData {
	struct sVM8086_InternalPages AllocatedPages[VM8086_PAGES_PER_INST];
};

// The registers of one BIOS call, in and out. SS and SP are not used (the
// BIOS runs on the worker's stack); CS:IP is filled by VM8086_Int.
typedef struct sVM8086 {
	Uint16 AX, CX, DX, BX;
	Uint16 BP, SP, SI, DI;
	Uint16 SS, DS, ES;
	Uint16 CS, IP;
	struct sVM8086_InternalData *Internal;
} tVM8086;

enum eVM8086_Opcodes {
	VM8086_OP_PUSHF = 0x9C,
	VM8086_OP_POPF = 0x9D,
	VM8086_OP_INT_I = 0xCD,
	VM8086_OP_IRET = 0xCF,
	VM8086_OP_IN_AD = 0xEC,
	VM8086_OP_IN_ADX = 0xED,
	VM8086_OP_OUT_AD = 0xEE,
	VM8086_OP_OUT_ADX = 0xEF,
};

// Module start: 0, or 1 when the worker cannot be started.
extern int VM8086_Install(char **Arguments);
// A new zeroed request, NULL when the heap is exhausted.
extern tVM8086 *VM8086_Init(void);
// Size bytes (1 to 4096) the BIOS can address for this request: the kernel
// pointer, with the real-mode address in *Segment:*Offset (*Offset is 0).
// NULL when no room is left.
extern void *VM8086_Allocate(tVM8086 *State, int Size, Uint16 *Segment, Uint16 *Offset);
// Kernel pointer for a real-mode address (request pages or low memory).
extern void *VM8086_GetPointer(tVM8086 *State, Uint16 Segment, Uint16 Offset);
// Runs BIOS interrupt Interrupt with the registers in State; the results
// land there. 0, or -1 when the call could not be completed (an
// instruction the monitor does not emulate, a fault in BIOS code, no
// worker); the registers are then as the BIOS left them.
extern int VM8086_Int(tVM8086 *State, Uint8 Interrupt);
extern void VM8086_Free(tVM8086 *State);
// Exceptions from virtual-8086 mode (general protection, and any other).
extern void VM8086_GPF(struct sRegs *Regs);

// ---- Monitor state ---------------------------------------------------------------
// The request being served; (tVM8086 *)-1 until the worker is ready.
extern tVM8086 *volatile gpVM8086_State;
// The worker's PID; 0 when it failed to start or has died.
extern volatile tPID gVM8086_WorkerPID;
// One call at a time; also the start-up hand-shake.
extern tMutex glVM8086_Process;
extern tSemaphore gVM8086_TasksToDo;
extern tSemaphore gVM8086_TaskComplete;
extern tTID gVM8086_CallingThread;
// The interrupt flag as BIOS code believes it to be.
extern Uint8 gbVM8086_ShadowIF;

KOVRA_EXTERN_C_END
