/*
 * UHCI host-controller driver.
 *
 * Schedule: the frame list enters, every fourth frame, one of 64 256 ms
 * interrupt queue heads, which chain down the interrupt tree to the 4 ms
 * head, then the control head, then the bulk head. Every transfer gets a
 * queue head of its own, linked right after its section's head, with its
 * descriptors hanging below; so one transfer that halts (a stall, a short
 * packet with SPD) never blocks another, and finishing one is unlinking
 * its queue head. Interrupt polls are such queue heads after their
 * interrupt-tree head.
 *
 * Descriptors and queue heads come from the controller's own pool of
 * 128-byte slots: 16 bytes for the controller, a 64-byte bounce buffer
 * (every UHCI packet fits) and the driver's bookkeeping. Data always goes
 * through the bounces, so the controller never sees a caller's buffer: a
 * cancelled IN cannot write into memory its caller has moved on from. A
 * slot unlinked from the schedule is reused only two frames later, when
 * the controller can no longer be reading it.
 *
 * Toggles live per endpoint and direction; a transfer starts from the
 * stored one and, on completion, advances it by the packets that went
 * through. Completion: the interrupt signals the controller's semaphore,
 * its "UHCI Interrupt Handler" thread scans the controller's transfers
 * under lLock, claims finished ones, copies IN data out and calls their
 * callbacks without the lock.
 *
 * lLock (a mutex) guards the transfer list, the pool, the endpoint table
 * and every schedule link.
 */
#include "uhci_sched.h"
#include "USB/Core/hcd_endpoints.h"
#include "USB/Core/hcd_worker.h"
#include "USB/Core/usb_core.h"
#include <desctab.h>
#include <drv_pci.h>
#include <mm_virt.h>
#include <modules.h>
#include <threads.h>
#include <timers.h>

// The EHCI driver, when built in: it hands its ports over itself.
extern "C" __attribute__((weak)) int EHCI_IsRunning(tPCIDev Dev);

namespace
{

constexpr int kMaxControllers = 8;
constexpr int kPoolPages = 16;
constexpr int kSlotSize = 128, kSlotsPerPage = 4096 / kSlotSize, kSlots = kPoolPages * kSlotsPerPage;
constexpr int kMaxPacket = 64;
constexpr size_t kMaxTransfer = 8192;

enum Reg : Uint16 {
	USBCMD = 0x00,
	USBSTS = 0x02,
	USBINTR = 0x04,
	FRNUM = 0x06,
	FLBASEADD = 0x08,
	SOFMOD = 0x0C,
	PORTSC1 = 0x10,
};

struct alignas(16) Slot {
	volatile Uint32 Link, Control, Token, Buffer; // a TD; a QH uses Link and Control (element)
	Uint8 Bounce[kMaxPacket];
	struct Op *Owner;
	Uint16 ReqLen;
	Uint8 State; // kFree, kUsed, kRetiring
	Uint8 Pid;
	Uint16 FreeFrame;
	Uint16 Next; // next TD slot of the transfer, 0xFFFF at the end
	Uint8 _pad[kSlotSize - 16 - kMaxPacket - 16];
};
static_assert(sizeof(Slot) == kSlotSize);
enum : Uint8 { kFree = 0, kUsed = 1, kRetiring = 2 };
constexpr Uint16 kNoSlot = 0xFFFF;

struct Endpt {
	Uint16 MaxPacket;
	Uint8 Type; // 0 free, 1 control, 2 bulk
	Uint8 Speed;
	Uint8 Tgl[2]; // [0] OUT, [1] IN
};

enum OpState : Uint8 { kPending, kClaimed, kIdle, kInCallback };

struct Controller;

} // namespace

extern "C" void UHCI_CheckPortUpdate(void *Ptr);

