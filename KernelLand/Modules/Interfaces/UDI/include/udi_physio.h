/*
 * Physical I/O services of the Uniform Driver Interface 1.01 as this
 * environment offers them: PIO handles and transaction lists, the bus
 * bridge metalanguage with interrupt attachment and event delivery, and
 * DMA constraints (only their editing is implemented).
 */
#ifndef UDI_PHYSIO_H_INCLUDED
#define UDI_PHYSIO_H_INCLUDED

#include "udi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- PIO ---- */
typedef struct udi_pio_handle_s *udi_pio_handle_t;
/* As the preprocessing handle of an interrupt attach, a null handle means that there is no
   transaction list to run. */
#define UDI_NULL_PIO_HANDLE NULL

/* One step of a transaction list. pio_op holds the operation and, in classes A and B, a register
   number in its low three bits; tran_size is one of the log2 codes below. */
typedef struct {
	udi_ubit8_t pio_op;
	udi_ubit8_t tran_size;
	udi_ubit16_t operand;
} udi_pio_trans_t;

/* Registers */
#define UDI_PIO_R0 0
/* Register numbers take bits 0 to 2 of pio_op, so they can be ORed into class A and class B
   operations. */
#define UDI_PIO_R1 1
#define UDI_PIO_R2 2
#define UDI_PIO_R3 3
#define UDI_PIO_R4 4
#define UDI_PIO_R5 5
#define UDI_PIO_R6 6
#define UDI_PIO_R7 7
/* Addressing modes (class A and repeated transfers) */
#define UDI_PIO_DIRECT 0x00
/* The mode takes bits 3 and 4. With DIRECT the register itself is the data; in the other modes it
   says where in scratch, buffer or memory the data lies. */
#define UDI_PIO_SCRATCH 0x08
#define UDI_PIO_BUF 0x10
#define UDI_PIO_MEM 0x18
/* Class A */
#define UDI_PIO_IN 0x00
/* Class A operations use bits 5 and 6 and leave bit 7 clear. UDI_PIO_OUT | UDI_PIO_BUF |
   UDI_PIO_R2 is 0x20 | 0x10 | 2 = 0x32. */
#define UDI_PIO_OUT 0x20
#define UDI_PIO_LOAD 0x40
#define UDI_PIO_STORE 0x60
/* Class B */
#define UDI_PIO_LOAD_IMM 0x80
/* Class B codes are 8 apart, which leaves room for a register but not for an addressing mode:
   UDI_PIO_ADD_IMM | UDI_PIO_R5 is 0xE5. */
#define UDI_PIO_CSKIP 0x88
#define UDI_PIO_IN_IND 0x90
#define UDI_PIO_OUT_IND 0x98
#define UDI_PIO_SHIFT_LEFT 0xA0
#define UDI_PIO_SHIFT_RIGHT 0xA8
#define UDI_PIO_AND 0xB0
#define UDI_PIO_AND_IMM 0xB8
#define UDI_PIO_OR 0xC0
#define UDI_PIO_OR_IMM 0xC8
#define UDI_PIO_XOR 0xD0
#define UDI_PIO_ADD 0xD8
#define UDI_PIO_ADD_IMM 0xE0
#define UDI_PIO_SUB 0xE8
/* Class C */
#define UDI_PIO_BRANCH 0xF0
/* From 0xF0 up the whole byte is the operation. No register can be ORed in: UDI_PIO_BRANCH | 1
   would be UDI_PIO_LABEL. */
#define UDI_PIO_LABEL 0xF1
#define UDI_PIO_REP_IN_IND 0xF2
#define UDI_PIO_REP_OUT_IND 0xF3
#define UDI_PIO_DELAY 0xF4
#define UDI_PIO_BARRIER 0xF5
#define UDI_PIO_SYNC 0xF6
#define UDI_PIO_SYNC_OUT 0xF7
#define UDI_PIO_DEBUG 0xF8
#define UDI_PIO_END 0xFE
#define UDI_PIO_END_IMM 0xFF
/* CSKIP conditions */
#define UDI_PIO_Z 0
/* The condition goes into the operand of CSKIP and is tested on the register named in pio_op; when
   it holds, the next transaction is skipped. */
