/*
 * EHCI host-controller driver, high-speed devices only.
 *
 * Ports whose device is not high speed go to the UHCI companions: a
 * low-speed device (line state K) at once, a full-speed one when the port
 * stays disabled after reset. Every control or bulk transfer gets a queue
 * head of its own on the asynchronous ring after the permanent head; an
 * interrupt poll gets one on the periodic chain every frame entry points
 * at (polled each frame). A queue head leaves the ring only through the
 * async-advance doorbell (or, periodic, two frames), so memory is reused
 * only when the controller has let go of it.
 *
 * Data goes through per-transfer bounce buffers (one DMA block of 16 KiB
 * from the controller's pool), so a cancelled transfer never writes into
 * a caller's buffer. qTDs carry the data toggle (DTC); an endpoint's next
 * toggle is read back from its last qTD when the transfer ends.
 *
 * lLock (a mutex) guards the pools, the transfer list, the endpoint table
 * and the schedule links; callbacks run on the controller's "EHCI
 * Interrupt Worker" without it.
 */
#include "ehci_regs.h"
#include "USB/Core/hcd_endpoints.h"
#include "USB/Core/hcd_worker.h"
#include "USB/Core/usb_core.h"
#include <desctab.h>
#include <drv_pci.h>
#include <mm_virt.h>
#include <modules.h>
#include <threads.h>
#include <timers.h>

using namespace ehci;