namespace
{

struct Op {
	Op *NextOp;
	Controller *Cont;
	Uint16 QH, FirstTD, DataTD, StatusTD;
	OpState State;
	bool Poll, In, Control, Stopped;
	bool RearmPending; // re-armed while its callback still ran
	Endpt *Ep;         // bulk: toggle owner
	int Dir;
	Uint8 StartTgl;
	void *UserBuf;
	size_t Length;
	tUSBHostCb Cb;
	void *CbData;
	int Group; // interrupt queue head, polls
	size_t Result;
};

struct Controller {
	tPCIDev PciId;
	Uint16 IOBase;
	int IRQNum;
	Uint32 *FrameList;
	tPAddr PhysFrameList;
	Slot *Sched; // 130 queue heads: interrupt tree, spare, control, bulk
	tPAddr PhysSched;
	Slot *Pool[kPoolPages];
	tPAddr PoolPhys[kPoolPages];
	tMutex lLock;
	tSemaphore IrqSem;
	Op *Ops GUARDED_BY(lLock);
	int InterruptLoad[128] GUARDED_BY(lLock);
	Endpt *DevInfo[128] GUARDED_BY(lLock);
	tUSBHub *RootHub;
	tThread *Thread;
	tTimer *PortTimer;
};

Controller gUHCI_Controllers[kMaxControllers];
int giUHCI_Count;

constexpr int kControlQH = 128, kBulkQH = 129;

Uint16 In16(Controller *C, Uint16 R)
{
	return inw(C->IOBase + R);
}
void Out16(Controller *C, Uint16 R, Uint16 V)
{
	outw(C->IOBase + R, V);
}

Slot &SlotAt(Controller *C, Uint16 i)
{
	return C->Pool[i / kSlotsPerPage][i % kSlotsPerPage];
}
Uint32 SlotPhys(Controller *C, Uint16 i)
{
	return (Uint32)(C->PoolPhys[i / kSlotsPerPage] + (i % kSlotsPerPage) * kSlotSize);
}
Uint32 SchedPhys(Controller *C, int q)
{
	return (Uint32)(C->PhysSched + q * 16);
}
volatile Uint32 *SchedQH(Controller *C, int q)
{
	return (volatile Uint32 *)((Uint8 *)C->Sched + q * 16);
}

Uint16 Frame(Controller *C)
{
	return In16(C, FRNUM) & 0x7FF;
}

// Slots the controller may still be reading are kept two frames.
int AllocSlots(Controller *C, int N, Uint16 *Out) REQUIRES(C->lLock)
{
	const Uint16 now = Frame(C);
	const bool halted = In16(C, USBSTS) & 0x20;
	int got = 0;
	for (Uint16 i = 0; i < kSlots && got < N; i++) {
		Slot &s = SlotAt(C, i);
		if (s.State == kRetiring && (halted || ((now - s.FreeFrame) & 0x7FF) >= 2))
			s.State = kFree;
		if (s.State == kFree)
			Out[got++] = i;
	}
	if (got < N)
		return -1;
	for (int k = 0; k < N; k++) {
		Slot &s = SlotAt(C, Out[k]);
		s.State = kUsed;
		s.Link = uhci::kLinkTerminate;
		s.Control = 0;
		s.Token = 0;
		s.Buffer = 0;
		s.Owner = nullptr;
		s.Next = kNoSlot;
	}
	return 0;
}

void RetireSlot(Controller *C, Uint16 i) REQUIRES(C->lLock)
{
	Slot &s = SlotAt(C, i);
	s.State = kRetiring;
	s.FreeFrame = Frame(C);
	s.Owner = nullptr;
}

void RetireOp(Controller *C, Op *O) REQUIRES(C->lLock)
{
	for (Uint16 t = O->FirstTD; t != kNoSlot;) {
		const Uint16 n = SlotAt(C, t).Next;
		RetireSlot(C, t);
		t = n;
	}
	RetireSlot(C, O->QH);
}

// Links the op's queue head after queue head Head of the schedule.
void LinkAfter(Controller *C, int Head, Op *O) REQUIRES(C->lLock)
{
	Slot &qh = SlotAt(C, O->QH);
	volatile Uint32 *h = SchedQH(C, Head);
	qh.Link = h[0];
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	h[0] = SlotPhys(C, O->QH) | uhci::kLinkQH;
}

// Unlinks the op's queue head: whatever points at it takes its link.
void Unlink(Controller *C, Op *O) REQUIRES(C->lLock)
{
	const Uint32 me = SlotPhys(C, O->QH) | uhci::kLinkQH;
	const Uint32 next = SlotAt(C, O->QH).Link;
	for (int q = 0; q < 130; q++) {
		volatile Uint32 *h = SchedQH(C, q);
		if (h[0] == me)
			h[0] = next;
	}
	for (Op *o = C->Ops; o; o = o->NextOp) {
		if (o != O && SlotAt(C, o->QH).Link == me)
			SlotAt(C, o->QH).Link = next;
	}
}

void AddOp(Controller *C, Op *O) REQUIRES(C->lLock)
{
	O->NextOp = C->Ops;
	C->Ops = O;
}

void RemoveOp(Controller *C, Op *O) REQUIRES(C->lLock)
{
	for (Op **pp = &C->Ops; *pp; pp = &(*pp)->NextOp) {
		if (*pp == O) {
			*pp = O->NextOp;
			return;
		}
	}
}

Endpt *GetEndpt(Controller *C, int EndptID) REQUIRES(C->lLock)
{
	return usbhcd::Get(C->DevInfo, EndptID);
}

// Fills a TD slot for one packet; OUT data goes into its bounce now.
void FillTD(Controller *C, Uint16 Idx, Op *O, Uint8 Pid, int EndptID, int Toggle, const void *Data,
            Uint16 Len, bool Last, bool LowSpeed) REQUIRES(C->lLock)
{
	Slot &s = SlotAt(C, Idx);
	s.Owner = O;
	s.Pid = Pid;
	s.ReqLen = Len;
	if (Pid != uhci::kPidIn && Len)
		memcpy(s.Bounce, Data, Len);
	s.Buffer = SlotPhys(C, Idx) + 16;
	s.Token = uhci::TDToken(Pid, USB_EP_ADDR(EndptID), USB_EP_NUM(EndptID), Toggle, Len);
	s.Control = uhci::TDControl(LowSpeed, Pid == uhci::kPidIn, Last);
}

// Chains TD slots under the op's QH (depth first), the QH's element at
// the first.
void ChainTDs(Controller *C, Op *O, const Uint16 *TDs, int N) REQUIRES(C->lLock)
{
	for (int i = 0; i < N; i++) {
		Slot &s = SlotAt(C, TDs[i]);
		s.Next = i + 1 < N ? TDs[i + 1] : kNoSlot;
		s.Link = i + 1 < N ? (SlotPhys(C, TDs[i + 1]) | uhci::kLinkDepth) : uhci::kLinkTerminate;
	}
	O->FirstTD = N ? TDs[0] : kNoSlot;
	Slot &qh = SlotAt(C, O->QH);
	qh.Control = N ? SlotPhys(C, TDs[0]) : uhci::kLinkTerminate;
}

// Looks at one pending op; true when it has finished (Result set).
bool CheckOp(Controller *C, Op *O) REQUIRES(C->lLock)
{
	size_t bytes = 0;
	int good = 0;
	for (Uint16 t = O->FirstTD; t != kNoSlot; t = SlotAt(C, t).Next) {
		Slot &s = SlotAt(C, t);
		const Uint32 ctl = s.Control;
		if (ctl & uhci::kCtlActive)
			return false;
		if (ctl & uhci::kStatusErrorMask) {
			O->Result = (ctl & uhci::kStatusStall) ? USB_XFER_STALL : USB_XFER_FAILED;
			if (O->Ep)
				O->Ep->Tgl[O->Dir] = (Uint8)((O->StartTgl + good) & 1);
			return true;
		}
		const Uint32 n = uhci::TDActualLength(ctl, s.ReqLen);
		const bool data = s.Pid != uhci::kPidSetup && !(O->Control && t == O->StatusTD);
		if (data) {
			bytes += n;
			good++;
		}
		if (data && s.Pid == uhci::kPidIn && n < s.ReqLen) {
			// Short packet: the queue stopped here (SPD).
			if (O->Control && O->StatusTD != kNoSlot && s.Next != O->StatusTD) {
				SlotAt(C, O->QH).Control = SlotPhys(C, O->StatusTD);
				// The skipped packets leave the walk and the pool.
				for (Uint16 k = s.Next; k != O->StatusTD && k != kNoSlot;) {
					const Uint16 after = SlotAt(C, k).Next;
					RetireSlot(C, k);
					k = after;
				}
				s.Next = O->StatusTD;
				return false;
			}
			if (!O->Control)
				break;
		}
	}
	O->Result = bytes;
	if (O->Ep)
		O->Ep->Tgl[O->Dir] = (Uint8)((O->StartTgl + good) & 1);
	return true;
}

void CopyIn(Controller *C, Op *O)
{
	if (!O->In || USB_XferFailed(O->Result))
		return;
	size_t at = 0;
	for (Uint16 t = O->FirstTD; t != kNoSlot && at < O->Length; t = SlotAt(C, t).Next) {
		Slot &s = SlotAt(C, t);
		if (s.Pid != uhci::kPidIn || (O->Control && t == O->StatusTD))
			continue;
		const Uint32 n = uhci::TDActualLength(s.Control, s.ReqLen);
		const size_t take = n < O->Length - at ? n : O->Length - at;
		memcpy((Uint8 *)O->UserBuf + at, s.Bounce, take);
		at += take;
		if (n < s.ReqLen)
			break;
	}
}

// Arms an idle poll's descriptor again.
void Rearm(Controller *C, Op *O) REQUIRES(C->lLock)
{
	Slot &td = SlotAt(C, O->FirstTD);
	td.Control = uhci::TDControl((td.Control & uhci::kCtlLowSpeed) != 0, O->In, true);
	O->State = kPending;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	SlotAt(C, O->QH).Control = SlotPhys(C, O->FirstTD);
}

// Claims finished transfers and runs their callbacks.
void Scan(Controller *C)
{
	for (;;) {
		Op *done = nullptr;
		{
			MutexGuard guard(&C->lLock);
			for (Op *o = C->Ops; o; o = o->NextOp) {
				if (o->State == kPending && CheckOp(C, o)) {
					done = o;
					break;
				}
			}
			if (!done)
				return;
			if (done->Poll)
				done->State = kInCallback;
			else {
				Unlink(C, done);
				done->State = kClaimed;
			}
		}
		// Claimed: only this thread touches it until its callback is done
		// (FreeOp waits for the poll; a one-shot's caller waits for us).
		CopyIn(C, done);
		const size_t r = done->Result;
		tUSBHostCb cb = done->Cb;
		void *data = done->CbData;
		if (done->Poll) {
			if (!USB_XferFailed(r))
				SlotAt(C, done->FirstTD).Token =
				    SlotAt(C, done->FirstTD).Token ^ (1u << 19); // next DATAx
			cb(data, done->UserBuf, r);
			MutexGuard guard(&C->lLock);
			done->State = kIdle;
			if (done->RearmPending) {
				done->RearmPending = false;
				Rearm(C, done);
			}
		} else
			cb(data, done->UserBuf, r);
	}
}

// Root ports report no change by interrupt: look four times a second.
void PortTimer(void *Ptr)
{
	Controller *C = (Controller *)Ptr;
	UHCI_CheckPortUpdate(C);
	Time_ScheduleTimer(C->PortTimer, 250);
}

void InterruptThread(void *Ptr)
{
	usbhcd::ServeInterrupts((Controller *)Ptr, "UHCI Interrupt Handler", Scan);
}

void InterruptHandler(int IRQ, void *Ptr)
{
	UNUSED(IRQ);
	Controller *C = (Controller *)Ptr;
	const Uint16 sts = In16(C, USBSTS);
	if (sts == 0xFFFF || !(sts & 0x1F))
		return; // not ours (the line is shared)
	if (sts & 0x08)
		Log_Notice("UHCI", "Host System Error");
	if (sts & 0x10)
		Log_Error("UHCI", "Host controller process error on controller %p", C);
	Out16(C, USBSTS, sts & 0x1F);
	if (sts & 0x03)
		Semaphore_SignalFromIRQ(&C->IrqSem, 1);
}

} // namespace

