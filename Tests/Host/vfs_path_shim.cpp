/*
 * Host fakes of the per-process directory cells behind VFS_GetAbsPath.
 */
#include "host_rename.h"
#include <kovra.h>
#include <threads.h>

#include "vfs_path_shim.h"

namespace {

// Holds two heap strings, each replaced as a whole by VfsPathShim_Set and reached by kernel code
// through the cell's address.
char *gsShimChroot;
char *gsShimCwd;

void Replace(char *&Cell, const char *Value)
{
	// The old string goes first, so Value must not point into it.
	free(Cell);
	Cell = Value ? strdup(Value) : nullptr;
}

} // namespace

void VfsPathShim_Set(const char *Chroot, const char *Cwd)
{
	Replace(gsShimChroot, Chroot);
	Replace(gsShimCwd, Cwd);
}

extern "C" __attribute__((weak)) char **Threads_GetChroot(tProcess *Process)
{
	UNUSED(Process);
	return &gsShimChroot;
}

extern "C" __attribute__((weak)) char **Threads_GetCWD(tProcess *Process)
{
	UNUSED(Process);
	return &gsShimCwd;
}
