// The NTFS driver on volumes the host's ntfs-3g makes (gen_ntfs_image.sh:
// mkntfs, the FUSE mount, ntfsfallocate), read through the pread shim of
// the device calls (image_shim.cpp). Oracles: ntfsls -f for listings and
// their order, ntfscat -f for contents, ntfsinfo -f -v for run lists.
// Hostile images are good ones with bytes patched (through the fix-ups
// where a record or block carries them); each must give an error, never a
// fault (ASan), a hang or an access outside the image (the shim counts).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "image_tools.h"
#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>
#include <vfs.h>

#include "Filesystems/NTFS/common.h"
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

// Stdout only: ntfs tools chat on stderr.
Cmd Out(const std::string &Command)
{
	// The exit status stays that of Command, which callers check. Listings and file contents are
	// compared with this output, so one diagnostic line mixed in would pass for a name or for file
	// data.
	return Sh(Command + " 2>/dev/null");
}

std::vector<std::string> Lines(const std::string &S)
{
	std::vector<std::string> out;
	std::istringstream in(S);
	// getline drops the newline, so a trailing one adds no empty entry, and an empty string gives
	// an empty vector. A last line without a newline still counts.
	for (std::string l; std::getline(in, l);)
		out.push_back(l);
	return out;
}

// The cached volume for a cluster size (made once, shared by runs).
std::string Volume(int ClusterSize)
{
	const std::string img = std::string(NTFS_IMAGE_DIR) + "/c" + std::to_string(ClusterSize) + ".img";
	const Cmd c = Sh(std::string(NTFS_GEN) + " " + Q(img) + " " + std::to_string(ClusterSize));
	// A failed generation is recorded but the path is returned all the same, since ASSERT macros
	// cannot be used in a function that returns a value. The caller then fails at its mount.
	EXPECT_EQ(c.Status, 0) << c.Out;
	return img;
}

// ---- Driver side ------------------------------------------------------------------------

tNTFS_Disk *Disk(tVFS_Node *Root)
{
	// Also called with files and subdirectories in Exercise, so it relies on ImplPtr holding the
	// volume in those nodes too, not just in the root.
	return (tNTFS_Disk *)Root->ImplPtr;
}

// Every name reachable from Dir, each read (or not), bounded in depth;
// used on hostile images, where only the absence of faults counts.
void Exercise(tVFS_Node *Dir, int Depth = 0)
{
	// A damaged index can make a directory its own descendant. The start is depth 0, so seven
	// levels are listed before the walk turns back.
	if (Depth > 6)
		return;
	for (const std::string &name : List(Dir)) {
		tVFS_Node *n = Find(Dir, name);
		if (!n)
			continue;
		// The diagnostics read the same damaged data.
		NTFS_DumpEntry(Disk(n), n->Inode);
		if (n->Flags & VFS_NODE_DIRECTORY) {
			// The directory flag is what makes this cast valid. I30Allocation may be null here,
			// for a directory whose index fits in its record; the dump has to accept that.
			NTFS_int_DumpIndex(((tNTFS_Directory *)n)->I30Allocation, NTFS_FileAttrib_FileName);
			Exercise(n, Depth + 1);
		} else {
			Bytes data;
			// The result is dropped: on a damaged volume both a full read and an error are
			// acceptable here. What must fail is stated by each case's own check.
			ReadAll(n, &data, 65536);
		}
		// Closed only after the recursion, because the children are found through this node.
		Close(n);
	}
}

// ---- Image bytes -------------------------------------------------------------------------

Bytes ReadAt(const std::string &Img, Uint64 Ofs, size_t Len)
{
	Bytes b(Len, '\0');
	// When the read fails the caller still gets Len bytes, those not filled being zero; the
	// failure is already recorded against the test.
	EXPECT_TRUE(Peek(Img, Ofs, &b[0], Len));
	return b;
}

// A multi-sector structure (record or INDX block) at Ofs: its bytes with
// fix-ups applied, and writes into those bytes that land where the
// fix-up does (the last two bytes of a sector) go to its array instead.
struct Fixed {
	std::string Img;
	Uint64 Ofs;
	// The logical contents, with the true bytes at the sector ends. The image itself keeps the
	// update sequence number there, so Data and the raw bytes at Ofs differ in those places.
	Bytes Data;

	Fixed(const std::string &I, Uint64 O, size_t Len) : Img(I), Ofs(O), Data(ReadAt(I, O, Len))
	{
		// Bytes 4 and 6 hold the offset and the entry count of the update sequence array. The
		// count is one more than the sectors: a 1024-byte record of two 512-byte sectors has 3
		// entries, the sequence number and one saved pair of bytes per sector.
		const Uint16 usa = NTFS_Get16(&Data[4]), n = NTFS_Get16(&Data[6]);
		EXPECT_TRUE(NTFS_ApplyFixups(&Data[0], Len, usa, n));
	}
	template <typename T> T Get(size_t Pos) const
	{
		// Copied rather than read through a cast pointer, since Pos need not be aligned for T. Pos
		// + sizeof(T) must lie inside Data; nothing checks it.
		T v;
		memcpy(&v, &Data[Pos], sizeof(T));
		return v;
	}
	template <typename T> void Set(size_t Pos, T V)
	{
		// Data is changed along with the image, so several Sets in a row, or an Attr after a Set,
		// see the earlier changes.
		memcpy(&Data[Pos], &V, sizeof(T));
		// The array's offset comes from Data after the change, so a Set on bytes 4 and 5 would
		// also move where sector-end bytes go. The cases that damage those header fields patch the
		// raw image instead.
		const Uint16 usa = NTFS_Get16(&Data[4]);
		// Done byte by byte because a value can straddle a sector end: of an 8-byte field at 506,
		// bytes 510 and 511 go to the array and the other six to their own places.
		for (size_t i = Pos; i < Pos + sizeof(T); i++) {
			const size_t inSector = i % NTFS_SECTOR;
			Uint64 at = Ofs + i;
			// Entry 0 of the array is the sequence number, hence the + 1. With 512-byte sectors
			// and the array at 48, byte 510 goes to 48 + 2 = 50, and byte 1023, the second of its
			// pair in sector 1, to 48 + 4 + 1 = 53. Written in place instead, the value would
			// break the sequence check and the case would test a torn sector rather than the field
			// it means to damage.
			if (inSector >= NTFS_SECTOR - 2)
				at = Ofs + usa + 2 * (i / NTFS_SECTOR + 1) + (inSector - (NTFS_SECTOR - 2));
			EXPECT_TRUE(Patch(Img, at, &Data[i], 1));
		}
	}
	// The offset of the first attribute of Type in a record.
	size_t Attr(Uint32 Type) const
	{
		// Byte 20 of a record holds the offset of its first attribute; each attribute starts with
		// its type and its size. The o + 8 bound keeps both reads inside Data, and a size of 0 has
		// to stop the walk or it would stay on one attribute for good.
		for (size_t o = Get<Uint16>(20); o + 8 <= Data.size();) {
			const Uint32 t = Get<Uint32>(o), size = Get<Uint32>(o + 4);
			if (t == Type)
				return o;
			if (t == 0xFFFFFFFF || size == 0)
				break;
			o += size;
		}
		// The 0 returned afterwards is an offset in the record header, so a caller's Set then
		// damages the header; the test has failed by that point anyway.
		ADD_FAILURE() << "no attribute " << std::hex << Type;
		return 0;
	}
};

