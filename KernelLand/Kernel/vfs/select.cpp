/*
 * Select and readiness.
 *
 * Every node publishes three readiness flags (data to read, buffer full,
 * error) and keeps, per kind, a list of the threads waiting on it. A waiter
 * registers in the lists it cares about, then checks the flags, then sleeps
 * on its thread events; a driver that sets a flag to its ready value posts
 * THREAD_EVENT_FILE_READY to every thread in the matching list. A mark that
 * lands between registration and sleep is not lost: the event stays
 * pending on the thread.
 *
 * Any number of threads may wait on one node and kind (a parent and its
 * child reading one pipe). A list is created on the first registration and
 * freed when its last waiter leaves.
 *
 * Locks: glVFS_SelectLists, a short spinlock, guards every list and the
 * nodes' list pointers. Marks come from interrupt handlers (keyboard,
 * mouse), so nothing sleeping may guard them; heap blocks are therefore
 * allocated and freed outside the lock. Order: glVFS_SelectLists, then the
 * thread locks that Threads_PostEvent takes.
 *
 * A waiter holds a reference on each node (and its mount) for the whole
 * blocking call, so a close by another thread cannot free the node under it.
 */
#include <kovra.h>
#include <threads.h>
#include <timers.h>
#include <vfs.h>
#include <vfs_int.h>

#include "node_hold.h"

