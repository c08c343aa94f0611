/*
 * Bulk transfers, interrupt polling and delivery to class drivers.
 *
 * Bulk sends and receives are synchronous (USB_int_RunSync), cut into
 * pieces the host can move in one go; an IN transfer ends at its first
 * short piece. A poll owns one buffer and one delivery record
 * (tUSBEndpoint.PollOp): the host fills the buffer once, the completion
 * queues the record, the "USB Async IO Thread" hands the data to the
 * driver and only then re-arms the poll, so a buffer is never refilled
 * under a driver still reading it.
 *
 * The delivery queue is a list under gUSB_QueueLock (a short spinlock:
 * completions may come from any thread) with a semaphore counting wake
 * ups; a purged entry leaves a spare wake-up the thread shrugs off.
 */
#include "usb_int.h"
#include <timers.h>

namespace
{

tShortSpinlock gUSB_QueueLock;
tAsyncOp *gUSB_QueueHead, *gUSB_QueueTail;
tSemaphore gUSB_QueueSem;

struct BulkCtx {
	tUSBHost *Host;
	void *Handle;
	int Out;
	void *Data;
	size_t Length;
};

void *StartBulk(void *Ptr, tUSBHostCb Cb, void *CbData)
{
	BulkCtx *c = (BulkCtx *)Ptr;
	if (!c->Host->HostDef->SendBulk)
		return nullptr;
	return c->Host->HostDef->SendBulk(c->Host->Ptr, c->Handle, Cb, CbData, c->Out, c->Data, c->Length);
}

int Bulk(tUSBInterface *Dev, int Endpoint, size_t Length, void *Data, bool Out)
{
	if (Endpoint < 1 || Endpoint > Dev->nEndpoints)
		return -1;
	tUSBEndpoint &ep = Dev->Endpoints[Endpoint - 1];
	tUSBDevice *dev = Dev->Dev;
	void *handle = dev->EndpointHandles[ep.EndpointNum];
	if (!handle || (ep.Type & 3) != 2) {
		Log_Notice("USB",
		           Out ? "_SendData on uninitialised enpoint (%p#%i)"
		               : "_RecvData on uninitialised enpoint (%p#%i)",
		           dev, ep.EndpointNum);
		return -1;
	}
	if (Length == 0)
		return 0;
	const size_t chunk = dev->Host->HostDef->MaxTransfer ? dev->Host->HostDef->MaxTransfer : 4096;
	size_t done = 0;
	while (done < Length) {
		if (dev->bGone)
			return -1;
		BulkCtx c{dev->Host, handle, Out ? 1 : 0, (Uint8 *)Data + done,
		          Length - done < chunk ? Length - done : chunk};
		const size_t r = USB_int_RunSync(dev->Host, StartBulk, &c, USB_BULK_TIMEOUT_MS);
		if (r == USB_XFER_STALL)
			return -2;
		if (USB_XferFailed(r) || r > c.Length)
			return -1;
		done += r;
		if (r < c.Length)
			break; // short packet: the device has no more
	}
	return (int)done;
}

} // namespace