namespace
{

void *InitEndpt(void *Ptr, int Type, int Endpoint, size_t MaxPacketSize)
{
	Controller *C = (Controller *)Ptr;
	if ((Endpoint & 0xFFF) > 4095 || Endpoint < 0)
		return nullptr;
	if (MaxPacketSize > (size_t)kMaxPacket || MaxPacketSize == 0) {
		Log_Warning("UHCI", "MaxPacketSize for %x greater than controller max (%i > %i)",
		            Endpoint & 0xFFF, (int)MaxPacketSize, kMaxPacket);
		return nullptr;
	}
	MutexGuard guard(&C->lLock);
	Endpt *e = GetEndpt(C, Endpoint);
	if (!e)
		return nullptr;
	if (e->Type) {
		Log_Warning("UHCI", "Endpoint %x reused?", Endpoint & 0xFFF);
		return nullptr;
	}
	e->MaxPacket = (Uint16)MaxPacketSize;
	e->Type = (Uint8)Type;
	e->Speed = (Uint8)USB_EP_SPEED(Endpoint);
	e->Tgl[0] = e->Tgl[1] = 0;
	return usbhcd::HandleFor(Endpoint);
}

using usbhcd::IsEndptHandle;

// A transfer's record with its QH and N - 1 TDs in Slots[0..N); NULL,
// with nothing held, when either runs out.
Op *NewOp(Controller *C, int N, Uint16 *Slots, tUSBHostCb Cb, void *CbData) REQUIRES(C->lLock)
{
	if (AllocSlots(C, N, Slots) < 0) {
		Log_Error("UHCI", "No avaliable TDs, transaction dropped");
		return nullptr;
	}
	Op *o = (Op *)calloc(1, sizeof(Op));
	if (!o) {
		for (int i = 0; i < N; i++)
			SlotAt(C, Slots[i]).State = kFree;
		return nullptr;
	}
	o->Cont = C;
	o->Cb = Cb;
	o->CbData = CbData;
	o->QH = Slots[0];
	return o;
}

// An interrupt poll's end: off the schedule, its slots and bandwidth back.
void StopPoll(Controller *C, Op *o) REQUIRES(C->lLock)
{
	Unlink(C, o);
	RemoveOp(C, o);
	RetireOp(C, o);
	C->InterruptLoad[o->Group] -= (int)o->Length;
}

} // namespace

