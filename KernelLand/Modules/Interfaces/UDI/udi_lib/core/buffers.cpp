/*
 * UDI data buffers. A buffer has a logical size (buf_size) and keeps its
 * bytes in one section from offset 0; bytes past the stored length have no
 * storage and read as 0xFF. Writes replace a range with new bytes anywhere
 * (inside the stored part too: the section is split and joined by moving
 * the tail), growing the section in steps of 128 bytes.
 *
 * Invariants: stored length <= Space; stored length <= buf_size. Every
 * range from a driver is checked against buf_size before use, sizes
 * against overflow; a buffer that is not ours (magic) is refused.
 */
#include <kovra.h>
#include "../udi_int.h"

namespace
{

constexpr Uint32 kBufMagic = 0x46554255u; // "UBUF"
constexpr size_t kMaxBuf = 16u << 20;

struct tUDI_BufSect {
	tUDI_BufSect *Next;
	size_t RelOfs;
	size_t Length;
	size_t Space;
	Uint8 *Data;
};

struct tUDI_BufInt {
	udi_buf_t buf;
	Uint32 Magic;
	void *Tags;
	tUDI_BufSect *Sections;
};

tUDI_BufInt *BufOf(udi_buf_t *b)
{
	tUDI_BufInt *bi = (tUDI_BufInt *)b;
	if (!bi || !Heap_IsHeapAddr(bi) || bi->Magic != kBufMagic)
		return nullptr;
	return bi;
}

size_t Stored(const tUDI_BufInt *b)
{
	return b->Sections ? b->Sections->Length : 0;
}

tUDI_BufSect *NewSect(size_t Space)
{
	tUDI_BufSect *s = (tUDI_BufSect *)malloc(sizeof(tUDI_BufSect) + Space);
	if (!s)
		return nullptr;
	s->Next = nullptr;
	s->RelOfs = 0;
	s->Length = 0;
	s->Space = Space;
	s->Data = (Uint8 *)(s + 1);
	return s;
}

size_t Round128(size_t n)
{
	return (n + 127) & ~(size_t)127;
}

// The replace step behind udi_buf_write; false when memory ran out (the
// buffer is then unchanged).
bool Replace(tUDI_BufInt *b, const void *src, size_t src_len, size_t off, size_t dst_len, bool may_alloc)
{
	const size_t L = Stored(b);
	const size_t tail = L > off + dst_len ? L - (off + dst_len) : 0;
	const size_t NL = (src_len || tail) ? off + src_len + tail : (L < off ? L : off);
	tUDI_BufSect *s = b->Sections;
	if (NL > (s ? s->Space : 0)) {
		if (!may_alloc)
			return false;
		tUDI_BufSect *n = NewSect(Round128(NL));
		if (!n)
			return false;
		if (s) {
			memcpy(n->Data, s->Data, L < off ? L : off);
			if (tail)
				memcpy(n->Data + off + src_len, s->Data + off + dst_len, tail);
		}
		n->Length = L;
		free(s);
		b->Sections = s = n;
	} else if (s && tail) {
		memmove(s->Data + off + src_len, s->Data + off + dst_len, tail);
	}
	if (!s)
		return true; // nothing stored before or after
	if (L < off && NL > L)
		memset(s->Data + L, 0xFF, off - L);
	if (src_len) {
		if (src)
			memcpy(s->Data + off, src, src_len);
		else
			memset(s->Data + off, 0xFF, src_len);
	}
	s->Length = NL;
	return true;
}

void tmp_callback(udi_cb_t *gcb, udi_buf_t *new_buf)
{
	*(udi_buf_t **)gcb->scratch = new_buf;
}

} // namespace

