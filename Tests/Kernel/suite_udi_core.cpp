// The UDI environment with in-image drivers: a root GIO provider, a client
// bound under it, drivers that fail their bind, and one bound under
// kovra_pci's child for the host bridge. Checks which thread runs each
// operation (requests and indications on "UDI Deferred", acknowledgements
// on their caller's stack), and that hostile input from drivers (bad spawn
// indices, foreign and mismatched control blocks, broken properties and
// init records, PIO outside the function's I/O BAR, bad interrupt indices)
// ends in a warning and no panic. 10,000 request/acknowledge rounds leave
// the heap where it was.
#include "ktest.h"
#include <archtime.h>
#include <heap.h>
#include <timers.h>
#include <modules.h>
#include <threads.h>
#include <threads_int.h>
#include <udi_nic.h>
#include <Interfaces/UDI/udi_lib/udi_int.h>

namespace
{

// What the in-image drivers leave for the suites to check. The counters and the done flag are
// volatile because a suite polls them in a yield loop while driver code changes them. The attach
// results start at -1, so a result that was not written does not read as UDI_OK.
struct Record {
	tThread *root_enum, *client_event, *provider_bind, *client_bind_ack, *provider_xfer, *client_xfer_ack;
	volatile int xfers, acks;
	udi_gio_xfer_cb_t *xfer_cb;
	int spawn6_null, spawn_bad_null, spawn_ops_null;
	udi_pio_handle_t map_io, map_bad_regset;
	int attach_idx1 = -1, attach_idx0 = -1;
	volatile int hostbridge_done;
};
// Shared by udi_core and bench_udi, so the loops there wait for a count relative to the current
// one, not for a fixed total.
Record R;

// The init context has to come first: root_enumerate casts the control block's context straight to
// this type, and root_pri asks for sizeof(RootData) bytes of region data.
struct RootData {
	udi_init_context_t ctx;
	int next;
};

// ---- kt_root: a root GIO provider with two children ----
void root_enumerate(udi_enumerate_cb_t *cb, udi_ubit8_t level)
{
	RootData *rd = (RootData *)UDI_GCB(cb)->context;
	R.root_enum = Proc_GetCurThread();
	// START goes back to child 0 and any other level steps on by one, so one START and three
	// further calls give gio, fail, noops and then DONE.
	if (level == UDI_ENUMERATE_START)
		rd->next = 0;
	else
		rd->next++;
	static const char *kinds[] = {"gio", "fail", "noops"};
	if (rd->next >= 3) {
		udi_enumerate_ack(cb, UDI_ENUMERATE_DONE, 0);
		return;
	}
	udi_instance_attr_list_t *a = &cb->attr_list[0];
	memset(a, 0, sizeof(*a));
	strcpy(a->attr_name, "kt_kind");
	a->attr_type = UDI_ATTR_STRING;
	// The length excludes the NUL: "gio" is sent as 3 bytes, and the memset above has cleared the
	// rest of the entry.
	a->attr_length = (udi_ubit8_t)strlen(kinds[rd->next]);
	memcpy(a->attr_value, kinds[rd->next], a->attr_length);
	// An attribute whose name has no NUL, and more attributes than the
	// list holds: both must be cut off.
	memset(cb->attr_list[1].attr_name, 'x', sizeof(cb->attr_list[1].attr_name));
	// Child 0 claims two attributes, of which the second is the malformed one. The other two
	// children claim 200, although root_pri asks for a list of 2.
	cb->attr_valid_length = rd->next == 0 ? 2 : 200;
	cb->child_ID = (udi_ubit32_t)rd->next;
	// The last argument is the index of the ops the child gets. root_ops defines index 1 and no 7,
	// so "noops" names ops that do not exist and must end up without a child.
	udi_enumerate_ack(cb, UDI_ENUMERATE_OK, rd->next == 2 ? 7 : 1);
}
void prov_event(udi_channel_event_cb_t *cb)
{
	udi_channel_event_complete(cb, UDI_OK);
}
// The acknowledgement is called from inside the request, so client_bind_ack runs on this same
// thread. The suite compares the two recorded threads to prove it.
void prov_bind(udi_gio_bind_cb_t *cb)
{
	R.provider_bind = Proc_GetCurThread();
	udi_gio_bind_ack(cb, 0, 0, UDI_OK);
}
void prov_unbind(udi_gio_bind_cb_t *cb)
{
	udi_gio_unbind_ack(cb);
}
// The transfer is counted before it is acknowledged. The suite reads xfers right after sending a
// request to see that this has not run yet.
void prov_xfer(udi_gio_xfer_cb_t *cb)
{
	R.provider_xfer = Proc_GetCurThread();
	R.xfers = R.xfers + 1;
	udi_gio_xfer_ack(cb);
}
udi_mgmt_ops_t root_mgmt = {udi_static_usage, root_enumerate, nullptr, nullptr};
udi_gio_provider_ops_t root_gio = {prov_event, prov_bind, prov_unbind, prov_xfer, udi_gio_event_res_unused};
// One flag byte for each operation, shared by the ops tables in this suite. Eight are enough, as
// the longest vector here, the GIO client's, has six entries.
const udi_ubit8_t flags8[8] = {};
// The 2 is the length of the attribute list for enumeration. root_enumerate writes attr_list[1],
// so a smaller value would put that write past the end of the list.
udi_primary_init_t root_pri = {&root_mgmt, flags8, 0, 2, sizeof(RootData), 0, 0};
// Rows are found by their first field, and a row of zeros ends the table. Index 1 here is the one
// named by child_bind_ops in root_props.
udi_ops_init_t root_ops[] = {
    {1, 1, UDI_GIO_PROVIDER_OPS_NUM, sizeof(udi_child_chan_context_t), (udi_ops_vector_t *)&root_gio, flags8},
    {0, 0, 0, 0, nullptr, nullptr}};
udi_init_t root_init = {&root_pri, nullptr, root_ops, nullptr, nullptr, nullptr};
// Properties are NUL-terminated strings laid end to end. The macro adds each NUL and the compiler
// joins the literals, so sizeof of the array covers every string plus one closing NUL.
#define P(s) s "\0"
// There is no device line and no parent_bind_ops, so this driver needs no parent. The numbers in
// child_bind_ops are metalanguage 1, region 0 and ops index 1.
const char root_props[] = P("properties_version 0x101") P("module kt_root") P("meta 1 udi_gio") P("region 0")
    P("child_bind_ops 1 0 1");

// ---- kt_client: a GIO client under kt_root's "gio" child ----
udi_channel_event_cb_t *client_active;
// The three spawn callbacks store 1 for a null channel. The fields start at 0, so a callback that
// did not run fails the check just as a real channel would.
void spawn6(udi_cb_t *, udi_channel_t ch)
{
	R.spawn6_null = ch == nullptr;
}
void spawnbad(udi_cb_t *, udi_channel_t ch)
{
	R.spawn_bad_null = ch == nullptr;
}
void spawnops(udi_cb_t *, udi_channel_t ch)
{
	R.spawn_ops_null = ch == nullptr;
}
// The last step of the client's bind. The transfer block is stored before the bound event is
// completed, so a client that has become active has already set xfer_cb.
void client_xfer_allocated(udi_cb_t *gcb, udi_cb_t *new_cb)
{
	R.xfer_cb = UDI_MCB(new_cb, udi_gio_xfer_cb_t);
	int garbage = 0;
	udi_channel_spawn(spawn6, gcb, gcb->channel, 6, 0, nullptr);
	// The address of a local int stands for a channel that the environment did not create.
	udi_channel_spawn(spawnbad, gcb, (udi_channel_t)&garbage, 0, 0, nullptr);
	// The spawn index is ordinary but ops index 9 is not in client_ops, which defines index 1
	// alone.
	udi_channel_spawn(spawnops, gcb, gcb->channel, 1, 9, nullptr);
	udi_channel_event_complete(client_active, UDI_OK);
}
// Starts a chain that ends elsewhere: bind request, client_bind_ack, block allocation,
// client_xfer_allocated. The event block is kept in client_active because the last link has to
// complete it.
void client_event(udi_channel_event_cb_t *cb)
{
	R.client_event = Proc_GetCurThread();
	client_active = cb;
	udi_gio_bind_req(UDI_MCB(cb->params.parent_bound.bind_cb, udi_gio_bind_cb_t));
}
void client_bind_ack(udi_gio_bind_cb_t *cb, udi_ubit32_t, udi_ubit32_t, udi_status_t)
{
	R.client_bind_ack = Proc_GetCurThread();
	// Index 2 is the transfer row of client_cbs. The new block is put on the channel of the bind
	// block, which leads to the provider.
	udi_cb_alloc(client_xfer_allocated, UDI_GCB(cb), 2, UDI_GCB(cb)->channel);
}
void client_unbind_ack(udi_gio_bind_cb_t *) {}
// The block is back with the client here and is neither freed nor resent, so the suites can use
// R.xfer_cb again for the next round once acks has moved.
void client_xfer_ack(udi_gio_xfer_cb_t *)
{
	R.client_xfer_ack = Proc_GetCurThread();
	R.acks = R.acks + 1;
}
void client_xfer_nak(udi_gio_xfer_cb_t *, udi_status_t) {}
udi_mgmt_ops_t client_mgmt = {udi_static_usage, udi_enumerate_no_children, nullptr, nullptr};
udi_gio_client_ops_t client_gio = {client_event,    client_bind_ack, client_unbind_ack,
                                   client_xfer_ack, client_xfer_nak, udi_gio_event_ind_unused};
// Shared by the drivers here that have a parent. They keep no region data beyond the init context
// and enumerate no children, hence the attribute list length of 0.
udi_primary_init_t client_pri = {&client_mgmt, flags8, 0, 0, sizeof(udi_init_context_t), 0, 0};
udi_ops_init_t client_ops[] = {{1, 1, UDI_GIO_CLIENT_OPS_NUM, 0, (udi_ops_vector_t *)&client_gio, flags8},
                               {0, 0, 0, 0, nullptr, nullptr}};
// The first field is the index used by udi_cb_alloc and the properties: 1 is the bind block that
// parent_bind_ops names last, 2 the transfer block with 8 bytes of scratch.
udi_cb_init_t client_cbs[] = {{1, 1, UDI_GIO_BIND_CB_NUM, 0, 0, nullptr},
                              {2, 1, UDI_GIO_XFER_CB_NUM, 8, 0, nullptr},
                              {0, 0, 0, 0, 0, nullptr}};
udi_init_t client_init = {&client_pri, nullptr, client_ops, client_cbs, nullptr, nullptr};
// The device line asks for the kt_kind value that root_enumerate gives child 0, which is what
// binds this driver there. parent_bind_ops lists metalanguage, region, ops index and control block
// index.
const char client_props[] = P("properties_version 0x101") P("module kt_client") P("meta 1 udi_gio")
    P("device 101 1 kt_kind string gio") P("parent_bind_ops 1 0 1 1");

// ---- kt_fail: completes its bind with a failure ----
void fail_event(udi_channel_event_cb_t *cb)
{
	// The event is failed without a bind request being sent, so the client operations that fill
	// the rest of fail_gio are not reached through this driver.
	udi_channel_event_complete(cb, UDI_STAT_CANNOT_BIND);
}
udi_gio_client_ops_t fail_gio = {fail_event,      client_bind_ack, client_unbind_ack,
                                 client_xfer_ack, client_xfer_nak, udi_gio_event_ind_unused};
udi_ops_init_t fail_ops[] = {{1, 1, UDI_GIO_CLIENT_OPS_NUM, 0, (udi_ops_vector_t *)&fail_gio, flags8},
                             {0, 0, 0, 0, nullptr, nullptr}};
udi_init_t fail_init = {&client_pri, nullptr, fail_ops, client_cbs, nullptr, nullptr};
const char fail_props[] = P("properties_version 0x101") P("module kt_fail") P("meta 1 udi_gio")
    P("device 101 1 kt_kind string fail") P("parent_bind_ops 1 0 1 1");

// ---- kt_hostbridge: under kovra_pci's child for the i440FX host bridge ----
udi_channel_event_cb_t *hb_active;
udi_bus_bind_cb_t *hb_bind;
// Receives the result for register set 7, then allocates an attach block from row 2 of hb_cbs and
// tries interrupt index 1, which has to be refused.
void hb_mapped_bad(udi_cb_t *gcb, udi_pio_handle_t h)
{
	R.map_bad_regset = h;
	udi_cb_alloc(
	    [](udi_cb_t *, udi_cb_t *nc) {
		    udi_intr_attach_cb_t *a = UDI_MCB(nc, udi_intr_attach_cb_t);
		    a->interrupt_idx = 1;
		    udi_intr_attach_req(a);
	    },
	    gcb, 2, gcb->channel);
}
// Only records the handle and goes on to the next probe. A null handle is the result the suite
// expects, so it must not stop the chain.
void hb_mapped_io(udi_cb_t *gcb, udi_pio_handle_t h)
{
	R.map_io = h;
	udi_pio_map(hb_mapped_bad, gcb, 7, 0, 4, nullptr, 0, 0, 0, 0);
}
// The control block handed back is the attach block that hb_attach_ack passed to the spawn, so it
// can be cast back and sent again.
void hb_spawned(udi_cb_t *gcb, udi_channel_t)
{
	udi_intr_attach_cb_t *a = UDI_MCB(gcb, udi_intr_attach_cb_t);
	a->interrupt_idx = 0;
	udi_intr_attach_req(a);
}
// Runs twice with the same block, and interrupt_idx tells the passes apart. Index 1 comes first:
// its status is stored, the block is set to 0 and a handler channel is spawned. The second pass
// stores the other status, frees the block and completes the bind, whatever the status was.
void hb_attach_ack(udi_intr_attach_cb_t *cb, udi_status_t status)
{
	if (cb->interrupt_idx == 1) {
		R.attach_idx1 = (int)status;
		cb->interrupt_idx = 0;
		// Spawn index 0 matches the interrupt index tried next, and 3 is the index of hb_intr in
		// hb_ops.
		udi_channel_spawn(hb_spawned, UDI_GCB(cb), UDI_GCB(cb)->channel, 0, 3, nullptr);
		return;
	}
	R.attach_idx0 = (int)status;
	udi_cb_free(UDI_GCB(cb));
	udi_channel_event_complete(hb_active, UDI_OK);
	// Set last, because the suite reads the other results as soon as it sees this flag.
	R.hostbridge_done = 1;
}
void hb_event(udi_channel_event_cb_t *cb)
{
	hb_active = cb;
	hb_bind = UDI_MCB(cb->params.parent_bound.bind_cb, udi_bus_bind_cb_t);
	udi_bus_bind_req(hb_bind);
}
void hb_bind_ack(udi_bus_bind_cb_t *cb, udi_dma_constraints_t, udi_ubit8_t, udi_status_t)
{
	// Asks for four bytes at offset 0 of register set 0 with no transaction list. Only the
	// returned handle matters, and the suite expects it to be null.
	udi_pio_map(hb_mapped_io, UDI_GCB(cb), 0, 0, 4, nullptr, 0, 0, 0, 0);
}
void hb_unbind_ack(udi_bus_bind_cb_t *) {}
void hb_intr_event(udi_intr_event_cb_t *, udi_ubit8_t) {}
void hb_intr_chan_event(udi_channel_event_cb_t *cb)
{
	udi_channel_event_complete(cb, UDI_OK);
}
udi_bus_device_ops_t hb_bus = {hb_event, hb_bind_ack, hb_unbind_ack, hb_attach_ack,
                               udi_intr_detach_ack_unused};
udi_intr_handler_ops_t hb_intr = {hb_intr_chan_event, hb_intr_event};
// The handler row has index 3 although it is second in the table; spawns refer to that number and
// not to the position.
udi_ops_init_t hb_ops[] = {{1, 1, UDI_BUS_DEVICE_OPS_NUM, 0, (udi_ops_vector_t *)&hb_bus, flags8},
                           {3, 1, UDI_BUS_INTR_HANDLER_OPS_NUM, 0, (udi_ops_vector_t *)&hb_intr, flags8},
                           {0, 0, 0, 0, nullptr, nullptr}};
udi_cb_init_t hb_cbs[] = {{1, 1, UDI_BUS_BIND_CB_NUM, 0, 0, nullptr},
                          {2, 1, UDI_BUS_INTR_ATTACH_CB_NUM, 0, 0, nullptr},
                          {0, 0, 0, 0, 0, nullptr}};
udi_init_t hb_init = {&client_pri, nullptr, hb_ops, hb_cbs, nullptr, nullptr};
const char hb_props[] = P("properties_version 0x101") P("module kt_hostbridge") P("meta 1 udi_bridge")
    P("device 101 1 pci_vendor_id ubit32 0x8086 pci_device_id ubit32 0x1237") P("parent_bind_ops 1 0 1 1");

// ---- Refused at load ----
udi_cb_init_t big_scratch_cbs[] = {{1, 1, UDI_GIO_BIND_CB_NUM, 5000, 0, nullptr}, {0, 0, 0, 0, 0, nullptr}};
// Differs from client_init in its control block table alone, where the bind block asks for 5000
// bytes of scratch. A refusal can therefore be put down to that table.
udi_init_t big_scratch_init = {&client_pri, nullptr, client_ops, big_scratch_cbs, nullptr, nullptr};
// The third field is the control block type within the metalanguage, and GIO has no type 9.
udi_cb_init_t bad_type_cbs[] = {{1, 1, 9, 0, 0, nullptr}, {0, 0, 0, 0, 0, nullptr}};
udi_init_t bad_type_init = {&client_pri, nullptr, client_ops, bad_type_cbs, nullptr, nullptr};
// Has nothing wrong in it, so a load that fails with it fails because of the init record. The
// refused drivers share one module name, which lets a single lookup show that none left an
// instance.
const char plain_props[] = P("properties_version 0x101") P("module kt_refused") P("meta 1 udi_gio");
// Loaded with client_init, which was accepted earlier with its own properties, so what is refused
// is the repeated parent_bind_ops.
const char two_parents[] = P("properties_version 0x101") P("module kt_refused") P("meta 1 udi_gio")
    P("parent_bind_ops 1 0 1 1") P("parent_bind_ops 1 0 1 1");
const char scsi_props[] = P("properties_version 0x101") P("module kt_refused") P("meta 1 udi_scsi");

// ---- kt_pio: maps the pci-serial UART's window for the PIO figures ----
udi_pio_trans_t pio_arith[] = {
    {UDI_PIO_LABEL, 0, 1},
    {UDI_PIO_LOAD_IMM | UDI_PIO_R0, UDI_PIO_2BYTE, 0},
    {UDI_PIO_ADD_IMM | UDI_PIO_R0, UDI_PIO_2BYTE, 1},
    {UDI_PIO_ADD_IMM | UDI_PIO_R0, UDI_PIO_2BYTE, 1},
    {UDI_PIO_ADD_IMM | UDI_PIO_R0, UDI_PIO_2BYTE, 1},
    {UDI_PIO_ADD_IMM | UDI_PIO_R0, UDI_PIO_2BYTE, 1},
    {UDI_PIO_ADD_IMM | UDI_PIO_R0, UDI_PIO_2BYTE, 1},
    {UDI_PIO_ADD_IMM | UDI_PIO_R0, UDI_PIO_2BYTE, 1},
    {UDI_PIO_END, UDI_PIO_2BYTE, UDI_PIO_R0},
    {UDI_PIO_LABEL, 0, 2},
    {UDI_PIO_IN | UDI_PIO_R0, UDI_PIO_1BYTE, 5},
    {UDI_PIO_IN | UDI_PIO_R0, UDI_PIO_1BYTE, 5},
    {UDI_PIO_IN | UDI_PIO_R0, UDI_PIO_1BYTE, 5},
    {UDI_PIO_IN | UDI_PIO_R0, UDI_PIO_1BYTE, 5},
    {UDI_PIO_IN | UDI_PIO_R0, UDI_PIO_1BYTE, 5},
    {UDI_PIO_IN | UDI_PIO_R0, UDI_PIO_1BYTE, 5},
    {UDI_PIO_IN | UDI_PIO_R0, UDI_PIO_1BYTE, 5},
    {UDI_PIO_END, UDI_PIO_2BYTE, UDI_PIO_R0},
};
udi_pio_handle_t pio_handle;
udi_channel_event_cb_t *pio_active;
udi_cb_t *pio_gcb;
// Keeps the handle and a control block for bench_udi, which runs the transactions itself later.
// The bind is completed even with a null handle; the benchmark then gives up after its bounded
// wait.
void pio_mapped(udi_cb_t *gcb, udi_pio_handle_t h)
{
	pio_handle = h;
	pio_gcb = gcb;
	udi_channel_event_complete(pio_active, UDI_OK);
}
void pio_bind_ack(udi_bus_bind_cb_t *cb, udi_dma_constraints_t, udi_ubit8_t, udi_status_t)
{
	// Eight bytes are mapped because the second list reads offset 5. The one handle serves both
	// lists, told apart by the label given to udi_pio_trans.
	udi_pio_map(pio_mapped, UDI_GCB(cb), 0, 0, 8, pio_arith, sizeof(pio_arith) / sizeof(pio_arith[0]), 0,
	            0, 0);
}
void pio_event(udi_channel_event_cb_t *cb)
{
	pio_active = cb;
	udi_bus_bind_req(UDI_MCB(cb->params.parent_bound.bind_cb, udi_bus_bind_cb_t));
}
udi_bus_device_ops_t pio_bus = {pio_event, pio_bind_ack, hb_unbind_ack, udi_intr_attach_ack_unused,
                                udi_intr_detach_ack_unused};
udi_ops_init_t pio_ops[] = {{1, 1, UDI_BUS_DEVICE_OPS_NUM, 0, (udi_ops_vector_t *)&pio_bus, flags8},
                            {0, 0, 0, 0, nullptr, nullptr}};
udi_init_t pio_init = {&client_pri, nullptr, pio_ops, hb_cbs, nullptr, nullptr};
// kt_pre asks for the same device IDs. Each of the two suites that need this device loads just one
// of the two drivers.
const char pio_props[] = P("properties_version 0x101") P("module kt_pio") P("meta 1 udi_bridge")
    P("device 101 1 pci_vendor_id ubit32 0x1b36 pci_device_id ubit32 0x0002") P("parent_bind_ops 1 0 1 1");
volatile int pio_runs;
void pio_done(udi_cb_t *, udi_buf_t *, udi_status_t, udi_ubit16_t)
{
	pio_runs = pio_runs + 1;
}

// ---- kt_pre: pci-serial with an interrupt preprocessing list ----
#define PT(op, size, operand)                                                                                \
	{                                                                                                    \
		(udi_ubit8_t)(op), (udi_ubit8_t)(size), (udi_ubit16_t)(operand)                              \
	}
constexpr udi_ubit8_t S1 = UDI_PIO_1BYTE, S2 = UDI_PIO_2BYTE;
// Label 0 sets up the UART and runs on into label 4, which ends the list. In labels 1 and 2, CSKIP
// with NZ jumps over the BRANCH when bit 0 of the line status is set; with no byte waiting, the
// branch to label 9 is taken. Otherwise the byte goes to R2 and END returns it as the result.
// Label 9 writes 1 into scratch byte 0, which reports the interrupt as not ours.
udi_pio_trans_t pre_list[] = {
    PT(UDI_PIO_LABEL, 0, 0),
    PT(UDI_PIO_LOAD_IMM | UDI_PIO_R0, S2, 0x07),
    PT(UDI_PIO_OUT | UDI_PIO_R0, S1, 2),
    PT(UDI_PIO_LOAD_IMM | UDI_PIO_R0, S2, 0x03),
    PT(UDI_PIO_OUT | UDI_PIO_R0, S1, 3),
    PT(UDI_PIO_LOAD_IMM | UDI_PIO_R0, S2, 0x0B),
    PT(UDI_PIO_OUT | UDI_PIO_R0, S1, 4),
    // 4: receive interrupt on
    PT(UDI_PIO_LABEL, 0, 4),
    PT(UDI_PIO_LOAD_IMM | UDI_PIO_R0, S2, 1),
    PT(UDI_PIO_OUT | UDI_PIO_R0, S1, 1),
    PT(UDI_PIO_END_IMM, S2, 0),
    // 1: one byte, or "not ours"
    PT(UDI_PIO_LABEL, 0, 1),
    PT(UDI_PIO_IN | UDI_PIO_R0, S1, 5),
    PT(UDI_PIO_AND_IMM | UDI_PIO_R0, S1, 1),
    PT(UDI_PIO_CSKIP | UDI_PIO_R0, S1, UDI_PIO_NZ),
    PT(UDI_PIO_BRANCH, 0, 9),
    PT(UDI_PIO_IN | UDI_PIO_R2, S1, 0),
    PT(UDI_PIO_END, S1, UDI_PIO_R2),
    // 2: the last block: one byte, then the interrupt off
    PT(UDI_PIO_LABEL, 0, 2),
    PT(UDI_PIO_IN | UDI_PIO_R0, S1, 5),
    PT(UDI_PIO_AND_IMM | UDI_PIO_R0, S1, 1),
    PT(UDI_PIO_CSKIP | UDI_PIO_R0, S1, UDI_PIO_NZ),
    PT(UDI_PIO_BRANCH, 0, 9),
    PT(UDI_PIO_IN | UDI_PIO_R2, S1, 0),
    PT(UDI_PIO_LOAD_IMM | UDI_PIO_R0, S2, 0),
    PT(UDI_PIO_OUT | UDI_PIO_R0, S1, 1),
    PT(UDI_PIO_END, S1, UDI_PIO_R2),
    // 3: no block left: quiet the device
    PT(UDI_PIO_LABEL, 0, 3),
    PT(UDI_PIO_LOAD_IMM | UDI_PIO_R0, S2, 0),
    PT(UDI_PIO_OUT | UDI_PIO_R0, S1, 1),
    PT(UDI_PIO_END_IMM, S2, 0),
    // 9: not ours
    PT(UDI_PIO_LABEL, 0, 9),
    PT(UDI_PIO_LOAD_IMM | UDI_PIO_R1, S2, 0),
    PT(UDI_PIO_LOAD_IMM | UDI_PIO_R0, S2, 1),
    PT(UDI_PIO_STORE | UDI_PIO_SCRATCH | UDI_PIO_R1, S1, UDI_PIO_R0),
    PT(UDI_PIO_END_IMM, S2, 0),
};
// State of kt_pre, shared between its callbacks and udi_irq. The suite changes hold while the
// driver runs, which is why it is volatile along with the counters the suite polls. blocks
// remembers the order in which the event blocks were handed over, so the ninth can be recognised.
struct Pre {
	udi_channel_event_cb_t *active;
	udi_pio_handle_t pio;
	udi_channel_t intr_channel;
	udi_cb_t *blocks[9];
	udi_intr_event_cb_t *held[9];
	int nheld;
	volatile int hold, delivered, flags_ok, ready, ninth_seen;
	Uint8 bytes[64];
};
Pre PR;
void pre_trans_done(udi_cb_t *, udi_buf_t *, udi_status_t, udi_ubit16_t) {}
// The batch arrives as a list linked through initiator_context. The next pointer is read before
// that field is cleared, and each block is pointed at the interrupt channel before it is offered
// to the ring.
void pre_events(udi_cb_t *gcb, udi_cb_t *first)
{
	int n = 0;
	for (udi_cb_t *c = first, *next; c; c = next, n++) {
		next = (udi_cb_t *)c->initiator_context;
		c->initiator_context = nullptr;
		c->channel = PR.intr_channel;
		PR.blocks[n] = c;
	}
	// Nine blocks for a ring of eight: the ninth is not stored.
	for (int i = 0; i < n; i++)
		udi_intr_event_rdy(UDI_MCB(PR.blocks[i], udi_intr_event_cb_t));
	(void)gcb;
	udi_channel_event_complete(PR.active, UDI_OK);
	// Stays 0 if the mapping or the attach fails. udi_irq then stops early instead of waiting for
	// bytes that cannot come.
	PR.ready = 1;
}
// The attach block is of no use after either outcome, so it is freed first. The batch allocation
// therefore runs on the bind block instead; it asks for nine blocks of index 3, without buffers.
void pre_attach_ack(udi_intr_attach_cb_t *cb, udi_status_t status)
{
	udi_cb_free(UDI_GCB(cb));
	if (status != UDI_OK) {
		udi_channel_event_complete(PR.active, status);
		return;
	}
	udi_cb_alloc_batch(pre_events, PR.active->params.parent_bound.bind_cb, 3, 9, FALSE, 0, nullptr);
}
// The attach comes after both the mapping and the spawn, since it needs the handle of the
// preprocessing list and a channel on which events for interrupt index 0 can arrive.
void pre_spawned(udi_cb_t *gcb, udi_channel_t ch)
{
	PR.intr_channel = ch;
	udi_intr_attach_cb_t *a = UDI_MCB(gcb, udi_intr_attach_cb_t);
	a->interrupt_idx = 0;
	a->preprocessing_handle = PR.pio;
	udi_intr_attach_req(a);
}
void pre_mapped(udi_cb_t *gcb, udi_pio_handle_t h)
{
	PR.pio = h;
	if (!h) {
		udi_channel_event_complete(PR.active, UDI_STAT_CANNOT_BIND);
		return;
	}
	// The new attach block becomes the control block of the spawn, so pre_spawned gets it back and
	// can fill it in directly.
	udi_cb_alloc(
	    [](udi_cb_t *g, udi_cb_t *nc) { udi_channel_spawn(pre_spawned, nc, g->channel, 0, 3, nullptr); },
	    gcb, 2, gcb->channel);
}
void pre_bind_ack(udi_bus_bind_cb_t *cb, udi_dma_constraints_t, udi_ubit8_t, udi_status_t)
{
	udi_pio_map(pre_mapped, UDI_GCB(cb), 0, 0, 8, pre_list, sizeof(pre_list) / sizeof(pre_list[0]), 0, 0,
	            0);
}
void pre_event(udi_channel_event_cb_t *cb)
{
	PR.active = cb;
	udi_bus_bind_req(UDI_MCB(cb->params.parent_bound.bind_cb, udi_bus_bind_cb_t));
}
// Handles one preprocessed event, with the byte read by the list in intr_result. While hold is set
// the block is kept back, which drains the ring and drives the list to labels 2 and 3.
void pre_intr(udi_intr_event_cb_t *cb, udi_ubit8_t flags)
{
	if (UDI_GCB(cb) == PR.blocks[8])
		PR.ninth_seen = 1;
	if (flags == UDI_INTR_PREPROCESSED)
		PR.flags_ok = PR.flags_ok + 1;
	// Bytes past the 64th are counted but not stored. The store comes before the counter moves, so
	// a suite that has seen the count finds the byte in place.
	if (PR.delivered < (int)sizeof(PR.bytes))
		PR.bytes[PR.delivered] = (Uint8)cb->intr_result;
	PR.delivered = PR.delivered + 1;
	if (PR.hold) {
		PR.held[PR.nheld++] = cb;
		return;
	}
	// Back to the ring, and the interrupt on again in case the list turned
	// it off for the last block.
	udi_intr_event_rdy(cb);
	udi_pio_trans(pre_trans_done, UDI_GCB(cb), PR.pio, 4, nullptr, nullptr);
}
udi_bus_device_ops_t pre_bus = {pre_event, pre_bind_ack, hb_unbind_ack, pre_attach_ack,
                                udi_intr_detach_ack_unused};
udi_intr_handler_ops_t pre_intr_ops = {hb_intr_chan_event, pre_intr};
udi_ops_init_t pre_ops[] = {
    {1, 1, UDI_BUS_DEVICE_OPS_NUM, 0, (udi_ops_vector_t *)&pre_bus, flags8},
    {3, 1, UDI_BUS_INTR_HANDLER_OPS_NUM, 0, (udi_ops_vector_t *)&pre_intr_ops, flags8},
    {0, 0, 0, 0, nullptr, nullptr}};
// Event blocks need one byte of scratch, because label 9 of pre_list stores its mark at scratch
// offset 0.
udi_cb_init_t pre_cbs[] = {{1, 1, UDI_BUS_BIND_CB_NUM, 0, 0, nullptr},
                           {2, 1, UDI_BUS_INTR_ATTACH_CB_NUM, 0, 0, nullptr},
                           {3, 1, UDI_BUS_INTR_EVENT_CB_NUM, 1, 0, nullptr},
                           {0, 0, 0, 0, 0, nullptr}};
udi_init_t pre_init = {&client_pri, nullptr, pre_ops, pre_cbs, nullptr, nullptr};
const char pre_props[] = P("properties_version 0x101") P("module kt_pre") P("meta 1 udi_bridge")
    P("device 101 1 pci_vendor_id ubit32 0x1b36 pci_device_id ubit32 0x0002") P("parent_bind_ops 1 0 1 1");

// Nanoseconds per unit; perTick cycles are 500 ms.
void Report(const char *Name, Uint64 Cycles, Uint32 Units)
{
	// Multiplying first keeps the precision. At 1,000,000,000 cycles per tick, 4,000,000 cycles
	// over 2000 units give 2,000,000 ns in total and 1000 ns per unit. The product fits 64 bits up
	// to about 36 billion cycles. A zero tick value has to be ruled out by the caller.
	const Uint64 ns = Cycles * 500000000ull / giTime_TSCPerTick / Units;
	LogF("bench: %s %llu\r\n", Name, ns);
}

// Returns the first instance whose module name matches, or null. The suite also looks for kt_fail
// here after its failed bind.
tUDI_DriverInstance *FindInstance(const char *Module)
{
	for (tUDI_DriverInstance *i = gpUDI_ActiveInstances; i; i = i->Next)
		if (strcmp(i->Module->ModuleName, Module) == 0)
			return i;
	return nullptr;
}

// Bounded by a number of yields and not by time, so a driver that hangs gives a failed check
// instead of a stuck run. Returns at once if the count is already there.
bool WaitFor(volatile int *Flag, int Want)
{
	for (int i = 0; i < 200000 && *Flag < Want; i++)
		Threads_Yield();
	return *Flag >= Want;
}

tUDI_DriverModule *Load(udi_init_t *Info, const char *Props, size_t Size)
{
	return UDI_int_LoadDriver(nullptr, Info, Props, Size);
}

} // namespace

