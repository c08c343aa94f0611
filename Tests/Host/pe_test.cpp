// The PE loader on the fixture that CMake links with lld-link (Tests/PE),
// held against llvm-readobj's account of the same file; then corrupt
// images, which must be refused without a fault (the build runs under
// AddressSanitizer and every image lies in a heap block of exactly its size).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>
#include <binary.h>
#include <pe.h>

#undef malloc
#undef calloc
#undef realloc
#undef free

// The loader defines this record; declaring it here lets the install test compare its address with
// what was registered.
extern "C" tBinaryType gPE_Loader;

namespace
{

using Bytes = std::vector<Uint8>;

// Maps a descriptor to bytes it does not own, so an entry must be erased before its vector goes
// away, as Load does.
std::map<int, const Bytes *> gFiles;
// A set never moves its strings on insertion, so pointers handed out earlier stay valid, and a
// repeated path yields the same pointer.
std::set<std::string> gInterps;
tBinaryType *gRegistered;

} // namespace

// Stands in for the kernel's file read: an unknown descriptor gives (size_t)-1, an offset at or
// past the end gives 0, and a read crossing the end gives a short count.
extern "C" size_t VFS_ReadAt(int FD, Uint64 Offset, size_t Length, void *Buffer)
{
	auto it = gFiles.find(FD);
	if (it == gFiles.end())
		return (size_t)-1;
	const Bytes &b = *it->second;
	// This check must come first, as it keeps the subtraction below from wrapping.
	if (Offset >= b.size())
		return 0;
	// With 100 bytes in the file, Offset 90 and Length 20 copy 10 bytes.
	const size_t n = std::min<Uint64>(Length, b.size() - Offset);
	std::copy(b.data() + (size_t)Offset, b.data() + (size_t)Offset + n, (Uint8 *)Buffer);
	return n;
}

extern "C" char *Binary_RegInterp(const char *Path)
{
	return Path ? const_cast<char *>(gInterps.insert(Path).first->c_str()) : nullptr;
}

extern "C" int Binary_RegisterType(tBinaryType *Type)
{
	gRegistered = Type;
	return 1;
}

