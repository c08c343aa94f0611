/*
 * Physical memory map helpers, run once during boot on a caller-owned table.
 *
 * Invariants after PMemMap_ValidateMap: entries are sorted by Start; FREE
 * entries are whole pages and never overlap a range of another type (the
 * other type wins, so firmware areas such as the EBDA are never handed out);
 * touching entries of one type and domain are merged.
 *
 * PMemMap_MarkRangeUsed carves a range out of the FREE memory it touches. It
 * needs up to two spare slots; when the table is full it gives up the free
 * remainder rather than leave frames in use marked free.
 */
#include <kovra.h>
#include <pmemmap.h>

namespace {

constexpr Uint64 kPage = 0x1000;

inline Uint64 EndOf(const tPMemMapEnt &e) { return e.Start + e.Length; }
inline Uint64 PageDown(Uint64 v) { return v & ~(kPage - 1); }
inline Uint64 PageUp(Uint64 v) { return (v + kPage - 1) & ~(kPage - 1); }

void RemoveAt(tPMemMapEnt *map, int &n, int i)
{
	for (int j = i; j < n - 1; j++)
		map[j] = map[j + 1];
	n--;
}

// Inserts `e` at position i; the caller has checked for a free slot.
void InsertAt(tPMemMapEnt *map, int &n, int i, const tPMemMapEnt &e)
{
	for (int j = n; j > i; j--)
		map[j] = map[j - 1];
	map[i] = e;
	n++;
}

bool IsSorted(const tPMemMapEnt *map, int n)
{
	for (int i = 1; i < n; i++) {
		if (map[i].Start < map[i - 1].Start)
			return false;
	}
	return true;
}

void SelectionSort(tPMemMapEnt *map, int n)
{
	for (int i = 0; i < n; i++) {
		int min = i;
		for (int j = i + 1; j < n; j++) {
			if (map[j].Start < map[min].Start)
				min = j;
		}
		if (min != i) {
			tPMemMapEnt tmp = map[i];
			map[i] = map[min];
			map[min] = tmp;
		}
	}
}

// Merges touching or overlapping neighbours of one type and domain.
int Compact(tPMemMapEnt *map, int n)
{
	for (int i = 0; i + 1 < n;) {
		tPMemMapEnt &a = map[i];
		const tPMemMapEnt &b = map[i + 1];
		if (EndOf(a) >= b.Start && a.Type == b.Type && a.NUMADomain == b.NUMADomain) {
			if (EndOf(b) > EndOf(a))
				a.Length = EndOf(b) - a.Start;
			RemoveAt(map, n, i + 1);
			continue;
		}
		i++;
	}
	return n;
}

// Removes [Cut, CutEnd) from FREE entry i. Returns false when a split was
// needed and the table was full; the range above the cut is then dropped.
bool CutFree(tPMemMapEnt *map, int &n, int maxEnts, int i, Uint64 cut, Uint64 cutEnd)
{
	tPMemMapEnt &e = map[i];
	const Uint64 start = e.Start, end = EndOf(e);
	if (cutEnd <= start || cut >= end)
		return true;
	if (cut <= start && cutEnd >= end) {
		RemoveAt(map, n, i);
		return true;
	}
	if (cut <= start) {
		e.Start = cutEnd;
		e.Length = end - cutEnd;
		return true;
	}
	e.Length = cut - start;
	if (cutEnd >= end)
		return true;
	if (n >= maxEnts)
		return false;
	tPMemMapEnt upper = e;
	upper.Start = cutEnd;
	upper.Length = end - cutEnd;
	InsertAt(map, n, i + 1, upper);
	return true;
}

} // namespace

