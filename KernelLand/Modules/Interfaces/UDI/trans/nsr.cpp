/*
 * kovra_nsr: the network service requester under every ND that
 * enumerates a child with if_media "eth". This kernel has no IP stack yet,
 * so it loads and binds to nothing: the parent bind ends with
 * UDI_STAT_NOT_SUPPORTED and the ND's child stays without an adapter.
 */
#include <kovra.h>
#include <udi_nic.h>
#include "../udi_lib/udi_int.h"

namespace
{

// The environment allocates this from the size given in kovransr_pri_init; init_context has to
// stay first because the environment fills it in.
struct kovransr_rdata_t {
	udi_init_context_t init_context;
};

void Unimpl(const char *Name)
{
	Warning("'%s' unimplemented", Name);
}

// The request has to be answered for management to go on, so the block is returned even though the
// level is ignored.
void kovransr_usage_ind(udi_usage_cb_t *cb, udi_ubit8_t level)
{
	(void)level;
	udi_usage_res(cb);
}

// Refuses the parent bind by completing UDI_CHANNEL_BOUND with an error; other events complete
// with UDI_OK. No udi_nd_bind_req is sent from here. The event is read before the call, as the
// block is given away with it.
void kovransr_ctrl_channel_event_ind(udi_channel_event_cb_t *cb)
{
	if (cb->event == UDI_CHANNEL_BOUND)
		Log_Warning("UDI", "kovra_nsr: no IP stack, network driver left without an adapter");
	udi_channel_event_complete(cb, cb->event == UDI_CHANNEL_BOUND ? UDI_STAT_NOT_SUPPORTED : UDI_OK);
}
// Shared by the transmit and receive vectors, which have nothing to set up or tear down for an
// event.
void kovransr_channel_event_ind(udi_channel_event_cb_t *cb)
{
	udi_channel_event_complete(cb, UDI_OK);
}
// Fills both the unbind and the enable slot, so its log line does not tell which of the two
// arrived.
void kovransr_status(udi_nic_cb_t *cb, udi_status_t status)
{
	(void)cb, (void)status;
	Unimpl("kovransr_ctrl_ack");
}
void kovransr_ctrl_bind_ack(udi_nic_bind_cb_t *cb, udi_status_t status)
{
	(void)cb, (void)status;
	Unimpl("kovransr_ctrl_bind_ack");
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
void kovransr_tx_rdy(udi_nic_tx_cb_t *cb)
{
	(void)cb;
	Unimpl("kovransr_tx_rdy");
}
// Stands in both receive slots, normal and expedited.
void kovransr_rx_ind(udi_nic_rx_cb_t *cb)
{
	(void)cb;
	Unimpl("kovransr_rx_ind");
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

// This driver has no children of its own, so enumeration goes to the library's stock answer.
udi_mgmt_ops_t kovransr_mgmt_ops = {kovransr_usage_ind, udi_enumerate_no_children, kovransr_devmgmt_req,
                                    kovransr_final_cleanup_req};
// Filled by position, so the order must follow udi_nsr_ctrl_ops_t; kovransr_status takes slots 2
// and 3.
udi_nsr_ctrl_ops_t kovransr_ctrl_ops = {
    kovransr_ctrl_channel_event_ind, kovransr_ctrl_bind_ack, kovransr_status,         kovransr_status,
    kovransr_ctrl_ctrl_ack,          kovransr_ctrl_info_ack, kovransr_ctrl_status_ind};
udi_nsr_tx_ops_t kovransr_tx_ops = {kovransr_channel_event_ind, kovransr_tx_rdy};
udi_nsr_rx_ops_t kovransr_rx_ops = {kovransr_channel_event_ind, kovransr_rx_ind, kovransr_rx_ind};
// One array serves all the vectors. Its seven entries match the longest, the control vector.
udi_ubit8_t kovransr_op_flags[] = {0, 0, 0, 0, 0, 0, 0};
udi_primary_init_t kovransr_pri_init = {
    &kovransr_mgmt_ops, kovransr_op_flags, 0, 4, sizeof(kovransr_rdata_t), 0, 0};
// Each entry gives the driver's own index, the metalanguage index (1, declared by "meta 1
// udi_nic") and the vector's number there. The entry with index 0 ends the list.
udi_ops_init_t kovransr_ops_list[] = {{1, 1, 4, 0, (udi_ops_vector_t *)&kovransr_ctrl_ops, kovransr_op_flags},
                                      {2, 1, 5, 0, (udi_ops_vector_t *)&kovransr_tx_ops, kovransr_op_flags},
                                      {3, 1, 6, 0, (udi_ops_vector_t *)&kovransr_rx_ops, kovransr_op_flags},
                                      {0, 0, 0, 0, nullptr, nullptr}};
// The first column is the driver's own index, and the last 1 in "parent_bind_ops 1 0 1 1" refers
// to the bind block through it. Transmit blocks ask for 36 bytes of scratch, the others for none.
udi_cb_init_t kovransr_cb_init_list[] = {{1, 1, UDI_NIC_BIND_CB_NUM, 0, 0, nullptr},
                                         {2, 1, UDI_NIC_RX_CB_NUM, 0, 0, nullptr},
                                         {3, 1, UDI_NIC_TX_CB_NUM, 36, 0, nullptr},
                                         {4, 1, UDI_NIC_STD_CB_NUM, 0, 0, nullptr},
                                         {0, 0, 0, 0, 0, nullptr}};

} // namespace

extern "C" {
udi_init_t kovransr_init = {&kovransr_pri_init,    nullptr, kovransr_ops_list,
                            kovransr_cb_init_list, nullptr, nullptr};
// Ends each property with a NUL; adjacent literals then join into one array.
#define P(s) s "\0"
const char kovransr_udiprops[] = P("properties_version 0x101") P("message 1 Kovra2 Kernel")
    P("message 2 kovra-dev@localhost") P("message 3 Kovra2 NSR") P("supplier 1") P("contact 2") P("name 3")
        P("module kovra_nsr") P("shortname kovransr") P("requires udi 0x101") P("requires udi_nic 0x101")
            P("meta 1 udi_nic") P("message 101 Ethernet Adapter") P("device 101 1 if_media string eth")
                P("parent_bind_ops 1 0 1 1");
// sizeof counts past the inner NULs, where strlen would stop after the 24 characters of the first
// property.
const size_t kovransr_udiprops_size = sizeof(kovransr_udiprops);
}
