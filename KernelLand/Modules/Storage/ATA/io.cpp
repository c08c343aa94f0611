/*
 * IDE disk driver: bus-master DMA transfers and the channel interrupts.
 *
 * A transfer moves 1 to 8 sectors with one descriptor. The calling thread
 * holds its channel's mutex for the whole command: it points the
 * descriptor at the caller's buffer when the engine can use it as it is
 * (see ata::DirectDMAOk), otherwise at the channel's bounce page; programs
 * the task file and the engine; records itself as the channel's waiter and
 * sleeps until the interrupt (THREAD_EVENT_DRIVER) or its 2000 ms timer
 * (THREAD_EVENT_TIMER). The waiter is cleared before the mutex is let go,
 * so a late interrupt never wakes a thread that has moved on, and any
 * event left behind by the loser of that race is cleared too.
 *
 * The interrupt handlers touch only the bus-master status, the channel's
 * flag and its waiter (under gaATA_WaitLock). Requests are checked against
 * the disk's size before any register is written.
 */
#include "ata_int.h"
#include "taskfile.h"

#include <mm_virt.h>

namespace {

// The channel's own timer: a command never waits for the heap.
tTimer gaATA_Timers[2];

inline int ChannelOf(int Disk)
{
	return (Disk >> 1) & 1;
}

bool DiskUsable(int Disk)
{
	return Disk >= 0 && Disk < 4 && gaATA_DiskSectors[Disk] != 0;
}

void SetWaiter(int Channel, tThread *Thread)
{
	ShortLockGuard guard(&gaATA_WaitLock[Channel]);
	gATA_WaitingThreads[Channel] = Thread;
}

// Waits (bounded) for the selected device to take a command. An idle
// device, the usual case, costs one status read and no clock read.
bool WaitNotBusy(Uint16 Base)
{
	if (!(inb(Base + ATA_REG_STATUS) & ATA_STATUS_BUSY))
		return true;
	const tTime deadline = now() + ATA_TIMEOUT_MS;
	while (inb(Base + ATA_REG_STATUS) & ATA_STATUS_BUSY) {
		if (now() > deadline)
			return false;
	}
	return true;
}

void ProgramTaskFile(Uint16 Base, const ata::TaskFile &Tf)
{
	outb(Base + ATA_REG_DRIVE, Tf.DriveHead);
	ATA_int_Delay();
	if (Tf.bLBA48) {
		for (int i = 0; i < 4; i++)
			outb(Base + ATA_REG_COUNT + i, Tf.High[i]);
	}
	for (int i = 0; i < 4; i++)
		outb(Base + ATA_REG_COUNT + i, Tf.Low[i]);
}

void HandleIRQ(int Channel)
{
	const Uint8 status = ATA_int_BusMasterReadByte(Channel * 8 + ATA_BM_STATUS);
	if (!(status & ATA_BM_STATUS_INTR))
		return; // another device on the line
	ATA_int_BusMasterWriteByte(Channel * 8 + ATA_BM_STATUS, ATA_BM_STATUS_INTR);
	ShortLockGuard guard(&gaATA_WaitLock[Channel]);
	gaATA_IRQs[Channel] = 1;
	if (gATA_WaitingThreads[Channel])
		Threads_PostEvent(gATA_WaitingThreads[Channel], THREAD_EVENT_DRIVER);
}

// Runs of at most eight sectors; the sectors done before the first failed
// run. The request is first cut to the disk.
template <typename Buf, typename F> int Transfer(void *Ptr, Uint64 Address, size_t Count, Buf *Buffer, F Run)
{
	const int disk = (int)((tVAddr)Ptr & 0xFF);
	if (!DiskUsable(disk) || !Buffer || Count > 0x7FFFFFFF / ata::kSectorSize)
		return 0;
	const size_t todo = (size_t)ata::SectorsOnDisk(gaATA_DiskSectors[disk], Address, Count);
	size_t done = 0;
	while (done < todo) {
		const Uint n = todo - done > ata::kMaxDMASectors ? ata::kMaxDMASectors : (Uint)(todo - done);
		if (Run((Uint8)disk, Address + done, n,
		        (Buf *)((const Uint8 *)Buffer + done * ata::kSectorSize)))
			break;
		done += n;
	}
	return (int)done;
}

} // namespace

