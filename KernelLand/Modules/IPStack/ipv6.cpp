/*
 * IPv6: send and receive on Ethernet, TCP only. There is no neighbour
 * discovery: a peer's MAC address is learnt from its own packets, so it
 * must speak first. Extension headers (hop-by-hop, routing) are checked by
 * wire::ParseIPv6 before they are read.
 */
#include "ipstack_int.h"

#include "addr.h"
#include "wire.h"

extern "C" {

// Puts the IPv6 header on outgoing packets and takes it off incoming ones. IPv6_int_GetPacket,
// registered with the link layer by IPv6_Initialise, parses a packet, picks the interface, asks
// the firewall hook and calls the handler stored here for the packet's protocol. IPv6_SendPacket
// works the other way: it resolves the peer's MAC address, adds the header and hands the buffer
// down. gIPv6_RxDest carries the destination address to the handler, whose parameters have no
// place for it.
static tIPRxCallback gaIPv6_Callbacks[256];
// Set only around the protocol callback. TCP_GetPacket reads it for the checksum and uses the
// interface's address when it is NULL.
const void *gIPv6_RxDest;

int IPv6_RegisterCallback(int ID, tIPRxCallback Callback)
{
	// A protocol number can be claimed once: a second registration, or an ID outside 0 to 255,
	// returns 0 and leaves the table unchanged.
	if (ID < 0 || ID > 255 || gaIPv6_Callbacks[ID])
		return 0;
	gaIPv6_Callbacks[ID] = Callback;
	return 1;
}

// Buffer is used up whatever the result: it is destroyed here on failure and otherwise passed on
// to Link_SendPacket. A return of 1 means handed down, not delivered.
int IPv6_SendPacket(tInterface *Iface, tIPv6 Address, int Protocol, tIPStackBuffer *Buffer)
{
	const tMacAddr to = HWCache_Resolve(Iface, &Address);
	const size_t len = IPStack_Buffer_GetLength(Buffer);
	// An all-zero MAC address means the peer is not resolved. The length field has 16 bits, so
	// 0x10000 bytes would be written as 0.
	if (ipaddr::IsZero(to.B, 6) || len > 0xFFFF) {
		IPStack_Buffer_DestroyBuffer(Buffer);
		return 0;
	}
	Uint8 hdr[40] = {};
	hdr[0] = 0x60;
	wire::Put16(hdr + 4, (Uint16)len);
	hdr[6] = (Uint8)Protocol;
	hdr[7] = 64;
	memcpy(hdr + 8, Iface->Address, 16);
	memcpy(hdr + 24, &Address, 16);
	if (IPStack_Buffer_AppendSubBuffer(Buffer, 40, 0, hdr, NULL, NULL) != 0) {
		IPStack_Buffer_DestroyBuffer(Buffer);
		return 0;
	}
	Link_SendPacket(Iface->Adapter, 0x86DD, to, Buffer);
	return 1;
}

tInterface *IPv6_GetInterface(tAdapter *Adapter, tIPv6 Address, int Broadcast)
{
	for (tInterface *i = gIP_Interfaces; i; i = i->Next) {
		if (i->Adapter != Adapter || i->Type != AF_INET6)
			continue;
		if (memcmp(i->Address, &Address, 16) == 0)
			return i;
		// With Broadcast set, an address in the interface's subnet that passes HostBitsSet is
		// accepted as well as the interface's own.
		if (Broadcast && ipaddr::PrefixEqual(6, i->Address, &Address, i->SubnetBits) &&
		    ipaddr::HostBitsSet(6, &Address, i->SubnetBits))
			return i;
	}
	return NULL;
}

static void IPv6_int_GetPacket(tAdapter *Adapter, tMacAddr From, int Length, const void *Buffer)
{
	wire::IPv6View v;
	const Uint8 *p = (const Uint8 *)Buffer;
	const wire::V6 r = wire::ParseIPv6(p, (size_t)Length, &v);
	if (r == wire::V6::Short || r == wire::V6::Version)
		return;
	const Uint32 w0 = wire::Get32(p);
	Log_Debug("IPv6", "hdr = {");
	Log_Debug("IPv6", " .Version       = %i", (int)(w0 >> 28));
	Log_Debug("IPv6", " .TrafficClass  = %i", (int)((w0 >> 20) & 0xFF));
	Log_Debug("IPv6", " .FlowLabel     = %i", (int)(w0 & 0xFFFFF));
	Log_Debug("IPv6", " .PayloadLength = 0x%04x", wire::Get16(p + 4));
	Log_Debug("IPv6", " .NextHeader    = 0x%02x", p[6]);
	Log_Debug("IPv6", " .HopLimit      = 0x%02x", p[7]);
	for (int a = 0; a < 2; a++) {
		const Uint8 *x = p + 8 + 16 * a;
		Log_Debug("IPv6",
		          a ? " .Destination   = %04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x"
		            : " .Source        = %04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x",
		          wire::Get16(x), wire::Get16(x + 2), wire::Get16(x + 4), wire::Get16(x + 6),
		          wire::Get16(x + 8), wire::Get16(x + 10), wire::Get16(x + 12), wire::Get16(x + 14));
	}
	Log_Debug("IPv6", "}");
	if (r == wire::V6::PayloadLength) {
		Log_Log("IPv6", "hdr->PayloadLength(%i) > Length(%i)", wire::Get16(p + 4), Length - 40);
		return;
	}
	if (r != wire::V6::Ok)
		return;
	tIPv6 src, dst;
	memcpy(&src, v.Src, 16);
	memcpy(&dst, v.Dst, 16);
	tInterface *iface = IPv6_GetInterface(Adapter, dst, 1);
	int verdict;
	if (!iface) {
		if (v.HopLimit == 0) {
			Log_Warning("IPv6", "TODO: Send ICMP-Timeout when TTL exceeded");
			return;
		}
		verdict =
		    IPTables_TestChain("FORWARD", 6, &src, &dst, v.Protocol, 0, (size_t)v.DataLength, v.Data);
	} else {
		verdict =
		    IPTables_TestChain("INPUT", 6, &src, &dst, v.Protocol, 0, (size_t)v.DataLength, v.Data);
	}
	if (verdict == 1) {
		Log_Debug("IPv6", "Silently dropping packet");
		return;
	}
	// -1 (no such chain) lets a packet pass just as 0 (accept) does. A packet that matched no
	// interface ends here.
	if ((verdict != -1 && verdict != 0) || !iface)
		return;
	// Only a source in the interface's own subnet is learnt. For a distant source, From would
	// belong to the router in between.
	if (ipaddr::PrefixEqual(6, &src, iface->Address, iface->SubnetBits))
		HWCache_Set(iface, 6, &src, &From);
	if (!gaIPv6_Callbacks[v.Protocol]) {
		Log_Log("IPv6", "Unknown Protocol %i", v.Protocol);
		return;
	}
	gIPv6_RxDest = v.Dst;
	gaIPv6_Callbacks[v.Protocol](iface, &src, v.DataLength, v.Data);
	gIPv6_RxDest = NULL;
}

int IPv6_Initialise(void)
{
	Link_RegisterType(0x86DD, IPv6_int_GetPacket);
	return 1;
}

} // extern "C"
