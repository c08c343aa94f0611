/*
 * Floppy-disk driver (module Storage_FDDv2): drive records and the
 * controller steps shared by the device files (main.cpp) and the
 * controller code (io.cpp).
 *
 * Locks: gFDD_IOMutex admits one controller operation at a time and
 * guards everything the controller steps touch (the DOR shadow's reset
 * and select bits, the calibration flags). Each drive's Mutex guards its
 * track cache. glFDD_Motor (a short spinlock, shared with the motor-off
 * timer's callback) guards MotorState, bInUse and the DOR's motor bits;
 * glFDD_IRQ guards the interrupt flag and its waiter.
 */
#pragma once

#include <kovra.h>
#include <mutex.h>
#include <threads.h>
#include <timers.h>
#include <vfs.h>

#include "fddplan.h"

KOVRA_EXTERN_C_BEGIN

enum eFDC_Registers {
	FDC_DOR = 2,
	FDC_MSR = 4,
	FDC_FIFO = 5,
	FDC_CCR = 7,
};

enum eFDC_Commands {
	CMD_SPECIFY = 3,
	CMD_WRITE_DATA = 5,
	CMD_READ_DATA = 6,
	CMD_RECALIBRATE = 7,
	CMD_SENSE_INTERRUPT = 8,
	CMD_SEEK = 15,
};

enum eMotorState { MOTOR_OFF = 0, MOTOR_ATSPEED = 1 };

typedef struct sFDD_Drive {
	int bValid;
	int bInserted;
	int MotorState;
	tTimer *Timer;
	tMutex Mutex;
	void *TrackData[160];
	// Beside the specified fields: an operation is running (the motor-off
	// timer leaves the motor on), and the head must be recalibrated after
	// a controller reset.
	int bInUse;
	int bNeedsCalibrate;
} tDrive;

// Results of FDD_int_ReadWriteTrack beside 0, -1, 1 and 2: the controller
// stopped answering (it has been reset).
#define FDD_RW_TIMEOUT 3

#define FDD_IRQ_TIMEOUT_MS 1000

extern tDrive gaFDD_Disks[8];
extern tVFS_Node gaFDD_DiskNodes[8];
extern volatile int gbFDD_IRQ6Fired;
extern tMutex gFDD_IOMutex;

// main.cpp
extern int FDD_Install(char **Arguments);
extern int FDD_RegisterFS(void);
extern size_t FDD_ReadFS(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
extern tVFS_Node *FDD_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
extern int FDD_ReadDir(tVFS_Node *Node, int Pos, char Dest[256]);
extern int FDD_IOCtl(tVFS_Node *Node, int ID, void *Data);
extern int FDD_int_ReadWriteWithinTrack(int Disk, int Track, int bWrite, size_t Offset, size_t Length,
                                        void *Buffer);

// io.cpp
extern int FDD_SetupIO(void);
extern int FDD_int_ReadWriteTrack(int Disk, int Track, int bWrite, void *Buffer);
extern int FDD_int_Calibrate(int Disk);
extern int FDD_int_SeekToTrack(int Disk, int Track);
extern int FDD_int_Reset(int Base);
extern int FDD_int_WriteData(Uint16 Base, Uint8 Data);
extern int FDD_int_ReadData(Uint16 Base, Uint8 *Data);
extern int FDD_int_SenseInterrupt(Uint16 Base, Uint8 *ST0, Uint8 *Cylinder);
extern void FDD_int_StartMotor(int Disk);
extern void FDD_int_StopMotor(int Disk);
extern void FDD_int_StopMotorCallback(void *Arg);
extern Uint16 FDD_int_GetBase(int Disk);
extern void FDD_int_HandleST0Error(const char *Fcn, int Disk, Uint8 ST0);
extern void FDD_int_ClearIRQ(void);
extern int FDD_int_WaitIRQ(void);
extern void FDD_int_IRQHandler(int IRQ, void *Ptr);

KOVRA_EXTERN_C_END
