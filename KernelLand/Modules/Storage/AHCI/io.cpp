/*
 * AHCI disk driver: commands, completions, recovery and reads.
 *
 * A command runs on the calling thread: AHCI_DoFIS describes the buffer
 * (straight from the caller's pages when every piece is one the engine
 * may use, else through the port's bounce pages), takes the lowest slot
 * that neither the controller nor another of our commands holds, records
 * the thread and its slot's outcome (pending), issues it and sleeps until
 * the interrupt handler records the outcome or a 1000 ms timer fires.
 *
 * The handler marks a slot done when the controller clears it and no
 * error is reported. On an error interrupt (task file, host bus,
 * interface) every slot in use is failed and the port flagged for
 * recovery: the controller halts the port, and a command still in flight
 * must not outlive its caller. Recovery (stop, reset the link, clear the
 * error state, restart) runs under lCommandSlots, by the first thread
 * that sees the flag or by a thread whose command timed out; a failed
 * thread returns only after that, so no DMA lands in a buffer whose call
 * has returned. A read piece that failed is tried once more, since
 * recovery also fails commands that were merely queued behind the bad
 * one.
 */
#include "ahci.h"
#include "plan.h"

#include <mm_virt.h>
#include <timers.h>

namespace
{

constexpr int kResetWaitMs = 1000;

// Gives a slot its outcome and wakes its thread. Caller holds lState.
void FinishLocked(tAHCI_Port *Port, int Slot, int Status) REQUIRES(Port->lState)
{
	Port->SlotStatus[Slot] = (Uint8)Status;
	Port->InFlight &= ~(1u << Slot);
	if (Port->CommandThreads[Slot])
		Threads_PostEvent(Port->CommandThreads[Slot], THREAD_EVENT_DRIVER);
}

// Fails every command in flight. Caller holds lState.
void FailAllLocked(tAHCI_Port *Port) REQUIRES(Port->lState)
{
	for (int s = 0; s < 32; s++)
		if (Port->InFlight & (1u << s))
			FinishLocked(Port, s, AHCI_SLOT_FAILED);
}

void HandlePort(tAHCI_Port *Port)
{
	const Uint32 is = AHCI_int_PortRead(Port, AHCI_PxIS);
	AHCI_int_PortWrite(Port, AHCI_PxIS, is);
	ShortLockGuard guard(&Port->lState);
	Port->LastIS |= is;
	if (!Port->InFlight)
		return;
	// A failed command shows as an error interrupt or in the task file.
	if ((is & AHCI_PxIS_ERRORS) || (AHCI_int_PortRead(Port, AHCI_PxTFD) & AHCI_PxTFD_ERR)) {
		Port->bNeedsRecovery = true;
		FailAllLocked(Port);
		return;
	}
	const Uint32 busy = AHCI_int_PortRead(Port, AHCI_PxCI) | AHCI_int_PortRead(Port, AHCI_PxSACT);
	for (int s = 0; s < 32; s++) {
		const Uint32 bit = 1u << s;
		if ((Port->InFlight & bit) && !(busy & bit))
			FinishLocked(Port, s, AHCI_SLOT_DONE);
	}
}

int SlotStatus(tAHCI_Port *Port, int Slot)
{
	ShortLockGuard guard(&Port->lState);
	return Port->SlotStatus[Slot];
}

// Where the engine may move data for v: its frame, or 0 when it must not
// (unmapped; or, for data into memory, a read-only or copy-on-write page,
// which may be the shared zero page: the copy from the bounce pages takes
// the fault and gets the page its own frame).
tPAddr DMAPhys(tVAddr v, int bWrite)
{
	if (!bWrite && (MM_GetFlags((void *)v) & (MM_PAGE_READONLY | MM_PAGE_COW)))
		return 0;
	return MM_GetPhysAddr((void *)v);
}

// Recovery if the port was flagged. Caller holds lCommandSlots.
void RecoverIfFlagged(tAHCI_Port *Port) REQUIRES(Port->lCommandSlots)
{
	bool flagged;
	{
		ShortLockGuard guard(&Port->lState);
		flagged = Port->bNeedsRecovery;
	}
	if (flagged)
		AHCI_int_RecoverPort(Port);
}

// Issues one command whose buffer is described by Plan and waits for it:
// as AHCI_DoFIS.
int RunCommand(tAHCI_Port *Port, int bWrite, size_t CmdSize, const void *CmdData, size_t PktSize,
               const void *PktData, const ahci::PRDPlan &Plan)
{
	int slot;
	{
		MutexGuard guard(&Port->lCommandSlots);
		RecoverIfFlagged(Port);
		if (!Port->bRunning)
			return -1;
		{
			// Nobody else chooses while we hold lCommandSlots, so the slot
			// stays ours until it is marked issued below.
			ShortLockGuard sguard(&Port->lState);
			slot = ahci::ChooseSlot(AHCI_int_PortRead(Port, AHCI_PxCI),
			                        AHCI_int_PortRead(Port, AHCI_PxSACT), Port->IssuedCommands,
			                        Port->Ctrlr->NCS);
		}
		if (slot < 0)
			return -1;
		tAHCI_CmdTable *tab = Port->CommandTables[slot];
		memset(tab, 0, sizeof(tab->CFIS) + sizeof(tab->ACMD));
		memcpy(tab->CFIS, CmdData, CmdSize);
		if (PktSize)
			memcpy(tab->ACMD, PktData, PktSize);
		for (int i = 0; i < Plan.Count; i++) {
			tab->PRDT[i].DBA = Plan.Ent[i].DBA;
			tab->PRDT[i].DBAU = 0;
			tab->PRDT[i].resvd = 0;
			tab->PRDT[i].DBC = Plan.Ent[i].DBC;
		}
		tAHCI_CmdHdr *hdr = &Port->CmdList[slot];
		hdr->Flags = (Uint16)(((CmdSize + 3) / 4) | (bWrite ? 0x40 : 0) | (PktSize ? 0x20 : 0));
		hdr->PRDTL = (Uint16)(Plan.Count > 0 ? Plan.Count : 0);
		hdr->PRDBC = 0;
		Threads_ClearEvent(THREAD_EVENT_DRIVER | THREAD_EVENT_TIMER);
		// The tables must be in memory before the controller looks.
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		// Marked issued, waiter recorded and started in one step: the
		// handler must never see the slot ours but not yet the
		// controller's (it would take it for finished).
		ShortLockGuard sguard(&Port->lState);
		Port->IssuedCommands |= 1u << slot;
		Port->InFlight |= 1u << slot;
		Port->SlotStatus[slot] = AHCI_SLOT_PENDING;
		Port->CommandThreads[slot] = Proc_GetCurThread();
		AHCI_int_PortWrite(Port, AHCI_PxCI, 1u << slot);
	}
	return AHCI_WaitForInterrupt(Port, slot, AHCI_TIMEOUT_MS);
}

} // namespace

