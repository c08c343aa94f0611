/*
 * FAT on-disk records: the boot sector, the 32-byte directory entry and the
 * long-name entry, all little-endian and packed as on disk, plus the
 * values the driver reads out of them.
 *
 * Only plain types: the host tests include this to build and patch images.
 */
#pragma once

#include "kovra_types.h"

#pragma pack(push, 1)

typedef struct fat_bootsect_s {
	Uint8 jmp[3];
	char oemname[8];
	Uint16 bps;           // bytes per sector
	Uint8 spc;            // sectors per cluster
	Uint16 resvSectCount; // sectors before the first FAT
	Uint8 fatCount;
	Uint16 files_in_root; // FAT12/16 fixed root entries
	Uint16 totalSect16;   // 0: see totalSect32
	Uint8 mediaDesc;
	Uint16 fatSz16; // 0 on FAT32
	Uint16 spt;
	Uint16 heads;
	Uint32 hiddenCount;
	Uint32 totalSect32;
	union {
		struct {
			Uint8 drvNum;
			Uint8 resv;
			Uint8 bootSig;
			Uint32 volId;
			char label[11];
			char fsType[8];
		} fat16;
		struct {
			Uint32 fatSz32;
			Uint16 extFlags;
			Uint16 fsVer;
			Uint32 rootClust;
			Uint16 fsInfo;
			Uint16 backupBS;
			Uint8 resv[12];
			Uint8 drvNum;
			Uint8 resv2;
			Uint8 bootSig;
			Uint32 volId;
			char label[11];
			char fsType[8];
		} fat32;
	} spec;
	Uint8 pad[422];
} fat_bootsect;

typedef struct fat_filetable_s {
	char name[11]; // base and extension, space padded
	Uint8 attrib;
	Uint8 ntres;
	Uint8 ctimems; // 10 ms units, 0..199
	Uint16 ctime;
	Uint16 cdate;
	Uint16 adate;
	Uint16 clusterHi;
	Uint16 mtime;
	Uint16 mdate;
	Uint16 cluster;
	Uint32 size;
} fat_filetable;

typedef struct fat_longfilename_s {
	Uint8 id; // sequence 1..20 in bits 0-5, 0x40 on the last part
	Uint16 name1[5];
	Uint8 attrib; // ATTR_LFN
	Uint8 type;
	Uint8 checksum;
	Uint16 name2[6];
	Uint16 firstCluster;
	Uint16 name3[2];
} fat_longfilename;

#pragma pack(pop)

static_assert(sizeof(fat_bootsect) == 512, "boot sector is one 512-byte record");
static_assert(__builtin_offsetof(fat_bootsect, spec) == 36, "tails start at byte 36");
static_assert(__builtin_offsetof(fat_bootsect, pad) == 90, "tails are 54 bytes");
static_assert(sizeof(fat_filetable) == 32, "directory entries are 32 bytes");
static_assert(sizeof(fat_longfilename) == 32, "long-name entries are 32 bytes");
static_assert(__builtin_offsetof(fat_longfilename, name3) == 28, "long-name layout");

enum eFatType { FAT12 = 0, FAT16 = 1, FAT32 = 2 };

// Directory entry attributes and name markers.
#define ATTR_READONLY 0x01
#define ATTR_HIDDEN 0x02
#define ATTR_SYSTEM 0x04
#define ATTR_VOLUMEID 0x08
#define ATTR_DIRECTORY 0x10
#define ATTR_ARCHIVE 0x20
#define ATTR_LFN 0x0F
#define FAT_ENT_END 0x00     // first name byte: end of the directory
#define FAT_ENT_DELETED 0xE5 // first name byte: free entry

// Long names: 13 UTF-16 units per entry; a 255-unit name needs 20 entries.
#define FAT_LFN_UNITS 13
#define FAT_LFN_LAST 0x40
#define FAT_LFN_MAXSEQ 20
#define FAT_LFN_BUFLEN (FAT_LFN_MAXSEQ * FAT_LFN_UNITS + 1)
#define FAT_LFN_MAXNAME 255

// Allocation-table values: any value at or above these ends a chain.
#define FAT12_EOC 0xFF8
#define FAT16_EOC 0xFFF8
#define FAT32_EOC 0x0FFFFFF8
#define FAT12_EOC_WRITE 0xFFF
#define FAT16_EOC_WRITE 0xFFFF
#define FAT32_EOC_WRITE 0x0FFFFFFF
#define FAT32_MASK 0x0FFFFFFF

// Cluster-count limits of the three types.
#define FAT12_MAX_CLUSTERS 4084
#define FAT16_MAX_CLUSTERS 65524
