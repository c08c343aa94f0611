/*
 * Core types and services of the Uniform Driver Interface, version 1.01,
 * as this kernel's UDI environment offers them to drivers: fixed-width
 * types, control blocks, channels, the management metalanguage, buffers,
 * memory, queues, time, attributes, tracing and the metalanguage-interface
 * records. Self-contained C (drivers include it without kernel headers);
 * every layout here is 32-bit x86, checked by the ABI host test.
 */
#ifndef UDI_H_INCLUDED
#define UDI_H_INCLUDED

#ifndef UDI_VERSION
/* The high byte is the major version and the low byte the minor, so 0x101 is 1.01. A driver may
   define its own value before the include. */
#define UDI_VERSION 0x101
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Fixed-width types ---- */
typedef unsigned char udi_ubit8_t;
typedef signed char udi_sbit8_t;
typedef unsigned short udi_ubit16_t;
typedef signed short udi_sbit16_t;
typedef unsigned int udi_ubit32_t;
typedef signed int udi_sbit32_t;
/* One byte wide: assigning a flag test such as x & 0x100 stores 0, so compare with != 0 before
   storing. */
typedef udi_ubit8_t udi_boolean_t;
#define FALSE 0
#define TRUE 1
typedef unsigned int udi_size_t;
/* Eight bits, so an index passed through this type cannot exceed 255. */
typedef udi_ubit8_t udi_index_t;
typedef udi_ubit32_t udi_status_t;
typedef udi_ubit8_t udi_layout_t;
typedef udi_ubit32_t udi_trevent_t;
typedef udi_ubit8_t udi_instance_attr_type_t;
/* 64 bits wide because a 32-bit millisecond count would wrap after about 49.7 days. */
typedef unsigned long long udi_timestamp_t; /* milliseconds since start-up */

#ifndef NULL
#ifdef __cplusplus
/* C++ does not convert void * to other pointer types implicitly, so the C form below would not
   compile there. */
#define NULL 0
#else
#define NULL ((void *)0)
#endif
#endif

/* These handles are all plain void *, so the compiler will not notice a channel passed where an
   origin or a context belongs. */
typedef void *udi_channel_t;
typedef void *udi_origin_t;
typedef void *udi_buf_path_t;
#define UDI_NULL_CHANNEL NULL
#define UDI_NULL_BUF_PATH NULL

/* ---- Status codes ---- */
#define UDI_OK 0
#define UDI_STAT_NOT_SUPPORTED 1
#define UDI_STAT_NOT_UNDERSTOOD 2
#define UDI_STAT_INVALID_STATE 3
#define UDI_STAT_MISTAKEN_IDENTITY 4
#define UDI_STAT_ABORTED 5
#define UDI_STAT_TIMEOUT 6
#define UDI_STAT_BUSY 7
#define UDI_STAT_RESOURCE_UNAVAIL 8
#define UDI_STAT_HW_PROBLEM 9
#define UDI_STAT_NOT_RESPONDING 10
#define UDI_STAT_DATA_UNDERRUN 11
#define UDI_STAT_DATA_OVERRUN 12
#define UDI_STAT_DATA_ERROR 13
#define UDI_STAT_PARENT_DRV_ERROR 14
#define UDI_STAT_CANNOT_BIND 15
#define UDI_STAT_CANNOT_BIND_EXCL 16
#define UDI_STAT_TOO_MANY_PARENTS 17
#define UDI_STAT_BAD_PARENT_TYPE 18
#define UDI_STAT_TERMINATED 19
#define UDI_STAT_ATTR_MISMATCH 20

/* ---- Layout codes (marshalling) ---- */
#define UDI_DL_UBIT8_T 1
#define UDI_DL_SBIT8_T 2
#define UDI_DL_UBIT16_T 3
#define UDI_DL_SBIT16_T 4
#define UDI_DL_UBIT32_T 5
#define UDI_DL_SBIT32_T 6
#define UDI_DL_BOOLEAN_T 7
#define UDI_DL_STATUS_T 8
#define UDI_DL_INDEX_T 20
#define UDI_DL_CHANNEL_T 30
#define UDI_DL_ORIGIN_T 32
#define UDI_DL_BUF 40
#define UDI_DL_CB 41
#define UDI_DL_INLINE_UNTYPED 42
#define UDI_DL_INLINE_DRIVER_TYPED 43
#define UDI_DL_MOVABLE_UNTYPED 44
#define UDI_DL_INLINE_TYPED 50
#define UDI_DL_MOVABLE_TYPED 51
#define UDI_DL_ARRAY 52
/* Closes a layout, which is a byte list of the codes above in field order. For example {1, 5, 0}
   describes a udi_ubit8_t followed by a udi_ubit32_t, which x86 alignment places at offset 4. */
