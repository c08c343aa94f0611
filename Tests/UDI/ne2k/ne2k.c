/*
 * ne2k: a UDI network driver for QEMU's ne2k_pci (RTL8029, an 8390 with
 * 16 KiB of card memory). It binds under the PCI bridge, maps 32 bytes of
 * BAR0 and drives the card only through PIO transaction lists; there is no
 * DMA. One child with if_media "eth" is enumerated for the NSR.
 *
 * Card memory: pages 0x40-0x45 hold the frame being sent, 0x46-0x7F are
 * the receive ring. The preprocessing list (labels 0-3) runs at interrupt
 * time: it reads and acknowledges ISR, and masks the card (IMR 0) for the
 * last event block or when none is left; the handler turns IMR back on.
 *
 * Receive: the handler (and each returned receive block) drains the ring:
 * every frame's 4-byte header is read by remote DMA, checked (next page
 * inside the ring, length a real frame), and the frame is read by remote
 * DMA straight into the block's rx_buf. A bad header resets the ring.
 * Drains may start on the NSR's thread (rx_rdy is a direct call) and on
 * the interrupt thread at once, so one drain runs at a time (an atomic
 * flag; a second caller asks the first to go round again) and returned
 * blocks go on a lock-free stack popped only by the drain.
 *
 * Transmit: each frame (padded to 60 bytes and an even length) is copied
 * by remote DMA from tx_buf (REP_OUT_IND) and sent; the block goes back
 * at once. Each PIO list runs with interrupts off, so lists from two
 * threads never interleave inside one register sequence.
 */
#include <udi.h>
#include <udi_nic.h>
#include <udi_physio.h>

#define OPS_BUS 1
#define OPS_CTRL 2
#define OPS_TX 3
#define OPS_RX 4
#define OPS_INTR 5
#define CB_BUS_BIND 1
#define CB_INTR_ATTACH 2
#define CB_INTR_EVENT 3

/* Labels 0-3 are the preprocessing ones. */
#define L_IMR_ON 0
#define L_RESET 10
#define L_MAC 11
#define L_RXHDR 12
#define L_RREAD_MEM 13
#define L_RREAD_BUF 14
#define L_TX 15
#define L_BNRY 16

#define RX_START 0x46
#define RX_STOP 0x80
#define TX_PAGE 0x40
#define IMR_BITS 0x15 /* received, receive error, overwrite */
#define MAX_FRAME 1514
#define MIN_FRAME 60
#define DRAIN_BUDGET 64
#define MAX_CHAIN 64

/* Parameter block of the lists (mem_ptr). */
#define IO_RSAR 0  /* 2 bytes */
#define IO_RBCR 2  /* 2 bytes */
#define IO_WORDS 4 /* 16-bit */
#define IO_TBCR 6  /* 2 bytes */
#define IO_BNRY 8
#define IO_CURR 9
#define IO_DATA 16 /* PROM or frame header */

typedef union {
	udi_ubit8_t b[32];
	udi_ubit32_t align;
} ne_io_t;

typedef struct {
	udi_init_context_t init_context;
	udi_channel_event_cb_t *active_cb;
	udi_bus_bind_cb_t *bus_cb;
	udi_pio_handle_t pio;
	udi_channel_t intr_channel, tx_channel, rx_channel;
	udi_index_t rx_idx;
	udi_ubit8_t mac[6];
	int enabled;
	udi_nic_rx_cb_t *volatile rx_free;
	volatile int draining, drain_again;
	udi_ubit32_t rx_dropped;
	struct {
		udi_status_t status;
		udi_buf_t *buf;
	} rxr, txr;
	ne_io_t rxio, txio;
} rdata_t;

#define T(op, size, operand)                                                                                 \
	{                                                                                                    \
		(udi_ubit8_t)(op), (udi_ubit8_t)(size), (udi_ubit16_t)(operand)                              \
	}
#define B1 UDI_PIO_1BYTE
#define B2 UDI_PIO_2BYTE
#define OUTI(reg, val) T(UDI_PIO_LOAD_IMM | UDI_PIO_R0, B2, (val)), T(UDI_PIO_OUT | UDI_PIO_R0, B1, (reg))
#define OUTM(reg, ofs)                                                                                       \
	T(UDI_PIO_LOAD_IMM | UDI_PIO_R7, B2, (ofs)), T(UDI_PIO_OUT | UDI_PIO_MEM | UDI_PIO_R7, B1, (reg))
