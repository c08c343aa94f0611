/*
 * A minimal interpreter for PE programs: it reads the headers the kernel
 * mapped at the load base (one page) and returns the entry point. Imports
 * and relocations are not processed; programs must be self-contained.
 * Every offset read from the headers is checked against that page.
 */
#include <stdint.h>

#define LD_HEADER_PAGE 0x1000u

struct pe_file_header {
	uint16_t Machine;
	uint16_t SectionCount;
	uint32_t Timestamp;
	uint32_t SymbolTable;
	uint32_t SymbolCount;
	uint16_t OptHeaderSize;
	uint16_t Flags;
};

struct pe_opt_head {
	uint16_t Magic;
	uint8_t LinkerMajor, LinkerMinor;
	uint32_t CodeSize, DataSize, BssSize;
	uint32_t EntryPoint;
	uint32_t CodeBase, DataBase;
	uint32_t ImageBase;
	uint32_t SectionAlignment, FileAlignment;
	uint16_t OsMajor, OsMinor, ImageMajor, ImageMinor, SubsysMajor, SubsysMinor;
	uint32_t Win32Version;
	uint32_t ImageSize;
};

static uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static uint32_t rd32(const uint8_t *p)
{
	return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uintptr_t ld_find_entry(uintptr_t Base);

// The address to enter, or 0 when the image is not a usable i386 PE image.
uintptr_t ld_find_entry(uintptr_t Base)
{
	const uint8_t *img = (const uint8_t *)Base;
	if (Base == 0 || Base > UINTPTR_MAX - LD_HEADER_PAGE)
		return 0;
	if (img[0] != 'M' || img[1] != 'Z')
		return 0;
	const uint32_t peOffs = rd32(img + 0x3C);
	const uint32_t need = 4 + sizeof(struct pe_file_header) + sizeof(struct pe_opt_head);
	if (peOffs < 0x40 || peOffs > LD_HEADER_PAGE - need)
		return 0;
	const uint8_t *pe = img + peOffs;
	if (rd32(pe) != 0x00004550) // "PE\0\0"
		return 0;
	const uint8_t *fh = pe + 4;
	if (rd16(fh + 0) != 0x014C || rd16(fh + 16) < sizeof(struct pe_opt_head))
		return 0;
	const uint8_t *oh = fh + sizeof(struct pe_file_header);
	if (rd16(oh + 0) != 0x010B)
		return 0;
	const uint32_t entry = rd32(oh + 16);
	const uint32_t size = rd32(oh + 56);
	// The image may not sit at its preferred base, so enter relative to where it is.
	if (entry == 0 || entry >= size || Base > UINTPTR_MAX - entry)
		return 0;
	return Base + entry;
}
