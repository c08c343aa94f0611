/*
 * The ELF executable type: reading an ELF file's program headers into a
 * tBinary, and the relocation and lookup of mapped images (the shared
 * relocator in Usermode/Libraries/ld-kovra.so_src/elf_impl does the work).
 *
 * The file is outside data: every header is read with an exact-length read
 * at a checked offset, load segments must fit the 32-bit address space with
 * no more file bytes than memory bytes, and the interpreter path is bounded
 * and always terminated. No state, no locks.
 */
#include <kovra.h>
#include <binary.h>
#include <vfs.h>

#include "elf.h"
#include "elf_impl.h"

namespace
{

// Longest PT_INTERP accepted, its NUL included.
constexpr size_t kMaxInterpreter = 256;
constexpr Uint64 kAddrSpace = 1ull << 32;

// A program header of either class, widened.
struct Segment {
	Uint32 Type;
	Uint32 Flags;
	Uint64 Offset;
	Uint64 VAddr;
	Uint64 FileSize;
	Uint64 MemSize;
};

bool ReadExact(int FD, Uint64 Offset, size_t Length, void *Dest)
{
	return VFS_ReadAt(FD, Offset, Length, Dest) == Length;
}

bool ReadSegment(int FD, bool Is64, Uint64 PhOff, Uint Index, Segment &Out)
{
	if (Is64) {
		Elf64_Phdr ph;
		if (!ReadExact(FD, PhOff + (Uint64)Index * sizeof(ph), sizeof(ph), &ph))
			return false;
		Out = {ph.p_type, ph.p_flags, ph.p_offset, ph.p_vaddr, ph.p_filesz, ph.p_memsz};
		// Only the low 32 bits of addresses and sizes describe anything here.
		Out.Offset &= 0xFFFFFFFFu;
		Out.FileSize &= 0xFFFFFFFFu;
		Out.MemSize &= 0xFFFFFFFFu;
		return true;
	}
	Elf32_Phdr ph;
	if (!ReadExact(FD, PhOff + (Uint64)Index * sizeof(ph), sizeof(ph), &ph))
		return false;
	Out = {ph.p_type, ph.p_flags, ph.p_offset, ph.p_vaddr, ph.p_filesz, ph.p_memsz};
	return true;
}

// The first PT_INTERP: a bounded path, terminated here whatever the file holds.
bool ReadInterpreter(int FD, const Segment &Seg, tBinary *Bin)
{
	if (Seg.FileSize == 0 || Seg.FileSize > kMaxInterpreter) {
		Log_Warning("ELF", "Interpreter path of %lli bytes refused", Seg.FileSize);
		return false;
	}
	char path[kMaxInterpreter + 1];
	if (!ReadExact(FD, Seg.Offset, (size_t)Seg.FileSize, path))
		return false;
	path[Seg.FileSize] = '\0';
	Bin->Interpreter = Binary_RegInterp(path);
	return Bin->Interpreter != nullptr;
}

bool AddSection(const Segment &Seg, bool Is64, Uint Index, tBinarySection &Sect, Uint64 &Base)
{
	const Uint64 vaddr = Is64 ? (Seg.VAddr & 0xFFFFFFFFu) : Seg.VAddr;
	if (Seg.FileSize > Seg.MemSize || vaddr + Seg.MemSize > kAddrSpace ||
	    Seg.Offset + Seg.FileSize > kAddrSpace) {
		Log_Warning("ELF", "Load segment %i is malformed (0x%llx+0x%llx, 0x%llx from the file)",
		            Index, vaddr, Seg.MemSize, Seg.FileSize);
		return false;
	}
	Sect.Offset = Seg.Offset;
	Sect.Virtual = (tVAddr)vaddr;
	Sect.FileSize = (size_t)Seg.FileSize;
	Sect.MemSize = (size_t)Seg.MemSize;
	Sect.Flags = (Seg.Flags & PF_W) ? 0 : BIN_SECTFLAG_RO;
	if (Seg.Flags & PF_X)
		Sect.Flags |= BIN_SECTFLAG_EXEC;
	// Only segments below 4 GiB choose the base.
	if (Seg.VAddr < kAddrSpace && Seg.VAddr < Base)
		Base = Seg.VAddr;
	return true;
}

// The load segments and interpreter of the program header table.
tBinary *LoadSegments(int FD, bool Is64, Uint64 PhOff, Uint PhNum, Uint64 Entry)
{
	Segment seg;
	int numLoads = 0;
	for (Uint i = 0; i < PhNum; i++) {
		if (!ReadSegment(FD, Is64, PhOff, i, seg)) {
			Log_Warning("ELF", "Program header %i of %i cannot be read", i, PhNum);
			return nullptr;
		}
		if (seg.Type == PT_LOAD)
			numLoads++;
	}
	if (numLoads == 0) {
		Log_Warning("ELF", "File has no loadable segments");
		return nullptr;
	}

	tBinary *bin = (tBinary *)calloc(1, sizeof(tBinary) + numLoads * sizeof(tBinarySection));
	if (!bin)
		return nullptr;
	bin->Entry = (tVAddr)Entry;
	Uint64 base = ~0ull;
	int n = 0;
	bool haveInterp = false, ok = true;
	for (Uint i = 0; ok && i < PhNum; i++) {
		ok = ReadSegment(FD, Is64, PhOff, i, seg);
		if (!ok)
			break;
		if (seg.Type == PT_INTERP && !haveInterp) {
			haveInterp = true;
			ok = ReadInterpreter(FD, seg, bin);
		} else if (seg.Type == PT_LOAD) {
			// The file may have changed since the count.
			ok = n < numLoads && AddSection(seg, Is64, i, bin->LoadSections[n++], base);
		}
	}
	if (!ok || n != numLoads) {
		free(bin);
		return nullptr;
	}
	bin->NumSections = n;
	bin->Base = (tVAddr)base;
	return bin;
}

} // namespace