/* Remote-DMA setup from the parameter block; count words in R3. */
#define RDMA_SETUP(cmd)                                                                                      \
	OUTM(0x08, IO_RSAR), OUTM(0x09, IO_RSAR + 1), OUTM(0x0A, IO_RBCR), OUTM(0x0B, IO_RBCR + 1),          \
	    OUTI(0x00, (cmd)), T(UDI_PIO_LOAD_IMM | UDI_PIO_R7, B2, IO_WORDS),                               \
	    T(UDI_PIO_LOAD | UDI_PIO_MEM | UDI_PIO_R7, B2, UDI_PIO_R3),                                      \
	    T(UDI_PIO_LOAD_IMM | UDI_PIO_R2, B2, 0x10)

static udi_pio_trans_t ne_trans[] = {
    /* 0: interrupts on */
    T(UDI_PIO_LABEL, 0, L_IMR_ON),
    OUTI(0x0F, IMR_BITS),
    T(UDI_PIO_END_IMM, B2, 0),
    /* 1: read ISR, "not ours" when none of our bits, else acknowledge */
    T(UDI_PIO_LABEL, 0, 1),
    T(UDI_PIO_IN | UDI_PIO_R0, B1, 0x07),
    T(UDI_PIO_LOAD | UDI_PIO_R0, B2, UDI_PIO_R4),
    T(UDI_PIO_AND_IMM | UDI_PIO_R4, B1, IMR_BITS),
    T(UDI_PIO_CSKIP | UDI_PIO_R4, B1, UDI_PIO_NZ),
    T(UDI_PIO_BRANCH, 0, 9),
    T(UDI_PIO_OUT | UDI_PIO_R0, B1, 0x07),
    T(UDI_PIO_END, B1, UDI_PIO_R0),
    /* 2: the last block: as 1, then the card masked until it comes back */
    T(UDI_PIO_LABEL, 0, 2),
    T(UDI_PIO_IN | UDI_PIO_R0, B1, 0x07),
    T(UDI_PIO_LOAD | UDI_PIO_R0, B2, UDI_PIO_R4),
    T(UDI_PIO_AND_IMM | UDI_PIO_R4, B1, IMR_BITS),
    T(UDI_PIO_CSKIP | UDI_PIO_R4, B1, UDI_PIO_NZ),
    T(UDI_PIO_BRANCH, 0, 9),
    T(UDI_PIO_OUT | UDI_PIO_R0, B1, 0x07),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R4, B2, 0),
    T(UDI_PIO_OUT | UDI_PIO_R4, B1, 0x0F),
    T(UDI_PIO_END, B1, UDI_PIO_R0),
    /* 3: no block left: mask the card */
    T(UDI_PIO_LABEL, 0, 3),
    OUTI(0x0F, 0),
    T(UDI_PIO_END_IMM, B2, 0),
    /* 9: not ours */
    T(UDI_PIO_LABEL, 0, 9),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R1, B2, 0),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R0, B2, UDI_INTR_UNCLAIMED),
    T(UDI_PIO_STORE | UDI_PIO_SCRATCH | UDI_PIO_R1, B1, UDI_PIO_R0),
    T(UDI_PIO_END_IMM, B2, 0),
    /* reset and set up; the PROM's six words land at IO_DATA; result 1
     * when the card never reports the reset */
    T(UDI_PIO_LABEL, 0, L_RESET),
    T(UDI_PIO_IN | UDI_PIO_R0, B1, 0x1F),
    T(UDI_PIO_OUT | UDI_PIO_R0, B1, 0x1F),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R5, B2, 1000),
    T(UDI_PIO_LABEL, 0, 20),
    T(UDI_PIO_IN | UDI_PIO_R0, B1, 0x07),
    T(UDI_PIO_AND_IMM | UDI_PIO_R0, B1, 0x80),
    T(UDI_PIO_CSKIP | UDI_PIO_R0, B1, UDI_PIO_Z),
    T(UDI_PIO_BRANCH, 0, 21),
    T(UDI_PIO_ADD_IMM | UDI_PIO_R5, B2, 0xFFFF),
    T(UDI_PIO_CSKIP | UDI_PIO_R5, B2, UDI_PIO_Z),
    T(UDI_PIO_BRANCH, 0, 20),
    T(UDI_PIO_END_IMM, B2, 1),
    T(UDI_PIO_LABEL, 0, 21),
    OUTI(0x00, 0x21),
    OUTI(0x0E, 0x49),
    OUTI(0x0A, 0),
    OUTI(0x0B, 0),
    OUTI(0x0C, 0x04),
    OUTI(0x0D, 0x02),
    OUTI(0x01, RX_START),
    OUTI(0x03, RX_START),
    OUTI(0x02, RX_STOP),
    OUTI(0x0F, 0),
    OUTI(0x07, 0xFF),
    OUTI(0x08, 0),
    OUTI(0x09, 0),
    OUTI(0x0A, 12),
    OUTI(0x0B, 0),
    OUTI(0x00, 0x0A),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R1, B2, IO_DATA),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R2, B2, 0x10),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R3, B2, 6),
    T(UDI_PIO_REP_IN_IND, B2,
      UDI_PIO_REP_ARGS(UDI_PIO_MEM, UDI_PIO_R1, UDI_PIO_STRIDE_1, UDI_PIO_R2, UDI_PIO_STRIDE_NONE,
                       UDI_PIO_R3)),
    OUTI(0x07, 0xFF),
    T(UDI_PIO_END_IMM, B2, 0),
    /* station address from IO_DATA.., ring current page, start */
    T(UDI_PIO_LABEL, 0, L_MAC),
    OUTI(0x00, 0x61),
    OUTM(0x01, IO_DATA + 0),
    OUTM(0x02, IO_DATA + 1),
    OUTM(0x03, IO_DATA + 2),
    OUTM(0x04, IO_DATA + 3),
    OUTM(0x05, IO_DATA + 4),
    OUTM(0x06, IO_DATA + 5),
    OUTI(0x07, RX_START + 1),
    OUTI(0x00, 0x22),
    OUTI(0x0D, 0x00),
    T(UDI_PIO_END_IMM, B2, 0),
    /* boundary and current page into IO_BNRY/IO_CURR */
    T(UDI_PIO_LABEL, 0, L_RXHDR),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R7, B2, IO_BNRY),
    T(UDI_PIO_IN | UDI_PIO_MEM | UDI_PIO_R7, B1, 0x03),
    OUTI(0x00, 0x62),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R7, B2, IO_CURR),
    T(UDI_PIO_IN | UDI_PIO_MEM | UDI_PIO_R7, B1, 0x07),
    OUTI(0x00, 0x22),
    T(UDI_PIO_END_IMM, B2, 0),
    /* remote read into IO_DATA.. */
    T(UDI_PIO_LABEL, 0, L_RREAD_MEM),
    RDMA_SETUP(0x0A),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R1, B2, IO_DATA),
    T(UDI_PIO_REP_IN_IND, B2,
      UDI_PIO_REP_ARGS(UDI_PIO_MEM, UDI_PIO_R1, UDI_PIO_STRIDE_1, UDI_PIO_R2, UDI_PIO_STRIDE_NONE,
                       UDI_PIO_R3)),
    OUTI(0x07, 0x40),
    T(UDI_PIO_END_IMM, B2, 0),
    /* remote read into the buffer from offset 0 */
    T(UDI_PIO_LABEL, 0, L_RREAD_BUF),
    RDMA_SETUP(0x0A),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R1, B2, 0),
    T(UDI_PIO_REP_IN_IND, B2,
      UDI_PIO_REP_ARGS(UDI_PIO_BUF, UDI_PIO_R1, UDI_PIO_STRIDE_1, UDI_PIO_R2, UDI_PIO_STRIDE_NONE,
                       UDI_PIO_R3)),
    OUTI(0x07, 0x40),
    T(UDI_PIO_END_IMM, B2, 0),
    /* send the buffer: wait (bounded) for the last send, copy, transmit */
    T(UDI_PIO_LABEL, 0, L_TX),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R5, B2, 10000),
    T(UDI_PIO_LABEL, 0, 40),
    T(UDI_PIO_IN | UDI_PIO_R0, B1, 0x00),
    T(UDI_PIO_AND_IMM | UDI_PIO_R0, B1, 0x04),
    T(UDI_PIO_CSKIP | UDI_PIO_R0, B1, UDI_PIO_NZ),
    T(UDI_PIO_BRANCH, 0, 41),
    T(UDI_PIO_ADD_IMM | UDI_PIO_R5, B2, 0xFFFF),
    T(UDI_PIO_CSKIP | UDI_PIO_R5, B2, UDI_PIO_Z),
    T(UDI_PIO_BRANCH, 0, 40),
    T(UDI_PIO_END_IMM, B2, 1),
    T(UDI_PIO_LABEL, 0, 41),
    OUTI(0x07, 0x42),
    RDMA_SETUP(0x12),
    T(UDI_PIO_LOAD_IMM | UDI_PIO_R1, B2, 0),
    T(UDI_PIO_REP_OUT_IND, B2,
      UDI_PIO_REP_ARGS(UDI_PIO_BUF, UDI_PIO_R1, UDI_PIO_STRIDE_1, UDI_PIO_R2, UDI_PIO_STRIDE_NONE,
                       UDI_PIO_R3)),
    OUTI(0x07, 0x40),
    OUTI(0x04, TX_PAGE),
    OUTM(0x05, IO_TBCR),
    OUTM(0x06, IO_TBCR + 1),
    OUTI(0x00, 0x26),
    T(UDI_PIO_END_IMM, B2, 0),
    /* write IO_BNRY to the boundary register */
    T(UDI_PIO_LABEL, 0, L_BNRY),
    OUTM(0x03, IO_BNRY),
    T(UDI_PIO_END_IMM, B2, 0),
};
#define N_TRANS (sizeof(ne_trans) / sizeof(ne_trans[0]))

