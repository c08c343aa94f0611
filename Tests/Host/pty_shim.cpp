// Host fakes behind the pseudo-terminals (see pty_shim.h). Built like the
// kernel sources it serves, with host_rename.h forced in.
#include <kovra.h>
#include <pty.h>
#include <signals.h>
#include <threads.h>
#include <vfs.h>
#include <mm_virt.h>

#include "../../KernelLand/Kernel/drv/vterm.h"
#include "pty_shim.h"

namespace ptyshim
{
namespace
{

constexpr int kMaxSignals = 64;
constexpr int kMaxProcs = 16;
// The hook buffer holds one byte less than this, because its last place is kept for the
// terminator.
constexpr size_t kMaxBytes = 8192;

WaitHook gHook;
int giBlockingWaits;
SentSignal gaSignals[kMaxSignals];
int giSignals;
tUID giUid;
struct {
	tPGID Group;
	tUID Uid;
} gaProcs[kMaxProcs];
int giProcs;
int giSwitches, giLastSwitch = -1, giRedraws;
void *gpCallback;
int giLocksHeld;
char gaHook[kMaxBytes];
size_t giHook;
char gaDebug[kMaxBytes];
size_t giDebug;

void Record(tPGID Group, int Signal)
{
	// Signals past the 64th are dropped without a report, so SignalCount() stops rising at 64.
	if (giSignals < kMaxSignals)
		gaSignals[giSignals++] = SentSignal{Group, Signal};
}

// One satisfied kind among those asked for is enough. Writable is the inverse of BufferFull, so a
// zeroed node counts as writable but not readable.
bool Ready(const tVFS_Node *Node, int Kinds)
{
	return ((Kinds & VFS_WAIT_READABLE) && Node->DataAvaliable) ||
	       ((Kinds & VFS_WAIT_WRITABLE) && !Node->BufferFull) ||
	       ((Kinds & VFS_WAIT_ERROR) && Node->ErrorOccurred);
}

} // namespace

void Reset()
{
	gHook = nullptr;
	giBlockingWaits = 0;
	giSignals = 0;
	giUid = 0;
	giProcs = 0;
	giSwitches = 0;
	giLastSwitch = -1;
	giRedraws = 0;
	gpCallback = nullptr;
	// Only the counter is cleared. A lock still held keeps its own Level, and releasing it later
	// would take the counter to -1.
	giLocksHeld = 0;
	giHook = 0;
	gaHook[0] = '\0';
	// The old bytes stay in gaDebug; callers must read it through DebugOutputLen().
	giDebug = 0;
}

void SetWaitHook(WaitHook Hook)
{
	gHook = Hook;
}
int BlockingWaits()
{
	return giBlockingWaits;
}
int SignalCount()
{
	return giSignals;
}
SentSignal SignalAt(int I)
{
	return gaSignals[I];
}
void SetUID(tUID Uid)
{
	giUid = Uid;
}
void AddProcess(tPGID Group, tUID Uid)
{
	if (giProcs < kMaxProcs) {
		gaProcs[giProcs].Group = Group;
		gaProcs[giProcs].Uid = Uid;
		giProcs++;
	}
}
int SwitchCount()
{
	return giSwitches;
}
int LastSwitch()
{
	return giLastSwitch;
}
int RedrawCount()
{
	return giRedraws;
}
void *RegisteredCallback()
{
	return gpCallback;
}
int LocksHeld()
{
	return giLocksHeld;
}
const char *HookInput()
{
	return gaHook;
}
const char *DebugOutput()
{
	return gaDebug;
}
size_t DebugOutputLen()
{
	return giDebug;
}

} // namespace ptyshim

using namespace ptyshim;

