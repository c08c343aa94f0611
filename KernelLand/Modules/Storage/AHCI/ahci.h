/*
 * AHCI disk driver (module AHCI): controller and port records, the
 * structures shared with the controller, and the driver's entry points.
 *
 * Locks, per port: lCommandSlots (a mutex) serialises choosing and
 * issuing a slot and the port's recovery (stop, clear, restart), so no
 * command is issued to a port while it is stopped. lState (a short
 * spinlock, shared with the interrupt handler) guards IssuedCommands,
 * InFlight, CommandThreads, SlotStatus, LastIS and bNeedsRecovery. The bounce pages
 * belong to whoever holds lBounce.
 */
#pragma once

#include <kovra.h>
#include <mutex.h>
#include <threads.h>
#include <timers.h>

KOVRA_EXTERN_C_BEGIN

// HBA registers (byte offsets).
#define AHCI_CAP 0x00
#define AHCI_GHC 0x04
#define AHCI_IS 0x08
#define AHCI_PI 0x0C
#define AHCI_GHC_AE 0x80000000u
#define AHCI_GHC_IE 0x00000002u
#define AHCI_CAP_SCLO 0x01000000u

// Port registers (byte offsets within a port's 128-byte block).
#define AHCI_PxCLB 0x00
#define AHCI_PxCLBU 0x04
#define AHCI_PxFB 0x08
#define AHCI_PxFBU 0x0C
#define AHCI_PxIS 0x10
#define AHCI_PxIE 0x14
#define AHCI_PxCMD 0x18
#define AHCI_PxTFD 0x20
#define AHCI_PxSIG 0x24
#define AHCI_PxSSTS 0x28
#define AHCI_PxSCTL 0x2C
#define AHCI_PxSERR 0x30
#define AHCI_PxSACT 0x34
#define AHCI_PxCI 0x38

#define AHCI_PxCMD_ST 0x0001u
#define AHCI_PxCMD_CLO 0x0008u
#define AHCI_PxCMD_FRE 0x0010u
#define AHCI_PxCMD_FR 0x4000u
#define AHCI_PxCMD_CR 0x8000u

#define AHCI_PxTFD_ERR 0x01u
#define AHCI_PxTFD_DRQ 0x08u
#define AHCI_PxTFD_BSY 0x80u

// Interrupts: device-to-host, PIO setup, DMA setup FISes, and every
// error that halts the port (task file, host bus, interface).
#define AHCI_PxIS_TFES 0x40000000u
#define AHCI_PxIS_HBFS 0x20000000u
#define AHCI_PxIS_HBDS 0x10000000u
#define AHCI_PxIS_IFS 0x08000000u
#define AHCI_PxIS_ERRORS (AHCI_PxIS_TFES | AHCI_PxIS_HBFS | AHCI_PxIS_HBDS | AHCI_PxIS_IFS)
#define AHCI_PxIE_VALUE (0x80000007u | AHCI_PxIS_ERRORS)

#define AHCI_SIG_ATA 0x00000101u

#define AHCI_MAX_CONTROLLERS 4
#define AHCI_TIMEOUT_MS 1000

typedef struct __attribute__((packed)) sAHCI_CmdHdr {
	Uint16 Flags; // FIS length in dwords (bits 0-4), 0x40 write
	Uint16 PRDTL;
	volatile Uint32 PRDBC;
	Uint32 CTBA;
	Uint32 CTBAU;
	Uint32 Resvd[4];
} tAHCI_CmdHdr;

typedef struct __attribute__((packed)) sAHCI_CmdEnt {
	Uint32 DBA;
	Uint32 DBAU;
	Uint32 resvd;
	Uint32 DBC;
} tAHCI_CmdEnt;

typedef struct __attribute__((packed)) sAHCI_CmdTable {
	Uint8 CFIS[64];
	Uint8 ACMD[16];
	Uint8 Resvd[48];
	tAHCI_CmdEnt PRDT[8];
} tAHCI_CmdTable;

typedef struct __attribute__((packed)) sAHCI_RcvdFIS {
	Uint8 DSFIS[32];
	Uint8 PSFIS[32];
	Uint8 RFIS[24];
	Uint8 SDBFIS[8];
	Uint8 UFIS[64];
	Uint8 Resvd[96];
} tAHCI_RcvdFIS;

// Slot outcomes the interrupt handler records for the waiting thread.
enum eAHCI_SlotStatus { AHCI_SLOT_PENDING = 0, AHCI_SLOT_DONE = 1, AHCI_SLOT_FAILED = 2 };

typedef struct sAHCI_Ctrlr tAHCI_Ctrlr;