namespace {

tShortSpinlock glVFS_SelectLists;

enum eSelectKind { kReadable = 0, kWritable = 1, kError = 2, kNumKinds = 3 };

struct SelectType {
	tVFS_SelectList *tVFS_Node::*List;
	volatile int tVFS_Node::*Flag;
	int ReadyValue; // the flag value that means "ready"
};

constexpr SelectType caSelectTypes[kNumKinds] = {
	{&tVFS_Node::ReadThreads, &tVFS_Node::DataAvaliable, 1},
	{&tVFS_Node::WriteThreads, &tVFS_Node::BufferFull, 0},
	{&tVFS_Node::ErrorThreads, &tVFS_Node::ErrorOccurred, 1},
};

constexpr Uint32 kWaitKindBits[kNumKinds] = {VFS_WAIT_READABLE, VFS_WAIT_WRITABLE, VFS_WAIT_ERROR};

const SelectType *VFS_int_Select_GetType(int Type)
{
	if (Type < 0 || Type >= kNumKinds) {
		Log_Error("VFS", "VFS_int_Select_GetType: BUG CHECK, Unknown Type %i", Type);
		return nullptr;
	}
	return &caSelectTypes[Type];
}

bool IsReady(const tVFS_Node *Node, int Type)
{
	const SelectType *t = VFS_int_Select_GetType(Type);
	return t && (Node->*(t->Flag) != 0) == (t->ReadyValue != 0);
}

bool EntryEmpty(const tVFS_SelectListEnt *Ent)
{
	for (tThread *th : Ent->Threads) {
		if (th)
			return false;
	}
	return true;
}

// Registers Thread in the node's list of this kind: 0 registered, -1 no
// memory. The list and further entries are allocated outside the lock and
// installed on a second pass.
int VFS_int_Select_AddThread(tVFS_Node *Node, int Type, tThread *Thread)
{
	const SelectType *t = VFS_int_Select_GetType(Type);
	if (!t)
		return -1;
	tVFS_SelectList *spareList = nullptr;
	tVFS_SelectListEnt *spareEnt = nullptr;
	int ret = 1;
	while (ret > 0) {
		bool needList = false, needEnt = false;
		{
			ShortLockGuard g(&glVFS_SelectLists);
			tVFS_SelectList *&list = Node->*(t->List);
			if (!list && spareList) {
				list = spareList;
				spareList = nullptr;
			}
			if (!list) {
				needList = true;
			} else {
				tVFS_SelectListEnt *last = nullptr;
				for (tVFS_SelectListEnt *ent = &list->FirstEnt; ent && ret > 0; ent = ent->Next) {
					for (tThread *&slot : ent->Threads) {
						if (!slot) {
							slot = Thread;
							ret = 0;
							break;
						}
					}
					last = ent;
				}
				if (ret > 0 && spareEnt) {
					spareEnt->Threads[0] = Thread;
					last->Next = spareEnt;
					spareEnt = nullptr;
					ret = 0;
				} else if (ret > 0) {
					needEnt = true;
				}
			}
		}
		if (needList && !(spareList = (tVFS_SelectList *)calloc(1, sizeof(tVFS_SelectList))))
			ret = -1;
		if (needEnt && !(spareEnt = (tVFS_SelectListEnt *)calloc(1, sizeof(tVFS_SelectListEnt))))
			ret = -1;
	}
	if (ret < 0)
		Log_Warning("VFS", "VFS_int_Select_AddThread: malloc() failed");
	free(spareList);
	free(spareEnt);
	return ret;
}

// Clears the first slot holding Thread; unlinks an entry other than the
// first that becomes empty, and the whole list once nobody waits.
void VFS_int_Select_RemThread(tVFS_Node *Node, int Type, tThread *Thread)
{
	const SelectType *t = VFS_int_Select_GetType(Type);
	if (!t)
		return;
	tVFS_SelectListEnt *freeEnt = nullptr;
	tVFS_SelectList *freeList = nullptr;
	{
		ShortLockGuard g(&glVFS_SelectLists);
		tVFS_SelectList *&list = Node->*(t->List);
		if (!list)
			return;
		bool found = false;
		tVFS_SelectListEnt *prev = nullptr;
		for (tVFS_SelectListEnt *ent = &list->FirstEnt; ent && !found; prev = ent, ent = ent->Next) {
			for (tThread *&slot : ent->Threads) {
				if (slot == Thread) {
					slot = nullptr;
					found = true;
					break;
				}
			}
			if (found && prev && EntryEmpty(ent)) {
				prev->Next = ent->Next;
				freeEnt = ent;
			}
		}
		if (EntryEmpty(&list->FirstEnt) && !list->FirstEnt.Next) {
			freeList = list;
			list = nullptr;
		}
	}
	free(freeEnt);
	free(freeList);
}

// Posts the file-readiness event to every thread waiting on this kind.
void VFS_int_Select_SignalAll(tVFS_Node *Node, int Type)
{
	const SelectType *t = VFS_int_Select_GetType(Type);
	if (!t)
		return;
	ShortLockGuard g(&glVFS_SelectLists);
	tVFS_SelectList *list = Node->*(t->List);
	if (!list)
		return;
	for (tVFS_SelectListEnt *ent = &list->FirstEnt; ent; ent = ent->Next) {
		for (tThread *th : ent->Threads) {
			if (th)
				Threads_PostEvent(th, THREAD_EVENT_FILE_READY);
		}
	}
}

int Mark(tVFS_Node *Node, int Type, BOOL Value, const char *Func)
{
	if (!Node) {
		Log_Warning("VFS", "%s:%i - %s: Assertion 'Node' failed", __FILE__, __LINE__, Func);
		return 1;
	}
	const SelectType *t = VFS_int_Select_GetType(Type);
	const int flag = Value ? 1 : 0;
	Node->*(t->Flag) = flag;
	if (flag == t->ReadyValue)
		VFS_int_Select_SignalAll(Node, Type);
	return 0;
}

// Sleeps for Unbounded without a time-out, or for Bounded (to which the
// timer's event is added) for at most *Timeout ms. A time-out of 0 or less
// does not sleep.
void Wait(tTime *Timeout, Uint32 Unbounded, Uint32 Bounded)
{
	if (!Timeout) {
		Threads_WaitEvents(Unbounded);
		return;
	}
	if (*Timeout <= 0)
		return;
	tTimer *timer = Time_AllocateTimer(nullptr, nullptr);
	if (!timer)
		return; // no timer, no bounded sleep: report what is ready now
	const int delay = *Timeout > 0x7FFFFFFF ? 0x7FFFFFFF : (int)*Timeout;
	Threads_ClearEvent(THREAD_EVENT_TIMER);
	Time_ScheduleTimer(timer, delay);
	Threads_WaitEvents(Bounded | THREAD_EVENT_TIMER);
	Time_FreeTimer(timer);
}

// A node registered by VFS_Select for one handle of one set, held until
// it is deregistered.
struct Selected {
	tVFS_Node *Node;
	tVFS_Mount *Mount;
};

} // namespace

extern "C" int VFS_MarkAvaliable(tVFS_Node *Node, BOOL IsDataAvaliable)
{
	return Mark(Node, kReadable, IsDataAvaliable, __func__);
}

extern "C" int VFS_MarkFull(tVFS_Node *Node, BOOL IsBufferFull) { return Mark(Node, kWritable, IsBufferFull, __func__); }

extern "C" int VFS_MarkError(tVFS_Node *Node, BOOL IsErrorState) { return Mark(Node, kError, IsErrorState, __func__); }

