/*
 * The VIA Rhine II register model and the kernel services the driver calls
 * (ports, PCI, DMA pages, the interrupt line, semaphores, adapters), for
 * one card on one thread: a transmit demand completes at once and its
 * interrupt runs the driver's handler before the write returns. A
 * semaphore wait that would block is a test failure (nothing else could
 * wake it).
 */
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>
#include <mutex.h>

#include "IPStack/ipstack.h"
#include "Network/VIARhineII/rhine.h"
#include "rhine_model.h"

using namespace rhine;

namespace
{

// PCI_GetBAR hands this base to the driver, and the port functions subtract it again to get a
// register offset.
constexpr Uint16 kIOBase = 0xD000;

// One MM_AllocDMA call. Base must stay the exact pointer aligned_alloc returned, because
// RhineModel_Reset frees it.
struct Allocation {
	Uint8 *Base;
	size_t Size;
};

// The whole state of the one card. RhineModel_Reset assigns a fresh Model over it, so a new field
// needs its power-on default here and no other set-up.
struct Model {
	Uint8 Mac[6] = {};
	bool StuckReset = false;
	Uint8 CR0 = 0, CR1 = 0, ISR0 = 0, ISR1 = 0, IMR0 = 0, IMR1 = 0, TCR = 0;
	// Addresses of the next descriptor in each direction: the driver sets them through outd, and
	// the model then moves them along the branch addresses.
	Uint32 CurRx = 0, CurTx = 0;
	std::vector<Allocation> Allocations;
	std::vector<std::vector<Uint8>> Sent;
	int FailTransmits = 0;
	int Violations = 0;
	int Interrupts = 0;
	void (*Handler)(int, void *) = nullptr;
	void *HandlerArg = nullptr;
	std::vector<void *> Adapters;
} gM;

// A pointer to Length bytes at physical (= virtual) Addr inside one DMA
// allocation, or NULL (counted) when the range leaves it.
Uint8 *DMA(Uint32 Addr, size_t Length)
{
	for (const Allocation &a : gM.Allocations) {
		// Descriptors hold 32-bit addresses, so only the low half of the base is compared, while
		// the result is built from the full host pointer.
		const Uint32 base = (Uint32)(uintptr_t)a.Base;
		// Each test guards the subtraction in the next, so no sum can wrap. In a 4096-byte
		// allocation at offset 0xFF0, a length of 16 passes and 17 does not.
		if (Addr >= base && Addr - base <= a.Size && Length <= a.Size - (Addr - base))
			return a.Base + (Addr - base);
	}
	gM.Violations++;
	return nullptr;
}

void Raise(Uint8 Bits)
{
	// The status bit is latched even when masked, so a driver that polls ISR0 still sees it; only
	// the handler call depends on IMR0.
	gM.ISR0 |= Bits;
	if ((gM.IMR0 & Bits) && gM.Handler) {
		gM.Interrupts++;
		// The handler runs nested inside the port write or receive that got here and may use the
		// registers itself, so callers must finish their own changes first.
		gM.Handler(11, gM.HandlerArg);
	}
}

void TransmitDemand()
{
	// The walk stops at the first descriptor the card does not own; the bound ends it after one
	// lap even if the handler keeps queueing more.
	for (int guard = 0; guard < kTxCount; guard++) {
		sTXDesc *d = (sTXDesc *)DMA(gM.CurTx, sizeof(sTXDesc));
		if (!d || !(d->TSR & kTsrOwn))
			return;
		const Uint32 len = d->BufferSize & 0x7FF;
		// Looked up before the failure knob is applied, so a bad buffer address is counted even
		// for a frame that is made to fail.
		const Uint8 *data = DMA(d->TXBufferStart, len);
		const bool fail = gM.FailTransmits > 0;
		if (fail)
			gM.FailTransmits--;
		else if (data)
			gM.Sent.emplace_back(data, data + len);
		d->TSR = fail ? 0x00008100u : 0; // abort, error summary / OK
		// Moved on before the interrupt, so a handler that demands another transmit starts at the
		// next descriptor and not at this one.
		gM.CurTx = d->TDBranchAddress;
		Raise(fail ? kISR0TXE : kISR0PTX);
	}
}

// The Ethernet frame check sequence: the reflected CRC-32, started at all ones and inverted at the
// end.
Uint32 Crc32(const Uint8 *p, size_t n)
{
	Uint32 c = 0xFFFFFFFF;
	for (size_t i = 0; i < n; i++) {
		c ^= p[i];
		// 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
		// is applied without a branch.
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ (0xEDB88320 & (0u - (c & 1)));
	}
	return ~c;
}

} // namespace

// The driver keeps its card records for good (it has no clean-up), and
// every test installs it afresh.
extern "C" const char *__lsan_default_suppressions()
{
	return "leak:Rhine2_Install\n";
}

void RhineModel_Reset(const Uint8 Mac[6], bool StuckReset)
{
	// The pages must go before gM is replaced, since its list is the only record of them here. A
	// card installed earlier must not be used after this.
	for (Allocation &a : gM.Allocations)
		(std::free)(a.Base); // the C library's: aligned_alloc made it
	gM = Model();
	memcpy(gM.Mac, Mac, 6);
	gM.StuckReset = StuckReset;
}

