/*
 * Wire formats: big-endian access, the Internet checksum and the checks
 * every received header passes before any field of it is trusted. Pure
 * functions over byte ranges, shared with the host tests. A parse either
 * yields a view whose every offset and length lies inside the bytes it was
 * given, or an error.
 */
#pragma once

#include <kovra.h>

namespace wire
{

inline Uint16 Get16(const void *P)
{
	const Uint8 *p = (const Uint8 *)P;
	return (Uint16)(p[0] << 8 | p[1]);
}
inline Uint32 Get32(const void *P)
{
	const Uint8 *p = (const Uint8 *)P;
	return (Uint32)p[0] << 24 | (Uint32)p[1] << 16 | (Uint32)p[2] << 8 | p[3];
}
inline void Put16(void *P, Uint16 V)
{
	Uint8 *p = (Uint8 *)P;
	p[0] = (Uint8)(V >> 8);
	p[1] = (Uint8)V;
}
inline void Put32(void *P, Uint32 V)
{
	Uint8 *p = (Uint8 *)P;
	p[0] = (Uint8)(V >> 24);
	p[1] = (Uint8)(V >> 16);
	p[2] = (Uint8)(V >> 8);
	p[3] = (Uint8)V;
}

// One's-complement sum of big-endian 16-bit words, an odd last byte as the
// high byte of a word; not folded. Parts summed one after another must all
// but the last have even lengths.
inline Uint32 Sum(Uint32 Acc, const void *Buf, size_t Len)
{
	const Uint8 *p = (const Uint8 *)Buf;
	Uint64 acc = Acc;
	size_t i = 0;
	for (; i + 1 < Len; i += 2)
		acc += (Uint32)(p[i] << 8 | p[i + 1]);
	if (i < Len)
		acc += (Uint32)p[i] << 8;
	while (acc >> 16)
		acc = (acc & 0xFFFF) + (acc >> 16);
	return (Uint32)acc;
}
inline Uint16 Fold(Uint32 Acc)
{
	while (Acc >> 16)
		Acc = (Acc & 0xFFFF) + (Acc >> 16);
	return (Uint16)Acc;
}
inline Uint16 Checksum(const void *Buf, size_t Len)
{
	return (Uint16)~Fold(Sum(0, Buf, Len));
}

// The pseudo-header sum of a transport segment of Len bytes.
inline Uint32 PseudoSum4(const void *Src, const void *Dst, Uint8 Proto, size_t Len)
{
	Uint8 ph[12];
	memcpy(ph, Src, 4);
	memcpy(ph + 4, Dst, 4);
	ph[8] = 0;
	ph[9] = Proto;
	Put16(ph + 10, (Uint16)Len);
	return Sum(0, ph, sizeof(ph));
}
inline Uint32 PseudoSum6(const void *Src, const void *Dst, Uint8 Proto, size_t Len)
{
	Uint8 ph[40] = {};
	memcpy(ph, Src, 16);
	memcpy(ph + 16, Dst, 16);
	Put32(ph + 32, (Uint32)Len);
	ph[39] = Proto;
	return Sum(0, ph, sizeof(ph));
}

// ---- IPv4 ----------------------------------------------------------------------
enum class V4 { Ok, Short, Version, BadIHL, Checksum, TotalLength, Fragment };

struct IPv4View {
	int HeaderLength; // IHL * 4
	int TotalLength;
	Uint8 TTL;
	Uint8 Protocol;
	Uint16 Received;  // checksum as received
	Uint16 Computed;  // checksum as computed (for the log)
	const Uint8 *Src; // 4 bytes, network order
	const Uint8 *Dst;
	const Uint8 *Data; // the transport bytes
	int DataLength;
};

inline V4 ParseIPv4(const Uint8 *P, size_t Len, IPv4View *V)
{
	if (Len < 20)
		return V4::Short;
	if ((P[0] >> 4) != 4)
		return V4::Version;
	const int ihl = (P[0] & 0xF) * 4;
	if (ihl < 20 || (size_t)ihl > Len)
		return V4::BadIHL;
	V->HeaderLength = ihl;
	V->Received = Get16(P + 10);
	Uint32 s = Sum(0, P, 10);
	s = Sum(s, P + 12, (size_t)ihl - 12);
	V->Computed = (Uint16)~Fold(s);
	if (V->Computed != V->Received)
		return V4::Checksum;
	V->TotalLength = Get16(P + 2);
	if ((size_t)V->TotalLength > Len || V->TotalLength < ihl)
		return V4::TotalLength;
	// More fragments, or a fragment offset: no reassembly here.
	if (Get16(P + 6) & 0x3FFF)
		return V4::Fragment;
	V->TTL = P[8];
	V->Protocol = P[9];
	V->Src = P + 12;
	V->Dst = P + 16;
	V->Data = P + ihl;
	V->DataLength = V->TotalLength - ihl;
	return V4::Ok;
}

// ---- ICMP ------------------------------------------------------------------------
// At least the 8-byte header, with a valid checksum. An error message
// (types 3, 4, 5, 11, 12) must quote a whole IPv4 header of its own IHL.
inline bool ICMPOk(const Uint8 *P, size_t Len)
{
	if (Len < 8 || Len > 0xFFFF)
		return false;
	if (Fold(Sum(0, P, Len)) != 0xFFFF)
		return false;
	const Uint8 t = P[0];
	if (t == 3 || t == 4 || t == 5 || t == 11 || t == 12) {
		const Uint8 *q = P + 8;
		const size_t ql = Len - 8;
		if (ql < 20 || (q[0] >> 4) != 4)
			return false;
		const size_t ihl = (size_t)(q[0] & 0xF) * 4;
		if (ihl < 20 || ihl > ql)
			return false;
	}
	return true;
}

// ---- UDP ---------------------------------------------------------------------------
struct UDPView {
	Uint16 SourcePort, DestPort;
	int Length; // header + payload as the header says
	Uint16 Checksum;
	const Uint8 *Data;
	int DataLength;
};

// Pseudo is the pseudo-header sum (PseudoSum4/6) for the IP payload Len.
inline bool ParseUDP(const Uint8 *P, size_t Len, const void *Src, const void *Dst, bool V6, UDPView *V)
{
	if (Len < 8)
		return false;
	const Uint16 l = Get16(P + 4);
	if (l < 8 || l > Len)
		return false;
	V->SourcePort = Get16(P);
	V->DestPort = Get16(P + 2);
	V->Length = l;
	V->Checksum = Get16(P + 6);
	if (V->Checksum != 0 || V6) {
		const Uint32 ps = V6 ? PseudoSum6(Src, Dst, 17, l) : PseudoSum4(Src, Dst, 17, l);
		if (Fold(Sum(ps, P, l)) != 0xFFFF)
			return false;
	}
	V->Data = P + 8;
	V->DataLength = l - 8;
	return true;
}

// ---- TCP ---------------------------------------------------------------------------
struct TCPView {
	Uint16 SourcePort, DestPort;
	Uint32 Seq, Ack;
	int HeaderLength;
	Uint8 Flags;
	Uint16 Window;
	const Uint8 *Data;
	int DataLength;
};

inline bool ParseTCP(const Uint8 *P, size_t Len, const void *Src, const void *Dst, bool V6, TCPView *V)
{
	if (Len < 20 || Len > 0xFFFF)
		return false;
	const int off = (P[12] >> 4) * 4;
	if (off < 20 || (size_t)off > Len)
		return false;
	const Uint32 ps = V6 ? PseudoSum6(Src, Dst, 6, Len) : PseudoSum4(Src, Dst, 6, Len);
	if (Fold(Sum(ps, P, Len)) != 0xFFFF)
		return false;
	V->SourcePort = Get16(P);
	V->DestPort = Get16(P + 2);
	V->Seq = Get32(P + 4);
	V->Ack = Get32(P + 8);
	V->HeaderLength = off;
	V->Flags = P[13];
	V->Window = Get16(P + 14);
	V->Data = P + off;
	V->DataLength = (int)Len - off;
	return true;
}

// ---- IPv6 ----------------------------------------------------------------------------
enum class V6 { Ok, Short, Version, PayloadLength, BadExtension };

struct IPv6View {
	int PayloadLength;
	Uint8 HopLimit;
	Uint8 Protocol; // after hop-by-hop and routing headers
	const Uint8 *Src, *Dst;
	const Uint8 *Data;
	int DataLength;
};

inline V6 ParseIPv6(const Uint8 *P, size_t Len, IPv6View *V)
{
	if (Len < 40)
		return V6::Short;
	if ((P[0] >> 4) != 6)
		return V6::Version;
	const int pl = Get16(P + 4);
	if ((size_t)pl + 40 > Len)
		return V6::PayloadLength;
	V->PayloadLength = pl;
	V->HopLimit = P[7];
	V->Src = P + 8;
	V->Dst = P + 24;
	Uint8 next = P[6];
	const Uint8 *d = P + 40;
	int left = pl;
	while (next == 0 || next == 43) {
		// Both bytes of the extension header are read only once they are there.
		if (left < 8)
			return V6::BadExtension;
		const int len = (d[1] + 1) * 8;
		if (len > left)
			return V6::BadExtension;
		next = d[0];
		d += len;
		left -= len;
	}
	V->Protocol = next;
	V->Data = d;
	V->DataLength = left;
	return V6::Ok;
}

} // namespace wire
