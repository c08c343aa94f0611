/*
 * The information tree behind /Devices/system: one tSysFS_Ent per directory
 * or file. The static part (the root, "Version" and its file "Kernel") needs
 * no start-up, so files can be registered before the device is.
 */
#pragma once

#include <fs_devfs.h>
#include <vfs.h>

KOVRA_EXTERN_C_BEGIN

typedef struct sSysFS_Ent {
	struct sSysFS_Ent *Next;     // next sibling
	struct sSysFS_Ent *ListNext; // gSysFS_FileList, newest first (files only)
	struct sSysFS_Ent *Parent;   // NULL: a child of the root
	tVFS_Node Node;
	const char *Name; // stored after the record for heap entries
	bool bRemoved;    // unlinked; freed by the last close
} tSysFS_Ent;

extern tDevFS_Driver gSysFS_DriverInfo;
extern tSysFS_Ent *gSysFS_FileList;
extern int giSysFS_NextFileID;
extern tVFS_NodeType gSysFS_DirNodeType;
extern tVFS_NodeType gSysFS_FileNodeType;

extern size_t SysFS_Comm_ReadFile(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
extern tVFS_Node *SysFS_Comm_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
extern int SysFS_Comm_ReadDir(tVFS_Node *Node, int Pos, char Dest[256]);
extern void SysFS_Comm_CloseFile(tVFS_Node *Node);

KOVRA_EXTERN_C_END
