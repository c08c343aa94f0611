// The FAT driver on images that the host's dosfstools and mtools make at
// test time, read and written through a pread/pwrite shim of the device
// calls (image_shim.cpp). Oracles: fsck.fat -v for the layout, the original
// files and `mdir -/ -b -a` for what a listing and a read must give,
// fsck.fat -n (its whole output) and mtools reading back for what the
// driver wrote, the host C library for dates. Hostile images are good ones
// with bytes patched; they must give errors, never a fault (ASan) or an
// access outside the image (the shim counts those).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "image_tools.h"

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>
#include <vfs.h>

#include "Filesystems/FAT/common.h"
#include "image_fixture.h"
#include "image_nodes.h"
#include "image_shim.h"
#include "vfs_core_shim.h"

#undef malloc
#undef calloc
#undef realloc
#undef free

namespace
{

using namespace imgtools;
using namespace imgnodes;

std::string Upper(std::string S)
{
	for (auto &c : S)
		if (c >= 'a' && c <= 'z')
			c = (char)(c - 'a' + 'A');
	return S;
}

// What fsck.fat -v says about a volume.
struct FsckLayout {
	Uint32 Clusters = 0;
	int Bits = 0;
};

FsckLayout Layout(const std::string &Img)
{
	const Cmd c = Sh("fsck.fat -n -v " + Q(Img));
	FsckLayout l;
	std::istringstream in(c.Out);
	std::string line;
	while (std::getline(in, line)) {
		unsigned v;
		if (line.find(" data clusters") != std::string::npos && sscanf(line.c_str(), " %u", &v) == 1)
			l.Clusters = v;
		const size_t p = line.find(" bit entries");
		if (p != std::string::npos)
			l.Bits = atoi(line.substr(line.rfind(' ', p - 1) + 1).c_str());
	}
	return l;
}

// fsck.fat -n finds nothing to say beyond its banner and the summary line.
void ExpectClean(const std::string &Img)
{
	const Cmd c = Sh("fsck.fat -n " + Q(Img));
	std::vector<std::string> lines;
	std::istringstream in(c.Out);
	for (std::string l; std::getline(in, l);)
		lines.push_back(l);
	EXPECT_EQ(c.Status, 0) << c.Out;
	ASSERT_EQ(lines.size(), 2u) << c.Out;
	EXPECT_EQ(lines[0].rfind("fsck.fat ", 0), 0u) << c.Out;
	unsigned files, used, total;
	EXPECT_EQ(sscanf(lines[1].c_str() + lines[1].rfind(':') + 1, " %u files, %u/%u clusters", &files,
	                 &used, &total),
	          3)
	    << c.Out;
}

// The paths mtools lists, directories with a trailing '/'.
std::vector<std::string> MdirPaths(const std::string &Img)
{
	const Cmd c = Sh("mdir -/ -b -a -i " + Q(Img) + " ::/");
	std::vector<std::string> out;
	std::istringstream in(c.Out);
	for (std::string l; std::getline(in, l);)
		if (l.rfind("::", 0) == 0)
			out.push_back(l.substr(2));
	std::sort(out.begin(), out.end());
	return out;
}

Bytes MtoolsRead(const std::string &Img, const std::string &Path, const std::string &Tmp)
{
	const std::string out = Tmp + "/mtools.out";
	unlink(out.c_str());
	const Cmd c = Sh("mcopy -n -i " + Q(Img) + " " + Q("::" + Path) + " " + Q(out));
	EXPECT_EQ(c.Status, 0) << c.Out;
	return ReadFile(out);
}

// ---- Driver side ------------------------------------------------------------------------

struct Found {
	bool Dir;
	Bytes Data;
	tTime MTime;
};

void Tree(tVFS_Node *Dir, const std::string &Prefix, std::map<std::string, Found> &Out,
          bool CheckSizes = true, int Depth = 0)
{
	// A damaged directory can contain itself.
	if (Depth > 8)
		return;
	for (const std::string &name : List(Dir)) {
		tVFS_Node *n = Find(Dir, name);
		if (!n) {
			if (CheckSizes)
				ADD_FAILURE() << Prefix << "/" << name << " listed but not found";
			continue;
		}
		const std::string path = Prefix + "/" + name;
		if (n->Flags & VFS_NODE_DIRECTORY) {
			Out[path + "/"] = {true, "", n->MTime};
			Tree(n, path, Out, CheckSizes, Depth + 1);
		} else {
			Out[path] = {false, ReadAll(n), n->MTime};
			if (CheckSizes)
				EXPECT_EQ(Out[path].Data.size(), n->Size) << path;
		}
		Close(n);
	}
}

tFAT_VolInfo *Vol(tVFS_Node *Root)
{
	return (tFAT_VolInfo *)Root->ImplPtr;
}

class FatTest : public ImageTest
{
  protected:
	static void SetUpTestSuite()
	{
		setenv("LC_ALL", "C.UTF-8", 1);
		setenv("TZ", "UTC", 1);
		setenv("MTOOLS_SKIP_CHECK", "1", 1);
		tzset();
		FAT_Install(nullptr);
	}

	void TearDown() override
	{
		// Every node handed out was closed: no volume keeps a cached node.
		for (int i = 0; i < giFAT_PartCount; i++) {
			if (gFAT_Disks[i].fileHandle == -2)
				EXPECT_EQ(gFAT_Disks[i].NodeCache, nullptr) << "slot " << i;
		}
		ImageTest::TearDown();
	}

	// An image of Sectors sectors made by mkfs.fat with Args.
	std::string Image(const std::string &Name, Uint64 Sectors, const std::string &Args,
	                  int SectorSize = 512)
	{
		std::string path;
		const Cmd c = TryImage(Name, Sectors, Args, SectorSize, &path);
		EXPECT_EQ(c.Status, 0) << c.Out;
		return path;
	}

	Cmd TryImage(const std::string &Name, Uint64 Sectors, const std::string &Args, int SectorSize,
	             std::string *Path)
	{
		*Path = m_Dir + "/" + Name;
		unlink(Path->c_str());
		Sh("touch " + Q(*Path));
		EXPECT_EQ(truncate64(Path->c_str(), (off64_t)(Sectors * SectorSize)), 0);
		return Sh("mkfs.fat " + Args + " -S " + std::to_string(SectorSize) + " " + Q(*Path));
	}

	// Files on the host, copied in with their times (mcopy -m).
	void Populate(const std::string &Img, const std::map<std::string, Bytes> &Files, time_t MTime)
	{
		const std::string src = m_Dir + "/src";
		Sh("rm -rf " + Q(src));
		for (const auto &[path, data] : Files) {
			const std::string full = src + "/" + path;
			Sh("mkdir -p " + Q(full.substr(0, full.rfind('/'))));
			WriteFile(full, data);
			struct utimbuf t = {MTime, MTime};
			utime(full.c_str(), &t);
		}
		const Cmd c = Sh("cd " + Q(src) + " && mcopy -s -m -i " + Q(Img) + " * ::/");
		ASSERT_EQ(c.Status, 0) << c.Out;
	}

