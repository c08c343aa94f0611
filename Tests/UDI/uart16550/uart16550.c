/*
 * uart16550: a UDI driver for the 16550 UARTs of QEMU's pci-serial and
 * pci-serial-2x. It binds under the PCI bridge, maps an 8-byte PIO window
 * per UART (a second window at +8 only maps on a function whose I/O BAR
 * is large enough, which is how the two-port card is told apart), and
 * enumerates one GIO child per UART with gio_type "uart".
 *
 * Receive: the interrupt handler drains each UART's receive FIFO with a
 * bounded PIO loop into a ring per port and tells the bound client with a
 * GIO event; reads take at most what was asked and answer short reads with
 * xfer_nak(UDI_STAT_DATA_UNDERRUN). Transmit: writes go out in chunks of
 * 256 bytes by a PIO loop that polls the line status for at most 10000
 * tries per byte. Everything runs in the driver's one region.
 */
#include <udi.h>
#include <udi_physio.h>

/* Bounds ports[] in rdata_t and the child IDs that port_child accepts. The probing in port0_mapped
   and port1_mapped is written out for exactly two windows, so raising this number alone adds no
   port. */
#define MAX_PORTS 2
#define RX_RING 4096
/* Largest transfer per PIO run. The receive program stops at this count, the transmit program
   reads its length word at mem[CHUNK], and iobuf, the read buffer and the write loop are all sized
   from it, so they change together. */
#define CHUNK 256

/* ops and control-block indices */
#define OPS_BUS 1
#define OPS_GIO 2
#define OPS_INTR 3
#define CB_BUS_BIND 1
#define CB_INTR_ATTACH 2
#define CB_INTR_EVENT 3
#define CB_GIO_BIND 4
#define CB_GIO_EVENT 5
#define CB_GIO_XFER 6

/* PIO labels */
#define L_RX 1
#define L_TX 2
/* Offset 1 is written twice with different meanings: first as the interrupt enable register, then,
   once 0x80 in offset 3 has exposed the divisor latch, as the divisor's high byte. The divisor
   becomes 1, and writing 0x03 to offset 3 hides the latch again and sets the frame format. */
#define L_INIT 10
/* Kept apart from L_INIT so that no UART raises a receive interrupt before the handler is attached
   and holds event control blocks. */
#define L_ENABLE 11

typedef struct {
	udi_pio_handle_t pio;
	udi_ubit8_t rx[RX_RING];
	/* rx_head indexes the oldest unread byte and rx_count runs from 0 to RX_RING; the next free
	   slot is derived from the two, so full and empty stay distinct. */
	int rx_head, rx_count;
	udi_ubit32_t rx_dropped;
	udi_gio_event_cb_t *event_cb;
	/* Set while event_cb is out with the client. The port has a single event block, so it must not
	   be sent again until gio_event_res clears this. */
	int event_busy;
	int bound;
} port_t;

typedef struct {
	udi_init_context_t init_context;
	/* The bind event still owed a completion. It is held through the whole asynchronous bring-up
	   and handed back by uart_fail. */
	udi_channel_event_cb_t *active_cb;
	udi_bus_bind_cb_t *bus_cb;
	udi_channel_t intr_channel;
	int nports;
	int enum_next;
	/* Tells rx_drained which port the current drain belongs to. It is set just before each
	   udi_pio_trans, so the callback must run before the next loop pass changes it. */
	int cur_port;
	/* Byte count passed between steps: from gio_xfer_req to read_written for a read, and from
	   tx_done back to the send loop for a write. */
	udi_size_t pending;
	udi_ubit8_t iobuf[CHUNK + 4];
	port_t ports[MAX_PORTS];
} rdata_t;

#define T(op, size, operand)                                                                                 \
	{                                                                                                    \
		(op), (size), (operand)                                                                      \
	}
#define B1 UDI_PIO_1BYTE
#define B2 UDI_PIO_2BYTE

/* CSKIP skips the next instruction when its condition holds. In receive, bit 0 of offset 5 says a
   byte is waiting. The limit test adds 0x10000 - 256 to the count: at 255 this gives 0xFFFF, which
   is negative, so the loop goes on; at 256 it wraps to 0 and the loop ends. In transmit, bit 0x20
   says the transmitter can take a byte, and adding 0xFFFF decrements a 16-bit register. R5 counts
   the polls for one byte and is reloaded for the next; when it reaches 0, the program ends with
   the bytes sent so far. */