static rdata_t *rd_of(udi_cb_t *gcb)
{
	return (rdata_t *)gcb->context;
}
static rdata_t *rd_child(udi_cb_t *gcb)
{
	return (rdata_t *)((udi_child_chan_context_t *)gcb->context)->rdata;
}

/* Results of the (synchronous) PIO runs and buffer writes. The receive
 * side (drains) and the transmit side (tx_req) may run on two threads at
 * once, so each has its own slot and its own callbacks, and the blocks
 * they pass are ones the driver keeps: a receive block handed to the NSR
 * belongs to the NSR's end (its context is no longer ours). */
typedef __typeof__(((rdata_t *)0)->rxr) ne_result_t;

static void rx_done(udi_cb_t *gcb, udi_buf_t *buf, udi_status_t status, udi_ubit16_t result)
{
	ne_result_t *r = &((rdata_t *)gcb->context)->rxr;
	r->buf = buf;
	r->status = status != UDI_OK ? status : result ? UDI_STAT_HW_PROBLEM : UDI_OK;
}
static void tx_done(udi_cb_t *gcb, udi_buf_t *buf, udi_status_t status, udi_ubit16_t result)
{
	ne_result_t *r = &((rdata_t *)gcb->context)->txr;
	r->buf = buf;
	r->status = status != UDI_OK ? status : result ? UDI_STAT_HW_PROBLEM : UDI_OK;
}
static void rx_stored(udi_cb_t *gcb, udi_buf_t *buf)
{
	((rdata_t *)gcb->context)->rxr.buf = buf;
}
static void tx_stored(udi_cb_t *gcb, udi_buf_t *buf)
{
	((rdata_t *)gcb->context)->txr.buf = buf;
}

