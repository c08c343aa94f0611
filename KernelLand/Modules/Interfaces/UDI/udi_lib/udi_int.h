/*
 * The UDI environment's own records: loaded driver modules and their
 * parsed properties, driver instances and regions, channels, deferred
 * calls, control-block headers and metalanguage descriptions. Shared by the
 * library, the management agent and the built-in translators.
 *
 * Locking: the system has one processor and no preemption; module,
 * instance and channel lists are only changed by the thread that runs the
 * management call. The deferred queue carries its own spinlock.
 */
#pragma once

#include <udi.h>
#include <udi_physio.h>
#include <stdarg.h>
#include <stddef.h>
#include "kovra_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sUDI_MetaLang tUDI_MetaLang;
typedef struct sUDI_DriverModule tUDI_DriverModule;
typedef struct sUDI_DriverInstance tUDI_DriverInstance;
typedef struct sUDI_ChildBinding tUDI_ChildBinding;

// Bounds on what a driver may ask for.
#define UDI_MAX_SCRATCH 4000
#define UDI_MAX_INIT_LIST 255
#define UDI_MAX_CHAIN 1024
#define UDI_SPAWN_SLOTS 6

// ---- Metalanguages ----
typedef struct {
	udi_size_t Size;     // of the block structure, udi_cb_t included; 0: no such type
	udi_size_t ChainOfs; // 0: none
	const udi_layout_t *Layout;
} tUDI_MetaLangCb;

struct sUDI_MetaLang {
	const char *Name;
	udi_mei_init_t *MeiInfo;
	int nCbTypes;
	const tUDI_MetaLangCb *CbTypes;
};

extern tUDI_MetaLang cMetaLang_Management, cMetaLang_GIO, cMetaLang_BusBridge, cMetaLang_NIC;
extern udi_mei_init_t udi_mei_info__gio, udi_meta_info__bridge, udi_mei_info__nic;

// ---- Properties ----
#define UDI_REGIONTYPE_NORMAL 0
#define UDI_REGIONTYPE_FP 1
#define UDI_REGIONBINDING_STATIC 0
#define UDI_REGIONBINDING_DYNAMIC 1
#define UDI_REGIONPRIO_MED 0
#define UDI_REGIONPRIO_LO 1
#define UDI_REGIONPRIO_HI 2

typedef struct {
	int locale;
	udi_ubit16_t index;
	const char *string;
} tUDI_PropMessage;

typedef struct {
	udi_index_t RegionIdx;
	udi_ubit8_t Type, Binding, Priority, Latency;
	udi_ubit32_t OverrunTime;
	udi_index_t BindMeta, PriBindOps, SecBindOps, BindCb;
} tUDI_PropRegion;

typedef struct {
	udi_ubit8_t meta_idx;
	const char *interface_name;
	tUDI_MetaLang *metalang;
} tUDI_MetaLangRef;

typedef struct {
	udi_ubit8_t meta_idx, region_idx, ops_idx, bind_cb_idx;
} tUDI_BindOps;

typedef struct {
	int MessageNum;
	udi_ubit8_t MetaIdx;
	tUDI_MetaLang *Metalang;
	int nAttribs;
	udi_instance_attr_list_t Attribs[];
} tUDI_PropDevSpec;

struct sUDI_DriverModule {
	tUDI_DriverModule *Next;
	void *LoadBase;
	udi_init_t *InitInfo;
	char *PropsCopy; // NUL-terminated copy of the properties; names point into it
	const char *ModuleName;
	int nMessages;
	tUDI_PropMessage *Messages;
	int nRegionTypes;
	tUDI_PropRegion *RegionTypes;
	int nMetaLangs;
	tUDI_MetaLangRef *MetaLangs;
	int nParents;
	tUDI_BindOps *Parents;
	int nChildBindOps;
	tUDI_BindOps *ChildBindOps;
	int nDevices;
	tUDI_PropDevSpec **Devices;
	int nRegions;
};

// The metalanguage lookup the parser uses ("udi_bridge", "udi_gio", "udi_nic").
tUDI_MetaLang *UDI_int_GetMetaLangByName(const char *Name);
// Parses Size bytes of properties into Module (zeroed by the caller); 0 on
// success, -1 after logging the reason. Never reads outside the block.
int UDI_int_ParseProps(tUDI_DriverModule *Module, const char *Props, size_t Size);
// Cross-checks the parsed properties against the driver's init records.
int UDI_int_ValidateModule(tUDI_DriverModule *Module);
void UDI_int_FreeModule(tUDI_DriverModule *Module);

// ---- Instances ----
enum eUDI_MAState {
	UDI_MASTATE_USAGEIND = 0,
	UDI_MASTATE_SECBIND = 1,
	UDI_MASTATE_PARENTBIND = 2,
	UDI_MASTATE_ENUMCHILDREN = 3,
	UDI_MASTATE_ACTIVE = 4,
	UDI_MASTATE_FAILED = 5, // stopped after a failure; never leaves
};

