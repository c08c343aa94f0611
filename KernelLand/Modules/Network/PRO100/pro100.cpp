/*
 * Intel PRO/100 (i8255x) through its I/O-port register block.
 *
 * Transmit: a ring of 42 command blocks; each frame is one transmit
 * command in flexible mode pointing at up to ten buffer descriptors (a
 * frame that needs more, or a piece over a page, is copied into the
 * command's own bounce buffer). Each command carries S, so the command unit
 * suspends after it; a sender clears S in the previous command and resumes
 * the unit. lTXCommands is held from taking the slot through the resume,
 * so commands are handed over in ring order; Submitted marks what the
 * interrupt handler may reclaim (C set), which unlocks the sender's buffer.
 *
 * Receive: sixteen 2 KiB frame descriptors (with four, a burst from slirp
 * loses frames faster than TCP recovers them). Exactly one descriptor, the last
 * free one in ring order, carries S, so the unit never refills one the
 * stack has not given back. A frame is handed out in place (its count
 * bounded by the descriptor's room); its release moves S onto it and, when
 * the unit has stopped, restarts it there with RX_START (a resume would
 * not make the device take frames it queued meanwhile).
 *
 * Every register access is serialised by lRegs (short, shared with the
 * interrupt handler).
 */
#include "pro100_desc.h"

#include "IPStack/ipstack.h"
#include "Network/Common/nic.h"
#include <api_drv_network.h>
#include <archtime.h>
#include <desctab.h>
#include <drv_pci.h>
#include <mm_virt.h>
#include <modules.h>

