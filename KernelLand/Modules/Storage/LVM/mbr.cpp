/*
 * MBR partition tables: four primary entries in block 0, and logical
 * partitions in a chain of extended boot records (EBRs) inside the first
 * extended partition. Primaries take indices first, in entry order, then
 * logical partitions in chain order.
 *
 * Counting and population run the same walk (the first on the bare probe
 * record, the second on the registered volume through its cache), so they
 * agree on the same disk contents. Everything here comes from the disk:
 * entries are decoded from bytes, EBR addresses are read through the
 * volume's bounds-checked block path, and the chain walk is bounded both by
 * a length limit and by refusing an EBR it has already visited (a cyclic
 * chain would otherwise never end). Partition ranges are checked against
 * the disk where the slots are filled.
 */
#include "lvm_int.h"

namespace
{

constexpr size_t kTableOffset = 446;
constexpr size_t kEntrySize = 16;
constexpr size_t kSignatureOffset = 510;
constexpr Uint64 kChainError = ~(Uint64)0;
// More logical partitions than any partitioning tool makes on a disk.
constexpr int kMaxChain = 128;

enum class Form { Standard, Extended48, Unknown };

struct Entry {
	Uint8 Boot;
	Uint8 SystemID;
	Uint64 Start;
	Uint64 Length;
	Form Addressing;

	bool Unused() const { return SystemID == 0; }
	bool IsExtended() const { return SystemID == 0x05 || SystemID == 0x0F; }
};

inline Uint16 Le16(const Uint8 *p)
{
	return (Uint16)(p[0] | p[1] << 8);
}
inline Uint32 Le32(const Uint8 *p)
{
	return (Uint32)p[0] | (Uint32)p[1] << 8 | (Uint32)p[2] << 16 | (Uint32)p[3] << 24;
}

// Entry i of a table block (512 bytes at least, checked at registration).
Entry Decode(const void *Block, int Index)
{
	const Uint8 *e = (const Uint8 *)Block + kTableOffset + (size_t)Index * kEntrySize;
	Entry out;
	out.Boot = e[0];
	out.SystemID = e[4];
	out.Start = Le32(e + 8);
	out.Length = Le32(e + 12);
	switch (out.Boot & 0x7F) {
	case 0:
		out.Addressing = Form::Standard;
		break;
	case 1:
		// The high parts extend the 32-bit fields to 48 bits.
		out.Addressing = Form::Extended48;
		out.Start |= (Uint64)Le16(e + 2) << 32;
		out.Length |= (Uint64)Le16(e + 6) << 32;
		break;
	default:
		out.Addressing = Form::Unknown;
		break;
	}
	return out;
}

struct Primaries {
	int Data = 0;
	bool HasExtended = false;
	Uint64 ExtStart = 0;
};

// The primary scan; OnData sees each data entry in order, OnExtra each
// extended entry after the first.
template <typename Data, typename Extra>
Primaries ScanPrimaries(const void *Block, Data OnData, Extra OnExtra)
{
	Primaries p;
	for (int i = 0; i < 4; i++) {
		const Entry e = Decode(Block, i);
		if (e.Unused() || e.Addressing == Form::Unknown)
			continue;
		if (e.IsExtended()) {
			if (p.HasExtended) {
				OnExtra();
				continue;
			}
			p.HasExtended = true;
			p.ExtStart = e.Start;
			continue;
		}
		p.Data++;
		OnData(e);
	}
	return p;
}

// Walks the EBR chain from the extended partition at ExtStart, handing each
// accepted logical partition to OnPart.
template <typename Part> void WalkChain(tLVM_Vol *Volume, Uint64 ExtStart, Part OnPart)
{
	Uint64 visited[kMaxChain];
	Uint64 addr = ExtStart;
	for (int n = 0;; n++) {
		if (n == kMaxChain) {
			Log_Warning("LVM MBR",
			            "Volume %p has more than %i extended boot records, ignoring the rest",
			            Volume, kMaxChain);
			return;
		}
		for (int i = 0; i < n; i++) {
			if (visited[i] == addr) {
				Log_Warning("LVM MBR",
				            "Volume %p extended partition chain loops back to 0x%llx", Volume,
				            addr);
				return;
			}
		}
		visited[n] = addr;
		Uint64 base, length;
		const Uint64 link = LVM_MBR_int_ReadExt(Volume, addr, &base, &length);
		if (link == kChainError)
			return;
		OnPart(base, length);
		if (link == 0)
			return;
		addr = ExtStart + link;
	}
}

} // namespace