static udi_pio_trans_t uart_trans[] = {
    /* receive: drain the FIFO into mem[0..255]; result = bytes */
    T(UDI_PIO_LABEL, 0, L_RX),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R1, B2, 0),
    T(UDI_PIO_LABEL, 0, 20),
    T(UDI_PIO_IN | UDI_PIO_DIRECT | UDI_PIO_R0, B1, 5),
    T(UDI_PIO_AND_IMM | UDI_PIO_R0, B1, 1),
    T(UDI_PIO_CSKIP | UDI_PIO_R0, B1, UDI_PIO_NZ),
    T(UDI_PIO_BRANCH, 0, 21),
    T(UDI_PIO_IN | UDI_PIO_DIRECT | UDI_PIO_R2, B1, 0),
    T(UDI_PIO_STORE | UDI_PIO_MEM | UDI_PIO_R1, B1, UDI_PIO_R2),
    T(UDI_PIO_ADD_IMM | UDI_PIO_R1, B2, 1),
    T(UDI_PIO_LOAD | UDI_PIO_DIRECT | UDI_PIO_R1, B2, UDI_PIO_R4),
    T(UDI_PIO_ADD_IMM | UDI_PIO_R4, B2, 0x10000 - CHUNK),
    T(UDI_PIO_CSKIP | UDI_PIO_R4, B2, UDI_PIO_NEG),
    T(UDI_PIO_BRANCH, 0, 21),
    T(UDI_PIO_BRANCH, 0, 20),
    T(UDI_PIO_LABEL, 0, 21),
    T(UDI_PIO_END, B2, UDI_PIO_R1),
    /* transmit mem[0..count-1], count at mem[256]; result = bytes sent */
    T(UDI_PIO_LABEL, 0, L_TX),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R0, B2, CHUNK),
    T(UDI_PIO_LOAD | UDI_PIO_MEM | UDI_PIO_R0, B2, UDI_PIO_R6),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R1, B2, 0),
    T(UDI_PIO_LABEL, 0, 30),
    T(UDI_PIO_LOAD | UDI_PIO_DIRECT | UDI_PIO_R6, B2, UDI_PIO_R4),
    T(UDI_PIO_CSKIP | UDI_PIO_R4, B2, UDI_PIO_NZ),
    T(UDI_PIO_BRANCH, 0, 31),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R5, B2, 10000),
    T(UDI_PIO_LABEL, 0, 32),
    T(UDI_PIO_IN | UDI_PIO_DIRECT | UDI_PIO_R0, B1, 5),
    T(UDI_PIO_AND_IMM | UDI_PIO_R0, B1, 0x20),
    T(UDI_PIO_CSKIP | UDI_PIO_R0, B1, UDI_PIO_Z),
    T(UDI_PIO_BRANCH, 0, 33),
    T(UDI_PIO_ADD_IMM | UDI_PIO_R5, B2, 0xFFFF),
    T(UDI_PIO_CSKIP | UDI_PIO_R5, B2, UDI_PIO_Z),
    T(UDI_PIO_BRANCH, 0, 32),
    T(UDI_PIO_BRANCH, 0, 31),
    T(UDI_PIO_LABEL, 0, 33),
    T(UDI_PIO_OUT | UDI_PIO_MEM | UDI_PIO_R1, B1, 0),
    T(UDI_PIO_ADD_IMM | UDI_PIO_R1, B2, 1),
    T(UDI_PIO_ADD_IMM | UDI_PIO_R6, B2, 0xFFFF),
    T(UDI_PIO_BRANCH, 0, 30),
    T(UDI_PIO_LABEL, 0, 31),
    T(UDI_PIO_END, B2, UDI_PIO_R1),
    /* 115200 8N1, FIFOs on, OUT2, receive interrupt off */
    T(UDI_PIO_LABEL, 0, L_INIT),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R0, B2, 0),
    T(UDI_PIO_OUT | UDI_PIO_DIRECT | UDI_PIO_R0, B1, 1),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R0, B2, 0x80),
    T(UDI_PIO_OUT | UDI_PIO_DIRECT | UDI_PIO_R0, B1, 3),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R0, B2, 1),
    T(UDI_PIO_OUT | UDI_PIO_DIRECT | UDI_PIO_R0, B1, 0),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R0, B2, 0),
    T(UDI_PIO_OUT | UDI_PIO_DIRECT | UDI_PIO_R0, B1, 1),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R0, B2, 0x03),
    T(UDI_PIO_OUT | UDI_PIO_DIRECT | UDI_PIO_R0, B1, 3),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R0, B2, 0x07),
    T(UDI_PIO_OUT | UDI_PIO_DIRECT | UDI_PIO_R0, B1, 2),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R0, B2, 0x0B),
    T(UDI_PIO_OUT | UDI_PIO_DIRECT | UDI_PIO_R0, B1, 4),
    T(UDI_PIO_END_IMM, B2, 0),
    /* receive interrupt on */
    T(UDI_PIO_LABEL, 0, L_ENABLE),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R0, B2, 1),
    T(UDI_PIO_OUT | UDI_PIO_DIRECT | UDI_PIO_R0, B1, 1),
    T(UDI_PIO_END_IMM, B2, 0),
};
#define N_TRANS (sizeof(uart_trans) / sizeof(uart_trans[0]))

