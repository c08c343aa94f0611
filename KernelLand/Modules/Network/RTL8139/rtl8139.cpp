/*
 * Realtek RTL8139 driver.
 *
 * Receive: the card fills an 8 KiB ring (WRAP set, so an entry that passes
 * the end continues into the pages behind it); the watcher hands each good
 * entry out in place and the buffer's release moves CAPR past it, so frames
 * are released in the order handed out. Whether the ring holds an entry is
 * read from the card (CMD.BUFE), not from interrupt counts, so every
 * complete frame is drained on each wake. An entry whose header cannot be
 * true (length outside 64..1522, outside the ring, no ROK) resets the
 * receiver rather than walking on through garbage.
 *
 * Transmit: four 2 KiB slots used round robin. A slot is in flight from its
 * TSD write until TOK or an abort; lTX (a short lock, shared with the
 * interrupt handler) covers marking it in flight and the TSD write, so a
 * stale TOK can never free a slot that was just filled. TransmitInUse[i]
 * is held by the sender that filled slot i and let go by the interrupt
 * handler when the card is done with it.
 *
 * ReadMutex serialises receivers and CAPR writes.
 */
#include "ring.h"

#include "IPStack/ipstack.h"
#include "Network/Common/nic.h"
#include <desctab.h>
#include <drv_pci.h>
#include <mm_virt.h>
#include <modules.h>

