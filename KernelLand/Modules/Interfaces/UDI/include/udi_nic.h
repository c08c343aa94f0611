/*
 * The network interface metalanguage of the Uniform Driver Interface 1.01:
 * control blocks and operations between a network driver (ND) and a
 * network service requester (NSR).
 */
#ifndef UDI_NIC_H_INCLUDED
#define UDI_NIC_H_INCLUDED

#include "udi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An ops vector is registered under one of these numbers. kovra_nsr's ops list gives its control,
   transmit and receive vectors as plain 4, 5 and 6, so renumbering here has to be matched there. */
#define UDI_ND_CTRL_OPS_NUM 1
#define UDI_ND_TX_OPS_NUM 2
#define UDI_ND_RX_OPS_NUM 3
#define UDI_NSR_CTRL_OPS_NUM 4
#define UDI_NSR_TX_OPS_NUM 5
#define UDI_NSR_RX_OPS_NUM 6

/* These number the block types of the metalanguage, not a driver's own blocks. kovra_nsr's list
   gives its own index 2 to UDI_NIC_RX_CB_NUM, which is 7. */
#define UDI_NIC_STD_CB_NUM 1
#define UDI_NIC_BIND_CB_NUM 2
#define UDI_NIC_CTRL_CB_NUM 3
#define UDI_NIC_STATUS_CB_NUM 4
#define UDI_NIC_INFO_CB_NUM 5
#define UDI_NIC_TX_CB_NUM 6
#define UDI_NIC_RX_CB_NUM 7

/* AdapterTypeFor in trans/nsr_frame.h switches on the bare values 0, 2 and 3 and turns the rest,
   UDI_NIC_TOKEN included, into -1. */
#define UDI_NIC_ETHER 0
#define UDI_NIC_TOKEN 1
#define UDI_NIC_FASTETHER 2
#define UDI_NIC_GIGETHER 3

#define UDI_NIC_MAC_ADDRESS_SIZE 20

/* rx_status */
#define UDI_NIC_RX_BADCKSUM (1U << 0)
/* The flags are single bits that fit the 8-bit rx_status; bit 6 has no name here. RxFrameOk
   accepts a frame only when the whole byte is 0, so one set bit is enough to reject it. */
#define UDI_NIC_RX_UNDERRUN (1U << 1)
#define UDI_NIC_RX_OVERRUN (1U << 2)
#define UDI_NIC_RX_DRIBBLE (1U << 3)
#define UDI_NIC_RX_FRAME_ERR (1U << 4)
#define UDI_NIC_RX_MAC_ERR (1U << 5)
#define UDI_NIC_RX_OTHER_ERR (1U << 7)

/* gcb comes first in every block type here, because UDI_GCB and UDI_MCB convert between the
   generic block and the typed one. */
typedef struct {
	udi_cb_t gcb;
} udi_nic_cb_t;

typedef struct {
	udi_cb_t gcb;
	udi_ubit8_t media_type;
	udi_ubit32_t min_pdu_size;
	/* MaxPduOk takes 14 to 65535 as a usable value. */
	udi_ubit32_t max_pdu_size;
	udi_ubit32_t rx_hw_threshold;
	/* AdapterFlagsFor translates bits 0 to 2. A value of 5 has bits 0 and 2 set and gives 0x2 |
	   0x10 = 0x12. */
	udi_ubit32_t capabilities;
	udi_ubit8_t max_perfect_multicast;
	udi_ubit8_t max_total_multicast;
	/* Counts the bytes in use in mac_addr, 6 for Ethernet. The type can hold up to 255 but the
	   array ends at 20, so a reader has to bound the length before copying. */
	udi_ubit8_t mac_addr_len;
	udi_ubit8_t mac_addr[UDI_NIC_MAC_ADDRESS_SIZE];
} udi_nic_bind_cb_t;

typedef struct {
	udi_cb_t gcb;
	udi_ubit8_t command;
	udi_ubit32_t indicator;
	udi_buf_t *data_buf;
} udi_nic_ctrl_cb_t;

