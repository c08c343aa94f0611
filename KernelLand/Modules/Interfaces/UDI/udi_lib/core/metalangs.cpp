/*
 * The metalanguages this environment speaks: management, generic I/O,
 * bus bridge and NIC. Each operation is three functions: the service a
 * driver calls (into udi_mei_call), the direct stub that takes the
 * arguments from the caller's list and the backend stub that reads them
 * from a deferred call's marshalled record. Operation tables end with an
 * entry whose name is NULL, so lookups are bounded.
 */
#include <kovra.h>
#include "../udi_int.h"
#include <udi_nic.h>

namespace
{

// Reads one argument from a marshalled record. memcpy works whether or not the offset is aligned
// for T. The offset is not checked against the record's length, so it has to agree with the
// operation's argument layout.
template <typename T> T ReadAt(const void *m, size_t ofs)
{
	T v;
	memcpy(&v, (const Uint8 *)m + ofs, sizeof(T));
	return v;
}

// Takes the next argument from the caller's list. The services widen each argument to Uint32
// before udi_mei_call, so it must be read as Uint32 and cast back; reading it as a type narrower
// than int is undefined in C++. The list is passed by reference so that successive calls advance
// through it.
template <typename T> T Arg(va_list &ap)
{
	return (T)va_arg(ap, Uint32);
}

udi_layout_t L_none[] = {UDI_DL_END};
udi_layout_t L_status[] = {UDI_DL_STATUS_T, UDI_DL_END};
udi_layout_t L_u8[] = {UDI_DL_UBIT8_T, UDI_DL_END};
udi_layout_t L_bool[] = {UDI_DL_BOOLEAN_T, UDI_DL_END};
udi_layout_t L_gio_bind_ack[] = {UDI_DL_UBIT32_T, UDI_DL_UBIT32_T, UDI_DL_INDEX_T, UDI_DL_END};
// udi_bus_bind_ack reads its arguments at offsets 0, 4 and 8: the 8-bit value takes byte 4 and the
// status starts at 8, leaving bytes 5 to 7 as padding.
udi_layout_t L_bus_bind_ack[] = {201, UDI_DL_UBIT8_T, UDI_DL_STATUS_T, UDI_DL_END};
// Two one-byte values with no padding, which is why udi_nd_bind_req reads offsets 0 and 1.
udi_layout_t L_nd_bind[] = {UDI_DL_INDEX_T, UDI_DL_INDEX_T, UDI_DL_END};

} // namespace

// clang-format off
#define OP0(name, cbt, info, ops, vec)                                                             \
	extern "C" void name(cbt *cb) { udi_mei_call(UDI_GCB(cb), &info, ops, vec); }              \
	static void name##_direct(udi_op_t *op, udi_cb_t *gcb, va_list) { ((void (*)(cbt *))op)((cbt *)gcb); } \
	static void name##_backend(udi_op_t *op, udi_cb_t *gcb, void *) { ((void (*)(cbt *))op)((cbt *)gcb); }
// T is an argument's type and o its offset in the marshalled record. The number ops matches the
// first field of an entry in the metalanguage's vector list, and vec is the operation's place in
// that entry's table, counted from 1. For udi_gio_xfer_nak, 2 and 4 mean the fourth entry of
// gio_client_ops. Reordering a table therefore means changing vec here too.
#define OP1(name, cbt, info, ops, vec, T1, o1)                                                     \
	extern "C" void name(cbt *cb, T1 a1) { udi_mei_call(UDI_GCB(cb), &info, ops, vec, (Uint32)a1); } \
	static void name##_direct(udi_op_t *op, udi_cb_t *gcb, va_list ap) {                       \
		T1 a1 = Arg<T1>(ap); ((void (*)(cbt *, T1))op)((cbt *)gcb, a1); }                  \
	static void name##_backend(udi_op_t *op, udi_cb_t *gcb, void *m) {                         \
		((void (*)(cbt *, T1))op)((cbt *)gcb, ReadAt<T1>(m, o1)); }
