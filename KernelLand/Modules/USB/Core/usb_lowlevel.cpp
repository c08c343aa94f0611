/*
 * Synchronous control transfers, descriptor and string reads.
 *
 * Every synchronous transfer runs through USB_int_RunSync: the caller
 * sleeps on THREAD_EVENT_DRIVER with a timer beside it. A transfer that
 * does not finish in time is cancelled through the host's FreeOp, which
 * returns only once the controller can no longer touch the caller's
 * buffer; if the completion was already claimed the caller waits for the
 * callback, which is then on its way. So the wait record on the caller's
 * stack outlives every use of it. Control transfers on one device are
 * serialised by the device's ControlLock.
 */
#include "usb_int.h"
#include "usb_desc.h"
#include <timers.h>

namespace
{

struct SyncWait {
	tThread *Thread;
	volatile size_t Result;
	volatile int Done;
};

void WakeWaiter(void *Ptr, void *Buf, size_t Length)
{
	UNUSED(Buf);
	SyncWait *w = (SyncWait *)Ptr;
	tThread *t = w->Thread;
	w->Result = Length;
	__atomic_store_n(&w->Done, 1, __ATOMIC_RELEASE);
	Threads_PostEvent(t, THREAD_EVENT_DRIVER);
}

struct __attribute__((packed)) DeviceRequest {
	Uint8 ReqType, Request;
	Uint16 Value, Index, Length;
};

struct ControlCtx {
	tUSBHost *Host;
	void *Handle;
	DeviceRequest Setup;
	void *Data;
	int Len;
	bool In;
};

void *StartControl(void *Ptr, tUSBHostCb Cb, void *CbData)
{
	ControlCtx *c = (ControlCtx *)Ptr;
	tUSBHostDef *hd = c->Host->HostDef;
	if (!hd->SendControl)
		return nullptr;
	if (c->In)
		return hd->SendControl(c->Host->Ptr, c->Handle, Cb, CbData, 0, &c->Setup, 8, nullptr, 0,
		                       c->Data, (size_t)c->Len);
	return hd->SendControl(c->Host->Ptr, c->Handle, Cb, CbData, 1, &c->Setup, 8, c->Data, (size_t)c->Len,
	                       nullptr, 0);
}

int ResultToInt(size_t r)
{
	if (r == USB_XFER_STALL)
		return -2;
	if (USB_XferFailed(r))
		return -1;
	return (int)r;
}

} // namespace

