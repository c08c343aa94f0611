/*
 * PCI configuration access, mechanism 1. The address write and the data
 * access of one call belong together, so each pair runs under
 * glPCI_Config with interrupts off: an interrupt handler (or another
 * processor) touching configuration space cannot come between them.
 */
#include <kovra.h>
#include <pci_cfg.h>

namespace {

constexpr Uint16 kConfigAddress = 0xCF8, kConfigData = 0xCFC;
constexpr Uint32 kEnable = 0x80000000u;
// Only whole aligned dwords are accessed: bits 1-0 of the address are 0.
constexpr Uint32 kDWordMask = ~3u;

tShortSpinlock glPCI_Config;

} // namespace

extern "C" {

Uint32 PCI_CfgReadDWord(Uint32 Address)
{
	ShortLockGuard guard(&glPCI_Config);
	outd(kConfigAddress, (Address & kDWordMask) | kEnable);
	return ind(kConfigData);
}

void PCI_CfgWriteDWord(Uint32 Address, Uint32 Data)
{
	ShortLockGuard guard(&glPCI_Config);
	outd(kConfigAddress, (Address & kDWordMask) | kEnable);
	outd(kConfigData, Data);
}

} // extern "C"
