/*
 * Helpers of the suites that run programs from the root file system:
 * installing a file, starting it in a child and reaping the child with a
 * time limit.
 */
#pragma once

#include "ktest.h"
#include <binary.h>
#include <threads_int.h>
#include <vfs.h>

namespace ktest {

constexpr int kNoClone = 0x7EADBEE0;
constexpr int kNeverEnded = 0x7EADBEEF;
constexpr tTime kRunLimitMs = 60000;

// Creates Path with Data, unless an earlier suite did.
inline bool WriteFile(const char *Path, const void *Data, size_t Size)
{
	const int had = VFS_Open(Path, VFS_OPEN_READ);
	if (had != -1) {
		VFS_Close(had);
		return true;
	}
	if (VFS_MkNod(Path, 0) != 0)
		return false;
	const int fd = VFS_Open(Path, VFS_OPEN_WRITE);
	if (fd == -1)
		return false;
	const bool ok = VFS_Write(fd, Size, Data) == Size;
	VFS_Close(fd);
	return ok;
}

// Path run in a child with no arguments but its name: the child's TID, or
// -1 when no clone was made. A program that cannot start ends with 0x7F.
inline tTID RunProgram(const char *Path)
{
	const tPID child = Proc_Clone(CLONE_VM | CLONE_NO_USER_COPY);
	if (child == 0) {
		const char *argv[] = {Path, nullptr};
		const char *envp[] = {nullptr};
		Proc_Execve(Path, argv, envp, 0);
		Threads_Exit(0, 0x7F);
	}
	return child;
}

// The exit status of Child once it has ended, or kNoClone / kNeverEnded.
inline int Reap(tTID Child)
{
	if (Child == (tTID)-1)
		return kNoClone;
	tThread *t = Threads_GetThread(Child);
	const tTime deadline = now() + kRunLimitMs;
	while (t && t->Status != THREAD_STAT_ZOMBIE) {
		if (now() > deadline)
			return kNeverEnded;
		Threads_Yield();
	}
	int status = 0;
	return Threads_WaitTID((int)Child, &status) == Child ? status : kNeverEnded;
}

} // namespace ktest
