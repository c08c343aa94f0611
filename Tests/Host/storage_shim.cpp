/*
 * Host fakes for the block-layer tests; see storage_shim.h. Strong
 * definitions: this executable links no other frame or mutex fakes that
 * must win over them.
 */
#include <kovra.h>
#include <mm_phys.h>
#include <mm_virt.h>
#include <mutex.h>
#include <vfs.h>

#include "storage_shim.h"

extern "C" void *aligned_alloc(size_t Alignment, size_t Bytes);
#undef free
extern "C" void free(void *Ptr);

namespace
{
int giFrames;
int giTempMaps;
int giFailFrames;
} // namespace

int StorageShim_FramesInUse()
{
	return giFrames;
}
int StorageShim_TempMapsInUse()
{
	return giTempMaps;
}
void StorageShim_FailFrames(int Count)
{
	giFailFrames = Count;
}

extern "C" tPAddr MM_AllocPhys(void)
{
	if (giFailFrames > 0) {
		giFailFrames--;
		return 0;
	}
	void *page = aligned_alloc(4096, 4096);
	if (!page)
		return 0;
	memset(page, 0xEE, 4096);
	giFrames++;
	return (tPAddr)(tVAddr)page;
}

// Cache frames have one owner: the last reference frees the page.
extern "C" void MM_DerefPhys(tPAddr PAddr)
{
	if (!PAddr)
		return;
	giFrames--;
	free((void *)(tVAddr)PAddr);
}

extern "C" void *MM_MapTemp(tPAddr PAddr)
{
	if (PAddr & 0xFFF)
		Panic("MM_MapTemp: %x is not a frame", PAddr);
	giTempMaps++;
	return (void *)(tVAddr)PAddr;
}

extern "C" void MM_FreeTemp(void *VAddr)
{
	UNUSED(VAddr);
	giTempMaps--;
}

extern "C" int Mutex_Acquire(tMutex *Mutex) NO_THREAD_SAFETY_ANALYSIS
{
	if (Mutex->Owner)
		Panic("Mutex %p acquired twice", Mutex);
	Mutex->Owner = (struct sThread *)1;
	return 0;
}

extern "C" void Mutex_Release(tMutex *Mutex) NO_THREAD_SAFETY_ANALYSIS
{
	if (!Mutex->Owner)
		Panic("Mutex %p released while free", Mutex);
	Mutex->Owner = nullptr;
}

// The file-backed volume emulation is never registered; nothing reads.
extern "C" size_t VFS_ReadAt(int FD, Uint64 Offset, size_t Length, void *Buffer)
{
	UNUSED(FD);
	UNUSED(Offset);
	UNUSED(Length);
	UNUSED(Buffer);
	return 0;
}

extern "C" size_t VFS_WriteAt(int FD, Uint64 Offset, size_t Length, const void *Buffer)
{
	UNUSED(FD);
	UNUSED(Offset);
	UNUSED(Length);
	UNUSED(Buffer);
	return 0;
}
