/*
 * Handle tables: numbering, allocation, duplication, flag changes, the
 * handles of a dying or spawned process, and the working directory.
 *
 * Two tables. The kernel's (drivers, kernel threads) lives at a fixed
 * kernel address shared by every address space; its numbers carry
 * VFS_KERNEL_FLAG. Each process's user table lives at a fixed address in
 * its own address space (a kernel-only page below the kernel half), so
 * cloning the address space copies it; its numbers are entry indices below
 * the process's MaxFD. A table is mapped and zeroed on first use; until
 * then it is empty.
 *
 * A used entry holds one node reference and one open-handle count on its
 * mount; whoever copies an entry takes its own (VFS_int_ReferenceNode and
 * _ReferenceMount), whoever frees one gives them back.
 *
 * No lock guards the tables: a user table belongs to one process, and the
 * kernel table is changed only by code that does not sleep between finding
 * and filling an entry. glVFS_TableMap only serialises the first mapping of
 * a table, which may sleep in the frame allocator.
 */
#include <kovra.h>
#include <mm_virt.h>
#include <threads.h>
#include <vfs.h>
#include <vfs_int.h>

namespace {

// The user table must fit in the page it starts.
constexpr int kMaxUserHandles = 203;
static_assert(kMaxUserHandles * sizeof(tVFS_Handle) <= 0x1000, "the user table fits one page");
static_assert(MAX_KERNEL_FILES * sizeof(tVFS_Handle) <= 0x1000, "the kernel table fits one page");

tVFS_Handle *const gaKernelHandles = (tVFS_Handle *)VFS_KERNEL_HANDLES_ADDR;
tVFS_Handle *const gaUserHandles = (tVFS_Handle *)VFS_USER_HANDLES_ADDR;

tMutex glVFS_TableMap;

int ClampMaxFD(int MaxFD)
{
	if (MaxFD < 0)
		return 0;
	return MaxFD > kMaxUserHandles ? kMaxUserHandles : MaxFD;
}

int UserTableSize() { return ClampMaxFD(*Threads_GetMaxFD(nullptr)); }

bool Mapped(const void *Table) { return MM_GetPhysAddr(Table) != 0; }

// Maps and zeroes a table's page if it is not mapped yet; false when no
// frame is left.
bool MapTable(tVFS_Handle *Table)
{
	if (Mapped(Table))
		return true;
	MutexGuard guard(&glVFS_TableMap);
	if (Mapped(Table))
		return true;
	if (!MM_Allocate(Table))
		return false;
	memset(Table, 0, 0x1000);
	return true;
}

// The entry for a number, free or not, or NULL when out of range; maps the
// table when Map is set (a user table that cannot be mapped gives NULL
// with ENOMEM, a kernel table that cannot be mapped is fatal).
tVFS_Handle *Entry(int FD, bool Map)
{
	if (FD < 0)
		return nullptr;
	tVFS_Handle *table;
	int index;
	if (FD & VFS_KERNEL_FLAG) {
		index = FD & ~VFS_KERNEL_FLAG;
		if (index >= MAX_KERNEL_FILES)
			return nullptr;
		table = gaKernelHandles;
		if (Map && !MapTable(table))
			Log_KernelPanic("VFS", "OOM - VFS_AllocHandle");
	}
	else {
		index = FD;
		if (index >= UserTableSize())
			return nullptr;
		table = gaUserHandles;
		if (Map && !MapTable(table)) {
			Log_Error("VFS", "OOM - VFS_AllocHandle");
			errno = ENOMEM;
			return nullptr;
		}
	}
	if (!Mapped(table))
		return nullptr;
	return &table[index];
}

// Gives back what a used entry holds and frees it.
void Release(tVFS_Handle *H)
{
	tVFS_Node *node = H->Node;
	tVFS_Mount *mnt = H->Mount;
	H->Node = nullptr;
	H->Mount = nullptr;
	VFS_int_CloseNode(node);
	_DereferenceMount(mnt);
}

// The references a copy of a handle takes; false (nothing taken) for a
// node whose type is corrupted.
bool TakeReferences(const tVFS_Handle *H)
{
	if (!VFS_int_ReferenceNode(H->Node))
		return false;
	_ReferenceMount(H->Mount);
	return true;
}

// Common part of VFS_ChDir and VFS_ChRoot: the absolute path of a directory
// the caller may search, or NULL (with *Why set for the messages).
char *CheckDirectory(const char *Path, const char **Why)
{
	char *abs = VFS_GetAbsPath(Path);
	if (!abs) {
		*Why = "VFS_ChDir: Path expansion failed";
		return nullptr;
	}
	const int fd = VFS_Open(abs, VFS_OPEN_EXEC);
	if (fd == -1) {
		*Why = "VFS_ChDir: Path is invalid";
		free(abs);
		return nullptr;
	}
	const bool isDir = (VFS_GetHandle(fd)->Node->Flags & VFS_NODE_DIRECTORY) != 0;
	VFS_Close(fd);
	if (!isDir) {
		*Why = nullptr; // a raw line, not a notice
		free(abs);
		return nullptr;
	}
	return abs;
}

} // namespace

