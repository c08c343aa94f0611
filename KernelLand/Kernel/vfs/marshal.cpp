/*
 * Handle marshalling: a user handle passes to another process as a 64-bit
 * token (slot number in the low half, a random cookie in the high half).
 *
 * gaVFS_MarshalledHandles holds 16 slots, each a copy of a handle with its
 * own node reference and mount count; a slot is free when its Node is NULL.
 * glVFS_MarshalledHandles guards every slot field, the cookie included:
 * cookies are drawn, written and compared only under it.
 *
 * So that nobody can keep the slots full, a slot expires kLifetime after it
 * was taken (its references are given back), and one user may hold at most
 * kPerUser slots: a marshal beyond that reclaims that user's oldest one.
 * References of expired slots are given back after the mutex is released,
 * since a node's Close may sleep or call back into the file system.
 */
#include <kovra.h>
#include <mutex.h>
#include <threads.h>
#include <vfs.h>
#include <vfs_int.h>

extern "C" {
tMutex glVFS_MarshalledHandles;
tVFS_MarshalledHandle gaVFS_MarshalledHandles[VFS_NUM_MARSHALLED_HANDLES] GUARDED_BY(glVFS_MarshalledHandles);
}

namespace {

constexpr tTime kLifetime = 2000; // ms
constexpr int kPerUser = VFS_NUM_MARSHALLED_HANDLES / 2;
constexpr Uint64 kFailToken = ~0ull;

// Handles taken out of slots under the mutex, released after it.
struct Dropped {
	tVFS_Handle List[VFS_NUM_MARSHALLED_HANDLES];
	int Count = 0;
	~Dropped()
	{
		for (int i = 0; i < Count; i++) {
			VFS_int_CloseNode(List[i].Node);
			_DereferenceMount(List[i].Mount);
		}
	}
};

void Drop(tVFS_MarshalledHandle &Slot, Dropped &Out) REQUIRES(glVFS_MarshalledHandles)
{
	Out.List[Out.Count++] = Slot.Handle;
	Slot.Handle.Node = nullptr;
	Slot.Handle.Mount = nullptr;
	Slot.Magic = 0;
}

void Expire(tTime Now, Dropped &Out) REQUIRES(glVFS_MarshalledHandles)
{
	for (auto &slot : gaVFS_MarshalledHandles) {
		if (slot.Handle.Node && Now - slot.AllocTime > kLifetime)
			Drop(slot, Out);
	}
}

} // namespace

extern "C" Uint64 VFS_MarshalHandle(int FD)
{
	const tUID uid = Threads_GetUID();
	Dropped dropped;
	MutexGuard guard(&glVFS_MarshalledHandles);
	// Only user handles travel: a kernel number from a user is refused.
	// Looked up under the mutex, which may have slept.
	tVFS_Handle *h = VFS_int_GetHandle(FD, true);
	if (!h) {
		errno = EBADF;
		return kFailToken;
	}
	const tTime t = now();
	Expire(t, dropped);

	int held = 0, oldest = -1, freeSlot = -1;
	for (int i = 0; i < VFS_NUM_MARSHALLED_HANDLES; i++) {
		tVFS_MarshalledHandle &slot = gaVFS_MarshalledHandles[i];
		if (!slot.Handle.Node) {
			if (freeSlot < 0)
				freeSlot = i;
			continue;
		}
		if (slot.Owner != uid)
			continue;
		held++;
		if (oldest < 0 || slot.AllocTime < gaVFS_MarshalledHandles[oldest].AllocTime)
			oldest = i;
	}
	if (held >= kPerUser) {
		Drop(gaVFS_MarshalledHandles[oldest], dropped);
		if (freeSlot < 0 || oldest < freeSlot)
			freeSlot = oldest;
	}
	if (freeSlot < 0) {
		Log_Warning("VFS", "Out of marshaled handle slots");
		errno = EAGAIN;
		return kFailToken;
	}
	if (!VFS_int_ReferenceNode(h->Node)) {
		errno = EINTERNAL;
		return kFailToken;
	}
	_ReferenceMount(h->Mount);
	tVFS_MarshalledHandle &slot = gaVFS_MarshalledHandles[freeSlot];
	slot.Handle = *h;
	slot.AllocTime = t;
	slot.Owner = uid;
	slot.Magic = (Uint32)rand();
	return (Uint64)freeSlot | (Uint64)slot.Magic << 32;
}

extern "C" int VFS_UnmarshalHandle(Uint64 Handle)
{
	const Uint32 index = (Uint32)Handle;
	const Uint32 cookie = (Uint32)(Handle >> 32);
	if (index >= VFS_NUM_MARSHALLED_HANDLES) {
		errno = EINVAL;
		return -1;
	}
	// Map the caller's table first: a process that cannot get one fails
	// here, and the slot stays for a later try or expires.
	if (VFS_int_MapUserTable() != 0) {
		errno = ENOMEM;
		return -1;
	}

	tVFS_Handle taken;
	{
		Dropped dropped;
		MutexGuard guard(&glVFS_MarshalledHandles);
		Expire(now(), dropped);
		tVFS_MarshalledHandle &slot = gaVFS_MarshalledHandles[index];
		if (!slot.Handle.Node) {
			errno = EINVAL;
			return -1;
		}
		if (slot.Magic != cookie) {
			errno = EACCES;
			return -1;
		}
		taken = slot.Handle;
		slot.Handle.Node = nullptr;
		slot.Handle.Mount = nullptr;
		slot.Magic = 0;
	}

	// The slot's references pass to the new handle, or are given back.
	const int fd = VFS_AllocHandle(1, taken.Node, (int)taken.Mode);
	if (fd == -1) {
		VFS_int_CloseNode(taken.Node);
		_DereferenceMount(taken.Mount);
		errno = ENFILE;
		return -1;
	}
	tVFS_Handle *h = VFS_GetHandle(fd);
	h->Mount = taken.Mount;
	h->Position = 0;
	return fd;
}
