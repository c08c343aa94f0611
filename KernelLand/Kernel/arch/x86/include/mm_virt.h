/*
 * Virtual memory manager: the address-space layout, mappings in the current
 * address space, address spaces, stacks, temporary, hardware and DMA
 * mappings. Addresses are tVAddr or pointers, physical ones tPAddr.
 */
#pragma once

#include "kovra_types.h"
#include <mm_phys.h>

// Page flags of MM_GetFlags and MM_SetFlags.
#define MM_PAGE_READONLY 0x01
#define MM_PAGE_COW 0x08
#define MM_PAGE_KERNEL 0x10

// Address-space layout (every address space; the kernel half is shared
// except the kernel stacks, the recursive view and the window).
#define MM_USER_MAX 0xBC000000u          // user pages lie below; the handle table starts here
#define MM_USER_MIN 0x00010000u          // programs map nothing below (NULL pointers fault)
#define MM_PPD_ADDR 0xBFFFF000u          // per-process data page
#define MM_KHEAP_BASE 0xC0400000u
#define MM_KHEAP_MAX 0xCF000000u
#define MM_MODULE_MIN 0xD0000000u
#define MM_MODULE_MAX 0xDFFF0000u
#define MM_PAGENODE_BASE 0xE0000000u     // one pointer per frame
#define MM_REFCOUNT_BASE 0xE4000000u     // one count per frame
#define MM_KSTACK_BASE 0xF0000000u       // 32 KiB slots, private to each space
#define MM_KSTACK_END 0xFC000000u
#define MM_KSTACK_SIZE 0x8000u
#define MM_TABLE_VIEW 0xFC000000u        // this space's tables (recursive slot 1008)
#define MM_DIR_VIEW 0xFC3F0000u          // this space's directory
#define MM_WINDOW_TABLES 0xFC400000u     // another space's tables (slot 1009)
#define MM_WINDOW_DIR 0xFC3F1000u        // another space's directory
#define MM_HWMAP_BASE 0xFE000000u        // device memory, 7920 pages
#define MM_HWMAP_END 0xFFEF0000u
#define MM_TEMP_BASE 0xFFEF0000u         // 16 temporary slots
#define MM_TEMP_COUNT 16
#define MM_WORKER_BASE 0x00100000u       // worker stacks, address space 0 only
#define MM_WORKER_SLOTS 90080
#define MM_BOOT_CR3 0x19A000u            // address space 0 (the boot directory)

KOVRA_EXTERN_C_BEGIN

// ---- Start-up ------------------------------------------------------------------
extern void MM_PreinitVirtual(void);
extern void MM_InstallVirtual(void);
// Removes the identity mapping of the first 4 MiB.
extern void MM_FinishVirtualInit(void);
extern void MM_SetCR3(Uint CR3);

