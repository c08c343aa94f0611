// MBR partition tables: images partitioned by the host's sfdisk (the
// oracle is its own JSON account), the same images with bytes patched into
// broken tables, and garbage tables that must end in errors, never a hang.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host_rename.h"
#include <kovra.h>

#include "storage_fakes.h"
#include <vfs.h>

#include "Storage/LVM/lvm_int.h"
#include "host_shim.h"

namespace
{

struct Range {
	Uint64 Start, Size;
	bool operator==(const Range &o) const { return Start == o.Start && Size == o.Size; }
};
std::ostream &operator<<(std::ostream &os, const Range &r)
{
	return os << r.Start << "+" << r.Size;
}

struct Image {
	Uint64 Sectors;
	Range Extended;           // 0+0 for none
	std::vector<Range> Parts; // data partitions in table order
	std::vector<Uint8> Bytes;
};

std::map<std::string, Image> gImages;

// Runs the generator into a fresh directory and loads what it made.
void LoadImages()
{
	if (!gImages.empty())
		return;
	char dir[] = "/tmp/kovra-mbr-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	const std::string cmd = std::string("python3 ") + KOVRA_MBR_GEN + " " + dir;
	FILE *p = popen(cmd.c_str(), "r");
	ASSERT_NE(p, nullptr);
	std::string out;
	char buf[512];
	while (fgets(buf, sizeof buf, p))
		out += buf;
	ASSERT_EQ(pclose(p), 0) << out;
	std::istringstream lines(out);
	for (std::string line; std::getline(lines, line);) {
		std::istringstream words(line);
		std::string name, range;
		Image img;
		words >> name >> img.Sectors;
		bool first = true;
		while (words >> range) {
			const Range r{std::stoull(range.substr(0, range.find(':'))),
			              std::stoull(range.substr(range.find(':') + 1))};
			if (first)
				img.Extended = r;
			else
				img.Parts.push_back(r);
			first = false;
		}
		std::ifstream f(std::string(dir) + "/" + name + ".img", std::ios::binary);
		img.Bytes.assign(std::istreambuf_iterator<char>(f), {});
		ASSERT_EQ(img.Bytes.size(), img.Sectors * 512) << name;
		gImages[name] = img;
	}
	std::system((std::string("rm -rf ") + dir).c_str());
	ASSERT_EQ(gImages.size(), 5u);
}

// A registered disk: the partition slots in index order (empty slots as
// nullptr) and the disk behind them.
struct Registered {
	RamDisk *Disk;
	tLVM_Vol *Vol;
	std::vector<const tLVM_SubVolume *> Slots;