// Where an attribute's byte lies on the volume, through its runs.
Uint64 Locate(const tNTFS_Attrib *A, Uint64 Byte)
{
	// The runs are taken to start at VCN 0, and the byte must not fall in a hole, which has no
	// place on the volume. With 4096-byte clusters and runs of 1 cluster at LCN 100 and 4 at LCN
	// 200, byte 10000 is VCN 2, the second cluster of the second run: 201 * 4096 + 1808.
	const Uint64 cs = (Uint64)A->Disk->ClusterSize;
	Uint64 vcn = Byte / cs;
	for (int i = 0; i < A->nRuns; i++) {
		if (vcn < A->Runs[i].Count)
			return (A->Runs[i].LCN + vcn) * cs + Byte % cs;
		vcn -= A->Runs[i].Count;
	}
	ADD_FAILURE() << "byte " << Byte << " not in the runs";
	return 0;
}

// Tests that mount a volume use this fixture; the run-list decoding tests do without it because
// they work on byte arrays alone.
class NtfsTest : public ImageTest
{
  protected:
	static void SetUpTestSuite()
	{
		// The tools started later inherit this. Without a UTF-8 locale, names such as those
		// beginning with 日 could come out altered and no longer match the driver's.
		setenv("LC_ALL", "C.UTF-8", 1);
		NTFS_Install(nullptr);
	}

	// A private copy of a cached volume, to patch.
	std::string Copy(int ClusterSize)
	{
		const std::string src = Volume(ClusterSize), dst = m_Dir + "/v.img";
		// Every call overwrites the same v.img, so a new case starts from undamaged bytes, and
		// only the latest copy exists at any time. The sparse copy avoids writing out the zeroes.
		EXPECT_EQ(Sh("cp --sparse=always " + Q(src) + " " + Q(dst)).Status, 0);
		return dst;
	}
};

// ---- Boot sector -----------------------------------------------------------------------

TEST_F(NtfsTest, BootGeometryAndRefusals)
{
	ASSERT_EQ(ImageShim_Driver(), &gNTFS_FSInfo);
	EXPECT_STREQ(gNTFS_FSInfo.Name, "ntfs");
	const std::string good = Volume(4096);
	const Bytes boot = ReadAt(good, 0, 512);
	// SectorsPerCluster above 0x80 is a negative power of two: 0xF8 is -8, so 2^8 sectors of 512
	// bytes, 128 KiB; 0xF4 gives 2 MiB and 0xF3 gives 4 MiB, one step past what is accepted. A
	// negative ClustersPerMFTRecord is a power of two in bytes: -10 is 1024 and -12 is 4096, while
	// -13 (8192) and -8 (256) are refused.
	struct Case {
		const char *Name;
		// Larger clusters mean fewer of them, so the accepted cases with a large cluster also move
		// both MFT positions to 1; the old cluster numbers might lie past the new end and get the
		// case refused for the wrong reason. Valid cluster numbers stop one short of the count,
		// which is why an MFT exactly at the count is refused.
		std::function<void(tNTFS_BootSector &)> Patch;
		Uint32 Cluster, Record; // 0: refused
	} cases[] = {
	    {"as made", [](auto &) {}, 4096, 1024},
	    {"0xF8: 2^8 sectors",
	     [](auto &b) { b.SectorsPerCluster = 0xF8, b.MFTStart = b.MFTMirrorStart = 1; }, 128 << 10, 1024},
	    {"0xF4: Windows' 2 MiB",
	     [](auto &b) { b.SectorsPerCluster = 0xF4, b.MFTStart = b.MFTMirrorStart = 1; }, 2 << 20, 1024},
	    {"0x80 sectors", [](auto &b) { b.SectorsPerCluster = 0x80, b.MFTStart = b.MFTMirrorStart = 1; },
	     64 << 10, 1024},
	    {"0xF3: 4 MiB", [](auto &b) { b.SectorsPerCluster = 0xF3; }, 0, 0},
	    {"0x81: 2^127", [](auto &b) { b.SectorsPerCluster = 0x81; }, 0, 0},
	    {"3 sectors", [](auto &b) { b.SectorsPerCluster = 3; }, 0, 0},
	    {"zero sectors per cluster", [](auto &b) { b.SectorsPerCluster = 0; }, 0, 0},
	    {"sector 520", [](auto &b) { b.BytesPerSector = 520; }, 0, 0},
	    {"sector 0", [](auto &b) { b.BytesPerSector = 0; }, 0, 0},
	    {"sector 8192", [](auto &b) { b.BytesPerSector = 8192; }, 0, 0},
	    {"record -10", [](auto &b) { b.ClustersPerMFTRecord = -10; }, 4096, 1024},
	    {"record one cluster", [](auto &b) { b.ClustersPerMFTRecord = 1; }, 4096, 4096},
	    {"record -12", [](auto &b) { b.ClustersPerMFTRecord = -12; }, 4096, 4096},
	    {"record -13", [](auto &b) { b.ClustersPerMFTRecord = -13; }, 0, 0},
	    {"record -8", [](auto &b) { b.ClustersPerMFTRecord = -8; }, 0, 0},
	    {"record -31", [](auto &b) { b.ClustersPerMFTRecord = -31; }, 0, 0},
	    {"record -128", [](auto &b) { b.ClustersPerMFTRecord = -128; }, 0, 0},
	    {"record 127 clusters", [](auto &b) { b.ClustersPerMFTRecord = 127; }, 0, 0},
	    {"record 0", [](auto &b) { b.ClustersPerMFTRecord = 0; }, 0, 0},
	    {"MFT at the cluster count",
	     [](auto &b) { b.MFTStart = b.TotalSectorCount / b.SectorsPerCluster; }, 0, 0},
	    {"mirror past the end", [](auto &b) { b.MFTMirrorStart = b.TotalSectorCount; }, 0, 0},
	    {"NTFS and a NUL", [](auto &b) { b.SystemID[7] = 0; }, 0, 0},
	    {"2^48 sectors", [](auto &b) { b.TotalSectorCount = 1ull << 48; }, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.Name);
		tNTFS_BootSector bs;
		// Each case changes a fresh copy of the good sector, so changes do not add up.
		memcpy(&bs, boot.data(), 512);
		c.Patch(bs);
		const tNTFS_Geometry g = NTFS_CheckBoot(&bs);
		// Why is null exactly when the geometry is accepted, so this fails both on a wrong refusal
		// and on a wrong acceptance.
		EXPECT_EQ(g.Why == nullptr, c.Cluster != 0) << (g.Why ? g.Why : "");
		if (!g.Why) {
			EXPECT_EQ(g.ClusterSize, c.Cluster);
			EXPECT_EQ(g.MFTRecSize, c.Record);
		}
		// Detection and a mount by name decide alike.
		const std::string img = m_Dir + "/b.img";
		Sh("cp --sparse=always " + Q(good) + " " + Q(img));
		ASSERT_TRUE(Patch(img, 0, &bs, 512));
		const int fd = ImageShim_Open(img.c_str());
		const int detected = NTFS_Detect(fd);
		ImageShim_Close(fd);
		EXPECT_EQ(detected, g.Why ? 0 : 1);
		tVFS_Node *root = NTFS_InitDevice(img.c_str(), nullptr);
		// An accepted geometry need not mount: the image was made with 4096-byte clusters and
		// 1024-byte records, and any other reading looks for records in the wrong places. For
		// those cases the result is left open, and only a refused boot sector or the true geometry
		// has a fixed answer.
		if (g.Why)
			EXPECT_EQ(root, nullptr);
		else if (c.Cluster == 4096 && c.Record == 1024)
			EXPECT_NE(root, nullptr) << HostShim_Log();
		if (root)
			NTFS_Unmount(root);
	}
}