extern "C" {

tLVM_Format gLVM_MBRType = {
    .Next = nullptr,
    .Name = "MBR",
    .CountSubvolumes = LVM_MBR_CountSubvolumes,
    .PopulateSubvolumes = LVM_MBR_PopulateSubvolumes,
};

int LVM_MBR_CountSubvolumes(tLVM_Vol *Volume, void *FirstSector)
{
	const Primaries p = ScanPrimaries(
	    FirstSector, [](const Entry &) {},
	    [Volume] {
		    Log_Warning("LBA MBR",
		                "Volume %p has multiple extended partitions, ignoring all but first", Volume);
	    });
	if (!p.HasExtended) {
		if (p.Data == 1 && Decode(FirstSector, 0).SystemID == 0xEE)
			Log_Warning("LBA MBR", "TODO: Hand off to GPT");
		return p.Data;
	}
	int count = p.Data;
	WalkChain(Volume, p.ExtStart, [&count](Uint64, Uint64) { count++; });
	return count;
}

void LVM_MBR_PopulateSubvolumes(tLVM_Vol *Volume, void *FirstSector)
{
	int index = 0;
	const Primaries p = ScanPrimaries(
	    FirstSector,
	    [&](const Entry &e) { LVM_int_SetSubvolume_Anon(Volume, index++, e.Start, e.Length); }, [] {});
	if (!p.HasExtended)
		return;
	WalkChain(Volume, p.ExtStart, [&](Uint64 Base, Uint64 Length) {
		LVM_int_SetSubvolume_Anon(Volume, index++, Base, Length);
	});
}

Uint64 LVM_MBR_int_ReadExt(tLVM_Vol *Volume, Uint64 Addr, Uint64 *Base, Uint64 *Length)
{
	void *block = malloc(Volume->BlockSize);
	if (!block)
		return kChainError;
	if (LVM_int_ReadVolume(Volume, Addr, 1, block) != 1) {
		free(block);
		return kChainError;
	}
	Uint64 link = 0;
	bool haveLink = false, havePart = false;
	Uint64 ret = kChainError;
	for (int i = 0; i < 4; i++) {
		const Entry e = Decode(block, i);
		if (e.Unused())
			continue;
		if (e.Addressing == Form::Unknown) {
			Log_Warning("LVM MBR", "Unknown partition type 0x%x, Volume %p Ext 0x%llx Part %i",
			            e.Boot, Volume, Addr, i);
			goto out;
		}
		if (e.IsExtended()) {
			if (haveLink) {
				Log_Warning("LVM MBR",
				            "Volume %p has two forward links in the extended partition",
				            Volume);
				goto out;
			}
			haveLink = true;
			link = e.Start;
			continue;
		}
		if (havePart) {
			Log_Warning(
			    "LVM MBR",
			    "Volume %p has more than one partition in the extended partition at 0x%llx",
			    Volume, Addr);
			goto out;
		}
		havePart = true;
		*Base = Addr + e.Start;
		*Length = e.Length;
	}
	if (!havePart) {
		Log_Warning("LVM MBR", "No partition in extended partiton, Volume %p 0x%llx", Volume, Addr);
		goto out;
	}
	ret = link;
out:
	free(block);
	return ret;
}

int LVM_MBR_Detect(tLVM_Vol *Volume)
{
	void *block = malloc(Volume->BlockSize);
	if (!block)
		return -1;
	int ret = -1;
	if (LVM_int_ReadVolume(Volume, 0, 1, block) == 1)
		ret = Le16((const Uint8 *)block + kSignatureOffset) == 0xAA55 ? 1 : 0;
	free(block);
	return ret;
}

} // extern "C"
