/*
 * VirtIO network driver over the legacy transport.
 *
 * Queue 0 receives into four one-page buffers; queue 1 sends straight from
 * the packet buffer's pieces behind an all-zero header; queue 2 (control)
 * is set up and unused. The receive callback only counts used buffers on
 * RXPacketSem (interrupt context, never sleeping); the adapter watcher pops
 * them, and destroying the packet buffer gives each page back to the device.
 * A sender holds its packet buffer's lock twice: the second acquisition
 * waits until the transmit callback, which runs when the device has read
 * the chain, lets go of the first.
 */
#include "hdr.h"

#include "IPStack/ipstack.h"
#include "Libraries/VirtIO/virtio.h"
#include <drv_pci.h>
#include <mm_virt.h>
#include <modules.h>

namespace
{

enum eVirtIONet_Queues { VIRTIONET_QUEUE_RX = 0, VIRTIONET_QUEUE_TX = 1, VIRTIONET_QUEUE_CTRL = 2 };

constexpr Uint32 kFeatures = 0x1018021; // CSUM, MAC, MRG_RXBUF, STATUS, notify on empty
constexpr Uint16 kPCICommandIO = 0x0001, kPCICommandBusMaster = 0x0004;

// Lives in the per-device data area that VirtIO_InitDev is told to reserve with sizeof, so
// callbacks and adapter calls holding only the device reach it through VirtIO_GetDataPtr.
struct sVirtIONet_Dev {
	// Fixes the packet header at 10 or 12 bytes, for receive and send alike.
	Uint32 Features;
	tSemaphore RXPacketSem;
	void *RXBuffers[virtionet::kRxBuffers];
};

int VirtIONet_SendPacket(void *Card, tIPStackBuffer *Buffer);
tIPStackBuffer *VirtIONet_WaitForPacket(void *Card);

const tIPStack_AdapterType gVirtIONet_AdapterType = {
    ADAPTERTYPE_ETHERNET_1G, 0x1, "VirtIONet", VirtIONet_SendPacket, VirtIONet_WaitForPacket,
};

int VirtIONet_RXQueueCallback(tVirtIO_Dev *Dev, int Index, size_t Length, void *Handle)
{
	UNUSED(Index);
	UNUSED(Length);
	UNUSED(Handle);
	auto *ndev = (sVirtIONet_Dev *)VirtIO_GetDataPtr(Dev);
	Semaphore_SignalFromIRQ(&ndev->RXPacketSem, 1);
	return 1;
}

// Handle is the packet buffer that VirtIONet_SendPacket queued; unlocking it wakes that sender.
int VirtIONet_TXQueueCallback(tVirtIO_Dev *Dev, int Index, size_t Length, void *Handle)
{
	UNUSED(Dev);
	UNUSED(Index);
	UNUSED(Length);
	if (Handle)
		IPStack_Buffer_UnlockBuffer((tIPStackBuffer *)Handle);
	return 0;
}

// Rounds Data down to its page start before posting, because a packet's first piece points past
// the header: page + 12 becomes page again. This relies on each receive buffer being exactly one
// aligned 4096-byte page.
void Repost(tVirtIO_Dev *Dev, const void *Data)
{
	void *page = (void *)((tVAddr)Data & ~(tVAddr)(virtionet::kRxBufferSize - 1));
	VirtIO_ReceiveBuffer(Dev, VIRTIONET_QUEUE_RX, virtionet::kRxBufferSize, page, nullptr);
}

void VirtIONet_ReleaseRX(void *Arg, size_t PreLength, size_t PostLength, const void *Data)
{
	UNUSED(PreLength);
	UNUSED(PostLength);
	auto *buf = (tVirtIO_Buf *)Arg;
	// The device is looked up first, since buf must not be used once it has been released.
	tVirtIO_Dev *dev = VirtIO_GetBufferDev(buf);
	VirtIO_ReleaseBuffer(buf);
	Repost(dev, Data);
}

// Gives a popped buffer straight back (a dropped packet).
void Recycle(tVirtIO_Buf *Buf, const void *Ptr)
{
	tVirtIO_Dev *dev = VirtIO_GetBufferDev(Buf);
	VirtIO_ReleaseBuffer(Buf);
	Repost(dev, Ptr);
}

// Pops one used receive buffer, sleeping until there is one. A wake that finds the queue empty
// just waits again, so callers never get null.
tVirtIO_Buf *PopOne(tVirtIO_Dev *Dev, sVirtIONet_Dev *NDev, size_t *Size, const void **Ptr)
{
	for (;;) {
		Semaphore_WaitAtLeastOne(&NDev->RXPacketSem, 1);
		if (tVirtIO_Buf *buf = VirtIO_PopBuffer(Dev, VIRTIONET_QUEUE_RX, Size, Ptr))
			return buf;
	}
}

tIPStackBuffer *VirtIONet_WaitForPacket(void *Card)
{
	auto *dev = (tVirtIO_Dev *)Card;
	auto *ndev = (sVirtIONet_Dev *)VirtIO_GetDataPtr(dev);
	size_t size;
	const void *ptr;
	tVirtIO_Buf *first = PopOne(dev, ndev, &size, &ptr);
	const Uint32 hdr = virtionet::HeaderSize(ndev->Features);
	// Any result but 0 also guarantees size > hdr, so the size - hdr below cannot wrap.
	const Uint32 nbufs = virtionet::PacketBuffers(ndev->Features, (const Uint8 *)ptr, (Uint32)size);
	if (nbufs == 0) {
		Recycle(first, ptr);
		return nullptr;
	}
	tIPStackBuffer *ret = IPStack_Buffer_CreateBuffer((int)nbufs);
	if (!ret) {
		Recycle(first, ptr);
		// The packet's remaining buffers must be popped too, or the next call would take a
		// continuation buffer for the start of a packet and read its data as a header.
		for (Uint32 i = 1; i < nbufs; i++) {
			tVirtIO_Buf *more = PopOne(dev, ndev, &size, &ptr);
			Recycle(more, ptr);
		}
		return nullptr;
	}
	// Only the first buffer carries a header. With mergeable buffers, a full first page gives 4096
	// - 12 = 4084 payload bytes, and later buffers are payload from their first byte. This must
	// come before the loop, which overwrites size and ptr.
	IPStack_Buffer_AppendSubBuffer(ret, 0, size - hdr, (const Uint8 *)ptr + hdr, VirtIONet_ReleaseRX,
	                               first);
	for (Uint32 i = 1; i < nbufs; i++) {
		tVirtIO_Buf *more = PopOne(dev, ndev, &size, &ptr);
		IPStack_Buffer_AppendSubBuffer(ret, 0, size, ptr, VirtIONet_ReleaseRX, more);
	}
	return ret;
}

int VirtIONet_SendPacket(void *Card, tIPStackBuffer *Buffer)
{
	auto *dev = (tVirtIO_Dev *)Card;
	auto *ndev = (sVirtIONet_Dev *)VirtIO_GetDataPtr(dev);
	constexpr int kMaxPieces = 32;
	size_t sizes[kMaxPieces + 1];
	const void *ptrs[kMaxPieces + 1];
	// Sized for the longer header; sizes[0] picks how much is sent. All zeros requests neither
	// checksum nor segmentation work from the device.
	static const Uint8 zeroHeader[12] = {};
	sizes[0] = virtionet::HeaderSize(ndev->Features);
	ptrs[0] = zeroHeader;
	int n = 1;
	for (int idx = IPStack_Buffer_GetBuffer(Buffer, -1, &sizes[n], &ptrs[n]); idx != -1;
	     idx = IPStack_Buffer_GetBuffer(Buffer, idx, &sizes[n], &ptrs[n])) {
		// The limit includes the header, so at most 31 payload pieces pass. With 31 stored n is
		// 32, and the closing GetBuffer call may still write to index 32, which is why the arrays
		// have one extra element.
		if (++n > kMaxPieces)
			return -1;
	}
	// Taken before queueing, as the transmit callback may run before VirtIO_SendBuffers returns.
	IPStack_Buffer_LockBuffer(Buffer);
	if (!VirtIO_SendBuffers(dev, VIRTIONET_QUEUE_TX, n, sizes, ptrs, Buffer)) {
		// Nothing was queued, so no callback will drop this lock.
		IPStack_Buffer_UnlockBuffer(Buffer);
		return -1;
	}
	// Waits for the transmit callback's unlock: the device has read it all.
	IPStack_Buffer_LockBuffer(Buffer);
	IPStack_Buffer_UnlockBuffer(Buffer);
	return 0;
}

} // namespace

