// The ext2 driver on images that the host's mke2fs makes at test time,
// read and written through the pread/pwrite shim of the device calls
// (image_shim.cpp). Oracles: `debugfs -R "bmap"` for the block map,
// `debugfs -R "ls -p"` for listings and their order, the source files for
// contents, and `e2fsck -fn` (its whole output) with `debugfs -R cat/stat`
// for what the driver wrote. Hostile images are good ones with bytes
// patched: each must give an error, never a fault (ASan) or an access
// outside the image (the shim counts those).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "image_tools.h"

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>
#include <vfs.h>

#include "Filesystems/Ext2/common.h"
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

// debugfs prints its version banner and its error messages on stderr, which is dropped here so
// that the result holds the answer alone. A request that fails therefore tends to give empty text
// rather than a test failure; the callers must notice it by comparing contents.
std::string Debugfs(const std::string &Img, const std::string &Request)
{
	return Sh("debugfs -R " + Q(Request) + " " + Q(Img) + " 2>/dev/null").Out;
}

// e2fsck -fn: its banner, five passes and the summary, nothing else, exit 0.
void ExpectClean(const std::string &Img)
{
	// -f forces the full check even if the volume is marked clean, and -n answers no to every
	// question, so the image is not altered by being checked.
	const Cmd c = Sh("e2fsck -fn " + Q(Img));
	std::vector<std::string> lines;
	std::istringstream in(c.Out);
	for (std::string l; std::getline(in, l);)
		if (!l.empty())
			lines.push_back(l);
	EXPECT_EQ(c.Status, 0) << c.Out;
	// This must stop the function, not just record a failure, because the lines below index up to
	// lines[6].
	ASSERT_EQ(lines.size(), 7u) << c.Out;
	EXPECT_EQ(lines[0].rfind("e2fsck ", 0), 0u) << c.Out;
	for (int i = 1; i <= 5; i++)
		EXPECT_EQ(lines[i].rfind("Pass " + std::to_string(i) + ":", 0), 0u) << c.Out;
	EXPECT_NE(lines[6].find(" files ("), std::string::npos) << c.Out;
}

// A temporary directory and image.
struct Scratch {
	// Owned by this object: the destructor deletes the whole tree, so a Scratch must not be
	// copied, or the first copy to die would take the files of the other.
	std::string Dir;
	Scratch()
	{
		// mkdtemp replaces the XXXXXX in place, so the template has to be a writable array, not a
		// pointer to a literal.
		char tmpl[] = "/tmp/kovra-ext2-XXXXXX";
		Dir = mkdtemp(tmpl);
	}
	~Scratch() { Sh("rm -rf " + Q(Dir)); }
	std::string Src() const { return Dir + "/src"; }
	std::string Img() const { return Dir + "/img"; }
};

// Path needs a '/' in it, since everything before the last one is created as a directory. The
// hostile-image tests also use this to put the good image back before each new patch.
void Put(const std::string &Path, const Bytes &Data)
{
	Sh("mkdir -p " + Q(Path.substr(0, Path.rfind('/'))));
	WriteFile(Path, Data);
}

// Writes a pattern at each block of At in a (sparse) file of Blocks blocks.
void PutBlocks(const std::string &Path, Uint64 Blocks, Uint32 BlockSize, const std::vector<Uint64> &At)
{
	// truncate only sets the length, so the blocks that get no pattern below stay holes in the
	// source file.
	Sh("mkdir -p " + Q(Path.substr(0, Path.rfind('/'))) + " && truncate -s " +
	   std::to_string(Blocks * BlockSize) + " " + Q(Path));
	for (Uint64 b : At) {
		// The seed is the block number plus one, so each listed block has its own pattern and the
		// reader can rebuild it: block 11 is Pattern(BlockSize, 12).
		const Bytes d = Pattern(BlockSize, (unsigned)b + 1);
		ASSERT_TRUE(Patch(Path, b * BlockSize, d.data(), d.size()));
	}
}

// Src() must exist already, as -d copies it into the new image. Opts goes in unquoted so that one
// string can carry several options. The result lets a caller stop with ASSERT_TRUE, since an
// EXPECT in here does not end the test.
bool Mke2fs(const Scratch &S, const std::string &Opts, const std::string &Size)
{
	const Cmd c =
	    Sh("mke2fs -q -F -t ext2 " + Opts + " -d " + Q(S.Src()) + " " + Q(S.Img()) + " " + Size);
	EXPECT_EQ(c.Status, 0) << c.Out;
	return c.Status == 0;
}

