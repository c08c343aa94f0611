/*
 * Pure reading of what a device sends at enumeration: the configuration
 * walk, string descriptors and the hub descriptor. Nothing here trusts a
 * length byte: the walk covers only the bytes received and the smaller
 * of them and wTotalLength, every descriptor lies wholly inside, and the
 * tables it fills have fixed room. The kernel logs from the notes it
 * returns; the host tests feed it qemu's descriptors and hostile copies.
 */
#pragma once

#include <kovra_types.h>

namespace usbdesc
{

constexpr int kMaxInterfaces = 16;
constexpr int kMaxEndpoints = 15;
constexpr int kMaxHubPorts = 15;

struct Endpoint {
	Uint8 Address;    // bit 7 IN, bits 3..0 number
	Uint8 Attributes; // bits 1..0 transfer type
	Uint16 MaxPacket; // bits 10..0 of wMaxPacketSize, never 0
	Uint8 Interval;
};

struct Interface {
	Uint8 Desc[9];
	Uint32 ClassOfs, ClassLen; // bytes after the interface descriptor, to the next one
	int nEndpoints;
	Endpoint Endpoints[kMaxEndpoints];
};

// Things the walk met and set aside, for the log.
enum Note : Uint32 {
	kZeroLength = 1,   // a descriptor with bLength 0 or 1 ended the walk
	kBadEndpoint = 2,  // an endpoint number above 14, reserved bits, or size 0
	kShortDesc = 4,    // an interface or endpoint descriptor under its size
	kTooMany = 8,      // more interfaces or endpoints than fit
	kAlternate = 0x10, // alternate settings skipped
	kDuplicate = 0x20, // an endpoint address seen before
	kTruncated = 0x40, // a descriptor ran past the end
};

struct Config {
	Uint16 TotalLength; // bytes walked
	Uint8 NumInterfaces, ConfigValue, ConfigStr;
	int nInterfaces;
	Interface Interfaces[kMaxInterfaces];
	Uint32 Notes;
	int BadEndpointNum; // last refused number, for the log
};

inline Uint16 Le16(const Uint8 *p)
{
	return (Uint16)(p[0] | p[1] << 8);
}

// Fills Out from the Got bytes at Buf; false when there is no usable
// header (under 9 bytes, wrong type, wTotalLength under 9).
inline bool ParseConfig(const Uint8 *Buf, size_t Got, Config &Out)
{
	Out = Config{};
	if (Got < 9 || Buf[1] != 2 || Buf[0] < 9)
		return false;
	size_t total = Le16(Buf + 2);
	if (total < 9)
		return false;
	if (total > Got)
		total = Got;
	Out.TotalLength = (Uint16)total;
	Out.NumInterfaces = Buf[4];
	Out.ConfigValue = Buf[5];
	Out.ConfigStr = Buf[6];
	Interface *cur = nullptr;
	bool seen[32] = {};
	size_t ofs = Buf[0];
	if (ofs > total)
		return true;
	while (ofs + 2 <= total) {
		const Uint8 len = Buf[ofs], type = Buf[ofs + 1];
		if (len < 2) {
			Out.Notes |= kZeroLength;
			break;
		}
		if (ofs + len > total) {
			Out.Notes |= kTruncated;
			break;
		}
		const Uint8 *d = Buf + ofs;
		if (type == 4) {
			if (cur)
				cur->ClassLen = (Uint32)(ofs - cur->ClassOfs);
			cur = nullptr;
			if (len < 9)
				Out.Notes |= kShortDesc;
			else if (d[3] != 0)
				Out.Notes |= kAlternate;
			else if (Out.nInterfaces >= kMaxInterfaces || Out.nInterfaces >= Out.NumInterfaces)
				Out.Notes |= kTooMany;
			else {
				cur = &Out.Interfaces[Out.nInterfaces++];
				for (int i = 0; i < 9; i++)
					cur->Desc[i] = d[i];
				cur->ClassOfs = (Uint32)(ofs + len);
			}
		} else if (type == 5 && cur) {
			const Uint16 mps = Le16(d + 4) & 0x7FF;
			const Uint8 addr = len >= 7 ? d[2] : 0;
			const int num = addr & 0x0F;
			if (len < 7)
				Out.Notes |= kShortDesc;
			else if ((addr & 0x70) || num == 0 || num > 14 || mps == 0) {
				Out.Notes |= kBadEndpoint;
				Out.BadEndpointNum = addr & 0x7F;
			} else if (seen[num + (addr & 0x80 ? 16 : 0)])
				Out.Notes |= kDuplicate;
			else if (cur->nEndpoints >= kMaxEndpoints || cur->nEndpoints >= cur->Desc[4])
				Out.Notes |= kTooMany;
			else {
				seen[num + (addr & 0x80 ? 16 : 0)] = true;
				cur->Endpoints[cur->nEndpoints++] = Endpoint{addr, d[3], mps, d[6]};
			}
		}
		ofs += len;
	}
	if (cur)
		cur->ClassLen = (Uint32)((ofs < total ? ofs : total) - cur->ClassOfs);
	return true;
}

// A string descriptor's text: Got bytes were received into Buf. Writes at
// most DestSize - 1 UTF-8 bytes and a NUL; the length written, or -1 when
// the descriptor is empty, undersized or not a string.
inline int StringToUTF8(const Uint8 *Buf, size_t Got, char *Dest, size_t DestSize)
{
	if (Got < 2 || DestSize == 0)
		return -1;
	size_t len = Buf[0] < Got ? Buf[0] : Got;
	if (len < 2 || Buf[1] != 3)
		return -1;
	const size_t units = (len - 2) / 2;
	size_t out = 0;
	Uint32 high = 0;
	auto put = [&](Uint32 cp) {
		char tmp[4];
		int n;
		if (cp < 0x80) {
			tmp[0] = (char)cp;
			n = 1;
		} else if (cp < 0x800) {
			tmp[0] = (char)(0xC0 | cp >> 6);
			tmp[1] = (char)(0x80 | (cp & 0x3F));
			n = 2;
		} else if (cp < 0x10000) {
			tmp[0] = (char)(0xE0 | cp >> 12);
			tmp[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
			tmp[2] = (char)(0x80 | (cp & 0x3F));
			n = 3;
		} else {
			tmp[0] = (char)(0xF0 | cp >> 18);
			tmp[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
			tmp[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
			tmp[3] = (char)(0x80 | (cp & 0x3F));
			n = 4;
		}
		if (out + n >= DestSize)
			return;
		for (int i = 0; i < n; i++)
			Dest[out++] = tmp[i];
	};
	for (size_t i = 0; i < units; i++) {
		const Uint32 u = Le16(Buf + 2 + 2 * i);
		if (u >= 0xD800 && u <= 0xDBFF) {
			high = u;
			continue;
		}
		if (u >= 0xDC00 && u <= 0xDFFF) {
			put(high ? 0x10000 + ((high & 0x3FF) << 10) + (u & 0x3FF) : '?');
			high = 0;
			continue;
		}
		high = 0;
		put(u);
	}
	Dest[out] = 0;
	return (int)out;
}

// Printable ASCII only, without path separators; at most Max bytes kept.
// Spaces stay for the log, not in names.
inline void CleanString(char *Str, size_t Max, bool KeepSpaces = false)
{
	size_t i = 0;
	for (; Str[i] && i < Max; i++) {
		const unsigned char c = (unsigned char)Str[i];
		if ((c == ' ' && KeepSpaces))
			continue;
		if (c < 0x21 || c > 0x7E || c == '/' || c == '\\')
			Str[i] = '_';
	}
	Str[i] = 0;
}

struct HubInfo {
	int nPorts;
	int PowerOnDelay; // ms
	int Characteristics;
};

// A hub descriptor of Got bytes; false when unusable (short, wrong type,
// no ports). More ports than kMaxHubPorts are cut.
inline bool ParseHubDescriptor(const Uint8 *Buf, size_t Got, HubInfo &Out)
{
	Out = HubInfo{};
	if (Got < 7 || Buf[0] < 7 || Buf[1] != 0x29 || Buf[2] == 0)
		return false;
	Out.nPorts = Buf[2] > kMaxHubPorts ? kMaxHubPorts : Buf[2];
	Out.Characteristics = Le16(Buf + 3);
	Out.PowerOnDelay = Buf[5] * 2;
	return true;
}

} // namespace usbdesc
