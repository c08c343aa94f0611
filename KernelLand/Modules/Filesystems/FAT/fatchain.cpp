/*
 * The file allocation table: following chains, allocating and freeing
 * clusters, and whole-cluster I/O.
 *
 * The table is never cached; every access reads or writes the device under
 * the volume's lFAT. Reads come from the first copy, every change goes to
 * all copies so they stay mirrored. A chain ends at any end-of-chain value
 * (at or above 0xFF8 / 0xFFF8 / 0x0FFFFFF8); a link that is not a data
 * cluster (0, 1, the bad marker, anything above ClusterCount + 1) ends it
 * too, as damage. Only FAT12 volumes grow: the allocator scans FAT12's
 * table in 1536-byte blocks (1024 entries, whole entry pairs), clipped to
 * the table's own end.
 */
#include <kovra.h>
#include <mutex.h>

#include "common.h"

namespace
{

constexpr Uint32 kEnd = (Uint32)-1;
constexpr size_t kScanBlock = 1536;
constexpr Uint32 kScanEntries = 1024;

// Byte offset and width of entry Cluster inside one FAT copy.
void EntrySpan(const tFAT_VolInfo *Disk, Uint32 Cluster, Uint64 *Offset, size_t *Width)
{
	switch (Disk->type) {
	case FAT12:
		*Offset = Cluster + Cluster / 2;
		*Width = 2;
		break;
	case FAT16:
		*Offset = (Uint64)Cluster * 2;
		*Width = 2;
		break;
	default:
		*Offset = (Uint64)Cluster * 4;
		*Width = 4;
		break;
	}
}

bool ReadRaw(tFAT_VolInfo *Disk, Uint32 Cluster, Uint32 *Value) REQUIRES(Disk->lFAT)
{
	Uint64 off;
	size_t width;
	EntrySpan(Disk, Cluster, &off, &width);
	Uint8 b[4] = {0, 0, 0, 0};
	if (off + width > Disk->FATBytes || !FAT_int_DevRead(Disk, Disk->FATOffset + off, width, b)) {
		Log_Warning("FAT", "Unable to read the FAT entry of cluster 0x%x", Cluster);
		return false;
	}
	const Uint32 v = b[0] | (Uint32)b[1] << 8 | (Uint32)b[2] << 16 | (Uint32)b[3] << 24;
	if (Disk->type == FAT12)
		*Value = (Cluster & 1) ? v >> 4 : v & 0xFFF;
	else if (Disk->type == FAT16)
		*Value = v & 0xFFFF;
	else
		*Value = v & FAT32_MASK;
	return true;
}

// Sets entry Cluster in every FAT copy, changing only its own bits.
bool WriteRaw(tFAT_VolInfo *Disk, Uint32 Cluster, Uint32 Value) REQUIRES(Disk->lFAT)
{
	Uint64 off;
	size_t width;
	EntrySpan(Disk, Cluster, &off, &width);
	if (off + width > Disk->FATBytes)
		return false;
	Uint8 b[4] = {0, 0, 0, 0};
	if (Disk->type != FAT16 && !FAT_int_DevRead(Disk, Disk->FATOffset + off, width, b))
		return false;
	Uint32 v = b[0] | (Uint32)b[1] << 8 | (Uint32)b[2] << 16 | (Uint32)b[3] << 24;
	if (Disk->type == FAT12) {
		if (Cluster & 1)
			v = (v & 0x000F) | (Value & 0xFFF) << 4;
		else
			v = (v & 0xF000) | (Value & 0xFFF);
	} else if (Disk->type == FAT16)
		v = Value & 0xFFFF;
	else
		v = (v & ~(Uint32)FAT32_MASK) | (Value & FAT32_MASK);
	for (int i = 0; i < 4; i++)
		b[i] = (Uint8)(v >> (8 * i));
	bool ok = true;
	for (Uint32 copy = 0; copy < Disk->bootsect.fatCount; copy++)
		ok = FAT_int_DevWrite(Disk, Disk->FATOffset + copy * Disk->FATBytes + off, width, b) && ok;
	return ok;
}

Uint32 EndMarker(const tFAT_VolInfo *Disk)
{
	return Disk->type == FAT12 ? FAT12_EOC : Disk->type == FAT16 ? FAT16_EOC : FAT32_EOC;
}

Uint32 EndWrite(const tFAT_VolInfo *Disk)
{
	return Disk->type == FAT12   ? FAT12_EOC_WRITE
	       : Disk->type == FAT16 ? FAT16_EOC_WRITE
	                             : FAT32_EOC_WRITE;
}

// Keeps the FAT32 free-cluster count (a hint other systems check) in step.
void AdjustFree(tFAT_VolInfo *Disk, int Delta) REQUIRES(Disk->lFAT)
{
	if (!Disk->FSInfoOffset)
		return;
	Uint32 count;
	if (!FAT_int_DevRead(Disk, Disk->FSInfoOffset + 488, 4, &count) || count == 0xFFFFFFFF)
		return;
	count += Delta;
	if (count > Disk->ClusterCount)
		count = 0xFFFFFFFF; // it was wrong already: say unknown
	FAT_int_DevWrite(Disk, Disk->FSInfoOffset + 488, 4, &count);
}

} // namespace

extern "C" Uint64 FAT_int_ClusterAddr(const tFAT_VolInfo *Disk, Uint32 Cluster)
{
	return (Uint64)Disk->bootsect.bps *
	       (Disk->firstDataSect + (Uint64)Disk->bootsect.spc * (Cluster - 2));
}