extern "C" {

void AHCI_int_RecoverPort(tAHCI_Port *Port)
{
	const tAHCI_Ctrlr *c = Port->Ctrlr;
	// Stopping the engine ends the controller's part; resetting the link
	// ends the device's, so nothing more moves into memory.
	if (!AHCI_int_StopEngine(Port))
		Log_Warning("AHCI", "Port %i:%i: command engine did not stop", c->ID, Port->Idx);
	const Uint32 sctl = AHCI_int_PortRead(Port, AHCI_PxSCTL) & ~0xFu;
	AHCI_int_PortWrite(Port, AHCI_PxSCTL, sctl | 1);
	Time_Delay(2);
	AHCI_int_PortWrite(Port, AHCI_PxSCTL, sctl);
	AHCI_int_WaitFor(kResetWaitMs, [&] { return (AHCI_int_PortRead(Port, AHCI_PxSSTS) & 0xF) == 3; });
	AHCI_int_PortWrite(Port, AHCI_PxSERR, 0xFFFFFFFF);
	AHCI_int_PortWrite(Port, AHCI_PxIS, 0xFFFFFFFF);
	AHCI_int_PortWrite(Port, AHCI_PxIE, AHCI_PxIE_VALUE);
	{
		ShortLockGuard guard(&Port->lState);
		FailAllLocked(Port);
		Port->bNeedsRecovery = false;
	}
	if (!AHCI_int_StartPort(Port))
		Log_Error("AHCI", "Port %i:%i: device stays busy after a reset, port left stopped", c->ID,
		          Port->Idx);
}

namespace
{

int WaitSlot(tAHCI_Port *Port, int Slot, int Timeout);

} // namespace

int AHCI_WaitForInterrupt(tAHCI_Port *Port, int Slot, int Timeout)
{
	const int r = WaitSlot(Port, Slot, Timeout);
	// Only now, its timer off the list, may the slot be chosen again.
	ShortLockGuard guard(&Port->lState);
	Port->CommandThreads[Slot] = nullptr;
	Port->IssuedCommands &= ~(1u << Slot);
	return r;
}

} // extern "C"