TEST_F(NtfsTest, MountsOnlyForUserZero)
{
	const std::string img = Volume(4096);
	// Only the first id differs from the mount that succeeds below, so the refusal can come from
	// nothing but the user.
	VfsCoreShim_SetIds(1, 0);
	EXPECT_EQ(NTFS_InitDevice(img.c_str(), nullptr), nullptr);
	// Set back before anything else mounts, or the tests after this one would be refused as well.
	VfsCoreShim_SetIds(0, 0);
	tVFS_Node *root = NTFS_InitDevice(img.c_str(), nullptr);
	ASSERT_NE(root, nullptr) << HostShim_Log();
	// With no handler for writing, creating or unlinking, the node offers the VFS no way to change
	// the volume.
	EXPECT_EQ(root->Type->Write, nullptr);
	EXPECT_EQ(root->Type->MkNod, nullptr);
	EXPECT_EQ(root->Type->Unlink, nullptr);
	NTFS_Unmount(root);
}

// ---- Run lists -----------------------------------------------------------------------------

TEST(NtfsRuns, DecodesTheEncodingAndRefusesBadHeaders)
{
	// A run is a header byte, then a length, then an offset. The header's low half counts the
	// length bytes and its high half the offset bytes, both fields being little-endian. 21 18 56
	// 34 is 0x18 = 24 clusters at 0x3456. The offset is signed and relative to the previous run:
	// 11 08 F0 follows with 8 clusters at 0x3456 - 16 = 0x3446. A high half of 0 makes a hole.
	struct Case {
		const char *Name;
		std::vector<Uint8> List;
		// Holds the runs decoded before the list ends or goes bad, so a refused list can still
		// have entries: "before cluster 0" gives its first run, then fails as 0x10 - 0x20 is
		// negative.
		std::vector<std::pair<Uint64, Sint64>> Runs; // count, LCN (-1: hole)
		bool Ok;                                     // ends with a clean terminator
	} cases[] = {
	    {"one run", {0x21, 0x18, 0x56, 0x34, 0x00}, {{24, 0x3456}}, true},
	    {"back 16", {0x21, 0x18, 0x56, 0x34, 0x11, 0x08, 0xF0, 0x00}, {{24, 0x3456}, {8, 0x3446}}, true},
	    {"hole keeps the base",
	     {0x21, 0x10, 0x00, 0x10, 0x01, 0x08, 0x11, 0x04, 0x20, 0x00},
	     {{16, 0x1000}, {8, -1}, {4, 0x1020}},
	     true},
	    {"eight-byte fields",
	     {0x88, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x00},
	     {{1, 0x10}},
	     true},
	    {"no terminator", {0x21, 0x18, 0x56, 0x34}, {{24, 0x3456}}, false},
	    {"run past the list", {0x21, 0x18, 0x56}, {}, false},
	    {"length of zero bytes", {0x20, 0x56, 0x34, 0x00}, {}, false},
	    {"length of nine bytes", {0x19, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x00}, {}, false},
	    {"offset of nine bytes", {0x91, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x00}, {}, false},
	    {"zero clusters", {0x11, 0x00, 0x10, 0x00}, {}, false},
	    {"before cluster 0", {0x11, 0x04, 0x10, 0x11, 0x04, 0xE0, 0x00}, {{4, 0x10}}, false},
	    {"huge length", {0x18, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x00}, {}, false},
	    {"empty", {0x00}, {}, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.Name);
		// The LCN that the next offset counts from. The decoder updates it through the pointer, so
		// it must live across the whole list and start at 0.
		Sint64 last = 0;
		size_t pos = 0;
		std::vector<std::pair<Uint64, Sint64>> got;
		int r;
		for (;;) {
			tNTFS_Run run;
			// A positive result is the number of bytes used, 0 the terminator, and a negative one
			// a bad run. It is declared outside the loop so that the way the list ended can be
			// checked below.
			r = NTFS_DecodeRun(c.List.data(), c.List.size(), pos, &last, &run);
			if (r <= 0)
				break;
			got.emplace_back(run.Count, run.Hole ? -1 : (Sint64)run.LCN);
			pos += (size_t)r;
		}
		EXPECT_EQ(got, c.Runs);
		EXPECT_EQ(r == 0, c.Ok);
		// The exported helper walks the same runs (a hole's LCN is 0) and
		// stops at the terminator or a bad run.
		std::vector<std::pair<Uint64, Sint64>> viaHelper;
		const Uint8 *at = c.List.data(), *end = at + c.List.size();
		Uint64 lastLCN = 0;
		// Here the caller keeps the base LCN. The first call passes no outputs and only finds the
		// next run; the second asks for the values and must return the same pointer.
		while (const void *next = _GetDataRun(at, end, lastLCN, nullptr, nullptr)) {
			Uint64 count, lcn;
			EXPECT_EQ(_GetDataRun(at, end, lastLCN, &count, &lcn), next);
			// Taken from the header byte because an LCN of 0 alone does not tell a hole from a run
			// that starts at cluster 0.
			const bool hole = (*at >> 4) == 0;
			viaHelper.emplace_back(count, hole ? -1 : (Sint64)lcn);
			// A hole must leave the base alone. In "hole keeps the base" the last offset 0x20
			// counts from 0x1000 and gives 0x1020; with the base reset to the hole's 0 it would
			// give 0x20.
			if (hole)
				EXPECT_EQ(lcn, 0u);
			else
				lastLCN = lcn;
			at = (const Uint8 *)next;
		}
		EXPECT_EQ(viaHelper, c.Runs);
	}
}

