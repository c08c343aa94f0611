/*
 * USB core: host and class-driver registration, matching, accessors and
 * the module's threads.
 *
 * A host record is one heap block holding the root hub's ports, the
 * root-hub pseudo-device (address 0: its endpoint-0 handle is the default
 * pipe that addresses new devices) and that device's one interface.
 * Hosts and drivers are only ever added, at the head, under their
 * mutexes, so readers walk the lists without them. The port-reset
 * worker, the root-port poll and the delivery thread start here.
 */
#include "usb_int.h"
#include "usb_desc.h"
#include <modules.h>

extern "C" {

tUSBHost *gUSB_Hosts;
tMutex glUSB_Hosts = {{}, "glUSB_Hosts", nullptr, nullptr, nullptr};
tUSBDriver *gpUSB_InterfaceDrivers = &gUSBHub_Driver;
tMutex glUSB_InterfaceDrivers = {{}, "glUSB_InterfaceDrivers", nullptr, nullptr, nullptr};
tMutex glUSB_Enumerate = {{}, "glUSB_Enumerate", nullptr, nullptr, nullptr};
tMutex glUSB_Delivery = {{}, "glUSB_Delivery", nullptr, nullptr, nullptr};

int USB_Install(char **Arguments);

} // extern "C"

MODULE_DEFINE(0, 0x0005, USB_Core, USB_Install, nullptr);

extern "C" {

tUSBHub *USB_RegisterHost(tUSBHostDef *HostDef, void *ControllerPtr, int nPorts)
{
	ASSERT(HostDef->InitControl);
	if (nPorts < 0 || nPorts > 32)
		return nullptr;
	const size_t hostSize = sizeof(tUSBHost) + nPorts * sizeof(tUSBHubPort);
	const size_t devOfs = (hostSize + 7) & ~7u;
	const size_t ifOfs = (devOfs + sizeof(tUSBDevice) + 7) & ~7u;
	Uint8 *block = (Uint8 *)calloc(1, ifOfs + sizeof(tUSBInterface));
	if (!block)
		return nullptr;
	tUSBHost *host = (tUSBHost *)block;
	host->HostDef = HostDef;
	host->Ptr = ControllerPtr;
	tUSBDevice *dev = (tUSBDevice *)(block + devOfs);
	tUSBInterface *iface = (tUSBInterface *)(block + ifOfs);
	dev->Host = host;
	dev->ControlLock.Name = "USB root pipe";
	// Full speed at 8 bytes: every device answers its first request so.
	dev->EndpointHandles[0] = HostDef->InitControl(ControllerPtr, USB_SPEED_FULL << 12, 8);
	iface->Dev = dev;
	host->RootHubDev = dev;
	host->RootHubIf = iface;
	host->RootHub.Interface = iface;
	host->RootHub.nPorts = nPorts;
	for (int i = 0; i < nPorts; i++) {
		host->RootHub.Ports[i].PortNum = (char)i;
		host->RootHub.Ports[i].Hub = &host->RootHub;
	}
	MutexGuard guard(&glUSB_Hosts);
	host->Next = gUSB_Hosts;
	gUSB_Hosts = host;
	return &host->RootHub;
}

void USB_RegisterDriver(tUSBDriver *Driver)
{
	MutexGuard guard(&glUSB_InterfaceDrivers);
	Driver->Next = gpUSB_InterfaceDrivers;
	gpUSB_InterfaceDrivers = Driver;
}

tUSBDriver *USB_int_FindDriverByClass(Uint32 ClassCode)
{
	for (tUSBDriver *d = gpUSB_InterfaceDrivers; d; d = d->Next) {
		if ((ClassCode & d->Match.Class.ClassMask) == d->Match.Class.ClassCode)
			return d;
	}
	return nullptr;
}

void *USB_GetDeviceDataPtr(tUSBInterface *Dev)
{
	return Dev->Data;
}
void USB_SetDeviceDataPtr(tUSBInterface *Dev, void *Ptr)
{
	Dev->Data = Ptr;
}

Uint32 USB_GetInterfaceClass(tUSBInterface *Dev)
{
	return (Uint32)Dev->IfaceDesc[5] << 16 | (Uint32)Dev->IfaceDesc[6] << 8 | Dev->IfaceDesc[7];
}

void USB_GetDeviceVendor(tUSBInterface *Dev, Uint16 *VendorID, Uint16 *DeviceID)
{
	*VendorID = Dev->Dev->DevDesc.VendorID;
	*DeviceID = Dev->Dev->DevDesc.DeviceID;
}

char *USB_GetSerialNumber(tUSBInterface *Dev)
{
	return USB_int_GetDeviceString(Dev->Dev, 0, Dev->Dev->DevDesc.SerialNumberStr);
}

void USB_CleanString(char *Str, size_t Max)
{
	usbdesc::CleanString(Str, Max);
}

int USB_Install(char **Arguments)
{
	UNUSED(Arguments);
	USB_int_InitQueue();
	USB_PortCtl_Init();
	Proc_SpawnWorker(USB_PollThread, nullptr);
	Proc_SpawnWorker(USB_AsyncThread, nullptr);
	return MODULE_ERR_OK;
}

} // extern "C"