static rdata_t *rd_of(udi_cb_t *gcb)
{
	return (rdata_t *)gcb->context;
}
/* Callbacks on a child's GIO channel carry a udi_child_chan_context_t, not rdata_t itself, so they
   must use this helper; rd_of is for the bus, interrupt and management callbacks. */
static rdata_t *rd_child(udi_cb_t *gcb)
{
	return (rdata_t *)((udi_child_chan_context_t *)gcb->context)->rdata;
}
static int port_child(udi_cb_t *gcb)
{
	/* child_ID is the port index that uart_enumerate_req handed out. A value of MAX_PORTS or more
	   selects port 0, which keeps the index inside ports[]. */
	udi_ubit32_t id = ((udi_child_chan_context_t *)gcb->context)->child_ID;
	return id < MAX_PORTS ? (int)id : 0;
}

/* ---- Management ---- */
static void uart_usage_ind(udi_usage_cb_t *cb, udi_ubit8_t level)
{
	(void)level;
	udi_usage_res(cb);
}

static void uart_enumerate_req(udi_enumerate_cb_t *cb, udi_ubit8_t level)
{
	rdata_t *rd = rd_of(UDI_GCB(cb));
	if (level == UDI_ENUMERATE_START || level == UDI_ENUMERATE_START_RESCAN)
		rd->enum_next = 0;
	else if (level == UDI_ENUMERATE_NEXT)
		rd->enum_next++;
	/* With two ports, START offers child 0, the first NEXT offers child 1, and the second NEXT
	   makes enum_next 2 and answers DONE. */
	if (rd->enum_next >= rd->nports) {
		udi_enumerate_ack(cb, UDI_ENUMERATE_DONE, 0);
		return;
	}
	udi_instance_attr_list_t *a = &cb->attr_list[0];
	udi_memset(a, 0, sizeof(*a));
	udi_strcpy(a->attr_name, "gio_type");
	/* Copies the four letters without a terminator; attr_length carries the size. */
	udi_memcpy(a->attr_value, "uart", 4);
	a->attr_length = 4;
	a->attr_type = UDI_ATTR_STRING;
	cb->attr_valid_length = 1;
	cb->child_ID = (udi_ubit32_t)rd->enum_next;
	udi_enumerate_ack(cb, UDI_ENUMERATE_OK, OPS_GIO);
}

static void uart_devmgmt_req(udi_mgmt_cb_t *cb, udi_ubit8_t op, udi_ubit8_t parent_ID)
{
	udi_devmgmt_ack(cb, 0, UDI_OK);
	(void)op, (void)parent_ID;
}

static void uart_final_cleanup_req(udi_mgmt_cb_t *cb)
{
	udi_final_cleanup_ack(cb);
}

/* ---- Bus side ---- */
static void uart_fail(rdata_t *rd, udi_status_t status)
{
	/* Despite the name, this also reports success: events_allocated calls it with UDI_OK. The
	   pointer is cleared before completing, so a later call finds nothing and the event is
	   completed only once. */
	udi_channel_event_cb_t *active = rd->active_cb;
	rd->active_cb = NULL;
	if (active)
		udi_channel_event_complete(active, status);
}

