/*
 * DMA buffer sets for network drivers. Buffers are never freed (DMA memory
 * lives for the kernel's lifetime), so a failure part-way leaves the ones
 * already made in place.
 */
#include <api_drv_network.h>
#include <kovra.h>
#include <mm_virt.h>

extern "C" int DrvUtil_AllocBuffers(void **Buffers, int NumBufs, int PhysBits, size_t BufSize)
{
	constexpr size_t kPage = 0x1000;
	if (BufSize >= kPage) {
		ASSERT(BufSize % kPage == 0);
		for (int i = 0; i < NumBufs; i++) {
			Buffers[i] = MM_AllocDMA((int)(BufSize / kPage), PhysBits, NULL);
			if (!Buffers[i])
				return 1;
		}
		return 0;
	}
	ASSERT(BufSize != 0 && kPage % BufSize == 0);
	const int perPage = (int)(kPage / BufSize);
	for (int i = 0; i < NumBufs; i += perPage) {
		Uint8 *page = (Uint8 *)MM_AllocDMA(1, PhysBits, NULL);
		if (!page)
			return 1;
		for (int j = 0; j < perPage && i + j < NumBufs; j++)
			Buffers[i + j] = page + j * BufSize;
	}
	return 0;
}
