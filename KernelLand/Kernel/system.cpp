/*
 * Kovra kernel - system start.
 *
 * System_Init is the last step of boot and runs on thread zero: it starts
 * the timer callback thread, reads the command line, brings up the built-in
 * and boot modules, does the mounts and links the command line names and
 * clones the init process. Thread zero then stays in the kernel reaping
 * exited threads.
 *
 * The command line is copied once at entry into gsSystem_CmdLine and cut
 * there: the words in gaSystem_Args point into that copy for ever, so the
 * boot loader's text is never written and never needed again. Everything
 * here runs on thread zero before any other thread can look at it; no lock.
 */
#include <kovra.h>
#include <mboot.h>
#include <modules.h>
#include <system.h>
#include <threads.h>
#include <timers.h>
#include <vfs.h>

extern "C" {
// The executable loader; until it is linked in, init cannot be executed.
__attribute__((weak)) int Proc_Execve(const char *File, const char **ArgV, const char **EnvP, int DataSize);
}

namespace {

constexpr size_t kCmdLineMax = 1024;
char gsSystem_CmdLine[kCmdLineMax];
int giSystem_NumArgs;
char *gaSystem_Args[SYSTEM_MAX_ARGS];

constexpr Uint kInitCloneFlags = CLONE_VM | CLONE_NO_USER_COPY;

// Bounded copy; a longer line is cut at the buffer's end.
void CopyCommandLine(const char *Src)
{
	size_t i = 0;
	if (Src)
		for (; i + 1 < kCmdLineMax && Src[i]; i++)
			gsSystem_CmdLine[i] = Src[i];
	gsSystem_CmdLine[i] = '\0';
}

[[noreturn]] void InitProcess(void)
{
	VFS_Open("/Devices/pts/vt0", VFS_OPEN_USER | VFS_OPEN_READ);   // handle 0
	VFS_Open("/Devices/pts/vt0", VFS_OPEN_USER | VFS_OPEN_WRITE);  // handle 1
	VFS_DuplicateFD(1, 2);

	if (gsInitBinary && Proc_Execve) {
		const char *argv[] = {gsInitBinary, nullptr};
		const char *envp[] = {nullptr};
		Proc_Execve(gsInitBinary, argv, envp, 0);
	}
	// Only reached when init could not be executed.
	EmergencyConsole();
	Log_KernelPanic("System", "Unable to spawn init '%s'", gsInitBinary);
}

} // namespace

extern "C" {

char *gsInitBinary = (char *)"/Kovra/SBin/init";

void System_Init(char *CommandLine)
{
	CopyCommandLine(CommandLine);

	Proc_SpawnWorker(Timer_CallbackThread, nullptr);

	System_ParseCommandLine(gsSystem_CmdLine);

	Log_Log("Config", "Initialising builtin modules...");
	Modules_LoadBuiltins();

	Arch_LoadBootModules();

	// The copy is cut by now; the loader's text is still whole.
	Log_Log("Config", "Running command line '%s", CommandLine ? CommandLine : "");
	System_ExecuteCommandLine();

	Log_Log("Config", "Spawning init '%s'", gsInitBinary);
	if (Proc_Clone(kInitCloneFlags) == 0)
		InitProcess();

	Log_Log("Config", "Kernel now echoes to VT7 (Ctrl-Alt-F8)");
	Debug_SetKTerminal("/Devices/pts/vt7");

	for (;;) {
		int status = 0;
		const tTID tid = Threads_WaitTID(-1, &status);
		if (tid == (tTID)-1)
			continue;
		Log_Debug("Thread0", "Thread %i exited with status %i", tid, status);
	}
}

void System_ParseCommandLine(char *ArgString)
{
	Log_Log("Config", "Kernel Invocation (%p) \"%s\"", ArgString, ArgString ? ArgString : "");

	giSystem_NumArgs = System_int_SplitCommandLine(ArgString, gaSystem_Args);

	// The first word is the kernel's own name.
	for (int i = 1; i < giSystem_NumArgs; i++) {
		char *arg = gaSystem_Args[i];
		switch (arg[0]) {
		case '-':
			System_ParseModuleArgs(arg);
			break;
		case '/':
			break;  // mounts and links wait for the file systems
		default:
			System_ParseSetting(arg);
			break;
		}
	}
}

void System_ExecuteCommandLine(void)
{
	if (giSystem_NumArgs == 0)
		return;
	LOG("Invocation '%s'", gaSystem_Args[0]);
	for (int i = 1; i < giSystem_NumArgs; i++) {
		LOG("argv[%i] = '%s'", i, gaSystem_Args[i]);
		if (gaSystem_Args[i][0] == '/')
			System_ParseVFS(gaSystem_Args[i]);
	}
}

void System_ParseVFS(char *Arg)
{
	tSystem_VFSWord word;
	System_int_ParseVFSWord(Arg, &word);
	switch (word.Kind) {
	case SYSVFS_BAD:
		Log_Warning("Config", "Expected '=' in the string '%s'", Arg);
		return;
	case SYSVFS_LINK:
		VFS_Symlink(word.Path, word.Target);
		return;
	default:
		break;
	}
	const int fd = VFS_Open(word.Path, 0);
	if (fd == -1)
		VFS_MkDir(word.Path);
	else
		VFS_Close(fd);
	VFS_Mount(word.Device, word.Path, word.FSType, "");
}

void System_ParseModuleArgs(char *Arg)
{
	tSystem_Word word;
	System_int_ClassifyWord(Arg, &word);
	if (word.Kind != SYSWORD_MODULE) {
		Log_Warning("Config", "Module spec with no arguments");
		return;
	}
	Log_Log("Config", "Setting boot parameters for '%s' to '%s'", word.Name, word.Value);
	Modules_SetBuiltinParams(word.Name, word.Value);
}

void System_ParseSetting(char *Arg)
{
	tSystem_Word word;
	System_int_ClassifyWord(Arg, &word);
	switch (word.Kind) {
	case SYSWORD_FLAG:
		Log_Warning("Config", "Kernel flag '%s' is not recognised", word.Name);
		break;
	case SYSWORD_INIT:
		Log_Log("Config", "Init binary: '%s'", word.Value ? word.Value : "");
		gsInitBinary = word.Value;
		break;
	default:
		Log_Warning("Config", "Kernel config setting '%s' is not recognised", word.Name);
		break;
	}
}

}
