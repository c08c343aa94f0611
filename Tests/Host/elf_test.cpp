// The ELF loader (program headers into a tBinary) and the shared relocator
// (symbol binding, REL/RELA/PLT relocation, SysV hash lookup) on the test
// modules that CMake builds, held against readelf's account of the same
// files; then corrupt images, which must be refused without a fault (the
// build runs under AddressSanitizer, and every image lies in a heap block
// of exactly its size).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>
#include <binary.h>
#include <mm_virt.h>

#include "elf.h"
#include "elf_impl.h"

// The kernel's allocation macros would rename std::free and friends here.
#undef malloc
#undef calloc
#undef realloc
#undef free

namespace
{

using Bytes = std::vector<Uint8>;

// ---- Fakes of the services the loader and relocator use --------------------------------------

std::map<int, const Bytes *> gFiles;
// A set never moves its elements, so a c_str() pointer handed out by Binary_RegInterp stays good
// while later paths are added.
std::set<std::string> gInterps;
std::map<std::string, Uint> gKernelSymbols; // what Binary_GetSymbol finds
// Keyed by page address. An entry appears on first access with flags 0, so after a relocation the
// map lists just the pages the relocator touched.
std::map<uintptr_t, Uint> gPageFlags;       // what MM_SetFlags left on each page

// Keeps a pointer to Data, not a copy, so the caller's vector must outlive the reads made through
// the number. Entries are never removed, which keeps the numbers distinct: 100, 101 and so on.
int OpenFake(const Bytes &Data)
{
	const int fd = 100 + (int)gFiles.size();
	gFiles[fd] = &Data;
	return fd;
}

} // namespace

// Three outcomes for the loader to tell apart: -1 for an unknown descriptor, 0 at or past the end,
// and a short count when the file ends inside the range. Reading 32 bytes at offset 90 of a
// 100-byte file gives 10.
extern "C" size_t VFS_ReadAt(int FD, Uint64 Offset, size_t Length, void *Buffer)
{
	auto it = gFiles.find(FD);
	if (it == gFiles.end())
		return (size_t)-1;
	const Bytes &b = *it->second;
	if (Offset >= b.size())
		return 0;
	// The test above guarantees Offset < size, so this subtraction cannot wrap.
	const size_t n = std::min<Uint64>(Length, b.size() - Offset);
	std::copy(b.begin() + (size_t)Offset, b.begin() + (size_t)Offset + n, (Uint8 *)Buffer);
	return n;
}

extern "C" char *Binary_RegInterp(const char *Path)
{
	return Path ? const_cast<char *>(gInterps.insert(Path).first->c_str()) : nullptr;
}

// Returns 1 and writes Value when the name is exported. On 0 Value is left as it was, so callers
// set it beforehand.
extern "C" int Binary_GetSymbol(const char *Name, Uint *Value)
{
	auto it = gKernelSymbols.find(Name);
	if (it == gKernelSymbols.end())
		return 0;
	*Value = it->second;
	return 1;
}

// As the kernel's: the read-only bit first, then copy-on-write, whose
// clearing makes the page writable.
extern "C" void MM_SetFlags(void *VAddr, Uint Flags, Uint Mask)
{
	// Rounds down to the page and changes that page alone, whatever part of it VAddr points at.
	Uint &f = gPageFlags[(uintptr_t)VAddr & ~(uintptr_t)0xFFF];
	if (Mask & MM_PAGE_READONLY)
		f = (Flags & MM_PAGE_READONLY) ? f | MM_PAGE_READONLY : f & ~MM_PAGE_READONLY;
	// Runs second on purpose: a call that sets read-only and clears copy-on-write in one go ends
	// with a writable page, because clearing copy-on-write drops both bits.
	if (Mask & MM_PAGE_COW)
		f = (Flags & MM_PAGE_COW) ? f | MM_PAGE_COW | MM_PAGE_READONLY
		                          : f & ~(MM_PAGE_COW | MM_PAGE_READONLY);
}

