/*
 * kovra_nsr: the network service requester under every ND that enumerates
 * a child with if_media "eth"; each such card becomes IP-stack adapter
 * "udi".
 *
 * Binding runs as a chain of callbacks on the threads that deliver them:
 * spawn the receive (index 1) and transmit (index 2) channels, bind the
 * ND, allocate four receive blocks (handed to the ND at once) and four
 * transmit blocks (kept idle in TXWorkQueue), enable the ND, and only then
 * register the adapter. Any failure on the way completes the bound event
 * with that failure and registers nothing, so the instance stops instead
 * of carrying a half-bound card.
 *
 * Received blocks queue on RXQueue; the adapter's watcher thread copies
 * each frame out and hands the block straight back. Frames without a
 * buffer, flagged by the ND, shorter than a header or longer than max_pdu
 * plus a header never reach the stack. A sender takes an idle transmit
 * block, fills its buffer with the packet, and waits on the block's
 * descriptor until the ND gives it back; sends longer than max_pdu are
 * refused. The work queues carry their own locks; the rest of rdata is
 * written once during binding, before the adapter exists.
 */
#include <kovra.h>
#include <udi_nic.h>
#include "IPStack/adapters.h"
#include "../udi_lib/udi_int.h"
#include "nsr_frame.h"

namespace
{

using namespace kovransr;

constexpr int kBlocks = 4;
// Chains from the ND are ours, so four long; anything longer is cut.
constexpr int kMaxChain = 64;

struct kovransr_txdesc_t {
	tSemaphore Complete; // signalled by tx_rdy once the ND is done
	volatile bool InFlight;
};

struct kovransr_rdata_t {
	udi_init_context_t init_context;
	udi_channel_event_cb_t *active_cb;
	udi_channel_t saved_active_channel;
	tWorkqueue RXQueue;
	tIPStack_AdapterType AdapterType;
	tAdapter *ipstack_handle;
	tWorkqueue TXWorkQueue;
	udi_channel_t rx_channel, tx_channel;
	Uint32 MaxPdu;
	Uint8 MAC[6];
	volatile Uint32 RxDropped;
};

kovransr_rdata_t *RData(udi_cb_t *gcb)
{
	return (kovransr_rdata_t *)gcb->context;
}

kovransr_txdesc_t *Desc(udi_nic_tx_cb_t *cb)
{
	return (kovransr_txdesc_t *)UDI_GCB(cb)->scratch;
}

void Unimpl(const char *Name)
{
	Warning("'%s' unimplemented", Name);
}

int kovransr_SendPacket(void *Card, tIPStackBuffer *Buffer);
tIPStackBuffer *kovransr_WaitForPacket(void *Card);

// Ends the binding sequence with Status: the bound event gets its own
// channel back and is completed, and no adapter is registered.
void Fail(kovransr_rdata_t *rd, udi_status_t Status, const char *Why)
{
	udi_channel_event_cb_t *active = rd->active_cb;
	if (!active)
		return;
	rd->active_cb = nullptr;
	if (rd->saved_active_channel)
		UDI_GCB(active)->channel = rd->saved_active_channel;
	Log_Warning("UDI", "kovra_nsr: %s (status %i), no adapter", Why, (int)Status);
	udi_channel_event_complete(active, Status ? Status : UDI_STAT_CANNOT_BIND);
}

void kovransr_usage_ind(udi_usage_cb_t *cb, udi_ubit8_t level)
{
	(void)level;
	kovransr_rdata_t *rd = RData(UDI_GCB(cb));
	Workqueue_Init(&rd->RXQueue, "KovraNSR RX", offsetof(udi_nic_rx_cb_t, chain));
	Workqueue_Init(&rd->TXWorkQueue, "KovraNSR TX", offsetof(udi_nic_tx_cb_t, chain));
	udi_usage_res(cb);
}

void kovransr_tx_spawned(udi_cb_t *gcb, udi_channel_t channel)
{
	kovransr_rdata_t *rd = RData(gcb);
	if (!channel)
		return Fail(rd, UDI_STAT_CANNOT_BIND, "transmit channel spawn failed");
	rd->tx_channel = channel;
	udi_nd_bind_req(UDI_MCB(gcb, udi_nic_bind_cb_t), 2, 1);
}

void kovransr_rx_spawned(udi_cb_t *gcb, udi_channel_t channel)
{
	kovransr_rdata_t *rd = RData(gcb);
	if (!channel)
		return Fail(rd, UDI_STAT_CANNOT_BIND, "receive channel spawn failed");
	rd->rx_channel = channel;
	udi_channel_spawn(kovransr_tx_spawned, gcb, UDI_GCB(rd->active_cb)->channel, 2, 2, rd);
}

void kovransr_ctrl_channel_event_ind(udi_channel_event_cb_t *cb)
{
	kovransr_rdata_t *rd = RData(UDI_GCB(cb));
	if (!rd)
		return;
	if (cb->event != UDI_CHANNEL_BOUND || rd->active_cb || rd->ipstack_handle) {
		udi_channel_event_complete(cb, UDI_OK);
		return;
	}
	udi_cb_t *bind = cb->params.parent_bound.bind_cb;
	if (!bind) {
		udi_channel_event_complete(cb, UDI_STAT_CANNOT_BIND);
		return;
	}
	rd->active_cb = cb;
	rd->saved_active_channel = nullptr;
	udi_channel_spawn(kovransr_rx_spawned, bind, UDI_GCB(cb)->channel, 1, 3, rd);
}

void kovransr_enable_allocated(udi_cb_t *gcb, udi_cb_t *new_cb)
{
	kovransr_rdata_t *rd = RData(gcb);
	if (!new_cb)
		return Fail(rd, UDI_STAT_RESOURCE_UNAVAIL, "no enable block");
	udi_nd_enable_req(UDI_MCB(new_cb, udi_nic_cb_t));
}

void kovransr_tx_allocated(udi_cb_t *gcb, udi_cb_t *first)
{
	kovransr_rdata_t *rd = RData(gcb);
	if (!first)
		return Fail(rd, UDI_STAT_RESOURCE_UNAVAIL, "no transmit blocks");
	udi_nic_tx_cb_t *cb = UDI_MCB(first, udi_nic_tx_cb_t);
	for (int i = 0; cb && i < kMaxChain; i++) {
		udi_nic_tx_cb_t *next = cb->chain;
		cb->chain = nullptr;
		kovransr_txdesc_t *d = Desc(cb);
		Semaphore_Init(&d->Complete, 0, 0, "UDI", "KovraNSR TX done");
		d->InFlight = false;
		Workqueue_AddWork(&rd->TXWorkQueue, cb);
		cb = next;
	}
	UDI_GCB(rd->active_cb)->channel = rd->saved_active_channel;
	rd->saved_active_channel = nullptr;
	udi_cb_alloc(kovransr_enable_allocated, gcb, 4, UDI_GCB(rd->active_cb)->channel);
}

void kovransr_rx_allocated(udi_cb_t *gcb, udi_cb_t *first)
{
	kovransr_rdata_t *rd = RData(gcb);
	if (!first)
		return Fail(rd, UDI_STAT_RESOURCE_UNAVAIL, "no receive blocks");
	udi_nd_rx_rdy(UDI_MCB(first, udi_nic_rx_cb_t));
	UDI_GCB(rd->active_cb)->channel = rd->tx_channel;
	udi_cb_alloc_batch(kovransr_tx_allocated, gcb, 3, kBlocks, FALSE, 0, nullptr);
}

void kovransr_ctrl_bind_ack(udi_nic_bind_cb_t *cb, udi_status_t status)
{
	kovransr_rdata_t *rd = RData(UDI_GCB(cb));
	if (!rd->active_cb)
		return;
	if (status != UDI_OK)
		return Fail(rd, status, "ND refused the bind");
	const int type = AdapterTypeFor(cb->media_type);
	if (type < 0)
		return Fail(rd, UDI_STAT_NOT_SUPPORTED, "unsupported media type");
	if (!MaxPduOk(cb->max_pdu_size))
		return Fail(rd, UDI_STAT_NOT_UNDERSTOOD, "bad max_pdu_size");
	rd->MaxPdu = cb->max_pdu_size;
	memcpy(rd->MAC, cb->mac_addr, sizeof(rd->MAC));
	rd->AdapterType.Type = type;
	rd->AdapterType.Flags = AdapterFlagsFor(cb->capabilities);
	rd->AdapterType.Name = "udi";
	rd->AdapterType.SendPacket = kovransr_SendPacket;
	rd->AdapterType.WaitForPacket = kovransr_WaitForPacket;
	// Lend the bound event to the allocations, on the receive channel first.
	udi_cb_t *active = UDI_GCB(rd->active_cb);
	rd->saved_active_channel = active->channel;
	active->channel = rd->rx_channel;
	udi_cb_alloc_batch(kovransr_rx_allocated, active, 2, kBlocks, TRUE, 0, nullptr);
}

void kovransr_ctrl_enable_ack(udi_nic_cb_t *cb, udi_status_t status)
{
	kovransr_rdata_t *rd = RData(UDI_GCB(cb));
	udi_cb_free(UDI_GCB(cb));
	if (!rd->active_cb)
		return;
	if (status != UDI_OK)
		return Fail(rd, status, "ND refused the enable");
	rd->ipstack_handle = IPStack_Adapter_Add(&rd->AdapterType, rd, rd->MAC);
	if (!rd->ipstack_handle)
		return Fail(rd, UDI_STAT_RESOURCE_UNAVAIL, "adapter registration failed");
	udi_channel_event_cb_t *active = rd->active_cb;
	rd->active_cb = nullptr;
	udi_channel_event_complete(active, UDI_OK);
}

void kovransr_ctrl_unbind_ack(udi_nic_cb_t *cb, udi_status_t status)
{
	(void)cb, (void)status;
	Unimpl("kovransr_ctrl_unbind_ack");
}
void kovransr_ctrl_ctrl_ack(udi_nic_ctrl_cb_t *cb, udi_status_t status)
{
	(void)cb, (void)status;
	Unimpl("kovransr_ctrl_ctrl_ack");
}
void kovransr_ctrl_info_ack(udi_nic_info_cb_t *cb)
{
	(void)cb;
	Unimpl("kovransr_ctrl_info_ack");
}
void kovransr_ctrl_status_ind(udi_nic_status_cb_t *cb)
{
	(void)cb;
	Unimpl("kovransr_ctrl_status_ind");
}
void kovransr_rx_channel_event_ind(udi_channel_event_cb_t *cb)
{
	Unimpl("kovransr_rx_channel_event_ind");
	udi_channel_event_complete(cb, UDI_OK);
}
void kovransr_tx_channel_event_ind(udi_channel_event_cb_t *cb)
{
	Unimpl("kovransr_tx_channel_event_ind");
	udi_channel_event_complete(cb, UDI_OK);
}

void kovransr_tx_rdy__buffer_cleared(udi_cb_t *gcb, udi_buf_t *buf)
{
	udi_nic_tx_cb_t *cb = UDI_MCB(gcb, udi_nic_tx_cb_t);
	cb->tx_buf = buf;
	kovransr_txdesc_t *d = Desc(cb);
	// A block given back twice must not release a later sender early.
	if (!d->InFlight)
		return;
	d->InFlight = false;
	Semaphore_Signal(&d->Complete, 1);
}

void kovransr_tx_rdy(udi_nic_tx_cb_t *cb)
{
	for (int i = 0; cb && i < kMaxChain; i++) {
		udi_nic_tx_cb_t *next = cb->chain;
		cb->chain = nullptr;
		if (cb->tx_buf)
			udi_buf_write(kovransr_tx_rdy__buffer_cleared, UDI_GCB(cb), nullptr, 0, cb->tx_buf, 0,
			              cb->tx_buf->buf_size, nullptr);
		else
			kovransr_tx_rdy__buffer_cleared(UDI_GCB(cb), nullptr);
		cb = next;
	}
}

void kovransr_rx_ind(udi_nic_rx_cb_t *cb)
{
	kovransr_rdata_t *rd = RData(UDI_GCB(cb));
	for (int i = 0; cb && i < kMaxChain; i++) {
		udi_nic_rx_cb_t *next = cb->chain;
		Workqueue_AddWork(&rd->RXQueue, cb);
		cb = next;
	}
}

void kovransr_devmgmt_req(udi_mgmt_cb_t *cb, udi_ubit8_t mgmt_op, udi_ubit8_t parent_ID)
{
	(void)cb, (void)mgmt_op, (void)parent_ID;
	Unimpl("kovransr_devmgmt_req");
}
void kovransr_final_cleanup_req(udi_mgmt_cb_t *cb)
{
	(void)cb;
	Unimpl("kovransr_final_cleanup_req");
}

void _FreeHeapSubBuf(void *Arg, size_t Pre, size_t Post, const void *Data)
{
	(void)Pre, (void)Post, (void)Data;
	free(Arg);
}

tIPStackBuffer *kovransr_WaitForPacket(void *Card)
{
	kovransr_rdata_t *rd = (kovransr_rdata_t *)Card;
	udi_nic_rx_cb_t *cb = (udi_nic_rx_cb_t *)Workqueue_GetWork(&rd->RXQueue);
	cb->chain = nullptr;
	const size_t size = cb->rx_buf ? cb->rx_buf->buf_size : 0;
	tIPStackBuffer *ret = nullptr;
	void *data = nullptr;
	if (RxFrameOk(cb->rx_buf != nullptr, cb->rx_status, size, rd->MaxPdu) && (data = malloc(size)) &&
	    (ret = IPStack_Buffer_CreateBuffer(1))) {
		udi_buf_read(cb->rx_buf, 0, size, data);
		IPStack_Buffer_AppendSubBuffer(ret, size, 0, data, _FreeHeapSubBuf, data);
	} else {
		free(data);
		rd->RxDropped = rd->RxDropped + 1;
	}
	udi_nd_rx_rdy(cb);
	return ret;
}

void kovransr_tx_stored(udi_cb_t *gcb, udi_buf_t *buf)
{
	UDI_MCB(gcb, udi_nic_tx_cb_t)->tx_buf = buf;
}

int kovransr_SendPacket(void *Card, tIPStackBuffer *Buffer)
{
	kovransr_rdata_t *rd = (kovransr_rdata_t *)Card;
	const size_t total = IPStack_Buffer_GetLength(Buffer);
	if (!TxFrameOk(total, rd->MaxPdu))
		return -1;
	udi_nic_tx_cb_t *cb = (udi_nic_tx_cb_t *)Workqueue_GetWork(&rd->TXWorkQueue);
	cb->chain = nullptr;
	kovransr_txdesc_t *d = Desc(cb);
	size_t stored = cb->tx_buf ? cb->tx_buf->buf_size : 0;
	bool ok = stored == 0;
	size_t len;
	const void *piece;
	for (int idx = IPStack_Buffer_GetBuffer(Buffer, -1, &len, &piece); ok && idx != -1;
	     idx = IPStack_Buffer_GetBuffer(Buffer, idx, &len, &piece)) {
		udi_buf_write(kovransr_tx_stored, UDI_GCB(cb), piece, len, cb->tx_buf, stored, 0, nullptr);
		// A failed write leaves the buffer as it was.
		ok = cb->tx_buf && cb->tx_buf->buf_size == stored + len;
		stored += len;
	}
	if (!ok || stored != total) {
		if (cb->tx_buf)
			udi_buf_write(kovransr_tx_stored, UDI_GCB(cb), nullptr, 0, cb->tx_buf, 0,
			              cb->tx_buf->buf_size, nullptr);
		Workqueue_AddWork(&rd->TXWorkQueue, cb);
		return -1;
	}
	d->InFlight = true;
	udi_nd_tx_req(cb);
	Semaphore_WaitAtLeastOne(&d->Complete, 1);
	Workqueue_AddWork(&rd->TXWorkQueue, cb);
	return 0;
}

udi_mgmt_ops_t kovransr_mgmt_ops = {kovransr_usage_ind, udi_enumerate_no_children, kovransr_devmgmt_req,
                                    kovransr_final_cleanup_req};
udi_nsr_ctrl_ops_t kovransr_ctrl_ops = {kovransr_ctrl_channel_event_ind, kovransr_ctrl_bind_ack,
                                        kovransr_ctrl_unbind_ack,        kovransr_ctrl_enable_ack,
                                        kovransr_ctrl_ctrl_ack,          kovransr_ctrl_info_ack,
                                        kovransr_ctrl_status_ind};
udi_nsr_tx_ops_t kovransr_tx_ops = {kovransr_tx_channel_event_ind, kovransr_tx_rdy};
udi_nsr_rx_ops_t kovransr_rx_ops = {kovransr_rx_channel_event_ind, kovransr_rx_ind, kovransr_rx_ind};
udi_ubit8_t kovransr_op_flags[] = {0, 0, 0, 0, 0, 0, 0};
udi_primary_init_t kovransr_pri_init = {
    &kovransr_mgmt_ops, kovransr_op_flags, 0, 4, sizeof(kovransr_rdata_t), 0, 0};
udi_ops_init_t kovransr_ops_list[] = {{1, 1, 4, 0, (udi_ops_vector_t *)&kovransr_ctrl_ops, kovransr_op_flags},
                                      {2, 1, 5, 0, (udi_ops_vector_t *)&kovransr_tx_ops, kovransr_op_flags},
                                      {3, 1, 6, 0, (udi_ops_vector_t *)&kovransr_rx_ops, kovransr_op_flags},
                                      {0, 0, 0, 0, nullptr, nullptr}};
udi_cb_init_t kovransr_cb_init_list[] = {{1, 1, UDI_NIC_BIND_CB_NUM, 0, 0, nullptr},
                                         {2, 1, UDI_NIC_RX_CB_NUM, 0, 0, nullptr},
                                         {3, 1, UDI_NIC_TX_CB_NUM, sizeof(kovransr_txdesc_t), 0, nullptr},
                                         {4, 1, UDI_NIC_STD_CB_NUM, 0, 0, nullptr},
                                         {0, 0, 0, 0, 0, nullptr}};

} // namespace

extern "C" {
udi_init_t kovransr_init = {&kovransr_pri_init,    nullptr, kovransr_ops_list,
                            kovransr_cb_init_list, nullptr, nullptr};
#define P(s) s "\0"
const char kovransr_udiprops[] = P("properties_version 0x101") P("message 1 Kovra2 Kernel")
    P("message 2 kovra-dev@localhost") P("message 3 Kovra2 NSR") P("supplier 1") P("contact 2") P("name 3")
        P("module kovra_nsr") P("shortname kovransr") P("requires udi 0x101") P("requires udi_nic 0x101")
            P("meta 1 udi_nic") P("message 101 Ethernet Adapter") P("device 101 1 if_media string eth")
                P("parent_bind_ops 1 0 1 1");
const size_t kovransr_udiprops_size = sizeof(kovransr_udiprops);
}
