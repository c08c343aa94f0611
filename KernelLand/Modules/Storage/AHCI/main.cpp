/*
 * AHCI disk driver: finding controllers, setting up their ports and
 * registering the disks behind them.
 *
 * Up to four PCI functions of class 0x010601. A controller's registers
 * (BAR 5, memory, 4 KiB aligned) are mapped only as far as its
 * implemented ports need and its BAR decodes; a port the controller will
 * not stop is left out rather than reprogrammed. Command lists, received
 * FIS areas and command tables are laid out by ahci::PlacePort in pages
 * below 4 GiB. The interrupt handler is attached only once every port
 * record exists, and interrupts are enabled after it. Only ports whose
 * link is up and whose device shows the ATA signature are started (FIS
 * receive, then the command engine) and identified; each disk that
 * answers IDENTIFY without error is registered as "ahci:<ctrl>-<port>".
 *
 * Everything here runs once, from module initialisation.
 */
#include "ahci.h"
#include "plan.h"

#include "Storage/ATA/ata.h"
#include "Storage/LVM/lvm.h"
#include <desctab.h>
#include <drv_pci.h>
#include <mm_virt.h>
#include <modules.h>
#include <timers.h>

extern "C" {

tAHCI_Ctrlr gaAHCI_Controllers[AHCI_MAX_CONTROLLERS];
int giAHCI_NumControllers;

tLVM_VolType gAHCI_VolumeType = {"AHCI", AHCI_ReadSectors, AHCI_WriteSectors, nullptr};

} // extern "C"

MODULE_DEFINE(0, 0x0100, AHCI, AHCI_Install, AHCI_Cleanup, "PCI", "LVM");

namespace
{

constexpr Uint32 kClassAHCI = 0x010601;
constexpr int kPCIBar5 = 0x24;
constexpr Uint16 kPCICommandMem = 0x0002, kPCICommandBusMaster = 0x0004;
constexpr int kIdleWaitMs = 500;
constexpr int kDeviceWaitMs = 1000;

// Bytes BAR 5 decodes, by the usual sizing write (decoding off meanwhile).
Uint32 BarSize(tPCIDev Dev, Uint32 Bar)
{
	const Uint16 cmd = (Uint16)PCI_ConfigRead(Dev, 4, 2);
	PCI_ConfigWrite(Dev, 4, 2, cmd & ~kPCICommandMem);
	PCI_ConfigWrite(Dev, kPCIBar5, 4, 0xFFFFFFFF);
	const Uint32 mask = PCI_ConfigRead(Dev, kPCIBar5, 4) & ~0xFu;
	PCI_ConfigWrite(Dev, kPCIBar5, 4, Bar);
	PCI_ConfigWrite(Dev, 4, 2, cmd);
	return mask ? ~mask + 1 : 0;
}

// One DMA page, zeroed; NULL (logged) when none is left.
void *DMAPage(const char *What, tPAddr *Phys)
{
	void *page = MM_AllocDMA(1, 32, Phys);
	if (!page) {
		Log_Error("AHCI", "Unable to allocate page for '%s'", What);
		return nullptr;
	}
	memset(page, 0, PAGE_SIZE);
	return page;
}

struct PageSet {
	Uint8 *Virt = nullptr;
	tPAddr Phys = 0;
};

} // namespace

