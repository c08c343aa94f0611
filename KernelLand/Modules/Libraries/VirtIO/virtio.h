/*
 * Legacy VirtIO PCI transport (the 0.9.5 I/O-port register block): device
 * reset and feature negotiation, split virtqueues, posting of
 * device-readable and device-writable buffers, and completion through the
 * device's interrupt with a per-queue callback.
 */
#pragma once

#include <arch.h>
#include <kovra.h>
#include <mutex.h>

KOVRA_EXTERN_C_BEGIN

enum eVirtIO_IOAddrs {
	VIRTIO_REG_DEVFEAT = 0,
	VIRTIO_REG_GUESTFEAT = 4,
	VIRTIO_REG_QUEUEADDR = 8,
	VIRTIO_REG_QUEUESIZE = 12,
	VIRTIO_REG_QUEUESELECT = 14,
	VIRTIO_REG_QUEUENOTIFY = 16,
	VIRTIO_REG_DEVSTS = 18,
	VIRTIO_REG_ISRSTS = 19,
	VIRTIO_REG_DEVSPEC_0 = 20,
	VIRTIO_REG_MSIX_CONFIGV = 20,
	VIRTIO_REG_MSIX_QUEUEV = 22,
	VIRTIO_REG_DEVSPEC_1 = 24,
};

enum eVirtIO_DeviceStatuses {
	VIRTIO_DEVSTS_RESET = 0,
	VIRTIO_DEVSTS_ACKNOWLEDGE = 1,
	VIRTIO_DEVSTS_DRIVER = 2,
	VIRTIO_DEVSTS_DRIVER_OK = 4,
	VIRTIO_DEVSTS_FAILED = 128,
};

#define VIRTIO_DESCF_NEXT 1
#define VIRTIO_DESCF_WRITE 2

struct sVirtIO_RingDesc {
	Uint64 Addr;
	Uint32 Len;
	Uint16 Flags;
	Uint16 Next;
};

struct sVirtIO_AvailRing {
	Uint16 Flags;
	Uint16 Idx;
	Uint16 Ring[]; // N heads, then the used-event word
};

struct sVirtIO_UsedRing {
	Uint16 Flags;
	Uint16 Idx;
	struct {
		Uint32 ID;
		Uint32 Len;
	} Ring[]; // N entries, then the avail-event word
};

typedef struct sVirtIO_Dev tVirtIO_Dev;
typedef struct sVirtIO_Buf tVirtIO_Buf;
typedef struct sVirtIO_Queue tVirtIO_Queue;

// Runs in interrupt context for each used chain, with its head and the
// length the device wrote.
typedef int (*tVirtIO_QueueCallback)(tVirtIO_Dev *Dev, int Index, size_t Length, void *Handle);

struct sVirtIO_Buf {
	Uint16 Idx;   // its descriptor
	Uint16 Queue; // queue number
	tVirtIO_Dev *Dev;
	void *Handle; // the poster's cookie (head only)
	const void *BufPtr;
	// Driver-private shadow of the chain, so release never trusts memory
	// the device can write.
	Uint16 ChainNext;
	Uint8 HasNext;
	Uint8 InFlight;      // head of a chain the device holds
	Uint32 PostedLength; // head: bytes the whole chain offers
};

struct sVirtIO_Queue {
	int Size;
	tVirtIO_QueueCallback Callback;
	int NoAutoRel;

	volatile struct sVirtIO_RingDesc *Entries;
	volatile struct sVirtIO_AvailRing *Avail;
	volatile struct sVirtIO_UsedRing *Used;

	tShortSpinlock lAvailQueue;
	Uint16 NextUsedPop;
	Uint16 LastSeenUsed;

	tSemaphore FreeDescsSem;
	tShortSpinlock lFreeList;
	Uint16 FirstUnused;

	// Completions checked by the interrupt handler, kept in driver memory
	// for VirtIO_PopBuffer (slot = index mod Size); guarded by lUsed.
	tShortSpinlock lUsed;
	Uint16 *DoneHead;
	Uint32 *DoneLength;
	Uint32 Outstanding; // chains posted and not yet reported used

	tVirtIO_Buf Buffers[];
};

struct sVirtIO_Dev {
	Uint IRQ;
	Uint16 IOBase;
	Uint16 DevCfgBase;
	void *DataPtr;
	int nQueues;
	volatile int Broken; // the device reported something impossible
	tVirtIO_Queue *Queues[];
};

extern tVirtIO_Dev *VirtIO_InitDev(Uint16 IOBase, int IRQ, Uint32 Features, int MaxQueues, size_t DataSize);
extern Uint32 VirtIO_GetFeatures(tVirtIO_Dev *Dev);
extern Uint64 VirtIO_GetDevConfig(tVirtIO_Dev *Dev, int Size, Uint8 Offset);
extern void *VirtIO_GetDataPtr(tVirtIO_Dev *Dev);
extern int VirtIO_SetQueueCallback(tVirtIO_Dev *Dev, int QueueID, tVirtIO_QueueCallback Callback,
                                   int NoAutoRel);
extern tVirtIO_Buf *VirtIO_SendBuffers(tVirtIO_Dev *Dev, int QueueID, int nBufs, const size_t *Sizes,
                                       const void **Ptrs, void *Handle);
extern tVirtIO_Buf *VirtIO_ReceiveBuffer(tVirtIO_Dev *Dev, int QueueID, size_t Size, void *Ptr, void *Handle);
extern tVirtIO_Buf *VirtIO_PopBuffer(tVirtIO_Dev *Dev, int QueueID, size_t *Size, const void **Ptr);
extern void VirtIO_ReleaseBuffer(tVirtIO_Buf *Buffer);
extern const void *VirtIO_GetBufferPtr(tVirtIO_Buf *Buffer, size_t *Size);
extern tVirtIO_Dev *VirtIO_GetBufferDev(tVirtIO_Buf *Buffer);
extern void VirtIO_RemoveDev(tVirtIO_Dev *Dev);

KOVRA_EXTERN_C_END
