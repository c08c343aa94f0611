/*
 * A disk in host memory behind the volume manager's driver record, with a
 * log of the driver calls and failure injection, and the volume manager's
 * node operations the tests call directly. Include after host_rename.h and
 * <kovra.h>, with <string> and <vector> included before host_rename.h.
 */
#pragma once

#include <kovra.h>

#include "Storage/LVM/lvm.h"

struct sVFS_Node;

struct RamDisk {
	struct Call {
		Uint64 Block;
		size_t Count;
	};
	std::vector<Uint8> Data;
	size_t BlockSize = 512;
	std::vector<Call> Reads, Writes;
	// The first block a read or write refuses (the call returns the blocks
	// before it); ~0 for none.
	Uint64 FailReadFrom = ~(Uint64)0;
	Uint64 FailWriteFrom = ~(Uint64)0;

	RamDisk(size_t Blocks, size_t BlockSize_) : Data(Blocks * BlockSize_), BlockSize(BlockSize_) {}
	Uint64 Blocks() const { return Data.size() / BlockSize; }
	Uint8 *At(Uint64 Byte) { return Data.data() + Byte; }

	static int Read(void *Ptr, Uint64 Block, size_t Count, void *Buffer)
	{
		RamDisk *d = (RamDisk *)Ptr;
		d->Reads.push_back({Block, Count});
		size_t n = 0;
		while (n < Count && Block + n < d->Blocks() && Block + n < d->FailReadFrom)
			n++;
		memcpy(Buffer, d->Data.data() + Block * d->BlockSize, n * d->BlockSize);
		return (int)n;
	}
	static int Write(void *Ptr, Uint64 Block, size_t Count, const void *Buffer)
	{
		RamDisk *d = (RamDisk *)Ptr;
		d->Writes.push_back({Block, Count});
		size_t n = 0;
		while (n < Count && Block + n < d->Blocks() && Block + n < d->FailWriteFrom)
			n++;
		memcpy(d->Data.data() + Block * d->BlockSize, Buffer, n * d->BlockSize);
		return (int)n;
	}
};

inline const tLVM_VolType kRamDiskType = {"RAM", RamDisk::Read, RamDisk::Write, nullptr};

// A 16-byte MBR partition entry in the standard form.
inline void PutEntry(Uint8 *Block, int Index, Uint8 Boot, Uint8 Type, Uint32 Start, Uint32 Length)
{
	Uint8 *e = Block + 446 + Index * 16;
	memset(e, 0, 16);
	e[0] = Boot;
	e[4] = Type;
	memcpy(e + 8, &Start, 4);
	memcpy(e + 12, &Length, 4);
	Block[510] = 0x55;
	Block[511] = 0xAA;
}

// Unique disk names: volumes stay registered for the whole run.
inline std::string DiskName(const char *Base)
{
	static int n;
	return std::string(Base) + std::to_string(n++);
}

// The volume manager's node side (lvm.cpp).
extern "C" {
struct sVFS_Node *LVM_Root_FindDir(struct sVFS_Node *Node, const char *Name, Uint Flags);
int LVM_Root_ReadDir(struct sVFS_Node *Node, int ID, char Dest[256]);
int LVM_Cleanup(void);
}