static udi_status_t run_on(udi_pio_trans_call_t *done, ne_result_t *r, rdata_t *rd, udi_cb_t *gcb,
                           udi_index_t label, udi_buf_t **buf, ne_io_t *io)
{
	r->status = UDI_STAT_HW_PROBLEM;
	r->buf = buf ? *buf : NULL;
	udi_pio_trans(done, gcb, rd->pio, label, buf ? *buf : NULL, io);
	if (buf)
		*buf = r->buf;
	return r->status;
}
#define run_rx(rd, gcb, label, buf) run_on(rx_done, &(rd)->rxr, (rd), (gcb), (label), (buf), &(rd)->rxio)
#define run_tx(rd, gcb, label, buf) run_on(tx_done, &(rd)->txr, (rd), (gcb), (label), (buf), &(rd)->txio)

static void set_rdma(ne_io_t *io, udi_ubit32_t addr, udi_ubit32_t bytes)
{
	udi_ubit32_t even = (bytes + 1) & ~1u;
	io->b[IO_RSAR] = (udi_ubit8_t)addr;
	io->b[IO_RSAR + 1] = (udi_ubit8_t)(addr >> 8);
	io->b[IO_RBCR] = (udi_ubit8_t)even;
	io->b[IO_RBCR + 1] = (udi_ubit8_t)(even >> 8);
	io->b[IO_WORDS] = (udi_ubit8_t)(even / 2);
	io->b[IO_WORDS + 1] = (udi_ubit8_t)((even / 2) >> 8);
}

/* ---- Receive ---- */
static void rx_push(rdata_t *rd, udi_nic_rx_cb_t *cb)
{
	udi_nic_rx_cb_t *head = __atomic_load_n(&rd->rx_free, __ATOMIC_ACQUIRE);
	do
		cb->chain = head;
	while (!__atomic_compare_exchange_n(&rd->rx_free, &head, cb, 1, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE));
}

/* Only the drain pops, so no other pop can change head under us. */
static udi_nic_rx_cb_t *rx_pop(rdata_t *rd)
{
	udi_nic_rx_cb_t *head = __atomic_load_n(&rd->rx_free, __ATOMIC_ACQUIRE);
	while (head && !__atomic_compare_exchange_n(&rd->rx_free, &head, head->chain, 1, __ATOMIC_ACQ_REL,
	                                            __ATOMIC_ACQUIRE))
		;
	if (head)
		head->chain = NULL;
	return head;
}

static void set_boundary(rdata_t *rd, udi_cb_t *gcb, unsigned page)
{
	unsigned b = page <= RX_START ? RX_STOP - 1 : page - 1;
	rd->rxio.b[IO_BNRY] = (udi_ubit8_t)b;
	run_rx(rd, gcb, L_BNRY, NULL);
}

