/*
 * Multiboot memory map and boot modules.
 *
 * The loader's record, command line and module strings live in frames the
 * memory map calls free. kmain copies them into the image (Multiboot_CopyBootData)
 * before the frame allocator exists, so nothing later reads loader memory
 * except the modules themselves, which are marked used.
 */
#include <kovra.h>
#include <mboot.h>

extern "C" {
__attribute__((weak)) tPAddr MM_GetPhysAddr(const void *Addr);
__attribute__((weak)) void *MM_MapHWPages(tPAddr PAddr, Uint Number);
__attribute__((weak)) void MM_UnmapHWPages(void *Base, Uint Number);
__attribute__((weak)) void MM_DerefPhys(tPAddr PAddr);
__attribute__((weak)) int Module_LoadMem(void *Buffer, Uint Length, const char *ArgString);
__attribute__((weak)) void *Heap_Allocate(const char *File, int Line, size_t Bytes);
__attribute__((weak)) void Heap_Deallocate(const char *File, int Line, void *Ptr);
}

namespace {

constexpr tPAddr kLowWindow = 0x400000; // what the boot mapping covers
constexpr int kMaxBootModules = 32;
constexpr size_t kCmdLineMax = 1024;
constexpr size_t kModuleStringPool = 4096;

tMBoot_Info gMBootInfoCopy;
char gsCmdLineCopy[kCmdLineMax];
tMBoot_Module gaModulesCopy[kMaxBootModules];
char gaModuleStrings[kModuleStringPool];
char *gaModuleStringPtrs[kMaxBootModules];

inline bool InLowWindow(Uint32 PAddr, Uint32 Len) { return PAddr < kLowWindow && Len <= kLowWindow - PAddr; }

// Before virtual memory is installed only the first 4 MiB window is mapped.
bool IsMapped(const void *Addr)
{
	if (MM_GetPhysAddr)
		return MM_GetPhysAddr(Addr) != 0;
	const tVAddr va = (tVAddr)Addr;
	return va >= KERNEL_BASE && va < KERNEL_BASE + kLowWindow;
}

// Copies a NUL-terminated string from the low window, bounded by both the
// destination and the window; returns false when it could not be read.
bool CopyLowString(char *Dest, size_t DestLen, Uint32 PAddr)
{
	if (!PAddr || PAddr >= kLowWindow || DestLen == 0)
		return false;
	const char *src = (const char *)(tVAddr)(PAddr + KERNEL_BASE);
	size_t i = 0;
	const size_t limit = kLowWindow - PAddr;
	for (; i + 1 < DestLen && i < limit && src[i]; i++)
		Dest[i] = src[i];
	Dest[i] = '\0';
	return true;
}

Uint PagesOf(tPAddr PBase, Uint Size) { return (Size + (PBase & 0xFFF) + 0xFFF) >> 12; }

} // namespace