void *RhineModel_Card()
{
	return gM.Adapters.empty() ? nullptr : gM.Adapters.back();
}
int RhineModel_AdapterCount()
{
	return (int)gM.Adapters.size();
}
int RhineModel_DMAViolations()
{
	return gM.Violations;
}
int RhineModel_Interrupts()
{
	return gM.Interrupts;
}
void RhineModel_FailTransmits(int N)
{
	gM.FailTransmits = N;
}

bool RhineModel_Receive(const Uint8 *Frame, int Length, const RhineRxKnobs &Knobs)
{
	std::vector<Uint8> wire(Frame, Frame + Length);
	const Uint32 fcs = Crc32(Frame, (size_t)Length);
	// The FCS goes out low byte first, as on Ethernet.
	for (int i = 0; i < 4; i++)
		wire.push_back((Uint8)(fcs >> (8 * i)));
	const size_t total = wire.size();
	size_t done = 0;
	bool ok = true;
	while (done < total) {
		sRXDesc *d = (sRXDesc *)DMA(gM.CurRx, sizeof(sRXDesc));
		if (!d || !(d->Length & kLengthOwn)) {
			ok = false; // no free descriptor: the rest is lost, as on the wire
			break;
		}
		const size_t room = d->BufferSize & 0x7FF;
		// With 1024-byte buffers, a 1021-byte frame is 1025 bytes on the wire: 1024 go in the
		// first descriptor and 1 in the second.
		const size_t n = total - done < room ? total - done : room;
		if (Uint8 *buf = DMA(d->RXBufferStart, n))
			memcpy(buf, wire.data() + done, n);
		// Both are true for a frame that fits in one buffer, which then carries the start and end
		// bits together.
		const bool first = done == 0, last = done + n == total;
		Uint16 rsr = Knobs.ErrorBits;
		if (first && !Knobs.NoSTP)
			rsr |= kRsrSTP;
		if (last && !Knobs.NoEDP)
			rsr |= kRsrEDP;
		if (last && !Knobs.NoRxOK)
			rsr |= kRsrRxOK;
		d->RSR = rsr;
		// The last descriptor gives the length of the whole frame with its FCS, the earlier ones
		// just their own share: 1500 bytes read as 1024, then 1504. The knob replaces only the
		// last value.
		d->Length =
		    (Uint16)((last ? (Knobs.Length >= 0 ? (size_t)Knobs.Length : total) : n) & 0x7FFF);
		done += n;
		gM.CurRx = d->RDBranchAddress;
	}
	// Raised once per frame, after its descriptors are complete, and also when the ring was full.
	Raise(kISR0PRX);
	return ok;
}

int RhineModel_Sent(Uint8 *Out, int OutSize, int *Lengths, int MaxFrames)
{
	int n = 0, at = 0;
	for (const auto &f : gM.Sent) {
		if (n == MaxFrames || at + (int)f.size() > OutSize)
			break;
		memcpy(Out + at, f.data(), f.size());
		at += (int)f.size();
		Lengths[n++] = (int)f.size();
	}
	// Frames that did not fit in Out or Lengths are dropped here too, so callers must pass enough
	// room.
	gM.Sent.clear();
	return n;
}

// ---- Ports ------------------------------------------------------------------------
extern "C" Uint8 inb(Uint16 Port)
{
	HostShim_SetTime(now() + 1); // every register read takes time, so polls end
	switch (Port - kIOBase) {
	case REG_PAR0 ... REG_PAR0 + 5:
		return gM.Mac[Port - kIOBase - REG_PAR0];
	case REG_CR0:
		return gM.CR0;
	case REG_CR1:
		return gM.CR1;
	case REG_ISR0:
		return gM.ISR0;
	case REG_ISR1:
		return gM.ISR1;
	case REG_IMR0:
		return gM.IMR0;
	case REG_IMR1:
		return gM.IMR1;
	case REG_TCR:
		return gM.TCR;
	}
	// A register the model does not know reads as all ones.
	return 0xFF;
}
extern "C" void outb(Uint16 Port, Uint8 Data)
{
	switch (Port - kIOBase) {
	case REG_CR0:
		// The demand bit is never stored, so it reads back as clear. The other bits are stored
		// first because the transmit below may run the handler.
		gM.CR0 = Data & ~kCR0TxDemand;
		if (Data & kCR0TxDemand)
			TransmitDemand();
		break;
	case REG_CR1:
		// Other bits written to CR1 are not kept: it reads back as 0 or as the reset bit alone.
		gM.CR1 = (Data & kCR1Reset) && gM.StuckReset ? kCR1Reset : 0;
		break;
	case REG_ISR0:
		// With 0x03 pending, writing 0x01 leaves 0x02.
		gM.ISR0 &= ~Data;
		break;
	case REG_ISR1:
		gM.ISR1 &= ~Data;
		break;
	case REG_IMR0:
		gM.IMR0 = Data;
		break;
	case REG_IMR1:
		gM.IMR1 = Data;
		break;
	case REG_TCR:
		gM.TCR = Data;
		break;
	}
}
extern "C" Uint16 inw(Uint16 Port)
{
	return inb(Port) | inb(Port + 1) << 8;
}
extern "C" void outw(Uint16 Port, Uint16 Data)
{
	// Low byte first: if it starts a transmit, the interrupt is handled before the high byte is
	// written.
	outb(Port, (Uint8)Data);
	outb(Port + 1, (Uint8)(Data >> 8));
}
extern "C" Uint32 ind(Uint16 Port)
{
	// The descriptor pointers exist only as 32-bit registers here, and unlike reads through inb
	// these do not advance the clock.
	if (Port - kIOBase == REG_CUR_RX_DESC)
		return gM.CurRx;
	if (Port - kIOBase == REG_CUR_TX_DESC)
		return gM.CurTx;
	return inw(Port) | (Uint32)inw(Port + 2) << 16;
}
extern "C" void outd(Uint16 Port, Uint32 Data)
{
	if (Port - kIOBase == REG_CUR_RX_DESC)
		gM.CurRx = Data;
	else if (Port - kIOBase == REG_CUR_TX_DESC)
		gM.CurTx = Data;
	else {
		outw(Port, (Uint16)Data);
		outw(Port + 2, (Uint16)(Data >> 16));
	}
}

