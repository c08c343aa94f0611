// Packet buffers: wire order of Pre and Post parts, the gather iterator's
// indices, a full layer array, short copies and the callbacks of a clear.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_rename.h"
#include <kovra.h>

#include "../../KernelLand/Modules/IPStack/buffer.h"
#include "host_shim.h"

namespace
{

std::string Data(tIPStackBuffer *B, size_t Max)
{
	std::string s(Max, '\0');
	s.resize(IPStack_Buffer_GetData(B, s.data(), Max));
	return s;
}

TEST(NetBuffer, LayersInWireOrder)
{
	tIPStackBuffer *b = IPStack_Buffer_CreateBuffer(5);
	const std::string payload(100, 'p');
	const char udp[] = "UUUUUUUU", ip[] = "IIIIIIIIIIIIIIIIIIII", eth[] = "EEEEEEEEEEEEEEtt";
	ASSERT_EQ(IPStack_Buffer_AppendSubBuffer(b, payload.size(), 0, payload.data(), NULL, NULL), 0);
	ASSERT_EQ(IPStack_Buffer_AppendSubBuffer(b, 8, 0, udp, NULL, NULL), 0);
	ASSERT_EQ(IPStack_Buffer_AppendSubBuffer(b, 20, 0, ip, NULL, NULL), 0);
	ASSERT_EQ(IPStack_Buffer_AppendSubBuffer(b, 14, 2, eth, NULL, NULL), 0);
	const std::string want =
	    std::string(14, 'E') + std::string(20, 'I') + std::string(8, 'U') + payload + "tt";
	EXPECT_EQ(IPStack_Buffer_GetLength(b), want.size());
	EXPECT_EQ(Data(b, 1000), want);
	// A copy shorter than the first Pre part stops there.
	EXPECT_EQ(Data(b, 5), want.substr(0, 5));
	// ... and one that ends inside the Post parts.
	EXPECT_EQ(Data(b, want.size() - 1), want.substr(0, want.size() - 1));
	EXPECT_EQ(Data(b, 0), "");
	size_t len;
	void *flat = IPStack_Buffer_CompactBuffer(b, &len);
	ASSERT_TRUE(flat);
	EXPECT_EQ(std::string((char *)flat, len), want);
	free(flat);
	IPStack_Buffer_DestroyBuffer(b);
}

TEST(NetBuffer, GatherIndices)
{
	tIPStackBuffer *b = IPStack_Buffer_CreateBuffer(3);
	const char a[] = "aaaaPP", c[] = "c", d[] = "ddQ";
	IPStack_Buffer_AppendSubBuffer(b, 4, 2, a, NULL, NULL);
	IPStack_Buffer_AppendSubBuffer(b, 1, 0, c, NULL, NULL);
	IPStack_Buffer_AppendSubBuffer(b, 2, 1, d, NULL, NULL);
	std::vector<std::pair<int, std::string>> got;
	size_t len;
	const void *p;
	for (int i = -1; (i = IPStack_Buffer_GetBuffer(b, i, &len, &p)) != -1;)
		got.push_back({i, std::string((const char *)p, len)});
	// Pre parts newest first (next index 1, 2, 3), then Post parts oldest
	// first, layer k returned with n + k + 1, empty ones skipped.
	const std::vector<std::pair<int, std::string>> want = {
	    {1, "dd"}, {2, "c"}, {3, "aaaa"}, {4, "PP"}, {6, "Q"}};
	EXPECT_EQ(got, want);
	IPStack_Buffer_DestroyBuffer(b);

	b = IPStack_Buffer_CreateBuffer(3);
	for (int i = 0; i < 3; i++)
		IPStack_Buffer_AppendSubBuffer(b, 1, 0, "x", NULL, NULL);
	std::vector<int> idx;
	for (int i = -1; (i = IPStack_Buffer_GetBuffer(b, i, NULL, NULL)) != -1;)
		idx.push_back(i);
	EXPECT_EQ(idx, (std::vector<int>{1, 2, 3}));
	IPStack_Buffer_DestroyBuffer(b);
}

int gCalls;
void Count(void *Arg, size_t Pre, size_t Post, const void *Data)
{
	(void)Data;
	gCalls += (int)(size_t)Arg;
	EXPECT_EQ(Pre + Post, 3u);
}

TEST(NetBuffer, FullArrayAndCallbacks)
{
	gCalls = 0;
	HostShim_ClearLog();
	tIPStackBuffer *b = IPStack_Buffer_CreateBuffer(3);
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(IPStack_Buffer_AppendSubBuffer(b, 2, 1, "abc", Count, (void *)(size_t)(1 << i)), 0);
	EXPECT_EQ(IPStack_Buffer_AppendSubBuffer(b, 1, 0, "z", Count, (void *)64), -1);
	EXPECT_EQ(HostShim_CountLog("only had 3 sub-buffers allocated"), 1);
	EXPECT_EQ(IPStack_Buffer_GetLength(b), 9u);
	IPStack_Buffer_ClearBuffer(b);
	EXPECT_EQ(gCalls, 7);
	EXPECT_EQ(IPStack_Buffer_GetLength(b), 0u);
	// Reusable after a clear; the destroy runs each callback once more.
	IPStack_Buffer_AppendSubBuffer(b, 3, 0, "abc", Count, (void *)(size_t)8);
	IPStack_Buffer_DestroyBuffer(b);
	EXPECT_EQ(gCalls, 15);
}

} // namespace