namespace
{

int WaitSlot(tAHCI_Port *Port, int Slot, int Timeout)
{
	// Not on the stack: kernel stacks are private to an address space and
	// the clock walks the timer list in whichever one it interrupts.
	tTimer &timer = Port->SlotTimers[Slot];
	Time_InitTimer(&timer, nullptr, nullptr);
	Time_ScheduleTimer(&timer, Timeout);
	int st;
	for (;;) {
		st = SlotStatus(Port, Slot);
		if (st != AHCI_SLOT_PENDING)
			break;
		const Uint32 ev = Threads_WaitEvents(THREAD_EVENT_TIMER | THREAD_EVENT_DRIVER);
		if (ev & THREAD_EVENT_TIMER) {
			st = SlotStatus(Port, Slot);
			break;
		}
	}
	Time_RemoveTimer(&timer);

	if (st == AHCI_SLOT_PENDING) {
		Log_Notice("AHCI", "Timeout of %i ms exceeded", Timeout);
		MutexGuard guard(&Port->lCommandSlots);
		// It may have finished while we took the lock.
		if (SlotStatus(Port, Slot) == AHCI_SLOT_DONE) {
			Threads_ClearEvent(THREAD_EVENT_TIMER | THREAD_EVENT_DRIVER);
			return 0;
		}
		AHCI_int_RecoverPort(Port);
		Threads_ClearEvent(THREAD_EVENT_TIMER | THREAD_EVENT_DRIVER);
		return 1;
	}
	if (st == AHCI_SLOT_FAILED) {
		MutexGuard guard(&Port->lCommandSlots);
		RecoverIfFlagged(Port);
	}
	Threads_ClearEvent(THREAD_EVENT_TIMER | THREAD_EVENT_DRIVER);
	return st == AHCI_SLOT_DONE ? 0 : 2;
}

} // namespace