namespace
{

Bytes ReadFile(const std::string &Path)
{
	std::ifstream f(Path, std::ios::binary);
	return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. The exit status is not looked at, so a failed run shows up later as missing sections.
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

// llvm-readobj's "Key: value" lines, the file headers apart from each section.
struct ReadObj {
	std::map<std::string, std::string> Headers;
	std::vector<std::map<std::string, std::string>> Sections;
};

std::string Trim(const std::string &S)
{
	const size_t a = S.find_first_not_of(" \t");
	const size_t b = S.find_last_not_of(" \t\r");
	return a == std::string::npos ? "" : S.substr(a, b - a + 1);
}

// A single pass in which cur points at the map being filled: the headers first, then the newest
// section. emplace_back may move the older maps, so cur is set again right after it.
ReadObj RunReadObj(const std::string &Path)
{
	ReadObj r;
	std::istringstream in(Run(std::string(KOVRA_READOBJ " --file-headers --sections ") + Path));
	std::string line;
	std::map<std::string, std::string> *cur = &r.Headers;
	while (std::getline(in, line)) {
		const std::string t = Trim(line);
		if (t == "Section {") {
			r.Sections.emplace_back();
			cur = &r.Sections.back();
			continue;
		}
		const size_t colon = t.find(": ");
		// The first value seen for a key wins, so a later line with the same key in the same block
		// cannot replace it.
		if (colon != std::string::npos && !cur->count(t.substr(0, colon)))
			(*cur)[t.substr(0, colon)] = t.substr(colon + 2);
		else if (t.rfind("Characteristics [ (", 0) == 0)
			(*cur)["Characteristics"] = t.substr(19, t.find(')') - 19);
	}
	return r;
}

// Base 0 lets stoul take both "512" and "0x1000". A missing key records a test failure and gives
// 0, so the caller carries on.
Uint32 Num(const std::map<std::string, std::string> &M, const std::string &Key)
{
	auto it = M.find(Key);
	EXPECT_NE(it, M.end()) << Key;
	return it == M.end() ? 0 : (Uint32)std::stoul(it->second, nullptr, 0);
}

// The binary is released with std::free, so unique_ptr's default delete must not be used on it.
struct BinFree {
	void operator()(tBinary *B) const { std::free(B); }
};
using BinPtr = std::unique_ptr<tBinary, BinFree>;

class PE : public ::testing::Test
{
  public:
	void SetUp() override
	{
		HostShim_ClearLog();
		gFiles.clear();
		Fixture = ReadFile(KOVRA_PE_FIXTURE);
		// An unreadable file comes back empty and stops the test here. Later tests also copy the
		// first 0x400 bytes without checking again.
		ASSERT_GT(Fixture.size(), 0x400u);
	}

	// The image in a heap block of exactly its size.
	BinPtr Load(const Bytes &Image)
	{
		Bytes exact(Image.begin(), Image.end());
		// Spare capacity behind the data would let a read just past the end go unnoticed.
		exact.shrink_to_fit();
		gFiles[7] = &exact;
		BinPtr b(PE_Load(7));
		gFiles.erase(7);
		return b;
	}

	// Views the bytes in place, so assigning through the result edits the image. There is no
	// bounds check: Offset plus the size of T must stay within the vector.
	template <typename T> T &At(Bytes &Image, size_t Offset)
	{
		return *reinterpret_cast<T *>(Image.data() + Offset);
	}
	// Byte 60 of the DOS header holds the offset of the PE signature. This and the helpers below
	// read the untouched Fixture, so their results stay right while a copy is being corrupted.
	Uint32 PeOffs() { return At<Uint32>(Fixture, 60); }
	// Offsets of the file header, optional header and section table.
	size_t FileHdr() { return PeOffs() + 4; }
	size_t OptHdr() { return FileHdr() + sizeof(tPE_FILE_HEADER); }
	// The 16-bit field at offset 16 of the file header is the optional header's size, which
	// decides where the table starts.
	size_t Table() { return OptHdr() + At<Uint16>(Fixture, FileHdr() + 16); }

	Bytes Fixture;
};

TEST_F(PE, InstallRegistersThePeDosType)
{
	// Cleared first so that a registration left by an earlier call cannot satisfy the check.
	gRegistered = nullptr;
	EXPECT_EQ(PE_Install(nullptr), 0);
	ASSERT_EQ(gRegistered, &gPE_Loader);
	// 0x5A4D is "MZ" read as a little-endian 16-bit value, and the mask limits the comparison to
	// those two bytes.
	EXPECT_EQ(gPE_Loader.Ident, 0x5A4Du);
	EXPECT_EQ(gPE_Loader.Mask, 0xFFFFu);
	EXPECT_STREQ(gPE_Loader.Name, "PE/DOS");
	EXPECT_EQ(gPE_Loader.Load, &PE_Load);
	Uint v = 0;
	EXPECT_EQ(gPE_Loader.GetSymbol(Fixture.data(), "start", &v), 0);
}

// Every section as readobj reports it, after the 4 KiB header section; raw
// padding past VirtualSize (FileAlignment 0x200) is not taken from the file.
TEST_F(PE, FixtureMatchesReadObj)
{
	const ReadObj ro = RunReadObj(KOVRA_PE_FIXTURE);
	ASSERT_EQ(ro.Sections.size(), 3u);
	ASSERT_EQ(Num(ro.Headers, "FileAlignment"), 512u);
	const Uint32 base = Num(ro.Headers, "ImageBase");

	BinPtr b = Load(Fixture);
	ASSERT_TRUE(b);
	EXPECT_STREQ(b->Interpreter, "/Kovra/Libs/ld-kovra.so");
	EXPECT_EQ(b->Base, base);
	EXPECT_EQ(b->Entry, base + Num(ro.Headers, "AddressOfEntryPoint"));
	ASSERT_EQ(b->NumSections, 4);
	// The header section maps the start of the file at the image base as one full page, with no
	// flags set.
	const tBinarySection &h = b->LoadSections[0];
	EXPECT_EQ(h.Offset, 0u);
	EXPECT_EQ(h.Virtual, base);
	EXPECT_EQ(h.FileSize, 4096u);
	EXPECT_EQ(h.MemSize, 4096u);
	EXPECT_EQ(h.Flags, 0u);

	// Spelled out apart from the values derived in the loop, so a mistake in the derivation cannot
	// hide a wrong result.
	const std::map<std::string, Uint> wantFlags = {{".text", 3}, {".rdata", 1}, {".data", 0}};
	for (size_t i = 0; i < ro.Sections.size(); i++) {
		const auto &s = ro.Sections[i];
		const tBinarySection &got = b->LoadSections[i + 1];
		// readobj prints the name followed by its bytes in parentheses, so the text is cut at the
		// first space.
		const std::string name = s.at("Name").substr(0, s.at("Name").find(' '));
		SCOPED_TRACE(name);
		const Uint32 vsize = Num(s, "VirtualSize"), raw = Num(s, "RawDataSize");
		EXPECT_EQ(got.Offset, Num(s, "PointerToRawData"));
		EXPECT_EQ(got.Virtual, base + Num(s, "VirtualAddress"));
		EXPECT_EQ(got.MemSize, vsize);
		// With 0x200 raw bytes and a VirtualSize of 0x1A4, only 0x1A4 are read. If VirtualSize is
		// the larger, FileSize stays at the raw size and the rest of the memory has no file data.
		EXPECT_EQ(got.FileSize, std::min(raw, vsize));
		const Uint32 ch = Num(s, "Characteristics");
		// Bit 0 is set for a section that is not writable and bit 1 for an executable one:
		// 0x60000020 gives 1, then 3.
		Uint want = (ch & 0x80000000u) ? 0 : 1;
		if (ch & 0x20000000u)
			want |= 2;
		EXPECT_EQ(got.Flags, want);
		ASSERT_TRUE(wantFlags.count(name));
		EXPECT_EQ(got.Flags, wantFlags.at(name));
	}
}

// The section table is where OptHeaderSize says, not right after 248 bytes.
TEST_F(PE, SectionTableFollowsOptHeaderSize)
{
	BinPtr want = Load(Fixture);
	ASSERT_TRUE(want);
	Bytes moved = Fixture;
	const size_t table = Table(), count = At<Uint16>(Fixture, FileHdr() + 2);
	// An entry takes 40 bytes. The shifted table must still end within the first 0x400 bytes, or
	// it could overwrite section data and spoil the comparison.
	ASSERT_LE(table + 16 + count * 40, 0x400u);
	std::copy_backward(Fixture.begin() + table, Fixture.begin() + table + count * 40,
	                   moved.begin() + table + 16 + count * 40);
	// Filling the gap makes a loader that still looks at the old place read garbage instead of a
	// leftover copy of the first entry.
	std::fill(moved.begin() + table, moved.begin() + table + 16, 0xEE);
	At<Uint16>(moved, FileHdr() + 16) += 16;
	BinPtr got = Load(moved);
	ASSERT_TRUE(got);
	ASSERT_EQ(got->NumSections, want->NumSections);
	for (int i = 0; i < got->NumSections; i++) {
		EXPECT_EQ(got->LoadSections[i].Offset, want->LoadSections[i].Offset) << i;
		EXPECT_EQ(got->LoadSections[i].Virtual, want->LoadSections[i].Virtual) << i;
		EXPECT_EQ(got->LoadSections[i].MemSize, want->LoadSections[i].MemSize) << i;
	}
}

TEST_F(PE, CorruptImagesAreRefused)
{
	struct Case {
		const char *Name;
		std::function<void(PE &, Bytes &)> Mutate;
		// Bad header offsets and a bad signature end in the DOS path and log its warning; a file
		// without MZ, or one refused after its signature was accepted, must not.
		bool MzWarning; // refused as a plain DOS executable
	};
	// In a section entry, offset 8 is VirtualSize, 12 VirtualAddress and 20 the raw data offset;
	// offset 28 of the optional header is the image base. With a base of 0x400000, address
	// 0xFFBFFFF8 lands at 0xFFFFFFF8, so a section over 8 bytes long passes 4 GiB.
	const std::vector<Case> cases = {
	    {"not MZ", [](PE &, Bytes &b) { b[0] = 'X'; }, false},
	    {"header offset past the end", [](PE &t, Bytes &b) { t.At<Uint32>(b, 60) = (Uint32)b.size(); },
	     true},
	    {"header offset near 4 GiB", [](PE &t, Bytes &b) { t.At<Uint32>(b, 60) = 0xFFFFFFF0u; }, true},
	    {"header straddles the end",
	     [](PE &t, Bytes &b) { t.At<Uint32>(b, 60) = (Uint32)b.size() - 100; }, true},
	    {"no PE signature", [](PE &t, Bytes &b) { b[t.PeOffs() + 1] = 'X'; }, true},
	    {"machine x86-64", [](PE &t, Bytes &b) { t.At<Uint16>(b, t.FileHdr()) = 0x8664; }, false},
	    {"PE32+ magic", [](PE &t, Bytes &b) { t.At<Uint16>(b, t.OptHdr()) = 0x20B; }, false},
	    {"optional header too short", [](PE &t, Bytes &b) { t.At<Uint16>(b, t.FileHdr() + 16) = 8; },
	     false},
	    {"optional header size past the end",
	     [](PE &t, Bytes &b) { t.At<Uint16>(b, t.FileHdr() + 16) = 0xFFFF; }, false},
	    {"65535 sections", [](PE &t, Bytes &b) { t.At<Uint16>(b, t.FileHdr() + 2) = 0xFFFF; }, false},
	    {"section wraps the address space",
	     [](PE &t, Bytes &b) { t.At<Uint32>(b, t.Table() + 12) = 0xFFBFFFF8u; }, false},
	    {"section size wraps the address space",
	     [](PE &t, Bytes &b) { t.At<Uint32>(b, t.Table() + 8) = 0xFFFFFFFFu; }, false},
	    {"raw offset wraps", [](PE &t, Bytes &b) { t.At<Uint32>(b, t.Table() + 20) = 0xFFFFFFFAu; },
	     false},
	    {"raw data past the end",
	     [](PE &t, Bytes &b) { t.At<Uint32>(b, t.Table() + 20) = (Uint32)b.size() - 4; }, false},
	    {"image base at the top", [](PE &t, Bytes &b) { t.At<Uint32>(b, t.OptHdr() + 28) = 0xFFFFF000u; },
	     false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.Name);
		HostShim_ClearLog();
		Bytes b = Fixture;
		c.Mutate(*this, b);
		EXPECT_FALSE(Load(b));
		EXPECT_EQ(HostShim_CountLog("'MZ_Open' unimplemented"), c.MzWarning ? 1 : 0)
		    << HostShim_Log();
	}
}

// Every truncation before the last byte a section takes from the file is
// refused without reading past the file; from there on the image loads.
TEST_F(PE, TruncatedImagesAreRefused)
{
	BinPtr whole = Load(Fixture);
	ASSERT_TRUE(whole);
	size_t need = 0;
	// Section 0 is skipped because its 4096 bytes are a fixed header page, not a range requested
	// by the section table.
	for (int i = 1; i < whole->NumSections; i++) {
		const tBinarySection &s = whole->LoadSections[i];
		need = std::max<size_t>(need, (size_t)s.Offset + s.FileSize);
	}
	// This guarantees that the cuts below pass through the headers, the section table and the
	// section data alike.
	ASSERT_GT(need, Table() + 3 * 40);
	ASSERT_LE(need, Fixture.size());
	// The bound is inclusive so that the shortest loadable image is tried too: if need were 0x800,
	// 0x7FF bytes must fail and 0x800 must load.
	for (size_t len = 0; len <= need; len++) {
		Bytes b(Fixture.begin(), Fixture.begin() + len);
		EXPECT_EQ(!!Load(b), len == need) << len;
	}
}

// 0x78 is 120 bytes, three table entries of 40. The failure setting is global, so it is put back
// to 0 before the test ends.
TEST_F(PE, SectionTableAllocationFailureIsReported)
{
	HostShim_FailAllocations(1);
	EXPECT_FALSE(Load(Fixture));
	EXPECT_EQ(HostShim_CountLog("PE_Load - Unable to allocate `peSections`, 0x78 bytes"), 1)
	    << HostShim_Log();
	HostShim_FailAllocations(0);
}

// The import directory is followed only inside the image; nothing is written.
TEST_F(PE, RelocateIsDiagnosticOnly)
{
	struct Case {
		const char *Name;
		Uint32 ImportRVA, ImportSize, DLLName;
		const char *Text; // written at DLLName when it lies in the image
		const char *Want; // the DLL line expected, or NULL for none
	};
	constexpr Uint32 kSize = 0x1000;
	// A 20-byte descriptor at kSize - 10 would end 10 bytes outside the image. The unterminated
	// name fills exactly the last three bytes, so no NUL follows it inside the buffer.
	const Case cases[] = {
	    {"one DLL", 0x800, 40, 0x900, "kernel32.dll", "DLL Required 'kernel32.dll'"},
	    {"directory past the image", 0xFFFFFFF0u, 40, 0x900, "x", nullptr},
	    {"directory straddling the end", kSize - 10, 40, 0x900, "x", nullptr},
	    {"name past the image", 0x800, 40, 0xFFFFFFFFu, nullptr, "DLL Required ''"},
	    {"name unterminated at the end", 0x800, 40, kSize - 3, "abc", "DLL Required 'abc'"},
	    {"no directory", 0, 0, 0x900, "x", nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.Name);
		HostShim_ClearLog();
		Bytes image(Fixture.begin(), Fixture.begin() + 0x400);
		// The added bytes are zero, which ends the descriptor list and terminates names that stop
		// short of the image's end.
		image.resize(kSize);
		image.shrink_to_fit();
		At<Uint32>(image, OptHdr() + 56) = kSize; // ImageSize
		At<tPE_DATA_DIR>(image, OptHdr() + 96 + 8 * PE_DIR_IMPORT) = {c.ImportRVA, c.ImportSize};
		// The sum is taken in 64 bits: 0xFFFFFFF0 + 20 would wrap to 4 in 32 bits and pass. Offset
		// 12 of a descriptor holds the RVA of the DLL name.
		if ((Uint64)c.ImportRVA + 20 <= kSize)
			At<Uint32>(image, c.ImportRVA + 12) = c.DLLName;
		if (c.Text && c.DLLName < kSize) {
			const size_t n = std::min<size_t>(std::string(c.Text).size(), kSize - c.DLLName);
			std::copy(c.Text, c.Text + n, image.begin() + c.DLLName);
		}
		const Bytes before = image;
		EXPECT_EQ(PE_Relocate(image.data()), 0);
		EXPECT_EQ(image, before);
		EXPECT_EQ(HostShim_CountLog("DLL Required"), c.Want ? 1 : 0) << HostShim_Log();
		if (c.Want)
			EXPECT_EQ(HostShim_CountLog(c.Want), 1) << HostShim_Log();
		// The directory listing must reach its last entry even when the import directory is
		// unusable.
		EXPECT_EQ(HostShim_CountLog("directory[15] = {RVA=0x0,Size=0x0}"), 1) << HostShim_Log();
	}
	// Headers outside the header page are not followed.
	Bytes image(Fixture.begin(), Fixture.begin() + 0x400);
	image.resize(kSize);
	At<Uint32>(image, 60) = 0x7FFFFFFF;
	EXPECT_EQ(PE_Relocate(image.data()), 0);
}

} // namespace
