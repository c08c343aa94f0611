/*
 * Modules: initialising the built-in modules in dependency order, loading
 * modules from files and from memory, and the loaders of other formats.
 *
 * A record goes: not tried -> loading (on gLoadingModules, innermost first)
 * -> loaded (on gLoadedModules, never removed) or failed
 * (MODULE_FLAG_LOADERROR, never retried). A module whose dependency failed
 * is not marked and may be tried again.
 *
 * Locks: gModules_Lock serialises every initialisation and the state it
 * touches (the loading list, records' Next and Flags, the built-in array
 * and boot arguments). It is recursive because a module's Init may ensure
 * or load another module on the same thread; Init may sleep while it is
 * held. glModuleSpinlock guards the push onto gLoadedModules, which lookups
 * walk unlocked (records are only ever pushed at the head). gModule_Loaders
 * is pushed under glModuleLoadersLock and walked unlocked.
 *
 * A record found in a loaded file is outside data: it is read only after
 * its bytes, name, dependency names and Init are known to be mapped.
 */
#include <kovra.h>
#include <binary.h>
#include <mboot.h>
#include <mm_virt.h>
#include <modules.h>
#include <mutex.h>
#include <threads.h>
#include <vfs.h>

extern "C" {
tModule **gapBuiltinModules;
int giNumBuiltinModules;
char **gasBuiltinModuleArgs;
tModule *gLoadedModules;
tModule *gLoadingModules;
tShortSpinlock glModuleSpinlock;
tModuleLoader *gModule_Loaders;
}

namespace
{

// Longest module name or dependency name a loaded file may give, and the
// most dependencies it may list.
constexpr size_t kMaxNameLength = 128;
constexpr int kMaxDependencies = 64;

tShortSpinlock glModuleLoadersLock;

// A mutex that its holder may take again.
class CAPABILITY("mutex") RecursiveLock
{
  public:
	void Acquire() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS
	{
		tThread *me = Proc_GetCurThread();
		if (m_Owner == me && me) {
			m_Depth++;
			return;
		}
		Mutex_Acquire(&m_Mutex);
		m_Owner = me;
		m_Depth = 1;
	}
	void Release() RELEASE() NO_THREAD_SAFETY_ANALYSIS
	{
		if (--m_Depth == 0) {
			m_Owner = nullptr;
			Mutex_Release(&m_Mutex);
		}
	}

