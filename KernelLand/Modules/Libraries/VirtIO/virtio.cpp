/*
 * Legacy VirtIO PCI transport: split virtqueues over I/O ports.
 *
 * Each queue's descriptors, available and used rings live in one DMA block
 * shared with the device. The driver keeps its own shadow of every chain
 * (tVirtIO_Buf: next link, posted length, in-flight mark) and never follows
 * or frees anything on the strength of memory the device can write: a used
 * entry is believed only when it names the head of a chain in flight and
 * reports no more than the chain offers, and the used index may advance by
 * at most the chains outstanding. A device that breaks these rules is
 * marked Broken and ignored from then on; it never trips an assertion.
 *
 * Locks: lAvailQueue serialises posts to a queue's available ring;
 * lFreeList guards the free-descriptor list; lUsed guards the checked
 * completions (DoneHead/DoneLength, LastSeenUsed, NextUsedPop, Outstanding)
 * shared by the interrupt handler and VirtIO_PopBuffer. FreeDescsSem counts
 * free descriptors: posters take units, releases give them back (from the
 * interrupt handler without sleeping).
 */
#include "virtio.h"
#include "ring.h"

#include <desctab.h>
#include <mm_virt.h>
#include <modules.h>

namespace
{

constexpr Uint16 kFreeMark = 0x1;

int VirtIO_Install(char **Arguments)
{
	UNUSED(Arguments);
	return MODULE_ERR_OK;
}

int VirtIO_Cleanup()
{
	Log_Warning("VirtIO", "TODO: Cleanup");
	return 1;
}

inline void Barrier()
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

tVirtIO_Queue *GetQueue(tVirtIO_Dev *Dev, int QueueID)
{
	if (QueueID < 0 || QueueID >= Dev->nQueues) {
		Warning("%s:%i - %s: Assertion '(QueueID) < (Dev->nQueues)' failed: 0x%x<0x%x", __FILE__,
		        __LINE__, __func__, QueueID, Dev->nQueues);
		return nullptr;
	}
	return Dev->Queues[QueueID];
}

// One free descriptor, waiting while there is none.
int AllocDesc(tVirtIO_Queue *Queue)
{
	Semaphore_WaitAtLeastOne(&Queue->FreeDescsSem, 1);
	ShortLockGuard guard(&Queue->lFreeList);
	const Uint16 idx = Queue->FirstUnused;
	Queue->FirstUnused = Queue->Buffers[idx].ChainNext;
	Queue->Buffers[idx].HasNext = 0;
	return idx;
}

void FreeDesc(tVirtIO_Queue *Queue, Uint16 Idx)
{
	{
		ShortLockGuard guard(&Queue->lFreeList);
		Queue->Entries[Idx].Flags = kFreeMark;
		Queue->Buffers[Idx].ChainNext = Queue->FirstUnused;
		Queue->Buffers[Idx].InFlight = 0;
		Queue->Buffers[Idx].Handle = nullptr;
		Queue->FirstUnused = Idx;
	}
	Semaphore_SignalFromIRQ(&Queue->FreeDescsSem, 1);
}

// A piece of a buffer that is physically contiguous.
struct Piece {
	const Uint8 *Ptr;
	Uint32 Length;
};

// Splits a buffer at a page boundary where its pages are not physically
// adjacent; 0 pieces for a buffer over more than two pages.
int SplitBuffer(const void *Ptr, size_t Size, Piece Out[2])
{
	const Uint8 *p = (const Uint8 *)Ptr;
	const Uint32 ofs = (Uint32)((tVAddr)p & (virtio::kPage - 1));
	const int n = Size > 2 * virtio::kPage ? 0 : virtio::Pieces(ofs, (Uint32)Size);
	if (n == 0 && Size != 0) {
		Log_Error("VirtIO", ">2 page buffers are not supported");
		return -1;
	}
	if (n <= 1) {
		Out[0] = {p, (Uint32)Size};
		return 1;
	}
	const Uint32 first = virtio::kPage - ofs;
	if (MM_GetPhysAddr(p + first) == MM_GetPhysAddr(p) + first) {
		Out[0] = {p, (Uint32)Size};
		return 1;
	}
	Out[0] = {p, first};
	Out[1] = {p + first, (Uint32)Size - first};
	return 2;
}

// Puts a built chain on the available ring and tells the device.
void Publish(tVirtIO_Dev *Dev, int QueueID, tVirtIO_Queue *Queue, Uint16 Head, Uint32 Length, void *Handle)
{
	tVirtIO_Buf &head = Queue->Buffers[Head];
	head.Handle = Handle;
	head.PostedLength = Length;
	{
		ShortLockGuard used(&Queue->lUsed);
		head.InFlight = 1;
		Queue->Outstanding++;
	}
	{
		ShortLockGuard guard(&Queue->lAvailQueue);
		Barrier();
		const Uint16 idx = Queue->Avail->Idx;
		Queue->Avail->Ring[idx & (Queue->Size - 1)] = Head;
		Barrier();
		Queue->Avail->Idx = (Uint16)(idx + 1);
		Barrier();
	}
	outw(Dev->IOBase + VIRTIO_REG_QUEUENOTIFY, (Uint16)QueueID);
}

// Builds a chain of descriptors over Pieces (in order) and publishes it.
tVirtIO_Buf *PostChain(tVirtIO_Dev *Dev, int QueueID, tVirtIO_Queue *Queue, const Piece *Pieces, int nPieces,
                       Uint16 Flags, void *Handle)
{
	if (nPieces <= 0 || nPieces > Queue->Size)
		return nullptr;
	int next = -1;
	Uint32 total = 0;
	for (int i = nPieces; i-- > 0;) {
		const Uint16 idx = (Uint16)AllocDesc(Queue);
		tVirtIO_Buf &buf = Queue->Buffers[idx];
		volatile sVirtIO_RingDesc &desc = Queue->Entries[idx];
		desc.Addr = MM_GetPhysAddr(Pieces[i].Ptr);
		desc.Len = Pieces[i].Length;
		desc.Flags = (Uint16)(Flags | (next >= 0 ? VIRTIO_DESCF_NEXT : 0));
		desc.Next = next >= 0 ? (Uint16)next : 0;
		buf.BufPtr = Pieces[i].Ptr;
		buf.Handle = nullptr;
		buf.HasNext = next >= 0;
		buf.ChainNext = next >= 0 ? (Uint16)next : 0;
		total += Pieces[i].Length;
		next = idx;
	}
	Publish(Dev, QueueID, Queue, (Uint16)next, total, Handle);
	return &Queue->Buffers[next];
}

void ReleaseChain(tVirtIO_Queue *Queue, Uint16 Head)
{
	Uint16 idx = Head;
	for (int steps = 0; steps < Queue->Size; steps++) {
		const bool more = Queue->Buffers[idx].HasNext;
		const Uint16 next = Queue->Buffers[idx].ChainNext;
		FreeDesc(Queue, idx);
		if (!more)
			return;
		idx = next;
	}
}

void MarkBroken(tVirtIO_Dev *Dev, const char *What, Uint32 A, Uint32 B)
{
	if (!Dev->Broken)
		Log_Error("VirtIO", "Device %x: %s (%u, %u); ignoring it from now on", Dev->IOBase, What, A,
		          B);
	Dev->Broken = 1;
}

// Checks and records the used entries the device added to one queue;
// returns false when the device lied.
bool TakeUsed(tVirtIO_Dev *Dev, tVirtIO_Queue *Queue)
{
	const Uint32 N = (Uint32)Queue->Size;
	for (;;) {
		Uint16 head;
		Uint32 len;
		void *handle;
		{
			ShortLockGuard used(&Queue->lUsed);
			Barrier();
			const Uint16 devIdx = Queue->Used->Idx;
			const int avail = virtio::UsedCount(devIdx, Queue->LastSeenUsed, Queue->Outstanding);
			if (avail < 0) {
				MarkBroken(Dev, "used index ran ahead", devIdx, Queue->LastSeenUsed);
				return false;
			}
			if (avail == 0)
				return true;
			Barrier();
			const Uint16 slot = (Uint16)(Queue->LastSeenUsed & (N - 1));
			const Uint32 id = Queue->Used->Ring[slot].ID;
			len = Queue->Used->Ring[slot].Len;
			const bool inFlight = id < N && Queue->Buffers[id].InFlight;
			const Uint32 posted = id < N ? Queue->Buffers[id].PostedLength : 0;
			if (virtio::CheckUsedEntry(id, len, N, inFlight, posted) != virtio::UsedVerdict::Ok) {
				MarkBroken(Dev, "bad used entry", id, len);
				return false;
			}
			head = (Uint16)id;
			Queue->Buffers[head].InFlight = 0;
			Queue->Outstanding--;
			Queue->DoneHead[slot] = head;
			Queue->DoneLength[slot] = len;
			Queue->LastSeenUsed++;
			handle = Queue->Buffers[head].Handle;
		}
		if (Queue->Callback)
			Queue->Callback(Dev, head, len, handle);
		if (!Queue->NoAutoRel) {
			{
				ShortLockGuard used(&Queue->lUsed);
				Queue->NextUsedPop = Queue->LastSeenUsed;
			}
			ReleaseChain(Queue, head);
		}
	}
}

void VirtIO_IRQHandler(int IRQ, void *Ptr)
{
	UNUSED(IRQ);
	tVirtIO_Dev *dev = (tVirtIO_Dev *)Ptr;
	if (inb(dev->IOBase + VIRTIO_REG_ISRSTS) == 0 || dev->Broken)
		return;
	for (int q = 0; q < dev->nQueues; q++) {
		if (dev->Queues[q] && !TakeUsed(dev, dev->Queues[q]))
			return;
	}
}

tVirtIO_Queue *SetUpQueue(tVirtIO_Dev *Dev, int QueueID)
{
	outw(Dev->IOBase + VIRTIO_REG_QUEUESELECT, (Uint16)QueueID);
	const Uint32 N = inw(Dev->IOBase + VIRTIO_REG_QUEUESIZE);
	if (N == 0)
		return nullptr;
	if (!virtio::ValidQueueSize(N)) {
		Log_Warning("VirtIO", "Device %x queue %i: size %u is not a power of two up to 32768",
		            Dev->IOBase, QueueID, N);
		return (tVirtIO_Queue *)-1;
	}
	auto *queue = (tVirtIO_Queue *)calloc(1, sizeof(tVirtIO_Queue) + N * sizeof(tVirtIO_Buf));
	Uint16 *doneHead = (Uint16 *)calloc(N, sizeof(Uint16));
	Uint32 *doneLen = (Uint32 *)calloc(N, sizeof(Uint32));
	tPAddr phys = 0;
	Uint8 *mem = (Uint8 *)MM_AllocDMA((int)virtio::QueuePages(N), 32, &phys);
	if (!queue || !doneHead || !doneLen || !mem) {
		// DMA memory is never given back; the rest is.
		free(queue);
		free(doneHead);
		free(doneLen);
		Log_Warning("VirtIO", "Device %x queue %i: no memory for %u entries", Dev->IOBase, QueueID,
		            N);
		return (tVirtIO_Queue *)-1;
	}
	memset(mem, 0, virtio::QueuePages(N) * virtio::kPage);
	queue->Size = (int)N;
	queue->Entries = (volatile sVirtIO_RingDesc *)mem;
	queue->Avail = (volatile sVirtIO_AvailRing *)(mem + virtio::AvailOffset(N));
	queue->Used = (volatile sVirtIO_UsedRing *)(mem + virtio::UsedOffset(N));
	queue->DoneHead = doneHead;
	queue->DoneLength = doneLen;
	Semaphore_Init(&queue->FreeDescsSem, (int)N, (int)N, "VirtIO", "FreeDescs");
	for (Uint32 i = 0; i < N; i++) {
		queue->Buffers[i].Idx = (Uint16)i;
		queue->Buffers[i].Queue = (Uint16)QueueID;
		queue->Buffers[i].Dev = Dev;
		queue->Buffers[i].ChainNext = (Uint16)(i + 1 < N ? i + 1 : 0);
		queue->Entries[i].Flags = kFreeMark;
	}
	queue->FirstUnused = 0;
	const Uint32 pfn = (Uint32)(phys / virtio::kPage);
	outd(Dev->IOBase + VIRTIO_REG_QUEUEADDR, pfn);
	if (ind(Dev->IOBase + VIRTIO_REG_QUEUEADDR) != pfn) {
		Log_Warning("VirtIO", "Device %x queue %i: queue address %x did not stick", Dev->IOBase,
		            QueueID, pfn);
		return (tVirtIO_Queue *)-1;
	}
	return queue;
}

} // namespace