/* One frame from the ring into a free block; 0 when the ring is empty, no
 * block is free or the ring had to be reset. */
static int rx_one(rdata_t *rd, udi_cb_t *gcb)
{
	ne_io_t *io = &rd->rxio;
	if (run_rx(rd, gcb, L_RXHDR, NULL) != UDI_OK)
		return 0;
	unsigned bnry = io->b[IO_BNRY], curr = io->b[IO_CURR];
	if (curr < RX_START || curr >= RX_STOP || bnry < RX_START || bnry >= RX_STOP) {
		set_boundary(rd, gcb, RX_START + 1);
		return 0;
	}
	unsigned page = bnry + 1 >= RX_STOP ? RX_START : bnry + 1;
	if (page == curr)
		return 0;
	set_rdma(io, page << 8, 4);
	if (run_rx(rd, gcb, L_RREAD_MEM, NULL) != UDI_OK)
		return 0;
	unsigned status = io->b[IO_DATA], next = io->b[IO_DATA + 1];
	unsigned len = io->b[IO_DATA + 2] | (io->b[IO_DATA + 3] << 8);
	if (next < RX_START || next >= RX_STOP || len < 4) {
		/* A broken header: drop everything up to the card's write point. */
		rd->rx_dropped++;
		set_boundary(rd, gcb, curr);
		return 0;
	}
	unsigned flen = len - 4;
	if (flen == 0 || flen > MAX_FRAME) {
		rd->rx_dropped++;
		set_boundary(rd, gcb, next);
		return 1;
	}
	udi_nic_rx_cb_t *cb = rx_pop(rd);
	if (!cb)
		return 0;
	udi_buf_t *buf = cb->rx_buf;
	if (buf && buf->buf_size) {
		rd->rxr.buf = buf;
		udi_buf_write(rx_stored, gcb, NULL, 0, buf, 0, buf->buf_size, NULL);
		buf = rd->rxr.buf;
	}
	set_rdma(io, (page << 8) + 4, flen);
	udi_status_t st = buf ? run_rx(rd, gcb, L_RREAD_BUF, &buf) : UDI_STAT_RESOURCE_UNAVAIL;
	if (buf && buf->buf_size > flen) {
		rd->rxr.buf = buf;
		udi_buf_write(rx_stored, gcb, NULL, 0, buf, flen, buf->buf_size - flen, NULL);
		buf = rd->rxr.buf;
	}
	cb->rx_buf = buf;
	cb->rx_status =
	    (st != UDI_OK || !buf || buf->buf_size != flen || !(status & 1)) ? UDI_NIC_RX_OTHER_ERR : 0;
	cb->addr_match = 0;
	cb->rx_valid = 0;
	set_boundary(rd, gcb, next);
	UDI_GCB(cb)->channel = rd->rx_channel;
	udi_nsr_rx_ind(cb);
	return 1;
}

static void drain(rdata_t *rd, udi_cb_t *gcb)
{
	if (!rd->enabled)
		return;
	__atomic_store_n(&rd->drain_again, 1, __ATOMIC_RELEASE);
	while (__atomic_load_n(&rd->drain_again, __ATOMIC_ACQUIRE)) {
		if (__atomic_exchange_n(&rd->draining, 1, __ATOMIC_ACQ_REL))
			return; /* the running drain goes round again */
		__atomic_store_n(&rd->drain_again, 0, __ATOMIC_RELEASE);
		for (int i = 0; i < DRAIN_BUDGET && rx_one(rd, gcb); i++)
			;
		__atomic_store_n(&rd->draining, 0, __ATOMIC_RELEASE);
	}
}

static void nd_rx_rdy(udi_nic_rx_cb_t *cb)
{
	rdata_t *rd = rd_of(UDI_GCB(cb));
	for (int i = 0; cb && i < MAX_CHAIN; i++) {
		udi_nic_rx_cb_t *next = cb->chain;
		rx_push(rd, cb);
		cb = next;
	}
	/* Not on a block just queued: it may be the NSR's again at once. */
	drain(rd, UDI_GCB(rd->bus_cb));
}