// The direct stub fetches a1 and a2 in separate statements because C++ does not fix the order in
// which call arguments are evaluated; two Arg calls inside the call to op could swap the values.
// The ReadAt calls carry their own offsets, so their order does not matter.
#define OP2(name, cbt, info, ops, vec, T1, o1, T2, o2)                                             \
	extern "C" void name(cbt *cb, T1 a1, T2 a2) {                                              \
		udi_mei_call(UDI_GCB(cb), &info, ops, vec, (Uint32)a1, (Uint32)a2); }              \
	static void name##_direct(udi_op_t *op, udi_cb_t *gcb, va_list ap) {                       \
		T1 a1 = Arg<T1>(ap); T2 a2 = Arg<T2>(ap);                                          \
		((void (*)(cbt *, T1, T2))op)((cbt *)gcb, a1, a2); }                               \
	static void name##_backend(udi_op_t *op, udi_cb_t *gcb, void *m) {                         \
		((void (*)(cbt *, T1, T2))op)((cbt *)gcb, ReadAt<T1>(m, o1), ReadAt<T2>(m, o2)); }
#define OP3(name, cbt, info, ops, vec, T1, o1, T2, o2, T3, o3)                                     \
	extern "C" void name(cbt *cb, T1 a1, T2 a2, T3 a3) {                                       \
		udi_mei_call(UDI_GCB(cb), &info, ops, vec, (Uint32)a1, (Uint32)a2, (Uint32)a3); }  \
	static void name##_direct(udi_op_t *op, udi_cb_t *gcb, va_list ap) {                       \
		T1 a1 = Arg<T1>(ap); T2 a2 = Arg<T2>(ap); T3 a3 = Arg<T3>(ap);                     \
		((void (*)(cbt *, T1, T2, T3))op)((cbt *)gcb, a1, a2, a3); }                       \
	static void name##_backend(udi_op_t *op, udi_cb_t *gcb, void *m) {                         \
		((void (*)(cbt *, T1, T2, T3))op)((cbt *)gcb, ReadAt<T1>(m, o1), ReadAt<T2>(m, o2), ReadAt<T3>(m, o3)); }