#define UDI_DL_END 0

/* ---- Limits and the init context ---- */
typedef struct {
	udi_size_t max_legal_alloc;
	udi_size_t max_safe_alloc;
	udi_size_t max_trace_log_formatted_len;
	udi_size_t max_instance_attr_len;
	/* Both resolutions are in nanoseconds, whereas udi_timestamp_t counts milliseconds. */
	udi_ubit32_t min_curtime_res;
	udi_ubit32_t min_timer_res;
} udi_limits_t;

/* Sits at the very start of a region's data, so a driver's own region structure must have it as
   first member and an rdata_size of at least its 28 bytes (1 for the index, 3 padding, 24 for the
   limits). */
typedef struct {
	udi_index_t region_idx;
	udi_limits_t limits;
} udi_init_context_t;

typedef struct {
	void *rdata;
} udi_chan_context_t;

/* Begins with rdata just as udi_chan_context_t does, so code that needs only the region data can
   read either through the same offset. */
typedef struct {
	void *rdata;
	udi_ubit32_t child_ID;
} udi_child_chan_context_t;

/* ---- The generic control block ---- */
typedef struct {
	/* A control block has one owner at a time. Passing it to a channel operation or an
	   asynchronous service gives it away, and the sender must not touch it until it comes back. */
	udi_channel_t channel;
	void *context;
	/* Working space sized by the scratch_requirement of the matching init record. Its contents do
	   not survive sending the block over a channel, so lasting state belongs elsewhere. */
	void *scratch;
	void *initiator_context;
	udi_origin_t origin;
} udi_cb_t;

#define UDI_GCB(mcb) (&(mcb)->gcb)
/* A bare cast with no offset adjustment: it is right only because the metalanguage blocks here
   have gcb as their first member. Keep it first in new block types. */
#define UDI_MCB(gcb, cb_type) ((cb_type *)(gcb))

/* ---- Operations ---- */
typedef void udi_op_t(void);
/* Lets an operations structure be handled as an array of untyped function pointers and indexed by
   slot. Such structures must therefore hold nothing but function pointers, and a slot must be cast
   back to its real type before the call. */
typedef udi_op_t *const udi_ops_vector_t;

/* ---- Driver initialisation records ---- */
typedef struct udi_mgmt_ops_s udi_mgmt_ops_t;

typedef struct {
	udi_mgmt_ops_t *mgmt_ops;
	/* One flag byte per entry of udi_mgmt_ops_t, in the same order. */
	const udi_ubit8_t *mgmt_op_flags;
	udi_size_t mgmt_scratch_requirement;
	/* Number of attribute entries to provide for enumeration, not bytes. An entry takes 98 bytes,
	   so a value of 10 means 980 bytes of attr_list. */
	udi_ubit8_t enumeration_attr_list_length;
	udi_size_t rdata_size;
	/* Size in bytes of the area that child_data points to in udi_enumerate_cb_t. */
	udi_size_t child_data_size;
	udi_ubit8_t per_parent_paths;
} udi_primary_init_t;

typedef struct {
	/* Index 0 belongs to the primary region, so secondary regions start at 1 and a 0 here ends the
	   list. */
	udi_index_t region_idx;
	udi_size_t rdata_size;
} udi_secondary_init_t;

typedef struct {
	/* The driver's own number for this entry, as passed to udi_channel_spawn and
	   udi_channel_anchor; 0 ends the list. meta_ops_num is instead the metalanguage's number, such
	   as UDI_GIO_CLIENT_OPS_NUM. */
	udi_index_t ops_idx;
	udi_index_t meta_idx;
	udi_index_t meta_ops_num;
	udi_size_t chan_context_size;
	udi_ops_vector_t *ops_vector;
	const udi_ubit8_t *op_flags;
} udi_ops_init_t;

