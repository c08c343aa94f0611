/*
 * ISA DMA controller (module x86_ISADMA).
 *
 * Programs the 8-bit 8237 for channels 0 to 3; each has a fixed buffer of
 * one floppy track in low memory, reached through the kernel's mapping of
 * the first megabyte. At installation the four channels are masked and
 * left so: a channel carries data only after its driver has programmed a
 * transfer. The 16-bit controller is left alone (channel 4 cascades the
 * 8-bit one into it; masking it would stop every 8-bit channel).
 *
 * No locks: a channel belongs to the one driver that uses it, which
 * serialises its own transfers.
 */
#include "isadma.h"
#include "dmaplan.h"

#include <kovra.h>
#include <modules.h>

typedef struct {
	int mode;
	char *address;
} t_dmaChannel;

extern "C" {
t_dmaChannel dma_channels[8];
char *dma_addresses[8];
}

MODULE_DEFINE(0, 0x0100, x86_ISADMA, DMA_Install, nullptr);

namespace
{

void Apply(const isadma::Program &P)
{
	for (int i = 0; i < P.Count; i++)
		outb(P.W[i].Port, P.W[i].Value);
}

} // namespace

extern "C" {

int DMA_Install(char **Arguments)
{
	(void)Arguments;
	memset(dma_channels, 0, sizeof dma_channels);
	for (int c = 3; c >= 0; c--) {
		outb(isadma::kMaskPort[c], (Uint8)(0x04 | c));
		dma_addresses[c] = (char *)(KERNEL_BASE + isadma::BufferPhys(c));
	}
	return MODULE_ERR_OK;
}

int DMA_SetChannel(int Channel, int length, int read)
{
	const isadma::Program p = isadma::PlanTransfer(Channel, length, read != 0);
	if (p.Result != 0)
		return p.Result;
	Apply(p);
	return 0;
}

int DMA_ReadData(int channel, int count, void *buffer)
{
	const int r = isadma::CheckCopy(channel, count);
	if (r != 0)
		return r;
	if (!dma_addresses[channel] || (count && !buffer))
		return -1;
	memcpy(buffer, dma_addresses[channel], (size_t)count);
	return 0;
}

int DMA_WriteData(int channel, int count, const void *buffer)
{
	const int r = isadma::CheckCopy(channel, count);
	if (r != 0)
		return r;
	if (!dma_addresses[channel] || (count && !buffer))
		return -1;
	memcpy(dma_addresses[channel], buffer, (size_t)count);
	return 0;
}

} // extern "C"