extern "C" {

tBinary *Elf_Load(int FD)
{
	union {
		Uint8 Ident[EI_NIDENT];
		Elf32_Ehdr H32;
		Elf64_Ehdr H64;
	} hdr;
	memset(&hdr, 0, sizeof(hdr));
	const size_t got = VFS_ReadAt(FD, 0, sizeof(hdr), &hdr);
	if (got == (size_t)-1 || got < 4 || hdr.Ident[0] != ELFMAG0 || hdr.Ident[1] != ELFMAG1 ||
	    hdr.Ident[2] != ELFMAG2 || hdr.Ident[3] != ELFMAG3) {
		Log_Warning("ELF", "Non-ELF File was passed to the ELF loader");
		return nullptr;
	}

	switch (hdr.Ident[EI_CLASS]) {
	case ELFCLASS32:
		if (got < sizeof(Elf32_Ehdr)) {
			Log_Warning("ELF", "File header is truncated (%i bytes)", (int)got);
			return nullptr;
		}
		if (hdr.H32.e_phoff == 0) {
			Log_Warning("ELF", "File does not contain a program header (phoff == 0)");
			return nullptr;
		}
		// Headers of another size would be misread.
		if (hdr.H32.e_phentsize != sizeof(Elf32_Phdr)) {
			Log_Warning("ELF", "Header gives phentsize as %i, my type is %i", hdr.H32.e_phentsize,
			            (int)sizeof(Elf32_Phdr));
			return nullptr;
		}
		return LoadSegments(FD, false, hdr.H32.e_phoff, hdr.H32.e_phnum, hdr.H32.e_entry);
	case ELFCLASS64:
		if (got < sizeof(Elf64_Ehdr)) {
			Log_Warning("ELF", "File header is truncated (%i bytes)", (int)got);
			return nullptr;
		}
		if (hdr.H64.e_phoff == 0) {
			Log_Warning("ELF", "No program header, panic!");
			return nullptr;
		}
		if (hdr.H64.e_shentsize != 64)
			Log_Warning("ELF", "Header gives shentsize as %i, my type is %i", hdr.H64.e_shentsize,
			            64);
		if (hdr.H64.e_phentsize != sizeof(Elf64_Phdr))
			Log_Warning("ELF", "Header gives phentsize as %i, my type is %i", hdr.H64.e_phentsize,
			            (int)sizeof(Elf64_Phdr));
		if (hdr.H64.e_phoff >= kAddrSpace) {
			Log_Warning("ELF", "Program header offset 0x%llx is out of range", hdr.H64.e_phoff);
			return nullptr;
		}
		return LoadSegments(FD, true, hdr.H64.e_phoff, hdr.H64.e_phnum,
		                    hdr.H64.e_entry & 0xFFFFFFFFu);
	default:
		Log_Warning("ELF", "Unknown EI_CLASS value %i", hdr.Ident[EI_CLASS]);
		return nullptr;
	}
}

int Elf_Relocate(void *Base)
{
	return ElfRelocate(Base) != nullptr;
}

int Elf_GetSymbol(void *Base, const char *Name, Uint *Value)
{
	void *value = nullptr;
	const int found = ElfGetSymbol(Base, Name, &value, nullptr);
	if (found)
		*Value = (Uint)(tVAddr)value;
	return found;
}

tBinaryType gELF_Info = {
    .Next = nullptr,
    .Ident = ELF_IDENT_WORD,
    .Mask = 0xFFFFFFFFu,
    .Name = "ELF",
    .Load = Elf_Load,
    .Relocate = Elf_Relocate,
    .GetSymbol = Elf_GetSymbol,
};

} // extern "C"
