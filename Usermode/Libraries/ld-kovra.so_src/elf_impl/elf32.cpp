/*
 * ELF32 relocation and symbol lookup on a mapped image.
 *
 * The image's own program headers say where its segments lie in memory;
 * everything else it holds (the dynamic section, symbol, string and hash
 * tables, relocation entries and the words they patch) must fall inside
 * one of those segments, and is checked before use. The page at Base is
 * the only memory assumed mapped before the headers are checked.
 *
 * Relocating writes into read-only segments (the symbol table, text
 * relocations): their pages are marked copy-on-write for the duration and
 * read-only again afterwards, on every path out. An image must be
 * relocated once; a second pass would move every symbol again, so the
 * caller keeps track (Binary_Relocate does).
 *
 * No locks: an image is relocated by the one thread that loads it, and
 * lookups only read.
 */
#include "elf_env.h"
#include "elf_int.h"

namespace
{

constexpr uint32_t kPage = 0x1000;
constexpr uint64_t kAddrSpace = 1ull << 32;

uint32_t Read32(const void *Ptr)
{
	uint32_t v;
	memcpy(&v, Ptr, 4);
	return v;
}

void Refuse(const void *Base, const char *What)
{
	Log_Warning("ELF", "Image %p refused: bad %s", Base, What);
}

// Read-only segments made writable (copy-on-write) for one relocation pass;
// they are read-only again when the scope ends.
class [[nodiscard]] WritableForRelocation
{
  public:
	explicit WritableForRelocation(const sElf32_Image &Image) : m_Image(Image) { Apply(true); }
	~WritableForRelocation() { Apply(false); }
	WritableForRelocation(const WritableForRelocation &) = delete;
	WritableForRelocation &operator=(const WritableForRelocation &) = delete;

  private:
	void Apply(bool Open)
	{
		for (uint32_t i = 0; i < m_Image.NumPhdrs; i++) {
			const Elf32_Phdr &ph = m_Image.Phdrs[i];
			if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_memsz == 0)
				continue;
			const uintptr_t start = (uintptr_t)m_Image.At(ph.p_vaddr, ph.p_memsz);
			const uintptr_t first = start & ~(uintptr_t)(kPage - 1);
			const uintptr_t last = (start + ph.p_memsz - 1) & ~(uintptr_t)(kPage - 1);
			for (uintptr_t page = first;; page += kPage) {
				// A page shared with a writable segment stays as it is.
				if (!m_Image.PageWritable(page)) {
					if (Open) {
						MM_SetFlags((void *)page, MM_PAGE_READONLY | MM_PAGE_COW,
						            MM_PAGE_READONLY | MM_PAGE_COW);
					} else {
						// Clearing COW makes the page writable: read-only goes last.
						MM_SetFlags((void *)page, 0, MM_PAGE_COW);
						MM_SetFlags((void *)page, MM_PAGE_READONLY, MM_PAGE_READONLY);
					}
				}
				if (page == last)
					break;
			}
		}
	}

	const sElf32_Image &m_Image;
};

Elf32_RelocFcn HandlerFor(uint16_t Machine)
{
	switch (Machine) {
	case EM_386:
		return Elf32_int_Reloc_i386;
	case EM_ARM:
		return Elf32_int_Reloc_ARM;
	default:
		Log_Warning("ELF", "No relocation support for machine %i", Machine);
		return Elf32_int_Reloc_Unknown;
	}
}

// Applies one table; the handlers' results are or-ed together. A bad
// table is reported once, with its first bad entry, not line by line.
int ApplyTable(Elf32_RelocInfo &Info, const sElf32_Image &Image, const Elf32_Table &Table, bool Rela,
               Elf32_RelocFcn Handler)
{
	int result = 0;
	uint32_t failures = 0, firstBad = 0, firstInfo = 0;
	for (uint32_t i = 0; i < Table.Count; i++) {
		const uint8_t *ent = Table.Entries + (size_t)i * Table.EntSize;
		const uint32_t offset = Read32(ent);
		const uint32_t info = Read32(ent + 4);
		void *ptr = Image.At(offset, 4);
		const int r = ptr ? Handler(&Info, info, ptr, Rela ? Read32(ent + 8) : Read32(ptr), Rela) : 1;
		if (r != 0 && failures++ == 0) {
			firstBad = i;
			firstInfo = info;
		}
		result |= r;
	}
	if (failures)
		Log_Warning("ELF", "%i of %i relocations failed (first: entry %i, type %i)", failures,
		            Table.Count, firstBad, ELF32_R_TYPE(firstInfo));
	return result;
}

} // namespace

