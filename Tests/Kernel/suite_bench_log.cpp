/*
 * Cost of one log line of about 80 bytes (one row on a terminal), run only
 * when named and in a boot of its own since it installs the terminals: to
 * the debug port and COM1 alone; with the log on a terminal that is not
 * shown, once its history is full (every line then scrolls the buffer);
 * and on the shown terminal in the boot's graphics mode, on a cleared
 * screen and with every line scrolling it. Each figure is the mean of a
 * batch timed with the TSC, in microseconds.
 */
#include "ktest.h"
#include <archtime.h>
#include <modules.h>
#include <vfs.h>

extern "C" void VT_SetTerminal(int ID);

namespace {

constexpr int kRows = 30; // 640x480 in 8x16 cells

// Mean microseconds per line, two decimals; perTick cycles are 500 ms.
void Report(const char *Name, Uint64 Cycles, Uint64 PerTick, Uint32 Lines)
{
	const Uint64 hundredths = Cycles * 50000000ull / PerTick / Lines;
	LogF("bench: %s %llu.%02llu\r\n", Name, hundredths / 100, hundredths % 100);
}

Uint64 TimeLines(Uint32 Lines)
{
	const Uint64 start = Time_ReadTSC();
	for (Uint32 i = 0; i < Lines; i++)
		Log_Debug("Bench", "a line of one row, number %03i of a batch", (int)i);
	return Time_ReadTSC() - start;
}

} // namespace

KTEST_REGISTER(bench_log, true)
{
	const Uint64 perTick = giTime_TSCPerTick;
	if (!perTick) {
		LogF("ktest: bench_log: needs a calibrated clock\r\n");
		KCHECK(false);
		return;
	}
	KCHECK_EQ(giDebug_KTerm, -1);
	Report("log_line_ports_us", TimeLines(100), perTick, 100);

	Modules_int_GetBuiltinArray();
	if (Module_EnsureLoaded("VTerm") != 0) {
		KCHECK(false);
		return;
	}
	KCHECK(Debug_SetKTerminal("/Devices/pts/vt7") >= 0);
	// Past the history (the default of four screens above the screen).
	TimeLines(5 * kRows);
	Report("log_line_hidden_vt_us", TimeLines(100), perTick, 100);

	VT_SetTerminal(7);
	const char clear[] = "\x1b[2J\x1b[H";
	VFS_Write(giDebug_KTerm, sizeof(clear) - 1, clear);
	Report("log_line_shown_vt_us", TimeLines(kRows - 2), perTick, kRows - 2);
	Report("log_line_shown_vt_scrolling_us", TimeLines(50), perTick, 50);
	VT_SetTerminal(0);
}
