/*
 * Pseudo-terminals: a server side (an in-kernel back end with callbacks, or
 * a program holding a node opened from /Devices/pts/ptmx) joined to a client
 * terminal device through an input ring, a line discipline and an output
 * ring. The records below are shared with the terminal back ends; ptydims,
 * ptymode and the ioctl numbers are also what user programs pass.
 */
#pragma once

#include <kovra.h>
#include <vfs.h>
#include <api_drv_common.h>

KOVRA_EXTERN_C_BEGIN

// Output modes (the low two bits of ptymode.OutputMode).
#ifndef TERM_MODE_TEXT
enum eTplTerminal_Modes {
	TERM_MODE_TEXT = 0,
	TERM_MODE_FB = 1,
	TERM_MODE_2DACCEL = 2,
	TERM_MODE_3D = 3,
	NUM_TERM_MODES = 4,
};
#define TERM_MODE_TEXT TERM_MODE_TEXT
#endif

// ptymode.InputMode flags.
#define PTY_INPUT_CANON 0x1 // line editing
#define PTY_INPUT_ECHO 0x2  // echo input to the output
#define PTY_INPUT_RAW 0x4   // pass input through untouched

// Class ioctls of client and server nodes.
enum ePTY_IOCtls {
	PTY_IOCTL_GETMODE = 4,  // struct ptymode *
	PTY_IOCTL_SETMODE = 5,  // const struct ptymode *
	PTY_IOCTL_GETDIMS = 6,  // struct ptydims *
	PTY_IOCTL_SETDIMS = 7,  // const struct ptydims *
	PTY_IOCTL_GETID = 8,    // char * or NULL; returns strlen(name)+1
	PTY_IOCTL_SETID = 9,    // const char * or NULL (server node of ptmx)
	PTY_IOCTL_SETPGRP = 10, // tPGID * or NULL; returns the group
};

// Size in cells (text mode) or pixels (W, H), and pixels (PW, PH; 0 unknown).
struct ptydims {
	Sint16 W;
	Sint16 H;
	Sint16 PW;
	Sint16 PH;
};

struct ptymode {
	Uint32 OutputMode; // eTplTerminal_Modes in the low two bits
	Uint32 InputMode;  // PTY_INPUT_*
};

// The input ring holds a whole line (PTY_LINE_SIZE) and more: with only
// 256 bytes (255 usable) every full line would lose its last byte.
#define PTY_INPUT_RING_SIZE 512
#define PTY_LINE_SIZE 256
#define PTY_OUTPUT_RING_SIZE 1024
// Longest PTY name accepted (without its terminator).
#define PTY_MAX_NAME 64

// Back-end callbacks; each gets the back end's handle first.
typedef void (*tPTY_OutputFcn)(void *Handle, size_t Length, const void *Data);
typedef int (*tPTY_ReqResize)(void *Handle, const struct ptydims *Dims);
typedef int (*tPTY_ModeSet)(void *Handle, const struct ptymode *Mode);

typedef struct sPTY tPTY;

// One heap block; the name text follows the record.
//
// InputMutex and OutputMutex are short spinlocks, not sleeping mutexes:
// the keyboard and serial interrupts feed input through PTY_SendInput, and
// an interrupt must never wait for a lock the interrupted thread holds.
struct sPTY {
	tPTY *Next;
	char *Name;
	int NumericName; // number of a numbered or "#" PTY, -1 for an exact name
	void *OutputHandle;
	tPTY_OutputFcn OutputFcn;
	tPTY_ReqResize ReqResize;
	tPTY_ModeSet ModeSet;
	struct ptymode Mode;
	struct ptydims Dims;
	int HasHitEOF;

	tShortSpinlock InputMutex; // guards the input ring and LineData
	int InputWritePos;
	int InputReadPos;
	char InputData[PTY_INPUT_RING_SIZE];
	int LineLength;
	char LineData[PTY_LINE_SIZE];

	tShortSpinlock OutputMutex; // guards the output ring positions
	int OutputWritePos;
	int OutputReadPos;
	char OutputData[PTY_OUTPUT_RING_SIZE];

	tVFS_Node *ServerNode; // ptmx server node, NULL for an in-kernel back end
	tVFS_Node ClientNode;
	tVFS_ACL OwnerRW;
	tPGID ControllingProcGroup; // 0 = none

	// ---- this kernel's own, after the shared fields ----
	int LiteralNext; // a 0x15 ended the last input: the next byte is literal (InputMutex)
};

extern int PTY_Install(char **Arguments);
// NULL Name is "". NULL dims or mode leave them zero; callbacks may be NULL.
// NULL with the error number set on failure.
extern tPTY *PTY_Create(const char *Name, void *Handle, tPTY_OutputFcn Output, tPTY_ReqResize ReqResize,
                        tPTY_ModeSet ModeSet, const struct ptydims *InitialDims,
                        const struct ptymode *InitialMode);
// Server-side input through the line discipline; safe from interrupts.
// Returns the bytes consumed.
extern size_t PTY_SendInput(tPTY *PTY, const char *Input, size_t Length);
// Apply a new size and/or mode (either may be NULL); -1 with EINVAL when refused.
extern int PTY_SetAttrib(tPTY *PTY, const struct ptydims *Dims, const struct ptymode *Mode, int WasClient);
extern void PTY_Close(tPTY *PTY);

KOVRA_EXTERN_C_END