// ---- PCI, DMA, interrupts ---------------------------------------------------------
extern "C" int PCI_CountDevices(Uint16 Vendor, Uint16 Device)
{
	return Vendor == 0x1106 && Device == 0x3065 ? 1 : 0;
}
extern "C" int PCI_GetDevice(Uint16, Uint16, int Idx)
{
	return Idx;
}
extern "C" Uint32 PCI_GetBAR(int, int BARNum)
{
	// Bit 0 marks an I/O space BAR, so the driver reads 0xD001 and has to mask the bit off.
	return BARNum == 0 ? kIOBase | 1 : 0;
}
extern "C" Uint8 PCI_GetIRQ(int)
{
	return 11;
}
extern "C" Uint16 PCI_SetCommand(int, Uint16 SBits, Uint16)
{
	return SBits;
}
extern "C" void *MM_AllocDMA(int Pages, int, tPAddr *PhysAddr)
{
	Uint8 *p = (Uint8 *)std::aligned_alloc(4096, (size_t)Pages * 4096);
	memset(p, 0xA5, (size_t)Pages * 4096); // stale bytes, as in a reused frame
	gM.Allocations.push_back({p, (size_t)Pages * 4096});
	if (PhysAddr)
		*PhysAddr = (tPAddr)(uintptr_t)p;
	return p;
}
extern "C" int IRQ_AddHandler(int, void (*Callback)(int, void *), void *Ptr)
{
	gM.Handler = Callback;
	gM.HandlerArg = Ptr;
	return 0;
}
extern "C" void Time_MicroSleep(Uint16) {}
extern "C" void Time_Delay(int Delay)
{
	HostShim_SetTime(now() + Delay);
}

// ---- Synchronisation, one thread ---------------------------------------------------
extern "C" int Mutex_Acquire(tMutex *Mutex) NO_THREAD_SAFETY_ANALYSIS
{
	if (Mutex->Owner)
		Panic("Mutex %p acquired twice", Mutex);
	// Just a mark for "held"; it points to no thread and must not be followed.
	Mutex->Owner = (struct sThread *)1;
	return 0;
}
extern "C" void Mutex_Release(tMutex *Mutex) NO_THREAD_SAFETY_ANALYSIS
{
	Mutex->Owner = nullptr;
}
extern "C" void Semaphore_Init(tSemaphore *Sem, int Value, int MaxValue, const char *, const char *)
{
	memset(Sem, 0, sizeof *Sem);
	Sem->Value = Value;
	Sem->MaxValue = MaxValue;
}
extern "C" int Semaphore_WaitAtLeastOne(tSemaphore *Sem, int MaxToTake)
{
	if (Sem->Value == 0)
		Panic("semaphore %p would block for ever", Sem);
	// Zero means take all: with a value of 3, asking for 0 or 5 takes 3, and asking for 1 takes 1.
	const int take = MaxToTake == 0 || MaxToTake > Sem->Value ? Sem->Value : MaxToTake;
	Sem->Value = Sem->Value - take;
	return take;
}
extern "C" int Semaphore_SignalFromIRQ(tSemaphore *Sem, int Amount)
{
	Sem->Value = Sem->Value + Amount;
	return Amount;
}

// ---- The IP stack's side -------------------------------------------------------------
extern "C" tAdapter *IPStack_Adapter_Add(const tIPStack_AdapterType *, void *Ptr, const void *)
{
	gM.Adapters.push_back(Ptr);
	// The card pointer doubles as the adapter handle, so the driver gets back a non-null value
	// without a real adapter behind it.
	return (tAdapter *)Ptr;
}