typedef struct {
	/* Driver-chosen number later given to udi_cb_alloc; 0 ends the list. meta_cb_num selects the
	   block type within the metalanguage, such as UDI_GIO_XFER_CB_NUM. */
	udi_index_t cb_idx;
	udi_index_t meta_idx;
	udi_index_t meta_cb_num;
	udi_size_t scratch_requirement;
	udi_size_t inline_size;
	udi_layout_t *inline_layout;
} udi_cb_init_t;

typedef struct {
	udi_index_t ops_idx;
	udi_index_t cb_idx;
} udi_cb_select_t;

typedef struct {
	/* Shares its numbering with udi_cb_init_t, since udi_cb_alloc takes a single cb_idx for both
	   kinds. No metalanguage index is needed because these are plain udi_cb_t blocks. */
	udi_index_t cb_idx;
	udi_size_t scratch_requirement;
} udi_gcb_init_t;

typedef struct {
	udi_primary_init_t *primary_init_info;
	udi_secondary_init_t *secondary_init_list;
	udi_ops_init_t *ops_init_list;
	udi_cb_init_t *cb_init_list;
	udi_gcb_init_t *gcb_init_list;
	udi_cb_select_t *cb_select_list;
} udi_init_t;

/* ---- Instance attributes ---- */
#define UDI_MAX_ATTR_NAMELEN 32
#define UDI_MAX_ATTR_SIZE 64
#define UDI_ATTR_NONE 0
#define UDI_ATTR_STRING 1
#define UDI_ATTR_ARRAY8 2
#define UDI_ATTR_UBIT32 3
#define UDI_ATTR_BOOLEAN 4
#define UDI_ATTR_FILE 5

/* Made up of bytes only, so it has alignment 1 and size 98. In an array, attr_value of entry 1
   starts at byte 130, which is not a multiple of 4; copy 32-bit values instead of reading them
   through a cast pointer. */
typedef struct {
	char attr_name[UDI_MAX_ATTR_NAMELEN];
	udi_ubit8_t attr_value[UDI_MAX_ATTR_SIZE];
	udi_ubit8_t attr_length;
	udi_instance_attr_type_t attr_type;
} udi_instance_attr_list_t;

typedef struct {
	char attr_name[UDI_MAX_ATTR_NAMELEN];
	udi_ubit8_t attr_min[UDI_MAX_ATTR_SIZE];
	udi_ubit8_t attr_min_len;
	udi_ubit8_t attr_max[UDI_MAX_ATTR_SIZE];
	udi_ubit8_t attr_max_len;
	udi_instance_attr_type_t attr_type;
	/* Spacing of accepted values counted from attr_min: with minimum 4, maximum 12 and stride 4,
	   the values 4, 8 and 12 match. */
	udi_ubit32_t attr_stride;
} udi_filter_element_t;

typedef void udi_instance_attr_get_call_t(udi_cb_t *gcb, udi_instance_attr_type_t attr_type,
                                          udi_size_t actual_length);

/* ---- Channels ---- */
typedef void udi_channel_spawn_call_t(udi_cb_t *gcb, udi_channel_t new_channel);
typedef void udi_channel_anchor_call_t(udi_cb_t *gcb, udi_channel_t anchored_channel);

#define UDI_CHANNEL_CLOSED 0
#define UDI_CHANNEL_BOUND 1
#define UDI_CHANNEL_OP_ABORTED 2

typedef struct {
	udi_cb_t gcb;
	/* Selects the valid member of params: one of the two bound structures for UDI_CHANNEL_BOUND,
	   orig_cb for UDI_CHANNEL_OP_ABORTED, and none for UDI_CHANNEL_CLOSED. */
	udi_ubit8_t event;
	union {
		struct {
			udi_cb_t *bind_cb;
		} internal_bound;
		struct {
			udi_cb_t *bind_cb;
			udi_ubit8_t parent_ID;
			udi_buf_path_t *path_handles;
		} parent_bound;
		udi_cb_t *orig_cb;
	} params;
} udi_channel_event_cb_t;

typedef void udi_channel_event_ind_op_t(udi_channel_event_cb_t *cb);

/* Both ends make this call on the same existing channel with the same spawn_idx, which is how the
   two halves are paired. An ops_idx of 0 leaves the new end loose until udi_channel_anchor gives
   it operations. */
void udi_channel_spawn(udi_channel_spawn_call_t *callback, udi_cb_t *gcb, udi_channel_t channel,
                       udi_index_t spawn_idx, udi_index_t ops_idx, void *channel_context);
