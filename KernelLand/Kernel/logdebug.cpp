/*
 * Logging and debug output.
 *
 * Every raw output goes to the platform debug sinks (port 0xE9 and COM1),
 * the panic console while a panic runs, the network debug hook when enabled
 * and, for output meant for the user, the kernel terminal. A log line is
 * formatted on the stack and emitted under glLogOutput, a short spinlock, so
 * lines never interleave and may come from interrupt handlers; a line that
 * would need the lock this processor already holds is dropped. Raw outputs
 * take no lock. Log messages and the bodies of Log and Warning lines show
 * control bytes other than line feeds as caret pairs (ESC as "^["): they
 * carry names users chose and end up on a terminal, which must see only the
 * escapes of the log format itself.
 */
#include <kovra.h>
#include <mutex.h>
#include <timers.h>

// Services that join the kernel later in start-up; null until linked in.
extern "C" {
__attribute__((weak)) tTID Threads_GetTID(void);
__attribute__((weak)) tTime now(void);
__attribute__((weak)) void KernelPanic_SetMode(void);
__attribute__((weak)) void KernelPanic_PutChar(char Ch);
__attribute__((weak)) void Proc_PrintBacktrace(void);
__attribute__((weak)) void VT_SetTerminal(int Term);
__attribute__((weak)) void IPStack_SendDebugText(const char *Text);
__attribute__((weak)) size_t VFS_Write(int FD, size_t Length, const void *Buffer);
__attribute__((weak)) int VFS_Open(const char *Path, Uint Flags);
__attribute__((weak)) void VFS_Close(int FD);
__attribute__((weak)) void Heap_Stats(void);
__attribute__((weak)) void MM_DumpStatistics(void);
__attribute__((weak)) void Threads_Dump(void);
__attribute__((weak)) void Threads_ToggleTrace(int TID);
}