extern "C" tAdapter *VirtIONet_AddCard(Uint16 IOBase, int IRQ)
{
	tVirtIO_Dev *dev = VirtIO_InitDev(IOBase, IRQ, kFeatures, 3, sizeof(sVirtIONet_Dev));
	if (!dev)
		return nullptr;
	auto *ndev = (sVirtIONet_Dev *)VirtIO_GetDataPtr(dev);
	// Must be ready before the receive callback is set and buffers are posted, since that callback
	// signals it.
	Semaphore_Init(&ndev->RXPacketSem, 0, (int)virtionet::kRxBuffers, "VirtIONet", "RXSem");
	ndev->Features = VirtIO_GetFeatures(dev);
	if (!dev->Queues[VIRTIONET_QUEUE_RX] || !dev->Queues[VIRTIONET_QUEUE_TX]) {
		Log_Warning("VirtIONet", "Card %x,%i has no receive or transmit queue", IOBase, IRQ);
		return nullptr;
	}

	Uint8 mac[6];
	if (ndev->Features & virtionet::kFeatMAC) {
		for (int i = 0; i < 6; i++)
			mac[i] = (Uint8)VirtIO_GetDevConfig(dev, 8, (Uint8)i);
		Log_Log("VirtIONet", "Card %x,%i - MAC %02x:%02x:%02x:%02x:%02x:%02x", IOBase, IRQ, mac[0],
		        mac[1], mac[2], mac[3], mac[4], mac[5]);
	} else {
		// 0x0E has the locally administered bit set and the multicast bit clear, making this a
		// valid private station address; only the last three bytes vary.
		mac[0] = 0x0E;
		mac[1] = 0x7B;
		mac[2] = 0x21;
		for (int i = 3; i < 6; i++)
			mac[i] = (Uint8)rand();
		Log_Log("VirtIONet", "Card %x,%i - Random MAC %02x:%02x:%02x:%02x:%02x:%02x", IOBase, IRQ,
		        mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
	}

	// Callbacks go in before any buffer is posted, so the first received packet is already
	// counted.
	VirtIO_SetQueueCallback(dev, VIRTIONET_QUEUE_RX, VirtIONet_RXQueueCallback, 1);
	VirtIO_SetQueueCallback(dev, VIRTIONET_QUEUE_TX, VirtIONet_TXQueueCallback, 0);
	for (Uint32 i = 0; i < virtionet::kRxBuffers; i++) {
		ndev->RXBuffers[i] = MM_AllocDMA(1, 32, nullptr);
		if (!ndev->RXBuffers[i] ||
		    !VirtIO_ReceiveBuffer(dev, VIRTIONET_QUEUE_RX, virtionet::kRxBufferSize,
		                          ndev->RXBuffers[i], nullptr)) {
			Log_Warning("VirtIONet", "Card %x,%i: cannot post receive buffers", IOBase, IRQ);
			return nullptr;
		}
	}
	// Registered last, because the stack may call the send and wait functions from here on.
	return IPStack_Adapter_Add(&gVirtIONet_AdapterType, dev, mac);
}

namespace
{

int VirtIONet_Install(char **Arguments)
{
	UNUSED(Arguments);
	// Matches every subclass of the PCI network class; -1 starts the search and each id found
	// continues it.
	for (tPCIDev id = PCI_GetDeviceByClass(0x020000, 0xFF0000, -1); id != -1;
	     id = PCI_GetDeviceByClass(0x020000, 0xFF0000, id)) {
		Uint16 vendor, device, subVendor, subID;
		PCI_GetDeviceInfo(id, &vendor, &device, nullptr);
		// The mask accepts device IDs 0x1000 to 0x103F; 0x1041, for instance, masks to 0x1040 and
		// is skipped.
		if (vendor != 0x1AF4 || (device & 0xFFC0) != 0x1000)
			continue;
		PCI_GetDeviceSubsys(id, &subVendor, &subID);
		// On legacy VirtIO devices the subsystem ID gives the device type, and 1 is a network
		// card.
		if (subID != 1) {
			Log_Notice("VirtIONet", "Device with network PCI class but not subsys (%i!=1)",
			           subID);
			continue;
		}
		const Uint16 io = (Uint16)PCI_GetValidBAR(id, 0, PCI_BARTYPE_IO);
		if (io == 0) {
			Log_Notice("VirtIONet", "Device %04x:%04x has no I/O window; left alone", vendor,
			           device);
			continue;
		}
		// Port access and bus mastering must be on before VirtIONet_AddCard talks to the device
		// and hands it memory to fill.
		PCI_SetCommand(id, kPCICommandIO | kPCICommandBusMaster, 0);
		// A card that fails to start does not end the scan, and the install still reports success.
		VirtIONet_AddCard(io, PCI_GetIRQ(id));
	}
	return MODULE_ERR_OK;
}

int VirtIONet_Cleanup()
{
	Log_Warning("VirtIONet", "TODO: Clean up before module unload");
	return 0;
}

} // namespace

MODULE_DEFINE(0, 0x0100, VirtIONet, VirtIONet_Install, VirtIONet_Cleanup, "IPStack", "VirtIOCommon");
