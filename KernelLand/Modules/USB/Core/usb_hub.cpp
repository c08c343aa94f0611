/*
 * The hub class driver and the port-reset worker shared by root and
 * external hubs.
 *
 * Port entries wait for the "USB PortCtl Worker" on a list of our own
 * (glUSB_PortQueue guards it and each entry's bQueued), so an entry is
 * queued at most once however often its port changes, and a hub's
 * entries are purged before its record is freed. The worker resets one
 * port at a time under glUSB_Enumerate and enumerates it.
 *
 * External hubs have every port powered at start (a port without power
 * reports no connection) and are reset the standard way: SET_FEATURE
 * PORT_RESET, then a bounded wait for C_PORT_RESET; the port's speed
 * comes from its status. Root hubs go to the host's port operations.
 */
#include "usb_int.h"
#include "usb_desc.h"
#include <timers.h>

namespace
{

constexpr int kFeatEnable = 1, kFeatReset = 4, kFeatPower = 8, kFeatCConnection = 16, kFeatCReset = 20;

tMutex glUSB_PortQueue = {{}, "USB Port Reset Work Queue", nullptr, nullptr, nullptr};
tUSBHubPort *gUSB_PortQueueHead GUARDED_BY(glUSB_PortQueue);
tSemaphore gUSB_PortQueueSem;

struct sHubInfo {
	tUSBHub *HubPtr;
	int PowerOnDelay;
	int nPorts;
	Uint8 DeviceRemovable[4];
};

tUSBHubPort *TakePort()
{
	MutexGuard guard(&glUSB_PortQueue);
	tUSBHubPort *p = gUSB_PortQueueHead;
	if (p) {
		gUSB_PortQueueHead = p->ListNext;
		p->ListNext = nullptr;
		p->bQueued = 0;
	}
	return p;
}

bool IsRoot(tUSBHub *Hub)
{
	return Hub->Interface->Driver == nullptr;
}

// 4-byte port status (status | change << 16), or -1.
int HubPortStatus(tUSBInterface *Dev, int Port)
{
	Uint8 st[4] = {};
	if (USB_Request(Dev, 0, 0xA3, 0, 0, Port + 1, 4, st) < 4)
		return -1;
	return (int)(st[0] | st[1] << 8 | st[2] << 16 | (Uint32)st[3] << 24);
}

// Resets one port; true when it ends enabled.
bool ResetPort(tUSBHub *Hub, int Port)
{
	if (IsRoot(Hub)) {
		tUSBHost *host = Hub->Interface->Dev->Host;
		tUSBHostDef *hd = host->HostDef;
		ASSERT(hd->SetPortFeature);
		ASSERT(hd->ClearPortFeature);
		hd->SetPortFeature(host->Ptr, Port, kFeatReset);
		Log_Debug("USB", "Port reset starting");
		Time_Delay(50);
		hd->ClearPortFeature(host->Ptr, Port, kFeatReset);
		Time_Delay(10);
		Log_Debug("USB", "Port enabling");
		hd->SetPortFeature(host->Ptr, Port, kFeatEnable);
		Time_Delay(10);
		return !hd->GetPortStatus || hd->GetPortStatus(host->Ptr, Port, 1) > 0;
	}
	tUSBInterface *dev = Hub->Interface;
	if (USB_Request(dev, 0, 0x23, 3, kFeatReset, Port + 1, 0, nullptr) < 0)
		return false;
	Log_Debug("USB", "Port reset starting");
	int st = -1;
	for (int waited = 0; waited < 500; waited += 10) {
		Time_Delay(10);
		st = HubPortStatus(dev, Port);
		// Done: C_PORT_RESET, or (when the change callback took that
		// first) PORT_RESET gone and the port enabled.
		if (st >= 0 && ((st & (1 << 20)) || (!(st & 0x10) && (st & 2))))
			break;
	}
	if (st < 0 || !((st & (1 << 20)) || (!(st & 0x10) && (st & 2))))
		return false;
	USB_Request(dev, 0, 0x23, 1, kFeatCReset, Port + 1, 0, nullptr);
	Time_Delay(10); // reset recovery
	return (st & 1) && (st & 2);
}

} // namespace