namespace
{

constexpr int kMaxControllers = 4;
constexpr int kBounces = 8;
constexpr size_t kBounceSize = 65536;
constexpr size_t kPerTD = 16384;                  // four whole pages from a page start
constexpr size_t kMaxTransfer = kBounceSize;      // bulk: four qTDs
constexpr size_t kMaxControl = 20480 - 4096 - 64; // control: setup at 0, one data qTD from 64
constexpr int kQTDs = 4096 / sizeof(qTD), kQHs = 4096 / 64;

struct Endpt {
	Uint16 MaxPacket;
	Uint8 Type; // 0 free, 1 control, 2 bulk
	Uint8 Tgl[2];
};

enum OpState : Uint8 { kPending, kClaimed, kIdle, kInCallback };

struct Op {
	Op *NextOp;
	int QH;
	int TD[6]; // setup, data..., status; or data alone
	Uint32 Asked[6];
	int nTD;
	int DataTD, nData; // the data qTDs: TD[DataTD .. DataTD + nData)
	int LastData;      // the last data qTD that ran (its toggle is the next)
	int Bounce;
	OpState State;
	bool Poll, In, Control, RearmPending;
	Endpt *Ep;
	int Dir;
	void *UserBuf;
	size_t Length;
	tUSBHostCb Cb;
	void *CbData;
	size_t Result;
};

struct Controller {
	tPCIDev PciId;
	volatile Uint8 *Cap;
	volatile Uint32 *OpRegs;
	int nPorts;
	tMutex lLock;
	tSemaphore IrqSem;
	Uint32 *FrameList;
	tPAddr PhysFrameList;
	qTD *TDs;
	tPAddr PhysTDs;
	bool TDUsed[kQTDs];
	int StopTD; // inactive: where a short bulk IN goes, ending its queue
	Uint8 *QHPage;
	tPAddr PhysQHs;
	bool QHUsed[kQHs];
	Uint8 *Bounce[kBounces];
	tPAddr PhysBounce[kBounces];
	bool BounceUsed[kBounces];
	Op *Ops;
	Endpt *DevInfo[128];
	tUSBHub *RootHub;
	tThread *Thread;
	tTimer *PortTimer;
};

Controller gaEHCI_Controllers[kMaxControllers];
int giEHCI_Count;

constexpr int kAsyncHead = 0, kPeriodicHead = 1;

Uint32 Rd(Controller *C, Uint32 R)
{
	return C->OpRegs[R / 4];
}
void Wr(Controller *C, Uint32 R, Uint32 V)
{
	C->OpRegs[R / 4] = V;
}
ehci::QH &QHAt(Controller *C, int I)
{
	return *(ehci::QH *)(C->QHPage + I * 64);
}
Uint32 QHPhys(Controller *C, int I)
{
	return (Uint32)(C->PhysQHs + I * 64);
}
Uint32 TDPhys(Controller *C, int I)
{
	return (Uint32)(C->PhysTDs + I * sizeof(qTD));
}

int Take(bool *Used, int N, int From = 0)
{
	for (int i = From; i < N; i++)
		if (!Used[i]) {
			Used[i] = true;
			return i;
		}
	return -1;
}

Endpt *GetEndpt(Controller *C, int ID)
{
	return usbhcd::Get(C->DevInfo, ID);
}

// Fills qTD I over Bytes of bounce B from Offset (a short IN stops at
// the stop qTD unless told otherwise).
void FillTD(Controller *C, int I, int B, size_t Offset, Uint32 Pid, Uint32 Bytes, bool Toggle, bool IOC)
{
	qTD &t = C->TDs[I];
	t.Next = kLinkTerminate;
	t.AltNext = TDPhys(C, C->StopTD);
	const tPAddr p = C->PhysBounce[B] + Offset;
	t.Buffer[0] = (Uint32)p;
	for (int k = 1; k < 5; k++)
		t.Buffer[k] = (Uint32)((p & ~0xFFFull) + k * 4096);
	t.Token = Token(Pid, Bytes, Toggle, IOC);
}

// Waits until the controller has moved past anything unlinked from the
// asynchronous ring (async-advance doorbell), at most 20 ms.
void AsyncAdvance(Controller *C)
{
	if (Rd(C, USBSTS) & kStsHalted)
		return;
	Wr(C, USBSTS, kStsAdvance);
	Wr(C, USBCMD, Rd(C, USBCMD) | kCmdDoorbell);
	// The answer comes within a micro-frame or two: look for it before
	// sleeping (a sleep lasts a whole timer tick).
	for (int i = 0; i < 20000 && !(Rd(C, USBSTS) & kStsAdvance); i++)
		__asm__ __volatile__("pause");
	for (int i = 0; i < 20 && !(Rd(C, USBSTS) & kStsAdvance); i++)
		Time_Delay(1);
	Wr(C, USBSTS, kStsAdvance);
}

void Unlink(Controller *C, Op *O)
{
	const Uint32 me = QHPhys(C, O->QH) | kLinkQH;
	const Uint32 next = QHAt(C, O->QH).HLink;
	if (QHAt(C, kAsyncHead).HLink == me)
		QHAt(C, kAsyncHead).HLink = next;
	if (QHAt(C, kPeriodicHead).HLink == me)
		QHAt(C, kPeriodicHead).HLink = next;
	for (Op *o = C->Ops; o; o = o->NextOp)
		if (o != O && QHAt(C, o->QH).HLink == me)
			QHAt(C, o->QH).HLink = next;
	if (O->Poll)
		Time_Delay(2); // two frames: the periodic walk has moved on
	else
		AsyncAdvance(C);
}

void Release(Controller *C, Op *O)
{
	for (int i = 0; i < O->nTD; i++)
		C->TDUsed[O->TD[i]] = false;
	C->QHUsed[O->QH] = false;
	C->BounceUsed[O->Bounce] = false;
	for (Op **pp = &C->Ops; *pp; pp = &(*pp)->NextOp)
		if (*pp == O) {
			*pp = O->NextOp;
			break;
		}
}

void LinkAfter(Controller *C, int Head, Op *O)
{
	ehci::QH &q = QHAt(C, O->QH);
	q.HLink = QHAt(C, Head).HLink;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	QHAt(C, Head).HLink = QHPhys(C, O->QH) | kLinkQH;
}

// Makes the op's queue head, its overlay inactive and pointing at the first qTD.
void MakeQH(Controller *C, Op *O, int Address, int Endpoint, Uint32 MaxPacket, bool Poll)
{
	ehci::QH &q = QHAt(C, O->QH);
	memset((void *)&q, 0, 64);
	q.Chars = Chars(Address, Endpoint, MaxPacket, false);
	q.Caps = (1u << 30) | (Poll ? 0x01 : 0); // one transaction per micro-frame; S-mask for polls
	q.Next = TDPhys(C, O->TD[0]);
	q.AltNext = kLinkTerminate;
	q.Token = 0;
	for (int i = 0; i + 1 < O->nTD; i++)
		C->TDs[O->TD[i]].Next = TDPhys(C, O->TD[i + 1]);
}

// Hands a filled Op to the controller behind Head; the caller holds lLock.
Op *Launch(Controller *C, Op *O, int Head)
{
	O->State = kPending;
	O->NextOp = C->Ops;
	C->Ops = O;
	LinkAfter(C, Head, O);
	return O;
}

Op *NewOp(Controller *C, int nTD, tUSBHostCb Cb, void *CbData)
{
	Op *o = (Op *)calloc(1, sizeof(Op));
	if (!o)
		return nullptr;
	o->QH = Take(C->QHUsed, kQHs, 2);
	o->Bounce = Take(C->BounceUsed, kBounces);
	o->nTD = 0;
	for (int i = 0; i < nTD; i++) {
		const int t = Take(C->TDUsed, kQTDs);
		if (t < 0)
			break;
		o->TD[o->nTD++] = t;
	}
	if (o->QH < 0 || o->Bounce < 0 || o->nTD < nTD) {
		if (o->QH >= 0)
			C->QHUsed[o->QH] = false;
		if (o->Bounce >= 0)
			C->BounceUsed[o->Bounce] = false;
		for (int i = 0; i < o->nTD; i++)
			C->TDUsed[o->TD[i]] = false;
		free(o);
		return nullptr;
	}
	o->Cb = Cb;
	o->CbData = CbData;
	o->LastData = -1;
	return o;
}

// True when the op has finished (Result set).
bool CheckOp(Controller *C, Op *O)
{
	size_t moved = 0;
	for (int i = 0; i < O->nTD; i++) {
		const Uint32 tok = C->TDs[O->TD[i]].Token;
		if (tok & kTokHalted) {
			O->Result = (tok & kTokErrors & ~kTokHalted) ? USB_XFER_FAILED : USB_XFER_STALL;
			if (i >= O->DataTD && i < O->DataTD + O->nData)
				O->LastData = i;
			return true;
		}
		if (tok & kTokActive)
			return false;
		if (i >= O->DataTD && i < O->DataTD + O->nData) {
			const Uint32 m = Moved(tok, O->Asked[i]);
			moved += m;
			O->LastData = i;
			if (O->In && m < O->Asked[i] && !O->Control)
				break; // short: the queue went to the stop qTD
			if (O->In && m < O->Asked[i])
				i = O->DataTD + O->nData - 1; // short: on to the status stage
		}
	}
	O->Result = moved;
	return true;
}

void Scan(Controller *C)
{
	for (;;) {
		Op *done = nullptr;
		{
			MutexGuard guard(&C->lLock);
			for (Op *o = C->Ops; o; o = o->NextOp)
				if (o->State == kPending && CheckOp(C, o)) {
					done = o;
					break;
				}
			if (!done)
				return;
			if (done->Ep && done->LastData >= 0)
				done->Ep->Tgl[done->Dir] =
				    (C->TDs[done->TD[done->LastData]].Token & kTokToggle) ? 1 : 0;
			if (done->Poll)
				done->State = kInCallback;
			else {
				Unlink(C, done);
				done->State = kClaimed;
			}
		}
		if (done->In && !USB_XferFailed(done->Result) && done->UserBuf)
			memcpy(done->UserBuf, C->Bounce[done->Bounce] + (done->Control ? 64 : 0),
			       done->Result);
		done->Cb(done->CbData, done->UserBuf, done->Result);
		if (done->Poll) {
			MutexGuard guard(&C->lLock);
			done->State = kIdle;
			if (done->RearmPending) {
				done->RearmPending = false;
				qTD &t = C->TDs[done->TD[0]];
				t.Token = Token(kPidIn, (Uint32)done->Length,
				                done->Ep ? done->Ep->Tgl[1] : (t.Token & kTokToggle), true);
				done->State = kPending;
				QHAt(C, done->QH).Next = TDPhys(C, done->TD[0]);
				QHAt(C, done->QH).Token = 0;
			}
		}
	}
}

void CheckPorts(Controller *C);

void Worker(void *Ptr)
{
	usbhcd::ServeInterrupts((Controller *)Ptr, "EHCI Interrupt Worker", Scan);
}

void InterruptHandler(int IRQ, void *Ptr)
{
	UNUSED(IRQ);
	Controller *C = (Controller *)Ptr;
	const Uint32 sts = Rd(C, USBSTS);
	const Uint32 mine = sts & (kStsInt | kStsErr | kStsPort | kStsRollover | kStsSysErr);
	if (!mine)
		return;
	Wr(C, USBSTS, mine);
	if (sts & kStsSysErr)
		Log_Error("EHCI", "Host system error");
	if (sts & (kStsInt | kStsErr))
		Semaphore_SignalFromIRQ(&C->IrqSem, 1);
}

} // namespace

