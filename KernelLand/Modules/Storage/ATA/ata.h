/*
 * ATA definitions shared by the disk drivers that speak the ATA command
 * set (the IDE driver here, the AHCI driver): device commands and the
 * IDENTIFY DEVICE block.
 */
#pragma once

#include <kovra_types.h>

// Device commands. The IDE driver issues only IDENTIFY and the DMA ones.
enum HddControls {
	HDD_PIO_R28 = 0x20,
	HDD_PIO_R48 = 0x24,
	HDD_DMA_R48 = 0x25,
	HDD_PIO_W28 = 0x30,
	HDD_PIO_W48 = 0x34,
	HDD_DMA_W48 = 0x35,
	HDD_DMA_R28 = 0xC8,
	HDD_DMA_W28 = 0xCA,
	HDD_IDENTIFY = 0xEC,
};

enum eATA_Commands {
	ATA_CMD_IDENTIFY_DEVICE = 0xEC,
	ATA_CMD_READDMA48 = 0x25,
	ATA_CMD_READDMA28 = 0xC8,
};

// The 512-byte IDENTIFY DEVICE block, as the device sends it (16-bit
// words; the strings are byte-swapped pairs). Only the sizes are used.
typedef struct __attribute__((packed)) sATA_Identify {
	Uint16 Flags;
	Uint16 Usused1[9];
	char SerialNum[20];
	Uint16 Usused2[3];
	char FirmwareVer[8];
	char ModelNumber[40];
	Uint16 SectPerInt;
	Uint16 Unused3;
	Uint16 Capabilities[2];
	Uint16 Unused4[2];
	Uint16 ValidExtData;
	Uint16 Unused5[5];
	Uint16 SizeOfRWMultiple;
	Uint32 Sectors28;
	Uint16 Unused6[38];
	Uint64 Sectors48;
	Uint16 Unused7[152];
} tATA_Identify;

#ifdef __cplusplus
static_assert(sizeof(tATA_Identify) == 512);
static_assert(__builtin_offsetof(tATA_Identify, SerialNum) == 20);
static_assert(__builtin_offsetof(tATA_Identify, FirmwareVer) == 46);
static_assert(__builtin_offsetof(tATA_Identify, ModelNumber) == 54);
static_assert(__builtin_offsetof(tATA_Identify, SectPerInt) == 94);
static_assert(__builtin_offsetof(tATA_Identify, Capabilities) == 98);
static_assert(__builtin_offsetof(tATA_Identify, ValidExtData) == 106);
static_assert(__builtin_offsetof(tATA_Identify, SizeOfRWMultiple) == 118);
static_assert(__builtin_offsetof(tATA_Identify, Sectors28) == 120);
static_assert(__builtin_offsetof(tATA_Identify, Sectors48) == 200);
#endif