typedef struct {
	udi_cb_t gcb;
	udi_ubit8_t event;
} udi_nic_status_cb_t;

typedef struct {
	udi_cb_t gcb;
	udi_boolean_t interface_is_active;
	udi_boolean_t link_is_active;
	udi_boolean_t is_full_duplex;
	udi_ubit32_t link_mbps;
	udi_ubit32_t link_bps;
	udi_ubit32_t tx_packets;
	udi_ubit32_t rx_packets;
	udi_ubit32_t tx_errors;
	udi_ubit32_t rx_errors;
	udi_ubit32_t tx_discards;
	udi_ubit32_t rx_discards;
	udi_ubit32_t tx_underrun;
	udi_ubit32_t rx_overrun;
	udi_ubit32_t collisions;
} udi_nic_info_cb_t;

typedef struct udi_nic_tx_cb_s {
	udi_cb_t gcb;
	/* Links further blocks of the same type, so that one operation can carry several packets; NULL
	   ends the chain. */
	struct udi_nic_tx_cb_s *chain;
	udi_buf_t *tx_buf;
	udi_boolean_t completion_urgent;
} udi_nic_tx_cb_t;

typedef struct udi_nic_rx_cb_s {
	udi_cb_t gcb;
	struct udi_nic_rx_cb_s *chain;
	udi_buf_t *rx_buf;
	udi_ubit8_t rx_status;
	udi_ubit8_t addr_match;
	udi_ubit8_t rx_valid;
} udi_nic_rx_cb_t;

/* These typedefs name function types, not pointers, which is why the vectors below declare their
   members with a star. The two indices tell the driver which spawn index to use for the transmit
   and the receive channel. */
typedef void udi_nd_bind_req_op_t(udi_nic_bind_cb_t *cb, udi_index_t tx_chan_index,
                                  udi_index_t rx_chan_index);
typedef void udi_nd_unbind_req_op_t(udi_nic_cb_t *cb);
typedef void udi_nd_enable_req_op_t(udi_nic_cb_t *cb);
/* Disabling has no acknowledgement of its own: udi_nsr_ctrl_ops_t has a slot for enable_ack but
   none for a disable. */
typedef void udi_nd_disable_req_op_t(udi_nic_cb_t *cb);
typedef void udi_nd_ctrl_req_op_t(udi_nic_ctrl_cb_t *cb);
typedef void udi_nd_info_req_op_t(udi_nic_info_cb_t *cb, udi_boolean_t reset_statistics);
typedef void udi_nd_tx_req_op_t(udi_nic_tx_cb_t *cb);
typedef void udi_nd_exp_tx_req_op_t(udi_nic_tx_cb_t *cb);
typedef void udi_nd_rx_rdy_op_t(udi_nic_rx_cb_t *cb);
typedef void udi_nsr_bind_ack_op_t(udi_nic_bind_cb_t *cb, udi_status_t status);
/* Has the same signature as the enable acknowledgement, so one function can serve both slots, as
   kovransr_status does. */
typedef void udi_nsr_unbind_ack_op_t(udi_nic_cb_t *cb, udi_status_t status);
typedef void udi_nsr_enable_ack_op_t(udi_nic_cb_t *cb, udi_status_t status);
typedef void udi_nsr_ctrl_ack_op_t(udi_nic_ctrl_cb_t *cb, udi_status_t status);
typedef void udi_nsr_info_ack_op_t(udi_nic_info_cb_t *cb);
typedef void udi_nsr_status_ind_op_t(udi_nic_status_cb_t *cb);
typedef void udi_nsr_tx_rdy_op_t(udi_nic_tx_cb_t *cb);
typedef void udi_nsr_rx_ind_op_t(udi_nic_rx_cb_t *cb);
typedef void udi_nsr_exp_rx_ind_op_t(udi_nic_rx_cb_t *cb);

/* Slot order is part of the interface, since an operation is found by its position:
   channel_event_ind_op is slot 0 and nd_bind_req_op slot 1. The const in the typedef makes every
   vector of this type read-only. */
