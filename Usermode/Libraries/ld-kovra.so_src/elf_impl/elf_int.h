/*
 * Inside the relocator: the checked view of a mapped ELF32 image and of
 * its dynamic section. Nothing here trusts the image: a run-time address is
 * handed out only when the whole range asked for lies in one load segment.
 */
#pragma once

#include "elf_impl.h"

// The program headers at Base and where they put the segments.
struct sElf32_Image {
	const uint8_t *Base = nullptr;
	const Elf32_Ehdr *Hdr = nullptr;
	const Elf32_Phdr *Phdrs = nullptr;
	uint32_t NumPhdrs = 0;
	uint32_t LowestPage = 0; // lowest load address, rounded down to a page
	uintptr_t BaseDiff = 0;
	const Elf32_Phdr *Dynamic = nullptr; // the first PT_DYNAMIC

	// False when the headers at Base are no usable ELF32 image.
	bool Open(void *Image);
	// The run-time address of the link-time range [Addr, Addr + Len), when
	// it lies wholly in one load segment; NULL otherwise.
	void *At(uint64_t Addr, uint64_t Len) const;
	// Bytes from the link-time Addr to the end of its load segment (0 when
	// it lies in none).
	uint64_t RoomAt(uint64_t Addr) const;
	// The same tests on a run-time address.
	bool Contains(const void *Ptr, uint64_t Len) const;
	// Whether the page at run-time Page lies in a writable segment.
	bool PageWritable(uintptr_t Page) const;

	// Link-time address of a run-time pointer.
	uint64_t LinkAddr(const void *Ptr) const
	{
		return (uint64_t)(uintptr_t)Ptr - (uint64_t)(uintptr_t)Base + LowestPage;
	}
};

struct Elf32_Table {
	const uint8_t *Entries = nullptr;
	uint32_t Count = 0;
	uint32_t EntSize = 0;
};

// The entries of the dynamic section the relocator and the lookup use.
struct Elf32_DynInfo {
	Elf32_Sym *SymTab = nullptr;
	uint32_t NumSyms = 0;
	const char *StrTab = nullptr;
	uint32_t StrSize = 0;
	const uint32_t *Buckets = nullptr;
	uint32_t NumBuckets = 0;
	const uint32_t *Chains = nullptr;
	bool HasNeeded = false;
	uint32_t Needed = 0; // string offset of the first DT_NEEDED
	Elf32_Table Rel, Rela, Plt;
	bool PltIsRela = true;
};

enum class Elf32_DynResult {
	Ok,
	NoTables, // no DT_HASH, DT_SYMTAB or DT_STRTAB
	Corrupt,
};

// Reads and checks the dynamic section of an opened image; the relocation
// tables are checked too when WithRelocs is set.
Elf32_DynResult Elf32_int_ReadDynamic(const sElf32_Image &Image, Elf32_DynInfo &Dyn, bool WithRelocs);

// The NUL-terminated string at Offset in the table, or NULL when it does not
// end inside it.
const char *Elf32_int_String(const char *Table, uint32_t Size, uint32_t Offset);

// Symbol Index of a relocation, NULL when out of range.
Elf32_Sym *Elf32_int_RelocSymbol(Elf32_RelocInfo *Info, uint32_t r_info);