extern "C" {

bool AHCI_int_StopEngine(tAHCI_Port *Port)
{
	const Uint32 cmd = AHCI_int_PortRead(Port, AHCI_PxCMD);
	if (cmd & AHCI_PxCMD_ST)
		AHCI_int_PortWrite(Port, AHCI_PxCMD, cmd & ~AHCI_PxCMD_ST);
	return AHCI_int_WaitFor(kIdleWaitMs,
	                        [&] { return !(AHCI_int_PortRead(Port, AHCI_PxCMD) & AHCI_PxCMD_CR); });
}

bool AHCI_int_StopPort(tAHCI_Port *Port)
{
	if (!AHCI_int_StopEngine(Port))
		return false;
	const Uint32 cmd = AHCI_int_PortRead(Port, AHCI_PxCMD);
	if (cmd & AHCI_PxCMD_FRE)
		AHCI_int_PortWrite(Port, AHCI_PxCMD, cmd & ~AHCI_PxCMD_FRE);
	return AHCI_int_WaitFor(kIdleWaitMs,
	                        [&] { return !(AHCI_int_PortRead(Port, AHCI_PxCMD) & AHCI_PxCMD_FR); });
}

// FIS receive first, then (once the device is not busy) the command
// engine. False, port stopped, when the device stays busy.
bool AHCI_int_StartPort(tAHCI_Port *Port)
{
	AHCI_int_PortWrite(Port, AHCI_PxCMD, AHCI_int_PortRead(Port, AHCI_PxCMD) | AHCI_PxCMD_FRE);
	AHCI_int_WaitFor(kIdleWaitMs,
	                 [&] { return (AHCI_int_PortRead(Port, AHCI_PxCMD) & AHCI_PxCMD_FR) != 0; });
	auto idle = [&] {
		return !(AHCI_int_PortRead(Port, AHCI_PxTFD) & (AHCI_PxTFD_BSY | AHCI_PxTFD_DRQ));
	};
	if (!AHCI_int_WaitFor(kDeviceWaitMs, idle) && Port->Ctrlr->bSCLO) {
		AHCI_int_PortWrite(Port, AHCI_PxCMD, AHCI_int_PortRead(Port, AHCI_PxCMD) | AHCI_PxCMD_CLO);
		AHCI_int_WaitFor(kIdleWaitMs,
		                 [&] { return !(AHCI_int_PortRead(Port, AHCI_PxCMD) & AHCI_PxCMD_CLO); });
	}
	if (!idle()) {
		AHCI_int_StopPort(Port);
		Port->bRunning = false;
		return false;
	}
	AHCI_int_PortWrite(Port, AHCI_PxCMD, AHCI_int_PortRead(Port, AHCI_PxCMD) | AHCI_PxCMD_ST);
	Port->bRunning = true;
	return true;
}

int AHCI_InitSys(tAHCI_Ctrlr *Ctrlr)
{
	AHCI_int_HBAWrite(Ctrlr, AHCI_GHC, AHCI_int_HBARead(Ctrlr, AHCI_GHC) | AHCI_GHC_AE);
	// Interrupts stay off until every port record exists.
	AHCI_int_HBAWrite(Ctrlr, AHCI_GHC, AHCI_int_HBARead(Ctrlr, AHCI_GHC) & ~AHCI_GHC_IE);
	const Uint32 cap = AHCI_int_HBARead(Ctrlr, AHCI_CAP);
	Ctrlr->NCS = (int)((cap >> 8) & 0x1F) + 1;
	Ctrlr->bSCLO = (cap & AHCI_CAP_SCLO) != 0;

	Ctrlr->Ports = (tAHCI_Port *)calloc(Ctrlr->PortCount ? Ctrlr->PortCount : 1, sizeof(tAHCI_Port));
	if (!Ctrlr->Ports)
		return MODULE_ERR_MALLOC;

	// Ports in hardware order; a port that will not stop is left out.
	const Uint32 pi = (Uint32)Ctrlr->ImplementedPorts;
	int n = 0;
	for (int i = 0; i < 32 && n < Ctrlr->PortCount; i++) {
		if (!(pi & (1u << i)))
			continue;
		tAHCI_Port *p = &Ctrlr->Ports[n++];
		p->Idx = i;
		p->Ctrlr = Ctrlr;
		p->MMIO = (volatile Uint32 *)(Ctrlr->MMIO + 0x100 + i * 0x80);
		p->lCommandSlots.Name = "AHCI slots";
		p->lBounce.Name = "AHCI bounce";
		p->bUsable = AHCI_int_StopPort(p);
		if (!p->bUsable)
			Log_Error("AHCI", "Port %i did not return to idle", i);
	}

	// Lay out every usable port's structures.
	int ordinal = 0;
	const ahci::PageCounts pages = ahci::CountPages(Ctrlr->PortCount, Ctrlr->NCS);
	PageSet lists[8], fis[2], tables[32 * 32 / 16];
	auto page = [](PageSet *Set, int Index, const char *What) -> bool {
		if (Set[Index].Virt)
			return true;
		Set[Index].Virt = (Uint8 *)DMAPage(What, &Set[Index].Phys);
		return Set[Index].Virt != nullptr;
	};
	(void)pages;
	for (int k = 0; k < Ctrlr->PortCount; k++) {
		tAHCI_Port *p = &Ctrlr->Ports[k];
		if (!p->bUsable)
			continue;
		const ahci::PortPlace place = ahci::PlacePort(ordinal++, Ctrlr->NCS);
		if (!page(lists, place.ListPage, "CLB"))
			return MODULE_ERR_MALLOC;
		p->CmdList = (tAHCI_CmdHdr *)(lists[place.ListPage].Virt + place.ListOffset);
		AHCI_int_PortWrite(p, AHCI_PxCLB, lists[place.ListPage].Phys + place.ListOffset);
		AHCI_int_PortWrite(p, AHCI_PxCLBU, 0);
		PageSet *fisSet = place.bFISInList ? lists : fis;
		if (!place.bFISInList && !page(fis, place.FISPage, "FIS"))
			return MODULE_ERR_MALLOC;
		p->RcvdFIS = (tAHCI_RcvdFIS *)(fisSet[place.FISPage].Virt + place.FISOffset);
		AHCI_int_PortWrite(p, AHCI_PxFB, fisSet[place.FISPage].Phys + place.FISOffset);
		AHCI_int_PortWrite(p, AHCI_PxFBU, 0);
		for (int s = 0; s < Ctrlr->NCS; s++) {
			const int t = place.FirstTable + s;
			if (!page(tables, t / 16, "CmdTab"))
				return MODULE_ERR_MALLOC;
			p->CommandTables[s] =
			    (tAHCI_CmdTable *)(tables[t / 16].Virt + (t % 16) * ahci::kCmdTableBytes);
			p->CmdList[s].CTBA = tables[t / 16].Phys + (t % 16) * ahci::kCmdTableBytes;
			p->CmdList[s].CTBAU = 0;
		}
		AHCI_int_PortWrite(p, AHCI_PxSERR, 0x3FF783);
		AHCI_int_PortWrite(p, AHCI_PxIS, 0xFFFFFFFF);
		AHCI_int_PortWrite(p, AHCI_PxIE, AHCI_PxIE_VALUE);
	}

	AHCI_int_HBAWrite(Ctrlr, AHCI_IS, 0xFFFFFFFF);
	if (IRQ_AddHandler(Ctrlr->IRQ, AHCI_IRQHandler, Ctrlr) < 0) {
		Log_Error("AHCI", "Controller %i: unable to attach to IRQ%i", Ctrlr->ID, Ctrlr->IRQ);
		for (int k = 0; k < Ctrlr->PortCount; k++)
			if (Ctrlr->Ports[k].bUsable)
				AHCI_int_PortWrite(&Ctrlr->Ports[k], AHCI_PxIE, 0);
		return MODULE_ERR_OK;
	}
	AHCI_int_HBAWrite(Ctrlr, AHCI_GHC, AHCI_int_HBARead(Ctrlr, AHCI_GHC) | AHCI_GHC_IE);

	for (int k = 0; k < Ctrlr->PortCount; k++) {
		tAHCI_Port *p = &Ctrlr->Ports[k];
		if (!p->bUsable || (AHCI_int_PortRead(p, AHCI_PxSSTS) & 0xF) != 3)
			continue;
		// The signature arrives with the device's first FIS.
		AHCI_int_PortWrite(p, AHCI_PxCMD, AHCI_int_PortRead(p, AHCI_PxCMD) | AHCI_PxCMD_FRE);
		AHCI_int_WaitFor(kDeviceWaitMs, [&] {
			return !(AHCI_int_PortRead(p, AHCI_PxTFD) & (AHCI_PxTFD_BSY | AHCI_PxTFD_DRQ)) &&
			       AHCI_int_PortRead(p, AHCI_PxSIG) != 0xFFFFFFFF;
		});
		const Uint32 sig = AHCI_int_PortRead(p, AHCI_PxSIG);
		if (sig != AHCI_SIG_ATA) {
			Log_Log("AHCI", "Port %i:%i: device signature 0x%08x is not an ATA disk", Ctrlr->ID,
			        p->Idx, sig);
			AHCI_int_StopPort(p);
			continue;
		}
		if (!AHCI_int_StartPort(p)) {
			Log_Error("AHCI", "Port %i:%i: device stays busy", Ctrlr->ID, p->Idx);
			continue;
		}
		p->bPresent = true;
		AHCI_QueryDevice(Ctrlr, k);
	}
	return MODULE_ERR_OK;
}

void AHCI_QueryDevice(tAHCI_Ctrlr *Ctrlr, int PortNum)
{
	tAHCI_Port *p = &Ctrlr->Ports[PortNum];
	p->Bounce = MM_AllocDMA(2, 32, &p->BouncePhys);
	if (!p->Bounce) {
		Log_Error("AHCI", "Unable to allocate page for '%s'", "Bounce");
		p->bPresent = false;
		return;
	}
	tATA_Identify *ident = (tATA_Identify *)p->Bounce;
	memset(ident, 0, sizeof *ident);
	const ahci::RegisterFIS fis = ahci::IdentifyFIS();
	const int r = AHCI_DoFIS(p, 0, sizeof fis.b, fis.b, 0, nullptr, sizeof *ident, ident);
	if (r == 1) {
		Log_Error("AHCI", "Port %i:%i ATA IDENTIFY_DEVICE timed out", Ctrlr->ID, p->Idx);
		p->bPresent = false;
		return;
	}
	if (r != 0) {
		Log_Warning("AHCI", "Port %i:%i ATA IDENTIFY_DEVICE failed (status 0x%x)", Ctrlr->ID, p->Idx,
		            AHCI_int_PortRead(p, AHCI_PxTFD) & 0xFF);
		p->bPresent = false;
		return;
	}
	p->SectorCount = ahci::DiskSectors(ident->Sectors48, ident->Sectors28);
	if (!p->SectorCount) {
		p->bPresent = false;
		return;
	}
	char name[13];
	snprintf(name, sizeof name, "ahci:%i-%i", Ctrlr->ID, p->Idx);
	Log_Notice("AHCI", "%s: 0x%llx Sectors", name, p->SectorCount);
	p->LVMHandle =
	    LVM_AddVolume(&gAHCI_VolumeType, name, p, ahci::kSectorSize, ahci::VolumeBlocks(p->SectorCount));
}

int AHCI_Install(char **Arguments)
{
	(void)Arguments;
	for (tPCIDev dev = PCI_GetDeviceByClass(kClassAHCI, 0xFFFFFF, -1); dev >= 0;
	     dev = PCI_GetDeviceByClass(kClassAHCI, 0xFFFFFF, dev)) {
		if (giAHCI_NumControllers == AHCI_MAX_CONTROLLERS) {
			Log_Notice("AHCI", "Only up to %i controllers are supported", AHCI_MAX_CONTROLLERS);
			break;
		}
		tAHCI_Ctrlr *c = &gaAHCI_Controllers[giAHCI_NumControllers];
		memset(c, 0, sizeof *c);
		c->ID = giAHCI_NumControllers;
		const Uint32 bar = PCI_GetBAR(dev, 5);
		if (bar == 0)
			continue;
		// Memory, 32-bit, at least page aligned: the registers are mapped
		// by page, and an I/O or 64-bit BAR is not the HBA's.
		const Uint32 size = BarSize(dev, bar);
		if ((bar & 0x7) || (bar & 0xFF0) || size < 0x200) {
			Log_Warning("AHCI", "Controller %i [PCI %i] is invalid (BAR5=%P)", c->ID, dev,
			            (tPAddr)bar);
			continue;
		}
		const int irq = PCI_GetIRQ(dev);
		if (irq < 1 || irq > 15) {
			Log_Warning("AHCI", "Controller %i [PCI %i] has no usable interrupt line (%i)", c->ID,
			            dev, irq);
			continue;
		}
		c->IRQ = irq;
		c->PMemBase = bar & ~0xFu;
		PCI_SetCommand(dev, kPCICommandMem | kPCICommandBusMaster, 0);

		// Only ports whose registers the BAR decodes and the mapping holds.
		const Uint pagesMax = size >= 0x2000 ? 2 : 1;
		Uint32 pi;
		{
			volatile Uint8 *probe = (volatile Uint8 *)MM_MapHWPages(c->PMemBase, 1);
			if (!probe) {
				Log_Error("AHCI", "Controller %i: unable to map its registers", c->ID);
				continue;
			}
			pi = *(volatile Uint32 *)(probe + AHCI_PI);
			MM_UnmapHWPages((void *)probe, 1);
		}
		const Uint32 limit = size < pagesMax * PAGE_SIZE ? size : pagesMax * PAGE_SIZE;
		while (pi && ahci::RegisterBytes(pi) > limit)
			pi &= ~(0x80000000u >> __builtin_clz(pi));
		const Uint pages = ahci::RegisterBytes(pi) > PAGE_SIZE ? 2 : 1;
		c->MMIO = (volatile Uint8 *)MM_MapHWPages(c->PMemBase, pages);
		if (!c->MMIO) {
			Log_Error("AHCI", "Controller %i: unable to map its registers", c->ID);
			continue;
		}
		c->ImplementedPorts = pi;
		c->PortCount = __builtin_popcount(pi);
		giAHCI_NumControllers++;
		const int ret = AHCI_InitSys(c);
		if (ret != MODULE_ERR_OK)
			return ret;
	}
	return giAHCI_NumControllers ? MODULE_ERR_OK : MODULE_ERR_NOTNEEDED;
}

int AHCI_Cleanup(void)
{
	return 0;
}

} // extern "C"
