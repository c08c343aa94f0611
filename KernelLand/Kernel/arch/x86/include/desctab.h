/*
 * Descriptor tables, the common register frame of every kernel entry, and
 * the exception and hardware-interrupt handlers the entry stubs call.
 */
#pragma once

#include "kovra_types.h"

// Selectors of the flat segments.
#define KERNEL_CS 0x08
#define KERNEL_DS 0x10
#define USER_CS 0x1B
#define USER_DS 0x23

// Lines 0-7 arrive as vectors 0xF0-0xF7, lines 8-15 as 0xF8-0xFF.
#define IRQ_VECTOR_BASE 0xF0
#define SYSCALL_VECTOR 0xAC
#define NUM_IRQ_LINES 16
#define MAX_CALLBACKS_PER_IRQ 4

#define EFLAGS_TF 0x00000100u
#define EFLAGS_IF 0x00000200u
#define EFLAGS_VM 0x00020000u

KOVRA_EXTERN_C_BEGIN

// Built on the kernel stack by every entry path, lowest address first. The
// processor pushes esp and ss only when it came from ring 3 or from
// virtual-8086 mode. Handlers may change it: the values are restored on
// return.
typedef struct sRegs {
	Uint32 gs, fs, es, ds;
	Uint32 edi, esi, ebp, kesp, ebx, edx, ecx, eax; // PUSHA
	Uint32 int_num, err_code;
	Uint32 eip, cs, eflags;
	Uint32 esp, ss;
} tRegs;

// An eight-byte segment descriptor.
typedef struct sGDT_Ent {
	Uint16 LimitLow;
	Uint16 BaseLow;
	Uint8 BaseMid;
	Uint8 Access;
	Uint8 LimitHiFlags; // limit 19:16 in the low nibble, granularity/size above
	Uint8 BaseHi;
} tGDT_Ent;

// An eight-byte interrupt or trap gate.
typedef struct sIDT_Ent {
	Uint16 OffsetLo;
	Uint16 CS;
	Uint16 Flags; // present 0x8000, DPL << 13, type 0x0E00 interrupt / 0x0F00 trap
	Uint16 OffsetHi;
} tIDT_Ent;

#define IDT_PRESENT 0x8000
#define IDT_DPL3 0x6000
#define IDT_INTGATE32 0x0E00
#define IDT_TRAPGATE32 0x0F00

typedef struct __attribute__((packed)) sDescTabPtr {
	Uint16 Limit;
	Uint32 Base;
} tDescTabPtr;

extern tGDT_Ent gGDT[22];
extern tIDT_Ent gIDT[256];

extern void Desctab_Install(void);
extern void ErrorHandler(tRegs *Regs);
extern void IRQ_Handler(tRegs *Regs);
extern int IRQ_AddHandler(int Num, void (*Callback)(int IRQ, void *Ptr), void *Ptr);
extern void IRQ_RemHandler(int Handle);
// Nonzero while hardware-interrupt handlers run.
extern int Arch_InIRQ(void);
// Nested masking of one interrupt line at the controller (Masked 1 adds a
// mask, 0 removes one); the line is open again when no mask is left.
extern void IRQ_SetLineMasked(int Num, int Masked);

extern void Error_Backtrace(Uint eip, Uint ebp);
extern void Proc_PrintBacktrace(void);
extern void KernelPanic_SetMode(void);
extern void KernelPanic_PutChar(char Ch);

// The device-not-available step of lazy FPU/SSE switching, given the
// running thread's save area pointer and its "unit holds my state" flag.
// Returns 1 when the faulting instruction may be retried, 0 when the
// exception is an error.
extern int Error_int_LazySSE(tRegs *Regs, void **Area, int *bModified);

// Entry stubs (desctab.S).
extern void Isr0(void);
extern void Isr0xAC(void);
extern void Isr240(void);

KOVRA_EXTERN_C_END