KTEST_SUITE(udi_core)
{
	Modules_InitialiseBuiltin("UDI");
	// The client, fail and host bridge drivers are loaded before the root, so they are known by
	// the time kt_root enumerates its children.
	KCHECK(Load(&client_init, client_props, sizeof(client_props)) != nullptr);
	KCHECK(Load(&fail_init, fail_props, sizeof(fail_props)) != nullptr);
	KCHECK(Load(&hb_init, hb_props, sizeof(hb_props)) != nullptr);
	KCHECK(Load(&root_init, root_props, sizeof(root_props)) != nullptr);
	// Gives up after 2000 yields; a client that does not get there then fails the checks below.
	for (int i = 0; i < 2000 && !(FindInstance("kt_client") && FindInstance("kt_client")->CurState == 4);
	     i++)
		Threads_Yield();

	// Threads: enumeration and requests on "UDI Deferred", the client's
	// bound event inside the parent's enumeration acknowledgement, the
	// acknowledgement on the provider's stack.
	KCHECK(R.root_enum && strcmp(R.root_enum->ThreadName, "UDI Deferred") == 0);
	KCHECK(R.client_event == R.root_enum);
	KCHECK(R.provider_bind == R.root_enum);
	KCHECK(R.client_bind_ack == R.provider_bind);
	tUDI_DriverInstance *client = FindInstance("kt_client");
	KCHECK(client && client->CurState == UDI_MASTATE_ACTIVE);
	KCHECK(FindInstance("kt_root") && FindInstance("kt_root")->CurState == UDI_MASTATE_ACTIVE);
	// The root's first child carried one good attribute of the two.
	KCHECK(client && client->ParentChildBinding->nAttribs == 1);
	// A failed parent bind stops the instance; a child on missing ops gets none.
	tUDI_DriverInstance *failed = FindInstance("kt_fail");
	KCHECK(failed && failed->CurState == UDI_MASTATE_FAILED);
	KCHECK(FindInstance("kt_root")->FirstChild && FindInstance("kt_root")->FirstChild->ChildID == 1);
	// Spawns: index 6, a garbage channel, and ops that do not exist.
	KCHECK(R.spawn6_null && R.spawn_bad_null && R.spawn_ops_null);

	// A request returns before the provider runs; its acknowledgement runs
	// on the provider's stack ("UDI Deferred").
	KCHECK(R.xfer_cb != nullptr);
	if (R.xfer_cb) {
		const int before = R.xfers;
		udi_gio_xfer_req(R.xfer_cb);
		// The count must not have moved when the call returns. If the provider ran on the caller's
		// stack, it would already be one higher.
		KCHECK_EQ(R.xfers, before);
		KCHECK(WaitFor(&R.acks, 1));
		KCHECK(R.provider_xfer == R.root_enum && R.client_xfer_ack == R.root_enum);
		// 10,000 rounds: the heap stays where it was.
		for (int i = 0; i < 100; i++) {
			udi_gio_xfer_req(R.xfer_cb);
			WaitFor(&R.acks, R.acks + 1);
		}
		// The mark is taken after the hundred rounds above, so memory taken on first use does not
		// count as growth.
		void *end = gHeapEnd;
		const int acks = R.acks;
		for (int i = 0; i < 10000; i++) {
			udi_gio_xfer_req(R.xfer_cb);
			// The target is worked out from the count before the loop, so an acknowledgement that
			// arrives before the wait begins still counts. With acks at 101, round 0 waits for 102
			// and round 1 for 103.
			WaitFor(&R.acks, acks + i + 1);
		}
		KCHECK_EQ(R.acks, acks + 10000);
		KCHECK(gHeapEnd == end);
		KCHECK_EQ(Heap_Validate(), 0);

		// Foreign and mismatched blocks are dropped.
		udi_gio_xfer_cb_t fake = {};
		// The block names a real channel but lives on this stack and did not come from
		// udi_cb_alloc, so a check of the channel alone would let it through.
		fake.gcb.channel = R.xfer_cb->gcb.channel;
		const int acks2 = R.acks;
		udi_gio_xfer_req(&fake);
		// Here the block is genuine and its type is wrong: a GIO transfer block sent as a network
		// transmit request, and two lines below as a channel event.
		udi_nd_tx_req((udi_nic_tx_cb_t *)R.xfer_cb);
		udi_cb_free(&fake.gcb);
		udi_channel_event_complete((udi_channel_event_cb_t *)R.xfer_cb, UDI_OK);
		for (int i = 0; i < 100; i++)
			Threads_Yield();
		// Had a dropped request reached the provider, its acknowledgement would have raised the
		// count during the hundred yields.
		KCHECK_EQ(R.acks, acks2);
	}

	// PIO only inside the function's own I/O BAR; interrupt index 1 is not
	// ours; a function without an interrupt line gets a failed attach.
	KCHECK(WaitFor(&R.hostbridge_done, 1));
	KCHECK(R.map_io == nullptr && R.map_bad_regset == nullptr);
	// Safe to read only after the wait above, since both statuses are stored before
	// hostbridge_done is set.
	KCHECK_EQ(R.attach_idx1, UDI_STAT_MISTAKEN_IDENTITY);
	KCHECK(R.attach_idx0 != UDI_OK);

	// Refused at load.
	KCHECK(Load(&big_scratch_init, plain_props, sizeof(plain_props)) == nullptr);
	KCHECK(Load(&bad_type_init, plain_props, sizeof(plain_props)) == nullptr);
	KCHECK(Load(&client_init, two_parents, sizeof(two_parents)) == nullptr);
	KCHECK(Load(&client_init, scsi_props, sizeof(scsi_props)) == nullptr);
	KCHECK(FindInstance("kt_refused") == nullptr);
}