extern "C" {

void *UHCI_InitControl(void *Ptr, int Endpoint, size_t MaxPacketSize)
{
	return InitEndpt(Ptr, 1, Endpoint, MaxPacketSize);
}
void *UHCI_InitBulk(void *Ptr, int Endpoint, size_t MaxPacketSize)
{
	return InitEndpt(Ptr, 2, Endpoint, MaxPacketSize);
}

void UHCI_RemoveEndpoint(void *Ptr, void *Handle)
{
	usbhcd::Remove<Op>((Controller *)Ptr, Handle, kInCallback, StopPoll);
}

void *UHCI_InitInterrupt(void *Ptr, int Endpoint, int bOutbound, int Period, tUSBHostCb Cb, void *CbData,
                         void *Buf, size_t Len)
{
	Controller *C = (Controller *)Ptr;
	if (Period <= 0 || Len == 0 || Len > (size_t)kMaxPacket || !Cb)
		return nullptr;
	Op *o = (Op *)calloc(1, sizeof(Op));
	if (!o)
		return nullptr;
	o->Cont = C;
	o->Poll = true;
	o->In = !bOutbound;
	o->UserBuf = Buf;
	o->Length = Len;
	o->Cb = Cb;
	o->CbData = CbData;
	o->StatusTD = kNoSlot;
	MutexGuard guard(&C->lLock);
	Uint16 slots[2];
	if (AllocSlots(C, 2, slots) < 0) {
		free(o);
		Log_Error("UHCI", "No avaliable TDs, transaction dropped");
		return nullptr;
	}
	o->QH = slots[0];
	FillTD(C, slots[1], o, bOutbound ? uhci::kPidOut : uhci::kPidIn, Endpoint, 0, Buf, (Uint16)Len, true,
	       USB_EP_SPEED(Endpoint) == USB_SPEED_LOW);
	ChainTDs(C, o, &slots[1], 1);
	o->Group = uhci::PlacePoll(C->InterruptLoad, Period > 32 ? 32 : Period);
	C->InterruptLoad[o->Group] += (int)Len;
	o->State = kPending;
	AddOp(C, o);
	LinkAfter(C, o->Group, o);
	return o;
}

void UHCI_RearmInterrupt(void *Ptr, void *Handle)
{
	Controller *C = (Controller *)Ptr;
	Op *o = (Op *)Handle;
	MutexGuard guard(&C->lLock);
	if (o->State == kInCallback)
		o->RearmPending = true; // the delivery overtook the callback's return
	else if (o->State == kIdle)
		Rearm(C, o);
}

void *UHCI_SendControl(void *Ptr, void *Handle, tUSBHostCb Cb, void *CbData, int isOutbound,
                       const void *SetupData, size_t SetupLength, const void *OutData, size_t OutLength,
                       void *InData, size_t InLength)
{
	Controller *C = (Controller *)Ptr;
	if (!Handle) {
		Log_Error("UHCI", "Passed a NULL Endpoint handle");
		return nullptr;
	}
	if (!IsEndptHandle(Handle) || SetupLength != 8 || !Cb)
		return nullptr;
	const int id = (int)(tVAddr)Handle - 1;
	const size_t len = isOutbound ? OutLength : InLength;
	const Uint8 *data = (const Uint8 *)(isOutbound ? OutData : InData);
	if (len && !data)
		return nullptr;
	MutexGuard guard(&C->lLock);
	Endpt *e = usbhcd::Find(C->DevInfo, Handle, 1);
	if (!e || len > kMaxTransfer)
		return nullptr;
	const int mps = e->MaxPacket;
	const int nData = (int)((len + mps - 1) / mps);
	const int n = 1 + nData + 1;
	Uint16 slots[2 + kMaxTransfer / 8 + 1];
	Op *o = NewOp(C, n + 1, slots, Cb, CbData);
	if (!o)
		return nullptr;
	const bool ls = e->Speed == USB_SPEED_LOW;
	o->Control = true;
	o->In = !isOutbound;
	o->UserBuf = isOutbound ? nullptr : InData;
	o->Length = len;
	Uint16 *tds = slots + 1;
	FillTD(C, tds[0], o, uhci::kPidSetup, id, 0, SetupData, 8, false, ls);
	const Uint8 pid = isOutbound ? uhci::kPidOut : uhci::kPidIn;
	for (int i = 0; i < nData; i++) {
		const size_t at = (size_t)i * mps;
		const Uint16 l = (Uint16)(len - at < (size_t)mps ? len - at : mps);
		FillTD(C, tds[1 + i], o, pid, id, (i + 1) & 1, data + at, l, false, ls);
	}
	FillTD(C, tds[n - 1], o, isOutbound ? uhci::kPidIn : uhci::kPidOut, id, 1, nullptr, 0, true, ls);
	o->StatusTD = tds[n - 1];
	// A status stage IN must not stop the queue as a short packet.
	SlotAt(C, tds[n - 1]).Control = SlotAt(C, tds[n - 1]).Control & ~uhci::kCtlSPD;
	ChainTDs(C, o, tds, n);
	o->State = kPending;
	AddOp(C, o);
	LinkAfter(C, kControlQH, o);
	return o;
}

void *UHCI_SendBulk(void *Ptr, void *Handle, tUSBHostCb Cb, void *CbData, int bOutbound, void *Data,
                    size_t Length)
{
	Controller *C = (Controller *)Ptr;
	if (!Handle) {
		Log_Error("UHCI", "_SendBulk passed a NULL endpoint handle");
		return nullptr;
	}
	if (!IsEndptHandle(Handle)) {
		Log_Error("UHCI", "_SendBulk passed an interrupt endpoint handle");
		return nullptr;
	}
	if (!Cb || Length > kMaxTransfer || (Length && !Data))
		return nullptr;
	const int id = (int)(tVAddr)Handle - 1;
	MutexGuard guard(&C->lLock);
	Endpt *e = usbhcd::Find(C->DevInfo, Handle, 2);
	if (!e && !usbhcd::Find(C->DevInfo, Handle, 1)) {
		Log_Error("UHCI", "_SendBulk passed an uninitialised handle");
		return nullptr;
	}
	if (!e) {
		Log_Error("UHCI", "_SendBulk passed an invalid endpoint type (%i!=2)", 1);
		return nullptr;
	}
	const int mps = e->MaxPacket;
	// A zero-length transfer is one empty packet.
	const int n = Length ? (int)((Length + mps - 1) / mps) : 1;
	Uint16 slots[1 + kMaxTransfer / 8];
	Op *o = NewOp(C, n + 1, slots, Cb, CbData);
	if (!o)
		return nullptr;
	o->In = !bOutbound;
	o->UserBuf = Data;
	o->Length = Length;
	o->Ep = e;
	o->Dir = bOutbound ? 0 : 1;
	o->StartTgl = e->Tgl[o->Dir];
	o->StatusTD = kNoSlot;
	const bool ls = e->Speed == USB_SPEED_LOW;
	for (int i = 0; i < n; i++) {
		const size_t at = (size_t)i * mps;
		const Uint16 l = (Uint16)(Length - at < (size_t)mps ? Length - at : mps);
		FillTD(C, slots[1 + i], o, bOutbound ? uhci::kPidOut : uhci::kPidIn, id,
		       (o->StartTgl + i) & 1, (const Uint8 *)Data + at, l, i == n - 1, ls);
	}
	ChainTDs(C, o, slots + 1, n);
	o->State = kPending;
	AddOp(C, o);
	LinkAfter(C, kBulkQH, o);
	return o;
}

int UHCI_FreeOp(void *Ptr, void *OpPtr)
{
	Controller *C = (Controller *)Ptr;
	Op *o = (Op *)OpPtr;
	// A lost interrupt must not turn a finished transfer into a time-out.
	Scan(C);
	int claimed;
	{
		MutexGuard guard(&C->lLock);
		claimed = o->State != kPending;
		if (!claimed) {
			Unlink(C, o);
			// Packets that went through still moved the toggle.
			CheckOp(C, o);
		}
		RemoveOp(C, o);
		RetireOp(C, o);
	}
	free(o);
	return claimed;
}

// Root ports, with hub-class feature numbers: 1 enable, 4 reset, 16
// connection change (clear only). The change bits are written back as 0.
static void PortFeature(void *Ptr, int Port, int Feat, bool Set)
{
	Controller *C = (Controller *)Ptr;
	if (Port < 0 || Port > 1)
		return;
	const Uint16 reg = PORTSC1 + 2 * Port;
	Uint16 bit;
	switch (Feat) {
	case 1:
		bit = 0x4;
		break;
	case 4:
		bit = 0x200;
		break;
	case 16:
		if (!Set)
			Out16(C, reg, (In16(C, reg) & ~0x000A) | 0x2);
		return;
	default:
		return;
	}
	const Uint16 v = In16(C, reg) & ~0x000A;
	Out16(C, reg, Set ? (v | bit) : (v & ~bit));
}

void UHCI_SetPortFeature(void *Ptr, int Port, int Feat)
{
	PortFeature(Ptr, Port, Feat, true);
}
void UHCI_ClearPortFeature(void *Ptr, int Port, int Feat)
{
	PortFeature(Ptr, Port, Feat, false);
}

int UHCI_GetPortStatus(void *Ptr, int Port, int Flag)
{
	Controller *C = (Controller *)Ptr;
	if (Port < 0 || Port > 1)
		return 0;
	const Uint16 v = In16(C, PORTSC1 + 2 * Port);
	switch (Flag) {
	case 0:
		return v & 1;
	case 1:
		return (v >> 2) & 1;
	case 9:
		return (v >> 8) & 1;
	case 16:
		return (v >> 1) & 1;
	default:
		return 0;
	}
}

// Port I/O and queueing only: it runs from a timer too. The reset worker
// disconnects what was on a changed port and enumerates what is there now.
void UHCI_CheckPortUpdate(void *Ptr)
{
	Controller *C = (Controller *)Ptr;
	for (int port = 0; port < 2; port++) {
		const Uint16 reg = PORTSC1 + 2 * port;
		const Uint16 v = In16(C, reg);
		const bool changed = v & 2, connected = v & 1;
		if (changed)
			Out16(C, reg, (v & ~0x000A) | 0x2);
		tUSBHubPort &p = C->RootHub->Ports[port];
		if (changed || (connected && !p.Dev && p.Status == 0))
			USB_PortCtl_BeginReset(C->RootHub, port);
	}
}

} // extern "C"