extern "C" Uint32 FAT_int_GetFatValue(tFAT_VolInfo *Disk, Uint32 Cluster)
{
	if (!FAT_int_IsCluster(Disk, Cluster))
		return kEnd;
	Uint32 value;
	{
		MutexGuard guard(&Disk->lFAT);
		if (!ReadRaw(Disk, Cluster, &value))
			return kEnd;
	}
	if (value >= EndMarker(Disk))
		return kEnd;
	if (!FAT_int_IsCluster(Disk, value)) {
		Log_Notice("FAT", "Cluster 0x%x links to 0x%x, not a data cluster: chain cut", Cluster,
		           value);
		return kEnd;
	}
	return value;
}

extern "C" Uint32 FAT_int_AllocateCluster(tFAT_VolInfo *Disk, Uint32 Previous)
{
	MutexGuard guard(&Disk->lFAT);
	if (Disk->type == FAT16) {
		Log_Warning("FAT", "TODO: Implement cluster allocation with FAT16");
		errno = ENOTIMPL;
		return kEnd;
	}
	if (Disk->type == FAT32) {
		Log_Warning("FAT", "TODO: Implement cluster allocation with FAT32");
		errno = ENOTIMPL;
		return kEnd;
	}
	if (Previous != kEnd && !FAT_int_IsCluster(Disk, Previous))
		return kEnd;

	// Entries 0 .. ClusterCount + 1, in blocks that end on entry pairs.
	const Uint32 entries = Disk->ClusterCount + 2;
	const Uint32 blocks = (entries + kScanEntries - 1) / kScanEntries;
	const Uint32 first = Previous == kEnd ? 0 : Previous / kScanEntries;
	Uint8 block[kScanBlock];
	Uint32 found = kEnd;
	for (Uint32 n = 0; n < blocks && found == kEnd; n++) {
		const Uint32 b = (first + n) % blocks;
		const Uint64 start = (Uint64)b * kScanBlock;
		if (start >= Disk->FATBytes)
			continue;
		const size_t len =
		    (size_t)(Disk->FATBytes - start < kScanBlock ? Disk->FATBytes - start : kScanBlock);
		if (!FAT_int_DevRead(Disk, Disk->FATOffset + start, len, block)) {
			errno = EIO;
			return kEnd;
		}
		for (Uint32 i = 0; i < kScanEntries; i++) {
			const Uint32 c = b * kScanEntries + i;
			const size_t at = i + i / 2;
			if (!FAT_int_IsCluster(Disk, c) || at + 1 >= len)
				continue;
			const Uint32 v = block[at] | (Uint32)block[at + 1] << 8;
			if (((c & 1) ? v >> 4 : v & 0xFFF) == 0) {
				found = c;
				break;
			}
		}
	}
	if (found == kEnd) {
		errno = ENOSPC;
		return kEnd;
	}
	if (!WriteRaw(Disk, found, EndWrite(Disk))) {
		errno = EIO;
		return kEnd;
	}
	if (Previous != kEnd && !WriteRaw(Disk, Previous, found)) {
		WriteRaw(Disk, found, 0);
		errno = EIO;
		return kEnd;
	}
	AdjustFree(Disk, -1);
	return found;
}

extern "C" Uint32 FAT_int_FreeCluster(tFAT_VolInfo *Disk, Uint32 Cluster)
{
	if (!FAT_int_IsCluster(Disk, Cluster)) {
		Log_Notice("FAT", "Cluster 0x%x is out of range (2 ... 0x%x)", Cluster,
		           Disk->ClusterCount + 1);
		return kEnd;
	}
	Uint32 old;
	{
		MutexGuard guard(&Disk->lFAT);
		if (!ReadRaw(Disk, Cluster, &old))
			return kEnd;
		if (old == 0) {
			Log_Notice("FAT", "Cluster 0x%x was already free", Cluster);
			return kEnd;
		}
		if (!WriteRaw(Disk, Cluster, 0))
			return kEnd;
		AdjustFree(Disk, 1);
	}
	if (old >= EndMarker(Disk) || !FAT_int_IsCluster(Disk, old))
		return kEnd;
	return old;
}

extern "C" void FAT_int_FreeChain(tFAT_VolInfo *Disk, Uint32 First)
{
	Uint32 c = First;
	for (Uint32 n = 0; n < Disk->ClusterCount && c != kEnd; n++)
		c = FAT_int_FreeCluster(Disk, c);
}

extern "C" size_t FAT_int_ReadCluster(tFAT_VolInfo *Disk, Uint32 Cluster, size_t Length, void *Buffer)
{
	if (!FAT_int_IsCluster(Disk, Cluster) || Length > Disk->BytesPerCluster)
		return 0;
	return FAT_int_DevRead(Disk, FAT_int_ClusterAddr(Disk, Cluster), Length, Buffer) ? Length : 0;
}

extern "C" size_t FAT_int_WriteCluster(tFAT_VolInfo *Disk, Uint32 Cluster, const void *Buffer)
{
	if (!FAT_int_IsCluster(Disk, Cluster))
		return 0;
	const size_t len = Disk->BytesPerCluster;
	return FAT_int_DevWrite(Disk, FAT_int_ClusterAddr(Disk, Cluster), len, Buffer) ? len : 0;
}
