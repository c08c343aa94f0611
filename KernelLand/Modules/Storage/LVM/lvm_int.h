/*
 * Volume manager internals shared by the manager and its partition-table
 * format. A volume is one heap block: the record, its name, then its
 * partition slots. Slots are filled once at registration and never change
 * afterwards; a slot may stay NULL when the table shrank between counting
 * and population.
 *
 * Each volume's Lock serialises all traffic to its disk through the byte
 * interface: a cache miss, its fill from the driver and its insertion happen
 * under it, and so does the read-modify-write of a partial block, so no
 * read can put stale data in the cache and no two writers can interleave
 * inside one block.
 */
#pragma once

#include <iocache.h>
#include <kovra.h>
#include <vfs.h>

#include "Storage/LVM/lvm.h"

KOVRA_EXTERN_C_BEGIN

typedef struct sLVM_Vol tLVM_Vol;
typedef struct sLVM_SubVolume tLVM_SubVolume;

typedef struct sLVM_Format {
	struct sLVM_Format *Next;
	const char *Name;
	int (*CountSubvolumes)(tLVM_Vol *Volume, void *FirstSector);
	void (*PopulateSubvolumes)(tLVM_Vol *Volume, void *FirstSector);
} tLVM_Format;

struct sLVM_Vol {
	tLVM_Vol *Next;
	tVFS_Node DirNode;
	tVFS_Node VolNode;
	void *Ptr;
	const tLVM_VolType *Type;
	size_t BlockSize;
	Uint64 BlockCount;
	int nSubVolumes;
	tLVM_SubVolume **SubVolumes;
	tIOCache *CacheHandle;
	tMutex Lock;
	char Name[];
};

struct sLVM_SubVolume {
	tLVM_Vol *Vol;
	tVFS_Node Node;
	Uint64 FirstBlock;
	Uint64 BlockCount;
	char Name[];
};

extern tLVM_Format gLVM_MBRType;

// Blocks done; stops at the first block the driver does not deliver.
extern size_t LVM_int_ReadVolume(tLVM_Vol *Volume, Uint64 BlockNum, size_t BlockCount, void *Dest);
extern size_t LVM_int_WriteVolume(tLVM_Vol *Volume, Uint64 BlockNum, size_t BlockCount, const void *Src);
// Fills partition slot Index; refuses (logged) a bad index, a filled slot
// or a range outside the disk.
extern void LVM_int_SetSubvolume_Anon(tLVM_Vol *Volume, int Index, Uint64 FirstBlock, Uint64 BlockCount);

extern int LVM_MBR_CountSubvolumes(tLVM_Vol *Volume, void *FirstSector);
extern void LVM_MBR_PopulateSubvolumes(tLVM_Vol *Volume, void *FirstSector);
extern Uint64 LVM_MBR_int_ReadExt(tLVM_Vol *Volume, Uint64 Addr, Uint64 *Base, Uint64 *Length);
extern int LVM_MBR_Detect(tLVM_Vol *Volume);

KOVRA_EXTERN_C_END
