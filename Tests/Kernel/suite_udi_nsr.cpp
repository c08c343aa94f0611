/*
 * kovra_nsr against an in-image network driver: kt_nd enumerates five
 * "eth" children, each answering the NSR in its own way (a good bind with
 * media type 2 and capabilities 5, an unknown media type, a refused bind,
 * a refused enable, a max_pdu_size of 0). Only the good one may become an
 * adapter; the others stop their NSR instance with nothing registered.
 * Through that adapter a packet of three pieces reaches the ND as one
 * transmit buffer in wire order, and a send over max_pdu never reaches it.
 */
#include "ktest.h"
#include "IPStack/ipstack.h"
#include "IPStack/ipstack_int.h"
#include <modules.h>
#include <threads.h>
#include <timers.h>
#include <udi_nic.h>
#include <Interfaces/UDI/udi_lib/udi_int.h>

namespace
{

// The value doubles as the child_ID given at enumeration and as the index into gRxIdx. kModes is
// the count, so a new mode must go before it.
enum Mode { kGood, kBadMedia, kBindRefused, kEnableRefused, kZeroPdu, kModes };

// Region data of the ND. next is the enumeration cursor and holds the mode of the child reported
// last.
struct NdData {
	udi_init_context_t ctx;
	int next;
	int rx_mode;
};

// What the ND saw, summed over all children. The ND's operations write it and the test body reads
// it, hence the volatile counters.
struct {
	volatile int tx_count, rx_blocks;
	Uint8 tx_bytes[2048];
	size_t tx_len;
} N;

// Recovers the mode from the child_ID in the channel context; an ID out of range counts as kGood.
Mode ModeOf(udi_cb_t *gcb)
{
	const udi_ubit32_t id = ((udi_child_chan_context_t *)gcb->context)->child_ID;
	return id < kModes ? (Mode)id : kGood;
}

// Reports one child per call. UDI_ENUMERATE_START rewinds the cursor to 0, other levels advance
// it, so IDs 0 to 4 are handed out and the call that reaches 5 answers UDI_ENUMERATE_DONE.
void nd_enumerate(udi_enumerate_cb_t *cb, udi_ubit8_t level)
{
	NdData *rd = (NdData *)UDI_GCB(cb)->context;
	rd->next = level == UDI_ENUMERATE_START ? 0 : rd->next + 1;
	if (rd->next >= kModes) {
		udi_enumerate_ack(cb, UDI_ENUMERATE_DONE, 0);
		return;
	}
	udi_instance_attr_list_t *a = &cb->attr_list[0];
	memset(a, 0, sizeof(*a));
	strcpy(a->attr_name, "if_media");
	a->attr_type = UDI_ATTR_STRING;
	a->attr_length = 3;
	memcpy(a->attr_value, "eth", 3);
	cb->attr_valid_length = 1;
	cb->child_ID = (udi_ubit32_t)rd->next;
	udi_enumerate_ack(cb, UDI_ENUMERATE_OK, 1);
}

void nd_event(udi_channel_event_cb_t *cb)
{
	udi_channel_event_complete(cb, UDI_OK);
}

// Last step of a bind: with both data channels up, fills the reply according to the child's mode
// and acknowledges it. A null channel refuses the bind instead.
void nd_rx_spawned(udi_cb_t *gcb, udi_channel_t ch)
{
	udi_nic_bind_cb_t *cb = UDI_MCB(gcb, udi_nic_bind_cb_t);
	if (!ch) {
		udi_nsr_bind_ack(cb, UDI_STAT_CANNOT_BIND);
		return;
	}
	const Mode m = ModeOf(gcb);
	cb->media_type = m == kBadMedia ? 9 : UDI_NIC_FASTETHER;
	cb->min_pdu_size = 60;
	cb->max_pdu_size = m == kZeroPdu ? 0 : 1514;
	cb->capabilities = 5;
	cb->mac_addr_len = 6;
	memset(cb->mac_addr, 0, sizeof(cb->mac_addr));
	cb->mac_addr[0] = 0x02;
	// The last byte tells the children apart: 0x10 for kGood, 0x11 for kBadMedia and so on. The
	// test body checks it to prove which child became the adapter.
	cb->mac_addr[5] = (udi_ubit8_t)(0x10 + m);
	udi_nsr_bind_ack(cb, m == kBindRefused ? UDI_STAT_CANNOT_BIND : UDI_OK);
}

// Receive channel index of each child, kept from nd_bind until nd_tx_spawned needs it. One slot
// per mode, so binds that overlap do not overwrite each other.
udi_index_t gRxIdx[kModes];

void nd_tx_spawned(udi_cb_t *gcb, udi_channel_t ch)
{
	NdData *rd = (NdData *)((udi_child_chan_context_t *)gcb->context)->rdata;
	if (!ch) {
		udi_nsr_bind_ack(UDI_MCB(gcb, udi_nic_bind_cb_t), UDI_STAT_CANNOT_BIND);
		return;
	}
	// 3 is the index of the receive ops in nd_ops; nd_bind passes 2 for the transmit ops in the
	// same way.
	udi_channel_spawn(nd_rx_spawned, gcb, gcb->channel, gRxIdx[ModeOf(gcb)], 3, rd);
}

// Starts the bind chain: spawn the transmit channel, then the receive channel, then acknowledge
// from nd_rx_spawned. The same control block travels through all three steps.
void nd_bind(udi_nic_bind_cb_t *cb, udi_index_t tx, udi_index_t rx)
{
	NdData *rd = (NdData *)((udi_child_chan_context_t *)UDI_GCB(cb)->context)->rdata;
	gRxIdx[ModeOf(UDI_GCB(cb))] = rx;
	udi_channel_spawn(nd_tx_spawned, UDI_GCB(cb), UDI_GCB(cb)->channel, tx, 2, rd);
}
void nd_unbind(udi_nic_cb_t *cb)
{
	udi_nsr_unbind_ack(cb, UDI_OK);
}
void nd_enable(udi_nic_cb_t *cb)
{
	// kEnableRefused binds normally and fails only here, so the NSR has to back out of a completed
	// bind.
	udi_nsr_enable_ack(cb, ModeOf(UDI_GCB(cb)) == kEnableRefused ? UDI_STAT_HW_PROBLEM : UDI_OK);
}
void nd_disable(udi_nic_cb_t *) {}
void nd_ctrl(udi_nic_ctrl_cb_t *cb)
{
	udi_nsr_ctrl_ack(cb, UDI_STAT_NOT_SUPPORTED);
}
void nd_info(udi_nic_info_cb_t *cb, udi_boolean_t)
{
	udi_nsr_info_ack(cb);
}
// Copies each block of the chain over the previous one, so tx_bytes holds the last packet, cut at
// 2048 bytes, while tx_count counts them all. The whole chain then goes back in one call.
void nd_tx(udi_nic_tx_cb_t *cb)
{
	for (udi_nic_tx_cb_t *c = cb; c; c = c->chain) {
		const size_t n = c->tx_buf ? c->tx_buf->buf_size : 0;
		N.tx_len = n < sizeof(N.tx_bytes) ? n : sizeof(N.tx_bytes);
		udi_buf_read(c->tx_buf, 0, N.tx_len, N.tx_bytes);
		N.tx_count = N.tx_count + 1;
	}
	udi_nsr_tx_rdy(cb);
}
void nd_rx_rdy(udi_nic_rx_cb_t *cb)
{
	// Kept: no frames are delivered here.
	for (udi_nic_rx_cb_t *c = cb; c; c = c->chain)
		N.rx_blocks = N.rx_blocks + 1;
}

const udi_ubit8_t flags8[8] = {};
udi_mgmt_ops_t nd_mgmt = {udi_static_usage, nd_enumerate, nullptr, nullptr};
udi_nd_ctrl_ops_t nd_ctrl_ops = {nd_event, nd_bind, nd_unbind, nd_enable, nd_disable, nd_ctrl, nd_info};
udi_nd_tx_ops_t nd_tx_ops = {nd_event, nd_tx, nd_tx};
udi_nd_rx_ops_t nd_rx_ops = {nd_event, nd_rx_rdy};
udi_primary_init_t nd_pri = {&nd_mgmt, flags8, 0, 1, sizeof(NdData), 0, 0};
udi_ops_init_t nd_ops[] = {
    {1, 1, UDI_ND_CTRL_OPS_NUM, sizeof(udi_child_chan_context_t), (udi_ops_vector_t *)&nd_ctrl_ops, flags8},
    {2, 1, UDI_ND_TX_OPS_NUM, 0, (udi_ops_vector_t *)&nd_tx_ops, flags8},
    {3, 1, UDI_ND_RX_OPS_NUM, 0, (udi_ops_vector_t *)&nd_rx_ops, flags8},
    {0, 0, 0, 0, nullptr, nullptr}};
udi_init_t nd_init = {&nd_pri, nullptr, nd_ops, nullptr, nullptr, nullptr};
#define P(s) s "\0"
// Each P() string carries its own terminator. child_bind_ops names meta 1, region 0 and ops index
// 1, which must match the control entry of nd_ops.
const char nd_props[] = P("properties_version 0x101") P("module kt_nd") P("meta 1 udi_nic") P("region 0")
    P("child_bind_ops 1 0 1");

void CountNsr(int *Active, int *Failed, int *Other)
{
	*Active = *Failed = *Other = 0;
	for (tUDI_DriverInstance *i = gpUDI_ActiveInstances; i; i = i->Next) {
		if (strcmp(i->Module->ModuleName, "kovra_nsr") != 0)
			continue;
		if (i->CurState == UDI_MASTATE_ACTIVE)
			++*Active;
		else if (i->CurState == UDI_MASTATE_FAILED)
			++*Failed;
		else
			++*Other;
	}
}

} // namespace

