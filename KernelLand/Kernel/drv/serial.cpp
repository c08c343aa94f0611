/*
 * Serial terminal: a pseudo-terminal ("serial#", the first is serial0) on
 * a byte sink and source. The kernel's debug port is one: its output goes
 * to the debug sinks (port 0xE9 and COM1) and its receive interrupt hands
 * every byte to Serial_ByteReceived.
 *
 * On the debug port Ctrl-X opens the kernel's debug hook: Ctrl-X then a
 * byte runs that one command, Ctrl-X "~" stays in the hook until ".",
 * Ctrl-X Ctrl-X sends one Ctrl-X to the terminal. This file prints
 * nothing itself (no dumps of what passes through) and hands the hook one
 * byte at a time; the hook's commands print summaries.
 *
 * Interrupt context: Serial_ByteReceived runs in the serial interrupt, so
 * it and the line discipline it feeds never sleep or allocate; the mode
 * word is touched only there. Output runs in the writing thread (and as
 * echo in the interrupt) and only writes to the port.
 */
#include <kovra.h>
#include <modules.h>
#include <pty.h>

typedef void (*tSerial_OutFcn)(void *Handle, char Ch);

typedef struct sSerialPort {
	tPTY *PTY;
	tSerial_OutFcn OutputFcn;
	void *OutHandle;
} tSerialPort;

extern "C" {
int Serial_Install(char **Arguments);
tSerialPort *Serial_CreatePort(tSerial_OutFcn output, void *handle);
void Serial_ByteReceived(tSerialPort *Port, char Ch);
void Serial_int_PTYOutput(void *Handle, size_t Length, const void *Data);
int Serial_int_PTYSetDims(void *Handle, const struct ptydims *Dims);
int Serial_int_PTYSetArrib(void *Handle, const struct ptymode *Mode);
void Serial_int_OutputDebug(void *Handle, char Ch);

tSerialPort *gSerial_KernelDebugPort;
int serial_debug_mode;
}

namespace
{

constexpr char kCtrlX = 0x18;

// The debug hook's state for this port (its number prefix).
tDebugHook info;

tSerialPort *MakePort(tSerial_OutFcn Output, void *Handle)
{
	tSerialPort *port = (tSerialPort *)calloc(1, sizeof(tSerialPort));
	if (!port)
		return nullptr;
	// Set before the PTY exists: its first echo may come at once.
	port->OutputFcn = Output;
	port->OutHandle = Handle;
	const struct ptydims dims = {80, 25, 0, 0};
	const struct ptymode mode = {TERM_MODE_TEXT, PTY_INPUT_CANON | PTY_INPUT_ECHO};
	port->PTY = PTY_Create("serial#", port, Serial_int_PTYOutput, Serial_int_PTYSetDims,
	                       Serial_int_PTYSetArrib, &dims, &mode);
	if (!port->PTY) {
		free(port);
		return nullptr;
	}
	return port;
}

void ToHook(char Ch)
{
	DebugHook_HandleInput(&info, 1, &Ch);
}

} // namespace

MODULE_DEFINE(0, 0x0100, Serial, Serial_Install, NULL, "PTY");

extern "C" int Serial_Install(char **Arguments)
{
	UNUSED(Arguments);
	tSerialPort *port = MakePort(Serial_int_OutputDebug, nullptr);
	if (!port)
		return MODULE_ERR_MALLOC;
	gSerial_KernelDebugPort = port;
	return 0;
}

extern "C" tSerialPort *Serial_CreatePort(tSerial_OutFcn output, void *handle)
{
	return MakePort(output, handle);
}

extern "C" void Serial_ByteReceived(tSerialPort *Port, char Ch)
{
	if (!Port)
		return;
	if (Port == gSerial_KernelDebugPort) {
		switch (serial_debug_mode) {
		case 2:
			if (Ch == '.')
				serial_debug_mode = 0;
			else
				ToHook(Ch);
			return;
		case 1:
			if (Ch == kCtrlX) {
				serial_debug_mode = 0;
				break; // one Ctrl-X for the terminal
			}
			if (Ch == '~') {
				serial_debug_mode = 2;
				return;
			}
			ToHook(Ch);
			serial_debug_mode = 0;
			return;
		default:
			if (Ch == kCtrlX) {
				serial_debug_mode = 1;
				return;
			}
			break;
		}
	}
	if (Ch == '\r')
		Ch = '\n';
	PTY_SendInput(Port->PTY, &Ch, 1);
}

extern "C" void Serial_int_PTYOutput(void *Handle, size_t Length, const void *Data)
{
	tSerialPort *port = (tSerialPort *)Handle;
	const char *bytes = (const char *)Data;
	if (!port || !port->OutputFcn)
		return;
	for (size_t i = 0; i < Length; i++)
		port->OutputFcn(port->OutHandle, bytes[i]);
}

extern "C" int Serial_int_PTYSetDims(void *Handle, const struct ptydims *Dims)
{
	UNUSED(Handle);
	UNUSED(Dims);
	return 0;
}

extern "C" int Serial_int_PTYSetArrib(void *Handle, const struct ptymode *Mode)
{
	UNUSED(Handle);
	UNUSED(Mode);
	return 0;
}

extern "C" void Serial_int_OutputDebug(void *Handle, char Ch)
{
	UNUSED(Handle);
	Debug_PutCharDebug(Ch);
}
