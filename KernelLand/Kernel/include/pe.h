/*
 * On-disk records of PE/COFF images (little-endian, packed as the file
 * holds them). Only the 32-bit (PE32) optional header is described.
 */
#pragma once

#include "kovra_types.h"
#include <binary.h>

#ifdef __cplusplus
#define PE_STATIC_ASSERT static_assert
#else
// C11 spells the check differently, so the size checks below hold whether the header is included
// from C or C++.
#define PE_STATIC_ASSERT _Static_assert
#endif

KOVRA_EXTERN_C_BEGIN

#define PE_DOS_IDENT 0x5A4D      // "MZ"
#define PE_SIGNATURE 0x00004550u // "PE\0\0"
#define PE_MACHINE_I386 0x014C
#define PE_OPT_MAGIC_PE32 0x010B
#define PE_DIR_ENTRIES 16
#define PE_DIR_IMPORT 1

// tPE_SECTION_HEADER.Flags
#define PE_SECTION_FLAG_EXEC 0x20000000u
#define PE_SECTION_FLAG_WRITE 0x80000000u

typedef struct __attribute__((packed)) sPE_DOS_HEADER {
	Uint16 Ident;
	// Fills bytes 2 to 59 (29 * 2 = 58 bytes), which puts PeHdrOffs at byte 60.
	Uint16 Resvd[29];
	Uint32 PeHdrOffs; // offset of tPE_IMAGE_HEADERS
} tPE_DOS_HEADER;

typedef struct __attribute__((packed)) sPE_DATA_DIR {
	Uint32 RVA;
	Uint32 Size;
} tPE_DATA_DIR;

typedef struct __attribute__((packed)) sPE_FILE_HEADER {
	Uint16 Machine;
	Uint16 SectionCount;
	Uint32 CreationTimestamp;
	Uint32 SymbolTableOffs;
	Uint32 SymbolCount;
	// The section table starts this many bytes after the file header. With 224 and PeHdrOffs 0x80,
	// that is 0x80 + 4 + 20 + 224 = 0x178.
	Uint16 OptHeaderSize;
	Uint16 Flags;
} tPE_FILE_HEADER;

typedef struct __attribute__((packed)) sPE_OPT_HEADER {
	Uint16 Magic;
	Uint16 LinkerVersion; // major, minor
	Uint32 CodeSize;
	Uint32 DataSize;
	Uint32 BssSize;
	// Relative to the address the image is loaded at, not a file offset.
	Uint32 EntryPoint;
	Uint32 CodeRVA;
	Uint32 DataRVA;
	// Preferred load address; absolute addresses in the image assume it and need relocating if it
	// is loaded elsewhere.
	Uint32 ImageBase;
	Uint32 SectionAlignment;
	Uint32 FileAlignment;
	Uint32 WindowsVersion;
	Uint32 ImageVersion;
	Uint32 SubsystemVersion;
	Uint32 Win32Version;
	Uint32 ImageSize;
	Uint32 HeaderSize;
	Uint32 Checksum;
	Uint16 Subsystem;
	Uint16 DllFlags;
	Uint32 MaxStackSize;
	Uint32 InitialStackSize;
	Uint32 InitialReservedHeap;
	Uint32 InitialCommitedHeap;
	Uint32 LoaderFlags;
	// Counts the meaningful entries of Directory, which may be fewer than 16.
	Uint32 NumberOfDirEntries;
	// The fields before this take 96 bytes, and 16 entries of 8 bytes bring the record to 224.
	tPE_DATA_DIR Directory[PE_DIR_ENTRIES];
} tPE_OPT_HEADER;

typedef struct __attribute__((packed)) sPE_IMAGE_HEADERS {
	Uint32 Signature;
	tPE_FILE_HEADER FileHeader;
	tPE_OPT_HEADER OptHeader;
} tPE_IMAGE_HEADERS;

typedef struct __attribute__((packed)) sPE_SECTION_HEADER {
	// Has no terminator when the name uses all 8 bytes.
	char Name[8];
	// When this exceeds RawSize, the remainder of the section is zero-filled in memory.
	Uint32 VirtualSize;
	Uint32 RVA;
	Uint32 RawSize;
	Uint32 RawOffs;
	Uint32 RelocationsPtr;
	Uint32 LineNumberPtr;
	Uint16 RelocationCount;
	Uint16 LineNumberCount;
	Uint32 Flags;
} tPE_SECTION_HEADER;

// The import table has no count: an all-zero record ends it.
typedef struct __attribute__((packed)) sPE_IMPORT_DIR {
	Uint32 ImportLookupTable;
	Uint32 TimeStamp;
	Uint32 FowarderChain;
	Uint32 DLLName;
	Uint32 ImportAddressTable;
} tPE_IMPORT_DIR;

// These records mirror file bytes, so a field added or resized by mistake stops the build instead
// of shifting every later field.
PE_STATIC_ASSERT(sizeof(tPE_DOS_HEADER) == 64, "DOS header is 64 bytes");
PE_STATIC_ASSERT(sizeof(tPE_FILE_HEADER) == 20, "file header is 20 bytes");
PE_STATIC_ASSERT(sizeof(tPE_OPT_HEADER) == 224, "PE32 optional header is 224 bytes");
PE_STATIC_ASSERT(sizeof(tPE_IMAGE_HEADERS) == 248, "image headers are 248 bytes");
PE_STATIC_ASSERT(sizeof(tPE_SECTION_HEADER) == 40, "section header is 40 bytes");
PE_STATIC_ASSERT(sizeof(tPE_IMPORT_DIR) == 20, "import directory entry is 20 bytes");

extern const char gsPE_DefaultInterpreter[];

extern int PE_Install(char **Arguments);
extern tBinary *PE_Load(int FP);
extern int PE_Relocate(void *Base);
extern int PE_GetSymbol(void *Base, const char *Name, Uint *Value);
extern tBinary *MZ_Open(int FP);

KOVRA_EXTERN_C_END