extern "C" int PMemMap_ValidateMap(tPMemMapEnt *map, int NEnts, int MaxEnts)
{
	if (NEnts < 1)
		return NEnts;

	if (!IsSorted(map, NEnts))
		SelectionSort(map, NEnts);

	for (int i = 0; i + 1 < NEnts; i++) {
		if (EndOf(map[i]) > map[i + 1].Start) {
			Log_Notice("Arch", "Map ranges %llx+%llx and %llx+%llx overlap", map[i].Start, map[i].Length,
				   map[i + 1].Start, map[i + 1].Length);
		}
	}

	// Any other type wins over FREE where they overlap. Cutting moves FREE
	// entries around, so the other ranges are visited in (Start, End) order
	// rather than by index.
	bool havePrev = false;
	Uint64 prevStart = 0, prevEnd = 0;
	for (;;) {
		int next = -1;
		for (int o = 0; o < NEnts; o++) {
			const tPMemMapEnt &e = map[o];
			if (e.Type == PMEMTYPE_FREE)
				continue;
			const bool after = !havePrev || e.Start > prevStart || (e.Start == prevStart && EndOf(e) > prevEnd);
			if (!after)
				continue;
			if (next < 0 || e.Start < map[next].Start ||
			    (e.Start == map[next].Start && EndOf(e) < EndOf(map[next])))
				next = o;
		}
		if (next < 0)
			break;
		const Uint64 cut = map[next].Start, cutEnd = EndOf(map[next]);
		for (int i = 0; i < NEnts; i++) {
			if (map[i].Type != PMEMTYPE_FREE || EndOf(map[i]) <= cut || map[i].Start >= cutEnd)
				continue;
			const int before = NEnts;
			if (!CutFree(map, NEnts, MaxEnts, i, cut, cutEnd))
				Log_Warning("Arch", "Memory map full, dropping RAM above %llx", cut);
			if (NEnts < before)
				i--;
		}
		havePrev = true;
		prevStart = cut;
		prevEnd = cutEnd;
	}

	// Only whole pages of FREE ranges are usable.
	for (int i = 0; i < NEnts; i++) {
		if (map[i].Type != PMEMTYPE_FREE)
			continue;
		const Uint64 start = PageUp(map[i].Start), end = PageDown(EndOf(map[i]));
		if (end <= start) {
			RemoveAt(map, NEnts, i);
			i--;
			continue;
		}
		map[i].Start = start;
		map[i].Length = end - start;
	}

	if (!IsSorted(map, NEnts))
		SelectionSort(map, NEnts);
	return Compact(map, NEnts);
}

extern "C" int PMemMap_MarkRangeUsed(tPMemMapEnt *map, int NEnts, int MaxEnts, Uint64 Base, Uint64 Size)
{
	const Uint64 base = PageDown(Base);
	const Uint64 end = PageUp(Base + Size);
	if (end <= base)
		return NEnts;

	int first = 0;
	while (first < NEnts && EndOf(map[first]) <= base)
		first++;
	if (first < NEnts && end > EndOf(map[first])) {
		Log_Notice("Arch", "Module %llx+%llx overlaps two or more ranges", base, end - base);
		PMemMap_DumpBlocks(map, NEnts);
	}

	// Carve the range out of every FREE entry it touches, then add it as one
	// USED entry (as long as it touched free memory at all).
	bool touchedFree = false;
	for (int i = first; i < NEnts && map[i].Start < end;) {
		if (map[i].Type != PMEMTYPE_FREE || EndOf(map[i]) <= base) {
			i++;
			continue;
		}
		touchedFree = true;
		const Uint16 domain = map[i].NUMADomain;
		const Uint64 usedStart = map[i].Start > base ? map[i].Start : base;
		const Uint64 usedEnd = EndOf(map[i]) < end ? EndOf(map[i]) : end;
		// Reserve a slot for the USED entry before splitting.
		if (NEnts + 1 > MaxEnts) {
			// No slot at all: the whole FREE entry becomes USED.
			map[i].Type = PMEMTYPE_USED;
			Log_Warning("PMemMap", "Memory map full, %llx+%llx kept as used", map[i].Start, map[i].Length);
			i++;
			continue;
		}
		if (!CutFree(map, NEnts, MaxEnts - 1, i, usedStart, usedEnd))
			Log_Warning("PMemMap", "Memory map full, dropping RAM above %llx", usedEnd);
		int at = i;
		while (at < NEnts && map[at].Start < usedStart)
			at++;
		tPMemMapEnt used = {usedStart, usedEnd - usedStart, PMEMTYPE_USED, domain};
		InsertAt(map, NEnts, at, used);
		i = at + 1;
	}
	if (!touchedFree)
		return NEnts;
	return Compact(map, NEnts);
}

extern "C" int PMemMap_SplitBlock(tPMemMapEnt *map, int NEnts, int MaxEnts, int Block, Uint64 Offset)
{
	if (Block < 0 || Block >= NEnts || NEnts >= MaxEnts)
		return NEnts;
	if (Offset == 0 || Offset >= map[Block].Length)
		return NEnts;
	tPMemMapEnt upper = map[Block];
	upper.Start += Offset;
	upper.Length -= Offset;
	map[Block].Length = Offset;
	InsertAt(map, NEnts, Block + 1, upper);
	return NEnts;
}

extern "C" int PMemMap_CompactMap(tPMemMapEnt *map, int NEnts, int MaxEnts)
{
	UNUSED(MaxEnts);
	return Compact(map, NEnts);
}

extern "C" void PMemMap_DumpBlocks(tPMemMapEnt *map, int NEnts)
{
	for (int i = 0; i < NEnts; i++) {
		Log_Debug("PMemMap", "%i: %i 0x%02x %08llx+%llx (end %llx)", i, map[i].Type, map[i].NUMADomain,
			  map[i].Start, map[i].Length, EndOf(map[i]));
	}
}
