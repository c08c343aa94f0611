/*
 * IDE disk driver: finding the controller and the disks.
 *
 * The first PCI IDE function (class 0x0101xx) supplies the bus-master
 * registers (BAR 4); its two channels are driven at the legacy ports and
 * interrupt lines. At set-up each channel is checked on its own: one that
 * floats or ignores writes is left out, the other still serves its disks.
 * Each disk that answers IDENTIFY DEVICE is registered with the volume
 * manager as "ata0" to "ata3". Everything here runs once, from module
 * initialisation, before any transfer.
 */
#include "ata_int.h"
#include "taskfile.h"

#include "Storage/LVM/lvm.h"
#include <desctab.h>
#include <drv_pci.h>
#include <mm_virt.h>
#include <modules.h>

extern "C" {

Uint32 gATA_BusMasterBase;
Uint8 *gATA_BusMasterBasePtr;
alignas(8) tPRDT_Ent gATA_PRDTs[2] = {{0, 512, 0x8000}, {0, 512, 0x8000}};
tPAddr gaATA_PRDT_PAddrs[2];
void *gATA_Buffers[2];
tPAddr gaATA_BufferPAddrs[2];
tMutex glaATA_ControllerLock[2];
tShortSpinlock gaATA_WaitLock[2];
tThread *gATA_WaitingThreads[2];
volatile int gaATA_IRQs[2];
int gATA_IRQPri = 14;
int gATA_IRQSec = 15;
bool gaATA_ChannelOK[2];
Uint64 gaATA_DiskSectors[4];

tLVM_VolType gATA_VolType = {"ATA", ATA_ReadRaw, ATA_WriteRaw, nullptr};

} // extern "C"

MODULE_DEFINE(0, 0x0032, i386ATA, ATA_Install, nullptr, "PCI", "LVM");

namespace {

constexpr Uint16 kPrimaryBase = 0x1F0, kSecondaryBase = 0x170;
constexpr Uint16 kPrimaryControl = 0x3F6, kSecondaryControl = 0x376;
constexpr Uint16 kPCICommandIO = 0x0001, kPCICommandBusMaster = 0x0004;

constexpr Uint16 ChannelBase(int Channel)
{
	return Channel == 0 ? kPrimaryBase : kSecondaryBase;
}
constexpr Uint16 ChannelControl(int Channel)
{
	return Channel == 0 ? kPrimaryControl : kSecondaryControl;
}

// A channel whose master's status floats high has nothing attached; one
// whose count and LBA registers do not keep what was written is not there
// either. Either failure leaves only this channel out.
bool CheckChannel(int Channel)
{
	const Uint16 base = ChannelBase(Channel);
	outb(base + ATA_REG_DRIVE, 0xA0);
	ATA_int_Delay();
	if (inb(base + ATA_REG_STATUS) == 0xFF) {
		Log_Error("ATA", "Floating bus at address 0x%x", base + ATA_REG_STATUS);
		return false;
	}
	outb(base + ATA_REG_COUNT, 0x66);
	outb(base + ATA_REG_LBALOW, 0xFF);
	if (inb(base + ATA_REG_COUNT) != 0x66 || inb(base + ATA_REG_LBALOW) != 0xFF) {
		Log_Error("ATA", "Unable to write to 0x%x/0x%x", base + ATA_REG_COUNT, base + ATA_REG_LBALOW);
		return false;
	}
	return true;
}

// Polls Base's status until Done(status) holds; false once Deadline passed.
template <typename F> bool PollStatus(Uint16 Base, tTime Deadline, F Done)
{
	for (;;) {
		const Uint8 status = inb(Base + ATA_REG_STATUS);
		if (Done(status))
			return true;
		if (now() > Deadline)
			return false;
	}
}

} // namespace