namespace
{

enum eRTL8139_Regs {
	MAC0 = 0x00,
	TSD0 = 0x10,
	TSAD0 = 0x20,
	RBSTART = 0x30,
	CMD = 0x37,
	CAPR = 0x38,
	CBA = 0x3A,
	IMR = 0x3C,
	ISR = 0x3E,
	TCR = 0x40,
	RCR = 0x44,
	CONFIG1 = 0x52,
};

constexpr Uint8 kCmdReset = 0x10, kCmdRxEnable = 0x08, kCmdTxEnable = 0x04, kCmdBufEmpty = 0x01;
constexpr Uint16 kIsrROK = 0x01, kIsrRER = 0x02, kIsrTOK = 0x04, kIsrTER = 0x08, kIsrRXOVW = 0x10,
                 kIsrPUN = 0x20, kIsrFOVW = 0x40;
constexpr Uint32 kTsdOwn = 1u << 13, kTsdTOK = 1u << 15, kTsdTABT = 1u << 30;
// Accept physical-match, multicast and broadcast frames (not runts, not
// every physical address), WRAP, MXDMA 6, RXFTH 6, 8K + 16 ring.
constexpr Uint32 kRCR = 0x0000C68E;
constexpr int kTxSlots = 4;
constexpr size_t kTxSlotSize = 2048;
constexpr Uint16 kPCICommandIO = 0x0001, kPCICommandBusMaster = 0x0004;

struct tCard {
	Uint16 IOBase;
	Uint8 IRQ;
	Uint8 *ReceiveBuffer;
	tPAddr PhysReceiveBuffer;
	int ReceiveBufferLength;
	tMutex ReadMutex;
	tSemaphore ReadSemaphore;
	Uint8 *TransmitBuffers[kTxSlots];
	tPAddr PhysTransmitBuffers[kTxSlots];
	tMutex TransmitInUse[kTxSlots];
	tShortSpinlock lTX;
	bool TxInFlight[kTxSlots];
	tMutex CurTXProtector;
	int CurTXDescriptor;
	void *IPStackHandle;
	Uint8 MacAddr[6];
	int Index;
};

tCard *gaRTL8139_Cards;
int giRTL8139_CardCount;

int RTL8139_SendPacket(void *Ptr, tIPStackBuffer *Buffer);
tIPStackBuffer *RTL8139_WaitForPacket(void *Ptr);

const tIPStack_AdapterType gRTL8139_AdapterType = {
    ADAPTERTYPE_ETHERNET_10M, 0, "RTL8139", RTL8139_SendPacket, RTL8139_WaitForPacket,
};

// Receiver off and on again: an RCR write empties the ring on the card.
void ResetReceiver(tCard *Card)
{
	outb(Card->IOBase + CMD, kCmdTxEnable);
	outd(Card->IOBase + RBSTART, (Uint32)Card->PhysReceiveBuffer);
	outd(Card->IOBase + RCR, kRCR);
	outw(Card->IOBase + CAPR, rtl8139::CAPRFor(0));
	outb(Card->IOBase + CMD, kCmdRxEnable | kCmdTxEnable);
}

void ReleaseTxSlots(tCard *Card, bool Failed) NO_THREAD_SAFETY_ANALYSIS
{
	ShortLockGuard guard(&Card->lTX);
	for (int i = 0; i < kTxSlots; i++) {
		if (!Card->TxInFlight[i])
			continue;
		const Uint32 tsd = ind(Card->IOBase + TSD0 + 4 * i);
		if ((tsd & (kTsdTOK | kTsdTABT)) || (Failed && (tsd & kTsdOwn))) {
			Card->TxInFlight[i] = false;
			Mutex_Release(&Card->TransmitInUse[i]);
		}
	}
}

void RTL8139_IRQHandler(int Num, void *Ptr)
{
	tCard *card = (tCard *)Ptr;
	if (Num != card->IRQ)
		return;
	const Uint16 status = inw(card->IOBase + ISR);
	if (status == 0)
		return;
	outw(card->IOBase + ISR, status);
	if (status & kIsrTOK)
		ReleaseTxSlots(card, false);
	if (status & kIsrTER) {
		Log_Error("RTK8139", "Tx Error, dunno what to do");
		ReleaseTxSlots(card, true);
	}
	if (status & (kIsrROK | kIsrRER | kIsrRXOVW | kIsrFOVW))
		Semaphore_SignalFromIRQ(&card->ReadSemaphore, 1);
	if (status & kIsrRER)
		Log_Error("RTL8139", "Rx Error, dunno what to do");
	if (status & kIsrPUN)
		Log_Notice("RTL8139", "ISR[PUN] set... hmmm");
	if (status & kIsrRXOVW)
		Log_Error("RTL8139", "Rx Overflow... oh fsck");
	if (status & kIsrFOVW)
		Log_Error("RTL8139", "Rx FIFO Overflow... huh?");
}

void RTL8139_int_UpdateCAPR(void *Ptr, size_t HeaderLen, size_t FooterLen, const void *Data)
{
	UNUSED(FooterLen);
	tCard *card = (tCard *)Ptr;
	const Uint32 entry = (Uint32)((const Uint8 *)Data - card->ReceiveBuffer) - 4;
	MutexGuard guard(&card->ReadMutex);
	outw(card->IOBase + CAPR, rtl8139::CAPRFor(rtl8139::NextOffset(entry, (Uint32)HeaderLen)));
}

tIPStackBuffer *RTL8139_WaitForPacket(void *Ptr)
{
	tCard *card = (tCard *)Ptr;
	for (;;) {
		{
			MutexGuard guard(&card->ReadMutex);
			while (!(inb(card->IOBase + CMD) & kCmdBufEmpty)) {
				const Uint32 ofs = rtl8139::EntryAt(inw(card->IOBase + CAPR));
				Uint16 status = 0, length = 0;
				if (ofs < rtl8139::kRingSize) {
					memcpy(&status, card->ReceiveBuffer + ofs, 2);
					memcpy(&length, card->ReceiveBuffer + ofs + 2, 2);
				}
				switch (rtl8139::CheckEntry(ofs, status, length)) {
				case rtl8139::Entry::Errored:
					outw(card->IOBase + CAPR,
					     rtl8139::CAPRFor(rtl8139::NextOffset(ofs, length)));
					continue;
				case rtl8139::Entry::Bad:
					Log_Warning("RTL8139",
					            "Card %i: bad ring entry at %i (status %04x, length %i); "
					            "receiver reset",
					            card->Index, ofs, status, length);
					ResetReceiver(card);
					continue;
				case rtl8139::Entry::Good:
					break;
				}
				tIPStackBuffer *ret = IPStack_Buffer_CreateBuffer(1);
				if (!ret)
					return nullptr; // the frame stays in the ring for the next wait
				IPStack_Buffer_AppendSubBuffer(ret, length, 0, card->ReceiveBuffer + ofs + 4,
				                               RTL8139_int_UpdateCAPR, card);
				return ret;
			}
		}
		Semaphore_WaitAtLeastOne(&card->ReadSemaphore, 0);
	}
}

int RTL8139_SendPacket(void *Ptr, tIPStackBuffer *Buffer) NO_THREAD_SAFETY_ANALYSIS
{
	tCard *card = (tCard *)Ptr;
	if (IPStack_Buffer_GetLength(Buffer) > nic::kMaxFrame)
		return -1;
	int slot;
	{
		MutexGuard guard(&card->CurTXProtector);
		slot = card->CurTXDescriptor;
		card->CurTXDescriptor = (slot + 1) % kTxSlots;
	}
	Mutex_Acquire(&card->TransmitInUse[slot]); // released by the interrupt handler
	const size_t len = nic::CopyPadded(Buffer, card->TransmitBuffers[slot], kTxSlotSize);
	if (len == 0) {
		Mutex_Release(&card->TransmitInUse[slot]);
		return -1;
	}
	ShortLockGuard guard(&card->lTX);
	card->TxInFlight[slot] = true;
	outd(card->IOBase + TSAD0 + 4 * slot, (Uint32)card->PhysTransmitBuffers[slot]);
	outd(card->IOBase + TSD0 + 4 * slot, (Uint32)len & 0x1FFF);
	return 0;
}

bool StartCard(tCard *Card)
{
	const Uint16 io = Card->IOBase;
	outb(io + CONFIG1, 0);
	outb(io + CMD, kCmdReset);
	if (!nic::PollUntil(100, [io] { return !(inb(io + CMD) & kCmdReset); })) {
		Log_Warning("RTL8139", "Card %i 0x%04x: reset did not finish", Card->Index, io);
		return false;
	}
	Card->ReceiveBuffer = (Uint8 *)MM_AllocDMA(3, 32, &Card->PhysReceiveBuffer);
	Card->ReceiveBufferLength = (int)rtl8139::kRingSize;
	Uint8 *tx[2] = {};
	tPAddr txPhys[2] = {};
	for (int p = 0; p < 2; p++)
		tx[p] = (Uint8 *)MM_AllocDMA(1, 32, &txPhys[p]);
	if (!Card->ReceiveBuffer || !tx[0] || !tx[1]) {
		Log_Warning("RTL8139", "Card %i: no DMA memory", Card->Index);
		return false;
	}
	memset(Card->ReceiveBuffer, 0, 3 * 4096);
	for (int i = 0; i < kTxSlots; i++) {
		Card->TransmitBuffers[i] = tx[i / 2] + (i % 2) * kTxSlotSize;
		Card->PhysTransmitBuffers[i] = txPhys[i / 2] + (i % 2) * kTxSlotSize;
		outd(io + TSAD0 + 4 * i, (Uint32)Card->PhysTransmitBuffers[i]);
	}
	Semaphore_Init(&Card->ReadSemaphore, 0, 0, "RTL8139", "Read");
	outw(io + IMR, 0xE07F);
	outd(io + RBSTART, (Uint32)Card->PhysReceiveBuffer);
	outd(io + RCR, kRCR);
	outw(io + CAPR, rtl8139::CAPRFor(0));
	outb(io + CMD, kCmdRxEnable | kCmdTxEnable);
	for (int i = 0; i < 6; i++)
		Card->MacAddr[i] = inb(io + MAC0 + i);
	return true;
}

int RTL8139_Install(char **Arguments)
{
	UNUSED(Arguments);
	giRTL8139_CardCount = PCI_CountDevices(0x10EC, 0x8139);
	if (giRTL8139_CardCount == 0)
		return MODULE_ERR_NOTNEEDED;
	Log_Debug("RTL8139", "%i cards", giRTL8139_CardCount);
	gaRTL8139_Cards = (tCard *)calloc(giRTL8139_CardCount, sizeof(tCard));
	if (!gaRTL8139_Cards)
		return MODULE_ERR_MALLOC;
	int started = 0;
	for (int i = 0; i < giRTL8139_CardCount; i++) {
		tCard *card = &gaRTL8139_Cards[i];
		const tPCIDev id = PCI_GetDevice(0x10EC, 0x8139, i);
		card->Index = i;
		const Uint32 bar = PCI_GetBAR(id, 0);
		if (!(bar & 1) || (bar & 0xFFFC) == 0) {
			Log_Warning("RTL8139", "Driver does not support MMIO, skipping card (addr %x)", bar);
			continue;
		}
		card->IOBase = (Uint16)(bar & 0xFFFC);
		card->IRQ = PCI_GetIRQ(id);
		PCI_SetCommand(id, kPCICommandIO | kPCICommandBusMaster, 0);
		if (!StartCard(card)) {
			card->IOBase = 0;
			continue;
		}
		if (IRQ_AddHandler(card->IRQ, RTL8139_IRQHandler, card) < 0) {
			Log_Warning("RTL8139", "Card %i: cannot attach IRQ %i", i, card->IRQ);
			outb(card->IOBase + CMD, 0);
			card->IOBase = 0;
			continue;
		}
		card->IPStackHandle = IPStack_Adapter_Add(&gRTL8139_AdapterType, card, card->MacAddr);
		Log_Log("RTL8139", "Card %i 0x%04x, IRQ %i %02x:%02x:%02x:%02x:%02x:%02x", i, card->IOBase,
		        card->IRQ, card->MacAddr[0], card->MacAddr[1], card->MacAddr[2], card->MacAddr[3],
		        card->MacAddr[4], card->MacAddr[5]);
		started++;
	}
	return started ? MODULE_ERR_OK : MODULE_ERR_MISC;
}

} // namespace

MODULE_DEFINE(0, 0x0014, RTL8139, RTL8139_Install, nullptr);
