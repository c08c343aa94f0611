// Shared-memory buffers driven through their node operations over a fake
// frame pool: growth by pages, frames zeroed and kept across a shrink, a
// grow that runs out of frames, the mappable range (the last partial page
// included) and a mapping that fails half-way.
#include <gtest/gtest.h>

#include "host_rename.h"
#include "host_shim.h"
#include "vfs_core_shim.h"
#include "vfs_devices_shim.h"
#include <kovra.h>
#include <shm.h>

namespace {

constexpr Uint64 kPage = 4096;

class ShmTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		DevShim_Reset();
		HostShim_ClearLog();
		VfsCoreShim_SetIds(0, 0);
		buf = SHM_CreateBuffer("");
		ASSERT_NE(buf, nullptr);
		node = &buf->Node;
	}
	// The driver keeps buffers for good; the test gives them back.
	void TearDown() override { Drop(buf); }
	static void Drop(tSHM_Buffer *Buf)
	{
		for (tSHM_BufferBlock *b = Buf->FirstBlock.Next; b;) {
			tSHM_BufferBlock *next = b->Next;
			free(b);
			b = next;
		}
		free(Buf);
	}

	tPAddr Frame(int Page) const
	{
		const tSHM_BufferBlock *b = &buf->FirstBlock;
		for (int n = Page / SHM_PAGES_PER_BLOCK; n > 0 && b; n--)
			b = b->Next;
		return b ? b->Pages[Page % SHM_PAGES_PER_BLOCK] : 0;
	}

	tSHM_Buffer *buf = nullptr;
	tVFS_Node *node = nullptr;
};

TEST_F(ShmTest, GrowsByPagesAndKeepsFramesAcrossAShrink)
{
	EXPECT_EQ(node->Size, 0u);
	EXPECT_EQ(node->ReferenceCount, 1);
	struct {
		off_t Size;
		int Pages, Allocated;
		bool Warned;
	} const cases[] = {
		{5000, 2, 2, false}, {8192, 2, 2, false}, {8193, 3, 3, false}, {0, 3, 3, true},
		{4096, 3, 3, false}, {12288, 3, 3, false}, {12289, 4, 4, false},
	};
	for (const auto &c : cases) {
		HostShim_ClearLog();
		EXPECT_EQ(SHM_Truncate(node, c.Size), c.Size) << c.Size;
		EXPECT_EQ(node->Size, c.Size);
		EXPECT_EQ(buf->nPages, c.Pages) << c.Size;
		EXPECT_EQ(DevShim_FramesAllocated(), c.Allocated) << c.Size;
		EXPECT_EQ(HostShim_CountLog("'SHM_Truncate' unimplemented"), c.Warned ? 1 : 0) << c.Size;
	}
	// Fresh frames read as zeros, whatever they held before.
	for (int p = 0; p < 4; p++) {
		const Uint8 *bytes = (const Uint8 *)(tVAddr)Frame(p);
		ASSERT_NE(bytes, nullptr);
		for (Uint64 i = 0; i < kPage; i++)
			ASSERT_EQ(bytes[i], 0) << p << ":" << i;
		EXPECT_EQ(DevShim_RefCount(Frame(p)), 1);
	}
}

TEST_F(ShmTest, AGrowThatRunsOutReportsTheSizeReached)
{
	ASSERT_EQ(SHM_Truncate(node, 8193), 8193u); // 3 pages
	DevShim_SetFrameBudget(1);
	errno = 0;
	// Six pages asked, four obtained: the size the frames cover.
	EXPECT_EQ(SHM_Truncate(node, 5 * kPage + 1), 4 * kPage);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_EQ(node->Size, 4 * kPage);
	EXPECT_EQ(buf->nPages, 4);
	EXPECT_EQ(HostShim_CountLog("SHM: Out of memory, allocating page"), 1);
	// A smaller size that the frames cover still works.
	DevShim_SetFrameBudget(0);
	EXPECT_EQ(SHM_Truncate(node, 4 * kPage - 10), 4 * kPage - 10);
	// With frames again the rest is added, and only the rest.
	DevShim_SetFrameBudget(-1);
	EXPECT_EQ(SHM_Truncate(node, 5 * kPage + 1), 5 * kPage + 1);
	EXPECT_EQ(buf->nPages, 6);
	EXPECT_EQ(DevShim_FramesAllocated(), 6);

	// Past what user space could map: refused before anything is taken.
	errno = 0;
	EXPECT_EQ(SHM_Truncate(node, 0x100000000ull), 5 * kPage + 1);
	EXPECT_EQ(errno, EFBIG);
	EXPECT_EQ(DevShim_FramesAllocated(), 6);
}

