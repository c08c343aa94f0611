/*
 * Network device files (DRV_TYPE_NETWORK): class ioctls. A file that
 * answers them delivers one whole frame per read and takes one per write.
 */
#pragma once

#include "api_drv_common.h"
#include "kovra_types.h"

enum eTplNetwork_IOCtl {
	NET_IOCTL_GETMAC = 4, // the 6-byte MAC address
};

KOVRA_EXTERN_C_BEGIN

// NumBufs DMA buffers below 2^PhysBits: a BufSize that is a multiple of
// 4096 gives each its own run of pages; a smaller BufSize that divides
// 4096 packs several to a page. 0 on success, 1 when memory runs out.
extern int DrvUtil_AllocBuffers(void **Buffers, int NumBufs, int PhysBits, size_t BufSize);

KOVRA_EXTERN_C_END
