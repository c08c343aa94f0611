/*
 * USB mass storage, bulk-only transport with SCSI commands.
 *
 * Each bound interface becomes a tMSCInfo and a volume of the volume
 * manager. One command runs at a time per device (Lock): CBW out, the data
 * stage, CSW in, each checked by msc::CheckCSW. A stalled data stage is
 * cleared and its CSW still read; a phase error or a CSW that cannot be
 * trusted gets bulk-only reset recovery. Reads are split into commands of
 * at most kMaxCommandBytes.
 *
 * The volume manager keeps its pointer for good, so the record outlives
 * the device: unplugging marks it gone (reads then fail) after waiting for
 * the command in flight. The same disk plugged in again (cleaned name,
 * block size and count alike) takes its gone record back under its old
 * name; any other gets a unique name, so no disk is shadowed by a gone
 * entry. Names are cleaned of what a device may put in its serial.
 */
#include "msc_bot.h"
#include "Storage/LVM/lvm.h"
#include "USB/Core/usb_core.h"
#include <modules.h>

namespace
{

constexpr size_t kMaxCommandBytes = 64 * 1024;
constexpr int kMaxNames = 64;

struct tMSCInfo {
	tMSCInfo *Next; // every record ever made, under glMSC_Names
	const char *Name;
	tUSBInterface *Iface;
	Uint64 BlockCount;
	size_t BlockSize;
	tMutex Lock;
	volatile int bGone;
	int InEp, OutEp; // endpoint positions, from 1
	void *Volume;
};

Uint32 giMSC_NextTag;
tMutex glMSC_Names = {{}, "MSC names", nullptr, nullptr, nullptr};
char *gMSC_Names[kMaxNames] GUARDED_BY(glMSC_Names);
tMSCInfo *gMSC_Devices GUARDED_BY(glMSC_Names);

// Bulk-only mass storage reset, then both pipes cleared.
void ResetRecovery(tMSCInfo *I)
{
	tUSBInterface *d = I->Iface;
	USB_Request(d, 0, 0x21, 0xFF, 0, d->IfaceDesc[2], 0, nullptr);
	USB_ClearHalt(d, I->InEp);
	USB_ClearHalt(d, I->OutEp);
}

// One command; 0 passed, 1 failed, 2 bad command. The caller holds Lock.
// AllowShort: less data than asked for is no failure (sense data).
int Command(tMSCInfo *I, bool In, size_t CmdLen, const void *CmdData, size_t DataLen, void *Data,
            bool AllowShort = false)
{
	if (CmdLen == 0) {
		Log_Error("MSC", "Zero length commands are invalid");
		return 2;
	}
	if (CmdLen > 16) {
		Log_Error("MSC", "Command data >16 bytes (%i)", (int)CmdLen);
		return 2;
	}
	if (I->bGone)
		return 1;
	tUSBInterface *d = I->Iface;
	const Uint32 tag = giMSC_NextTag++;
	msc::CBW cbw;
	msc::MakeCBW(cbw, tag, In, (const Uint8 *)CmdData, CmdLen, (Uint32)DataLen);
	int r = USB_SendData(d, I->OutEp, sizeof cbw, &cbw);
	if (r != (int)sizeof cbw) {
		ResetRecovery(I);
		return 1;
	}
	Uint32 moved = 0;
	if (DataLen) {
		r = In ? USB_RecvData(d, I->InEp, DataLen, Data) : USB_SendData(d, I->OutEp, DataLen, Data);
		if (r == -2)
			USB_ClearHalt(d, In ? I->InEp : I->OutEp); // then the CSW
		else if (r < 0) {
			ResetRecovery(I);
			return 1;
		} else
			moved = (Uint32)r;
	}
	msc::CSW csw{};
	r = USB_RecvData(d, I->InEp, sizeof csw, &csw);
	if (r == -2) {
		USB_ClearHalt(d, I->InEp);
		r = USB_RecvData(d, I->InEp, sizeof csw, &csw);
	}
	const size_t got = r < 0 ? 0 : (size_t)r;
	if (got == sizeof csw) {
		if (csw.dCSWSignature != msc::kCSWSignature)
			Log_Warning("MSC", "CSW Signature invalid %x!=exp %x", csw.dCSWSignature,
			            msc::kCSWSignature);
		if (csw.dCSWTag != tag)
			Log_Warning("MSC", "Recv - CSW tag (%x) doesn't match CBW tag (%x)", csw.dCSWTag,
			            tag);
		if (csw.dCSWDataResidue > DataLen)
			Log_Warning("MSC", "Recv - CSW residue (0x%x) is larger than DatLen (0x%x)",
			            csw.dCSWDataResidue, (Uint32)DataLen);
	}
	if (AllowShort && got == sizeof csw && csw.bCSWStatus == 0 &&
	    csw.dCSWSignature == msc::kCSWSignature && csw.dCSWTag == tag && csw.dCSWDataResidue <= DataLen)
		return 0;
	switch (msc::CheckCSW(csw, got, tag, (Uint32)DataLen, moved)) {
	case msc::kPassed:
		return 0;
	case msc::kFailed:
		Log_Warning("MWC", "Recv - CSW indicated error (Status=%02x, Residue=0x%x/0x%x)",
		            csw.bCSWStatus, csw.dCSWDataResidue, (Uint32)DataLen);
		return 1;
	case msc::kResetNeeded:
		Log_Warning("MWC", "Recv - CSW indicated error (Status=%02x, Residue=0x%x/0x%x)",
		            csw.bCSWStatus, csw.dCSWDataResidue, (Uint32)DataLen);
		ResetRecovery(I);
		return 1;
	}
	return 1;
}

const char *const kSenseKeys[16] = {"No Sense",       "Recovered Error", "Not Ready",      "Medium Error",
                                    "Hardware Error", "Illegal Request", "Unit Attention", "Data Protect",
                                    "Blank Check",    "Vendor Specific", "Copy Aborted",   "Aborted Command",
                                    "-obs-",          "Volume Overflow", "Miscompare",     "-rsvd-"};

void DumpSense(tMSCInfo *I)
{
	const Uint8 cmd[6] = {0x03, 0, 0, 0, 18, 0};
	Uint8 s[18] = {};
	if (Command(I, true, 6, cmd, sizeof s, s, true) != 0) {
		Log_Warning("MSC SCSI", "Command \"Request Sense\" failed, giving up");
		return;
	}
	Log_Debug("MSC SCSI", "Dumping Sense Data:");
	Log_Debug("MSC SCSI", ".ResponseCode = %02x", s[0]);
	Log_Debug("MSC SCSI", ".Flags = %02x (%s%s%s%s)", s[2], s[2] & 0x80 ? "FILEMARK," : "",
	          s[2] & 0x40 ? "EOM," : "", s[2] & 0x20 ? "ILI," : "", kSenseKeys[s[2] & 0xF]);
	Log_Debug("MSC SCSI", ".Information = %08x", msc::Get32(s + 3));
	Log_Debug("MSC SCSI", ".AdditionalLen = %02x", s[7]);
	Log_Debug("MSC SCSI", ".CommandSpecInfomation = %08x", msc::Get32(s + 8));
	Log_Debug("MSC SCSI", ".ASC  = %02x", s[12]);
	Log_Debug("MSC SCSI", ".ASCQ = %02x", s[13]);
}

// Block count (0 on failure) and size.
Uint64 GetSize(tMSCInfo *I, size_t *BlockSize)
{
	MutexGuard guard(&I->Lock);
	const Uint8 rc10[10] = {0x25};
	Uint8 r[32] = {};
	if (Command(I, true, 10, rc10, 8, r) != 0) {
		Log_Warning("MSC SCSI", "Command \"Read Capacity (10)\" failed");
		DumpSense(I);
		return 0;
	}
	msc::Capacity cap;
	if (!msc::ParseCapacity10(r, 8, cap))
		return 0;
	if (cap.Need16) {
		const Uint8 rc16[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
		if (Command(I, true, 16, rc16, 32, r) != 0) {
			Log_Warning("MSC SCSI", "Command \"Read Capacity (16)\" failed");
			return 0;
		}
		if (!msc::ParseCapacity16(r, 32, cap))
			return 0;
	}
	*BlockSize = cap.BlockSize;
	return cap.Blocks;
}

void BaseName(char *Out, size_t Size, Uint16 Vendor, Uint16 Device, const char *Serial)
{
	char serial[33];
	strncpy(serial, Serial, 32);
	serial[32] = 0;
	USB_CleanString(serial, 32);
	snprintf(Out, Size, "usb-%04x:%04x-%s", Vendor, Device, serial);
}

// A gone record of the same disk (name, block size and count) comes back
// to life: the volume manager still lists it under that name.
tMSCInfo *Revive(const char *Base, size_t BlockSize, Uint64 Count)
{
	MutexGuard guard(&glMSC_Names);
	for (tMSCInfo *i = gMSC_Devices; i; i = i->Next) {
		if (i->bGone && strcmp(i->Name, Base) == 0 && i->BlockSize == BlockSize &&
		    i->BlockCount == Count)
			return i;
	}
	return nullptr;
}

// A unique name; NULL when out of room.
char *MakeName(const char *base) NO_THREAD_SAFETY_ANALYSIS
{
	MutexGuard guard(&glMSC_Names);
	char name[72];
	strcpy(name, base);
	for (int n = 2;; n++) {
		bool taken = false;
		int free_slot = -1;
		for (int i = 0; i < kMaxNames; i++) {
			if (gMSC_Names[i] && strcmp(gMSC_Names[i], name) == 0)
				taken = true;
			if (!gMSC_Names[i] && free_slot < 0)
				free_slot = i;
		}
		if (!taken) {
			if (free_slot < 0)
				return nullptr;
			gMSC_Names[free_slot] = strdup(name);
			return gMSC_Names[free_slot];
		}
		snprintf(name, sizeof name, "%s-%i", base, n);
	}
}

} // namespace

extern "C" {

int MSC_Initialise(char **Arguments);
int MSC_Cleanup(void);
void MSC_DeviceConnected(tUSBInterface *Dev, void *Descriptors, size_t Length);
void MSC_DeviceDisconnected(tUSBInterface *Dev);
void MSC_DataIn(tUSBInterface *Dev, int EndPt, int Length, void *Data);
int MSC_SCSI_ReadData(void *Ptr, Uint64 Block, size_t Count, void *Dest);
int MSC_SCSI_WriteData(void *Ptr, Uint64 Block, size_t Count, const void *Src);

tUSBDriver gMSC_Driver_BulkOnly = {nullptr,
                                   "MSC_BulkOnly",
                                   0,
                                   {{0x00080050, 0x00FF00FF}},
                                   MSC_DeviceConnected,
                                   MSC_DeviceDisconnected,
                                   2,
                                   {{0x82, MSC_DataIn}, {0x02, nullptr}}};

tLVM_VolType gMSC_SCSI_VolType = {"USB-MSC-SCSI", MSC_SCSI_ReadData, MSC_SCSI_WriteData, nullptr};

} // extern "C"

MODULE_DEFINE(0, 0x0001, USB_MSC, MSC_Initialise, MSC_Cleanup, "USB_Core", "LVM");

extern "C" {

int MSC_Initialise(char **Arguments)
{
	UNUSED(Arguments);
	USB_RegisterDriver(&gMSC_Driver_BulkOnly);
	return 0;
}

int MSC_Cleanup(void)
{
	return 0;
}

void MSC_DataIn(tUSBInterface *Dev, int EndPt, int Length, void *Data)
{
	UNUSED(Dev);
	UNUSED(EndPt);
	UNUSED(Length);
	UNUSED(Data);
}

void MSC_DeviceConnected(tUSBInterface *Dev, void *Descriptors, size_t Length)
{
	UNUSED(Descriptors);
	UNUSED(Length);
	const Uint32 cls = USB_GetInterfaceClass(Dev);
	if (((cls >> 8) & 0xFF) != 6) {
		Log_Error("USB MSC", "Unknown sub-class 0x%02x", (cls >> 8) & 0xFF);
		return;
	}
	int inEp = 0, outEp = 0;
	for (int i = 0; i < Dev->nEndpoints; i++) {
		const tUSBEndpoint &e = Dev->Endpoints[i];
		if ((e.Type & 3) != 2)
			continue;
		if ((e.Type & 0x80) && !inEp)
			inEp = i + 1;
		else if (!(e.Type & 0x80) && !outEp)
			outEp = i + 1;
	}
	if (!inEp || !outEp) {
		Log_Error("USB MSC", "No bulk IN and OUT endpoints");
		return;
	}
	// The serial names the volume: read it before any command can upset
	// the device, and once more on failure (a random name is new each time).
	char *serial = USB_GetSerialNumber(Dev);
	if (!serial)
		serial = USB_GetSerialNumber(Dev);
	tMSCInfo *info = (tMSCInfo *)calloc(1, sizeof(tMSCInfo));
	if (!info) {
		free(serial);
		return;
	}
	info->Iface = Dev;
	info->InEp = inEp;
	info->OutEp = outEp;
	info->Lock.Name = "MSC device";
	size_t bs = 0;
	// Unit attentions (power on, then medium change) come first: each
	// failed command's sense clears one.
	Uint64 count = 0;
	for (int tries = 0; tries < 3 && !count; tries++)
		count = GetSize(info, &bs);
	if (!count) {
		Log_Error("USB MSC", "Device did not report a valid size");
		free(info);
		free(serial);
		return;
	}
	if (count > 0xFFFFFFFFull) {
		Log_Warning("USB MSC", "Device has 0x%llx blocks, only 0xffffffff are used", count);
		count = 0xFFFFFFFFull;
	}
	info->BlockCount = count;
	info->BlockSize = bs;
	Uint16 vendor, device;
	USB_GetDeviceVendor(Dev, &vendor, &device);
	char randbuf[16];
	if (!serial) {
		Log_Warning("USB MSC", "Device does not have a serial number, using a random one");
		snprintf(randbuf, sizeof randbuf, "rand%08x", rand());
	}
	char base[64];
	BaseName(base, sizeof base, vendor, device, serial ? serial : randbuf);
	free(serial);
	if (tMSCInfo *old = Revive(base, bs, count)) {
		{
			MutexGuard guard(&old->Lock);
			old->Iface = Dev;
			old->InEp = inEp;
			old->OutEp = outEp;
			old->bGone = 0;
		}
		free(info);
		USB_SetDeviceDataPtr(Dev, old);
		Log_Log("USB MSC", "Device '%s' is back", old->Name);
		return;
	}
	const char *name = MakeName(base);
	if (!name) {
		free(info);
		return;
	}
	info->Name = name;
	Log_Debug("USB MSC", "Device '%s' has 0x%llx blocks of 0x%x bytes", name, count, (Uint32)bs);
	USB_SetDeviceDataPtr(Dev, info);
	info->Volume = LVM_AddVolume(&gMSC_SCSI_VolType, name, info, bs, (size_t)count);
	if (!info->Volume) {
		// The volume manager refused it and keeps nothing.
		USB_SetDeviceDataPtr(Dev, nullptr);
		free(info);
		return;
	}
	MutexGuard guard(&glMSC_Names);
	info->Next = gMSC_Devices;
	gMSC_Devices = info;
}

void MSC_DeviceDisconnected(tUSBInterface *Dev)
{
	tMSCInfo *info = (tMSCInfo *)USB_GetDeviceDataPtr(Dev);
	if (!info)
		return;
	info->bGone = 1;
	{
		MutexGuard guard(&info->Lock); // the command in flight ends first
		info->Iface = nullptr;
	}
	USB_SetDeviceDataPtr(Dev, nullptr);
	// The volume stays listed with this record behind it; reads fail.
}

int MSC_SCSI_ReadData(void *Ptr, Uint64 Block, size_t Count, void *Dest)
{
	tMSCInfo *info = (tMSCInfo *)Ptr;
	if (Count == 0)
		return 0;
	if (Count > 0xFFFF) {
		Log_Error("MSC SCSI", "Attempt to read >16-bits worth of blocks");
		return 0;
	}
	if (Block >= info->BlockCount || Count > info->BlockCount - Block)
		return 0;
	MutexGuard guard(&info->Lock);
	if (info->bGone || !info->Iface)
		return 0;
	const size_t per = kMaxCommandBytes / info->BlockSize;
	size_t done = 0;
	while (done < Count) {
		const Uint32 n = (Uint32)(Count - done < per ? Count - done : per);
		Uint8 cmd[16];
		const size_t len = msc::MakeRead(cmd, Block + done, n);
		if (Command(info, true, len, cmd, n * info->BlockSize,
		            (Uint8 *)Dest + done * info->BlockSize) == 0) {
			done += n;
			continue;
		}
		// Find the failing block: the ones before it are good.
		for (Uint32 k = 0; k < n && n > 1; k++) {
			const size_t l1 = msc::MakeRead(cmd, Block + done, 1);
			if (Command(info, true, l1, cmd, info->BlockSize,
			            (Uint8 *)Dest + done * info->BlockSize) != 0)
				break;
			done++;
		}
		return (int)done;
	}
	return (int)Count;
}

int MSC_SCSI_WriteData(void *Ptr, Uint64 Block, size_t Count, const void *Src)
{
	UNUSED(Ptr);
	UNUSED(Block);
	UNUSED(Count);
	UNUSED(Src);
	Log_Warning("MSC_SCSI", "TODO: Implement MSC_SCSI_WriteData");
	return 0;
}

} // extern "C"
