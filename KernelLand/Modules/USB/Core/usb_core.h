/*
 * USB core interface for host-controller and class drivers.
 *
 * A host-controller driver registers each controller with a table of
 * operations (tUSBHostDef) and reports connections on the root hub it gets
 * back; class drivers register a tUSBDriver naming the interface classes
 * they take and get their interfaces through Connected/Disconnected.
 *
 * Transfer contract (every host driver keeps it):
 *  - SendControl/SendBulk either refuse (NULL, no callback ever) or return
 *    an operation whose callback runs exactly once, with the byte count or
 *    a USB_XFER_* failure value, unless FreeOp cancelled it first.
 *  - FreeOp is called once for every operation returned. Before the
 *    callback it unlinks the transfer (the controller no longer touches
 *    the buffers when it returns) and answers 0: no callback will come.
 *    Once the completion is claimed it answers 1: the callback has run or
 *    is about to.
 *  - An interrupt poll completes once per arming; after its callback the
 *    poll stays idle until RearmInterrupt. RemEndpoint on a poll handle
 *    stops it; when it returns no callback of that poll runs any more.
 *  - Endpoint arguments are address * 16 + number, with the device's
 *    speed (USB_SPEED_*) in bits 13..12.
 */
#pragma once

#include <kovra.h>
#include <mutex.h>

KOVRA_EXTERN_C_BEGIN

typedef void (*tUSBHostCb)(void *CbData, void *Buf, size_t Length);

// Failure values a host passes as the callback's Length.
#define USB_XFER_FAILED ((size_t)-1) // CRC, time-out, babble, device gone
#define USB_XFER_STALL ((size_t)-2)  // the endpoint answered STALL
#define USB_XFER_CANCELLED ((size_t)-3)
static inline int USB_XferFailed(size_t Length)
{
	return Length >= (size_t)-16;
}

#define USB_SPEED_FULL 0
#define USB_SPEED_LOW 1
#define USB_SPEED_HIGH 2
#define USB_EP_SPEED(e) (((e) >> 12) & 3)
#define USB_EP_ADDR(e) (((e) >> 4) & 0x7F)
#define USB_EP_NUM(e) ((e)&0xF)

typedef struct sUSBHostDef {
	void *(*InitInterrupt)(void *Ptr, int Endpoint, int bOutbound, int Period, tUSBHostCb Cb,
	                       void *CbData, void *Buf, size_t Len);
	void *(*InitIsoch)(void *Ptr, int Endpoint, size_t MaxPacketSize);
	void *(*InitControl)(void *Ptr, int Endpoint, size_t MaxPacketSize);
	void *(*InitBulk)(void *Ptr, int Endpoint, size_t MaxPacketSize);
	void (*RemEndpoint)(void *Ptr, void *Handle);
	void *(*SendIsoch)(void *Ptr, void *Handle, tUSBHostCb Cb, void *CbData, int Dir, void *Data,
	                   size_t Length, int When);
	void *(*SendControl)(void *Ptr, void *Handle, tUSBHostCb Cb, void *CbData, int isOutbound,
	                     const void *SetupData, size_t SetupLength, const void *OutData, size_t OutLength,
	                     void *InData, size_t InLength);
	void *(*SendBulk)(void *Ptr, void *Handle, tUSBHostCb Cb, void *CbData, int bOutbound, void *Data,
	                  size_t Length);
	int (*FreeOp)(void *Ptr, void *Op);
	void (*CheckPorts)(void *Ptr);
	void (*SetPortFeature)(void *Ptr, int Port, int Feat);
	void (*ClearPortFeature)(void *Ptr, int Port, int Feat);
	int (*GetPortStatus)(void *Ptr, int Port, int Flag);
	void (*RearmInterrupt)(void *Ptr, void *Handle);
	size_t MaxTransfer; // most bytes one SendBulk may move
} tUSBHostDef;

typedef struct sUSBHost tUSBHost;
typedef struct sUSBHub tUSBHub;
typedef struct sUSBDevice tUSBDevice;
typedef struct sUSBInterface tUSBInterface;
typedef struct sUSBDriver tUSBDriver;

typedef void (*tUSB_DataCallback)(tUSBInterface *Interface, int EndpointIdx, int Length, void *Data);

typedef struct sUSBHubPort {
	struct sUSBHubPort *ListNext;
	char Status; // 0 nothing, 1 reset requested (queued), 2 device enumerated
	char PortNum;
	tUSBDevice *Dev;
	tUSBHub *Hub; // back link, for the reset worker
	Uint8 bQueued;
} tUSBHubPort;

struct sUSBHub {
	tUSBInterface *Interface;
	int nPorts;
	tUSBHubPort Ports[];
};

typedef struct sAsyncOp {
	struct sAsyncOp *Next;
	struct sUSBEndpoint *Endpt;
	int Length;
	void *Data;
	Uint8 bQueued;
} tAsyncOp;

