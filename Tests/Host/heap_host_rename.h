/*
 * Force-included (after host_rename.h) into the host build of the real
 * heap and into its tests. host_shim.cpp fakes the heap over the host
 * allocator for everything else, so the real one takes other names here;
 * its page mapper and interrupt-context query are the arena's
 * (heap_arena.cpp).
 */
#pragma once

#define Heap_Allocate RealHeap_Allocate
#define Heap_AllocateZero RealHeap_AllocateZero
#define Heap_Reallocate RealHeap_Reallocate
#define Heap_Deallocate RealHeap_Deallocate
#define Heap_IsHeapAddr RealHeap_IsHeapAddr
#define Heap_Install RealHeap_Install
#define Heap_Validate RealHeap_Validate
#define Heap_Dump RealHeap_Dump
#define Heap_ValidateDump RealHeap_ValidateDump
#define Heap_Stats RealHeap_Stats
#define Heap_WatchBlock RealHeap_WatchBlock
#define Heap_int_WatchBlock RealHeap_int_WatchBlock
#define Heap_int_Region RealHeap_int_Region
#define gHeapStart gRealHeapStart
#define gHeapEnd gRealHeapEnd

#define MM_Allocate HeapArena_MapPage
#define Arch_InIRQ HeapArena_InIRQ
