/*
 * In-memory directory helpers: a tMemFS_FileHdr at the start of a driver's
 * own file record links it into a directory's child list. The driver keeps
 * the list and its names alive; the helpers only walk it.
 */
#pragma once

#include <vfs.h>

KOVRA_EXTERN_C_BEGIN

typedef struct sMemFS_FileHdr {
	struct sMemFS_FileHdr *Next;
	const char *Name;
} tMemFS_FileHdr;

typedef struct sMemFS_DirHdr {
	tMemFS_FileHdr FileHdr; // the directory's own header
	tMemFS_FileHdr *FirstChild;
} tMemFS_DirHdr;

extern void MemFS_InitDir(tMemFS_DirHdr *Dir);
extern void MemFS_InitFile(tMemFS_FileHdr *File);
// Child at Pos (list order) into Name (up to 256 bytes): 0; past the end -5.
extern int MemFS_ReadDir(tMemFS_DirHdr *Dir, int Pos, char Name[256]);
extern tMemFS_FileHdr *MemFS_FindDir(tMemFS_DirHdr *Dir, const char *Name);
// Not provided: drivers keep their lists themselves.
extern tMemFS_FileHdr *MemFS_Remove(tMemFS_DirHdr *Dir, const char *Name);
extern int MemFS_Insert(tMemFS_DirHdr *Dir, tMemFS_FileHdr *File);

KOVRA_EXTERN_C_END
