/*
 * Kovra kernel - the emergency console.
 *
 * What the init process falls back to when the init program cannot be
 * executed: a prompt on handles 0 to 2 (the first terminal), a few commands,
 * and an end on the first empty line, after which the caller panics. The
 * line and word buffers live on the heap only for one command.
 */
#include <kovra.h>
#include <system.h>
#include <threads.h>
#include <vfs.h>

namespace {

constexpr size_t kLineMax = 128;
constexpr size_t kSmallFormat = 256;

const char csHelpText[] =
	"Commands:\n"
	"ls <path> - List the contents of a directory\n"
	"hd <path> - Dump a file in a 16 bytes/line hex format\n"
	"mount <fs> <device> <point> - Mount a filesystem\n";

void WriteString(int FD, const char *Text) { VFS_Write(FD, strlen(Text), Text); }

void SplitError(void *, const char *Format, int Ch) { dprintf(2, Format, Ch); }

bool Equal(const char *a, const char *b) { return strcmp(a, b) == 0; }

// Reads one line into Buffer (kLineMax bytes), terminated and without its
// newline. False when the read failed: there is no line at all.
bool ReadLine(char *Buffer)
{
	const size_t len = VFS_Read(0, kLineMax - 1, Buffer);
	if (len == (size_t)-1 || len > kLineMax - 1)
		return false;
	Buffer[len] = '\0';
	for (size_t i = 0; i < len; i++) {
		if (Buffer[i] == '\n' || Buffer[i] == '\r') {
			Buffer[i] = '\0';
			break;
		}
	}
	return true;
}

// Without a readable terminal no line can ever come, so wait rather than
// spin (nothing preempts this thread) or end as if an empty line was typed.
[[noreturn]] void WaitForever(void)
{
	for (;;)
		Threads_Sleep();
}

} // namespace

extern "C" {

int dprintf(int FD, const char *Format, ...)
{
	va_list args;
	va_start(args, Format);
	const size_t len = vsnprintf(nullptr, 0, Format, args);
	va_end(args);

	char small[kSmallFormat];
	char *buf = small;
	if (len >= sizeof(small)) {
		buf = (char *)malloc(len + 1);
		if (!buf)
			return -1;
	}
	va_start(args, Format);
	vsnprintf(buf, len + 1, Format, args);
	va_end(args);
	VFS_Write(FD, len, buf);
	if (buf != small)
		free(buf);
	return (int)len;
}

int split_args_imp(char *Line, char **Buffer)
{
	// The counting pass stays quiet so that each error is told once.
	return System_int_SplitArgs(Line, Buffer, Buffer ? SplitError : nullptr, nullptr);
}

void Command_ls(int, char **) { WriteString(2, "ls: TODO - Implement\n"); }
void Command_hd(int, char **) { WriteString(2, "hd: TODO - Implement\n"); }
void Command_mount(int, char **) { WriteString(2, "mount: TODO - Implement\n"); }

void EmergencyConsole(void)
{
	for (;;) {
		WriteString(1, "(kernel)$ ");

		char *line = (char *)malloc(kLineMax);
		if (!line)
			return;
		if (!ReadLine(line)) {
			free(line);
			WaitForever();
		}

		const int argc = split_args_imp(line, nullptr);
		if (argc == 0) {
			free(line);
			return;  // an empty line ends the console
		}
		char **argv = (char **)malloc((argc + 1) * sizeof(char *));
		if (!argv) {
			free(line);
			continue;
		}
		split_args_imp(line, argv);
		argv[argc] = nullptr;

		const char *cmd = argv[0];
		if (Equal(cmd, "help"))
			WriteString(1, csHelpText);
		else if (Equal(cmd, "ls"))
			Command_ls(argc, argv);
		else if (Equal(cmd, "hd"))
			Command_hd(argc, argv);
		else if (Equal(cmd, "mount"))
			Command_mount(argc, argv);
		else
			dprintf(2, "Unknown command '%s'\n", cmd);

		free(argv);
		free(line);
	}
}

void System_EmergencyConsole(void) { EmergencyConsole(); }

}