void udi_channel_anchor(udi_channel_anchor_call_t *callback, udi_cb_t *gcb, udi_channel_t channel,
                        udi_index_t ops_idx, void *channel_context);
void udi_channel_set_context(udi_channel_t target_channel, void *channel_context);
void udi_channel_op_abort(udi_channel_t target_channel, udi_cb_t *orig_cb);
void udi_channel_close(udi_channel_t channel);
void udi_channel_event_ind(udi_channel_event_cb_t *cb);
/* Answers udi_channel_event_ind and returns its control block. A bound event needs this answer
   too, with status telling whether the binding succeeded. */
void udi_channel_event_complete(udi_channel_event_cb_t *cb, udi_status_t status);

/* ---- Management metalanguage ---- */
#define UDI_RESOURCES_CRITICAL 1
#define UDI_RESOURCES_LOW 2
#define UDI_RESOURCES_NORMAL 3
#define UDI_RESOURCES_PLENTIFUL 4

/* Values for enumeration_level, the question put to the driver. They overlap numerically with the
   results below: 1 is START here but LEAF as an answer, so the two sets must not be mixed. */
#define UDI_ENUMERATE_START 1
#define UDI_ENUMERATE_START_RESCAN 2
#define UDI_ENUMERATE_NEXT 3
#define UDI_ENUMERATE_NEW 4
#define UDI_ENUMERATE_DIRECTED 5
#define UDI_ENUMERATE_RELEASE 6

/* Values for enumeration_result in udi_enumerate_ack. OK means a child was described in the
   control block; DONE means there are no more to report. */
#define UDI_ENUMERATE_OK 0
#define UDI_ENUMERATE_LEAF 1
#define UDI_ENUMERATE_DONE 2
#define UDI_ENUMERATE_RESCAN 3
#define UDI_ENUMERATE_REMOVED 4
#define UDI_ENUMERATE_REMOVED_SELF 5
#define UDI_ENUMERATE_RELEASED 6
#define UDI_ENUMERATE_FAILED 255

typedef struct {
	udi_cb_t gcb;
	udi_trevent_t trace_mask;
	udi_index_t meta_idx;
} udi_usage_cb_t;

typedef struct {
	udi_cb_t gcb;
	udi_ubit32_t child_ID;
	void *child_data;
	udi_instance_attr_list_t *attr_list;
	/* Count of attr_list entries the driver has filled in; it must not exceed the
	   enumeration_attr_list_length the driver declared. */
	udi_ubit8_t attr_valid_length;
	const udi_filter_element_t *filter_list;
	udi_ubit8_t filter_list_length;
	udi_ubit8_t parent_ID;
} udi_enumerate_cb_t;

typedef struct {
	udi_cb_t gcb;
} udi_mgmt_cb_t;

typedef void udi_usage_ind_op_t(udi_usage_cb_t *cb, udi_ubit8_t resource_level);
typedef void udi_enumerate_req_op_t(udi_enumerate_cb_t *cb, udi_ubit8_t enumeration_level);
typedef void udi_devmgmt_req_op_t(udi_mgmt_cb_t *cb, udi_ubit8_t mgmt_op, udi_ubit8_t parent_ID);
typedef void udi_final_cleanup_req_op_t(udi_mgmt_cb_t *cb);

/* Slot order matters, because mgmt_op_flags is matched to these entries by position. */
struct udi_mgmt_ops_s {
	udi_usage_ind_op_t *usage_ind_op;
	udi_enumerate_req_op_t *enumerate_req_op;
	udi_devmgmt_req_op_t *devmgmt_req_op;
	udi_final_cleanup_req_op_t *final_cleanup_req_op;
};

void udi_usage_ind(udi_usage_cb_t *cb, udi_ubit8_t resource_level);
void udi_usage_res(udi_usage_cb_t *cb);
/* Has the signature of udi_usage_ind_op_t, so a driver without usage handling of its own can put
   it straight into usage_ind_op. */
