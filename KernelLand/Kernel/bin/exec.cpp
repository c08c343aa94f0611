/*
 * Running programs: loading an executable (and its interpreter) into the
 * current user address space, replacing the calling process's program,
 * and spawning a new process with a chosen set of handles.
 *
 * A program is opened and parsed before the caller's address space is
 * cleared, so an execve that cannot find or read its file returns to the
 * caller with an error; only a failure while mapping (after the clear)
 * ends the thread. An interpreter is loaded one level deep: an
 * interpreter that names an interpreter of its own is refused.
 *
 * The argument block (Binary_int_CacheArgs) is one heap block: both
 * vectors, the strings, their total rounded to 4 bytes, then the path.
 * Its size is bounded by PROC_MAX_ARG_BLOCK while it is summed, so no sum
 * can wrap. Proc_StartUser frees it in every case.
 *
 * No locks of its own: the cache and mapping steps lock in binary.cpp.
 */
#include <kovra.h>
#include <binary.h>
#include <mm_virt.h>
#include <threads.h>
#include <usermode.h>
#include <vfs.h>

namespace
{

constexpr int kExitLoadFailed = -10;

// A program's parsed description, its interpreter's, and whether each was
// taken from outside the cache (and so is ours to free after mapping).
struct Prepared {
	tBinary *Bin = nullptr;
	tBinary *Interp = nullptr;
	const char *InterpPath = nullptr;
	bool BinOwned = false;
	bool InterpOwned = false;

	void Release()
	{
		if (BinOwned)
			free(Bin);
		if (InterpOwned)
			free(Interp);
		Bin = Interp = nullptr;
		BinOwned = InterpOwned = false;
	}
};

// Opens Path for execution, finds or parses its description.
tBinary *Describe(const char *Path, bool *Owned)
{
	*Owned = false;
	if (!Path)
		return nullptr;
	const int fd = VFS_Open(Path, VFS_OPEN_EXEC | VFS_OPEN_READ);
	if (fd == -1)
		return nullptr;
	tFInfo info;
	const bool known = VFS_FInfo(fd, &info, 0) >= 0;
	VFS_Close(fd);
	if (!known)
		return nullptr;
	tBinary *bin = Binary_GetInfo(info.mount, info.inode);
	if (!bin)
		bin = Binary_DoLoad(info.mount, info.inode, Path);
	if (!bin) {
		errno = EINVAL;
		return nullptr;
	}
	// A file with no mount is never cached (Binary_DoLoad).
	*Owned = info.mount == 0;
	return bin;
}

// Step one of a load: both descriptions, nothing mapped yet.
bool Prepare(const char *Path, Prepared *Out)
{
	*Out = Prepared{};
	Out->Bin = Describe(Path, &Out->BinOwned);
	if (!Out->Bin)
		return false;
	const char *interp = Out->Bin->Interpreter;
	if (!interp)
		return true;
	Out->Interp = Describe(interp, &Out->InterpOwned);
	if (!Out->Interp || Out->Interp->Interpreter) {
		Log_Error("Binary", "Can't load interpeter '%s' for '%s'", interp, Path);
		if (Out->Interp)
			errno = EINVAL;
		Out->Release();
		return false;
	}
	Out->InterpPath = interp;
	return true;
}

tVAddr EntryOf(const tBinary *Bin, tVAddr Mapped)
{
	return Mapped + Bin->Entry - Bin->Base;
}

// Step two: maps what Prepare found; the program's base, or 0.
tVAddr MapPrepared(Prepared &P, const char *Path, Uint *EntryPoint)
{
	const tVAddr base = Binary_MapIn(P.Bin, Path, BIN_USER_LOADMIN, BIN_USER_LOADMAX);
	if (!base) {
		errno = ENOMEM;
		P.Release();
		return 0;
	}
	tVAddr entry = EntryOf(P.Bin, base);
	if (P.Interp) {
		const tVAddr ibase = Binary_MapIn(P.Interp, P.InterpPath, BIN_USER_LOADMIN, BIN_USER_LOADMAX);
		if (!ibase) {
			Log_Error("Binary", "Can't load interpeter '%s' for '%s'", P.InterpPath, Path);
			errno = ENOMEM;
			P.Release();
			return 0;
		}
		entry = EntryOf(P.Interp, ibase);
	}
	P.Release();
	*EntryPoint = (Uint)entry;
	return base;
}

// strlen, stopping at Max.
size_t BoundedLen(const char *S, size_t Max)
{
	size_t n = 0;
	while (n < Max && S[n])
		n++;
	return n;
}

int CountVector(const char *const *Vec)
{
	int n = 0;
	while (Vec && Vec[n])
		n++;
	return n;
}

// Adds Len to *Total unless that passes the block limit.
bool AddBounded(Uint64 *Total, Uint64 Len)
{
	*Total += Len;
	return *Total <= PROC_MAX_ARG_BLOCK;
}

// Bytes of a vector's strings (NULs included) and its count, or false once
// the block could not fit.
bool MeasureVector(const char *const *Vec, Uint64 *Total, Uint64 *Strings, Uint *Count)
{
	*Count = 0;
	for (; Vec && Vec[*Count]; (*Count)++) {
		const Uint64 len = BoundedLen(Vec[*Count], PROC_MAX_ARG_BLOCK) + 1;
		*Strings += len;
		if (!AddBounded(Total, len + 4))
			return false;
	}
	return true;
}

char *CopyVector(const char *const *Vec, Uint Count, const char **Slots, char *Str)
{
	for (Uint i = 0; i < Count; i++) {
		const size_t len = strlen(Vec[i]) + 1;
		memcpy(Str, Vec[i], len);
		Slots[i] = Str;
		Str += len;
	}
	Slots[Count] = nullptr;
	return Str;
}

// The thread has nothing left to return to: it ends.
[[noreturn]] void FailExec(const char *File, void *Block)
{
	Log_Warning("Binary", "Proc_Execve - Unable to load '%s' [errno=%i]", File, errno);
	free(Block);
	Threads_Exit(0, kExitLoadFailed);
}

} // namespace