extern "C" tVFS_Handle *VFS_int_GetHandle(int FD, bool bFromUser)
{
	if (bFromUser && FD >= 0 && (FD & VFS_KERNEL_FLAG))
		return nullptr;
	tVFS_Handle *h = Entry(FD, false);
	return h && h->Node ? h : nullptr;
}

extern "C" tVFS_Handle *VFS_GetHandle(int FD) { return VFS_int_GetHandle(FD, false); }

extern "C" int VFS_int_MapUserTable(void) { return MapTable(gaUserHandles) ? 0 : -1; }

extern "C" int VFS_SetHandle(int FD, tVFS_Node *Node, int Mode)
{
	tVFS_Handle *h = Entry(FD, true);
	if (!h)
		return -1;
	h->Node = Node;
	h->Mode = (Uint)Mode;
	return FD & ~VFS_KERNEL_FLAG;
}

extern "C" int VFS_AllocHandle(int bIsUser, tVFS_Node *Node, int Mode)
{
	const int flag = bIsUser ? 0 : VFS_KERNEL_FLAG;
	const int size = bIsUser ? UserTableSize() : MAX_KERNEL_FILES;
	if (size == 0)
		return -1;
	// A user table that cannot be mapped fails the open, nothing more.
	tVFS_Handle *table = Entry(flag, true);
	if (!table)
		return -1;
	for (int i = 0; i < size; i++) {
		if (table[i].Node)
			continue;
		table[i].Node = Node;
		table[i].Mount = nullptr;
		table[i].Position = 0;
		table[i].Mode = (Uint)Mode;
		return i | flag;
	}
	return -1;
}

extern "C" int VFS_DuplicateFD(int SrcFD, int DstFD)
{
	tVFS_Handle *src = VFS_GetHandle(SrcFD);
	if (!src) {
		errno = EBADF;
		return -1;
	}
	tVFS_Handle *dst;
	if (DstFD == -1) {
		errno = 0;
		DstFD = VFS_AllocHandle(!(SrcFD & VFS_KERNEL_FLAG), src->Node, (int)src->Mode);
		if (DstFD == -1) {
			if (errno != ENOMEM)
				errno = ENFILE;
			return -1;
		}
		dst = VFS_GetHandle(DstFD);
	}
	else {
		// A user handle never becomes a kernel one: user programs would
		// fill the drivers' table.
		errno = 0;
		dst = (DstFD & VFS_KERNEL_FLAG) && !(SrcFD & VFS_KERNEL_FLAG) ? nullptr : Entry(DstFD, true);
		if (!dst || dst->Node) {
			if (dst || errno != ENOMEM) // no frame for the table: say so
				errno = EBADF;
			return -1;
		}
	}
	if (!TakeReferences(src)) {
		dst->Node = nullptr;
		errno = EINTERNAL;
		return -1;
	}
	*dst = *src;
	return DstFD;
}

extern "C" int VFS_SetFDFlags(int FD, int Mask, int Value)
{
	tVFS_Handle *h = VFS_GetHandle(FD);
	if (!h) {
		errno = EBADF;
		return -1;
	}
	const Uint old = h->Mode;
	// Only the blocking behaviour may change: the rights were checked once,
	// at open.
	const Uint mask = (Uint)Mask & VFS_OPEN_NONBLOCK;
	h->Mode = (old & ~mask) | ((Uint)Value & mask);
	return (int)old;
}

extern "C" void VFS_ReferenceUserHandles(void)
{
	if (!Mapped(gaUserHandles))
		return;
	const int size = UserTableSize();
	for (int i = 0; i < size; i++) {
		if (gaUserHandles[i].Node)
			TakeReferences(&gaUserHandles[i]);
	}
}

extern "C" void VFS_CloseAllUserHandles(tProcess *Process)
{
	if (!Process)
		return;
	tVFS_Handle *table = (tVFS_Handle *)MM_MapTempFromProc(Process, gaUserHandles);
	if (!table)
		return;
	const int size = ClampMaxFD(*Threads_GetMaxFD(Process));
	// The page may still be shared copy-on-write with another process
	// (the temporary mapping bypasses that), and the dying address space
	// goes away next: give the references back without writing.
	for (int i = 0; i < size; i++) {
		if (!table[i].Node)
			continue;
		VFS_int_CloseNode(table[i].Node);
		_DereferenceMount(table[i].Mount);
	}
	MM_FreeTemp(table);
}