// ---- Mappings in the current address space -----------------------------------------
// 1 on success; the caller's frame reference becomes the mapping's.
extern int MM_Map(void *VAddr, tPAddr PAddr);
// Allocates a frame and maps it; its address, 0 on failure.
extern tPAddr MM_Allocate(void *VAddr);
// Maps the shared zero page copy-on-write.
extern void MM_AllocateZero(void *VAddr);
extern void MM_Deallocate(void *VAddr);
// Physical address of Addr (page offset included), 0 when it is not mapped.
extern tPAddr MM_GetPhysAddr(const void *Addr);
// Flags of the page holding VAddr, 0 when it is not mapped.
extern Uint MM_GetFlags(const void *VAddr);
extern void MM_SetFlags(void *VAddr, Uint Flags, Uint Mask);
// For system calls that name a user page: the same operations, refused
// (0 or nothing) for an address at or above MM_USER_MAX.
extern tPAddr MM_AllocateUser(void *VAddr);
extern void MM_DeallocateUser(void *VAddr);
extern void MM_SetFlagsUser(void *VAddr, Uint Flags, Uint Mask);
// 1 when [Addr, Addr + Size) does not wrap and lies below MM_USER_MAX.
extern int MM_IsUserRange(tVAddr Addr, size_t Size);
// 1 when every page of [Addr, Addr + Size) is mapped and, if the first is a
// user page, all of them are; 0 for a range that wraps.
extern int MM_IsValidBuffer(tVAddr Addr, size_t Size);
// As MM_IsValidBuffer, and every page can be written (writable, or
// copy-on-write): the check for buffers the kernel writes into. Called by
// a thread with interrupts on, it also makes the user pages of the range
// private (copy-on-write pages are copied), so kernel writes there cannot
// fault; 0 when a copy found no frame.
extern int MM_IsValidBufferW(tVAddr Addr, size_t Size);
// The same for a system call that reports why: 0, EINVAL (not writable
// user memory) or ENOMEM (a copy-on-write page found no frame).
extern int MM_PrepareUserWrite(tVAddr Addr, size_t Size);
// Fault-safe copies for user memory (usercopy.S): 0, EINVAL or ENOMEM.
extern int User_CopySafe(void *Dest, const void *Src, size_t Len);
extern int User_StrLenSafe(const char *Str, size_t Max, size_t *Len);
extern int User_TouchWrite(void *Addr);
// A new frame holding a copy of the page at VAddr, 0 on failure.
extern tPAddr MM_DuplicatePage(tVAddr VAddr);

// ---- Address spaces -------------------------------------------------------------------
// A copy of the current space (user pages copy-on-write, kernel tables shared,
// the running kernel stack copied); its directory's address, 0 on failure.
extern tPAddr MM_Clone(int bNoUserCopy);
extern void MM_ClearUser(void);
// Destroys a space that is not the current one.
extern void MM_ClearSpace(Uint32 CR3);
struct sProcess;
// Physical address behind Addr in another process, with a reference taken
// for the caller; 0 if unmapped.
extern tPAddr MM_GetPageFromAS(struct sProcess *Process, const void *Addr);
// The same lookup by directory address.
extern tPAddr MM_GetPageFromCR3(Uint32 CR3, const void *Addr);

// ---- Stacks ---------------------------------------------------------------------------
// A kernel stack in the current space; its top, 0 on failure.
extern tVAddr MM_NewKStack(void);
// A worker stack in address space 0 whose top ContentsSize bytes (at most
// one page) copy StackContents; its top, 0 on failure.
extern tVAddr MM_NewWorkerStack(Uint *StackContents, size_t ContentsSize);
extern void MM_FreeWorkerStack(tVAddr StackTop);

// ---- Temporary, hardware and DMA mappings ---------------------------------------------
// Maps the frame of PAddr in a temporary slot (taking a reference); waits
// for a free slot and never returns NULL.
extern void *MM_MapTemp(tPAddr PAddr);
// The frame behind VAddr in another process in a temporary slot; NULL if
// it is not mapped.
extern void *MM_MapTempFromProc(struct sProcess *Process, const void *VAddr);
extern void MM_FreeTemp(void *VAddr);
// Number pages from the page of PAddr; the first page's address (the caller
// adds the offset), NULL if the window is full.
extern void *MM_MapHWPages(tPAddr PAddr, Uint Number);
extern void MM_UnmapHWPages(void *Base, Uint Number);
// Contiguous mapped memory below 2^MaxBits (-1 means 32); never freed.
extern void *MM_AllocDMA(int Pages, int MaxBits, tPAddr *PhysAddr);

// ---- Page faults ------------------------------------------------------------------------
struct sRegs;
// Vector 14: CR2, the processor's error code and the register frame.
extern void MM_PageFault(Uint Addr, Uint ErrorCode, struct sRegs *Regs);

// ---- Diagnostics ------------------------------------------------------------------------
extern void MM_DumpTables(tVAddr Start, tVAddr End);
extern void MM_DumpTables_Print(tVAddr Start, Uint32 Orig, size_t Size, void *Node);

KOVRA_EXTERN_C_END
