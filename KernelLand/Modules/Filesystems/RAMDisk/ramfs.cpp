/*
 * RAM disks: mounting one (its size from the "megs=N" option, 1 to 64 MiB)
 * and the page allocator over the frames taken at mount.
 *
 * The size is checked before it is multiplied, so no value wraps into a
 * small disk. A mount takes every frame it needs up front; when the
 * allocator runs dry first, RAMFS_FRAME_RESERVE of them go back so the
 * rest of the system is not starved, and a disk left under 1 MiB is
 * refused. The bitmap is scanned only over its MaxPages bits.
 */
#include <kovra.h>
#include <mm_phys.h>
#include <modules.h>
#include <threads.h>

#include "ramdisk.h"

#define VERSION ((0 << 8) | 1)

extern "C" {
tVFS_Driver gRAMFS_Driver = {"ramfs", 0, NULL, RAMFS_InitDevice, RAMFS_Unmount, NULL, NULL};
}

MODULE_DEFINE(0, VERSION, FS_RAMDisk, RAMFS_Install, RAMFS_Cleanup);

namespace
{

// The text after "Option=" in Data, or NULL.
const char *_GetOption(const char *Data, const char *Option)
{
	const size_t len = strlen(Option);
	if (strncmp(Data, Option, len) != 0 || Data[len] != '=')
		return NULL;
	return Data + len + 1;
}

constexpr int kMinPages = RAMFS_MIN_MEGS * (0x100000 / RAMFS_PAGE);

} // namespace

extern "C" int RAMFS_Install(char **Arguments)
{
	UNUSED(Arguments);
	VFS_AddDriver(&gRAMFS_Driver);
	return MODULE_ERR_OK;
}

extern "C" int RAMFS_Cleanup(void)
{
	return 0;
}

extern "C" int RAMFS_int_ParseMegs(const char **Options)
{
	long long megs = 0;
	for (int i = 0; Options && Options[i]; i++) {
		LOG("Options[%i] = '%s'", i, Options[i]);
		const char *v = _GetOption(Options[i], "megs");
		if (!v)
			continue;
		char *end;
		megs = strtoll(v, &end, 0);
		// Garbage after the digits, or a value out of range, is no size.
		if (end == v || *end != '\0')
			megs = 0;
		LOG("Size set to %iMiB", (int)(megs < 0 || megs > 0x7FFFFFFF ? -1 : megs));
	}
	if (megs < RAMFS_MIN_MEGS || megs > RAMFS_MAX_MEGS)
		return 0;
	return (int)megs;
}

extern "C" tVFS_Node *RAMFS_InitDevice(const char *Device, const char **Options)
{
	UNUSED(Device);
	// Memory is the system's: only the superuser may pin it.
	if (Threads_GetUID() != 0) {
		Log_Notice("RAMDisk", "Mount refused: not user 0");
		return NULL;
	}
	const int megs = RAMFS_int_ParseMegs(Options);
	LOG("Disk Size %iKiB", megs * 1024);
	if (megs == 0)
		return NULL;

	const int pages = megs * (0x100000 / RAMFS_PAGE);
	const int words = (pages + 31) / 32;
	const size_t bytes = sizeof(tRAMDisk) + pages * sizeof(tPAddr) + words * sizeof(Uint32);
	tRAMDisk *disk = (tRAMDisk *)calloc(1, bytes);
	if (!disk)
		return NULL;
	int got = 0;
	while (got < pages) {
		const tPAddr frame = MM_AllocPhys();
		if (!frame)
			break;
		disk->PhysPages[got++] = frame;
	}
	if (got < pages) {
		const int back = got < RAMFS_FRAME_RESERVE ? got : RAMFS_FRAME_RESERVE;
		for (int i = 0; i < back; i++)
			MM_DerefPhys(disk->PhysPages[--got]);
		Log_Notice("RAMDisk", "Only %i of %i pages free", got, pages);
		if (got < kMinPages) {
			while (got > 0)
				MM_DerefPhys(disk->PhysPages[--got]);
			free(disk);
			return NULL;
		}
	}
	disk->MaxPages = got;
	{
		MutexGuard guard(&disk->Lock);
		disk->Bitmap = (Uint32 *)&disk->PhysPages[pages];
	}

	tVFS_Node *root = &disk->RootDir.Inode.Node;
	disk->RootDir.Inode.Disk = disk;
	disk->RootDir.Inode.nLink = 1;
	root->Type = &gRAMFS_DirNodeType;
	root->ImplPtr = &disk->RootDir;
	root->Flags = VFS_NODE_DIRECTORY;
	root->Size = ~(Uint64)0;
	root->ReferenceCount = 1;
	LOG("Mounted");
	return root;
}

extern "C" void RAMFS_Unmount(tVFS_Node *Node)
{
	UNUSED(Node);
	Log_Warning("RAMDisk", "TODO: Impliment unmounting");
}

extern "C" int RAMFS_int_AllocatePage(tRAMDisk *Disk)
{
	if (Disk->nUsedPages >= Disk->MaxPages)
		return -1;
	const int words = (Disk->MaxPages + 31) / 32;
	for (int w = 0; w < words; w++) {
		Uint32 used = Disk->Bitmap[w];
		// Bits past MaxPages in the last word stand for no page.
		const int valid = Disk->MaxPages - w * 32;
		if (valid < 32)
			used |= ~((1u << valid) - 1);
		if (used == 0xFFFFFFFF)
			continue;
		const int bit = __builtin_ctz(~used);
		Disk->Bitmap[w] |= 1u << bit;
		Disk->nUsedPages++;
		return w * 32 + bit;
	}
	Log_Error("RAMFS", "Bookkeeping error, count and bitmap disagree");
	return -1;
}