typedef struct {
	udi_init_context_t *InitContext;
} tUDI_DriverRegion;

struct sUDI_ChildBinding {
	tUDI_ChildBinding *Next;
	udi_ubit32_t ChildID;
	tUDI_MetaLang *Metalang;
	tUDI_BindOps *BindOps;
	udi_ops_init_t *Ops;
	tUDI_DriverInstance *BoundInstance;
	int nAttribs;
	udi_instance_attr_list_t Attribs[];
};

struct sUDI_DriverInstance {
	tUDI_DriverInstance *Next;
	tUDI_DriverModule *Module;
	udi_channel_t ManagementChannel;
	tUDI_DriverInstance *Parent;
	tUDI_ChildBinding *ParentChildBinding;
	int CurState;
	tUDI_ChildBinding *FirstChild;
	udi_buf_path_t *PathHandles; // lent with the "bound" event until its completion
	tUDI_DriverRegion *Regions[];
};

extern tUDI_DriverModule *gpUDI_LoadedModules;
extern tUDI_DriverInstance *gpUDI_ActiveInstances;

tUDI_DriverModule *UDI_int_LoadDriver(void *LoadBase, udi_init_t *info, const char *udiprops,
                                      size_t udiprops_size);
tUDI_MetaLang *UDI_int_GetMetaLang(tUDI_DriverModule *Module, udi_index_t meta_idx);
udi_ops_init_t *UDI_int_GetOps(tUDI_DriverInstance *Inst, udi_index_t ops_idx);
udi_cb_init_t *UDI_int_GetCbInit(tUDI_DriverModule *Module, udi_index_t cb_idx);
int UDI_int_InstanceIsLive(tUDI_DriverInstance *Inst);

tUDI_DriverInstance *UDI_MA_CreateInstance(tUDI_DriverModule *DriverModule,
                                           tUDI_DriverInstance *ParentInstance,
                                           tUDI_ChildBinding *ChildBinding);
void UDI_MA_TransitionState(tUDI_DriverInstance *Inst, int Src, int Dst);
void UDI_MA_AddChild(udi_enumerate_cb_t *cb, udi_index_t ops_idx);
void UDI_MA_BindParents(tUDI_DriverModule *Module);
int UDI_MA_CheckDeviceMatch(int nDevAttr, const udi_instance_attr_list_t *DevAttrs, int nEnumAttr,
                            const udi_instance_attr_list_t *EnumAttrs);

// ---- Channels ----
typedef struct sUDI_Channel tUDI_Channel;
struct sUDI_ChannelSide {
	tUDI_Channel *BackPtr;
	tUDI_DriverInstance *Instance;
	udi_index_t RegionIdx;
	udi_index_t MetaOpsNum;
	const void *Ops;
	void *AllocatedContext;
	void *Context;
};
struct sUDI_Channel {
	Uint32 Magic;
	tUDI_MetaLang *MetaLang;
	bool Locked;
	struct sUDI_ChannelSide Side[2];
	tUDI_Channel *SpawnBinds[UDI_SPAWN_SLOTS];
};

udi_channel_t UDI_CreateChannel_Blank(tUDI_MetaLang *metalang);
udi_channel_t UDI_CreateChannel_Linked(udi_channel_t orig, udi_index_t spawn_idx);
int UDI_BindChannel_Raw(udi_channel_t ch, bool other, tUDI_DriverInstance *inst, udi_index_t region_idx,
                        udi_index_t meta_ops_num, void *context, const void *ops);
int UDI_BindChannel(udi_channel_t ch, bool other, tUDI_DriverInstance *inst, udi_index_t ops_idx,
                    udi_index_t region, void *context, bool is_child_bind, udi_ubit32_t child_ID);
tUDI_DriverInstance *UDI_int_ChannelGetInstance(udi_cb_t *gcb, bool other, udi_index_t *region_idx);
void UDI_int_ChannelSetContext(udi_channel_t ch, void *context);
const void *UDI_int_ChannelPrepForCall(udi_cb_t *gcb, tUDI_MetaLang *metalang, udi_index_t meta_ops_num);
udi_cb_t *UDI_int_ChannelFlip(udi_cb_t *gcb);
void UDI_int_ChannelReleaseFromCall(udi_cb_t *gcb);
// The channel behind a handle, or NULL for anything that is not one.
tUDI_Channel *UDI_int_ChannelOf(udi_channel_t ch, int *side);

// ---- Deferred calls ----
typedef struct sUDI_DeferredCall tUDI_DeferredCall;
typedef void tUDI_DeferredUnmarshal(tUDI_DeferredCall *Call);
struct sUDI_DeferredCall {
	tUDI_DeferredCall *Next;
	tUDI_DeferredUnmarshal *Unmarshal;
	udi_cb_t *cb;
	udi_op_t *Handler;
};
tUDI_DeferredCall *UDI_int_AllocDeferred(udi_cb_t *cb, udi_op_t *handler, tUDI_DeferredUnmarshal *unmarshal,
                                         size_t extra);
