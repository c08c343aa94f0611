/*
 * Relocation handlers, one per machine. Each patches one word (or, for a
 * copy relocation, a symbol's bytes) that the driver in elf32.cpp has
 * already found inside the image; symbol indices and copy ranges are
 * checked here. Words are read and written byte-wise: an image may put a
 * relocation at any offset.
 */
#include "elf_env.h"
#include "elf_int.h"

namespace
{

void Write32(void *Ptr, uint32_t Value)
{
	memcpy(Ptr, &Value, 4);
}

const char *SymbolName(Elf32_RelocInfo *Info, const Elf32_Sym *Sym)
{
	return Elf32_int_String(Info->strtab, Info->strtabSize, Sym->st_name);
}

bool CopyFrom(Elf32_RelocInfo *Info, void *Dest, uint32_t Source, uint32_t Size)
{
	if (!Info->Image->Contains(Dest, Size))
		return false;
	if (Size != 0 && !MM_IsValidBuffer(Source, Size))
		return false;
	memcpy(Dest, (const void *)(uintptr_t)Source, Size);
	return true;
}

} // namespace

extern "C" {

int Elf32_int_Reloc_i386(Elf32_RelocInfo *Info, uint32_t r_info, void *ptr, uint32_t addend, int bRela)
{
	(void)bRela;
	Elf32_Sym *sym = Elf32_int_RelocSymbol(Info, r_info);
	if (!sym)
		return 1;
	const uint32_t S = sym->st_value;
	const uint32_t A = addend;
	const uint32_t P = (uint32_t)(uintptr_t)ptr;
	switch (ELF32_R_TYPE(r_info)) {
	case R_386_32:
		Write32(ptr, S + A);
		return 0;
	case R_386_PC32:
		Write32(ptr, S + A - P);
		return 0;
	case R_386_COPY: {
		const char *name = SymbolName(Info, sym);
		Uint found = 0;
		if (name && Binary_GetSymbol(name, &found) && found != S) {
			if (!CopyFrom(Info, ptr, found, sym->st_size)) {
				Log_Warning("ELF", "Copy of '%s' (%i bytes) does not fit", name,
				            sym->st_size);
				return 1;
			}
			return 0;
		}
		if (name && !found)
			Log_Notice("ELF", "Lookup of '%s' failed", name);
		return ELF32_ST_BIND(sym->st_info) == STB_WEAK ? 0 : 1;
	}
	case R_386_GLOB_DAT:
	case R_386_JMP_SLOT:
		Write32(ptr, S);
		return 0;
	case R_386_RELATIVE:
		Write32(ptr, (uint32_t)Info->iBaseDiff + A);
		return 0;
	default:
		return 2;
	}
}

int Elf32_int_Reloc_ARM(Elf32_RelocInfo *Info, uint32_t r_info, void *ptr, uint32_t addend, int bRela)
{
	Elf32_Sym *sym = Elf32_int_RelocSymbol(Info, r_info);
	if (!sym)
		return 1;
	const uint32_t S = sym->st_value;
	const uint32_t A = addend;
	switch (ELF32_R_TYPE(r_info)) {
	case R_ARM_ABS32:
	case R_ARM_GLOB_DAT:
		Write32(ptr, S + A);
		return 0;
	case R_ARM_COPY:
		if (!CopyFrom(Info, ptr, S, sym->st_size)) {
			Log_Warning("ELF", "Copy relocation of %i bytes does not fit", sym->st_size);
			return 1;
		}
		return 0;
	case R_ARM_JUMP_SLOT:
		Write32(ptr, bRela ? S + A : S);
		return 0;
	case R_ARM_RELATIVE:
		if (ELF32_R_SYM(r_info) != 0)
			return 2;
		Write32(ptr, (uint32_t)Info->iBaseDiff + A);
		return 0;
	default:
		return 2;
	}
}

int Elf32_int_Reloc_Unknown(Elf32_RelocInfo *Info, uint32_t r_info, void *ptr, uint32_t addend, int bRela)
{
	(void)Info;
	(void)ptr;
	(void)addend;
	(void)bRela;
	(void)r_info;
	return 1;
}

} // extern "C"