/* ---- Transmit ---- */
static void nd_tx_req(udi_nic_tx_cb_t *cb)
{
	static const udi_ubit8_t zeros[MIN_FRAME] = {0};
	rdata_t *rd = rd_of(UDI_GCB(cb));
	udi_nic_tx_cb_t *first = cb;
	for (int i = 0; cb && i < MAX_CHAIN; i++, cb = cb->chain) {
		udi_buf_t *buf = cb->tx_buf;
		udi_size_t len = buf ? buf->buf_size : 0;
		if (len == 0 || len > MAX_FRAME)
			continue;
		udi_size_t sent = len < MIN_FRAME ? MIN_FRAME : len;
		udi_size_t pad = ((sent + 1) & ~(udi_size_t)1) - len;
		if (pad) {
			rd->txr.buf = buf;
			udi_buf_write(tx_stored, UDI_GCB(cb), zeros, pad, buf, len, 0, NULL);
			cb->tx_buf = buf = rd->txr.buf;
			if (!buf || buf->buf_size != len + pad)
				continue;
		}
		set_rdma(&rd->txio, TX_PAGE << 8, sent);
		rd->txio.b[IO_TBCR] = (udi_ubit8_t)sent;
		rd->txio.b[IO_TBCR + 1] = (udi_ubit8_t)(sent >> 8);
		run_tx(rd, UDI_GCB(cb), L_TX, &cb->tx_buf);
	}
	udi_nsr_tx_rdy(first);
}

static void nd_exp_tx_req(udi_nic_tx_cb_t *cb)
{
	nd_tx_req(cb);
}

/* ---- ND control ---- */
static void rx_spawned(udi_cb_t *gcb, udi_channel_t channel)
{
	rdata_t *rd = rd_child(gcb);
	udi_nic_bind_cb_t *cb = UDI_MCB(gcb, udi_nic_bind_cb_t);
	if (!channel) {
		udi_nsr_bind_ack(cb, UDI_STAT_CANNOT_BIND);
		return;
	}
	rd->rx_channel = channel;
	cb->media_type = UDI_NIC_ETHER;
	cb->min_pdu_size = MIN_FRAME;
	cb->max_pdu_size = MAX_FRAME;
	cb->rx_hw_threshold = 1;
	cb->capabilities = 0;
	cb->max_perfect_multicast = 0;
	cb->max_total_multicast = 0;
	cb->mac_addr_len = 6;
	udi_memset(cb->mac_addr, 0, sizeof(cb->mac_addr));
	udi_memcpy(cb->mac_addr, rd->mac, 6);
	udi_nsr_bind_ack(cb, UDI_OK);
}

static void tx_spawned(udi_cb_t *gcb, udi_channel_t channel)
{
	rdata_t *rd = rd_child(gcb);
	if (!channel) {
		udi_nsr_bind_ack(UDI_MCB(gcb, udi_nic_bind_cb_t), UDI_STAT_CANNOT_BIND);
		return;
	}
	rd->tx_channel = channel;
	udi_channel_spawn(rx_spawned, gcb, gcb->channel, rd->rx_idx, OPS_RX, rd);
}

static void nd_bind_req(udi_nic_bind_cb_t *cb, udi_index_t tx_chan_index, udi_index_t rx_chan_index)
{
	rdata_t *rd = rd_child(UDI_GCB(cb));
	rd->rx_idx = rx_chan_index;
	udi_channel_spawn(tx_spawned, UDI_GCB(cb), UDI_GCB(cb)->channel, tx_chan_index, OPS_TX, rd);
}

static void nd_unbind_req(udi_nic_cb_t *cb)
{
	rd_child(UDI_GCB(cb))->enabled = 0;
	udi_nsr_unbind_ack(cb, UDI_OK);
}

static void nd_enable_req(udi_nic_cb_t *cb)
{
	rdata_t *rd = rd_child(UDI_GCB(cb));
	rd->enabled = 1;
	udi_nsr_enable_ack(cb, UDI_OK);
	/* Frames may have waited for the first blocks. */
	if (rd->rx_free)
		drain(rd, UDI_GCB(rd->bus_cb));
}

static void nd_disable_req(udi_nic_cb_t *cb)
{
	rd_child(UDI_GCB(cb))->enabled = 0;
	udi_cb_free(UDI_GCB(cb));
}

static void nd_ctrl_req(udi_nic_ctrl_cb_t *cb)
{
	udi_nsr_ctrl_ack(cb, UDI_STAT_NOT_SUPPORTED);
}

static void nd_info_req(udi_nic_info_cb_t *cb, udi_boolean_t reset_statistics)
{
	rdata_t *rd = rd_child(UDI_GCB(cb));
	(void)reset_statistics;
	udi_memset((udi_ubit8_t *)cb + sizeof(udi_cb_t), 0, sizeof(*cb) - sizeof(udi_cb_t));
	cb->interface_is_active = (udi_boolean_t)rd->enabled;
	cb->link_is_active = TRUE;
	cb->link_mbps = 10;
	cb->link_bps = 10000000;
	cb->rx_discards = rd->rx_dropped;
	udi_nsr_info_ack(cb);
}

static void nic_channel_event_ind(udi_channel_event_cb_t *cb)
{
	udi_channel_event_complete(cb, UDI_OK);
}