extern "C" {

Uint8 ATA_int_BusMasterReadByte(int Offset)
{
	if (gATA_BusMasterBasePtr)
		return *(volatile Uint8 *)(gATA_BusMasterBasePtr + Offset);
	return inb((Uint16)(gATA_BusMasterBase + Offset));
}

Uint32 ATA_int_BusMasterReadDWord(int Offset)
{
	if (gATA_BusMasterBasePtr)
		return *(volatile Uint32 *)(gATA_BusMasterBasePtr + Offset);
	return ind((Uint16)(gATA_BusMasterBase + Offset));
}

void ATA_int_BusMasterWriteByte(int Offset, Uint8 Value)
{
	if (gATA_BusMasterBasePtr)
		*(volatile Uint8 *)(gATA_BusMasterBasePtr + Offset) = Value;
	else
		outb((Uint16)(gATA_BusMasterBase + Offset), Value);
}

void ATA_int_BusMasterWriteDWord(int Offset, Uint32 Value)
{
	if (gATA_BusMasterBasePtr)
		*(volatile Uint32 *)(gATA_BusMasterBasePtr + Offset) = Value;
	else
		outd((Uint16)(gATA_BusMasterBase + Offset), Value);
}

int ATA_DoDMA(Uint8 Disk, Uint64 Address, Uint Count, int bWrite, void *Buffer)
{
	if (Count > ata::kMaxDMASectors) {
		Log_Warning("ATA", "Passed too many sectors for a bulk DMA (%i > %i)", Count,
		            ata::kMaxDMASectors);
		return 1;
	}
	// Count 0 would mean 256 sectors to the device and 64 KiB to the engine.
	if (Count == 0 || !Buffer || !DiskUsable(Disk) ||
	    ata::SectorsOnDisk(gaATA_DiskSectors[Disk], Address, Count) != Count)
		return 1;

	const int ch = ChannelOf(Disk);
	const Uint16 base = ATA_GetBasePort(Disk);
	const size_t length = Count * ata::kSectorSize;
	// A read that fails leaves 0xFF bytes. They are filled in once the
	// failure is known and the engine is stopped: a read that succeeds
	// overwrites all of them, so filling first only costs time.
	auto fail = [&] {
		if (!bWrite)
			memset(Buffer, 0xFF, length);
		return 1;
	};

	MutexGuard guard(&glaATA_ControllerLock[ch]);

	const tPAddr first = MM_GetPhysAddr(Buffer);
	const tPAddr last = MM_GetPhysAddr((Uint8 *)Buffer + length - 1);
	const bool direct = ata::DirectDMAOk((tVAddr)Buffer, first, last, length, KERNEL_BASE);
	gATA_PRDTs[ch].PBufAddr = direct ? first : gaATA_BufferPAddrs[ch];
	gATA_PRDTs[ch].Bytes = (Uint16)length;
	gATA_PRDTs[ch].Flags = 0x8000;
	if (bWrite && !direct)
		memcpy(gATA_Buffers[ch], Buffer, length);

	const ata::TaskFile tf = ata::PlanTaskFile(Disk & 1, Address, Count, bWrite);
	{
		ShortLockGuard wguard(&gaATA_WaitLock[ch]);
		gaATA_IRQs[ch] = 0;
	}
	outb(base + ATA_REG_DRIVE, tf.DriveHead);
	ATA_int_Delay();
	if (!WaitNotBusy(base)) {
		Log_Warning("ATA", "Timeout on disk %i (%s sector 0x%llx)", Disk,
		            bWrite ? "Writing" : "Reading", Address);
		return fail();
	}
	ProgramTaskFile(base, tf);

	const int bm = ch * 8;
	ATA_int_BusMasterWriteDWord(bm + ATA_BM_PRDT, gaATA_PRDT_PAddrs[ch]);
	ATA_int_BusMasterWriteByte(bm + ATA_BM_COMMAND, 4);
	// A stale error or interrupt bit would be taken for this command's.
	ATA_int_BusMasterWriteByte(bm + ATA_BM_STATUS, ATA_BM_STATUS_ERROR | ATA_BM_STATUS_INTR);
	outb(base + ATA_REG_COMMAND, tf.Command);

	tThread *us = Proc_GetCurThread();
	Threads_ClearEvent(THREAD_EVENT_TIMER | THREAD_EVENT_DRIVER);
	Time_InitTimer(&gaATA_Timers[ch], nullptr, nullptr);
	SetWaiter(ch, us);
	Time_ScheduleTimer(&gaATA_Timers[ch], ATA_TIMEOUT_MS);
	ATA_int_BusMasterWriteByte(bm + ATA_BM_COMMAND,
	                           bWrite ? ATA_BM_CMD_START : ATA_BM_CMD_START | ATA_BM_CMD_TOMEMORY);
	const Uint32 events = Threads_WaitEvents(THREAD_EVENT_TIMER | THREAD_EVENT_DRIVER);
	Time_RemoveTimer(&gaATA_Timers[ch]);
	SetWaiter(ch, nullptr);
	Threads_ClearEvent(THREAD_EVENT_TIMER | THREAD_EVENT_DRIVER);
	if (events & THREAD_EVENT_TIMER)
		Log_Notice("ATA", "Timeout of %i ms exceeded", ATA_TIMEOUT_MS);

	ATA_int_BusMasterWriteByte(bm + ATA_BM_COMMAND, bWrite ? 0 : ATA_BM_CMD_TOMEMORY);
	// Reading the status also lowers the device's interrupt request.
	const Uint8 devStatus = inb(base + ATA_REG_STATUS);
	Uint8 bmStatus = ATA_int_BusMasterReadByte(bm + ATA_BM_STATUS);

	if (!gaATA_IRQs[ch]) {
		if (!(bmStatus & ATA_BM_STATUS_INTR)) {
			fail();
			Debug_HexDump("ATA", Buffer, ata::kSectorSize);
			Log_Warning("ATA", "Timeout on disk %i (%s sector 0x%llx)", Disk,
			            bWrite ? "Writing" : "Reading", Address);
			return 1;
		}
		Log_Error("ATA", "BM Status reports an interrupt, but none recieved");
		ATA_int_BusMasterWriteByte(bm + ATA_BM_STATUS, ATA_BM_STATUS_INTR);
	}

	// A command the device refused, or an engine that failed, is no success.
	if ((devStatus & (ATA_STATUS_ERROR | ATA_STATUS_FAULT)) || (bmStatus & ATA_BM_STATUS_ERROR)) {
		Log_Warning("ATA", "Error on disk %i (%s sector 0x%llx): status 0x%02x, bus master 0x%02x",
		            Disk, bWrite ? "Writing" : "Reading", Address, devStatus, bmStatus);
		if (bmStatus & ATA_BM_STATUS_ERROR)
			ATA_int_BusMasterWriteByte(bm + ATA_BM_STATUS, ATA_BM_STATUS_ERROR);
		return fail();
	}

	if (!bWrite && !direct)
		memcpy(Buffer, gATA_Buffers[ch], length);
	return 0;
}

int ATA_ReadDMA(Uint8 Disk, Uint64 Address, Uint Count, void *Buffer)
{
	return ATA_DoDMA(Disk, Address, Count, 0, Buffer);
}

// The buffer is only read: a write that cannot use it directly copies it
// into the bounce page.
int ATA_WriteDMA(Uint8 Disk, Uint64 Address, Uint Count, const void *Buffer)
{
	return ATA_DoDMA(Disk, Address, Count, 1, const_cast<void *>(Buffer));
}

int ATA_ReadRaw(void *Ptr, Uint64 Address, size_t Count, void *Buffer)
{
	return Transfer(Ptr, Address, Count, Buffer, ATA_ReadDMA);
}

int ATA_WriteRaw(void *Ptr, Uint64 Address, size_t Count, const void *Buffer)
{
	return Transfer(Ptr, Address, Count, Buffer, ATA_WriteDMA);
}

void ATA_IRQHandlerPri(int UNUSED_IRQ, void *UNUSED_Ptr)
{
	(void)UNUSED_IRQ;
	(void)UNUSED_Ptr;
	HandleIRQ(0);
}

void ATA_IRQHandlerSec(int UNUSED_IRQ, void *UNUSED_Ptr)
{
	(void)UNUSED_IRQ;
	(void)UNUSED_Ptr;
	HandleIRQ(1);
}

} // extern "C"
