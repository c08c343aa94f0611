/*
 * The host arena behind the real heap: a page-aligned host buffer standing
 * in for the kernel's heap region. Pages the heap has not mapped (through
 * the arena's MM_Allocate) stay poisoned for AddressSanitizer, so any
 * heap access past its mapped end is reported.
 *
 * Plain types only: tests include this after host_rename.h.
 */
#pragma once

#include <stddef.h>

#include "kovra_types.h"

// The arena's whole size; HeapArena_Reset may lend the heap less.
constexpr size_t kHeapArenaBytes = 8u << 20;

// Unmaps and poisons every page and lends the heap [base, base + Bytes).
void HeapArena_Reset(size_t Bytes = kHeapArenaBytes);
tVAddr HeapArena_Base();
// The next Count page mappings succeed, later ones fail; -1 for no limit.
void HeapArena_LimitMaps(int Count);
int HeapArena_MappedPages();
// Mappings the heap should never ask for (outside the arena, unaligned,
// or a page mapped twice).
int HeapArena_BadMaps();
// What the heap's interrupt-context check sees.
void HeapArena_SetInIRQ(bool InIRQ);