namespace
{

int InitHost(Controller *C)
{
	C->FrameList = (Uint32 *)MM_AllocDMA(1, 32, &C->PhysFrameList);
	if (!C->FrameList) {
		Log_Warning("UHCI", "Unable to allocate frame list, aborting");
		return -1;
	}
	C->Sched = (Slot *)MM_AllocDMA(1, 32, &C->PhysSched);
	if (!C->Sched) {
		Log_Warning("UHCI", "Unable to allocate QH page, aborting");
		return -1;
	}
	memset((void *)C->Sched, 0, 4096);
	for (int i = 0; i < kPoolPages; i++) {
		C->Pool[i] = (Slot *)MM_AllocDMA(1, 32, &C->PoolPhys[i]);
		if (!C->Pool[i]) {
			Log_Warning("UHCI", "Unable to allocate TD pool, aborting");
			return -1;
		}
		memset((void *)C->Pool[i], 0, 4096);
	}
	// The interrupt tree, then control, then bulk.
	for (int q = 0; q < uhci::kNumIntQHs; q++) {
		const int parent = uhci::Parent(q);
		volatile Uint32 *h = SchedQH(C, q);
		h[0] = (parent < 0 ? SchedPhys(C, kControlQH) : SchedPhys(C, parent)) | uhci::kLinkQH;
		h[1] = uhci::kLinkTerminate;
	}
	SchedQH(C, kControlQH)[0] = SchedPhys(C, kBulkQH) | uhci::kLinkQH;
	SchedQH(C, kControlQH)[1] = uhci::kLinkTerminate;
	SchedQH(C, kBulkQH)[0] = uhci::kLinkTerminate;
	SchedQH(C, kBulkQH)[1] = uhci::kLinkTerminate;
	for (int f = 0; f < 1024; f++)
		C->FrameList[f] =
		    (f % 4 == 0 ? SchedPhys(C, uhci::FrameQH(f)) : SchedPhys(C, kControlQH)) | uhci::kLinkQH;

	// The firmware left the controller running: stop it, take it from the
	// firmware's legacy support, reset it.
	Out16(C, USBCMD, 0);
	for (int i = 0; i < 20 && !(In16(C, USBSTS) & 0x20); i++)
		Time_Delay(1);
	PCI_ConfigWrite(C->PciId, 0xC0, 2, 0x8F00);
	Out16(C, USBINTR, 0);
	Out16(C, USBCMD, 4); // global reset
	Time_Delay(20);
	Out16(C, USBCMD, 0);
	Time_Delay(2);
	Out16(C, USBCMD, 2); // host controller reset
	for (int i = 0; i < 50 && (In16(C, USBCMD) & 2); i++)
		Time_Delay(1);
	PCI_SetCommand(C->PciId, 0x0005, 0); // I/O and bus mastering
	outb(C->IOBase + SOFMOD, 0x40);
	outd(C->IOBase + FLBASEADD, C->PhysFrameList);
	Out16(C, FRNUM, 0);
	Out16(C, USBSTS, 0x3F);
	Out16(C, USBINTR, 0x0F);
	PCI_ConfigWrite(C->PciId, 0xC0, 2, 0x2000);
	Out16(C, USBCMD, 0x81); // run, 64-byte max packets
	return 0;
}

} // namespace

