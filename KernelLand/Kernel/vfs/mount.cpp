/*
 * Mounts: binding a file-system driver's root node to a path.
 *
 * gVFS_Mounts is kept in mount order under glVFS_MountList: path lookups,
 * lookups by identifier and the mounts file read it, mount and unmount
 * change it. The first mount ever made is the root of the namespace.
 *
 * Each later mount point must be a directory (a link to one is followed);
 * it is stored as the lookup resolved it (links spliced, normalised), so
 * lookups below it match, and the mount that lookup reached is kept in
 * ParentMount: that mount keeps one open-handle count for the child's whole
 * life, and unmount gives exactly that count back.
 * A mount with users (handles, lookups in progress, child mounts) cannot be
 * removed. Driver calls (InitDevice, Unmount) run without the lock held.
 *
 * The "VFS/Mounts" information file points at gsVFS_MountFile; the text is
 * rebuilt after every change under glVFS_MountFile, published, and only
 * then is the previous text freed.
 */
#include <kovra.h>
#include <vfs.h>
#include <vfs_int.h>

extern "C" {
// The information files, when linked in.
__attribute__((weak)) int SysFS_UpdateFile(int ID, const char *Data, int Length);

tRWLock glVFS_MountList;
tVFS_Mount *gVFS_Mounts;
tVFS_Mount *gVFS_RootMount;
Uint32 giVFS_NextMountIdent = 1;
char *gsVFS_MountFile;
}

namespace {

tMutex glVFS_MountFile;

// Autodetection: the driver with the highest rank for the volume, the
// earlier one in the list on a tie (the list is newest first).
tVFS_Driver *Autodetect(const char *Device, int *Result)
{
	const int fd = VFS_Open(Device, VFS_OPEN_READ);
	if (fd == -1) {
		Log_Warning("VFS", "VFS_Mount - Unable to open '%s' for autodetect", Device);
		*Result = -13;
		return nullptr;
	}
	tVFS_Driver *best = nullptr;
	int bestRank = 0;
	for (tVFS_Driver *drv = __atomic_load_n(&gVFS_Drivers, __ATOMIC_ACQUIRE); drv; drv = drv->Next) {
		if (!drv->Detect)
			continue;
		const int rank = drv->Detect(fd);
		if (rank != 0 && (!best || rank > bestRank)) {
			best = drv;
			bestRank = rank;
		}
	}
	VFS_Close(fd);
	if (!best) {
		Log_Warning("VFS", "VFS_Mount - Filesystem autodetection failed");
		*Result = -1;
	}
	return best;
}

// Gives back the count a removed mount held on the mount below it.
void ReleaseParent(tVFS_Mount *Mount)
{
	if (Mount == gVFS_RootMount)
		return;
	tVFS_Mount *mpmnt = Mount->ParentMount;
	if (!mpmnt) {
		Log_Notice("VFS", "Mountpoint '%s' has no parent", Mount->MountPoint);
		return;
	}
	if (__atomic_load_n(&mpmnt->OpenHandleCount, __ATOMIC_RELAXED) <= 0)
		Panic("%s:%i - %s: Assertion '%s' failed", "vfs/mount", __LINE__, "VFS_Unmount",
		      "mpmnt->OpenHandleCount>0");
	__atomic_fetch_sub(&mpmnt->OpenHandleCount, 1, __ATOMIC_RELAXED);
}

// Unlinks Mount from the list; the caller holds the write lock.
void Unlink(tVFS_Mount *Mount) REQUIRES(glVFS_MountList)
{
	for (tVFS_Mount **link = &gVFS_Mounts; *link; link = &(*link)->Next) {
		if (*link == Mount) {
			*link = Mount->Next;
			break;
		}
	}
	if (gVFS_RootMount == Mount)
		gVFS_RootMount = nullptr;
}

// Driver clean-up and the record itself, after unlinking.
void Destroy(tVFS_Mount *Mount)
{
	if (Mount->Filesystem->Unmount)
		Mount->Filesystem->Unmount(Mount->RootNode);
	free(Mount);
}

} // namespace