TEST(NtfsRuns, VariableLengthFields)
{
	// The third argument asks for sign extension: the single byte F0 is -16 with it and 240
	// without. F0 80 read as two little-endian bytes is 0x80F0, negative as a signed value because
	// its top bit is set.
	const Uint8 b[] = {0x56, 0x34, 0xF0, 0x80, 0, 0, 0, 0x80};
	EXPECT_EQ(_getVariableLengthInt(b, 2, 0), 0x3456u);
	EXPECT_EQ(_getVariableLengthInt(b + 2, 1, 1), (Uint64)-16);
	EXPECT_EQ(_getVariableLengthInt(b + 2, 1, 0), 0xF0u);
	EXPECT_EQ(_getVariableLengthInt(b + 2, 2, 1), (Uint64)(Sint64)(Sint16)0x80F0);
	EXPECT_EQ(_getVariableLengthInt(b, 8, 1), 0x8000000080F03456ull);
	// No bytes, or more than a 64-bit value can hold, give 0 instead of a read.
	EXPECT_EQ(_getVariableLengthInt(b, 0, 1), 0u);
	EXPECT_EQ(_getVariableLengthInt(b, 9, 0), 0u);
}

// Every file's unnamed data runs as ntfsinfo reads them.
TEST_F(NtfsTest, RunListsMatchNtfsinfo)
{
	// These take in a cluster smaller than a 1024-byte record, one that holds several, and one of
	// 256 sectors, a count that does not fit the boot sector's byte and needs the negative form.
	for (int cs : {512, 4096, 131072}) {
		SCOPED_TRACE(cs);
		const std::string img = Volume(cs);
		tVFS_Node *root = NTFS_InitDevice(img.c_str(), nullptr);
		ASSERT_NE(root, nullptr) << HostShim_Log();
		// Counted so that the test cannot pass on files that are all resident or all in one piece;
		// the totals are checked after the loop.
		int nonResident = 0, holes = 0, multi = 0;
		for (const char *path :
		     {"/big.bin", "/sparse.bin", "/sub/deeper/nested.bin", "/frag/one.bin", "/frag/two.bin",
		      "/falloc.bin", "/hello.txt", "/packed/squeezed.txt"}) {
			SCOPED_TRACE(path);
			tVFS_Node *n = Lookup(root, path);
			ASSERT_NE(n, nullptr);
			const tNTFS_Attrib *a = ((tNTFS_File *)n)->Data;
			ASSERT_NE(a, nullptr);
			const std::vector<std::string> info =
			    Lines(Out("ntfsinfo -f -v -F " + Q(path) + " " + Q(img)).Out);
			std::vector<std::tuple<Uint64, Sint64, Uint64>> want, got;
			// A record dump holds run lists of other attributes too, so rows count only after the
			// $DATA heading and then its "Runlist:" line. The first line that is not a row ends
			// the parse, before any later list.
			bool inData = false, inRuns = false;
			for (const std::string &l : info) {
				if (l.find("Dumping attribute $DATA") != std::string::npos)
					inData = true;
				if (inData && l.find("Runlist:") != std::string::npos) {
					inRuns = true;
					continue;
				}
				if (!inRuns)
					continue;
				unsigned long long vcn, lcn, len;
				// On a hole's row the first pattern stops at "<HOLE>" with one value converted,
				// and the second pattern then matches. Holes become LCN -1 on both sides of the
				// comparison.
				if (sscanf(l.c_str(), " 0x%llx 0x%llx 0x%llx", &vcn, &lcn, &len) == 3)
					want.emplace_back(vcn, (Sint64)lcn, len);
				else if (sscanf(l.c_str(), " 0x%llx <HOLE> 0x%llx", &vcn, &len) == 2)
					want.emplace_back(vcn, -1, len);
				else
					break;
			}
			// Resident data lies in the record itself and has no clusters, so ntfsinfo must have
			// printed no runs for it.
			if (a->IsResident) {
				EXPECT_TRUE(want.empty());
				Close(n);
				continue;
			}
			nonResident++;
			// The driver's runs store only counts, so each VCN is the sum of the counts before it.
			// Runs of 3 and 5 clusters from VCN 0 start at 0 and 3.
			Uint64 vcn = a->FirstPopulatedCluster;
			for (int i = 0; i < a->nRuns; i++) {
				const bool hole = a->Runs[i].LCN == ~0ull;
				holes += hole;
				got.emplace_back(vcn, hole ? -1 : (Sint64)a->Runs[i].LCN, a->Runs[i].Count);
				vcn += a->Runs[i].Count;
			}
			multi += a->nRuns > 1;
			EXPECT_EQ(got, want);
			Close(n);
		}
		EXPECT_GE(nonResident, 5);
		EXPECT_GE(holes, 2);
		EXPECT_GE(multi, 1);
		NTFS_Unmount(root);
	}
}

// ---- Listing, lookup and contents ------------------------------------------------------

// Names ntfsls lists in Path, in its order (its "." and ".." are its own).
std::vector<std::string> Ntfsls(const std::string &Img, const std::string &Path)
{
	std::vector<std::string> out;
	for (const std::string &l : Lines(Out("ntfsls -f -p " + Q(Path) + " " + Q(Img)).Out))
		if (l != "." && l != "..")
			out.push_back(l);
	return out;
}

// Each name with its letters' case swapped, and its upper-case form
// (Unicode-wide, by Python), one name a line each.
std::vector<std::pair<std::string, std::string>> Swapped(const std::vector<std::string> &Names,
                                                         const std::string &Tmp)
{
	// The names travel through a file, one per line, which spares quoting them and keeps hundreds
	// of them off the command line. A name containing a newline would break the pairing.
	std::string all;
	for (const auto &n : Names)
		all += n + "\n";
	// The stream is a temporary, destroyed at the end of this statement, so the file is flushed
	// and closed before Python opens it.
	std::ofstream(Tmp) << all;
	const std::vector<std::string> l =
	    Lines(Out("python3 -c 'import sys\nfor l in open(sys.argv[1],encoding=\"utf-8\"):\n "
	              "l=l.rstrip(\"\\n\");print(l.swapcase());print(l.upper())' " +
	              Q(Tmp))
	              .Out);
	std::vector<std::pair<std::string, std::string>> out;
	// Python prints two lines for each name, swapped then upper. If it fails, the result is short
	// and the caller's size check reports it.
	for (size_t i = 0; i + 1 < l.size(); i += 2)
		out.emplace_back(l[i], l[i + 1]);
	return out;
}

