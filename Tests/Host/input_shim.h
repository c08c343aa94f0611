/*
 * Fakes of the kernel seams the input layers call (input_shim.cpp): the
 * debug hook, the reset chord's end and the readiness mark. Plain types
 * only (see host_shim.h).
 */
#pragma once

#include "kovra_types.h"

void InputShim_Reset();
// The bytes the keyboard layer passed to DebugHook_HandleInput, in order
// (first byte of each call), NUL-terminated; and the number of calls.
const char *InputShim_HookBytes();
int InputShim_HookCalls();
// Times the reset chord fired.
int InputShim_Resets();
// VFS_MarkAvaliable calls with a true / false value, and the last value.
int InputShim_MarksSet();
int InputShim_MarksCleared();