	std::vector<Range> Parts() const
	{
		std::vector<Range> v;
		for (const tLVM_SubVolume *sv : Slots)
			if (sv)
				v.push_back({sv->FirstBlock, sv->BlockCount});
		return v;
	}
};

// Registers a disk, which must stay alive until the volume is forgotten.
Registered RegisterDisk(RamDisk *Disk, Uint64 Blocks)
{
	const std::string name = DiskName("mbr");
	Registered r{
	    Disk, (tLVM_Vol *)LVM_AddVolume(&kRamDiskType, name.c_str(), Disk, 512, (size_t)Blocks), {}};
	if (r.Vol)
		for (int i = 0; i < r.Vol->nSubVolumes; i++)
			r.Slots.push_back(r.Vol->SubVolumes[i]);
	return r;
}

Registered Register(const std::vector<Uint8> &Bytes, Uint64 Blocks)
{
	RamDisk *disk = new RamDisk(0, 512);
	disk->Data = Bytes;
	return RegisterDisk(disk, Blocks);
}

// Unregisters every idle volume (nothing holds their nodes) and frees the
// disk behind this one unless the caller keeps it.
void Forget(Registered &R, bool KeepDisk = false)
{
	LVM_Cleanup();
	if (!KeepDisk)
		delete R.Disk;
	R = {};
}

Uint32 Get32(const std::vector<Uint8> &B, size_t At)
{
	Uint32 v;
	memcpy(&v, B.data() + At, 4);
	return v;
}
void Put32(std::vector<Uint8> &B, size_t At, Uint32 V)
{
	memcpy(B.data() + At, &V, 4);
}
size_t EntryAt(Uint64 Block, int Index)
{
	return (size_t)Block * 512 + 446 + (size_t)Index * 16;
}
void CopyEntry(std::vector<Uint8> &B, size_t From, size_t To)
{
	memcpy(B.data() + To, B.data() + From, 16);
}

// Block numbers of the EBRs in chain order (read the way the standard
// describes, to aim the patches).
std::vector<Uint64> Chain(const Image &Img)
{
	std::vector<Uint64> v;
	const Uint64 e = Img.Extended.Start;
	for (Uint64 at = e; v.size() < 16;) {
		v.push_back(at);
		const Uint32 link = Get32(Img.Bytes, EntryAt(at, 1) + 8);
		if (!link)
			break;
		at = e + link;
	}
	return v;
}

class Mbr : public testing::Test
{
  protected:
	static void SetUpTestSuite() { LoadImages(); }
	void SetUp() override
	{
		HostShim_ClearLog();
		ASSERT_FALSE(gImages.empty());
	}
};

TEST_F(Mbr, SfdiskImagesGiveSfdisksPartitions)
{
	for (const auto &[name, img] : gImages) {
		SCOPED_TRACE(name);
		HostShim_ClearLog();
		Registered r = Register(img.Bytes, img.Sectors);
		ASSERT_NE(r.Vol, nullptr);
		EXPECT_EQ(r.Parts(), img.Parts);
		EXPECT_EQ(r.Slots.size(), img.Parts.size());
		EXPECT_EQ(HostShim_CountLog("TODO: Hand off to GPT"), name == "gpt" ? 1 : 0);
		EXPECT_EQ(HostShim_CountLog("LVM MBR"), 0);
		// Each partition's node reads the image at sfdisk's offsets.
		tVFS_Node *dir = &r.Vol->DirNode;
		for (size_t i = 0; i < img.Parts.size(); i++) {
			tVFS_Node *n = dir->Type->FindDir(dir, std::to_string(i).c_str(), 0);
			ASSERT_NE(n, nullptr);
			EXPECT_EQ(n->Size, img.Parts[i].Size * 512);
			for (Uint64 off : {(Uint64)3, n->Size - 1500}) {
				std::vector<Uint8> buf(1000);
				ASSERT_EQ(n->Type->Read(n, off, buf.size(), buf.data(), 0), buf.size());
				EXPECT_TRUE(
				    std::equal(buf.begin(), buf.end(),
				               img.Bytes.begin() + (long)(img.Parts[i].Start * 512 + off)));
			}
			n->Type->Close(n);
		}
		Forget(r);
	}
}

struct Patch {
	const char *What;
	std::function<void(std::vector<Uint8> &, const std::vector<Uint64> &)> Apply;
	std::vector<int> Keep; // indices into the good image's partitions
	std::map<std::string, int> Logs;
	Uint64 Blocks = 0; // disk size when not the image's
	int Slots = -1;    // partition slots when not Keep.size()
};

// Patches of the "standard" image: primaries 0 and 1 (entries 0 and 1), the
// extended partition in entry 2, logical partitions 2, 3 and 4.
std::vector<Patch> Patches()
{
	return {
	    {"two extended entries",
	     [](auto &B, auto &) { CopyEntry(B, EntryAt(0, 2), EntryAt(0, 3)); },
	     {0, 1, 2, 3, 4},
	     {{"LBA MBR: Volume", 1}, {"has multiple extended partitions, ignoring all but first", 1}}},
	    {"three extended entries",
	     [](auto &B, auto &) {
		     CopyEntry(B, EntryAt(0, 2), EntryAt(0, 3));
		     CopyEntry(B, EntryAt(0, 2), EntryAt(0, 1));
	     },
	     {0, 2, 3, 4},
	     {{"has multiple extended partitions, ignoring all but first", 2}}},
	    {"cyclic chain back to the second EBR",
	     [](auto &B, auto &C) { CopyEntry(B, EntryAt(C[0], 1), EntryAt(C[2], 1)); },
	     {0, 1, 2, 3, 4},
	     {{"extended partition chain loops back to", 2}}},
	    {"EBR linking to itself",
	     [](auto &B, auto &C) { CopyEntry(B, EntryAt(C[0], 1), EntryAt(C[1], 1)); },
	     {0, 1, 2, 3},
	     {{"extended partition chain loops back to", 2}}},
	    {"disk shorter than the table", [](auto &, auto &) {}, {0, 1, 2, 3}, {}, 20000},
	    {"primary running past the disk end",
	     [](auto &B, auto &) { Put32(B, EntryAt(0, 1) + 12, 0xFFFFFFF0); },
	     {0, 2, 3, 4},
	     {{"lies outside the disk", 1}},
	     0,
	     5},
	    {"logical partition starting past the disk end",
	     [](auto &B, auto &C) { Put32(B, EntryAt(C[1], 0) + 8, 0x7FFFFFF0); },
	     {0, 1, 2, 4},
	     {{"lies outside the disk", 1}},
	     0,
	     5},
	    {"48-bit start beyond the disk",
	     [](auto &B, auto &) {
		     B[EntryAt(0, 0)] = 0x81;
		     B[EntryAt(0, 0) + 2] = 1;
	     },
	     {1, 2, 3, 4},
	     {{"lies outside the disk", 1}},
	     0,
	     5},
	    {"48-bit form with zero high parts",
	     [](auto &B, auto &) {
		     B[EntryAt(0, 0)] = 0x81;
		     B[EntryAt(0, 0) + 2] = 0;
		     B[EntryAt(0, 0) + 3] = 0;
		     B[EntryAt(0, 0) + 6] = 0;
		     B[EntryAt(0, 0) + 7] = 0;
	     },
	     {0, 1, 2, 3, 4},
	     {}},
	    {"unknown address form in the MBR is skipped",
	     [](auto &B, auto &) { B[EntryAt(0, 0)] = 0x02; },
	     {1, 2, 3, 4},
	     {{"Unknown partition type", 0}}},
	    {"unknown address form in an EBR ends the chain",
	     [](auto &B, auto &C) { B[EntryAt(C[1], 0)] = 0x02; },
	     {0, 1, 2},
	     {{"LVM MBR: Unknown partition type 0x2, Volume", 2}, {"Part 0", 2}}},
	    {"two forward links",
	     [](auto &B, auto &C) { CopyEntry(B, EntryAt(C[0], 1), EntryAt(C[0], 2)); },
	     {0, 1},
	     {{"has two forward links in the extended partition", 2}}},
	    {"two partitions in one EBR",
	     [](auto &B, auto &C) { CopyEntry(B, EntryAt(C[1], 0), EntryAt(C[1], 3)); },
	     {0, 1, 2},
	     {{"has more than one partition in the extended partition at 0x", 2}}},
	    {"EBR without a partition",
	     [](auto &B, auto &C) { memset(B.data() + EntryAt(C[0], 0), 0, 16); },
	     {0, 1},
	     {{"No partition in extended partiton, Volume", 2}}},
	    {"link past the disk end",
	     [](auto &B, auto &C) { Put32(B, EntryAt(C[0], 1) + 8, 0x7FFFFFFF); },
	     {0, 1, 2},
	     {}},
	    {"four empty entries", [](auto &B, auto &) { memset(B.data() + 446, 0, 64); }, {}, {{"MBR:", 0}}},
	};
}

TEST_F(Mbr, PatchedTablesGiveWhatIsLeftAndSayWhy)
{
	const Image &good = gImages.at("standard");
	const std::vector<Uint64> chain = Chain(good);
	ASSERT_EQ(chain.size(), 3u);
	for (const Patch &p : Patches()) {
		SCOPED_TRACE(p.What);
		HostShim_ClearLog();
		std::vector<Uint8> bytes = good.Bytes;
		p.Apply(bytes, chain);
		Registered r = Register(bytes, p.Blocks ? p.Blocks : good.Sectors);
		ASSERT_NE(r.Vol, nullptr);
		std::vector<Range> want;
		for (int i : p.Keep)
			want.push_back(good.Parts[(size_t)i]);
		EXPECT_EQ(r.Parts(), want);
		EXPECT_EQ((int)r.Slots.size(), p.Slots >= 0 ? p.Slots : (int)p.Keep.size());
		for (const auto &[text, count] : p.Logs)
			EXPECT_EQ(HostShim_CountLog(text.c_str()), count) << text << "\n" << HostShim_Log();
		// Every listed partition lies on the disk.
		for (const Range &pr : r.Parts())
			EXPECT_LE(pr.Start + pr.Size, r.Vol->BlockCount);
		Forget(r);
	}
}

TEST_F(Mbr, LongChainsAreCut)
{
	// 200 EBRs two blocks apart, each with a one-block partition.
	std::vector<Uint8> bytes(1024 * 512);
	PutEntry(bytes.data(), 0, 0, 0x05, 10, 1000);
	for (Uint32 i = 0; i < 200; i++) {
		Uint8 *ebr = bytes.data() + (10 + 2 * i) * 512;
		PutEntry(ebr, 0, 0, 0x83, 1, 1);
		if (i + 1 < 200)
			PutEntry(ebr, 1, 0, 0x05, 2 * (i + 1), 2);
	}
	Registered r = Register(bytes, 1024);
	ASSERT_NE(r.Vol, nullptr);
	EXPECT_EQ(r.Slots.size(), 128u);
	EXPECT_EQ(r.Parts().size(), 128u);
	EXPECT_EQ(r.Parts().back(), (Range{10 + 2 * 127 + 1, 1}));
	EXPECT_EQ(HostShim_CountLog("extended boot records, ignoring the rest"), 2);
	Forget(r);
}

TEST_F(Mbr, GarbageTablesNeverEscapeTheDisk)
{
	const Image &good = gImages.at("standard");
	const std::vector<Uint64> chain = Chain(good);
	std::mt19937 rng(2024);
	// One disk, its table blocks patched and restored each round.
	RamDisk disk(0, 512);
	disk.Data = good.Bytes;
	std::vector<size_t> tables = {EntryAt(0, 0)};
	for (Uint64 b : chain)
		tables.push_back(EntryAt(b, 0));
	for (int round = 0; round < 200; round++) {
		SCOPED_TRACE(round);
		// Random entries in the MBR and the EBRs; small values now and then,
		// so that some of them land inside the disk.
		for (size_t t : tables) {
			for (size_t i = 0; i < 64; i++)
				if (rng() % 3 == 0)
					disk.Data[t + i] = (Uint8)rng();
			for (int e = 0; e < 4; e++) {
				if (rng() % 2)
					Put32(disk.Data, t + (size_t)e * 16 + 8, rng() % 40000);
				if (rng() % 4 == 0)
					disk.Data[t + (size_t)e * 16 + 4] = rng() % 2 ? 0x05 : 0x0F;
				if (rng() % 3 == 0)
					disk.Data[t + (size_t)e * 16] &= 0x80;
			}
		}
		const Uint64 blocks = good.Sectors - rng() % 4096;
		Registered r = RegisterDisk(&disk, blocks);
		ASSERT_NE(r.Vol, nullptr);
		EXPECT_LE(r.Slots.size(), 4u + 128u);
		for (const Range &pr : r.Parts())
			EXPECT_LE(pr.Start + pr.Size, blocks);
		// Reading every partition's first and last byte stays on the disk.
		for (const tLVM_SubVolume *sv : r.Slots) {
			if (!sv || !sv->Node.Size)
				continue;
			tVFS_Node *n = (tVFS_Node *)&sv->Node;
			Uint8 b[2];
			EXPECT_EQ(n->Type->Read(n, 0, 1, b, 0), 1u);
			EXPECT_EQ(n->Type->Read(n, n->Size - 1, 2, b, 0), 1u);
		}
		Forget(r, true);
		for (size_t t : tables)
			std::copy(good.Bytes.begin() + (long)t, good.Bytes.begin() + (long)t + 64,
			          disk.Data.begin() + (long)t);
	}
}

TEST_F(Mbr, DetectLooksAtTheSignature)
{
	const Image &good = gImages.at("standard");
	Registered r = Register(good.Bytes, good.Sectors);
	ASSERT_NE(r.Vol, nullptr);
	EXPECT_EQ(LVM_MBR_Detect(r.Vol), 1);
	RamDisk blank(16, 512);
	Registered z = Register(blank.Data, 16);
	ASSERT_NE(z.Vol, nullptr);
	z.Disk->FailReadFrom = 0;
	EXPECT_EQ(LVM_MBR_Detect(z.Vol), -1);
	z.Disk->FailReadFrom = ~(Uint64)0;
	EXPECT_EQ(LVM_MBR_Detect(z.Vol), 0);
	Forget(r);
	Forget(z);
}

} // namespace