/* ---- Management ---- */
static void ne_usage_ind(udi_usage_cb_t *cb, udi_ubit8_t level)
{
	(void)level;
	udi_usage_res(cb);
}

static void ne_enumerate_req(udi_enumerate_cb_t *cb, udi_ubit8_t level)
{
	if (level != UDI_ENUMERATE_START && level != UDI_ENUMERATE_START_RESCAN) {
		udi_enumerate_ack(cb, UDI_ENUMERATE_DONE, 0);
		return;
	}
	udi_instance_attr_list_t *a = &cb->attr_list[0];
	udi_memset(a, 0, sizeof(*a));
	udi_strcpy(a->attr_name, "if_media");
	udi_memcpy(a->attr_value, "eth", 3);
	a->attr_length = 3;
	a->attr_type = UDI_ATTR_STRING;
	cb->attr_valid_length = 1;
	cb->child_ID = 0;
	udi_enumerate_ack(cb, UDI_ENUMERATE_OK, OPS_CTRL);
}

static void ne_devmgmt_req(udi_mgmt_cb_t *cb, udi_ubit8_t op, udi_ubit8_t parent_ID)
{
	(void)op, (void)parent_ID;
	udi_devmgmt_ack(cb, 0, UDI_OK);
}

static void ne_final_cleanup_req(udi_mgmt_cb_t *cb)
{
	udi_final_cleanup_ack(cb);
}

/* ---- Bus side ---- */
static void ne_done(rdata_t *rd, udi_status_t status)
{
	udi_channel_event_cb_t *active = rd->active_cb;
	rd->active_cb = NULL;
	if (active)
		udi_channel_event_complete(active, status);
}

static void events_allocated(udi_cb_t *gcb, udi_cb_t *first)
{
	rdata_t *rd = rd_of(gcb);
	if (!first) {
		ne_done(rd, UDI_STAT_RESOURCE_UNAVAIL);
		return;
	}
	while (first) {
		udi_cb_t *next = (udi_cb_t *)first->initiator_context;
		first->initiator_context = NULL;
		first->channel = rd->intr_channel;
		udi_intr_event_rdy(UDI_MCB(first, udi_intr_event_cb_t));
		first = next;
	}
	ne_done(rd, UDI_OK);
}

static void ne_intr_attach_ack(udi_intr_attach_cb_t *cb, udi_status_t status)
{
	rdata_t *rd = rd_of(UDI_GCB(cb));
	udi_cb_free(UDI_GCB(cb));
	if (status != UDI_OK) {
		ne_done(rd, status);
		return;
	}
	udi_cb_alloc_batch(events_allocated, UDI_GCB(rd->bus_cb), CB_INTR_EVENT, 4, FALSE, 0, NULL);
}

static void intr_spawned(udi_cb_t *gcb, udi_channel_t channel)
{
	rdata_t *rd = rd_of(gcb);
	udi_intr_attach_cb_t *cb = UDI_MCB(gcb, udi_intr_attach_cb_t);
	if (!channel) {
		udi_cb_free(gcb);
		ne_done(rd, UDI_STAT_CANNOT_BIND);
		return;
	}
	rd->intr_channel = channel;
	cb->interrupt_idx = 0;
	cb->min_event_pend = 2;
	cb->preprocessing_handle = rd->pio;
	udi_intr_attach_req(cb);
}

static void attach_cb_allocated(udi_cb_t *gcb, udi_cb_t *new_cb)
{
	rdata_t *rd = rd_of(gcb);
	if (!new_cb) {
		ne_done(rd, UDI_STAT_RESOURCE_UNAVAIL);
		return;
	}
	udi_channel_spawn(intr_spawned, new_cb, gcb->channel, 0, OPS_INTR, rd);
}

static void ne_mapped(udi_cb_t *gcb, udi_pio_handle_t h)
{
	rdata_t *rd = rd_of(gcb);
	if (!h) {
		ne_done(rd, UDI_STAT_CANNOT_BIND);
		return;
	}
	rd->pio = h;
	if (run_rx(rd, gcb, L_RESET, NULL) != UDI_OK) {
		ne_done(rd, UDI_STAT_HW_PROBLEM);
		return;
	}
	/* In word mode each PROM byte comes back doubled in a word. */
	for (int i = 0; i < 6; i++)
		rd->mac[i] = rd->rxio.b[IO_DATA + 2 * i];
	for (int i = 0; i < 6; i++)
		rd->rxio.b[IO_DATA + i] = rd->mac[i];
	run_rx(rd, gcb, L_MAC, NULL);
	udi_cb_alloc(attach_cb_allocated, gcb, CB_INTR_ATTACH, gcb->channel);
}

