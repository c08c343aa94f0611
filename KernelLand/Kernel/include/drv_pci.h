/*
 * PCI bus driver interface. Every function is enumerated once at start-up
 * into a table; drivers name a function by its index in that table
 * (tPCIDev, -1 for none) and read identifiers, BARs and the interrupt line
 * from the copy of its configuration space taken then. PCI_ConfigRead and
 * PCI_ConfigWrite go to the hardware.
 */
#pragma once

#include "kovra_types.h"
#include <vfs.h>

KOVRA_EXTERN_C_BEGIN

typedef int tPCIDev;

typedef enum ePCI_BARTypes {
	PCI_BARTYPE_IO = 0,
	PCI_BARTYPE_MEM = 1,   // any memory BAR, 32 or 64 bits
	PCI_BARTYPE_MEMP = 2,  // prefetchable memory
	PCI_BARTYPE_MEMNP = 3, // non-prefetchable memory
	PCI_BARTYPE_MEM32 = 4,
	PCI_BARTYPE_MEM64 = 5,
} tPCI_BARType;

// One table entry. A virtual function has bus 0xFFFF and slot = its index.
typedef struct sPCIDevice {
	Uint16 bus, slot, fcn;
	Uint16 vendor, device;
	// class << 16 | subclass << 8 | programming interface ("class" is a
	// C++ keyword, hence the underscore)
	Uint32 class_;
	Uint8 revision;
	Uint32 ConfigCache[64]; // configuration space as read at start-up
	char Name[8];           // "bb.ss:f"
	tVFS_Node Node;         // /Devices/pci/<Name>
} tPCIDevice;

// Platform-supplied emulated function (none on x86).
typedef struct sVPCI_Device {
	void *Ptr;
	Uint16 Vendor;
	Uint16 Device;
	Uint32 Class; // configuration dword 0x08
	Uint32 BARs[6];
	Uint8 IRQ;
	void (*Write)(void *Ptr, Uint8 DWordIndex, Uint32 Value);
	Uint32 (*Read)(void *Ptr, Uint8 DWordIndex);
} tVPCI_Device;

extern tVPCI_Device gaVPCI_Devices[];
extern int giVPCI_DeviceCount;

// Lookup.
extern int PCI_CountDevices(Uint16 vendor, Uint16 device);
extern tPCIDev PCI_GetDevice(Uint16 vendor, Uint16 device, int idx);
extern tPCIDev PCI_GetDeviceByClass(Uint32 class_code, Uint32 mask, tPCIDev prev);

// Cached information; 0 on success, 1 for an index out of range.
extern int PCI_GetDeviceInfo(tPCIDev ID, Uint16 *Vendor, Uint16 *Device, Uint32 *Class);
extern int PCI_GetDeviceVersion(tPCIDev ID, Uint8 *Revision);
extern int PCI_GetDeviceSubsys(tPCIDev ID, Uint16 *SubsystemVendor, Uint16 *SubsystemID);
extern Uint8 PCI_GetIRQ(tPCIDev ID);
extern Uint32 PCI_GetBAR(tPCIDev ID, int BARNum);
// Bytes decoded by an I/O-port BAR (0 for a memory BAR or none).
extern Uint32 PCI_GetIOBARSize(tPCIDev ID, int BARNum);
extern Uint64 PCI_GetValidBAR(tPCIDev ID, int BARNum, tPCI_BARType Type);

// Live configuration access (Size 1, 2 or 4, Offset aligned to Size).
extern Uint32 PCI_ConfigRead(tPCIDev ID, int Offset, int Size);
extern void PCI_ConfigWrite(tPCIDev ID, int Offset, int Size, Uint32 Value);
// Sets SBits and clears CBits in the command register; returns the new value.
extern Uint16 PCI_SetCommand(tPCIDev ID, Uint16 SBits, Uint16 CBits);

// Emulated configuration space of a virtual function.
extern Uint32 VPCI_Read(tVPCI_Device *Dev, Uint32 Offset, Uint32 Size);
extern void VPCI_Write(tVPCI_Device *Dev, Uint32 Offset, Uint32 Size, Uint32 Data);

KOVRA_EXTERN_C_END
