/*
 * The system-call dispatcher.
 *
 * SyscallHandler runs on the caller's kernel stack with interrupts as the
 * trap gate leaves them (on) and takes no lock of its own. Each call's
 * arguments are checked before its service runs: every pointer is a user
 * pointer (user_ptr.h) checked for the access the service makes, strings,
 * argument vectors and small records are copied into the kernel, and every
 * count and size is bounded before it is multiplied or passed on. A failed
 * check rejects the call: -1 in EAX and EDX and the negated error number,
 * stored in the thread's error cell, in EBX. Otherwise the result goes to
 * EAX/EDX and the thread's error number, whatever it is after the call, to
 * EBX.
 *
 * Handle numbers from user mode never carry the kernel bit: a program must
 * not reach the handles drivers hold. Services that are not linked into
 * the image are weak references; calling one is rejected like an unknown
 * number.
 *
 * The fast calls (identity, time, yield) touch no heap and log nothing.
 */
#include <kovra.h>
#include <threads.h>
#include <timers.h>
#include <mm_virt.h>
#include <mm_phys.h>
#include <desctab.h>
#include <vfs.h>
#include <syscalls.h>
#include <syscalls_log.h>
#include <user_ptr.h>
#include <usermode.h>

extern "C" {
// Program loading and modules join later.
__attribute__((weak)) tTID Proc_SysSpawn(const char *Binary, const char **ArgV, const char **EnvP, int nFD,
                                         int *FDs);
__attribute__((weak)) int Proc_Execve(const char *File, const char **ArgV, const char **EnvP, int DataSize);
__attribute__((weak)) tVAddr Binary_Load(const char *Path, Uint *EntryPoint);
__attribute__((weak)) int Module_LoadFile(const char *Path, const char *ArgString);

// The file system, called only when linked in.
__attribute__((weak)) int VFS_Open(const char *Path, Uint Flags);
__attribute__((weak)) int VFS_Reopen(int FD, const char *Path, int Flags);
__attribute__((weak)) int VFS_OpenChild(int FD, const char *Name, Uint Mode);
__attribute__((weak)) void VFS_Close(int FD);
__attribute__((weak)) int VFS_DuplicateFD(int SrcFD, int DstFD);
__attribute__((weak)) int VFS_SetFDFlags(int FD, int Mask, int Value);
__attribute__((weak)) size_t VFS_Read(int FD, size_t Length, void *Buffer);
__attribute__((weak)) size_t VFS_ReadAt(int FD, Uint64 Offset, size_t Length, void *Buffer);
__attribute__((weak)) size_t VFS_Write(int FD, size_t Length, const void *Buffer);
__attribute__((weak)) size_t VFS_WriteAt(int FD, Uint64 Offset, size_t Length, const void *Buffer);
__attribute__((weak)) off_t VFS_Truncate(int FD, off_t Size);
__attribute__((weak)) int VFS_IOCtl(int FD, int ID, void *Data);
__attribute__((weak)) int VFS_Seek(int FD, Sint64 Offset, int Whence);
__attribute__((weak)) Uint64 VFS_Tell(int FD);
__attribute__((weak)) int VFS_ReadDir(int FD, char Dest[256]);
__attribute__((weak)) int VFS_GetACL(int FD, tVFS_ACL *Dest);
__attribute__((weak)) int VFS_FInfo(int FD, tFInfo *Dest, int MaxACLs);
__attribute__((weak)) int VFS_MkDir(const char *Path);
__attribute__((weak)) int VFS_ChDir(const char *Dest);
__attribute__((weak)) int VFS_Mount(const char *Device, const char *MountPoint, const char *Filesystem,
                                    const char *Options);
__attribute__((weak)) int VFS_Unmount(const char *Mountpoint);
__attribute__((weak)) int VFS_Select(int MaxHandle, fd_set *ReadHandles, fd_set *WriteHandles,
                                     fd_set *ErrHandles, tTime *Timeout, Uint32 ExtraEvents, BOOL IsKernel);
__attribute__((weak)) void *VFS_MMap(void *DestHint, size_t Length, int Protection, int Flags, int FD,
                                     Uint64 Offset);
__attribute__((weak)) int VFS_MUnmap(void *Addr, size_t Length);
__attribute__((weak)) Uint64 VFS_MarshalHandle(int FD);
__attribute__((weak)) int VFS_UnmarshalHandle(Uint64 Handle);
}

static_assert(sizeof(tSyscallRegs) == sizeof(tRegs), "the dispatcher reads the entry stub's frame");
static_assert(offsetof(tSyscallRegs, Arg1) == offsetof(tRegs, ebx));
static_assert(offsetof(tSyscallRegs, Arg3) == offsetof(tRegs, edx));
static_assert(offsetof(tSyscallRegs, Arg2) == offsetof(tRegs, ecx));
static_assert(offsetof(tSyscallRegs, Num) == offsetof(tRegs, eax));
static_assert(offsetof(tSyscallRegs, Arg4) == offsetof(tRegs, edi));
static_assert(offsetof(tSyscallRegs, StackPointer) == offsetof(tRegs, esp));
static_assert(sizeof(tFInfo) == 60, "tFInfo is 60 bytes before its ACLs");
static_assert(sizeof(fd_set) == 16);

