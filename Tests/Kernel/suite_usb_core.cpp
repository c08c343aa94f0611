/*
 * The USB core against a host controller of our own: a software
 * tUSBHostDef whose one device answers control requests from a script
 * (descriptors, SET_ADDRESS, SET_CONFIGURATION) and whose interrupt polls
 * complete when the test says so. A test class driver binds the device's
 * vendor-specific interface and records what it is given.
 *
 * Cases: addresses handed out lowest first and reused after unplug, every
 * handle given back; a device that never answers and one whose transfers
 * are refused fail their enumeration within the time-out, release their
 * address and leave nothing on the port; hostile configurations; polls
 * delivered in order with the buffer re-armed only after delivery; unplug
 * with a delivery queued stops the poll and drops it.
 */
#include <heap.h>
#include <kovra.h>
#include <modules.h>
#include <timers.h>

#include "USB/Core/usb_core.h"
#include "ktest.h"
#include "ktest_sync.h"

namespace
{

enum Mode { kAnswer, kSilent, kRefuse };

struct FakeOp {
	tUSBHostCb Cb;
	void *Data;
	bool Live;
};

struct Fake {
	Mode Mode = kAnswer;
	const Uint8 *Config = nullptr;
	size_t ConfigLen = 0;
	int SetAddress[8] = {};
	int nSetAddress = 0;
	int nSetConfig = 0;
	int nInit = 0, nRem = 0, nCancelled = 0;
	FakeOp Ops[64] = {};
	// The one interrupt poll.
	tUSBHostCb PollCb = nullptr;
	void *PollData = nullptr;
	Uint8 *PollBuf = nullptr;
	bool PollArmed = false, PollStopped = false;
	int nRearm = 0;
};

Fake *gFake;

const Uint8 kDevice[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 8, 0x34, 0x12, 0x78, 0x56, 0x01, 0x00, 0, 0, 0, 1};
// One vendor-specific interface with an interrupt IN endpoint 0x81 (8 bytes, 10 ms).
const Uint8 kConfig[] = {9, 2,    25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0,
                         1, 0xFF, 0,  0, 0, 7, 5, 0x81, 3,  8, 0, 10};

void *Init(void *, int, size_t)
{
	gFake->nInit++;
	return (void *)(tVAddr)(0x1000 + gFake->nInit);
}

void Rem(void *, void *Handle)
{
	if (Handle == (void *)gFake) {
		gFake->PollStopped = true;
		gFake->PollArmed = false;
		return;
	}
	gFake->nRem++;
}

void *InitInterrupt(void *, int, int, int, tUSBHostCb Cb, void *CbData, void *Buf, size_t)
{
	gFake->PollCb = Cb;
	gFake->PollData = CbData;
	gFake->PollBuf = (Uint8 *)Buf;
	gFake->PollArmed = true;
	gFake->PollStopped = false;
	return gFake;
}

void Rearm(void *, void *)
{
	gFake->nRearm++, gFake->PollArmed = !gFake->PollStopped;
}

void *SendControl(void *, void *, tUSBHostCb Cb, void *CbData, int, const void *Setup, size_t, const void *,
                  size_t, void *InData, size_t InLength)
{
	Fake &f = *gFake;
	if (f.Mode == kRefuse)
		return nullptr;
	int slot = 0;
	while (f.Ops[slot].Live)
		slot++;
	f.Ops[slot] = FakeOp{Cb, CbData, true};
	if (f.Mode == kSilent)
		return &f.Ops[slot];
	const Uint8 *s = (const Uint8 *)Setup;
	const int req = s[1], val = s[2] | s[3] << 8;
	size_t n = 0;
	if (req == 5)
		f.SetAddress[f.nSetAddress++ & 7] = val;
	else if (req == 9)
		f.nSetConfig++;
	else if (req == 6 && (val >> 8) == 1) {
		n = InLength < sizeof kDevice ? InLength : sizeof kDevice;
		memcpy(InData, kDevice, n);
	} else if (req == 6 && (val >> 8) == 2) {
		n = InLength < f.ConfigLen ? InLength : f.ConfigLen;
		memcpy(InData, f.Config, n);
	} else if (req == 6) {
		f.Ops[slot].Live = false;
		Cb(CbData, nullptr, USB_XFER_STALL); // no strings
		return &f.Ops[slot];
	}
	f.Ops[slot].Live = false; // claimed: the callback runs now
	Cb(CbData, InData, n);
	return &f.Ops[slot];
}

int FreeOp(void *, void *Op)
{
	FakeOp *o = (FakeOp *)Op;
	if (o->Live) {
		o->Live = false;
		gFake->nCancelled++;
		return 0;
	}
	return 1;
}

int GetPortStatus(void *, int, int)
{
	return 0;
}

tUSBHostDef gFakeDef = {InitInterrupt, nullptr,     Init,          Init,   Rem,
                        nullptr,       SendControl, nullptr,       FreeOp, nullptr,
                        nullptr,       nullptr,     GetPortStatus, Rearm,  4096};

// The test driver.
struct Seen {
	int nConnected, nDisconnected, nData;
	int Lengths[8];
	Uint8 First[8];
	bool DataAfterDisconnect;
	int WatchFrom; // disconnections before the watched one
};
Seen gSeen = {0, 0, 0, {}, {}, false, 1 << 30};

void TestData(tUSBInterface *, int, int Length, void *Data)
{
	if (gSeen.nDisconnected > gSeen.WatchFrom)
		gSeen.DataAfterDisconnect = true;
	const int i = gSeen.nData++ & 7;
	gSeen.Lengths[i] = Length;
	gSeen.First[i] = *(Uint8 *)Data;
}
void TestConnected(tUSBInterface *Iface, void *, size_t)
{
	gSeen.nConnected++;
	USB_StartPollingEndpoint(Iface, 1);
}
void TestDisconnected(tUSBInterface *)
{
	gSeen.nDisconnected++;
}

tUSBDriver gTestDriver = {nullptr,       "ktest",          0, {{0x00FF0000, 0x00FFFFFF}},
                          TestConnected, TestDisconnected, 1, {{0x83, TestData}}};

tUSBHub *gHub;

// Completes the poll with one byte pattern; false when it is not armed.
bool Report(Uint8 Byte, size_t Length)
{
	if (!gFake->PollArmed)
		return false;
	gFake->PollArmed = false;
	memset(gFake->PollBuf, Byte, 8);
	gFake->PollCb(gFake->PollData, gFake->PollBuf, Length);
	return true;
}

template <typename F> bool Until(F Cond, int Ms)
{
	for (int w = 0; w < Ms; w += 10) {
		if (Cond())
			return true;
		Time_Delay(10);
	}
	return Cond();
}

} // namespace