void udi_static_usage(udi_usage_cb_t *cb, udi_ubit8_t resource_level);
void udi_enumerate_req(udi_enumerate_cb_t *cb, udi_ubit8_t enumeration_level);
void udi_enumerate_ack(udi_enumerate_cb_t *cb, udi_ubit8_t enumeration_result, udi_index_t ops_idx);
/* Fits the enumerate_req_op slot in the same way, for drivers that have no children to report. */
void udi_enumerate_no_children(udi_enumerate_cb_t *cb, udi_ubit8_t enumeration_level);
void udi_devmgmt_req(udi_mgmt_cb_t *cb, udi_ubit8_t mgmt_op, udi_ubit8_t parent_ID);
void udi_devmgmt_ack(udi_mgmt_cb_t *cb, udi_ubit8_t flags, udi_status_t status);
void udi_final_cleanup_req(udi_mgmt_cb_t *cb);
/* The last step of an instance's life: the driver must have released what it still holds before
   acknowledging. */
void udi_final_cleanup_ack(udi_mgmt_cb_t *cb);

/* ---- Control blocks ---- */
typedef void udi_cb_alloc_call_t(udi_cb_t *gcb, udi_cb_t *new_cb);
typedef void udi_cb_alloc_batch_call_t(udi_cb_t *gcb, udi_cb_t *first_new_cb);

/* The new block arrives through callback, which may run before this call returns. Code after the
   call must therefore not rely on gcb or on state the callback changes. */
void udi_cb_alloc(udi_cb_alloc_call_t *callback, udi_cb_t *gcb, udi_index_t cb_idx,
                  udi_channel_t default_channel);
/* Takes the inline size and layout per call, for blocks whose inline part is not known when the
   init records are written. */
void udi_cb_alloc_dynamic(udi_cb_alloc_call_t *callback, udi_cb_t *gcb, udi_index_t cb_idx,
                          udi_channel_t default_channel, udi_size_t inline_size, udi_layout_t *inline_layout);
void udi_cb_alloc_batch(udi_cb_alloc_batch_call_t *callback, udi_cb_t *gcb, udi_index_t cb_idx,
                        udi_index_t count, udi_boolean_t with_buf, udi_size_t buf_size,
                        udi_buf_path_t path_handle);
void udi_cb_free(udi_cb_t *cb);
void udi_cancel(void (*callback)(udi_cb_t *gcb), udi_cb_t *gcb);

/* ---- Buffers ---- */
typedef struct {
	/* Length of the valid data in bytes. The data itself is not reachable from this structure and
	   goes through the udi_buf_* calls. */
	udi_size_t buf_size;
} udi_buf_t;

typedef void udi_buf_copy_call_t(udi_cb_t *gcb, udi_buf_t *new_dst_buf);
typedef void udi_buf_write_call_t(udi_cb_t *gcb, udi_buf_t *new_dst_buf);

/* Copies out at once, with no callback, so dst_mem must have room for src_len bytes and the range
   must lie within buf_size. */
void udi_buf_read(udi_buf_t *src_buf, udi_size_t src_off, udi_size_t src_len, void *dst_mem);
/* Replaces dst_len bytes at dst_off with src_len new ones, so the buffer may grow or shrink:
   putting 6 bytes in place of 4 turns a 10-byte buffer into 12. Continue with the pointer given to
   the callback, since the old dst_buf may no longer be valid. */
void udi_buf_write(udi_buf_write_call_t *callback, udi_cb_t *gcb, const void *src_mem, udi_size_t src_len,
                   udi_buf_t *dst_buf, udi_size_t dst_off, udi_size_t dst_len, udi_buf_path_t path_handle);
void udi_buf_copy(udi_buf_copy_call_t *callback, udi_cb_t *gcb, udi_buf_t *src_buf, udi_size_t src_off,
                  udi_size_t src_len, udi_buf_t *dst_buf, udi_size_t dst_off, udi_size_t dst_len,
                  udi_buf_path_t path_handle);
void udi_buf_free(udi_buf_t *buf);

/* Allocation is a write into no buffer: a null destination with 0 bytes replaced grows from
   nothing to size bytes. */
#define UDI_BUF_ALLOC(callback, gcb, init_data, size, path_handle)                                           \
	udi_buf_write(callback, gcb, init_data, size, NULL, 0, 0, path_handle)

/* ---- Memory ---- */
#define UDI_MEM_NOZERO (1U << 0)
/* Needed for memory that will be handed to another region. Without UDI_MEM_NOZERO the new memory
   is zero-filled. */
