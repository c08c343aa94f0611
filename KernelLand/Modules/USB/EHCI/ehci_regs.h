/*
 * EHCI register, qTD and QH layouts and the pure decisions of the driver:
 * qTD token words, bytes a finished qTD moved, queue-head characteristics
 * and what a root port's line state asks for. Host-tested.
 */
#pragma once

#include <kovra_types.h>

namespace ehci
{

enum Reg : Uint32 {
	USBCMD = 0x00,
	USBSTS = 0x04,
	USBINTR = 0x08,
	FRINDEX = 0x0C,
	CTRLDSSEGMENT = 0x10,
	PERIODICLISTBASE = 0x14,
	ASYNCLISTADDR = 0x18,
	CONFIGFLAG = 0x40,
	PORTSC = 0x44,
};

constexpr Uint32 kCmdRun = 1, kCmdReset = 2, kCmdPeriodic = 0x10, kCmdAsync = 0x20, kCmdDoorbell = 0x40;
constexpr Uint32 kStsInt = 1, kStsErr = 2, kStsPort = 4, kStsRollover = 8, kStsSysErr = 0x10,
                 kStsAdvance = 0x20, kStsHalted = 0x1000;
constexpr Uint32 kPortConnect = 1, kPortConnectChange = 2, kPortEnable = 4, kPortEnableChange = 8,
                 kPortOCChange = 0x20, kPortReset = 0x100, kPortPower = 0x1000, kPortOwner = 0x2000;
constexpr Uint32 kPortWriteClear = kPortConnectChange | kPortEnableChange | kPortOCChange;

constexpr Uint32 kLinkTerminate = 1, kLinkQH = 2;
constexpr Uint32 kTokActive = 0x80, kTokHalted = 0x40,
                 kTokErrors = 0x7C; // halted, buffer, babble, xact, missed
constexpr Uint32 kTokIOC = 1u << 15, kTokToggle = 1u << 31;
constexpr Uint32 kPidOut = 0, kPidIn = 1, kPidSetup = 2;

struct alignas(32) qTD {
	volatile Uint32 Next, AltNext, Token;
	volatile Uint32 Buffer[5];
};
static_assert(sizeof(qTD) == 32);

struct alignas(32) QH {
	volatile Uint32 HLink, Chars, Caps, Current;
	volatile Uint32 Next, AltNext, Token;
	volatile Uint32 Buffer[5];
};
static_assert(sizeof(QH) == 48 || sizeof(QH) == 64);

// Token of a fresh qTD: active, three error retries.
constexpr Uint32 Token(Uint32 Pid, Uint32 Bytes, bool Toggle, bool IOC)
{
	return kTokActive | (3u << 10) | (Pid & 3) << 8 | (IOC ? kTokIOC : 0) | (Bytes & 0x7FFF) << 16 |
	       (Toggle ? kTokToggle : 0);
}

// Bytes a finished qTD moved: what was asked less what is left.
constexpr Uint32 Moved(Uint32 Token, Uint32 Asked)
{
	const Uint32 left = (Token >> 16) & 0x7FFF;
	return left >= Asked ? 0 : Asked - left;
}

// Characteristics of a high-speed endpoint's queue head; the data toggle
// comes from each qTD.
constexpr Uint32 Chars(int Address, int Endpoint, Uint32 MaxPacket, bool Head)
{
	return (Uint32)(Address & 0x7F) | (Uint32)(Endpoint & 0xF) << 8 | 2u << 12 | 1u << 14 |
	       (Head ? 1u << 15 : 0) | (MaxPacket & 0x7FF) << 16;
}

enum class PortAction { Nothing, Disconnect, HandOff, Reset };

// What a root port's connect change asks for. Line status K (01) is a
// low-speed device: its companion's. A disabled port after reset is a
// full-speed device: also the companion's (decided after the reset).
constexpr PortAction OnConnectChange(Uint32 PortSC)
{
	if (!(PortSC & kPortConnect))
		return PortAction::Disconnect;
	if (((PortSC >> 10) & 3) == 1)
		return PortAction::HandOff;
	return PortAction::Reset;
}

} // namespace ehci