extern "C" int VFS_SelectNode(tVFS_Node *Node, int TypeFlags, tTime *Timeout, const char *Name)
{
	UNUSED(Name);
	if (!Node)
		return 0;
	vfs::NodeHold hold(Node, nullptr);
	tThread *us = Proc_GetCurThread();

	// Ready already, or not allowed to sleep: the flags are the answer.
	// Registering would cost two heap round trips on every non-blocking
	// read and write, and the heap's allocation walk grows with its blocks.
	bool readyNow = false;
	for (int k = 0; k < kNumKinds; k++)
		readyNow |= (TypeFlags & kWaitKindBits[k]) && IsReady(Node, k);
	if (readyNow || (Timeout && *Timeout <= 0)) {
		Threads_ClearEvent(THREAD_EVENT_FILE_READY | THREAD_EVENT_TIMER);
		return readyNow;
	}

	bool registered[kNumKinds] = {};
	bool allRegistered = true;
	for (int k = 0; k < kNumKinds; k++) {
		if (!(TypeFlags & kWaitKindBits[k]))
			continue;
		registered[k] = VFS_int_Select_AddThread(Node, k, us) == 0;
		allRegistered &= registered[k];
	}

	bool ready = false;
	for (int k = 0; k < kNumKinds; k++)
		ready |= (TypeFlags & kWaitKindBits[k]) && IsReady(Node, k);
	// A kind we could not register for would never wake us: do not sleep.
	if (!ready && allRegistered)
		Wait(Timeout, THREAD_EVENT_FILE_READY | THREAD_EVENT_SIGNAL, THREAD_EVENT_FILE_READY | THREAD_EVENT_SIGNAL);

	int ret = 0;
	for (int k = 0; k < kNumKinds; k++) {
		if (!(TypeFlags & kWaitKindBits[k]))
			continue;
		if (registered[k])
			VFS_int_Select_RemThread(Node, k, us);
		if (IsReady(Node, k))
			ret = 1;
	}
	Threads_ClearEvent(THREAD_EVENT_FILE_READY | THREAD_EVENT_TIMER);
	return ret;
}

extern "C" int VFS_Select(int MaxHandle, fd_set *ReadHandles, fd_set *WriteHandles, fd_set *ErrHandles,
			  tTime *Timeout, Uint32 ExtraEvents, BOOL IsKernel)
{
	fd_set *const sets[kNumKinds] = {ReadHandles, WriteHandles, ErrHandles};
	const int max = MaxHandle < 0 ? 0 : MaxHandle > FD_SETSIZE_KOVRA ? FD_SETSIZE_KOVRA : MaxHandle;
	Selected chosen[kNumKinds][FD_SETSIZE_KOVRA] = {};
	tThread *us = Proc_GetCurThread();

	// Register for every selected handle; count what is ready already.
	int ready = 0;
	for (int k = 0; k < kNumKinds; k++) {
		fd_set *set = sets[k];
		for (int i = 0; set && i < max; i++) {
			if (!FD_ISSET(i, set))
				continue;
			tVFS_Handle *h = IsKernel ? VFS_GetHandle(i | VFS_KERNEL_FLAG) : VFS_int_GetHandle(i, true);
			if (!h) {
				// A closed handle is an error condition, and nothing to read or write.
				if (k == kError)
					ready++;
				else
					FD_CLR(i, set);
				continue;
			}
			Selected &s = chosen[k][i];
			s.Node = h->Node;
			s.Mount = h->Mount;
			if (s.Node->Type && s.Node->Type->Close && !VFS_int_ReferenceNode(s.Node)) {
				s.Node = nullptr;
				FD_CLR(i, set);
				continue;
			}
			if (s.Mount)
				_ReferenceMount(s.Mount);
			if (VFS_int_Select_AddThread(s.Node, k, us) != 0) {
				VFS_int_CloseNode(s.Node);
				if (s.Mount)
					_DereferenceMount(s.Mount);
				s.Node = nullptr;
				FD_CLR(i, set);
				continue;
			}
			if (IsReady(s.Node, k))
				ready++;
		}
	}

	// A signal ends an unbounded wait; a bounded one ends by the timer.
	if (ready == 0)
		Wait(Timeout, ExtraEvents | THREAD_EVENT_FILE_READY | THREAD_EVENT_SIGNAL,
		     ExtraEvents | THREAD_EVENT_FILE_READY);

	// Deregister, keep the bits of what is ready, let go of the nodes.
	ready = 0;
	for (int k = 0; k < kNumKinds; k++) {
		fd_set *set = sets[k];
		for (int i = 0; set && i < max; i++) {
			if (!FD_ISSET(i, set))
				continue;
			Selected &s = chosen[k][i];
			if (!s.Node) {
				ready++; // an unknown handle kept in the error set
				continue;
			}
			VFS_int_Select_RemThread(s.Node, k, us);
			if (IsReady(s.Node, k))
				ready++;
			else
				FD_CLR(i, set);
			VFS_int_CloseNode(s.Node);
			if (s.Mount)
				_DereferenceMount(s.Mount);
		}
	}
	Threads_ClearEvent(THREAD_EVENT_FILE_READY | THREAD_EVENT_TIMER);
	return ready;
}
