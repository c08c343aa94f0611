// Received headers against scapy's frames: the Internet checksum matches
// scapy's for IP, ICMP, UDP and TCP (IPv4 and IPv6 pseudo-headers), every
// well-formed frame is accepted, and every frame cut short or with a
// length field set to 0, header - 1, payload + 1 or 0xFFFF is refused
// without a byte read outside it (each input is its own exact-size heap
// block, so ASan sees any over-read).
#include <gtest/gtest.h>

#include <memory>

#include "host_rename.h"
#include <kovra.h>

#include "../../KernelLand/Modules/IPStack/wire.h"
#include "net_cases.h"

namespace
{

// What the receive path does with a frame's IP payload: the IP header, then
// the transport header of its protocol.
bool Accepts(int Version, const Uint8 *P, size_t Len)
{
	const Uint8 *data, *src, *dst;
	int len, proto;
	if (Version == 4) {
		wire::IPv4View v;
		if (wire::ParseIPv4(P, Len, &v) != wire::V4::Ok)
			return false;
		EXPECT_LE(v.Data + v.DataLength, P + Len);
		data = v.Data, len = v.DataLength, proto = v.Protocol, src = v.Src, dst = v.Dst;
	} else {
		wire::IPv6View v;
		if (wire::ParseIPv6(P, Len, &v) != wire::V6::Ok)
			return false;
		EXPECT_LE(v.Data + v.DataLength, P + Len);
		data = v.Data, len = v.DataLength, proto = v.Protocol, src = v.Src, dst = v.Dst;
	}
	switch (proto) {
	case 1:
		return wire::ICMPOk(data, (size_t)len);
	case 17: {
		wire::UDPView u;
		if (!wire::ParseUDP(data, (size_t)len, src, dst, Version == 6, &u))
			return false;
		EXPECT_LE(u.Data + u.DataLength, data + len);
		return true;
	}
	case 6: {
		wire::TCPView t;
		if (!wire::ParseTCP(data, (size_t)len, src, dst, Version == 6, &t))
			return false;
		EXPECT_LE(t.Data + t.DataLength, data + len);
		return true;
	}
	default:
		return false;
	}
}

bool AcceptsCopy(const NetCase &C, size_t Len)
{
	std::unique_ptr<Uint8[]> buf(new Uint8[Len ? Len : 1]);
	memcpy(buf.get(), C.Bytes, Len < C.Length ? Len : C.Length);
	for (size_t i = C.Length; i < Len; i++)
		buf[i] = 0xA5; // trailing bytes, as a card's frame check sequence
	return Accepts(C.Version, buf.get(), Len);
}

TEST(NetWire, ScapyFramesAcceptedOrRefused)
{
	for (const NetCase &c : kNetCases) {
		SCOPED_TRACE(c.Name);
		EXPECT_EQ(AcceptsCopy(c, c.Length), c.Accept);
		// Bytes after the IP packet (padding, the FCS) change nothing.
		EXPECT_EQ(AcceptsCopy(c, c.Length + 4), c.Accept);
	}
}

TEST(NetWire, EveryCutIsRefused)
{
	for (const NetCase &c : kNetCases) {
		SCOPED_TRACE(c.Name);
		for (size_t len = 0; len < c.Length; len++)
			EXPECT_FALSE(AcceptsCopy(c, len)) << "cut at " << len;
	}
}

// The transport header's offset inside a well-formed frame.
size_t TransportOffset(const NetCase &C)
{
	if (C.Version == 4)
		return (C.Bytes[0] & 0xF) * 4;
	wire::IPv6View v;
	EXPECT_EQ(wire::ParseIPv6(C.Bytes, C.Length, &v), wire::V6::Ok);
	return (size_t)(v.Data - C.Bytes);
}

TEST(NetWire, ChecksumsMatchScapy)
{
	for (const NetCase &c : kNetCases) {
		if (!c.Accept)
			continue;
		SCOPED_TRACE(c.Name);
		std::unique_ptr<Uint8[]> p(new Uint8[c.Length]);
		memcpy(p.get(), c.Bytes, c.Length);
		const Uint8 *src, *dst;
		size_t l4len;
		Uint8 proto;
		if (c.Version == 4) {
			const size_t ihl = (p[0] & 0xF) * 4;
			p[10] = p[11] = 0;
			EXPECT_EQ(wire::Checksum(p.get(), ihl), c.IPChecksum);
			src = p.get() + 12, dst = p.get() + 16, proto = p[9];
			l4len = wire::Get16(p.get() + 2) - ihl;
		} else {
			src = p.get() + 8, dst = p.get() + 24;
			wire::IPv6View v;
			ASSERT_EQ(wire::ParseIPv6(p.get(), c.Length, &v), wire::V6::Ok);
			proto = v.Protocol;
			l4len = (size_t)v.DataLength;
		}
		Uint8 *l4 = p.get() + TransportOffset(c);
		const size_t field = proto == 1 ? 2 : proto == 17 ? 6 : 16;
		l4[field] = l4[field + 1] = 0;
		Uint32 sum = 0;
		if (proto != 1)
			sum = c.Version == 4 ? wire::PseudoSum4(src, dst, proto, l4len)
			                     : wire::PseudoSum6(src, dst, proto, l4len);
		EXPECT_EQ((Uint16)~wire::Fold(wire::Sum(sum, l4, l4len)), c.L4Checksum);
	}
}

TEST(NetWire, ChecksumOddLengthAndCarries)
{
	// RFC 1071's example words, and an odd byte counted as a high byte.
	const Uint8 rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
	EXPECT_EQ(wire::Fold(wire::Sum(0, rfc, sizeof(rfc))), 0xddf2);
	const Uint8 odd[] = {0x01};
	EXPECT_EQ(wire::Checksum(odd, 1), (Uint16)~0x0100);
	const Uint8 ones[] = {0xff, 0xff, 0xff, 0xff};
	EXPECT_EQ(wire::Checksum(ones, 4), 0x0000);
}

TEST(NetWire, FlippedBitIsRefused)
{
	// A checksum that no longer matches drops the frame at every layer.
	for (const NetCase &c : kNetCases) {
		if (!c.Accept)
			continue;
		SCOPED_TRACE(c.Name);
		for (size_t at : {(size_t)(c.Version == 4 ? 1 : 8), c.Length - 1}) {
			std::unique_ptr<Uint8[]> p(new Uint8[c.Length]);
			memcpy(p.get(), c.Bytes, c.Length);
			p[at] ^= 0x10;
			EXPECT_FALSE(Accepts(c.Version, p.get(), c.Length)) << "flip at " << at;
		}
	}
}

} // namespace