extern "C" {

int AHCI_DoFIS(tAHCI_Port *Port, int bWrite, size_t CmdSize, const void *CmdData, size_t PktSize,
               const void *PktData, size_t OutSize, void *OutData)
{
	if (!Port || !CmdData || (PktSize && !PktData) || (OutSize && !OutData))
		return -1;
	if (CmdSize > 64) {
		Log_Error("AHCI", "_DoFIS: Command FIS size %i > 64", (int)CmdSize);
		return -1;
	}
	if (PktSize > 16) {
		Log_Error("AHCI", "_DoFIS: ATAPI packet size %i > 64", (int)PktSize);
		return -1;
	}

	if (!OutSize)
		return RunCommand(Port, bWrite, CmdSize, CmdData, PktSize, PktData, ahci::PRDPlan{});
	const ahci::PRDPlan plan = ahci::PlanPRDs(
	    (tVAddr)OutData, OutSize, [bWrite](tVAddr v) { return DMAPhys(v, bWrite); }, KERNEL_BASE);
	if (plan.Count > 0)
		return RunCommand(Port, bWrite, CmdSize, CmdData, PktSize, PktData, plan);

	// Odd, user or scattered buffers go through the bounce pages.
	if (OutSize > 2 * PAGE_SIZE || !Port->Bounce)
		return -1;
	MutexGuard guard(&Port->lBounce);
	const ahci::PRDPlan bplan = ahci::PlanPRDs(
	    (tVAddr)Port->Bounce, OutSize,
	    [Port](tVAddr v) { return Port->BouncePhys + (tPAddr)(v - (tVAddr)Port->Bounce); }, KERNEL_BASE);
	if (bWrite)
		memcpy(Port->Bounce, OutData, OutSize);
	const int r = RunCommand(Port, bWrite, CmdSize, CmdData, PktSize, PktData, bplan);
	if (r == 0 && !bWrite)
		memcpy(OutData, Port->Bounce, OutSize);
	return r;
}

int AHCI_ReadFIS(tAHCI_Port *Port, size_t CmdSize, const void *CmdData, size_t PktSize, const void *PktData,
                 size_t OutSize, void *OutData)
{
	return AHCI_DoFIS(Port, 0, CmdSize, CmdData, PktSize, PktData, OutSize, OutData);
}

int AHCI_WriteFIS(tAHCI_Port *Port, size_t CmdSize, const void *CmdData, size_t PktSize, const void *PktData,
                  size_t OutSize, const void *OutData)
{
	return AHCI_DoFIS(Port, 1, CmdSize, CmdData, PktSize, PktData, OutSize, const_cast<void *>(OutData));
}

void AHCI_IRQHandler(int UNUSED_IRQ, void *Data)
{
	(void)UNUSED_IRQ;
	tAHCI_Ctrlr *c = (tAHCI_Ctrlr *)Data;
	if (!c || !c->MMIO)
		return;
	const Uint32 is = AHCI_int_HBARead(c, AHCI_IS) & c->ImplementedPorts;
	if (!is)
		return; // another device on the line
	for (int k = 0; k < c->PortCount; k++) {
		tAHCI_Port *p = &c->Ports[k];
		if (is & (1u << p->Idx))
			HandlePort(p);
	}
	AHCI_int_HBAWrite(c, AHCI_IS, is);
}

int AHCI_ReadSectors(void *Ptr, Uint64 Address, size_t Count, void *Buffer)
{
	tAHCI_Port *port = (tAHCI_Port *)Ptr;
	if (!port || !port->bPresent || !Buffer || Count > 0x7FFFFFFF / ahci::kSectorSize)
		return 0;
	const size_t todo = (size_t)ata::SectorsOnDisk(port->SectorCount, Address, Count);
	Uint8 *buf = (Uint8 *)Buffer;
	memset(buf, 0xFF, todo * ahci::kSectorSize);
	size_t done = 0;
	while (done < todo) {
		const Uint n =
		    todo - done > ahci::kMaxPieceSectors ? ahci::kMaxPieceSectors : (Uint)(todo - done);
		const ahci::RegisterFIS fis = ahci::ReadFIS(Address + done, n);
		Uint8 *piece = buf + done * ahci::kSectorSize;
		int r = AHCI_DoFIS(port, 0, sizeof fis.b, fis.b, 0, nullptr, n * ahci::kSectorSize, piece);
		if (r == 2)
			r = AHCI_DoFIS(port, 0, sizeof fis.b, fis.b, 0, nullptr, n * ahci::kSectorSize,
			               piece);
		if (r != 0) {
			if (r == 1)
				Log_Notice("AHCI", "Timeout reading from disk");
			// A piece that failed part-way may have left some of its bytes.
			memset(piece, 0xFF, (todo - done) * ahci::kSectorSize);
			break;
		}
		done += n;
	}
	return (int)done;
}

int AHCI_WriteSectors(void *Ptr, Uint64 Address, size_t Count, const void *Buffer)
{
	(void)Ptr;
	(void)Address;
	(void)Count;
	(void)Buffer;
	return 0;
}

} // extern "C"
