/*
 * Bulk-only transport and SCSI decisions, free of the USB core: the
 * command block wrapper, the checks a command status wrapper must pass,
 * which READ form a request takes, and what a READ CAPACITY reply means.
 * A device is believed only as far as these checks go.
 */
#pragma once

#include <kovra_types.h>

namespace msc
{

constexpr Uint32 kCBWSignature = 0x43425355, kCSWSignature = 0x53425355;
constexpr size_t kCBWSize = 31, kCSWSize = 13;

struct __attribute__((packed)) CBW {
	Uint32 dCBWSignature, dCBWTag, dCBWDataTransferLength;
	Uint8 bmCBWFlags, bCBWLUN, bCBWLength;
	Uint8 CBWCB[16];
};
static_assert(sizeof(CBW) == kCBWSize);

struct __attribute__((packed)) CSW {
	Uint32 dCSWSignature, dCSWTag, dCSWDataResidue;
	Uint8 bCSWStatus;
};
static_assert(sizeof(CSW) == kCSWSize);

// False for a command length outside 1..16.
inline bool MakeCBW(CBW &Out, Uint32 Tag, bool In, const Uint8 *Cmd, size_t CmdLen, Uint32 DataLen)
{
	Out = CBW{};
	if (CmdLen == 0 || CmdLen > 16)
		return false;
	Out.dCBWSignature = kCBWSignature;
	Out.dCBWTag = Tag;
	Out.dCBWDataTransferLength = DataLen;
	Out.bmCBWFlags = In ? 0x80 : 0;
	Out.bCBWLength = (Uint8)CmdLen;
	for (size_t i = 0; i < CmdLen; i++)
		Out.CBWCB[i] = Cmd[i];
	return true;
}

enum Verdict {
	kPassed,     // status 0, no residue, all data moved
	kFailed,     // status 1 (or a residue): the command failed, the device is fine
	kResetNeeded // phase error, or a wrapper not to be trusted: reset recovery
};

// Got: bytes received for the CSW; Moved: data-stage bytes moved.
inline Verdict CheckCSW(const CSW &S, size_t Got, Uint32 Tag, Uint32 DataLen, Uint32 Moved)
{
	if (Got != kCSWSize || S.dCSWSignature != kCSWSignature || S.dCSWTag != Tag)
		return kResetNeeded;
	if (S.bCSWStatus == 2 || S.bCSWStatus > 2)
		return kResetNeeded;
	if (S.dCSWDataResidue > DataLen)
		return kResetNeeded;
	if (S.bCSWStatus == 1)
		return kFailed;
	if (S.dCSWDataResidue != 0 || Moved != DataLen)
		return kFailed;
	return kPassed;
}

static inline void Put32(Uint8 *p, Uint32 v)
{
	p[0] = (Uint8)(v >> 24);
	p[1] = (Uint8)(v >> 16);
	p[2] = (Uint8)(v >> 8);
	p[3] = (Uint8)v;
}

// The READ command for Count (1..0xFFFF) blocks at Block; its length.
inline size_t MakeRead(Uint8 Cmd[16], Uint64 Block, Uint32 Count)
{
	for (int i = 0; i < 16; i++)
		Cmd[i] = 0;
	if ((Block >> 32) || ((Block + Count - 1) >> 32)) {
		Cmd[0] = 0x88;
		Put32(Cmd + 2, (Uint32)(Block >> 32));
		Put32(Cmd + 6, (Uint32)Block);
		Put32(Cmd + 10, Count);
		return 16;
	}
	if (Count <= 256 && Block <= 0xFFFFF) {
		Cmd[0] = 0x08;
		Cmd[1] = (Uint8)((Block >> 16) & 0x1F);
		Cmd[2] = (Uint8)(Block >> 8);
		Cmd[3] = (Uint8)Block;
		Cmd[4] = (Uint8)(Count & 0xFF); // 0 means 256
		return 6;
	}
	Cmd[0] = 0x28;
	Put32(Cmd + 2, (Uint32)Block);
	Cmd[7] = (Uint8)(Count >> 8);
	Cmd[8] = (Uint8)Count;
	return 10;
}

inline Uint32 Get32(const Uint8 *p)
{
	return (Uint32)p[0] << 24 | (Uint32)p[1] << 16 | (Uint32)p[2] << 8 | p[3];
}

inline bool ValidBlockSize(Uint32 S)
{
	return S >= 512 && S <= 4096 && (S & (S - 1)) == 0;
}

struct Capacity {
	Uint64 Blocks;
	Uint32 BlockSize;
	bool Need16; // the 10-byte form saturated
};

// READ CAPACITY(10) reply (8 bytes received at least); false if unusable.
inline bool ParseCapacity10(const Uint8 *R, size_t Got, Capacity &Out)
{
	Out = Capacity{};
	if (Got < 8)
		return false;
	const Uint32 last = Get32(R), bs = Get32(R + 4);
	if (last == 0xFFFFFFFF) {
		Out.Need16 = true;
		return true;
	}
	if (!ValidBlockSize(bs))
		return false;
	Out.Blocks = (Uint64)last + 1;
	Out.BlockSize = bs;
	return true;
}

inline bool ParseCapacity16(const Uint8 *R, size_t Got, Capacity &Out)
{
	Out = Capacity{};
	if (Got < 12)
		return false;
	const Uint64 last = (Uint64)Get32(R) << 32 | Get32(R + 4);
	const Uint32 bs = Get32(R + 8);
	if (last == ~0ull || !ValidBlockSize(bs))
		return false;
	Out.Blocks = last + 1;
	Out.BlockSize = bs;
	return true;
}

} // namespace msc
