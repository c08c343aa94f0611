/*
 * NE2000-compatible (DP8390) PCI cards over programmed I/O.
 *
 * Frames move through the card's data port by remote DMA: a send writes the
 * frame into transmit pages and starts the transmitter; a receive reads the
 * next ring entry into a heap copy. Both use the one set of remote-DMA
 * registers, so Lock (per card) serialises them and every remote DMA runs
 * to its RDC bit (polled, bounded) before the next begins.
 *
 * The ring is read up to the card's CURR page on every wake, so frames that
 * arrived under one interrupt are all drained; a header that cannot be true
 * (no OK status, length outside 64..1522, next page outside the ring)
 * resets the ring instead of walking into garbage. The interrupt handler
 * only acknowledges and signals.
 */
#include "ring.h"

#include "IPStack/ipstack.h"
#include "Network/Common/nic.h"
#include <desctab.h>
#include <drv_pci.h>
#include <modules.h>

namespace
{

enum eNe2k_Regs {
	CMD = 0x00,
	PSTART = 0x01,
	PSTOP = 0x02,
	BNRY = 0x03,
	TPSR = 0x04,
	TBCR0 = 0x05,
	TBCR1 = 0x06,
	ISR = 0x07,
	RSAR0 = 0x08,
	RSAR1 = 0x09,
	RBCR0 = 0x0A,
	RBCR1 = 0x0B,
	RCR = 0x0C,
	TCR = 0x0D,
	DCR = 0x0E,
	IMR = 0x0F,
	CURR = 0x07, // page 1
	DATA = 0x10,
	RESET = 0x1F,
};

constexpr Uint8 kIsrPRX = 0x01, kIsrRDC = 0x40, kIsrRST = 0x80;
constexpr Uint8 kCmdStopPage0 = 0x21, kCmdStartPage0 = 0x22, kCmdStopPage1 = 0x61, kCmdStartPage1 = 0x62,
                kCmdRemoteRead = 0x0A, kCmdRemoteWrite = 0x12, kCmdTransmit = 0x26, kCmdTXP = 0x04;
constexpr tTime kTimeoutMs = 100;

const Uint16 csaCOMPAT_DEVICES[][2] = {{0x10EC, 0x8029}, {0x10EC, 0x8129}};

struct tCard {
	Uint16 IOBase;
	Uint8 IRQ;
	int Index;
	tSemaphore Semaphore;
	tMutex Lock; // remote DMA, transmit pages, NextRXPage
	// Register page switches: the interrupt handler's ISR (page 0, offset 7)
	// is CURR on page 1, so no interrupt may come while page 1 is selected.
	tShortSpinlock lPage;
	int NextRXPage;
	int NextMemPage;
	void *IPStackHandle;
	Uint8 MacAddr[6];
};

tCard *gpNe2k_Cards;
int giNe2k_CardCount;

int Ne2k_SendPacket(void *Ptr, tIPStackBuffer *Buffer);
tIPStackBuffer *Ne2k_WaitForPacket(void *Ptr);

const tIPStack_AdapterType gNe2k_AdapterType = {
    ADAPTERTYPE_ETHERNET_10M, 0, "Ne2k", Ne2k_SendPacket, Ne2k_WaitForPacket,
};

bool WaitRDC(const tCard *Card)
{
	const Uint16 io = Card->IOBase;
	const bool ok = nic::PollUntil(kTimeoutMs, [io] { return (inb(io + ISR) & kIsrRDC) != 0; });
	outb(io + ISR, kIsrRDC);
	if (!ok)
		Log_Warning("NE2000", "Card %i: remote DMA did not complete", Card->Index);
	return ok;
}

void StartRemote(const tCard *Card, Uint16 Addr, Uint16 Count, Uint8 Command)
{
	const Uint16 io = Card->IOBase;
	outb(io + CMD, kCmdStartPage0);
	outb(io + ISR, kIsrRDC);
	outb(io + RBCR0, (Uint8)Count);
	outb(io + RBCR1, (Uint8)(Count >> 8));
	outb(io + RSAR0, (Uint8)Addr);
	outb(io + RSAR1, (Uint8)(Addr >> 8));
	outb(io + CMD, Command);
}

// Reads Length bytes of packet memory at Addr (no wrap) into Dest.
bool ReadMem(const tCard *Card, Uint16 Addr, Uint16 Length, Uint8 *Dest) REQUIRES(Card->Lock)
{
	if (Length == 0)
		return true;
	const Uint16 count = (Uint16)((Length + 1) & ~1);
	StartRemote(Card, Addr, count, kCmdRemoteRead);
	for (Uint16 i = 0; i + 1 < Length; i += 2) {
		const Uint16 w = inw(Card->IOBase + DATA);
		Dest[i] = (Uint8)w;
		Dest[i + 1] = (Uint8)(w >> 8);
	}
	if (Length & 1)
		Dest[Length - 1] = (Uint8)inw(Card->IOBase + DATA);
	return WaitRDC(Card);
}

void ResetRing(tCard *Card) REQUIRES(Card->Lock)
{
	const Uint16 io = Card->IOBase;
	ShortLockGuard page(&Card->lPage);
	outb(io + CMD, kCmdStopPage1);
	outb(io + CURR, ne2k::kRxStart);
	outb(io + CMD, kCmdStopPage0);
	outb(io + BNRY, ne2k::BoundaryFor(ne2k::kRxStart));
	outb(io + CMD, kCmdStartPage0);
	Card->NextRXPage = ne2k::kRxStart;
}

Uint8 ReadCURR(tCard *Card)
{
	ShortLockGuard page(&Card->lPage);
	outb(Card->IOBase + CMD, kCmdStartPage1);
	const Uint8 curr = inb(Card->IOBase + CURR);
	outb(Card->IOBase + CMD, kCmdStartPage0);
	return curr;
}

void _FreeHeapSubBuf(void *Arg, size_t Pre, size_t Post, const void *Data)
{
	UNUSED(Pre);
	UNUSED(Post);
	UNUSED(Data);
	free(Arg);
}

// The next ring entry as a packet buffer; NULL when the ring is empty, the
// entry was bad (the ring is reset) or memory is short (the entry stays).
tIPStackBuffer *ReadEntry(tCard *Card, bool *Empty) REQUIRES(Card->Lock)
{
	*Empty = ReadCURR(Card) == Card->NextRXPage;
	if (*Empty)
		return nullptr;
	Uint8 hdr[4];
	const Uint16 base = (Uint16)(Card->NextRXPage << 8);
	if (!ReadMem(Card, base, 4, hdr))
		return nullptr;
	const Uint32 length = hdr[2] | (Uint32)hdr[3] << 8;
	if (!ne2k::ValidHeader(hdr[0], hdr[1], length) ||
	    !ne2k::NextPageFollows(Card->NextRXPage, hdr[1], length)) {
		Log_Warning("NE2000", "Card %i: bad ring header at page %02x (%02x %02x %i); ring reset",
		            Card->Index, Card->NextRXPage, hdr[0], hdr[1], length);
		ResetRing(Card);
		return nullptr;
	}
	const Uint16 frameLen = (Uint16)(length - 4);
	Uint8 *data = (Uint8 *)malloc(frameLen);
	tIPStackBuffer *ret = data ? IPStack_Buffer_CreateBuffer(1) : nullptr;
	if (!ret) {
		free(data);
		return nullptr;
	}
	// The frame may run past the ring's last page and go on at its first.
	const Uint32 start = base + 4u;
	const Uint32 ringEnd = (Uint32)ne2k::kRxStop << 8;
	const Uint16 first = (Uint16)(start + frameLen <= ringEnd ? frameLen : ringEnd - start);
	bool ok = ReadMem(Card, (Uint16)start, first, data);
	if (ok && first < frameLen)
		ok = ReadMem(Card, (Uint16)(ne2k::kRxStart << 8), (Uint16)(frameLen - first), data + first);
	if (!ok) {
		IPStack_Buffer_DestroyBuffer(ret);
		free(data);
		ResetRing(Card);
		return nullptr;
	}
	IPStack_Buffer_AppendSubBuffer(ret, frameLen, 0, data, _FreeHeapSubBuf, data);
	outb(Card->IOBase + BNRY, ne2k::BoundaryFor(hdr[1]));
	Card->NextRXPage = hdr[1];
	return ret;
}

tIPStackBuffer *Ne2k_WaitForPacket(void *Ptr)
{
	tCard *card = (tCard *)Ptr;
	for (;;) {
		bool empty;
		{
			MutexGuard guard(&card->Lock);
			if (tIPStackBuffer *ret = ReadEntry(card, &empty))
				return ret;
		}
		if (!empty)
			continue; // a bad entry was dropped, or memory ran short: try again
		Semaphore_WaitAtLeastOne(&card->Semaphore, 0);
	}
}

// Writes Length bytes to the data port as words, carrying an odd byte over
// to the next piece.
struct WordWriter {
	Uint16 Port;
	int Pending = -1;
	void Write(const Uint8 *Data, size_t Length)
	{
		size_t i = 0;
		if (Pending >= 0 && Length > 0) {
			outw(Port, (Uint16)(Pending | Data[0] << 8));
			Pending = -1;
			i = 1;
		}
		for (; i + 1 < Length; i += 2)
			outw(Port, (Uint16)(Data[i] | Data[i + 1] << 8));
		if (i < Length)
			Pending = Data[i];
	}
	void Flush()
	{
		if (Pending >= 0)
			outw(Port, (Uint16)Pending);
		Pending = -1;
	}
};

int Ne2k_SendPacket(void *Ptr, tIPStackBuffer *Buffer)
{
	tCard *card = (tCard *)Ptr;
	const size_t length = IPStack_Buffer_GetLength(Buffer);
	if (length > nic::kMaxFrame) {
		Log_Warning("Ne2k", "Ne2k_Write - Attempting to send over TX_BUF_SIZE*256 (%i) bytes (%i)",
		            0x4000, (int)length);
		return -1;
	}
	const Uint32 wire = length < nic::kMinFrame ? nic::kMinFrame : (Uint32)length;
	const Uint16 io = card->IOBase;
	MutexGuard guard(&card->Lock);
	// The transmit pages of the previous frame are free once it has left.
	nic::PollUntil(kTimeoutMs, [io] { return !(inb(io + CMD) & kCmdTXP); });
	const int page = ne2k::TxPage(card->NextMemPage, wire);
	card->NextMemPage = ne2k::TxNext(page, wire);
	StartRemote(card, (Uint16)(page << 8), (Uint16)((wire + 1) & ~1u), kCmdRemoteWrite);
	WordWriter out{(Uint16)(io + DATA)};
	size_t len;
	const void *data;
	for (int idx = IPStack_Buffer_GetBuffer(Buffer, -1, &len, &data); idx != -1;
	     idx = IPStack_Buffer_GetBuffer(Buffer, idx, &len, &data))
		out.Write((const Uint8 *)data, len);
	static const Uint8 zeros[nic::kMinFrame] = {};
	if (length < nic::kMinFrame)
		out.Write(zeros, nic::kMinFrame - length);
	out.Flush();
	if (!WaitRDC(card))
		return -1;
	outb(io + TBCR0, (Uint8)wire);
	outb(io + TBCR1, (Uint8)(wire >> 8));
	outb(io + TPSR, (Uint8)page);
	outb(io + CMD, kCmdTransmit);
	return 0;
}

void Ne2k_IRQHandler(int IntNum, void *Ptr)
{
	tCard *card = (tCard *)Ptr;
	if (IntNum != card->IRQ)
		return;
	ShortLockGuard page(&card->lPage);
	// RDC is polled by the thread doing the remote DMA; leave it set.
	const Uint8 isr = inb(card->IOBase + ISR) & 0x3F;
	if (!isr)
		return;
	outb(card->IOBase + ISR, isr);
	if (isr & kIsrPRX)
		Semaphore_SignalFromIRQ(&card->Semaphore, 1);
}

bool StartCard(tCard *Card) NO_THREAD_SAFETY_ANALYSIS // runs before anyone else knows the card
{
	const Uint16 io = Card->IOBase;
	outb(io + RESET, inb(io + RESET));
	if (!nic::PollUntil(kTimeoutMs, [io] { return (inb(io + ISR) & kIsrRST) != 0; })) {
		Log_Warning("NE2000", "Card %i 0x%04x: reset did not finish", Card->Index, io);
		return false;
	}
	outb(io + ISR, kIsrRST);
	outb(io + CMD, kCmdStopPage1);
	outb(io + CURR, ne2k::kRxStart);
	outb(io + CMD, kCmdStopPage0);
	outb(io + DCR, 0x49);
	outb(io + IMR, 0);
	outb(io + ISR, 0xFF);
	outb(io + RCR, 0x20);
	outb(io + TCR, 0x02);
	// The station address: each byte doubled in one of the PROM's words.
	StartRemote(Card, 0, 12, kCmdRemoteRead);
	for (Uint8 &b : Card->MacAddr)
		b = (Uint8)inw(io + DATA);
	if (!WaitRDC(Card))
		return false;
	outb(io + PSTART, ne2k::kRxStart);
	outb(io + BNRY, ne2k::BoundaryFor(ne2k::kRxStart));
	outb(io + PSTOP, ne2k::kRxStop);
	outb(io + ISR, 0xFF);
	outb(io + CMD, kCmdStartPage0);
	outb(io + IMR, 0x3F);
	outb(io + RCR, 0x0F);
	outb(io + TCR, 0);
	outb(io + TPSR, ne2k::kTxStart);
	Card->NextRXPage = ne2k::kRxStart;
	Card->NextMemPage = ne2k::kTxStart;
	return true;
}

int Ne2k_Install(char **Arguments)
{
	UNUSED(Arguments);
	for (const auto &id : csaCOMPAT_DEVICES)
		giNe2k_CardCount += PCI_CountDevices(id[0], id[1]);
	if (giNe2k_CardCount == 0)
		return MODULE_ERR_NOTNEEDED;
	gpNe2k_Cards = (tCard *)calloc(giNe2k_CardCount, sizeof(tCard));
	if (!gpNe2k_Cards)
		return MODULE_ERR_MALLOC;
	int n = 0, started = 0;
	for (const auto &id : csaCOMPAT_DEVICES) {
		const int count = PCI_CountDevices(id[0], id[1]);
		for (int i = 0; i < count; i++) {
			const tPCIDev dev = PCI_GetDevice(id[0], id[1], i);
			tCard *card = &gpNe2k_Cards[n];
			card->Index = n++;
			const Uint16 io = (Uint16)PCI_GetValidBAR(dev, 0, PCI_BARTYPE_IO);
			if (io == 0) {
				Log_Warning("Ne2k", "PCI %i's BARs are incorrect (BAR0 is not IO)", dev);
				continue;
			}
			PCI_SetCommand(dev, 0x0001, 0);
			card->IOBase = io;
			card->IRQ = PCI_GetIRQ(dev);
			Semaphore_Init(&card->Semaphore, 0, 0, "NE2000", "RX");
			if (!StartCard(card) || IRQ_AddHandler(card->IRQ, Ne2k_IRQHandler, card) < 0) {
				outb(io + CMD, kCmdStopPage0);
				card->IOBase = 0;
				continue;
			}
			Log_Log("Ne2k", "Card %i 0x%04x IRQ%i %02x:%02x:%02x:%02x:%02x:%02x", card->Index, io,
			        card->IRQ, card->MacAddr[0], card->MacAddr[1], card->MacAddr[2],
			        card->MacAddr[3], card->MacAddr[4], card->MacAddr[5]);
			card->IPStackHandle = IPStack_Adapter_Add(&gNe2k_AdapterType, card, card->MacAddr);
			started++;
		}
	}
	return started ? MODULE_ERR_OK : MODULE_ERR_MISC;
}

} // namespace

MODULE_DEFINE(0, 0x0006, Ne2k, Ne2k_Install, nullptr);
