// Fakes of the kernel seams behind the keyboard and mouse layers.
#include "input_shim.h"
#include <kovra.h>
#include <vfs.h>

namespace {
char gaHook[64];
int giHookCalls, giResets, giMarksSet, giMarksCleared;
} // namespace

void InputShim_Reset()
{
	memset(gaHook, 0, sizeof gaHook);
	giHookCalls = giResets = giMarksSet = giMarksCleared = 0;
}
const char *InputShim_HookBytes() { return gaHook; }
int InputShim_HookCalls() { return giHookCalls; }
int InputShim_Resets() { return giResets; }
int InputShim_MarksSet() { return giMarksSet; }
int InputShim_MarksCleared() { return giMarksCleared; }

// Weak, so a test program that links the real function gets that one and the counters here stay
// still.
extern "C" __attribute__((weak)) void DebugHook_HandleInput(tDebugHook *Hook, size_t Length, const char *Input)
{
	UNUSED(Hook);
	if (Length == 0 || !Input)
		return;
	// Bytes 0 to 62 can be filled. The last one stays zero and ends the string, while later calls
	// are only counted. Empty input returned above, so the count is also the next free index.
	if (giHookCalls < (int)sizeof gaHook - 1)
		gaHook[giHookCalls] = Input[0];
	giHookCalls++;
}

extern "C" void Keyboard_int_ResetMachine(void) { giResets++; }

extern "C" __attribute__((weak)) int VFS_MarkAvaliable(tVFS_Node *Node, BOOL IsDataAvaliable)
{
	Node->DataAvaliable = IsDataAvaliable ? 1 : 0;
	(IsDataAvaliable ? giMarksSet : giMarksCleared)++;
	return 0;
}
