/*
 * Executable images: the format-neutral description a loader makes of a
 * file (tBinary and its load sections), the registered formats and the
 * kernel libraries (loaded modules) mapped in the module window.
 */
#pragma once

#include "kovra_types.h"
#include <vfs_ext.h>

KOVRA_EXTERN_C_BEGIN

// tBinarySection.Flags
#define BIN_SECTFLAG_RO 0x1
#define BIN_SECTFLAG_EXEC 0x2

typedef struct sBinarySection {
	Uint64 Offset;   // in the file
	tVAddr Virtual;  // at the image's preferred base
	size_t FileSize; // bytes taken from the file
	size_t MemSize;  // bytes in memory; the rest past FileSize is zero-filled
	Uint Flags;      // BIN_SECTFLAG_*
} tBinarySection;

typedef struct sBinary {
	struct sBinary *Next; // cache link
	tMount MountID;       // 0 when the file has no mount
	tInode Inode;
	const char *Interpreter; // registered with Binary_RegInterp, or NULL
	tVAddr Entry;            // at the preferred base
	tVAddr Base;             // preferred base, 0 for none
	int ReferenceCount;
	int NumSections;
	tBinarySection LoadSections[];
} tBinary;

typedef struct sBinaryType {
	struct sBinaryType *Next;
	Uint32 Ident; // first four bytes (little-endian word) masked with Mask
	Uint32 Mask;
	const char *Name;
	tBinary *(*Load)(int FD);
	int (*Relocate)(void *Base);
	int (*GetSymbol)(void *Base, const char *Name, Uint *Value);
} tBinaryType;

// A kernel library: a binary mapped in the module window.
typedef struct sKernelBin {
	struct sKernelBin *Next;
	void *Base;
	tBinary *Info;
	// Set by the first Binary_Relocate: an image is relocated once.
	int Relocated;
	int RelocateResult;
} tKernelBin;

// Address windows of Binary_MapIn.
#define BIN_USER_LOADMIN 0x200000u
#define BIN_USER_LOADMAX 0xBBFF0000u
#define BIN_KERNEL_LOADMIN 0xD0000000u
#define BIN_KERNEL_LOADMAX 0xDFFF0000u

extern tBinaryType gELF_Info;

extern int Binary_RegisterType(tBinaryType *Type);
extern void *Binary_LoadKernel(const char *File);
extern int Binary_Relocate(void *Base);
extern int Binary_FindSymbol(void *Base, const char *Name, Uint *Val);
extern void Binary_Unload(void *Base);
// Nonzero when [Addr, Addr + Length) lies inside one loaded section of the
// kernel library mapped at Base.
extern int Binary_ImageContains(void *Base, const void *Addr, size_t Length);
extern int Binary_GetSymbol(const char *Name, Uint *Val);
extern int Binary_GetSymbolEx(const char *Name, Uint *Value);
extern char *Binary_RegInterp(const char *Path);
extern tBinary *Binary_GetInfo(tMount MountID, tInode Inode);
extern tBinary *Binary_DoLoad(tMount MountID, tInode Inode, const char *Path);
extern tVAddr Binary_MapIn(tBinary *Binary, const char *Path, tVAddr LoadMin, tVAddr LoadMax);
extern int Binary_int_CheckMemFree(tVAddr Start, size_t Length);
extern void Binary_Dereference(tBinary *Binary);

// Programs (exec.cpp).
extern tVAddr Binary_Load(const char *Path, Uint *EntryPoint);
// The argument block of Path, ArgV and EnvP in one heap block; the three
// pointers are moved to the copies in it. NULL with errno E2BIG or ENOMEM.
extern void *Binary_int_CacheArgs(const char **Path, const char ***ArgV, const char ***EnvP, int *Size);
extern int Proc_int_Execve(const char *File, const char **ArgV, const char **EnvP, int DataSize,
                           int bClearUser);
extern int Proc_Execve(const char *File, const char **ArgV, const char **EnvP, int DataSize);
extern tTID Proc_SysSpawn(const char *Binary, const char **ArgV, const char **EnvP, int nFD, int *FDs);
extern int Proc_Spawn(const char *Path);

// The ELF format (Elf_* are gELF_Info's operations).
extern tBinary *Elf_Load(int FD);
extern int Elf_Relocate(void *Base);
extern int Elf_GetSymbol(void *Base, const char *Name, Uint *Value);

KOVRA_EXTERN_C_END