	tVFS_Node *Mount(const std::string &Img)
	{
		tVFS_Node *root = FAT_InitDevice(Img.c_str(), nullptr);
		return root;
	}
};

// ---- Layout and types -------------------------------------------------------------------

struct LayoutCase {
	const char *Name;
	const char *Args; // mkfs.fat arguments
	int SectorSize;
	Uint32 Clusters; // wanted exactly (0: whatever the size gives)
	Uint64 Sectors;  // starting size
	eFatType Type;
	int Step; // size change when mkfs.fat refuses the count for the type
};

// Sizes are searched until mkfs.fat gives exactly the wanted count.
const LayoutCase kLayouts[] = {
    {"fat12-4084", "-a -F 12 -s 1 -r 512", 512, 4084, 4200, FAT12, -7},
    {"fat16-4085", "-a -F 16 -s 1 -r 512", 512, 4085, 4200, FAT16, 7},
    {"fat16-65524", "-a -F 16 -s 1 -r 512", 512, 65524, 66000, FAT16, -7},
    {"fat32-65525", "-a -F 32 -s 1", 512, 65525, 66700, FAT32, 7},
    {"fat12-s4-S1024", "-F 12 -s 4 -r 64", 1024, 0, 4000, FAT12, 0},
    {"fat12-s2-r16", "-F 12 -s 2 -r 16 -f 1", 512, 0, 2880, FAT12, 0},
    {"fat16-s64-S4096", "-F 16 -s 2 -r 128", 4096, 0, 40000, FAT16, 0},
    {"fat16-s16-f1", "-F 16 -s 16 -r 1024 -f 1", 512, 0, 200000, FAT16, 0},
    {"fat32-s8-S2048", "-F 32 -s 1", 2048, 0, 70000, FAT32, 0},
};

TEST_F(FatTest, MountsTypesAndClusterCountsAsFsckSees)
{
	for (const LayoutCase &lc : kLayouts) {
		SCOPED_TRACE(lc.Name);
		Uint64 sectors = lc.Sectors;
		std::string img;
		FsckLayout want;
		for (int tries = 0; tries < 60; tries++) {
			if (TryImage(lc.Name, sectors, lc.Args, lc.SectorSize, &img).Status != 0) {
				// Too many or too few clusters for the type.
				sectors += lc.Step;
				continue;
			}
			want = Layout(img);
			if (!lc.Clusters || want.Clusters == lc.Clusters)
				break;
			if (want.Clusters > lc.Clusters && lc.Step > 0) {
				// mkfs.fat keeps away from the lower FAT16/32 limits: end
				// the volume early by the surplus instead.
				const Uint64 cut =
				    (Uint64)(want.Clusters - lc.Clusters) * PeekValue<Uint8>(img, 13);
				if (PeekValue<Uint16>(img, 19))
					PatchValue<Uint16>(img, 19,
					                   (Uint16)(PeekValue<Uint16>(img, 19) - cut));
				else
					PatchValue<Uint32>(img, 32,
					                   (Uint32)(PeekValue<Uint32>(img, 32) - cut));
				want = Layout(img);
				break;
			}
			sectors += (long long)lc.Clusters - (long long)want.Clusters;
		}
		if (lc.Clusters)
			ASSERT_EQ(want.Clusters, lc.Clusters);
		ASSERT_EQ(want.Bits, lc.Type == FAT12 ? 12 : lc.Type == FAT16 ? 16 : 32);

		HostShim_ClearLog();
		tVFS_Node *root = Mount(img);
		ASSERT_NE(root, nullptr) << HostShim_Log();
		EXPECT_EQ(Vol(root)->type, lc.Type);
		EXPECT_EQ(Vol(root)->ClusterCount, want.Clusters);
		EXPECT_EQ(HostShim_CountLog(lc.Type == FAT12   ? "FAT12"
		                            : lc.Type == FAT16 ? "FAT16"
		                                               : "FAT32"),
		          1)
		    << HostShim_Log();
		int end = 0;
		EXPECT_TRUE(List(root, &end).empty());
		EXPECT_EQ(end, -ENOENT);
		FAT_Unmount(root);
	}
}

TEST_F(FatTest, DetectWantsAFatMediaByteAndNoNtfsId)
{
	ASSERT_EQ(ImageShim_Driver(), &gFAT_FSInfo);
	EXPECT_STREQ(gFAT_FSInfo.Name, "fat");
	const std::string img = Image("d.img", 2880, "-F 12");
	struct {
		Uint8 Media;
		const char *Oem;
		int Rank;
	} cases[] = {
	    {0xF8, "mkfs.fat", 1}, {0xF0, "mkfs.fat", 1}, {0xEF, "mkfs.fat", 0}, {0xF8, "NTFS    ", 0}};
	for (const auto &c : cases) {
		PatchValue<Uint8>(img, 21, c.Media);
		Patch(img, 3, c.Oem, 8);
		const int fd = ImageShim_Open(img.c_str());
		EXPECT_EQ(gFAT_FSInfo.Detect(fd), c.Rank) << std::hex << (int)c.Media << " " << c.Oem;
		ImageShim_Close(fd);
	}
}

// ---- Reading what mtools wrote ------------------------------------------------------------

const std::map<std::string, Bytes> &SampleFiles()
{
	static const std::map<std::string, Bytes> files = {
	    {"empty", ""},
	    {"one.bin", "x"},
	    {"s511.dat", Pattern(511, 1)},
	    {"s512.dat", Pattern(512, 2)},
	    {"s513.dat", Pattern(513, 3)},
	    {"A long file name.txt", "hello long names\n"},
	    {"caf\xC3\xA9 \xC3\xBCn\xC3\xAF"
	     "code.txt",
	     "non-ASCII\n"},
	    {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "CJK above 0x7FFF\n"},
	    {"big.bin", Pattern(3 * 1024 * 1024 + 77, 4)},
	    {"sub/mixedCase.Dat", "mixed\n"},
	    {"sub/deeper/README.TXT", "deep\n"},
	    {"sub/deeper/deepest/x" + std::string(100, 'y') + ".txt", "a hundred-character long name\n"},
	    {"sub/empty2", ""},
	    // 254 units: twenty long-name parts, the most a name can need.
	    {"sub/" + std::string(250, 'n') + ".txt", "the longest names\n"},
	};
	return files;
}

struct VolumeCase {
	const char *Name;
	const char *Args;
	Uint64 Sectors;
	int SectorSize;
};

const VolumeCase kVolumes[] = {
    {"fat12", "-F 12 -s 4 -r 224", 15000, 512},
    {"fat16", "-F 16 -s 2 -r 512", 40000, 512},
    {"fat16-4k", "-F 16 -s 1 -r 256", 5000, 4096},
    {"fat32", "-F 32 -s 1", 140000, 512},
};

TEST_F(FatTest, ListingAndContentsMatchMtoolsAndTheOriginals)
{
	const time_t mtime = 1000000000; // 2001-09-09 01:46:40 UTC
	for (const VolumeCase &vc : kVolumes) {
		SCOPED_TRACE(vc.Name);
		const std::string img =
		    Image(std::string(vc.Name) + ".img", vc.Sectors, vc.Args, vc.SectorSize);
		Populate(img, SampleFiles(), mtime);
		const std::vector<std::string> mdir = MdirPaths(img);

		tVFS_Node *root = Mount(img);
		ASSERT_NE(root, nullptr) << HostShim_Log();
		std::map<std::string, Found> tree;
		Tree(root, "", tree);

		// Names: long names exactly, short ones as mtools shows them
		// (it lower-cases by the entry's case bits; the driver does not).
		std::vector<std::string> ours, foldedOurs, foldedMdir;
		for (const auto &[path, f] : tree) {
			ours.push_back(path);
			foldedOurs.push_back(Upper(path));
		}
		for (const std::string &p : mdir)
			foldedMdir.push_back(Upper(p));
		std::sort(foldedOurs.begin(), foldedOurs.end());
		std::sort(foldedMdir.begin(), foldedMdir.end());
		EXPECT_EQ(foldedOurs, foldedMdir);
		// A name with lower case is a long name: mtools has it exactly.
		std::map<std::string, std::string> byFold;
		for (const std::string &p : mdir)
			byFold[Upper(p)] = p;
		auto last = [](const std::string &p) {
			const std::string t = p.back() == '/' ? p.substr(0, p.size() - 1) : p;
			return t.substr(t.rfind('/') + 1);
		};
		for (const std::string &p : ours) {
			if (last(p) != Upper(last(p)))
				EXPECT_EQ(last(p), last(byFold[Upper(p)])) << p;
		}

		for (const auto &[path, data] : SampleFiles()) {
			const std::string want = Upper("/" + path);
			auto it = std::find_if(tree.begin(), tree.end(),
			                       [&](const auto &e) { return Upper(e.first) == want; });
			ASSERT_NE(it, tree.end()) << path;
			EXPECT_TRUE(it->second.Data == data)
			    << path << ": " << it->second.Data.size() << " bytes";
			// FAT keeps even seconds.
			EXPECT_EQ(it->second.MTime, (tTime)(mtime - mtime % 2) * 1000) << path;
		}
		FAT_Unmount(root);
	}
}

TEST_F(FatTest, ReadsAtOffsetsClipAtTheSize)
{
	const std::string img = Image("r.img", 14000, "-F 12 -s 4");
	const Bytes big = SampleFiles().at("big.bin");
	Populate(img, {{"big.bin", big}, {"s513.dat", Pattern(513, 3)}}, 1000000000);
	tVFS_Node *root = Mount(img);
	ASSERT_NE(root, nullptr);
	tVFS_Node *f = Find(root, "big.bin");
	ASSERT_NE(f, nullptr);
	struct {
		Uint64 Off;
		size_t Len;
	} cases[] = {{0, 0},
	             {0, 1},
	             {1023, 2},
	             {1024, 1024},
	             {1, 70000},
	             {big.size() - 5, 5},
	             {big.size() - 5, 100},
	             {big.size(), 10},
	             {big.size() + 1, 10},
	             {1ull << 40, 10},
	             {12345, 1 << 20}};
	for (const auto &c : cases) {
		std::vector<char> buf(c.Len + 1);
		const size_t n = f->Type->Read(f, c.Off, c.Len, buf.data(), 0);
		const size_t want = c.Off >= big.size() ? 0 : std::min<Uint64>(c.Len, big.size() - c.Off);
		ASSERT_EQ(n, want) << c.Off << "+" << c.Len;
		EXPECT_EQ(0, memcmp(buf.data(), big.data() + std::min<Uint64>(c.Off, big.size()), n));
	}
	// A chain walk per cluster, not per read from the start: a sequential
	// read costs a few device accesses per cluster.
	ImageShim_Reset();
	ReadAll(f, 4096);
	EXPECT_LT(ImageShim_Reads(), (long)(big.size() / 1024) * 3);
	Close(f);

	// One node per entry; the Inode leads back to it.
	tVFS_Node *a = Find(root, "big.bin");
	tVFS_Node *b = FAT_GetNodeFromINode(root, a->Inode);
	EXPECT_EQ(a, b);
	EXPECT_EQ(FAT_GetNodeFromINode(root, root->Inode), root);
	EXPECT_EQ(FAT_GetNodeFromINode(root, 0x1234), nullptr);
	Close(a);
	Close(b);
	FAT_Unmount(root);
}

// Any value from the end marker up ends a chain (FAT32: the top four bits
// do not count).
TEST_F(FatTest, EveryEndOfChainValueEndsAFile)
{
	struct {
		const char *Args;
		Uint64 Sectors;
		int Bits;
		Uint32 Ends[3];
	} vols[] = {{"-F 12 -s 1", 4096, 12, {0xFF8, 0xFFC, 0xFFF}},
	            {"-F 16 -s 1", 16384, 16, {0xFFF8, 0xFFFE, 0xFFFF}},
	            {"-F 32 -s 1", 140000, 32, {0x0FFFFFF8, 0xFFFFFFF8, 0x1FFFFFFF}}};
	for (const auto &v : vols) {
		for (Uint32 end : v.Ends) {
			SCOPED_TRACE(v.Args + std::string(" ") + std::to_string(end));
			const std::string img = Image("e.img", v.Sectors, v.Args);
			const Bytes data = Pattern(3000, 60);
			Populate(img, {{"f.bin", data}}, 1000000000);
			tVFS_Node *root = Mount(img);
			ASSERT_NE(root, nullptr);
			tVFS_Node *f = Find(root, "f.bin");
			ASSERT_NE(f, nullptr);
			// The chain's last cluster, as the table says.
			const tFAT_VolInfo *vol = Vol(root);
			Uint32 c = FAT_int_NodeInfo(f)->FirstCluster, last = c;
			for (Uint32 n = FAT_int_GetFatValue(Vol(root), c); n != (Uint32)-1;
			     n = FAT_int_GetFatValue(Vol(root), n))
				last = n;
			Close(f);
			FAT_Unmount(root);
			const Uint64 at =
			    vol->FATOffset + (v.Bits == 12 ? last + last / 2 : (Uint64)last * v.Bits / 8);
			for (int copy = 0; copy < vol->bootsect.fatCount; copy++) {
				const Uint64 pos = at + copy * vol->FATBytes;
				if (v.Bits == 12) {
					Uint16 w = PeekValue<Uint16>(img, pos);
					w = (last & 1) ? (Uint16)((w & 0xF) | (end << 4))
					               : (Uint16)((w & 0xF000) | end);
					PatchValue<Uint16>(img, pos, w);
				} else if (v.Bits == 16)
					PatchValue<Uint16>(img, pos, (Uint16)end);
				else
					PatchValue<Uint32>(img, pos, end);
			}
			HostShim_ClearLog();
			root = Mount(img);
			f = Find(root, "f.bin");
			EXPECT_TRUE(ReadAll(f, 700) == data);
			EXPECT_EQ(FAT_int_GetFatValue(Vol(root), last), (Uint32)-1);
			EXPECT_EQ(HostShim_CountLog("FAT: "), 1) << HostShim_Log(); // the mount line only
			Close(f);
			FAT_Unmount(root);
		}
	}
}

// FAT12/16: a directory whose first cluster equals the root's identifier is
// still its own directory.
TEST_F(FatTest, DirectoryAtTheRootsNumberIsNotTheRoot)
{
	const std::string img = Image("k.img", 32768, "-F 16 -s 4 -r 512");
	tVFS_Node *probe = Mount(img);
	ASSERT_NE(probe, nullptr);
	const Uint32 rootId = Vol(probe)->rootOffset;
	FAT_Unmount(probe);
	ASSERT_GT(rootId, 2u);
	std::map<std::string, Bytes> fillers;
	for (Uint32 i = 2; i < rootId; i++)
		fillers["f" + std::to_string(i)] = "one cluster";
	Populate(img, fillers, 1000000000);
	ASSERT_EQ(Sh("mmd -i " + Q(img) + " ::/target && echo inside > " + Q(m_Dir + "/in") +
	             " && mcopy -i " + Q(img) + " " + Q(m_Dir + "/in") + " ::/target/in.txt")
	              .Status,
	          0);
	tVFS_Node *root = Mount(img);
	tVFS_Node *t = Find(root, "target");
	ASSERT_NE(t, nullptr);
	EXPECT_NE(t, root);
	EXPECT_EQ(FAT_int_NodeInfo(t)->FirstCluster, rootId);
	EXPECT_EQ(List(t), std::vector<std::string>{"IN.TXT"});
	Close(t);
	FAT_Unmount(root);
}

// ---- Writing, checked by fsck.fat and mtools ------------------------------------------------

TEST_F(FatTest, Fat12WritesPassFsckAndReadBackInMtools)
{
	const std::string img = Image("w.img", 8192, "-F 12 -s 2 -r 112 -f 2");
	Populate(img, {{"old.txt", "old contents"}, {"zero.dat", ""}, {"zero2.dat", ""}}, 1000000000);
	tVFS_Node *root = Mount(img);
	ASSERT_NE(root, nullptr);
	const size_t bpc = Vol(root)->BytesPerCluster;
	std::map<std::string, Bytes> want;

	// Create and write: short names are stored upper-cased.
	tVFS_Node *n = root->Type->MkNod(root, "notes.txt", 0);
	ASSERT_NE(n, nullptr) << HostShim_Log();
	const Bytes notes = Pattern(3 * bpc + 17, 10);
	EXPECT_EQ(WriteAt(n, 0, notes), notes.size());
	Close(n);
	want["/NOTES.TXT"] = notes;

	// Extend at exactly the size (a multiple of the cluster size), then
	// overwrite at a cluster boundary inside the file.
	n = root->Type->MkNod(root, "grow.bin", 0);
	ASSERT_NE(n, nullptr);
	Bytes grow = Pattern(2 * bpc, 11);
	EXPECT_EQ(WriteAt(n, 0, grow), grow.size());
	const Bytes more = Pattern(bpc + 1, 12);
	EXPECT_EQ(WriteAt(n, grow.size(), more), more.size());
	grow += more;
	const Bytes mid = Pattern(bpc, 13);
	EXPECT_EQ(WriteAt(n, bpc, mid), mid.size());
	grow.replace(bpc, mid.size(), mid);
	EXPECT_EQ(WriteAt(n, grow.size() + 1, "x"), 0u); // never past the end
	Close(n);
	want["/GROW.BIN"] = grow;

	// Files other tools left empty have first cluster 0: each gets its own
	// chain, and they stay two files.
	tVFS_Node *z1 = Find(root, "zero.dat");
	tVFS_Node *z2 = Find(root, "zero2.dat");
	ASSERT_NE(z1, nullptr);
	ASSERT_NE(z2, nullptr);
	EXPECT_NE(z1, z2);
	EXPECT_EQ(WriteAt(z1, 0, "first empty file"), 16u);
	EXPECT_EQ(z2->Size, 0u);
	EXPECT_EQ(WriteAt(z2, 0, Pattern(bpc + 3, 14)), bpc + 3);
	Close(z1);
	Close(z2);
	want["/zero.dat"] = "first empty file";
	want["/zero2.dat"] = Pattern(bpc + 3, 14);

	// A directory with a file in it.
	tVFS_Node *d = root->Type->MkNod(root, "newdir", VFS_NODE_DIRECTORY);
	ASSERT_NE(d, nullptr);
	tVFS_Node *inner = d->Type->MkNod(d, "in.txt", 0);
	ASSERT_NE(inner, nullptr);
	EXPECT_EQ(WriteAt(inner, 0, "inside"), 6u);
	Close(inner);
	Close(d);
	want["/NEWDIR/IN.TXT"] = "inside";

	// Unlink a file and an empty directory; a full one is refused.
	EXPECT_EQ(root->Type->Unlink(root, "old.txt"), 0);
	EXPECT_EQ(root->Type->Unlink(root, "old.txt"), ENOTFOUND);
	tVFS_Node *d2 = root->Type->MkNod(root, "gone", VFS_NODE_DIRECTORY);
	ASSERT_NE(d2, nullptr);
	Close(d2);
	EXPECT_EQ(root->Type->Unlink(root, "gone"), 0);
	EXPECT_EQ(root->Type->Unlink(root, "newdir"), EINVAL);
	// An existing name (in any case) and bad names are refused.
	EXPECT_EQ(root->Type->MkNod(root, "Notes.TXT", 0), nullptr);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(root->Type->MkNod(root, "a/b", 0), nullptr);
	EXPECT_EQ(root->Type->MkNod(root, "lnk", VFS_NODE_SYMLINK), nullptr);
	tVFS_Node *back = Lookup(root, "newdir/in.txt");
	ASSERT_NE(back, nullptr);
	EXPECT_TRUE(ReadAll(back) == "inside");
	Close(back);
	FAT_Unmount(root);

	ExpectClean(img);
	std::vector<std::string> mdir = MdirPaths(img);
	std::set<std::string> names;
	for (const std::string &p : mdir)
		names.insert(Upper(p));
	EXPECT_FALSE(names.count("/OLD.TXT"));
	EXPECT_FALSE(names.count("/GONE/"));
	for (const auto &[path, data] : want) {
		EXPECT_TRUE(names.count(Upper(path))) << path;
		EXPECT_TRUE(MtoolsRead(img, path, m_Dir) == data) << path;
	}
	// The "." and ".." of the new directory, as mtools sees them.
	const Cmd dots = Sh("mdir -a -i " + Q(img) + " ::/NEWDIR");
	EXPECT_NE(dots.Out.find(".            <DIR>"), std::string::npos) << dots.Out;
	EXPECT_NE(dots.Out.find("..           <DIR>"), std::string::npos) << dots.Out;
	// Every FAT copy was kept equal.
	const Bytes raw = ReadFile(img);
	const fat_bootsect *bs = (const fat_bootsect *)raw.data();
	const size_t fat = (size_t)bs->fatSz16 * bs->bps;
	EXPECT_EQ(raw.compare(bs->resvSectCount * bs->bps, fat, raw, bs->resvSectCount * bs->bps + fat, fat),
	          0);
}

TEST_F(FatTest, LongNamesAreWrittenIntoDeletedRunsWithChecksums)
{
	const std::string img = Image("l.img", 4096, "-F 12 -s 1 -r 64");
	tVFS_Node *root = Mount(img);
	ASSERT_NE(root, nullptr);
	// Without deleted entries a long name has no room: directories do not grow.
	EXPECT_EQ(root->Type->MkNod(root, "longfilename.txt", 0), nullptr);
	EXPECT_EQ(HostShim_CountLog("TODO: Impliment directory expansion / defragmenting"), 1);
	// Three short files, removed, leave a run of three deleted entries.
	for (const char *name : {"a1", "a2", "a3", "keep", "b1", "b2", "b3"}) {
		tVFS_Node *n = root->Type->MkNod(root, name, 0);
		ASSERT_NE(n, nullptr);
		Close(n);
	}
	for (const char *name : {"a1", "a2", "a3", "b1", "b2", "b3"})
		EXPECT_EQ(root->Type->Unlink(root, name), 0);
	tVFS_Node *l1 = root->Type->MkNod(root, "longfilename.txt", 0);
	ASSERT_NE(l1, nullptr) << HostShim_Log();
	EXPECT_EQ(WriteAt(l1, 0, "long one"), 8u);
	tVFS_Node *l2 = root->Type->MkNod(root, "longfilename2.txt", 0);
	ASSERT_NE(l2, nullptr) << HostShim_Log();
	Close(l1);
	Close(l2);
	const std::vector<std::string> listing = List(root);
	EXPECT_EQ(std::count(listing.begin(), listing.end(), "longfilename.txt"), 1);
	EXPECT_EQ(std::count(listing.begin(), listing.end(), "longfilename2.txt"), 1);
	FAT_Unmount(root);

	ExpectClean(img);
	const std::vector<std::string> mdir = MdirPaths(img);
	EXPECT_TRUE(std::count(mdir.begin(), mdir.end(), "/longfilename.txt"));
	EXPECT_TRUE(std::count(mdir.begin(), mdir.end(), "/longfilename2.txt"));
	const Cmd shortNames = Sh("mdir -a -i " + Q(img) + " ::/");
	EXPECT_NE(shortNames.Out.find("LONGFI~1 TXT"), std::string::npos) << shortNames.Out;
	EXPECT_NE(shortNames.Out.find("LONGFI~2 TXT"), std::string::npos) << shortNames.Out;
	EXPECT_TRUE(MtoolsRead(img, "/longfilename.txt", m_Dir) == "long one");

	// The pieces on disk: 0x42 then 0x01, both with LONGFI~1TXT's checksum.
	const Bytes raw = ReadFile(img);
	const fat_bootsect *bs = (const fat_bootsect *)raw.data();
	const size_t rootAt = ((size_t)bs->resvSectCount + (size_t)bs->fatSz16 * bs->fatCount) * bs->bps;
	const fat_filetable *ents = (const fat_filetable *)(raw.data() + rootAt);
	int at = -1;
	for (int i = 0; i < bs->files_in_root; i++)
		if (memcmp(ents[i].name, "LONGFI~1TXT", 11) == 0)
			at = i;
	ASSERT_GE(at, 2);
	const fat_longfilename *p = (const fat_longfilename *)&ents[at - 2];
	EXPECT_EQ(p[0].id, 0x42);
	EXPECT_EQ(p[1].id, 0x01);
	EXPECT_EQ(p[0].checksum, FAT_int_MakeLFNChecksum("LONGFI~1TXT"));
	EXPECT_EQ(p[1].checksum, p[0].checksum);
}

TEST_F(FatTest, UnlinkMarksLongNamePartsDeleted)
{
	const std::string img = Image("u.img", 4096, "-F 12 -s 1");
	Populate(img, {{"A long file name.txt", "x"}, {"other long name.bin", "y"}}, 1000000000);
	tVFS_Node *root = Mount(img);
	ASSERT_NE(root, nullptr);
	EXPECT_EQ(root->Type->Unlink(root, "A long file name.txt"), 0);
	EXPECT_EQ(List(root), std::vector<std::string>{"other long name.bin"});
	FAT_Unmount(root);
	ExpectClean(img);
	EXPECT_EQ(MdirPaths(img), std::vector<std::string>{"/other long name.bin"});
}

// A file removed while open keeps its data until its last close.
TEST_F(FatTest, DeletedWhileOpenKeepsItsClustersUntilTheLastClose)
{
	const std::string img = Image("o.img", 4096, "-F 12 -s 1");
	const Bytes data = Pattern(5000, 20);
	Populate(img, {{"open.bin", data}}, 1000000000);
	tVFS_Node *root = Mount(img);
	tVFS_Node *f = Find(root, "open.bin");
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(root->Type->Unlink(root, "open.bin"), 0);
	EXPECT_EQ(Find(root, "open.bin"), nullptr);
	EXPECT_TRUE(ReadAll(f) == data);
	EXPECT_EQ(HostShim_CountLog("Deallocating chain stating at"), 0);
	// A new file in the freed slot is a new node.
	tVFS_Node *g = root->Type->MkNod(root, "open.bin", 0);
	ASSERT_NE(g, nullptr);
	EXPECT_NE(g, f);
	EXPECT_EQ(g->Size, 0u);
	EXPECT_EQ(WriteAt(g, 0, "new"), 3u);
	Close(g);
	EXPECT_TRUE(ReadAll(f) == data);
	Close(f);
	EXPECT_EQ(HostShim_CountLog("Deallocating chain stating at"), 1);
	tVFS_Node *h = Find(root, "open.bin");
	ASSERT_NE(h, nullptr);
	EXPECT_TRUE(ReadAll(h) == "new");
	Close(h);
	FAT_Unmount(root);
	ExpectClean(img);
}

TEST_F(FatTest, FreeingOutsideTheClustersChangesNothing)
{
	const std::string img = Image("c.img", 4096, "-F 12 -s 1 -r 32");
	Populate(img, {{"f.bin", Pattern(2000, 70)}}, 1000000000);
	const Bytes before = ReadFile(img);
	tVFS_Node *root = Mount(img);
	ASSERT_NE(root, nullptr);
	tFAT_VolInfo *vol = Vol(root);
	EXPECT_EQ(FAT_int_FreeCluster(vol, 1), (Uint32)-1);
	EXPECT_EQ(HostShim_CountLog("Cluster 0x1 is out of range"), 1);
	EXPECT_EQ(FAT_int_FreeCluster(vol, 0), (Uint32)-1);
	EXPECT_EQ(FAT_int_FreeCluster(vol, vol->ClusterCount + 2), (Uint32)-1);
	EXPECT_EQ(FAT_int_FreeCluster(vol, vol->ClusterCount + 1), (Uint32)-1); // the last one, free
	EXPECT_EQ(HostShim_CountLog("was already free"), 1);
	EXPECT_EQ(FAT_int_AllocateCluster(vol, 1), (Uint32)-1);
	// The fixed root is exactly its entries long.
	Uint64 addr;
	EXPECT_EQ(FAT_int_GetAddress(root, 32 * 32 - 1, &addr, nullptr), 0);
	EXPECT_EQ(addr, vol->RootDirOffset + 32 * 32 - 1);
	EXPECT_EQ(FAT_int_GetAddress(root, 32 * 32, &addr, nullptr), 1);
	FAT_Unmount(root);
	EXPECT_TRUE(ReadFile(img) == before);
}

// FAT16 and FAT32 volumes do not grow here, but their other writes work.
TEST_F(FatTest, Fat16And32OverwriteAndUnlinkButDoNotGrow)
{
	for (const VolumeCase &vc : {kVolumes[1], kVolumes[3]}) {
		SCOPED_TRACE(vc.Name);
		const std::string img =
		    Image(std::string(vc.Name) + ".img", vc.Sectors, vc.Args, vc.SectorSize);
		Populate(img, {{"data.bin", Pattern(3000, 30)}, {"del.bin", Pattern(9000, 31)}, {"zero", ""}},
		         1000000000);
		tVFS_Node *root = Mount(img);
		ASSERT_NE(root, nullptr);
		tVFS_Node *f = Find(root, "data.bin");
		ASSERT_NE(f, nullptr);
		Bytes expect = Pattern(3000, 30);
		const Bytes patch = Pattern(1500, 32);
		EXPECT_EQ(WriteAt(f, 700, patch), patch.size());
		expect.replace(700, patch.size(), patch);
		HostShim_ClearLog();
		const Bytes tail = Pattern(100000, 33);
		const size_t grown = WriteAt(f, 3000, tail);
		EXPECT_LT(grown, tail.size());
		expect += tail.substr(0, grown);
		EXPECT_EQ(HostShim_CountLog(vc.Name[3] == '1'
		                                ? "TODO: Implement cluster allocation with FAT16"
		                                : "TODO: Implement cluster allocation with FAT32"),
		          1);
		Close(f);
		// An empty file cannot get a chain here: nothing is written.
		tVFS_Node *z = Find(root, "zero");
		EXPECT_EQ(WriteAt(z, 0, "abc"), 0u);
		Close(z);
		// New files start empty and stay so; a directory needs a cluster.
		tVFS_Node *nf = root->Type->MkNod(root, "new.txt", 0);
		ASSERT_NE(nf, nullptr);
		EXPECT_EQ(WriteAt(nf, 0, "abc"), 0u);
		Close(nf);
		EXPECT_EQ(root->Type->MkNod(root, "newdir", VFS_NODE_DIRECTORY), nullptr);
		EXPECT_EQ(root->Type->Unlink(root, "del.bin"), 0);
		FAT_Unmount(root);
		ExpectClean(img);
		EXPECT_TRUE(MtoolsRead(img, "/data.bin", m_Dir) == expect);
		EXPECT_TRUE(MtoolsRead(img, "/zero", m_Dir).empty());
		EXPECT_EQ(MdirPaths(img), (std::vector<std::string>{"/NEW.TXT", "/data.bin", "/zero"}));
	}
}

TEST_F(FatTest, FullVolumeAndDeviceErrorsFailCleanly)
{
	const std::string img = Image("f.img", 400, "-F 12 -s 1 -r 16");
	tVFS_Node *root = Mount(img);
	ASSERT_NE(root, nullptr);
	const size_t bpc = Vol(root)->BytesPerCluster;
	const size_t room = (size_t)Vol(root)->ClusterCount * bpc;
	tVFS_Node *f = root->Type->MkNod(root, "fill", 0);
	ASSERT_NE(f, nullptr);
	const Bytes big = Pattern(room + 5000, 40);
	EXPECT_EQ(WriteAt(f, 0, big), room);
	// A new file can be made (it has no cluster yet) but not filled.
	tVFS_Node *more = root->Type->MkNod(root, "more", 0);
	ASSERT_NE(more, nullptr);
	errno = 0;
	EXPECT_EQ(WriteAt(more, 0, "x"), 0u);
	EXPECT_EQ(errno, ENOSPC);
	Close(more);
	Close(f);
	FAT_Unmount(root);
	ExpectClean(img);

	// Device writes fail: the error comes back, nothing claims success,
	// both for data and for the table.
	root = Mount(img);
	ASSERT_NE(root, nullptr);
	EXPECT_EQ(root->Type->Unlink(root, "fill"), 0);
	tVFS_Node *g = Find(root, "more");
	ASSERT_NE(g, nullptr);
	EXPECT_EQ(WriteAt(g, 0, Pattern(3 * bpc, 41)), 3 * bpc);
	ImageShim_FailWritesAfter(0);
	errno = 0;
	EXPECT_EQ(WriteAt(g, 10, "data"), VFS_IO_ERROR);
	EXPECT_EQ(errno, EIO);
	errno = 0;
	EXPECT_EQ(WriteAt(g, 3 * bpc, "grow"), VFS_IO_ERROR);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(root->Type->MkNod(root, "dir", VFS_NODE_DIRECTORY), nullptr);
	EXPECT_EQ(root->Type->Unlink(root, "more"), EIO);
	ImageShim_FailWritesAfter(-1);
	Close(g);
	FAT_Unmount(root);
	Sh("fsck.fat -n " + Q(img)); // the failed writes may leave a lost cluster; fsck only must not fault
}

TEST_F(FatTest, MountsNeedUserZeroAndAFreeSlot)
{
	const std::string img = Image("m.img", 2880, "-F 12");
	VfsCoreShim_SetIds(1000, 1000);
	EXPECT_EQ(Mount(img), nullptr);
	VfsCoreShim_SetIds(0, 0);

	std::vector<tVFS_Node *> roots;
	for (int i = 0; i < FAT_MAX_VOLUMES; i++) {
		const std::string copy = m_Dir + "/m" + std::to_string(i) + ".img";
		Sh("cp " + Q(img) + " " + Q(copy));
		roots.push_back(Mount(copy));
		ASSERT_NE(roots.back(), nullptr) << i;
	}
	EXPECT_EQ(Mount(img), nullptr); // a ninth
	FAT_Unmount(roots[3]);
	roots[3] = Mount(img);
	EXPECT_NE(roots[3], nullptr);
	for (tVFS_Node *r : roots)
		if (r)
			FAT_Unmount(r);
}

// ---- Hostile images -------------------------------------------------------------------------

struct Hostile {
	const char *Name;
	// Patches the image; Info gives the good image's layout.
	std::function<void(const std::string &Img, const fat_bootsect &Bs, Uint64 FileCluster, Uint64 DataAt,
	                   Uint64 RootAt)>
	    Break;
	bool Mounts;
	const char *Log; // a line that must be logged, or NULL
};

TEST_F(FatTest, HostileImagesGiveErrorsNotFaults)
{
	auto fat12Set = [](const std::string &img, const fat_bootsect &bs, Uint32 n, Uint32 v) {
		for (int copy = 0; copy < bs.fatCount; copy++) {
			const Uint64 at = (Uint64)bs.resvSectCount * bs.bps +
			                  (Uint64)copy * bs.fatSz16 * bs.bps + n + n / 2;
			Uint16 w = PeekValue<Uint16>(img, at);
			w = (n & 1) ? (Uint16)((w & 0x000F) | (v << 4))
			            : (Uint16)((w & 0xF000) | (v & 0xFFF));
			PatchValue<Uint16>(img, at, w);
		}
	};
	// The entry of "big.bin" is the first in the root (mcopy order).
	auto entryOf = [](const std::string &img, Uint64 rootAt, const char *shortName) -> Uint64 {
		for (int i = 0; i < 64; i++) {
			char name[11];
			EXPECT_TRUE(Peek(img, rootAt + i * 32, name, 11));
			if (memcmp(name, shortName, 11) == 0)
				return rootAt + i * 32;
		}
		ADD_FAILURE() << shortName;
		return rootAt;
	};
	const std::vector<Hostile> cases = {
	    {"zero sectors per cluster",
	     [](auto &img, auto &, auto, auto, auto) { PatchValue<Uint8>(img, 13, 0); }, false,
	     "Error in FAT Boot Sector (zero BPS/SPC)"},
	    {"zero bytes per sector",
	     [](auto &img, auto &, auto, auto, auto) { PatchValue<Uint16>(img, 11, 0); }, false,
	     "Error in FAT Boot Sector (zero BPS/SPC)"},
	    {"cluster size not a power of two",
	     [](auto &img, auto &, auto, auto, auto) { PatchValue<Uint8>(img, 13, 3); }, false,
	     "Error in FAT Boot Sector"},
	    {"sector size 520", [](auto &img, auto &, auto, auto, auto) { PatchValue<Uint16>(img, 11, 520); },
	     false, "Error in FAT Boot Sector"},
	    {"no FAT copies", [](auto &img, auto &, auto, auto, auto) { PatchValue<Uint8>(img, 16, 0); },
	     false, "Error in FAT Boot Sector"},
	    {"volume larger than the image",
	     [](auto &img, auto &, auto, auto, auto) {
		     PatchValue<Uint16>(img, 19, 0);
		     PatchValue<Uint32>(img, 32, 0x7FFFFFFF);
	     },
	     false, "Error in FAT Boot Sector"},
	    {"FAT too small for the clusters",
	     [](auto &img, auto &, auto, auto, auto) { PatchValue<Uint16>(img, 22, 1); }, false,
	     "Error in FAT Boot Sector"},
	    {"reserved area past the end",
	     [](auto &img, auto &, auto, auto, auto) { PatchValue<Uint16>(img, 14, 0xFFFF); }, false,
	     "Error in FAT Boot Sector"},
	    {"cyclic chain",
	     [&](auto &img, auto &bs, auto c, auto, auto) { fat12Set(img, bs, (Uint32)c + 5, (Uint32)c); },
	     true, nullptr},
	    {"chain into cluster 1",
	     [&](auto &img, auto &bs, auto c, auto, auto) { fat12Set(img, bs, (Uint32)c + 1, 1); }, true,
	     "not a data cluster"},
	    {"chain into a free cluster",
	     [&](auto &img, auto &bs, auto c, auto, auto) { fat12Set(img, bs, (Uint32)c, 0); }, true,
	     "not a data cluster"},
	    {"chain past the cluster count",
	     [&](auto &img, auto &bs, auto c, auto, auto) { fat12Set(img, bs, (Uint32)c + 2, 0xFF0); }, true,
	     "not a data cluster"},
	    {"first cluster out of range",
	     [&](auto &img, auto &, auto, auto, auto rootAt) {
		     PatchValue<Uint16>(img, entryOf(img, rootAt, "BIG     BIN") + 26, 0xFF0);
	     },
	     true, "Offset is past end of cluster chain mark"},
	    {"absurd file size",
	     [&](auto &img, auto &, auto, auto, auto rootAt) {
		     PatchValue<Uint32>(img, entryOf(img, rootAt, "BIG     BIN") + 28, 0xFFFFFFFF);
	     },
	     true, "Read past End of Cluster Chain"},
	    {"directory at cluster 0xFF0",
	     [&](auto &img, auto &, auto, auto, auto rootAt) {
		     PatchValue<Uint16>(img, entryOf(img, rootAt, "SUB        ") + 26, 0xFF0);
	     },
	     true, "out of range"},
	    {"directory entry naming its own directory",
	     [&](auto &img, auto &bs, auto, auto dataAt, auto rootAt) {
		     const Uint16 c = PeekValue<Uint16>(img, entryOf(img, rootAt, "SUB        ") + 26);
		     // Entry 2 of sub (after "." and "..") becomes a directory at sub.
		     const Uint64 ent = dataAt + (Uint64)(c - 2) * bs.spc * bs.bps + 2 * 32;
		     PatchValue<Uint8>(img, ent + 11, ATTR_DIRECTORY);
		     PatchValue<Uint16>(img, ent + 26, c);
	     },
	     true, nullptr},
	    {"directory chain looping on itself",
	     [&](auto &img, auto &bs, auto, auto, auto rootAt) {
		     const Uint16 c = PeekValue<Uint16>(img, entryOf(img, rootAt, "SUB        ") + 26);
		     fat12Set(img, bs, c, c);
	     },
	     true, nullptr},
	};
	for (const Hostile &h : cases) {
		SCOPED_TRACE(h.Name);
		const std::string img = Image("h.img", 4096, "-F 12 -s 1 -r 64");
		Populate(img, {{"big.bin", Pattern(20000, 50)}, {"sub/a.txt", "a"}, {"sub/b.txt", "b"}},
		         1000000000);
		const Bytes raw = ReadFile(img);
		const fat_bootsect bs = *(const fat_bootsect *)raw.data();
		const Uint64 rootAt = ((Uint64)bs.resvSectCount + (Uint64)bs.fatSz16 * bs.fatCount) * bs.bps;
		const Uint64 dataAt = rootAt + (Uint64)bs.files_in_root * 32;
		const Uint64 bigEnt = entryOf(img, rootAt, "BIG     BIN");
		const Uint16 bigCluster = PeekValue<Uint16>(img, bigEnt + 26);
		h.Break(img, bs, bigCluster, dataAt, rootAt);

		ImageShim_Reset();
		HostShim_ClearLog();
		tVFS_Node *root = Mount(img);
		EXPECT_EQ(root != nullptr, h.Mounts) << HostShim_Log();
		if (root) {
			// Walk and read everything that can be reached, then write.
			std::map<std::string, Found> tree;
			Tree(root, "", tree, false);
			if (tVFS_Node *f = Find(root, "big.bin")) {
				const size_t n = WriteAt(f, 100, "overwrite");
				EXPECT_TRUE(n == 9 || n == 0);
				Close(f);
			}
			if (tVFS_Node *n = root->Type->MkNod(root, "new.txt", 0)) {
				WriteAt(n, 0, Pattern(3000, 51));
				Close(n);
			}
			root->Type->Unlink(root, "big.bin");
			if (tVFS_Node *sub = Find(root, "sub")) {
				for (const std::string &name : List(sub))
					sub->Type->Unlink(sub, name.c_str());
				Close(sub);
			}
			FAT_Unmount(root);
		}
		if (h.Log)
			EXPECT_GE(HostShim_CountLog(h.Log), 1) << HostShim_Log();
		EXPECT_EQ(ImageShim_OutOfRange(), 0);
	}
}

TEST_F(FatTest, DamagedLongNamesFallBackToShortNames)
{
	const std::string img = Image("n.img", 4096, "-F 12 -s 1 -r 64");
	Populate(
	    img,
	    {{"A long file name.txt", "one"}, {"second long name.txt", "two"}, {"third long name.txt", "3"}},
	    1000000000);
	const Bytes raw = ReadFile(img);
	const fat_bootsect *bs = (const fat_bootsect *)raw.data();
	const Uint64 rootAt = ((Uint64)bs->resvSectCount + (Uint64)bs->fatSz16 * bs->fatCount) * bs->bps;
	const fat_filetable *ents = (const fat_filetable *)(raw.data() + rootAt);
	// The first part of each of the three names.
	std::vector<Uint64> firsts;
	for (int i = 0; i < 16; i++)
		if (ents[i].attrib == ATTR_LFN && (((const fat_longfilename *)&ents[i])->id & 0x40))
			firsts.push_back(rootAt + i * 32);
	ASSERT_EQ(firsts.size(), 3u);
	// The checksum mtools wrote is the one the driver computes.
	for (int i = 0; i < 16; i++)
		if (ents[i].attrib != ATTR_LFN && ents[i].name[0] && i > 0 && ents[i - 1].attrib == ATTR_LFN)
			EXPECT_EQ(((const fat_longfilename *)&ents[i - 1])->checksum,
			          FAT_int_MakeLFNChecksum(ents[i].name));
	// A wrong checksum on the first name: both the driver and mtools show
	// the short name. A sequence number of 0 on the second: no write
	// before the buffer (ASan), the listing reports the damage.
	const Uint8 sum = PeekValue<Uint8>(img, firsts[0] + 13);
	PatchValue<Uint8>(img, firsts[0] + 13, (Uint8)(sum + 1));
	const std::vector<std::string> mdir = MdirPaths(img);
	EXPECT_TRUE(std::count(mdir.begin(), mdir.end(), "/alongf~1.txt") ||
	            std::count(mdir.begin(), mdir.end(), "/ALONGF~1.TXT"))
	    << ::testing::PrintToString(mdir);
	PatchValue<Uint8>(img, firsts[1], 0x40);
	tVFS_Node *root = Mount(img);
	ASSERT_NE(root, nullptr);
	int end = 0;
	const std::vector<std::string> names = List(root, &end);
	EXPECT_EQ(names, std::vector<std::string>{"ALONGF~1.TXT"});
	EXPECT_EQ(end, -EIO);
	tVFS_Node *f = Find(root, "A long file name.txt");
	EXPECT_EQ(f, nullptr);
	f = Find(root, "alongf~1.txt");
	ASSERT_NE(f, nullptr);
	EXPECT_TRUE(ReadAll(f) == "one");
	Close(f);
	// The third name is intact and still found by its long name.
	f = Find(root, "third long name.txt");
	ASSERT_NE(f, nullptr);
	Close(f);
	FAT_Unmount(root);
}

// Seeded random damage to the metadata (boot sector, FATs, root directory
// and the first data clusters, where the directories sit) of images of each
// type: mounting, walking, reading and writing them must end in errors,
// never a fault (ASan) or an access outside the image.
TEST_F(FatTest, RandomlyDamagedMetadataGivesErrorsNotFaults)
{
	struct TypeCase {
		const char *Name;
		Uint64 Sectors;
		const char *Args;
	};
	const TypeCase types[] = {
	    {"fat12", 4096, "-F 12 -s 1 -r 64"},
	    {"fat16", 40960, "-F 16 -s 2 -r 128"},
	    {"fat32", 140000, "-F 32 -s 1"},
	};
	const std::map<std::string, Bytes> files = {{"big.bin", Pattern(9000, 60)},
	                                            {"A long file name.txt", "one"},
	                                            {"sub/a.txt", "a"},
	                                            {"sub/deeper/b name.txt", Pattern(700, 61)}};
	for (const TypeCase &t : types) {
		SCOPED_TRACE(t.Name);
		const std::string base = Image(std::string(t.Name) + ".img", t.Sectors, t.Args);
		Populate(base, files, 1000000000);
		const Bytes good = ReadFile(base);
		const fat_bootsect bs = *(const fat_bootsect *)good.data();
		const Uint64 fatSz = bs.fatSz16 ? bs.fatSz16 : bs.spec.fat32.fatSz32;
		const Uint64 dataAt =
		    ((Uint64)bs.resvSectCount + fatSz * bs.fatCount) * bs.bps + (Uint64)bs.files_in_root * 32;
		const Uint64 span = std::min<Uint64>(good.size(), dataAt + 16ull * bs.spc * bs.bps);
		std::mt19937 rng(0xFA7u + (unsigned)t.Sectors);
		// Only the metadata span changes from round to round.
		const std::string img = m_Dir + "/damaged.img";
		WriteFile(img, good);
		int mounted = 0;
		for (int round = 0; round < 400; round++) {
			Bytes raw = good.substr(0, span);
			const int flips = 1 + (int)(rng() % 8);
			for (int i = 0; i < flips; i++) {
				// Half the damage in the boot sector and the FATs' first entries.
				const Uint64 at =
				    rng() % 2
				        ? rng() % std::min<Uint64>(span, 1024 + bs.resvSectCount * 512ull)
				        : rng() % span;
				raw[at] = (char)(rng() % 3 == 0 ? 0xFF : rng() % 3 == 0 ? 0 : rng());
			}
			Patch(img, 0, raw.data(), raw.size());
			ImageShim_Reset();
			HostShim_ClearLog();
			tVFS_Node *root = Mount(img);
			if (!root)
				continue;
			mounted++;
			std::map<std::string, Found> tree;
			Tree(root, "", tree, false);
			if (tVFS_Node *f = Find(root, "big.bin")) {
				WriteAt(f, 5000, Pattern(6000, 62));
				Close(f);
			}
			if (tVFS_Node *n = root->Type->MkNod(root, "new name.txt", 0)) {
				WriteAt(n, 0, Pattern(2500, 63));
				Close(n);
			}
			if (tVFS_Node *sub = Find(root, "sub")) {
				for (const std::string &name : List(sub))
					sub->Type->Unlink(sub, name.c_str());
				Close(sub);
			}
			root->Type->Unlink(root, "A long file name.txt");
			FAT_Unmount(root);
			ASSERT_EQ(ImageShim_OutOfRange(), 0) << "round " << round;
			ASSERT_EQ(ImageShim_OpenHandles(), 0) << "round " << round;
		}
		// Most damage leaves a volume that mounts: the walk gets exercised.
		EXPECT_GE(mounted, 100);
	}
}

// ---- Names and times ----------------------------------------------------------------------

TEST(FatNames, ShortNamesAndValidity)
{
	struct {
		const char *Name;
		int Digit;
		const char *Short;
		bool Long;
	} cases[] = {
	    {"readme.txt", 1, "README  TXT", false},
	    {"notes.txt", 1, "NOTES   TXT", false},
	    {"A", 1, "A          ", false},
	    {"KERNEL.", 1, "KERNEL     ", false},
	    {"longfilename.txt", 1, "LONGFI~1TXT", true},
	    {"longfilename2.txt", 2, "LONGFI~2TXT", true},
	    {"a b.txt", 1, "A_B~1   TXT", true},
	    {"a b", 2, "A_B~2      ", true},
	    {".bashrc", 1, "BASHRC~1   ", true},
	    {"archive.tar.gz", 1, "ARCHIV~1TAR", true},
	    {"caf\xC3\xA9.txt", 1, "CAF_~1  TXT", true},
	    {"toolongname", 1, "TOOLON~1   ", true},
	};
	for (const auto &c : cases) {
		char sn[11];
		EXPECT_EQ(FAT_int_MakeShortName(c.Name, sn, c.Digit), c.Long) << c.Name;
		EXPECT_EQ(std::string(sn, 11), c.Short) << c.Name;
	}
	for (const char *ok : {"A", "ABCDEFGH.TXT", "x.y", "a$%'-_@~.`#!", "(){}^&.txt", "name."})
		EXPECT_TRUE(FAT_int_IsValid83Filename(ok)) << ok;
	for (const char *bad : {"", ".", ".x", "ABCDEFGHI", "a.abcd", "a b", "a.b.c", "a+b", "caf\xC3\xA9"})
		EXPECT_FALSE(FAT_int_IsValid83Filename(bad)) << bad;
}

TEST(FatTimes, ConversionsAgreeWithTheHostCalendarAndClamp)
{
	EXPECT_EQ(FAT_int_GetKovraTimestamp(0x0021, 0, 0), 315532800000);
	Uint16 d, t;
	Uint8 ms;
	FAT_int_GetFATTimestamp(315532800000, &d, &t, &ms);
	EXPECT_EQ(d, 0x21);
	EXPECT_EQ(t, 0);
	EXPECT_EQ(ms, 0);
	// Host gmtime is the oracle for a spread of instants 1980..2107.
	std::mt19937_64 rng(7);
	for (int i = 0; i < 2000; i++) {
		const Sint64 msTs = 315532800000LL + (Sint64)(rng() % (4354819199990ULL - 315532800000ULL));
		FAT_int_GetFATTimestamp(msTs, &d, &t, &ms);
		// The host's calendar (C++20 chrono; time_t is 32-bit here).
		using namespace std::chrono;
		const sys_time<milliseconds> tp{milliseconds{msTs}};
		const sys_days day = floor<days>(tp);
		const year_month_day ymd{day};
		const hh_mm_ss<milliseconds> hms{tp - day};
		ASSERT_EQ(d >> 9, (int)ymd.year() - 1980);
		ASSERT_EQ((d >> 5) & 0xF, (int)(unsigned)ymd.month());
		ASSERT_EQ(d & 0x1F, (int)(unsigned)ymd.day());
		ASSERT_EQ(t >> 11, hms.hours().count());
		ASSERT_EQ((t >> 5) & 0x3F, hms.minutes().count());
		ASSERT_EQ((t & 0x1F) * 2 + ms / 100, hms.seconds().count());
		ASSERT_EQ(ms % 100, hms.subseconds().count() / 10);
		// And back, to 10 ms.
		ASSERT_EQ(FAT_int_GetKovraTimestamp(d, t, ms), msTs - msTs % 10);
	}
	// Before 1980 (and before 1970) clamp to the first FAT day, after 2107
	// to the last instant.
	for (Sint64 early : {0LL, -1LL, 315532799999LL, -100000000000000LL}) {
		FAT_int_GetFATTimestamp(early, &d, &t, &ms);
		EXPECT_EQ(d, 0x21) << early;
		EXPECT_EQ(t, 0);
		EXPECT_EQ(ms, 0);
	}
	FAT_int_GetFATTimestamp(9000000000000LL, &d, &t, &ms);
	EXPECT_EQ(d, (127 << 9) | (12 << 5) | 31);
	EXPECT_EQ(t, (23 << 11) | (59 << 5) | 29);
	EXPECT_EQ(ms, 199);
}

} // namespace