TEST_F(NtfsTest, ListingsLookupsAndContentsMatchNtfs3g)
{
	for (int cs : {512, 4096, 131072}) {
		SCOPED_TRACE(cs);
		const std::string img = Volume(cs);
		tVFS_Node *root = NTFS_InitDevice(img.c_str(), nullptr);
		ASSERT_NE(root, nullptr) << HostShim_Log();
		// Totals over the whole walk, checked at the end so that a walk that finds almost nothing
		// cannot pass.
		int blocksSeen = 0, files = 0;
		// A std::function because the lambda calls itself by name. An ASSERT inside it leaves only
		// the current directory's call, not the test.
		std::function<void(tVFS_Node *, const std::string &)> walk = [&](tVFS_Node *dir,
		                                                                 const std::string &path) {
			SCOPED_TRACE(path);
			const std::vector<std::string> names = List(dir);
			// Compares order as well as names, so the driver has to walk the index in its sorted
			// order.
			EXPECT_EQ(names, Ntfsls(img, path));
			if (((tNTFS_Directory *)dir)->I30Allocation)
				blocksSeen++;
			const auto swapped = Swapped(names, m_Dir + "/names");
			ASSERT_EQ(swapped.size(), names.size());
			std::map<std::string, Uint64> inode;
			// Names that differ only in case can stand side by side, such as "Readme" and
			// "README". A lookup in a third spelling may give either file, so this keeps all
			// inodes for each upper-case form.
			std::map<std::string, std::set<Uint64>> sameUpper;
			for (size_t i = 0; i < names.size(); i++) {
				tVFS_Node *n = Find(dir, names[i]);
				ASSERT_NE(n, nullptr) << names[i];
				inode[names[i]] = n->Inode;
				sameUpper[swapped[i].second].insert(n->Inode);
				Close(n);
			}
			for (size_t i = 0; i < names.size(); i++) {
				// A swapped name that is itself listed names that file;
				// otherwise any name equal to it but for case will do.
				const std::string &s = swapped[i].first;
				tVFS_Node *n = Find(dir, s);
				ASSERT_NE(n, nullptr) << s;
				// An exact match has to win over one that ignores case, so here a single inode is
				// right.
				if (inode.count(s))
					EXPECT_EQ(n->Inode, inode[s]) << s;
				else
					EXPECT_TRUE(sameUpper[swapped[i].second].count(n->Inode)) << s;
				Close(n);
			}
			for (const std::string &name : names) {
				const std::string child = (path == "/" ? "" : path) + "/" + name;
				tVFS_Node *n = Find(dir, name);
				if (n->Flags & VFS_NODE_DIRECTORY) {
					walk(n, child);
				} else {
					files++;
					const Cmd cat = Out("ntfscat -f " + Q(img) + " " + Q(child));
					Bytes data;
					const bool ok = ReadAll(n, &data);
					// NTFS compresses only with clusters up to 4 KiB.
					if (child == "/packed/squeezed.txt" && cs <= 4096) {
						EXPECT_FALSE(ok);
						EXPECT_GE(HostShim_CountLog("Compression unsupported"), 1);
					} else {
						EXPECT_TRUE(ok) << child;
						EXPECT_EQ(cat.Status, 0) << child;
						// Sizes come first, and the contents are compared inside EXPECT_TRUE, so a
						// mismatch does not print two whole files.
						EXPECT_EQ(data.size(), cat.Out.size()) << child;
						EXPECT_TRUE(data == cat.Out) << child;
						EXPECT_EQ(n->Size, data.size()) << child;
					}
				}
				Close(n);
			}
		};
		walk(root, "/");
		EXPECT_GE(blocksSeen, 3);
		EXPECT_GE(files, 650);

		// Names never listed: the short form, the volume's own files.
		tVFS_Node *longName = Find(root, "Long File Name.txt");
		// This is the short name in lower case, so it tests both finding a name that listings
		// leave out and ignoring case.
		tVFS_Node *shortName = Find(root, "longfi~1.txt");
		ASSERT_NE(longName, nullptr);
		// The same pointer, not just the same inode: an open file has one node, and each lookup
		// adds a reference. The hard link below is a third, hence three closes.
		EXPECT_EQ(shortName, longName);
		EXPECT_EQ(longName->ReferenceCount, 2);
		tVFS_Node *link = Lookup(root, "/sub/hard link.txt");
		EXPECT_EQ(link, longName);
		Close(link);
		Close(shortName);
		Close(longName);
		// Names kept in extension records behind an attribute list; the
		// data in the base record reads.
		tVFS_Node *target = Lookup(root, "/links/target");
		tVFS_Node *last = Lookup(root, "/links/a fairly long hard link name number 60");
		ASSERT_NE(target, nullptr);
		EXPECT_EQ(last, target);
		{
			// The record is on loan and must go back through NTFS_ReleaseMFT. It is fetched to
			// prove that this file really has an attribute list, without which the lookups above
			// would not reach an extension record.
			tNTFS_FILE_Header *rec = NTFS_GetMFT(Disk(root), target->Inode);
			ASSERT_NE(rec, nullptr);
			EXPECT_TRUE(NTFS_int_HasAttrib(Disk(root), rec, NTFS_FileAttrib_AttributeList));
			NTFS_ReleaseMFT(Disk(root), target->Inode, rec);
			Bytes data;
			EXPECT_TRUE(ReadAll(target, &data));
			EXPECT_EQ(data.size(), 5000u);
		}
		Close(last);
		Close(target);
		tVFS_Node *bitmap = Find(root, "$Bitmap");
		ASSERT_NE(bitmap, nullptr);
		// NTFS reserves record 6 for the cluster bitmap.
		EXPECT_EQ(bitmap->Inode, 6u);
		Close(bitmap);
		EXPECT_EQ(Find(root, "$MFT"), nullptr);
		EXPECT_EQ(Find(root, "."), nullptr);
		EXPECT_EQ(Find(root, "no such name"), nullptr);
		EXPECT_EQ(Find(root, "hello.txt/"), nullptr);
		NTFS_Unmount(root);
	}
}

// A listing read from 0 upwards is one pass; positions out of order still
// give the same names.
TEST_F(NtfsTest, DiagnosticsDumpRecordsAndBlocks)
{
	const std::string img = Volume(4096);
	tVFS_Node *root = NTFS_InitDevice(img.c_str(), nullptr);
	ASSERT_NE(root, nullptr);
	// Cleared so that the counts below cover this one dump and not the mount before it.
	HostShim_ClearLog();
	// Record 5 is the root directory. It has an index, so at least two of its attributes carry the
	// name $I30.
	NTFS_DumpEntry(Disk(root), 5);
	EXPECT_EQ(HostShim_CountLog("MFT Entry #5"), 1) << HostShim_Log();
	// The two spellings allow for a formatter that prints hex digits in either case; together they
	// must appear once.
	EXPECT_EQ(HostShim_CountLog("- Magic = 0x454c4946 (FILE)") +
	              HostShim_CountLog("- Magic = 0x454C4946 (FILE)"),
	          1)
	    << HostShim_Log();
	EXPECT_GE(HostShim_CountLog("- Attribute "), 4);
	EXPECT_GE(HostShim_CountLog(" > Name = '$I30'"), 2);
	EXPECT_EQ(HostShim_CountLog("- NextAttribID = 0x"), 1);
	tVFS_Node *many = Find(root, "many");
	ASSERT_NE(many, nullptr);
	HostShim_ClearLog();
	NTFS_int_DumpIndex(((tNTFS_Directory *)many)->I30Allocation, NTFS_FileAttrib_FileName);
	NTFS_int_DumpIndex(nullptr, NTFS_FileAttrib_FileName);
	// ntfs-3g's blocks are whole: no complaint about any of them.
	EXPECT_EQ(HostShim_CountLog("Data error"), 0) << HostShim_Log();
	Close(many);
	// A record number far beyond any real table must end in one logged line.
	NTFS_DumpEntry(Disk(root), 1ull << 48);
	EXPECT_EQ(HostShim_CountLog("malloc() fail!"), 1);
	NTFS_Unmount(root);
}