void UDI_int_AddDeferred(tUDI_DeferredCall *call);
void UDI_int_MakeDeferredCb(udi_cb_t *cb, udi_op_t *handler);
void UDI_int_MakeDeferredCbU8(udi_cb_t *cb, udi_op_t *handler, udi_ubit8_t arg1);
void UDI_int_MakeDeferredCbS(udi_cb_t *cb, udi_op_t *handler, udi_status_t status);
void UDI_int_DeferredThread(void *unused);
// True on the "UDI Deferred" thread.
int UDI_int_OnDeferredThread(void);
// Deferred calls run so far (tests and bench).
extern volatile Uint32 giUDI_DeferredRuns;

// ---- Control blocks ----
#define UDI_CB_MAGIC 0x55444943u // "CIDU"
typedef struct sUDI_CBHeader {
	Uint32 Magic;
	tUDI_MetaLang *Metalang;
	udi_index_t MetaCBNum;
	udi_size_t ScratchSize;
	udi_size_t InlineSize;
	tUDI_DriverInstance *Inst; // instance a management block speaks about
	void *Prepared;            // a deferred-call record made ahead for it (freed with it)
	udi_cb_t cb;
} tUDI_CBHeader;

udi_cb_t *udi_cb_alloc_internal_v(tUDI_MetaLang *Meta, udi_index_t MetaCBNum, size_t inline_size,
                                  size_t scratch_size, udi_channel_t channel);
udi_cb_t *udi_cb_alloc_internal(tUDI_DriverInstance *Inst, udi_index_t bind_cb_idx, udi_channel_t channel);
// The header of a block this environment allocated, NULL for anything else.
tUDI_CBHeader *UDI_int_CbHeader(udi_cb_t *cb);
tUDI_MetaLang *UDI_int_GetCbType(udi_cb_t *cb, udi_index_t *meta_cb_num);

typedef struct {
	tUDI_DeferredCall DCall;
	const udi_mei_op_template_t *mei_op;
	Uint8 Values[]; // marshalled arguments
} tUDI_MeiCall;

size_t _udi_marshal_step(void *buf, size_t cur_ofs, const udi_layout_t **layoutp, va_list *values);
size_t _udi_marshal_values(void *buf, const udi_layout_t *layout, va_list values);
// An indication prepared ahead (no allocation later): record with room for
// ValuesSize bytes; Queue fills and queues it (safe in interrupt context).
tUDI_MeiCall *UDI_int_MeiPrealloc(size_t ValuesSize);
int UDI_int_MeiQueuePrepared(tUDI_MeiCall *Call, udi_cb_t *gcb, udi_mei_init_t *meta_info,
                             udi_index_t meta_ops_num, udi_index_t vec_idx, const void *Values, size_t Size);

// ---- Buffers ----
udi_buf_t *_udi_buf_allocate(const void *data, udi_size_t length);
// Overwrites bytes in place without allocating (interrupt context); -1 when
// the range is outside the buffer or not already stored.
int UDI_int_BufOverwriteNoAlloc(udi_buf_t *buf, udi_size_t off, const void *src, udi_size_t len);

// ---- Attributes ----
udi_instance_attr_type_t udi_instance_attr_get_internal(udi_cb_t *gcb, const char *attr_name,
                                                        udi_ubit32_t child_ID, void *attr_value,
                                                        udi_size_t attr_length, udi_size_t *actual_length);

// ---- PIO ----
typedef int tUDI_PIO_IOFunc(udi_ubit32_t child_ID, udi_index_t regset_idx, udi_ubit32_t ofs,
                            udi_ubit8_t tran_size_log2, void *data, udi_boolean_t isOutput);
// Nonzero when h is a live handle mapped by Inst.
int UDI_int_PioHandleValid(udi_pio_handle_t h, tUDI_DriverInstance *Inst);
int pci_pio_do_io(udi_ubit32_t child_ID, udi_index_t regset_idx, udi_ubit32_t ofs, udi_ubit8_t tran_size_log2,
                  void *data, udi_boolean_t isOutput);

// ---- Built-in drivers ----
extern udi_init_t pci_init, kovransr_init, kovrauart_init;
extern const char pci_udiprops[], kovransr_udiprops[], kovrauart_udiprops[];
extern const size_t pci_udiprops_size, kovransr_udiprops_size, kovrauart_udiprops_size;
extern tUDI_DriverModule *gpUDI_PciModule;
// Interrupts kovra_pci's handler has seen (tests and bench).
extern volatile Uint32 giUDI_PciInterrupts;

#ifdef __cplusplus
}
#endif
