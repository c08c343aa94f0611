/*
 * VIA Rhine II (PCI 1106:3065) over I/O ports.
 *
 * One DMA page holds 16 receive descriptors (offset 0) and 240 transmit
 * descriptors (offset 256); the 16 receive buffers of 1 KiB fill four more
 * pages. A received frame may span several buffers: it is cut from the ring
 * at its end-of-frame descriptor and checked (start marked, no errors,
 * received OK, a length that fits the buffers used) before any byte goes
 * up; a bad one is dropped and its descriptors go back to the card.
 *
 * Transmit copies the frame into the card's own DMA bounce page, so the
 * card never reads memory the sender may free. lTX is held for a whole
 * send (slot, copy, hand-over and the wait for that descriptor's own TSR
 * own bit to clear, bounded), which serialises senders and keeps the
 * bounce page to one frame at a time.
 *
 * lRX is taken by the receiver; the interrupt handler only acknowledges
 * and signals.
 */
#include "rhine.h"

#include "IPStack/ipstack.h"
#include "Network/Common/nic.h"
#include <archtime.h>
#include <desctab.h>
#include <drv_pci.h>
#include <mm_virt.h>
#include <modules.h>
#include <timers.h>

using namespace rhine;

namespace
{

constexpr tTime kTimeoutMs = 100;
constexpr int kSendWaitMs = 1000;

struct tCard {
	Uint16 IOBase;
	Uint8 IRQ;
	int Index;
	tSemaphore ReadSemaphore;
	tSemaphore SendSemaphore;
	struct {
		Uint32 Phys;
		Uint8 *Virt;
	} RXBuffers[4];
	Uint32 DescTablePhys;
	Uint8 *DescTable;
	sTXDesc *TXDescs;
	tMutex lTX;
	int NextTX; // guarded by lTX
	Uint8 *Bounce;
	Uint32 BouncePhys;
	tMutex lRX;
	int NextRX; // guarded by lRX
	void *IPHandle;
	Uint8 MacAddr[6];
};

tCard *gaRhine2_Cards;
int giRhine2_CardCount;

} // namespace

extern "C" int Rhine2_SendPacket(void *Ptr, tIPStackBuffer *Buffer);
extern "C" tIPStackBuffer *Rhine2_WaitPacket(void *Ptr);