namespace
{

void *InitEndpt(Controller *C, int Type, int Endpoint, size_t MaxPacketSize)
{
	if (MaxPacketSize == 0 || MaxPacketSize > 1024)
		return nullptr;
	MutexGuard guard(&C->lLock);
	Endpt *e = GetEndpt(C, Endpoint);
	if (!e || e->Type)
		return nullptr;
	*e = Endpt{(Uint16)MaxPacketSize, (Uint8)Type, {0, 0}};
	return usbhcd::HandleFor(Endpoint);
}

// An interrupt poll's end: off the schedule, its descriptors and toggle freed.
void StopPoll(Controller *C, Op *o)
{
	Unlink(C, o);
	Release(C, o);
	free(o->Ep);
}

using usbhcd::IsEndptHandle;

Endpt *HandleEndpt(Controller *C, void *H, int Type)
{
	return usbhcd::Find(C->DevInfo, H, Type);
}

} // namespace

extern "C" {

void *EHCI_InitControl(void *Ptr, int Endpoint, size_t Mps)
{
	return InitEndpt((Controller *)Ptr, 1, Endpoint, Mps);
}
void *EHCI_InitBulk(void *Ptr, int Endpoint, size_t Mps)
{
	return InitEndpt((Controller *)Ptr, 2, Endpoint, Mps);
}

void EHCI_RemEndpoint(void *Ptr, void *Handle)
{
	usbhcd::Remove<Op>((Controller *)Ptr, Handle, kInCallback, StopPoll);
}

void *EHCI_InitInterrupt(void *Ptr, int Endpoint, int bOutbound, int Period, tUSBHostCb Cb, void *CbData,
                         void *Buf, size_t Len)
{
	Controller *C = (Controller *)Ptr;
	if (Period <= 0 || Len == 0 || Len > 1024 || bOutbound || !Cb)
		return nullptr;
	Endpt *ep = (Endpt *)calloc(1, sizeof(Endpt)); // the poll's own toggle
	if (!ep)
		return nullptr;
	MutexGuard guard(&C->lLock);
	Op *o = NewOp(C, 1, Cb, CbData);
	if (!o) {
		free(ep);
		return nullptr;
	}
	o->Poll = true;
	o->In = true;
	o->UserBuf = Buf;
	o->Length = Len;
	o->Ep = ep;
	o->Dir = 1;
	o->DataTD = 0;
	o->nData = 1;
	o->Asked[0] = (Uint32)Len;
	FillTD(C, o->TD[0], o->Bounce, 0, kPidIn, (Uint32)Len, false, true);
	MakeQH(C, o, USB_EP_ADDR(Endpoint), USB_EP_NUM(Endpoint), (Uint32)Len, true);
	return Launch(C, o, kPeriodicHead);
}

void EHCI_RearmInterrupt(void *Ptr, void *Handle)
{
	Controller *C = (Controller *)Ptr;
	Op *o = (Op *)Handle;
	MutexGuard guard(&C->lLock);
	if (o->State == kInCallback) {
		o->RearmPending = true;
		return;
	}
	if (o->State != kIdle)
		return;
	qTD &t = C->TDs[o->TD[0]];
	t.Token = Token(kPidIn, (Uint32)o->Length, o->Ep->Tgl[1], true);
	o->State = kPending;
	QHAt(C, o->QH).Next = TDPhys(C, o->TD[0]);
	QHAt(C, o->QH).Token = 0;
}

void *EHCI_SendControl(void *Ptr, void *Handle, tUSBHostCb Cb, void *CbData, int isOutbound,
                       const void *SetupData, size_t SetupLength, const void *OutData, size_t OutLength,
                       void *InData, size_t InLength)
{
	Controller *C = (Controller *)Ptr;
	const size_t len = isOutbound ? OutLength : InLength;
	if (!Cb || SetupLength != 8 || len > kMaxControl)
		return nullptr;
	MutexGuard guard(&C->lLock);
	Endpt *e = HandleEndpt(C, Handle, 1);
	if (!e)
		return nullptr;
	const int id = (int)(tVAddr)Handle - 1;
	Op *o = NewOp(C, len ? 3 : 2, Cb, CbData);
	if (!o)
		return nullptr;
	o->Control = true;
	o->In = !isOutbound;
	o->UserBuf = isOutbound ? nullptr : InData;
	o->Length = len;
	Uint8 *b = C->Bounce[o->Bounce];
	memcpy(b, SetupData, 8);
	FillTD(C, o->TD[0], o->Bounce, 0, kPidSetup, 8, false, false);
	int st = 1;
	o->DataTD = 1;
	o->nData = 0;
	if (len) {
		if (isOutbound)
			memcpy(b + 64, OutData, len);
		FillTD(C, o->TD[1], o->Bounce, 64, isOutbound ? kPidOut : kPidIn, (Uint32)len, true, false);
		o->Asked[1] = (Uint32)len;
		o->nData = 1;
		st = 2;
	}
	FillTD(C, o->TD[st], o->Bounce, 0, isOutbound || !len ? kPidIn : kPidOut, 0, true, true);
	if (len)
		C->TDs[o->TD[1]].AltNext = TDPhys(C, o->TD[st]); // short data: on to the status stage
	MakeQH(C, o, USB_EP_ADDR(id), USB_EP_NUM(id), e->MaxPacket, false);
	return Launch(C, o, kAsyncHead);
}

void *EHCI_SendBulk(void *Ptr, void *Handle, tUSBHostCb Cb, void *CbData, int bOutbound, void *Data,
                    size_t Length)
{
	Controller *C = (Controller *)Ptr;
	if (!Cb || Length > kMaxTransfer || (Length && !Data))
		return nullptr;
	MutexGuard guard(&C->lLock);
	Endpt *e = HandleEndpt(C, Handle, 2);
	if (!e)
		return nullptr;
	const int id = (int)(tVAddr)Handle - 1;
	const int n = Length ? (int)((Length + kPerTD - 1) / kPerTD) : 1;
	Op *o = NewOp(C, n, Cb, CbData);
	if (!o)
		return nullptr;
	o->In = !bOutbound;
	o->UserBuf = Data;
	o->Length = Length;
	o->Ep = e;
	o->Dir = bOutbound ? 0 : 1;
	o->DataTD = 0;
	o->nData = n;
	if (bOutbound && Length)
		memcpy(C->Bounce[o->Bounce], Data, Length);
	bool toggle = e->Tgl[o->Dir];
	for (int i = 0; i < n; i++) {
		const size_t at = (size_t)i * kPerTD;
		const Uint32 bytes = (Uint32)(Length - at < kPerTD ? Length - at : kPerTD);
		o->Asked[i] = bytes;
		FillTD(C, o->TD[i], o->Bounce, at, bOutbound ? kPidOut : kPidIn, bytes, toggle, i == n - 1);
		const Uint32 packets = bytes ? (bytes + e->MaxPacket - 1) / e->MaxPacket : 1;
		toggle ^= packets & 1; // where the next qTD starts
	}
	MakeQH(C, o, USB_EP_ADDR(id), USB_EP_NUM(id), e->MaxPacket, false);
	return Launch(C, o, kAsyncHead);
}

int EHCI_FreeOp(void *Ptr, void *OpPtr)
{
	Controller *C = (Controller *)Ptr;
	Op *o = (Op *)OpPtr;
	Scan(C); // a lost interrupt must not turn a finished transfer into a time-out
	int claimed;
	{
		MutexGuard guard(&C->lLock);
		claimed = o->State != kPending;
		if (!claimed) {
			Unlink(C, o);
			CheckOp(C, o);
			if (o->Ep && o->LastData >= 0)
				o->Ep->Tgl[o->Dir] = (C->TDs[o->TD[o->LastData]].Token & kTokToggle) ? 1 : 0;
		}
		Release(C, o);
	}
	free(o);
	return claimed;
}

void EHCI_RootHub_SetPortFeature(void *Ptr, int Port, int Feat)
{
	Controller *C = (Controller *)Ptr;
	if (Port < 0 || Port >= C->nPorts)
		return;
	const Uint32 reg = PORTSC + 4 * Port;
	const Uint32 v = Rd(C, reg) & ~kPortWriteClear;
	if (Feat == 4)
		Wr(C, reg, (v & ~kPortEnable) | kPortReset);
	else if (Feat == 8)
		Wr(C, reg, v | kPortPower);
	// Feature 1: only the controller enables a port, at the end of a reset.
}

void EHCI_RootHub_ClearPortFeature(void *Ptr, int Port, int Feat)
{
	Controller *C = (Controller *)Ptr;
	if (Port < 0 || Port >= C->nPorts)
		return;
	const Uint32 reg = PORTSC + 4 * Port;
	const Uint32 v = Rd(C, reg) & ~kPortWriteClear;
	if (Feat == 4) {
		Wr(C, reg, v & ~kPortReset);
		for (int i = 0; i < 20 && (Rd(C, reg) & kPortReset); i++)
			Time_Delay(1);
		const Uint32 now = Rd(C, reg);
		if ((now & kPortConnect) && !(now & kPortEnable)) {
			// Not high speed: the companion's.
			Wr(C, reg, (now & ~kPortWriteClear) | kPortOwner);
			Log_Log("EHCI", "Port %i handed to its companion", Port);
		}
	} else if (Feat == 1)
		Wr(C, reg, v & ~kPortEnable);
	else if (Feat == 16)
		Wr(C, reg, v | kPortConnectChange);
}

int EHCI_RootHub_GetPortStatus(void *Ptr, int Port, int Flag)
{
	Controller *C = (Controller *)Ptr;
	if (Port < 0 || Port >= C->nPorts)
		return 0;
	const Uint32 v = Rd(C, PORTSC + 4 * Port);
	switch (Flag) {
	case 0:
		return v & kPortConnect ? 1 : 0;
	case 1:
	case 10:
		return v & kPortEnable ? 1 : 0; // enabled here means high speed
	case 16:
		return v & kPortConnectChange ? 1 : 0;
	default:
		return 0;
	}
}

int EHCI_IsRunning(tPCIDev Dev)
{
	for (int i = 0; i < giEHCI_Count; i++)
		if (gaEHCI_Controllers[i].PciId == Dev)
			return 1;
	return 0;
}

} // extern "C"