static void trans_done_ignore(udi_cb_t *gcb, udi_buf_t *buf, udi_status_t status, udi_ubit16_t result)
{
	(void)gcb, (void)buf, (void)status, (void)result;
}

static void events_allocated(udi_cb_t *gcb, udi_cb_t *first)
{
	rdata_t *rd = rd_of(gcb);
	if (!first) {
		uart_fail(rd, UDI_STAT_RESOURCE_UNAVAIL);
		return;
	}
	while (first) {
		/* The link to the next block sits in initiator_context and must be read before the block
		   is handed over by udi_intr_event_rdy. */
		udi_cb_t *next = (udi_cb_t *)first->initiator_context;
		first->initiator_context = NULL;
		first->channel = rd->intr_channel;
		udi_intr_event_rdy(UDI_MCB(first, udi_intr_event_cb_t));
		first = next;
	}
	/* Receive interrupts go on only now, after the event blocks are queued; the bind event is
	   completed last, when the ports can deliver data. */
	for (int p = 0; p < rd->nports; p++)
		udi_pio_trans(trans_done_ignore, gcb, rd->ports[p].pio, L_ENABLE, NULL, NULL);
	uart_fail(rd, UDI_OK);
}

static void uart_intr_attach_ack(udi_intr_attach_cb_t *cb, udi_status_t status)
{
	rdata_t *rd = rd_of(UDI_GCB(cb));
	udi_cb_free(UDI_GCB(cb));
	if (status != UDI_OK) {
		uart_fail(rd, status);
		return;
	}
	/* The attach block has just been freed, so the bus bind block carries this request. Four event
	   blocks are allocated, above the min_event_pend of 2 set at attach. */
	udi_cb_alloc_batch(events_allocated, UDI_GCB(rd->bus_cb), CB_INTR_EVENT, 4, FALSE, 0, NULL);
}

static void intr_spawned(udi_cb_t *gcb, udi_channel_t new_channel)
{
	rdata_t *rd = rd_of(gcb);
	udi_intr_attach_cb_t *cb = UDI_MCB(gcb, udi_intr_attach_cb_t);
	/* gcb is the freshly allocated attach block, not the bus bind block, which is why the failure
	   path frees it. */
	if (!new_channel) {
		udi_cb_free(gcb);
		uart_fail(rd, UDI_STAT_CANNOT_BIND);
		return;
	}
	rd->intr_channel = new_channel;
	cb->interrupt_idx = 0;
	cb->min_event_pend = 2;
	cb->preprocessing_handle = NULL;
	udi_intr_attach_req(cb);
}

static void attach_cb_allocated(udi_cb_t *gcb, udi_cb_t *new_cb)
{
	rdata_t *rd = rd_of(gcb);
	if (!new_cb) {
		uart_fail(rd, UDI_STAT_RESOURCE_UNAVAIL);
		return;
	}
	/* rd becomes the context of the interrupt channel, which is what lets rd_of work in the
	   interrupt handlers. */
	udi_channel_spawn(intr_spawned, new_cb, gcb->channel, 0, OPS_INTR, rd);
}

static void port1_mapped(udi_cb_t *gcb, udi_pio_handle_t h)
{
	rdata_t *rd = rd_of(gcb);
	rd->ports[1].pio = h;
	/* A null handle here is a normal outcome that means one UART. From now on nports limits every
	   loop over the ports and the number of children enumerated. */
	rd->nports = h ? 2 : 1;
	for (int p = 0; p < rd->nports; p++)
		udi_pio_trans(trans_done_ignore, gcb, rd->ports[p].pio, L_INIT, NULL, NULL);
	udi_cb_alloc(attach_cb_allocated, gcb, CB_INTR_ATTACH, gcb->channel);
}

static void port0_mapped(udi_cb_t *gcb, udi_pio_handle_t h)
{
	rdata_t *rd = rd_of(gcb);
	if (!h) {
		uart_fail(rd, UDI_STAT_CANNOT_BIND);
		return;
	}
	rd->ports[0].pio = h;
	/* The second UART's registers start 8 bytes after the first's in the same register set. The
	   same program serves both, since its offsets are relative to the mapped window. */
	udi_pio_map(port1_mapped, gcb, 0, 8, 8, uart_trans, N_TRANS, UDI_PIO_LITTLE_ENDIAN, 0, 0);
}