namespace
{

const tIPStack_AdapterType gRhine2_AdapterType = {
    ADAPTERTYPE_ETHERNET_10M, 0, "VIA Rhine II", Rhine2_SendPacket, Rhine2_WaitPacket,
};

sRXDesc *RXDesc(tCard *Card, int I)
{
	return (sRXDesc *)(Card->DescTable + 16 * I);
}

struct RxRelease {
	tCard *Card;
	int First, Count;
};
RxRelease gaRxReleases[4][kRxCount];

void GiveBack(tCard *Card, int First, int Count)
{
	for (int i = 0; i < Count; i++) {
		sRXDesc *d = RXDesc(Card, (First + i) % kRxCount);
		d->RSR = 0;
		d->Length = kLengthOwn;
	}
}

void Rhine2_int_FreeRXDesc(void *Arg, size_t HeaderLen, size_t FooterLen, const void *Data)
{
	UNUSED(HeaderLen);
	UNUSED(FooterLen);
	UNUSED(Data);
	const RxRelease *r = (const RxRelease *)Arg;
	GiveBack(r->Card, r->First, r->Count);
}

bool InitialiseCard(tCard *Card) NO_THREAD_SAFETY_ANALYSIS // the card is not shared yet
{
	const Uint16 io = Card->IOBase;
	for (int i = 0; i < 6; i++)
		Card->MacAddr[i] = inb(io + REG_PAR0 + i);
	outb(io + REG_CR1, kCR1Reset);
	if (!nic::PollUntil(kTimeoutMs, [io] { return !(inb(io + REG_CR1) & kCR1Reset); })) {
		Log_Warning("Rhine2", "Card %i 0x%04x: reset did not finish", Card->Index, io);
		return false;
	}
	tPAddr phys;
	for (auto &b : Card->RXBuffers) {
		b.Virt = (Uint8 *)MM_AllocDMA(1, 32, &phys);
		b.Phys = (Uint32)phys;
		if (!b.Virt)
			return false;
	}
	Card->DescTable = (Uint8 *)MM_AllocDMA(1, 32, &phys);
	Card->DescTablePhys = (Uint32)phys;
	Card->Bounce = (Uint8 *)MM_AllocDMA(1, 32, &phys);
	Card->BouncePhys = (Uint32)phys;
	if (!Card->DescTable || !Card->Bounce)
		return false;
	memset(Card->DescTable, 0, 4096);
	for (int k = 0; k < kRxCount; k++) {
		sRXDesc *d = RXDesc(Card, k);
		d->BufferSize = kRxBufSize;
		d->RXBufferStart = Card->RXBuffers[k / 4].Phys + kRxBufSize * (k % 4);
		d->RDBranchAddress = Card->DescTablePhys + 16 * ((k + 1) % kRxCount);
	}
	GiveBack(Card, 0, kRxCount);
	Card->TXDescs = (sTXDesc *)(Card->DescTable + 256);
	for (int t = 0; t < kTxCount; t++)
		Card->TXDescs[t].TDBranchAddress = Card->DescTablePhys + 256 + 16 * ((t + 1) % kTxCount);
	Semaphore_Init(&Card->ReadSemaphore, 0, 0, "Rhine2", "Read");
	Semaphore_Init(&Card->SendSemaphore, 0, 0, "Rhine2", "Send");
	outb(io + REG_IMR0, 0xFF);
	outb(io + REG_IMR1, 0xFF);
	outd(io + REG_CUR_RX_DESC, Card->DescTablePhys);
	outd(io + REG_CUR_TX_DESC, Card->DescTablePhys + 256);
	outb(io + REG_TCR, 0x80);
	outb(io + REG_CR0, kCR0Start | kCR0RxOn | kCR0TxOn);
	outb(io + REG_CR1, 0);
	return true;
}

} // namespace

extern "C" void Rhine2_IRQHandler(int Num, void *Ptr)
{
	UNUSED(Num);
	tCard *card = (tCard *)Ptr;
	if (card->IOBase == 0)
		return;
	const Uint8 isr0 = inb(card->IOBase + REG_ISR0);
	const Uint8 isr1 = inb(card->IOBase + REG_ISR1);
	if (isr0 == 0)
		return;
	if (isr0 & kISR0PRX)
		Semaphore_SignalFromIRQ(&card->ReadSemaphore, 1);
	if (isr0 & (kISR0PTX | kISR0TXE))
		Semaphore_SignalFromIRQ(&card->SendSemaphore, 1);
	outb(card->IOBase + REG_ISR0, isr0);
	outb(card->IOBase + REG_ISR1, isr1);
}

extern "C" tIPStackBuffer *Rhine2_WaitPacket(void *Ptr)
{
	tCard *card = (tCard *)Ptr;
	for (;;) {
		{
			MutexGuard guard(&card->lRX);
			const nic::RxFrame f =
			    nic::CutFrame(kRxCount, card->NextRX, kRxBufSize, [card](int i) {
				    const sRXDesc *d = RXDesc(card, i);
				    return State(d->RSR, d->Length);
			    });
			if (f.Kind != nic::Rx::Incomplete) {
				const int first = card->NextRX;
				card->NextRX = (first + f.Descriptors) % kRxCount;
				tIPStackBuffer *ret = f.Kind == nic::Rx::Good
				                          ? IPStack_Buffer_CreateBuffer(f.Descriptors)
				                          : nullptr;
				if (!ret) {
					GiveBack(card, first, f.Descriptors);
					continue;
				}
				RxRelease *rel = &gaRxReleases[card->Index % 4][first];
				*rel = {card, first, f.Descriptors};
				Uint32 left = f.Length;
				for (int i = 0; i < f.Descriptors && left > 0; i++) {
					const int k = (first + i) % kRxCount;
					const Uint32 len = left < kRxBufSize ? left : kRxBufSize;
					left -= len;
					const Uint8 *buf = card->RXBuffers[k / 4].Virt + kRxBufSize * (k % 4);
					IPStack_Buffer_AppendSubBuffer(
					    ret, 0, len, buf, i == 0 ? Rhine2_int_FreeRXDesc : nullptr, rel);
				}
				return ret;
			}
		}
		Semaphore_WaitAtLeastOne(&card->ReadSemaphore, 0);
	}
}

