/*
 * AMD PCnet-FAST III (Am79C973 family) in 32-bit I/O mode with software
 * style 3 descriptors.
 *
 * Transmit: a 64-entry ring sent by gather straight from the packet
 * buffer's pieces (empty pieces skipped: a zero count means 4096 to the
 * card). lTxPos is held by one sender from taking descriptor units to
 * handing the frame over, so partial reservations never deadlock and
 * descriptors are handed over in ring order; TxHanded counts what the card
 * may own, and the interrupt handler reclaims only those, stopping at one
 * still owned. The ENP descriptor records the packet buffer, set before
 * OWN; its reclaim unlocks the buffer, which the sender is waiting on.
 *
 * Receive: 32 descriptors of 2 KiB, so every frame fits one; a frame is
 * handed out in place and its descriptors go back to the card when the
 * buffer is released. The watcher reads the ring itself (OWN bits), so all
 * complete frames are drained on each wake; a frame with errors, without
 * STP/ENP or with an impossible length is dropped.
 *
 * lRegs (short, shared with the interrupt handler) covers every RAP/RDP
 * pair, since a register select is only good until the next one.
 */
#include "desc.h"

#include "IPStack/ipstack.h"
#include "Network/Common/nic.h"
#include <api_drv_network.h>
#include <desctab.h>
#include <drv_pci.h>
#include <mm_virt.h>
#include <modules.h>