// clang-format off
extern "C" const char *const cSYSCALL_NAMES[NUM_SYSCALLS] = {
	"SYS_EXIT", "SYS_CLONE", "SYS_KILL", "SYS_SETFAULTHANDLER", "SYS_YIELD", "SYS_SLEEP", "SYS_TIMEDSLEEP",
	"SYS_WAITEVENT", "SYS_WAITTID", "SYS_SETSIGNALHANDLER", "SYS_SETSIGNALMASK", "SYS_SETNAME", "SYS_GETNAME",
	"SYS_GETTID", "SYS_GETPID", "SYS_SETPRI", "SYS_SENDMSG", "SYS_GETMSG", "SYS_GETTIME", "SYS_SPAWN",
	"SYS_EXECVE", "SYS_LOADBIN", "SYS_UNLOADBIN", "SYS_LOADMOD",
	"", "", "", "", "", "", "", "", // 24-31
	"SYS_GETPHYS", "SYS_MAP", "SYS_ALLOCATE", "SYS_UNMAP", "SYS_PREALLOC", "SYS_SETFLAGS", "SYS_SHAREWITH",
	"SYS_GETUID", "SYS_GETGID", "SYS_SETUID", "SYS_SETGID",
	"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", // 43-63
	"SYS_OPEN", "SYS_REOPEN", "SYS_OPENCHILD", "SYS_OPENPIPE", "SYS_CLOSE", "SYS_COPYFD", "SYS_FDCTL",
	"SYS_READ", "SYS_READAT", "SYS_WRITE", "SYS_WRITEAT", "SYS_TRUNCATE", "SYS_IOCTL", "SYS_SEEK",
	"SYS_READDIR", "SYS_GETACL", "SYS_SETACL", "SYS_FINFO", "SYS_MKDIR", "SYS_LINK", "SYS_SYMLINK",
	"SYS_UNLINK", "SYS_TELL", "SYS_CHDIR", "SYS_GETCWD", "SYS_MOUNT", "SYS_SELECT", "SYS_MMAP",
	"SYS_MUNMAP", "SYS_MARSHALFD", "SYS_UNMARSHALFD",
	"", // 95
};
// clang-format on
static_assert(sizeof(cSYSCALL_NAMES) / sizeof(cSYSCALL_NAMES[0]) == NUM_SYSCALLS);

