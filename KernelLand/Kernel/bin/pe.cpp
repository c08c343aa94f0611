/*
 * The PE executable type (module "BinPE"): a PE32 image's section table
 * becomes a tBinary whose interpreter is the user-mode loader, which does
 * the imports and relocations. The kernel neither relocates PE images nor
 * finds symbols in them, so PE kernel modules cannot be loaded.
 *
 * The file is outside data: headers are read with exact-length reads, the
 * section table is found through OptHeaderSize (not assumed to follow a
 * 224-byte optional header), and every address and size is checked to stay
 * inside the 32-bit address space before it reaches the section list.
 * No state beyond the registered type, no locks.
 */
#include <kovra.h>
#include <binary.h>
#include <mm_virt.h>
#include <modules.h>
#include <vfs.h>

#include <pe.h>

namespace
{

constexpr Uint64 kAddrSpace = 1ull << 32;
constexpr size_t kHeaderSectionSize = 4096;
// The PE/COFF limit on sections in an image.
constexpr Uint kMaxSections = 96;
// The fixed part of the PE32 optional header, before the data directory.
constexpr size_t kOptFixedSize = __builtin_offsetof(tPE_OPT_HEADER, Directory);

bool ReadExact(int FD, Uint64 Offset, size_t Length, void *Dest)
{
	return VFS_ReadAt(FD, Offset, Length, Dest) == Length;
}

// The machine, optional-header magic and size this loader understands.
bool HeadersUsable(const tPE_IMAGE_HEADERS &Hdr)
{
	const tPE_FILE_HEADER &fh = Hdr.FileHeader;
	if (fh.Machine != PE_MACHINE_I386) {
		Log_Warning("BinPE", "Machine 0x%x is not i386", fh.Machine);
		return false;
	}
	if (fh.OptHeaderSize < kOptFixedSize || Hdr.OptHeader.Magic != PE_OPT_MAGIC_PE32) {
		Log_Warning("BinPE", "Optional header (magic 0x%x, %i bytes) is not PE32",
		            Hdr.OptHeader.Magic, fh.OptHeaderSize);
		return false;
	}
	if (fh.SectionCount > kMaxSections) {
		Log_Warning("BinPE", "%i sections refused", fh.SectionCount);
		return false;
	}
	return true;
}

// Section S as a load section at ImageBase; false when it leaves the
// address space or its raw data leaves the file.
bool AddSection(int FD, const tPE_SECTION_HEADER &S, Uint32 ImageBase, tBinarySection &Out)
{
	// A zero VirtualSize means the raw size (as object files have it); raw
	// data past VirtualSize is file-alignment padding and must not be
	// mapped over whatever follows the section.
	const Uint64 memSize = S.VirtualSize ? S.VirtualSize : S.RawSize;
	const Uint64 fileSize = S.RawSize < memSize ? S.RawSize : memSize;
	const Uint64 va = (Uint64)ImageBase + S.RVA;
	if (va + memSize > kAddrSpace || (Uint64)S.RawOffs + fileSize > kAddrSpace)
		return false;
	// The raw data must lie inside the file: its last byte is readable.
	Uint8 last;
	if (fileSize && !ReadExact(FD, S.RawOffs + fileSize - 1, 1, &last))
		return false;
	Out.Offset = S.RawOffs;
	Out.Virtual = (tVAddr)va;
	Out.FileSize = (size_t)fileSize;
	Out.MemSize = (size_t)memSize;
	Out.Flags = (S.Flags & PE_SECTION_FLAG_WRITE) ? 0 : BIN_SECTFLAG_RO;
	if (S.Flags & PE_SECTION_FLAG_EXEC)
		Out.Flags |= BIN_SECTFLAG_EXEC;
	return true;
}

bool HasAddress(const tPE_SECTION_HEADER &S, Uint32 ImageBase)
{
	return (Uint32)(ImageBase + S.RVA) != 0;
}

} // namespace

