/*
 * ELF32 relocation and symbol lookup on an image already mapped in memory.
 * Shared by the kernel's module loader and the user-mode dynamic linker;
 * what each of them supplies is listed in elf_env.h.
 *
 * An image is trusted for nothing: every address, size and index it holds
 * is checked against its own load segments before it is used, so a corrupt
 * image is refused instead of faulting. The one promise a caller makes is
 * that the page at Base (the file header and program headers) is mapped.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "elf.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sElf32_Image;

// Handed to each relocation handler.
typedef struct sElf32_RelocInfo {
	void *Base;          // the image's file header in memory
	uintptr_t iBaseDiff; // Base minus the lowest load address rounded down to a page
	const char *strtab;
	Elf32_Sym *symtab;
	// Bounds of the tables above, and the image for checking patch ranges.
	uint32_t nSymbols;
	uint32_t strtabSize;
	const struct sElf32_Image *Image;
} Elf32_RelocInfo;

// Patches the word at ptr; addend came from a RELA entry when bRela.
// 0 done, 1 failed, 2 unknown relocation type.
typedef int (*Elf32_RelocFcn)(Elf32_RelocInfo *Info, uint32_t r_info, void *ptr, uint32_t addend, int bRela);

// The relocated entry point of an ELF32 image, NULL otherwise or on failure.
extern void *ElfRelocate(void *Base);
extern void *Elf32_Relocate(void *Base);

// 0: not found (or not ELF32, or undefined in the image); 1 found; 2 found
// with weak binding. Size may be NULL.
extern int ElfGetSymbol(void *Base, const char *Name, void **Ret, size_t *Size);
extern int Elf32_GetSymbol(void *Base, const char *Name, void **Ret, size_t *Size);
// 1 when the image's hash table has Name; its value, size, binding and
// section index are returned (any pointer may be NULL).
extern int Elf32_GetSymbolInfo(void *Base, const char *Name, void **Ret, size_t *Size, int *Binding,
                               int *Section);

// The System V ELF hash.
extern uint32_t ElfHashString(const char *name);

extern int Elf32_int_Reloc_i386(Elf32_RelocInfo *Info, uint32_t r_info, void *ptr, uint32_t addend,
                                int bRela);
extern int Elf32_int_Reloc_ARM(Elf32_RelocInfo *Info, uint32_t r_info, void *ptr, uint32_t addend, int bRela);
extern int Elf32_int_Reloc_Unknown(Elf32_RelocInfo *Info, uint32_t r_info, void *ptr, uint32_t addend,
                                   int bRela);

#ifdef __cplusplus
}
#endif
