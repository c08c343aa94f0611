/*
 * Host fakes for the VFS core tests; see vfs_core_shim.h.
 */
#include "host_rename.h"
#include <kovra.h>
#include <mutex.h>
#include <vfs.h>
#include <vfs_int.h>

#include "vfs_core_shim.h"

namespace {

// Keeps the caller's ids and eight handles in globals that the setters fill and the weak service
// functions read back. Values last until the next setter call, across tests too.
tUID giShimUid;
tGID giShimGid;
constexpr int kShimHandles = 8;
tVFS_Handle gaShimHandles[kShimHandles];

} // namespace

void VfsCoreShim_SetIds(tUID Uid, tGID Gid)
{
	giShimUid = Uid;
	giShimGid = Gid;
}

void VfsCoreShim_SetHandle(int FD, tVFS_Node *Node)
{
	// Resets the whole handle, so no field survives from its previous use. FD is not range-checked
	// here.
	gaShimHandles[FD] = tVFS_Handle{};
	gaShimHandles[FD].Node = Node;
}

extern "C" __attribute__((weak)) tUID Threads_GetUID(void) { return giShimUid; }
extern "C" __attribute__((weak)) tGID Threads_GetGID(void) { return giShimGid; }

extern "C" __attribute__((weak)) tVFS_Handle *VFS_GetHandle(int FD)
{
	// A slot counts as open only while it has a node.
	if (FD < 0 || FD >= kShimHandles || !gaShimHandles[FD].Node)
		return nullptr;
	return &gaShimHandles[FD];
}

// One host thread: a mutex only has to be marked held.
extern "C" __attribute__((weak)) int Mutex_Acquire(tMutex *Mutex) NO_THREAD_SAFETY_ANALYSIS
{
	// Just a non-null marker, not a real thread.
	Mutex->Owner = (struct sThread *)1;
	return 0;
}
extern "C" __attribute__((weak)) void Mutex_Release(tMutex *Mutex) NO_THREAD_SAFETY_ANALYSIS { Mutex->Owner = nullptr; }