KTEST_REGISTER(usb_core, true)
{
	KCHECK(ksy::EnsureTimerThread());
	KCHECK_EQ(Module_EnsureLoaded("USB_Core"), 0);
	static Fake fake;
	gFake = &fake;
	fake.Config = kConfig;
	fake.ConfigLen = sizeof kConfig;
	USB_RegisterDriver(&gTestDriver);
	gHub = USB_RegisterHost(&gFakeDef, &fake, 2);
	KCHECK(gHub);
	if (!gHub)
		return;

	// Addresses lowest first, reused after unplug; every handle returned.
	USB_DeviceConnected(gHub, 0);
	USB_DeviceConnected(gHub, 1);
	KCHECK(gHub->Ports[0].Dev && gHub->Ports[1].Dev);
	KCHECK_EQ(fake.nSetAddress, 2);
	KCHECK_EQ(fake.SetAddress[0], 1);
	KCHECK_EQ(fake.SetAddress[1], 2);
	KCHECK_EQ(fake.nSetConfig, 2);
	KCHECK_EQ(gSeen.nConnected, 2);
	USB_DeviceDisconnected(gHub, 0);
	KCHECK(!gHub->Ports[0].Dev);
	USB_DeviceConnected(gHub, 0);
	KCHECK_EQ(fake.SetAddress[2], 1);
	USB_DeviceDisconnected(gHub, 0);
	USB_DeviceDisconnected(gHub, 1);
	KCHECK_EQ(gSeen.nDisconnected, 3);
	// Handles: the root pipe's (re-opened per enumeration) and each device's.
	KCHECK_EQ(fake.nInit - fake.nRem, 1);

	// A device that never answers: the transfer is cancelled at the time-out.
	fake.Mode = kSilent;
	const tTime t0 = now();
	USB_DeviceConnected(gHub, 0);
	const tTime took = now() - t0;
	KCHECK(!gHub->Ports[0].Dev);
	KCHECK(took >= 1500 && took < 5000);
	KCHECK_EQ(fake.nCancelled, 1);
	// Refused transfers fail at once.
	fake.Mode = kRefuse;
	const tTime t1 = now();
	USB_DeviceConnected(gHub, 0);
	KCHECK(!gHub->Ports[0].Dev);
	KCHECK(now() - t1 < 500);
	fake.Mode = kAnswer;
	USB_DeviceConnected(gHub, 0);
	KCHECK(gHub->Ports[0].Dev);
	KCHECK_EQ(fake.SetAddress[(fake.nSetAddress - 1) & 7], 1); // the failures kept no address
	KCHECK_EQ(fake.nInit - fake.nRem, 2);

	// Deliveries: in order, each with its length; the buffer is not filled
	// again before the driver had it.
	const int before = gSeen.nData;
	KCHECK(Report(0xA1, 3));
	KCHECK(!Report(0xB2, 5)); // not re-armed yet
	KCHECK(Until([&] { return fake.PollArmed; }, 2000));
	KCHECK(Report(0xB2, 5));
	KCHECK(Until([&] { return gSeen.nData == before + 2; }, 2000));
	KCHECK_EQ(gSeen.First[before & 7], 0xA1);
	KCHECK_EQ(gSeen.Lengths[before & 7], 3);
	KCHECK_EQ(gSeen.First[(before + 1) & 7], 0xB2);
	KCHECK_EQ(gSeen.Lengths[(before + 1) & 7], 5);

	// Unplug with a delivery queued: the poll stops, the delivery is dropped
	// or came before Disconnected, never after.
	KCHECK(Until([&] { return fake.PollArmed; }, 2000));
	KCHECK(Report(0xC3, 8));
	gSeen.WatchFrom = gSeen.nDisconnected;
	USB_DeviceDisconnected(gHub, 0);
	KCHECK(fake.PollStopped);
	Time_Delay(200);
	KCHECK(!gSeen.DataAfterDisconnect);
	KCHECK(!fake.PollArmed);
	KCHECK_EQ(Heap_Validate(), 0);

	// Hostile configurations: the walk takes what is sound, nothing more.
	static const Uint8 kBadLengths[] = {9, 2, 0xFF, 0xFF, 1,    1, 0, 0x80, 50, 9,
	                                    4, 0, 0,    1,    0xFF, 0, 0, 0,    0,  5};
	static const Uint8 kZeroMps[] = {9, 2,    25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0,
	                                 1, 0xFF, 0,  0, 0, 7, 5, 0x81, 3,  0, 0, 10};
	static const Uint8 kShortHeader[] = {9, 2, 5, 0};
	struct {
		const Uint8 *Bytes;
		size_t Len;
		bool Enumerates;
		int nEndpoints;
	} hostile[] = {
	    {kBadLengths, sizeof kBadLengths, true, 0},
	    {kZeroMps, sizeof kZeroMps, true, 0},
	    {kShortHeader, sizeof kShortHeader, false, 0},
	};
	for (auto &h : hostile) {
		fake.Config = h.Bytes;
		fake.ConfigLen = h.Len;
		USB_DeviceConnected(gHub, 1);
		tUSBDevice *d = gHub->Ports[1].Dev;
		KCHECK_EQ(d != nullptr, h.Enumerates);
		if (d) {
			KCHECK_EQ(d->nInterfaces, 1);
			KCHECK_EQ(d->Interfaces[0]->nEndpoints, h.nEndpoints);
			USB_DeviceDisconnected(gHub, 1);
		}
	}
	KCHECK_EQ(fake.nInit - fake.nRem, 1);
	KCHECK_EQ(Heap_Validate(), 0);
}
