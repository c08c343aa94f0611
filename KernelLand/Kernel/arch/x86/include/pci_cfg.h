/*
 * PCI configuration mechanism 1: one aligned 32-bit access through ports
 * 0xCF8 (address) and 0xCFC (data). The caller builds the address:
 * bus << 16 | device << 11 | function << 8 | register offset; the enable
 * bit is added here.
 */
#pragma once

#include "kovra_types.h"

#define PCI_CFG_ADDRESS(bus, dev, fcn, reg)                                                        \
	((Uint32)(bus) << 16 | ((Uint32)(dev) & 0x1F) << 11 | ((Uint32)(fcn) & 7) << 8 | ((Uint32)(reg) & 0xFC))

KOVRA_EXTERN_C_BEGIN

extern Uint32 PCI_CfgReadDWord(Uint32 Address);
extern void PCI_CfgWriteDWord(Uint32 Address, Uint32 Data);

KOVRA_EXTERN_C_END
