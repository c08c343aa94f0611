/*
 * Multiboot (version 1) records as the loader lays them out, and the
 * kernel's copy of each boot module.
 */
#pragma once

#include "kovra_types.h"
#include <pmemmap.h>

#define MULTIBOOT_MAGIC 0x2BADB002u
#define MULTIBOOT2_MAGIC 0x36D76289u

#define MBOOT_FLAG_MEMINFO 0x001
#define MBOOT_FLAG_MODULES 0x008
#define MBOOT_FLAG_MMAP 0x040
#define MBOOT_FLAG_VBE 0x800

typedef struct sMBoot_Info {
	Uint32 Flags;
	Uint32 LowMem;  // KiB below 1 MiB
	Uint32 HighMem; // KiB above 1 MiB
	Uint32 BootDevice;
	Uint32 CommandLine;
	Uint32 ModuleCount;
	Uint32 Modules;
	Uint32 SymbolInfo[4];
	Uint32 MMapLength;
	Uint32 MMapAddr;
	Uint32 DrivesLength;
	Uint32 DrivesAddr;
	Uint32 ConfigTable;
	Uint32 BootLoaderName;
	Uint32 ApmTable;
	Uint32 vbe_control_info;
	Uint32 vbe_mode_info;
	Uint16 vbe_mode;
	Uint16 vbe_interface_seg;
	Uint16 vbe_interface_off;
	Uint16 vbe_interface_len;
} __attribute__((packed)) tMBoot_Info;
static_assert(__builtin_offsetof(tMBoot_Info, MMapLength) == 44, "Multiboot layout");
static_assert(__builtin_offsetof(tMBoot_Info, vbe_mode_info) == 76, "Multiboot layout");
static_assert(__builtin_offsetof(tMBoot_Info, vbe_mode) == 80, "Multiboot layout");

typedef struct sMBoot_MMapEnt {
	Uint32 Size; // bytes of the entry, not counting this field
	Uint64 Base;
	Uint64 Length;
	Uint32 Type; // 1 = usable RAM
} __attribute__((packed)) tMBoot_MMapEnt;

typedef struct sMBoot_Module {
	Uint32 Start;
	Uint32 End; // exclusive
	Uint32 String;
	Uint32 Resvd;
} tMBoot_Module;
static_assert(sizeof(tMBoot_Module) == 16, "Multiboot layout");

typedef struct sBootModule {
	tPAddr PBase;
	void *Base;
	Uint Size;
	char *ArgString;
} tBootModule;

KOVRA_EXTERN_C_BEGIN
extern int Multiboot_LoadMemoryMap(tMBoot_Info *MBInfo, tVAddr MapOffset, tPMemMapEnt *Map, int MapSize,
				   tPAddr KStart, tPAddr KEnd);
extern tBootModule *Multiboot_LoadModules(tMBoot_Info *MBInfo, tVAddr MapOffset, int *ModuleCount);
extern void Multiboot_FreeModules(int ModuleCount, tBootModule *Modules);
extern void Arch_LoadBootModules(void);
extern void StartupPrint(const char *Str);

extern char *gsBootCmdLine;
extern tBootModule *gaArch_BootModules;
extern int giArch_NumBootModules;
KOVRA_EXTERN_C_END

KOVRA_EXTERN_C_BEGIN
extern tMBoot_Info *Multiboot_CopyBootData(const tMBoot_Info *Info);
// The copied argument string of boot module i (empty when it had none).
extern const char *Multiboot_ModuleString(int Index);
KOVRA_EXTERN_C_END
