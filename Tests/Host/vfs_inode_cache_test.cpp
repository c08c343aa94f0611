// The inode cache against a std::map model under seeded random operations,
// plus its edges: copies, clean-up, uncaching in the middle and at the top,
// clearing, refused sizes and allocation failure.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>
#include <inode_cache.h>

extern "C" tInodeCache *gVFS_InodeCache;

namespace {

// Every cache made here; each test clears what it made.
std::vector<tVFS_Node *> gCleaned;
void RecordCleanUp(tVFS_Node *Node) { gCleaned.push_back(Node); }

tVFS_Node MakeNode(Uint64 Inode, Uint ImplInt = 0)
{
	tVFS_Node n = {};
	n.Inode = Inode;
	n.ImplInt = ImplInt;
	n.ReferenceCount = 77; // the cache sets its own count
	return n;
}

// The inodes on the list, in list order.
std::vector<Uint64> Listed(const tInodeCache *Cache)
{
	std::vector<Uint64> v;
	for (const tCachedInode *e = Cache->FirstNode; e; e = e->Next)
		v.push_back(e->Node.Inode);
	return v;
}

bool InGlobalList(const tInodeCache *Cache)
{
	for (const tInodeCache *c = gVFS_InodeCache; c; c = c->Next) {
		if (c == Cache)
			return true;
	}
	return false;
}

struct InodeCacheTest : ::testing::Test {
	void SetUp() override
	{
		gCleaned.clear();
		cache = Inode_GetHandle(RecordCleanUp);
		ASSERT_NE(cache, nullptr);
	}
	void TearDown() override
	{
		if (cache)
			Inode_ClearCache(cache);
	}
	tVFS_Node *Cache(Uint64 Inode, Uint ImplInt = 0)
	{
		tVFS_Node n = MakeNode(Inode, ImplInt);
		return Inode_CacheNode(cache, &n);
	}
	tInodeCache *cache = nullptr;
};

TEST_F(InodeCacheTest, NewCacheIsEmptyAndListedFirst)
{
	EXPECT_EQ(gVFS_InodeCache, cache);
	EXPECT_EQ(cache->FirstNode, nullptr);
	EXPECT_EQ(cache->MaxCached, 0u);
	EXPECT_EQ(Inode_GetCache(cache, 0), nullptr);
	EXPECT_EQ(Inode_GetCache(cache, 5), nullptr);
	EXPECT_EQ(Inode_UncacheNode(cache, 0), -1);
}

TEST_F(InodeCacheTest, CachingTwiceSharesOneCopy)
{
	tVFS_Node n = MakeNode(5, 0x55);
	tVFS_Node *a = Inode_CacheNode(cache, &n);
	ASSERT_NE(a, nullptr);
	EXPECT_NE(a, &n); // a copy, not the caller's record
	EXPECT_EQ(a->ImplInt, 0x55u);
	EXPECT_EQ(a->ReferenceCount, 1);
	n.ImplInt = 0x66; // the record passed in is not used again
	tVFS_Node *b = Inode_CacheNode(cache, &n);
	EXPECT_EQ(b, a);
	EXPECT_EQ(a->ReferenceCount, 2);
	EXPECT_EQ(a->ImplInt, 0x55u);
	EXPECT_EQ(Inode_GetCache(cache, 5), a);
	EXPECT_EQ(a->ReferenceCount, 3);

	EXPECT_EQ(Inode_UncacheNode(cache, 5), 0);
	EXPECT_EQ(Inode_UncacheNode(cache, 5), 0);
	EXPECT_TRUE(gCleaned.empty());
	EXPECT_EQ(Inode_UncacheNode(cache, 5), 1);
	ASSERT_EQ(gCleaned.size(), 1u);
	EXPECT_EQ(gCleaned[0], a); // the clean-up sees the copy itself
	EXPECT_EQ(Inode_UncacheNode(cache, 5), -1);
	EXPECT_EQ(Inode_GetCache(cache, 5), nullptr);
	EXPECT_EQ(cache->MaxCached, 0u);
}

TEST_F(InodeCacheTest, DriverDataTravelsWithTheCopyAndDataIsFreed)
{
	struct WithExtra {
		tVFS_Node Node;
		Uint32 Extra[3];
	} rec = {};
	rec.Node.Inode = 9;
	rec.Extra[0] = 0xA1;
	rec.Extra[2] = 0xC3;
	tVFS_Node *copy = Inode_CacheNodeEx(cache, &rec.Node, sizeof(rec));
	ASSERT_NE(copy, nullptr);
	const WithExtra *c = reinterpret_cast<const WithExtra *>(copy);
	EXPECT_EQ(c->Extra[0], 0xA1u);
	EXPECT_EQ(c->Extra[2], 0xC3u);
	// The copy's Data block goes with the entry (ASan reports a leak or a
	// double free otherwise).
	copy->Data = malloc(40);
	EXPECT_EQ(Inode_UncacheNode(cache, 9), 1);
}

TEST_F(InodeCacheTest, RefusesShortCopiesAndSurvivesAllocationFailure)
{
	tVFS_Node n = MakeNode(3);
	EXPECT_EQ(Inode_CacheNodeEx(cache, &n, sizeof(tVFS_Node) - 1), nullptr);
	HostShim_FailAllocations(1);
	EXPECT_EQ(Inode_CacheNode(cache, &n), nullptr);
	EXPECT_TRUE(Listed(cache).empty());
	EXPECT_EQ(cache->MaxCached, 0u);
	EXPECT_NE(Inode_CacheNode(cache, &n), nullptr);
	EXPECT_EQ(Inode_UncacheNode(cache, 3), 1);
}

TEST_F(InodeCacheTest, KeepsInodeOrderWhateverTheInsertionOrder)
{
	for (Uint64 ino : {7u, 3u, 9u, 5u, 0u, 8u})
		ASSERT_NE(Cache(ino), nullptr);
	EXPECT_EQ(Listed(cache), (std::vector<Uint64>{0, 3, 5, 7, 8, 9}));
	EXPECT_EQ(cache->MaxCached, 9u);
	for (Uint64 ino : {0u, 3u, 5u, 7u, 8u, 9u})
		EXPECT_EQ(Inode_UncacheNode(cache, ino), 1);
}

// Removing any entry but the last leaves every higher inode reachable and
// caching one of them again finds the existing copy (no second copy).
TEST_F(InodeCacheTest, UncachingInTheMiddleKeepsHigherInodesReachable)
{
	const Uint64 inodes[] = {2, 4, 6, 8};
	struct Case {
		Uint64 Removed;
		std::vector<Uint64> Left;
		Uint64 Max;
	} const cases[] = {
		{2, {4, 6, 8}, 8}, // the head
		{4, {2, 6, 8}, 8}, // the middle
		{6, {2, 4, 8}, 8}, // just below the top
		{8, {2, 4, 6}, 6}, // the top: the next one down
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.Removed);
		std::map<Uint64, tVFS_Node *> copies;
		for (Uint64 ino : inodes)
			copies[ino] = Cache(ino);
		EXPECT_EQ(Inode_UncacheNode(cache, c.Removed), 1);
		EXPECT_EQ(Listed(cache), c.Left);
		EXPECT_EQ(cache->MaxCached, c.Max);
		EXPECT_EQ(Inode_GetCache(cache, c.Removed), nullptr);
		for (Uint64 ino : c.Left) {
			EXPECT_EQ(Inode_GetCache(cache, ino), copies[ino]);
			EXPECT_EQ(Inode_CacheNode(cache, copies[ino]), copies[ino]);
			EXPECT_EQ(copies[ino]->ReferenceCount, 3);
		}
		EXPECT_EQ(Listed(cache), c.Left);
		for (Uint64 ino : c.Left) {
			for (int i = 0; i < 3; i++)
				Inode_UncacheNode(cache, ino);
		}
		EXPECT_TRUE(Listed(cache).empty());
		EXPECT_EQ(cache->MaxCached, 0u);
	}
}