// Gives the root node, or null when the driver refuses the volume; the hostile-image tests rely on
// that null.
tVFS_Node *Mount(const std::string &Img)
{
	return ImageShim_Driver()->InitDevice(Img.c_str(), nullptr);
}

void Unmount(tVFS_Node *Root)
{
	ImageShim_Driver()->Unmount(Root);
}

// debugfs's block number of file block N ("0" for a hole).
Uint32 OracleBmap(const std::string &Img, const std::string &Path, Uint64 N)
{
	// strtoul also gives 0 for empty output, so a failed request looks the same as a hole.
	return (Uint32)strtoul(Debugfs(Img, "bmap " + Path + " " + std::to_string(N)).c_str(), nullptr, 10);
}

// debugfs's listing of a directory, in order, without "." and "..".
std::vector<std::string> OracleList(const std::string &Img, const std::string &Path)
{
	std::vector<std::string> out;
	std::istringstream in(Debugfs(Img, "ls -p " + Path));
	for (std::string l; std::getline(in, l);) {
		// /inode/mode/uid/gid/name/size/
		std::vector<std::string> f;
		std::istringstream fs(l);
		// The leading '/' makes field 0 empty, which puts the name in field 5:
		// "/12/100644/0/0/a.txt/6/" splits into "", "12", "100644", "0", "0", "a.txt", "6".
		// Shorter lines, such as blank ones, are skipped.
		for (std::string p; std::getline(fs, p, '/');)
			f.push_back(p);
		if (f.size() < 6 || f[5] == "." || f[5] == "..")
			continue;
		out.push_back(f[5]);
	}
	return out;
}

// Shared setup for the tests below. The driver is installed once per process and found again by
// later tests, while the shim's counters and the user ids start afresh for each. TearDown then
// holds every test to two rules: no access outside the image, and no device handle left open, so
// each successful mount has to be unmounted.
class Ext2Test : public ::testing::Test
{
  protected:
	void SetUp() override
	{
		ImageShim_Reset();
		VfsCoreShim_SetIds(0, 0);
		if (!ImageShim_Driver())
			Ext2_Install(nullptr);
		ASSERT_NE(ImageShim_Driver(), nullptr);
	}
	void TearDown() override
	{
		EXPECT_EQ(ImageShim_OutOfRange(), 0);
		EXPECT_EQ(ImageShim_OpenHandles(), 0);
	}
	Scratch S;
};

// ---- Block map ---------------------------------------------------------------------------------

TEST_F(Ext2Test, BlockMapMatchesDebugfsAtEveryLevel)
{
	for (Uint32 bs : {1024u, 4096u}) {
		SCOPED_TRACE(bs);
		Scratch s;
		// Block numbers per indirect block, at 4 bytes each. With 1 KiB blocks dw is 256: blocks 0
		// to 11 are direct, 12 to 267 single indirect, 268 to 65803 double indirect, and 65804 is
		// the first triple indirect one. The data list takes the edges of these ranges.
		const Uint64 dw = bs / 4;
		const std::vector<Uint64> data = {0, 11, 12, 12 + dw - 1, 12 + dw, 12 + dw + dw * dw};
		// The holes are missing at different depths: 5 is an empty direct slot, 13 and 12 + dw + 1
		// are empty entries in indirect blocks that exist, and the last has no second-level
		// indirect block at all.
		const std::vector<Uint64> holes = {5, 13, 12 + dw + 1, 12 + dw + dw * dw - 1};
		PutBlocks(s.Src() + "/sparse", 12 + dw + dw * dw + 1, bs, data);
		ASSERT_TRUE(Mke2fs(s, "-b " + std::to_string(bs), bs == 1024 ? "16M" : "64M"));
		tVFS_Node *root = Mount(s.Img());
		ASSERT_NE(root, nullptr);
		tVFS_Node *f = Find(root, "sparse");
		ASSERT_NE(f, nullptr);
		tExt2_Disk *disk = (tExt2_Disk *)root->ImplPtr;
		// With 4 KiB blocks this is 1049613 * 4096 = 4299214848 bytes, just over 4 GiB, so a size
		// cut to 32 bits would fail here.
		EXPECT_EQ(f->Size, (12 + dw + dw * dw + 1) * bs);
		std::vector<Uint64> all = data;
		all.insert(all.end(), holes.begin(), holes.end());
		for (Uint64 n : all) {
			// A value that is neither 0 nor a likely block number, so a mapper that returns
			// success for a hole without storing 0 is caught.
			Uint32 got = 0xDEAD;
			ASSERT_EQ(Ext2_int_MapBlock(disk, Ext2_int_InodeOf(f)->i_block, n, &got), 0) << n;
			EXPECT_EQ(got, OracleBmap(s.Img(), "/sparse", n)) << "block " << n;
			// Data blocks read as written, holes as zeros.
			std::vector<char> buf(bs + 2, 'x');
			ASSERT_EQ(f->Type->Read(f, n * bs, bs, buf.data(), 0), bs);
			const bool isData = std::find(data.begin(), data.end(), n) != data.end();
			EXPECT_EQ(Bytes(buf.data(), bs),
			          isData ? Pattern(bs, (unsigned)n + 1) : Bytes(bs, '\0'))
			    << n;
		}
		Close(f);
		Unmount(root);
	}
}