typedef struct sUSBEndpoint {
	struct sUSBEndpoint *Next;
	tUSBInterface *Interface;
	int EndpointIdx;
	int EndpointNum;
	void *EndpointHandle; // the poll's handle while one runs
	int PollingPeriod;
	int MaxPacketSize;
	Uint8 Type;
	int PollingAtoms;
	void *InputData;
	tAsyncOp PollOp; // the one delivery a poll can have outstanding
	volatile int bStopped;
} tUSBEndpoint;

typedef struct sUSBDriver {
	struct sUSBDriver *Next;
	const char *Name;
	int MatchType;
	union {
		struct {
			Uint32 ClassCode;
			Uint32 ClassMask;
		} Class;
		struct {
			Uint16 VendorID;
			Uint16 DeviceID;
		} VendorDev;
	} Match;
	void (*Connected)(tUSBInterface *Iface, void *Descriptors, size_t Length);
	void (*Disconnected)(tUSBInterface *Iface);
	int MaxEndpoints; // entries used of Endpoints
	struct {
		Uint8 Attributes;
		tUSB_DataCallback DataAvail;
	} Endpoints[4];
} tUSBDriver;

typedef struct __attribute__((packed)) sDescriptor_Device {
	Uint8 Length, Type;
	Uint16 USBVersion;
	Uint8 DeviceClass, DeviceSubClass, DeviceProtocol, MaxPacketSize;
	Uint16 VendorID, ProductID, DeviceID;
	Uint8 ManufacturerStr, ProductStr, SerialNumberStr, NumConfigurations;
} tDescriptor_Device;

struct sUSBInterface {
	tUSBDevice *Dev;
	tUSBDriver *Driver;
	void *Data;
	Uint8 IfaceDesc[9];
	int nEndpoints;
	tUSBEndpoint Endpoints[];
};

struct sUSBDevice {
	tUSBHub *ParentHub;
	tUSBHost *Host;
	int Address;
	void *EndpointHandles[16];
	tDescriptor_Device DevDesc;
	int Speed;
	char PortPath[24];  // "1", "1.2": root port, then hub ports (from 1)
	volatile int bGone; // unplugged: transfers fail at once
	tMutex ControlLock; // one control transfer at a time
	int nInterfaces;
	tUSBInterface *Interfaces[];
};

struct sUSBHost {
	tUSBHost *Next;
	tUSBHostDef *HostDef;
	void *Ptr;
	Uint8 AddressBitmap[16];
	tUSBDevice *RootHubDev;
	tUSBInterface *RootHubIf;
	tUSBHub RootHub; // last: its ports follow
};

// Registration.
extern tUSBHub *USB_RegisterHost(tUSBHostDef *HostDef, void *ControllerPtr, int nPorts);
extern void USB_RegisterDriver(tUSBDriver *Driver);
extern tUSBDriver *USB_int_FindDriverByClass(Uint32 ClassCode);

// Ports.
extern void USB_DeviceConnected(tUSBHub *Hub, int Port);
extern void USB_DeviceDisconnected(tUSBHub *Hub, int Port);
extern void USB_PortCtl_BeginReset(tUSBHub *Hub, int Port);

// Accessors.
extern void *USB_GetDeviceDataPtr(tUSBInterface *Dev);
extern void USB_SetDeviceDataPtr(tUSBInterface *Dev, void *Ptr);
extern Uint32 USB_GetInterfaceClass(tUSBInterface *Dev);
extern void USB_GetDeviceVendor(tUSBInterface *Dev, Uint16 *VendorID, Uint16 *DeviceID);
extern char *USB_GetSerialNumber(tUSBInterface *Dev);

// Control requests on endpoint 0 (or an interface endpoint); -1 on
// failure, else the bytes moved in the data stage.
extern int USB_ReadDescriptor(tUSBInterface *Iface, int Type, int Index, int Length, void *Data);
extern int USB_Request(tUSBInterface *Iface, int Endpoint, int Type, int Req, int Value, int Index, int Len,
                       void *Data);
// Clears a halted bulk endpoint (position from 1) and restarts its toggle.
extern int USB_ClearHalt(tUSBInterface *Iface, int Endpoint);

// Bulk transfers on the endpoint at position Endpoint (from 1): the bytes
// moved, or -1 (failure, time-out, gone), -2 (the endpoint stalled).
extern int USB_SendData(tUSBInterface *Dev, int Endpoint, size_t Length, const void *Data);
extern int USB_RecvData(tUSBInterface *Dev, int Endpoint, size_t Length, void *Data);
extern void USB_RecvDataA(tUSBInterface *Dev, int Endpoint, size_t Length, void *DataBuf);
extern void USB_StartPollingEndpoint(tUSBInterface *Iface, int Endpoint);

// Cleans a device-supplied string in place for names and logs: printable
// ASCII only, no '/' or '\\', at most Max bytes.
extern void USB_CleanString(char *Str, size_t Max);

KOVRA_EXTERN_C_END
