/*
 * kovra_pci: the root UDI driver, a bus bridge for every PCI function.
 * It enumerates one child per function with PCI attributes, answers bus
 * binds, attaches a child's interrupt to the kernel's dispatch and hands
 * interrupt events to the child driver through a ring of eight event
 * blocks the driver lends it.
 *
 * Interrupt side (pci_intr_handler, interrupt context): takes the block in
 * the read slot (a slot is empty when it holds NULL; indices alone cannot
 * tell a full ring from an empty one), runs the driver's preprocessing list
 * (label 1, label 2 for the last block, label 3 when none is left, which
 * must quiet the device) or, without one, masks the line until the driver
 * returns a block, so a level-triggered line cannot storm. Delivery uses a
 * deferred-call record made when the block was handed over: nothing here
 * allocates. Thread side (pci_intr_event_rdy) fills slots with interrupts
 * off.
 */
#include <kovra.h>
#include <desctab.h>
#include <drv_pci.h>
#include <mm_virt_int.h>
#include "../udi_lib/udi_int.h"

namespace
{

// Number of slots per child; both ring indices wrap at it.
constexpr int kRing = 8;

// cur_iter is the last function reported, or -1 when the walk is to start from the beginning.
struct pci_rdata_t {
	udi_init_context_t init_context;
	tPCIDev cur_iter;
};

// One per bound child, allocated by the environment from the size in pci_ops_list. The interrupt
// channel is spawned with the same context, so requests on either channel and the interrupt
// handler share this state.
struct pci_child_chan_context_t {
	udi_child_chan_context_t child_chan_context;
	udi_channel_t interrupt_channel;
	struct {
		tPAddr paddr;
		void *vaddr;
		size_t length;
	} bars[6];
	int interrupt_handle;
	udi_pio_handle_t intr_preprocessing;
	// A non-null slot is a block the driver has lent. Once delivered, the block is the driver's
	// again and its slot is NULL.
	udi_intr_event_cb_t *event_cbs[kRing];
	// The read index moves in pci_intr_handler. The write index moves in pci_intr_event_rdy, and
	// in pci_intr_handle__trans_done when a block is put back.
	int event_cb_wr_ofs, event_cb_rd_ofs;
	// Set with the first block and not cleared afterwards, so label 0 is started once per child.
	bool bIntrEnabled;
	// ---- this kernel's own ----
	int irq;
	// 1 while this driver holds the line masked. The flag keeps mask and unmask calls paired
	// however many interrupts or blocks come in between.
	volatile int masked;
	volatile Uint32 nInterrupts, nDelivered;
};

using MMVirt::IrqOff;

void Unimpl(const char *Name)
{
	Warning("'%s' unimplemented", Name);
}

void pci_usage_ind(udi_usage_cb_t *cb, udi_ubit8_t resource_level)
{
	(void)resource_level;
	((pci_rdata_t *)UDI_GCB(cb)->context)->cur_iter = -1;
	udi_usage_res(cb);
}

// The memset also supplies the terminator that strncpy may leave out. len is not checked, so it
// must fit attr_value; the callers pass 18, 3 or 4.
void SetAttr(udi_instance_attr_list_t *a, const char *name, udi_instance_attr_type_t type, const void *v,
             int len)
{
	memset(a, 0, sizeof(*a));
	strncpy(a->attr_name, name, sizeof(a->attr_name) - 1);
	a->attr_type = type;
	a->attr_length = (udi_ubit8_t)len;
	memcpy(a->attr_value, v, len);
}

void SetU32(udi_instance_attr_list_t *a, const char *name, Uint32 v)
{
	// Puts the value in little-endian order whatever the CPU's own order: 0x8086 becomes 86 80 00
	// 00.
	const Uint8 b[4] = {(Uint8)v, (Uint8)(v >> 8), (Uint8)(v >> 16), (Uint8)(v >> 24)};
	SetAttr(a, name, UDI_ATTR_UBIT32, b, 4);
}

// Reports one function per call. Management keeps asking with UDI_ENUMERATE_NEXT until
// UDI_ENUMERATE_DONE, and cur_iter carries the position from call to call.
void pci_enumerate_req(udi_enumerate_cb_t *cb, udi_ubit8_t enumeration_level)
{
	pci_rdata_t *rdata = (pci_rdata_t *)UDI_GCB(cb)->context;
	switch (enumeration_level) {
	case UDI_ENUMERATE_START:
	case UDI_ENUMERATE_START_RESCAN:
		rdata->cur_iter = -1;
		break;
	case UDI_ENUMERATE_NEXT:
		break;
	default:
		return;
	}
	// The search continues after cur_iter; a result of -1 means that no further function exists.
	const tPCIDev dev = PCI_GetDeviceByClass(0, 0, rdata->cur_iter);
	if (dev == -1) {
		rdata->cur_iter = -1;
		udi_enumerate_ack(cb, UDI_ENUMERATE_DONE, 0);
		return;
	}
	Uint16 ven = 0, did = 0, sven = 0, sid = 0;
	Uint32 cls = 0;
	Uint8 rev = 0;
	PCI_GetDeviceInfo(dev, &ven, &did, &cls);
	PCI_GetDeviceVersion(dev, &rev);
	PCI_GetDeviceSubsys(dev, &sven, &sid);
	char ident[24];
	// Always 18 digits. Vendor 8086, device 100e, revision 02 and subsystem 8086:001e give
	// "8086100e028086001e".
	snprintf(ident, sizeof(ident), "%04x%04x%02x%04x%04x", ven, did, rev, sven, sid);
	Log_Debug("UDI", "kovra_pci child %i: identifier %s class %06x", dev, ident, cls & 0xFFFFFF);
	udi_instance_attr_list_t *a = cb->attr_list;
	SetAttr(&a[0], "identifier", UDI_ATTR_STRING, ident, (int)strlen(ident));
	SetAttr(&a[1], "bus_type", UDI_ATTR_STRING, "pci", 3);
	SetU32(&a[2], "pci_vendor_id", ven);
	SetU32(&a[3], "pci_device_id", did);
	// A class of 0x0C0320 splits into base 0x0C, subclass 0x03 and interface 0x20. The base class
	// goes out under two names, so a driver can match on either.
	SetU32(&a[4], "pci_baseclass", (cls >> 16) & 0xFF);
	SetU32(&a[5], "pci_base_class", (cls >> 16) & 0xFF);
	SetU32(&a[6], "pci_sub_class", (cls >> 8) & 0xFF);
	SetU32(&a[7], "pci_prog_if", cls & 0xFF);
	// Must equal the number of entries filled above, and stay within the list length of 8 that
	// pci_pri_init asks for.
	cb->attr_valid_length = 8;
	// The device handle doubles as child ID; the attach code casts it back to reach the function.
	cb->child_ID = (udi_ubit32_t)dev;
	rdata->cur_iter = dev;
	// The final 1 picks pci_bridge_ops, entry 1 of pci_ops_list, for the child's bind channel. The
	// cursor is saved first because the call gives the block away.
	udi_enumerate_ack(cb, UDI_ENUMERATE_OK, 1);
}

void pci_devmgmt_req(udi_mgmt_cb_t *cb, udi_ubit8_t mgmt_op, udi_ubit8_t parent_ID)
{
	(void)cb, (void)mgmt_op, (void)parent_ID;
	Unimpl("pci_devmgmt_req");
}
void pci_final_cleanup_req(udi_mgmt_cb_t *cb)
{
	(void)cb;
	Unimpl("pci_final_cleanup_req");
}
void pci_bridge_ch_event_ind(udi_channel_event_cb_t *cb)
{
	(void)cb;
	Unimpl("pci_bridge_ch_event_ind");
}
void pci_intr_ch_event_ind(udi_channel_event_cb_t *cb)
{
	(void)cb;
	Unimpl("pci_intr_ch_event_ind");
}
void pci_unbind_req(udi_bus_bind_cb_t *cb)
{
	(void)cb;
	Unimpl("pci_unbind_req");
}
void pci_intr_detach_req(udi_intr_detach_cb_t *cb)
{
	(void)cb;
	Unimpl("pci_intr_detach_req");
}

// Binding needs no state of its own: the child is told that no DMA constraints come with the bus
// and that it is little-endian.
void pci_bind_req(udi_bus_bind_cb_t *cb)
{
	udi_bus_bind_ack(cb, nullptr, UDI_DMA_LITTLE_ENDIAN, UDI_OK);
}

// Hands the block to the driver's handler from interrupt context.
void Deliver(pci_child_chan_context_t *ctx, udi_intr_event_cb_t *cb, udi_ubit8_t flags)
{
	tUDI_CBHeader *hdr = UDI_int_CbHeader(UDI_GCB(cb));
	// Prepared is the deferred-call record made in pci_intr_event_rdy, which lets no block into
	// the ring without one.
	if (!hdr || !hdr->Prepared)
		return;
	ctx->nDelivered = ctx->nDelivered + 1;
	// 3 is UDI_BUS_INTR_HANDLER_OPS_NUM and 1 the slot of intr_event_ind_op in that vector; the
	// flags byte is the one argument besides the block.
	UDI_int_MeiQueuePrepared((tUDI_MeiCall *)hdr->Prepared, UDI_GCB(cb), &udi_meta_info__bridge, 3, 1,
	                         &flags, 1);
}

int Remaining(pci_child_chan_context_t *ctx)
{
	int n = 0;
	for (int i = 0; i < kRing; i++)
		n += ctx->event_cbs[i] != nullptr;
	return n;
}

// Runs when the preprocessing list started by pci_intr_handler has ended, and decides between the
// driver and the ring.
void pci_intr_handle__trans_done(udi_cb_t *gcb, udi_buf_t *new_buf, udi_status_t status, udi_ubit16_t result)
{
	udi_intr_event_cb_t *cb = UDI_MCB(gcb, udi_intr_event_cb_t);
	pci_child_chan_context_t *ctx = (pci_child_chan_context_t *)gcb->context;
	cb->event_buf = new_buf;
	cb->intr_result = result;
	// The handler cleared this byte before starting the list, so a bit found here was set by this
	// run and is not left over from an earlier event.
	const Uint8 verdict = *(Uint8 *)gcb->scratch;
	if (status != UDI_OK || (verdict & (UDI_INTR_UNCLAIMED | UDI_INTR_NO_EVENT))) {
		// Not for the driver: the block goes back to the ring.
		const int w = ctx->event_cb_wr_ofs;
		if (!ctx->event_cbs[w]) {
			// The block rejoins at the write index, behind the blocks that are already waiting.
			ctx->event_cbs[w] = cb;
			ctx->event_cb_wr_ofs = (w + 1) % kRing;
		}
		return;
	}
	Deliver(ctx, cb, UDI_INTR_PREPROCESSED);
}

// Ptr is the child context given to IRQ_AddHandler. The path depends on whether a preprocessing
// list exists and on whether the read slot holds a block.
void pci_intr_handler(int IRQ, void *Ptr)
{
	(void)IRQ;
	pci_child_chan_context_t *ctx = (pci_child_chan_context_t *)Ptr;
	ctx->nInterrupts = ctx->nInterrupts + 1;
	giUDI_PciInterrupts = giUDI_PciInterrupts + 1;
	const int r = ctx->event_cb_rd_ofs;
	udi_intr_event_cb_t *cb = ctx->event_cbs[r];
	if (!ctx->intr_preprocessing) {
		if (cb) {
			// The slot is emptied before delivery, so that it can take a block again by the time
			// the driver returns one.
			ctx->event_cbs[r] = nullptr;
			ctx->event_cb_rd_ofs = (r + 1) % kRing;
			Deliver(ctx, cb, 0);
		}
		// The driver quiets the device from its handler; until a block
		// comes back the line stays masked.
		if (!ctx->masked) {
			ctx->masked = 1;
			IRQ_SetLineMasked(ctx->irq, 1);
		}
		return;
	}
	if (!cb) {
		udi_cb_t dummy = {};
		udi_pio_trans(nullptr, &dummy, ctx->intr_preprocessing, 3, nullptr, nullptr);
		return;
	}
	// Counted while the current block is still in its slot: 1 means this is the last one and
	// selects label 2, while 3 would select label 1.
	const int label = Remaining(ctx) == 1 ? 2 : 1;
	ctx->event_cbs[r] = nullptr;
	ctx->event_cb_rd_ofs = (r + 1) % kRing;
	*(Uint8 *)UDI_GCB(cb)->scratch = 0;
	udi_pio_trans(pci_intr_handle__trans_done, UDI_GCB(cb), ctx->intr_preprocessing, label, cb->event_buf,
	              nullptr);
}

// The outcome of the label 0 run changes nothing in the ring, so it is ignored.
void pci_intr_event_rdy__irqs_enabled(udi_cb_t *gcb, udi_buf_t *new_buf, udi_status_t status,
                                      udi_ubit16_t result)
{
	(void)gcb, (void)new_buf, (void)status, (void)result;
}

// Takes a block from the driver, either a new one or one coming back after an event, and reopens
// the line if the handler had masked it.
void pci_intr_event_rdy(udi_intr_event_cb_t *cb)
{
	pci_child_chan_context_t *ctx = (pci_child_chan_context_t *)UDI_GCB(cb)->context;
	tUDI_CBHeader *hdr = UDI_int_CbHeader(UDI_GCB(cb));
	if (!ctx || !hdr)
		return;
	// Preprocessing leaves its verdict in scratch byte 0, so a block needs at least that one byte.
	if (hdr->ScratchSize < 1) {
		Log_Warning("UDI", "Interrupt event block %p without scratch refused", cb);
		return;
	}
	// Allocated once, here in thread context, and kept with the block for its later rounds.
	if (!hdr->Prepared && !(hdr->Prepared = UDI_int_MeiPrealloc(4))) {
		Log_Warning("UDI", "Interrupt event block %p dropped: out of memory", cb);
		return;
	}
	bool first;
	{
		// The interrupt handler uses the same slots, indices and masked flag, so they change
		// together with interrupts off.
		IrqOff off;
		const int w = ctx->event_cb_wr_ofs;
		// Eight blocks are waiting already; a ninth is not stored.
		if (ctx->event_cbs[w])
			return; // ring full
		// Stored before the line is unmasked, so the next interrupt finds a block to deliver.
		ctx->event_cbs[w] = cb;
		ctx->event_cb_wr_ofs = (w + 1) % kRing;
		// Read before the flag is set, since the enable list below depends on the old value.
		first = !ctx->bIntrEnabled;
		ctx->bIntrEnabled = true;
		if (ctx->masked) {
			ctx->masked = 0;
			IRQ_SetLineMasked(ctx->irq, 0);
		}
	}
	// Label 0 lets the device raise interrupts. It runs after the block is in the ring, so that
	// the first interrupt can be delivered.
	if (first && ctx->intr_preprocessing) {
		udi_cb_t dummy = {};
		udi_pio_trans(pci_intr_event_rdy__irqs_enabled, &dummy, ctx->intr_preprocessing, 0, nullptr,
		              nullptr);
	}
}

// Second half of the attach: hooks the interrupt line once the event channel exists, and answers
// the request that pci_intr_attach_req left open.
void pci_intr_attach_req__channel_spawned(udi_cb_t *gcb, udi_channel_t new_channel)
{
	udi_intr_attach_cb_t *cb = UDI_MCB(gcb, udi_intr_attach_cb_t);
	pci_child_chan_context_t *ctx = (pci_child_chan_context_t *)gcb->context;
	if (!new_channel) {
		udi_intr_attach_ack(cb, UDI_STAT_CANNOT_BIND);
		return;
	}
	const tPCIDev dev = (tPCIDev)ctx->child_chan_context.child_ID;
	const int irq = PCI_GetIRQ(dev);
	// Set before the handler is installed, because an interrupt can arrive at once and the handler
	// needs irq to mask the line.
	ctx->irq = irq;
	ctx->interrupt_channel = new_channel;
	ctx->interrupt_handle = (irq > 0 && irq < 16) ? IRQ_AddHandler(irq, pci_intr_handler, ctx) : -1;
	if (ctx->interrupt_handle < 0) {
		Log_Warning("UDI", "PCI function %i: interrupt line %i cannot be attached", dev, irq);
		// Cleared so that a later attach spawns a channel again instead of taking the
		// already-attached shortcut.
		ctx->interrupt_channel = nullptr;
		udi_intr_attach_ack(cb, UDI_STAT_RESOURCE_UNAVAIL);
		return;
	}
	udi_intr_attach_ack(cb, UDI_OK);
}

void pci_intr_attach_req(udi_intr_attach_cb_t *cb)
{
	pci_child_chan_context_t *ctx = (pci_child_chan_context_t *)UDI_GCB(cb)->context;
	if (cb->interrupt_idx != 0) {
		udi_intr_attach_ack(cb, UDI_STAT_MISTAKEN_IDENTITY);
		return;
	}
	tUDI_DriverInstance *drv = UDI_int_ChannelGetInstance(UDI_GCB(cb), true, nullptr);
	// A null handle is allowed and selects the masking path in pci_intr_handler. Others must
	// belong to the driver instance on the far end, as interrupt code will run that list.
	if (cb->preprocessing_handle && !UDI_int_PioHandleValid(cb->preprocessing_handle, drv)) {
		Log_Warning("UDI", "Interrupt attach with a foreign preprocessing handle");
		udi_intr_attach_ack(cb, UDI_STAT_INVALID_STATE);
		return;
	}
	// Stored before the check for an existing channel, so a repeated attach can replace the handle
	// without hooking the line again.
	ctx->intr_preprocessing = cb->preprocessing_handle;
	if (ctx->interrupt_channel) {
		udi_intr_attach_ack(cb, UDI_OK);
		return;
	}
	// Spawn index 0 has to be matched by the child's own spawn; 2 selects pci_irq_ops from
	// pci_ops_list. Passing ctx gives the event channel the child's context, where
	// pci_intr_event_rdy finds the ring.
	udi_channel_spawn(pci_intr_attach_req__channel_spawned, UDI_GCB(cb), UDI_GCB(cb)->channel, 0, 2, ctx);
}

udi_mgmt_ops_t pci_mgmt_ops = {pci_usage_ind, pci_enumerate_req, pci_devmgmt_req, pci_final_cleanup_req};
udi_bus_bridge_ops_t pci_bridge_ops = {pci_bridge_ch_event_ind, pci_bind_req, pci_unbind_req,
                                       pci_intr_attach_req, pci_intr_detach_req};
udi_intr_dispatcher_ops_t pci_irq_ops = {pci_intr_ch_event_ind, pci_intr_event_rdy};
// Five flags, one for each slot of the bridge vector, the longest one registered here.
udi_ubit8_t pci_default_op_flags[] = {0, 0, 0, 0, 0};
// The 8 is the length of the attribute list that pci_enumerate_req fills; a ninth attribute needs
// it raised.
udi_primary_init_t pci_pri_init = {&pci_mgmt_ops, pci_default_op_flags, 0, 8, sizeof(pci_rdata_t), 0, 0};
udi_ops_init_t pci_ops_list[] = {
    {1, 1, UDI_BUS_BRIDGE_OPS_NUM, sizeof(pci_child_chan_context_t), (udi_ops_vector_t *)&pci_bridge_ops,
     pci_default_op_flags},
    {2, 1, UDI_BUS_INTR_DISPATCH_OPS_NUM, 0, (udi_ops_vector_t *)&pci_irq_ops, pci_default_op_flags},
    {0, 0, 0, 0, nullptr, nullptr}};

} // namespace

extern "C" {
// Counts interrupts over all children, next to the per-child nInterrupts.
volatile Uint32 giUDI_PciInterrupts;
// The control block list is null: the driver works with blocks that others pass to it and
// allocates none of its own.
udi_init_t pci_init = {&pci_pri_init, nullptr, pci_ops_list, nullptr, nullptr, nullptr};
#define P(s) s "\0"
// "child_bind_ops 1 0 1" names metalanguage 1, region 0 and ops index 1, so these numbers must
// stay in step with pci_ops_list.
const char pci_udiprops[] = P("properties_version 0x101") P("message 1 Kovra2 Kernel")
    P("message 2 kovra-dev@localhost") P("message 3 Kovra2 PCI Bus") P("supplier 1") P("contact 2")
        P("name 3") P("module kovra_pci") P("shortname kovrapci") P("requires udi 0x101")
            P("provides udi_bridge 0x101") P("meta 1 udi_bridge")
                P("enumerates 4 0 100 1 bus_name string pci") P("region 0") P("child_bind_ops 1 0 1");

const size_t pci_udiprops_size = sizeof(pci_udiprops);
}