TEST_F(NtfsTest, ListingPositionsAreStable)
{
	const std::string img = Volume(4096);
	tVFS_Node *root = NTFS_InitDevice(img.c_str(), nullptr);
	ASSERT_NE(root, nullptr);
	tVFS_Node *dir = Find(root, "many");
	ASSERT_NE(dir, nullptr);
	const std::vector<std::string> names = List(dir);
	ASSERT_EQ(names.size(), 16u * 32u);
	const long before = ImageShim_Reads();
	List(dir);
	// The difference of two counter readings, so the reads made by the mount and by the first
	// listing stay out. Fetching a block anew for each of the 512 names would go far past the
	// limit.
	const long pass = ImageShim_Reads() - before;
	EXPECT_LT(pass, 64) << "a sequential listing re-reads blocks";
	char buf[256];
	// Jumps forward, back, to the last entry and to the first, then takes two neighbours, so a
	// position kept from the previous call must not affect the answer.
	for (int pos : {400, 3, 511, 0, 200, 201}) {
		ASSERT_EQ(dir->Type->ReadDir(dir, pos, buf), 0);
		EXPECT_EQ(names[pos], buf);
	}
	// The valid positions are 0 to 511; one past the end and a negative one are both refused.
	EXPECT_EQ(dir->Type->ReadDir(dir, 512, buf), -1);
	EXPECT_EQ(dir->Type->ReadDir(dir, -1, buf), -1);
	Close(dir);
	NTFS_Unmount(root);
}

// ---- Hostile images --------------------------------------------------------------------

struct Places {
	// The places are bytes in the image, apart from FirstLeaf, which is a VCN as index entries
	// store it.
	Uint64 MFT;           // byte of record 0
	Uint64 Record[2];     // hello.txt, many
	Uint64 BigRecord;     // big.bin
	Uint64 ManyBlocks[2]; // two blocks of /many: the root's child, another
	Uint64 FirstLeaf;     // VCN of the block the root's first entry names
	Uint32 BlockSize;
};

Uint64 RecordByte(tNTFS_Disk *D, Uint64 Rec)
{
	// Goes through the MFT's own runs because the table may be in several pieces; the product
	// alone is only an offset within the table.
	return Locate(D->MFTDataAttr, Rec * D->MFTRecSize);
}

// Must run on the image before it is patched: it mounts the volume and uses the lookups without
// checking them for null.
Places Survey(const std::string &Img)
{
	Places p{};
	tVFS_Node *root = NTFS_InitDevice(Img.c_str(), nullptr);
	EXPECT_NE(root, nullptr);
	if (!root)
		return p;
	tNTFS_Disk *d = Disk(root);
	p.MFT = RecordByte(d, 0);
	tVFS_Node *hello = Find(root, "hello.txt"), *many = Find(root, "many"), *big = Find(root, "big.bin");
	p.Record[0] = RecordByte(d, hello->Inode);
	p.Record[1] = RecordByte(d, many->Inode);
	p.BigRecord = RecordByte(d, big->Inode);
	tNTFS_Directory *m = (tNTFS_Directory *)many;
	p.BlockSize = m->AllocEntrySize;
	// The root's first entry's sub-node, then any other block.
	const tNTFS_Attrib_IndexRoot *ir = (const tNTFS_Attrib_IndexRoot *)m->I30Root->ResidentData;
	// The index root starts with 16 bytes of its own, and FirstEntryOfs counts from the header
	// that follows them.
	const Uint8 *area = (const Uint8 *)m->I30Root->ResidentData + 16 + ir->FirstEntryOfs;
	// The first entry must have a sub-node, which holds for /many because its 512 names do not fit
	// in the root.
	const Uint64 vcn = NTFS_EntrySubVCN(area, 0);
	p.ManyBlocks[0] = Locate(m->I30Allocation, vcn * m->VCNUnit);
	// Takes the block at byte 0 of the allocation, or the second one if the first is already
	// ManyBlocks[0], so that the two always differ.
	p.ManyBlocks[1] = Locate(m->I30Allocation, vcn * m->VCNUnit == 0 ? m->AllocEntrySize : 0);
	p.FirstLeaf = vcn;
	Close(hello);
	Close(many);
	Close(big);
	// Unmounted before the caller patches the image, so the mount under test reads the damaged
	// bytes afresh.
	NTFS_Unmount(root);
	return p;
}

struct Hostile {
	const char *Name;
	std::function<void(const std::string &, const Places &)> Patch;
	// False where the damage hits the MFT's first record or the root directory, without which
	// there is no volume to return.
	bool Mounts;
	// With the volume mounted: what must fail (true: as it should).
	std::function<bool(tVFS_Node *)> Check;
};

bool HelloUnreadable(tVFS_Node *Root)
{
	tVFS_Node *n = Find(Root, "hello.txt");
	// Losing the name altogether is as good a result as a failed read; only a successful read
	// counts against the driver.
	if (!n)
		return true;
	Bytes data;
	const bool ok = ReadAll(n, &data);
	Close(n);
	return !ok;
}

bool ManyFails(tVFS_Node *Root)
{
	tVFS_Node *dir = Find(Root, "many");
	if (!dir)
		return true;
	// The listing and the lookups are tried separately because they reach the blocks by different
	// paths. The three names lie apart in the index order, and one failure of any kind is enough.
	bool failed = List(dir).size() != 16u * 32u;
	for (const char *name : {"aname 1.txt", "日name 7.txt", "zname 32.txt"}) {
		tVFS_Node *n = Find(dir, name);
		if (!n)
			failed = true;
		else
			Close(n);
	}
	Close(dir);
	return failed;
}

// A lookup that sorts before every name descends into the cycle: it must
// end, after a bounded number of reads.
bool CycleEnds(tVFS_Node *Root)
{
	tVFS_Node *dir = Find(Root, "many");
	// Unlike in ManyFails, a missing directory is a failure here: the damage is inside an index
	// block, so the directory itself must still open.
	if (!dir)
		return false;
	const long before = ImageShim_Reads();
	tVFS_Node *n = Find(dir, "\x01");
	const long reads = ImageShim_Reads() - before;
	Close(dir);
	EXPECT_LT(reads, 200);
	return n == nullptr;
}

// The first entry of a /many block: as a sub-node entry naming Target.
void PointFirstEntry(const std::string &Img, Uint64 BlockByte, Uint32 Size, Uint64 Target)
{
	Fixed b(Img, BlockByte, Size);
	// The block's own header takes 24 bytes, and the first-entry offset stored at 24 counts from
	// there. In an entry, 8 holds its size, 10 the key length, 12 the flags and 80 the name's
	// length in UTF-16 units.
	const size_t e = 24 + b.Get<Uint32>(24);
	const Uint16 entrySize = b.Get<Uint16>(e + 8);
	const Uint8 units = b.Get<Uint8>(e + 80);
	// Shorten the name to free the last 8 bytes for the VCN.
	b.Set<Uint8>(e + 80, (Uint8)(units - 4));
	b.Set<Uint16>(e + 10, (Uint16)(66 + 2 * (units - 4)));
	b.Set<Uint16>(e + 12, (Uint16)(b.Get<Uint16>(e + 12) | NTFS_INDEX_SUBNODE));
	b.Set<Uint64>(e + entrySize - 8, Target);
}

