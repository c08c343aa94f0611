// Route keys, the route choice, prefixes and port maps: the pure helpers
// behind /Devices/ip/routes, the address cache and the port ioctls.
#include <gtest/gtest.h>

#include <vector>

#include "host_rename.h"
#include <kovra.h>

#include "../../KernelLand/Modules/IPStack/addr.h"
#include "../../KernelLand/Modules/IPStack/ports.h"

namespace
{

struct KeyCase {
	const char *Key;
	int Type; // -1: malformed
	int Bits, Metric;
	Uint8 Net[4];
};

const KeyCase kKeys[] = {
    {"4:C0A80100:24:0", 4, 24, 0, {192, 168, 1, 0}},
    {"4:0a000000:8:5", 4, 8, 5, {10, 0, 0, 0}},
    {"4:00000000:0:0", 4, 0, 0, {0, 0, 0, 0}},
    {"4:0A000001:32:7", 4, 32, 7, {10, 0, 0, 1}},
    {"4:C0A8010:24:0", -1, 0, 0, {}},   // 7 hex digits
    {"4:C0A801000:24:0", -1, 0, 0, {}}, // 9
    {"4:C0A80100:33:0", -1, 0, 0, {}},  // prefix beyond 32
    {"4:C0A80100:-1:0", -1, 0, 0, {}},
    {"4:C0A80100:+8:0", -1, 0, 0, {}},
    {"4:C0A80100: 8:0", -1, 0, 0, {}},
    {"4:C0A80100:8x:0", -1, 0, 0, {}},
    {"4:C0A80100:8:0x", -1, 0, 0, {}},
    {"4:C0A80100:8:", -1, 0, 0, {}},
    {"4:C0A80100:8", -1, 0, 0, {}},
    {"x4:C0A80100:8:0", -1, 0, 0, {}},
    {" 4:C0A80100:8:0", -1, 0, 0, {}},
    {"4:G0A80100:8:0", -1, 0, 0, {}},
    {"5:C0A80100:8:0", -1, 0, 0, {}}, // no address size
    {"0:C0A80100:8:0", -1, 0, 0, {}},
    {"", -1, 0, 0, {}},
    {":::", -1, 0, 0, {}},
    {"6:00000000000000000000000000000000:128:1", 6, 128, 1, {}},
    {"6:00000000000000000000000000000000:129:1", -1, 0, 0, {}},
};

TEST(NetRoute, KeyParsing)
{
	for (const KeyCase &c : kKeys) {
		SCOPED_TRACE(c.Key);
		ipaddr::RouteKey k;
		const int t = ipaddr::ParseRouteKey(c.Key, &k);
		EXPECT_EQ(t, c.Type);
		if (t != 4)
			continue;
		EXPECT_EQ(k.SubnetBits, c.Bits);
		EXPECT_EQ(k.Metric, c.Metric);
		EXPECT_EQ(memcmp(k.Network, c.Net, 4), 0);
		// The file name reads back as the key, in upper case.
		char name[64];
		ipaddr::FormatRouteKey(name, sizeof(name), 4, k.Network, k.SubnetBits, k.Metric);
		ipaddr::RouteKey again;
		EXPECT_EQ(ipaddr::ParseRouteKey(name, &again), 4);
		EXPECT_EQ(memcmp(again.Network, k.Network, 4), 0);
	}
	char name[64];
	const Uint8 net[4] = {192, 168, 1, 0};
	ipaddr::FormatRouteKey(name, sizeof(name), 4, net, 24, 0);
	EXPECT_STREQ(name, "4:C0A80100:24:0");
}

struct R {
	Uint8 Net[4];
	int Bits, Metric;
};

// The index of the best route for Addr among Routes, as the route lookup
// chooses (-1: none).
int Best(const std::vector<R> &Routes, const Uint8 Addr[4])
{
	int best = -1;
	for (size_t i = 0; i < Routes.size(); i++) {
		if (!ipaddr::PrefixEqual(4, Routes[i].Net, Addr, Routes[i].Bits))
			continue;
		if (best < 0 || ipaddr::RouteBeats(Routes[i].Bits, Routes[i].Metric, Routes[best].Bits,
		                                   Routes[best].Metric))
			best = (int)i;
	}
	return best;
}

TEST(NetRoute, Choice)
{
	const Uint8 a1[] = {10, 1, 2, 3}, a2[] = {10, 2, 0, 1}, a3[] = {11, 0, 0, 1};
	const std::vector<R> nested = {{{10, 0, 0, 0}, 8, 5}, {{10, 1, 0, 0}, 16, 9}};
	EXPECT_EQ(Best(nested, a1), 1); // the longer prefix, whatever its metric
	EXPECT_EQ(Best(nested, a2), 0);
	EXPECT_EQ(Best(nested, a3), -1);
	// Equal prefixes: the lower metric, else the later route.
	EXPECT_EQ(Best({{{10, 0, 0, 0}, 8, 5}, {{10, 0, 0, 0}, 8, 5}}, a1), 1);
	EXPECT_EQ(Best({{{10, 0, 0, 0}, 8, 3}, {{10, 0, 0, 0}, 8, 5}}, a1), 0);
	EXPECT_EQ(Best({{{10, 0, 0, 0}, 8, 5}, {{10, 0, 0, 0}, 8, 3}}, a1), 1);
	// A default route loses to any other match.
	EXPECT_EQ(Best({{{0, 0, 0, 0}, 0, 0}, {{10, 0, 0, 0}, 8, 50}}, a1), 1);
	EXPECT_EQ(Best({{{0, 0, 0, 0}, 0, 0}, {{10, 0, 0, 0}, 8, 50}}, a3), 0);
}

TEST(NetRoute, Prefixes)
{
	Uint8 a[4] = {10, 1, 2, 3};
	ipaddr::ClearHostBits(4, a, 8);
	EXPECT_EQ(memcmp(a, "\x0a\x00\x00\x00", 4), 0);
	Uint8 b[4] = {192, 168, 1, 0xFF};
	ipaddr::ClearHostBits(4, b, 25);
	EXPECT_EQ(memcmp(b, "\xc0\xa8\x01\x80", 4), 0);
	const Uint8 bc[4] = {10, 0, 0, 255}, notbc[4] = {10, 0, 0, 254}, all[4] = {255, 255, 255, 255};
	EXPECT_TRUE(ipaddr::HostBitsSet(4, bc, 24));
	EXPECT_FALSE(ipaddr::HostBitsSet(4, notbc, 24));
	EXPECT_TRUE(ipaddr::HostBitsSet(4, all, 0));
	EXPECT_TRUE(ipaddr::HostBitsSet(4, notbc, 32));
	const Uint8 x[4] = {10, 0, 1, 5}, y[4] = {10, 0, 0, 1};
	EXPECT_FALSE(ipaddr::PrefixEqual(4, x, y, 24));
	EXPECT_TRUE(ipaddr::PrefixEqual(4, x, y, 23));
	EXPECT_TRUE(ipaddr::PrefixEqual(4, x, y, 0));
	EXPECT_FALSE(ipaddr::PrefixEqual(4, x, y, -1)); // the whole address
	EXPECT_FALSE(ipaddr::PrefixEqual(4, x, y, 99));
	// The cache never learns group or zero addresses.
	const Uint8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, mcast[6] = {0x01, 0x00, 0x5e, 0, 0, 1},
	            zero[6] = {}, unicast[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
	EXPECT_FALSE(ipaddr::MacIsLearnable(bcast));
	EXPECT_FALSE(ipaddr::MacIsLearnable(mcast));
	EXPECT_FALSE(ipaddr::MacIsLearnable(zero));
	EXPECT_TRUE(ipaddr::MacIsLearnable(unicast));
}

TEST(NetRoute, PortExhaustionAndRelease)
{
	static ipports::Map m;
	memset(&m, 0, sizeof(m));
	// Two allocations in a row are consecutive; a taken port is skipped.
	EXPECT_EQ(m.TakeFrom(0xC000, 0xC000, 0xFFFE), 0xC000);
	EXPECT_TRUE(m.Take(0xC002));
	EXPECT_EQ(m.TakeFrom(0xC001, 0xC000, 0xFFFE), 0xC001);
	EXPECT_EQ(m.TakeFrom(0xC002, 0xC000, 0xFFFE), 0xC003);
	int n = 4;
	while (m.TakeFrom(0xC004, 0xC000, 0xFFFE))
		n++;
	EXPECT_EQ(n, 0xFFFE - 0xC000 + 1); // every port, then 0 instead of a hang
	EXPECT_EQ(m.TakeFrom(0xFFFE, 0xC000, 0xFFFE), 0);
	EXPECT_TRUE(m.Release(0xD123));
	EXPECT_FALSE(m.Release(0xD123));
	// The scan wraps from the top of the range to find the one free port.
	EXPECT_EQ(m.TakeFrom(0xFFF0, 0xC000, 0xFFFE), 0xD123);
}

TEST(NetRoute, DecimalDigitsOnly)
{
	EXPECT_EQ(ipaddr::ParseDecimal("24", 2, 32), 24);
	EXPECT_EQ(ipaddr::ParseDecimal("33", 2, 32), -1);
	EXPECT_EQ(ipaddr::ParseDecimal("-9", 2, 32), -1);
	EXPECT_EQ(ipaddr::ParseDecimal("", 0, 32), -1);
	EXPECT_EQ(ipaddr::ParseDecimal("0x1", 3, 32), -1);
	EXPECT_EQ(ipaddr::ParseDecimal("2 ", 2, 32), -1);
}

} // namespace