TEST_F(ShmTest, MapsWholePagesUpToTheLastPartialOne)
{
	ASSERT_EQ(SHM_Truncate(node, 5000), 5000u);
	alignas(4096) static Uint8 dest[4 * 4096];
	struct {
		off_t Offset;
		size_t Length;
		int Result;
	} const cases[] = {
		{0, kPage, 0},
		{kPage, kPage, 0}, // the page holding bytes 4096..4999
		{0, 2 * kPage, 0},
		{0, 5000, 0},
		{2 * kPage, kPage, 1},
		{kPage, 2 * kPage, 1},
		{100, kPage, 1},
		{0, 0, 1},
		{~0ull & ~(kPage - 1), kPage, 1},
	};
	for (const auto &c : cases) {
		DevShim_ClearMappings();
		EXPECT_EQ(SHM_MMap(node, c.Offset, c.Length, dest), c.Result) << c.Offset << "+" << c.Length;
		const Uint64 pages = c.Result == 0 ? (c.Length + kPage - 1) / kPage : 0;
		for (Uint64 i = 0; i < 4; i++) {
			const tPAddr want = i < pages ? Frame((int)(c.Offset / kPage + i)) : 0;
			EXPECT_EQ(DevShim_MappedAt(dest + i * kPage), want) << c.Offset << "+" << c.Length << " page " << i;
		}
	}
	// A misaligned destination is refused.
	EXPECT_EQ(SHM_MMap(node, 0, kPage, dest + 1), 1);
}

TEST_F(ShmTest, AMappingThatFailsHalfWayLeavesNothingMapped)
{
	ASSERT_EQ(SHM_Truncate(node, 3 * kPage), 3 * kPage);
	alignas(4096) static Uint8 dest[3 * 4096];
	DevShim_FailMapFrom(3);
	EXPECT_EQ(SHM_MMap(node, 0, 3 * kPage, dest), 1);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(DevShim_MappedAt(dest + i * kPage), 0u) << i;
		EXPECT_EQ(DevShim_RefCount(Frame(i)), 1) << i; // the buffer's own, nothing lost
	}
	DevShim_FailMapFrom(0);
}

TEST_F(ShmTest, FileCallsAndTheLastCloseKeepTheBuffer)
{
	Uint8 b[4];
	EXPECT_EQ(SHM_Read(node, 0, 4, b, 0), (size_t)-1);
	EXPECT_EQ(SHM_Write(node, 0, 4, b, 0), (size_t)-1);
	EXPECT_EQ(HostShim_CountLog("'SHM_Read' unimplemented"), 1);
	EXPECT_EQ(HostShim_CountLog("'SHM_Write' unimplemented"), 1);
	SHM_Reference(node);
	SHM_Close(node);
	EXPECT_EQ(HostShim_CountLog("'SHM_Close' unimplemented"), 0);
	SHM_Close(node);
	EXPECT_EQ(node->ReferenceCount, 0);
	EXPECT_EQ(HostShim_CountLog("'SHM_Close' unimplemented"), 1);
	SHM_Close(node); // no count below zero
	EXPECT_EQ(node->ReferenceCount, 0);
}

TEST_F(ShmTest, DirectoryLookups)
{
	tVFS_Node *root = &gSHM_DriverInfo.RootNode;
	tVFS_Node *anon = SHM_FindDir(root, "anon", 0);
	ASSERT_NE(anon, nullptr);
	EXPECT_NE(anon, node);
	EXPECT_EQ(anon->Size, 0u);
	EXPECT_EQ(anon->NumACLs, 0);
	Drop((tSHM_Buffer *)anon->ImplPtr);
	EXPECT_EQ(SHM_FindDir(root, "named", 0), nullptr);
	EXPECT_EQ(SHM_FindDir(root, nullptr, 0), nullptr);
	char name[256];
	EXPECT_EQ(SHM_ReadDir(root, 0, name), -5);
	EXPECT_EQ(SHM_Unlink(root, "anon"), 1);

	// A named buffer cannot be inserted: it is made, then freed again.
	HostShim_ClearLog();
	EXPECT_EQ(SHM_MkNod(root, "named", 0), nullptr);
	EXPECT_EQ(HostShim_CountLog("'MemFS_Insert' unimplemented"), 1);
	EXPECT_EQ(HostShim_CountLog("Assertion"), 0);

	// A caller the access check would refuse gets no buffer made for it.
	VfsCoreShim_SetIds(5, 5);
	errno = 0;
	EXPECT_EQ(SHM_FindDir(root, "anon", 0), nullptr);
	EXPECT_EQ(errno, EACCES);
	VfsCoreShim_SetIds(0, 0);
}

} // namespace