extern "C" {

udi_buf_t *_udi_buf_allocate(const void *data, udi_size_t length)
{
	if (length > kMaxBuf)
		return nullptr;
	tUDI_BufInt *b = (tUDI_BufInt *)calloc(1, sizeof(tUDI_BufInt));
	if (!b)
		return nullptr;
	b->Magic = kBufMagic;
	b->buf.buf_size = length;
	if (data && length) {
		if (!(b->Sections = NewSect(Round128(length)))) {
			free(b);
			return nullptr;
		}
		memcpy(b->Sections->Data, data, length);
		b->Sections->Length = length;
	}
	return &b->buf;
}

void udi_buf_read(udi_buf_t *src_buf, udi_size_t src_off, udi_size_t src_len, void *dst_mem)
{
	tUDI_BufInt *b = BufOf(src_buf);
	if (!b || !dst_mem || src_off > b->buf.buf_size || src_len > b->buf.buf_size - src_off) {
		Log_Warning("UDI", "udi_buf_read(%p, %u, %u) outside the buffer", src_buf, (unsigned)src_off,
		            (unsigned)src_len);
		return;
	}
	const size_t L = Stored(b);
	size_t have = src_off < L ? L - src_off : 0;
	if (have > src_len)
		have = src_len;
	if (have)
		memcpy(dst_mem, b->Sections->Data + src_off, have);
	if (have < src_len)
		memset((Uint8 *)dst_mem + have, 0xFF, src_len - have);
}

void udi_buf_write(udi_buf_write_call_t *callback, udi_cb_t *gcb, const void *src_mem, udi_size_t src_len,
                   udi_buf_t *dst_buf, udi_size_t dst_off, udi_size_t dst_len, udi_buf_path_t path_handle)
{
	(void)path_handle;
	udi_buf_t *result = dst_buf;
	tUDI_BufInt *b = nullptr;
	if (!dst_buf) {
		result = _udi_buf_allocate(nullptr, 0);
		b = BufOf(result);
	} else {
		b = BufOf(dst_buf);
	}
	if (!b) {
		Log_Warning("UDI", "udi_buf_write to a foreign buffer %p", dst_buf);
	} else if (dst_off > b->buf.buf_size || dst_len > b->buf.buf_size - dst_off || src_len > kMaxBuf ||
	           b->buf.buf_size - dst_len > kMaxBuf - src_len) {
		Log_Warning("UDI", "udi_buf_write(%u+%u) outside a buffer of %u bytes", (unsigned)dst_off,
		            (unsigned)dst_len, (unsigned)b->buf.buf_size);
	} else if (!Replace(b, src_mem, src_len, dst_off, dst_len, true)) {
		Log_Warning("UDI", "udi_buf_write: out of memory");
	} else {
		b->buf.buf_size = b->buf.buf_size - dst_len + src_len;
	}
	if (callback)
		callback(gcb, result);
}

int UDI_int_BufOverwriteNoAlloc(udi_buf_t *buf, udi_size_t off, const void *src, udi_size_t len)
{
	tUDI_BufInt *b = BufOf(buf);
	if (!b || off > b->buf.buf_size || len > b->buf.buf_size - off)
		return -1;
	return Replace(b, src, len, off, len, false) ? 0 : -1;
}

void udi_buf_copy(udi_buf_copy_call_t *callback, udi_cb_t *gcb, udi_buf_t *src_buf, udi_size_t src_off,
                  udi_size_t src_len, udi_buf_t *dst_buf, udi_size_t dst_off, udi_size_t dst_len,
                  udi_buf_path_t path_handle)
{
	tUDI_BufInt *s = BufOf(src_buf);
	void *tmp = nullptr;
	udi_buf_t *result = dst_buf;
	if (!s || src_off > s->buf.buf_size || src_len > s->buf.buf_size - src_off) {
		Log_Warning("UDI", "udi_buf_copy from outside the source");
	} else if (src_len && !(tmp = malloc(src_len))) {
		Log_Warning("UDI", "udi_buf_copy: out of memory");
	} else {
		udi_buf_read(src_buf, src_off, src_len, tmp);
		// The write's completion lands the result in a local through a
		// private block: the driver's block is not touched.
		udi_cb_t local = {};
		local.scratch = &result;
		udi_buf_write(tmp_callback, &local, src_len ? tmp : "", src_len, dst_buf, dst_off, dst_len,
		              path_handle);
	}
	free(tmp);
	if (callback)
		callback(gcb, result);
}

void udi_buf_free(udi_buf_t *buf)
{
	tUDI_BufInt *b = BufOf(buf);
	if (!b)
		return;
	for (tUDI_BufSect *s = b->Sections, *n; s; s = n) {
		n = s->Next;
		free(s);
	}
	b->Magic = 0;
	free(b);
}

} // extern "C"
