/*
 * HID class driver: report descriptor, mouse and keyboard collections.
 *
 * At connection the interface's HID descriptor names the report
 * descriptor's length; it is read (bounded, on the heap, with the
 * interface's own number in wIndex) and walked by hid::ParseItems. The
 * root callbacks pick a mouse or keyboard table per application
 * collection and create that record at once, so Input items straight in
 * the application collection count. The interface's Data is one
 * tHID_Interface holding either record; every callback reaches its own
 * record by type, never by casting the other.
 *
 * Reports arrive on the "USB Async IO Thread", one at a time; records
 * are torn down by Disconnected under the core's delivery lock, so they
 * need no lock of their own.
 */
#include "hid_parse.h"
#include "Input/Keyboard/keyboard.h"
#include "Input/Mouse/mouse.h"
#include "USB/Core/usb_core.h"
#include <modules.h>

namespace
{

// A longer report descriptor is cut to this many bytes. If the cut falls inside an item,
// ParseItems stops there, and whatever the walk had created by then stays in use.
constexpr size_t kMaxReportDescriptor = 4096;

// Allocated zeroed, so State starts with no mappings, no report ID and no remembered absolute
// position. AddFields fills it during the descriptor walk and DecodeMouse reads it for each
// report.
struct tHID_Mouse {
	tMouse *Handle;
	hid::MouseState State;
	// Counts nested collections only: the application collection is opened through
	// HID_RootCollection, which does not raise it.
	int CollectionDepth;
};

struct tUSB_Keyboard {
	tKeyboard *Info;
	int bIsBoot;
	hid::KbState State;
	int CollectionDepth;
};

// The interface's Data.
struct tHID_Interface {
	void *Next;
	// Set once by EnsureRec; HID_InterruptCallback sends every report through it.
	tUSB_DataCallback DataAvail;
	tHID_Mouse *Mouse;
	tUSB_Keyboard *Keyboard;
	int Building; // 1 mouse, 2 keyboard: the collection the walk is in
};

tHID_Interface *Rec(tUSBInterface *Dev)
{
	return (tHID_Interface *)USB_GetDeviceDataPtr(Dev);
}

// The input layers cannot remove a source, so an unplugged keyboard's or
// mouse's source (its keys released, its buttons up) waits here for the
// next one instead of piling up.
constexpr int kPoolSize = 16;
// Guards both arrays. It is held just for the slot scan, not while a source is created, removed or
// sent events.
tMutex glHID_Pool = {{}, "HID sources", nullptr, nullptr, nullptr};
tKeyboard *gHID_FreeKeyboards[kPoolSize] GUARDED_BY(glHID_Pool);
tMouse *gHID_FreeMice[kPoolSize] GUARDED_BY(glHID_Pool);

// Empties the slot it takes from, so a source never has two owners. Null means the pool is empty
// and the caller must create one.
template <typename T> T *TakePooled(T **Pool) REQUIRES(glHID_Pool)
{
	for (int i = 0; i < kPoolSize; i++) {
		if (Pool[i]) {
			T *t = Pool[i];
			Pool[i] = nullptr;
			return t;
		}
	}
	return nullptr;
}

// On false the pool was full (a 17th source, say) and the caller still owns Item.
template <typename T> bool PutPooled(T **Pool, T *Item) REQUIRES(glHID_Pool)
{
	for (int i = 0; i < kPoolSize; i++) {
		if (!Pool[i]) {
			Pool[i] = Item;
			return true;
		}
	}
	return false;
}

tKeyboard *NewKeyboardSource()
{
	{
		// The inner scope drops the mutex before Keyboard_CreateInstance runs.
		MutexGuard guard(&glHID_Pool);
		if (tKeyboard *k = TakePooled(gHID_FreeKeyboards))
			return k;
	}
	return Keyboard_CreateInstance(0, "USBKeyboard");
}

tMouse *NewMouseSource()
{
	{
		MutexGuard guard(&glHID_Pool);
		if (tMouse *m = TakePooled(gHID_FreeMice))
			return m;
	}
	// DecodeMouse yields at most five button bits (usages 0x90001 to 0x90005 become bits 0 to 4)
	// and three axes: X, Y and wheel.
	return Mouse_Register("USBMouse", 5, 3);
}

} // namespace

