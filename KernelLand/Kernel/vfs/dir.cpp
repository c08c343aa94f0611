/*
 * Creating directory entries by path: nodes, directories and symbolic
 * links.
 *
 * The parent is resolved with the path walk, which hands back the node with
 * a reference and its mount with one open-handle count; every path out of
 * VFS_MkNod gives both back. A symbolic link's target is stored as an
 * absolute path.
 */
#include <kovra.h>
#include <vfs.h>
#include <vfs_int.h>

#include "node_hold.h"

namespace {

constexpr Uint kWriteAndExecute = VFS_PERM_WRITE | VFS_PERM_EXECUTE;

void Release(tVFS_Node *Parent, tVFS_Mount *mountpt)
{
	if (mountpt) {
		ASSERT(mountpt->OpenHandleCount>0);
		_DereferenceMount(mountpt);
	}
	VFS_int_CloseNode(Parent);
}

} // namespace

extern "C" int VFS_MkNod(const char *Path, Uint Flags)
{
	char *absPath = VFS_GetAbsPath(Path);
	if (!absPath)
		return -1;

	// Parent is the text before the last "/" ("/" when empty), the rest the name.
	char *slash = strrchr(absPath, '/');
	if (!slash) {
		free(absPath);
		errno = EINVAL;
		return -1;
	}
	*slash = '\0';
	const char *name = slash + 1;
	const char *parentPath = absPath[0] ? absPath : "/";
	if (!name[0]) {
		// Only "/" itself ends in an empty name.
		free(absPath);
		errno = EEXIST;
		return -1;
	}

	tVFS_Mount *mountpt = nullptr;
	tVFS_Node *parent = VFS_ParsePath(parentPath, nullptr, &mountpt);
	if (!parent) {
		free(absPath);
		errno = ENOENT;
		return -1;
	}
	if (!VFS_CheckACL(parent, kWriteAndExecute)) {
		Release(parent, mountpt);
		free(absPath);
		errno = EACCES;
		return -1;
	}
	if (!parent->Type || !parent->Type->MkNod) {
		Log_Warning("VFS", "VFS_MkNod - Directory has no MkNod method");
		Release(parent, mountpt);
		free(absPath);
		errno = ENOTDIR;
		return -1;
	}

	tVFS_Node *node = parent->Type->MkNod(parent, name, Flags);
	VFS_int_CloseNode(node);
	Release(parent, mountpt);
	free(absPath);
	// The driver's refusal is a failure (its error number stands).
	return node ? 0 : -1;
}

extern "C" int VFS_MkDir(const char *Path) { return VFS_MkNod(Path, VFS_NODE_DIRECTORY); }

extern "C" int VFS_Symlink(const char *Name, const char *Link)
{
	char *target = VFS_GetAbsPath(Link);
	if (!target) {
		Log_Warning("VFS", "Path '%s' is badly formed", Link);
		errno = EINVAL;
		return -1;
	}
	if (VFS_MkNod(Name, VFS_NODE_SYMLINK) != 0) {
		Log_Warning("VFS", "Unable to create link node '%s'", Name);
		free(target);
		return -2;
	}
	const int fd = VFS_Open(Name, VFS_OPEN_WRITE | VFS_OPEN_NOLINK);
	if (fd < 0) {
		Log_Warning("VFS", "Unable to open newly created symlink '%s'", Name);
		free(target);
		return -3;
	}
	const size_t len = strlen(target);
	const size_t written = VFS_WriteAt(fd, 0, len, target);
	VFS_Close(fd);
	free(target);
	// A link whose target did not reach it is no link.
	return written == len ? 1 : -3;
}