// A driver's Close uncaches its node, as the ext2 and NTFS drivers do.
tInodeCache *gClosingCache;
int giCloses;
void CloseUncaches(tVFS_Node *Node)
{
	giCloses++;
	Inode_UncacheNode(gClosingCache, Node->Inode);
}
tVFS_NodeType gUncachingType = {.TypeName = "uncaching", .Close = CloseUncaches};
void CloseKeeps(tVFS_Node *) { giCloses++; }
tVFS_NodeType gKeepingType = {.TypeName = "keeping", .Close = CloseKeeps};

TEST_F(InodeCacheTest, ClearingClosesEveryNodeAndUnlinksTheCache)
{
	for (tVFS_NodeType *type : {&gUncachingType, &gKeepingType, (tVFS_NodeType *)nullptr}) {
		SCOPED_TRACE(type ? type->TypeName : "no type");
		giCloses = 0;
		gCleaned.clear();
		gClosingCache = Inode_GetHandle(RecordCleanUp);
		ASSERT_NE(gClosingCache, nullptr);
		for (Uint64 ino : {1u, 2u, 3u}) {
			tVFS_Node n = MakeNode(ino);
			n.Type = type;
			tVFS_Node *c = Inode_CacheNode(gClosingCache, &n);
			ASSERT_NE(c, nullptr);
			Inode_CacheNode(gClosingCache, &n); // two holders each
		}
		Inode_ClearCache(gClosingCache);
		// Every node was closed once (from a count set to 1), whatever
		// the count was; only a Close that uncaches runs the clean-up.
		EXPECT_EQ(giCloses, type ? 3 : 0);
		EXPECT_EQ(gCleaned.size(), type == &gUncachingType ? 3u : 0u);
		EXPECT_FALSE(InGlobalList(gClosingCache));
	}
}