#define UDI_MEM_MOVABLE (1U << 1)
typedef void udi_mem_alloc_call_t(udi_cb_t *gcb, void *new_mem);
void udi_mem_alloc(udi_mem_alloc_call_t *callback, udi_cb_t *gcb, udi_size_t size, udi_ubit8_t flags);
void udi_mem_free(void *target_mem);

/* ---- Queues ---- */
typedef struct udi_queue {
	/* Links of a circular list in which the list head is itself an element, so insertion and
	   removal need no null checks. */
	struct udi_queue *next;
	struct udi_queue *prev;
} udi_queue_t;

/* Inserts new_el directly after old_el. That is why the head macro passes the list head and the
   tail macro passes the head's prev, the current last element. */
void udi_enqueue(udi_queue_t *new_el, udi_queue_t *old_el);
udi_queue_t *udi_dequeue(udi_queue_t *element);
/* An empty queue points at itself. Zeroed memory is not an empty queue, so run this before other
   queue macros. The argument is evaluated more than once. */
#define UDI_QUEUE_INIT(listhead) ((listhead)->next = (listhead)->prev = (listhead))
#define UDI_QUEUE_EMPTY(listhead) ((listhead)->next == (listhead))
#define UDI_ENQUEUE_HEAD(listhead, element) udi_enqueue(element, listhead)
#define UDI_ENQUEUE_TAIL(listhead, element) udi_enqueue(element, (listhead)->prev)
/* On an empty queue next is the head itself, which would be returned as if it were an element;
   check UDI_QUEUE_EMPTY first. */
#define UDI_DEQUEUE_HEAD(listhead) udi_dequeue((listhead)->next)

/* ---- Time ---- */
typedef struct {
	udi_ubit32_t seconds;
	/* The part below one second: an interval of 1500 ms is 1 second and 500000000 nanoseconds. */
	udi_ubit32_t nanoseconds;
} udi_time_t;

udi_timestamp_t udi_time_current(void);
/* Pass the earlier stamp first; timestamps are unsigned, so a reversed pair has no negative result
   to give. */
udi_time_t udi_time_between(udi_timestamp_t start_time, udi_timestamp_t end_time);
udi_time_t udi_time_since(udi_timestamp_t start_time);

/* ---- Tracing, logging and debugging ---- */
void udi_trace_write(udi_init_context_t *init_context, udi_trevent_t trace_event, udi_index_t meta_idx,
                     udi_ubit32_t msgnum, ...);
void udi_debug_printf(const char *format, ...);
void __udi_assert(const char *expr, const char *file, int line);
/* There is no switch that compiles the check out, so expr is evaluated once in each build. */
#define udi_assert(expr) ((expr) ? (void)0 : __udi_assert(#expr, __FILE__, __LINE__))

/* ---- Strings and memory ---- */
udi_size_t udi_strlen(const char *s);
char *udi_strcat(char *s1, const char *s2);
char *udi_strncat(char *s1, const char *s2, udi_size_t n);
int udi_strcmp(const char *s1, const char *s2);
int udi_strncmp(const char *s1, const char *s2, udi_size_t n);
int udi_memcmp(const void *s1, const void *s2, udi_size_t n);
char *udi_strcpy(char *s1, const char *s2);
char *udi_strncpy(char *s1, const char *s2, udi_size_t n);
/* The two ranges must not overlap; use udi_memmove when they may. */
void *udi_memcpy(void *s1, const void *s2, udi_size_t n);
void *udi_memmove(void *s1, const void *s2, udi_size_t n);
char *udi_strncpy_rtrim(char *s1, const char *s2, udi_size_t n);
char *udi_strchr(const char *s, char c);
char *udi_strrchr(const char *s, char c);
void *udi_memchr(const void *s, udi_ubit8_t c, udi_size_t n);
void *udi_memset(void *s, udi_ubit8_t c, udi_size_t n);
udi_ubit32_t udi_strtou32(const char *s, char **endptr, int base);
udi_size_t udi_snprintf(char *s, udi_size_t max_bytes, const char *format, ...);

/* ---- Metalanguage-interface records ---- */
#define UDI_MEI_OPCAT_REQ 0x01
#define UDI_MEI_OPCAT_ACK 0x02
#define UDI_MEI_OPCAT_NAK 0x03
#define UDI_MEI_OPCAT_IND 0x04
#define UDI_MEI_OPCAT_RES 0x05
#define UDI_MEI_OPCAT_RDY 0x06