extern "C" {

void USB_int_WakeThread(void *Thread, void *Buf, size_t Length)
{
	WakeWaiter(Thread, Buf, Length);
}

size_t USB_int_RunSync(tUSBHost *Host, tUSB_StartOp Start, void *Ctx, int TimeoutMS)
{
	SyncWait w{Proc_GetCurThread(), USB_XFER_FAILED, 0};
	Threads_ClearEvent(THREAD_EVENT_DRIVER | THREAD_EVENT_TIMER);
	void *op = Start(Ctx, WakeWaiter, &w);
	if (!op)
		return USB_XFER_FAILED; // refused: no callback will come
	tTimer timer;
	Time_InitTimer(&timer, nullptr, w.Thread);
	Time_ScheduleTimer(&timer, TimeoutMS);
	bool timedOut = false;
	while (!__atomic_load_n(&w.Done, __ATOMIC_ACQUIRE)) {
		const Uint32 ev = Threads_WaitEvents(THREAD_EVENT_DRIVER | THREAD_EVENT_TIMER);
		if ((ev & THREAD_EVENT_TIMER) && !__atomic_load_n(&w.Done, __ATOMIC_ACQUIRE)) {
			timedOut = true;
			break;
		}
	}
	Time_RemoveTimer(&timer);
	const int claimed = Host->HostDef->FreeOp ? Host->HostDef->FreeOp(Host->Ptr, op) : 1;
	if (timedOut) {
		if (!claimed) {
			Threads_ClearEvent(THREAD_EVENT_DRIVER | THREAD_EVENT_TIMER);
			return USB_XFER_FAILED;
		}
		// The completion is on its way; it cannot be far.
		while (!__atomic_load_n(&w.Done, __ATOMIC_ACQUIRE))
			Threads_WaitEvents(THREAD_EVENT_DRIVER);
	}
	Threads_ClearEvent(THREAD_EVENT_DRIVER | THREAD_EVENT_TIMER);
	return w.Result;
}

int USB_int_Request(tUSBDevice *Device, int EndPt, int Type, int Req, int Val, int Indx, int Len, void *Data)
{
	if (!Device || EndPt < 0 || EndPt > 15 || !Device->EndpointHandles[EndPt] || Len < 0 || Len > 0xFFFF)
		return -1;
	if (Device->bGone)
		return -1;
	ControlCtx c{};
	c.Host = Device->Host;
	c.Handle = Device->EndpointHandles[EndPt];
	c.Setup = DeviceRequest{(Uint8)Type, (Uint8)Req, (Uint16)Val, (Uint16)Indx, (Uint16)Len};
	c.Data = Len ? Data : nullptr;
	c.Len = Len;
	c.In = (Type & 0x80) != 0;
	MutexGuard guard(&Device->ControlLock);
	return ResultToInt(USB_int_RunSync(c.Host, StartControl, &c, USB_CONTROL_TIMEOUT_MS));
}

int USB_int_SendSetupSetAddress(tUSBHost *Host, int Address)
{
	return USB_int_Request(Host->RootHubDev, 0, 0x00, 5, Address & 0x7F, 0, 0, nullptr) < 0 ? -1 : 0;
}

int USB_int_ReadDescriptor(tUSBDevice *Dev, int Endpoint, int Type, int Index, int Length, void *Dest)
{
	if (Endpoint < 0 || Endpoint > 15 || !Dev->EndpointHandles[Endpoint])
		return -1;
	const int reqType = 0x80 | ((Type >> 8) & 3) << 5 | ((Type >> 12) & 3);
	return USB_int_Request(Dev, Endpoint, reqType, 6, (Type & 0xFF) << 8 | (Index & 0xFF), 0, Length,
	                       Dest);
}

char *USB_int_GetDeviceString(tUSBDevice *Dev, int Endpoint, int Index)
{
	if (Index == 0)
		return strdup("");
	if (Endpoint < 0 || Endpoint > 15 || !Dev->EndpointHandles[Endpoint])
		return nullptr;
	Uint8 *raw = (Uint8 *)calloc(1, 256);
	if (!raw)
		return nullptr;
	const int got = USB_int_Request(Dev, Endpoint, 0x80, 6, 0x0300 | (Index & 0xFF), 0, 255, raw);
	char *out = nullptr;
	if (got >= 2 && raw[0] == 1)
		Log_Error("USB", "String %p:%i:%i:%i descriptor is undersized (%i)", Dev->Host, Dev->Address,
		          Endpoint, Index, raw[0]);
	else if (got >= 2) {
		// 127 units of at most 3 bytes each (pairs give 4 for 2 units).
		char *text = (char *)malloc(127 * 3 + 1);
		if (text && usbdesc::StringToUTF8(raw, (size_t)got, text, 127 * 3 + 1) >= 0)
			out = text;
		else
			free(text);
	}
	free(raw);
	return out;
}

int USB_int_AllocateAddress(tUSBHost *Host)
{
	for (int a = 1; a < 128; a++) {
		if (!(Host->AddressBitmap[a / 8] & (1 << (a % 8)))) {
			Host->AddressBitmap[a / 8] |= 1 << (a % 8);
			return a;
		}
	}
	return 0;
}

void USB_int_DeallocateAddress(tUSBHost *Host, int Address)
{
	if (Address > 0 && Address < 128)
		Host->AddressBitmap[Address / 8] &= ~(1 << (Address % 8));
}

int USB_ReadDescriptor(tUSBInterface *Iface, int Type, int Index, int Length, void *Data)
{
	return USB_int_ReadDescriptor(Iface->Dev, 0, Type, Index, Length, Data);
}

int USB_Request(tUSBInterface *Iface, int Endpoint, int Type, int Req, int Value, int Index, int Len,
                void *Data)
{
	int ep = 0;
	if (Endpoint < 0 || Endpoint > Iface->nEndpoints)
		return -1;
	if (Endpoint)
		ep = Iface->Endpoints[Endpoint - 1].EndpointNum;
	return USB_int_Request(Iface->Dev, ep, Type, Req, Value, Index, Len, Data);
}

} // extern "C"
