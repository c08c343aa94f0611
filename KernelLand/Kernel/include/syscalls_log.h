/*
 * The text of the debug system calls, made safe for the log: escaping of
 * what a program must not print raw, and formatting of a program's own
 * format string without reading anything but its argument words and its
 * own strings.
 */
#pragma once

#include "kovra_types.h"

KOVRA_EXTERN_C_BEGIN

// Reads the string at a user address into Dest: at most Size - 1 bytes,
// always terminated. False when the address is not readable user memory.
typedef bool (*tSyscall_ReadUserText)(Uint Addr, char *Dest, size_t Size);

// Copies Len bytes of Text into Out (Cap bytes, always terminated, cut at
// a whole character or escape) with control characters (C0, DEL and the C1
// code points), bytes that are not UTF-8 and backslashes written as \xNN.
extern void Syscall_int_EscapeText(char *Out, size_t Cap, const char *Text, size_t Len);

// Formats Fmt into Out (Cap bytes, always terminated) with NArgs argument
// words. Integer conversions (d i u x X o b c p B, with l or ll; ll takes
// two words, low first) use the words; %s takes its word as a user string
// read through Read ("(null)" for 0, "(inval)" when unreadable); every
// other conversion, and any once the words are used up, is copied as it
// stands. Flags are '-' then '0'; width and precision have at most two
// digits each.
extern void Syscall_int_FormatUser(char *Out, size_t Cap, const char *Fmt, const Uint *Args, int NArgs,
                                   tSyscall_ReadUserText Read);

KOVRA_EXTERN_C_END
