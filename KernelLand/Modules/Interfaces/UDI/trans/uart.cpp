/*
 * kovra_uart: a GIO client under every provider that enumerates a child
 * with gio_type "uart"; each becomes the pseudo-terminal
 * /Devices/pts/serialN. Terminal output goes to the provider as write
 * transfers, and each event from the provider starts 32-byte reads.
 *
 * Two transfer blocks circulate. Output is first copied into a bounded
 * ring (under Lock), so the terminal's output function never waits for a
 * block: echoes produced on "UDI Deferred" itself (input handed to the
 * terminal from a read's completion) would otherwise wait for the thread
 * that gives blocks back. A writer thread that finds the ring full yields
 * until it drains; on "UDI Deferred" the excess is dropped and counted. A
 * finished read returns its block before its bytes reach the terminal,
 * and a full read starts the next one. Lock guards Ring*, Idle, ReadPending.
 */
#include <kovra.h>
#include <pty.h>
#include <threads.h>
#include "../udi_lib/udi_int.h"

namespace
{

constexpr int kRingSize = 4096;
constexpr int kChunk = 256;
constexpr int kReadSize = 32;

struct rdata_t {
	udi_init_context_t init_context;
	udi_channel_event_cb_t *active_cb;
	tPTY *PTYInstance;
	tShortSpinlock Lock;
	udi_gio_xfer_cb_t *Idle[2];
	bool ReadPending;
	int RingHead, RingCount;
	Uint32 Dropped;
	Uint8 Ring[kRingSize];
};

rdata_t *RData(udi_cb_t *gcb)
{
	return (rdata_t *)gcb->context;
}

void Unimpl(const char *Name)
{
	Warning("'%s' unimplemented", Name);
}

udi_gio_xfer_cb_t *TakeIdle(rdata_t *rd)
{
	for (auto &slot : rd->Idle) {
		if (slot) {
			udi_gio_xfer_cb_t *cb = slot;
			slot = nullptr;
			return cb;
		}
	}
	return nullptr;
}

void PutIdle(rdata_t *rd, udi_gio_xfer_cb_t *cb)
{
	for (auto &slot : rd->Idle) {
		if (!slot) {
			slot = cb;
			return;
		}
	}
}

void StartWrite(udi_cb_t *gcb, udi_buf_t *buf)
{
	udi_gio_xfer_cb_t *cb = UDI_MCB(gcb, udi_gio_xfer_cb_t);
	cb->op = UDI_GIO_OP_WRITE;
	cb->tr_params = nullptr;
	cb->data_buf = buf;
	udi_gio_xfer_req(cb);
}

void StartRead(udi_cb_t *gcb, udi_buf_t *buf)
{
	udi_gio_xfer_cb_t *cb = UDI_MCB(gcb, udi_gio_xfer_cb_t);
	cb->op = UDI_GIO_OP_READ;
	cb->tr_params = nullptr;
	cb->data_buf = buf;
	udi_gio_xfer_req(cb);
}

// Starts whatever the free blocks can do: a pending read first, then
// writes of the ring's bytes.
void Kick(rdata_t *rd)
{
	for (;;) {
		udi_gio_xfer_cb_t *cb;
		bool read = false;
		Uint8 chunk[kChunk];
		int n = 0;
		{
			ShortLockGuard guard(&rd->Lock);
			if (!(rd->ReadPending || rd->RingCount) || !(cb = TakeIdle(rd)))
				return;
			if (rd->ReadPending) {
				rd->ReadPending = false;
				read = true;
			} else {
				n = rd->RingCount < kChunk ? rd->RingCount : kChunk;
				for (int i = 0; i < n; i++)
					chunk[i] = rd->Ring[(rd->RingHead + i) % kRingSize];
				rd->RingHead = (rd->RingHead + n) % kRingSize;
				rd->RingCount -= n;
			}
		}
		if (read)
			udi_buf_write(StartRead, UDI_GCB(cb), nullptr, kReadSize, nullptr, 0, 0, nullptr);
		else
			udi_buf_write(StartWrite, UDI_GCB(cb), chunk, n, nullptr, 0, 0, nullptr);
	}
}

void kovrauart_pty_output(void *Handle, size_t Length, const void *Data)
{
	rdata_t *rd = (rdata_t *)Handle;
	const Uint8 *p = (const Uint8 *)Data;
	const bool mayWait = !UDI_int_OnDeferredThread();
	while (Length) {
		size_t put = 0;
		{
			ShortLockGuard guard(&rd->Lock);
			while (put < Length && rd->RingCount < kRingSize) {
				rd->Ring[(rd->RingHead + rd->RingCount) % kRingSize] = p[put++];
				rd->RingCount++;
			}
			if (!mayWait && put < Length) {
				rd->Dropped += (Uint32)(Length - put);
				put = Length;
			}
		}
		p += put;
		Length -= put;
		Kick(rd);
		if (Length)
			Threads_Yield();
	}
}

void kovrauart_usage_ind(udi_usage_cb_t *cb, udi_ubit8_t level)
{
	(void)level;
	rdata_t *rd = RData(UDI_GCB(cb));
	rd->RingHead = rd->RingCount = 0;
	udi_usage_res(cb);
}

void kovrauart_channel_event_ind__tx_cbs_allocated(udi_cb_t *gcb, udi_cb_t *first_cb)
{
	rdata_t *rd = RData(gcb);
	if (!first_cb) {
		udi_channel_event_complete(rd->active_cb, UDI_STAT_RESOURCE_UNAVAIL);
		return;
	}
	for (udi_cb_t *c = first_cb, *next; c; c = next) {
		next = (udi_cb_t *)c->initiator_context;
		c->initiator_context = nullptr;
		ShortLockGuard guard(&rd->Lock);
		PutIdle(rd, UDI_MCB(c, udi_gio_xfer_cb_t));
	}
	udi_gio_bind_req(UDI_MCB(gcb, udi_gio_bind_cb_t));
}

void kovrauart_channel_event_ind(udi_channel_event_cb_t *cb)
{
	rdata_t *rd = RData(UDI_GCB(cb));
	if (!rd)
		return;
	if (cb->event != UDI_CHANNEL_BOUND) {
		udi_channel_event_complete(cb, UDI_OK);
		return;
	}
	rd->active_cb = cb;
	udi_cb_t *bind = cb->params.parent_bound.bind_cb;
	if (!bind) {
		udi_channel_event_complete(cb, UDI_STAT_CANNOT_BIND);
		return;
	}
	udi_cb_alloc_batch(kovrauart_channel_event_ind__tx_cbs_allocated, bind, 2, 2, FALSE, 0, nullptr);
}

void kovrauart_bind_ack(udi_gio_bind_cb_t *cb, udi_ubit32_t device_size_lo, udi_ubit32_t device_size_hi,
                        udi_status_t status)
{
	rdata_t *rd = RData(UDI_GCB(cb));
	if (!rd->active_cb)
		return;
	udi_channel_event_cb_t *active = rd->active_cb;
	rd->active_cb = nullptr;
	if (status != UDI_OK) {
		Log_Warning("UDI", "kovra_uart: provider refused the bind (status %i)", status);
		udi_channel_event_complete(active, status);
		return;
	}
	if (device_size_lo || device_size_hi) {
		udi_channel_event_complete(active, UDI_STAT_NOT_UNDERSTOOD);
		return;
	}
	const struct ptydims dims = {80, 25, 0, 0};
	const struct ptymode mode = {0, PTY_INPUT_CANON | PTY_INPUT_ECHO};
	rd->PTYInstance = PTY_Create("serial#", rd, kovrauart_pty_output, nullptr, nullptr, &dims, &mode);
	udi_channel_event_complete(active, rd->PTYInstance ? UDI_OK : UDI_STAT_RESOURCE_UNAVAIL);
}

void kovrauart_unbind_ack(udi_gio_bind_cb_t *cb)
{
	(void)cb;
	Unimpl("kovrauart_unbind_ack");
}

// Hands received bytes to the terminal (after the block went back). A
// cooked terminal gets CR as LF and each read is logged with its bytes
// escaped; a raw terminal gets the bytes untouched and unlogged, so binary
// data passes through and the data path stays free of log output.
void Deliver(rdata_t *rd, Uint8 *bytes, int n)
{
	const bool cooked = rd->PTYInstance && (rd->PTYInstance->Mode.InputMode & PTY_INPUT_CANON);
	if (n <= 0) {
		if (cooked)
			udi_debug_printf("%s: no data read, rx buffer must be empty\n", "kovrauart_xfer_nak");
		return;
	}
	if (cooked) {
		char shown[kReadSize * 4 + 1];
		int k = 0;
		for (int i = 0; i < n; i++) {
			if (bytes[i] == 0x0D)
				bytes[i] = 0x0A;
			const Uint8 c = bytes[i];
			if (c >= 0x20 && c < 0x7F && c != '\\') {
				shown[k++] = (char)c;
			} else {
				const char *hex = "0123456789ABCDEF";
				shown[k++] = '\\';
				shown[k++] = 'x';
				shown[k++] = hex[c >> 4];
				shown[k++] = hex[c & 15];
			}
		}
		shown[k] = '\0';
		udi_debug_printf("%s: %i bytes '%s'\n", "kovrauart_xfer_nak", n, shown);
	}
	if (rd->PTYInstance)
		PTY_SendInput(rd->PTYInstance, (const char *)bytes, n);
}

int TakeReadBytes(udi_gio_xfer_cb_t *cb, Uint8 *out)
{
	int n = 0;
	if (cb->data_buf) {
		n = cb->data_buf->buf_size > (udi_size_t)kReadSize ? kReadSize : (int)cb->data_buf->buf_size;
		udi_buf_read(cb->data_buf, 0, n, out);
		udi_buf_free(cb->data_buf);
		cb->data_buf = nullptr;
	}
	return n;
}

void kovrauart_xfer_ack(udi_gio_xfer_cb_t *cb)
{
	rdata_t *rd = RData(UDI_GCB(cb));
	if (cb->op == UDI_GIO_OP_WRITE) {
		udi_buf_free(cb->data_buf);
		cb->data_buf = nullptr;
		{
			ShortLockGuard guard(&rd->Lock);
			PutIdle(rd, cb);
		}
		Kick(rd);
		return;
	}
	// A full read: more may be waiting.
	Uint8 bytes[kReadSize];
	const int n = TakeReadBytes(cb, bytes);
	{
		ShortLockGuard guard(&rd->Lock);
		PutIdle(rd, cb);
		rd->ReadPending = true;
	}
	Kick(rd);
	Deliver(rd, bytes, n);
}

void kovrauart_xfer_nak(udi_gio_xfer_cb_t *cb, udi_status_t status)
{
	rdata_t *rd = RData(UDI_GCB(cb));
	Uint8 bytes[kReadSize];
	int n = -1;
	if (cb->op == UDI_GIO_OP_READ && status == UDI_STAT_DATA_UNDERRUN) {
		n = TakeReadBytes(cb, bytes);
	} else {
		Unimpl("kovrauart_xfer_nak");
		udi_buf_free(cb->data_buf);
		cb->data_buf = nullptr;
	}
	{
		ShortLockGuard guard(&rd->Lock);
		PutIdle(rd, cb);
	}
	Kick(rd);
	if (n >= 0)
		Deliver(rd, bytes, n);
}

void kovrauart_event_ind(udi_gio_event_cb_t *cb)
{
	rdata_t *rd = RData(UDI_GCB(cb));
	udi_gio_event_res(cb);
	{
		ShortLockGuard guard(&rd->Lock);
		rd->ReadPending = true;
	}
	Kick(rd);
}

void kovrauart_devmgmt_req(udi_mgmt_cb_t *cb, udi_ubit8_t mgmt_op, udi_ubit8_t parent_ID)
{
	(void)cb, (void)mgmt_op, (void)parent_ID;
	Unimpl("kovrauart_devmgmt_req");
}
void kovrauart_final_cleanup_req(udi_mgmt_cb_t *cb)
{
	(void)cb;
	Unimpl("kovrauart_final_cleanup_req");
}

udi_mgmt_ops_t kovrauart_mgmt_ops = {kovrauart_usage_ind, udi_enumerate_no_children, kovrauart_devmgmt_req,
                                     kovrauart_final_cleanup_req};
udi_gio_client_ops_t kovrauart_gio_ops = {kovrauart_channel_event_ind, kovrauart_bind_ack,
                                          kovrauart_unbind_ack,        kovrauart_xfer_ack,
                                          kovrauart_xfer_nak,          kovrauart_event_ind};
udi_ubit8_t kovrauart_op_flags[] = {0, 0, 0, 0, 0, 0};
udi_primary_init_t kovrauart_pri_init = {
    &kovrauart_mgmt_ops, kovrauart_op_flags, 0, 0, sizeof(rdata_t), 0, 0};
udi_ops_init_t kovrauart_ops_list[] = {
    {1, 1, UDI_GIO_CLIENT_OPS_NUM, 0, (udi_ops_vector_t *)&kovrauart_gio_ops, kovrauart_op_flags},
    {0, 0, 0, 0, nullptr, nullptr}};
udi_cb_init_t kovrauart_cb_init_list[] = {{1, 1, UDI_GIO_BIND_CB_NUM, 0, 0, nullptr},
                                          {2, 1, UDI_GIO_XFER_CB_NUM, 0, 0, nullptr},
                                          {0, 0, 0, 0, 0, nullptr}};

} // namespace

extern "C" {
udi_init_t kovrauart_init = {&kovrauart_pri_init,    nullptr, kovrauart_ops_list,
                             kovrauart_cb_init_list, nullptr, nullptr};
#define P(s) s "\0"
const char kovrauart_udiprops[] =
    P("properties_version 0x101") P("message 1 Kovra2 Kernel") P("message 2 kovra-dev@localhost")
        P("message 3 Kovra2 UART") P("supplier 1") P("contact 2") P("name 3") P("module kovra_uart")
            P("shortname kovrauart") P("requires udi 0x101") P("requires udi_gio 0x101") P("meta 1 udi_gio")
                P("message 101 UART") P("device 101 1 gio_type string uart") P("parent_bind_ops 1 0 1 1");
const size_t kovrauart_udiprops_size = sizeof(kovrauart_udiprops);
}