namespace {

constexpr size_t kMaxString = 4096;   // bytes of a path or name, NUL included
constexpr size_t kMaxLogText = 256;   // bytes of a debug-log text taken in
constexpr int kMaxSpawnHandles = 256; // entries of SYS_SPAWN's handle list
constexpr int kMaxSelectHandles = FD_SETSIZE_KOVRA;
constexpr Uint kUserCloneFlags = CLONE_VM | CLONE_KEEP_PGID;
constexpr Uint kSetFlagsBits = 0x3;

// What a call leaves in EAX and EDX, or a rejection.
struct Result {
	Uint32 Lo;
	Uint32 Hi;
	int Rejected; // the error number of a rejection, 0 for a call that ran
};

constexpr Result Sign(Sint32 V)
{
	return {(Uint32)V, V < 0 ? 0xFFFFFFFFu : 0u, 0};
}
constexpr Result Zero(Uint32 V)
{
	return {V, 0, 0};
}
constexpr Result Wide(Uint64 V)
{
	return {(Uint32)V, (Uint32)(V >> 32), 0};
}
constexpr Result Reject(int Err)
{
	return {0xFFFFFFFFu, 0xFFFFFFFFu, Err};
}
// A refusal that reads like the service's own failure: the error number is
// stored positive.
Result Refuse(int Err)
{
	errno = Err;
	return Sign(-1);
}

inline Uint64 Join(Uint Lo, Uint Hi)
{
	return (Uint64)Lo | ((Uint64)Hi << 32);
}

// ---- Argument checks ----------------------------------------------------------------

void LogNotUser(Uint Addr)
{
	if (Addr != 0 && !MM_IsUserRange(Addr, 1))
		Log_Debug("Syscalls", "Syscall_Valid - %p not user", (void *)Addr);
}

// A check that failed: EINVAL is the dispatcher's own rejection, anything
// else (no memory for a page of the caller's) reads as the service's.
Result Fail(int Err)
{
	return Err == EINVAL ? Reject(Err) : Refuse(Err);
}

// A buffer of Size bytes the service reads (Access::Read) or fills: 0, or
// the error of the rejection. One the service fills is made the caller's
// own first (shared pages copied), so filling it cannot fault.
int BufArg(Uint Num, Uint Addr, Uint64 Size, bool NullOK, user::Access A)
{
	if (Addr == 0 && NullOK)
		return 0;
	const int err = Addr != 0 ? user::Check(Addr, Size, A) : EINVAL;
	if (err == 0 || err == ENOMEM)
		return err;
	LogNotUser(Addr);
	const Uint shown = Size > 0xFFFFFFFFull ? 0xFFFFFFFFu : (Uint)Size;
	if (NullOK)
		Log_Debug("Syscalls", "0x%x CHECK_NUM_NULLOK: %p(%x) FAIL", Num, (void *)Addr, shown);
	else
		Log_Debug("Syscalls", "0x%x CHECK_NUM_NONULL: %p(%x) FAIL", Num, (void *)Addr, shown);
	return EINVAL;
}

// A string the service reads, copied in; 0 or the error of the rejection.
int StrArg(Uint Num, Uint Addr, bool NullOK, UserString &Out)
{
	const UserString::Status st = Out.CopyIn(Addr, kMaxString);
	if (st == UserString::Ok || (st == UserString::Null && NullOK))
		return 0;
	if (st == UserString::NoMemory)
		return ENOMEM;
	LogNotUser(Addr);
	if (NullOK)
		Log_Debug("Syscalls", "0x%x CHECK_STR_NULLOK: %p FAIL", Num, (void *)Addr);
	else
		Log_Debug("Syscalls", "0x%x CHECK_STR_NONULL: %p FAIL", Num, (void *)Addr);
	return EINVAL;
}

// Handle numbers with the kernel bit belong to drivers.
inline bool IsKernelHandle(Uint FD)
{
	return (Sint32)FD >= 0 && (FD & VFS_KERNEL_FLAG);
}

// ---- Argument vectors ----------------------------------------------------------------

// The argument block of a program start, copied from the caller's vectors:
// the argument vector and environment vector (each NULL-terminated), the
// strings, their total rounded to 4 bytes, then the path.
struct ArgBlock {
	char *Block = nullptr;
	size_t Size = 0;
	const char **ArgV = nullptr;
	const char **EnvP = nullptr;
	const char *Path = nullptr;
	~ArgBlock() { free(Block); }
	char *Release()
	{
		char *b = Block;
		Block = nullptr;
		return b;
	}
};

struct VecShape {
	Uint Count = 0;
	Uint64 Bytes = 0; // string bytes, NULs included
};

// Walks one user vector (0: none): every slot and every string must be
// readable user memory; the shape of what was found. Returns 0, EINVAL or
// E2BIG once the block could not fit however it ends.
int MeasureVector(Uint Num, Uint Vec, Uint64 Budget, VecShape *Shape)
{
	*Shape = VecShape{};
	if (Vec == 0)
		return 0;
	UserPtr<Uint32> slots(Vec);
	Uint64 used = 0;
	for (Uint i = 0;; i++) {
		Uint32 str;
		const UserPtr<Uint32> slot = slots.At(i);
		if (!slot.CopyIn(&str)) {
			LogNotUser(slot.Addr());
			Log_Debug("Syscalls", "0x%x CHECK_NUM_NONULL: %p(%x) FAIL", Num, (void *)slot.Addr(),
			          4);
			return EINVAL;
		}
		used += 4;
		if (str == 0)
			break;
		const size_t len = UserString::Measure(str, PROC_MAX_ARG_BLOCK);
		if (len == UserString::kFault) {
			LogNotUser(str);
			Log_Debug("Syscalls", "0x%x CHECK_STR_NONULL: %p FAIL", Num, (void *)str);
			return EINVAL;
		}
		if (len == UserString::kTooLong)
			return E2BIG;
		Shape->Count++;
		Shape->Bytes += len + 1;
		used += len + 1;
		if (used > Budget)
			return E2BIG;
	}
	return 0;
}

// Copies one vector into Slots and its strings at *Strings (bounded by
// StrEnd); false when the user memory changed since it was measured.
bool FillVector(Uint Vec, const VecShape &Shape, const char **Slots, char **Strings, const char *StrEnd)
{
	UserPtr<Uint32> slots(Vec);
	for (Uint i = 0; i < Shape.Count; i++) {
		Uint32 str;
		if (!slots.At(i).CopyIn(&str) || str == 0)
			return false;
		const size_t room = (size_t)(StrEnd - *Strings);
		const size_t len = UserString::Measure(str, room);
		if (len == UserString::kFault || len == UserString::kTooLong)
			return false;
		if (User_CopySafe(*Strings, (const void *)str, len) != 0)
			return false;
		(*Strings)[len] = '\0';
		Slots[i] = *Strings;
		*Strings += len + 1;
	}
	Slots[Shape.Count] = nullptr;
	return true;
}

// Builds the argument block; 0, or the error of the rejection (EINVAL,
// ENOMEM) or refusal (E2BIG).
int CopyArgBlock(Uint Num, const UserString &Path, Uint ArgV, Uint EnvP, ArgBlock *Out)
{
	VecShape args, envs;
	const Uint64 budget = PROC_MAX_ARG_BLOCK;
	if (int e = MeasureVector(Num, ArgV, budget, &args))
		return e;
	if (int e = MeasureVector(Num, EnvP, budget, &envs))
		return e;
	const Uint64 strings = (args.Bytes + envs.Bytes + 3) & ~3ull;
	const Uint64 size = 4ull * (args.Count + envs.Count + 2) + strings + Path.Length() + 1;
	if (size > PROC_MAX_ARG_BLOCK)
		return E2BIG;

	Out->Block = (char *)malloc((size_t)size);
	if (!Out->Block)
		return ENOMEM;
	Out->Size = (size_t)size;
	const char **vec = (const char **)Out->Block;
	char *str = Out->Block + 4 * (args.Count + envs.Count + 2);
	char *const strEnd = str + (args.Bytes + envs.Bytes);
	Out->ArgV = vec;
	Out->EnvP = vec + args.Count + 1;
	// The allocation may have slept: what is read now must be what was
	// measured, and nothing is written past the measured room.
	if (!FillVector(ArgV, args, Out->ArgV, &str, strEnd) ||
	    !FillVector(EnvP, envs, Out->EnvP, &str, strEnd) || str != strEnd) {
		Log_Debug("Syscalls", "0x%x argument vectors changed while copied", Num);
		return EINVAL;
	}
	memset(str, 0, (size_t)(Out->Block + 4 * (args.Count + envs.Count + 2) + strings - str));
	char *path = Out->Block + 4 * (args.Count + envs.Count + 2) + strings;
	memcpy(path, Path.Get(), Path.Length() + 1);
	Out->Path = path;
	return 0;
}

// ---- Debug output ----------------------------------------------------------------------

// A user string for a %s of a debug format: at most Size - 1 bytes of it.
bool ReadUserText(Uint Addr, char *Dest, size_t Size)
{
	const size_t len = UserString::Measure(Addr, Size);
	if (len == UserString::kFault)
		return false;
	const size_t n = len == UserString::kTooLong ? Size - 1 : len;
	Dest[0] = '\0';
	if (User_CopySafe(Dest, (const void *)Addr, n) != 0)
		return false;
	Dest[n] = '\0';
	return true;
}

__attribute__((noinline)) Result DebugLog(Uint Num, Uint Text)
{
	char raw[kMaxLogText];
	const size_t len = UserString::Measure(Text, sizeof(raw));
	if (Text == 0 || len == UserString::kFault) {
		LogNotUser(Text);
		Log_Debug("Syscalls", "0x%x CHECK_STR_NONULL: %p FAIL", Num, (void *)Text);
		return Reject(EINVAL);
	}
	const size_t n = len == UserString::kTooLong ? sizeof(raw) - 1 : len;
	if (User_CopySafe(raw, (const void *)Text, n) != 0)
		return Reject(EINVAL);
	char esc[4 * kMaxLogText + 1];
	Syscall_int_EscapeText(esc, sizeof(esc), raw, n);
	Log("Log: %08lli [%i] %s", now(), Threads_GetTID(), esc);
	return Zero(0);
}

__attribute__((noinline)) Result DebugLogF(const tSyscallRegs *R)
{
	UserString fmt;
	if (int e = StrArg(R->Num, R->Arg1, false, fmt))
		return Reject(e);
	const Uint args[5] = {R->Arg2, R->Arg3, R->Arg4, R->Arg5, R->Arg6};
	char text[2 * kMaxLogText];
	Syscall_int_FormatUser(text, sizeof(text), fmt.Get(), args, 5, ReadUserText);
	char esc[4 * sizeof(text) + 1];
	Syscall_int_EscapeText(esc, sizeof(esc), text, strlen(text));
	LogF("Log: %08lli [%i] %s\r\n", now(), Threads_GetTID(), esc);
	return Zero(0);
}

__attribute__((noinline)) Result DebugHexDump(const tSyscallRegs *R)
{
	UserString header;
	if (int e = StrArg(R->Num, R->Arg1, false, header))
		return Reject(e);
	const UserRange data = UserRange::ForRead(R->Arg2, R->Arg3);
	if (int be = BufArg(R->Num, R->Arg2, R->Arg3, false, user::Access::Read))
		return Fail(be);
	char esc[4 * kMaxLogText + 1];
	Syscall_int_EscapeText(esc, sizeof(esc), header.Get(),
	                       header.Length() < kMaxLogText ? header.Length() : kMaxLogText);
	Debug_HexDump(esc, data.Ptr(), data.Size());
	return Zero(0);
}

// ---- Calls with more to check ----------------------------------------------------------

void LogUnknown(Uint Num)
{
	Log_Warning("Syscalls", "Unknown System Call %i", Num);
	if (Num < NUM_SYSCALLS - 1)
		Log_Warning("Syscall", " named '%s'", cSYSCALL_NAMES[Num]);
}

__attribute__((noinline)) Result Spawn(const tSyscallRegs *R)
{
	UserString path;
	if (int e = StrArg(R->Num, R->Arg1, false, path))
		return Reject(e);
	const Sint32 nfd = (Sint32)R->Arg4;
	if (nfd < 0 || nfd > kMaxSpawnHandles) {
		Log_Debug("Syscalls", "0x%x CHECK_NUM_NONULL: %p(%x) FAIL", R->Num, (void *)R->Arg5, R->Arg4);
		return Reject(EINVAL);
	}
	int fds[kMaxSpawnHandles];
	if (nfd > 0) {
		if (int be = BufArg(R->Num, R->Arg5, 4ull * (Uint)nfd, false, user::Access::Read))
			return Fail(be);
		if (!UserPtr<int>(R->Arg5).CopyIn(fds, (Uint)nfd))
			return Reject(EINVAL);
	}
	ArgBlock block;
	const int e = CopyArgBlock(R->Num, path, R->Arg2, R->Arg3, &block);
	if (e == E2BIG)
		return Refuse(E2BIG);
	if (e)
		return Reject(e);
	for (int i = 0; i < nfd; i++) {
		if (IsKernelHandle((Uint)fds[i]))
			return Refuse(EBADF);
	}
	if (!Proc_SysSpawn)
		return Reject(ENOSYS);
	return Sign((Sint32)Proc_SysSpawn(block.Path, block.ArgV, block.EnvP, nfd, nfd ? fds : nullptr));
}

__attribute__((noinline)) Result Execve(const tSyscallRegs *R)
{
	UserString path;
	if (int e = StrArg(R->Num, R->Arg1, false, path))
		return Reject(e);
	ArgBlock block;
	const int e = CopyArgBlock(R->Num, path, R->Arg2, R->Arg3, &block);
	if (e == E2BIG)
		return Refuse(E2BIG);
	if (e)
		return Reject(e);
	if (!Proc_Execve)
		return Reject(ENOSYS);
	// The block goes to the new program's start, which frees it.
	const char **argv = block.ArgV;
	const char **envp = block.EnvP;
	const char *file = block.Path;
	const int size = (int)block.Size;
	block.Release();
	return Sign(Proc_Execve(file, argv, envp, size));
}

__attribute__((noinline)) Result Mount(const tSyscallRegs *R)
{
	if (Threads_GetUID() != 0)
		return Reject(EACCES);
	if (R->Arg1 == 0) {
		UserString mountPoint;
		if (mountPoint.CopyIn(R->Arg2, kMaxString) != UserString::Ok)
			return Reject(EINVAL);
		if (!VFS_Unmount)
			return Reject(ENOSYS);
		return Sign(VFS_Unmount(mountPoint.Get()));
	}
	UserString dev, mountPoint, fs, opts;
	if (int e = StrArg(R->Num, R->Arg1, true, dev))
		return Reject(e);
	if (int e = StrArg(R->Num, R->Arg2, false, mountPoint))
		return Reject(e);
	if (int e = StrArg(R->Num, R->Arg3, true, fs))
		return Reject(e);
	if (int e = StrArg(R->Num, R->Arg4, false, opts))
		return Reject(e);
	if (!VFS_Mount)
		return Reject(ENOSYS);
	return Sign(VFS_Mount(dev.Get(), mountPoint.Get(), fs.Get(), opts.Get()));
}

__attribute__((noinline)) Result Select(const tSyscallRegs *R)
{
	const Sint32 max = (Sint32)R->Arg1;
	if (max < 0 || max > kMaxSelectHandles) {
		Log_Debug("Syscalls", "0x%x CHECK_NUM_NONULL: %p(%x) FAIL", R->Num, (void *)R->Arg2, R->Arg1);
		return Reject(EINVAL);
	}
	const Uint ptrs[3] = {R->Arg2, R->Arg3, R->Arg4};
	fd_set sets[3];
	for (int i = 0; i < 3; i++) {
		if (int be = BufArg(R->Num, ptrs[i], sizeof(fd_set), true, user::Access::Write))
			return Fail(be);
		if (ptrs[i] && !UserPtr<fd_set>(ptrs[i]).CopyIn(&sets[i]))
			return Reject(EINVAL);
	}
	tTime timeout;
	if (int be = BufArg(R->Num, R->Arg5, sizeof(tTime), true, user::Access::Read))
		return Fail(be);
	if (R->Arg5 && !UserPtr<tTime>(R->Arg5).CopyIn(&timeout))
		return Reject(EINVAL);
	if (!VFS_Select)
		return Reject(ENOSYS);
	const int ret = VFS_Select(max, ptrs[0] ? &sets[0] : nullptr, ptrs[1] ? &sets[1] : nullptr,
	                           ptrs[2] ? &sets[2] : nullptr, R->Arg5 ? &timeout : nullptr, R->Arg6, 0);
	// The sets were made the caller's own before the wait.
	for (int i = 0; i < 3; i++) {
		if (ptrs[i]) {
			if (int e = UserPtr<fd_set>(ptrs[i]).Write(&sets[i]))
				return Fail(e);
		}
	}
	return Sign(ret);
}

__attribute__((noinline)) Result FInfo(const tSyscallRegs *R)
{
	if (IsKernelHandle(R->Arg1))
		return Refuse(EBADF);
	// Room for no ACLs at all is the least a caller gets.
	const Sint32 room = (Sint32)R->Arg3 < 0 ? 0 : (Sint32)R->Arg3;
	// In 64 bits: 60 + 8 x room neither wraps nor turns negative.
	const Uint64 bytes = sizeof(tFInfo) + (Uint64)sizeof(tVFS_ACL) * (Uint)room;
	if (int be = BufArg(R->Num, R->Arg2, bytes, false, user::Access::Write))
		return Fail(be);
	if (!VFS_FInfo)
		return Reject(ENOSYS);
	const UserRange dest = UserRange::ForWrite(R->Arg2, bytes);
	return Sign(VFS_FInfo((int)R->Arg1, (tFInfo *)dest.Ptr(), room));
}

__attribute__((noinline)) Result MMap(const tSyscallRegs *R)
{
	const int prot = (int)(R->Arg3 & 0xFFFF);
	const int flags = (int)(R->Arg3 >> 16);
	Uint hint = R->Arg1;
	if (flags & MMAP_FIXED) {
		if (hint < MM_USER_MIN || !MM_IsUserRange(hint, R->Arg2)) {
			LogNotUser(hint);
			return Reject(EINVAL);
		}
	} else if (hint < MM_USER_MIN || !MM_IsUserRange(hint, 1)) {
		hint = 0; // only a hint: let the mapper choose
	}
	if (!(flags & MMAP_ANONYMOUS) && IsKernelHandle(R->Arg4))
		return Refuse(EBADF);
	if (!VFS_MMap)
		return Reject(ENOSYS);
	return Zero(
	    (Uint32)VFS_MMap((void *)hint, R->Arg2, prot, flags, (int)R->Arg4, Join(R->Arg5, R->Arg6)));
}

// A user page address for the memory calls, else a rejection.
bool UserPage(Uint Num, Uint Addr)
{
	if (MM_IsUserRange(Addr, 1))
		return true;
	Log_Debug("Syscalls", "0x%x Address %p not user", Num, (void *)Addr);
	return false;
}

__attribute__((noinline)) Result MapPage(const tSyscallRegs *R)
{
	if (Threads_GetUID() != 0)
		return Reject(EACCES);
	if (!UserPage(R->Num, R->Arg1) || R->Arg1 < MM_USER_MIN)
		return Reject(EINVAL);
	// The mapping holds its own reference to the frame, so unmapping it
	// never frees a frame someone else still uses.
	const tPAddr frame = R->Arg2 & ~(tPAddr)(PAGE_SIZE - 1);
	MM_RefPhys(frame);
	if (!MM_Map((void *)R->Arg1, R->Arg2))
		MM_DerefPhys(frame);
	return Zero(0);
}

// Dispatches one call. Rejections carry the error number; everything else
// has run its service.
Result Dispatch(tSyscallRegs *R)
{
	const Uint a1 = R->Arg1, a2 = R->Arg2, a3 = R->Arg3, a4 = R->Arg4, a5 = R->Arg5;
	UserString s1;
	switch (R->Num) {
	// ---- Threads and processes ----
	case SYS_EXIT:
		Threads_Exit(0, (int)a1);
	case SYS_CLONE:
		return Zero((Uint32)Proc_Clone(a1 & kUserCloneFlags));
	case SYS_KILL:
		return Reject(ENOSYS);
	case SYS_SETFAULTHANDLER:
		Threads_SetFaultHandler(a1);
		return Zero(0);
	case SYS_YIELD:
		Threads_Yield();
		return Zero(0);
	case SYS_SLEEP:
		Threads_Sleep();
		return Zero(0);
	case SYS_TIMEDSLEEP:
		Time_Delay((int)a1);
		return Zero(0);
	case SYS_WAITEVENT:
		return Zero(Threads_WaitEvents(a1));
	case SYS_WAITTID: {
		if (int be = BufArg(R->Num, a2, sizeof(int), true, user::Access::Write))
			return Fail(be);
		int status = 0;
		const tTID tid = Threads_WaitTID((int)a1, a2 ? &status : nullptr);
		if (a2) {
			if (int e = UserPtr<int>(a2).Write(&status))
				return Fail(e);
		}
		return Zero(tid);
	}
	case SYS_SETNAME:
		if (int e = StrArg(R->Num, a1, false, s1))
			return Reject(e);
		return Zero((Uint32)Threads_SetName(s1.Get()));
	case SYS_GETTID:
		return Zero(Threads_GetTID());
	case SYS_GETPID:
		return Zero(Threads_GetPID());
	case SYS_SENDMSG:
		if ((Sint32)a2 < 0 || BufArg(R->Num, a3, a2, false, user::Access::Read) != 0)
			return Reject(EINVAL);
		return Sign(Proc_SendMessage(a1, (int)a2, UserRange::ForRead(a3, a2).Ptr()));
	case SYS_GETMSG: {
		if (int be = BufArg(R->Num, a1, sizeof(tTID), true, user::Access::Write))
			return Fail(be);
		void *buf = (void *)a3;
		if (a3 != 0 && a3 != 0xFFFFFFFFu) {
			if (int be = BufArg(R->Num, a3, a2, false, user::Access::Write))
				return Fail(be);
			buf = UserRange::ForWrite(a3, a2).Ptr();
		}
		tTID source = 0;
		const int ret = Proc_GetMessage(a1 ? &source : nullptr, a2, buf);
		if (a1) {
			if (int e = UserPtr<tTID>(a1).Write(&source))
				return Fail(e);
		}
		return Sign(ret);
	}
	case SYS_GETTIME:
		return Wide((Uint64)now());
	case SYS_SPAWN:
		return Spawn(R);
	case SYS_EXECVE:
		return Execve(R);
	case SYS_LOADBIN: {
		if (int e = StrArg(R->Num, a1, false, s1))
			return Reject(e);
		if (int be = BufArg(R->Num, a2, sizeof(Uint), false, user::Access::Write))
			return Fail(be);
		if (!Binary_Load)
			return Reject(ENOSYS);
		Uint entry = 0;
		const tVAddr base = Binary_Load(s1.Get(), &entry);
		if (int e = UserPtr<Uint>(a2).Write(&entry))
			return Fail(e);
		return Zero(base);
	}
	case SYS_LOADMOD:
		if (int e = StrArg(R->Num, a1, false, s1))
			return Reject(e);
		if (Threads_GetUID() != 0) {
			Log_Debug("Syscalls", "0x%x Not root", R->Num);
			return Sign(EACCES);
		}
		if (!Module_LoadFile)
			return Reject(ENOSYS);
		return Sign(Module_LoadFile(s1.Get(), nullptr));

	// ---- Memory ----
	case SYS_GETPHYS:
		if (!UserPage(R->Num, a1))
			return Reject(EINVAL);
		return Zero(MM_GetPhysAddr((const void *)a1));
	case SYS_MAP:
		return MapPage(R);
	case SYS_ALLOCATE:
		// Nothing below MM_USER_MIN: a program's own page 0 would turn
		// NULL pointers into valid ones.
		if (!UserPage(R->Num, a1) || a1 < MM_USER_MIN)
			return Reject(EINVAL);
		if (const tPAddr frame = MM_AllocateUser((void *)a1))
			return Zero(frame);
		errno = ENOMEM; // still 0 for the caller, now with the reason
		return Zero(0);
	case SYS_UNMAP:
		if (!UserPage(R->Num, a1))
			return Reject(EINVAL);
		MM_DeallocateUser((void *)a1);
		return Zero(0);
	case SYS_SETFLAGS:
		if (!UserPage(R->Num, a1))
			return Reject(EINVAL);
		return Zero((Uint32)Syscall_MM_SetFlags((void *)a1, a2, a3));

	// ---- Identity ----
	case SYS_GETUID:
		return Zero(Threads_GetUID());
	case SYS_GETGID:
		return Zero(Threads_GetGID());
	case SYS_SETUID:
		return Sign(Threads_SetUID(a1));
	case SYS_SETGID:
		return Sign(Threads_SetGID(a1));

	// ---- Files ----
	case SYS_OPEN:
		if (int e = StrArg(R->Num, a1, false, s1))
			return Reject(e);
		if (!VFS_Open)
			return Reject(ENOSYS);
		return Sign(VFS_Open(s1.Get(), a2 | VFS_OPEN_USER));
	case SYS_REOPEN:
		if (int e = StrArg(R->Num, a2, false, s1))
			return Reject(e);
		if (IsKernelHandle(a1))
			return Refuse(EBADF);
		if (!VFS_Reopen)
			return Reject(ENOSYS);
		return Sign(VFS_Reopen((int)a1, s1.Get(), (int)(a3 | VFS_OPEN_USER)));
	case SYS_OPENCHILD:
		if (int e = StrArg(R->Num, a2, false, s1))
			return Reject(e);
		if (IsKernelHandle(a1))
			return Refuse(EBADF);
		if (!VFS_OpenChild)
			return Reject(ENOSYS);
		return Sign(VFS_OpenChild((int)a1, s1.Get(), a3 | VFS_OPEN_USER));
	case SYS_CLOSE:
		if (IsKernelHandle(a1))
			return Refuse(EBADF);
		if (!VFS_Close)
			return Reject(ENOSYS);
		VFS_Close((int)a1);
		return Zero(0);
	case SYS_COPYFD:
		if (IsKernelHandle(a1) || IsKernelHandle(a2))
			return Refuse(EBADF);
		if (!VFS_DuplicateFD)
			return Reject(ENOSYS);
		return Sign(VFS_DuplicateFD((int)a1, (int)a2));
	case SYS_FDCTL:
		if (IsKernelHandle(a1))
			return Refuse(EBADF);
		if (!VFS_SetFDFlags)
			return Reject(ENOSYS);
		return Sign(VFS_SetFDFlags((int)a1, (int)a2, (int)a3));
	case SYS_READ:
		if (int be = BufArg(R->Num, a2, a3, false, user::Access::Write))
			return Fail(be);
		if (IsKernelHandle(a1))
			return Refuse(EBADF);
		if (!VFS_Read)
			return Reject(ENOSYS);
		return Zero(VFS_Read((int)a1, a3, UserRange::ForWrite(a2, a3).Ptr()));
	case SYS_READAT:
		if (int be = BufArg(R->Num, a5, a3, false, user::Access::Write))
			return Fail(be);
		if (IsKernelHandle(a1))
			return Refuse(EBADF);
		if (!VFS_ReadAt)
			return Reject(ENOSYS);
		return Zero(VFS_ReadAt((int)a1, a2, a3, UserRange::ForWrite(a5, a3).Ptr()));
	case SYS_WRITE:
		if (int be = BufArg(R->Num, a2, a3, false, user::Access::Read))
			return Fail(be);
		if (IsKernelHandle(a1))
			return Refuse(EBADF);
		if (!VFS_Write)
			return Reject(ENOSYS);
		return Zero(VFS_Write((int)a1, a3, UserRange::ForRead(a2, a3).Ptr()));
	case SYS_WRITEAT:
		if (int be = BufArg(R->Num, a5, a4, false, user::Access::Read))
			return Fail(be);
		if (IsKernelHandle(a1))
			return Refuse(EBADF);
		if (!VFS_WriteAt)
			return Reject(ENOSYS);
		Log_Debug("Syscalls", "VFS_WriteAt(%i, %lli, %i, %p)", (int)a1, Join(a2, a3), (int)a4,
		          (void *)a5);
		return Zero(VFS_WriteAt((int)a1, Join(a2, a3), a4, UserRange::ForRead(a5, a4).Ptr()));
	case SYS_TRUNCATE:
		if (IsKernelHandle(a1))
			return Refuse(EBADF);
		if (!VFS_Truncate)
			return Reject(ENOSYS);
		return Wide(VFS_Truncate((int)a1, Join(a2, a3)));
	case SYS_IOCTL:
		// The node checks its data itself; only the kernel is off limits.
		if (a3 != 0 && !MM_IsUserRange(a3, 1)) {
			Log_Debug("Syscalls", "0x%x IOCtl Invalid arg %p", R->Num, (void *)a3);
			return Reject(EINVAL);
		}
		if (IsKernelHandle(a1))
			return Refuse(EBADF);
		if (!VFS_IOCtl)
			return Reject(ENOSYS);
		return Sign(VFS_IOCtl((int)a1, (int)a2, (void *)a3));
	case SYS_SEEK:
		if (IsKernelHandle(a1))
			return Refuse(EBADF);
		if (!VFS_Seek)
			return Reject(ENOSYS);
		return Sign(VFS_Seek((int)a1, (Sint64)Join(a2, a3), (int)a4));
	case SYS_READDIR: {
		if (int be = BufArg(R->Num, a2, 256, false, user::Access::Write))
			return Fail(be);
		if (IsKernelHandle(a1))
			return Refuse(EBADF);
		if (!VFS_ReadDir)
			return Reject(ENOSYS);
		char name[256];
		memset(name, 0, sizeof(name));
		const int ret = VFS_ReadDir((int)a1, name);
		name[255] = '\0';
		if (int e = UserPtr<char>(a2).Write(name, strlen(name) + 1))
			return Fail(e);
		return Sign(ret);
	}
	case SYS_GETACL: {
		if (int be = BufArg(R->Num, a2, sizeof(tVFS_ACL), false, user::Access::Write))
			return Fail(be);
		if (IsKernelHandle(a1))
			return Refuse(EBADF);
		if (!VFS_GetACL)
			return Reject(ENOSYS);
		tVFS_ACL acl;
		memset(&acl, 0, sizeof(acl));
		const int ret = VFS_GetACL((int)a1, &acl);
		if (int e = UserPtr<tVFS_ACL>(a2).Write(&acl))
			return Fail(e);
		return Sign(ret);
	}
	case SYS_FINFO:
		return FInfo(R);
	case SYS_MKDIR:
		if (int e = StrArg(R->Num, a1, false, s1))
			return Reject(e);
		if (!VFS_MkDir)
			return Reject(ENOSYS);
		return Sign(VFS_MkDir(s1.Get()));
	case SYS_UNLINK:
		Log_Error("Syscalls", "TODO: Impliment SYS_UNLINK");
		return Refuse(ENOTIMPL);
	case SYS_TELL:
		if (IsKernelHandle(a1))
			return Refuse(EBADF);
		if (!VFS_Tell)
			return Reject(ENOSYS);
		return Wide(VFS_Tell((int)a1));
	case SYS_CHDIR:
		if (int e = StrArg(R->Num, a1, false, s1))
			return Reject(e);
		if (!VFS_ChDir)
			return Reject(ENOSYS);
		return Sign(VFS_ChDir(s1.Get()));
	case SYS_MOUNT:
		return Mount(R);
	case SYS_SELECT:
		return Select(R);
	case SYS_MMAP:
		return MMap(R);
	case SYS_MUNMAP:
		if (!MM_IsUserRange(a1, a2)) {
			LogNotUser(a1);
			return Reject(EINVAL);
		}
		if (!VFS_MUnmap)
			return Reject(ENOSYS);
		return Sign(VFS_MUnmap((void *)a1, a2));
	case SYS_MARSHALFD:
		if (IsKernelHandle(a1))
			return Refuse(EBADF);
		if (!VFS_MarshalHandle)
			return Reject(ENOSYS);
		return Wide(VFS_MarshalHandle((int)a1));
	case SYS_UNMARSHALFD:
		if (!VFS_UnmarshalHandle)
			return Reject(ENOSYS);
		return Sign(VFS_UnmarshalHandle(Join(a1, a2)));

	// ---- Debug ----
	case SYS_DEBUG:
		return DebugLog(R->Num, a1);
	case SYS_DEBUGF:
		return DebugLogF(R);
	case SYS_DEBUGHEX:
		return DebugHexDump(R);

	default:
		LogUnknown(R->Num);
		return Reject(ENOSYS);
	}
}

} // namespace