  private:
	// Zero-filled static storage: no constructor runs.
	tMutex m_Mutex;
	tThread *volatile m_Owner;
	int m_Depth;
};

RecursiveLock gModules_Lock;

class SCOPED_CAPABILITY [[nodiscard]] ModulesLock
{
  public:
	ModulesLock() ACQUIRE(gModules_Lock) { gModules_Lock.Acquire(); }
	~ModulesLock() RELEASE() { gModules_Lock.Release(); }
	ModulesLock(const ModulesLock &) = delete;
	ModulesLock &operator=(const ModulesLock &) = delete;
};

bool OnList(const tModule *List, const tModule *Module)
{
	for (const tModule *m = List; m; m = m->Next) {
		if (m == Module)
			return true;
	}
	return false;
}

// Index of the built-in module Name, -1 if none; the array must exist.
int BuiltinIndex(const char *Name)
{
	for (int i = 0; i < giNumBuiltinModules; i++) {
		if (strcmp(gapBuiltinModules[i]->Name, Name) == 0)
			return i;
	}
	return -1;
}

const char *BuiltinArgs(int Index)
{
	return gasBuiltinModuleArgs && Index >= 0 ? gasBuiltinModuleArgs[Index] : nullptr;
}

// 0, or 4 (bad magic or architecture) or 1 (failed before), with a warning.
int CheckRecord(tModule *Module)
{
	if (Module->Magic != MODULE_MAGIC) {
		Log_Warning("Module", "Module %p is no a valid Kovra2 module (0x%08x != 0x%08x)", Module,
		            Module->Magic, MODULE_MAGIC);
		return MODULE_ERR_BADMODULE;
	}
	if (Module->Arch != MODULE_ARCH_ID) {
		Log_Warning("Module", "Module %p (%s) is for another architecture (%i)", Module, Module->Name,
		            Module->Arch);
		return MODULE_ERR_BADMODULE;
	}
	if (Module->Flags & MODULE_FLAG_LOADERROR) {
		Log_Warning("Module", "%s has already attempted to load and encountered errors",
		            Module->Name);
		return 1;
	}
	return 0;
}

void PopLoading(tModule *Module)
{
	ASSERT(gLoadingModules == Module);
	gLoadingModules = Module->Next;
	Module->Next = nullptr;
}

// The dependencies of step 3; false when one of them fails.
bool InitialiseDependencies(tModule *Module)
{
	if (!Module->Dependencies)
		return true;
	for (const char **dep = Module->Dependencies; *dep; dep++) {
		if (Module_IsLoaded(*dep))
			continue;
		for (tModule *outer = Module->Next; outer; outer = outer->Next) {
			if (strcmp(outer->Name, *dep) == 0) {
				Log_Warning("Module", "Circular dependency detected (%s and %s)", outer->Name,
				            Module->Name);
				return false;
			}
		}
		Modules_int_GetBuiltinArray();
		const int index = gapBuiltinModules ? BuiltinIndex(*dep) : -1;
		if (index < 0) {
			Log_Warning("Module", "Dependency '%s' for module '%s' failed", *dep, Module->Name);
			return false;
		}
		tModule *depMod = gapBuiltinModules[index];
		if (CheckRecord(depMod) != 0)
			return false;
		const int r = Module_int_Initialise(depMod, BuiltinArgs(index));
		if (r != MODULE_ERR_OK && r != MODULE_ERR_NOTNEEDED)
			return false;
	}
	return true;
}

// Kernel memory [Addr, Addr + Len) is mapped.
bool Readable(const void *Addr, size_t Len)
{
	return (tVAddr)Addr >= KERNEL_BASE && MM_IsValidBuffer((tVAddr)Addr, Len);
}

// A mapped kernel string of at most kMaxNameLength bytes.
bool ReadableName(const char *Str)
{
	for (size_t i = 0; i < kMaxNameLength; i++) {
		if ((i == 0 || ((tVAddr)(Str + i) & (PAGE_SIZE - 1)) == 0) && !Readable(Str + i, 1))
			return false;
		if (Str[i] == '\0')
			return i > 0;
	}
	return false;
}

// The record of a loaded file, read only once its parts are known to be mapped.
bool ReadableRecord(tModule *Module)
{
	if (!Readable(Module, sizeof(tModule)))
		return false;
	if (Module->Magic != MODULE_MAGIC)
		return true; // refused by CheckRecord, which reads nothing more
	if (!ReadableName(Module->Name) || !Module->Init || !Readable((const void *)Module->Init, 1))
		return false;
	if (!Module->Dependencies)
		return true;
	for (int i = 0;; i++) {
		if (i == kMaxDependencies || !Readable(&Module->Dependencies[i], sizeof(char *)))
			return false;
		if (!Module->Dependencies[i])
			return true;
		if (!ReadableName(Module->Dependencies[i]))
			return false;
	}
}

} // namespace