extern "C" {

// Four reads of the POST port after each register select.
void ATA_int_Delay(void)
{
	for (int i = 0; i < 4; i++)
		inb(0x80);
}

Uint16 ATA_GetBasePort(int Disk)
{
	switch (Disk) {
	case 0:
	case 1:
		return kPrimaryBase;
	case 2:
	case 3:
		return kSecondaryBase;
	default:
		return 0;
	}
}

int ATA_SetupIO(void)
{
	const tPCIDev ctrl = PCI_GetDeviceByClass(0x010100, 0xFFFF00, -1);
	const Uint32 bar4 = ctrl < 0 ? 0 : PCI_GetBAR(ctrl, 4);
	// An unassigned BAR would aim the bus-master accesses at whatever sits
	// at address 0 (the ISA DMA controller, for I/O space).
	if (ctrl < 0 || (bar4 & ~0xFu) == 0) {
		Log_Warning("ATA", "Unable to find a Bus Master DMA controller");
		return MODULE_ERR_NOTNEEDED;
	}

	int working = 0;
	for (int ch = 0; ch < 2; ch++) {
		gaATA_ChannelOK[ch] = CheckChannel(ch);
		working += gaATA_ChannelOK[ch];
	}
	if (!working)
		return MODULE_ERR_MISC;

	if (bar4 & 1) {
		gATA_BusMasterBase = bar4 & ~3u;
		gATA_BusMasterBasePtr = nullptr;
	} else {
		gATA_BusMasterBase = bar4 & ~0xFu;
		Uint8 *page = (Uint8 *)MM_MapHWPages(gATA_BusMasterBase & ~0xFFFu, 1);
		if (!page) {
			Log_Error("ATA", "Unable to map the bus-master registers");
			return MODULE_ERR_MISC;
		}
		gATA_BusMasterBasePtr = page + (gATA_BusMasterBase & 0xFFF);
	}
	// Firmware need not have let the function master the bus.
	PCI_SetCommand(ctrl, kPCICommandIO | kPCICommandBusMaster, 0);

	if (IRQ_AddHandler(gATA_IRQPri, ATA_IRQHandlerPri, nullptr) < 0 ||
	    IRQ_AddHandler(gATA_IRQSec, ATA_IRQHandlerSec, nullptr) < 0) {
		Log_Error("ATA", "Unable to attach to IRQ%i/IRQ%i", gATA_IRQPri, gATA_IRQSec);
		return MODULE_ERR_MISC;
	}

	for (int ch = 0; ch < 2; ch++) {
		glaATA_ControllerLock[ch].Name = ch == 0 ? "ATA Primary" : "ATA Secondary";
		gATA_Buffers[ch] = MM_AllocDMA(1, 32, &gaATA_BufferPAddrs[ch]);
		if (!gATA_Buffers[ch]) {
			Log_Error("ATA", "Unable to allocate the DMA bounce pages");
			return MODULE_ERR_MALLOC;
		}
		gATA_PRDTs[ch].PBufAddr = gaATA_BufferPAddrs[ch];
		gaATA_PRDT_PAddrs[ch] = MM_GetPhysAddr(&gATA_PRDTs[ch]);
		ATA_int_BusMasterWriteDWord(ch * 8 + ATA_BM_PRDT, gaATA_PRDT_PAddrs[ch]);
	}

	for (int ch = 0; ch < 2; ch++) {
		if (!gaATA_ChannelOK[ch])
			continue;
		const Uint16 base = ChannelBase(ch), ctl = ChannelControl(ch);
		outb(base + ATA_REG_FEATURES, 1);
		outb(ctl, 0);
		outb(ctl, 4); // software reset
		ATA_int_Delay();
		outb(ctl, 0);
		ATA_int_Delay();
		// Commands sent while the reset still runs would be lost.
		PollStatus(base, now() + ATA_TIMEOUT_MS, [](Uint8 s) { return !(s & ATA_STATUS_BUSY); });
	}

	ATA_int_BusMasterWriteByte(0 * 8 + ATA_BM_STATUS, ATA_BM_STATUS_INTR);
	ATA_int_BusMasterWriteByte(1 * 8 + ATA_BM_STATUS, ATA_BM_STATUS_INTR);
	return MODULE_ERR_OK;
}

Uint64 ATA_GetDiskSize(int Disk)
{
	const Uint16 base = ATA_GetBasePort(Disk);
	if (!base || !gaATA_ChannelOK[(Disk >> 1) & 1])
		return 0;

	outb(base + ATA_REG_DRIVE, (Disk & 1) ? 0xB0 : 0xA0);
	ATA_int_Delay();
	outb(base + ATA_REG_COMMAND, HDD_IDENTIFY);
	ATA_int_Delay();
	const Uint8 first = inb(base + ATA_REG_STATUS);
	// 0: no drive; all ones: nothing drives the bus for this unit.
	if (first == 0 || first == 0xFF)
		return 0;

	const tTime deadline = now() + ATA_TIMEOUT_MS;
	const bool ready =
	    PollStatus(base, deadline,
	               [](Uint8 s) { return !(s & ATA_STATUS_BUSY) || (s & ATA_STATUS_ERROR); }) &&
	    PollStatus(base, deadline,
	               [](Uint8 s) { return (s & (ATA_STATUS_DRQ | ATA_STATUS_ERROR)) != 0; });
	if (!ready) {
		Log_Warning("ATA", "Timeout on ATA IDENTIFY (Disk %i)", Disk);
		return 0;
	}
	if (inb(base + ATA_REG_STATUS) & ATA_STATUS_ERROR)
		return 0;

	Uint16 words[256];
	for (Uint16 &w : words)
		w = inw(base + ATA_REG_DATA);
	tATA_Identify ident;
	memcpy(&ident, words, sizeof ident);

	// A device cannot have more sectors than its addressing names.
	Uint64 sectors = ident.Sectors48 ? ident.Sectors48 : ident.Sectors28;
	if (!ident.Sectors48 && sectors > ata::kLastLBA28 + 1)
		sectors = ata::kLastLBA28 + 1;
	if (sectors > ata::kLBA48Limit)
		sectors = ata::kLBA48Limit;
	return sectors;
}

int ATA_ScanDisk(int Disk)
{
	if (Disk < 0 || Disk > 3)
		return 0;
	const Uint64 sectors = ATA_GetDiskSize(Disk);
	gaATA_DiskSectors[Disk] = sectors;
	if (sectors == 0)
		return 0;

	const ata::SizeText size = ata::DiskSizeText(sectors);
	Log_Notice("ATA", "Disk %i: 0x%llx Sectors (%lli %s)", Disk, sectors, size.Value, size.Unit);

	char name[] = "ata0";
	name[3] = (char)('0' + Disk);
	// The volume manager counts blocks in a size_t: a disk beyond that is
	// offered up to the largest count it can hold rather than wrapped.
	const size_t blocks = sectors > 0xFFFFFFFFull ? 0xFFFFFFFFu : (size_t)sectors;
	return LVM_AddVolume(&gATA_VolType, name, (void *)(tVAddr)Disk, ata::kSectorSize, blocks) != nullptr;
}

void ATA_SetupPartitions(void)
{
	for (int disk = 0; disk < 4; disk++)
		ATA_ScanDisk(disk);
}

int ATA_Install(char **Arguments)
{
	(void)Arguments;
	const int ret = ATA_SetupIO();
	if (ret != MODULE_ERR_OK)
		return ret;
	ATA_SetupPartitions();
	return MODULE_ERR_OK;
}

} // extern "C"
