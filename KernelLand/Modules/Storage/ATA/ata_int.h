/*
 * Internals of the IDE driver (module i386ATA), shared by its probing
 * (main.cpp) and its transfers (io.cpp).
 *
 * Disks 0 to 3: disk d sits on channel (d >> 1) & 1 and is the slave when
 * d & 1 is set; the number is also the device pointer the volume manager
 * hands back. Channel c's transfer state (its descriptor, bounce page,
 * timer) belongs to whoever holds glaATA_ControllerLock[c]. The waiter and
 * the interrupt flag are also touched by the interrupt handler, so they
 * change only under gaATA_WaitLock[c].
 */
#pragma once

#include <kovra.h>
#include <mutex.h>
#include <threads.h>
#include <timers.h>

#include "ata.h"

// Task-file registers, relative to the command base.
#define ATA_REG_DATA 0
#define ATA_REG_FEATURES 1
#define ATA_REG_COUNT 2
#define ATA_REG_LBALOW 3
#define ATA_REG_LBAMID 4
#define ATA_REG_LBAHIGH 5
#define ATA_REG_DRIVE 6
#define ATA_REG_STATUS 7  // read
#define ATA_REG_COMMAND 7 // write

#define ATA_STATUS_BUSY 0x80
#define ATA_STATUS_FAULT 0x20
#define ATA_STATUS_DRQ 0x08
#define ATA_STATUS_ERROR 0x01

// Bus-master registers, relative to the channel's group (channel * 8).
#define ATA_BM_COMMAND 0
#define ATA_BM_STATUS 2
#define ATA_BM_PRDT 4
#define ATA_BM_CMD_START 0x01
#define ATA_BM_CMD_TOMEMORY 0x08 // the device reads into memory
#define ATA_BM_STATUS_ERROR 0x02
#define ATA_BM_STATUS_INTR 0x04

#define ATA_TIMEOUT_MS 2000

KOVRA_EXTERN_C_BEGIN

// One physical region descriptor.
typedef struct __attribute__((packed)) sPRDT_Ent {
	Uint32 PBufAddr;
	Uint16 Bytes;
	Uint16 Flags; // 0x8000: last entry
} tPRDT_Ent;

extern Uint32 gATA_BusMasterBase;
extern Uint8 *gATA_BusMasterBasePtr;
extern tPRDT_Ent gATA_PRDTs[2];
extern tPAddr gaATA_PRDT_PAddrs[2];
extern void *gATA_Buffers[2];
extern tPAddr gaATA_BufferPAddrs[2];
extern tMutex glaATA_ControllerLock[2];
extern tShortSpinlock gaATA_WaitLock[2];
extern tThread *gATA_WaitingThreads[2];
extern volatile int gaATA_IRQs[2];
extern int gATA_IRQPri;
extern int gATA_IRQSec;
// Channels whose registers answered at set-up; a dead one is left alone.
extern bool gaATA_ChannelOK[2];
// Sectors of each disk found at set-up, 0 for none: every transfer is
// checked against it.
extern Uint64 gaATA_DiskSectors[4];

// main.cpp
extern int ATA_Install(char **Arguments);
extern int ATA_SetupIO(void);
extern Uint16 ATA_GetBasePort(int Disk);
extern Uint64 ATA_GetDiskSize(int Disk);
extern int ATA_ScanDisk(int Disk);
extern void ATA_SetupPartitions(void);
extern void ATA_int_Delay(void);

// io.cpp
extern int ATA_ReadRaw(void *Ptr, Uint64 Address, size_t Count, void *Buffer);
extern int ATA_WriteRaw(void *Ptr, Uint64 Address, size_t Count, const void *Buffer);
extern int ATA_ReadDMA(Uint8 Disk, Uint64 Address, Uint Count, void *Buffer);
extern int ATA_WriteDMA(Uint8 Disk, Uint64 Address, Uint Count, const void *Buffer);
extern int ATA_DoDMA(Uint8 Disk, Uint64 Address, Uint Count, int bWrite, void *Buffer);
extern void ATA_IRQHandlerPri(int UNUSED_IRQ, void *UNUSED_Ptr);
extern void ATA_IRQHandlerSec(int UNUSED_IRQ, void *UNUSED_Ptr);
extern Uint8 ATA_int_BusMasterReadByte(int Offset);
extern Uint32 ATA_int_BusMasterReadDWord(int Offset);
extern void ATA_int_BusMasterWriteByte(int Offset, Uint8 Value);
extern void ATA_int_BusMasterWriteDWord(int Offset, Uint32 Value);

KOVRA_EXTERN_C_END