extern "C" {

void *Binary_int_CacheArgs(const char **Path, const char ***ArgV, const char ***EnvP, int *Size)
{
	if (!Path || !*Path) {
		errno = EINVAL;
		return nullptr;
	}
	Uint64 total = 8, strings = 0;
	Uint nargs = 0, nenvs = 0;
	const Uint64 pathLen = BoundedLen(*Path, PROC_MAX_ARG_BLOCK) + 1;
	if (!MeasureVector(*ArgV, &total, &strings, &nargs) ||
	    !MeasureVector(*EnvP, &total, &strings, &nenvs) || !AddBounded(&total, pathLen + 3)) {
		errno = E2BIG;
		return nullptr;
	}
	const Uint64 vecs = 4ull * (nargs + nenvs + 2);
	const Uint64 rounded = (strings + 3) & ~3ull;
	const Uint64 size = vecs + rounded + pathLen;
	if (size > PROC_MAX_ARG_BLOCK) {
		errno = E2BIG;
		return nullptr;
	}
	char *block = (char *)malloc((size_t)size);
	if (!block) {
		errno = ENOMEM;
		return nullptr;
	}
	const char **argv = (const char **)block;
	const char **envp = argv + nargs + 1;
	char *str = block + vecs;
	str = CopyVector(*ArgV, nargs, argv, str);
	str = CopyVector(*EnvP, nenvs, envp, str);
	memset(str, 0, (size_t)(block + vecs + rounded - str));
	char *path = block + vecs + rounded;
	memcpy(path, *Path, (size_t)pathLen);
	*Path = path;
	*ArgV = argv;
	*EnvP = envp;
	*Size = (int)size;
	return block;
}

tVAddr Binary_Load(const char *Path, Uint *EntryPoint)
{
	Prepared p;
	if (!Prepare(Path, &p))
		return 0;
	return MapPrepared(p, Path, EntryPoint);
}

// Returns (-1, errno set) only when nothing has changed yet and the caller
// still has a program to return to (bClearUser); otherwise never returns.
int Proc_int_Execve(const char *File, const char **ArgV, const char **EnvP, int DataSize, int bClearUser)
{
	void *block = ArgV;
	if (DataSize == 0) {
		block = Binary_int_CacheArgs(&File, &ArgV, &EnvP, &DataSize);
		if (!block) {
			if (!bClearUser)
				FailExec(File, nullptr);
			return -1;
		}
	}
	const int argc = CountVector(ArgV);
	Prepared p;
	if (Proc_CheckArgBlock(DataSize) != 0 || !Prepare(File, &p)) {
		if (!bClearUser)
			FailExec(File, block);
		Log_Warning("Binary", "Proc_Execve - Unable to load '%s' [errno=%i]", File, errno);
		free(block);
		return -1;
	}
	Threads_SetName(File);
	if (bClearUser)
		MM_ClearUser();
	Uint entry = 0;
	const tVAddr base = MapPrepared(p, File, &entry);
	if (!base)
		FailExec(File, block);
	Proc_StartUser(entry, (Uint)base, argc, ArgV, DataSize);
	// The block is gone and the address space holds only the new image.
	Threads_Exit(0, kExitLoadFailed);
}

int Proc_Execve(const char *File, const char **ArgV, const char **EnvP, int DataSize)
{
	return Proc_int_Execve(File, ArgV, EnvP, DataSize, 1);
}

tTID Proc_SysSpawn(const char *Binary, const char **ArgV, const char **EnvP, int nFD, int *FDs)
{
	int size = 0;
	void *block = Binary_int_CacheArgs(&Binary, &ArgV, &EnvP, &size);
	if (!block)
		return (tTID)-1;
	tVFS_Handle *saved = VFS_SaveHandles(nFD, FDs);
	if (!saved && nFD > 0) {
		free(block);
		return (tTID)-1;
	}
	const tPID ret = Proc_Clone(CLONE_VM | CLONE_NO_USER_COPY);
	if (ret == 0) {
		if (saved) {
			VFS_RestoreHandles(nFD, saved);
			VFS_FreeSavedHandles(nFD, saved);
		}
		Proc_int_Execve(Binary, ArgV, EnvP, size, 0);
	}
	if (ret == (tPID)-1) {
		if (saved)
			VFS_FreeSavedHandles(nFD, saved);
		free(block);
	}
	return (tTID)ret;
}

int Proc_Spawn(const char *Path)
{
	// The block is made here: the caller's Path may be gone once the
	// new process runs.
	const char *argv[] = {Path, nullptr};
	const char *envp[] = {nullptr};
	const char **args = argv, **envs = envp;
	int size = 0;
	void *block = Binary_int_CacheArgs(&Path, &args, &envs, &size);
	if (!block)
		return -1;
	const tPID ret = Proc_Clone(CLONE_VM | CLONE_NO_USER_COPY);
	if (ret == 0)
		Proc_int_Execve(Path, args, envs, size, 0);
	if (ret == (tPID)-1) {
		free(block);
		return -1;
	}
	return 0;
}

} // extern "C"
