/*
 * Enumeration and disconnection of devices on hub ports.
 *
 * Both run under glUSB_Enumerate, so only one device answers at address 0
 * at a time and a device record is torn down by one path only. A new
 * device is asked for 8 bytes of its device descriptor at address 0 to
 * learn bMaxPacketSize0, then addressed; its configuration is read into
 * a heap buffer and walked by ParseConfig, which bounds every length.
 * Any failure releases what was opened: handles, the address, records.
 *
 * Teardown order on unplug: mark the device gone (transfers fail at
 * once), stop its polls, then under the delivery lock drop queued
 * deliveries and call each driver's Disconnected; only then are handles,
 * interfaces and the record freed.
 */
#include "usb_int.h"
#include "usb_desc.h"
#include <timers.h>

namespace
{

// The device's speed from its port, for the host's endpoint set-up.
int PortSpeed(tUSBHub *Hub, int Port)
{
	if (USB_PortCtl_GetPortStatus(Hub, Port, 10) > 0)
		return USB_SPEED_HIGH;
	if (USB_PortCtl_GetPortStatus(Hub, Port, 9) > 0)
		return USB_SPEED_LOW;
	return USB_SPEED_FULL;
}

void ReleaseHandles(tUSBDevice *Dev)
{
	for (int i = 0; i < 16; i++) {
		if (Dev->EndpointHandles[i])
			Dev->Host->HostDef->RemEndpoint(Dev->Host->Ptr, Dev->EndpointHandles[i]);
		Dev->EndpointHandles[i] = nullptr;
	}
}

void FreeDevice(tUSBDevice *Dev)
{
	for (int i = 0; i < Dev->nInterfaces; i++) {
		tUSBInterface *iface = Dev->Interfaces[i];
		if (!iface)
			continue;
		for (int e = 0; e < iface->nEndpoints; e++)
			free(iface->Endpoints[e].InputData);
		free(iface);
	}
	free(Dev);
}

bool OwnsDelivery()
{
	return glUSB_Delivery.Owner == Proc_GetCurThread();
}

} // namespace