// ---- Listings, reads, symlinks ------------------------------------------------------------------------

TEST_F(Ext2Test, ListingsAndContentsMatchTheSource)
{
	Put(S.Src() + "/a.txt", "alpha\n");
	// 300 blocks and 7 bytes at 1 KiB: more than the 268 that direct and single indirect blocks
	// reach, with a partly filled last block.
	Put(S.Src() + "/big.bin", Pattern(300 * 1024 + 7, 1));
	Put(S.Src() + "/empty", "");
	// Records of 32 or 36 bytes come to over 3900 bytes, so with 1 KiB blocks the listing has to
	// cross several directory blocks.
	for (int i = 0; i < 120; i++)
		Put(S.Src() + "/many/file-with-a-long-name-" + std::to_string(i), std::to_string(i));
	// A short target is kept inside the inode, in the 60 bytes of i_block; one of 100 characters
	// needs a data block. Both ways of reading a link are covered.
	Sh("ln -s a.txt " + Q(S.Src() + "/fast") + " && ln -s " + std::string(100, 'x') + " " +
	   Q(S.Src() + "/slow"));
	for (const std::string opts : {"-b 1024", "-b 4096", "-r 0 -b 1024", "-I 128 -b 2048"}) {
		SCOPED_TRACE(opts);
		ASSERT_TRUE(Mke2fs(S, opts, "8M"));
		const Bytes before = ReadFile(S.Img());
		tVFS_Node *root = Mount(S.Img());
		ASSERT_NE(root, nullptr);
		for (const std::string dir : {"/", "/many"}) {
			tVFS_Node *d = Lookup(root, dir);
			ASSERT_NE(d, nullptr);
			int end = 0;
			EXPECT_EQ(List(d, &end), OracleList(S.Img(), dir));
			// -ENOENT is the normal end of a listing; a damaged directory ends with -EIO instead,
			// as the hostile tests check.
			EXPECT_EQ(end, -ENOENT);
			// Looking up "/" may give the root itself, which has to stay valid until Unmount.
			if (d != root)
				Close(d);
		}
		for (const auto &[name, want] :
		     std::vector<std::pair<std::string, Bytes>>{{"a.txt", "alpha\n"},
		                                                {"big.bin", Pattern(300 * 1024 + 7, 1)},
		                                                {"empty", ""},
		                                                {"many/file-with-a-long-name-77", "77"},
		                                                {"fast", "a.txt"},
		                                                {"slow", std::string(100, 'x')}}) {
			tVFS_Node *n = Lookup(root, name);
			ASSERT_NE(n, nullptr) << name;
			EXPECT_EQ(ReadAll(n), want) << name;
			Close(n);
		}
		tVFS_Node *link = Find(root, "fast");
		EXPECT_TRUE(link->Flags & VFS_NODE_SYMLINK);
		Close(link);
		// A prefix of "a.txt" must not match, so names have to be compared over their full length.
		EXPECT_EQ(Find(root, "a.tx"), nullptr);
		Unmount(root);
		// Reading changes nothing on the volume.
		EXPECT_TRUE(ReadFile(S.Img()) == before);
	}
}