extern "C" {

int HID_Initialise(char **Arguments);
void HID_DeviceConnected(tUSBInterface *Dev, void *Descriptors, size_t DescriptorsLen);
void HID_DeviceDisconnected(tUSBInterface *Dev);
void HID_InterruptCallback(tUSBInterface *Dev, int EndPt, int Length, void *Data);
tHID_ReportCallbacks *HID_RootCollection(tUSBInterface *Dev, tHID_ReportGlobalState *Global,
                                         tHID_ReportLocalState *Local, Uint32 Value);
tHID_ReportCallbacks *HID_Mouse_Report_Collection(tUSBInterface *Dev, tHID_ReportGlobalState *Global,
                                                  tHID_ReportLocalState *Local, Uint32 Value);
void HID_Mouse_Report_EndCollection(tUSBInterface *Dev);
void HID_Mouse_Report_Input(tUSBInterface *Dev, tHID_ReportGlobalState *Global, tHID_ReportLocalState *Local,
                            Uint32 Value);
tHID_ReportCallbacks *HID_Kb_Report_Collection(tUSBInterface *Dev, tHID_ReportGlobalState *Global,
                                               tHID_ReportLocalState *Local, Uint32 Value);
void HID_Kb_Report_EndCollection(tUSBInterface *Dev);
void HID_Kb_Report_Input(tUSBInterface *Dev, tHID_ReportGlobalState *Global, tHID_ReportLocalState *Local,
                         Uint32 Value);

// The mask keeps only the class byte, so any interface of class 3 (HID) matches, whatever its
// subclass or protocol.
tUSBDriver gHID_USBDriver = {nullptr,
                             "HID",
                             0,
                             {{0x00030000, 0x00FF0000}},
                             HID_DeviceConnected,
                             HID_DeviceDisconnected,
                             2,
                             {{0x80, HID_InterruptCallback}, {0, nullptr}}};

// With no Input callback here, Input items outside an accepted collection are dropped.
tHID_ReportCallbacks gHID_RootCallbacks = {nullptr, nullptr, nullptr, HID_RootCollection, nullptr};
tHID_ReportCallbacks gHID_Mouse_ReportCBs = {HID_Mouse_Report_Input, nullptr, nullptr,
                                             HID_Mouse_Report_Collection, HID_Mouse_Report_EndCollection};
tHID_ReportCallbacks gHID_Kb_ReportCBs = {HID_Kb_Report_Input, nullptr, nullptr, HID_Kb_Report_Collection,
                                          HID_Kb_Report_EndCollection};

} // extern "C"

MODULE_DEFINE(0, 0x0001, USB_HID, HID_Initialise, nullptr, "USB_Core", "Keyboard", "Mouse");

