/*
 * USB core internals shared by its files.
 *
 * Locks:
 *  - glUSB_Hosts, glUSB_InterfaceDrivers: insertions into the host and
 *    driver lists (readers walk them unlocked: entries are only added).
 *  - glUSB_Enumerate: every port reset, enumeration and disconnection, so
 *    one device at a time sits at address 0 and a device record is freed
 *    by one path only. The reset worker, the root-port polls and hub
 *    changes all take it.
 *  - glUSB_Delivery: held by the async thread around each class-driver
 *    callback; disconnection takes it (unless it runs on that thread) so a
 *    driver's Disconnected never overlaps its DataAvail.
 */
#pragma once

#include "usb_core.h"
#include <mutex.h>
#include <threads.h>

KOVRA_EXTERN_C_BEGIN

extern tUSBHost *gUSB_Hosts;
extern tMutex glUSB_Hosts;
extern tUSBDriver *gpUSB_InterfaceDrivers;
extern tMutex glUSB_InterfaceDrivers;
extern tMutex glUSB_Enumerate;
extern tMutex glUSB_Delivery;
extern tThread *gUSB_AsyncThread;
extern tUSBDriver gUSBHub_Driver;

#define USB_CONTROL_TIMEOUT_MS 2000
#define USB_BULK_TIMEOUT_MS 5000

// One control transfer; the data-stage bytes, or -1 / -2 (stall).
extern int USB_int_Request(tUSBDevice *Device, int EndPt, int Type, int Req, int Val, int Indx, int Len,
                           void *Data);
extern int USB_int_SendSetupSetAddress(tUSBHost *Host, int Address);
extern int USB_int_ReadDescriptor(tUSBDevice *Dev, int Endpoint, int Type, int Index, int Length, void *Dest);
extern char *USB_int_GetDeviceString(tUSBDevice *Dev, int Endpoint, int Index);
extern int USB_int_AllocateAddress(tUSBHost *Host);
extern void USB_int_DeallocateAddress(tUSBHost *Host, int Address);
// Runs one operation to completion within TimeoutMS; cancels it otherwise.
// Start gets the callback and its data and returns the host's operation.
typedef void *(*tUSB_StartOp)(void *Ctx, tUSBHostCb Cb, void *CbData);
extern size_t USB_int_RunSync(tUSBHost *Host, tUSB_StartOp Start, void *Ctx, int TimeoutMS);

// Delivery queue.
extern void USB_int_QueueDelivery(tAsyncOp *Op);
extern void USB_int_PurgeDeliveries(tUSBDevice *Dev);
extern void USB_int_StopPolls(tUSBDevice *Dev);

extern void USB_PortCtl_Init(void);
extern void USB_int_InitQueue(void);
extern void USB_PortCtl_PurgeHub(tUSBHub *Hub);
extern int USB_PortCtl_GetPortStatus(tUSBHub *Hub, int Port, int Flag);
extern void USB_PortCtl_SetPortFeature(tUSBHub *Hub, int Port, int Feat);
extern void USB_PortCtl_ClearPortFeature(tUSBHub *Hub, int Port, int Feat);
extern void USB_AsyncThread(void *Unused);
extern void USB_PollThread(void *Unused);

extern tUSBHub *USB_RegisterHub(tUSBInterface *Device, int PortCount);
extern void USB_RemoveHub(tUSBHub *Hub);
extern int USB_int_EndpointID(tUSBDevice *Dev, int Number);

KOVRA_EXTERN_C_END