extern "C" int Rhine2_SendPacket(void *Ptr, tIPStackBuffer *Buffer)
{
	tCard *card = (tCard *)Ptr;
	MutexGuard guard(&card->lTX);
	const size_t len = nic::CopyPadded(Buffer, card->Bounce, nic::kMaxFrame);
	if (len == 0)
		return -1;
	const int t = card->NextTX;
	card->NextTX = (t + 1) % kTxCount;
	sTXDesc &td = card->TXDescs[t];
	td.TCR = 0;
	td.TSR = 0;
	td.BufferSize = (Uint16)(len | 0x8000);
	td.TXBufferStart = card->BouncePhys;
	td.TCR = 0xE0; // interrupt on completion, end and start of frame
	td.TSR = kTsrOwn;
	outb(card->IOBase + REG_CR0, kCR0Start | kCR0RxOn | kCR0TxOn | kCR0TxDemand);
	// The bounce page is reused only once the card has handed this
	// descriptor back.
	for (int waited = 0; td.TSR & kTsrOwn; waited++) {
		if (waited >= kSendWaitMs) {
			Log_Warning("Rhine2", "Card %i: transmit descriptor %i not handed back", card->Index,
			            t);
			return -1;
		}
		if (waited < 10)
			Time_MicroSleep(20);
		else
			Time_Delay(1);
	}
	return 0;
}

extern "C" int Rhine2_Install(char **Arguments)
{
	UNUSED(Arguments);
	giRhine2_CardCount = PCI_CountDevices(0x1106, 0x3065);
	if (giRhine2_CardCount == 0)
		return MODULE_ERR_NOTNEEDED;
	gaRhine2_Cards = (tCard *)calloc(giRhine2_CardCount, sizeof(tCard));
	if (!gaRhine2_Cards)
		return MODULE_ERR_MALLOC;
	for (int i = 0; i < giRhine2_CardCount; i++) {
		tCard *card = &gaRhine2_Cards[i];
		card->Index = i;
		const tPCIDev dev = PCI_GetDevice(0x1106, 0x3065, i);
		const Uint32 bar = PCI_GetBAR(dev, 0);
		if (!(bar & 1) || (bar & 0xFFFC) == 0) {
			Log_Warning("Rhine2", "BAR0 is not in IO space");
			continue;
		}
		PCI_SetCommand(dev, 0x0001 | 0x0004, 0);
		card->IOBase = (Uint16)(bar & 0xFFFC);
		card->IRQ = PCI_GetIRQ(dev);
		if (IRQ_AddHandler(card->IRQ, Rhine2_IRQHandler, card) < 0 || !InitialiseCard(card)) {
			card->IOBase = 0;
			continue;
		}
		card->IPHandle = IPStack_Adapter_Add(&gRhine2_AdapterType, card, card->MacAddr);
		Log_Log("Rhine2", "Card %i 0x%04x, IRQ %i %02x:%02x:%02x:%02x:%02x:%02x", i, card->IOBase,
		        card->IRQ, card->MacAddr[0], card->MacAddr[1], card->MacAddr[2], card->MacAddr[3],
		        card->MacAddr[4], card->MacAddr[5]);
	}
	return MODULE_ERR_OK;
}

MODULE_DEFINE(0, 0x000A, VIARhineII, Rhine2_Install, nullptr);