namespace
{

enum eRegs {
	REG_APROM0 = 0x00,
	REG_APROM4 = 0x04,
	REG_RDP = 0x10,
	REG_RAP = 0x14,
	REG_RESET = 0x18,
	REG_BDP = 0x1C
};
enum eCSR_Regs { CSR_STATUS = 0, CSR_IBA0 = 1, CSR_IBA1 = 2, CSR_FEATURES = 4 };
enum eBCR_Regs { BCR_SWSTYLE = 20 };

constexpr Uint32 kCsr0Init = 0x01, kCsr0Strt = 0x02, kCsr0Tdmd = 0x08, kCsr0Iena = 0x40, kCsr0Idon = 0x100,
                 kCsr0Tint = 0x200, kCsr0Rint = 0x400, kCsr0Merr = 0x800, kCsr0Miss = 0x1000,
                 kCsr0Cerr = 0x2000, kCsr0Err = 0x8000;
constexpr Uint32 kCsr4ApadXmt = 1u << 11;
constexpr int kTxCount = 64, kTxLenCode = 6;
constexpr int kRxCount = 32, kRxLenCode = 5;
constexpr Uint32 kRxBufSize = 2048;
constexpr tTime kTimeoutMs = 100;

struct tTxDesc_3 {
	volatile Uint32 Flags0;
	volatile Uint32 Flags1;
	volatile Uint32 Buffer;
	volatile Uint32 _avail;
};
struct tRxDesc_3 {
	volatile Uint32 Count;
	volatile Uint32 Flags;
	volatile Uint32 Buffer;
	volatile Uint32 _avail;
};
struct tInitBlock32 {
	Uint32 Mode;
	Uint32 PhysAddr0, PhysAddr1;
	Uint32 LAdrF0, LAdrF1;
	Uint32 RDRA, TDRA;
};

struct tCard {
	Uint16 IOBase;
	Uint8 IRQ;
	int Index;
	tShortSpinlock lRegs;
	tTxDesc_3 *TxQueue;
	tIPStackBuffer *TxQueueBuffers[kTxCount];
	tMutex lTxPos;
	tSemaphore TxDescSem;
	int FirstUsedTxD; // guarded by lRegs
	int TxHanded;     // descriptors the card may own; guarded by lRegs
	int FirstFreeTx;  // guarded by lTxPos
	tSemaphore ReadSemaphore;
	tMutex lRxPos;
	int RxPos;
	tRxDesc_3 *RxQueue;
	Uint8 *RxBuffers[kRxCount];
	tInitBlock32 *InitBlock;
	Uint8 MacAddr[6];
	void *IPStackHandle;
};

tCard *gaPCnet3_Cards;
int giPCnet3_CardCount;

int PCnet3_SendPacket(void *Ptr, tIPStackBuffer *Buffer);
tIPStackBuffer *PCnet3_WaitForPacket(void *Ptr);

const tIPStack_AdapterType gPCnet3_AdapterType = {
    ADAPTERTYPE_ETHERNET_100M, 0, "PCnet-FAST III", PCnet3_SendPacket, PCnet3_WaitForPacket,
};

Uint32 ReadCSR(tCard *Card, int Reg) REQUIRES(Card->lRegs)
{
	outd(Card->IOBase + REG_RAP, (Uint32)Reg);
	return ind(Card->IOBase + REG_RDP);
}
void WriteCSR(tCard *Card, int Reg, Uint32 Value) REQUIRES(Card->lRegs)
{
	outd(Card->IOBase + REG_RAP, (Uint32)Reg);
	outd(Card->IOBase + REG_RDP, Value);
}
Uint32 ReadBCR(tCard *Card, int Reg) REQUIRES(Card->lRegs)
{
	outd(Card->IOBase + REG_RAP, (Uint32)Reg);
	return ind(Card->IOBase + REG_BDP);
}
void WriteBCR(tCard *Card, int Reg, Uint32 Value) REQUIRES(Card->lRegs)
{
	outd(Card->IOBase + REG_RAP, (Uint32)Reg);
	outd(Card->IOBase + REG_BDP, Value);
}

void ReclaimTx(tCard *Card) REQUIRES(Card->lRegs) NO_THREAD_SAFETY_ANALYSIS
{
	while (Card->TxHanded > 0) {
		tTxDesc_3 &td = Card->TxQueue[Card->FirstUsedTxD];
		if (td.Flags1 & pcnet::kOWN)
			break;
		if (tIPStackBuffer *buf = Card->TxQueueBuffers[Card->FirstUsedTxD]) {
			Card->TxQueueBuffers[Card->FirstUsedTxD] = nullptr;
			IPStack_Buffer_UnlockBuffer(buf);
		}
		td.Flags1 = 0;
		Card->FirstUsedTxD = (Card->FirstUsedTxD + 1) % kTxCount;
		Card->TxHanded--;
		Semaphore_SignalFromIRQ(&Card->TxDescSem, 1);
	}
}

void PCnet3_IRQHandler(int Num, void *Ptr)
{
	tCard *card = (tCard *)Ptr;
	if (Num != card->IRQ)
		return;
	ShortLockGuard guard(&card->lRegs);
	const Uint32 csr0 = ReadCSR(card, CSR_STATUS);
	if (!(csr0 & 0xFF00))
		return;
	WriteCSR(card, CSR_STATUS, csr0 & ~0x80u & ~(kCsr0Init | kCsr0Tdmd));
	if (csr0 & kCsr0Rint)
		Semaphore_SignalFromIRQ(&card->ReadSemaphore, 1);
	if (csr0 & kCsr0Tint)
		ReclaimTx(card);
	if (csr0 & (kCsr0Err | kCsr0Cerr | kCsr0Miss | kCsr0Merr))
		Log_Notice("PCnet3", "Error on %p: %s%s%s%s", card, (csr0 & kCsr0Err) ? "ERR " : "",
		           (csr0 & kCsr0Cerr) ? "CERR " : "", (csr0 & kCsr0Miss) ? "MISS " : "",
		           (csr0 & kCsr0Merr) ? "MERR " : "");
}

void GiveBackRx(tCard *Card, int First, int Count)
{
	for (int i = 0; i < Count; i++) {
		tRxDesc_3 &rd = Card->RxQueue[(First + i) % kRxCount];
		rd.Count = 0;
		rd.Flags = pcnet::kOWN | pcnet::Length(kRxBufSize);
	}
}

struct RxRelease {
	tCard *Card;
	int First, Count;
};
RxRelease gaRxReleases[8][kRxCount]; // per card slot, per descriptor

void PCnet3_ReleaseRxD(void *Arg, size_t Pre, size_t Post, const void *Data)
{
	UNUSED(Pre);
	UNUSED(Post);
	UNUSED(Data);
	const RxRelease *r = (const RxRelease *)Arg;
	GiveBackRx(r->Card, r->First, r->Count);
}

tIPStackBuffer *PCnet3_WaitForPacket(void *Ptr)
{
	tCard *card = (tCard *)Ptr;
	for (;;) {
		{
			MutexGuard guard(&card->lRxPos);
			pcnet::RxDesc view[kRxCount];
			for (int i = 0; i < kRxCount; i++)
				view[i] = {card->RxQueue[i].Count, card->RxQueue[i].Flags};
			const pcnet::RxFrame f = pcnet::AssembleRx(view, kRxCount, card->RxPos, kRxBufSize);
			if (f.Kind != pcnet::Rx::Incomplete) {
				const int first = card->RxPos;
				card->RxPos = (first + f.Descriptors) % kRxCount;
				if (f.Kind == pcnet::Rx::Bad) {
					GiveBackRx(card, first, f.Descriptors);
					continue;
				}
				tIPStackBuffer *ret = IPStack_Buffer_CreateBuffer(f.Descriptors);
				if (!ret) {
					GiveBackRx(card, first, f.Descriptors);
					return nullptr;
				}
				// Every descriptor but the last is full; one release gives the
				// whole frame's descriptors back.
				RxRelease *rel = &gaRxReleases[card->Index % 8][first];
				*rel = {card, first, f.Descriptors};
				Uint32 left = f.Length;
				for (int i = 0; i < f.Descriptors; i++) {
					const Uint32 len = left < kRxBufSize ? left : kRxBufSize;
					left -= len;
					IPStack_Buffer_AppendSubBuffer(
					    ret, 0, len, card->RxBuffers[(first + i) % kRxCount],
					    i == 0 ? PCnet3_ReleaseRxD : nullptr, rel);
				}
				return ret;
			}
		}
		Semaphore_WaitAtLeastOne(&card->ReadSemaphore, 0);
	}
}

struct TxPiece {
	Uint32 Phys, Length;
};

int PCnet3_SendPacket(void *Ptr, tIPStackBuffer *Buffer)
{
	tCard *card = (tCard *)Ptr;
	if (IPStack_Buffer_GetLength(Buffer) > nic::kMaxFrame)
		return EINVAL;
	// Physically contiguous runs of the frame, empty pieces left out.
	TxPiece pieces[kTxCount];
	int n = 0;
	size_t len;
	const void *data;
	for (int idx = IPStack_Buffer_GetBuffer(Buffer, -1, &len, &data); idx != -1;
	     idx = IPStack_Buffer_GetBuffer(Buffer, idx, &len, &data)) {
		const Uint8 *p = (const Uint8 *)data;
		while (len > 0) {
			const size_t inPage = 4096 - ((tVAddr)p & 4095);
			const size_t run = len < inPage ? len : inPage;
			const Uint32 phys = (Uint32)MM_GetPhysAddr(p);
			if (n > 0 && pieces[n - 1].Phys + pieces[n - 1].Length == phys)
				pieces[n - 1].Length += (Uint32)run;
			else if (n == kTxCount / 2)
				return EINVAL;
			else
				pieces[n++] = {phys, (Uint32)run};
			p += run;
			len -= run;
		}
	}
	if (n == 0)
		return EINVAL;
	// Runts are padded by the card (APAD_XMT).
	IPStack_Buffer_LockBuffer(Buffer);
	{
		MutexGuard guard(&card->lTxPos);
		for (int got = 0; got < n;)
			got += Semaphore_WaitAtLeastOne(&card->TxDescSem, n - got);
		const int first = card->FirstFreeTx;
		card->FirstFreeTx = (first + n) % kTxCount;
		for (int i = n; i-- > 0;) {
			const int idx = (first + i) % kTxCount;
			tTxDesc_3 &td = card->TxQueue[idx];
			td.Flags0 = 0;
			td._avail = 0;
			td.Buffer = pieces[i].Phys;
			card->TxQueueBuffers[idx] = i == n - 1 ? Buffer : nullptr;
			const Uint32 flags = pcnet::TxFlags1(pieces[i].Length, i == 0, i == n - 1);
			td.Flags1 = i == 0 ? flags : flags | pcnet::kOWN;
		}
		ShortLockGuard regs(&card->lRegs);
		card->TxQueue[first].Flags1 = card->TxQueue[first].Flags1 | pcnet::kOWN;
		card->TxHanded += n;
		WriteCSR(card, CSR_STATUS, kCsr0Iena | kCsr0Tdmd);
	}
	// The interrupt handler's reclaim of the ENP descriptor unlocks it.
	IPStack_Buffer_LockBuffer(Buffer);
	IPStack_Buffer_UnlockBuffer(Buffer);
	return 0;
}

bool InitCard(tCard *Card) NO_THREAD_SAFETY_ANALYSIS // the card is not shared yet
{
	tPAddr txPhys, rxPhys, ibPhys;
	Card->TxQueue = (tTxDesc_3 *)MM_AllocDMA(1, 32, &txPhys);
	Card->RxQueue = (tRxDesc_3 *)MM_AllocDMA(1, 32, &rxPhys);
	Card->InitBlock = (tInitBlock32 *)MM_AllocDMA(1, 32, &ibPhys);
	if (!Card->TxQueue || !Card->RxQueue || !Card->InitBlock ||
	    DrvUtil_AllocBuffers((void **)Card->RxBuffers, kRxCount, 32, kRxBufSize) != 0)
		return false;
	memset((void *)Card->TxQueue, 0, 4096);
	memset((void *)Card->RxQueue, 0, 4096);
	for (int i = 0; i < kRxCount; i++)
		Card->RxQueue[i].Buffer = (Uint32)MM_GetPhysAddr(Card->RxBuffers[i]);
	GiveBackRx(Card, 0, kRxCount);
	Semaphore_Init(&Card->TxDescSem, kTxCount, kTxCount, "PCnet3", "Tx Descriptors");
	Semaphore_Init(&Card->ReadSemaphore, 0, 0, "PCnet3", "Rx Descriptors");

	tInitBlock32 *ib = Card->InitBlock;
	ib->Mode = (Uint32)kTxLenCode << 28 | (Uint32)kRxLenCode << 20;
	ib->PhysAddr0 = Card->MacAddr[0] | Card->MacAddr[1] << 8 | Card->MacAddr[2] << 16 |
	                (Uint32)Card->MacAddr[3] << 24;
	ib->PhysAddr1 = Card->MacAddr[4] | Card->MacAddr[5] << 8;
	ib->LAdrF0 = ib->LAdrF1 = 0xFFFFFFFF;
	ib->RDRA = (Uint32)rxPhys;
	ib->TDRA = (Uint32)txPhys;

	const Uint16 io = Card->IOBase;
	ind(io + REG_RESET);
	// The reset left 16-bit I/O mode: a 32-bit write re-enters 32-bit mode.
	outd(io + REG_RDP, 0);
	ShortLockGuard regs(&Card->lRegs);
	WriteBCR(Card, BCR_SWSTYLE, 0x103);
	const Uint32 swstyle = ReadBCR(Card, BCR_SWSTYLE) & 0xFFFF;
	if (swstyle != 0x0303) {
		Log_Warning("PCnet3", "Card %i: BCR_SWSTYLE reads as 0x%x, not 0x303", Card->Index, swstyle);
		return false;
	}
	WriteCSR(Card, CSR_FEATURES, ReadCSR(Card, CSR_FEATURES) | kCsr4ApadXmt);
	WriteCSR(Card, CSR_IBA0, (Uint32)ibPhys & 0xFFFF);
	WriteCSR(Card, CSR_IBA1, (Uint32)ibPhys >> 16);
	WriteCSR(Card, CSR_STATUS, kCsr0Init);
	const tTime deadline = now() + kTimeoutMs;
	while (!(ReadCSR(Card, CSR_STATUS) & kCsr0Idon)) {
		if (now() > deadline) {
			Log_Warning("PCnet3", "Card %i: initialisation did not finish", Card->Index);
			return false;
		}
	}
	WriteCSR(Card, CSR_STATUS, kCsr0Idon);
	return true;
}

void StartCard(tCard *Card)
{
	ShortLockGuard regs(&Card->lRegs);
	WriteCSR(Card, CSR_STATUS, kCsr0Strt | kCsr0Iena);
}

int PCnet3_Install(char **Arguments)
{
	UNUSED(Arguments);
	giPCnet3_CardCount = PCI_CountDevices(0x1022, 0x2000);
	if (giPCnet3_CardCount == 0)
		return MODULE_ERR_NOTNEEDED;
	gaPCnet3_Cards = (tCard *)calloc(giPCnet3_CardCount, sizeof(tCard));
	if (!gaPCnet3_Cards)
		return MODULE_ERR_MALLOC;
	int started = 0;
	for (int i = 0; i < giPCnet3_CardCount && i < 8; i++) {
		tCard *card = &gaPCnet3_Cards[i];
		card->Index = i;
		const tPCIDev dev = PCI_GetDevice(0x1022, 0x2000, i);
		const Uint16 io = (Uint16)PCI_GetValidBAR(dev, 0, PCI_BARTYPE_IO);
		if (io == 0) {
			Log_Warning("PCnet3", "Driver does not support MMIO, skipping card");
			continue;
		}
		PCI_SetCommand(dev, 0x0001 | 0x0004, 0);
		card->IOBase = io;
		card->IRQ = PCI_GetIRQ(dev);
		outd(io + REG_RDP, 0);
		const Uint32 a0 = ind(io + REG_APROM0), a4 = ind(io + REG_APROM4);
		for (int b = 0; b < 4; b++)
			card->MacAddr[b] = (Uint8)(a0 >> (8 * b));
		card->MacAddr[4] = (Uint8)a4;
		card->MacAddr[5] = (Uint8)(a4 >> 8);
		if (!InitCard(card) || IRQ_AddHandler(card->IRQ, PCnet3_IRQHandler, card) < 0) {
			ind(io + REG_RESET);
			card->IOBase = 0;
			continue;
		}
		StartCard(card);
		card->IPStackHandle = IPStack_Adapter_Add(&gPCnet3_AdapterType, card, card->MacAddr);
		Log_Log("PCnet3", "Card %i 0x%04x IRQ%i %02x:%02x:%02x:%02x:%02x:%02x", i, io, card->IRQ,
		        card->MacAddr[0], card->MacAddr[1], card->MacAddr[2], card->MacAddr[3],
		        card->MacAddr[4], card->MacAddr[5]);
		started++;
	}
	return started ? MODULE_ERR_OK : MODULE_ERR_MISC;
}

int PCnet3_Cleanup()
{
	return -1;
}

} // namespace

MODULE_DEFINE(0, 0x0100, Network_PCnetFAST3, PCnet3_Install, PCnet3_Cleanup, "IPStack");
