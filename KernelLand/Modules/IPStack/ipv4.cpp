/*
 * IPv4 and ICMP.
 *
 * Every received header goes through wire::ParseIPv4 before any field is
 * used: header length, total length and checksum are checked, fragments are
 * dropped (no reassembly), and the transport data starts after the options.
 * There is no forwarding. The protocol table is filled at start-up. Ping
 * slots are claimed with one compare-and-swap; the reply path only sets
 * bArrived.
 */
#include "ipstack_int.h"

#include "addr.h"
#include "wire.h"
#include <threads.h>

extern "C" {

namespace
{

// A non-NULL rx_cb marks the entry as taken. err_cb may be NULL, as it is for ICMP.
struct tIPCallbacks {
	tIPRxCallback rx_cb;
	tIPErrorCallback err_cb;
};
// One entry for each value of the 8-bit protocol field, so a byte from a received header can index
// it without a range check.
tIPCallbacks gaIPv4_Callbacks[256];

struct tPingSlot {
	// Doubles as the claim: NULL means the slot is free.
	tInterface *volatile Interface;
	// Written by the receive path while IPv4_Ping polls it from another thread.
	volatile int bArrived;
};
constexpr int kPingSlots = 64;
tPingSlot gICMP_PingSlots[kPingSlots];

} // namespace

const void *gIPv4_RxDest;

Uint16 IPv4_Checksum(const void *Buf, size_t Length)
{
	return wire::Checksum(Buf, Length);
}

Uint32 IPv4_Netmask(int FixedBits)
{
	// The two early returns keep the shift defined: 0 would shift by 32, and more than 32 by a
	// negative count. For 24 the shift is 8, so the mask is ~0xFF = 0xFFFFFF00.
	if (FixedBits <= 0)
		return 0;
	if (FixedBits >= 32)
		return 0xFFFFFFFF;
	return ~((1u << (32 - FixedBits)) - 1);
}

int IPv4_RegisterCallback(int ID, tIPRxCallback rx_cb, tIPErrorCallback err_cb)
{
	if (ID < 0 || ID > 255 || gaIPv4_Callbacks[ID].rx_cb)
		return 0;
	gaIPv4_Callbacks[ID].rx_cb = rx_cb;
	gaIPv4_Callbacks[ID].err_cb = err_cb;
	return 1;
}

// Resolves the link address, puts a 20-byte header in front and passes the buffer on. Buffer is
// gone on every path, so the caller must not touch it again. A return of 1 means it reached the
// link layer, not that it was delivered.
int IPv4_SendPacket(tInterface *Iface, tIPv4 Address, int Protocol, int ID, tIPStackBuffer *Buffer)
{
	const tMacAddr to = HWCache_Resolve(Iface, &Address);
	if (ipaddr::IsZero(to.B, 6)) {
		Log_Notice("IPv4", "No route to host %i.%i.%i.%i", Address.B[0], Address.B[1], Address.B[2],
		           Address.B[3]);
		IPStack_Buffer_DestroyBuffer(Buffer);
		return 0;
	}
	const size_t len = IPStack_Buffer_GetLength(Buffer);
	// The total length field has 16 bits, so a payload of 65515 bytes still fits and 65516 is
	// refused.
	if (len + 20 > 0xFFFF) {
		IPStack_Buffer_DestroyBuffer(Buffer);
		return 0;
	}
	// Lives on this stack and is appended without a copy, so it is valid only until this function
	// returns.
	Uint8 hdr[20] = {};
	// Version 4 and a header of five 32-bit words, which is 20 bytes without options.
	hdr[0] = 0x45;
	wire::Put16(hdr + 2, (Uint16)(len + 20));
	wire::Put16(hdr + 4, (Uint16)ID);
	hdr[8] = 32;
	hdr[9] = (Uint8)Protocol;
	memcpy(hdr + 12, Iface->Address, 4);
	memcpy(hdr + 16, &Address, 4);
	// Must come last: the sum covers every other header field and counts its own two bytes as
	// zero.
	wire::Put16(hdr + 10, wire::Checksum(hdr, 20));
	if (IPStack_Buffer_AppendSubBuffer(Buffer, 20, 0, hdr, NULL, NULL) != 0) {
		IPStack_Buffer_DestroyBuffer(Buffer);
		return 0;
	}
	Log_Log("IPv4", "Sending packet to %i.%i.%i.%i", Address.B[0], Address.B[1], Address.B[2],
	        Address.B[3]);
	Link_SendPacket(Iface->Adapter, 0x0800, to, Buffer);
	return 1;
}

// An exact address match returns at once. With Broadcast set, a subnet broadcast also matches, and
// the first interface without an address is the fallback once the whole list has failed.
tInterface *IPv4_GetInterface(tAdapter *Adapter, tIPv4 Address, int Broadcast)
{
	tInterface *zero = NULL;
	for (tInterface *i = gIP_Interfaces; i; i = i->Next) {
		if (i->Adapter != Adapter || i->Type != AF_INET4)
			continue;
		const Uint8 *ia = (const Uint8 *)i->Address;
		if (memcmp(ia, &Address, 4) == 0)
			return i;
		if (!Broadcast)
			continue;
		const bool unset = ipaddr::IsZero(ia, 4);
		if (!unset) {
			if (i->SubnetBits != 0) {
				// With 24 subnet bits, this accepts a destination that shares the first three
				// bytes and ends in 255.
				if (ipaddr::PrefixEqual(4, ia, &Address, i->SubnetBits) &&
				    ipaddr::HostBitsSet(4, &Address, i->SubnetBits))
					return i;
			} else if (Address.L == 0xFFFFFFFF) {
				return i;
			}
		} else if (!zero) {
			zero = i;
		} else {
			Log_Notice("IPv4", "Multiple 0.0.0.0 interfaces on the same adapter, ignoring");
		}
	}
	return Broadcast ? zero : NULL;
}

// Buf is the start of a packet quoted inside an ICMP error. The transport part goes to the error
// callback of the protocol it names, if there is one.
void IPv4_HandleError(tInterface *Iface, tIPErrorMode Mode, int Length, const void *Buf)
{
	const Uint8 *q = (const Uint8 *)Buf;
	if (Length < 20 || (q[0] >> 4) != 4)
		return;
	const int ihl = (q[0] & 0xF) * 4;
	if (ihl < 20 || ihl > Length)
		return;
	// ICMP errors often quote only the beginning of a packet, so a larger total length is cut down
	// and not refused. A 1500-byte packet quoted as 28 bytes with a 20-byte header gives the
	// callback 8 bytes.
	int tl = wire::Get16(q + 2);
	if (tl > Length)
		tl = Length;
	if (tl < ihl)
		return;
	const tIPCallbacks &cb = gaIPv4_Callbacks[q[9]];
	if (cb.err_cb)
		cb.err_cb(Iface, Mode, q + 12, tl - ihl, q + ihl);
}

// Runs in a fixed order: parse, find the interface, ask the firewall, learn the sender's link
// address, then call the protocol handler.
static void IPv4_int_GetPacket(tAdapter *Adapter, tMacAddr From, int Length, const void *Buffer)
{
	wire::IPv4View v;
	switch (wire::ParseIPv4((const Uint8 *)Buffer, (size_t)Length, &v)) {
	case wire::V4::Ok:
		break;
	case wire::V4::Short:
		return;
	case wire::V4::Version:
		Log_Log("IPv4", "hdr->Version(%i) != 4", ((const Uint8 *)Buffer)[0] >> 4);
		return;
	case wire::V4::BadIHL:
		Log_Log("IPv4", "Bad header length %i", (((const Uint8 *)Buffer)[0] & 0xF) * 4);
		return;
	case wire::V4::Checksum:
		Log_Log("IPv4", "Header checksum fails (%04x != %04x)", v.Received, v.Computed);
		return;
	case wire::V4::TotalLength:
		Log_Log("IPv4", "hdr->TotalLength(%i) > Length(%i)", wire::Get16((const Uint8 *)Buffer + 2),
		        Length);
		return;
	case wire::V4::Fragment:
		return;
	}
	Log_Debug("IPv4", "Proto 0x%x From %i.%i.%i.%i to %i.%i.%i.%i", v.Protocol, v.Src[0], v.Src[1],
	          v.Src[2], v.Src[3], v.Dst[0], v.Dst[1], v.Dst[2], v.Dst[3]);
	tIPv4 dst, src;
	memcpy(&dst, v.Dst, 4);
	memcpy(&src, v.Src, 4);
	tInterface *iface = IPv4_GetInterface(Adapter, dst, 1);
	int verdict;
	if (!iface) {
		if (v.TTL == 0) {
			Log_Warning("IPv4", "TODO: Send ICMP-Timeout when TTL exceeded");
			return;
		}
		// The chain is consulted even though a packet without a local interface is dropped further
		// down.
		verdict =
		    IPTables_TestChain("FORWARD", 4, &src, &dst, v.Protocol, 0, (size_t)v.DataLength, v.Data);
	} else {
		verdict =
		    IPTables_TestChain("INPUT", 4, &src, &dst, v.Protocol, 0, (size_t)v.DataLength, v.Data);
	}
	switch (verdict) {
	case -1:
	case 0:
		break;
	case 1:
		Log_Debug("IPv4", "Silently dropping packet");
		return;
	// A verdict this code does not know counts as a drop.
	default:
		Log_Warning("IPv4", "Unknown firewall rule");
		return;
	}
	if (!iface)
		return; // no forwarding
	// A sender outside the subnet arrives through a router, so From would be the router's address
	// and must not be cached for it. Coming after the verdict, this also means dropped packets
	// teach the cache nothing.
	if (ipaddr::PrefixEqual(4, &src, iface->Address, iface->SubnetBits))
		HWCache_Set(iface, 4, &src, &From);
	const tIPCallbacks &cb = gaIPv4_Callbacks[v.Protocol];
	if (!cb.rx_cb) {
		Log_Log("IPv4", "Unknown Protocol %i", v.Protocol);
		return;
	}
	// Points into the received packet, so it is reset as soon as the handler returns.
	gIPv4_RxDest = v.Dst;
	cb.rx_cb(iface, &src, v.DataLength, v.Data);
	gIPv4_RxDest = NULL;
}

// ---- ICMP ---------------------------------------------------------------------------

static void ICMP_GetPacket(tInterface *Interface, const void *Address, int Length, const void *Buffer)
{
	Uint8 *p = (Uint8 *)Buffer; // the receive copy; the echo answer reuses it
	if (!wire::ICMPOk(p, (size_t)Length))
		return;
	// Low byte first, matching how IPv4_Ping writes them. Slot 5 travels as 05 00 with sequence FA
	// FF, the complement of 5.
	const Uint16 id = (Uint16)(p[4] | p[5] << 8), seq = (Uint16)(p[6] | p[7] << 8);
	Log_Debug("ICMPv4", "hdr->Type, hdr->Code = %i, %i", p[0], p[1]);
	Log_Debug("ICMPv4", "hdr->ID = 0x%x", wire::Get16(p + 4));
	Log_Debug("ICMPv4", "hdr->Sequence = 0x%x", wire::Get16(p + 6));
	switch (p[0]) {
	case 3:
		if (p[1] == 3) {
			Log_Debug("ICMPv4", "Destination Unreachable (Port Unreachable)");
			// The quoted IP packet starts after the 8-byte ICMP header.
			IPv4_HandleError(Interface, IPERR_PORT_UNREACHABLE, Length - 8, p + 8);
		} else {
			Log_Debug("ICMPv4", "Destination Unreachable (Code %i)", p[1]);
			IPv4_HandleError(Interface, IPERR_MISC, Length - 8, p + 8);
		}
		break;
	case 8: {
		if (p[1] != 0) {
			Log_Warning("ICMPv4", "Code == %i for ICMP Echo Request, should be 0", p[1]);
			break;
		}
		// The request becomes the reply in place: only type and checksum change, while ID,
		// sequence and payload go back as they came. The checksum bytes are zeroed first because
		// the sum runs over them.
		p[0] = 0;
		p[2] = p[3] = 0;
		wire::Put16(p + 2, wire::Checksum(p, (size_t)Length));
		tIPStackBuffer *buf = IPStack_Buffer_CreateBuffer(4);
		if (!buf)
			break;
		IPStack_Buffer_AppendSubBuffer(buf, (size_t)Length, 0, p, NULL, NULL);
		tIPv4 to;
		memcpy(&to, Address, 4);
		IPv4_SendPacket(Interface, to, 1, wire::Get16(p + 6), buf);
		break;
	}
	case 0:
		if (p[1] != 0) {
			Log_Warning("ICMPv4", "Code == %i for ICMP Echo Reply, should be 0", p[1]);
			break;
		}
		// Pings sent from here use slot numbers as IDs, so a larger ID belongs to no slot and
		// would index past the table.
		if (id < kPingSlots) {
			if (seq != (Uint16)~id)
				Log_Warning("ICMPv4", "ID and Sequence values do not match");
			gICMP_PingSlots[id].bArrived = 1;
		}
		break;
	default:
		break;
	}
}

// Waits for a free slot, sends one echo request and polls until ICMP_GetPacket marks the slot.
// Iface must not be NULL, or the claimed slot would still look free.
int IPv4_Ping(tInterface *Iface, tIPv4 Addr)
{
	int slot = -1;
	while (slot < 0) {
		for (int i = 0; i < kPingSlots; i++) {
			if (__sync_bool_compare_and_swap(&gICMP_PingSlots[i].Interface, (tInterface *)NULL,
			                                 Iface)) {
				slot = i;
				break;
			}
		}
		if (slot < 0)
			Threads_Yield();
	}
	// Cleared only after the claim, since a late reply to the slot's previous user may have set
	// it.
	gICMP_PingSlots[slot].bArrived = 0;
	static const char kText[] = "Kovra2 IP/TCP Stack 1.0";
	// 23 characters and the terminator; with the 8-byte ICMP header they fill msg exactly.
	static_assert(sizeof(kText) == 24);
	Uint8 msg[32] = {};
	msg[0] = 8;
	msg[4] = (Uint8)slot;
	msg[5] = (Uint8)(slot >> 8);
	const Uint16 seq = (Uint16)~slot;
	msg[6] = (Uint8)seq;
	msg[7] = (Uint8)(seq >> 8);
	memcpy(msg + 8, kText, sizeof(kText));
	wire::Put16(msg + 2, wire::Checksum(msg, sizeof(msg)));
	// Taken before the send, so time spent on address resolution counts towards both the result
	// and the timeout.
	const tTime start = now();
	tIPStackBuffer *buf = IPStack_Buffer_CreateBuffer(4);
	int ret = -1;
	if (buf) {
		IPStack_Buffer_AppendSubBuffer(buf, sizeof(msg), 0, msg, NULL, NULL);
		IPv4_SendPacket(Iface, Addr, 1, slot, buf);
		while (!gICMP_PingSlots[slot].bArrived && now() < start + Iface->TimeoutDelay)
			Threads_Yield();
		if (gICMP_PingSlots[slot].bArrived)
			ret = (int)(now() - start);
	}
	// Released only after the last look at bArrived, because the next claimant resets that flag.
	gICMP_PingSlots[slot].Interface = NULL;
	return ret;
}

int ICMP_Initialise(void)
{
	IPv4_RegisterCallback(1, ICMP_GetPacket, NULL);
	return 1;
}

int IPv4_Initialise(void)
{
	// ICMP enters the protocol table before the link layer can deliver the first IPv4 packet.
	ICMP_Initialise();
	Link_RegisterType(0x0800, IPv4_int_GetPacket);
	return 1;
}

} // extern "C"