#define UDI_PIO_NZ 1
#define UDI_PIO_NEG 2
#define UDI_PIO_NNEG 3
/* Transfer sizes (log2 of bytes) */
#define UDI_PIO_1BYTE 0
/* The size in bytes is 1 << code, so code 5 stands for 32 bytes. */
#define UDI_PIO_2BYTE 1
#define UDI_PIO_4BYTE 2
#define UDI_PIO_8BYTE 3
#define UDI_PIO_16BYTE 4
#define UDI_PIO_32BYTE 5
/* Repeated transfer operand */
#define UDI_PIO_STRIDE_NONE 0
/* These are codes, not distances: UDI_PIO_STRIDE_4 is 3, so that every stride fits the two bits it
   gets in UDI_PIO_REP_ARGS. */
#define UDI_PIO_STRIDE_1 1
#define UDI_PIO_STRIDE_2 2
#define UDI_PIO_STRIDE_4 3
/* Bits 0-4 hold mode and memory register, 5-6 the memory stride, 7-9 the PIO register, 10-11 the
   PIO stride and 13-15 the count register. (UDI_PIO_MEM, 1, 1, 2, 0, 3) gives 0x19 | 0x20 | 0x100
   | 0x6000 = 0x6139. Nothing is masked, so an argument that is too large spills into the next
   field. */
#define UDI_PIO_REP_ARGS(mode, mem_reg, mem_stride, pio_reg, pio_stride, cnt_reg)                            \
	((udi_ubit16_t)((mode) | (mem_reg) | ((mem_stride) << 5) | ((pio_reg) << 7) | ((pio_stride) << 10) | \
	                ((cnt_reg) << 13)))

/* PIO attributes */
#define UDI_PIO_STRICTORDER (1U << 15)
/* The attributes are separate bits from 7 to 15, to be ORed together into the 16-bit
   pio_attributes of udi_pio_map. */
#define UDI_PIO_UNORDERED_OK (1U << 14)
#define UDI_PIO_MERGING_OK (1U << 13)
#define UDI_PIO_LOADCACHING_OK (1U << 12)
#define UDI_PIO_STORECACHING_OK (1U << 11)
#define UDI_PIO_BIG_ENDIAN (1U << 10)
#define UDI_PIO_LITTLE_ENDIAN (1U << 9)
#define UDI_PIO_NEVERSWAP (1U << 8)
#define UDI_PIO_UNALIGNED (1U << 7)

/* Passed as regset_idx to udi_pio_map, it selects the function's configuration space instead of a
   BAR. */
#define UDI_PCI_CONFIG_SPACE 255

typedef void udi_pio_map_call_t(udi_cb_t *gcb, udi_pio_handle_t new_pio_handle);
/* new_buf takes the place of the buffer given to udi_pio_trans and may be a different one, so the
   callback has to store it, as pci_intr_handle__trans_done does. result is the value the list
   ended with. */
typedef void udi_pio_trans_call_t(udi_cb_t *gcb, udi_buf_t *new_buf, udi_status_t status,
                                  udi_ubit16_t result);

/* The list is tied to the handle here; udi_pio_trans later names just a label in it. The handle
   arrives through the callback, not as a return value. */
void udi_pio_map(udi_pio_map_call_t *callback, udi_cb_t *gcb, udi_ubit32_t regset_idx,
                 udi_ubit32_t base_offset, udi_ubit32_t length, udi_pio_trans_t *trans_list,
                 udi_ubit16_t list_length, udi_ubit16_t pio_attributes, udi_ubit32_t pace,
                 udi_index_t serialization_domain);
void udi_pio_unmap(udi_pio_handle_t pio_handle);
/* Runs the handle's list from start_label, where 0 means its beginning. kovra_pci passes a null
   callback when it has no use for the outcome. */