extern "C" {

int USB_SendData(tUSBInterface *Dev, int Endpoint, size_t Length, const void *Data)
{
	return Bulk(Dev, Endpoint, Length, const_cast<void *>(Data), true);
}

int USB_RecvData(tUSBInterface *Dev, int Endpoint, size_t Length, void *Data)
{
	return Bulk(Dev, Endpoint, Length, Data, false);
}

// No driver uses asynchronous bulk reads; the one caller would need the
// same lifetime rules as polls, so it is refused plainly.
void USB_RecvDataA(tUSBInterface *Dev, int Endpoint, size_t Length, void *DataBuf)
{
	UNUSED(Length);
	UNUSED(DataBuf);
	Log_Notice("USB", "_RecvDataA on %p#%i not supported", Dev, Endpoint);
}

int USB_ClearHalt(tUSBInterface *Iface, int Endpoint)
{
	if (Endpoint < 1 || Endpoint > Iface->nEndpoints)
		return -1;
	tUSBEndpoint &ep = Iface->Endpoints[Endpoint - 1];
	tUSBDevice *dev = Iface->Dev;
	const int addr = ep.EndpointNum | (ep.Type & 0x80);
	const int r = USB_int_Request(dev, 0, 0x02, 1, 0, addr, 0, nullptr);
	// The device restarts its toggle at DATA0: so must the host.
	void *h = dev->EndpointHandles[ep.EndpointNum];
	if (h && (ep.Type & 3) == 2) {
		tUSBHostDef *hd = dev->Host->HostDef;
		hd->RemEndpoint(dev->Host->Ptr, h);
		dev->EndpointHandles[ep.EndpointNum] = hd->InitBulk(
		    dev->Host->Ptr, USB_int_EndpointID(dev, ep.EndpointNum), (size_t)ep.MaxPacketSize);
	}
	return r < 0 ? -1 : 0;
}

static void USB_int_PollCallback(void *Ptr, void *Data, size_t Length)
{
	UNUSED(Data);
	tUSBEndpoint *ep = (tUSBEndpoint *)Ptr;
	if (USB_XferFailed(Length)) {
		// A failing device (usually one being unplugged) stops its poll;
		// the disconnection that follows tidies up.
		return;
	}
	ep->PollOp.Endpt = ep;
	ep->PollOp.Length = Length > (size_t)ep->MaxPacketSize ? ep->MaxPacketSize : (int)Length;
	ep->PollOp.Data = ep->InputData;
	USB_int_QueueDelivery(&ep->PollOp);
}

void USB_StartPollingEndpoint(tUSBInterface *Iface, int Endpoint)
{
	if (Endpoint < 1 || Endpoint > Iface->nEndpoints)
		return;
	tUSBEndpoint &ep = Iface->Endpoints[Endpoint - 1];
	if (ep.PollingPeriod < 1 || ep.PollingPeriod > 256 || ep.EndpointHandle || (ep.Type & 3) != 3)
		return;
	tUSBDevice *dev = Iface->Dev;
	tUSBHostDef *hd = dev->Host->HostDef;
	if (!hd->InitInterrupt)
		return;
	if (!ep.InputData)
		ep.InputData = calloc(1, (size_t)ep.MaxPacketSize);
	if (!ep.InputData)
		return;
	ep.bStopped = 0;
	// High-speed intervals count 2^(n-1) micro-frames.
	int period = ep.PollingPeriod;
	if (dev->Speed == USB_SPEED_HIGH)
		period = period > 4 ? 1 << ((period > 13 ? 13 : period) - 4) : 1;
	ep.EndpointHandle = hd->InitInterrupt(dev->Host->Ptr, USB_int_EndpointID(dev, ep.EndpointNum),
	                                      (ep.Type & 0x80) ? 0 : 1, period, USB_int_PollCallback, &ep,
	                                      ep.InputData, (size_t)ep.MaxPacketSize);
}

// Stops every poll of a device; the host guarantees no callback runs
// after RemEndpoint returns.
void USB_int_StopPolls(tUSBDevice *Dev)
{
	for (int i = 0; i < Dev->nInterfaces; i++) {
		tUSBInterface *iface = Dev->Interfaces[i];
		if (!iface)
			continue;
		for (int e = 0; e < iface->nEndpoints; e++) {
			tUSBEndpoint &ep = iface->Endpoints[e];
			ep.bStopped = 1;
			if (ep.EndpointHandle) {
				Dev->Host->HostDef->RemEndpoint(Dev->Host->Ptr, ep.EndpointHandle);
				ep.EndpointHandle = nullptr;
			}
		}
	}
}

void USB_int_QueueDelivery(tAsyncOp *Op)
{
	{
		ShortLockGuard guard(&gUSB_QueueLock);
		if (Op->bQueued)
			return;
		Op->bQueued = 1;
		Op->Next = nullptr;
		if (gUSB_QueueTail)
			gUSB_QueueTail->Next = Op;
		else
			gUSB_QueueHead = Op;
		gUSB_QueueTail = Op;
	}
	Semaphore_Signal(&gUSB_QueueSem, 1);
}

void USB_int_PurgeDeliveries(tUSBDevice *Dev)
{
	ShortLockGuard guard(&gUSB_QueueLock);
	tAsyncOp *prev = nullptr;
	for (tAsyncOp *op = gUSB_QueueHead; op;) {
		tAsyncOp *next = op->Next;
		if (op->Endpt->Interface->Dev == Dev) {
			if (prev)
				prev->Next = next;
			else
				gUSB_QueueHead = next;
			if (gUSB_QueueTail == op)
				gUSB_QueueTail = prev;
			op->bQueued = 0;
			op->Next = nullptr;
		} else
			prev = op;
		op = next;
	}
}

tThread *gUSB_AsyncThread;

void USB_AsyncThread(void *Unused)
{
	UNUSED(Unused);
	Threads_SetName("USB Async IO Thread");
	gUSB_AsyncThread = Proc_GetCurThread();
	for (;;) {
		Semaphore_Wait(&gUSB_QueueSem, 1);
		MutexGuard deliver(&glUSB_Delivery);
		tAsyncOp *op;
		{
			ShortLockGuard guard(&gUSB_QueueLock);
			op = gUSB_QueueHead;
			if (op) {
				gUSB_QueueHead = op->Next;
				if (!gUSB_QueueHead)
					gUSB_QueueTail = nullptr;
			}
		}
		if (!op)
			continue; // purged
		tUSBEndpoint *ep = op->Endpt;
		tUSBInterface *iface = ep->Interface;
		tUSBDriver *drv = iface->Driver;
		if (drv && ep->EndpointIdx < drv->MaxEndpoints && drv->Endpoints[ep->EndpointIdx].DataAvail)
			drv->Endpoints[ep->EndpointIdx].DataAvail(iface, ep->EndpointIdx, op->Length,
			                                          op->Data);
		{
			ShortLockGuard guard(&gUSB_QueueLock);
			op->bQueued = 0;
		}
		// The driver has read the buffer: the poll may fill it again,
		// unless the callback (a hub's) stopped it.
		tUSBDevice *dev = iface->Dev;
		if (!ep->bStopped && ep->EndpointHandle && dev->Host->HostDef->RearmInterrupt)
			dev->Host->HostDef->RearmInterrupt(dev->Host->Ptr, ep->EndpointHandle);
	}
}

void USB_PollThread(void *Unused)
{
	UNUSED(Unused);
	Threads_SetName("USB Polling Thread");
	for (;;) {
		for (tUSBHost *h = gUSB_Hosts; h; h = h->Next) {
			if (h->HostDef->CheckPorts)
				h->HostDef->CheckPorts(h->Ptr);
		}
		Time_Delay(2000);
	}
}

void USB_int_InitQueue(void)
{
	Semaphore_Init(&gUSB_QueueSem, 0, 0, "USB", "Async Queue");
}

} // extern "C"
