/*
 * USB keyboards in the running kernel: usb_hid starts the USB modules (the
 * test image stops before System_Init), waits until a keyboard is bound,
 * then records what /Devices/Keyboard's callback receives while the
 * harness types (qemu gives QMP's key events to the newest keyboard, the
 * usb-kbd) and prints it as the input suite does. Reports come on the
 * USB threads, so the wait sleeps instead of spinning.
 */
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

bool KeyboardBound(tUSBHub *Hub, int Depth)
{
	for (int i = 0; i < Hub->nPorts; i++) {
		tUSBDevice *d = Hub->Ports[i].Dev;
		for (int k = 0; d && k < d->nInterfaces; k++) {
			tUSBInterface *iface = d->Interfaces[k];
			if (!iface || !iface->Driver)
				continue;
			if (strcmp(iface->Driver->Name, "HID") == 0 && iface->IfaceDesc[7] == 1 &&
			    iface->Data)
				return true;
			if (strcmp(iface->Driver->Name, "Hub") == 0 && iface->Data && Depth < 6 &&
			    KeyboardBound(*(tUSBHub **)iface->Data, Depth + 1))
				return true;
		}
	}
	return false;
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
