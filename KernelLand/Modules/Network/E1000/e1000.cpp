/*
 * Intel 8254x (E1000) network driver.
 *
 * One 256-entry receive ring and one 256-entry transmit ring per card, one
 * DMA page per receive descriptor. Frames go out without copying: each
 * piece of the packet buffer becomes one descriptor (two when it crosses
 * into a page that is not physically next), and the sender waits on the
 * buffer's own lock until the interrupt handler has reclaimed the frame.
 * Received frames go up in their receive pages, which come back to the
 * ring when the stack releases the buffer (ring.h says how the tail moves).
 *
 * Locks: lRXDescs guards FirstUnseenRXD, RxInStack and the receive tail;
 * lTXDescs guards filling transmit descriptors, FirstFreeTXD and the
 * transmit tail (TxTail, what the card was last given). The interrupt
 * handler takes no mutex: it alone moves LastFreeTXD and LastUnseenRXD and
 * signals the two semaphores, and it reads TxTail and FirstUnseenRXD, which
 * only grow in ring order.
 */
#include "IPStack/ipstack.h"
#include "ring.h"

#include <desctab.h>
#include <drv_pci.h>
#include <mm_virt.h>
#include <modules.h>
#include <threads.h>
#include <timers.h>

extern "C" {

namespace
{

struct tRXDesc {
	Uint64 Buffer;
	Uint16 Length;
	Uint16 Checksum;
	Uint8 Status;
	Uint8 Errors;
	Uint16 Special;
};
struct tTXDesc {
	Uint64 Buffer;
	Uint16 Length;
	Uint8 CSO;
	Uint8 CMD;
	Uint8 Status;
	Uint8 CSS;
	Uint16 Special;
};
static_assert(sizeof(tRXDesc) == 16 && sizeof(tTXDesc) == 16);

enum eRegs {
	REG_CTRL = 0x0000,
	REG_STATUS = 0x0008,
	REG_EERD = 0x0014,
	REG_ICR = 0x00C0,
	REG_IMS = 0x00D0,
	REG_IMC = 0x00D8,
	REG_RCTL = 0x0100,
	REG_TCTL = 0x0400,
	REG_RDBAL = 0x2800,
	REG_RDLEN = 0x2808,
	REG_RDH = 0x2810,
	REG_RDT = 0x2818,
	REG_TDBAL = 0x3800,
	REG_TDLEN = 0x3808,
	REG_TDH = 0x3810,
	REG_TDT = 0x3818,
};

constexpr Uint8 RXD_STS_DD = 0x01, RXD_STS_EOP = 0x02;
constexpr Uint8 TXD_CMD_EOP = 0x01, TXD_CMD_IFCS = 0x02, TXD_CMD_RS = 0x08, TXD_CMD_IDE = 0x80;
constexpr Uint8 TXD_STS_DD = 0x01;
constexpr Uint32 kIMS = 0x1F6DC | 0x3; // with TXDW and TXQE: a sender must not wait for a receive
constexpr int kEEPROMTries = 100;

struct tCard {
	tPAddr MMIOBasePhys;
	int IRQ;
	Uint16 IOBase;
	volatile Uint32 *MMIOBase;

	tMutex lRXDescs;
	int FirstUnseenRXD GUARDED_BY(lRXDescs);
	volatile int LastUnseenRXD;
	int RxTail GUARDED_BY(lRXDescs);
	volatile int RxTailSeen; // RxTail, for the handler
	bool RxInStack[e1000::kRing] GUARDED_BY(lRXDescs);
	void *RXBuffers[e1000::kRing];
	volatile tRXDesc *RXDescs;
	tSemaphore AvailPackets;
	tCard *RXBackHandles[e1000::kRing];

	tMutex lTXDescs;
	int FirstFreeTXD GUARDED_BY(lTXDescs);
	volatile int TxTail; // written under lTXDescs, read by the handler
	volatile int LastFreeTXD;
	volatile tTXDesc *TXDescs;
	tSemaphore FreeTxDescs;
	tIPStackBuffer *TXSrcBuffers[e1000::kRing];

	Uint8 MacAddr[6];
	void *IPStackHandle;
};

struct tSupported {
	Uint16 Vendor, Device;
};
constexpr tSupported caSupportedCards[] = {{0x8086, 0x100E}, {0x8086, 0x1010}, {0x8086, 0x1012},
                                           {0x8086, 0x1019}, {0x8086, 0x101A}, {0x8086, 0x101D}};
constexpr int ciNumSupportedCards = sizeof(caSupportedCards) / sizeof(caSupportedCards[0]);

tCard *gaE1000_Cards;
int giE1000_NumCards;

inline Uint32 Rd(tCard *C, int Reg)
{
	return C->MMIOBase[Reg / 4];
}
inline void Wr(tCard *C, int Reg, Uint32 V)
{
	C->MMIOBase[Reg / 4] = V;
}

} // namespace

int E1000_SendPacket(void *Ptr, tIPStackBuffer *Buffer);
tIPStackBuffer *E1000_WaitForPacket(void *Ptr);
void E1000_IRQHandler(int IRQ, void *Ptr);
void E1000_int_ReleaseRXD(void *Arg, size_t HeaderLen, size_t FooterLen, const void *Data);

const tIPStack_AdapterType gE1000_AdapterType = {ADAPTERTYPE_ETHERNET_1G, 1, "E1000", E1000_SendPacket,
                                                 E1000_WaitForPacket};

// ---- Sending -----------------------------------------------------------------------------

int E1000_SendPacket(void *Ptr, tIPStackBuffer *Buffer)
{
	tCard *card = (tCard *)Ptr;
	int nDesc = 0;
	size_t len;
	const void *data;
	for (int idx = -1; (idx = IPStack_Buffer_GetBuffer(Buffer, idx, &len, &data)) != -1;) {
		if (len > e1000::kPage)
			return EINVAL;
		if (len)
			nDesc += e1000::PieceDescs(len, MM_GetPhysAddr(data),
			                           MM_GetPhysAddr((const Uint8 *)data + len - 1));
	}
	if (nDesc == 0 || nDesc > e1000::kMaxTxInFlight)
		return EINVAL;

	// Semaphore_Wait may grant fewer units than asked: wait for the rest,
	// and hand back a partial grant if the wait is cut short.
	int got = 0;
	while (got < nDesc) {
		const int n = Semaphore_Wait(&card->FreeTxDescs, nDesc - got);
		if (n <= 0) {
			if (got)
				Semaphore_Signal(&card->FreeTxDescs, got);
			return EINTR;
		}
		got += n;
	}

	Mutex_Acquire(&card->lTXDescs);
	int d = card->FirstFreeTXD, last = -1;
	for (int idx = -1; (idx = IPStack_Buffer_GetBuffer(Buffer, idx, &len, &data)) != -1;) {
		if (!len)
			continue;
		const tPAddr first = MM_GetPhysAddr(data);
		const int parts =
		    e1000::PieceDescs(len, first, MM_GetPhysAddr((const Uint8 *)data + len - 1));
		const size_t firstLen = parts == 1 ? len : e1000::FirstPart((tVAddr)data);
		volatile tTXDesc *td = &card->TXDescs[d];
		td->Buffer = first;
		td->Length = (Uint16)firstLen;
		td->CMD = TXD_CMD_RS;
		td->Status = 0;
		last = d;
		d = e1000::Next(d);
		if (parts == 2) {
			td = &card->TXDescs[d];
			td->Buffer = MM_GetPhysAddr((const Uint8 *)data + firstLen);
			td->Length = (Uint16)(len - firstLen);
			td->CMD = TXD_CMD_RS;
			td->Status = 0;
			last = d;
			d = e1000::Next(d);
		}
	}
	card->TXDescs[last].CMD = TXD_CMD_RS | TXD_CMD_EOP | TXD_CMD_IFCS | TXD_CMD_IDE;
	card->TXSrcBuffers[last] = Buffer;
	card->FirstFreeTXD = d;
	__sync_synchronize();
	IPStack_Buffer_LockBuffer(Buffer);
	card->TxTail = d;
	Wr(card, REG_TDT, (Uint32)d);
	Mutex_Release(&card->lTXDescs);

	// The handler unlocks the buffer once the card is done with it.
	IPStack_Buffer_LockBuffer(Buffer);
	IPStack_Buffer_UnlockBuffer(Buffer);
	return 0;
}

// ---- Receiving ---------------------------------------------------------------------------

static void E1000_int_GiveBackRX(tCard *Card) REQUIRES(Card->lRXDescs)
{
	const int tail =
	    e1000::AdvanceRxTail(Card->RxTail, Card->FirstUnseenRXD,
	                         [Card](int i) NO_THREAD_SAFETY_ANALYSIS { return !Card->RxInStack[i]; });
	if (tail != Card->RxTail) {
		Card->RxTail = tail;
		Card->RxTailSeen = tail;
		Wr(Card, REG_RDT, (Uint32)tail);
	}
}

tIPStackBuffer *E1000_WaitForPacket(void *Ptr)
{
	tCard *card = (tCard *)Ptr;
	if (Semaphore_Wait(&card->AvailPackets, 1) != 1)
		return NULL;
	MutexGuard guard(&card->lRXDescs);
	const int first = card->FirstUnseenRXD;
	int n = 0, d = first;
	bool eop = false, bad = false;
	// A frame is its descriptors up to the one with EOP; only descriptors
	// the handler has counted (before LastUnseenRXD) are looked at.
	while (d != card->LastUnseenRXD || n == 0) {
		volatile tRXDesc *rd = &card->RXDescs[d];
		if (!(rd->Status & RXD_STS_DD)) {
			bad = true;
			break;
		}
		n++;
		if (rd->Errors || rd->Length > e1000::kPage)
			bad = true;
		d = e1000::Next(d);
		if (rd->Status & RXD_STS_EOP) {
			eop = true;
			break;
		}
		if (n == e1000::kRing)
			break;
	}
	if (n == 0)
		return NULL;
	card->FirstUnseenRXD = d;
	tIPStackBuffer *buf = (!eop || bad) ? NULL : IPStack_Buffer_CreateBuffer(n);
	for (int j = 0, i = first; j < n; j++, i = e1000::Next(i)) {
		if (buf) {
			card->RxInStack[i] = true;
			IPStack_Buffer_AppendSubBuffer(buf, card->RXDescs[i].Length, 0, card->RXBuffers[i],
			                               E1000_int_ReleaseRXD, &card->RXBackHandles[i]);
		} else {
			card->RXDescs[i].Status = 0;
		}
	}
	E1000_int_GiveBackRX(card);
	return buf;
}

void E1000_int_ReleaseRXD(void *Arg, size_t HeaderLen, size_t FooterLen, const void *Data)
{
	(void)HeaderLen;
	(void)FooterLen;
	(void)Data;
	tCard **back = (tCard **)Arg;
	tCard *card = *back;
	const int rxd = (int)(back - card->RXBackHandles);
	ASSERT(rxd >= 0 && rxd < (0x1000 / (int)sizeof(tRXDesc)));
	MutexGuard guard(&card->lRXDescs);
	card->RXDescs[rxd].Status = 0;
	card->RxInStack[rxd] = false;
	E1000_int_GiveBackRX(card);
}

// ---- Interrupts ------------------------------------------------------------------------------

void E1000_IRQHandler(int IRQ, void *Ptr)
{
	(void)IRQ;
	tCard *card = (tCard *)Ptr;
	if (!card->MMIOBase || !card->RXDescs || !card->TXDescs)
		return; // not started yet: the line is shared
	const Uint32 icr = Rd(card, REG_ICR);
	if (icr == 0)
		return;
	if (icr & 0x3) {
		const int tail = card->TxTail;
		int count = 0, lastDone = -1, doneCount = 0;
		for (int i = card->LastFreeTXD; i != tail; i = e1000::Next(i)) {
			count++;
			if (card->TXDescs[i].Status & TXD_STS_DD) {
				lastDone = i;
				doneCount = count;
			}
		}
		if (doneCount) {
			for (int i = card->LastFreeTXD;; i = e1000::Next(i)) {
				if (card->TXSrcBuffers[i]) {
					IPStack_Buffer_UnlockBuffer(card->TXSrcBuffers[i]);
					card->TXSrcBuffers[i] = NULL;
				}
				if (i == lastDone)
					break;
			}
			card->LastFreeTXD = e1000::Next(lastDone);
			Semaphore_SignalFromIRQ(&card->FreeTxDescs, doneCount);
		}
	}
	if (icr & 0x80) {
		// Newly filled descriptors run from LastUnseenRXD to the first
		// without DD, and never into what software holds (from the tail).
		int frames = 0;
		int i = card->LastUnseenRXD;
		const int tail = card->RxTailSeen;
		while (i != tail && (card->RXDescs[i].Status & RXD_STS_DD)) {
			if (card->RXDescs[i].Status & RXD_STS_EOP)
				frames++;
			i = e1000::Next(i);
		}
		card->LastUnseenRXD = i;
		if (frames)
			Semaphore_SignalFromIRQ(&card->AvailPackets, frames);
	}
	if (icr & ~0x00008097u)
		Log_Warning("E1000", "Unhandled ICR bits 0x%x", icr & 0xFFFF7F68);
}

// ---- Start-up ---------------------------------------------------------------------------------

static Uint16 E1000_int_ReadEEPROM(tCard *Card, Uint8 WordIdx)
{
	Wr(Card, REG_EERD, (Uint32)WordIdx << 8 | 1);
	for (int i = 0; i < kEEPROMTries; i++) {
		const Uint32 v = Rd(Card, REG_EERD);
		if (v & 0x10)
			return (Uint16)(v >> 16);
		Time_Delay(1);
	}
	return 0xFFFF;
}

static int E1000_int_InitialiseCard(tCard *Card)
{
	Card->MMIOBase = (volatile Uint32 *)MM_MapHWPages(Card->MMIOBasePhys, 7);
	if (!Card->MMIOBase) {
		Log_Error("E1000", "%p: Failed to map MMIO Space (7 pages)", Card);
		return 1;
	}
	Wr(Card, REG_IMC, 0xFFFFFFFF);
	for (int w = 0; w < 3; w++) {
		const Uint16 v = E1000_int_ReadEEPROM(Card, (Uint8)w);
		Card->MacAddr[2 * w] = (Uint8)v;
		Card->MacAddr[2 * w + 1] = (Uint8)(v >> 8);
	}
	const Uint8 *m = Card->MacAddr;
	Log_Log("E1000", "%p: MAC Address %02x:%02x:%02x:%02x:%02x:%02x", Card, m[0], m[1], m[2], m[3], m[4],
	        m[5]);

	tPAddr ringPhys;
	void *rx = MM_AllocDMA(1, 64, &ringPhys);
	if (!rx)
		return 2;
	for (int i = 0; i < e1000::kRing; i++) {
		tPAddr p;
		Card->RXBuffers[i] = MM_AllocDMA(1, 64, &p);
		if (!Card->RXBuffers[i])
			return 3;
		volatile tRXDesc *rd = &((volatile tRXDesc *)rx)[i];
		rd->Buffer = p;
		rd->Status = 0;
		Card->RXBackHandles[i] = Card;
	}
	Semaphore_Init(&Card->FreeTxDescs, e1000::kMaxTxInFlight, e1000::kMaxTxInFlight, "E1000", "TXDescs");
	Semaphore_Init(&Card->AvailPackets, 0, e1000::kRing, "E1000", "RXDescs");
	{
		MutexGuard guard(&Card->lRXDescs);
		Card->FirstUnseenRXD = 0;
		Card->RxTail = e1000::kRing - 1;
	}
	Card->RxTailSeen = e1000::kRing - 1;
	Card->LastUnseenRXD = 0;
	Wr(Card, REG_RDBAL, ringPhys);
	Wr(Card, REG_RDBAL + 4, 0);
	Wr(Card, REG_RDLEN, 4096);
	Wr(Card, REG_RDH, 0);
	Wr(Card, REG_RDT, e1000::kRing - 1);
	Wr(Card, REG_RCTL, 0x02038110);

	tPAddr txPhys;
	void *tx = MM_AllocDMA(1, 64, &txPhys);
	if (!tx)
		return 4;
	memset(tx, 0, 4096);
	Wr(Card, REG_TDBAL, txPhys);
	Wr(Card, REG_TDBAL + 4, 0);
	Wr(Card, REG_TDLEN, 4096);
	Wr(Card, REG_TDH, 0);
	Wr(Card, REG_TDT, 0);
	Wr(Card, REG_TCTL, 0x000400FA);
	{
		MutexGuard guard(&Card->lTXDescs);
		Card->FirstFreeTXD = 0;
	}
	Card->TxTail = 0;
	Card->LastFreeTXD = 0;

	// The handler looks at the rings only once both exist.
	Card->TXDescs = (volatile tTXDesc *)tx;
	Card->RXDescs = (volatile tRXDesc *)rx;
	Wr(Card, REG_CTRL, 0x60);
	Wr(Card, REG_IMS, kIMS);
	(void)Rd(Card, REG_ICR);
	Wr(Card, REG_RCTL, Rd(Card, REG_RCTL) | 0x2);
	return 0;
}

static int E1000_Install(char **Arguments)
{
	(void)Arguments;
	int count = 0;
	for (int i = 0; i < ciNumSupportedCards; i++)
		count += PCI_CountDevices(caSupportedCards[i].Vendor, caSupportedCards[i].Device);
	if (count == 0)
		return MODULE_ERR_NOTNEEDED;
	gaE1000_Cards = (tCard *)calloc(count, sizeof(tCard));
	if (!gaE1000_Cards) {
		Log_Warning("E1000", "Allocation of %i card structures failed", count);
		return MODULE_ERR_MALLOC;
	}
	giE1000_NumCards = count;
	int n = 0;
	for (int i = 0; i < ciNumSupportedCards; i++) {
		tPCIDev dev;
		for (int idx = 0; n < count && (dev = PCI_GetDevice(caSupportedCards[i].Vendor,
		                                                    caSupportedCards[i].Device, idx)) != -1;
		     idx++) {
			tCard *card = &gaE1000_Cards[n++];
			card->MMIOBasePhys = (tPAddr)PCI_GetValidBAR(dev, 0, PCI_BARTYPE_MEMNP);
			if (!card->MMIOBasePhys) {
				Log_Warning("E1000", "Dev %i: BAR0 should be non-prefetchable memory", dev);
				continue;
			}
			card->IRQ = PCI_GetIRQ(dev);
			IRQ_AddHandler(card->IRQ, E1000_IRQHandler, card);
			PCI_SetCommand(dev, 6, 0);
			Log_Debug("E1000", "Card %i: %P IRQ %i", n, card->MMIOBasePhys, card->IRQ);
			if (E1000_int_InitialiseCard(card) != 0) {
				Log_Warning("E1000", "Initialisation of card #%i failed", n);
				return MODULE_ERR_MALLOC;
			}
			card->IPStackHandle = IPStack_Adapter_Add(&gE1000_AdapterType, card, card->MacAddr);
		}
	}
	return MODULE_ERR_OK;
}

static int E1000_Cleanup(void)
{
	return 0;
}

} // extern "C"

MODULE_DEFINE(0, 0x0001, E1000, E1000_Install, E1000_Cleanup, "PCI");