extern "C" int VFS_Mount(const char *Device, const char *MountPoint, const char *Filesystem, const char *Options)
{
	if (!Device || !MountPoint)
		return -1;
	if (!Options)
		Options = "";

	// 1. The driver.
	tVFS_Driver *fs;
	if (Filesystem && Filesystem[0]) {
		fs = VFS_GetFSByName(Filesystem);
		if (!fs) {
			Log_Warning("VFS", "VFS_Mount - Unknown FS Type '%s'", Filesystem);
			return -13;
		}
	}
	else {
		int result = 0;
		fs = Autodetect(Device, &result);
		if (!fs)
			return result;
	}

	// 2. The mount point, resolved in the namespace so far; the count the
	// lookup takes on the mount holding it stays for the new mount's life.
	tVFS_Mount *parent = nullptr;
	char *resolved = nullptr;
	if (gVFS_Mounts) {
		// With a trailing "/" the walk follows a link at the end too and
		// insists on a directory.
		char *abs = VFS_GetAbsPath(MountPoint);
		char *dir = abs ? (char *)malloc(strlen(abs) + 2) : nullptr;
		tVFS_Node *node = nullptr;
		if (dir) {
			strcpy(strcpy(dir, abs), "/");
			node = VFS_ParsePath(dir, &resolved, &parent);
		}
		free(dir);
		free(abs);
		if (node && !parent) {
			// A memory file belongs to no mount: nothing to mount over.
			VFS_int_CloseNode(node);
			free(resolved);
			node = nullptr;
		}
		if (!node) {
			Log_Warning("VFS", "VFS_Mount - Mountpoint '%s' does not exist", MountPoint);
			return -1;
		}
		VFS_int_CloseNode(node);
		if (node == parent->RootNode) {
			Log_Warning("VFS", "VFS_Mount - Attempt to mount over '%s' (%s)", MountPoint, parent->MountPoint);
			_DereferenceMount(parent);
			free(resolved);
			return -1;
		}
	}
	const char *mp = resolved ? resolved : MountPoint;

	// 3. The record with its strings.
	const size_t devLen = strlen(Device), mpLen = strlen(mp), optLen = strlen(Options);
	tVFS_Mount *mnt = (tVFS_Mount *)malloc(sizeof(tVFS_Mount) + devLen + mpLen + optLen + 3);
	if (!mnt) {
		_DereferenceMount(parent);
		free(resolved);
		return -2;
	}
	mnt->Next = nullptr;
	mnt->Device = mnt->StrData;
	memcpy(mnt->Device, Device, devLen + 1);
	mnt->MountPoint = mnt->Device + devLen + 1;
	memcpy(mnt->MountPoint, mp, mpLen + 1);
	mnt->Options = mnt->MountPoint + mpLen + 1;
	memcpy(mnt->Options, Options, optLen + 1);
	mnt->MountPointLen = strcmp(mp, "/") == 0 ? 0 : mpLen;
	mnt->Identifier = 0;
	mnt->Filesystem = fs;
	mnt->RootNode = nullptr;
	mnt->OpenHandleCount = 0;
	mnt->ParentMount = parent;
	free(resolved);

	// 4. The options as words (an empty string is one empty word).
	size_t words = 1;
	for (const char *p = Options; *p; p++)
		words += *p == ',';
	const char **argv = (const char **)malloc((words + 1) * sizeof(const char *));
	if (!argv) {
		free(mnt);
		_DereferenceMount(parent);
		return -2;
	}
	size_t n = 0;
	argv[n++] = mnt->Options;
	for (char *p = mnt->Options; *p; p++) {
		if (*p == ',') {
			*p = '\0';
			argv[n++] = p + 1;
		}
	}
	argv[n] = nullptr;
	tVFS_Node *root = fs->InitDevice ? fs->InitDevice(mnt->Device, argv) : nullptr;
	for (size_t i = 1; i < n; i++)
		((char *)argv[i])[-1] = ',';
	free(argv);

	// 5.
	if (!root) {
		free(mnt);
		_DereferenceMount(parent);
		return -2;
	}

	// 6.
	mnt->RootNode = root;
	{
		WriteLockGuard guard(&glVFS_MountList);
		mnt->Identifier = giVFS_NextMountIdent++;
		if (!gVFS_RootMount)
			gVFS_RootMount = mnt;
		tVFS_Mount **link = &gVFS_Mounts;
		while (*link)
			link = &(*link)->Next;
		*link = mnt;
	}
	Log_Log("VFS", "Mounted '%s' to '%s' ('%s')", mnt->Device, mnt->MountPoint, fs->Name);
	VFS_UpdateMountFile();
	return 0;
}