extern "C" tVFS_Handle *VFS_SaveHandles(int NumFDs, int *FDs)
{
	if (!Mapped(gaUserHandles))
		return nullptr;
	const int size = UserTableSize();
	if (NumFDs < 0 || NumFDs > size) {
		errno = EINVAL;
		return nullptr;
	}
	// One record at least, so that "no handles" is not a failure.
	tVFS_Handle *saved = (tVFS_Handle *)calloc(NumFDs > 0 ? NumFDs : 1, sizeof(tVFS_Handle));
	if (!saved)
		return nullptr;

	for (int i = 0; i < NumFDs; i++) {
		if (!FDs) {
			saved[i] = gaUserHandles[i];
			continue;
		}
		const int fd = FDs[i];
		if (fd < 0) {
			Log_Warning("VFS", "VFS_SaveHandles - Slot %i error FD (%i<0), ignorning", i, fd);
			continue;
		}
		const int masked = fd & ~VFS_KERNEL_FLAG;
		tVFS_Handle *h = VFS_GetHandle(masked);
		if (!h) {
			Log_Warning("VFS", "VFS_SaveHandles - Invalid FD 0x%x (%i) in slot %i", masked, fd, i);
			free(saved);
			return nullptr;
		}
		saved[i] = *h;
	}
	for (int i = 0; i < NumFDs; i++) {
		if (saved[i].Node && !TakeReferences(&saved[i]))
			saved[i] = tVFS_Handle{};
	}
	return saved;
}

extern "C" void VFS_RestoreHandles(int NumFDs, tVFS_Handle *Handles)
{
	if (!Handles)
		return;
	const int size = UserTableSize();
	if (NumFDs > size) {
		Log_Notice("VFS", "RestoreHandles: Capping from %i FDs to %i", NumFDs, size);
		NumFDs = size;
	}
	if (NumFDs < 0)
		NumFDs = 0;

	// The table here is a copy of the parent's (its references taken at
	// the clone) or, for a clone without user memory, not mapped at all.
	if (!Mapped(gaUserHandles)) {
		MutexGuard guard(&glVFS_TableMap);
		if (!MM_Allocate(gaUserHandles))
			return;
		memset(gaUserHandles, 0, 0x1000);
	}
	for (int i = 0; i < size; i++) {
		if (gaUserHandles[i].Node)
			Release(&gaUserHandles[i]);
	}
	for (int i = 0; i < NumFDs; i++) {
		gaUserHandles[i] = Handles[i];
		if (gaUserHandles[i].Node && !TakeReferences(&gaUserHandles[i]))
			gaUserHandles[i] = tVFS_Handle{};
	}
}

extern "C" void VFS_FreeSavedHandles(int NumFDs, tVFS_Handle *Handles)
{
	if (!Handles)
		return;
	// Never past what VFS_SaveHandles allocated (it refuses larger counts).
	const int size = UserTableSize();
	if (NumFDs > size)
		NumFDs = size;
	for (int i = 0; i < NumFDs; i++) {
		tVFS_Handle *h = &Handles[i];
		if (!h->Node)
			continue;
		VFS_int_CloseNode(h->Node);
		if (h->Mount) {
			if (h->Mount->OpenHandleCount <= 0)
				Panic("%s:%i - %s: Assertion '%s' failed", "vfs/handle", __LINE__, "VFS_FreeSavedHandles",
				      "h->Mount->OpenHandleCount > 0");
			_DereferenceMount(h->Mount);
		}
	}
	free(Handles);
}

extern "C" int VFS_ChDir(const char *Dest)
{
	const char *why = nullptr;
	char *abs = CheckDirectory(Dest, &why);
	if (!abs) {
		if (why)
			Log_Notice("VFS", "%s", why);
		else
			Log("VFS_ChDir: Path is not a directory");
		return -1;
	}
	char **cwd = Threads_GetCWD(nullptr);
	free(*cwd);
	*cwd = abs;
	Log_Debug("VFS", "Updated CWD to '%s'", abs);
	return 1;
}

extern "C" int VFS_ChRoot(const char *New)
{
	if (New && strcmp(New, "/") == 0)
		return 1;
	const char *why = nullptr;
	char *abs = CheckDirectory(New, &why);
	if (!abs)
		return -1;
	char **root = Threads_GetChroot(nullptr);
	free(*root);
	*root = abs;
	return 1;
}
