/*
 * ELF file records as published in the System V ABI (32- and 64-bit file
 * and program headers; 32-bit dynamic entries, symbols and relocations),
 * and the constants the loader and relocator use.
 */
#pragma once

#include <stdint.h>

#define ELFMAG0 0x7F
#define ELFMAG1 'E'
#define ELFMAG2 'L'
#define ELFMAG3 'F'
// On a little-endian read 0x7F is the lowest byte and 'F' (0x46) the highest; a big-endian read
// would not match.
#define ELF_IDENT_WORD 0x464C457Fu // the four magic bytes as a little-endian word

#define EI_CLASS 4
#define EI_NIDENT 16
#define ELFCLASS32 1
#define ELFCLASS64 2

#define EM_386 3
#define EM_ARM 40

#define PT_NULL 0
#define PT_LOAD 1
#define PT_DYNAMIC 2
#define PT_INTERP 3

#define PF_X 1
#define PF_W 2
#define PF_R 4

#define DT_NULL 0
#define DT_NEEDED 1
#define DT_PLTRELSZ 2
// The symbol count comes from this table's nchain word, as no tag here gives the symbol table's
// length.
#define DT_HASH 4
#define DT_STRTAB 5
#define DT_SYMTAB 6
#define DT_RELA 7
#define DT_RELASZ 8
#define DT_RELAENT 9
#define DT_STRSZ 10
#define DT_REL 17
#define DT_RELSZ 18
#define DT_RELENT 19
#define DT_PLTREL 20
// Highest tag Elf32_int_ReadDynamic keeps: it sizes its tag array by this value and skips larger
// tags, so a larger tag needs that bound raised too.
#define DT_JMPREL 23

#define STB_LOCAL 0
#define STB_GLOBAL 1
#define STB_WEAK 2
#define ELF32_ST_BIND(i) ((i) >> 4)

#define SHN_UNDEF 0
#define SHN_ABS 0xFFF1

// An r_info of 0x507 splits into symbol index 5 and type 7; the cast keeps just the low byte.
#define ELF32_R_SYM(i) ((i) >> 8)
#define ELF32_R_TYPE(i) ((uint8_t)(i))

// Type numbers are per machine: 2 is PC-relative here but absolute on ARM, so e_machine must
// choose the handler first.
#define R_386_32 1
#define R_386_PC32 2
#define R_386_COPY 5
#define R_386_GLOB_DAT 6
#define R_386_JMP_SLOT 7
#define R_386_RELATIVE 8

#define R_ARM_ABS32 2
#define R_ARM_COPY 20
#define R_ARM_GLOB_DAT 21
#define R_ARM_JUMP_SLOT 22
#define R_ARM_RELATIVE 23

typedef struct {
	uint8_t e_ident[EI_NIDENT];
	uint16_t e_type;
	uint16_t e_machine;
	uint32_t e_version;
	uint32_t e_entry;
	uint32_t e_phoff;
	uint32_t e_shoff;
	uint32_t e_flags;
	uint16_t e_ehsize;
	uint16_t e_phentsize;
	uint16_t e_phnum;
	uint16_t e_shentsize;
	uint16_t e_shnum;
	uint16_t e_shstrndx;
} Elf32_Ehdr;

typedef struct {
	uint8_t e_ident[EI_NIDENT];
	uint16_t e_type;
	uint16_t e_machine;
	uint32_t e_version;
	uint64_t e_entry;
	uint64_t e_phoff;
	uint64_t e_shoff;
	uint32_t e_flags;
	uint16_t e_ehsize;
	uint16_t e_phentsize;
	uint16_t e_phnum;
	uint16_t e_shentsize;
	uint16_t e_shnum;
	uint16_t e_shstrndx;
} Elf64_Ehdr;

typedef struct {
	uint32_t p_type;
	uint32_t p_offset;
	uint32_t p_vaddr;
	uint32_t p_paddr;
	uint32_t p_filesz;
	uint32_t p_memsz;
	uint32_t p_flags;
	uint32_t p_align;
} Elf32_Phdr;

typedef struct {
	uint32_t p_type;
	// Placed earlier than in the 32-bit record, so that the 64-bit fields start at offset 8
	// without padding.
	uint32_t p_flags;
	uint64_t p_offset;
	uint64_t p_vaddr;
	uint64_t p_paddr;
	uint64_t p_filesz;
	uint64_t p_memsz;
	uint64_t p_align;
} Elf64_Phdr;

typedef struct {
	int32_t d_tag;
	uint32_t d_val;
} Elf32_Dyn;

typedef struct {
	uint32_t st_name;
	// Link-time address until Elf32_Relocate overwrites it in the mapped image; lookups then
	// return it as it stands.
	uint32_t st_value;
	uint32_t st_size;
	uint8_t st_info;
	uint8_t st_other;
	uint16_t st_shndx;
} Elf32_Sym;

typedef struct {
	uint32_t r_offset;
	// With no addend field, ApplyTable passes the word being patched as the addend.
	uint32_t r_info;
} Elf32_Rel;

typedef struct {
	uint32_t r_offset;
	uint32_t r_info;
	int32_t r_addend;
} Elf32_Rela;

#ifdef __cplusplus
// The loader casts image bytes straight to these records, so any padding would shift the fields it
// reads.
static_assert(sizeof(Elf32_Ehdr) == 52, "ELF32 file header");
static_assert(sizeof(Elf64_Ehdr) == 64, "ELF64 file header");
static_assert(sizeof(Elf32_Phdr) == 32, "ELF32 program header");
static_assert(sizeof(Elf64_Phdr) == 56, "ELF64 program header");
static_assert(sizeof(Elf32_Dyn) == 8, "ELF32 dynamic entry");
static_assert(sizeof(Elf32_Sym) == 16, "ELF32 symbol");
static_assert(sizeof(Elf32_Rel) == 8 && sizeof(Elf32_Rela) == 12, "ELF32 relocations");
#endif
