/*
 * Suites for the heap in the running kernel: blocks over real page
 * mappings, growth past the first 32 KiB, double-free reporting, the
 * debug-register write watches and the panic of a corrupted heap; and the
 * allocate/free figure that `make bench` prints.
 */
#include "ktest.h"
#include <heap.h>
#include <mm_virt.h>

// The page mapper and the clock may not be linked into this image yet.
extern "C" {
__attribute__((weak)) tPAddr MM_Allocate(void *VAddr);
__attribute__((weak)) Uint64 Time_ReadTSC(void);
__attribute__((weak)) extern volatile Uint64 giTime_TSCPerTick; // cycles per 500 ms
}

namespace {

tHeapHead *HeadOf(void *Ptr) { return (tHeapHead *)((Uint8 *)Ptr - 28); }

tHeapFoot *FootOf(void *Ptr)
{
	tHeapHead *h = HeadOf(Ptr);
	return (tHeapFoot *)((Uint8 *)h + h->Size) - 1;
}

Uint8 Pattern(int Tag, size_t Offset) { return (Uint8)(Tag * 37 + Offset * 3 + (Offset >> 9)); }

void Fill(void *Ptr, size_t Len, int Tag)
{
	for (size_t i = 0; i < Len; i++)
		((Uint8 *)Ptr)[i] = Pattern(Tag, i);
}

bool Holds(const void *Ptr, size_t Len, int Tag)
{
	for (size_t i = 0; i < Len; i++) {
		if (((const Uint8 *)Ptr)[i] != Pattern(Tag, i))
			return false;
	}
	return true;
}

// Every page of [Ptr, Ptr + Len) is backed by a frame.
bool Mapped(const void *Ptr, size_t Len)
{
	for (tVAddr page = (tVAddr)Ptr & ~0xFFFu; page < (tVAddr)Ptr + Len; page += 0x1000) {
		if (MM_GetPhysAddr((const void *)page) == 0)
			return false;
	}
	return true;
}

Uint32 ReadDR7()
{
	Uint32 v;
	__asm__ __volatile__("mov %%dr7, %0" : "=r"(v));
	return v;
}

} // namespace