// ---- The checked image view ------------------------------------------------------------

bool sElf32_Image::Open(void *Image)
{
	Base = (const uint8_t *)Image;
	Hdr = (const Elf32_Ehdr *)Image;
	if (Hdr->e_ident[0] != ELFMAG0 || Hdr->e_ident[1] != ELFMAG1 || Hdr->e_ident[2] != ELFMAG2 ||
	    Hdr->e_ident[3] != ELFMAG3 || Hdr->e_ident[EI_CLASS] != ELFCLASS32)
		return false;
	// The program headers must lie in the header page, the one page known to be mapped.
	if (Hdr->e_phentsize != sizeof(Elf32_Phdr) || Hdr->e_phnum == 0 ||
	    (uint64_t)Hdr->e_phoff + (uint64_t)Hdr->e_phnum * sizeof(Elf32_Phdr) > kPage ||
	    Hdr->e_phoff < sizeof(Elf32_Ehdr) || Hdr->e_phoff % 4 != 0)
		return false;
	Phdrs = (const Elf32_Phdr *)(Base + Hdr->e_phoff);
	NumPhdrs = Hdr->e_phnum;

	uint64_t lowest = kAddrSpace;
	for (uint32_t i = 0; i < NumPhdrs; i++) {
		const Elf32_Phdr &ph = Phdrs[i];
		if (ph.p_type != PT_LOAD)
			continue;
		if ((uint64_t)ph.p_vaddr + ph.p_memsz > kAddrSpace)
			return false;
		if (ph.p_vaddr < lowest)
			lowest = ph.p_vaddr;
	}
	if (lowest == kAddrSpace)
		return false;
	LowestPage = (uint32_t)lowest & ~(kPage - 1);
	BaseDiff = (uintptr_t)Base - LowestPage;

	// Every segment must fit the address space where it is mapped.
	for (uint32_t i = 0; i < NumPhdrs; i++) {
		const Elf32_Phdr &ph = Phdrs[i];
		if (ph.p_type == PT_LOAD &&
		    (uint64_t)(uintptr_t)Base + (ph.p_vaddr - LowestPage) + ph.p_memsz > kAddrSpace)
			return false;
	}

	Dynamic = nullptr;
	for (uint32_t i = 0; i < NumPhdrs; i++) {
		if (Phdrs[i].p_type == PT_DYNAMIC) {
			Dynamic = &Phdrs[i];
			break;
		}
	}
	return true;
}

void *sElf32_Image::At(uint64_t Addr, uint64_t Len) const
{
	for (uint32_t i = 0; i < NumPhdrs; i++) {
		const Elf32_Phdr &ph = Phdrs[i];
		if (ph.p_type != PT_LOAD)
			continue;
		if (Addr >= ph.p_vaddr && Len <= ph.p_memsz && Addr - ph.p_vaddr <= ph.p_memsz - Len)
			return (void *)(Base + (Addr - LowestPage));
	}
	return nullptr;
}

uint64_t sElf32_Image::RoomAt(uint64_t Addr) const
{
	for (uint32_t i = 0; i < NumPhdrs; i++) {
		const Elf32_Phdr &ph = Phdrs[i];
		if (ph.p_type == PT_LOAD && Addr >= ph.p_vaddr && Addr < (uint64_t)ph.p_vaddr + ph.p_memsz)
			return (uint64_t)ph.p_vaddr + ph.p_memsz - Addr;
	}
	return 0;
}

bool sElf32_Image::Contains(const void *Ptr, uint64_t Len) const
{
	if ((uintptr_t)Ptr < (uintptr_t)Base)
		return false;
	return At(LinkAddr(Ptr), Len) != nullptr;
}

