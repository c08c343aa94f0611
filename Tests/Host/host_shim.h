/*
 * Controls of the host fakes of kernel services (host_shim.cpp): the log
 * capture, the fake page table behind MM_GetPhysAddr / MM_GetFlags /
 * MM_IsValidBuffer, the heap over the host allocator and the clock.
 *
 * Only plain types here: tests include this after host_rename.h, when the
 * host's C++ headers can no longer be pulled in safely.
 */
#pragma once

#include "kovra_types.h"

// ---- Log capture ---------------------------------------------------------------
// Every Log*, Warning, Debug and Panic call appends one line of text
// (leveled calls as "Ident: message").
void HostShim_ClearLog();
// All lines captured since the last clear, joined with newlines.
const char *HostShim_Log();
// Lines containing Needle.
int HostShim_CountLog(const char *Needle);

// Panic and Log_KernelPanic throw this after capturing their message.
struct HostShim_PanicError {};

// ---- Fake page table -------------------------------------------------------------
// Physical addresses are the virtual ones. After a reset every page is a
// mapped kernel page except page 0, which is unmapped.
enum class HostPage { Unmapped, User, Kernel };
void HostShim_ResetPages();
// Sets the kind of every page that [Addr, Addr + Size) touches.
void HostShim_SetPages(const void *Addr, size_t Size, HostPage Kind);

// ---- Heap --------------------------------------------------------------------------
// The next Count allocations fail.
void HostShim_FailAllocations(int Count);
// File and line passed with the latest successful allocation.
const char *HostShim_LastAllocFile();
int HostShim_LastAllocLine();

// ---- Division ----------------------------------------------------------------------
// The next Count calls of DivMod64U hand back a remainder that is not below
// the divisor (to reach the formatter's internal-fault path).
void HostShim_CorruptDivisions(int Count);

// ---- Clock -------------------------------------------------------------------------
void HostShim_SetTime(tTime Now);