extern "C" {

void SyscallHandler(tSyscallRegs *Regs)
{
	const Result r = Dispatch(Regs);
	if (r.Rejected)
		errno = -r.Rejected;
	Regs->Return = r.Lo;
	Regs->RetHi = r.Hi;
	Regs->Error = (Uint)errno;
}

int Syscall_Valid(int Size, const void *Addr)
{
	const Uint addr = (Uint)Addr;
	if (!MM_IsUserRange(addr, 1)) {
		Log_Debug("Syscalls", "Syscall_Valid - %p not user", Addr);
		return 0;
	}
	return Size >= 0 && user::RangeOK(addr, (Uint)Size, user::Access::Read);
}

int Syscall_ValidString(const char *Addr)
{
	const Uint addr = (Uint)Addr;
	if (!MM_IsUserRange(addr, 1)) {
		Log_Debug("Syscalls", "Syscall_Valid - %p not user", (const void *)Addr);
		return 0;
	}
	const size_t len = UserString::Measure(addr, MM_USER_MAX);
	return len != UserString::kFault && len != UserString::kTooLong;
}

int Syscall_MM_SetFlags(void *Addr, Uint Flags, Uint Mask)
{
	Flags &= kSetFlagsBits;
	Mask &= kSetFlagsBits;
	if ((Mask & MM_PAGE_READONLY) && !(Flags & MM_PAGE_READONLY)) {
		if (MM_GetFlags(Addr) & MM_PAGE_COW) {
			// Still shared: it becomes writable by the copy on its
			// first write, never in place.
			Mask &= ~(Uint)MM_PAGE_READONLY;
		} else if (const tPAddr phys = MM_GetPhysAddr(Addr)) {
			void *node = nullptr;
			const tPAddr frame = phys & ~(tPAddr)(PAGE_SIZE - 1);
			if ((MM_GetPageNode(frame, &node) == 0 && node) || MM_GetRefCount(frame) > 1) {
				Flags |= MM_PAGE_COW;
				Mask |= MM_PAGE_COW;
			}
		}
	}
	MM_SetFlagsUser(Addr, Flags, Mask);
	return 0;
}

} // extern "C"