KTEST_SUITE(heap)
{
	if (!MM_Allocate) {
		LogF("ktest: heap: MM_Allocate is not linked into this image\r\n");
		KCHECK(MM_Allocate != nullptr);
		return;
	}
	KCHECK(gHeapStart == (void *)0xC0400000);
	KCHECK(gHeapEnd > gHeapStart);
	KCHECK_EQ(Heap_Validate(), 0);

	// Small blocks: rounded sizes, 4-byte alignment, mapped and writable.
	const struct {
		size_t Bytes;
		Uint Block;
	} sizes[] = {{1, 64}, {29, 96}, {100, 160}, {1000, 1056}, {4000, 4064}};
	void *small[5];
	for (int i = 0; i < 5; i++) {
		small[i] = malloc(sizes[i].Bytes);
		KCHECK(small[i] != nullptr);
		if (!small[i])
			return;
		KCHECK_EQ((tVAddr)small[i] % 4, 0);
		KCHECK(Heap_IsHeapAddr(small[i]));
		KCHECK_EQ(HeadOf(small[i])->Size, sizes[i].Block);
		KCHECK_EQ(HeadOf(small[i])->ValidSize, sizes[i].Bytes);
		KCHECK(Mapped(small[i], sizes[i].Bytes));
		Fill(small[i], sizes[i].Bytes, i);
	}
	for (int i = 0; i < 5; i++) {
		KCHECK(Holds(small[i], sizes[i].Bytes, i));
		free(small[i]);
	}
	KCHECK_EQ(Heap_Validate(), 0);

	// Growth well past the first 32 KiB, over pages mapped on demand.
	const tVAddr endBefore = (tVAddr)gHeapEnd;
	constexpr int kBig = 16;
	constexpr size_t kBigBytes = 8192;
	void *big[kBig];
	for (int i = 0; i < kBig; i++) {
		big[i] = malloc(kBigBytes);
		KCHECK(big[i] != nullptr);
		if (!big[i])
			return;
		KCHECK(Mapped(big[i], kBigBytes));
		Fill(big[i], kBigBytes, 100 + i);
	}
	KCHECK((tVAddr)gHeapEnd > endBefore);
	KCHECK((tVAddr)gHeapEnd - (tVAddr)gHeapStart >= kBig * HeadOf(big[0])->Size);
	KCHECK((tVAddr)gHeapEnd - (tVAddr)gHeapStart > 0x8000);
	KCHECK_EQ(Heap_Validate(), 0);
	// Growing one in the middle moves it, data and all.
	void *grown = realloc(big[5], 3 * kBigBytes);
	KCHECK(grown != nullptr);
	if (grown) {
		KCHECK(Holds(grown, kBigBytes, 105));
		big[5] = grown;
		Fill(grown, kBigBytes, 105);
	}
	for (int i = 0; i < kBig; i++) {
		KCHECK(Holds(big[i], kBigBytes, 100 + i));
		free(big[i]);
	}
	KCHECK_EQ(Heap_Validate(), 0);

	// A double free is reported (naming both callers) and changes nothing.
	void *twice = malloc(40);
	void *guard = malloc(1);
	free(twice);
	free(twice);
	KCHECK(HeadOf(twice)->Magic == 0x45455246);
	free(guard);
	KCHECK_EQ(Heap_Validate(), 0);

	// A watch takes DR2 on the head and DR3 on the foot's back link, each
	// a global 4-byte data-write breakpoint; freeing removes both before
	// it writes the block.
	void *watched = malloc(64);
	Heap_WatchBlock(watched);
	Uint32 dr2, dr3;
	__asm__ __volatile__("mov %%dr2, %0" : "=r"(dr2));
	__asm__ __volatile__("mov %%dr3, %0" : "=r"(dr3));
	KCHECK_EQ(dr2, (tVAddr)HeadOf(watched));
	KCHECK_EQ(dr3, (tVAddr)&FootOf(watched)->Head);
	const Uint32 dr7 = ReadDR7();
	KCHECK_EQ(dr7 & 0xA0, 0xA0);                    // G2 and G3
	KCHECK_EQ((dr7 >> 24) & 0xFF, 0xDD);            // RW = write, LEN = 4, for both
	free(watched);
	KCHECK_EQ(ReadDR7() & 0xFF0000A0, 0);
	KCHECK_EQ(Heap_Validate(), 0);

	Heap_Stats();
}

// Ends in the validation's panic, with the listing before it.
KTEST_PANIC_SUITE(heapcorrupt)
{
	void *victim = malloc(100);
	void *after = malloc(10);
	KCHECK(victim && after);
	if (!victim)
		return;
	HeadOf(victim)->Magic = 0x0BADF00D;
	LogF("ktest: heapcorrupt: head %p\r\n", HeadOf(victim));
	Heap_Validate();
	KCHECK(false);
}

// Allocate/free pairs per second over a working set of mixed sizes; every
// allocation also checks the whole heap, as the heap always does.
KTEST_REGISTER(bench_heap, true)
{
	if (!MM_Allocate || !Time_ReadTSC || !&giTime_TSCPerTick || giTime_TSCPerTick == 0) {
		LogF("ktest: bench_heap: needs MM_Allocate and a calibrated clock\r\n");
		KCHECK(false);
		return;
	}
	static const size_t sizes[] = {16, 24, 40, 64, 100, 200, 500, 1000, 3000, 8000};
	constexpr int kSlots = 32;
	void *slots[kSlots];
	for (int i = 0; i < kSlots; i++)
		slots[i] = malloc(sizes[i % 10]);

	const Uint64 perSecond = giTime_TSCPerTick * 2;
	const Uint64 start = Time_ReadTSC();
	Uint64 pairs = 0, elapsed = 0;
	bool ok = true;
	while (elapsed < perSecond / 2) {
		for (int n = 0; n < 256; n++, pairs++) {
			const int i = (int)(pairs % kSlots);
			free(slots[i]);
			slots[i] = malloc(sizes[(pairs * 7 + pairs / kSlots) % 10]);
			ok = ok && slots[i];
		}
		elapsed = Time_ReadTSC() - start;
	}
	for (void *p : slots)
		free(p);
	KCHECK(ok);
	KCHECK_EQ(Heap_Validate(), 0);
	LogF("bench: heap_alloc_free_per_s %llu\r\n", pairs * perSecond / elapsed);
}