extern "C" {

char *gsBootCmdLine;
tBootModule *gaArch_BootModules;
int giArch_NumBootModules;

// Copies the loader's record, command line, module table and module strings
// into the image and returns the copy of the record (its addresses stay
// physical). Strings are cut at their buffers; anything outside the boot
// window is dropped.
tMBoot_Info *Multiboot_CopyBootData(const tMBoot_Info *Info)
{
	gMBootInfoCopy = *Info;
	tMBoot_Info *copy = &gMBootInfoCopy;

	gsBootCmdLine = nullptr;
	if (CopyLowString(gsCmdLineCopy, sizeof(gsCmdLineCopy), Info->CommandLine))
		gsBootCmdLine = gsCmdLineCopy;

	if (copy->Flags & MBOOT_FLAG_MODULES) {
		Uint32 count = copy->ModuleCount;
		if (count > kMaxBootModules)
			count = kMaxBootModules;
		if (!InLowWindow(copy->Modules, count * sizeof(tMBoot_Module)))
			count = 0;
		const tMBoot_Module *mods = (const tMBoot_Module *)(tVAddr)(copy->Modules + KERNEL_BASE);
		size_t used = 0;
		for (Uint32 i = 0; i < count; i++) {
			gaModulesCopy[i] = mods[i];
			gaModuleStringPtrs[i] = &gaModuleStrings[used];
			if (!CopyLowString(&gaModuleStrings[used], sizeof(gaModuleStrings) - used, mods[i].String))
				gaModuleStrings[used] = '\0';
			used += strlen(&gaModuleStrings[used]) + 1;
			if (used >= sizeof(gaModuleStrings))
				used = sizeof(gaModuleStrings) - 1;
		}
		copy->ModuleCount = count;
	}
	return copy;
}

const char *Multiboot_ModuleString(int Index)
{
	if (Index < 0 || Index >= (int)gMBootInfoCopy.ModuleCount || !gaModuleStringPtrs[Index])
		return "";
	return gaModuleStringPtrs[Index];
}

int Multiboot_LoadMemoryMap(tMBoot_Info *MBInfo, tVAddr MapOffset, tPMemMapEnt *Map, int MapSize, tPAddr KStart,
			    tPAddr KEnd)
{
	Debug_Enter("Multiboot_LoadMemoryMap", "pMBInfo pMapOffset pMap iMapSize PKStart PKEnd", MBInfo, MapOffset,
		    Map, MapSize, KStart, KEnd);
	int nPMemMapEnts = 0;

	if (MBInfo->Flags & MBOOT_FLAG_MMAP) {
		const tVAddr start = MapOffset + MBInfo->MMapAddr;
		const tVAddr end = start + MBInfo->MMapLength;
		tVAddr pos = start;
		int index = 0;
		// An entry must fit whole inside the map before it is read.
		while (pos + sizeof(tMBoot_MMapEnt) <= end && pos >= start && nPMemMapEnts < MapSize) {
			const tMBoot_MMapEnt *ent = (const tMBoot_MMapEnt *)pos;
			if (!IsMapped(ent) || !IsMapped((const char *)ent + sizeof(*ent) - 1))
				Log_KernelPanic("MBoot", "MBoot Map entry %i addres bad (%p)", index, ent);
			Map[nPMemMapEnts].Start = ent->Base;
			Map[nPMemMapEnts].Length = ent->Length;
			Map[nPMemMapEnts].Type = ent->Type == 1 ? PMEMTYPE_FREE : PMEMTYPE_RESERVED;
			Map[nPMemMapEnts].NUMADomain = 0;
			nPMemMapEnts++;
			index++;
			if (ent->Size < sizeof(tMBoot_MMapEnt) - 4)
				break; // a malformed entry would loop forever
			pos += ent->Size + 4;
		}
		if (pos + sizeof(tMBoot_MMapEnt) <= end && nPMemMapEnts == MapSize)
			Log_Warning("MBoot", "Memory map has >%i entries, internal version is truncated", MapSize);
	} else if (MBInfo->Flags & MBOOT_FLAG_MEMINFO) {
		Log_Warning("MBoot", "No memory map passed, using mem_lower and mem_upper");
		if (MapSize < 2)
			Panic("%s:%i - %s: Assertion 'MapSize >= 2' failed", "arch/x86/mboot", 60,
			      "Multiboot_LoadMemoryMap");
		Map[0] = {0, (Uint64)MBInfo->LowMem * 1024, PMEMTYPE_FREE, 0};
		Map[1] = {0x100000, (Uint64)MBInfo->HighMem * 1024, PMEMTYPE_FREE, 0};
		nPMemMapEnts = 2;
	} else {
		Log_KernelPanic("MBoot", "Multiboot didn't pass memory information");
	}

	nPMemMapEnts = PMemMap_ValidateMap(Map, nPMemMapEnts, MapSize);
	nPMemMapEnts = PMemMap_MarkRangeUsed(Map, nPMemMapEnts, MapSize, KStart, KEnd - KStart);
	PMemMap_DumpBlocks(Map, nPMemMapEnts);

	if (MBInfo->Flags & MBOOT_FLAG_MODULES) {
		Debug("MBInfo->Modules = %x", MBInfo->Modules);
		nPMemMapEnts = PMemMap_MarkRangeUsed(Map, nPMemMapEnts, MapSize, MBInfo->Modules,
						     MBInfo->ModuleCount * sizeof(tMBoot_Module));
		for (Uint32 i = 0; i < MBInfo->ModuleCount; i++) {
			const tMBoot_Module &mod = gaModulesCopy[i];
			Debug("&mods[%i] = %p", i, &mod);
			Debug("mods[i] = {0x%x -> 0x%x}", mod.Start, mod.End);
			if (mod.End > mod.Start)
				nPMemMapEnts = PMemMap_MarkRangeUsed(Map, nPMemMapEnts, MapSize, mod.Start,
								     mod.End - mod.Start);
		}
	}

	PMemMap_DumpBlocks(Map, nPMemMapEnts);
	Debug_Leave("Multiboot_LoadMemoryMap", 'i', nPMemMapEnts);
	return nPMemMapEnts;
}

tBootModule *Multiboot_LoadModules(tMBoot_Info *MBInfo, tVAddr MapOffset, int *ModuleCount)
{
	UNUSED(MapOffset);
	if (!(MBInfo->Flags & MBOOT_FLAG_MODULES)) {
		*ModuleCount = 0;
		Log_Log("Arch", "No multiboot module information passed");
		return nullptr;
	}
	const int count = (int)MBInfo->ModuleCount;
	*ModuleCount = 0;
	tBootModule *ret = count && MM_MapHWPages && Heap_Allocate
				   ? (tBootModule *)malloc(count * sizeof(tBootModule))
				   : nullptr;

	int n = 0;
	for (int i = 0; i < count; i++) {
		const tMBoot_Module &mod = gaModulesCopy[i];
		Log_Log("Arch", "Multiboot Module at 0x%08x, 0x%08x bytes (String at 0x%08x)", mod.Start,
			mod.End - mod.Start, mod.String);
		if (!ret)
			continue;
		if (mod.End < mod.Start) {
			Log_Warning("Arch", "Multiboot module %i has a bad extent, ignored", i);
			continue;
		}
		tBootModule &bm = ret[n];
		bm.PBase = mod.Start;
		bm.Size = mod.End - mod.Start;
		char *base = (char *)MM_MapHWPages(mod.Start, PagesOf(mod.Start, bm.Size));
		if (!base) {
			Log_Warning("Arch", "Unable to map multiboot module %i", i);
			continue;
		}
		bm.Base = base + (mod.Start & 0xFFF);
		// The string was copied into the image at boot.
		bm.ArgString = gaModuleStringPtrs[i];
		n++;
	}
	*ModuleCount = n;
	return ret;
}

void Multiboot_FreeModules(int ModuleCount, tBootModule *Modules)
{
	for (int i = 0; i < ModuleCount; i++) {
		tBootModule &bm = Modules[i];
		const Uint pages = PagesOf(bm.PBase, bm.Size);
		if (MM_UnmapHWPages)
			MM_UnmapHWPages((void *)((tVAddr)bm.Base & ~0xFFFu), pages);
		if (MM_DerefPhys) {
			for (Uint p = 0; p < pages; p++)
				MM_DerefPhys((bm.PBase & ~0xFFFu) + p * 0x1000);
		}
	}
	free(Modules);
}

void Arch_LoadBootModules(void)
{
	for (int i = 0; i < giArch_NumBootModules; i++) {
		tBootModule &bm = gaArch_BootModules[i];
		Log_Log("Arch", "Loading (%p[%P]+%x) '%s'", bm.Base, bm.PBase, bm.Size, bm.ArgString);
		if (!Module_LoadMem || !Module_LoadMem(bm.Base, bm.Size, bm.ArgString))
			Log_Warning("Arch", "Unable to load module");
	}
	Log_Log("Arch", "Boot modules loaded");
	if (gaArch_BootModules)
		Multiboot_FreeModules(giArch_NumBootModules, gaArch_BootModules);
	giArch_NumBootModules = 0;
	gaArch_BootModules = nullptr;
}

} // extern "C"
