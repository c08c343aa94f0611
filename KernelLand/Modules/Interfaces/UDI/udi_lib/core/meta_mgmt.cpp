/*
 * The management metalanguage: the calls between the management agent
 * and each instance's management channel. The instance a block speaks
 * about comes from the block's hidden header (set when the agent made the
 * block), never from the driver-writable initiator_context, and is checked
 * against the instance list before use.
 */
#include <kovra.h>
#include "../udi_int.h"

namespace
{

// Carries requests from the management agent to a driver's management operations and takes the
// answers back. Outgoing calls use PrepMgmt, which moves the block to the driver's end and returns
// its operations. Answers go through MgmtInstance, which proves the block's type and instance
// before anything is freed or changed. A usage answer moves the instance from USAGEIND to SECBIND,
// and the end of enumeration moves it from ENUMCHILDREN to ACTIVE.
const udi_mgmt_ops_t *PrepMgmt(udi_cb_t *gcb, const char *Name)
{
	const udi_mgmt_ops_t *ops =
	    (const udi_mgmt_ops_t *)UDI_int_ChannelPrepForCall(gcb, &cMetaLang_Management, 0);
	if (!ops)
		Log_Warning("UDI", "%s on wrong channel type", Name);
	return ops;
}

// The instance behind a management block that came back from a driver.
tUDI_DriverInstance *MgmtInstance(udi_cb_t *gcb, udi_index_t Type, const char *Name)
{
	tUDI_CBHeader *hdr = UDI_int_CbHeader(gcb);
	// The type must match the answer being given: 0 for enumeration blocks, 1 for usage blocks. A
	// usage block sent to udi_enumerate_ack is therefore refused.
	if (!hdr || hdr->Metalang != &cMetaLang_Management || hdr->MetaCBNum != Type || !hdr->Inst ||
	    !UDI_int_InstanceIsLive(hdr->Inst)) {
		Log_Warning("UDI", "%s with a foreign block %p", Name, gcb);
		return nullptr;
	}
	return hdr->Inst;
}

// The child data and attribute list are separate allocations reached through the block, so they
// have to go before it.
void FreeEnumCb(udi_enumerate_cb_t *cb)
{
	free(cb->child_data);
	free(cb->attr_list);
	udi_cb_free(UDI_GCB(cb));
}

} // namespace

extern "C" {

void udi_usage_ind(udi_usage_cb_t *cb, udi_ubit8_t resource_level)
{
	const udi_mgmt_ops_t *ops = PrepMgmt(UDI_GCB(cb), "udi_usage_ind");
	if (ops && ops->usage_ind_op)
		ops->usage_ind_op(cb, resource_level);
}

void udi_usage_res(udi_usage_cb_t *cb)
{
	tUDI_DriverInstance *inst = MgmtInstance(UDI_GCB(cb), 1, "udi_usage_res");
	if (!inst)
		return;
	// The instance was fetched beforehand, because the header that names it is released with the
	// block.
	udi_cb_free(UDI_GCB(cb));
	UDI_MA_TransitionState(inst, UDI_MASTATE_USAGEIND, UDI_MASTATE_SECBIND);
}

// Ready-made usage handler for a driver without tracing: it clears the mask and answers at once.
void udi_static_usage(udi_usage_cb_t *cb, udi_ubit8_t resource_level)
{
	(void)resource_level;
	cb->trace_mask = 0;
	udi_usage_res(cb);
}

// The handler is queued rather than called. Each acknowledged child triggers another request, and
// direct calls would nest deeper with every child.
void udi_enumerate_req(udi_enumerate_cb_t *cb, udi_ubit8_t enumeration_level)
{
	const udi_mgmt_ops_t *ops = PrepMgmt(UDI_GCB(cb), "udi_enumerate_req");
	if (ops && ops->enumerate_req_op)
		UDI_int_MakeDeferredCbU8(UDI_GCB(cb), (udi_op_t *)ops->enumerate_req_op, enumeration_level);
}

void udi_enumerate_ack(udi_enumerate_cb_t *cb, udi_ubit8_t enumeration_result, udi_index_t ops_idx)
{
	tUDI_DriverInstance *inst = MgmtInstance(UDI_GCB(cb), 0, "udi_enumerate_ack");
	if (!inst)
		return;
	// The block arrives on the driver's end. Flipping it to the agent's end lets PrepMgmt below
	// move it back to the driver; without this, the next request would target the agent's end.
	UDI_int_ChannelFlip(UDI_GCB(cb));
	switch (enumeration_result) {
	case UDI_ENUMERATE_OK: {
		// The child must be recorded before the next request is queued, because that request
		// reuses the same block.
		UDI_MA_AddChild(cb, ops_idx);
		const udi_mgmt_ops_t *ops = PrepMgmt(UDI_GCB(cb), "udi_enumerate_ack");
		if (ops && ops->enumerate_req_op)
			UDI_int_MakeDeferredCbU8(UDI_GCB(cb), (udi_op_t *)ops->enumerate_req_op,
			                         UDI_ENUMERATE_NEXT);
		break;
	}
	// Both results end the enumeration, so the block and its buffers are no longer needed.
	case UDI_ENUMERATE_LEAF:
	case UDI_ENUMERATE_DONE:
		FreeEnumCb(cb);
		UDI_MA_TransitionState(inst, UDI_MASTATE_ENUMCHILDREN, UDI_MASTATE_ACTIVE);
		break;
	default:
		Log_Notice("UDI", "Unknown enumeration_result %i", enumeration_result);
		break;
	}
}

// Ready-made enumeration handler for a driver without children: it ends the enumeration in the
// first call, whatever level was asked for.
void udi_enumerate_no_children(udi_enumerate_cb_t *cb, udi_ubit8_t enumeration_level)
{
	(void)enumeration_level;
	tUDI_DriverInstance *inst = MgmtInstance(UDI_GCB(cb), 0, "udi_enumerate_no_children");
	if (!inst)
		return;
	FreeEnumCb(cb);
	UDI_MA_TransitionState(inst, UDI_MASTATE_ENUMCHILDREN, UDI_MASTATE_ACTIVE);
}

void udi_devmgmt_req(udi_mgmt_cb_t *cb, udi_ubit8_t mgmt_op, udi_ubit8_t parent_ID)
{
	(void)cb, (void)mgmt_op, (void)parent_ID;
}
void udi_devmgmt_ack(udi_mgmt_cb_t *cb, udi_ubit8_t flags, udi_status_t status)
{
	(void)cb, (void)flags, (void)status;
}
void udi_final_cleanup_req(udi_mgmt_cb_t *cb)
{
	(void)cb;
}
void udi_final_cleanup_ack(udi_mgmt_cb_t *cb)
{
	(void)cb;
}

} // extern "C"
