/*
 * USB keyboards in the running kernel: usb_hid starts the USB modules (the
 * test image stops before System_Init), waits until a keyboard is bound,
 * then records what /Devices/Keyboard's callback receives while the
 * harness types (qemu gives QMP's key events to the newest keyboard, the
 * usb-kbd) and prints it as the input suite does. Reports come on the
 * USB threads, so the wait sleeps instead of spinning.
 */
#include <api_drv_joystick.h>
#include <api_drv_keyboard.h>
#include <kovra.h>
#include <modules.h>
#include <timers.h>
#include <vfs.h>

#include "USB/Core/usb_core.h"
#include "ktest.h"
#include "ktest_keys.h"
#include "ktest_sync.h"

extern "C" tUSBHost *gUSB_Hosts;

namespace
{

using ktkeys::gaEvents;
using ktkeys::giEvents;
using ktkeys::kMaxEvents;
using ktkeys::Recorder;
using ktkeys::SawEndMarker;

// A bound HID interface of the given boot protocol (1 keyboard, else a
// pointer) on any port, behind hubs too.
bool HidBound(tUSBHub *Hub, bool Keyboard, int Depth)
{
	for (int i = 0; i < Hub->nPorts; i++) {
		tUSBDevice *d = Hub->Ports[i].Dev;
		for (int k = 0; d && k < d->nInterfaces; k++) {
			tUSBInterface *iface = d->Interfaces[k];
			if (!iface || !iface->Driver || !iface->Data)
				continue;
			if (strcmp(iface->Driver->Name, "HID") == 0 && (iface->IfaceDesc[7] == 1) == Keyboard)
				return true;
			if (strcmp(iface->Driver->Name, "Hub") == 0 && Depth < 6 &&
			    HidBound(*(tUSBHub **)iface->Data, Keyboard, Depth + 1))
				return true;
		}
	}
	return false;
}

bool KeyboardBound(tUSBHub *Hub, int Depth)
{
	return HidBound(Hub, true, Depth);
}

} // namespace

KTEST_REGISTER(usb_hid, true)
{
	KCHECK(ksy::EnsureTimerThread()); // the root-port timer needs it
	static const char *const kMods[] = {"PCI", "Keyboard", "Mouse", "USB_Core", "USB_HID", "USB_UHCI"};
	for (const char *m : kMods)
		KCHECK_EQ(Module_EnsureLoaded(m), 0);
	bool bound = false;
	for (int waited = 0; waited < 15000 && !bound; waited += 100) {
		for (tUSBHost *h = gUSB_Hosts; h && !bound; h = h->Next)
			bound = KeyboardBound(&h->RootHub, 0);
		if (!bound)
			Time_Delay(100);
	}
	KCHECK(bound);
	Time_Delay(200); // the first report has been taken

	const int kb = VFS_Open("/Devices/Keyboard", VFS_OPEN_READ);
	KCHECK(kb >= 0);
	if (kb < 0)
		return;
	KCHECK_EQ(VFS_IOCtl(kb, KB_IOCTL_SETCALLBACK, (void *)Recorder), 1);
	LogF("ktest: input: send keys\r\n");
	bool done = false;
	for (int waited = 0; waited < 60000 && !done; waited += 20) {
		done = SawEndMarker();
		if (!done)
			Time_Delay(20);
	}
	KCHECK(done);
	Time_Delay(300); // nothing may follow the marker
	const int n = giEvents < kMaxEvents ? giEvents : kMaxEvents;
	for (int i = 0; i < n; i++)
		LogF("ktest: input: event %08x\r\n", gaEvents[i]);
	LogF("ktest: input: %i events\r\n", n);
	VFS_Close(kb);
}

namespace
{

struct Pointer {
	int X, Y, Left, Right;
	bool operator==(const Pointer &) const = default;
};

// The USB mouse alone: 3 axes, 5 buttons after the header.
Pointer ReadPointer(int FD)
{
	Uint8 file[64] = {};
	VFS_ReadAt(FD, 0, sizeof file, file);
	tJoystick_Axis axes[2];
	memcpy(axes, file + 4, sizeof axes);
	const int buttons = 4 + 3 * sizeof(tJoystick_Axis);
	return {axes[0].CursorPos, axes[1].CursorPos, file[buttons], file[buttons + 1]};
}

int AxisIOCtl(int FD, int ID, int Num, int Value)
{
	tJoystick_NumValue arg = {Num, Value};
	return VFS_IOCtl(FD, ID, &arg);
}

bool MouseBound(tUSBHub *Hub)
{
	return HidBound(Hub, false, 0);
}

} // namespace

// A usb-mouse moved by the harness's monitor commands: the pointer follows
// with the right signs, clamped, with the buttons in the pointer file.
KTEST_REGISTER(usb_pointer, true)
{
	KCHECK(ksy::EnsureTimerThread());
	static const char *const kMods[] = {"PCI", "Mouse", "Keyboard", "USB_Core", "USB_HID", "USB_UHCI"};
	for (const char *m : kMods)
		KCHECK_EQ(Module_EnsureLoaded(m), 0);
	bool bound = false;
	for (int waited = 0; waited < 15000 && !bound; waited += 100) {
		for (tUSBHost *h = gUSB_Hosts; h && !bound; h = h->Next)
			bound = MouseBound(&h->RootHub);
		if (!bound)
			Time_Delay(100);
	}
	KCHECK(bound);
	const int m = VFS_Open("/Devices/Mouse/system", VFS_OPEN_READ);
	KCHECK(m >= 0);
	if (m < 0)
		return;
	for (int axis = 0; axis < 2; axis++) {
		KCHECK_EQ(AxisIOCtl(m, JOY_IOCTL_GETSETAXISLIMIT, axis, 600), 600);
		KCHECK_EQ(AxisIOCtl(m, JOY_IOCTL_GETSETAXISPOSITION, axis, 500), 500);
	}
	Pointer last = ReadPointer(m);
	LogF("ktest: input: pointer %i %i buttons %i %i\r\n", last.X, last.Y, last.Left, last.Right);
	for (int step = 0; step < 6; step++) {
		LogF("ktest: input: mouse step %i\r\n", step);
		Pointer now = last;
		bool moved = false;
		for (int w = 0; w < 8000 && !moved; w += 10) {
			moved = !((now = ReadPointer(m)) == last);
			if (!moved)
				Time_Delay(10);
		}
		KCHECK(moved);
		// Until a quarter second passes without a change (long moves come
		// as several reports).
		for (int quiet = 0; moved && quiet < 250; quiet += 10) {
			Time_Delay(10);
			const Pointer p = ReadPointer(m);
			if (!(p == now)) {
				now = p;
				quiet = 0;
			}
		}
		last = now;
		KCHECK_EQ(last.X, AxisIOCtl(m, JOY_IOCTL_GETSETAXISPOSITION, 0, -1));
		LogF("ktest: input: pointer %i %i buttons %i %i\r\n", last.X, last.Y, last.Left, last.Right);
	}
	VFS_Close(m);
}