// ---- Hostile images ----------------------------------------------------------------------------------

struct SuperPatch {
	const char *What;
	Uint32 Offset; // in the superblock
	Uint32 Value;
	// Bytes of Value to write, taken from its start in memory; on a little-endian host these are
	// the low ones.
	int Width;
};

TEST_F(Ext2Test, HostileSuperblocksAreRefused)
{
	Put(S.Src() + "/f", "data");
	ASSERT_TRUE(Mke2fs(S, "-b 1024", "4M"));
	const Bytes good = ReadFile(S.Img());
	// Each case breaks one field of a good superblock. With 1 KiB blocks a one-block bitmap has
	// 8192 bits, so 8193 inodes per group is one too many. The superblock itself sits in block 1
	// at this size, which rules out a first data block of 0. The incompat values keep bit 0x02,
	// the file type feature, and add one the driver must refuse: 0x40 or 0x04.
	const SuperPatch cases[] = {
	    {"inodes count 0", 0, 0, 4},
	    {"inodes count too large", 0, 0x7FFFFFFF, 4},
	    {"blocks count past the device", 4, 0x10000000, 4},
	    {"blocks count 1", 4, 1, 4},
	    {"free blocks above count", 12, 0xFFFFFF, 4},
	    {"first data block 0 at 1 KiB", 20, 0, 4},
	    {"log block size 16", 24, 16, 4},
	    {"blocks per group 0", 32, 0, 4},
	    {"blocks per group above 8 x block size", 32, 8193 * 8, 4},
	    {"inodes per group 0", 40, 0, 4},
	    {"inodes per group above the bitmap", 40, 8193, 4},
	    {"magic", 56, 0xEF54, 2},
	    {"revision 2", 76, 2, 4},
	    {"first inode 0", 84, 0, 4},
	    {"inode size 0", 88, 0, 2},
	    {"inode size 200", 88, 200, 2},
	    {"inode size above the block", 88, 2048, 2},
	    {"incompat 0x40 (extents)", 96, 0x42, 4},
	    {"incompat journal recovery", 96, 0x06, 4},
	};
	for (const SuperPatch &c : cases) {
		SCOPED_TRACE(c.What);
		Put(S.Img(), good);
		Patch(S.Img(), 1024 + c.Offset, &c.Value, c.Width);
		tVFS_Node *root = Mount(S.Img());
		EXPECT_EQ(root, nullptr);
		if (root)
			Unmount(root);
		// Only the one-byte probe of a claimed end past the device may miss it.
		EXPECT_LE(ImageShim_OutOfRange(), 1);
		// Clears the one permitted miss, which would otherwise count against the next case and
		// against TearDown's demand for zero.
		ImageShim_Reset();
		EXPECT_EQ(ImageShim_OpenHandles(), 0);
	}
	// Detection refuses ext4's features too.
	Put(S.Img(), good);
	PatchValue<Uint32>(S.Img(), 1024 + 96, 0x42);
	const int fd = ImageShim_Open(S.Img().c_str());
	EXPECT_EQ(ImageShim_Driver()->Detect(fd), 0);
	ImageShim_Close(fd);
}

// 1024 blocks per group give a 4 MiB volume several groups, and the patched descriptor is not the
// first, so checking group 0 alone would not be enough to refuse these mounts.
TEST_F(Ext2Test, HostileGroupTablesAreRefused)
{
	Put(S.Src() + "/f", "data");
	ASSERT_TRUE(Mke2fs(S, "-b 1024 -g 1024", "4M"));
	const Bytes good = ReadFile(S.Img());
	const Uint64 gdt = 2048 + 32 * 2; // group 2's descriptor
	// The table start 4095 is the last block of the 4096-block volume: the start is in range, but
	// a table longer than one block runs off the end. The 4 bytes at offset 12 cover both 16-bit
	// free counts, blocks and inodes, so one patch sets each to 0xFFFF.
	const struct {
		const char *What;
		Uint32 Offset;
		Uint32 Value;
	} cases[] = {
	    {"block bitmap past the volume", 0, 0x100000},   {"block bitmap in the superblock", 0, 1},
	    {"inode bitmap past the volume", 4, 0xFFFFFFFF}, {"inode table past the volume", 8, 4095},
	    {"free counts too large", 12, 0xFFFFFFFF},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.What);
		Put(S.Img(), good);
		PatchValue<Uint32>(S.Img(), gdt + c.Offset, c.Value);
		tVFS_Node *root = Mount(S.Img());
		EXPECT_EQ(root, nullptr);
		if (root)
			Unmount(root);
	}
}