namespace
{

// ---- Fixtures and readelf's view of them ----------------------------------------------------

std::string FixturePath(const std::string &Name)
{
	return std::string(KOVRA_TEST_MODULES_DIR "/") + Name;
}

// A file that cannot be opened gives an empty vector, which Load reports by its size.
Bytes ReadFile(const std::string &Path)
{
	std::ifstream f(Path, std::ios::binary);
	return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Collects standard output only. If the command cannot start the result is empty, so Parse finds
// no symbols and Load fails there.
std::string Run(const std::string &Cmd)
{
	std::string out;
	FILE *p = popen(Cmd.c_str(), "r");
	if (!p)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	pclose(p);
	return out;
}

struct RSym {
	std::string Name;
	Uint32 Value;
	bool Weak;
	std::string Ndx; // "UND", "ABS" or a section number
};

struct RReloc {
	Uint32 Offset;
	// Symbol index in the upper 24 bits, type in the low 8: 0x501 is symbol 5, type 1.
	Uint32 Info;
	bool Rela;
	// Stays 0 for REL entries, whose addend is the word already stored at Offset.
	Sint64 Addend;
};

struct RLoad {
	Uint32 Offset, VAddr, FileSize, MemSize;
	bool Write, Exec;
};

struct ReadElf {
	std::vector<RSym> Syms;
	std::vector<RReloc> Relocs;
	std::vector<RLoad> Loads;
	// Names are kept without readelf's parentheses. Tags with a textual value, such as NEEDED, are
	// left out, and a repeated tag keeps its last value.
	std::map<std::string, Uint32> Dyn; // tag name -> value
	int PltRelocs = 0;
};

Uint32 Hex(const std::string &S)
{
	return (Uint32)std::stoul(S, nullptr, 16);
}

// Works as a small state machine: a heading selects the section, and later lines count as rows
// only if their words have the shape of that section's rows. Column titles and notes therefore
// fall through unused.
ReadElf Parse(const std::string &File)
{
	ReadElf r;
	std::istringstream in(Run(std::string(KOVRA_READELF " -W --dyn-syms -r -d -l ") + File));
	std::string line, section;
	bool rela = false, plt = false;
	while (std::getline(in, line)) {
		std::istringstream ws(line);
		std::vector<std::string> w;
		for (std::string t; ws >> t;)
			w.push_back(t);
		if (w.empty())
			continue;
		if (line.rfind("Relocation section", 0) == 0) {
			section = "rel";
			rela = line.find(".rela.") != std::string::npos;
			// The closing quote is part of the match, so only a section whose name ends in .plt
			// counts.
			plt = line.find(".plt'") != std::string::npos;
			continue;
		}
		if (line.rfind("Symbol table '.dynsym'", 0) == 0) {
			section = "sym";
			continue;
		}
		if (line.rfind("Dynamic section", 0) == 0) {
			section = "dyn";
			continue;
		}
		if (line.rfind("Program Headers", 0) == 0) {
			section = "phdr";
			continue;
		}
		if (section == "phdr" && w[0] == "LOAD" && w.size() >= 7) {
			// readelf prints read and execute as "R E", which the split breaks into two words. The
			// flags are therefore cut from the line itself, starting at the first flag word after
			// the size columns; the alignment that follows, such as 0x1000, adds no W or E.
			const std::string flags = line.substr(line.find(w[6], line.find(w[5]) + w[5].size()));
			r.Loads.push_back({Hex(w[1]), Hex(w[2]), Hex(w[4]), Hex(w[5]),
			                   flags.find('W') != std::string::npos,
			                   flags.find('E') != std::string::npos});
		} else if (section == "dyn" && w[0].rfind("0x", 0) == 0 && w.size() >= 3) {
			const std::string tag = w[1].substr(1, w[1].size() - 2);
			// Base 0 lets stoul take both forms readelf prints, 0x1a4 as hexadecimal and "24
			// (bytes)" as decimal. PLTREL is printed as a word and is turned back into its tag
			// number below.
			if (isdigit((unsigned char)w[2][0]))
				r.Dyn[tag] = (Uint32)std::stoul(w[2], nullptr, 0);
			else if (w[2] == "REL" || w[2] == "RELA")
				r.Dyn[tag] = w[2] == "REL" ? DT_REL : DT_RELA;
		} else if (section == "rel" && w.size() >= 3 && w[0].size() == 8 &&
		           isxdigit((unsigned char)w[0][0]) && w[2].rfind("R_", 0) == 0) {
			RReloc rel = {Hex(w[0]), Hex(w[1]), rela, 0};
			if (rela) {
				// "... name + 1c", "... name - 4" or, without a symbol, just the addend.
				const std::string &last = w.back();
				const Sint64 v = (Sint64)std::stoull(last, nullptr, 16);
				// The sign is a word of its own: "name - 4" gives -4, which becomes 0xFFFFFFFC
				// once cast to 32 bits. Without a symbol the word before the addend is the type,
				// so the value stays positive.
				rel.Addend = (w.size() >= 2 && w[w.size() - 2] == "-") ? -v : v;
			}
			r.Relocs.push_back(rel);
			r.PltRelocs += plt;
		} else if (section == "sym" && w[0] != "Num:" && w[0].back() == ':' && w.size() >= 7) {
			// Entry 0 has no name and so only seven words. It is kept all the same, because
			// relocations refer to symbols by their position in this list.
			r.Syms.push_back({w.size() >= 8 ? w[7] : "", Hex(w[1]), w[4] == "WEAK", w[6]});
		}
	}
	return r;
}

// ---- Loading and laying out an image as the kernel does ------------------------------------------

struct Layout {
	Uint8 *Mem = nullptr;
	size_t Size = 0;
	Uint32 LowPage = 0;
	// Needed for REL entries: relocation overwrites the word that held the addend, so the checks
	// read it from here.
	Bytes Orig; // the image before relocation

	Layout() = default;
	// Mem is freed by the destructor, so a copy would free the same block twice.
	Layout(const Layout &) = delete;
	Layout &operator=(const Layout &) = delete;
	~Layout() { std::free(Mem); }

	// The distance from link address to run address. With LowPage 0x1000 and Mem at 0x20003000 it
	// is 0x20002000, and a symbol at 0x1450 runs at 0x20003450.
	uintptr_t Diff() const { return (uintptr_t)Mem - LowPage; }
	Uint32 Word(Uint32 VAddr) const
	{
		Uint32 v;
		// Copied rather than dereferenced, since a relocated word need not be aligned.
		memcpy(&v, Mem + (VAddr - LowPage), 4);
		return v;
	}
	Uint32 OrigWord(Uint32 VAddr) const
	{
		Uint32 v;
		memcpy(&v, Orig.data() + (VAddr - LowPage), 4);
		return v;
	}
};

// Each section's file bytes at its place, the rest zero, in one heap block
// of exactly the image's page-rounded size.
bool LayOut(const tBinary &Bin, const Bytes &File, Layout &L)
{
	// Base 0x1234 with the last section ending at 0x3010 gives LowPage 0x1000 and a size of 0x2010
	// rounded up to 0x3000. The end is summed in 64 bits so that it cannot wrap.
	L.LowPage = Bin.Base & ~0xFFFu;
	Uint64 end = 0;
	for (int i = 0; i < Bin.NumSections; i++)
		end =
		    std::max<Uint64>(end, (Uint64)Bin.LoadSections[i].Virtual + Bin.LoadSections[i].MemSize);
	L.Size = (size_t)((end - L.LowPage + 0xFFF) & ~0xFFFull);
	// Page alignment makes the image's pages coincide with the keys of gPageFlags. aligned_alloc
	// also wants a size that is a multiple of the alignment, which the rounding above provides.
	L.Mem = (Uint8 *)aligned_alloc(0x1000, L.Size);
	if (!L.Mem)
		return false;
	memset(L.Mem, 0, L.Size);
	for (int i = 0; i < Bin.NumSections; i++) {
		const tBinarySection &s = Bin.LoadSections[i];
		if (s.Offset + s.FileSize > File.size())
			return false;
		memcpy(L.Mem + (s.Virtual - L.LowPage), File.data() + s.Offset, s.FileSize);
	}
	// Must follow the copies and precede ElfRelocate, since Orig stands for the untouched image.
	L.Orig.assign(L.Mem, L.Mem + L.Size);
	return true;
}

struct Loaded {
	Bytes File;
	tBinary *Bin = nullptr;
	Layout L;
	ReadElf Elf;
	Loaded() = default;
	Loaded(const Loaded &) = delete;
	~Loaded() { std::free(Bin); }
};

// Fills an out-parameter because gtest's ASSERT macros need a void function. They leave only this
// function, so a caller that must not go on has to ask HasFatalFailure.
void Load(const std::string &Name, Loaded &Out)
{
	Out.File = ReadFile(FixturePath(Name));
	ASSERT_FALSE(Out.File.empty()) << Name;
	Out.Elf = Parse(FixturePath(Name));
	ASSERT_FALSE(Out.Elf.Syms.empty()) << "readelf gave nothing for " << Name;
	// Out.File is used rather than a local vector because OpenFake keeps its address.
	Out.Bin = Elf_Load(OpenFake(Out.File));
	ASSERT_NE(Out.Bin, nullptr) << Name;
	ASSERT_TRUE(LayOut(*Out.Bin, Out.File, Out.L));
}

// A stand-in export table: the names of exports.list at made-up addresses.
void UseKernelExports()
{
	gKernelSymbols.clear();
	std::ifstream f(KOVRA_EXPORTS_LIST);
	Uint addr = 0xC0100000;
	for (std::string line; std::getline(f, line);) {
		// Drops everything from a # on. Blank and comment lines then yield no name and use up no
		// address, so the first name gets 0xC0100040 and each further one 0x40 more.
		std::istringstream ws(line.substr(0, line.find('#')));
		std::string name;
		if (ws >> name)
			gKernelSymbols[name] = (addr += 0x40);
	}
}

class Elf : public ::testing::Test
{
  protected:
	// The log, page flags and exports are shared by all tests here, so each test starts them
	// afresh and may add exports of its own. gFiles is left alone, which keeps descriptors from
	// being reused.
	void SetUp() override
	{
		HostShim_ClearLog();
		HostShim_ResetPages();
		gPageFlags.clear();
		UseKernelExports();
	}
};

// The value each dynamic symbol must have after relocation.
Uint32 Expected(const Loaded &M, const RSym &S)
{
	// The order of the cases is the binding rule: an undefined symbol takes the kernel's address
	// or 0, an absolute one never moves, a defined weak one gives way to a kernel export of the
	// same name, and the rest move with the image.
	Uint k = 0;
	if (S.Ndx == "UND")
		return Binary_GetSymbol(S.Name.c_str(), &k) ? k : 0;
	if (S.Ndx == "ABS")
		return S.Value;
	if (S.Weak && Binary_GetSymbol(S.Name.c_str(), &k))
		return k;
	return (Uint32)(M.L.Diff() + S.Value);
}

// Every relocation readelf lists holds what the i386 table asks.
void CheckI386Relocations(const Loaded &M)
{
	for (const RReloc &r : M.Elf.Relocs) {
		const Uint32 type = r.Info & 0xFF, sym = r.Info >> 8;
		// Guards the index below; a fatal failure returns before the symbol list is read out of
		// range.
		ASSERT_LT(sym, M.Elf.Syms.size());
		const Uint32 S = Expected(M, M.Elf.Syms[sym]);
		// RELA carries the addend in the entry; REL keeps it in the target word, which has to be
		// read from the image as it was before relocation.
		const Uint32 A = r.Rela ? (Uint32)r.Addend : M.L.OrigWord(r.Offset);
		const Uint32 P = (Uint32)(M.L.Diff() + r.Offset);
		Uint32 want = 0;
		switch (type) {
		case R_386_32:
			want = S + A;
			break;
		case R_386_PC32:
			// Relative to the patched place: S 0xC0100040, A -4 and P 0x20000010 give 0xA010002C.
			want = S + A - P;
			break;
		case R_386_GLOB_DAT:
		case R_386_JMP_SLOT:
			want = S;
			break;
		case R_386_RELATIVE:
			want = (Uint32)M.L.Diff() + A;
			break;
		default:
			FAIL() << "fixture has relocation type " << type;
		}
		EXPECT_EQ(M.L.Word(r.Offset), want)
		    << "relocation at 0x" << std::hex << r.Offset << " type " << type;
	}
}

// Lookups by name through the hash table: every defined symbol is found
// with its relocated value, undefined ones are not.
void CheckLookups(const Loaded &M)
{
	// Starts at 1 because entry 0 of an ELF symbol table is the reserved null symbol.
	for (size_t i = 1; i < M.Elf.Syms.size(); i++) {
		const RSym &s = M.Elf.Syms[i];
		Uint value = 0;
		const int found = Elf_GetSymbol(M.L.Mem, s.Name.c_str(), &value);
		if (s.Ndx == "UND") {
			EXPECT_EQ(found, 0) << s.Name;
			continue;
		}
		// The result tells the binding as well: 1 for a strong symbol, 2 for a weak one, 0 for not
		// found.
		EXPECT_EQ(found, s.Weak ? 2 : 1) << s.Name;
		EXPECT_EQ(value, Expected(M, s)) << s.Name;
	}
	Uint value = 0;
	EXPECT_EQ(Elf_GetSymbol(M.L.Mem, "NoSuchSymbolAnywhere", &value), 0);
}

// Pages of read-only segments end read-only and never stay copy-on-write.
void CheckPagesRestored(const Loaded &M)
{
	// Also covers pages of writable segments, should the relocator have touched them.
	for (auto &[page, flags] : gPageFlags)
		EXPECT_EQ(flags & MM_PAGE_COW, 0u) << "page " << std::hex << page;
	for (const RLoad &l : M.Elf.Loads) {
		if (l.Write || l.MemSize == 0)
			continue;
		const uintptr_t page = (M.L.Diff() + l.VAddr) & ~(uintptr_t)0xFFF;
		// Only the first page of the segment is looked at. The lookup creates a missing entry with
		// flags 0, so a read-only segment that was never touched fails here too.
		EXPECT_EQ(gPageFlags[page], (Uint)MM_PAGE_READONLY) << "segment at 0x" << std::hex << l.VAddr;
	}
}

// ---- Good fixtures ---------------------------------------------------------------------------------

TEST_F(Elf, LoadDescribesTheLoadSegmentsReadelfLists)
{
	// The ARM module can take part because loading only describes segments; nothing in these
	// checks depends on the machine.
	for (const char *name : {"KTBase.kmod", "KTArgs.kmod", "KTText.kmod", "KTArm.so"}) {
		Loaded m;
		Load(name, m);
		ASSERT_EQ(m.Bin->NumSections, (int)m.Elf.Loads.size()) << name;
		Uint32 base = ~0u;
		for (size_t i = 0; i < m.Elf.Loads.size(); i++) {
			const RLoad &l = m.Elf.Loads[i];
			const tBinarySection &s = m.Bin->LoadSections[i];
			EXPECT_EQ(s.Offset, l.Offset);
			EXPECT_EQ(s.Virtual, l.VAddr);
			EXPECT_EQ(s.FileSize, l.FileSize);
			EXPECT_EQ(s.MemSize, l.MemSize);
			EXPECT_EQ(s.Flags,
			          (l.Write ? 0u : BIN_SECTFLAG_RO) | (l.Exec ? BIN_SECTFLAG_EXEC : 0u));
			// Starting from all ones makes the first segment always lower, and Base must come out
			// as the lowest address whatever the segment order.
			base = std::min(base, l.VAddr);
		}
		EXPECT_EQ(m.Bin->Base, base);
		EXPECT_EQ(m.Bin->Interpreter, nullptr);
	}
}

// REL (KTBase, KTNotNeeded), RELA (KTArgs) and text relocations (KTText).
TEST_F(Elf, RelocatesAsReadelfSays)
{
	for (const char *name : {"KTBase.kmod", "KTArgs.kmod", "KTNotNeeded.kmod", "KTText.kmod"}) {
		SCOPED_TRACE(name);
		Loaded m;
		Load(name, m);
		const Elf32_Ehdr *h = (const Elf32_Ehdr *)m.L.Mem;
		// The entry point is a link address like any other, so the returned pointer must be
		// e_entry moved by Diff.
		EXPECT_EQ(ElfRelocate(m.L.Mem), (void *)(m.L.Diff() + h->e_entry));
		CheckI386Relocations(m);
		CheckLookups(m);
		CheckPagesRestored(m);
		// The symbol table has the hash table's nchain entries.
		const Uint32 *hash = (const Uint32 *)(m.L.Mem + m.Elf.Dyn["HASH"]);
		EXPECT_EQ(hash[1], m.Elf.Syms.size());
	}
}

TEST_F(Elf, RelPltOfTwentyFourBytesAppliesThreeEntries)
{
	Loaded m;
	Load("KTNotNeeded.kmod", m);
	// PLTRELSZ is in bytes and a REL entry takes 8, so 24 means three entries. Counting in RELA's
	// 12 bytes would give two and leave a slot unbound.
	ASSERT_EQ(m.Elf.Dyn["PLTRELSZ"], 24u);
	ASSERT_EQ(m.Elf.Dyn["PLTREL"], (Uint32)DT_REL);
	ASSERT_EQ(m.Elf.PltRelocs, 3);
	ASSERT_NE(ElfRelocate(m.L.Mem), nullptr);
	int slots = 0;
	for (const RReloc &r : m.Elf.Relocs) {
		if ((r.Info & 0xFF) != R_386_JMP_SLOT)
			continue;
		slots++;
		// A jump slot takes the bare symbol address; whatever the slot held before is not added.
		EXPECT_EQ(m.L.Word(r.Offset), gKernelSymbols[m.Elf.Syms[r.Info >> 8].Name]);
	}
	EXPECT_EQ(slots, 3);
}

TEST_F(Elf, WeakSymbols)
{
	Loaded m;
	Load("KTBase.kmod", m);
	ASSERT_NE(ElfRelocate(m.L.Mem), nullptr);
	Uint value = 0;
	// A defined weak symbol the kernel also exports takes the kernel's address.
	EXPECT_EQ(Elf_GetSymbol(m.L.Mem, "strlen", &value), 2);
	EXPECT_EQ(value, gKernelSymbols["strlen"]);
	// An undefined weak one the kernel lacks is looked up, reported, and left 0.
	EXPECT_EQ(HostShim_CountLog("Lookup of 'KTBase_NotInKernel' failed"), 1);
	// Data pointers point into the relocated image.
	ASSERT_EQ(Elf_GetSymbol(m.L.Mem, "gpKTBase_Value", &value), 1);
	Uint target = 0;
	ASSERT_EQ(Elf_GetSymbol(m.L.Mem, "giKTBase_Value", &target), 1);
	// value is the address of the pointer variable and target that of the integer, so the word
	// stored at value must equal target.
	EXPECT_EQ(*(const Uint32 *)(uintptr_t)value, target);
	EXPECT_EQ(*(const int *)(uintptr_t)target, 42);
}

TEST_F(Elf, UndefinedStrongSymbolsFailOnlyAfterAllAreReported)
{
	Loaded m;
	Load("KTUndef.kmod", m);
	EXPECT_EQ(ElfRelocate(m.L.Mem), nullptr);
	// One report for each name shows that the relocator goes on past the first failure instead of
	// stopping there.
	for (const char *missing : {"KTUndef_MissingOne", "giKTUndef_MissingTwo", "KTUndef_MissingWeak"})
		EXPECT_EQ(HostShim_CountLog((std::string("Lookup of '") + missing + "' failed").c_str()), 1)
		    << missing;
	CheckPagesRestored(m);

	// With both strong ones supplied the weak one no longer matters.
	Loaded again;
	// Laid out anew because the failed run may already have replaced words that hold REL addends.
	Load("KTUndef.kmod", again);
	gKernelSymbols["KTUndef_MissingOne"] = 0xC0200000;
	gKernelSymbols["giKTUndef_MissingTwo"] = 0xC0200010;
	EXPECT_NE(ElfRelocate(again.L.Mem), nullptr);
	CheckI386Relocations(again);
}

TEST_F(Elf, LibraryDependenciesAreRefused)
{
	Loaded m;
	Load("KTNeeded.kmod", m);
	// The refusal has to come before any write, which the byte comparison with Orig below
	// confirms.
	EXPECT_EQ(ElfRelocate(m.L.Mem), nullptr);
	EXPECT_EQ(HostShim_CountLog("Module requested lib 'KTBase.kmod'"), 1);
	// Nothing was bound or moved.
	EXPECT_EQ(memcmp(m.L.Mem, m.L.Orig.data(), m.L.Size), 0);
}

TEST_F(Elf, ImageWithoutSysvHashIsRefused)
{
	Loaded m;
	Load("KTGnuHash.kmod", m);
	EXPECT_EQ(ElfRelocate(m.L.Mem), nullptr);
	EXPECT_EQ(HostShim_CountLog("has no symbol hash table, not relocated"), 1);
	EXPECT_EQ(memcmp(m.L.Mem, m.L.Orig.data(), m.L.Size), 0);
}

TEST_F(Elf, ArmHandler)
{
	Loaded m;
	Load("KTArm.so", m);
	// Adds the two names this fixture imports, on top of the exports set up for every test.
	gKernelSymbols["ext_func"] = 0xC0300000;
	gKernelSymbols["ext_data"] = 0xC0300100;
	ASSERT_NE(ElfRelocate(m.L.Mem), nullptr);
	std::set<Uint32> types;
	for (const RReloc &r : m.Elf.Relocs) {
		const Uint32 type = r.Info & 0xFF;
		const Uint32 S = Expected(m, m.Elf.Syms[r.Info >> 8]);
		const Uint32 A = m.L.OrigWord(r.Offset);
		types.insert(type);
		switch (type) {
		case R_ARM_ABS32:
		case R_ARM_GLOB_DAT:
			// Here the addend counts for GLOB_DAT as well, unlike on i386, where the slot takes S
			// alone.
			EXPECT_EQ(m.L.Word(r.Offset), S + A);
			break;
		case R_ARM_JUMP_SLOT:
			EXPECT_EQ(m.L.Word(r.Offset), S);
			break;
		case R_ARM_RELATIVE:
			EXPECT_EQ(m.L.Word(r.Offset), (Uint32)m.L.Diff() + A);
			break;
		default:
			ADD_FAILURE() << "fixture has ARM relocation type " << type;
		}
	}
	// Proves that the fixture really contained all four types; otherwise a branch above could go
	// untested without notice.
	EXPECT_EQ(types, (std::set<Uint32>{R_ARM_ABS32, R_ARM_GLOB_DAT, R_ARM_JUMP_SLOT, R_ARM_RELATIVE}));
	CheckLookups(m);
}

TEST_F(Elf, HashOfTheEmptyNameIsZero)
{
	EXPECT_EQ(ElfHashString(""), 0u);
	// Long names fold the top nibble back in and never keep it.
	EXPECT_EQ(ElfHashString("a_rather_long_symbol_name_that_overflows") & 0xF0000000u, 0u);
}

// ---- Corrupt files: Elf_Load ---------------------------------------------------------------------

void Put32(Bytes &B, size_t Off, Uint32 V)
{
	// Off may be unaligned, so the bytes are copied. The caller must keep Off + 4 within the file.
	memcpy(B.data() + Off, &V, 4);
}
void Put16(Bytes &B, size_t Off, Uint16 V)
{
	memcpy(B.data() + Off, &V, 2);
}

// Offset of the first program header of Type (the fixture has each once).
size_t PhdrOf(const Bytes &B, Uint32 Type)
{
	// Returns the offset of the first match, or 0 if there is none. Offset 0 holds the ELF header
	// and cannot be a program header, so callers can test for it.
	const Elf32_Ehdr *h = (const Elf32_Ehdr *)B.data();
	for (int i = 0; i < h->e_phnum; i++) {
		const size_t off = h->e_phoff + i * sizeof(Elf32_Phdr);
		if (((const Elf32_Phdr *)(B.data() + off))->p_type == Type)
			return off;
	}
	return 0;
}

struct FileCase {
	const char *Name;
	std::function<void(Bytes &)> Corrupt;
	const char *Log; // expected warning, or nullptr
};

TEST_F(Elf, CorruptFilesAreRefused)
{
	const Bytes good = ReadFile(FixturePath("KTBase.kmod"));
	ASSERT_GT(good.size(), 0x400u);
	const size_t load = PhdrOf(good, PT_LOAD);
	const size_t stack = PhdrOf(good, 0x6474E551); // PT_GNU_STACK, becomes something else
	ASSERT_NE(load, 0u);
	ASSERT_NE(stack, 0u);
	// Plain offsets are ELF32 header fields: 28 is e_phoff, 42 e_phentsize, 44 e_phnum. Within a
	// program header +4 is the file offset, +8 the address, +16 the file size and +20 the memory
	// size. The header takes 52 bytes, so 40 cut it short, while 100 keep it whole but cannot hold
	// two program headers, which need 52 + 64 = 116.
	const FileCase cases[] = {
	    {"three bytes", [](Bytes &b) { b.resize(3); }, "Non-ELF File was passed to the ELF loader"},
	    {"not ELF", [](Bytes &b) { b[1] = 'X'; }, "Non-ELF File was passed to the ELF loader"},
	    {"header cut", [](Bytes &b) { b.resize(40); }, "File header is truncated"},
	    {"program headers cut", [](Bytes &b) { b.resize(100); }, "cannot be read"},
	    {"class 3", [](Bytes &b) { b[EI_CLASS] = 3; }, "Unknown EI_CLASS value 3"},
	    {"phoff 0", [](Bytes &b) { Put32(b, 28, 0); },
	     "File does not contain a program header (phoff == 0)"},
	    {"phoff past the end", [](Bytes &b) { Put32(b, 28, 0xFFFFFF00u); }, "cannot be read"},
	    {"phnum 65535", [](Bytes &b) { Put16(b, 44, 0xFFFF); }, "cannot be read"},
	    {"phentsize 40", [](Bytes &b) { Put16(b, 42, 40); },
	     "Header gives phentsize as 40, my type is 32"},
	    {"filesz above memsz", [&](Bytes &b) { Put32(b, load + 16, 0x100000); }, "is malformed"},
	    {"segment wraps",
	     [&](Bytes &b) {
		     // 0xFFFFF000 + 0x2000 passes 4 GiB and would come out as 0x1000 in 32 bits, an end
		     // below the start.
		     Put32(b, load + 8, 0xFFFFF000u);
		     Put32(b, load + 20, 0x2000);
	     },
	     "is malformed"},
	    {"interpreter too long",
	     [&](Bytes &b) {
		     // The stack header is retyped instead of adding one, which keeps every other offset
		     // in the file unchanged.
		     Put32(b, stack, PT_INTERP);
		     Put32(b, stack + 16, 0x7FFFFFFF);
	     },
	     "Interpreter path of 2147483647 bytes refused"},
	    {"interpreter empty",
	     [&](Bytes &b) {
		     Put32(b, stack, PT_INTERP);
		     Put32(b, stack + 16, 0);
	     },
	     "Interpreter path of 0 bytes refused"},
	    {"interpreter past the end",
	     [&](Bytes &b) {
		     Put32(b, stack, PT_INTERP);
		     // The length of 8 is acceptable in itself, so the refusal has to come from the failed
		     // read; no particular message is demanded.
		     Put32(b, stack + 4, 0xFFFFFF00u);
		     Put32(b, stack + 16, 8);
	     },
	     nullptr},
	};
	for (const FileCase &c : cases) {
		SCOPED_TRACE(c.Name);
		// Cleared for each case, so that a count of 1 cannot come from an earlier one.
		HostShim_ClearLog();
		Bytes file = good;
		c.Corrupt(file);
		EXPECT_EQ(Elf_Load(OpenFake(file)), nullptr);
		if (c.Log)
			EXPECT_EQ(HostShim_CountLog(c.Log), 1) << HostShim_Log();
	}
}

TEST_F(Elf, InterpreterIsTerminatedWhateverTheFileHolds)
{
	Bytes file = ReadFile(FixturePath("KTBase.kmod"));
	const size_t stack = PhdrOf(file, 0x6474E551);
	ASSERT_NE(stack, 0u);
	// Five bytes of the file (the "ELF" magic onwards), with no NUL among them.
	Put32(file, stack, PT_INTERP);
	// Offset 1 skips the 0x7F byte and a size of 3 takes just the letters E, L and F. No zero byte
	// is among them, so the terminator has to come from the loader.
	Put32(file, stack + 4, 1);
	Put32(file, stack + 16, 3);
	tBinary *bin = Elf_Load(OpenFake(file));
	ASSERT_NE(bin, nullptr);
	EXPECT_STREQ(bin->Interpreter, "ELF");
	std::free(bin);
}

// A minimal ELF64 file: header and one load segment.
Bytes Elf64File(Uint16 ShEntSize, Uint64 PhOff)
{
	// 64 bytes of header and 56 of program header make 120, the 0x78 given as p_filesz. The
	// program header is stored at 64 whatever PhOff says, so PhOff 0 yields a file that claims to
	// have none.
	Bytes b(64 + 56, 0);
	Elf64_Ehdr h = {};
	// Split into two literals because E would be read as another digit of the hexadecimal escape.
	// The length 4 leaves out the closing NUL.
	memcpy(h.e_ident,
	       "\x7F"
	       "ELF",
	       4);
	h.e_ident[EI_CLASS] = ELFCLASS64;
	h.e_machine = 62;
	h.e_entry = 0x1234;
	h.e_phoff = PhOff;
	h.e_phentsize = 56;
	h.e_phnum = 1;
	h.e_shentsize = ShEntSize;
	memcpy(b.data(), &h, sizeof(h));
	Elf64_Phdr ph = {};
	ph.p_type = PT_LOAD;
	ph.p_flags = PF_R | PF_X;
	ph.p_offset = 0;
	ph.p_vaddr = 0x400000;
	ph.p_filesz = 0x78;
	ph.p_memsz = 0x1000;
	memcpy(b.data() + 64, &ph, sizeof(ph));
	return b;
}

TEST_F(Elf, Elf64LoadsWithAWarningAboutItsSectionHeaderSize)
{
	// 40 is the ELF32 section header size. A wrong size there draws a warning only, while a
	// missing program header, tried further down, refuses the file.
	const Bytes file = Elf64File(40, 64);
	tBinary *bin = Elf_Load(OpenFake(file));
	ASSERT_NE(bin, nullptr);
	EXPECT_EQ(HostShim_CountLog("Header gives shentsize as 40, my type is 64"), 1);
	EXPECT_EQ(bin->NumSections, 1);
	EXPECT_EQ(bin->Base, 0x400000u);
	EXPECT_EQ(bin->Entry, 0x1234u);
	EXPECT_EQ(bin->LoadSections[0].MemSize, 0x1000u);
	EXPECT_EQ(bin->LoadSections[0].Flags, (Uint)(BIN_SECTFLAG_RO | BIN_SECTFLAG_EXEC));
	std::free(bin);

	HostShim_ClearLog();
	const Bytes none = Elf64File(64, 0);
	EXPECT_EQ(Elf_Load(OpenFake(none)), nullptr);
	EXPECT_EQ(HostShim_CountLog("No program header, panic!"), 1);
	// ELF64 images are described, never relocated or searched.
	Bytes mem(0x1000, 0);
	memcpy(mem.data(), file.data(), file.size());
	EXPECT_EQ(ElfRelocate(mem.data()), nullptr);
	Uint value;
	EXPECT_EQ(Elf_GetSymbol(mem.data(), "x", &value), 0);
}

// ---- Corrupt images in memory: the relocator and lookup ------------------------------------------

// The dynamic entry of Tag in a laid-out image (the fixture has it).
Elf32_Dyn *DynEntry(Layout &L, Sint32 Tag)
{
	// Finds the entry through the image's own headers and returns it in place, so that writing to
	// it alters the image. The walk ends at DT_NULL and relies on headers that are still intact.
	const Elf32_Ehdr *h = (const Elf32_Ehdr *)L.Mem;
	const Elf32_Phdr *ph = (const Elf32_Phdr *)(L.Mem + h->e_phoff);
	for (int i = 0; i < h->e_phnum; i++) {
		if (ph[i].p_type != PT_DYNAMIC)
			continue;
		for (Elf32_Dyn *d = (Elf32_Dyn *)(L.Mem + ph[i].p_vaddr - L.LowPage); d->d_tag != DT_NULL;
		     d++) {
			if (d->d_tag == Tag)
				return d;
		}
	}
	return nullptr;
}

Elf32_Phdr *Phdr(Layout &L, Uint32 Type)
{
	const Elf32_Ehdr *h = (const Elf32_Ehdr *)L.Mem;
	Elf32_Phdr *ph = (Elf32_Phdr *)(L.Mem + h->e_phoff);
	for (int i = 0; i < h->e_phnum; i++) {
		// The first match wins, so a caller that retypes what it gets is handed the next one on
		// the following call.
		if (ph[i].p_type == Type)
			return &ph[i];
	}
	return nullptr;
}

Uint32 *HashTable(Loaded &M)
{
	// Located by readelf's address rather than the image's dynamic entries, so it works even after
	// those were altered. Word 0 is the bucket count, word 1 the chain count, then come the
	// buckets and after them the chains.
	return (Uint32 *)(M.L.Mem + M.Elf.Dyn["HASH"] - M.L.LowPage);
}

Elf32_Rel *FirstRel(Loaded &M)
{
	return (Elf32_Rel *)(M.L.Mem + M.Elf.Dyn["REL"] - M.L.LowPage);
}

Elf32_Sym *SymbolNamed(Loaded &M, const char *Name)
{
	for (size_t i = 0; i < M.Elf.Syms.size(); i++) {
		// Parse keeps the null entry, so the index in readelf's list is also the index in the
		// image's symbol table.
		if (M.Elf.Syms[i].Name == Name)
			return (Elf32_Sym *)(M.L.Mem + M.Elf.Dyn["SYMTAB"] - M.L.LowPage) + i;
	}
	return nullptr;
}

// A program's copy relocation takes the bytes of the symbol found outside;
// with nothing found it fails (the symbol is not weak).
TEST_F(Elf, CopyRelocations)
{
	// Static, so its address can serve as the kernel symbol's value from which the relocator
	// copies.
	static const Uint32 kOutside = 0x5A5A1234;
	for (bool found : {true, false}) {
		SCOPED_TRACE(found ? "found" : "not found");
		HostShim_ClearLog();
		Loaded m;
		Load("KTCopy.elf", m);
		// Images may not need libraries: take the entry out to reach the copy.
		Elf32_Dyn *needed = DynEntry(m.L, DT_NEEDED);
		ASSERT_NE(needed, nullptr);
		// Given another tag rather than DT_NULL, which would end the table here and hide the
		// entries behind it.
		needed->d_tag = 0x6FFFFFF0;
		if (found)
			gKernelSymbols["giKTBase_Value"] = (Uint)(uintptr_t)&kOutside;
		else
			gKernelSymbols.erase("giKTBase_Value");
		const RReloc *copy = nullptr;
		for (const RReloc &r : m.Elf.Relocs)
			copy = (r.Info & 0xFF) == R_386_COPY ? &r : copy;
		ASSERT_NE(copy, nullptr);
		void *entry = ElfRelocate(m.L.Mem);
		if (found) {
			EXPECT_EQ(entry, (void *)(m.L.Diff() + ((const Elf32_Ehdr *)m.L.Mem)->e_entry));
			EXPECT_EQ(m.L.Word(copy->Offset), kOutside);
		} else {
			EXPECT_EQ(entry, nullptr);
			// The target keeps its zero bytes when there is nothing to copy.
			EXPECT_EQ(m.L.Word(copy->Offset), 0u);
			EXPECT_EQ(HostShim_CountLog("Lookup of 'giKTBase_Value' failed"), 1);
		}
	}
}

struct ImageCase {
	const char *Name;
	std::function<void(Loaded &)> Corrupt;
};

TEST_F(Elf, CorruptImagesAreRefusedWithoutAFault)
{
	// Builds a corruption that overwrites one dynamic value. Tag and Value are captured by copy,
	// as the inner lambda runs long after this one has returned.
	auto setDyn = [](Sint32 Tag, Uint32 Value) {
		return [=](Loaded &m) {
			Elf32_Dyn *d = DynEntry(m.L, Tag);
			ASSERT_NE(d, nullptr);
			d->d_val = Value;
		};
	};
	// The numbers aim at limits. A program header at 4080 ends at 4112, past the 4096-byte page,
	// and 200 of them take 6400 bytes. 0x40000000 buckets of 4 bytes come to exactly 4 GiB, which
	// is 0 in 32 bits. A target 2 bytes before the end leaves half of its word outside the image.
	const ImageCase cases[] = {
	    {"phoff beyond the header page", [](Loaded &m) { ((Elf32_Ehdr *)m.L.Mem)->e_phoff = 4080; }},
	    {"too many program headers", [](Loaded &m) { ((Elf32_Ehdr *)m.L.Mem)->e_phnum = 200; }},
	    {"phentsize", [](Loaded &m) { ((Elf32_Ehdr *)m.L.Mem)->e_phentsize = 56; }},
	    {"no load segment",
	     [](Loaded &m) {
		     // Ends because each pass retypes the first load segment still left.
		     while (Elf32_Phdr *p = Phdr(m.L, PT_LOAD))
			     p->p_type = PT_NULL;
	     }},
	    {"load segment wraps", [](Loaded &m) { Phdr(m.L, PT_LOAD)->p_memsz = 0xFFFFFFF0u; }},
	    {"dynamic segment outside", [](Loaded &m) { Phdr(m.L, PT_DYNAMIC)->p_vaddr = 0x7FFF0000; }},
	    {"dynamic segment huge",
	     [](Loaded &m) {
		     // Both sizes are raised together, so the case tests the segment's extent and not a
		     // file size above the memory size.
		     Phdr(m.L, PT_DYNAMIC)->p_filesz = 0x7FFFFFF0;
		     Phdr(m.L, PT_DYNAMIC)->p_memsz = 0x7FFFFFF0;
	     }},
	    {"no hash table", [](Loaded &m) { DynEntry(m.L, DT_HASH)->d_tag = 0x6FFFFEF5; }},
	    {"hash table outside", setDyn(DT_HASH, 0x7FFF0000)},
	    {"hash table unaligned", setDyn(DT_HASH, 0x1A5)},
	    {"no buckets", [](Loaded &m) { HashTable(m)[0] = 0; }},
	    {"huge bucket count", [](Loaded &m) { HashTable(m)[0] = 0x40000000; }},
	    {"huge chain count", [](Loaded &m) { HashTable(m)[1] = 0x10000000; }},
	    {"symbol table outside", setDyn(DT_SYMTAB, 0xFFFFFF00u)},
	    {"string table outside", setDyn(DT_STRTAB, 0x7FFF0000)},
	    {"string table size huge", setDyn(DT_STRSZ, 0x7FFFFFFF)},
	    {"symbol name out of range", [](Loaded &m) { SymbolNamed(m, "Log_Log")->st_name = 0x00FFFFFF; }},
	    {"name cut by the string table size",
	     [](Loaded &m) {
		     Elf32_Sym *sym = SymbolNamed(m, "Log_Log");
		     // Leaves only "Log" inside the table, so the name has no terminator within the stated
		     // size.
		     DynEntry(m.L, DT_STRSZ)->d_val = sym->st_name + 3;
	     }},
	    {"relocation table outside", setDyn(DT_REL, 0x7FFF0000)},
	    {"relocation table size huge", setDyn(DT_RELSZ, 0x7FFFFFF8)},
	    {"relocation entry size 0", setDyn(DT_RELENT, 0)},
	    {"PLT table huge", setDyn(DT_PLTRELSZ, 0x10000000)},
	    {"relocation target outside", [](Loaded &m) { FirstRel(m)->r_offset = 0x7FFFFFF0; }},
	    {"relocation target at the image end",
	     [](Loaded &m) { FirstRel(m)->r_offset = (Uint32)(m.L.LowPage + m.L.Size - 2); }},
	    {"relocation symbol out of range",
	     [](Loaded &m) { FirstRel(m)->r_info = (0xFFFFFFu << 8) | R_386_32; }},
	    {"unknown relocation type",
	     [](Loaded &m) { FirstRel(m)->r_info = (FirstRel(m)->r_info & ~0xFFu) | 0x55; }},
	    {"unknown machine", [](Loaded &m) { ((Elf32_Ehdr *)m.L.Mem)->e_machine = 62; }},
	};
	for (const ImageCase &c : cases) {
		SCOPED_TRACE(c.Name);
		Loaded m;
		Load("KTBase.kmod", m);
		// A fatal failure in Load returns only from Load; going on would corrupt an image that is
		// not there.
		if (::testing::Test::HasFatalFailure())
			return;
		gPageFlags.clear();
		c.Corrupt(m);
		EXPECT_EQ(ElfRelocate(m.L.Mem), nullptr);
		// Even a run that gives up halfway must not leave a page copy-on-write.
		for (auto &[page, flags] : gPageFlags)
			EXPECT_EQ(flags & MM_PAGE_COW, 0u);
		// The result is ignored since some cases damage only relocations and leave the name
		// findable. What matters is that the search stays inside the heap block, which
		// AddressSanitizer watches.
		Uint value;
		(void)Elf_GetSymbol(m.L.Mem, "DriverInfo", &value);
	}
}

TEST_F(Elf, CorruptHashChainsEndTheSearch)
{
	const std::function<void(Loaded &)> cases[] = {
	    // Every bucket names a symbol past the table.
	    [](Loaded &m) {
		    Uint32 *h = HashTable(m);
		    // The table has h[1] symbols, numbered from 0, so h[1] + 5 lies beyond its end.
		    for (Uint32 i = 0; i < h[0]; i++)
			    h[2 + i] = h[1] + 5;
	    },
	    // A chain that loops without coming back to its first symbol.
	    [](Loaded &m) {
		    Uint32 *h = HashTable(m);
		    Uint32 *chains = h + 2 + h[0];
		    for (Uint32 i = 0; i < h[0]; i++)
			    h[2 + i] = 1;
		    // Every bucket starts at symbol 1, which leads to 2, and 2 leads to itself. A search
		    // that only watched for its starting symbol would never stop.
		    chains[1] = 2;
		    for (Uint32 i = 2; i < h[1]; i++)
			    chains[i] = i;
	    },
	    // Chains that point past the table.
	    [](Loaded &m) {
		    Uint32 *h = HashTable(m);
		    Uint32 *chains = h + 2 + h[0];
		    for (Uint32 i = 0; i < h[1]; i++)
			    chains[i] = 0xFFFFFFF0u;
	    },
	};
	for (auto &corrupt : cases) {
		Loaded m;
		Load("KTBase.kmod", m);
		// Relocated while still sound, so that only the search meets the damaged table.
		ASSERT_NE(ElfRelocate(m.L.Mem), nullptr);
		corrupt(m);
		Uint value = 0;
		// An absent name makes the search follow its chain until something ends it, which is the
		// case that could run on for ever.
		EXPECT_EQ(Elf_GetSymbol(m.L.Mem, "NoSuchSymbolAnywhere", &value), 0);
		(void)Elf_GetSymbol(m.L.Mem, "DriverInfo", &value);
	}
}

} // namespace
