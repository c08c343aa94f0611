/*
 * Floppy-disk driver: talking to the controller.
 *
 * Every byte goes through the main status register's handshake: a
 * command byte only while the controller asks for one (RQM set, DIO
 * clear), a result byte only while it offers one (RQM and DIO set); a
 * byte that does not come within about a second fails the operation.
 * Commands that end in an interrupt wait for line 6 with a time-out; a
 * controller that never interrupts (wired to another line, or stuck
 * waiting for DMA on another channel) fails the operation and is reset,
 * and its drives are recalibrated before their next seek.
 *
 * A track transfer programs DMA channel 2 before every try, so a try
 * that stopped part-way never leaves the next one a shifted count.
 */
#include "fdd.h"

#include "x86/ISADMA/isadma.h"
#include <desctab.h>

extern "C" {
volatile int gbFDD_IRQ6Fired;
}

namespace
{

constexpr Uint16 kBase0 = 0x3F0, kBase1 = 0x370;
constexpr Uint8 kMSR_RQM = 0x80, kMSR_DIO = 0x40;
constexpr Uint8 kDOR_NotReset = 0x04, kDOR_DMA = 0x08;
constexpr int kDMAChannel = 2;
constexpr int kSeekTries = 10, kTransferTries = 20;
constexpr int kMotorSpinUpMs = 500, kMotorOffMs = 2000;

tShortSpinlock glFDD_IRQ;
tThread *gpFDD_IRQWaiter;
tTimer gFDD_IRQTimer;
tShortSpinlock glFDD_Motor;
Uint8 gaFDD_DOR[2] = {kDOR_NotReset | kDOR_DMA, kDOR_NotReset | kDOR_DMA};

int Ctl(int Disk)
{
	return Disk >= 4 ? 1 : 0;
}

// Waits for the handshake state Want in the MSR's top bits.
bool WaitMSR(Uint16 Base, Uint8 Want)
{
	for (int i = 0; i < 1000; i++) {
		if ((inb(Base + FDC_MSR) & (kMSR_RQM | kMSR_DIO)) == Want)
			return true;
	}
	for (int i = 0; i < 100; i++) {
		Time_Delay(10);
		if ((inb(Base + FDC_MSR) & (kMSR_RQM | kMSR_DIO)) == Want)
			return true;
	}
	return false;
}

bool Send(Uint16 Base, const Uint8 *Bytes, int N)
{
	for (int i = 0; i < N; i++)
		if (FDD_int_WriteData(Base, Bytes[i]) != 0)
			return false;
	return true;
}

// After a command that timed out: the controller starts afresh and every
// drive on it finds its head again before the next seek.
void ResetAfterTimeout(int Disk)
{
	FDD_int_Reset(FDD_int_GetBase(Disk));
	for (int d = 0; d < 8; d++)
		if (Ctl(d) == Ctl(Disk))
			gaFDD_Disks[d].bNeedsCalibrate = 1;
}

// Recalibrate or seek (Cmd with its two bytes), then the sense result.
// 0 done (ST0 and cylinder stored), -1 the controller did not answer.
int SeekCommand(int Disk, const Uint8 Cmd[3], Uint8 *ST0, Uint8 *Cyl)
{
	const Uint16 base = FDD_int_GetBase(Disk);
	FDD_int_ClearIRQ();
	if (!Send(base, Cmd, 3) || FDD_int_WaitIRQ() != 0 || FDD_int_SenseInterrupt(base, ST0, Cyl) != 0) {
		ResetAfterTimeout(Disk);
		return -1;
	}
	return 0;
}

} // namespace