extern "C" int VFS_Unmount(const char *Mountpoint)
{
	if (!Mountpoint)
		return ENOENT;
	// Mount points are stored resolved: also match the normalised text.
	char *abs = VFS_GetAbsPath(Mountpoint);
	tVFS_Mount *mnt = nullptr;
	{
		WriteLockGuard guard(&glVFS_MountList);
		for (tVFS_Mount *m = gVFS_Mounts; m; m = m->Next) {
			if (strcmp(m->MountPoint, Mountpoint) == 0 || (abs && strcmp(m->MountPoint, abs) == 0)) {
				mnt = m;
				break;
			}
		}
		free(abs);
		if (!mnt)
			return ENOENT;
		if (mnt->OpenHandleCount != 0) {
			Log_Log("VFS", "Unmount of '%s' deferred, still busy (%i open handles)", mnt->MountPoint,
				mnt->OpenHandleCount);
			return EBUSY;
		}
		ReleaseParent(mnt);
		Unlink(mnt);
	}
	Destroy(mnt);
	VFS_UpdateMountFile();
	return 0;
}

extern "C" int VFS_UnmountAll(void)
{
	tVFS_Mount *removed = nullptr;
	int count = 0;
	bool none;
	{
		WriteLockGuard guard(&glVFS_MountList);
		none = !gVFS_Mounts;
		for (tVFS_Mount *m = gVFS_Mounts, *next; m; m = next) {
			next = m->Next;
			if (m->OpenHandleCount < 0)
				Panic("%s:%i - %s: Assertion '%s' failed", "vfs/mount", __LINE__, "VFS_UnmountAll",
				      "mount->OpenHandleCount >= 0");
			if (m->OpenHandleCount != 0)
				continue;
			ReleaseParent(m);
			Unlink(m);
			m->Next = removed;
			removed = m;
			count++;
		}
	}
	if (none) {
		VFS_Deinit();
		return -1;
	}
	while (removed) {
		tVFS_Mount *next = removed->Next;
		Destroy(removed);
		removed = next;
	}
	VFS_UpdateMountFile();
	return count;
}

extern "C" tVFS_Mount *VFS_GetMountByIdent(Uint32 MountID)
{
	ReadLockGuard guard(&glVFS_MountList);
	for (tVFS_Mount *m = gVFS_Mounts; m; m = m->Next) {
		if (m->Identifier == MountID) {
			_ReferenceMount(m);
			return m;
		}
	}
	return nullptr;
}

extern "C" void VFS_UpdateMountFile(void)
{
	MutexGuard fileGuard(&glVFS_MountFile);
	char *text;
	size_t len = 0;
	{
		ReadLockGuard guard(&glVFS_MountList);
		for (tVFS_Mount *m = gVFS_Mounts; m; m = m->Next)
			len += strlen(m->Device) + strlen(m->MountPoint) + strlen(m->Filesystem->Name) +
			       strlen(m->Options) + 4;
		text = (char *)malloc(len + 1);
		if (!text)
			return; // the old text stays published
		size_t pos = 0;
		for (tVFS_Mount *m = gVFS_Mounts; m; m = m->Next) {
			const char *fields[4] = {m->Device, m->MountPoint, m->Filesystem->Name, m->Options};
			for (int i = 0; i < 4; i++) {
				const size_t n = strlen(fields[i]);
				memcpy(text + pos, fields[i], n);
				pos += n;
				text[pos++] = i == 3 ? '\n' : '\t';
			}
		}
		text[pos] = '\0';
	}
	if (SysFS_UpdateFile)
		SysFS_UpdateFile(giVFS_MountFileID, text, (int)len);
	free(gsVFS_MountFile);
	gsVFS_MountFile = text;
}
