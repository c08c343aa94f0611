/*
 * Host fakes for the disk file-system driver tests; see image_shim.h.
 *
 * A device handle is a host file descriptor opened read-write on an image;
 * its size is taken at open, and any access that would reach past it is
 * refused and counted, so a test can tell that nothing in an image led the
 * driver outside the volume. Mutexes here catch a second acquisition by
 * the same (only) thread, which in the kernel would be a deadlock.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>
#include <mutex.h>
#include <vfs.h>

#include "image_shim.h"

namespace
{

constexpr int kHandles = 16;
constexpr int kHandleBase = VFS_KERNEL_FLAG;

struct Handle {
	int HostFD = -1;
	Uint64 Size = 0;
};
Handle gaHandles[kHandles];
int giFailWritesAfter = -1;
int giFailReadsAfter = -1;
int giOutOfRange;
long giReads, giWrites;
tVFS_Driver *gpDriver;

Handle *Get(int FD)
{
	const int i = FD - kHandleBase;
	if (i < 0 || i >= kHandles || gaHandles[i].HostFD < 0)
		return nullptr;
	return &gaHandles[i];
}

bool Fail(int *Counter)
{
	if (*Counter < 0)
		return false;
	if (*Counter == 0)
		return true;
	(*Counter)--;
	return false;
}

} // namespace

void ImageShim_Reset()
{
	giFailWritesAfter = giFailReadsAfter = -1;
	giOutOfRange = 0;
	giReads = giWrites = 0;
}

void ImageShim_FailWritesAfter(int N)
{
	giFailWritesAfter = N;
}
void ImageShim_FailReadsAfter(int N)
{
	giFailReadsAfter = N;
}
int ImageShim_OutOfRange()
{
	return giOutOfRange;
}
long ImageShim_Reads()
{
	return giReads;
}
long ImageShim_Writes()
{
	return giWrites;
}
tVFS_Driver *ImageShim_Driver()
{
	return gpDriver;
}

int ImageShim_OpenHandles()
{
	int n = 0;
	for (const Handle &h : gaHandles)
		n += h.HostFD >= 0;
	return n;
}

int ImageShim_Open(const char *Path)
{
	return VFS_Open(Path, VFS_OPEN_READ | VFS_OPEN_WRITE);
}
void ImageShim_Close(int FD)
{
	VFS_Close(FD);
}

extern "C" int VFS_AddDriver(tVFS_Driver *Info)
{
	gpDriver = Info;
	return 0;
}

extern "C" int VFS_Open(const char *Path, Uint Flags)
{
	UNUSED(Flags);
	for (int i = 0; i < kHandles; i++) {
		if (gaHandles[i].HostFD >= 0)
			continue;
		const int fd = open(Path, O_RDWR | O_LARGEFILE);
		if (fd < 0)
			return -1;
		struct stat64 st;
		fstat64(fd, &st);
		gaHandles[i].HostFD = fd;
		gaHandles[i].Size = (Uint64)st.st_size;
		return kHandleBase + i;
	}
	return -1;
}

extern "C" void VFS_Close(int FD)
{
	if (Handle *h = Get(FD)) {
		close(h->HostFD);
		h->HostFD = -1;
	}
}

extern "C" size_t VFS_ReadAt(int FD, Uint64 Offset, size_t Length, void *Buffer)
{
	Handle *h = Get(FD);
	if (!h)
		return VFS_IO_ERROR;
	giReads++;
	if (Offset > h->Size || Length > h->Size - Offset) {
		giOutOfRange++;
		return 0;
	}
	if (Fail(&giFailReadsAfter))
		return VFS_IO_ERROR;
	const ssize_t n = pread64(h->HostFD, Buffer, Length, (__off64_t)Offset);
	return n < 0 ? VFS_IO_ERROR : (size_t)n;
}

extern "C" size_t VFS_WriteAt(int FD, Uint64 Offset, size_t Length, const void *Buffer)
{
	Handle *h = Get(FD);
	if (!h)
		return VFS_IO_ERROR;
	giWrites++;
	if (Offset > h->Size || Length > h->Size - Offset) {
		giOutOfRange++;
		return 0;
	}
	if (Fail(&giFailWritesAfter))
		return VFS_IO_ERROR;
	const ssize_t n = pwrite64(h->HostFD, Buffer, Length, (__off64_t)Offset);
	return n < 0 ? VFS_IO_ERROR : (size_t)n;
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
	Mutex->Owner = nullptr;
}
