/*
 * The small library services: memory, queues, time, instance attributes,
 * tracing and logging, strings, DMA constraints editing, and the services
 * this environment does not provide (they warn and never call back).
 */
#include <kovra.h>
#include "../udi_int.h"

namespace
{

// Gives drivers their basic services, mostly as thin layers over the kernel's allocator, clock and
// log. Services with a callback run it before they return, on the caller's stack, and report
// failure through a null result. Attribute lookup goes from the control block's channel to the
// calling instance and then to the attributes its parent recorded for it. The constraints editor
// sizes its result first and merges afterwards, so the merge itself allocates nothing.
void Unimplemented(const char *Name)
{
	Warning("'%s' unimplemented", Name);
}

} // namespace

extern "C" {

// ---- Memory ----
void udi_mem_alloc(udi_mem_alloc_call_t *callback, udi_cb_t *gcb, udi_size_t size, udi_ubit8_t flags)
{
	// Requests above 16 MiB (0x1000000 bytes) yield null. Size 0 is raised to 1, so that null
	// keeps meaning failure.
	void *p = size > 0x1000000           ? nullptr
	          : (flags & UDI_MEM_NOZERO) ? malloc(size ? size : 1)
	                                     : calloc(1, size ? size : 1);
	if (callback)
		callback(gcb, p);
}

void udi_mem_free(void *target_mem)
{
	free(target_mem);
}

// ---- Queues ----
void udi_enqueue(udi_queue_t *new_el, udi_queue_t *old_el)
{
	// Puts new_el directly after old_el: with a ring H, A, enqueuing B after H gives H, B, A. The
	// list must be circular, because old_el->next is followed without a null test. The last line
	// has to come last, as the earlier ones still need the old successor.
	new_el->next = old_el->next;
	new_el->prev = old_el;
	old_el->next->prev = new_el;
	old_el->next = new_el;
}

udi_queue_t *udi_dequeue(udi_queue_t *element)
{
	// The neighbours are joined, but the element keeps its own stale links. Passing the head of an
	// empty ring returns the head itself.
	element->prev->next = element->next;
	element->next->prev = element->prev;
	return element;
}

// ---- Time ----
udi_timestamp_t udi_time_current(void)
{
	return (udi_timestamp_t)now();
}

udi_time_t udi_time_between(udi_timestamp_t start_time, udi_timestamp_t end_time)
{
	// Timestamps count milliseconds. A difference of 1500 gives 1 second and 500 * 1000000 =
	// 500000000 nanoseconds.
	const Sint64 d = (Sint64)end_time - (Sint64)start_time;
	udi_time_t t;
	t.seconds = (udi_ubit32_t)(d / 1000);
	t.nanoseconds = (udi_ubit32_t)((d % 1000) * 1000000);
	return t;
}

udi_time_t udi_time_since(udi_timestamp_t start_time)
{
	return udi_time_between(start_time, udi_time_current());
}

void udi_timer_start(void)
{
	Unimplemented("udi_timer_start");
}
void udi_timer_start_repeating(void)
{
	Unimplemented("udi_timer_start_repeating");
}
void udi_timer_cancel(void)
{
	Unimplemented("udi_timer_cancel");
}

// ---- Attributes ----
udi_instance_attr_type_t udi_instance_attr_get_internal(udi_cb_t *gcb, const char *attr_name,
                                                        udi_ubit32_t child_ID, void *attr_value,
                                                        udi_size_t attr_length, udi_size_t *actual_length)
{
	(void)child_ID;
	// Names that start with one of these four characters are answered as absent. The empty name is
	// tested first because strchr would also match the string's terminator.
	if (!attr_name || !*attr_name || strchr("$%@^", attr_name[0]))
		return UDI_ATTR_NONE;
	tUDI_DriverInstance *inst = UDI_int_ChannelGetInstance(gcb, false, nullptr);
	// Attributes live in the binding to the parent, so an instance without one has none to offer.
	if (!inst || !inst->ParentChildBinding)
		return UDI_ATTR_NONE;
	tUDI_ChildBinding *bind = inst->ParentChildBinding;
	for (int i = 0; i < bind->nAttribs; i++) {
		const udi_instance_attr_list_t *a = &bind->Attribs[i];
		if (strcmp(a->attr_name, attr_name) != 0)
			continue;
		// Reports the full stored length even if less is copied: a 10-byte attribute read into 4
		// bytes copies 4 and reports 10, which lets the caller see the cut.
		if (actual_length)
			*actual_length = a->attr_length;
		const size_t n = a->attr_length < attr_length ? a->attr_length : attr_length;
		if (attr_value && n)
			memcpy(attr_value, a->attr_value, n);
		return a->attr_type;
	}
	return UDI_ATTR_NONE;
}

// ---- Tracing and logging ----
void udi_debug_printf(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	LogF("udi_debug_printf: ");
	LogFV(format, args);
	va_end(args);
}

// Records the fixed arguments; the variable ones behind msgnum are not read.
void udi_trace_write(udi_init_context_t *init_context, udi_trevent_t trace_event, udi_index_t meta_idx,
                     udi_ubit32_t msgnum, ...)
{
	Debug_Enter("udi_trace_write", "pinit_context itrace_event imeta_idx imsgnum", init_context,
	            trace_event, meta_idx, msgnum);
	Debug_Leave("udi_trace_write", 'v');
}

void udi_log_write(void)
{
	Log("UDI Log");
}

void __udi_assert(const char *expr, const char *file, int line)
{
	Log("UDI Assertion failure: %s:%i - %s", file, line, expr);
	Unimplemented("__udi_assert");
}

void udi_debug_break(void)
{
	Unimplemented("udi_debug_break");
}

// ---- Strings ----
void *udi_memchr(const void *s, udi_ubit8_t c, udi_size_t n)
{
	const Uint8 *p = (const Uint8 *)s;
	for (udi_size_t i = 0; i < n; i++)
		if (p[i] == c)
			return (void *)(p + i);
	return nullptr;
}

udi_size_t udi_snprintf(char *s, udi_size_t max_bytes, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	const size_t r = vsnprintf(s, max_bytes, format, args);
	va_end(args);
	return r;
}

udi_size_t udi_vsnprintf(char *s, udi_size_t max_bytes, const char *format, va_list args)
{
	return vsnprintf(s, max_bytes, format, args);
}

udi_ubit32_t udi_strtou32(const char *s, char **endptr, int base)
{
	return (udi_ubit32_t)strtoul(s, endptr, base);
}

// Copies exactly n bytes, then cuts trailing blanks and null bytes. s2 must have n readable bytes
// and s1 room for n + 1, because the terminator can land at s1[n].
char *udi_strncpy_rtrim(char *s1, const char *s2, udi_size_t n)
{
	if (n == 0) {
		s1[0] = '\0';
		return s1;
	}
	memcpy(s1, s2, n);
	udi_size_t last = n - 1;
	// For "AB  " with n = 4, last goes from 3 to 1 and the terminator is written at index 2.
	while (last > 0 && (s1[last] == '\0' || isspace((unsigned char)s1[last])))
		last--;
	s1[last + 1] = '\0';
	return s1;
}

// ---- DMA ----
struct udi_dma_constraints_s {
	// size is the number of entries there is room for; n_attrs is how many of them are in use.
	udi_ubit16_t size;
	udi_ubit16_t n_attrs;
	udi_dma_constraints_attr_spec_t attrs[];
};

// Builds a new set, extends a copy, or resizes the source in place, then merges attr_list into the
// result by attribute type.
void udi_dma_constraints_attr_set(udi_dma_constraints_attr_set_call_t *callback, udi_cb_t *gcb,
                                  udi_dma_constraints_t src_constraints,
                                  const udi_dma_constraints_attr_spec_t *attr_list, udi_ubit16_t list_length,
                                  udi_ubit8_t flags)
{
	udi_dma_constraints_t r = nullptr;
	if (!src_constraints) {
		// Room for the whole list is enough here, even if types repeat; n_attrs starts at 0 from
		// calloc.
		r = (udi_dma_constraints_t)calloc(1, sizeof(*r) + list_length * sizeof(r->attrs[0]));
		if (r)
			r->size = list_length;
	} else {
		// One bit for each of the 256 possible types, 8 words of 32. Type 37 is bit 5 of word 1.
		Uint32 seen[8] = {};
		int distinct = 0;
		auto note = [&](udi_ubit8_t t) {
			if (!(seen[t / 32] & (1u << (t % 32)))) {
				seen[t / 32] |= 1u << (t % 32);
				distinct++;
			}
		};
		for (int i = 0; i < src_constraints->n_attrs; i++)
			note(src_constraints->attrs[i].attr_type);
		for (int i = 0; i < list_length; i++)
			note(attr_list[i].attr_type);
		// Counting distinct types gives the exact room needed: a source with types 1 and 2 and a
		// list with 2 and 5 needs 3 entries, not 4.
		const size_t bytes = sizeof(*r) + distinct * sizeof(r->attrs[0]);
		if (flags & UDI_DMA_CONSTRAINTS_COPY) {
			r = (udi_dma_constraints_t)calloc(1, bytes);
			// The comma joins the copy and the count into one statement, so both depend on this
			// test.
			if (r)
				memcpy(r->attrs, src_constraints->attrs,
				       src_constraints->n_attrs * sizeof(r->attrs[0])),
				    r->n_attrs = src_constraints->n_attrs;
		} else {
			// The block may move, so after success the old handle must not be used. If realloc
			// fails, the source remains valid and the callback receives null.
			r = (udi_dma_constraints_t)realloc(src_constraints, bytes);
		}
		if (r)
			r->size = (udi_ubit16_t)distinct;
	}
	if (!r) {
		if (callback)
			callback(gcb, nullptr, UDI_STAT_RESOURCE_UNAVAIL);
		return;
	}
	for (int i = 0; i < list_length; i++) {
		int j = 0;
		// An entry of the same type is overwritten and a new type is appended, so the last of
		// several list entries with one type wins.
		while (j < r->n_attrs && r->attrs[j].attr_type != attr_list[i].attr_type)
			j++;
		if (j == r->n_attrs) {
			if (r->n_attrs >= r->size)
				continue;
			r->n_attrs++;
		}
		r->attrs[j] = attr_list[i];
	}
	if (callback)
		callback(gcb, r, UDI_OK);
}

void udi_dma_constraints_free(udi_dma_constraints_t constraints)
{
	free(constraints);
}

void udi_dma_constraints_attr_reset(void)
{
	Unimplemented("udi_dma_constraints_attr_reset");
}
void udi_dma_prepare(void)
{
	Unimplemented("udi_dma_prepare");
}
void udi_dma_buf_map(void)
{
	Unimplemented("udi_dma_buf_map");
}
void *udi_dma_buf_unmap(void)
{
	Unimplemented("udi_dma_buf_unmap");
	// This is the one stub here that returns a value, and null stands for no buffer.
	return nullptr;
}
void udi_dma_mem_alloc(void)
{
	Unimplemented("udi_dma_mem_alloc");
}
void udi_dma_sync(void)
{
	Unimplemented("udi_dma_sync");
}
void udi_dma_scgth_sync(void)
{
	Unimplemented("udi_dma_scgth_sync");
}
void udi_dma_mem_barrier(void)
{
	Unimplemented("udi_dma_mem_barrier");
}
void udi_dma_free(void)
{
	Unimplemented("udi_dma_free");
}
void udi_dma_mem_to_buf(void)
{
	Unimplemented("udi_dma_mem_to_buf");
}

} // extern "C"