bool sElf32_Image::PageWritable(uintptr_t Page) const
{
	for (uint32_t i = 0; i < NumPhdrs; i++) {
		const Elf32_Phdr &ph = Phdrs[i];
		if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W) || ph.p_memsz == 0)
			continue;
		const uintptr_t start = (uintptr_t)(Base + (ph.p_vaddr - LowestPage));
		const uintptr_t first = start & ~(uintptr_t)(kPage - 1);
		const uintptr_t last = (start + ph.p_memsz - 1) & ~(uintptr_t)(kPage - 1);
		if (Page >= first && Page <= last)
			return true;
	}
	return false;
}

// ---- The dynamic section -----------------------------------------------------------------

const char *Elf32_int_String(const char *Table, uint32_t Size, uint32_t Offset)
{
	if (!Table || Offset >= Size)
		return nullptr;
	for (uint32_t i = Offset; i < Size; i++) {
		if (Table[i] == '\0')
			return Table + Offset;
	}
	return nullptr;
}

Elf32_DynResult Elf32_int_ReadDynamic(const sElf32_Image &Image, Elf32_DynInfo &Dyn, bool WithRelocs)
{
	Dyn = Elf32_DynInfo();
	const Elf32_Phdr *dph = Image.Dynamic;
	const uint32_t dynBytes = dph->p_filesz < dph->p_memsz ? dph->p_filesz : dph->p_memsz;
	const Elf32_Dyn *dyn = (const Elf32_Dyn *)Image.At(dph->p_vaddr, dynBytes);
	if (!dyn || dph->p_vaddr % 4 != 0)
		return Elf32_DynResult::Corrupt;

	struct {
		bool Have;
		uint32_t Value;
	} tags[DT_JMPREL + 1] = {};
	const uint32_t count = dynBytes / sizeof(Elf32_Dyn);
	for (uint32_t i = 0; i < count && dyn[i].d_tag != DT_NULL; i++) {
		const int32_t tag = dyn[i].d_tag;
		if (tag < 0 || tag > DT_JMPREL || tags[tag].Have)
			continue;
		tags[tag].Have = true;
		tags[tag].Value = dyn[i].d_val;
	}

	if (!tags[DT_HASH].Have || !tags[DT_SYMTAB].Have || !tags[DT_STRTAB].Have)
		return Elf32_DynResult::NoTables;

	// Hash table: nbucket, nchain, the buckets, the chains.
	const uint32_t hashAddr = tags[DT_HASH].Value;
	const uint32_t *hash = (const uint32_t *)Image.At(hashAddr, 8);
	if (!hash || hashAddr % 4 != 0)
		return Elf32_DynResult::Corrupt;
	Dyn.NumBuckets = hash[0];
	Dyn.NumSyms = hash[1];
	if (Dyn.NumBuckets == 0 || !Image.At(hashAddr, 8 + 4 * ((uint64_t)Dyn.NumBuckets + Dyn.NumSyms)))
		return Elf32_DynResult::Corrupt;
	Dyn.Buckets = hash + 2;
	Dyn.Chains = hash + 2 + Dyn.NumBuckets;

	const uint32_t symAddr = tags[DT_SYMTAB].Value;
	Dyn.SymTab = (Elf32_Sym *)Image.At(symAddr, (uint64_t)Dyn.NumSyms * sizeof(Elf32_Sym));
	if (!Dyn.SymTab || symAddr % 4 != 0)
		return Elf32_DynResult::Corrupt;

	const uint32_t strAddr = tags[DT_STRTAB].Value;
	const uint64_t room = Image.RoomAt(strAddr);
	uint64_t strSize = room;
	if (tags[DT_STRSZ].Have) {
		if (tags[DT_STRSZ].Value > room)
			return Elf32_DynResult::Corrupt;
		strSize = tags[DT_STRSZ].Value;
	}
	Dyn.StrTab = (const char *)Image.At(strAddr, strSize);
	if (!Dyn.StrTab || strSize == 0)
		return Elf32_DynResult::Corrupt;
	Dyn.StrSize = (uint32_t)strSize;

	if (tags[DT_NEEDED].Have) {
		Dyn.HasNeeded = true;
		Dyn.Needed = tags[DT_NEEDED].Value;
	}
	if (!WithRelocs)
		return Elf32_DynResult::Ok;

	// A table is its address, its byte size and its entry size.
	auto table = [&](int AddrTag, uint32_t Size, uint32_t EntSize, uint32_t MinEnt, Elf32_Table &Out) {
		if (!tags[AddrTag].Have || Size == 0)
			return true;
		if (EntSize < MinEnt)
			return false;
		Out.Entries = (const uint8_t *)Image.At(tags[AddrTag].Value, Size);
		Out.Count = Size / EntSize;
		Out.EntSize = EntSize;
		return Out.Entries != nullptr;
	};
	const uint32_t relEnt = tags[DT_RELENT].Have ? tags[DT_RELENT].Value : sizeof(Elf32_Rel);
	const uint32_t relaEnt = tags[DT_RELAENT].Have ? tags[DT_RELAENT].Value : sizeof(Elf32_Rela);
	Dyn.PltIsRela = !(tags[DT_PLTREL].Have && tags[DT_PLTREL].Value == DT_REL);
	const uint32_t pltEnt = Dyn.PltIsRela ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel);
	if (!table(DT_REL, tags[DT_RELSZ].Value, relEnt, sizeof(Elf32_Rel), Dyn.Rel) ||
	    !table(DT_RELA, tags[DT_RELASZ].Value, relaEnt, sizeof(Elf32_Rela), Dyn.Rela) ||
	    !table(DT_JMPREL, tags[DT_PLTRELSZ].Value, pltEnt, pltEnt, Dyn.Plt))
		return Elf32_DynResult::Corrupt;
	return Elf32_DynResult::Ok;
}