extern "C" {

Uint16 FDD_int_GetBase(int Disk)
{
	return Ctl(Disk) ? kBase1 : kBase0;
}

int FDD_int_WriteData(Uint16 Base, Uint8 Data)
{
	if (!WaitMSR(Base, kMSR_RQM)) {
		Log_Error("FDD", "Write timeout");
		return -1;
	}
	outb(Base + FDC_FIFO, Data);
	return 0;
}

int FDD_int_ReadData(Uint16 Base, Uint8 *Data)
{
	if (!WaitMSR(Base, kMSR_RQM | kMSR_DIO)) {
		Log_Error("FDD", "Read timeout");
		*Data = 0;
		return -1;
	}
	*Data = inb(Base + FDC_FIFO);
	return 0;
}

int FDD_int_SenseInterrupt(Uint16 Base, Uint8 *ST0, Uint8 *Cylinder)
{
	if (FDD_int_WriteData(Base, CMD_SENSE_INTERRUPT) != 0)
		return -1;
	if (FDD_int_ReadData(Base, ST0) != 0)
		return -1;
	// An invalid-command answer has no second byte.
	if ((*ST0 & 0xC0) == 0x80) {
		*Cylinder = 0;
		return 0;
	}
	return FDD_int_ReadData(Base, Cylinder);
}

void FDD_int_ClearIRQ(void)
{
	ShortLockGuard guard(&glFDD_IRQ);
	gbFDD_IRQ6Fired = 0;
	gpFDD_IRQWaiter = Proc_GetCurThread();
	Threads_ClearEvent(THREAD_EVENT_DRIVER);
}

// 0 once the interrupt came, -1 after FDD_IRQ_TIMEOUT_MS without it.
int FDD_int_WaitIRQ(void)
{
	// Not on the stack: kernel stacks are private to an address space and
	// the clock walks the timer list in whichever one it interrupts.
	// Callers hold gFDD_IOMutex, so one wait at a time uses it.
	tTimer &timer = gFDD_IRQTimer;
	Time_InitTimer(&timer, nullptr, nullptr);
	Time_ScheduleTimer(&timer, FDD_IRQ_TIMEOUT_MS);
	bool fired = false;
	for (;;) {
		{
			ShortLockGuard guard(&glFDD_IRQ);
			fired = gbFDD_IRQ6Fired != 0;
		}
		if (fired)
			break;
		if (Threads_WaitEvents(THREAD_EVENT_DRIVER | THREAD_EVENT_TIMER) & THREAD_EVENT_TIMER) {
			ShortLockGuard guard(&glFDD_IRQ);
			fired = gbFDD_IRQ6Fired != 0;
			break;
		}
	}
	Time_RemoveTimer(&timer);
	{
		ShortLockGuard guard(&glFDD_IRQ);
		gpFDD_IRQWaiter = nullptr;
	}
	Threads_ClearEvent(THREAD_EVENT_DRIVER | THREAD_EVENT_TIMER);
	if (!fired)
		Log_Warning("FDD", "No interrupt from the controller within %i ms", FDD_IRQ_TIMEOUT_MS);
	return fired ? 0 : -1;
}

void FDD_int_IRQHandler(int IRQ, void *Ptr)
{
	(void)IRQ;
	(void)Ptr;
	ShortLockGuard guard(&glFDD_IRQ);
	gbFDD_IRQ6Fired = 1;
	if (gpFDD_IRQWaiter)
		Threads_PostEvent(gpFDD_IRQWaiter, THREAD_EVENT_DRIVER);
}

void FDD_int_HandleST0Error(const char *Fcn, int Disk, Uint8 ST0)
{
	static const char *const names[4] = {"OK", "Error", "Invalid", "Drive Error"};
	Log_Debug("FDD", "%s: Disk %i ST0 Status = %s (0x%x & 0xC0 = 0x%x)", Fcn, Disk, names[ST0 >> 6], ST0,
	          ST0 & 0xC0);
}

int FDD_int_Reset(int Base)
{
	const int c = Base == kBase1 ? 1 : 0;
	Uint8 dor;
	{
		ShortLockGuard guard(&glFDD_Motor);
		dor = gaFDD_DOR[c];
	}
	FDD_int_ClearIRQ();
	outb(Base + FDC_DOR, 0);
	Time_Delay(1);
	outb(Base + FDC_DOR, (Uint8)((dor & 0xF0) | kDOR_NotReset | kDOR_DMA));
	// The reset's own interrupt; a controller on another line still resets.
	FDD_int_WaitIRQ();
	for (int i = 0; i < 4; i++) {
		Uint8 st0, cyl;
		if (FDD_int_SenseInterrupt(Base, &st0, &cyl) != 0)
			break;
	}
	outb(Base + FDC_CCR, 0);
	const Uint8 specify[3] = {CMD_SPECIFY, 0xDF, 0x02};
	return Send(Base, specify, 3) ? 0 : -1;
}

void FDD_int_StartMotor(int Disk)
{
	tDrive *d = &gaFDD_Disks[Disk];
	if (d->Timer)
		Time_RemoveTimer(d->Timer);
	bool spinUp = false;
	{
		ShortLockGuard guard(&glFDD_Motor);
		d->bInUse = 1;
		Uint8 &dor = gaFDD_DOR[Ctl(Disk)];
		dor = (Uint8)((dor & ~0x03) | (Disk & 3) | (0x10 << (Disk & 3)));
		outb(FDD_int_GetBase(Disk) + FDC_DOR, dor);
		if (d->MotorState != MOTOR_ATSPEED) {
			d->MotorState = MOTOR_ATSPEED;
			spinUp = true;
		}
	}
	if (spinUp)
		Time_Delay(kMotorSpinUpMs);
}

void FDD_int_StopMotor(int Disk)
{
	tDrive *d = &gaFDD_Disks[Disk];
	{
		ShortLockGuard guard(&glFDD_Motor);
		d->bInUse = 0;
	}
	if (d->Timer)
		Time_ScheduleTimer(d->Timer, kMotorOffMs);
}

void FDD_int_StopMotorCallback(void *Arg)
{
	const int disk = (int)(tVAddr)Arg;
	if (disk < 0 || disk >= 8)
		return;
	tDrive *d = &gaFDD_Disks[disk];
	ShortLockGuard guard(&glFDD_Motor);
	// A new operation has begun since the timer was armed.
	if (d->bInUse)
		return;
	d->MotorState = MOTOR_OFF;
	Uint8 &dor = gaFDD_DOR[Ctl(disk)];
	dor = (Uint8)(dor & ~(0x10 << (disk & 3)));
	outb(FDD_int_GetBase(disk) + FDC_DOR, dor);
}

int FDD_int_Calibrate(int Disk)
{
	FDD_int_StartMotor(Disk);
	const Uint8 cmd[3] = {CMD_RECALIBRATE, (Uint8)(Disk & 3), 0};
	for (int i = 0; i < kSeekTries; i++) {
		Uint8 st0, cyl;
		// Recalibrate takes two bytes: the third is not sent.
		const Uint16 base = FDD_int_GetBase(Disk);
		FDD_int_ClearIRQ();
		if (!Send(base, cmd, 2) || FDD_int_WaitIRQ() != 0 ||
		    FDD_int_SenseInterrupt(base, &st0, &cyl) != 0) {
			ResetAfterTimeout(Disk);
			break;
		}
		if (st0 & 0xC0) {
			FDD_int_HandleST0Error(__func__, Disk, st0);
			continue;
		}
		if (cyl == 0) {
			gaFDD_Disks[Disk].bNeedsCalibrate = 0;
			FDD_int_StopMotor(Disk);
			return 0;
		}
	}
	Log_Error("FDD", "FDD_int_Calibrate: Retries exhausted");
	FDD_int_StopMotor(Disk);
	return 1;
}

int FDD_int_SeekToTrack(int Disk, int Track)
{
	if (gaFDD_Disks[Disk].bNeedsCalibrate && FDD_int_Calibrate(Disk) != 0)
		return 1;
	const fdd::TrackPos pos = fdd::Locate(Track);
	FDD_int_StartMotor(Disk);
	const Uint8 cmd[3] = {CMD_SEEK, (Uint8)((pos.Head << 2) | (Disk & 3)), pos.Cylinder};
	for (int i = 0; i < kSeekTries; i++) {
		Uint8 st0, cyl;
		if (SeekCommand(Disk, cmd, &st0, &cyl) != 0)
			break;
		if (st0 & 0xC0) {
			FDD_int_HandleST0Error(__func__, Disk, st0);
			continue;
		}
		if (cyl == pos.Cylinder) {
			FDD_int_StopMotor(Disk);
			return 0;
		}
	}
	Log_Error("FDD", "FDD_int_SeekToTrack: 10 retries exhausted\n");
	FDD_int_StopMotor(Disk);
	return 1;
}

int FDD_int_ReadWriteTrack(int Disk, int Track, int bWrite, void *Buffer)
{
	if (Disk < 0 || Disk >= 8 || Track < 0 || Track >= fdd::kTracks || !Buffer)
		return -1;
	MutexGuard guard(&gFDD_IOMutex);
	if (FDD_int_SeekToTrack(Disk, Track) != 0)
		return -1;
	const fdd::TrackPos pos = fdd::Locate(Track);
	const Uint16 base = FDD_int_GetBase(Disk);
	const Uint8 cmd[9] = {(Uint8)((bWrite ? CMD_WRITE_DATA : CMD_READ_DATA) | 0xC0),
	                      (Uint8)((pos.Head << 2) | (Disk & 3)),
	                      pos.Cylinder,
	                      pos.Head,
	                      1,
	                      2,
	                      (Uint8)fdd::kSectorsPerTrack,
	                      0x1B,
	                      0xFF};
	for (int i = 0; i < kTransferTries; i++) {
		if (DMA_SetChannel(kDMAChannel, (int)fdd::kTrackBytes, !bWrite) != 0)
			return -1;
		FDD_int_StartMotor(Disk);
		if (bWrite)
			DMA_WriteData(kDMAChannel, (int)fdd::kTrackBytes, Buffer);
		FDD_int_ClearIRQ();
		Uint8 res[7];
		bool ok = Send(base, cmd, 9) && FDD_int_WaitIRQ() == 0;
		for (int k = 0; ok && k < 7; k++)
			ok = FDD_int_ReadData(base, &res[k]) == 0;
		if (!ok) {
			ResetAfterTimeout(Disk);
			FDD_int_StopMotor(Disk);
			return FDD_RW_TIMEOUT;
		}
		const fdd::Judgement j = fdd::JudgeResult(res[0], res[1], res[2], res[6]);
		if (j.V == fdd::Verdict::kNotWritable) {
			Log_Debug("FDD", "Disk %i is not writable", Disk);
			FDD_int_StopMotor(Disk);
			return 2;
		}
		if (j.V == fdd::Verdict::kRetry) {
			if (res[0] & 0xC0)
				FDD_int_HandleST0Error(__func__, Disk, res[0]);
			Log_Debug("FDD", "%s (ST0 0x%x ST1 0x%x ST2 0x%x size %i)", j.Why, res[0], res[1],
			          res[2], res[6]);
			continue;
		}
		if (!bWrite)
			DMA_ReadData(kDMAChannel, (int)fdd::kTrackBytes, Buffer);
		FDD_int_StopMotor(Disk);
		return 0;
	}
	Log_Debug("FDD", "%i retries exhausted", kTransferTries);
	FDD_int_StopMotor(Disk);
	return 1;
}

int FDD_SetupIO(void)
{
	if (IRQ_AddHandler(6, FDD_int_IRQHandler, nullptr) < 0)
		return -1;
	for (int d = 0; d < 2; d++) {
		if (gaFDD_Disks[d].bValid && !gaFDD_Disks[d].Timer)
			gaFDD_Disks[d].Timer =
			    Time_AllocateTimer(FDD_int_StopMotorCallback, (void *)(tVAddr)d);
	}
	MutexGuard guard(&gFDD_IOMutex);
	FDD_int_Reset(kBase0);
	for (int d = 0; d < 2; d++) {
		if (gaFDD_Disks[d].bValid)
			FDD_int_Calibrate(d);
	}
	return 0;
}

} // extern "C"