static void uart_bus_bind_ack(udi_bus_bind_cb_t *cb, udi_dma_constraints_t dma, udi_ubit8_t endianness,
                              udi_status_t status)
{
	rdata_t *rd = rd_of(UDI_GCB(cb));
	(void)dma, (void)endianness;
	if (status != UDI_OK) {
		uart_fail(rd, status);
		return;
	}
	udi_pio_map(port0_mapped, UDI_GCB(cb), 0, 0, 8, uart_trans, N_TRANS, UDI_PIO_LITTLE_ENDIAN, 0, 0);
}

static void uart_bus_channel_event_ind(udi_channel_event_cb_t *cb)
{
	rdata_t *rd = rd_of(UDI_GCB(cb));
	/* Only a bound event that brings a bind block starts the bring-up. A bound event without one
	   is refused, and other events are completed at once with UDI_OK. */
	if (cb->event != UDI_CHANNEL_BOUND || !cb->params.parent_bound.bind_cb) {
		udi_channel_event_complete(cb,
		                           cb->event == UDI_CHANNEL_BOUND ? UDI_STAT_CANNOT_BIND : UDI_OK);
		return;
	}
	/* The event is not completed here. The chain runs through bus bind, two PIO maps, attach
	   block, channel spawn, interrupt attach and event blocks, and each failing step ends it
	   through uart_fail. */
	rd->active_cb = cb;
	rd->bus_cb = UDI_MCB(cb->params.parent_bound.bind_cb, udi_bus_bind_cb_t);
	udi_bus_bind_req(rd->bus_cb);
}

static void uart_bus_unbind_ack(udi_bus_bind_cb_t *cb)
{
	(void)cb;
}

/* ---- Interrupts ---- */
static void notify(port_t *p)
{
	/* Bytes that arrive while an event is outstanding send no second one. They stay in the ring,
	   and gio_event_res calls this again, so a ring that is still not empty is announced once
	   more. */
	if (!p->bound || p->event_busy || !p->event_cb || p->rx_count == 0)
		return;
	p->event_busy = 1;
	p->event_cb->event_code = 0;
	udi_gio_event_ind(p->event_cb);
}

static void rx_drained(udi_cb_t *gcb, udi_buf_t *buf, udi_status_t status, udi_ubit16_t result)
{
	rdata_t *rd = rd_of(gcb);
	port_t *p = &rd->ports[rd->cur_port];
	(void)buf;
	if (status != UDI_OK)
		return;
	for (int i = 0; i < result && i < CHUNK; i++) {
		/* When the ring is full the new byte is dropped and counted, and the older unread bytes
		   are kept. */
		if (p->rx_count == RX_RING) {
			p->rx_dropped++;
			continue;
		}
		/* With rx_head 4090 and rx_count 10, the byte goes to 4100 % 4096, slot 4. */
		p->rx[(p->rx_head + p->rx_count) % RX_RING] = rd->iobuf[i];
		p->rx_count++;
	}
}

static void uart_intr_event_ind(udi_intr_event_cb_t *cb, udi_ubit8_t flags)
{
	rdata_t *rd = rd_of(UDI_GCB(cb));
	(void)flags;
	for (int p = 0; p < rd->nports; p++) {
		rd->cur_port = p;
		/* Both ports drain into the same iobuf, so rx_drained must have copied one port's bytes to
		   its ring before the next port is read. */
		udi_pio_trans(rx_drained, UDI_GCB(cb), rd->ports[p].pio, L_RX, NULL, rd->iobuf);
	}
	/* The block goes back before the clients are told, and cb is not touched after this. */
	udi_intr_event_rdy(cb);
	for (int p = 0; p < rd->nports; p++)
		notify(&rd->ports[p]);
}

static void uart_intr_channel_event_ind(udi_channel_event_cb_t *cb)
{
	udi_channel_event_complete(cb, UDI_OK);
}

/* ---- GIO provider ---- */
static void gio_channel_event_ind(udi_channel_event_cb_t *cb)
{
	udi_channel_event_complete(cb, UDI_OK);
}

