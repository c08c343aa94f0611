/*
 * Host fakes for the VFS core tests (vfs_core_shim.cpp): the caller's user
 * and group ids and a small handle table behind VFS_GetHandle. All are
 * weak, so the real services win wherever they are linked in.
 */
#pragma once

#include "kovra_types.h"

struct sVFS_Node;

void VfsCoreShim_SetIds(tUID Uid, tGID Gid);
// Handle FD (0..7) names Node; NULL frees it.
void VfsCoreShim_SetHandle(int FD, struct sVFS_Node *Node);