typedef const struct {
	udi_channel_event_ind_op_t *channel_event_ind_op;
	udi_nd_bind_req_op_t *nd_bind_req_op;
	udi_nd_unbind_req_op_t *nd_unbind_req_op;
	udi_nd_enable_req_op_t *nd_enable_req_op;
	udi_nd_disable_req_op_t *nd_disable_req_op;
	udi_nd_ctrl_req_op_t *nd_ctrl_req_op;
	udi_nd_info_req_op_t *nd_info_req_op;
} udi_nd_ctrl_ops_t;

typedef const struct {
	udi_channel_event_ind_op_t *channel_event_ind_op;
	udi_nd_tx_req_op_t *nd_tx_req_op;
	udi_nd_exp_tx_req_op_t *nd_exp_tx_req_op;
} udi_nd_tx_ops_t;

typedef const struct {
	udi_channel_event_ind_op_t *channel_event_ind_op;
	udi_nd_rx_rdy_op_t *nd_rx_rdy_op;
} udi_nd_rx_ops_t;

/* Seven slots, which is also the length of the flag array kovra_nsr registers with its vector. */
typedef const struct {
	udi_channel_event_ind_op_t *channel_event_ind_op;
	udi_nsr_bind_ack_op_t *nsr_bind_ack_op;
	udi_nsr_unbind_ack_op_t *nsr_unbind_ack_op;
	udi_nsr_enable_ack_op_t *nsr_enable_ack_op;
	udi_nsr_ctrl_ack_op_t *nsr_ctrl_ack_op;
	udi_nsr_info_ack_op_t *nsr_info_ack_op;
	udi_nsr_status_ind_op_t *nsr_status_ind_op;
} udi_nsr_ctrl_ops_t;

typedef const struct {
	udi_channel_event_ind_op_t *channel_event_ind_op;
	udi_nsr_tx_rdy_op_t *nsr_tx_rdy_op;
} udi_nsr_tx_ops_t;

typedef const struct {
	udi_channel_event_ind_op_t *channel_event_ind_op;
	udi_nsr_rx_ind_op_t *nsr_rx_ind_op;
	udi_nsr_exp_rx_ind_op_t *nsr_exp_rx_ind_op;
} udi_nsr_rx_ops_t;

/* The requester calls these to send an operation over the channel named in the block. The block
   goes to the other side with the call, so the caller must leave it alone until it comes back. */
void udi_nd_bind_req(udi_nic_bind_cb_t *cb, udi_index_t tx_chan_index, udi_index_t rx_chan_index);
void udi_nd_unbind_req(udi_nic_cb_t *cb);
void udi_nd_enable_req(udi_nic_cb_t *cb);
void udi_nd_disable_req(udi_nic_cb_t *cb);
void udi_nd_ctrl_req(udi_nic_ctrl_cb_t *cb);
void udi_nd_info_req(udi_nic_info_cb_t *cb, udi_boolean_t reset_statistics);
void udi_nd_tx_req(udi_nic_tx_cb_t *cb);
void udi_nd_exp_tx_req(udi_nic_tx_cb_t *cb);
void udi_nd_rx_rdy(udi_nic_rx_cb_t *cb);
/* The network driver calls the nsr functions, to answer a request with its own block or to report
   status and received frames. */
void udi_nsr_bind_ack(udi_nic_bind_cb_t *cb, udi_status_t status);
void udi_nsr_unbind_ack(udi_nic_cb_t *cb, udi_status_t status);
void udi_nsr_enable_ack(udi_nic_cb_t *cb, udi_status_t status);
void udi_nsr_ctrl_ack(udi_nic_ctrl_cb_t *cb, udi_status_t status);
void udi_nsr_info_ack(udi_nic_info_cb_t *cb);
void udi_nsr_status_ind(udi_nic_status_cb_t *cb);
void udi_nsr_tx_rdy(udi_nic_tx_cb_t *cb);
void udi_nsr_rx_ind(udi_nic_rx_cb_t *cb);
void udi_nsr_exp_rx_ind(udi_nic_rx_cb_t *cb);

#ifdef __cplusplus
}
#endif

#endif
