// The host arena: a page mapper and an interrupt-context flag for the real
// heap's host build (see heap_arena.h).
#include <sanitizer/asan_interface.h>

#include <algorithm>

#include "host_rename.h"
#include "heap_host_rename.h"
#include "heap_arena.h"
#include <heap.h>

namespace {

constexpr size_t kPage = 0x1000;
constexpr size_t kPages = kHeapArenaBytes / kPage;

alignas(kPage) Uint8 gaArena[kHeapArenaBytes];
bool gaMapped[kPages];
size_t giLentBytes;
int giMapsLeft = -1;
int giMapped;
int giBadMaps;
bool gbInIRQ;

} // namespace

void HeapArena_Reset(size_t Bytes)
{
	ASAN_POISON_MEMORY_REGION(gaArena, sizeof(gaArena));
	for (bool &m : gaMapped)
		m = false;
	giLentBytes = Bytes < kHeapArenaBytes ? Bytes : kHeapArenaBytes;
	giMapsLeft = -1;
	giMapped = 0;
	giBadMaps = 0;
	gbInIRQ = false;
}

tVAddr HeapArena_Base() { return (tVAddr)gaArena; }
void HeapArena_LimitMaps(int Count) { giMapsLeft = Count; }
int HeapArena_MappedPages() { return giMapped; }
int HeapArena_BadMaps() { return giBadMaps; }
void HeapArena_SetInIRQ(bool InIRQ) { gbInIRQ = InIRQ; }

extern "C" tHeapRegion Heap_int_Region(void)
{
	return {(tVAddr)gaArena, (tVAddr)gaArena + (tVAddr)giLentBytes};
}

extern "C" int Arch_InIRQ(void) { return gbInIRQ; }

// MM_Allocate: a fake frame address, 0 when the mapping budget is spent.
extern "C" tPAddr MM_Allocate(void *VAddr)
{
	const tVAddr addr = (tVAddr)VAddr;
	const tVAddr base = (tVAddr)gaArena;
	if (addr % kPage || addr < base || addr - base >= giLentBytes || gaMapped[(addr - base) / kPage]) {
		giBadMaps++;
		return 0;
	}
	if (giMapsLeft == 0)
		return 0;
	if (giMapsLeft > 0)
		giMapsLeft--;
	const size_t page = (addr - base) / kPage;
	gaMapped[page] = true;
	giMapped++;
	ASAN_UNPOISON_MEMORY_REGION(VAddr, kPage);
	// A fresh frame holds whatever it held before, never zeros.
	std::fill_n((Uint8 *)VAddr, kPage, 0xA5);
	return (tPAddr)(0x100000 + page * kPage);
}