extern "C" {

int Modules_int_PopulateBuiltins(tModule **Array)
{
	const Uint32 *word = (const Uint32 *)gKernelModules;
	const Uint32 *end = (const Uint32 *)gKernelModulesEnd;
	constexpr size_t kWords = sizeof(tModule) / sizeof(Uint32);
	int count = 0;
	while (word < end && (size_t)(end - word) >= kWords) {
		if (*word != MODULE_MAGIC) {
			word++;
			continue;
		}
		if (Array)
			Array[count] = (tModule *)word;
		count++;
		word += kWords;
	}
	return count;
}

tModule **Modules_int_GetBuiltinArray(void)
{
	ModulesLock lock;
	if (gapBuiltinModules)
		return gapBuiltinModules;
	const int count = Modules_int_PopulateBuiltins(nullptr);
	// One slot more, so that an image without built-in modules still gets an array.
	tModule **array = (tModule **)malloc((count + 1) * sizeof(tModule *));
	char **args = (char **)calloc(count + 1, sizeof(char *));
	if (!array || !args) {
		free(array);
		free(args);
		return nullptr;
	}
	Modules_int_PopulateBuiltins(array);
	giNumBuiltinModules = count;
	gasBuiltinModuleArgs = args;
	gapBuiltinModules = array;
	return array;
}

void Modules_SetBuiltinParams(const char *Name, char *ArgString)
{
	ModulesLock lock;
	if (!Modules_int_GetBuiltinArray() || !gasBuiltinModuleArgs)
		return;
	const int index = BuiltinIndex(Name);
	if (index < 0) {
		Log_Warning("Modules", "Unknown builtin kernel module '%s'", Name);
		return;
	}
	gasBuiltinModuleArgs[index] = ArgString;
}

void Modules_LoadBuiltins(void)
{
	ModulesLock lock;
	if (!Modules_int_GetBuiltinArray())
		return;
	for (int i = 0; i < giNumBuiltinModules; i++) {
		tModule *mod = gapBuiltinModules[i];
		if (CheckRecord(mod) != 0)
			continue;
		Module_int_Initialise(mod, BuiltinArgs(i));
	}
	// Later initialisations get no boot arguments.
	free(gasBuiltinModuleArgs);
	gasBuiltinModuleArgs = nullptr;
}

int Modules_InitialiseBuiltin(const char *Name)
{
	ModulesLock lock;
	if (!Modules_int_GetBuiltinArray())
		return -1;
	const int index = BuiltinIndex(Name);
	if (index < 0)
		return -1;
	tModule *mod = gapBuiltinModules[index];
	if (OnList(gLoadedModules, mod))
		return 0;
	const int check = CheckRecord(mod);
	if (check != 0)
		return check;
	return Module_int_Initialise(mod, BuiltinArgs(index));
}

int Module_IsLoaded(const char *Name)
{
	for (tModule *m = gLoadedModules; m; m = m->Next) {
		if (strcmp(m->Name, Name) == 0)
			return 1;
	}
	return 0;
}

int Module_EnsureLoaded(const char *Name)
{
	if (Module_IsLoaded(Name))
		return 0;
	return Modules_InitialiseBuiltin(Name) == 0 && Module_IsLoaded(Name) ? 0 : -1;
}

int Module_int_ResolveDeps(tModule *Module)
{
	if (!Module->Dependencies)
		return 1;
	for (const char **dep = Module->Dependencies; *dep; dep++) {
		if (!Module_IsLoaded(*dep)) {
			Log_Warning("Module", "Module `%s' requires `%s', which is not loaded\n",
			            Module->Name, *dep);
			return 0;
		}
	}
	return 1;
}

int Module_int_Initialise(tModule *Module, const char *ArgString)
{
	ModulesLock lock;
	const int check = CheckRecord(Module);
	if (check != 0)
		return check;
	if (OnList(gLoadedModules, Module))
		return 0;
	// Asked for again from inside its own initialisation.
	if (OnList(gLoadingModules, Module)) {
		Log_Warning("Module", "Circular dependency detected (%s and %s)", Module->Name, Module->Name);
		return -1;
	}

	Module->Next = gLoadingModules;
	gLoadingModules = Module;
	if (!InitialiseDependencies(Module)) {
		PopLoading(Module);
		return -1;
	}

	StartupPrint(Module->Name);
	Log_Log("Module", "Starting %p '%s' v%i.%i", Module, Module->Name, Module->Version >> 8,
	        Module->Version & 0xFF);
	int ret;
	if (!Module->Init) {
		ret = MODULE_ERR_BADMODULE;
	} else if (ArgString) {
		char **args = str_split(ArgString, ',');
		ret = args ? Module->Init(args) : MODULE_ERR_MALLOC;
		// The module copies what it keeps.
		free(args);
	} else {
		ret = Module->Init(nullptr);
	}
	PopLoading(Module);

	if (ret == MODULE_ERR_OK) {
		ShortLockGuard guard(&glModuleSpinlock);
		Module->Next = gLoadedModules;
		gLoadedModules = Module;
		return 0;
	}
	switch (ret) {
	case MODULE_ERR_MISC:
		Log_Warning("Module", "Unable to load, reason: Miscelanious");
		break;
	case MODULE_ERR_NOTNEEDED:
		break;
	case MODULE_ERR_MALLOC:
		Log_Warning("Module",
		            "Unable to load, reason: Error in malloc/realloc/calloc, probably not good");
		break;
	default:
		Log_Warning("Module", "Unable to load reason - Unknown code %i", ret);
		break;
	}
	Module->Flags |= MODULE_FLAG_LOADERROR;
	return ret;
}

int Module_LoadFile(const char *Path, const char *ArgString)
{
	// Only the superuser loads code into the kernel.
	if (Threads_GetUID() != 0)
		return EACCES;
	if (!Path)
		return EINVAL;

	ModulesLock lock;
	void *base = Binary_LoadKernel(Path);
	if (!base) {
		Log_Warning("Module", "Module_LoadFile - Unable to load '%s'", Path);
		return ENOENT;
	}
	if (!Binary_Relocate(base)) {
		Log_Warning("Module", "Relocation of module %s failed", Path);
		Binary_Unload(base);
		return EINVAL;
	}

	Uint value = 0;
	if (!Binary_FindSymbol(base, "DriverInfo", &value)) {
		for (tModuleLoader *ld = gModule_Loaders; ld; ld = ld->Next) {
			if (!ld->Detector(base))
				continue;
			if (ld->Loader(base, ArgString) == 0)
				return 0;
			Binary_Unload(base);
			return EINVAL;
		}
		Log_Warning("Module", "Module '%s' does not have a Module Info struct", Path);
		Binary_Unload(base);
		return EINVAL;
	}

	tModule *info = (tModule *)(tVAddr)value;
	if (!ReadableRecord(info)) {
		Log_Warning("Module", "Module '%s' has a malformed module record", Path);
		Binary_Unload(base);
		return EINVAL;
	}
	if (CheckRecord(info) != 0) {
		Binary_Unload(base);
		return EINVAL;
	}

	// The same image again (the cached library, relocated once), or another
	// copy of a module that is already in: it is loaded.
	if (OnList(gLoadedModules, info)) {
		Log_Notice("Module", "Module '%s' is already loaded", info->Name);
		return 0;
	}
	if (OnList(gLoadingModules, info)) {
		Log_Warning("Module", "Circular dependency detected (%s and %s)", info->Name, info->Name);
		return EINVAL;
	}
	if (Module_IsLoaded(info->Name)) {
		Log_Notice("Module", "Module '%s' is already loaded", info->Name);
		Binary_Unload(base);
		return 0;
	}

	// Dependencies of a file module are never loaded from files for it.
	if (!Module_int_ResolveDeps(info)) {
		Log_Warning("Module", "Dependencies not met for '%s'", Path);
		Binary_Unload(base);
		return EINVAL;
	}
	if (Module_int_Initialise(info, ArgString) != 0) {
		Binary_Unload(base);
		return EINVAL;
	}
	return 0;
}

int Module_LoadMem(void *Buffer, size_t Length, const char *ArgString)
{
	if (!Buffer || Length == 0)
		return 0;
	char path[VFS_MEMPATH_SIZE];
	VFS_GetMemPath(path, Buffer, Length);
	return Module_LoadFile(path, ArgString) == 0 ? 1 : 0;
}

int Module_RegisterLoader(tModuleLoader *Loader)
{
	if (!Loader)
		return 1;
	ShortLockGuard lock(&glModuleLoadersLock);
	Loader->Next = gModule_Loaders;
	gModule_Loaders = Loader;
	return 0;
}

} // extern "C"