// Figures: direct and deferred udi_mei_call round trips, and nanoseconds
// per PIO transaction (register arithmetic, and reads of the UART's line
// status register through qemu's pci-serial).
KTEST_REGISTER(bench_udi, true)
{
	Modules_InitialiseBuiltin("UDI");
	Load(&client_init, client_props, sizeof(client_props));
	Load(&pio_init, pio_props, sizeof(pio_props));
	Load(&root_init, root_props, sizeof(root_props));
	for (int i = 0; i < 2000 && (!R.xfer_cb || !pio_handle); i++)
		Threads_Yield();
	KCHECK(R.xfer_cb && pio_handle && giTime_TSCPerTick);
	// Report divides by giTime_TSCPerTick, and the loops below need both the transfer block and
	// the handle.
	if (!R.xfer_cb || !pio_handle || !giTime_TSCPerTick)
		return;
	constexpr Uint32 kRounds = 2000;
	Uint64 t0 = Time_ReadTSC();
	for (Uint32 i = 0; i < kRounds; i++) {
		// Taken before the request goes out, so an acknowledgement that arrives early is not
		// missed.
		const int want = R.acks + 1;
		udi_gio_xfer_req(R.xfer_cb);
		WaitFor(&R.acks, want);
	}
	Report("udi.deferred_round_trip_ns", Time_ReadTSC() - t0, kRounds);
	t0 = Time_ReadTSC();
	for (Uint32 i = 0; i < kRounds; i++) {
		// No request is sent in this loop. The block is turned round by hand each time and only
		// the acknowledgement, which runs on its caller's stack, is timed.
		UDI_int_ChannelFlip(UDI_GCB(R.xfer_cb));
		udi_gio_xfer_ack(R.xfer_cb);
	}
	Report("udi.direct_call_ns", Time_ReadTSC() - t0, kRounds);
	for (int label = 1; label <= 2; label++) {
		t0 = Time_ReadTSC();
		for (Uint32 i = 0; i < kRounds; i++)
			udi_pio_trans(pio_done, pio_gcb, pio_handle, (udi_index_t)label, nullptr, nullptr);
		// Each run: the label, seven operations, the end.
		Report(label == 1 ? "udi.pio_arith_ns_per_trans" : "udi.pio_inb_ns_per_trans",
		       Time_ReadTSC() - t0, kRounds * 9);
	}
	// Nothing waits before this check, so it also requires that the callbacks of both loops, 4000
	// in total, have run by now.
	KCHECK_EQ(pio_runs, 2 * kRounds);
}