namespace
{

// No EHCI driver runs here: an EHCI controller the firmware left running
// owns its ports and hides them from its UHCI companions. Stopping it and
// clearing its configure flag routes every port to the companions, which
// then serve full- and low-speed devices.
void RoutePortsToCompanions()
{
	for (tPCIDev id = -1; (id = PCI_GetDeviceByClass(0x0C0320, 0xFFFFFF, id)) >= 0;) {
		if (EHCI_IsRunning && EHCI_IsRunning(id))
			continue; // the EHCI driver hands ports over itself
		const Uint32 bar = PCI_GetBAR(id, 0);
		if ((bar & 1) || (bar & ~0xFu) == 0)
			continue;
		const tPAddr base = bar & ~0xFu;
		Uint8 *page = (Uint8 *)MM_MapHWPages(base & ~0xFFFu, 1);
		if (!page)
			continue;
		volatile Uint8 *cap = page + (base & 0xFFF);
		const Uint8 capLength = cap[0];
		if ((base & 0xFFF) + capLength + 0x44 <= 4096 && capLength >= 0x10) {
			volatile Uint32 *op = (volatile Uint32 *)(cap + capLength);
			op[0] = op[0] & ~1u; // USBCMD: stop
			for (int i = 0; i < 20 && !(op[1] & 0x1000); i++)
				Time_Delay(1); // until HCHalted
			op[2] = 0;             // no interrupts
			op[0x40 / 4] = 0;      // CONFIGFLAG: ports to the companions
			Log_Log("UHCI", "EHCI at PCI %i stopped, its ports go to the companions", id);
		}
		MM_UnmapHWPages(page, 1);
	}
}

} // namespace

