/*
 * PCI configuration access against qemu's i440FX board. The suite lists
 * what it reads on bus 0 and sizes one BAR; the boot harness compares both
 * with qemu's own query-pci, which it takes while the suite waits for its
 * go-ahead byte on COM1 (so the suite runs only when named).
 */
#include "ktest_irq.h"
#include <pci_cfg.h>

namespace {

constexpr Uint32 kAbsent = 0xFFFFFFFF;

Uint32 Cfg(int Dev, int Fcn, int Reg) { return PCI_CfgReadDWord(PCI_CFG_ADDRESS(0, Dev, Fcn, Reg)); }

} // namespace

KTEST_REGISTER(pci, true)
{
	// Interrupts off: the byte is for us, not for the serial handler.
	const bool wasOn = ktirq::InterruptsOn();
	__asm__ __volatile__("cli");
	LogF("ktest: pci: waiting for the harness\r\n");
	KCHECK(ktirq::WaitFor([] { return (inb(0x3FD) & 0x01) != 0; }, 10000));
	KCHECK_EQ(inb(0x3F8), 'P');
	if (wasOn)
		__asm__ __volatile__("sti");

	for (int dev = 0; dev < 32; dev++) {
		for (int fcn = 0; fcn < 8; fcn++) {
			const Uint32 id = Cfg(dev, fcn, 0);
			if (id == kAbsent) {
				if (fcn == 0)
					break;
				continue;
			}
			LogF("ktest: pci 00:%02x.%x %04x:%04x class %06x\r\n", dev, fcn, id & 0xFFFF, id >> 16,
			     Cfg(dev, fcn, 8) >> 8);
			// Functions 1-7 exist only behind a multi-function header.
			if (fcn == 0 && !(Cfg(dev, 0, 0x0C) & 0x00800000))
				break;
		}
	}
	LogF("ktest: pci end\r\n");

	KCHECK_EQ(Cfg(0, 0, 0), 0x12378086); // i440FX host bridge
	KCHECK_EQ(Cfg(1, 0, 0), 0x70008086); // PIIX3 ISA bridge
	KCHECK_EQ(Cfg(31, 0, 0), kAbsent);
	KCHECK_EQ(Cfg(0, 5, 0), kAbsent);

	// The address register holds what the access wrote, enable bit set.
	Cfg(3, 0, 0x10);
	KCHECK_EQ(ind(0xCF8), 0x80001810);
	// Only aligned dwords: stray low bits do not reach the address.
	KCHECK_EQ(PCI_CfgReadDWord(PCI_CFG_ADDRESS(0, 1, 0, 0) | 2), 0x70008086);
	KCHECK_EQ(ind(0xCF8), 0x80000800);

	// Size the display adapter's BAR 0 the usual way, memory decoding off
	// meanwhile, and put everything back.
	const Uint32 cmdAddr = PCI_CFG_ADDRESS(0, 2, 0, 0x04), barAddr = PCI_CFG_ADDRESS(0, 2, 0, 0x10);
	const Uint32 cmd = PCI_CfgReadDWord(cmdAddr);
	const Uint32 bar = PCI_CfgReadDWord(barAddr);
	PCI_CfgWriteDWord(cmdAddr, cmd & ~0x2u);
	PCI_CfgWriteDWord(barAddr, 0xFFFFFFFF);
	const Uint32 mask = PCI_CfgReadDWord(barAddr);
	PCI_CfgWriteDWord(barAddr, bar);
	PCI_CfgWriteDWord(cmdAddr, cmd);
	LogF("ktest: pci bar 00:02.0 0 %08x\r\n", mask);
	KCHECK_EQ(PCI_CfgReadDWord(barAddr), bar);
	KCHECK_EQ(PCI_CfgReadDWord(cmdAddr) & 0xFFFF, cmd & 0xFFFF);
	KCHECK(mask != bar && (mask & 0xFFFFFFF0) != 0);
}