// Interrupt preprocessing on pci-serial against the harness's bytes: each
// event is one byte read by the list; while the driver holds every block,
// the list quiets the UART (label 2 on the last block, label 3 with none),
// so the line does not storm; blocks handed back resume delivery.
KTEST_REGISTER(udi_irq, true)
{
	Modules_InitialiseBuiltin("UDI");
	// Set before the driver is loaded, so that the first event already finds the driver holding
	// its blocks.
	PR.hold = 1;
	KCHECK(Load(&pre_init, pre_props, sizeof(pre_props)) != nullptr);
	KCHECK(WaitFor(&PR.ready, 1));
	if (!PR.ready)
		return;
	// The baseline is read before the ready line is logged, which leaves interrupts from loading
	// and attaching out of the figures.
	const Uint32 irqs0 = giUDI_PciInterrupts;
	LogF("ktest: udi irq ready\r\n");
	// Phase 1: eight blocks, eight bytes, then quiet.
	KCHECK(WaitFor(&PR.delivered, 8));
	// The pause gives an unwanted ninth delivery, or a line that keeps interrupting, time to show
	// up in the two checks that follow.
	Time_Delay(300);
	KCHECK_EQ(PR.delivered, 8);
	const Uint32 held_irqs = giUDI_PciInterrupts - irqs0;
	KCHECK(held_irqs < 40);
	// Phase 2: the blocks come back and the UART's interrupt is on again.
	PR.hold = 0;
	// hold is cleared before the blocks go back. Otherwise pre_intr could hold them again and
	// raise nheld while this loop is running.
	for (int i = 0; i < PR.nheld; i++)
		udi_intr_event_rdy(PR.held[i]);
	udi_cb_t dummy = {};
	// Label 2 switched the interrupt off along with the last block, so returning the blocks is not
	// enough and label 4 has to run. The zeroed block will do because pre_trans_done ignores its
	// arguments.
	udi_pio_trans(pre_trans_done, &dummy, PR.pio, 4, nullptr, nullptr);
	// The count includes phase 1: eight bytes from there and twelve more now.
	KCHECK(WaitFor(&PR.delivered, 20));
	Time_Delay(100);
	KCHECK_EQ(PR.delivered, 20);
	// The bytes must run from 'A' to 'T' without a gap, which shows that none was lost, repeated
	// or reordered across the hold.
	for (int i = 0; i < 20; i++)
		KCHECK_EQ(PR.bytes[i], 'A' + i);
	KCHECK_EQ(PR.flags_ok, 20);
	KCHECK(!PR.ninth_seen);
	const Uint32 irqs = giUDI_PciInterrupts - irqs0;
	LogF("ktest: udi irq %u interrupts for %i events\r\n", irqs, PR.delivered);
	// Allows ten interrupts per event, 200 in all; a storming line would go well past that.
	KCHECK(irqs < 10u * 20u);
}