// The i_block slot of inode Id (1 KiB blocks, group 0).
Uint64 InodeOffset(const std::string &Img, Uint32 Id)
{
	tExt2_Group g;
	tExt2_SuperBlock sb;
	EXPECT_TRUE(Peek(Img, 1024, &sb, sizeof sb));
	EXPECT_TRUE(Peek(Img, 2048, &g, sizeof g));
	// Inodes are numbered from 1, so Id must not be 0. The result is where the inode record
	// begins; callers add 40 to reach i_block. With the table at block 10 and 256-byte inodes,
	// inode 12 is at 10240 + 11 * 256 = 13056.
	return (Uint64)g.bg_inode_table * 1024 + (Uint64)(Id - 1) * sb.s_inode_size;
}

Uint32 InodeNumber(const std::string &Img, const std::string &Path)
{
	const std::string out = Debugfs(Img, "stat " + Path);
	const size_t p = out.find("Inode: ");
	// Skips the 7 characters of "Inode: "; atoi stops after the digits. 0 means that the path was
	// not found, and no real inode has that number.
	return p == std::string::npos ? 0 : (Uint32)atoi(out.c_str() + p + 7);
}

TEST_F(Ext2Test, HostileBlockMapsAndDirectoriesGiveErrors)
{
	// 600 blocks of 1 KiB reach into the double indirect range, so both i_block[12] and
	// i_block[13] name real blocks that the cases can patch.
	Put(S.Src() + "/big", Pattern(600 * 1024, 3));
	Put(S.Src() + "/d/x", "x");
	Put(S.Src() + "/d/y", "y");
	ASSERT_TRUE(Mke2fs(S, "-b 1024", "8M"));
	const Bytes good = ReadFile(S.Img());
	const Uint64 big = InodeOffset(S.Img(), InodeNumber(S.Img(), "/big"));
	Uint32 iblock[15];
	ASSERT_TRUE(Peek(S.Img(), big + 40, iblock, sizeof iblock));
	struct Case {
		const char *What;
		Uint64 Offset;
		Uint32 Value;
		Uint64 ReadAt; // where the read that must fail starts
	};
	// ReadAt is chosen so that the read has to go through the patched pointer: entry 5 of the
	// single indirect block maps file block 12 + 5. Some values are past the 8192-block volume,
	// while others are in range but name a block with another use, so a bounds check alone would
	// not give all these errors.
	const Case cases[] = {
	    {"direct block past the volume", big + 40 + 4 * 3, 0x7FFFFFF0, 3 * 1024},
	    {"direct block 0 of a superblock", big + 40 + 4 * 4, 1, 4 * 1024},
	    {"single indirect past the volume", big + 40 + 4 * 12, 9000, 12 * 1024},
	    {"double indirect past the volume", big + 40 + 4 * 13, 0xFFFFFFFF, (12 + 256) * 1024},
	    {"indirect entry past the volume", (Uint64)iblock[12] * 1024 + 4 * 5, 0x10000, (12 + 5) * 1024},
	    {"indirect entry naming its own block", (Uint64)iblock[12] * 1024 + 4 * 6, iblock[12],
	     (12 + 6) * 1024},
	    {"double indirect naming itself", (Uint64)iblock[13] * 1024, iblock[13], (12 + 256) * 1024},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.What);
		Put(S.Img(), good);
		PatchValue<Uint32>(S.Img(), c.Offset, c.Value);
		tVFS_Node *root = Mount(S.Img());
		// The mount must still succeed, as the damage is in one file's map; the error belongs to
		// the access below.
		ASSERT_NE(root, nullptr);
		tVFS_Node *f = Find(root, "big");
		ASSERT_NE(f, nullptr);
		char buf[1024];
		EXPECT_EQ(f->Type->Read(f, c.ReadAt, 1024, buf, 0), VFS_IO_ERROR);
		// Writing there must not touch the map's target either.
		EXPECT_EQ(f->Type->Write(f, c.ReadAt, 1024, buf, 0), VFS_IO_ERROR);
		Close(f);
		Unmount(root);
	}

	// Directory records: each patched field of the entry "x" in /d.
	const Uint32 dblock = OracleBmap(S.Img(), "/d", 0);
	struct DirCase {
		const char *What;
		Uint32 At; // byte in the block of the record after ".." (entry 2)
		Uint32 Value;
		int Width;
	};
	// The records "." and ".." take 12 bytes each, so the patched one starts at byte 24, with
	// rec_len at 4, name_len at 6 and the name at 8. A rec_len of 1020 would end at 1044, past the
	// 1024-byte block. A name_len of 200 cannot fit in the 12 bytes that a one-letter name takes.
	const DirCase dcases[] = {
	    {"rec_len 0", 4, 0, 2},
	    {"rec_len 6", 4, 6, 2},
	    {"rec_len not a multiple of 4", 4, 13, 2},
	    {"rec_len past the block", 4, 1020, 2},
	    {"name_len past rec_len", 6, 200, 1},
	};
	for (const DirCase &c : dcases) {
		SCOPED_TRACE(c.What);
		Put(S.Img(), good);
		Patch(S.Img(), (Uint64)dblock * 1024 + 24 + c.At, &c.Value, c.Width);
		tVFS_Node *root = Mount(S.Img());
		ASSERT_NE(root, nullptr);
		tVFS_Node *d = Find(root, "d");
		ASSERT_NE(d, nullptr);
		int end = 0;
		List(d, &end);
		EXPECT_EQ(end, -EIO);
		// "y" lies behind the damaged record, so the walk must stop with no match instead of
		// guessing where the next record starts. MkNod is refused as well, since it would have to
		// add to the same damaged block.
		EXPECT_EQ(Find(d, "y"), nullptr);
		EXPECT_EQ(d->Type->MkNod(d, "new", 0), nullptr);
		Close(d);
		Unmount(root);
	}
	// Names with '/' or NUL are not listed.
	for (char bad : {'/', '\0'}) {
		Put(S.Img(), good);
		Patch(S.Img(), (Uint64)dblock * 1024 + 24 + 8, &bad, 1);
		tVFS_Node *root = Mount(S.Img());
		ASSERT_NE(root, nullptr);
		tVFS_Node *d = Find(root, "d");
		// Only the bad name is skipped; the listing goes on to the record after it. This needs "x"
		// to be the first record after "..", as mke2fs laid it out.
		EXPECT_EQ(List(d), std::vector<std::string>{"y"});
		Close(d);
		Unmount(root);
	}
}