static void event_cb_allocated(udi_cb_t *gcb, udi_cb_t *new_cb)
{
	rdata_t *rd = rd_child(gcb);
	port_t *p = &rd->ports[port_child(gcb)];
	if (!new_cb) {
		udi_gio_bind_ack(UDI_MCB(gcb, udi_gio_bind_cb_t), 0, 0, UDI_STAT_RESOURCE_UNAVAIL);
		return;
	}
	/* The event block is stored before bound is set, and the bind is acknowledged before notify
	   runs, so a client hears of data only after its bind has completed. Bytes received before the
	   bind are still in the ring and are announced then. */
	p->event_cb = UDI_MCB(new_cb, udi_gio_event_cb_t);
	p->bound = 1;
	udi_gio_bind_ack(UDI_MCB(gcb, udi_gio_bind_cb_t), 0, 0, UDI_OK);
	notify(p);
}

static void gio_bind_req(udi_gio_bind_cb_t *cb)
{
	udi_cb_alloc(event_cb_allocated, UDI_GCB(cb), CB_GIO_EVENT, UDI_GCB(cb)->channel);
}

static void gio_unbind_req(udi_gio_bind_cb_t *cb)
{
	rdata_t *rd = rd_child(UDI_GCB(cb));
	/* This only stops the events. Interrupts stay on, and received bytes still enter the ring. */
	rd->ports[port_child(UDI_GCB(cb))].bound = 0;
	udi_gio_unbind_ack(cb);
}

static void read_written(udi_cb_t *gcb, udi_buf_t *buf)
{
	udi_gio_xfer_cb_t *cb = UDI_MCB(gcb, udi_gio_xfer_cb_t);
	rdata_t *rd = rd_child(gcb);
	udi_size_t got = rd->pending;
	cb->data_buf = buf;
	/* An empty ring leaves got at 0, so the read is answered with the underrun status and does not
	   wait for data. */
	if (buf && got == buf->buf_size && got > 0)
		udi_gio_xfer_ack(cb);
	else
		udi_gio_xfer_nak(cb, UDI_STAT_DATA_UNDERRUN);
}

static void tx_done(udi_cb_t *gcb, udi_buf_t *buf, udi_status_t status, udi_ubit16_t result)
{
	(void)buf;
	/* A failed run counts as 0 bytes sent, which the send loop takes as a stall. */
	rd_child(gcb)->pending = status == UDI_OK ? result : 0;
}

static void gio_xfer_req(udi_gio_xfer_cb_t *cb)
{
	rdata_t *rd = rd_child(UDI_GCB(cb));
	port_t *p = &rd->ports[port_child(UDI_GCB(cb))];
	/* A request without a buffer counts as length 0: a read then takes nothing from the ring, and
	   a write sends nothing. */
	udi_size_t want = cb->data_buf ? cb->data_buf->buf_size : 0;
	if (cb->op == UDI_GIO_OP_READ) {
		udi_ubit8_t tmp[CHUNK];
		udi_size_t n = 0;
		/* One read returns at most 256 bytes, the size of tmp; the rest stays in the ring for
		   later reads. */
		if (want > CHUNK)
			want = CHUNK;
		while (n < want && p->rx_count) {
			tmp[n++] = p->rx[p->rx_head];
			p->rx_head = (p->rx_head + 1) % RX_RING;
			p->rx_count--;
		}
		rd->pending = n;
		udi_buf_write(read_written, UDI_GCB(cb), tmp, n, cb->data_buf, 0,
		              cb->data_buf ? cb->data_buf->buf_size : 0, NULL);
		return;
	}
	if (cb->op == UDI_GIO_OP_WRITE) {
		/* A transmitter that stays busy (the far end not reading) gets
		 * bounded retries, each of at most 10000 polls per byte. */
		int stalls = 0;
		/* off moves by what was really sent, so a partial run resumes at the first unsent byte. A
		   600-byte write normally goes out as 256, 256 and 88; if the second run sends only 100,
		   the next starts at 356 with 244 bytes. stalls counts the runs that sent nothing over the
		   whole request and is not reset by progress. */
		for (udi_size_t off = 0; off < want && stalls < 200;) {
			udi_size_t n = want - off < CHUNK ? want - off : CHUNK;
			udi_buf_read(cb->data_buf, off, n, rd->iobuf);
			/* The length follows the data area, low byte first, where the transmit program loads
			   it: 256 is stored as 0x00, 0x01. */
			rd->iobuf[CHUNK] = (udi_ubit8_t)n;
			rd->iobuf[CHUNK + 1] = (udi_ubit8_t)(n >> 8);
			rd->pending = 0;
			udi_pio_trans(tx_done, UDI_GCB(cb), p->pio, L_TX, NULL, rd->iobuf);
			/* pending is read straight after the call, so the loop depends on tx_done having run
			   before udi_pio_trans returns. */
			if (rd->pending == 0)
				stalls++;
			off += rd->pending;
		}
		udi_gio_xfer_ack(cb);
		return;
	}
	udi_gio_xfer_nak(cb, UDI_STAT_NOT_UNDERSTOOD);
}

