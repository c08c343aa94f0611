/*
 * Leveled log, raw debug output, call tracing, hex dumps and the panic path.
 */
#pragma once

#include <stdarg.h>
#include "kovra_types.h"

// Gives kernel code its ways to report events, trace calls and stop on a fatal error. Events carry
// an identifier and one of these levels, numbered from 0 for the gravest to 7 for debug detail, so
// a lower number is more severe. The assertion macros pass file, line and function to Panic, in
// every build. The tracing macros reach the Debug_ functions only when DEBUG is non-zero at
// inclusion; otherwise their arguments vanish unevaluated, so these must have no side effects the
// caller relies on.
enum eLogLevels {
	LOG_LEVEL_KPANIC,
	LOG_LEVEL_PANIC,
	LOG_LEVEL_FATAL,
	LOG_LEVEL_ERROR,
	LOG_LEVEL_WARNING,
	LOG_LEVEL_NOTICE,
	LOG_LEVEL_LOG,
	LOG_LEVEL_DEBUG,
	// Equals 8, the count of the levels above, because numbering starts at 0; a new level must go
	// before it.
	NUM_LOG_LEVELS
};

typedef struct sDebugHook {
	Uint Value;
} tDebugHook;

KOVRA_EXTERN_C_BEGIN

extern void Log_AddEvent(const char *Ident, int Level, const char *Format, va_list Args);
// Declared noreturn, so the compiler may drop whatever follows a call; Log_Panic lacks this, and
// its callers must cope with control coming back.
extern __attribute__((noreturn)) void Log_KernelPanic(const char *Ident, const char *Format, ...);
extern void Log_Panic(const char *Ident, const char *Format, ...);
extern void Log_Error(const char *Ident, const char *Format, ...);
extern void Log_Warning(const char *Ident, const char *Format, ...);
extern void Log_Notice(const char *Ident, const char *Format, ...);
extern void Log_Log(const char *Ident, const char *Format, ...);
extern void Log_Debug(const char *Ident, const char *Format, ...);

extern int LogF(const char *Format, ...);
// Args is indeterminate after the call, so a caller may only va_end it; using the arguments again
// needs a va_copy made beforehand.
extern int LogFV(const char *Format, va_list Args);
extern void Log(const char *Format, ...);
extern void LogV(const char *Format, va_list Args);
extern void Warning(const char *Format, ...);
extern void Debug(const char *Format, ...);
extern void Debug_Fmt(int bUseKTerm, const char *Format, va_list Args);
extern void Debug_FmtS(int bUseKTerm, const char *Format, ...);

// Variable arguments carry no type information, so ArgTypes must match them in order and width.
// ENTER supplies FuncName from __func__.
extern void Debug_Enter(const char *FuncName, const char *ArgTypes, ...);
extern void Debug_Log(const char *FuncName, const char *Format, ...);
// RetType is a character; int because it precedes the variable arguments.
extern void Debug_Leave(const char *FuncName, int RetType, ...);
extern void Debug_HexDump(const char *Header, const void *Data, size_t Length);

extern int Debug_SetKTerminal(const char *File);
extern void Debug_KernelPanic(void);
// Being noreturn, it lets the compiler take an ASSERT condition as true in the code after it.
extern __attribute__((noreturn)) void Panic(const char *Format, ...);
// The extent of Input is passed as Length.
extern void DebugHook_HandleInput(tDebugHook *Hook, size_t Length, const char *Input);

extern int giDebug_KTerm;
extern int gbDebug_IsKPanic;

KOVRA_EXTERN_C_END

// Assertions: file:line - function: Assertion 'expr' failed, then panic.
#define ASSERT(expr)                                                                               \
	do {                                                                                       \
		if (__builtin_expect(!(expr), 0))                                                  \
			Panic("%s:%i - %s: Assertion '" #expr "' failed", __FILE__, __LINE__,     \
			      __func__);                                                           \
	} while (0)
#define ASSERTC(l, rel, r)                                                                         \
	do {                                                                                       \
		if (__builtin_expect(!((l)rel(r)), 0))                                             \
			Panic("%s:%i - %s: Assertion '" #l " " #rel " " #r "' failed: 0x%x" #rel "0x%x", \
			      __FILE__, __LINE__, __func__, (Uint)(l), (Uint)(r));                \
	} while (0)

// Call tracing is compiled in only where a file defines DEBUG before
// including kovra.h.
#if defined(DEBUG) && DEBUG
#define ENTER(_types, ...) Debug_Enter((char *)__func__, _types, ##__VA_ARGS__)
#define LOG(_fmt, ...) Debug_Log((char *)__func__, _fmt, ##__VA_ARGS__)
#define LEAVE(_t, ...) Debug_Leave((char *)__func__, _t, ##__VA_ARGS__)
#define LEAVE_RET(_t, _v)                                                                          \
	do {                                                                                       \
		LEAVE(_t, _v);                                                                     \
		return _v;                                                                         \
	} while (0)
#else
#define ENTER(...)
#define LOG(...)
#define LEAVE(...)
#define LEAVE_RET(_t, _v) return (_v)
#endif
