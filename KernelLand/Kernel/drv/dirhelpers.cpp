/*
 * In-memory directory helpers for small drivers (FIFOs, shared memory): a
 * directory is a singly linked list of tMemFS_FileHdr records that start
 * the drivers' own file records. The helpers walk the list; the driver owns
 * it, links and unlinks entries and guards it with its own lock.
 */
#include <kovra.h>
#include <memfs_helpers.h>

namespace {

constexpr int kEndOfDir = -5;
constexpr size_t kNameMax = 256; // NUL included

} // namespace

extern "C" void MemFS_InitDir(tMemFS_DirHdr *Dir) { Dir->FileHdr.Next = nullptr; }

extern "C" void MemFS_InitFile(tMemFS_FileHdr *File) { File->Next = nullptr; }

extern "C" int MemFS_ReadDir(tMemFS_DirHdr *Dir, int Pos, char Name[256])
{
	if (Pos < 0)
		return kEndOfDir;
	tMemFS_FileHdr *file = Dir->FirstChild;
	for (; file && Pos > 0; Pos--)
		file = file->Next;
	if (!file)
		return kEndOfDir;
	strncpy(Name, file->Name ? file->Name : "", kNameMax - 1);
	Name[kNameMax - 1] = '\0';
	return 0;
}

extern "C" tMemFS_FileHdr *MemFS_FindDir(tMemFS_DirHdr *Dir, const char *Name)
{
	if (!Name)
		return nullptr;
	for (tMemFS_FileHdr *file = Dir->FirstChild; file; file = file->Next) {
		if (file->Name && strcmp(file->Name, Name) == 0)
			return file;
	}
	return nullptr;
}

extern "C" tMemFS_FileHdr *MemFS_Remove(tMemFS_DirHdr *Dir, const char *Name)
{
	UNUSED(Dir);
	UNUSED(Name);
	Warning("'%s' unimplemented", "MemFS_Remove");
	return nullptr;
}

extern "C" int MemFS_Insert(tMemFS_DirHdr *Dir, tMemFS_FileHdr *File)
{
	UNUSED(Dir);
	UNUSED(File);
	Warning("'%s' unimplemented", "MemFS_Insert");
	return 0;
}