extern "C" {

int USB_int_EndpointID(tUSBDevice *Dev, int Number)
{
	return Dev->Address * 16 + Number | Dev->Speed << 12;
}

// Enumerates the device on Hub's port Port; the caller holds glUSB_Enumerate.
static void Enumerate(tUSBHub *Hub, int Port)
{
	tUSBHost *host = Hub->Interface->Dev->Host;
	ASSERT(host);
	tUSBHostDef *hd = host->HostDef;
	const int speed = PortSpeed(Hub, Port);

	// Ask at address 0 for bMaxPacketSize0 with packets of 8.
	tUSBDevice *root = host->RootHubDev;
	if (root->EndpointHandles[0])
		hd->RemEndpoint(host->Ptr, root->EndpointHandles[0]);
	root->Speed = speed;
	root->EndpointHandles[0] = hd->InitControl(host->Ptr, speed << 12, 8);
	if (!root->EndpointHandles[0])
		return;
	Uint8 first[8] = {};
	const int got = USB_int_Request(root, 0, 0x80, 6, 0x0100, 0, 8, first);
	int mps0 = first[7];
	if (got < 8 || first[1] != 1 || !(mps0 == 8 || mps0 == 16 || mps0 == 32 || mps0 == 64)) {
		Log_Error("USB", "Device descriptor undersized (%i<%i)", got < 0 ? 0 : got, 8);
		return;
	}

	const int a = USB_int_AllocateAddress(host);
	if (!a) {
		Log_Error("USB", "No addresses avaliable on host %p", host);
		return;
	}
	tUSBDevice *dev = (tUSBDevice *)calloc(1, sizeof(tUSBDevice));
	if (!dev) {
		USB_int_DeallocateAddress(host, a);
		return;
	}
	dev->ParentHub = Hub;
	dev->Host = host;
	dev->Address = a;
	dev->Speed = speed;
	dev->ControlLock.Name = "USB control";
	{
		tUSBDevice *parent = Hub->Interface->Dev;
		if (parent->Address == 0)
			snprintf(dev->PortPath, sizeof dev->PortPath, "%i", Port + 1);
		else
			snprintf(dev->PortPath, sizeof dev->PortPath, "%s.%i", parent->PortPath, Port + 1);
	}
	Uint8 *cfg = nullptr;
	usbdesc::Config *parsed = nullptr;
	tUSBDevice *full = nullptr;

	auto fail = [&]() {
		ReleaseHandles(dev);
		USB_int_DeallocateAddress(host, a);
		free(cfg);
		free(parsed);
		if (full)
			FreeDevice(full);
		else
			free(dev);
	};

	if (USB_int_SendSetupSetAddress(host, a) < 0) {
		Log_Error("USB", "SET_ADDRESS %i failed", a);
		return fail();
	}
	Time_Delay(2); // the set-address recovery interval
	dev->EndpointHandles[0] = hd->InitControl(host->Ptr, USB_int_EndpointID(dev, 0), (size_t)mps0);
	if (!dev->EndpointHandles[0])
		return fail();

	tDescriptor_Device dd{};
	const int ddLen = USB_int_ReadDescriptor(dev, 0, 1, 0, sizeof dd, &dd);
	if (ddLen < (int)sizeof dd || dd.Length < sizeof dd) {
		Log_Error("USB", "Device descriptor undersized (%i<%i)", ddLen < 0 ? 0 : ddLen, 18);
		return fail();
	}
	if (dd.Type != 1) {
		Log_Error("USB", "Device descriptor type invalid (%i!=1)", dd.Type);
		return fail();
	}
	dev->DevDesc = dd;
	{
		char *product = USB_int_GetDeviceString(dev, 0, dd.ProductStr);
		if (product)
			usbdesc::CleanString(product, 48, true);
		Log_Log("USB", "Device %i at port %s: %04x:%04x speed %i \"%s\"", a, dev->PortPath,
		        dd.VendorID, dd.ProductID, speed, product ? product : "");
		free(product);
	}

	Uint8 hdr[9] = {};
	if (USB_int_ReadDescriptor(dev, 0, 2, 0, 9, hdr) < 9 || hdr[1] != 2) {
		Log_Error("USB", "Configuration descriptor unreadable");
		return fail();
	}
	const Uint16 total = usbdesc::Le16(hdr + 2);
	if (total < 9) {
		Log_Error("USB", "Configuration descriptor undersized (%i)", total);
		return fail();
	}
	if (hdr[6]) {
		char *s = USB_int_GetDeviceString(dev, 0, hdr[6]);
		free(s);
	}
	cfg = (Uint8 *)malloc(total);
	parsed = (usbdesc::Config *)malloc(sizeof(usbdesc::Config));
	if (!cfg || !parsed)
		return fail();
	const int cfgLen = USB_int_ReadDescriptor(dev, 0, 2, 0, total, cfg);
	if (cfgLen < 9 || !usbdesc::ParseConfig(cfg, (size_t)cfgLen, *parsed)) {
		Log_Error("USB", "Configuration descriptor unreadable");
		return fail();
	}
	if (parsed->Notes & usbdesc::kZeroLength)
		Log_Warning("USB", "Bad USB descriptor (length = 0)");
	if (parsed->Notes & usbdesc::kBadEndpoint)
		Log_Error("USB", "Endpoint number %i>16", parsed->BadEndpointNum);

	// Select the configuration before any interface endpoint is used.
	if (USB_int_Request(dev, 0, 0x00, 9, parsed->ConfigValue, 0, 0, nullptr) < 0) {
		Log_Error("USB", "SET_CONFIGURATION %i failed", parsed->ConfigValue);
		return fail();
	}

	const int nIf = parsed->nInterfaces;
	full = (tUSBDevice *)calloc(1, sizeof(tUSBDevice) + nIf * sizeof(tUSBInterface *));
	if (!full)
		return fail();
	*full = *dev;
	free(dev);
	dev = full;
	if (nIf == 0)
		Log_Notice("USB", "Device does not have any interfaces");

	for (int i = 0; i < nIf; i++) {
		const usbdesc::Interface &pi = parsed->Interfaces[i];
		tUSBInterface *iface =
		    (tUSBInterface *)calloc(1, sizeof(tUSBInterface) + pi.nEndpoints * sizeof(tUSBEndpoint));
		if (!iface)
			return fail();
		dev->Interfaces[i] = iface;
		dev->nInterfaces = i + 1;
		iface->Dev = dev;
		memcpy(iface->IfaceDesc, pi.Desc, 9);
		iface->nEndpoints = pi.nEndpoints;
		if (pi.Desc[8]) {
			char *s = USB_int_GetDeviceString(dev, 0, pi.Desc[8]);
			free(s);
		}
		for (int k = 0; k < pi.nEndpoints; k++) {
			const usbdesc::Endpoint &pe = pi.Endpoints[k];
			tUSBEndpoint &ep = iface->Endpoints[k];
			ep.Interface = iface;
			ep.EndpointIdx = k;
			ep.EndpointNum = pe.Address & 0x0F;
			ep.PollingPeriod = pe.Interval;
			ep.MaxPacketSize = pe.MaxPacket;
			ep.Type = (Uint8)((pe.Address & 0x80) | pe.Attributes);
			const int num = ep.EndpointNum;
			if (dev->EndpointHandles[num]) {
				Log_Notice("USB", "Device %p:%i ep %i reused", host->Ptr, a, num);
				continue;
			}
			switch (pe.Attributes & 3) {
			case 0:
				dev->EndpointHandles[num] =
				    hd->InitControl(host->Ptr, USB_int_EndpointID(dev, num), pe.MaxPacket);
				break;
			case 2:
				dev->EndpointHandles[num] =
				    hd->InitBulk(host->Ptr, USB_int_EndpointID(dev, num), pe.MaxPacket);
				break;
			default:
				break;
			}
		}
	}
	Hub->Ports[Port].Dev = dev;
	Hub->Ports[Port].Status = 2;

	for (int i = 0; i < nIf; i++) {
		tUSBInterface *iface = dev->Interfaces[i];
		const usbdesc::Interface &pi = parsed->Interfaces[i];
		const Uint32 cls = USB_GetInterfaceClass(iface);
		tUSBDriver *drv = USB_int_FindDriverByClass(cls);
		if (!drv) {
			Log_Notice("USB", "No driver for Class %02x:%02x:%02x", cls >> 16, (cls >> 8) & 0xFF,
			           cls & 0xFF);
			continue;
		}
		Log_Log("USB", "Device %i interface %i bound to %s", a, pi.Desc[2], drv->Name);
		iface->Driver = drv;
		drv->Connected(iface, cfg + pi.ClassOfs, pi.ClassLen);
	}
	free(cfg);
	free(parsed);
}

static bool OwnsEnumerate()
{
	return glUSB_Enumerate.Owner == Proc_GetCurThread();
}

void USB_DeviceConnected(tUSBHub *Hub, int Port) NO_THREAD_SAFETY_ANALYSIS
{
	if (Port < 0 || Port >= Hub->nPorts)
		return;
	const bool mine = OwnsEnumerate(); // the reset worker holds it already
	if (!mine)
		Mutex_Acquire(&glUSB_Enumerate);
	if (!Hub->Ports[Port].Dev)
		Enumerate(Hub, Port);
	if (!mine)
		Mutex_Release(&glUSB_Enumerate);
}

// The caller holds glUSB_Enumerate. The delivery lock is taken only when
// not already ours (a hub's own change callback removes its children).
static void Disconnect(tUSBHub *Hub, int Port) NO_THREAD_SAFETY_ANALYSIS
{
	tUSBDevice *dev = Hub->Ports[Port].Dev;
	if (!dev) {
		Log_Error("USB", "Non-registered device disconnected");
		return;
	}
	dev->bGone = 1;
	USB_int_StopPolls(dev);
	{
		const bool onAsync = OwnsDelivery();
		if (!onAsync)
			Mutex_Acquire(&glUSB_Delivery);
		USB_int_PurgeDeliveries(dev);
		for (int i = 0; i < dev->nInterfaces; i++) {
			tUSBInterface *iface = dev->Interfaces[i];
			if (iface && iface->Driver && iface->Driver->Disconnected)
				iface->Driver->Disconnected(iface);
		}
		if (!onAsync)
			Mutex_Release(&glUSB_Delivery);
	}
	// A transfer started before bGone was seen still holds ControlLock.
	Mutex_Acquire(&dev->ControlLock);
	Mutex_Release(&dev->ControlLock);
	ReleaseHandles(dev);
	USB_int_DeallocateAddress(dev->Host, dev->Address);
	Hub->Ports[Port].Dev = nullptr;
	Hub->Ports[Port].Status = 0;
	Log_Log("USB", "Device %i disconnected", dev->Address);
	FreeDevice(dev);
}

void USB_DeviceDisconnected(tUSBHub *Hub, int Port) NO_THREAD_SAFETY_ANALYSIS
{
	if (Port < 0 || Port >= Hub->nPorts)
		return;
	if (OwnsEnumerate()) {
		Disconnect(Hub, Port); // a hub being removed, inside a disconnection
		return;
	}
	MutexGuard guard(&glUSB_Enumerate);
	Disconnect(Hub, Port);
}

} // extern "C"