extern "C" {

tUSBHostDef gUHCI_HostDef = {
    UHCI_InitInterrupt,  nullptr,
    UHCI_InitControl,    UHCI_InitBulk,
    UHCI_RemoveEndpoint, nullptr,
    UHCI_SendControl,    UHCI_SendBulk,
    UHCI_FreeOp,         UHCI_CheckPortUpdate,
    UHCI_SetPortFeature, UHCI_ClearPortFeature,
    UHCI_GetPortStatus,  UHCI_RearmInterrupt,
    kMaxTransfer,
};

} // extern "C"

extern "C" int UHCI_Initialise(char **Arguments)
{
	if (Arguments && Arguments[0] && strcmp(Arguments[0], "0") == 0)
		return MODULE_ERR_NOTNEEDED;
	RoutePortsToCompanions();
	tPCIDev id = -1;
	int found = 0;
	while ((id = PCI_GetDeviceByClass(0x0C0300, 0xFFFFFF, id)) >= 0) {
		if (found >= kMaxControllers) {
			Log_Warning("UHCI", "Over 8 UHCI controllers detected, ignoring rest");
			break;
		}
		Controller *C = &gUHCI_Controllers[found];
		C->PciId = id;
		const Uint32 bar4 = PCI_GetBAR(id, 4);
		if (!(bar4 & 1) || (bar4 & ~3u) == 0) {
			Log_Warning("UHCI", "PCI%i BAR4 is not an I/O range", id);
			continue;
		}
		C->IOBase = (Uint16)(bar4 & 0xFFFC);
		C->IRQNum = PCI_GetIRQ(id);
		C->lLock.Name = "UHCI";
		Semaphore_Init(&C->IrqSem, 0, 0, "UHCI", "Interrupt Queue");
		Log_Debug("UHCI", "Controller PCI #%i: IO Base = 0x%x, IRQ %i", id, C->IOBase, C->IRQNum);
		if (InitHost(C) < 0)
			return MODULE_ERR_MALLOC;
		if (IRQ_AddHandler(C->IRQNum, InterruptHandler, C) < 0)
			Log_Warning("UHCI", "Cannot attach IRQ %i", C->IRQNum);
		C->Thread = Proc_SpawnWorker(InterruptThread, C);
		C->RootHub = USB_RegisterHost(&gUHCI_HostDef, C, 2);
		if (C->RootHub) {
			UHCI_CheckPortUpdate(C); // devices present now need no wait for the poll
			C->PortTimer = Time_AllocateTimer(PortTimer, C);
			if (C->PortTimer)
				Time_ScheduleTimer(C->PortTimer, 250);
		}
		found++;
		giUHCI_Count = found;
	}
	return found ? MODULE_ERR_OK : MODULE_ERR_NOTNEEDED;
}

MODULE_DEFINE(0, 0x0005, USB_UHCI, UHCI_Initialise, nullptr, "USB_Core", "PCI");