static void ne_bus_bind_ack(udi_bus_bind_cb_t *cb, udi_dma_constraints_t dma, udi_ubit8_t endianness,
                            udi_status_t status)
{
	rdata_t *rd = rd_of(UDI_GCB(cb));
	(void)dma, (void)endianness;
	if (status != UDI_OK) {
		ne_done(rd, status);
		return;
	}
	udi_pio_map(ne_mapped, UDI_GCB(cb), 0, 0, 32, ne_trans, N_TRANS, UDI_PIO_LITTLE_ENDIAN, 0, 0);
}

static void ne_bus_channel_event_ind(udi_channel_event_cb_t *cb)
{
	rdata_t *rd = rd_of(UDI_GCB(cb));
	if (cb->event != UDI_CHANNEL_BOUND || !cb->params.parent_bound.bind_cb) {
		udi_channel_event_complete(cb,
		                           cb->event == UDI_CHANNEL_BOUND ? UDI_STAT_CANNOT_BIND : UDI_OK);
		return;
	}
	rd->active_cb = cb;
	rd->bus_cb = UDI_MCB(cb->params.parent_bound.bind_cb, udi_bus_bind_cb_t);
	udi_bus_bind_req(rd->bus_cb);
}

static void ne_bus_unbind_ack(udi_bus_bind_cb_t *cb)
{
	(void)cb;
}

static void ne_intr_event_ind(udi_intr_event_cb_t *cb, udi_ubit8_t flags)
{
	rdata_t *rd = rd_of(UDI_GCB(cb));
	(void)flags;
	drain(rd, UDI_GCB(cb));
	udi_intr_event_rdy(cb);
	/* The event block is the ring's again; no result wanted (a drain on
	 * another thread may own rxr). */
	udi_pio_trans(NULL, UDI_GCB(rd->bus_cb), rd->pio, L_IMR_ON, NULL, NULL);
}

static void ne_intr_channel_event_ind(udi_channel_event_cb_t *cb)
{
	udi_channel_event_complete(cb, UDI_OK);
}

/* ---- Init records ---- */
static udi_mgmt_ops_t ne_mgmt_ops = {ne_usage_ind, ne_enumerate_req, ne_devmgmt_req, ne_final_cleanup_req};
static udi_bus_device_ops_t ne_bus_ops = {ne_bus_channel_event_ind, ne_bus_bind_ack, ne_bus_unbind_ack,
                                          ne_intr_attach_ack, udi_intr_detach_ack_unused};
static udi_intr_handler_ops_t ne_intr_ops = {ne_intr_channel_event_ind, ne_intr_event_ind};
static udi_nd_ctrl_ops_t ne_ctrl_ops = {nic_channel_event_ind, nd_bind_req, nd_unbind_req, nd_enable_req,
                                        nd_disable_req,        nd_ctrl_req, nd_info_req};
static udi_nd_tx_ops_t ne_tx_ops = {nic_channel_event_ind, nd_tx_req, nd_exp_tx_req};
static udi_nd_rx_ops_t ne_rx_ops = {nic_channel_event_ind, nd_rx_rdy};
static const udi_ubit8_t op_flags[8] = {0};

static udi_primary_init_t ne_pri = {&ne_mgmt_ops, op_flags, 0, 1, sizeof(rdata_t), 0, 0};
static udi_ops_init_t ne_ops[] = {
    {OPS_BUS, 1, UDI_BUS_DEVICE_OPS_NUM, 0, (udi_ops_vector_t *)&ne_bus_ops, op_flags},
    {OPS_CTRL, 2, UDI_ND_CTRL_OPS_NUM, sizeof(udi_child_chan_context_t), (udi_ops_vector_t *)&ne_ctrl_ops,
     op_flags},
    {OPS_TX, 2, UDI_ND_TX_OPS_NUM, 0, (udi_ops_vector_t *)&ne_tx_ops, op_flags},
    {OPS_RX, 2, UDI_ND_RX_OPS_NUM, 0, (udi_ops_vector_t *)&ne_rx_ops, op_flags},
    {OPS_INTR, 1, UDI_BUS_INTR_HANDLER_OPS_NUM, 0, (udi_ops_vector_t *)&ne_intr_ops, op_flags},
    {0, 0, 0, 0, NULL, NULL}};
static udi_cb_init_t ne_cbs[] = {{CB_BUS_BIND, 1, UDI_BUS_BIND_CB_NUM, 0, 0, NULL},
                                 {CB_INTR_ATTACH, 1, UDI_BUS_INTR_ATTACH_CB_NUM, 0, 0, NULL},
                                 {CB_INTR_EVENT, 1, UDI_BUS_INTR_EVENT_CB_NUM, 1, 0, NULL},
                                 {0, 0, 0, 0, 0, NULL}};

udi_init_t udi_init_info = {&ne_pri, NULL, ne_ops, ne_cbs, NULL, NULL};