// ---- Writes ---------------------------------------------------------------------------------------

Bytes DebugfsCat(const std::string &Img, const std::string &Path)
{
	return Debugfs(Img, "cat " + Path);
}

TEST_F(Ext2Test, WritesAreFsckCleanAndReadBackByDebugfs)
{
	Put(S.Src() + "/old.txt", "old contents\n");
	// The offsets are in 1 KiB units whatever block size the image gets, so the same expected
	// contents serve all four option sets.
	PutBlocks(S.Src() + "/holey", 40, 1024, {0, 39});
	for (int i = 0; i < 40; i++)
		Put(S.Src() + "/full/entry-with-quite-a-long-name-number-" + std::to_string(i), "");
	for (const std::string opts : {"-b 1024", "-b 4096", "-r 0", "-b 1024 -g 1024"}) {
		SCOPED_TRACE(opts);
		ASSERT_TRUE(Mke2fs(S, opts, "16M"));
		VfsCoreShim_SetIds(1000, 100);
		tVFS_Node *root = Mount(S.Img());
		EXPECT_EQ(root, nullptr); // only user 0 mounts
		VfsCoreShim_SetIds(0, 0);
		root = Mount(S.Img());
		ASSERT_NE(root, nullptr);

		// A new file filled by odd-sized appends into the double-indirect range.
		tVFS_Node *f = root->Type->MkNod(root, "new.bin", 0);
		ASSERT_NE(f, nullptr);
		const Bytes data = Pattern(300 * 1024 + 333, 7);
		// 7777 is not a multiple of a block, so appends end inside a block and the next one must
		// keep the bytes already there. The 307533 bytes take 39 full steps and a last one of
		// 4230.
		for (size_t at = 0; at < data.size();) {
			const size_t n = std::min<size_t>(data.size() - at, 7777);
			ASSERT_EQ(WriteAt(f, at, data.substr(at, n)), n);
			at += n;
		}
		Close(f);
		// Into a hole and past the end of a sparse file.
		tVFS_Node *h = Find(root, "holey");
		ASSERT_NE(h, nullptr);
		const Bytes mid = Pattern(3000, 8);
		// Covers bytes 10245 to 13244, inside the 40960-byte file, so its length stays the same.
		// The blocks taken for it are only partly written, and their remaining bytes must still
		// read as zeros.
		EXPECT_EQ(WriteAt(h, 10 * 1024 + 5, mid), mid.size());
		Close(h);
		// Nested directories, a name that needs a new directory block, a symlink.
		tVFS_Node *d1 = root->Type->MkNod(root, "d1", VFS_NODE_DIRECTORY);
		ASSERT_NE(d1, nullptr);
		tVFS_Node *d2 = d1->Type->MkNod(d1, "d2", VFS_NODE_DIRECTORY);
		ASSERT_NE(d2, nullptr);
		tVFS_Node *in = d2->Type->MkNod(d2, "in.txt", 0);
		ASSERT_EQ(WriteAt(in, 0, "nested\n"), 7u);
		Close(in);
		Close(d2);
		Close(d1);
		tVFS_Node *full = Find(root, "full");
		// The 40 existing records of 48 bytes, these 60 of 36 and the 24 bytes for "." and ".."
		// make 4104, so the directory outgrows one block even at 4 KiB.
		for (int i = 0; i < 60; i++) {
			tVFS_Node *n = full->Type->MkNod(
			    full, ("added-name-that-is-long-" + std::to_string(i)).c_str(), 0);
			ASSERT_NE(n, nullptr);
			Close(n);
		}
		// Existing and bad names are refused.
		EXPECT_EQ(full->Type->MkNod(full, "added-name-that-is-long-3", 0), nullptr);
		// 256 characters is one more than the 255 that the one-byte name_len can hold.
		EXPECT_EQ(full->Type->MkNod(full, std::string(256, 'n').c_str(), 0), nullptr);
		EXPECT_EQ(full->Type->MkNod(full, "", 0), nullptr);
		Close(full);
		tVFS_Node *l = root->Type->MkNod(root, "link", VFS_NODE_SYMLINK);
		// A link is made empty and its target then written as contents. These 16 bytes fit in the
		// inode, which the "Fast link dest" check below confirms; the 80 bytes of the next link do
		// not.
		ASSERT_EQ(WriteAt(l, 0, "/Mount/x/old.txt"), 16u);
		Close(l);
		tVFS_Node *sl = root->Type->MkNod(root, "longlink", VFS_NODE_SYMLINK);
		ASSERT_EQ(WriteAt(sl, 0, std::string(80, 'y')), 80u);
		Close(sl);
		Unmount(root);

		// Checked only after Unmount, because nodes and counts may be written back as late as
		// that.
		ExpectClean(S.Img());
		EXPECT_EQ(DebugfsCat(S.Img(), "/new.bin"), data);
		// Blocks 0 and 39 carry seeds 1 and 40, with 38 KiB of hole between them; the write is
		// then laid over it.
		Bytes holey = Pattern(1024, 1) + Bytes(38 * 1024, '\0') + Pattern(1024, 40);
		holey.replace(10 * 1024 + 5, mid.size(), mid);
		EXPECT_EQ(DebugfsCat(S.Img(), "/holey"), holey);
		EXPECT_EQ(DebugfsCat(S.Img(), "/d1/d2/in.txt"), "nested\n");
		// 40 from the source and 60 added: the three refused names must have left no entry.
		EXPECT_EQ(OracleList(S.Img(), "/full").size(), 100u);
		const std::string st = Debugfs(S.Img(), "stat /new.bin");
		EXPECT_NE(st.find("Mode:  0644"), std::string::npos) << st;
		// Three links: the entry in the root, the directory's own "." and the ".." of d2.
		EXPECT_NE(Debugfs(S.Img(), "stat /d1").find("Links: 3"), std::string::npos);
		EXPECT_NE(Debugfs(S.Img(), "stat /link").find("Fast link dest: \"/Mount/x/old.txt\""),
		          std::string::npos);

		// A fresh mount reads it all back the same.
		root = Mount(S.Img());
		ASSERT_NE(root, nullptr);
		tVFS_Node *n = Lookup(root, "new.bin");
		EXPECT_EQ(ReadAll(n), data);
		Close(n);
		n = Lookup(root, "longlink");
		EXPECT_EQ(ReadAll(n), std::string(80, 'y'));
		Close(n);
		Unmount(root);
	}
}