namespace {

constexpr const char *csaLevelCodes[NUM_LOG_LEVELS] = {"k", "p", "f", "e", "w", "n", "l", "d"};
constexpr const char *csaLevelColours[NUM_LOG_LEVELS] = {
	"\x1b[35m", "\x1b[34m", "\x1b[36m", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[0m", "\x1b[0m",
};

constexpr Uint VFS_OPEN_WRITE = 0x4;
constexpr size_t kRawBufSize = 255;
// A log message longer than the raw buffer is cut there anyway; the cap keeps
// long user text (thread names) off the kernel stack.
constexpr size_t kMaxMessage = 256;

tShortSpinlock glLogOutput;
volatile int gbInPutChar;
int gbSendNetworkDebug;
int gDebug_Level;

inline tTime Now() { return now ? now() : 0; }
inline tTID CurTID() { return Threads_GetTID ? Threads_GetTID() : 0; }

void PutString(const char *Str, bool bUseKTerm)
{
	Debug_PutStringDebug(Str);
	if (gbDebug_IsKPanic && KernelPanic_PutChar) {
		for (const char *p = Str; *p; p++)
			KernelPanic_PutChar(*p);
	}
	if (gbSendNetworkDebug && IPStack_SendDebugText)
		IPStack_SendDebugText(Str);
	if (bUseKTerm && gbDebug_IsKPanic < 2 && giDebug_KTerm != -1 && !gbInPutChar && VFS_Write) {
		gbInPutChar = 1;
		VFS_Write(giDebug_KTerm, strlen(Str), Str);
		gbInPutChar = 0;
	}
}

// Control bytes of Len bytes at In as caret pairs ("^[" for ESC) into Out,
// terminated and cut to OutSize: messages carry text users chose (thread
// and device names), which must not drive the terminal showing the log.
// Line feeds stay: several messages end their own lines.
size_t EscapeControls(const char *In, size_t Len, char *Out, size_t OutSize)
{
	size_t o = 0;
	for (size_t i = 0; i < Len && In[i]; i++) {
		const Uint8 c = (Uint8)In[i];
		const bool ctl = (c < 0x20 && c != '\n') || c == 0x7F;
		if (o + (ctl ? 2 : 1) >= OutSize)
			break;
		if (ctl) {
			Out[o++] = '^';
			Out[o++] = c == 0x7F ? '?' : (char)(c + 0x40);
		}
		else
			Out[o++] = (char)c;
	}
	Out[o] = '\0';
	return o;
}

// Formats into the raw buffer and puts it; false when the text was cut.
// Escaped output shows control bytes as caret pairs.
bool PutFormatted(bool bUseKTerm, const char *Format, va_list Args, bool bEscape = false)
{
	char buf[kRawBufSize];
	size_t len = vsnprintf(buf, sizeof(buf), Format, Args);
	if (bEscape) {
		char safe[kRawBufSize];
		const size_t was = len < sizeof(buf) ? len : sizeof(buf) - 1;
		if (EscapeControls(buf, was, safe, sizeof(safe)) < was || len >= sizeof(buf))
			len = sizeof(buf);
		memcpy(buf, safe, sizeof(buf));
	}
	PutString(buf, bUseKTerm);
	if (len >= sizeof(buf)) {
		PutString("[...]", bUseKTerm);
		return false;
	}
	return true;
}

bool PutFormattedS(bool bUseKTerm, const char *Format, ...)
{
	va_list args;
	va_start(args, Format);
	const bool fitted = PutFormatted(bUseKTerm, Format, args);
	va_end(args);
	return fitted;
}

void PutIndent(const char *FuncName)
{
	PutFormattedS(false, "%014lli ", Now());
	for (int i = 0; i < gDebug_Level; i++)
		PutString(" ", false);
	PutFormattedS(false, "%s[%i]", FuncName, (int)CurTID());
}

[[noreturn]] void HaltForever()
{
	for (;;)
		__asm__ __volatile__("cli; hlt");
}

} // namespace

extern "C" {

int giDebug_KTerm = -1;
int gbDebug_IsKPanic = 0;

void Log_AddEvent(const char *Ident, int Level, const char *Format, va_list Args)
{
	if (Level < 0 || Level >= NUM_LOG_LEVELS)
		return;

	char raw[kMaxMessage];
	size_t len = vsnprintf(raw, sizeof(raw), Format, Args);
	if (len >= sizeof(raw))
		len = sizeof(raw) - 1;
	char message[kMaxMessage];
	len = EscapeControls(raw, len, message, sizeof(message));
	const tTime time = Now();
	char ident[9];
	EscapeControls(Ident ? Ident : "", 8, ident, sizeof(ident));

	if (CPU_HAS_LOCK(&glLogOutput))
		return;
	ShortLockGuard guard(&glLogOutput);
	if (!LogF("%s%014lli%s [%-8s] %i - %.*s\x1b[0m\r\n", csaLevelColours[Level], time, csaLevelCodes[Level],
		  ident, (int)CurTID(), (int)len, message))
		LogF("\x1b[0m\r\n");
}

#define LOG_LEVEL_FN(name, level)                                                                  \
	void name(const char *Ident, const char *Format, ...)                                      \
	{                                                                                          \
		va_list args;                                                                      \
		va_start(args, Format);                                                            \
		Log_AddEvent(Ident, level, Format, args);                                          \
		va_end(args);                                                                      \
	}
LOG_LEVEL_FN(Log_Panic, LOG_LEVEL_PANIC)
LOG_LEVEL_FN(Log_Error, LOG_LEVEL_ERROR)
LOG_LEVEL_FN(Log_Warning, LOG_LEVEL_WARNING)
LOG_LEVEL_FN(Log_Notice, LOG_LEVEL_NOTICE)
LOG_LEVEL_FN(Log_Log, LOG_LEVEL_LOG)
LOG_LEVEL_FN(Log_Debug, LOG_LEVEL_DEBUG)
#undef LOG_LEVEL_FN

void Log_KernelPanic(const char *Ident, const char *Format, ...)
{
	va_list args;
	va_start(args, Format);
	Log_AddEvent(Ident, LOG_LEVEL_KPANIC, Format, args);
	va_end(args);
	Panic("Log_KernelPanic - %s", Ident);
}

int LogFV(const char *Format, va_list Args) { return PutFormatted(true, Format, Args) ? 1 : 0; }

int LogF(const char *Format, ...)
{
	va_list args;
	va_start(args, Format);
	const int ret = LogFV(Format, args);
	va_end(args);
	return ret;
}

void LogV(const char *Format, va_list Args)
{
	PutString("Log: ", true);
	PutFormatted(true, Format, Args, true);
	PutString("\r\n", true);
}

void Log(const char *Format, ...)
{
	va_list args;
	va_start(args, Format);
	LogV(Format, args);
	va_end(args);
}

void Warning(const char *Format, ...)
{
	va_list args;
	va_start(args, Format);
	PutString("Warning: ", true);
	PutFormatted(true, Format, args, true);
	PutString("\r\n", true);
	va_end(args);
}

void Debug(const char *Format, ...)
{
	va_list args;
	va_start(args, Format);
	PutString("Debug: ", false);
	PutFormatted(false, Format, args);
	PutString("\r\n", false);
	va_end(args);
}

void Debug_Fmt(int bUseKTerm, const char *Format, va_list Args) { PutFormatted(bUseKTerm != 0, Format, Args); }

void Debug_FmtS(int bUseKTerm, const char *Format, ...)
{
	va_list args;
	va_start(args, Format);
	PutFormatted(bUseKTerm != 0, Format, args);
	va_end(args);
}

void Debug_Enter(const char *FuncName, const char *ArgTypes, ...)
{
	va_list args;
	va_start(args, ArgTypes);
	PutIndent(FuncName);
	gDebug_Level++;
	PutString(": (", false);

	for (const char *p = ArgTypes; p && *p;) {
		const char type = *p++;
		const char *name = p;
		while (*p && *p != ' ')
			p++;
		const int nameLen = (int)(p - name);
		if (*p == ' ')
			p++;
		if (nameLen)
			PutFormattedS(false, "%.*s=", nameLen, name);
		switch (type) {
		case 'i': PutFormattedS(false, "%i", va_arg(args, int)); break;
		case 'u': PutFormattedS(false, "%u", va_arg(args, Uint)); break;
		case 'x': PutFormattedS(false, "0x%x", va_arg(args, Uint)); break;
		case 'X': PutFormattedS(false, "0x%llx", va_arg(args, Uint64)); break;
		case 'b': PutFormattedS(false, "0b%b", va_arg(args, Uint)); break;
		case 'B': PutFormattedS(false, "0b%llb", va_arg(args, Uint64)); break;
		case 'p': PutFormattedS(false, "%p", va_arg(args, void *)); break;
		case 'P': PutFormattedS(false, "%P", va_arg(args, tPAddr)); break;
		case 's': PutFormattedS(false, "'%s'", va_arg(args, const char *)); break;
		default: break;
		}
		if (*p)
			PutString(", ", false);
	}
	PutString(")\r\n", false);
	va_end(args);
}

void Debug_Log(const char *FuncName, const char *Format, ...)
{
	va_list args;
	va_start(args, Format);
	PutIndent(FuncName);
	PutString(": ", false);
	PutFormatted(false, Format, args);
	PutString("\r\n", false);
	va_end(args);
}

void Debug_Leave(const char *FuncName, int RetType, ...)
{
	va_list args;
	va_start(args, RetType);
	if (gDebug_Level > 0)
		gDebug_Level--;
	PutIndent(FuncName);
	PutString(": RETURN", false);
	switch (RetType) {
	case 'i': PutFormattedS(false, " %i", va_arg(args, int)); break;
	case 'u': PutFormattedS(false, " %u", va_arg(args, Uint)); break;
	case 'x': PutFormattedS(false, " 0x%x", va_arg(args, Uint)); break;
	case 'X': PutFormattedS(false, " 0x%llx", va_arg(args, Uint64)); break;
	case 'p': PutFormattedS(false, " %p", va_arg(args, void *)); break;
	case 'P': PutFormattedS(false, " %P", va_arg(args, tPAddr)); break;
	case 's': PutFormattedS(false, " '%s'", va_arg(args, const char *)); break;
	case 'n': PutString(" NULL", false); break;
	default: break;
	}
	PutString("\r\n", false);
	va_end(args);
}

void Debug_HexDump(const char *Header, const void *Data, size_t Length)
{
	const Uint8 *cdat = (const Uint8 *)Data;
	auto ch = [](Uint8 c) { return (c < 32 || c > 126) ? '.' : (char)c; };

	PutFormattedS(true, "%014lli ", Now());
	PutString(Header, true);
	PutFormattedS(true, " (Hexdump of %p+%i)\r\n", Data, (int)Length);

	size_t pos = 0;
	for (; pos + 16 <= Length; pos += 16) {
		const Uint8 *b = cdat + pos;
		PutFormattedS(true,
			      "%014lli Log: %04x: %02x %02x %02x %02x %02x %02x %02x %02x  %02x %02x %02x %02x %02x "
			      "%02x %02x %02x  %c%c%c%c%c%c%c%c %c%c%c%c%c%c%c%c\r\n",
			      Now(), (Uint)pos, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
			      b[11], b[12], b[13], b[14], b[15], ch(b[0]), ch(b[1]), ch(b[2]), ch(b[3]), ch(b[4]),
			      ch(b[5]), ch(b[6]), ch(b[7]), ch(b[8]), ch(b[9]), ch(b[10]), ch(b[11]), ch(b[12]),
			      ch(b[13]), ch(b[14]), ch(b[15]));
	}

	const size_t rest = Length - pos;
	PutFormattedS(true, "%014lli Log: %04x: ", Now(), (Uint)pos);
	for (size_t i = 0; i < 16; i++) {
		if (i < rest)
			PutFormattedS(true, "%02x ", cdat[pos + i]);
		else
			PutString("   ", true);
	}
	PutString(" ", true);
	for (size_t i = 0; i < rest; i++) {
		PutFormattedS(true, "%c", ch(cdat[pos + i]));
		if (i == 7)
			PutString(" ", true);
	}
	PutString("\r\n", true);
}

int Debug_SetKTerminal(const char *File)
{
	if (giDebug_KTerm != -1) {
		const int old = giDebug_KTerm;
		giDebug_KTerm = -1;
		if (VFS_Close)
			VFS_Close(old);
	}
	giDebug_KTerm = VFS_Open ? VFS_Open(File, VFS_OPEN_WRITE) : -1;
	return giDebug_KTerm;
}

void Debug_KernelPanic(void)
{
	if (gbDebug_IsKPanic > 5)
		HaltForever();
	gbDebug_IsKPanic++;
	if (gbDebug_IsKPanic == 1 && VT_SetTerminal)
		VT_SetTerminal(7);
	if (KernelPanic_SetMode)
		KernelPanic_SetMode();
}

void Panic(const char *Format, ...)
{
	va_list args;
	va_start(args, Format);
	Debug_KernelPanic();
	const bool kterm = gbDebug_IsKPanic == 1;
	PutString("\x1b[31mPanic: ", kterm);
	PutFormatted(kterm, Format, args);
	PutString("\x1b[0m\r\n", kterm);
	va_end(args);
	if (Proc_PrintBacktrace)
		Proc_PrintBacktrace();
	HaltForever();
}

} // extern "C"

// ---- Debug keys ------------------------------------------------------------------------
// They arrive in the keyboard and serial interrupts, where the dumps must
// not run: they walk the heap, the frame map and the thread lists, and print
// at length. There a command is queued (with the number typed before it) and
// run by the timer callback thread; in thread context it runs at once. Until
// that thread has started nothing would run the queue, so commands run at
// once as well.

extern "C" {
__attribute__((weak)) void Time_InitTimer(tTimer *Timer, tTimerCallback Callback, void *Argument);
__attribute__((weak)) void Time_ScheduleTimer(tTimer *Timer, int Delta);
__attribute__((weak)) int Arch_InIRQ(void);
// Named once its consumer, the timer callback thread, has started.
extern tWorkqueue gTimers_CallbackQueue __attribute__((weak));
}

namespace {

struct DebugCmd {
	char Cmd;
	Uint Value;
};
constexpr int kMaxDebugCmds = 16; // keys typed faster than the dumps run are dropped

tShortSpinlock glDebugCmds;
DebugCmd gaDebugCmds[kMaxDebugCmds] GUARDED_BY(glDebugCmds);
int giDebugCmdFirst GUARDED_BY(glDebugCmds);
int giDebugCmdCount GUARDED_BY(glDebugCmds);
tTimer gDebugCmdTimer;
bool gbDebugCmdTimerMade GUARDED_BY(glDebugCmds);
// Held (interrupts off) across the thread dump: interrupts move threads
// between the lists it walks.
tShortSpinlock glThreadDump;

void RunDebugCmd(char Cmd, Uint Value)
{
	switch (Cmd) {
	case 'h':
		if (Heap_Stats)
			Heap_Stats();
		break;
	case 'm':
		if (MM_DumpStatistics)
			MM_DumpStatistics();
		break;
	case 'p':
		if (Threads_Dump) {
			ShortLockGuard guard(&glThreadDump);
			Threads_Dump();
		}
		break;
	case 't':
		Log("Toggle instruction tracing on %i\n", (int)Value);
		if (Threads_ToggleTrace)
			Threads_ToggleTrace((int)Value);
		break;
	default: break;
	}
}

void RunQueuedDebugCmds(void *Unused)
{
	UNUSED(Unused);
	for (;;) {
		DebugCmd cmd;
		{
			ShortLockGuard guard(&glDebugCmds);
			if (giDebugCmdCount == 0)
				return;
			cmd = gaDebugCmds[giDebugCmdFirst];
			giDebugCmdFirst = (giDebugCmdFirst + 1) % kMaxDebugCmds;
			giDebugCmdCount--;
		}
		RunDebugCmd(cmd.Cmd, cmd.Value);
	}
}

bool QueueDebugCmd(char Cmd, Uint Value)
{
	if (!Time_InitTimer || !Time_ScheduleTimer || !&gTimers_CallbackQueue || !gTimers_CallbackQueue.Name)
		return false;
	{
		ShortLockGuard guard(&glDebugCmds);
		if (!gbDebugCmdTimerMade) {
			Time_InitTimer(&gDebugCmdTimer, RunQueuedDebugCmds, nullptr);
			gbDebugCmdTimerMade = true;
		}
		if (giDebugCmdCount == kMaxDebugCmds)
			return true;
		gaDebugCmds[(giDebugCmdFirst + giDebugCmdCount) % kMaxDebugCmds] = {Cmd, Value};
		giDebugCmdCount++;
	}
	// Armed already: its one run takes the whole queue.
	Time_ScheduleTimer(&gDebugCmdTimer, 0);
	return true;
}

} // namespace

extern "C" {

void DebugHook_HandleInput(tDebugHook *Hook, size_t Length, const char *Input)
{
	if (!Hook || Length == 0 || !Input)
		return;
	const char c = Input[0];
	if (c >= '0' && c <= '9') {
		Hook->Value = Hook->Value * 10 + (Uint)(c - '0');
		return;
	}
	if (c != 'h' && c != 'm' && c != 'p' && c != 't')
		return;
	const Uint value = Hook->Value;
	if (c == 't')
		Hook->Value = 0;
	if (!(Arch_InIRQ && Arch_InIRQ() && QueueDebugCmd(c, value)))
		RunDebugCmd(c, value);
}

} // extern "C"
