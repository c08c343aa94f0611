/*
 * Control blocks and metalanguage calls. Every block the environment hands
 * out sits behind a hidden header with a magic word, its metalanguage and
 * type and the sizes of its inline and scratch parts; blocks coming back
 * from drivers are checked against it before anything trusts them.
 *
 * udi_mei_call is the one road of every metalanguage operation: the block
 * is turned to the far end of its channel (with every block chained to it)
 * and the far end's op runs at once, or, for requests and indications,
 * later on "UDI Deferred" with its arguments marshalled into the record.
 */
#include <kovra.h>
#include <desctab.h>
#include "../udi_int.h"

namespace
{

// Rounding works only when a is a power of two, since a - 1 serves as the bit mask: 33 rounded to
// 4 gives 36 & ~3 = 36, and 36 stays 36.
size_t AlignUp(size_t v, size_t a)
{
	return (v + a - 1) & ~(a - 1);
}

// The largest scratch any loaded driver declares for blocks of this type,
// so the receiving end may use its own declared scratch too.
size_t MaxScratchFor(tUDI_MetaLang *Meta, udi_index_t Num)
{
	// Each module numbers its metalanguages itself, so entries are matched by the resolved
	// tUDI_MetaLang pointer and not by meta_idx. A cb_idx of 0 ends a list.
	size_t best = 0;
	for (tUDI_DriverModule *m = gpUDI_LoadedModules; m; m = m->Next) {
		udi_cb_init_t *list = m->InitInfo ? m->InitInfo->cb_init_list : nullptr;
		for (int i = 0; list && i < UDI_MAX_INIT_LIST && list[i].cb_idx; i++) {
			if (list[i].meta_cb_num == Num && UDI_int_GetMetaLang(m, list[i].meta_idx) == Meta &&
			    list[i].scratch_requirement > best)
				best = list[i].scratch_requirement;
		}
	}
	// The cap matters to udi_cb_alloc_internal_v, which has checked its own sizes by then: a large
	// declaration in some other driver can't push the allocation past the limit.
	return best > UDI_MAX_SCRATCH ? UDI_MAX_SCRATCH : best;
}

// The scratch the instance's own cb_init entries need for this type.
size_t NeededScratch(tUDI_DriverInstance *Inst, tUDI_MetaLang *Meta, udi_index_t Num)
{
	// With no instance there is nothing to compare against, so the answer is 0 and the scratch
	// check in PrepareCall passes.
	if (!Inst || !Inst->Module->InitInfo)
		return 0;
	size_t need = 0;
	udi_cb_init_t *list = Inst->Module->InitInfo->cb_init_list;
	for (int i = 0; list && i < UDI_MAX_INIT_LIST && list[i].cb_idx; i++) {
		if (list[i].meta_cb_num == Num &&
		    UDI_int_GetMetaLang(Inst->Module, list[i].meta_idx) == Meta &&
		    list[i].scratch_requirement > need)
			need = list[i].scratch_requirement;
	}
	return need;
}

// Runs a queued call and ends its record's life. The argument values lie inside the record, so it
// may be freed only after the backend stub has returned. The cast relies on DCall being the first
// member of tUDI_MeiCall.
void _udi_mei_call_unmarshal(tUDI_DeferredCall *DCall)
{
	tUDI_MeiCall *call = (tUDI_MeiCall *)DCall;
	LOG("%s backend", call->mei_op->op_name);
	call->mei_op->backend_stub(call->DCall.Handler, call->DCall.cb, call->Values);
	free(call);
}

// Preallocated records are reused by their owner: not freed here.
void _udi_mei_call_unmarshal_prepared(tUDI_DeferredCall *DCall)
{
	tUDI_MeiCall *call = (tUDI_MeiCall *)DCall;
	call->mei_op->backend_stub(call->DCall.Handler, call->DCall.cb, call->Values);
}

const udi_mei_op_template_t *FindTemplate(udi_mei_init_t *meta_info, udi_index_t meta_ops_num,
                                          udi_index_t vec_idx)
{
	// Templates describe the ops from slot 1 of a vector on, so slot 0 has no template and can't
	// be called this way.
	if (!meta_info || !meta_info->ops_vec_template_list || vec_idx == 0)
		return nullptr;
	const udi_mei_ops_vec_template_t *vec = meta_info->ops_vec_template_list;
	for (int i = 0; i < UDI_MAX_INIT_LIST && vec[i].meta_ops_num; i++) {
		if (vec[i].meta_ops_num != meta_ops_num)
			continue;
		const udi_mei_op_template_t *ops = vec[i].op_template_list;
		// Every entry up to the wanted one must have a name, because a nameless entry ends the
		// list and nothing behind it may be read. For vec_idx 3, entries 0 to 2 are checked and
		// entry 2 is returned.
		for (int j = 0; j < vec_idx; j++)
			if (!ops[j].op_name)
				return nullptr;
		return &ops[vec_idx - 1];
	}
	return nullptr;
}

// Checks the block against the operation and turns it (and its chain)
// to the far end; the far end's op, or NULL to drop the call.
udi_op_t *PrepareCall(udi_cb_t *gcb, udi_mei_init_t *meta_info, udi_index_t meta_ops_num, udi_index_t vec_idx,
                      const udi_mei_op_template_t **tmplp)
{
	// In interrupt context a refused call is dropped without a log line; the checks themselves
	// stay the same.
	const bool quiet = Arch_InIRQ();
	const udi_mei_op_template_t *tmpl = FindTemplate(meta_info, meta_ops_num, vec_idx);
	if (!tmpl)
		return nullptr;
	*tmplp = tmpl;
	tUDI_CBHeader *hdr = UDI_int_CbHeader(gcb);
	if (!hdr) {
		if (!quiet)
			Log_Warning("UDI", "%s: foreign control block %p dropped", tmpl->op_name, gcb);
		return nullptr;
	}
	// The block must belong to the same metalanguage, but its type may differ from the operation's
	// as long as it is at least as large, so the op never reaches past the typed part. The
	// operation's type number is tested before it is used as an index; the block's own was tested
	// when it was allocated.
	tUDI_MetaLang *ml = hdr->Metalang;
	if (ml->MeiInfo != meta_info || tmpl->meta_cb_num >= ml->nCbTypes ||
	    ml->CbTypes[hdr->MetaCBNum].Size < ml->CbTypes[tmpl->meta_cb_num].Size) {
		if (!quiet)
			Log_Warning("UDI", "%s meta cb mismatch want %p:%i got %p:%i", tmpl->op_name,
			            meta_info, tmpl->meta_cb_num, ml->MeiInfo, hdr->MetaCBNum);
		return nullptr;
	}
	// The receiver may use as much scratch as its own cb_init entries declare, whatever the sender
	// asked for. This is tested before the block is turned, so a refusal here leaves it at the
	// sender's end.
	tUDI_DriverInstance *target = UDI_int_ChannelGetInstance(gcb, true, nullptr);
	if (NeededScratch(target, ml, hdr->MetaCBNum) > hdr->ScratchSize) {
		if (!quiet)
			Log_Warning("UDI", "%s: block %p has %u bytes of scratch, receiver needs more",
			            tmpl->op_name, gcb, (unsigned)hdr->ScratchSize);
		return nullptr;
	}
	const void *ops = UDI_int_ChannelPrepForCall(gcb, ml, meta_ops_num);
	if (!ops)
		return nullptr;
	// Blocks chained to this one travel with it.
	if (const udi_size_t chain = ml->CbTypes[hdr->MetaCBNum].ChainOfs) {
		// Each link sits at the same offset in every block, as all must be of the first block's
		// type. The step limit also ends the walk if the chain loops. On a foreign block the link
		// is cleared, so the receiver sees only blocks that were checked and turned.
		udi_cb_t *cur = gcb;
		for (int n = 0; n < UDI_MAX_CHAIN; n++) {
			udi_cb_t *next = *(udi_cb_t **)((Uint8 *)cur + chain);
			if (!next)
				break;
			tUDI_CBHeader *nh = UDI_int_CbHeader(next);
			if (!nh || nh->Metalang != ml || nh->MetaCBNum != hdr->MetaCBNum) {
				if (!quiet)
					Log_Warning("UDI", "%s: chain of %p holds a foreign block; cut there",
					            tmpl->op_name, gcb);
				*(udi_cb_t **)((Uint8 *)cur + chain) = nullptr;
				break;
			}
			UDI_int_ChannelFlip(next);
			cur = next;
		}
	}
	// The vector is indexed with vec_idx itself, while the template came from vec_idx - 1, because
	// the vector has the extra slot 0.
	return ((udi_op_t *const *)ops)[vec_idx];
}

} // namespace