extern "C" {

const char gsPE_DefaultInterpreter[] = "/Kovra/Libs/ld-kovra.so";

tBinaryType gPE_Loader = {
    nullptr, 0x5A4D, 0xFFFF, "PE/DOS", PE_Load, PE_Relocate, PE_GetSymbol,
};

int PE_Install(char **Arguments)
{
	(void)Arguments;
	Binary_RegisterType(&gPE_Loader);
	return MODULE_ERR_OK;
}

tBinary *MZ_Open(int FP)
{
	(void)FP;
	Warning("'%s' unimplemented", __func__);
	return nullptr;
}

tBinary *PE_Load(int FP)
{
	ENTER("iFP", FP);
	tPE_DOS_HEADER dos;
	if (!ReadExact(FP, 0, sizeof(dos), &dos) || dos.Ident != PE_DOS_IDENT) {
		LEAVE('n');
		return nullptr;
	}
	tPE_IMAGE_HEADERS hdr;
	if (!ReadExact(FP, dos.PeHdrOffs, sizeof(hdr), &hdr) || hdr.Signature != PE_SIGNATURE) {
		tBinary *ret = MZ_Open(FP);
		LEAVE('p', ret);
		return ret;
	}
	if (!HeadersUsable(hdr)) {
		LEAVE('n');
		return nullptr;
	}

	const Uint count = hdr.FileHeader.SectionCount;
	const Uint64 tableOffs = (Uint64)dos.PeHdrOffs + sizeof(hdr.Signature) + sizeof(hdr.FileHeader) +
	                         hdr.FileHeader.OptHeaderSize;
	const size_t tableSize = count * sizeof(tPE_SECTION_HEADER);
	tPE_SECTION_HEADER *peSections = nullptr;
	if (count) {
		peSections = (tPE_SECTION_HEADER *)malloc(tableSize);
		if (!peSections) {
			Warning("PE_Load - Unable to allocate `peSections`, 0x%x bytes", (Uint)tableSize);
			LEAVE('n');
			return nullptr;
		}
		if (!ReadExact(FP, tableOffs, tableSize, peSections)) {
			Log_Warning("BinPE", "Section table of %i entries cannot be read", count);
			free(peSections);
			LEAVE('n');
			return nullptr;
		}
	}

	const Uint32 imageBase = hdr.OptHeader.ImageBase;
	int loadSections = 1;
	for (Uint i = 0; i < count; i++) {
		if (HasAddress(peSections[i], imageBase))
			loadSections++;
	}
	LOG("%i Sections", loadSections);

	tBinary *bin = (tBinary *)calloc(1, sizeof(tBinary) + loadSections * sizeof(tBinarySection));
	if (!bin || (Uint64)imageBase + kHeaderSectionSize > kAddrSpace) {
		free(bin);
		free(peSections);
		LEAVE('n');
		return nullptr;
	}
	bin->Interpreter = Binary_RegInterp(gsPE_DefaultInterpreter);
	bin->Base = imageBase;
	bin->Entry = (tVAddr)(imageBase + hdr.OptHeader.EntryPoint);
	LOG("Entry=%p, BaseAddress=0x%x\n", (void *)bin->Entry, imageBase);
	bin->LoadSections[0] = {0, imageBase, kHeaderSectionSize, kHeaderSectionSize, 0};

	int n = 1;
	bool ok = bin->Interpreter != nullptr;
	for (Uint i = 0; ok && i < count; i++) {
		const tPE_SECTION_HEADER &s = peSections[i];
		if (!HasAddress(s, imageBase))
			continue;
		char name[sizeof(s.Name) + 1];
		memcpy(name, s.Name, sizeof(s.Name));
		name[sizeof(s.Name)] = '\0';
		LOG("Section %i '%s', iVA = %p", i, name, (void *)(tVAddr)(imageBase + s.RVA));
		LOG("%i Name:'%s', RVA: 0x%x, Size: 0x%x (0x%x), Ofs: 0x%x, Flags: 0x%x", i, name, s.RVA,
		    s.VirtualSize, s.RawSize, s.RawOffs, s.Flags);
		ok = AddSection(FP, s, imageBase, bin->LoadSections[n++]);
		if (!ok)
			Log_Warning("BinPE", "Section %i '%s' lies outside the address space or the file", i,
			            name);
	}
	free(peSections);
	if (!ok) {
		free(bin);
		LEAVE('n');
		return nullptr;
	}
	bin->NumSections = n;
	LEAVE('p', bin);
	return bin;
}

// Diagnostic only: reports the image's base, the DLLs its import directory
// names and its data directory. The user-mode loader binds imports, so a
// kernel module in PE form is refused (0). Nothing is written: the import
// tables may lie in pages already made read-only. Every RVA is checked
// against the image size and the mapping before it is followed.
int PE_Relocate(void *Base)
{
	const tVAddr image = (tVAddr)Base;
	if (!MM_IsValidBuffer(image, sizeof(tPE_DOS_HEADER)))
		return 0;
	const tPE_DOS_HEADER *dos = (const tPE_DOS_HEADER *)image;
	// Only the header page is known to be mapped.
	if (dos->PeHdrOffs > kHeaderSectionSize - sizeof(tPE_IMAGE_HEADERS) ||
	    !MM_IsValidBuffer(image, kHeaderSectionSize)) {
		Log_Debug("BinPE", "PE_Relocate: headers at 0x%x lie outside the header page",
		          dos->PeHdrOffs);
		return 0;
	}
	const tPE_IMAGE_HEADERS *hdr = (const tPE_IMAGE_HEADERS *)(image + dos->PeHdrOffs);
	const tPE_OPT_HEADER &opt = hdr->OptHeader;
	Log_Debug("BinPE", "PE_Relocate: preferred base 0x%x", opt.ImageBase);

	// RVA..RVA+Length inside the image and mapped.
	auto inImage = [&](Uint64 RVA, size_t Length) {
		return RVA + Length <= opt.ImageSize && (Uint64)image + RVA + Length <= kAddrSpace &&
		       MM_IsValidBuffer(image + RVA, Length);
	};
	const tPE_DATA_DIR &imports = opt.Directory[PE_DIR_IMPORT];
	const Uint maxImports = imports.Size / sizeof(tPE_IMPORT_DIR);
	for (Uint i = 0; imports.RVA && i < maxImports; i++) {
		const Uint64 rva = (Uint64)imports.RVA + i * sizeof(tPE_IMPORT_DIR);
		if (!inImage(rva, sizeof(tPE_IMPORT_DIR)))
			break;
		const tPE_IMPORT_DIR *dir = (const tPE_IMPORT_DIR *)(image + rva);
		if (dir->DLLName == 0)
			break;
		// Names are short; a longer or unterminated one is not printed.
		constexpr size_t kMaxName = 64;
		char name[kMaxName + 1] = {};
		for (size_t n = 0; n < kMaxName && inImage((Uint64)dir->DLLName + n, 1); n++) {
			name[n] = *(const char *)(image + dir->DLLName + n);
			if (!name[n])
				break;
		}
		Log_Debug("BinPE", "DLL Required '%s'(0x%x)", name, (Uint)(image + dir->DLLName));
	}
	for (int i = 0; i < PE_DIR_ENTRIES; i++) {
		Log_Debug("BinPE", "directory[%i] = {RVA=0x%x,Size=0x%x}", i, opt.Directory[i].RVA,
		          opt.Directory[i].Size);
	}
	return 0;
}

int PE_GetSymbol(void *Base, const char *Name, Uint *Value)
{
	(void)Base;
	(void)Name;
	(void)Value;
	return 0;
}

} // extern "C"

MODULE_DEFINE(0, 0x0032, BinPE, PE_Install, NULL);