TEST_F(InodeCacheTest, ClearingACacheNotListedLeavesItAlone)
{
	tInodeCache stray = {};
	stray.CleanUpNode = RecordCleanUp;
	tVFS_Node n = MakeNode(4);
	tVFS_Node *c = Inode_CacheNode(&stray, &n);
	ASSERT_NE(c, nullptr);
	Inode_ClearCache(&stray);
	EXPECT_EQ(Listed(&stray), std::vector<Uint64>{4});
	EXPECT_EQ(Inode_UncacheNode(&stray, 4), 1);
}

// Random caching, lookups and uncaching against a map of inode to holders;
// after every step the list is sorted, unique and MaxCached is its last.
TEST_F(InodeCacheTest, MatchesAModelUnderRandomOperations)
{
	std::mt19937 rng(20241227);
	std::map<Uint64, int> model;
	std::map<Uint64, tVFS_Node *> copies;
	size_t cleanups = 0;
	for (int step = 0; step < 4000; step++) {
		const Uint64 ino = rng() % 24;
		switch (rng() % 3) {
		case 0: {
			tVFS_Node *c = Cache(ino);
			ASSERT_NE(c, nullptr);
			if (model.count(ino))
				ASSERT_EQ(c, copies[ino]);
			copies[ino] = c;
			model[ino]++;
			break;
		}
		case 1: {
			tVFS_Node *c = Inode_GetCache(cache, ino);
			if (model.count(ino)) {
				ASSERT_EQ(c, copies[ino]);
				model[ino]++;
			} else {
				ASSERT_EQ(c, nullptr);
			}
			break;
		}
		default: {
			const int rv = Inode_UncacheNode(cache, ino);
			if (!model.count(ino)) {
				ASSERT_EQ(rv, -1);
			} else if (--model[ino] == 0) {
				ASSERT_EQ(rv, 1);
				model.erase(ino);
				copies.erase(ino);
				cleanups++;
			} else {
				ASSERT_EQ(rv, 0);
			}
			break;
		}
		}
		std::vector<Uint64> want;
		for (const auto &[k, refs] : model) {
			want.push_back(k);
			ASSERT_EQ(copies[k]->ReferenceCount, refs);
		}
		ASSERT_EQ(Listed(cache), want) << "step " << step;
		ASSERT_EQ(cache->MaxCached, want.empty() ? 0 : want.back()) << "step " << step;
	}
	EXPECT_EQ(gCleaned.size(), cleanups);
}

} // namespace