extern "C" {

tUDI_CBHeader *UDI_int_CbHeader(udi_cb_t *cb)
{
	if (!cb)
		return nullptr;
	// Drivers hold a pointer to the cb member, so the header is found by stepping back over the
	// fields before it. The heap test must come before the read of Magic, since a bad pointer
	// might not be readable at all.
	tUDI_CBHeader *hdr = (tUDI_CBHeader *)((Uint8 *)cb - offsetof(tUDI_CBHeader, cb));
	if (!Heap_IsHeapAddr(hdr) || hdr->Magic != UDI_CB_MAGIC)
		return nullptr;
	return hdr;
}

tUDI_MetaLang *UDI_int_GetCbType(udi_cb_t *cb, udi_index_t *meta_cb_num)
{
	tUDI_CBHeader *hdr = UDI_int_CbHeader(cb);
	if (!hdr)
		return nullptr;
	// The type number is stored only on success; for a foreign block the caller's variable keeps
	// its old value.
	if (meta_cb_num)
		*meta_cb_num = hdr->MetaCBNum;
	return hdr->Metalang;
}

udi_cb_t *udi_cb_alloc_internal_v(tUDI_MetaLang *Meta, udi_index_t MetaCBNum, size_t inline_size,
                                  size_t scratch_size, udi_channel_t channel)
{
	// Size counts the generic udi_cb_t as well. A smaller type would leave the header's cb member
	// partly outside the allocation.
	if (!Meta || MetaCBNum >= Meta->nCbTypes || Meta->CbTypes[MetaCBNum].Size < sizeof(udi_cb_t)) {
		Log_Warning("UDI", "Control block type %s:%i does not exist", Meta ? Meta->Name : "?",
		            MetaCBNum);
		return nullptr;
	}
	// Bounding both parts here also keeps the sum passed to calloc from overflowing.
	if (inline_size > UDI_MAX_SCRATCH || scratch_size > UDI_MAX_SCRATCH) {
		Log_Warning("UDI", "Control block with %u inline and %u scratch bytes refused",
		            (unsigned)inline_size, (unsigned)scratch_size);
		return nullptr;
	}
	// The block may later travel to another driver, so its scratch is raised to the largest
	// declared need: a request for 16 bytes becomes 64 if some loaded driver declares 64 for this
	// type.
	const size_t shared = MaxScratchFor(Meta, MetaCBNum);
	if (shared > scratch_size)
		scratch_size = shared;
	const size_t base = offsetof(tUDI_CBHeader, cb) + Meta->CbTypes[MetaCBNum].Size;
	// One allocation holds the header, the typed block, the inline part and the scratch, in that
	// order. Zeroing it matters: chain links start as null, which the unwinding in
	// udi_cb_alloc_batch relies on, and so does Prepared, which udi_cb_free passes to free.
	tUDI_CBHeader *hdr = (tUDI_CBHeader *)calloc(1, base + inline_size + scratch_size);
	if (!hdr)
		return nullptr;
	hdr->Magic = UDI_CB_MAGIC;
	hdr->Metalang = Meta;
	hdr->MetaCBNum = MetaCBNum;
	hdr->ScratchSize = scratch_size;
	hdr->InlineSize = inline_size;
	hdr->cb.channel = channel;
	// A new block carries the context of its default channel's end.
	int side;
	if (tUDI_Channel *c = UDI_int_ChannelOf(channel, &side))
		hdr->cb.context = c->Side[side].Context;
	hdr->cb.scratch = (Uint8 *)hdr + base + inline_size;
	LOG("(%s) udi_cb_t + %i + %i + %i = %p", Meta->Name,
	    (int)(Meta->CbTypes[MetaCBNum].Size - sizeof(udi_cb_t)), (int)inline_size, (int)scratch_size,
	    &hdr->cb);
	return &hdr->cb;
}

udi_cb_t *udi_cb_alloc_internal(tUDI_DriverInstance *Inst, udi_index_t bind_cb_idx, udi_channel_t channel)
{
	if (!Inst || !Inst->Module || !Inst->Module->InitInfo)
		return nullptr;
	LOG("Inst=%p(%s), bind_cb_idx=%i, channel=%p", Inst, Inst->Module->ModuleName, bind_cb_idx, channel);
	// The index is the driver's own; its cb_init entry translates it into a metalanguage and a
	// type number there, and supplies the inline and scratch sizes.
	udi_cb_init_t *init = UDI_int_GetCbInit(Inst->Module, bind_cb_idx);
	if (!init) {
		Log_Warning("UDI", "Cannot find CB init def %i for '%s'", bind_cb_idx,
		            Inst->Module->ModuleName);
		return nullptr;
	}
	tUDI_MetaLang *ml = UDI_int_GetMetaLang(Inst->Module, init->meta_idx);
	if (!ml) {
		Log_Warning("UDI", "Metalang referenced in %s CB %i is invalid (%i)",
		            Inst->Module->ModuleName, bind_cb_idx, init->meta_idx);
		return nullptr;
	}
	return udi_cb_alloc_internal_v(ml, init->meta_cb_num, init->inline_size, init->scratch_requirement,
	                               channel);
}

void udi_cb_alloc(udi_cb_alloc_call_t *callback, udi_cb_t *gcb, udi_index_t cb_idx,
                  udi_channel_t default_channel)
{
	// The instance comes from the near end of gcb's channel, so the index is looked up in the
	// calling driver's tables. The callback runs before this function returns and gets null on
	// failure.
	tUDI_DriverInstance *inst = UDI_int_ChannelGetInstance(gcb, false, nullptr);
	udi_cb_t *ret = inst ? udi_cb_alloc_internal(inst, cb_idx, default_channel) : nullptr;
	if (callback)
		callback(gcb, ret);
}

void udi_cb_alloc_dynamic(udi_cb_alloc_call_t *callback, udi_cb_t *gcb, udi_index_t cb_idx,
                          udi_channel_t default_channel, udi_size_t inline_size, udi_layout_t *inline_layout)
{
	(void)callback, (void)gcb, (void)cb_idx, (void)default_channel, (void)inline_size,
	    (void)inline_layout;
	Warning("'%s' unimplemented", "udi_cb_alloc_dynamic");
}

void udi_cb_alloc_batch(udi_cb_alloc_batch_call_t *callback, udi_cb_t *gcb, udi_index_t cb_idx,
                        udi_index_t count, udi_boolean_t with_buf, udi_size_t buf_size,
                        udi_buf_path_t path_handle)
{
	(void)path_handle;
	// The callback is the only way to hand the blocks over, so without one nothing is allocated.
	if (!callback)
		return;
	tUDI_DriverInstance *inst = UDI_int_ChannelGetInstance(gcb, false, nullptr);
	udi_cb_init_t *init = inst ? UDI_int_GetCbInit(inst->Module, cb_idx) : nullptr;
	if (!init) {
		callback(gcb, nullptr);
		return;
	}
	const char *mname = inst->Module->ModuleName;
	tUDI_MetaLang *ml = UDI_int_GetMetaLang(inst->Module, init->meta_idx);
	if (!ml) {
		Log_Warning("UDI", "Metalang referenced in %s CB %i is invalid (%i)", mname, cb_idx,
		            init->meta_idx);
		callback(gcb, nullptr);
		return;
	}
	if (init->meta_cb_num >= ml->nCbTypes) {
		Log_Warning("UDI", "Metalang CB referenced in %s CB %i is invalid (%s %i>=%i)", mname, cb_idx,
		            ml->Name, init->meta_cb_num, ml->nCbTypes);
		callback(gcb, nullptr);
		return;
	}
	const tUDI_MetaLangCb *type = &ml->CbTypes[init->meta_cb_num];
	if (!type->Layout) {
		Log_Warning("UDI", "Metalang CB %s:%i does not define a layout. Bulk alloc impossible",
		            ml->Name, init->meta_cb_num);
		callback(gcb, nullptr);
		return;
	}
	// Finds where the type keeps its buffer pointer by walking the layout, which describes only
	// the fields after the generic udi_cb_t. If that part ended at 32, a byte followed by a buffer
	// would give 33 after the first step, a buffer offset of AlignUp(33, 4) = 36, and 40 after the
	// second.
	size_t ofs = sizeof(udi_cb_t), buf_ofs = 0;
	for (const udi_layout_t *l = type->Layout; *l != UDI_DL_END;) {
		const bool isbuf = *l == UDI_DL_BUF;
		const size_t before = ofs;
		// The element's own offset: the step aligns before it stores.
		const udi_layout_t *probe = l;
		const size_t after = _udi_marshal_step(nullptr, ofs, &probe, nullptr);
		if (after == 0) {
			Log_Warning("UDI", "Metalang CB %s:%i has an invalid layout", ml->Name,
			            init->meta_cb_num);
			callback(gcb, nullptr);
			return;
		}
		if (isbuf) {
			if (buf_ofs)
				Log_Notice("UDI", "TODO Multiple buffers in cb_alloc_batch (%s:%i, %s:%i)",
				           ml->Name, init->meta_cb_num, mname, cb_idx);
			// This has to use the same alignment as the UDI_DL_BUF case of _udi_marshal_step, or
			// the pointer would be stored beside its field.
			buf_ofs = AlignUp(before, 4);
		}
		ofs = after;
		l = probe;
	}
	// Types without a chain field of their own are linked through initiator_context, so whoever
	// receives the batch must follow the same field and may reuse it only after reading the next
	// block from it.
	const size_t chain_ofs = type->ChainOfs ? type->ChainOfs : offsetof(udi_cb_t, initiator_context);
	LOG(type->ChainOfs ? "chain_ofs = %i" : "chain_ofs = %i (initiator_context)", (int)chain_ofs);
	LOG("buf_ofs = %i", (int)buf_ofs);
	// An empty batch looks the same to the callback as a failed one: it gets null.
	if (count == 0) {
		callback(gcb, nullptr);
		return;
	}
	udi_cb_t *first = nullptr, **link = &first;
	for (int i = 0; i < count; i++) {
		udi_cb_t *cb = udi_cb_alloc_internal_v(ml, init->meta_cb_num, init->inline_size,
		                                       init->scratch_requirement, gcb->channel);
		udi_buf_t *buf = nullptr;
		if (cb && with_buf && buf_ofs) {
			// The buffer has a logical size of buf_size but no stored bytes yet, so reading it
			// before a write gives 0xFF.
			buf = _udi_buf_allocate(nullptr, buf_size);
			if (!buf) {
				// This block isn't linked yet, so the unwinding below wouldn't find it.
				udi_cb_free(cb);
				cb = nullptr;
			} else {
				*(udi_buf_t **)((Uint8 *)cb + buf_ofs) = buf;
				LOG("buf +%i = %p", (int)buf_ofs, buf);
			}
		}
		if (!cb) {
			// All or nothing.
			while (first) {
				// The link and the buffer pointer both live in the block, so they must be read
				// before it is freed. The last linked block still has the null link from its
				// zeroed allocation, which ends the loop.
				udi_cb_t *next = *(udi_cb_t **)((Uint8 *)first + chain_ofs);
				if (with_buf && buf_ofs)
					udi_buf_free(*(udi_buf_t **)((Uint8 *)first + buf_ofs));
				udi_cb_free(first);
				first = next;
			}
			callback(gcb, nullptr);
			return;
		}
		*link = cb;
		link = (udi_cb_t **)((Uint8 *)cb + chain_ofs);
	}
	*link = nullptr;
	callback(gcb, first);
}

void udi_cb_free(udi_cb_t *cb)
{
	tUDI_CBHeader *hdr = UDI_int_CbHeader(cb);
	if (!hdr) {
		if (cb)
			Log_Warning("UDI", "udi_cb_free of a foreign block %p", cb);
		return;
	}
	// Clearing the magic makes it unlikely that a stale pointer to this block still passes
	// UDI_int_CbHeader. Inline and scratch parts go with the header, but a data buffer the block
	// points to isn't freed and stays the caller's business.
	hdr->Magic = 0;
	free(hdr->Prepared);
	free(hdr);
}

void udi_cancel(void (*callback)(udi_cb_t *gcb), udi_cb_t *gcb)
{
	(void)callback, (void)gcb;
	Warning("'%s' unimplemented", "udi_cancel");
}

// ---- Marshalling ----
size_t _udi_marshal_step(void *buf, size_t cur_ofs, const udi_layout_t **layoutp, va_list *values)
{
	// Handles one layout element in one of three ways: without values it only computes offsets,
	// with values but no buf it also consumes an argument, and with both it stores the argument.
	// It returns the offset just past the element; 0 can only mean failure, as every element takes
	// at least one byte. The layout pointer moves on only on success.
	const udi_layout_t *l = *layoutp;
	const udi_layout_t code = *l++;
	size_t size, align;
	switch (code) {
	case UDI_DL_UBIT8_T:
	case UDI_DL_SBIT8_T:
	case UDI_DL_BOOLEAN_T:
	case UDI_DL_INDEX_T:
		size = 1, align = 1;
		break;
	case UDI_DL_UBIT16_T:
	case UDI_DL_SBIT16_T:
		size = 2, align = 2;
		break;
	case UDI_DL_UBIT32_T:
	case UDI_DL_SBIT32_T:
	case UDI_DL_STATUS_T:
	case UDI_DL_CHANNEL_T:
	case UDI_DL_ORIGIN_T:
	case UDI_DL_CB:
	case UDI_DL_INLINE_UNTYPED:
	case UDI_DL_INLINE_DRIVER_TYPED:
	case UDI_DL_MOVABLE_UNTYPED:
		size = 4, align = 4;
		break;
	case UDI_DL_BUF:
		size = 4, align = 4;
		// Three parameter bytes follow the buffer code and must not be read as layout codes.
		l += 3;
		break;
	case UDI_DL_INLINE_TYPED:
	case UDI_DL_MOVABLE_TYPED: {
		size = 4, align = 4;
		// Skip the nested layout up to and including its end (bounded).
		int depth = 1, n = 0;
		// Depth counts the nested layouts still open. Buffer parameters are skipped here too, or
		// one equal to UDI_DL_END would close a level early. If the ends aren't found within 256
		// elements, the layout is refused.
		while (depth > 0 && n++ < 256) {
			const udi_layout_t c = *l++;
			if (c == UDI_DL_END)
				depth--;
			else if (c == UDI_DL_INLINE_TYPED || c == UDI_DL_MOVABLE_TYPED)
				depth++;
			else if (c == UDI_DL_BUF)
				l += 3;
		}
		if (depth > 0)
			return 0;
		break;
	}
	default:
		Log_Error("UDI", "_udi_marshal_step - Unknown layout code %i", code);
		return 0;
	}
	const size_t ofs = AlignUp(cur_ofs, align);
	if (values) {
		// Each argument is fetched as a full 32-bit word, even for one- and two-byte elements,
		// because that is how the caller passed it; the store below narrows it.
		const Uint32 v = va_arg(*values, Uint32);
		if (buf) {
			Uint8 *p = (Uint8 *)buf + ofs;
			if (size == 1)
				*p = (Uint8)v;
			else if (size == 2)
				*(Uint16 *)p = (Uint16)v;
			else
				*(Uint32 *)p = v;
		}
	}
	*layoutp = l;
	return ofs + size;
}

size_t _udi_marshal_values(void *buf, const udi_layout_t *layout, va_list values)
{
	size_t ofs = 0;
	va_list copy;
	// Working on a copy leaves the caller's list at its start, so udi_mei_call can pass the same
	// arguments twice, first to measure and then to store.
	va_copy(copy, values);
	// A missing or empty layout gives 0, the same as a failure, so the caller has to look at the
	// layout to tell them apart. More than 64 elements count as a failure.
	for (int n = 0; layout && *layout != UDI_DL_END; n++) {
		if (n >= 64) {
			ofs = 0;
			break;
		}
		ofs = _udi_marshal_step(buf, ofs, &layout, &copy);
		if (ofs == 0)
			break;
	}
	va_end(copy);
	return ofs;
}

// The last named argument is a udi_index_t, as the interface fixes it; on
// this ABI every argument takes a full stack word, so va_start is sound.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
void udi_mei_call(udi_cb_t *gcb, udi_mei_init_t *meta_info, udi_index_t meta_ops_num, udi_index_t vec_idx,
                  ...)
{
	const udi_mei_op_template_t *tmpl = nullptr;
	udi_op_t *handler = PrepareCall(gcb, meta_info, meta_ops_num, vec_idx, &tmpl);
	if (!handler)
		return;
	// Only requests and indications are queued; other operations, such as acknowledgements, run on
	// the caller's stack before udi_mei_call returns.
	const bool deferred =
	    tmpl->op_category == UDI_MEI_OPCAT_REQ || tmpl->op_category == UDI_MEI_OPCAT_IND;
	LOG("%s %sdirect", tmpl->op_name, deferred ? "in" : "");
	va_list args;
	va_start(args, vec_idx);
	if (!deferred) {
		tmpl->direct_stub(handler, gcb, args);
		va_end(args);
		return;
	}
	if (Arch_InIRQ()) {
		// The heap is not for interrupt context; indications from there use
		// records prepared ahead.
		va_end(args);
		return;
	}
	// The first pass stores nothing and only finds the size: a byte followed by a 32-bit value
	// takes 8 bytes, as the second starts at offset 4.
	const size_t size = _udi_marshal_values(nullptr, tmpl->marshal_layout, args);
	if (size == 0 && tmpl->marshal_layout && *tmpl->marshal_layout != UDI_DL_END) {
		Warning("udi_mei_call(%s) - Marshalling failure", tmpl->op_name);
		va_end(args);
		return;
	}
	// The size argument counts only what lies beyond the tUDI_DeferredCall at the front: the
	// remaining fields of tUDI_MeiCall and the marshalled values.
	tUDI_MeiCall *call = (tUDI_MeiCall *)UDI_int_AllocDeferred(
	    gcb, handler, _udi_mei_call_unmarshal, sizeof(tUDI_MeiCall) - sizeof(tUDI_DeferredCall) + size);
	if (!call) {
		Log_Warning("UDI", "udi_mei_call(%s): out of memory, dropped", tmpl->op_name);
		va_end(args);
		return;
	}
	call->mei_op = tmpl;
	_udi_marshal_values(call->Values, tmpl->marshal_layout, args);
	va_end(args);
	// The record must be complete before it is queued, since the deferred thread may run and free
	// it at once. It must not be touched after this line.
	UDI_int_AddDeferred(&call->DCall);
}
#pragma clang diagnostic pop

tUDI_MeiCall *UDI_int_MeiPrealloc(size_t ValuesSize)
{
	// Allocates from the heap, so it has to be called ahead of time and not from an interrupt.
	// Null means either more than 64 bytes of values or no memory.
	if (ValuesSize > 64)
		return nullptr;
	return (tUDI_MeiCall *)calloc(1, sizeof(tUDI_MeiCall) + ValuesSize);
}

int UDI_int_MeiQueuePrepared(tUDI_MeiCall *Call, udi_cb_t *gcb, udi_mei_init_t *meta_info,
                             udi_index_t meta_ops_num, udi_index_t vec_idx, const void *Values, size_t Size)
{
	const udi_mei_op_template_t *tmpl = nullptr;
	udi_op_t *handler = PrepareCall(gcb, meta_info, meta_ops_num, vec_idx, &tmpl);
	if (!handler)
		return -1;
	// Reuses the caller's record and allocates nothing, which is what makes it usable from
	// interrupt context. The record must not still be queued from an earlier call, because its
	// link and values are overwritten here.
	Call->DCall.Next = nullptr;
	Call->DCall.Unmarshal = _udi_mei_call_unmarshal_prepared;
	Call->DCall.cb = gcb;
	Call->DCall.Handler = handler;
	Call->mei_op = tmpl;
	// Values must already be laid out as the operation's marshal layout demands, and Size must not
	// exceed the ValuesSize the record was allocated with.
	memcpy(Call->Values, Values, Size);
	UDI_int_AddDeferred(&Call->DCall);
	return 0;
}

} // extern "C"