extern "C" {

tVirtIO_Dev *VirtIO_InitDev(Uint16 IOBase, int IRQ, Uint32 Features, int MaxQueues, size_t DataSize)
{
	if (MaxQueues <= 0 || MaxQueues > 16)
		return nullptr;
	outb(IOBase + VIRTIO_REG_DEVSTS, VIRTIO_DEVSTS_RESET);
	outb(IOBase + VIRTIO_REG_DEVSTS, VIRTIO_DEVSTS_ACKNOWLEDGE);
	outb(IOBase + VIRTIO_REG_DEVSTS, VIRTIO_DEVSTS_ACKNOWLEDGE | VIRTIO_DEVSTS_DRIVER);
	outd(IOBase + VIRTIO_REG_GUESTFEAT, Features & ind(IOBase + VIRTIO_REG_DEVFEAT));

	const size_t head = sizeof(tVirtIO_Dev) + MaxQueues * sizeof(tVirtIO_Queue *);
	auto *dev = (tVirtIO_Dev *)calloc(1, head + DataSize);
	if (!dev)
		return nullptr;
	dev->IRQ = (Uint)IRQ;
	dev->IOBase = IOBase;
	dev->DevCfgBase = (Uint16)(IOBase + VIRTIO_REG_DEVSPEC_0);
	dev->DataPtr = (Uint8 *)dev + head;
	dev->nQueues = MaxQueues;
	for (int q = 0; q < MaxQueues; q++) {
		tVirtIO_Queue *queue = SetUpQueue(dev, q);
		if (queue == (tVirtIO_Queue *)-1) {
			// Queues already set up keep their DMA blocks; the device is reset
			// so it will not touch them.
			outb(IOBase + VIRTIO_REG_DEVSTS, VIRTIO_DEVSTS_FAILED);
			outb(IOBase + VIRTIO_REG_DEVSTS, VIRTIO_DEVSTS_RESET);
			for (int k = 0; k < q; k++) {
				if (dev->Queues[k]) {
					free(dev->Queues[k]->DoneHead);
					free(dev->Queues[k]->DoneLength);
					free(dev->Queues[k]);
				}
			}
			free(dev);
			return nullptr;
		}
		dev->Queues[q] = queue;
	}
	if (IRQ_AddHandler(IRQ, VirtIO_IRQHandler, dev) < 0) {
		Log_Warning("VirtIO", "Device %x: cannot attach IRQ %i", IOBase, IRQ);
		outb(IOBase + VIRTIO_REG_DEVSTS, VIRTIO_DEVSTS_RESET);
		return nullptr; // queues stay allocated: the device has seen their addresses
	}
	outb(IOBase + VIRTIO_REG_DEVSTS,
	     VIRTIO_DEVSTS_ACKNOWLEDGE | VIRTIO_DEVSTS_DRIVER | VIRTIO_DEVSTS_DRIVER_OK);
	return dev;
}

Uint32 VirtIO_GetFeatures(tVirtIO_Dev *Dev)
{
	return ind(Dev->IOBase + VIRTIO_REG_GUESTFEAT);
}

Uint64 VirtIO_GetDevConfig(tVirtIO_Dev *Dev, int Size, Uint8 Offset)
{
	switch (Size) {
	case 8:
		return inb(Dev->DevCfgBase + Offset);
	case 16:
		return inw(Dev->DevCfgBase + Offset);
	case 32:
		return ind(Dev->DevCfgBase + Offset);
	}
	return 0;
}

void *VirtIO_GetDataPtr(tVirtIO_Dev *Dev)
{
	return Dev->DataPtr;
}

int VirtIO_SetQueueCallback(tVirtIO_Dev *Dev, int QueueID, tVirtIO_QueueCallback Callback, int NoAutoRel)
{
	tVirtIO_Queue *queue = GetQueue(Dev, QueueID);
	if (!queue)
		return -1;
	if (!Callback && NoAutoRel)
		Log_Warning("VirtIO", "%p:%i has had callback==NULL with auto release disabled", Dev,
		            QueueID);
	queue->Callback = Callback;
	queue->NoAutoRel = NoAutoRel;
	return 0;
}

tVirtIO_Buf *VirtIO_SendBuffers(tVirtIO_Dev *Dev, int QueueID, int nBufs, const size_t *Sizes,
                                const void **Ptrs, void *Handle)
{
	tVirtIO_Queue *queue = GetQueue(Dev, QueueID);
	if (!queue || Dev->Broken || nBufs <= 0)
		return nullptr;
	// Every buffer is split (and checked) before any descriptor is taken, so
	// a refused post leaves the rings as they were.
	constexpr int kMaxPieces = 64;
	Piece pieces[kMaxPieces];
	int n = 0;
	for (int i = 0; i < nBufs; i++) {
		if (Sizes[i] == 0)
			continue;
		if (n + 2 > kMaxPieces)
			return nullptr;
		const int got = SplitBuffer(Ptrs[i], Sizes[i], pieces + n);
		if (got <= 0)
			return nullptr;
		n += got;
	}
	return PostChain(Dev, QueueID, queue, pieces, n, 0, Handle);
}

tVirtIO_Buf *VirtIO_ReceiveBuffer(tVirtIO_Dev *Dev, int QueueID, size_t Size, void *Ptr, void *Handle)
{
	tVirtIO_Queue *queue = GetQueue(Dev, QueueID);
	if (!queue || Dev->Broken)
		return nullptr;
	Piece pieces[2];
	const int n = SplitBuffer(Ptr, Size, pieces);
	if (n <= 0)
		return nullptr;
	return PostChain(Dev, QueueID, queue, pieces, n, VIRTIO_DESCF_WRITE, Handle);
}

tVirtIO_Buf *VirtIO_PopBuffer(tVirtIO_Dev *Dev, int QueueID, size_t *Size, const void **Ptr)
{
	tVirtIO_Queue *queue = GetQueue(Dev, QueueID);
	if (!queue || !queue->NoAutoRel)
		return nullptr;
	ShortLockGuard used(&queue->lUsed);
	if (queue->NextUsedPop == queue->LastSeenUsed)
		return nullptr;
	const Uint16 slot = (Uint16)(queue->NextUsedPop & (queue->Size - 1));
	queue->NextUsedPop++;
	tVirtIO_Buf *buf = &queue->Buffers[queue->DoneHead[slot]];
	if (Size)
		*Size = queue->DoneLength[slot];
	if (Ptr)
		*Ptr = buf->BufPtr;
	return buf;
}

void VirtIO_ReleaseBuffer(tVirtIO_Buf *Buffer)
{
	tVirtIO_Queue *queue = Buffer->Dev->Queues[Buffer->Queue];
	ReleaseChain(queue, Buffer->Idx);
}

const void *VirtIO_GetBufferPtr(tVirtIO_Buf *Buffer, size_t *Size)
{
	tVirtIO_Queue *queue = Buffer->Dev->Queues[Buffer->Queue];
	if (Size)
		*Size = queue->Entries[Buffer->Idx].Len;
	return Buffer->BufPtr;
}

tVirtIO_Dev *VirtIO_GetBufferDev(tVirtIO_Buf *Buffer)
{
	return Buffer->Dev;
}

void VirtIO_RemoveDev(tVirtIO_Dev *Dev)
{
	UNUSED(Dev);
	Warning("'%s' unimplemented", __func__);
}

} // extern "C"

MODULE_DEFINE(0, 0x0100, VirtIOCommon, VirtIO_Install, VirtIO_Cleanup);