namespace
{

enum ePro100_Regs {
	REG_Status = 0,
	REG_Ack = 1,
	REG_Command = 2,
	REG_IntMask = 3,
	REG_GenPtr = 4,
	REG_Port = 8,
	REG_EEPROMCtrl = 14,
};
enum ePortCommands { PORT_SOFTWARERESET = 0, PORT_SELFTEST = 1, PORT_SELECTIVERESET = 2 };
enum eRXCommands { RX_CMD_NOP = 0, RX_CMD_START = 1, RX_CMD_RESUME = 2, RX_CMD_ADDR_LOAD = 6 };
enum eCUCommands { CU_CMD_NOP = 0, CU_CMD_START = 0x10, CU_CMD_RESUME = 0x20, CU_CMD_BASE = 0x60 };
enum eCommands { CMD_Nop = 0, CMD_Tx = 4 };

constexpr Uint16 kStatusC = 0x8000;
constexpr Uint16 kCmdS = 0x4000, kCmdI = 0x2000, kCmdSF = 0x0008;
constexpr int kTxCount = 42, kRxCount = 16;
constexpr Uint16 kRxSize = 2032;
constexpr Uint16 kRUSMask = 0x3C, kRUSReady = 0x10;

struct tCommandUnit {
	volatile Uint16 Status;
	volatile Uint16 Command;
	volatile Uint32 Link;
};
struct tTXBufDesc {
	Uint32 Addr;
	Uint16 Len;
	Uint16 EndOfList;
};
struct tTXCommand {
	tCommandUnit CU;
	Uint32 TBDArrayAddr;
	Uint16 TCBBytes;
	Uint8 TXThreshold;
	Uint8 TBDCount;
	tTXBufDesc LocalBufs[pro100::kMaxEntries];
	Uint8 _pad[96 - 16 - 8 * pro100::kMaxEntries];
};
static_assert(sizeof(tTXCommand) == 96);
struct tRXBuffer {
	tCommandUnit CU;
	Uint32 RXBufAddr;
	volatile Uint16 Count;
	Uint16 Size;
	Uint8 Data[kRxSize];
};
static_assert(sizeof(tRXBuffer) == 2048);

struct tCard {
	Uint16 IOBase;
	Uint8 IRQ;
	int Index;
	volatile bool Ready;
	Uint8 MAC[6];
	tShortSpinlock lRegs;
	tMutex lRX;
	int CurRXIndex;
	tRXBuffer *RXBufs[kRxCount];
	Uint32 RXPhys[kRxCount];
	tSemaphore RXSemaphore;
	tSemaphore TXCommandSem;
	tMutex lTXCommands;
	int LastTXIndex; // guarded by lRegs
	int CurTXIndex;  // guarded by lTXCommands
	tTXCommand *TXCommands;
	Uint32 TXPhys;
	tIPStackBuffer *TXBuffers[kTxCount];
	bool Submitted[kTxCount]; // guarded by lRegs
	Uint8 *Bounce[kTxCount];
	void *IPStackHandle;
};

const Uint16 caSupportedCards[][2] = {{0x8086, 0x103D}, {0x8086, 0x1209}};
tCard gaPRO100_StaticCards[2];
int giPRO100_CardCount;

int PRO100_SendPacket(void *Ptr, tIPStackBuffer *Buffer);
tIPStackBuffer *PRO100_WaitForPacket(void *Ptr);

const tIPStack_AdapterType gPRO100_AdapterType = {
    ADAPTERTYPE_ETHERNET_100M, 1, "PRO/100", PRO100_SendPacket, PRO100_WaitForPacket,
};

void Flush(tCard *Card, Uint16 Micros)
{
	inw(Card->IOBase + REG_Status);
	Time_MicroSleep(Micros);
}

// A unit command with its operand; the 16-bit write also unmasks interrupts.
void UnitCommand(tCard *Card, Uint8 Command, Uint32 Operand) REQUIRES(Card->lRegs)
{
	outd(Card->IOBase + REG_GenPtr, Operand);
	Flush(Card, 4);
	outw(Card->IOBase + REG_Command, Command);
	Flush(Card, 4);
}

int PRO100_int_ReadEEPROM(tCard *Card, int *AddrLen, int Ofs)
{
	const Uint16 port = Card->IOBase + REG_EEPROMCtrl;
	auto write = [&](Uint16 v) {
		outw(port, v);
		Flush(Card, 4);
	};
	write(0);
	write(3);
	const int word = pro100::ReadWord(*AddrLen, (Uint32)Ofs, [&](bool One) {
		const Uint16 di = One ? 4 : 0;
		write(2 | di);
		write(3 | di);
		return (inw(port) & 8) != 0;
	});
	write(0);
	return word;
}

void ReclaimTX(tCard *Card) REQUIRES(Card->lRegs) NO_THREAD_SAFETY_ANALYSIS
{
	while (Card->Submitted[Card->LastTXIndex] &&
	       (Card->TXCommands[Card->LastTXIndex].CU.Status & kStatusC)) {
		const int i = Card->LastTXIndex;
		Card->Submitted[i] = false;
		tIPStackBuffer *buf = Card->TXBuffers[i];
		Card->TXBuffers[i] = nullptr;
		if (buf)
			IPStack_Buffer_UnlockBuffer(buf);
		Semaphore_SignalFromIRQ(&Card->TXCommandSem, 1);
		Card->LastTXIndex = (i + 1) % kTxCount;
	}
}

void PRO100_IRQHandler(int Num, void *Ptr)
{
	UNUSED(Num);
	tCard *card = (tCard *)Ptr;
	if (card->IOBase == 0)
		return; // a card whose start failed; its line may be shared
	ShortLockGuard guard(&card->lRegs);
	const Uint8 status = inb(card->IOBase + REG_Ack);
	if (status == 0)
		return;
	outb(card->IOBase + REG_Ack, status);
	if (!card->Ready)
		return; // during start-up, before the rings exist
	if (status & (0x20 | 0x80))
		ReclaimTX(card);
	if (status & (0x40 | 0x10))
		Semaphore_SignalFromIRQ(&card->RXSemaphore, 1);
}

bool ReceiverRunning(tCard *Card) REQUIRES(Card->lRegs)
{
	return (inw(Card->IOBase + REG_Status) & kRUSMask) == kRUSReady;
}

void PRO100_ReleaseRXBuf(void *Arg, size_t HeaderLen, size_t FooterLen, const void *Data)
{
	UNUSED(HeaderLen);
	UNUSED(FooterLen);
	tCard *card = (tCard *)Arg;
	int i = 0;
	while (i < kRxCount && card->RXBufs[i]->Data != Data)
		i++;
	if (i == kRxCount)
		return;
	tRXBuffer *rx = card->RXBufs[i];
	MutexGuard rxGuard(&card->lRX);
	rx->CU.Status = 0;
	rx->Count = 0;
	rx->CU.Command = kCmdS; // the newest free descriptor: the unit stops after it
	card->RXBufs[(i + kRxCount - 1) % kRxCount]->CU.Command = 0;
	ShortLockGuard guard(&card->lRegs);
	if (!ReceiverRunning(card))
		UnitCommand(card, RX_CMD_START, card->RXPhys[i]);
}

tIPStackBuffer *PRO100_WaitForPacket(void *Ptr)
{
	tCard *card = (tCard *)Ptr;
	for (;;) {
		const void *dropped = nullptr;
		{
			MutexGuard rxGuard(&card->lRX);
			tRXBuffer *rx = card->RXBufs[card->CurRXIndex];
			if (rx->CU.Status & kStatusC) {
				const int n = pro100::RxCount(rx->Count, rx->Size);
				card->CurRXIndex = (card->CurRXIndex + 1) % kRxCount;
				tIPStackBuffer *ret = n > 0 ? IPStack_Buffer_CreateBuffer(1) : nullptr;
				if (ret) {
					IPStack_Buffer_AppendSubBuffer(ret, (size_t)n, 0, rx->Data,
					                               PRO100_ReleaseRXBuf, card);
					return ret;
				}
				dropped = rx->Data;
			} else {
				// Nothing is out with the stack here, so every descriptor is
				// free and the unit's next one is CurRXIndex.
				ShortLockGuard guard(&card->lRegs);
				if (!ReceiverRunning(card))
					UnitCommand(card, RX_CMD_START, card->RXPhys[card->CurRXIndex]);
			}
		}
		if (dropped) {
			PRO100_ReleaseRXBuf(card, 0, 0, dropped); // a bad count: straight back to the card
			continue;
		}
		Semaphore_WaitAtLeastOne(&card->RXSemaphore, 0);
	}
}

// Fills the next command and hands it to the unit, all under lTXCommands
// so commands go over in ring order. The buffer is left locked.
void Submit(tCard *Card, tIPStackBuffer *Buffer)
{
	MutexGuard guard(&Card->lTXCommands);
	const int e = Card->CurTXIndex;
	Card->CurTXIndex = (e + 1) % kTxCount;
	tTXCommand &txc = Card->TXCommands[e];

	pro100::Entry entries[pro100::kMaxEntries];
	int n = 0;
	bool fits = true;
	size_t len;
	const void *data;
	for (int idx = IPStack_Buffer_GetBuffer(Buffer, -1, &len, &data); idx != -1 && fits;
	     idx = IPStack_Buffer_GetBuffer(Buffer, idx, &len, &data)) {
		const Uint8 *p = (const Uint8 *)data;
		const Uint32 ofs = (Uint32)((tVAddr)p & 4095);
		const Uint32 next = len + ofs > 4096 ? (Uint32)MM_GetPhysAddr(p + (4096 - ofs)) : 0;
		fits = pro100::AddPiece(entries, n, ofs, (Uint32)len, (Uint32)MM_GetPhysAddr(p), next);
	}
	if (!fits) {
		const size_t got = nic::CopyPadded(Buffer, Card->Bounce[e], 2048);
		n = 0;
		entries[n++] = {(Uint32)MM_GetPhysAddr(Card->Bounce[e]), (Uint32)got};
	}
	for (int i = 0; i < n; i++) {
		txc.LocalBufs[i].Addr = entries[i].Addr;
		txc.LocalBufs[i].Len = (Uint16)entries[i].Len;
		txc.LocalBufs[i].EndOfList = i == n - 1;
	}
	txc.TBDArrayAddr = Card->TXPhys + e * sizeof(tTXCommand) + 16;
	txc.TBDCount = (Uint8)n;
	txc.TCBBytes = 0x8000; // end of frame; every byte comes from the descriptors
	txc.TXThreshold = 3;
	txc.CU.Status = 0;
	txc.CU.Command = kCmdS | kCmdI | kCmdSF | CMD_Tx;
	Card->TXBuffers[e] = Buffer;

	IPStack_Buffer_LockBuffer(Buffer);
	ShortLockGuard regs(&Card->lRegs);
	Card->Submitted[e] = true;
	tTXCommand &prev = Card->TXCommands[(e + kTxCount - 1) % kTxCount];
	prev.CU.Command = prev.CU.Command & ~kCmdS;
	outw(Card->IOBase + REG_Command, CU_CMD_RESUME);
	Flush(Card, 4);
}

int PRO100_SendPacket(void *Ptr, tIPStackBuffer *Buffer)
{
	tCard *card = (tCard *)Ptr;
	const size_t total = IPStack_Buffer_GetLength(Buffer);
	if (total > nic::kMaxFrame || total == 0)
		return -1;
	Semaphore_WaitAtLeastOne(&card->TXCommandSem, 1);
	Submit(card, Buffer);
	// The interrupt handler unlocks it once the command is complete.
	IPStack_Buffer_LockBuffer(Buffer);
	IPStack_Buffer_UnlockBuffer(Buffer);
	return 0;
}

bool PRO100_InitCard(tCard *Card) NO_THREAD_SAFETY_ANALYSIS // the card is not shared yet
{
	Semaphore_Init(&Card->TXCommandSem, kTxCount, kTxCount, "PRO100", "Command Buffers");
	Semaphore_Init(&Card->RXSemaphore, 0, kRxCount, "PRO100", "Receive");
	outd(Card->IOBase + REG_Port, PORT_SELECTIVERESET);
	Flush(Card, 20);
	outd(Card->IOBase + REG_Port, PORT_SOFTWARERESET);
	Flush(Card, 20);

	int addrLen = 8;
	for (int w = 0; w < 3; w++) {
		const int word = PRO100_int_ReadEEPROM(Card, &addrLen, w);
		if (word < 0) {
			Log_Warning("PRO100",
			            "Card %i: the EEPROM does not answer as a 93Cx6 with 6..12 address bits",
			            Card->Index);
			return false;
		}
		Card->MAC[2 * w] = (Uint8)word;
		Card->MAC[2 * w + 1] = (Uint8)(word >> 8);
	}
	Log_Debug("PRO100", "addr_len = %i", addrLen);
	outb(Card->IOBase + REG_IntMask, 0);

	tPAddr txPhys;
	Card->TXCommands = (tTXCommand *)MM_AllocDMA(1, 32, &txPhys);
	Card->TXPhys = (Uint32)txPhys;
	tPAddr rxPhys[kRxCount / 2];
	Uint8 *rxPages[kRxCount / 2];
	bool rxOk = true;
	for (int p = 0; p < kRxCount / 2; p++)
		rxOk = (rxPages[p] = (Uint8 *)MM_AllocDMA(1, 32, &rxPhys[p])) != nullptr && rxOk;
	if (!Card->TXCommands || !rxOk ||
	    DrvUtil_AllocBuffers((void **)Card->Bounce, kTxCount, 32, 2048) != 0) {
		Log_Warning("PRO100", "Card %i: no DMA memory", Card->Index);
		return false;
	}
	memset(Card->TXCommands, 0, 4096);
	for (int i = 0; i < kTxCount; i++) {
		Card->TXCommands[i].CU.Command = kCmdS | CMD_Nop;
		Card->TXCommands[i].CU.Link = Card->TXPhys + ((i + 1) % kTxCount) * sizeof(tTXCommand);
	}
	for (int i = 0; i < kRxCount; i++) {
		Card->RXBufs[i] = (tRXBuffer *)(rxPages[i / 2] + (i % 2) * 2048);
		Card->RXPhys[i] = (Uint32)rxPhys[i / 2] + (i % 2) * 2048;
	}
	for (int i = 0; i < kRxCount; i++) {
		tRXBuffer *rx = Card->RXBufs[i];
		memset(rx, 0, sizeof(tRXBuffer));
		rx->CU.Command = i == kRxCount - 1 ? kCmdS : 0;
		rx->CU.Link = Card->RXPhys[(i + 1) % kRxCount];
		rx->Size = kRxSize;
	}
	ShortLockGuard regs(&Card->lRegs);
	UnitCommand(Card, CU_CMD_BASE, 0);
	Card->LastTXIndex = Card->CurTXIndex = 1;
	UnitCommand(Card, CU_CMD_START, Card->TXPhys);
	UnitCommand(Card, RX_CMD_ADDR_LOAD, 0);
	UnitCommand(Card, RX_CMD_START, Card->RXPhys[0]);
	return true;
}

int PRO100_Install(char **Arguments)
{
	UNUSED(Arguments);
	for (const auto &id : caSupportedCards) {
		const int count = PCI_CountDevices(id[0], id[1]);
		for (int i = 0; i < count; i++) {
			const tPCIDev dev = PCI_GetDevice(id[0], id[1], i);
			const Uint16 io = (Uint16)PCI_GetValidBAR(dev, 1, PCI_BARTYPE_IO);
			if (io == 0)
				continue;
			tCard *card = giPRO100_CardCount < 2 ? &gaPRO100_StaticCards[giPRO100_CardCount]
			                                     : (tCard *)calloc(1, sizeof(tCard));
			if (!card)
				return MODULE_ERR_OK;
			card->Index = giPRO100_CardCount++;
			card->IOBase = io;
			card->IRQ = PCI_GetIRQ(dev);
			PCI_SetCommand(dev, 0x0001 | 0x0004, 0);
			// The handler comes first: the unit commands of start-up unmask
			// the card's interrupts.
			if (IRQ_AddHandler(card->IRQ, PRO100_IRQHandler, card) < 0 ||
			    !PRO100_InitCard(card)) {
				outd(io + REG_Port, PORT_SELECTIVERESET);
				card->IOBase = 0;
				continue;
			}
			card->Ready = true;
			card->IPStackHandle = IPStack_Adapter_Add(&gPRO100_AdapterType, card, card->MAC);
		}
	}
	return MODULE_ERR_OK;
}

int PRO100_Cleanup()
{
	return 0;
}

} // namespace

MODULE_DEFINE(0, 0x0100, PRO100, PRO100_Install, PRO100_Cleanup, "IPStack");