KTEST_REGISTER(udi_nsr, true)
{
	KCHECK_EQ(Module_EnsureLoaded("IPStack"), 0);
	Modules_InitialiseBuiltin("UDI");
	KCHECK(UDI_int_LoadDriver(nullptr, &nd_init, nd_props, sizeof(nd_props)) != nullptr);
	int active = 0, failed = 0, other = 0;
	// Binding runs asynchronously, so poll for up to about 4 s (400 times 10 ms) until all five
	// instances are either active or failed.
	for (int i = 0; i < 400; i++) {
		CountNsr(&active, &failed, &other);
		if (active + failed == kModes && other == 0)
			break;
		Time_Delay(10);
	}
	KCHECK_EQ(active, 1);
	KCHECK_EQ(failed, kModes - 1);
	KCHECK_EQ(other, 0);

	// One adapter, from the good child only.
	tAdapter *udi = nullptr;
	int n = 0;
	// Walks the whole list instead of stopping at the first match, so that a second "udi" adapter
	// shows up in the count.
	for (tAdapter *a = gpIP_AdapterList; a; a = a->Next) {
		if (a->Type && strcmp(a->Type->Name, "udi") == 0) {
			udi = a;
			n++;
		}
	}
	KCHECK_EQ(n, 1);
	if (!udi)
		return;
	const Uint8 mac[6] = {0x02, 0, 0, 0, 0, 0x10};
	KCHECK(memcmp(udi->HWAddr, mac, 6) == 0);
	KCHECK_EQ(udi->Type->Type, (int)ADAPTERTYPE_ETHERNET_100M);
	KCHECK_EQ(udi->Type->Flags, 0x12u);
	KCHECK(N.rx_blocks >= 4);

	// Three pieces, newest appended first on the wire.
	static Uint8 hdr[14], ip[20], payload[100];
	for (size_t i = 0; i < sizeof(hdr); i++)
		hdr[i] = (Uint8)(0x10 + i);
	for (size_t i = 0; i < sizeof(ip); i++)
		ip[i] = (Uint8)(0x40 + i);
	for (size_t i = 0; i < sizeof(payload); i++)
		payload[i] = (Uint8)(0x80 + i);
	tIPStackBuffer *buf = IPStack_Buffer_CreateBuffer(3);
	KCHECK(buf != nullptr);
	if (!buf)
		return;
	IPStack_Buffer_AppendSubBuffer(buf, sizeof(payload), 0, payload, nullptr, nullptr);
	IPStack_Buffer_AppendSubBuffer(buf, sizeof(ip), 0, ip, nullptr, nullptr);
	IPStack_Buffer_AppendSubBuffer(buf, sizeof(hdr), 0, hdr, nullptr, nullptr);
	KCHECK_EQ(udi->Type->SendPacket(udi->CardHandle, buf), 0);
	KCHECK_EQ(N.tx_count, 1);
	// 14 + 20 + 100 = 134 bytes, in one transmit buffer.
	KCHECK_EQ(N.tx_len, sizeof(hdr) + sizeof(ip) + sizeof(payload));
	KCHECK(memcmp(N.tx_bytes, hdr, sizeof(hdr)) == 0);
	KCHECK(memcmp(N.tx_bytes + sizeof(hdr), ip, sizeof(ip)) == 0);
	KCHECK(memcmp(N.tx_bytes + sizeof(hdr) + sizeof(ip), payload, sizeof(payload)) == 0);
	// The block came back emptied: a second send is not appended to the first.
	KCHECK_EQ(udi->Type->SendPacket(udi->CardHandle, buf), 0);
	// Still 134; appending to the earlier contents would give 268.
	KCHECK_EQ(N.tx_len, sizeof(hdr) + sizeof(ip) + sizeof(payload));
	IPStack_Buffer_DestroyBuffer(buf);

	// Over max_pdu (1514): refused before the ND sees it; at it: sent.
	static Uint8 big[1515];
	// 1515 must return -1 and leave tx_count alone; 1514 must return 0 and raise it by one.
	const size_t lens[] = {sizeof(big), sizeof(big) - 1};
	for (size_t len : lens) {
		tIPStackBuffer *b = IPStack_Buffer_CreateBuffer(1);
		KCHECK(b != nullptr);
		if (!b)
			return;
		IPStack_Buffer_AppendSubBuffer(b, len, 0, big, nullptr, nullptr);
		const int before = N.tx_count;
		const int rv = udi->Type->SendPacket(udi->CardHandle, b);
		KCHECK_EQ(rv, len > 1514 ? -1 : 0);
		KCHECK_EQ(N.tx_count, before + (len > 1514 ? 0 : 1));
		IPStack_Buffer_DestroyBuffer(b);
	}
}
