/*
 * Internals shared by the kernel library's sources: the page-table queries
 * behind the pointer checks (with the fallback used before the virtual
 * memory manager is linked in), the error number and the heap.
 *
 * The heap and the thread services may be absent from an image that only
 * carries the platform layer, so they are referenced weakly here and every
 * use tests for them.
 */
#pragma once

#include <kovra.h>

KOVRA_EXTERN_C_BEGIN
extern __attribute__((weak)) int *Threads_GetErrno(void);
extern __attribute__((weak)) void *Heap_Allocate(const char *File, int Line, size_t Bytes);
extern __attribute__((weak)) void *Heap_AllocateZero(const char *File, int Line, size_t Bytes);
extern __attribute__((weak)) void Heap_Deallocate(const char *File, int Line, void *Ptr);
KOVRA_EXTERN_C_END

// Before the memory manager exists only the boot mapping does: the first
// 4 MiB of the kernel window, all of it kernel memory.
constexpr tVAddr cLib_BootWindowSize = 0x400000;
constexpr bool Lib_int_InBootWindow(tVAddr Addr) { return Addr - KERNEL_BASE < cLib_BootWindowSize; }

bool Lib_int_IsMapped(tVAddr Addr);
bool Lib_int_IsKernelPage(tVAddr Addr);
bool Lib_int_IsValidBuffer(tVAddr Addr, size_t Size);

// True when the string of UnitSize-byte units at Str, up to its zero unit,
// lies in mapped pages; one that starts in a user page must stay in user
// pages. Each page is looked up before any byte of it is read.
bool Lib_int_CheckStringPages(const void *Str, size_t UnitSize);

inline void Lib_int_SetErrno(int Err)
{
	if (Threads_GetErrno)
		*Threads_GetErrno() = Err;
}

inline void *Lib_int_Allocate(const char *File, int Line, size_t Bytes)
{
	return Heap_Allocate ? Heap_Allocate(File, Line, Bytes) : nullptr;
}

inline void *Lib_int_AllocateZero(const char *File, int Line, size_t Bytes)
{
	return Heap_AllocateZero ? Heap_AllocateZero(File, Line, Bytes) : nullptr;
}

inline void Lib_int_Free(const char *File, int Line, void *Ptr)
{
	if (Ptr && Heap_Deallocate)
		Heap_Deallocate(File, Line, Ptr);
}