namespace
{

// Connect changes, every 250 ms (a timer) and at start.
void CheckPorts(Controller *C)
{
	for (int p = 0; p < C->nPorts; p++) {
		const Uint32 reg = PORTSC + 4 * p;
		const Uint32 v = Rd(C, reg);
		if (v & kPortOwner)
			continue; // the companion's
		tUSBHubPort &port = C->RootHub->Ports[p];
		const bool changed = v & kPortConnectChange;
		if (changed)
			Wr(C, reg, (v & ~kPortWriteClear) | kPortConnectChange);
		if (!changed && !((v & kPortConnect) && !port.Dev && port.Status == 0))
			continue;
		switch (OnConnectChange(v)) {
		case PortAction::HandOff:
			Wr(C, reg, (v & ~kPortWriteClear) | kPortOwner);
			break;
		default:
			USB_PortCtl_BeginReset(C->RootHub, p);
			break;
		}
	}
}

void PortTimer(void *Ptr)
{
	Controller *C = (Controller *)Ptr;
	CheckPorts(C);
	Time_ScheduleTimer(C->PortTimer, 250);
}

// Takes the controller from the firmware (legacy support capability).
void TakeFromFirmware(Controller *C)
{
	const Uint32 hcc = *(volatile Uint32 *)(C->Cap + 8);
	const int eecp = (hcc >> 8) & 0xFF;
	if (eecp < 0x40 || (PCI_ConfigRead(C->PciId, eecp, 4) & 0xFF) != 1)
		return;
	PCI_ConfigWrite(C->PciId, eecp, 4, PCI_ConfigRead(C->PciId, eecp, 4) | (1u << 24));
	for (int i = 0; i < 100 && (PCI_ConfigRead(C->PciId, eecp, 4) & (1u << 16)); i++)
		Time_Delay(10);
	PCI_ConfigWrite(C->PciId, eecp + 4, 4, 0); // no SMIs
}

int Start(Controller *C, tPAddr Base)
{
	Uint8 *page = (Uint8 *)MM_MapHWPages(Base & ~0xFFFull, 1);
	if (!page) {
		Log_Warning("EHCI", "Can't map 1 page at %P into kernel space", Base);
		return 2;
	}
	C->Cap = page + (Base & 0xFFF);
	const Uint8 capLength = C->Cap[0];
	if (capLength & 3) {
		Log_Warning("EHCI", "Controller at %P non-aligned op regs (%x)", Base, capLength);
		return 2;
	}
	if ((Base & 0xFFF) + capLength + 0x44 + 4 * 15 > 4096) {
		Log_Warning("EHCI", "%P: Cap regs over page boundary (+0x%x bytes)", Base, capLength);
		return 2;
	}
	C->OpRegs = (volatile Uint32 *)(C->Cap + capLength);
	C->nPorts = *(volatile Uint32 *)(C->Cap + 4) & 0xF;
	C->FrameList = (Uint32 *)MM_AllocDMA(1, 32, &C->PhysFrameList);
	C->TDs = (qTD *)MM_AllocDMA(1, 32, &C->PhysTDs);
	C->QHPage = (Uint8 *)MM_AllocDMA(1, 32, &C->PhysQHs);
	if (!C->FrameList || !C->TDs || !C->QHPage) {
		Log_Warning("ECHI", "Can't allocate 1 32-bit page for periodic queue");
		return 2;
	}
	for (int i = 0; i < kBounces; i++) {
		C->Bounce[i] = (Uint8 *)MM_AllocDMA(kBounceSize / 4096, 32, &C->PhysBounce[i]);
		if (!C->Bounce[i])
			return 2;
	}
	memset(C->TDs, 0, 4096);
	memset(C->QHPage, 0, 4096);
	C->QHUsed[kAsyncHead] = C->QHUsed[kPeriodicHead] = true;
	C->StopTD = 0;
	C->TDUsed[0] = true;
	C->TDs[0].Next = kLinkTerminate;
	C->TDs[0].AltNext = kLinkTerminate;
	C->TDs[0].Token = 0; // never active: a queue that reaches it is idle
	// The permanent ring head: halted overlay, head of reclamation.
	ehci::QH &h = QHAt(C, kAsyncHead);
	h.HLink = QHPhys(C, kAsyncHead) | kLinkQH;
	h.Chars = Chars(0, 0, 64, true);
	h.Next = kLinkTerminate;
	h.AltNext = kLinkTerminate;
	h.Token = kTokHalted;
	ehci::QH &ph = QHAt(C, kPeriodicHead);
	ph.HLink = kLinkTerminate;
	ph.Next = kLinkTerminate;
	ph.AltNext = kLinkTerminate;
	ph.Token = kTokHalted;
	for (int f = 0; f < 1024; f++)
		C->FrameList[f] = QHPhys(C, kPeriodicHead) | kLinkQH;

	TakeFromFirmware(C);
	// Halt, then reset, each awaited.
	Wr(C, USBCMD, Rd(C, USBCMD) & ~kCmdRun);
	for (int i = 0; i < 20 && !(Rd(C, USBSTS) & kStsHalted); i++)
		Time_Delay(1);
	Wr(C, USBCMD, kCmdReset);
	for (int i = 0; i < 100 && (Rd(C, USBCMD) & kCmdReset); i++)
		Time_Delay(1);
	PCI_SetCommand(C->PciId, 0x0006, 0); // memory and bus mastering
	Wr(C, CTRLDSSEGMENT, 0);
	Wr(C, PERIODICLISTBASE, (Uint32)C->PhysFrameList);
	Wr(C, ASYNCLISTADDR, QHPhys(C, kAsyncHead));
	Wr(C, USBSTS, 0x3F);
	Wr(C, USBINTR, 0); // enabled once the handler is attached
	Wr(C, USBCMD, 0x00080000 | kCmdAsync | kCmdPeriodic | kCmdRun);
	Wr(C, CONFIGFLAG, 1);
	if (*(volatile Uint32 *)(C->Cap + 4) & 0x10)
		for (int p = 0; p < C->nPorts; p++)
			Wr(C, PORTSC + 4 * p, (Rd(C, PORTSC + 4 * p) & ~kPortWriteClear) | kPortPower);
	Time_Delay(20);
	return 0;
}

} // namespace