namespace
{

void HID_DataAvail(tUSBInterface *Dev, int EndPt, int Length, void *Data);

// Creates the record on first need. An interface with neither a mouse nor a keyboard collection
// never gets one, so callers of Rec must expect null.
tHID_Interface *EnsureRec(tUSBInterface *Dev)
{
	tHID_Interface *r = Rec(Dev);
	if (!r) {
		r = (tHID_Interface *)calloc(1, sizeof(tHID_Interface));
		if (!r)
			return nullptr;
		r->DataAvail = HID_DataAvail;
		USB_SetDeviceDataPtr(Dev, r);
	}
	return r;
}

void MouseReport(tHID_Mouse *M, const Uint8 *Data, size_t Length)
{
	Uint32 buttons;
	int axes[3];
	if (hid::DecodeMouse(M->State, Data, Length, buttons, axes))
		Mouse_HandleEvent(M->Handle, buttons, axes);
}

void KeyboardReport(tUSB_Keyboard *K, const Uint8 *Data, size_t Length)
{
	// Worst case of KbReport: 8 modifier changes, 6 new keys and 6 released keys make 20.
	Uint32 ev[20];
	const int n = hid::KbReport(K->State, Data, Length, ev);
	for (int i = 0; i < n; i++)
		Keyboard_HandleKey(K->Info, ev[i]);
}

// With both records present, the first byte picks the target: if the mouse's report ID is 2, a
// report starting with 2 goes to the mouse and one starting with 1 to the keyboard.
void HID_DataAvail(tUSBInterface *Dev, int EndPt, int Length, void *Data)
{
	UNUSED(EndPt);
	tHID_Interface *r = Rec(Dev);
	// This also protects the read of d[0] and keeps a negative Length from turning into a huge
	// size_t.
	if (!r || Length <= 0)
		return;
	const Uint8 *d = (const Uint8 *)Data;
	// Both on one interface need report IDs to tell them apart.
	if (r->Mouse && (!r->Keyboard || (r->Mouse->State.ReportID && d[0] == r->Mouse->State.ReportID)))
		MouseReport(r->Mouse, d, (size_t)Length);
	else if (r->Keyboard)
		KeyboardReport(r->Keyboard, d, (size_t)Length);
}

// A second mouse collection on the interface gets the same record, so its fields are appended to
// the same State.
tHID_Mouse *CreateMouse(tUSBInterface *Dev)
{
	tHID_Interface *r = EnsureRec(Dev);
	if (!r)
		return nullptr;
	if (!r->Mouse) {
		tHID_Mouse *m = (tHID_Mouse *)calloc(1, sizeof(tHID_Mouse));
		if (!m)
			return nullptr;
		m->Handle = NewMouseSource();
		if (!m->Handle) {
			free(m);
			return nullptr;
		}
		// Stored only once the handle exists, so a non-null Mouse always has a usable Handle.
		// After a failure the interface record remains and HID_DeviceDisconnected frees it.
		r->Mouse = m;
	}
	return r->Mouse;
}

tUSB_Keyboard *CreateKeyboard(tUSBInterface *Dev)
{
	tHID_Interface *r = EnsureRec(Dev);
	if (!r)
		return nullptr;
	if (!r->Keyboard) {
		tUSB_Keyboard *k = (tUSB_Keyboard *)calloc(1, sizeof(tUSB_Keyboard));
		if (!k)
			return nullptr;
		k->bIsBoot = 1;
		k->CollectionDepth = 1;
		Log_Warning("USB HID", "TODO: Detect and handle non-boot keyboards!");
		k->Info = NewKeyboardSource();
		if (!k->Info) {
			free(k);
			return nullptr;
		}
		r->Keyboard = k;
	}
	return r->Keyboard;
}

} // namespace

