/*
 * Host fakes for the device tests; see vfs_devices_shim.h. Frames are pages
 * of a static pool (physical addresses are the host addresses: the host
 * build is 32-bit), so a temporary mapping is the frame itself.
 */
#include "host_rename.h"
#include <kovra.h>
#include <mm_virt.h>
#include <vfs.h>

#include "vfs_devices_shim.h"

namespace {

// Simulates physical memory with a static page pool, one reference count per page and a table of
// recorded mappings. A page is free when its count is 0. Allocation sets the count to 1, and
// MM_Deallocate drops a reference along with the mapping. State persists between tests until
// DevShim_Reset.
constexpr int kPoolPages = 64;
constexpr int kMaxMaps = 32;

alignas(4096) Uint8 gaPool[kPoolPages][4096];
int gaRefs[kPoolPages];
// Counts down to 0, where allocation fails; -1 means no limit.
int giBudget = -1;
int giAllocated;
int giMapCalls;
int giFailMapFrom;

struct Mapping {
	const void *VAddr;
	tPAddr Frame;
} gaMaps[kMaxMaps];

int IndexOf(tPAddr Frame)
{
	const tPAddr base = (tPAddr)(tVAddr)&gaPool[0][0];
	if (Frame < base || Frame >= base + sizeof gaPool)
		return -1;
	// Rounds down to the page: base + 0x2010 gives index 2.
	return (int)((Frame - base) / 4096);
}

} // namespace

void DevShim_Reset()
{
	// A non-zero fill exposes code that expects a fresh frame to be zeroed.
	memset(gaPool, 0xEE, sizeof gaPool);
	memset(gaRefs, 0, sizeof gaRefs);
	memset(gaMaps, 0, sizeof gaMaps);
	giBudget = -1;
	giAllocated = 0;
	giMapCalls = 0;
	giFailMapFrom = 0;
}

void DevShim_ClearMappings() { memset(gaMaps, 0, sizeof gaMaps); }
void DevShim_SetFrameBudget(int Frames) { giBudget = Frames; }
int DevShim_FramesAllocated() { return giAllocated; }
int DevShim_RefCount(tPAddr Frame) { return IndexOf(Frame) < 0 ? -1 : gaRefs[IndexOf(Frame)]; }
void DevShim_FailMapFrom(int N)
{
	giFailMapFrom = N;
	// Restarting the count makes N relative to this call.
	giMapCalls = 0;
}

tPAddr DevShim_MappedAt(const void *VAddr)
{
	for (const Mapping &m : gaMaps) {
		if (m.VAddr == VAddr)
			return m.Frame;
	}
	return 0;
}

extern "C" __attribute__((weak)) tPAddr MM_AllocPhys(void)
{
	if (giBudget == 0)
		return 0;
	// The lowest free page is taken, with whatever its last user left in it.
	for (int i = 0; i < kPoolPages; i++) {
		if (gaRefs[i] == 0) {
			gaRefs[i] = 1;
			giAllocated++;
			if (giBudget > 0)
				giBudget--;
			return (tPAddr)(tVAddr)gaPool[i];
		}
	}
	return 0;
}

extern "C" __attribute__((weak)) void MM_RefPhys(tPAddr PAddr)
{
	if (IndexOf(PAddr) >= 0)
		gaRefs[IndexOf(PAddr)]++;
}

extern "C" __attribute__((weak)) void MM_DerefPhys(tPAddr PAddr)
{
	if (IndexOf(PAddr) >= 0 && gaRefs[IndexOf(PAddr)] > 0)
		gaRefs[IndexOf(PAddr)]--;
}

extern "C" __attribute__((weak)) void *MM_MapTemp(tPAddr PAddr) { return (void *)(tVAddr)PAddr; }
extern "C" __attribute__((weak)) void MM_FreeTemp(void *VAddr) { UNUSED(VAddr); }

extern "C" __attribute__((weak)) int MM_Map(void *VAddr, tPAddr PAddr)
{
	giMapCalls++;
	if (giFailMapFrom && giMapCalls >= giFailMapFrom)
		return 0;
	for (Mapping &m : gaMaps) {
		// A null VAddr marks a free slot. Recording a mapping takes no reference; the caller's own
		// one passes to it.
		if (!m.VAddr) {
			m = {VAddr, PAddr};
			return 1;
		}
	}
	return 0;
}

// The mapping's reference goes with it.
extern "C" __attribute__((weak)) void MM_Deallocate(void *VAddr)
{
	for (Mapping &m : gaMaps) {
		if (m.VAddr == VAddr) {
			MM_DerefPhys(m.Frame);
			m = {};
		}
	}
}

extern "C" __attribute__((weak)) void VFS_CleanupNode(tVFS_Node *Node) { UNUSED(Node); }

// The banner SysFS_Install would publish; the tests do not install.
extern "C" __attribute__((weak)) const char gsBuildInfo[] = "Kovra2 host build";