Elf32_Sym *Elf32_int_RelocSymbol(Elf32_RelocInfo *Info, uint32_t r_info)
{
	const uint32_t index = ELF32_R_SYM(r_info);
	if (index >= Info->nSymbols)
		return nullptr;
	return &Info->symtab[index];
}

// ---- Interface ---------------------------------------------------------------------------

extern "C" {

uint32_t ElfHashString(const char *name)
{
	uint32_t h = 0;
	for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
		h = (h << 4) + *p;
		const uint32_t g = h & 0xF0000000u;
		if (g != 0)
			h ^= g >> 24;
		h &= ~g;
	}
	return h;
}

void *ElfRelocate(void *Base)
{
	const Elf32_Ehdr *hdr = (const Elf32_Ehdr *)Base;
	if (hdr->e_ident[EI_CLASS] != ELFCLASS32)
		return nullptr;
	return Elf32_Relocate(Base);
}

void *Elf32_Relocate(void *Base)
{
	sElf32_Image image;
	if (!image.Open(Base)) {
		Refuse(Base, "file or program headers");
		return nullptr;
	}
	void *entry = (void *)(image.BaseDiff + image.Hdr->e_entry);
	if (!image.Dynamic)
		return entry;

	Elf32_DynInfo dyn;
	switch (Elf32_int_ReadDynamic(image, dyn, true)) {
	case Elf32_DynResult::Ok:
		break;
	case Elf32_DynResult::NoTables:
		// Without them nothing can be bound or found: never hand it out unrelocated.
		Log_Warning("ELF", "Image %p has no symbol hash table, not relocated", Base);
		return nullptr;
	case Elf32_DynResult::Corrupt:
		Refuse(Base, "dynamic section");
		return nullptr;
	}
	// Images may not depend on libraries.
	if (dyn.HasNeeded) {
		const char *lib = Elf32_int_String(dyn.StrTab, dyn.StrSize, dyn.Needed);
		Log_Debug("ELF", "Module requested lib '%s'", lib ? lib : "(bad name)");
		return nullptr;
	}

	WritableForRelocation writable(image);
	bool failed = false;

	// Defined symbols move with the image; a weak one the kernel also has
	// becomes the kernel's.
	for (uint32_t i = 1; i < dyn.NumSyms; i++) {
		Elf32_Sym &sym = dyn.SymTab[i];
		if (sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS)
			continue;
		if (ELF32_ST_BIND(sym.st_info) == STB_WEAK) {
			const char *name = Elf32_int_String(dyn.StrTab, dyn.StrSize, sym.st_name);
			Uint value;
			if (!name) {
				Refuse(Base, "symbol name");
				failed = true;
			} else if (Binary_GetSymbol(name, &value)) {
				sym.st_value = value;
				sym.st_size = 0;
				continue;
			} else {
				Log_Notice("ELF", "Lookup of '%s' failed", name);
			}
		}
		sym.st_value += (uint32_t)image.BaseDiff;
	}

	// Undefined symbols: every one is tried (and reported) before failing.
	for (uint32_t i = 1; i < dyn.NumSyms; i++) {
		Elf32_Sym &sym = dyn.SymTab[i];
		if (sym.st_shndx != SHN_UNDEF)
			continue;
		const char *name = Elf32_int_String(dyn.StrTab, dyn.StrSize, sym.st_name);
		if (!name) {
			Refuse(Base, "symbol name");
			failed = true;
			continue;
		}
		Uint value;
		if (Binary_GetSymbol(name, &value)) {
			sym.st_value = value;
			sym.st_size = 0;
		} else {
			Log_Notice("ELF", "Lookup of '%s' failed", name);
			if (ELF32_ST_BIND(sym.st_info) != STB_WEAK)
				failed = true;
		}
	}
	if (failed)
		return nullptr;

	Elf32_RelocInfo info = {Base,        image.BaseDiff, dyn.StrTab, dyn.SymTab,
	                        dyn.NumSyms, dyn.StrSize,    &image};
	const Elf32_RelocFcn handler = HandlerFor(image.Hdr->e_machine);
	int result = ApplyTable(info, image, dyn.Rel, false, handler);
	result |= ApplyTable(info, image, dyn.Rela, true, handler);
	result |= ApplyTable(info, image, dyn.Plt, dyn.PltIsRela, handler);
	if (result != 0)
		return nullptr;
	return entry;
}