/* Bit flags to be combined in op_flags, unlike the categories above, which are plain numbers of
   which an operation has one. */
#define UDI_MEI_OP_ABORTABLE (1U << 0)
#define UDI_MEI_OP_RECOVERABLE (1U << 1)
#define UDI_MEI_OP_STATE_CHANGE (1U << 2)

/* Bits combined in relationship: the initiating side of an external bind channel is 1 | 2 | 4 = 7. */
#define UDI_MEI_REL_INITIATOR (1U << 0)
#define UDI_MEI_REL_BIND (1U << 1)
#define UDI_MEI_REL_EXTERNAL (1U << 2)
#define UDI_MEI_REL_INTERNAL (1U << 3)
#define UDI_MEI_REL_SINGLE (1U << 4)

/* Pulls the operation's extra parameters from arglist and calls op, after casting it back to its
   true type. The compiler's built-in list type avoids including a system header. */
typedef void udi_mei_direct_stub_t(udi_op_t *op, udi_cb_t *gcb, __builtin_va_list arglist);
/* Counterpart for calls that were queued: the parameters are read back from marshal_space instead
   of an argument list. */
typedef void udi_mei_backend_stub_t(udi_op_t *op, udi_cb_t *gcb, void *marshal_space);

typedef struct uid_mei_op_template_s {
	const char *op_name;
	udi_ubit8_t op_category;
	udi_ubit8_t op_flags;
	udi_index_t meta_cb_num;
	/* Names the answering operation by ops number and slot. For a GIO transfer request the
	   completion is client ops 2, slot 3 (gio_xfer_ack_op), and the exception is slot 4 of the
	   same vector (gio_xfer_nak_op). */
	udi_index_t completion_ops_num;
	udi_index_t completion_vec_idx;
	udi_index_t exception_ops_num;
	udi_index_t exception_vec_idx;
	udi_mei_direct_stub_t *direct_stub;
	udi_mei_backend_stub_t *backend_stub;
	/* Covers the control block's fields after gcb, while marshal_layout covers the parameters
	   passed beside the block. For udi_gio_bind_ack the latter are two udi_ubit32_t and a status. */
	udi_layout_t *visible_layout;
	udi_layout_t *marshal_layout;
} udi_mei_op_template_t;

typedef struct {
	udi_index_t meta_ops_num;
	udi_ubit8_t relationship;
	const udi_mei_op_template_t *op_template_list;
} udi_mei_ops_vec_template_t;

typedef udi_ubit8_t udi_mei_enumeration_rank_func_t(udi_ubit32_t attr_device_match, void **attr_value_list);

typedef struct {
	const udi_mei_ops_vec_template_t *ops_vec_template_list;
	udi_mei_enumeration_rank_func_t *mei_enumeration_rank;
} udi_mei_init_t;

/* The trailing arguments are the operation's parameters after the control block. C promotes 8- and
   16-bit values to int in a variadic call, so a stub must fetch them with va_arg as int. */
void udi_mei_call(udi_cb_t *gcb, udi_mei_init_t *meta_info, udi_index_t meta_ops_num, udi_index_t vec_idx,
                  ...);

/* ---- Generic I/O metalanguage ---- */
typedef udi_ubit8_t udi_gio_op_t;
/* Direction lives in the top two bits of the 8-bit operation code, so a custom operation can carry
   it too: 16 with the read bit is 0x50. */
#define UDI_GIO_DIR_READ (1U << 6)
#define UDI_GIO_DIR_WRITE (1U << 7)
#define UDI_GIO_OP_CUSTOM 16
#define UDI_GIO_OP_READ UDI_GIO_DIR_READ
#define UDI_GIO_OP_WRITE UDI_GIO_DIR_WRITE

#define UDI_GIO_PROVIDER_OPS_NUM 1
#define UDI_GIO_CLIENT_OPS_NUM 2

#define UDI_GIO_BIND_CB_NUM 1
#define UDI_GIO_XFER_CB_NUM 2
#define UDI_GIO_EVENT_CB_NUM 3

typedef struct {
	udi_ubit32_t udi_xfer_max;
	udi_ubit32_t udi_xfer_typical;
	/* Transfer lengths should be multiples of this many bytes; with 512, a 1024-byte request fits
	   and a 1000-byte one does not. */
	udi_ubit32_t udi_xfer_granularity;
	udi_boolean_t udi_xfer_one_piece;
	udi_boolean_t udi_xfer_exact_size;
	udi_boolean_t udi_xfer_no_reorder;
} udi_xfer_constraints_t;

