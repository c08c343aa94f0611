// kovra_nsr's decisions on what an ND reports and which frames cross:
// media types and capability flags of the bind, and the frame bounds of
// both directions at and around their edges.
#include <gtest/gtest.h>

#include "trans/nsr_frame.h"

using namespace kovransr;

TEST(UdiNsr, BindMapping)
{
	struct {
		unsigned media;
		int type;
	} media[] = {{0, 0}, {1, -1}, {2, 1}, {3, 2}, {4, -1}, {255, -1}};
	for (const auto &m : media)
		EXPECT_EQ(AdapterTypeFor(m.media), m.type) << m.media;
	struct {
		uint32_t caps;
		unsigned flags;
	} caps[] = {{0, 0}, {1, 0x2}, {2, 0x8}, {4, 0x10}, {5, 0x12}, {7, 0x1A}, {0xFFFFFFF8u, 0}};
	for (const auto &c : caps)
		EXPECT_EQ(AdapterFlagsFor(c.caps), c.flags) << c.caps;
	for (uint32_t pdu : {0u, 13u, 65536u, 0xFFFFFFFFu})
		EXPECT_FALSE(MaxPduOk(pdu)) << pdu;
	for (uint32_t pdu : {14u, 1514u, 65535u})
		EXPECT_TRUE(MaxPduOk(pdu)) << pdu;
}

TEST(UdiNsr, FrameBounds)
{
	struct {
		bool buf;
		unsigned status;
		size_t size;
		uint32_t pdu;
		bool ok;
	} rx[] = {
	    {true, 0, 14, 1514, true},     {true, 0, 13, 1514, false},          {true, 0, 0, 1514, false},
	    {true, 0, 1528, 1514, true},   {true, 0, 1529, 1514, false},        {true, 0, 9000, 1514, false},
	    {false, 0, 60, 1514, false},   {true, 1, 60, 1514, false},          {true, 0x80, 60, 1514, false},
	    {true, 0, 65549, 65535, true}, {true, 0, (size_t)-1, 65535, false},
	};
	for (const auto &r : rx)
		EXPECT_EQ(RxFrameOk(r.buf, r.status, r.size, r.pdu), r.ok)
		    << r.size << " status " << r.status;
	EXPECT_TRUE(TxFrameOk(1514, 1514));
	EXPECT_FALSE(TxFrameOk(1515, 1514));
	EXPECT_FALSE(TxFrameOk(13, 1514));
	EXPECT_TRUE(TxFrameOk(14, 1514));
}
