/*
 * Modules and the export table (test image only).
 *
 * modules_builtin: built-in records defined below (they exist only in the
 * test image) initialised in dependency order, with NOTNEEDED, failures,
 * circular and missing dependencies, boot arguments and re-entrant loads.
 * modules_boot: the boot modules the scenario passes, loaded by
 * Arch_LoadBootModules, bound against the export table and each other.
 * modules_files: loading from memory and from the root file system, the
 * already-loaded cases, refused images and a foreign-format loader.
 *
 * Each suite changes global module state for good, so each runs alone.
 */
#include "ktest.h"

#include <binary.h>
#include <mboot.h>
#include <mm_virt.h>
#include <modules.h>
#include <vfs.h>

extern "C" {
extern tModule **gapBuiltinModules;
extern int giNumBuiltinModules;
extern char **gasBuiltinModuleArgs;
}

// ---- Built-in test modules ---------------------------------------------------------------

namespace
{

constexpr int kMaxInits = 64;
const char *gaInitOrder[kMaxInits];
int giInits;

void Record(const char *Name)
{
	if (giInits < kMaxInits)
		gaInitOrder[giInits++] = Name;
}

int InitsOf(const char *Name)
{
	int n = 0;
	for (int i = 0; i < giInits; i++)
		n += strcmp(gaInitOrder[i], Name) == 0;
	return n;
}

int PositionOf(const char *Name)
{
	for (int i = 0; i < giInits; i++) {
		if (strcmp(gaInitOrder[i], Name) == 0)
			return i;
	}
	return -1;
}

char gsArgsSeen[64];
int giArgsCount = -1;
int giRecurseInner = 99;
int giEnsureInner = 99;
int giLazyLoadedInside = -1;

// Joins the arguments with '|' (the array itself is freed after Init).
void KeepArgs(char **Args)
{
	giArgsCount = 0;
	gsArgsSeen[0] = '\0';
	size_t used = 0;
	for (int i = 0; Args && Args[i]; i++, giArgsCount++)
		used += snprintf(gsArgsSeen + used, sizeof(gsArgsSeen) - used, "%s%s", i ? "|" : "", Args[i]);
}

#define TRACED_INIT(name, result)                                                                            \
	int name##_Init(char **Args)                                                                         \
	{                                                                                                    \
		(void)Args;                                                                                  \
		Record(#name);                                                                               \
		return (result);                                                                             \
	}

TRACED_INIT(KTDepA, MODULE_ERR_OK)
TRACED_INIT(KTDepB, MODULE_ERR_OK)
TRACED_INIT(KTDepC, MODULE_ERR_OK)
TRACED_INIT(KTNeedsNN, MODULE_ERR_OK)
TRACED_INIT(KTBNotNeeded, MODULE_ERR_NOTNEEDED)
TRACED_INIT(KTCirc1, MODULE_ERR_OK)
TRACED_INIT(KTCirc2, MODULE_ERR_OK)
TRACED_INIT(KTAfterCirc, MODULE_ERR_OK)
TRACED_INIT(KTMissingDep, MODULE_ERR_OK)
TRACED_INIT(KTMisc, MODULE_ERR_MISC)
TRACED_INIT(KTMalloc, MODULE_ERR_MALLOC)
TRACED_INIT(KTOdd, 7)
TRACED_INIT(KTLazy, MODULE_ERR_OK)
TRACED_INIT(KTArch, MODULE_ERR_OK)

int KTBArgs_Init(char **Args)
{
	Record("KTBArgs");
	KeepArgs(Args);
	return MODULE_ERR_OK;
}

// Asks for itself while it initialises: refused, not looped.
int KTRecurse_Init(char **Args)
{
	(void)Args;
	Record("KTRecurse");
	giRecurseInner = Module_EnsureLoaded("KTRecurse");
	return MODULE_ERR_OK;
}

// Loads another module from inside its own initialisation.
int KTEnsureInInit_Init(char **Args)
{
	(void)Args;
	Record("KTEnsureInInit");
	giEnsureInner = Module_EnsureLoaded("KTLazy");
	giLazyLoadedInside = Module_IsLoaded("KTLazy");
	return MODULE_ERR_OK;
}

int KTDirect_Init(char **Args)
{
	Record("KTDirect");
	KeepArgs(Args);
	return MODULE_ERR_OK;
}

} // namespace

// Region order matters: KTDepC comes before what it depends on.
MODULE_DEFINE(0, 0x0100, KTDepC, KTDepC_Init, nullptr, "KTDepA", "KTDepB");
MODULE_DEFINE(0, 0x0100, KTDepA, KTDepA_Init, nullptr);
MODULE_DEFINE(0, 0x0100, KTDepB, KTDepB_Init, nullptr, "KTDepA");
MODULE_DEFINE(0, 0x0100, KTNeedsNN, KTNeedsNN_Init, nullptr, "KTBNotNeeded");
MODULE_DEFINE(0, 0x0100, KTBNotNeeded, KTBNotNeeded_Init, nullptr);
MODULE_DEFINE(0, 0x0100, KTCirc1, KTCirc1_Init, nullptr, "KTCirc2");
MODULE_DEFINE(0, 0x0100, KTCirc2, KTCirc2_Init, nullptr, "KTCirc1");
MODULE_DEFINE(0, 0x0100, KTAfterCirc, KTAfterCirc_Init, nullptr);
MODULE_DEFINE(0, 0x0100, KTMissingDep, KTMissingDep_Init, nullptr, "KTNoSuchModule");
MODULE_DEFINE(0, 0x0100, KTMisc, KTMisc_Init, nullptr);
MODULE_DEFINE(0, 0x0100, KTMalloc, KTMalloc_Init, nullptr);
MODULE_DEFINE(0, 0x0100, KTOdd, KTOdd_Init, nullptr);
MODULE_DEFINE(0, 0x0132, KTBArgs, KTBArgs_Init, nullptr);
MODULE_DEFINE(0, 0x0100, KTRecurse, KTRecurse_Init, nullptr);
MODULE_DEFINE(0, 0x0100, KTEnsureInInit, KTEnsureInInit_Init, nullptr);
MODULE_DEFINE(0, 0x0100, KTLazy, KTLazy_Init, nullptr);

// A record for another architecture, placed by hand.
static const char *gaKTArchDeps[] = {nullptr};
extern "C" __attribute__((used, section("kmodules"), aligned(4))) tModule _DriverInfo_KTArch = {
    MODULE_MAGIC, 2, 0, 0x0100, nullptr, "KTArch", KTArch_Init, nullptr, gaKTArchDeps};

namespace
{

int BuiltinIndex(const char *Name)
{
	for (int i = 0; i < giNumBuiltinModules; i++) {
		if (strcmp(gapBuiltinModules[i]->Name, Name) == 0)
			return i;
	}
	return -1;
}

tModule *Builtin(const char *Name)
{
	const int i = BuiltinIndex(Name);
	return i < 0 ? nullptr : gapBuiltinModules[i];
}

bool Failed(const char *Name)
{
	tModule *m = Builtin(Name);
	return m && (m->Flags & MODULE_FLAG_LOADERROR);
}

} // namespace

KTEST_REGISTER(modules_builtin, true)
{
	// The walk finds every record of the region, in region order.
	KCHECK(Modules_int_GetBuiltinArray() != nullptr);
	KCHECK_EQ(Modules_int_PopulateBuiltins(nullptr), giNumBuiltinModules);
	KCHECK(BuiltinIndex("KTDepC") >= 0 && BuiltinIndex("KTDepC") < BuiltinIndex("KTDepA"));
	KCHECK(BuiltinIndex("KTDepA") < BuiltinIndex("KTDepB"));
	KCHECK(BuiltinIndex("KTArch") >= 0);
	KCHECK(Builtin("KTDepA") == &_DriverInfo_KTDepA);

	// Boot arguments are stored before the pass; an unknown name only warns.
	char args[] = "a,b,c";
	Modules_SetBuiltinParams("KTBArgs", args);
	Modules_SetBuiltinParams("KTNope", args);

	// Asking for one module first initialises its dependencies, once.
	KCHECK(!Module_IsLoaded("KTDepA"));
	KCHECK_EQ(Module_EnsureLoaded("KTDepB"), 0);
	KCHECK(Module_IsLoaded("KTDepA") && Module_IsLoaded("KTDepB"));
	KCHECK_EQ(giInits, 2);

	LogF("ktest: builtin pass\r\n");
	Modules_LoadBuiltins();
	KCHECK(gasBuiltinModuleArgs == nullptr);

	// Dependency order, each module once.
	static const char *const names1[] = {"KTDepA",      "KTDepB",  "KTDepC", "KTNeedsNN",
	                                     "KTAfterCirc", "KTBArgs", "KTLazy"};
	for (const char *name : names1) {
		KCHECK_EQ(InitsOf(name), 1);
		KCHECK(Module_IsLoaded(name));
	}
	KCHECK(PositionOf("KTDepA") < PositionOf("KTDepB"));
	KCHECK(PositionOf("KTDepB") < PositionOf("KTDepC"));

	// NOTNEEDED satisfies the module that pulled it in and is never retried.
	KCHECK(PositionOf("KTBNotNeeded") < PositionOf("KTNeedsNN"));
	KCHECK_EQ(InitsOf("KTBNotNeeded"), 1);
	KCHECK(!Module_IsLoaded("KTBNotNeeded"));
	KCHECK(Failed("KTBNotNeeded"));
	KCHECK_EQ(Module_EnsureLoaded("KTBNotNeeded"), -1);
	KCHECK_EQ(InitsOf("KTBNotNeeded"), 1);

	// A dependency cycle loads neither member; neither is marked failed.
	static const char *const names2[] = {"KTCirc1", "KTCirc2", "KTMissingDep"};
	for (const char *name : names2) {
		KCHECK_EQ(InitsOf(name), 0);
		KCHECK(!Module_IsLoaded(name));
		KCHECK(!Failed(name));
	}

	// Failed modules are marked and never tried again.
	static const char *const names3[] = {"KTMisc", "KTMalloc", "KTOdd"};
	for (const char *name : names3) {
		KCHECK_EQ(InitsOf(name), 1);
		KCHECK(!Module_IsLoaded(name));
		KCHECK(Failed(name));
	}
	KCHECK_EQ(Modules_InitialiseBuiltin("KTMisc"), 1);
	KCHECK_EQ(Module_EnsureLoaded("KTMisc"), -1);
	KCHECK_EQ(InitsOf("KTMisc"), 1);

	// A bad record is refused before anything runs.
	KCHECK_EQ(InitsOf("KTArch"), 0);
	KCHECK_EQ(Modules_InitialiseBuiltin("KTArch"), MODULE_ERR_BADMODULE);
	KCHECK_EQ(InitsOf("KTArch"), 0);

	// Boot arguments: split at commas, NULL-terminated.
	KCHECK_EQ(giArgsCount, 3);
	KCHECK(strcmp(gsArgsSeen, "a|b|c") == 0);

	// Re-entrant requests: for itself refused, for another module served.
	KCHECK(Module_IsLoaded("KTRecurse"));
	KCHECK_EQ(giRecurseInner, -1);
	KCHECK_EQ(giEnsureInner, 0);
	KCHECK_EQ(giLazyLoadedInside, 1);
	KCHECK_EQ(PositionOf("KTLazy"), PositionOf("KTEnsureInInit") + 1);

	// Lookups by name.
	KCHECK_EQ(Modules_InitialiseBuiltin("KTDepA"), 0);
	KCHECK_EQ(Modules_InitialiseBuiltin("KTNoSuchModule"), -1);
	KCHECK_EQ(Module_EnsureLoaded("KTNoSuchModule"), -1);
	KCHECK_EQ(Module_EnsureLoaded("KTDepC"), 0);

	// The init entry with an argument list given directly (what the command
	// line's "-Module:p,q" becomes), and a record that is not one.
	static const char *directDeps[] = {"KTDepA", nullptr};
	static tModule direct = {MODULE_MAGIC, MODULE_ARCH_ID, 0,       0x0203,    nullptr,
	                         "KTDirect",   KTDirect_Init,  nullptr, directDeps};
	KCHECK_EQ(Module_int_ResolveDeps(&direct), 1);
	KCHECK_EQ(Module_int_Initialise(&direct, "p,q"), 0);
	KCHECK(Module_IsLoaded("KTDirect"));
	KCHECK_EQ(giArgsCount, 2);
	KCHECK(strcmp(gsArgsSeen, "p|q") == 0);
	KCHECK_EQ(Module_int_Initialise(&direct, "r"), 0);
	KCHECK_EQ(InitsOf("KTDirect"), 1);

	static const char *missingDeps[] = {"KTNoSuchModule", nullptr};
	static tModule bogus = {0x12345678, MODULE_ARCH_ID, 0,       0,          nullptr,
	                        "KTBogus",  KTDirect_Init,  nullptr, missingDeps};
	KCHECK_EQ(Module_int_Initialise(&bogus, nullptr), MODULE_ERR_BADMODULE);
	KCHECK_EQ(Module_int_ResolveDeps(&bogus), 0);
	KCHECK_EQ(Module_RegisterLoader(nullptr), 1);
}

// ---- Boot modules ----------------------------------------------------------------------------

namespace
{

// The value of a symbol of the export table or of a loaded module.
Uint Sym(const char *Name)
{
	Uint value = 0;
	return Binary_GetSymbol(Name, &value) ? value : 0;
}

int IntAt(const char *Name)
{
	const Uint addr = Sym(Name);
	return addr ? *(const int *)(tVAddr)addr : -12345;
}

bool EndsWith(const char *Str, const char *Tail)
{
	const size_t n = strlen(Str), m = strlen(Tail);
	return n >= m && strcmp(Str + n - m, Tail) == 0;
}

// The boot module whose file is Name.kmod.
tBootModule *BootModule(const char *Name)
{
	char tail[64];
	snprintf(tail, sizeof(tail), "/%s.kmod", Name);
	const size_t m = strlen(tail);
	for (int i = 0; i < giArch_NumBootModules; i++) {
		const char *arg = gaArch_BootModules[i].ArgString;
		for (const char *p = arg; *p; p++) {
			if (strncmp(p, tail, m) == 0 && (p[m] == '\0' || p[m] == ' '))
				return &gaArch_BootModules[i];
		}
	}
	return nullptr;
}

} // namespace

KTEST_REGISTER(modules_boot, true)
{
	// Every export with an owner in this image is found at its own address;
	// one whose owner is missing is skipped, not handed out as address 0.
	for (const tKernelSymbol *ks = gKernelSymbols; ks < gKernelSymbolsEnd; ks++) {
		Uint value = 0;
		const int found = Binary_GetSymbol(ks->Name, &value);
		KCHECK(ks->Value ? found && value == ks->Value : !found);
	}
	KCHECK_EQ(Sym("gVFS_ACL_EveryoneRW"), (Uint)(tVAddr)&gVFS_ACL_EveryoneRW);
	KCHECK_EQ(Sym("Heap_Allocate"), (Uint)(tVAddr)&Heap_Allocate);

	KCHECK_EQ(giArch_NumBootModules, 4);
	KCHECK_EQ(Sym("KTBase_GetValue"), 0);

	Arch_LoadBootModules();
	KCHECK_EQ(giArch_NumBootModules, 0);
	KCHECK(gaArch_BootModules == nullptr);

	KCHECK(Module_IsLoaded("KTBase"));
	KCHECK(Module_IsLoaded("KTDep"));
	KCHECK(Module_IsLoaded("KTArgs"));
	KCHECK(!Module_IsLoaded("KTNotNeeded"));

	// Bound against the export table: its weak strlen lost to the kernel's,
	// the weak reference the kernel lacks stayed null.
	KCHECK_EQ(IntAt("giKTBase_InitCount"), 1);
	KCHECK_EQ(IntAt("giKTBase_Strlen"), 5);
	KCHECK_EQ(IntAt("giKTBase_WeakAddr"), 0);
	KCHECK_EQ(IntAt("giKTBase_Helper"), 1234);
	KCHECK_EQ(Sym("strlen"), (Uint)(tVAddr)&strlen);

	// Code and data of the module run at their relocated addresses.
	int (*getValue)(void) = (int (*)(void))(tVAddr)Sym("KTBase_GetValue");
	KCHECK(getValue != nullptr);
	if (getValue)
		KCHECK_EQ(getValue(), 42);
	KCHECK((Sym("KTBase_GetValue") & 0xF0000000u) == BIN_KERNEL_LOADMIN);

	// KTDep called into KTBase.
	KCHECK_EQ(IntAt("giKTDep_Seen"), 42);

	// The boot module's string, split at commas (its first word is the file).
	KCHECK_EQ(IntAt("giKTArgs_Count"), 2);
	const char *joined = (const char *)(tVAddr)Sym("gsKTArgs_Joined");
	KCHECK(joined && EndsWith(joined, "/KTArgs.kmod x|y"));
}

// ---- Modules from memory and files ---------------------------------------------------------------

namespace
{

int LoadBoot(const char *Name, const char *Args = nullptr)
{
	tBootModule *bm = BootModule(Name);
	if (!bm) {
		LogF("ktest: no boot module %s\r\n", Name);
		return -1;
	}
	return Module_LoadMem(bm->Base, bm->Size, Args);
}

// A heap copy of a boot module (the caller frees it).
Uint8 *CopyBoot(const char *Name, size_t *Size)
{
	tBootModule *bm = BootModule(Name);
	if (!bm)
		return nullptr;
	Uint8 *copy = (Uint8 *)malloc(bm->Size);
	if (copy)
		memcpy(copy, bm->Base, bm->Size);
	*Size = bm->Size;
	return copy;
}

bool WriteFile(const char *Path, const void *Data, size_t Size)
{
	const int fd = VFS_Open(Path, VFS_OPEN_WRITE | VFS_OPEN_CREATE);
	if (fd < 0)
		return false;
	const bool ok = VFS_Write(fd, Size, Data) == Size;
	VFS_Close(fd);
	return ok;
}

const char *gsForeignArgs;
int giForeignStart = -1;

int Foreign_Detect(void *Base)
{
	Uint addr = 0;
	return Binary_FindSymbol(Base, "gKTForeign_Magic", &addr) &&
	       *(const Uint32 *)(tVAddr)addr == 0x464F524Eu;
}

int Foreign_Load(void *Base, const char *ArgString)
{
	Uint start = 0;
	if (!Binary_FindSymbol(Base, "KTForeign_Start", &start))
		return 1;
	gsForeignArgs = ArgString;
	giForeignStart = ((int (*)(void))(tVAddr)start)();
	return 0;
}

int Foreign_Unload(void *Base)
{
	(void)Base;
	return 0;
}

char gsForeignName[] = "KTForeign";
tModuleLoader gForeignLoader = {nullptr, gsForeignName, Foreign_Detect, Foreign_Load, Foreign_Unload};

} // namespace

KTEST_REGISTER(modules_files, true)
{
	// A file module's dependencies must already be loaded, and it cannot
	// bind to symbols of a module that is not.
	LogF("ktest: dep first\r\n");
	KCHECK_EQ(LoadBoot("KTText"), 0);
	KCHECK_EQ(LoadBoot("KTDep"), 0);
	KCHECK_EQ(LoadBoot("KTBase"), 1);
	KCHECK_EQ(IntAt("giKTBase_InitCount"), 1);
	KCHECK_EQ(LoadBoot("KTDep"), 1);
	KCHECK_EQ(IntAt("giKTDep_Seen"), 42);

	// The same module again, from the same memory and from a copy: reported
	// loaded, never initialised twice, the loaded copy untouched.
	LogF("ktest: base again\r\n");
	const Uint getValue = Sym("KTBase_GetValue");
	KCHECK_EQ(LoadBoot("KTBase"), 1);
	size_t size = 0;
	Uint8 *copy = CopyBoot("KTBase", &size);
	KCHECK(copy != nullptr);
	if (copy) {
		KCHECK_EQ(Module_LoadMem(copy, size, nullptr), 1);
		// A truncated or corrupt image is an error, never a fault.
		KCHECK_EQ(Module_LoadMem(copy, 100, nullptr), 0);
		((Uint32 *)copy)[7] = 0x7FFFFFF0; // e_phoff
		KCHECK_EQ(Module_LoadMem(copy, size, nullptr), 0);
		free(copy);
	}
	KCHECK_EQ(IntAt("giKTBase_InitCount"), 1);
	KCHECK_EQ(Sym("KTBase_GetValue"), getValue);
	KCHECK_EQ(((int (*)(void))(tVAddr)getValue)(), 42);

	// Refused images.
	LogF("ktest: refused\r\n");
	KCHECK_EQ(LoadBoot("KTUndef"), 0);
	KCHECK_EQ(LoadBoot("KTNeeded"), 0);
	KCHECK_EQ(LoadBoot("KTGnuHash"), 0);
	KCHECK_EQ(LoadBoot("KTNoInfo"), 0);
	KCHECK(!Module_IsLoaded("KTUndef"));
	KCHECK_EQ(Module_LoadFile("/no/such/module.kmod", nullptr), ENOENT);

	// A registered loader takes the file without a record.
	LogF("ktest: foreign\r\n");
	KCHECK_EQ(Module_RegisterLoader(&gForeignLoader), 0);
	KCHECK_EQ(LoadBoot("KTNoInfo", "foreign,args"), 1);
	KCHECK_EQ(giForeignStart, 7);
	KCHECK(gsForeignArgs && strcmp(gsForeignArgs, "foreign,args") == 0);

	// From a file on a mount: the second load finds the cached, relocated
	// library and must not relocate its text a second time.
	LogF("ktest: file twice\r\n");
	tBootModule *text = BootModule("KTText");
	KCHECK(text && WriteFile("/KTText.kmod", text->Base, text->Size));
	KCHECK_EQ(Module_LoadFile("/KTText.kmod", nullptr), 0);
	const Uint get = Sym("KTText_Get");
	KCHECK(get != 0);
	if (get) {
		KCHECK_EQ(((int (*)(void))(tVAddr)get)(), 17);
		// The patched text is read-only again.
		KCHECK((MM_GetFlags((void *)(tVAddr)get) & (MM_PAGE_READONLY | MM_PAGE_COW)) ==
		       MM_PAGE_READONLY);
		KCHECK_EQ(Module_LoadFile("/KTText.kmod", nullptr), 0);
		KCHECK_EQ(Sym("KTText_Get"), get);
		KCHECK_EQ(((int (*)(void))(tVAddr)get)(), 17);
	}
	KCHECK_EQ(IntAt("giKTText_InitCount"), 1);

	// The same description mapped for a program: at the highest free 64 KiB
	// step of the user window, through file mappings.
	const int fd = VFS_Open("/KTText.kmod", VFS_OPEN_READ);
	tFInfo info;
	KCHECK(fd >= 0 && VFS_FInfo(fd, &info, 0) >= 0);
	VFS_Close(fd);
	tBinary *bin = Binary_GetInfo(info.mount, info.inode);
	KCHECK(bin != nullptr);
	if (bin) {
		const tVAddr user = Binary_MapIn(bin, "/KTText.kmod", BIN_USER_LOADMIN, BIN_USER_LOADMAX);
		KCHECK(user != 0 && user < BIN_USER_LOADMAX && user % 0x10000 == 0);
		if (user && text)
			KCHECK(memcmp((const void *)user, text->Base, 52) == 0);
		// Room is gone once it is taken: the next copy goes below it.
		const tVAddr second = Binary_MapIn(bin, "/KTText.kmod", BIN_USER_LOADMIN, BIN_USER_LOADMAX);
		KCHECK(second != 0 && second < user);
		KCHECK_EQ(Binary_MapIn(bin, "/KTText.kmod", 0x300000, 0x200000), 0);
	}
}
