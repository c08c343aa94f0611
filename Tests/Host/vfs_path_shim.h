/*
 * Host fakes for the path tests (vfs_path_shim.cpp): the calling process's
 * root prefix and working directory cells. Weak, so the real thread
 * services win wherever they are linked in.
 */
#pragma once

// NULL leaves a cell unset. The strings are copied onto the fake heap, as
// the kernel keeps them.
void VfsPathShim_Set(const char *Chroot, const char *Cwd);