TEST_F(Ext2Test, WritesRefusedOnUnknownFeaturesAndFailuresGiveBack)
{
	Put(S.Src() + "/f", "data");
	// sparse_super2 and an unknown read-only feature: mounted, never written.
	for (const std::string opts : {"-O sparse_super2", "-O metadata_csum"}) {
		SCOPED_TRACE(opts);
		// Calls mke2fs directly because Mke2fs() would record a failure, whereas a host tool that
		// does not accept the option should only skip this case.
		if (Sh("mke2fs -q -F -t ext2 " + opts + " -d " + Q(S.Src()) + " " + Q(S.Img()) + " 8M")
		        .Status != 0)
			continue;
		const Bytes before = ReadFile(S.Img());
		tVFS_Node *root = Mount(S.Img());
		ASSERT_NE(root, nullptr);
		EXPECT_EQ(root->Type->MkNod(root, "new", 0), nullptr);
		tVFS_Node *f = Find(root, "f");
		EXPECT_EQ(WriteAt(f, 0, "x"), VFS_IO_ERROR);
		Close(f);
		Unmount(root);
		EXPECT_EQ(ReadFile(S.Img()), before);
	}
	// A device that fails part-way: whatever was taken is given back.
	ASSERT_TRUE(Mke2fs(S, "-b 1024", "8M"));
	// Moves the point of failure one write further each time, so that creating a directory is cut
	// off at successive steps. With a large enough allowance it may succeed, so both a null and a
	// valid node are accepted.
	for (int after = 0; after < 12; after++) {
		SCOPED_TRACE(after);
		ASSERT_TRUE(Mke2fs(S, "-b 1024", "8M"));
		tVFS_Node *root = Mount(S.Img());
		ASSERT_NE(root, nullptr);
		ImageShim_FailWritesAfter(after);
		tVFS_Node *d = root->Type->MkNod(root, "dir", VFS_NODE_DIRECTORY);
		// Turned off before Unmount, so that the write-back reaches the image and e2fsck judges
		// what the driver settled on after the failure.
		ImageShim_FailWritesAfter(-1);
		if (d)
			Close(d);
		Unmount(root);
		const Cmd c = Sh("e2fsck -fn " + Q(S.Img()));
		// Bitmaps may only hold more than they need (a lost write), never less.
		EXPECT_EQ(c.Out.find("multiply-claimed"), std::string::npos) << c.Out;
	}
}

} // namespace

namespace
{

// Leaves a grown file and a new directory open on purpose. Their sizes, block maps and link counts
// have to reach the image through Unmount alone, with no Close before it. Neither node may be used
// afterwards.
TEST_F(Ext2Test, UnmountWritesBackNodesStillOpen)
{
	Put(S.Src() + "/f", "0123456789");
	ASSERT_TRUE(Mke2fs(S, "-b 1024", "4M"));
	tVFS_Node *root = Mount(S.Img());
	ASSERT_NE(root, nullptr);
	tVFS_Node *f = Find(root, "f");
	ASSERT_NE(f, nullptr);
	const Bytes more = Pattern(5000, 9);
	// Appends right after the 10 original bytes, so the file grows from one block to five (5010
	// bytes) and an inode that was not written back would show a short file.
	EXPECT_EQ(WriteAt(f, 10, more), more.size());
	tVFS_Node *d = root->Type->MkNod(root, "kept", VFS_NODE_DIRECTORY);
	ASSERT_NE(d, nullptr);
	Unmount(root); // f and d are still referenced
	ExpectClean(S.Img());
	EXPECT_EQ(Debugfs(S.Img(), "cat /f"), "0123456789" + more);
}

} // namespace
