/*
 * Channels: two ends, each bound to an instance, a region, one operations
 * vector of the channel's metalanguage and a context. A udi_channel_t is
 * the address of one side's BackPtr; channel records carry a magic word
 * so a handle from a driver is checked before it is followed.
 *
 * Channels live for the rest of the system's life (closing is not
 * implemented), so a handle, once valid, stays valid. No lock: the system
 * has one processor and no preemption, and every change runs on the thread
 * making the management or spawn call.
 */
#include <kovra.h>
#include <desctab.h>
#include <heap.h>
#include "../udi_int.h"

// Turns the handles drivers hold into checked channel records and moves control blocks between the
// two ends. A pair starts blank, or is made by two spawn calls that meet on one index, and a bind
// then fills in one end at a time. To make a call, UDI_int_ChannelPrepForCall checks the
// metalanguage, points the block at the far end with that end's context, and returns the
// operations to invoke. The services at the bottom are built from these steps, and completing the
// bound event moves an instance on from its parent bind.
#define UDI_CHANNEL_MAGIC 0x43494455u // "UDIC"

namespace
{

[[maybe_unused]] const char *NameOf(tUDI_DriverInstance *inst)
{
	return inst ? inst->Module->ModuleName : "MA";
}

} // namespace

extern "C" {

// Returns null for a handle that fails a check. side is optional and is written only on success,
// so callers must test the result before using it.
tUDI_Channel *UDI_int_ChannelOf(udi_channel_t ch, int *side)
{
	// A handle points at Side[n].BackPtr inside a heap record.
	if (!ch || (tVAddr)ch % 4 || (tVAddr)ch < (tVAddr)gHeapStart || (tVAddr)ch >= (tVAddr)gHeapEnd)
		return nullptr;
	// The range and alignment tests above have to come first, since they keep this read inside the
	// heap area.
	tUDI_Channel *c = *(tUDI_Channel *volatile *)ch;
	// The value just read is no more proven than the handle was, so it gets its own heap check
	// before Magic is read through it.
	if (!c || !Heap_IsHeapAddr(c) || c->Magic != UDI_CHANNEL_MAGIC)
		return nullptr;
	// A matching magic word is not enough: a copy of a BackPtr value elsewhere in the heap would
	// pass too. Only the addresses of the two BackPtr fields themselves count as handles, and
	// which one matches gives the side.
	if (ch == (udi_channel_t)&c->Side[0].BackPtr) {
		if (side)
			*side = 0;
	} else if (ch == (udi_channel_t)&c->Side[1].BackPtr) {
		if (side)
			*side = 1;
	} else {
		return nullptr;
	}
	return c;
}

// Returns side 0 of a new pair; the creator reaches side 1 by binding with other set. The zeroed
// record leaves both ends without instance or operations and the spawn slots empty.
udi_channel_t UDI_CreateChannel_Blank(tUDI_MetaLang *metalang)
{
	tUDI_Channel *c = (tUDI_Channel *)calloc(1, sizeof(tUDI_Channel));
	if (!c)
		return nullptr;
	c->Magic = UDI_CHANNEL_MAGIC;
	c->MetaLang = metalang;
	c->Side[0].BackPtr = c;
	c->Side[1].BackPtr = c;
	return (udi_channel_t)&c->Side[0].BackPtr;
}

// Joins two callers that spawn on the same channel with the same index. The first gets side 0 of a
// new pair, which waits in SpawnBinds; the second gets side 1 of that pair.
udi_channel_t UDI_CreateChannel_Linked(udi_channel_t orig, udi_index_t spawn_idx)
{
	tUDI_Channel *c = UDI_int_ChannelOf(orig, nullptr);
	if (!c || spawn_idx >= UDI_SPAWN_SLOTS) {
		Log_Warning("UDI", "Spawn on %p with index %i refused", orig, spawn_idx);
		return nullptr;
	}
	if (tUDI_Channel *pending = c->SpawnBinds[spawn_idx]) {
		// Emptying the slot frees the index for reuse: a third spawn with it starts another pair.
		c->SpawnBinds[spawn_idx] = nullptr;
		return (udi_channel_t)&pending->Side[1].BackPtr;
	}
	// The new pair inherits the metalanguage of the channel it was spawned from, and
	// UDI_BindChannel later holds both ends to it.
	udi_channel_t ret = UDI_CreateChannel_Blank(c->MetaLang);
	if (ret)
		c->SpawnBinds[spawn_idx] = UDI_int_ChannelOf(ret, nullptr);
	return ret;
}

// Stores the values as given, without comparing them to the channel's metalanguage, so the caller
// must pass a matching vector and number. inst may be null, which the log shows as "MA".
int UDI_BindChannel_Raw(udi_channel_t ch, bool other, tUDI_DriverInstance *inst, udi_index_t region_idx,
                        udi_index_t meta_ops_num, void *context, const void *ops)
{
	int sideno;
	tUDI_Channel *c = UDI_int_ChannelOf(ch, &sideno);
	if (!c)
		return 1;
	// With a side 0 handle, other picks side 1 - 0 = 1; without it, side 0 itself is bound.
	struct sUDI_ChannelSide *side = &c->Side[other ? 1 - sideno : sideno];
	side->RegionIdx = region_idx;
	side->Instance = inst;
	side->Context = context;
	side->MetaOpsNum = meta_ops_num;
	side->Ops = ops;
	return 0;
}

// Returns 1 for a bad handle, instance or operations index, 3 for the wrong metalanguage, and 4
// for a bad region or a context that cannot be made. The end's fields are written after the last
// check, so a failed bind leaves it as it was.
int UDI_BindChannel(udi_channel_t ch, bool other, tUDI_DriverInstance *inst, udi_index_t ops_idx,
                    udi_index_t region, void *context, bool is_child_bind, udi_ubit32_t child_ID)
{
	int sideno;
	tUDI_Channel *c = UDI_int_ChannelOf(ch, &sideno);
	if (!c || !inst)
		return 1;
	struct sUDI_ChannelSide *side = &c->Side[other ? 1 - sideno : sideno];
	udi_ops_init_t *ops = UDI_int_GetOps(inst, ops_idx);
	if (!ops) {
		Log_Warning("UDI", "Ops ID invalid for '%s' (%i)", inst->Module->ModuleName, ops_idx);
		return 1;
	}
	tUDI_MetaLang *ops_ml = UDI_int_GetMetaLang(inst->Module, ops->meta_idx);
	if (ops_ml != c->MetaLang) {
		Log_Warning("UDI", "Attempt by %s to bind with mismatched channel '%s' op '%s' channel",
		            inst->Module->ModuleName, ops_ml ? ops_ml->Name : "?", c->MetaLang->Name);
		return 3;
	}
	// Must precede the Regions lookup below: with 3 regions, indices 0 to 2 pass.
	if (region >= inst->Module->nRegions) {
		Log_Warning("UDI", "Bind of %s to region %i of %i refused", inst->Module->ModuleName, region,
		            inst->Module->nRegions);
		return 4;
	}
	void *rdata = inst->Regions[region]->InitContext;
	// A context from the caller is used unchanged. Otherwise the end gets the region's own data
	// when the driver asked for no context space, or else a new zeroed block.
	if (!context) {
		if (ops->chan_context_size == 0) {
			context = rdata;
		} else {
			// The front of the block is filled in below with rdata, and with child_ID for a child
			// bind, so the size the driver declared must cover that structure.
			const size_t need =
			    is_child_bind ? sizeof(udi_child_chan_context_t) : sizeof(udi_chan_context_t);
			if (ops->chan_context_size < need) {
				Warning("%s:%i - %s: Assertion '(ops->chan_context_size) >= (sizeof(%s))' "
				        "failed: 0x%x>=0x%x",
				        __FILE__, __LINE__, __func__,
				        is_child_bind ? "udi_child_chan_context_t" : "udi_chan_context_t",
				        ops->chan_context_size, need);
				return 4;
			}
			if (ops->chan_context_size > 0x10000) {
				Log_Warning("UDI", "%s: channel context of %u bytes refused",
				            inst->Module->ModuleName, (unsigned)ops->chan_context_size);
				return 4;
			}
			void *ctx = calloc(1, ops->chan_context_size);
			if (!ctx)
				return 4;
			((udi_chan_context_t *)ctx)->rdata = rdata;
			if (is_child_bind)
				((udi_child_chan_context_t *)ctx)->child_ID = child_ID;
			// Kept apart from Context because udi_channel_set_context can replace Context, and the
			// allocation's address would then be lost.
			side->AllocatedContext = ctx;
			context = ctx;
		}
	}
	side->Instance = inst;
	side->Ops = ops->ops_vector;
	side->RegionIdx = region;
	side->Context = context;
	side->MetaOpsNum = ops->meta_ops_num;
	return 0;
}

// Looks up an end without moving the block. On a null result from a bad channel, region_idx is
// left unwritten.
tUDI_DriverInstance *UDI_int_ChannelGetInstance(udi_cb_t *gcb, bool other, udi_index_t *region_idx)
{
	int sideno;
	tUDI_Channel *c = gcb ? UDI_int_ChannelOf(gcb->channel, &sideno) : nullptr;
	if (!c)
		return nullptr;
	struct sUDI_ChannelSide *side = &c->Side[other ? 1 - sideno : sideno];
	if (region_idx)
		*region_idx = side->RegionIdx;
	return side->Instance;
}

// Affects later calls: a block already moved to this end carries the context copied at that time.
void UDI_int_ChannelSetContext(udi_channel_t ch, void *context)
{
	int sideno;
	if (tUDI_Channel *c = UDI_int_ChannelOf(ch, &sideno))
		c->Side[sideno].Context = context;
}

// On success the block has changed ends, so a reply sent through the same routine goes back: side
// 0 to 1, then 1 to 0. A metalanguage mismatch returns before the block is touched.
const void *UDI_int_ChannelPrepForCall(udi_cb_t *gcb, tUDI_MetaLang *metalang, udi_index_t meta_ops_num)
{
	int sideno;
	tUDI_Channel *c = gcb ? UDI_int_ChannelOf(gcb->channel, &sideno) : nullptr;
	if (!c) {
		Log_Warning("UDI", "Call on block %p with no valid channel", gcb);
		return nullptr;
	}
	[[maybe_unused]] struct sUDI_ChannelSide *own = &c->Side[sideno];
	struct sUDI_ChannelSide *newside = &c->Side[1 - sideno];
	if (metalang) {
		// The number is compared with the far end's, because that is the vector about to be
		// called.
		if (metalang != c->MetaLang || meta_ops_num != newside->MetaOpsNum) {
			Log_Warning("UDI", "Metalanguage mismatch %s:%i req != %s:%i ch", metalang->Name,
			            meta_ops_num, c->MetaLang->Name, newside->MetaOpsNum);
			return nullptr;
		}
	} else if (c->MetaLang == &cMetaLang_Management) {
		// A null metalang stands for a channel event, which other channels accept whatever their
		// metalanguage.
		Log_Warning("UDI", "Invalid udi_channel_event_ind on Management metalang");
		return nullptr;
	}
	if (!Arch_InIRQ())
		LOG("%s:%i -> %s:%i", NameOf(own->Instance), own->RegionIdx, NameOf(newside->Instance),
		    newside->RegionIdx);
	gcb->channel = (udi_channel_t)&newside->BackPtr;
	gcb->context = newside->Context;
	// The block has already moved when this null is returned, so callers must test the result
	// before calling through it.
	if (!newside->Ops && !Arch_InIRQ())
		Log_Warning("UDI", "Target end of %p(%s:%i) is unbound", c, c->MetaLang->Name,
		            newside->MetaOpsNum);
	return newside->Ops;
}

// Does the same move as UDI_int_ChannelPrepForCall but checks no metalanguage and returns the
// block itself, unchanged if its channel is invalid.
udi_cb_t *UDI_int_ChannelFlip(udi_cb_t *gcb)
{
	int sideno;
	tUDI_Channel *c = gcb ? UDI_int_ChannelOf(gcb->channel, &sideno) : nullptr;
	if (!c)
		return gcb;
	struct sUDI_ChannelSide *newside = &c->Side[1 - sideno];
	gcb->channel = (udi_channel_t)&newside->BackPtr;
	gcb->context = newside->Context;
	return gcb;
}

void UDI_int_ChannelReleaseFromCall(udi_cb_t *gcb)
{
	(void)gcb;
}

// ---- Services ----
void udi_channel_spawn(udi_channel_spawn_call_t *callback, udi_cb_t *gcb, udi_channel_t channel,
                       udi_index_t spawn_idx, udi_index_t ops_idx, void *channel_context)
{
	LOG("gcb=%p,channel=%p,spawn_idx=%i,ops_idx=%i,channel_context=%p", gcb, channel, spawn_idx, ops_idx,
	    channel_context);
	if (!callback)
		return;
	udi_channel_t ret = UDI_CreateChannel_Linked(channel, spawn_idx);
	// With ops_idx 0 the new end is handed over unbound.
	if (ret && ops_idx) {
		udi_index_t region;
		// The new end goes to the instance and region behind gcb's channel, not to those of the
		// channel being spawned from.
		tUDI_DriverInstance *inst = UDI_int_ChannelGetInstance(gcb, false, &region);
		if (!inst ||
		    UDI_BindChannel(ret, false, inst, ops_idx, region, channel_context, false, 0) != 0) {
			Log_Warning("UDI", "udi_channel_spawn: binding the new end failed");
			ret = nullptr;
		}
	}
	callback(gcb, ret);
}

void udi_channel_set_context(udi_channel_t target_channel, void *channel_context)
{
	LOG("target_channel=%p,channel_context=%p", target_channel, channel_context);
	UDI_int_ChannelSetContext(target_channel, channel_context);
}

void udi_channel_event_ind(udi_channel_event_cb_t *cb)
{
	udi_cb_t *gcb = UDI_GCB(cb);
	LOG("cb=%p{...}", cb);
	const void *ops = UDI_int_ChannelPrepForCall(gcb, nullptr, 0);
	if (!ops) {
		Log_Warning("UDI", "udi_channel_event_ind on wrong channel type");
		return;
	}
	// Entry 0 of an operations vector is the event handler, which is why the vector can be read
	// here without knowing its metalanguage.
	udi_channel_event_ind_op_t *op = ((udi_channel_event_ind_op_t *const *)ops)[0];
	if (op)
		op(cb);
	UDI_int_ChannelReleaseFromCall(gcb);
}

void udi_channel_event_complete(udi_channel_event_cb_t *cb, udi_status_t status)
{
	LOG("cb=%p,status=%i", cb, status);
	tUDI_CBHeader *hdr = UDI_int_CbHeader(UDI_GCB(cb));
	// Identity is taken from the hidden header; type 2 is the channel event block, as allocated in
	// udi_channel_op_abort.
	if (!hdr || hdr->Metalang != &cMetaLang_Management || hdr->MetaCBNum != 2) {
		Log_Warning("UDI", "udi_channel_event_complete with a foreign block %p", cb);
		return;
	}
	tUDI_DriverInstance *inst = hdr->Inst;
	// Other events need nothing beyond freeing the block. The liveness test must pass before the
	// instance is followed.
	if (cb->event == UDI_CHANNEL_BOUND && inst && UDI_int_InstanceIsLive(inst)) {
		free(inst->PathHandles);
		inst->PathHandles = nullptr;
		if (status != UDI_OK) {
			Log_Warning("UDI", "Driver instance %s %p failed its parent bind (status %i)",
			            inst->Module->ModuleName, inst, status);
			inst->CurState = UDI_MASTATE_FAILED;
		} else {
			UDI_MA_TransitionState(inst, UDI_MASTATE_PARENTBIND, UDI_MASTATE_ENUMCHILDREN);
		}
	}
	// Freed last, since the event and the instance are read from the block and its header above.
	udi_cb_free(UDI_GCB(cb));
}

void udi_channel_op_abort(udi_channel_t target_channel, udi_cb_t *orig_cb)
{
	// The event block outlives the call: the driver completes (and frees) it.
	udi_cb_t *gcb = udi_cb_alloc_internal_v(&cMetaLang_Management, 2, 0, 0, target_channel);
	if (!gcb)
		return;
	udi_channel_event_cb_t *cb = UDI_MCB(gcb, udi_channel_event_cb_t);
	cb->event = UDI_CHANNEL_OP_ABORTED;
	cb->params.orig_cb = orig_cb;
	LOG("cb=%p{...}", cb);
	// The block was allocated on target_channel, so this delivers the event to the opposite end.
	const void *ops = UDI_int_ChannelPrepForCall(gcb, nullptr, 0);
	if (!ops) {
		Log_Warning("UDI", "udi_channel_event_ind on wrong channel type");
		// No driver has received the block yet, so it has to be freed here.
		udi_cb_free(gcb);
		return;
	}
	udi_channel_event_ind_op_t *op = ((udi_channel_event_ind_op_t *const *)ops)[0];
	if (op)
		op(cb);
}

void udi_channel_close(udi_channel_t channel)
{
	(void)channel;
	Warning("%s Unimplemented", "udi_channel_close");
}

void udi_channel_anchor(udi_channel_anchor_call_t *callback, udi_cb_t *gcb, udi_channel_t channel,
                        udi_index_t ops_idx, void *channel_context)
{
	(void)callback, (void)gcb, (void)channel, (void)ops_idx, (void)channel_context;
	Warning("'%s' unimplemented", "udi_channel_anchor");
}

} // extern "C"
