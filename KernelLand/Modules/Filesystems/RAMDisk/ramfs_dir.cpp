/*
 * RAM disk directories: a singly linked list of entries in creation order,
 * each naming an inode, looked up, listed, created, linked and removed
 * under the disk's Lock.
 *
 * Names are 1 to 255 bytes (the entry keeps an 8-bit length). Inodes are
 * never freed while a name or a handle may still reach them: the VFS
 * counts no references here, so a file whose last name goes keeps its
 * record (and its pages, which this disk never takes back).
 */
#include <kovra.h>

#include "ramdisk.h"

extern "C" {
tVFS_NodeType gRAMFS_DirNodeType = {
    .TypeName = NULL,
    .Flags = 0,
    .Reference = NULL,
    .Close = NULL,
    .IOCtl = NULL,
    .Read = NULL,
    .Write = NULL,
    .MMap = NULL,
    .Truncate = NULL,
    .FindDir = RAMFS_FindDir,
    .ReadDir = RAMFS_ReadDir,
    .MkNod = RAMFS_MkNod,
    .Unlink = RAMFS_Unlink,
    .Link = RAMFS_Link,
};
}

namespace
{

tRAMFS_Dir *DirOf(tVFS_Node *Node)
{
	return (tRAMFS_Dir *)Node->ImplPtr;
}

tRAMFS_DirEnt *Lookup(tRAMFS_Dir *Dir, const char *Name, tRAMFS_DirEnt **Prev) REQUIRES(Dir->Inode.Disk->Lock)
{
	tRAMFS_DirEnt *prev = NULL;
	for (tRAMFS_DirEnt *e = Dir->FirstEnt; e; e = e->Next) {
		if (strcmp(e->Name, Name) == 0) {
			if (Prev)
				*Prev = prev;
			return e;
		}
		prev = e;
	}
	return NULL;
}

bool NameOk(const char *Name)
{
	const size_t len = strlen(Name);
	if (len == 0 || len > RAMFS_MAX_NAME || strchr(Name, '/')) {
		errno = EINVAL;
		return false;
	}
	return true;
}

bool Append(tRAMFS_Dir *Dir, const char *Name, tRAMFS_Inode *Inode) REQUIRES(Dir->Inode.Disk->Lock)
{
	const size_t len = strlen(Name);
	tRAMFS_DirEnt *ent = (tRAMFS_DirEnt *)malloc(sizeof(tRAMFS_DirEnt) + len + 1);
	if (!ent)
		return false;
	ent->Next = NULL;
	ent->Inode = Inode;
	ent->NameLen = (Uint8)len;
	memcpy(ent->Name, Name, len + 1);
	if (Dir->LastEnt)
		Dir->LastEnt->Next = ent;
	else
		Dir->FirstEnt = ent;
	Dir->LastEnt = ent;
	return true;
}

} // namespace

extern "C" tVFS_Node *RAMFS_FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	UNUSED(Flags);
	tRAMFS_Dir *dir = DirOf(Node);
	MutexGuard guard(&dir->Inode.Disk->Lock);
	tRAMFS_DirEnt *e = Lookup(dir, Name, NULL);
	LOG("Return %p", e ? &e->Inode->Node : NULL);
	return e ? &e->Inode->Node : NULL;
}

extern "C" int RAMFS_ReadDir(tVFS_Node *Node, int Index, char Dest[256])
{
	tRAMFS_Dir *dir = DirOf(Node);
	MutexGuard guard(&dir->Inode.Disk->Lock);
	tRAMFS_DirEnt *e = dir->FirstEnt;
	for (int i = 0; e && i < Index; i++)
		e = e->Next;
	if (Index < 0 || !e) {
		LOG("Return -ENOENT");
		return -ENOENT;
	}
	memcpy(Dest, e->Name, (size_t)e->NameLen + 1);
	LOG("Return %s", Dest);
	return 0;
}

extern "C" tVFS_Node *RAMFS_MkNod(tVFS_Node *Node, const char *Name, Uint Flags)
{
	tRAMFS_Dir *dir = DirOf(Node);
	tRAMDisk *disk = dir->Inode.Disk;
	if (!NameOk(Name))
		return NULL;
	MutexGuard guard(&dir->Inode.Disk->Lock);
	if (Lookup(dir, Name, NULL)) {
		errno = EEXIST;
		return NULL;
	}
	const bool isDir = Flags & VFS_NODE_DIRECTORY;
	tRAMFS_Inode *inode = (tRAMFS_Inode *)calloc(1, isDir ? sizeof(tRAMFS_Dir) : sizeof(tRAMFS_File));
	if (!inode) {
		errno = ENOMEM;
		return NULL;
	}
	inode->Disk = disk;
	inode->nLink = 1;
	inode->Node.ImplPtr = inode;
	inode->Node.Flags = Flags;
	inode->Node.Type = isDir ? &gRAMFS_DirNodeType : &gRAMFS_FileNodeType;
	inode->Node.Size = isDir ? ~(Uint64)0 : 0;
	inode->Node.ReferenceCount = 1;
	if (!Append(dir, Name, inode)) {
		free(inode);
		errno = ENOMEM;
		return NULL;
	}
	return &inode->Node;
}

extern "C" int RAMFS_Link(tVFS_Node *DirNode, const char *Name, tVFS_Node *FileNode)
{
	tRAMFS_Dir *dir = DirOf(DirNode);
	tRAMDisk *disk = dir->Inode.Disk;
	// Only a node of this disk can be named here.
	if (!FileNode || (FileNode->Type != &gRAMFS_FileNodeType && FileNode->Type != &gRAMFS_DirNodeType) ||
	    ((tRAMFS_Inode *)FileNode->ImplPtr)->Disk != disk || !NameOk(Name))
		return -1;
	MutexGuard guard(&dir->Inode.Disk->Lock);
	if (Lookup(dir, Name, NULL))
		return -1;
	tRAMFS_Inode *inode = (tRAMFS_Inode *)FileNode->ImplPtr;
	if (!Append(dir, Name, inode))
		return -1;
	RAMFS_int_RefFile(inode);
	return 0;
}

extern "C" int RAMFS_Unlink(tVFS_Node *Node, const char *Name)
{
	tRAMFS_Dir *dir = DirOf(Node);
	MutexGuard guard(&dir->Inode.Disk->Lock);
	tRAMFS_DirEnt *prev = NULL;
	tRAMFS_DirEnt *e = Lookup(dir, Name, &prev);
	if (!e)
		return -1;
	RAMFS_int_DerefFile(e->Inode);
	if (prev)
		prev->Next = e->Next;
	else
		dir->FirstEnt = e->Next;
	if (dir->LastEnt == e)
		dir->LastEnt = prev;
	free(e);
	return 0;
}

extern "C" void RAMFS_int_RefFile(tRAMFS_Inode *Inode)
{
	Inode->nLink++;
}

extern "C" void RAMFS_int_DerefFile(tRAMFS_Inode *Inode)
{
	// An open handle may still use the record: it stays (see above).
	if (--Inode->nLink < 0)
		Log_Error("RAMFS", "TODO: Clean up files when deleted");
}