extern "C" {

// ---- Readiness -------------------------------------------------------------------------

int VFS_MarkAvaliable(tVFS_Node *Node, BOOL IsDataAvaliable)
{
	Node->DataAvaliable = IsDataAvaliable ? 1 : 0;
	return 0;
}

int VFS_MarkFull(tVFS_Node *Node, BOOL IsBufferFull)
{
	Node->BufferFull = IsBufferFull ? 1 : 0;
	return 0;
}

int VFS_MarkError(tVFS_Node *Node, BOOL IsErrorState)
{
	Node->ErrorOccurred = IsErrorState ? 1 : 0;
	return 0;
}

int VFS_SelectNode(tVFS_Node *Node, int TypeFlags, tTime *Timeout, const char *Name)
{
	UNUSED(Name);
	if (Ready(Node, TypeFlags))
		return 1;
	// A zero timeout is a poll. It returns before the counter and the hook, so only calls that
	// would really sleep show up in BlockingWaits().
	if (Timeout && *Timeout == 0)
		return 0;
	giBlockingWaits++;
	if (gHook)
		gHook(Node, TypeFlags);
	// The node is read again after the hook, so a hook must not free it. A node that is still not
	// ready gives 0 instead of another wait, since no other thread could change it.
	return Ready(Node, TypeFlags) ? 1 : 0;
}

// ---- Reader-writer locks: no other threads, but balance is checked -------------------------

int RWLock_AcquireRead(tRWLock *Lock) NO_THREAD_SAFETY_ANALYSIS
{
	Lock->Level++;
	giLocksHeld++;
	return 0;
}

int RWLock_AcquireWrite(tRWLock *Lock) NO_THREAD_SAFETY_ANALYSIS
{
	// Level is -1 for a writer and the number of holders for readers. Either one stops a second
	// writer here, where a single thread would otherwise wait for itself.
	if (Lock->Level)
		Panic("write lock of %p while held", Lock);
	Lock->Level = -1;
	giLocksHeld++;
	return 0;
}

void RWLock_Release(tRWLock *Lock) NO_THREAD_SAFETY_ANALYSIS
{
	if (Lock->Level < 0)
		Lock->Level = 0;
	else
		Lock->Level--;
	giLocksHeld--;
}

// ---- Identity and signals ----------------------------------------------------------------------

tUID Threads_GetUID(void)
{
	return giUid;
}
tGID Threads_GetGID(void)
{
	return 0;
}
void Threads_PostSignal(int SignalNum)
{
	Record(0, SignalNum);
}
void Threads_KernelSignalGroup(tPGID PGID, int Signal)
{
	Record(PGID, Signal);
}

// One process of another user is enough to refuse the group, and so is a group with no processes.
// With entries (42, 1000) and (42, 1001), user 1000 matches the first and is refused at the
// second.
bool PTY_int_GroupOwnedBy(tPGID Group, tUID Uid)
{
	bool any = false;
	for (int i = 0; i < giProcs; i++) {
		if (gaProcs[i].Group != Group)
			continue;
		if (gaProcs[i].Uid != Uid)
			return false;
		any = true;
	}
	return any;
}

// ---- Address checks: host memory is all kernel memory ----------------------------------------

int MM_IsUserRange(tVAddr Addr, size_t Size)
{
	UNUSED(Addr);
	UNUSED(Size);
	return 0;
}

int MM_IsValidBufferW(tVAddr Addr, size_t Size)
{
	return MM_IsValidBuffer(Addr, Size);
}

// ---- Serial terminal's neighbours -----------------------------------------------------------------

void DebugHook_HandleInput(tDebugHook *Hook, size_t Length, const char *Input)
{
	UNUSED(Hook);
	// The + 1 leaves room for the terminator written after each byte, so HookInput() is a valid
	// string at every step. Input past 8191 bytes is dropped.
	for (size_t i = 0; i < Length && giHook + 1 < kMaxBytes; i++) {
		gaHook[giHook++] = Input[i];
		gaHook[giHook] = '\0';
	}
}

void Debug_PutCharDebug(char ch)
{
	if (giDebug < kMaxBytes)
		gaDebug[giDebug++] = ch;
}

// ---- Virtual terminals seen by the keyboard callback ------------------------------------------------

__attribute__((weak)) tVTerm gVT_Terminals[NUM_VTS];
// Weak symbols give way to an ordinary definition of the same name, so a test binary can link this
// shim together with the real terminal code.
__attribute__((weak)) tVTerm *gpVT_CurTerm = &gVT_Terminals[0];
__attribute__((weak)) int giVT_Scrollback = 4;
__attribute__((weak)) char *gsVT_InputDevice = (char *)"/Devices/Keyboard";
__attribute__((weak)) int giVT_InputDevHandle = -2;

__attribute__((weak)) void VT_SetTerminal(int ID)
{
	giSwitches++;
	// The ID is recorded before the range check, so a bad ID still counts as a switch but leaves
	// the current terminal alone.
	giLastSwitch = ID;
	if (ID >= 0 && ID < NUM_VTS)
		gpVT_CurTerm = &gVT_Terminals[ID];
}

__attribute__((weak)) void VT_int_UpdateScreen(tVTerm *Term, int UpdateAll)
{
	UNUSED(UpdateAll);
	// The caller holds the terminal's lock, as the real redraw expects.
	if (!IS_LOCKED(&Term->Lock))
		Panic("redraw without the terminal lock");
	giRedraws++;
}

__attribute__((weak)) int VFS_Open(const char *Path, Uint Flags)
{
	UNUSED(Flags);
	// VFS_IOCtl below accepts this handle value alone, so the two must change together.
	return strcmp(Path, "/Devices/Keyboard") == 0 ? 0x40000001 : -1;
}

__attribute__((weak)) int VFS_IOCtl(int FD, int ID, void *Data)
{
	if (FD == 0x40000001 && ID == 6) {
		gpCallback = Data;
		return 1;
	}
	return -1;
}

} // extern "C"