// Token pasting ties an entry to the two stubs that an OP line made for the same name, so a
// template without that OP line does not compile. Of the two layouts at the end, the first is
// empty for every operation and the second describes the arguments after the control block.
#define TMPL(name, cat, flags, cbnum, layout)                                                      \
	{#name, cat, flags, cbnum, 0, 0, 0, 0, name##_direct, name##_backend, L_none, layout}
#define TMPL_END {nullptr, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr}
// clang-format on

// ---- GIO ----
OP0(udi_gio_bind_req, udi_gio_bind_cb_t, udi_mei_info__gio, 1, 1)
OP0(udi_gio_unbind_req, udi_gio_bind_cb_t, udi_mei_info__gio, 1, 2)
OP0(udi_gio_xfer_req, udi_gio_xfer_cb_t, udi_mei_info__gio, 1, 3)
OP0(udi_gio_event_res, udi_gio_event_cb_t, udi_mei_info__gio, 1, 4)
OP3(udi_gio_bind_ack, udi_gio_bind_cb_t, udi_mei_info__gio, 2, 1, udi_ubit32_t, 0, udi_ubit32_t, 4,
    udi_status_t, 8)
OP0(udi_gio_unbind_ack, udi_gio_bind_cb_t, udi_mei_info__gio, 2, 2)
OP0(udi_gio_xfer_ack, udi_gio_xfer_cb_t, udi_mei_info__gio, 2, 3)
OP1(udi_gio_xfer_nak, udi_gio_xfer_cb_t, udi_mei_info__gio, 2, 4, udi_status_t, 0)
OP0(udi_gio_event_ind, udi_gio_event_cb_t, udi_mei_info__gio, 2, 5)

// ---- Bus bridge ----
OP3(udi_bus_bind_ack, udi_bus_bind_cb_t, udi_meta_info__bridge, 1, 1, udi_dma_constraints_t, 0, udi_ubit8_t,
    4, udi_status_t, 8)
OP0(udi_bus_unbind_ack, udi_bus_bind_cb_t, udi_meta_info__bridge, 1, 2)
OP1(udi_intr_attach_ack, udi_intr_attach_cb_t, udi_meta_info__bridge, 1, 3, udi_status_t, 0)
OP0(udi_intr_detach_ack, udi_intr_detach_cb_t, udi_meta_info__bridge, 1, 4)
OP0(udi_bus_bind_req, udi_bus_bind_cb_t, udi_meta_info__bridge, 2, 1)
OP0(udi_bus_unbind_req, udi_bus_bind_cb_t, udi_meta_info__bridge, 2, 2)
OP0(udi_intr_attach_req, udi_intr_attach_cb_t, udi_meta_info__bridge, 2, 3)
OP0(udi_intr_detach_req, udi_intr_detach_cb_t, udi_meta_info__bridge, 2, 4)
OP1(udi_intr_event_ind, udi_intr_event_cb_t, udi_meta_info__bridge, 3, 1, udi_ubit8_t, 0)
OP0(udi_intr_event_rdy, udi_intr_event_cb_t, udi_meta_info__bridge, 4, 1)

// ---- NIC ----
OP2(udi_nd_bind_req, udi_nic_bind_cb_t, udi_mei_info__nic, 1, 1, udi_index_t, 0, udi_index_t, 1)
OP0(udi_nd_unbind_req, udi_nic_cb_t, udi_mei_info__nic, 1, 2)
OP0(udi_nd_enable_req, udi_nic_cb_t, udi_mei_info__nic, 1, 3)
OP0(udi_nd_disable_req, udi_nic_cb_t, udi_mei_info__nic, 1, 4)
OP0(udi_nd_ctrl_req, udi_nic_ctrl_cb_t, udi_mei_info__nic, 1, 5)
OP1(udi_nd_info_req, udi_nic_info_cb_t, udi_mei_info__nic, 1, 6, udi_boolean_t, 0)
OP0(udi_nd_tx_req, udi_nic_tx_cb_t, udi_mei_info__nic, 2, 1)
OP0(udi_nd_exp_tx_req, udi_nic_tx_cb_t, udi_mei_info__nic, 2, 2)
OP0(udi_nd_rx_rdy, udi_nic_rx_cb_t, udi_mei_info__nic, 3, 1)
OP1(udi_nsr_bind_ack, udi_nic_bind_cb_t, udi_mei_info__nic, 4, 1, udi_status_t, 0)
OP1(udi_nsr_unbind_ack, udi_nic_cb_t, udi_mei_info__nic, 4, 2, udi_status_t, 0)
OP1(udi_nsr_enable_ack, udi_nic_cb_t, udi_mei_info__nic, 4, 3, udi_status_t, 0)
OP1(udi_nsr_ctrl_ack, udi_nic_ctrl_cb_t, udi_mei_info__nic, 4, 4, udi_status_t, 0)
OP0(udi_nsr_info_ack, udi_nic_info_cb_t, udi_mei_info__nic, 4, 5)
OP0(udi_nsr_status_ind, udi_nic_status_cb_t, udi_mei_info__nic, 4, 6)
OP0(udi_nsr_tx_rdy, udi_nic_tx_cb_t, udi_mei_info__nic, 5, 1)
OP0(udi_nsr_rx_ind, udi_nic_rx_cb_t, udi_mei_info__nic, 6, 1)
OP0(udi_nsr_exp_rx_ind, udi_nic_rx_cb_t, udi_mei_info__nic, 6, 2)

namespace
{

constexpr udi_ubit8_t REQ = UDI_MEI_OPCAT_REQ, ACK = UDI_MEI_OPCAT_ACK, IND = UDI_MEI_OPCAT_IND,
                      RES = UDI_MEI_OPCAT_RES, RDY = UDI_MEI_OPCAT_RDY;

// The number before the layout is the control-block number, an index into gio_cbs: 1 for bind, 2
// for transfer, 3 for event. It has to name the same type as the OP line, since the stubs cast the
// generic block to that type without a check.
const udi_mei_op_template_t gio_provider_ops[] = {
    TMPL(udi_gio_bind_req, REQ, 0, 1, L_none), TMPL(udi_gio_unbind_req, REQ, 0, 1, L_none),
    TMPL(udi_gio_xfer_req, REQ, 1, 2, L_none), TMPL(udi_gio_event_res, RES, 0, 3, L_none), TMPL_END};
// An answer uses the block number of its request, so the block that brought the request can carry
// the answer back: udi_gio_xfer_ack and udi_gio_xfer_nak both use 2, as udi_gio_xfer_req does.
const udi_mei_op_template_t gio_client_ops[] = {
    TMPL(udi_gio_bind_ack, ACK, 0, 1, L_gio_bind_ack), TMPL(udi_gio_unbind_ack, ACK, 0, 1, L_none),
    TMPL(udi_gio_xfer_ack, ACK, 0, 2, L_none),         TMPL(udi_gio_xfer_nak, ACK, 0, 2, L_status),
    TMPL(udi_gio_event_ind, IND, 0, 3, L_none),        TMPL_END};
// The first number of an entry is what the OP lines pass as ops. The entry with a null table
// closes the list.
const udi_mei_ops_vec_template_t gio_vecs[] = {
    {1, 7, gio_provider_ops}, {2, 6, gio_client_ops}, {0, 0, nullptr}};

const udi_mei_op_template_t bus_device_ops[] = {
    TMPL(udi_bus_bind_ack, ACK, 0, 1, L_bus_bind_ack), TMPL(udi_bus_unbind_ack, ACK, 0, 1, L_none),
    TMPL(udi_intr_attach_ack, ACK, 0, 2, L_status), TMPL(udi_intr_detach_ack, ACK, 0, 3, L_none), TMPL_END};
// The requests stand in the same order as their acknowledgements in bus_device_ops, so both halves
// of an exchange have the same position and block number.
const udi_mei_op_template_t bus_bridge_ops[] = {
    TMPL(udi_bus_bind_req, REQ, 0, 1, L_none), TMPL(udi_bus_unbind_req, REQ, 0, 1, L_none),
    TMPL(udi_intr_attach_req, REQ, 0, 2, L_none), TMPL(udi_intr_detach_req, REQ, 0, 3, L_none), TMPL_END};
const udi_mei_op_template_t bus_intr_handler_ops[] = {TMPL(udi_intr_event_ind, IND, 0, 4, L_u8), TMPL_END};
const udi_mei_op_template_t bus_intr_dispatch_ops[] = {TMPL(udi_intr_event_rdy, RDY, 0, 4, L_none), TMPL_END};
const udi_mei_ops_vec_template_t bus_vecs[] = {{1, 6, bus_device_ops},
                                               {2, 7, bus_bridge_ops},
                                               {3, 4, bus_intr_handler_ops},
                                               {4, 5, bus_intr_dispatch_ops},
                                               {0, 0, nullptr}};

// Bind has a block type of its own, number 2, while unbind, enable and disable share block 1. The
// numbers index nic_cbs.
const udi_mei_op_template_t nd_ctrl_ops[] = {TMPL(udi_nd_bind_req, REQ, 0, 2, L_nd_bind),
                                             TMPL(udi_nd_unbind_req, REQ, 0, 1, L_none),
                                             TMPL(udi_nd_enable_req, REQ, 0, 1, L_none),
                                             TMPL(udi_nd_disable_req, REQ, 0, 1, L_none),
                                             TMPL(udi_nd_ctrl_req, REQ, 0, 3, L_none),
                                             TMPL(udi_nd_info_req, REQ, 0, 5, L_bool),
                                             TMPL_END};
const udi_mei_op_template_t nd_tx_ops[] = {TMPL(udi_nd_tx_req, REQ, 0, 6, L_none),
                                           TMPL(udi_nd_exp_tx_req, REQ, 0, 6, L_none), TMPL_END};
const udi_mei_op_template_t nd_rx_ops[] = {TMPL(udi_nd_rx_rdy, RDY, 0, 7, L_none), TMPL_END};
// The acknowledgements carry a status except udi_nsr_info_ack, which has no arguments and can
// return results only in its control block. udi_nd_disable_req has no acknowledgement in this
// table.
const udi_mei_op_template_t nsr_ctrl_ops[] = {TMPL(udi_nsr_bind_ack, ACK, 0, 2, L_status),
                                              TMPL(udi_nsr_unbind_ack, ACK, 0, 1, L_status),
                                              TMPL(udi_nsr_enable_ack, ACK, 0, 1, L_status),
                                              TMPL(udi_nsr_ctrl_ack, ACK, 0, 3, L_status),
                                              TMPL(udi_nsr_info_ack, ACK, 0, 5, L_none),
                                              TMPL(udi_nsr_status_ind, IND, 0, 4, L_none),
                                              TMPL_END};
const udi_mei_op_template_t nsr_tx_ops[] = {TMPL(udi_nsr_tx_rdy, RDY, 0, 6, L_none), TMPL_END};
const udi_mei_op_template_t nsr_rx_ops[] = {TMPL(udi_nsr_rx_ind, IND, 0, 7, L_none),
                                            TMPL(udi_nsr_exp_rx_ind, IND, 0, 7, L_none), TMPL_END};
const udi_mei_ops_vec_template_t nic_vecs[] = {{1, 7, nd_ctrl_ops},  {2, 5, nd_tx_ops},  {3, 5, nd_rx_ops},
                                               {4, 6, nsr_ctrl_ops}, {5, 4, nsr_tx_ops}, {6, 4, nsr_rx_ops},
                                               {0, 0, nullptr}};

// Control-block layouts (after the udi_cb_t).
const udi_layout_t CL_none[] = {UDI_DL_END};
// These lists are written by hand. The sizeof in the block tables below follows a changed
// structure by itself, but a list does not, so a field added to or retyped in a control block
// needs a matching edit here.
const udi_layout_t CL_gio_bind[] = {5, 5, 5, 7, 7, 7, 0};
const udi_layout_t CL_gio_xfer[] = {1, 43, 40, 20, 128, 128, 0};
const udi_layout_t CL_gio_event[] = {1, 43, 0};
const udi_layout_t CL_intr_attach[] = {20, 1, 200, 0};
const udi_layout_t CL_intr_detach[] = {20, 0};
const udi_layout_t CL_intr_event[] = {40, 0, 0, 0, 3, 0};
const udi_layout_t CL_nic_bind[] = {1, 5, 5, 5, 5, 1, 1, 1, 52, 20, 1, 0, 0};
const udi_layout_t CL_nic_ctrl[] = {1, 5, 40, 0, 0, 0, 0};
const udi_layout_t CL_nic_status[] = {1, 0};
const udi_layout_t CL_nic_info[] = {7, 7, 7, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 0};
const udi_layout_t CL_nic_tx[] = {41, 40, 0, 0, 0, 7, 0};
const udi_layout_t CL_nic_rx[] = {41, 40, 0, 0, 0, 1, 1, 1, 0};

// Management blocks are numbered from 0: enumeration, usage, channel event. The management agent
// passes these numbers as literals to udi_cb_alloc_internal_v, so the order must stay as it is.
const tUDI_MetaLangCb mgmt_cbs[] = {{sizeof(udi_enumerate_cb_t), 0, nullptr},
                                    {sizeof(udi_usage_cb_t), 0, nullptr},
                                    {sizeof(udi_channel_event_cb_t), 0, nullptr}};
// The empty slot 0 lets the block numbers in the templates, which start at 1, serve directly as
// indexes.
const tUDI_MetaLangCb gio_cbs[] = {{0, 0, nullptr},
                                   {sizeof(udi_gio_bind_cb_t), 0, CL_gio_bind},
                                   {sizeof(udi_gio_xfer_cb_t), 0, CL_gio_xfer},
                                   {sizeof(udi_gio_event_cb_t), 0, CL_gio_event}};
const tUDI_MetaLangCb bus_cbs[] = {{0, 0, nullptr},
                                   {sizeof(udi_bus_bind_cb_t), 0, CL_none},
                                   {sizeof(udi_intr_attach_cb_t), 0, CL_intr_attach},
                                   {sizeof(udi_intr_detach_cb_t), 0, CL_intr_detach},
                                   {sizeof(udi_intr_event_cb_t), 0, CL_intr_event}};
// The second field is the offset of the chain member, set for the two block types that have one
// listed, 6 and 7. Zero can stand for no chain because offset 0 belongs to the generic block, as
// the casts in the stubs rely on.
const tUDI_MetaLangCb nic_cbs[] = {{0, 0, nullptr},
                                   {sizeof(udi_nic_cb_t), 0, CL_none},
                                   {sizeof(udi_nic_bind_cb_t), 0, CL_nic_bind},
                                   {sizeof(udi_nic_ctrl_cb_t), 0, CL_nic_ctrl},
                                   {sizeof(udi_nic_status_cb_t), 0, CL_nic_status},
                                   {sizeof(udi_nic_info_cb_t), 0, CL_nic_info},
                                   {sizeof(udi_nic_tx_cb_t), offsetof(udi_nic_tx_cb_t, chain), CL_nic_tx},
                                   {sizeof(udi_nic_rx_cb_t), offsetof(udi_nic_rx_cb_t, chain), CL_nic_rx}};

} // namespace

extern "C" {

// The services made by the OP lines hand the address of one of these objects to udi_mei_call,
// which ties a call to its metalanguage's tables.
udi_mei_init_t udi_mei_info__gio = {gio_vecs, nullptr};
udi_mei_init_t udi_meta_info__bridge = {bus_vecs, nullptr};
udi_mei_init_t udi_mei_info__nic = {nic_vecs, nullptr};

// Management has no operation tables here, hence the null pointer. The third field counts the
// entries of the block table and must change with it; for GIO it is 4 because the empty slot 0 is
// included.
tUDI_MetaLang cMetaLang_Management = {"udi_mgmt", nullptr, 3, mgmt_cbs};
tUDI_MetaLang cMetaLang_GIO = {"udi_gio", &udi_mei_info__gio, 4, gio_cbs};
tUDI_MetaLang cMetaLang_BusBridge = {"udi_bridge", &udi_meta_info__bridge, 5, bus_cbs};
tUDI_MetaLang cMetaLang_NIC = {"udi_nic", &udi_mei_info__nic, 8, nic_cbs};

// Matches the name on a driver's meta line exactly, including case. Management is not among the
// candidates: it is reached through index 0 in UDI_int_GetMetaLang, so a meta line naming udi_mgmt
// gets NULL here and UDI_int_ParseProps refuses the module.
tUDI_MetaLang *UDI_int_GetMetaLangByName(const char *Name)
{
	tUDI_MetaLang *const all[] = {&cMetaLang_BusBridge, &cMetaLang_GIO, &cMetaLang_NIC};
	for (tUDI_MetaLang *ml : all)
		if (strcmp(ml->Name, Name) == 0)
			return ml;
	return nullptr;
}

void udi_gio_event_ind_unused(udi_gio_event_cb_t *cb)
{
	(void)cb;
	Warning("'%s' unimplemented", "udi_gio_event_ind_unused");
}
void udi_gio_event_res_unused(udi_gio_event_cb_t *cb)
{
	(void)cb;
	Warning("'%s' unimplemented", "udi_gio_event_res_unused");
}
// Unlike the GIO pair above, this logs an error and names the driver, found through the channel of
// the control block. If no instance is found, the message shows a question mark.
void udi_intr_attach_ack_unused(udi_intr_attach_cb_t *cb, udi_status_t status)
{
	(void)status;
	tUDI_DriverInstance *inst = UDI_int_ChannelGetInstance(UDI_GCB(cb), false, nullptr);
	Log_Error("UDI", "Driver %s caused %s to be called", inst ? inst->Module->ModuleName : "?",
	          "udi_intr_attach_ack_unused");
}
void udi_intr_detach_ack_unused(udi_intr_detach_cb_t *cb)
{
	tUDI_DriverInstance *inst = UDI_int_ChannelGetInstance(UDI_GCB(cb), false, nullptr);
	Log_Error("UDI", "Driver %s caused %s to be called", inst ? inst->Module->ModuleName : "?",
	          "udi_intr_detach_ack_unused");
}

// SCSI exists only as these entry points; no driver naming it loads.
#define SCSI_STUB(name)                                                                                      \
	void name(void)                                                                                      \
	{                                                                                                    \
		Warning("'%s' unimplemented", #name);                                                        \
	}
// C linkage keeps parameter types out of symbol names, so these parameterless functions satisfy
// references by name alone.
SCSI_STUB(udi_scsi_bind_req)
SCSI_STUB(udi_scsi_bind_ack)
SCSI_STUB(udi_scsi_unbind_req)
SCSI_STUB(udi_scsi_unbind_ack)
SCSI_STUB(udi_scsi_io_req)
SCSI_STUB(udi_scsi_io_ack)
SCSI_STUB(udi_scsi_io_nak)
SCSI_STUB(udi_scsi_ctl_req)
SCSI_STUB(udi_scsi_ctl_ack)
SCSI_STUB(udi_scsi_event_ind)
SCSI_STUB(udi_scsi_event_res)
SCSI_STUB(udi_scsi_inquiry_to_string)
void udi_scsi_event_ind_unused(void)
{
	Warning("'%s' unimplemented", "udi_scsi_event_ind_unused");
	Warning("'%s' unimplemented", "udi_scsi_event_res");
}

} // extern "C"
