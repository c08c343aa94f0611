/*
 * Modules: the record every driver, file system and environment carries,
 * the loaders of foreign module formats and the kernel export table.
 *
 * A built-in module's record lives in the image's "kmodules" section
 * (between gKernelModules and gKernelModulesEnd); a module built as a
 * loadable ELF file names its record "DriverInfo" instead. MODULE_DEFINE
 * makes either, depending on KOVRA_MODULE_FILE.
 */
#pragma once

#include "kovra_types.h"

#define MODULE_MAGIC 0x02444D4Bu // "KMD" 0x02 in memory order
#define MODULE_ARCH_ID 1         // x86

// tModule.Flags
#define MODULE_FLAG_LOADERROR 0x01 // initialisation attempted and failed; never retried

// Module initialisation results.
enum eModuleErrors {
	MODULE_ERR_OK = 0,
	MODULE_ERR_MISC = 1,
	MODULE_ERR_NOTNEEDED = 2, // the hardware is absent
	MODULE_ERR_MALLOC = 3,
	MODULE_ERR_BADMODULE = 4,
	MODULE_ERR_MAX = 5,
};

KOVRA_EXTERN_C_BEGIN

typedef struct sModule {
	Uint32 Magic;         // MODULE_MAGIC
	Uint8 Arch;           // MODULE_ARCH_ID
	Uint8 Flags;          // MODULE_FLAG_*
	Uint16 Version;       // major << 8 | minor
	struct sModule *Next; // loaded list, or loading list during Init
	const char *Name;
	// Arguments: NULL-terminated, freed when Init returns (copy what you keep).
	int (*Init)(char **Arguments);
	int (*Deinit)(void);
	const char **Dependencies; // NULL-terminated names, or NULL
} tModule;

typedef struct sModuleLoader {
	struct sModuleLoader *Next;
	char *Name;
	int (*Detector)(void *Base);                      // non-zero: this loader's format
	int (*Loader)(void *Base, const char *ArgString); // 0 on success
	int (*Unloader)(void *Base);
} tModuleLoader;

// One entry of the kernel export table.
typedef struct sKernelSymbol {
	const char *Name;
	tVAddr Value;
} tKernelSymbol;

// Region bounds set by the linker script.
extern tModule gKernelModules[];
extern tModule gKernelModulesEnd[];
extern const tKernelSymbol gKernelSymbols[];
extern const tKernelSymbol gKernelSymbolsEnd[];

extern void Modules_LoadBuiltins(void);
extern void Modules_SetBuiltinParams(const char *Name, char *ArgString);
extern int Modules_InitialiseBuiltin(const char *Name);
extern int Module_EnsureLoaded(const char *Name);
extern int Module_IsLoaded(const char *Name);
extern int Module_int_ResolveDeps(tModule *Module);
extern int Module_int_Initialise(tModule *Module, const char *ArgString);
extern tModule **Modules_int_GetBuiltinArray(void);
extern int Modules_int_PopulateBuiltins(tModule **Array);

// Path and ArgString are kernel strings (the system call copies the user's
// path first). 0 on success; ENOENT when the file cannot be loaded, EINVAL
// for every other failure, EACCES for a caller other than user 0. A module
// of the same name that is already loaded counts as success.
extern int Module_LoadFile(const char *Path, const char *ArgString);
// A module image in kernel memory (a boot module); 1 on success, 0 on failure.
extern int Module_LoadMem(void *Buffer, size_t Length, const char *ArgString);
extern int Module_RegisterLoader(tModuleLoader *Loader);

KOVRA_EXTERN_C_END

#ifdef __cplusplus
#define MODULE_EXTERN_C extern "C"
#else
#define MODULE_EXTERN_C
#endif

#ifdef KOVRA_MODULE_FILE
#define MODULE_RECORD_NAME(ident) DriverInfo
#define MODULE_RECORD_ATTRS __attribute__((used, visibility("default")))
#else
#define MODULE_RECORD_NAME(ident) _DriverInfo_##ident
#define MODULE_RECORD_ATTRS __attribute__((used, section("kmodules"), aligned(4)))
#endif

// MODULE_DEFINE(flags, version, ident, init, deinit, dependency names...):
// the module record, named after ident (which is also its name; a macro
// given as ident is expanded first).
// clang-format off
#define MODULE_DEFINE(...) MODULE_DEFINE_(__VA_ARGS__)
#define MODULE_DEFINE_(_flags, _ver, _ident, _init, _deinit, ...)                                  \
	static const char *_DriverDeps_##_ident[] = {__VA_ARGS__ __VA_OPT__(, ) NULL};             \
	MODULE_EXTERN_C MODULE_RECORD_ATTRS tModule MODULE_RECORD_NAME(_ident) = {                  \
		MODULE_MAGIC, MODULE_ARCH_ID, (_flags), (_ver), NULL, #_ident, (_init), (_deinit),  \
		_DriverDeps_##_ident}
// clang-format on