typedef struct sAHCI_Port {
	int Idx;
	tAHCI_Ctrlr *Ctrlr;
	volatile Uint32 *MMIO;
	tMutex lCommandSlots;
	tShortSpinlock lState;
	// Slots held by our commands, from issue until their waiter has
	// returned (its timer is then off the list, so the slot's timer can
	// be used again); InFlight: those the controller still owes an
	// outcome for.
	Uint32 IssuedCommands GUARDED_BY(lState);
	Uint32 InFlight GUARDED_BY(lState);
	tAHCI_CmdHdr *CmdList;
	tAHCI_CmdTable *CommandTables[32];
	tThread *CommandThreads[32] GUARDED_BY(lState);
	Uint8 SlotStatus[32] GUARDED_BY(lState);
	tTimer SlotTimers[32]; // each slot's waiter's time-out
	tAHCI_RcvdFIS *RcvdFIS;
	Uint32 LastIS GUARDED_BY(lState);
	bool bNeedsRecovery GUARDED_BY(lState);
	bool bPresent;
	bool bUsable;  // stopped cleanly at set-up; a port left out is never touched again
	bool bRunning; // started; commands go only to a running port
	void *LVMHandle;
	Uint64 SectorCount;
	tMutex lBounce;
	void *Bounce; // two contiguous pages for buffers the engine cannot use
	tPAddr BouncePhys;
} tAHCI_Port;

struct sAHCI_Ctrlr {
	int ID;
	int IRQ;
	tPAddr PMemBase;
	volatile Uint8 *MMIO;
	int NCS;
	Uint32 ImplementedPorts; // PI, cut to the registers that are mapped
	int PortCount;
	tAHCI_Port *Ports;
	bool bSCLO;
};

extern tAHCI_Ctrlr gaAHCI_Controllers[AHCI_MAX_CONTROLLERS];
extern int giAHCI_NumControllers;

// main.cpp
extern int AHCI_Install(char **Arguments);
extern int AHCI_Cleanup(void);
extern int AHCI_InitSys(tAHCI_Ctrlr *Ctrlr);
extern void AHCI_QueryDevice(tAHCI_Ctrlr *Ctrlr, int PortNum);

// io.cpp
extern int AHCI_ReadSectors(void *Ptr, Uint64 Address, size_t Count, void *Buffer);
extern int AHCI_WriteSectors(void *Ptr, Uint64 Address, size_t Count, const void *Buffer);
extern int AHCI_DoFIS(tAHCI_Port *Port, int bWrite, size_t CmdSize, const void *CmdData, size_t PktSize,
                      const void *PktData, size_t OutSize, void *OutData);
extern int AHCI_ReadFIS(tAHCI_Port *Port, size_t CmdSize, const void *CmdData, size_t PktSize,
                        const void *PktData, size_t OutSize, void *OutData);
extern int AHCI_WriteFIS(tAHCI_Port *Port, size_t CmdSize, const void *CmdData, size_t PktSize,
                         const void *PktData, size_t OutSize, const void *OutData);
extern void AHCI_IRQHandler(int UNUSED_IRQ, void *Data);
// Waits for the command in Slot; 0 done, 1 timed out (the port has been
// recovered), 2 failed (the device or controller reported an error).
extern int AHCI_WaitForInterrupt(tAHCI_Port *Port, int Slot, int Timeout);
// Stops the port, fails every command on it, resets and restarts it.
extern void AHCI_int_RecoverPort(tAHCI_Port *Port);
extern bool AHCI_int_StartPort(tAHCI_Port *Port);
extern bool AHCI_int_StopPort(tAHCI_Port *Port);
// Clears ST and waits (up to 500 ms) for the command list to stop.
extern bool AHCI_int_StopEngine(tAHCI_Port *Port);

static inline Uint32 AHCI_int_PortRead(tAHCI_Port *Port, int Reg)
{
	return Port->MMIO[Reg / 4];
}
static inline void AHCI_int_PortWrite(tAHCI_Port *Port, int Reg, Uint32 Value)
{
	Port->MMIO[Reg / 4] = Value;
}
static inline Uint32 AHCI_int_HBARead(tAHCI_Ctrlr *Ctrlr, int Reg)
{
	return *(volatile Uint32 *)(Ctrlr->MMIO + Reg);
}
static inline void AHCI_int_HBAWrite(tAHCI_Ctrlr *Ctrlr, int Reg, Uint32 Value)
{
	*(volatile Uint32 *)(Ctrlr->MMIO + Reg) = Value;
}

KOVRA_EXTERN_C_END

#ifdef __cplusplus
// Polls Done() every few milliseconds (sleeping) for up to Ms; whether it
// held.
template <typename F> bool AHCI_int_WaitFor(int Ms, F Done)
{
	const tTime deadline = now() + Ms;
	while (!Done()) {
		if (now() > deadline)
			return Done();
		Time_Delay(2);
	}
	return true;
}

static_assert(sizeof(tAHCI_CmdHdr) == 32);
static_assert(sizeof(tAHCI_CmdTable) == 256);
static_assert(sizeof(tAHCI_RcvdFIS) == 256);
#endif