void udi_pio_trans(udi_pio_trans_call_t *callback, udi_cb_t *gcb, udi_pio_handle_t pio_handle,
                   udi_index_t start_label, udi_buf_t *buf, void *mem_ptr);
udi_ubit32_t udi_pio_atmic_sizes(udi_pio_handle_t pio_handle);

/* ---- DMA constraints ---- */
typedef struct udi_dma_constraints_s *udi_dma_constraints_t;
#define UDI_NULL_DMA_CONSTRAINTS NULL
typedef udi_ubit8_t udi_dma_constraints_attr_t;
typedef struct {
	udi_dma_constraints_attr_t attr_type;
	udi_ubit32_t attr_value;
} udi_dma_constraints_attr_spec_t;
/* With this flag the attributes are applied to a copy and src_constraints stays as it was. */
#define UDI_DMA_CONSTRAINTS_COPY (1U << 0)
typedef void udi_dma_constraints_attr_set_call_t(udi_cb_t *gcb, udi_dma_constraints_t new_constraints,
                                                 udi_status_t status);
void udi_dma_constraints_attr_set(udi_dma_constraints_attr_set_call_t *callback, udi_cb_t *gcb,
                                  udi_dma_constraints_t src_constraints,
                                  const udi_dma_constraints_attr_spec_t *attr_list, udi_ubit16_t list_length,
                                  udi_ubit8_t flags);
void udi_dma_constraints_free(udi_dma_constraints_t constraints);

/* ---- Bus bridge metalanguage ---- */
#define UDI_BUS_DEVICE_OPS_NUM 1
/* kovra_pci registers its vectors under 2 and 4 and addresses interrupt events to number 3, the
   child driver's handler. */
#define UDI_BUS_BRIDGE_OPS_NUM 2
#define UDI_BUS_INTR_HANDLER_OPS_NUM 3
#define UDI_BUS_INTR_DISPATCH_OPS_NUM 4

#define UDI_BUS_BIND_CB_NUM 1
#define UDI_BUS_INTR_ATTACH_CB_NUM 2
#define UDI_BUS_INTR_DETACH_CB_NUM 3
#define UDI_BUS_INTR_EVENT_CB_NUM 4

#define UDI_DMA_BIG_ENDIAN (1U << 5)
#define UDI_DMA_LITTLE_ENDIAN (1U << 6)
#define UDI_DMA_ANY_ENDIAN (1U << 0)

/* intr_flags of udi_intr_event_ind */
#define UDI_INTR_MASKING_NOT_REQUIRED (1U << 0)
/* kovra_pci sets UDI_INTR_PREPROCESSED when a list has run for the event, and passes 0 when the
   driver attached without one. */
#define UDI_INTR_OVERRUN_OCCURRED (1U << 1)
#define UDI_INTR_PREPROCESSED (1U << 2)
/* Preprocessing results in scratch byte 0 */
#define UDI_INTR_UNCLAIMED (1U << 0)
/* Either of the two bits makes kovra_pci put the block back into its ring instead of delivering
   it. */
#define UDI_INTR_NO_EVENT (1U << 1)

typedef struct {
	udi_cb_t gcb;
} udi_bus_bind_cb_t;

typedef struct {
	udi_cb_t gcb;
	/* kovra_pci accepts just 0 here and answers other values with UDI_STAT_MISTAKEN_IDENTITY. */
	udi_index_t interrupt_idx;
	udi_ubit8_t min_event_pend;
	/* May be null. Otherwise kovra_pci starts its list at label 0 after the first event block
	   arrives, and at 1, 2 or 3 on an interrupt. */
	udi_pio_handle_t preprocessing_handle;
} udi_intr_attach_cb_t;

typedef struct {
	udi_cb_t gcb;
	udi_index_t interrupt_idx;
} udi_intr_detach_cb_t;

typedef struct {
	udi_cb_t gcb;
	/* Handed to the preprocessing list and then replaced by the buffer that the list returns. */
	udi_buf_t *event_buf;
	udi_ubit16_t intr_result;
} udi_intr_event_cb_t;

