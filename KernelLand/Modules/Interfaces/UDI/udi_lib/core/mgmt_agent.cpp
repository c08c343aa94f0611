/*
 * The management agent: creates driver instances and walks each through
 * usage, (secondary regions,) parent bind, child enumeration and active;
 * matches enumerated children against the devices of every loaded module.
 *
 * Instances and child bindings are never freed, so a pointer found on the
 * instance list stays good; blocks that name an instance (initiator
 * context, the channel-event header) are checked against the list before
 * use. Lists are unlocked: one processor, no preemption, and every change
 * runs on the thread making the management call.
 */
#include <kovra.h>
#include <threads.h>
#include "../udi_int.h"

extern "C" {

// Newest instance first. UDI_MA_CreateInstance is where instances are pushed, once they are fully
// built.
tUDI_DriverInstance *gpUDI_ActiveInstances;

// Compares addresses and does not dereference Inst, so a stale or arbitrary pointer can be tested.
// NULL gives 0.
int UDI_int_InstanceIsLive(tUDI_DriverInstance *Inst)
{
	for (tUDI_DriverInstance *i = gpUDI_ActiveInstances; i; i = i->Next)
		if (i == Inst)
			return 1;
	return 0;
}

// Allocates the region header and its data as one zeroed block, with the init context placed
// directly after the header. A size below the context or above 1 MiB (0x100000) gives NULL; the
// upper limit also keeps the sum passed to calloc from wrapping.
static tUDI_DriverRegion *MakeRegion(udi_index_t region_idx, size_t RDataSize)
{
	if (RDataSize < sizeof(udi_init_context_t)) {
		Warning(
		    "%s:%i - %s: Assertion '(RDataSize) >= (sizeof(udi_init_context_t))' failed: 0x%x>=0x%x",
		    __FILE__, __LINE__, __func__, (unsigned)RDataSize, (unsigned)sizeof(udi_init_context_t));
		return nullptr;
	}
	if (RDataSize > 0x100000) {
		Log_Warning("UDI", "Region data of %u bytes refused", (unsigned)RDataSize);
		return nullptr;
	}
	tUDI_DriverRegion *rgn = (tUDI_DriverRegion *)calloc(1, sizeof(tUDI_DriverRegion) + RDataSize);
	if (!rgn)
		return nullptr;
	rgn->InitContext = (udi_init_context_t *)(rgn + 1);
	rgn->InitContext->region_idx = region_idx;
	return rgn;
}

// Builds everything that can fail first, then publishes the instance and sends the usage
// indication that starts its state walk. A parent must come with the child binding being filled.
// Returns NULL on failure.
tUDI_DriverInstance *UDI_MA_CreateInstance(tUDI_DriverModule *DriverModule,
                                           tUDI_DriverInstance *ParentInstance,
                                           tUDI_ChildBinding *ChildBinding)
{
	if (ParentInstance && !ChildBinding)
		return nullptr;
	const int nRegions = DriverModule->nRegions;
	tUDI_DriverInstance *inst = (tUDI_DriverInstance *)calloc(
	    1, sizeof(tUDI_DriverInstance) + nRegions * sizeof(tUDI_DriverRegion *));
	if (!inst)
		return nullptr;
	inst->Module = DriverModule;
	udi_primary_init_t *pri = DriverModule->InitInfo->primary_init_info;
	bool ok = (inst->Regions[0] = MakeRegion(0, pri->rdata_size)) != nullptr;
	udi_secondary_init_t *sec = DriverModule->InitInfo->secondary_init_list;
	// Region 0 is the primary one, so region i takes its size from secondary entry i - 1. The loop
	// stops at the first failure.
	for (int i = 1; ok && i < nRegions; i++) {
		inst->Regions[i] = MakeRegion(sec[i - 1].region_idx, sec[i - 1].rdata_size);
		ok = inst->Regions[i] != nullptr;
	}
	udi_channel_t mgmt = ok ? UDI_CreateChannel_Blank(&cMetaLang_Management) : nullptr;
	udi_cb_t *gcb =
	    mgmt ? udi_cb_alloc_internal_v(&cMetaLang_Management, 1, 0, pri->mgmt_scratch_requirement, mgmt)
	         : nullptr;
	// One test covers all earlier steps, since each is skipped once a previous one has failed.
	// Region slots not reached are still null from calloc, and free accepts null.
	if (!gcb) {
		for (int i = 0; i < nRegions; i++)
			free(inst->Regions[i]);
		free(inst);
		Log_Warning("UDI", "Cannot create an instance of %s", DriverModule->ModuleName);
		return nullptr;
	}
	// The child is claimed only now, so a failed creation leaves it unbound and UDI_MA_BindParents
	// can try it again.
	if (ParentInstance)
		ChildBinding->BoundInstance = inst;
	inst->ParentChildBinding = ChildBinding;
	inst->Parent = ParentInstance;
	inst->ManagementChannel = mgmt;
	UDI_BindChannel_Raw(mgmt, true, inst, 0, 0, inst->Regions[0]->InitContext, pri->mgmt_ops);
	LOG("Inst %s %p MA state =%i", DriverModule->ModuleName, inst, 0);
	// The state and the list entry must be in place before udi_usage_ind: UDI_MA_TransitionState
	// ignores an instance whose state is not the expected one, and UDI_int_InstanceIsLive knows
	// only listed instances.
	inst->CurState = UDI_MASTATE_USAGEIND;
	inst->Next = gpUDI_ActiveInstances;
	gpUDI_ActiveInstances = inst;

	gcb->initiator_context = inst;
	UDI_int_CbHeader(gcb)->Inst = inst;
	udi_usage_ind(UDI_MCB(gcb, udi_usage_cb_t), UDI_RESOURCES_NORMAL);
	return inst;
}

// Creates the channel between child and parent, binds the child's end and then the parent's, and
// tells the child with a channel-bound event. Parents[0] is enough because UDI_int_ParseProps
// refuses more than one parent line. A failure leaves the instance in UDI_MASTATE_FAILED.
static void StartParentBind(tUDI_DriverInstance *Inst)
{
	tUDI_DriverModule *M = Inst->Module;
	tUDI_BindOps *bind = &M->Parents[0];
	tUDI_ChildBinding *cb_bind = Inst->ParentChildBinding;
	tUDI_MetaLang *ml = UDI_int_GetMetaLang(M, bind->meta_idx);
	udi_channel_t ch = ml ? UDI_CreateChannel_Blank(ml) : nullptr;
	if (!ch || UDI_BindChannel(ch, true, Inst, bind->ops_idx, bind->region_idx, nullptr, false, 0) != 0 ||
	    UDI_BindChannel(ch, false, Inst->Parent, cb_bind->Ops->ops_idx, cb_bind->BindOps->region_idx,
	                    nullptr, true, cb_bind->ChildID) != 0) {
		Log_Warning("UDI", "Parent bind of %s failed", M->ModuleName);
		Inst->CurState = UDI_MASTATE_FAILED;
		return;
	}
	udi_cb_t *bind_cb = nullptr;
	if (bind->bind_cb_idx) {
		bind_cb = udi_cb_alloc_internal(Inst, bind->bind_cb_idx, ch);
		if (!bind_cb) {
			Log_Warning("UDI", "Bind CB index is invalid");
			Inst->CurState = UDI_MASTATE_FAILED;
			return;
		}
		UDI_int_ChannelFlip(bind_cb);
	}
	const int npaths = M->InitInfo->primary_init_info->per_parent_paths;
	// The extra entry keeps the request above zero bytes: calloc may return NULL for zero, which
	// would look like a failure when the driver declares no paths.
	Inst->PathHandles = (udi_buf_path_t *)calloc(npaths + 1, sizeof(udi_buf_path_t));
	udi_cb_t *gcb =
	    Inst->PathHandles ? udi_cb_alloc_internal_v(&cMetaLang_Management, 2, 0, 0, ch) : nullptr;
	if (!gcb) {
		udi_cb_free(bind_cb);
		Inst->CurState = UDI_MASTATE_FAILED;
		return;
	}
	udi_channel_event_cb_t *ev = UDI_MCB(gcb, udi_channel_event_cb_t);
	ev->event = UDI_CHANNEL_BOUND;
	gcb->initiator_context = Inst;
	UDI_int_CbHeader(gcb)->Inst = Inst;
	ev->params.parent_bound.bind_cb = bind_cb;
	ev->params.parent_bound.parent_ID = 1;
	ev->params.parent_bound.path_handles = Inst->PathHandles;
	udi_channel_event_ind(ev);
}

// Prepares the enumeration block and asks the driver for its first child. The attribute list has
// the length the driver declared, which is the limit UDI_MA_AddChild applies later.
static void StartEnumeration(tUDI_DriverInstance *Inst)
{
	udi_primary_init_t *pri = Inst->Module->InitInfo->primary_init_info;
	udi_cb_t *gcb = udi_cb_alloc_internal_v(&cMetaLang_Management, 0, 0, pri->mgmt_scratch_requirement,
	                                        Inst->ManagementChannel);
	if (!gcb) {
		Inst->CurState = UDI_MASTATE_FAILED;
		return;
	}
	udi_enumerate_cb_t *cb = UDI_MCB(gcb, udi_enumerate_cb_t);
	gcb->initiator_context = Inst;
	UDI_int_CbHeader(gcb)->Inst = Inst;
	cb->child_data = pri->child_data_size ? malloc(pri->child_data_size) : nullptr;
	cb->attr_list = (udi_instance_attr_list_t *)calloc(pri->enumeration_attr_list_length + 1,
	                                                   sizeof(udi_instance_attr_list_t));
	if ((pri->child_data_size && !cb->child_data) || !cb->attr_list || pri->child_data_size > 0x10000) {
		free(cb->child_data);
		free(cb->attr_list);
		udi_cb_free(gcb);
		Inst->CurState = UDI_MASTATE_FAILED;
		return;
	}
	cb->attr_valid_length = 0;
	udi_enumerate_req(cb, UDI_ENUMERATE_START);
	Threads_Yield();
}

// Src guards the move: a late or repeated reply finds another current state and does nothing. An
// instance without a parent that is sent to UDI_MASTATE_SECBIND runs through to
// UDI_MASTATE_ENUMCHILDREN in one call, while one with a parent stops at UDI_MASTATE_PARENTBIND.
void UDI_MA_TransitionState(tUDI_DriverInstance *Inst, int Src, int Dst)
{
	if (!Inst || Inst->CurState != Src)
		return;
	LOG("Inst %s %p MA state %i->%i", Inst->Module->ModuleName, Inst, Src, Dst);
	switch (Dst) {
	case UDI_MASTATE_SECBIND:
		Inst->CurState = UDI_MASTATE_SECBIND;
		for (int i = 1; i < Inst->Module->nRegions; i++)
			Log_Warning("UDI", "TODO: Bind secondary channels");
		[[fallthrough]];
	case UDI_MASTATE_PARENTBIND:
		// Set before StartParentBind so that a failure state written there is not overwritten.
		Inst->CurState = UDI_MASTATE_PARENTBIND;
		if (Inst->Parent) {
			StartParentBind(Inst);
			break;
		}
		[[fallthrough]];
	case UDI_MASTATE_ENUMCHILDREN:
		Inst->CurState = UDI_MASTATE_ENUMCHILDREN;
		StartEnumeration(Inst);
		break;
	case UDI_MASTATE_ACTIVE:
		Inst->CurState = UDI_MASTATE_ACTIVE;
		Log_Log("UDI", "Driver instance %s %p entered active state", Inst->Module->ModuleName, Inst);
		break;
	default:
		break;
	}
}

// Counts the device attributes that the enumerated list repeats with equal values. A differing
// value gives 0 at once; an attribute missing from the enumerated list is passed over. With three
// device attributes, two equal and one missing, the score is 2; if the third were present but
// different, it would be 0.
int UDI_MA_CheckDeviceMatch(int nDevAttr, const udi_instance_attr_list_t *DevAttrs, int nEnumAttr,
                            const udi_instance_attr_list_t *EnumAttrs)
{
	int score = 0;
	for (int i = 0; i < nDevAttr; i++) {
		const udi_instance_attr_list_t *d = &DevAttrs[i];
		for (int j = 0; j < nEnumAttr; j++) {
			const udi_instance_attr_list_t *e = &EnumAttrs[j];
			if (strcmp(d->attr_name, e->attr_name) != 0)
				continue;
			if (d->attr_length != e->attr_length ||
			    memcmp(d->attr_value, e->attr_value, d->attr_length) != 0)
				return 0;
			score++;
			break;
		}
	}
	return score;
}

void UDI_MA_AddChild(udi_enumerate_cb_t *cb, udi_index_t ops_idx)
{
	tUDI_DriverInstance *inst = UDI_int_ChannelGetInstance(UDI_GCB(cb), true, nullptr);
	if (!inst)
		return;
	tUDI_DriverModule *M = inst->Module;
	// A child is identified by its ID and ops index together, so enumerating again adds nothing,
	// while the same ID on another ops index is a separate child.
	for (tUDI_ChildBinding *c = inst->FirstChild; c; c = c->Next) {
		if (c->ChildID == cb->child_ID && c->Ops && c->Ops->ops_idx == ops_idx) {
			LOG("duplicate, not creating");
			return;
		}
	}
	// The list was sized by the driver's own declared length.
	const int limit = M->InitInfo->primary_init_info->enumeration_attr_list_length;
	int nattr = cb->attr_valid_length;
	if (nattr > limit) {
		Log_Warning("UDI", "%s reported %i attributes, %i allowed", M->ModuleName, nattr, limit);
		nattr = limit;
	}
	udi_ops_init_t *ops = UDI_int_GetOps(inst, ops_idx);
	if (!ops) {
		Log_Error("UDI", "Driver '%s' enumerated a child on ops_idx %i, which it does not have",
		          M->ModuleName, ops_idx);
		return;
	}
	tUDI_BindOps *bindops = nullptr;
	for (int i = 0; i < M->nChildBindOps; i++) {
		if (M->ChildBindOps[i].ops_idx == ops_idx) {
			bindops = &M->ChildBindOps[i];
			break;
		}
	}
	if (!bindops) {
		Log_Error("UDI", "Driver '%s' doesn't have a 'child_bind_ops' for ops_idx %i", M->ModuleName,
		          ops_idx);
		return;
	}
	tUDI_ChildBinding *child = (tUDI_ChildBinding *)calloc(
	    1, sizeof(tUDI_ChildBinding) + nattr * sizeof(udi_instance_attr_list_t));
	if (!child)
		return;
	child->ChildID = cb->child_ID;
	child->Ops = ops;
	child->BindOps = bindops;
	int kept = 0;
	for (int i = 0; i < nattr; i++) {
		udi_instance_attr_list_t a = cb->attr_list[i];
		// UDI_MA_CheckDeviceMatch runs strcmp on the name and memcmp over the length, so a name
		// without a NUL or an oversized length must not be stored.
		if (!udi_memchr(a.attr_name, 0, sizeof(a.attr_name)) || a.attr_length > UDI_MAX_ATTR_SIZE) {
			Log_Warning("UDI", "%s: enumeration attribute %i malformed, dropped", M->ModuleName,
			            i);
			continue;
		}
		child->Attribs[kept++] = a;
	}
	child->nAttribs = kept;
	child->Metalang = UDI_int_GetMetaLang(M, ops->meta_idx);
	// Linked before the search for a driver, so a child that nothing matches stays available to
	// modules loaded later.
	child->Next = inst->FirstChild;
	inst->FirstChild = child;

	tUDI_DriverModule *best = nullptr;
	int best_score = 0;
	for (tUDI_DriverModule *m = gpUDI_LoadedModules; m; m = m->Next) {
		for (int d = 0; d < m->nDevices; d++) {
			tUDI_PropDevSpec *dev = m->Devices[d];
			if (dev->Metalang != child->Metalang)
				continue;
			const int s = UDI_MA_CheckDeviceMatch(dev->nAttribs, dev->Attribs, child->nAttribs,
			                                      child->Attribs);
			// The strict comparison keeps the first module on a tie and excludes a score of 0.
			if (s > best_score) {
				best_score = s;
				best = m;
			}
		}
	}
	if (best)
		UDI_MA_CreateInstance(best, inst, child);
}

// Offers a module the children already enumerated but still unbound. Unlike UDI_MA_AddChild it
// takes any score of at least 1. New instances go in at the head of the list, behind the walk, so
// the loop over instances is not disturbed.
void UDI_MA_BindParents(tUDI_DriverModule *Module)
{
	for (int d = 0; d < Module->nDevices; d++) {
		tUDI_PropDevSpec *dev = Module->Devices[d];
		if (dev->nAttribs == 0)
			continue;
		for (tUDI_DriverInstance *inst = gpUDI_ActiveInstances; inst; inst = inst->Next) {
			for (tUDI_ChildBinding *child = inst->FirstChild; child; child = child->Next) {
				if (child->BoundInstance || child->Metalang != dev->Metalang)
					continue;
				if (UDI_MA_CheckDeviceMatch(dev->nAttribs, dev->Attribs, child->nAttribs,
				                            child->Attribs) >= 1)
					UDI_MA_CreateInstance(Module, inst, child);
			}
		}
	}
}

} // extern "C"