extern "C" {

tUSBHostDef gEHCI_HostDef = {
    EHCI_InitInterrupt,
    nullptr,
    EHCI_InitControl,
    EHCI_InitBulk,
    EHCI_RemEndpoint,
    nullptr,
    EHCI_SendControl,
    EHCI_SendBulk,
    EHCI_FreeOp,
    nullptr,
    EHCI_RootHub_SetPortFeature,
    EHCI_RootHub_ClearPortFeature,
    EHCI_RootHub_GetPortStatus,
    EHCI_RearmInterrupt,
    kMaxTransfer,
};

} // extern "C"

extern "C" int EHCI_Initialise(char **Arguments)
{
	UNUSED(Arguments);
	for (tPCIDev id = -1; (id = PCI_GetDeviceByClass(0x0C0320, 0xFFFFFF, id)) >= 0;) {
		const Uint64 bar = PCI_GetValidBAR(id, 0, PCI_BARTYPE_MEM);
		if (!bar) {
			Log_Error("EHCI", "PCI%i BAR0 is not memory", id);
			continue;
		}
		const int irq = PCI_GetIRQ(id);
		if (!irq) {
			Log_Error("EHCI", "PCI%i has no IRQ", id);
			continue;
		}
		if (giEHCI_Count >= kMaxControllers) {
			Log_Notice("EHCI", "Too many controllers (EHCI_MAX_CONTROLLERS=%i)", kMaxControllers);
			break;
		}
		Log_Log("ECHI", "Controller at PCI %i 0x%x IRQ 0x%x", id, (Uint32)bar, irq);
		Controller *C = &gaEHCI_Controllers[giEHCI_Count];
		C->PciId = id;
		C->lLock.Name = "EHCI";
		Semaphore_Init(&C->IrqSem, 0, 0, "EHCI", "Interrupt");
		if (Start(C, (tPAddr)bar) != 0)
			continue;
		if (IRQ_AddHandler(irq, InterruptHandler, C) < 0)
			Log_Warning("EHCI", "Cannot attach IRQ %i", irq);
		Wr(C, USBINTR, kStsInt | kStsErr | kStsPort | kStsSysErr);
		C->Thread = Proc_SpawnWorker(Worker, C);
		if (!C->Thread)
			Log_Warning("ECHI", "Can't spawn interrupt worker thread");
		C->RootHub = USB_RegisterHost(&gEHCI_HostDef, C, C->nPorts);
		giEHCI_Count++;
		if (C->RootHub) {
			CheckPorts(C);
			C->PortTimer = Time_AllocateTimer(PortTimer, C);
			if (C->PortTimer)
				Time_ScheduleTimer(C->PortTimer, 250);
		}
	}
	return giEHCI_Count ? MODULE_ERR_OK : MODULE_ERR_NOTNEEDED;
}

MODULE_DEFINE(0, 0x0001, USB_EHCI, EHCI_Initialise, nullptr, "USB_Core", "PCI");