int Elf32_GetSymbolInfo(void *Base, const char *Name, void **Ret, size_t *Size, int *Binding, int *Section)
{
	sElf32_Image image;
	if (!Name || !image.Open(Base) || !image.Dynamic)
		return 0;
	Elf32_DynInfo dyn;
	if (Elf32_int_ReadDynamic(image, dyn, false) != Elf32_DynResult::Ok)
		return 0;

	const uint32_t first = dyn.Buckets[ElfHashString(Name) % dyn.NumBuckets];
	uint32_t index = first;
	// A chain visits each symbol at most once; a longer one is a loop.
	for (uint32_t steps = 0; index != 0 && steps < dyn.NumSyms; steps++) {
		if (index >= dyn.NumSyms)
			return 0;
		const Elf32_Sym &sym = dyn.SymTab[index];
		const char *name = Elf32_int_String(dyn.StrTab, dyn.StrSize, sym.st_name);
		if (name && strcmp(name, Name) == 0) {
			if (Ret)
				*Ret = (void *)(uintptr_t)sym.st_value;
			if (Size)
				*Size = sym.st_size;
			if (Binding)
				*Binding = ELF32_ST_BIND(sym.st_info);
			if (Section)
				*Section = sym.st_shndx;
			return 1;
		}
		index = dyn.Chains[index];
		if (index == first)
			break;
	}
	return 0;
}

int Elf32_GetSymbol(void *Base, const char *Name, void **Ret, size_t *Size)
{
	void *value;
	size_t size;
	int binding, section;
	if (!Elf32_GetSymbolInfo(Base, Name, &value, &size, &binding, &section) || section == SHN_UNDEF)
		return 0;
	if (Ret)
		*Ret = value;
	if (Size)
		*Size = size;
	return binding == STB_WEAK ? 2 : 1;
}

int ElfGetSymbol(void *Base, const char *Name, void **Ret, size_t *Size)
{
	const Elf32_Ehdr *hdr = (const Elf32_Ehdr *)Base;
	if (hdr->e_ident[0] != ELFMAG0 || hdr->e_ident[1] != ELFMAG1 || hdr->e_ident[2] != ELFMAG2 ||
	    hdr->e_ident[3] != ELFMAG3 || hdr->e_ident[EI_CLASS] != ELFCLASS32)
		return 0;
	return Elf32_GetSymbol(Base, Name, Ret, Size);
}

} // extern "C"