typedef void udi_bus_bind_req_op_t(udi_bus_bind_cb_t *cb);
typedef void udi_bus_unbind_req_op_t(udi_bus_bind_cb_t *cb);
typedef void udi_intr_attach_req_op_t(udi_intr_attach_cb_t *cb);
typedef void udi_intr_detach_req_op_t(udi_intr_detach_cb_t *cb);
typedef void udi_bus_bind_ack_op_t(udi_bus_bind_cb_t *cb, udi_dma_constraints_t dma_constraints,
                                   udi_ubit8_t preferred_endianness, udi_status_t status);
typedef void udi_bus_unbind_ack_op_t(udi_bus_bind_cb_t *cb);
typedef void udi_intr_attach_ack_op_t(udi_intr_attach_cb_t *cb, udi_status_t status);
typedef void udi_intr_detach_ack_op_t(udi_intr_detach_cb_t *cb);
typedef void udi_intr_event_ind_op_t(udi_intr_event_cb_t *cb, udi_ubit8_t flags);
typedef void udi_intr_event_rdy_op_t(udi_intr_event_cb_t *cb);

typedef const struct {
	udi_channel_event_ind_op_t *channel_event_ind_op;
	udi_bus_bind_ack_op_t *bus_bind_ack_op;
	udi_bus_unbind_ack_op_t *bus_unbind_ack_op;
	udi_intr_attach_ack_op_t *intr_attach_ack_op;
	udi_intr_detach_ack_op_t *intr_detach_ack_op;
} udi_bus_device_ops_t;

typedef const struct {
	udi_channel_event_ind_op_t *channel_event_ind_op;
	udi_bus_bind_req_op_t *bus_bind_req_op;
	udi_bus_unbind_req_op_t *bus_unbind_req_op;
	udi_intr_attach_req_op_t *intr_attach_req_op;
	udi_intr_detach_req_op_t *intr_detach_req_op;
} udi_bus_bridge_ops_t;

/* intr_event_ind_op sits in slot 1, the number Deliver in kovra_pci uses for it. */
typedef const struct {
	udi_channel_event_ind_op_t *channel_event_ind_op;
	udi_intr_event_ind_op_t *intr_event_ind_op;
} udi_intr_handler_ops_t;

typedef const struct {
	udi_channel_event_ind_op_t *channel_event_ind_op;
	udi_intr_event_rdy_op_t *intr_event_rdy_op;
} udi_intr_dispatcher_ops_t;

/* Calls of the child driver towards the bridge; the bridge answers with the matching ack and the
   same block. */
void udi_bus_bind_req(udi_bus_bind_cb_t *cb);
void udi_bus_unbind_req(udi_bus_bind_cb_t *cb);
void udi_intr_attach_req(udi_intr_attach_cb_t *cb);
void udi_intr_detach_req(udi_intr_detach_cb_t *cb);
void udi_bus_bind_ack(udi_bus_bind_cb_t *cb, udi_dma_constraints_t dma_constraints,
                      udi_ubit8_t preferred_endianness, udi_status_t status);
void udi_bus_unbind_ack(udi_bus_bind_cb_t *cb);
void udi_intr_attach_ack(udi_intr_attach_cb_t *cb, udi_status_t status);
void udi_intr_detach_ack(udi_intr_detach_cb_t *cb);
/* An event block goes round: the driver lends it with udi_intr_event_rdy, the dispatcher sends it
   back with udi_intr_event_ind, and the driver returns it once the event is handled. */
void udi_intr_event_ind(udi_intr_event_cb_t *cb, udi_ubit8_t flags);
void udi_intr_event_rdy(udi_intr_event_cb_t *cb);
/* Fillers for the two interrupt slots of udi_bus_device_ops_t, for drivers that attach no
   interrupt. */
void udi_intr_attach_ack_unused(udi_intr_attach_cb_t *cb, udi_status_t status);
void udi_intr_detach_ack_unused(udi_intr_detach_cb_t *cb);

#ifdef __cplusplus
}
#endif

#endif