extern "C" {

void Hub_Connected(tUSBInterface *Dev, void *Descriptors, size_t Length);
void Hub_Disconnected(tUSBInterface *Dev);
void Hub_PortStatusChange(tUSBInterface *Dev, int EndpointIdx, int Length, void *Data);

tUSBDriver gUSBHub_Driver = {nullptr,
                             "Hub",
                             0,
                             {{0x00090000, 0x00FF0000}},
                             Hub_Connected,
                             Hub_Disconnected,
                             1,
                             {{0x83, Hub_PortStatusChange}}};

int USB_PortCtl_GetPortStatus(tUSBHub *Hub, int Port, int Flag)
{
	if (IsRoot(Hub)) {
		tUSBHost *host = Hub->Interface->Dev->Host;
		ASSERT(host->HostDef->GetPortStatus);
		return host->HostDef->GetPortStatus(host->Ptr, Port, Flag);
	}
	const int st = HubPortStatus(Hub->Interface, Port);
	if (st < 0 || Flag < 0 || Flag > 31)
		return 0;
	return (st >> Flag) & 1;
}

void USB_PortCtl_SetPortFeature(tUSBHub *Hub, int Port, int Feat)
{
	if (IsRoot(Hub)) {
		tUSBHost *host = Hub->Interface->Dev->Host;
		ASSERT(host->HostDef->SetPortFeature);
		host->HostDef->SetPortFeature(host->Ptr, Port, Feat);
		return;
	}
	USB_Request(Hub->Interface, 0, 0x23, 3, Feat, Port + 1, 0, nullptr);
}

void USB_PortCtl_ClearPortFeature(tUSBHub *Hub, int Port, int Feat)
{
	if (IsRoot(Hub)) {
		tUSBHost *host = Hub->Interface->Dev->Host;
		ASSERT(host->HostDef->ClearPortFeature);
		host->HostDef->ClearPortFeature(host->Ptr, Port, Feat);
		return;
	}
	USB_Request(Hub->Interface, 0, 0x23, 1, Feat, Port + 1, 0, nullptr);
}

void USB_PortCtl_BeginReset(tUSBHub *Hub, int Port)
{
	if (Port < 0 || Port >= Hub->nPorts)
		return;
	Log_Debug("USB", "Starting %p %i", Hub, Port);
	tUSBHubPort *p = &Hub->Ports[Port];
	{
		MutexGuard guard(&glUSB_PortQueue);
		if (p->bQueued)
			return;
		p->PortNum = (char)Port;
		p->Hub = Hub;
		p->Status = 1;
		p->bQueued = 1;
		p->ListNext = nullptr;
		tUSBHubPort **tail = &gUSB_PortQueueHead;
		while (*tail)
			tail = &(*tail)->ListNext;
		*tail = p;
	}
	Log_Debug("USB", "Queue added");
	Semaphore_Signal(&gUSB_PortQueueSem, 1);
}

void USB_PortCtl_PurgeHub(tUSBHub *Hub)
{
	MutexGuard guard(&glUSB_PortQueue);
	for (tUSBHubPort **pp = &gUSB_PortQueueHead; *pp;) {
		if ((*pp)->Hub == Hub) {
			(*pp)->bQueued = 0;
			*pp = (*pp)->ListNext;
		} else
			pp = &(*pp)->ListNext;
	}
}

static void USB_PortCtl_Worker(void *Unused)
{
	UNUSED(Unused);
	Threads_SetName("USB PortCtl Worker");
	for (;;) {
		Semaphore_Wait(&gUSB_PortQueueSem, 1);
		MutexGuard enumerate(&glUSB_Enumerate);
		tUSBHubPort *port = TakePort(); // taken under glUSB_Enumerate: its hub cannot go meanwhile
		if (!port)
			continue;
		tUSBHub *hub = port->Hub;
		const int num = port->PortNum;
		Log_Debug("USB", "port = %p, hub = %p", port, hub);
		if (port->Status != 1) {
			Log_Warning("USB", "PortCtl worker: Unknown port state %i", port->Status);
			continue;
		}
		// A change on a port with a device: it went, or went and came back.
		if (port->Dev)
			USB_DeviceDisconnected(hub, num);
		if (USB_PortCtl_GetPortStatus(hub, num, 0) <= 0) {
			port->Status = 0;
			continue;
		}
		if (!ResetPort(hub, num)) {
			Log_Notice("USB", "Port %i of hub %p did not enable after reset", num, hub);
			port->Status = 0;
			continue;
		}
		Log_Debug("USB", "Reset complete, marking connection");
		port->Status = 2;
		USB_DeviceConnected(hub, num);
	}
}

void USB_PortCtl_Init(void)
{
	Semaphore_Init(&gUSB_PortQueueSem, 0, 0, "USB", "Port Reset Work Queue");
	Proc_SpawnWorker(USB_PortCtl_Worker, nullptr);
}

tUSBHub *USB_RegisterHub(tUSBInterface *Device, int PortCount)
{
	tUSBHub *hub = (tUSBHub *)calloc(1, sizeof(tUSBHub) + PortCount * sizeof(tUSBHubPort));
	if (!hub)
		return nullptr;
	hub->Interface = Device;
	hub->nPorts = PortCount;
	for (int i = 0; i < PortCount; i++) {
		hub->Ports[i].PortNum = (char)i;
		hub->Ports[i].Hub = hub;
	}
	return hub;
}

void USB_RemoveHub(tUSBHub *Hub)
{
	USB_PortCtl_PurgeHub(Hub);
	for (int i = 0; i < Hub->nPorts; i++) {
		if (Hub->Ports[i].Dev)
			USB_DeviceDisconnected(Hub, i);
	}
	free(Hub);
}

void Hub_Connected(tUSBInterface *Dev, void *Descriptors, size_t Length)
{
	UNUSED(Descriptors);
	UNUSED(Length);
	Uint8 raw[40] = {};
	const int got = USB_ReadDescriptor(Dev, 0x129, 0, sizeof raw, raw);
	usbdesc::HubInfo hi;
	if (got < 0 || !usbdesc::ParseHubDescriptor(raw, (size_t)got, hi)) {
		Log_Warning("USBHub", "Hub descriptor unusable");
		return;
	}
	sHubInfo *info = (sHubInfo *)calloc(1, sizeof(sHubInfo));
	if (!info) {
		Log_Error("USBHub", "malloc() failed");
		return;
	}
	info->nPorts = hi.nPorts;
	info->PowerOnDelay = hi.PowerOnDelay;
	const int bytes = (hi.nPorts + 8) / 8;
	for (int i = 0; i < bytes && i < 4 && 7 + i < got; i++)
		info->DeviceRemovable[i] = raw[7 + i];
	info->HubPtr = USB_RegisterHub(Dev, hi.nPorts);
	if (!info->HubPtr) {
		free(info);
		Log_Error("USBHub", "malloc() failed");
		return;
	}
	USB_SetDeviceDataPtr(Dev, info);
	// Power every port before looking for connections.
	for (int i = 0; i < hi.nPorts; i++)
		USB_Request(Dev, 0, 0x23, 3, kFeatPower, i + 1, 0, nullptr);
	Time_Delay(info->PowerOnDelay > 20 ? info->PowerOnDelay : 20);
	USB_StartPollingEndpoint(Dev, 1);
}

void Hub_Disconnected(tUSBInterface *Dev)
{
	sHubInfo *info = (sHubInfo *)USB_GetDeviceDataPtr(Dev);
	if (!info)
		return;
	USB_RemoveHub(info->HubPtr);
	USB_SetDeviceDataPtr(Dev, nullptr);
	free(info);
}

void Hub_int_HandleChange(tUSBInterface *Dev, int Port)
{
	sHubInfo *info = (sHubInfo *)USB_GetDeviceDataPtr(Dev);
	const int st = HubPortStatus(Dev, Port);
	if (st < 0)
		return; // no answer is no change
	const int change = st >> 16;
	if (change & 1) {
		USB_Request(Dev, 0, 0x23, 1, kFeatCConnection, Port + 1, 0, nullptr);
		if (info->HubPtr->Ports[Port].Dev)
			USB_DeviceDisconnected(info->HubPtr, Port);
		if (st & 1)
			USB_PortCtl_BeginReset(info->HubPtr, Port);
	}
	// Every other change is acknowledged too, or the hub reports it for ever.
	for (int bit = 1; bit <= 4; bit++)
		if (change & (1 << bit))
			USB_Request(Dev, 0, 0x23, 1, kFeatCConnection + bit, Port + 1, 0, nullptr);
}

void Hub_PortStatusChange(tUSBInterface *Dev, int EndpointIdx, int Length, void *Data)
{
	UNUSED(EndpointIdx);
	sHubInfo *info = (sHubInfo *)USB_GetDeviceDataPtr(Dev);
	if (!info)
		return;
	const Uint8 *bits = (const Uint8 *)Data;
	if (Length > 0 && (bits[0] & 1)) {
		// The hub's own change: local power, over-current.
		USB_Request(Dev, 0, 0x20, 1, 0, 0, 0, nullptr);
		USB_Request(Dev, 0, 0x20, 1, 1, 0, 0, nullptr);
	}
	for (int i = 0; i < info->nPorts; i++) {
		const int bit = i + 1;
		if (bit / 8 < Length && (bits[bit / 8] & (1 << (bit % 8))))
			Hub_int_HandleChange(Dev, i);
	}
}

} // extern "C"
