/*
 * Host fakes behind the pseudo-terminals, the serial terminal and the
 * terminals' keyboard input (pty_shim.cpp): readiness marks and waits, the
 * reader-writer locks, signals, process groups, and the few terminal
 * services the keyboard callback calls.
 *
 * Only plain types here: tests include this after host_rename.h.
 */
#pragma once

#include "kovra_types.h"

struct sVFS_Node;

namespace ptyshim
{

void Reset();

// ---- Waits -------------------------------------------------------------------------
// A wait that is not satisfied at once calls the hook (if any), which may
// act as another thread would, and then reports the node's readiness.
typedef void (*WaitHook)(struct sVFS_Node *Node, int Kind);
void SetWaitHook(WaitHook Hook);
int BlockingWaits(); // waits that found the node not ready

// ---- Signals -----------------------------------------------------------------------
struct SentSignal {
	tPGID Group; // 0 for a signal to the calling thread
	int Signal;
};
int SignalCount();
SentSignal SignalAt(int I);

// ---- Identity and process groups ------------------------------------------------------
void SetUID(tUID Uid);
void AddProcess(tPGID Group, tUID Uid);

// ---- Terminal services seen by the keyboard callback -----------------------------------
int SwitchCount();
int LastSwitch();
int RedrawCount();
void *RegisteredCallback();

// ---- Locks ---------------------------------------------------------------------------
// Reader-writer locks currently held (must be 0 between calls).
int LocksHeld();

// ---- Debug hook and output of the serial terminal ----------------------------------------
const char *HookInput();   // bytes handed to DebugHook_HandleInput, in order
const char *DebugOutput(); // bytes sent to Debug_PutCharDebug
size_t DebugOutputLen();

} // namespace ptyshim