// Set by the case's patch and read by its check, which is given only the root; the patch must
// therefore run first.
std::string gStaleName; // the entry the sequence case patched

TEST_F(NtfsTest, HostileImagesGiveErrorsNotFaults)
{
	const auto rec = [](const std::string &img, const Places &p, int which) {
		// A negative number means the root directory, record 5. It is reached by plain addition,
		// which takes the table's first records to be contiguous, while the others use the places
		// found through the runs.
		return Fixed(img, which < 0 ? p.MFT + 5 * 1024 : p.Record[which], 1024);
	};
	const std::vector<Hostile> cases = {
	    {"torn root sector",
	     [](auto &img, auto &p) {
		     const Uint64 at = p.MFT + 5 * 1024 + 1022;
		     // The patch goes to the raw image: 1022 is the end of the record's second sector, and
		     // its low byte no longer matches the sequence number.
		     EXPECT_TRUE(PatchValue<Uint16>(img, at, (Uint16)(ReadAt(img, at, 2)[0] + 1)));
	     },
	     false, nullptr},
	    {"root update sequence of 2 entries",
	     [](auto &img, auto &p) { EXPECT_TRUE(PatchValue<Uint16>(img, p.MFT + 5 * 1024 + 6, 2)); }, false,
	     nullptr},
	    {"root update sequence of 0xFFFF entries",
	     [](auto &img, auto &p) { EXPECT_TRUE(PatchValue<Uint16>(img, p.MFT + 5 * 1024 + 6, 0xFFFF)); },
	     false, nullptr},
	    {"root update sequence at 0x3FE",
	     [](auto &img, auto &p) { EXPECT_TRUE(PatchValue<Uint16>(img, p.MFT + 5 * 1024 + 4, 0x3FE)); },
	     false, nullptr},
	    {"root without FILE",
	     [](auto &img, auto &p) { EXPECT_TRUE(Patch(img, p.MFT + 5 * 1024, "BAAD", 4)); }, false,
	     nullptr},
	    {"MFT record 0 torn",
	     [](auto &img, auto &p) { EXPECT_TRUE(PatchValue<Uint16>(img, p.MFT + 510, 0x1234)); }, false,
	     nullptr},
	    {"root's first attribute size 0",
	     [&](auto &img, auto &p) {
		     Fixed r = rec(img, p, -1);
		     // The walk moves from attribute to attribute by this size, so 0 would keep it on the
		     // first one.
		     r.template Set<Uint32>(r.template Get<Uint16>(20) + 4, 0);
	     },
	     false, nullptr},
	    {"root's first attribute size 7",
	     [&](auto &img, auto &p) {
		     Fixed r = rec(img, p, -1);
		     // Not zero, so the walk would move, but too short to hold even the type and size
		     // fields.
		     r.template Set<Uint32>(r.template Get<Uint16>(20) + 4, 7);
	     },
	     false, nullptr},
	    {"hello's first attribute past the record",
	     [&](auto &img, auto &p) {
		     Fixed r = rec(img, p, 0);
		     r.template Set<Uint32>(r.template Get<Uint16>(20) + 4, 0x10000);
	     },
	     true, HelloUnreadable},
	    {"hello's data AttribLen 0xFFFFFFF0",
	     [&](auto &img, auto &p) {
		     Fixed r = rec(img, p, 0);
		     // The length of resident data. Added in 32 bits to a value offset of 24, 0xFFFFFFF0
		     // wraps to 8, which would pass a check on the sum alone.
		     r.template Set<Uint32>(r.Attr(0x80) + 16, 0xFFFFFFF0);
	     },
	     true, HelloUnreadable},
	    {"hello's data name past the attribute",
	     [&](auto &img, auto &p) {
		     Fixed r = rec(img, p, 0);
		     r.template Set<Uint8>(r.Attr(0x80) + 9, 200);
	     },
	     true, HelloUnreadable},
	    {"hello's record size over the record",
	     [&](auto &img, auto &p) {
		     Fixed r = rec(img, p, 0);
		     // The record's used size is raised first, so the attribute's 0x7F0 = 2032 bytes fit
		     // what the record claims but not its real 1024. Only a bound taken from the true
		     // record size catches it.
		     r.template Set<Uint32>(24, 0xFFFFFFFF);
		     r.template Set<Uint32>(r.Attr(0x80) + 4, 0x7F0);
	     },
	     true, HelloUnreadable},
	    {"hello's data turned into an attribute list",
	     [&](auto &img, auto &p) {
		     Fixed r = rec(img, p, 0);
		     r.template Set<Uint32>(r.Attr(0x80), 0x20);
	     },
	     true, HelloUnreadable},
	    {"big.bin's run off the volume",
	     [](auto &img, auto &p) {
		     Fixed r(img, p.BigRecord, 1024);
		     const size_t a = r.Attr(0x80);
		     const size_t list = a + r.template Get<Uint16>(a + 32);
		     const Uint8 head = r.template Get<Uint8>(list);
		     // Overwrites the offset bytes with the largest positive value of their width, such as
		     // 0x7FFFFF for three bytes. The top byte is 0x7F because 0xFF would make the offset
		     // negative.
		     for (unsigned i = 0; i < (head >> 4u); i++)
			     r.template Set<Uint8>(list + 1 + (head & 0xF) + i,
			                           i + 1 == (head >> 4u) ? 0x7F : 0xFF);
	     },
	     true,
	     [](tVFS_Node *root) {
		     tVFS_Node *n = Find(root, "big.bin");
		     if (!n)
			     return true;
		     Bytes data;
		     const bool ok = ReadAll(n, &data);
		     Close(n);
		     return !ok;
	     }},
	    {"big.bin's runs longer than LastVCN",
	     [](auto &img, auto &p) {
		     Fixed r(img, p.BigRecord, 1024);
		     const size_t a = r.Attr(0x80);
		     // The attribute now claims to end at VCN 1 while its runs go on. The check wants the
		     // data attribute refused when the file is opened, not at a later read.
		     r.template Set<Uint64>(a + 24, 1);
	     },
	     true,
	     [](tVFS_Node *root) {
		     tVFS_Node *n = Find(root, "big.bin");
		     if (!n)
			     return true;
		     const bool bad = !((tNTFS_File *)n)->Data;
		     Close(n);
		     return bad;
	     }},
	    {"many's root under 32 bytes",
	     [&](auto &img, auto &p) {
		     Fixed r = rec(img, p, 1);
		     r.template Set<Uint32>(r.Attr(0x90) + 16, 24);
	     },
	     true, ManyFails},
	    {"many's AllocEntrySize 0",
	     [&](auto &img, auto &p) {
		     Fixed r = rec(img, p, 1);
		     const size_t a = r.Attr(0x90);
		     // The attribute's value starts at the offset held in its byte 20, and the index block
		     // size is at 8 in that value.
		     r.template Set<Uint32>(a + r.template Get<Uint16>(a + 20) + 8, 0);
	     },
	     true, ManyFails},
	    {"many's AllocEntrySize 2^31",
	     [&](auto &img, auto &p) {
		     Fixed r = rec(img, p, 1);
		     const size_t a = r.Attr(0x90);
		     r.template Set<Uint32>(a + r.template Get<Uint16>(a + 20) + 8, 0x80000000u);
	     },
	     true, ManyFails},
	    {"many's allocation claims 2^60 bytes",
	     [&](auto &img, auto &p) {
		     Fixed r = rec(img, p, 1);
		     const size_t a = r.Attr(0xA0);
		     // The real and the initialised size are raised together, while the runs still cover
		     // only the true blocks.
		     r.template Set<Uint64>(a + 48, 1ull << 60);
		     r.template Set<Uint64>(a + 56, 1ull << 60);
	     },
	     true, ManyFails},
	    {"many's root EntrySize 0",
	     [&](auto &img, auto &p) {
		     Fixed r = rec(img, p, 1);
		     const size_t a = r.Attr(0x90), v = a + r.template Get<Uint16>(a + 20);
		     r.template Set<Uint16>(v + 16 + r.template Get<Uint32>(v + 16) + 8, 0);
	     },
	     true, ManyFails},
	    {"many's block EntrySize 81",
	     [](auto &img, auto &p) {
		     Fixed b(img, p.ManyBlocks[0], p.BlockSize);
		     // An entry of 81 bytes takes in the name's length at byte 80 but none of the name at
		     // 82, and it is not a multiple of 8.
		     b.template Set<Uint16>(24 + b.template Get<Uint32>(24) + 8, 81);
	     },
	     true, ManyFails},
	    {"many's block EntrySize 0",
	     [](auto &img, auto &p) {
		     Fixed b(img, p.ManyBlocks[0], p.BlockSize);
		     b.template Set<Uint16>(24 + b.template Get<Uint32>(24) + 8, 0);
	     },
	     true, ManyFails},
	    {"many's block name past its entry",
	     [](auto &img, auto &p) {
		     Fixed b(img, p.ManyBlocks[0], p.BlockSize);
		     b.template Set<Uint8>(24 + b.template Get<Uint32>(24) + 80, 255);
	     },
	     true, ManyFails},
	    {"many's block torn",
	     [](auto &img, auto &p) { EXPECT_TRUE(PatchValue<Uint16>(img, p.ManyBlocks[0] + 1022, 0xBEEF)); },
	     true, ManyFails},
	    {"many's block not INDX",
	     [](auto &img, auto &p) { EXPECT_TRUE(Patch(img, p.ManyBlocks[0], "XDNI", 4)); }, true,
	     ManyFails},
	    {"names with '/' or NUL are not listed",
	     [](auto &img, auto &p) {
		     Fixed b(img, p.ManyBlocks[0], p.BlockSize);
		     const size_t e = 24 + b.template Get<Uint32>(24);
		     // Two entries are spoiled in different ways: the first name begins with a slash, and
		     // the second has a NUL as its second character. The block stays well formed, so
		     // exactly two names must go missing from the listing.
		     b.template Set<Uint16>(e + 82, '/');
		     const size_t next = e + b.template Get<Uint16>(e + 8);
		     b.template Set<Uint16>(next + 84, 0);
	     },
	     true,
	     [](tVFS_Node *root) {
		     tVFS_Node *dir = Find(root, "many");
		     const std::vector<std::string> names = List(dir);
		     Close(dir);
		     return names.size() == 16u * 32u - 2 &&
		            std::none_of(names.begin(), names.end(), [](const std::string &n) {
			            return n.find('/') != std::string::npos;
		            });
	     }},
	    {"an entry naming an older generation of its record",
	     [](auto &img, auto &p) {
		     Fixed b(img, p.ManyBlocks[0], p.BlockSize);
		     const size_t e = 24 + b.template Get<Uint32>(24);
		     // A file reference is a 6-byte record number followed by a 2-byte sequence number.
		     // Adding one makes the entry point to a generation that the record does not have.
		     b.template Set<Uint16>(e + 6, (Uint16)(b.template Get<Uint16>(e + 6) + 1));
		     char name[256];
		     UTF16_ConvertToUTF8(sizeof name, name, b.template Get<Uint8>(e + 80),
		                         (const Uint16 *)&b.Data[e + 82]);
		     gStaleName = name;
	     },
	     true,
	     [](tVFS_Node *root) {
		     // The stale entry finds nothing; others are found.
		     tVFS_Node *dir = Find(root, "many");
		     // The comparison name must not be the patched one, hence the choice between two.
		     tVFS_Node *stale = Find(dir, gStaleName),
		               *next = Find(dir, gStaleName == "zname 3.txt" ? "aname 1.txt" : "zname 3.txt");
		     const bool ok = !stale && next;
		     if (next)
			     Close(next);
		     if (stale)
			     Close(stale);
		     Close(dir);
		     return ok;
	     }},
	    {"many's block names itself",
	     [](auto &img, auto &p) { PointFirstEntry(img, p.ManyBlocks[0], p.BlockSize, p.FirstLeaf); },
	     true, CycleEnds},
	    {"two blocks name each other",
	     [](auto &img, auto &p) {
		     Fixed other(img, p.ManyBlocks[1], p.BlockSize);
		     // A block carries its own VCN at byte 16. The cycle made from it is two blocks long,
		     // so comparing a block only with itself would not notice it.
		     const Uint64 otherVCN = other.template Get<Uint64>(16);
		     PointFirstEntry(img, p.ManyBlocks[0], p.BlockSize, otherVCN);
		     PointFirstEntry(img, p.ManyBlocks[1], p.BlockSize, p.FirstLeaf);
	     },
	     true, CycleEnds},
	};
	for (const Hostile &h : cases) {
		SCOPED_TRACE(h.Name);
		const std::string img = Copy(4096);
		// The order matters: the survey needs the undamaged copy, and the counters are reset only
		// after it so that its reads do not count against the case.
		const Places places = Survey(img);
		h.Patch(img, places);
		ImageShim_Reset();
		HostShim_ClearLog();
		tVFS_Node *root = NTFS_InitDevice(img.c_str(), nullptr);
		EXPECT_EQ(root != nullptr, h.Mounts) << HostShim_Log();
		if (root) {
			if (h.Check)
				EXPECT_TRUE(h.Check(root));
			// Runs whatever the check found, to reach the rest of the volume and the dump routines
			// with the damage in place.
			Exercise(root);
			// No loop: a pass over the whole volume stays small.
			EXPECT_LT(ImageShim_Reads(), 200000);
			NTFS_Unmount(root);
		}
		// Checked for refused volumes as well, since a bad offset may be followed before the mount
		// gives up.
		EXPECT_EQ(ImageShim_OutOfRange(), 0);
	}
}

} // namespace