typedef struct {
	udi_cb_t gcb;
	udi_xfer_constraints_t xfer_constraints;
} udi_gio_bind_cb_t;

typedef struct {
	udi_cb_t gcb;
	udi_gio_op_t op;
	void *tr_params;
	/* Acknowledge and nak carry only the control block, so a provider whose buffer call returned a
	   new pointer must store it here before answering. */
	udi_buf_t *data_buf;
} udi_gio_xfer_cb_t;

typedef struct {
	udi_cb_t gcb;
	udi_ubit8_t event_code;
	void *event_params;
} udi_gio_event_cb_t;

typedef void udi_gio_bind_req_op_t(udi_gio_bind_cb_t *cb);
typedef void udi_gio_unbind_req_op_t(udi_gio_bind_cb_t *cb);
typedef void udi_gio_xfer_req_op_t(udi_gio_xfer_cb_t *cb);
typedef void udi_gio_event_res_op_t(udi_gio_event_cb_t *cb);
/* The 64-bit device size is split into two halves: 5 GiB is device_size_hi 1 and device_size_lo
   0x40000000. */
typedef void udi_gio_bind_ack_op_t(udi_gio_bind_cb_t *cb, udi_ubit32_t device_size_lo,
                                   udi_ubit32_t device_size_hi, udi_status_t status);
typedef void udi_gio_unbind_ack_op_t(udi_gio_bind_cb_t *cb);
typedef void udi_gio_xfer_ack_op_t(udi_gio_xfer_cb_t *cb);
typedef void udi_gio_xfer_nak_op_t(udi_gio_xfer_cb_t *cb, udi_status_t status);
typedef void udi_gio_event_ind_op_t(udi_gio_event_cb_t *cb);

/* Slot order is part of the interface, because operations are called by index: the event
   indication is slot 0 and gio_xfer_req_op slot 3. New members must not be put in between. */
typedef const struct {
	udi_channel_event_ind_op_t *channel_event_ind_op;
	udi_gio_bind_req_op_t *gio_bind_req_op;
	udi_gio_unbind_req_op_t *gio_unbind_req_op;
	udi_gio_xfer_req_op_t *gio_xfer_req_op;
	udi_gio_event_res_op_t *gio_event_res_op;
} udi_gio_provider_ops_t;

typedef const struct {
	udi_channel_event_ind_op_t *channel_event_ind_op;
	udi_gio_bind_ack_op_t *gio_bind_ack_op;
	udi_gio_unbind_ack_op_t *gio_unbind_ack_op;
	udi_gio_xfer_ack_op_t *gio_xfer_ack_op;
	udi_gio_xfer_nak_op_t *gio_xfer_nak_op;
	udi_gio_event_ind_op_t *gio_event_ind_op;
} udi_gio_client_ops_t;

/* Requests and event responses travel from client to provider; acknowledges, naks and event
   indications go the other way. A request's control block comes back with its answer. */
void udi_gio_bind_req(udi_gio_bind_cb_t *cb);
void udi_gio_unbind_req(udi_gio_bind_cb_t *cb);
void udi_gio_xfer_req(udi_gio_xfer_cb_t *cb);
void udi_gio_event_res(udi_gio_event_cb_t *cb);
void udi_gio_bind_ack(udi_gio_bind_cb_t *cb, udi_ubit32_t device_size_lo, udi_ubit32_t device_size_hi,
                      udi_status_t status);
void udi_gio_unbind_ack(udi_gio_bind_cb_t *cb);
void udi_gio_xfer_ack(udi_gio_xfer_cb_t *cb);
void udi_gio_xfer_nak(udi_gio_xfer_cb_t *cb, udi_status_t status);
void udi_gio_event_ind(udi_gio_event_cb_t *cb);
/* Ready-made entry for gio_event_ind_op in a client that expects no events; the next function does
   the same for a provider's gio_event_res_op. */
void udi_gio_event_ind_unused(udi_gio_event_cb_t *cb);
void udi_gio_event_res_unused(udi_gio_event_cb_t *cb);

#ifdef __cplusplus
}
#endif

#endif
