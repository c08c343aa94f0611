/*
 * VIA Rhine II register block, descriptor layout and the receive-ring cut,
 * shared by the driver and the host register model.
 *
 * A receive descriptor's status is two 16-bit words: RSR (0x8000 received
 * OK, 0x0200 first buffer of a frame, 0x0100 last buffer, 0x008F errors)
 * and Length (bit 15 set while the card owns it, else the whole frame's
 * length with FCS in the last buffer of a frame).
 */
#pragma once

#include "Network/Common/rxframe.h"
#include "kovra_types.h"

namespace rhine
{

enum eRegs {
	REG_PAR0 = 0x00,
	REG_RCR = 0x06,
	REG_TCR = 0x07,
	REG_CR0 = 0x08,
	REG_CR1 = 0x09,
	REG_ISR0 = 0x0C,
	REG_ISR1 = 0x0D,
	REG_IMR0 = 0x0E,
	REG_IMR1 = 0x0F,
	REG_CUR_RX_DESC = 0x18,
	REG_CUR_TX_DESC = 0x1C,
};

constexpr Uint8 kCR0Start = 0x02, kCR0RxOn = 0x08, kCR0TxOn = 0x10, kCR0TxDemand = 0x20;
constexpr Uint8 kCR1Reset = 0x80;
constexpr Uint8 kISR0PRX = 0x01, kISR0PTX = 0x02, kISR0TXE = 0x08;

constexpr Uint16 kRsrRxOK = 0x8000, kRsrSTP = 0x0200, kRsrEDP = 0x0100, kRsrErrors = 0x008F;
constexpr Uint16 kLengthOwn = 0x8000;
constexpr Uint32 kTsrOwn = 0x80000000;

constexpr int kRxCount = 16;
constexpr int kTxCount = 240;
constexpr Uint32 kRxBufSize = 1024;

struct sRXDesc {
	volatile Uint16 RSR;
	volatile Uint16 Length;
	Uint16 BufferSize;
	Uint16 _resvd;
	Uint32 RXBufferStart;
	Uint32 RDBranchAddress;
};
struct sTXDesc {
	volatile Uint32 TSR;
	Uint16 BufferSize;
	Uint8 TCR;
	Uint8 _resvd;
	Uint32 TXBufferStart;
	Uint32 TDBranchAddress;
};
static_assert(sizeof(sRXDesc) == 16 && sizeof(sTXDesc) == 16);

constexpr nic::RxDescState State(Uint16 RSR, Uint16 Length)
{
	const bool end = (RSR & kRsrEDP) != 0;
	return {(Length & kLengthOwn) != 0, (RSR & kRsrSTP) != 0, end,
	        (RSR & kRsrErrors) != 0 || (end && !(RSR & kRsrRxOK)), (Uint32)(Length & 0x7FFF)};
}

} // namespace rhine