extern "C" {

int HID_Initialise(char **Arguments)
{
	UNUSED(Arguments);
	USB_RegisterDriver(&gHID_USBDriver);
	return 0;
}

void HID_DeviceConnected(tUSBInterface *Dev, void *Descriptors, size_t DescriptorsLen)
{
	const Uint8 *d = (const Uint8 *)Descriptors;
	size_t ofs = 0;
	const Uint8 *hidDesc = nullptr;
	while (ofs + 2 <= DescriptorsLen) {
		const Uint8 len = d[ofs];
		// A length below 2 would stall or misalign the walk (0 would loop forever), and an entry
		// running past the end is not read.
		if (len < 2 || ofs + len > DescriptorsLen)
			break;
		if (d[ofs + 1] == 0x21) {
			hidDesc = d + ofs;
			break;
		}
		ofs += len;
	}
	if (!hidDesc) {
		Log_Warning("USB_HID", "Device doesn't have a HID descritor");
		return;
	}
	// The count byte is read only if the descriptor is long enough to contain it.
	const int num = hidDesc[0] >= 6 ? hidDesc[5] : 0;
	// Six fixed bytes plus three per listed descriptor: one entry needs 9, two need 12. A count of
	// 0 gives 6, which is why the minimum of 9 is tested separately.
	const int need = 6 + 3 * num;
	if (hidDesc[0] < need || hidDesc[0] < 9) {
		Log_Warning("USB_HID", "HID Descriptor undersized (%i < %i)", hidDesc[0],
		            need < 9 ? 9 : need);
		return;
	}
	size_t repLen = 0;
	for (int i = 0; i < num; i++) {
		const Uint8 *e = hidDesc + 6 + 3 * i;
		// Little-endian length: bytes 0x2C, 0x01 give 0x012C, or 300.
		const size_t l = (size_t)(e[1] | e[2] << 8);
		// Type 0x22 is a report descriptor. The first one with a nonzero length is used.
		if (e[0] == 0x22 && l) {
			repLen = l;
			break;
		}
	}
	if (!repLen) {
		Log_Warning("USB_HID", "No report descriptor");
		return;
	}
	if (repLen > kMaxReportDescriptor)
		repLen = kMaxReportDescriptor;
	Uint8 *buf = (Uint8 *)malloc(repLen);
	hid::ParserState *ps = (hid::ParserState *)malloc(sizeof(hid::ParserState));
	// Either allocation may have failed alone; free accepts the null one.
	if (!buf || !ps) {
		free(buf);
		free(ps);
		return;
	}
	// Standard GET_DESCRIPTOR request to the interface, for type 0x22, index 0. The device may
	// return fewer bytes than asked, so only the received count is parsed.
	const int got = USB_Request(Dev, 0, 0x81, 6, 0x2200, Dev->IfaceDesc[2], (int)repLen, buf);
	if (got > 0) {
		const hid::ParseResult r = hid::ParseItems(Dev, buf, (size_t)got, &gHID_RootCallbacks, *ps);
		if (r == hid::kImbalance)
			Log_Warning("USB_HID", "Inbalance in HID collections");
	}
	free(ps);
	free(buf);
	// Looked up only now because the walk's callbacks create the record. It can exist with both
	// pointers null if a later allocation failed, hence the test of each.
	tHID_Interface *rec = Rec(Dev);
	if (rec && (rec->Mouse || rec->Keyboard))
		USB_StartPollingEndpoint(Dev, 1);
	else
		Log_Log("USB_HID", "Device not intitialised");
}

void HID_DeviceDisconnected(tUSBInterface *Dev)
{
	tHID_Interface *r = Rec(Dev);
	if (!r)
		return;
	if (r->Keyboard) {
		// At most 8 modifiers and 6 keys can be held, so 14 entries are used.
		Uint32 ev[16];
		// Releases go out before the source is pooled; otherwise the next keyboard to take it
		// would start with keys held down.
		const int n = hid::KbReleaseAll(r->Keyboard->State, ev);
		for (int i = 0; i < n; i++)
			Keyboard_HandleKey(r->Keyboard->Info, ev[i]);
		bool pooled;
		{
			MutexGuard guard(&glHID_Pool);
			pooled = PutPooled(gHID_FreeKeyboards, r->Keyboard->Info);
		}
		if (!pooled)
			Keyboard_RemoveInstance(r->Keyboard->Info);
		free(r->Keyboard);
	}
	if (r->Mouse) {
		const int zero[3] = {0, 0, 0};
		// No buttons and no movement: releases whatever was pressed before the handle can pass to
		// another mouse.
		Mouse_HandleEvent(r->Mouse->Handle, 0, zero);
		bool pooled;
		{
			MutexGuard guard(&glHID_Pool);
			pooled = PutPooled(gHID_FreeMice, r->Mouse->Handle);
		}
		if (!pooled)
			Mouse_RemoveInstance(r->Mouse->Handle);
		free(r->Mouse);
	}
	// Cleared before the free, so a later Rec returns null instead of a dangling pointer.
	USB_SetDeviceDataPtr(Dev, nullptr);
	free(r);
}

void HID_InterruptCallback(tUSBInterface *Dev, int EndPt, int Length, void *Data)
{
	tHID_Interface *r = Rec(Dev);
	if (!r) {
		Log_Error("USB HID", "Device %p doesn't have a data pointer.", Dev);
		return;
	}
	r->DataAvail(Dev, EndPt, Length, Data);
}

// Value 1 is an application collection. Usages carry their page in the high 16 bits, so 0x00010002
// is a mouse and 0x00010006 a keyboard; the first match decides. Returning null makes ParseItems
// ignore everything inside this collection, nested ones included, while its siblings still come
// here.
tHID_ReportCallbacks *HID_RootCollection(tUSBInterface *Dev, tHID_ReportGlobalState *Global,
                                         tHID_ReportLocalState *Local, Uint32 Value)
{
	UNUSED(Global);
	if (Value != 1 || Local->Usages.nItems == 0)
		return nullptr;
	for (int i = 0; i < Local->Usages.nItems; i++) {
		const Uint32 u = Local->Usages.Items[i];
		if ((u >> 16) == 1 && ((u & 0xFFFF) == 2 || (u & 0xFFFF) == 6)) {
			if ((u & 0xFFFF) == 2)
				return CreateMouse(Dev) ? &gHID_Mouse_ReportCBs : nullptr;
			return CreateKeyboard(Dev) ? &gHID_Kb_ReportCBs : nullptr;
		}
		// Any usage on page 7, the key codes, also counts as a keyboard.
		if ((u >> 16) == 7)
			return CreateKeyboard(Dev) ? &gHID_Kb_ReportCBs : nullptr;
	}
	return nullptr;
}

tHID_ReportCallbacks *HID_Mouse_Report_Collection(tUSBInterface *Dev, tHID_ReportGlobalState *Global,
                                                  tHID_ReportLocalState *Local, Uint32 Value)
{
	UNUSED(Global);
	UNUSED(Local);
	UNUSED(Value);
	tHID_Interface *r = Rec(Dev);
	if (r && r->Mouse)
		r->Mouse->CollectionDepth++;
	// The same table again, so Input items in a nested collection add to the same mouse.
	return &gHID_Mouse_ReportCBs;
}

void HID_Mouse_Report_EndCollection(tUSBInterface *Dev)
{
	tHID_Interface *r = Rec(Dev);
	if (!r || !r->Mouse) {
		Log_Error("HID", "HID is not initialised when _AddInput is called");
		return;
	}
	// The end of the application collection arrives here too, with the count already at 0.
	if (r->Mouse->CollectionDepth > 0)
		r->Mouse->CollectionDepth--;
}

void HID_Mouse_Report_Input(tUSBInterface *Dev, tHID_ReportGlobalState *Global, tHID_ReportLocalState *Local,
                            Uint32 Value)
{
	tHID_Interface *r = Rec(Dev);
	if (!r || !r->Mouse) {
		Log_Error("HID", "HID is not initialised when _AddInput is called");
		return;
	}
	// Fields are appended in descriptor order, which DecodeMouse relies on to find each one's bit
	// offset.
	hid::AddFields(r->Mouse->State, *Global, *Local, Value);
}

tHID_ReportCallbacks *HID_Kb_Report_Collection(tUSBInterface *Dev, tHID_ReportGlobalState *Global,
                                               tHID_ReportLocalState *Local, Uint32 Value)
{
	UNUSED(Dev);
	UNUSED(Global);
	UNUSED(Local);
	UNUSED(Value);
	return &gHID_Kb_ReportCBs;
}

void HID_Kb_Report_EndCollection(tUSBInterface *Dev)
{
	UNUSED(Dev);
}

// The field layout is not recorded, since KbReport assumes the fixed 8-byte boot format.
// CreateKeyboard returns the record HID_RootCollection already made.
void HID_Kb_Report_Input(tUSBInterface *Dev, tHID_ReportGlobalState *Global, tHID_ReportLocalState *Local,
                         Uint32 Value)
{
	UNUSED(Global);
	UNUSED(Local);
	UNUSED(Value);
	CreateKeyboard(Dev);
}

} // extern "C"