static void gio_event_res(udi_gio_event_cb_t *cb)
{
	rdata_t *rd = rd_child(UDI_GCB(cb));
	port_t *p = &rd->ports[port_child(UDI_GCB(cb))];
	/* The client has returned the event block, so it may be sent again; bytes still unread trigger
	   a new event at once. */
	p->event_busy = 0;
	notify(p);
}

/* ---- Init records ---- */
static udi_mgmt_ops_t uart_mgmt_ops = {uart_usage_ind, uart_enumerate_req, uart_devmgmt_req,
                                       uart_final_cleanup_req};
static udi_bus_device_ops_t uart_bus_ops = {uart_bus_channel_event_ind, uart_bus_bind_ack,
                                            uart_bus_unbind_ack, uart_intr_attach_ack,
                                            udi_intr_detach_ack_unused};
static udi_intr_handler_ops_t uart_intr_ops = {uart_intr_channel_event_ind, uart_intr_event_ind};
static udi_gio_provider_ops_t uart_gio_ops = {gio_channel_event_ind, gio_bind_req, gio_unbind_req,
                                              gio_xfer_req, gio_event_res};
/* One array serves all four ops vectors, the longest of which has five entries. */
static const udi_ubit8_t op_flags[8] = {0};

static udi_primary_init_t uart_pri = {&uart_mgmt_ops, op_flags, 0, 1, sizeof(rdata_t), 0, 0};
/* The OPS_GIO entry requests a context of sizeof(udi_child_chan_context_t), which rd_child and
   port_child depend on. The zeroed last entry ends the table. */
static udi_ops_init_t uart_ops[] = {
    {OPS_BUS, 1, UDI_BUS_DEVICE_OPS_NUM, 0, (udi_ops_vector_t *)&uart_bus_ops, op_flags},
    {OPS_GIO, 2, UDI_GIO_PROVIDER_OPS_NUM, sizeof(udi_child_chan_context_t),
     (udi_ops_vector_t *)&uart_gio_ops, op_flags},
    {OPS_INTR, 1, UDI_BUS_INTR_HANDLER_OPS_NUM, 0, (udi_ops_vector_t *)&uart_intr_ops, op_flags},
    {0, 0, 0, 0, NULL, NULL}};
/* The indices here are the ones passed to udi_cb_alloc and udi_cb_alloc_batch. The second field
   matches that of the ops table: 1 for bus and interrupt blocks, 2 for GIO. */
static udi_cb_init_t uart_cbs[] = {{CB_BUS_BIND, 1, UDI_BUS_BIND_CB_NUM, 0, 0, NULL},
                                   {CB_INTR_ATTACH, 1, UDI_BUS_INTR_ATTACH_CB_NUM, 0, 0, NULL},
                                   {CB_INTR_EVENT, 1, UDI_BUS_INTR_EVENT_CB_NUM, 1, 0, NULL},
                                   {CB_GIO_BIND, 2, UDI_GIO_BIND_CB_NUM, 0, 0, NULL},
                                   {CB_GIO_EVENT, 2, UDI_GIO_EVENT_CB_NUM, 0, 0, NULL},
                                   {CB_GIO_XFER, 2, UDI_GIO_XFER_CB_NUM, 0, 0, NULL},
                                   {0, 0, 0, 0, 0, NULL}};

udi_init_t udi_init_info = {&uart_pri, NULL, uart_ops, uart_cbs, NULL, NULL};
