/*
 * Binaries: the registered executable formats, the cache of parsed
 * descriptions, mapping an image's sections, kernel libraries (modules
 * mapped in the module window) and the symbol lookup that binds modules to
 * the kernel's export table.
 *
 * Descriptions are cached by mount and inode and never freed. A file with
 * no mount (a memory file) has no lasting identity - its "inode" is an
 * address that the next memory file may reuse - so its description is
 * never cached.
 *
 * Kernel-window sections are copied into fresh private pages rather than
 * mapped from the file: the image must outlive the file (a boot module's
 * memory is freed once loaded), and the relocator writes into it.
 *
 * Locks: glBinListLock guards insertion into the cache (lookups walk it
 * unlocked; records are pushed at the head and never freed). glKBinListLock
 * guards the kernel-library list, walks included, since Binary_Unload frees
 * records. gBinary_KernelMapLock makes choosing room in the module window,
 * mapping there and recording the library one step; gBinary_RelocLock
 * makes relocating a library and recording that it was done one step.
 * gBinary_InterpLock guards the interpreter list, gBinary_TypesLock the
 * insertion of formats.
 */
#include <kovra.h>
#include <binary.h>
#include <mm_virt.h>
#include <usermode.h>
#include <modules.h>
#include <mutex.h>
#include <threads.h>
#include <vfs.h>

extern "C" {
extern tBinaryType *gRegBinTypes;
extern tShortSpinlock glKBinListLock;
extern tKernelBin *glLoadedKernelLibs GUARDED_BY(glKBinListLock);
}

namespace
{

constexpr tVAddr kPage = PAGE_SIZE;
constexpr tVAddr kPageMask = PAGE_SIZE - 1;
constexpr tVAddr kPlacementStep = 0x10000;

tShortSpinlock gBinary_TypesLock;
tMutex gBinary_InterpLock;
tMutex gBinary_KernelMapLock;
tMutex gBinary_RelocLock;

inline tVAddr PageDown(Uint64 Addr)
{
	return (tVAddr)(Addr & ~(Uint64)kPageMask);
}

// Pages of [Addr, Addr + Len), Len > 0.
inline Uint PageCount(Uint64 Addr, Uint64 Len)
{
	return (Uint)(((Addr + Len + kPageMask) >> 12) - (Addr >> 12));
}

tBinaryType *TypeOf(const void *Base, Uint8 Bytes[4]);

// The section moved so that the preferred base's page lands on Page.
inline Uint64 SectionAddr(const tBinary *Bin, const tBinarySection &Sect, Uint64 Page)
{
	return Page + (Sect.Virtual - PageDown(Bin->Base));
}

// The bytes a section takes once mapped: its memory image, or its file
// bytes when a header gives more of them.
inline Uint64 SectionSpan(const tBinarySection &Sect)
{
	return Sect.MemSize > Sect.FileSize ? Sect.MemSize : Sect.FileSize;
}

// No two sections claim the same bytes: a later one would silently
// replace what an earlier one mapped.
bool SectionsDisjoint(const tBinary *Bin)
{
	for (int i = 0; i < Bin->NumSections; i++) {
		const tBinarySection &s = Bin->LoadSections[i];
		for (int j = i + 1; j < Bin->NumSections; j++) {
			const tBinarySection &t = Bin->LoadSections[j];
			if (s.MemSize && t.MemSize && (Uint64)s.Virtual < (Uint64)t.Virtual + t.MemSize &&
			    (Uint64)t.Virtual < (Uint64)s.Virtual + s.MemSize)
				return false;
		}
	}
	return true;
}

// Every section, whole pages of it, fits below LoadMax, at or above
// LoadMin, over free pages; a user image also keeps clear of the user stack.
bool FitsAt(const tBinary *Bin, Uint64 Page, tVAddr LoadMin, tVAddr LoadMax)
{
	for (int i = 0; i < Bin->NumSections; i++) {
		const tBinarySection &s = Bin->LoadSections[i];
		const Uint64 a = SectionAddr(Bin, s, Page);
		const Uint64 end = (a + SectionSpan(s) + kPageMask) & ~(Uint64)kPageMask;
		if (a < LoadMin || end > LoadMax)
			return false;
		if (LoadMax <= MM_USER_MAX && SectionSpan(s) && a < USER_STACK_TOP && end > USER_STACK_BASE)
			return false;
		if (s.MemSize && !Binary_int_CheckMemFree((tVAddr)a, s.MemSize))
			return false;
	}
	return true;
}

// The page the image's base page goes to, 0 when there is no room.
Uint64 ChooseBase(const tBinary *Bin, tVAddr LoadMin, tVAddr LoadMax)
{
	if (!SectionsDisjoint(Bin))
		return 0;
	const tVAddr preferred = PageDown(Bin->Base);
	if (Bin->Base != 0) {
		bool free = true;
		for (int i = 0; free && i < Bin->NumSections; i++) {
			const tBinarySection &s = Bin->LoadSections[i];
			free = s.MemSize == 0 || Binary_int_CheckMemFree(s.Virtual, s.MemSize);
		}
		if (free) {
			if (Bin->Base < LoadMin)
				return 0;
			if (FitsAt(Bin, preferred, LoadMin, LoadMax))
				return preferred;
		}
	}
	if (LoadMax < LoadMin)
		return 0;
	for (Uint64 cand = LoadMax & ~(Uint64)(kPlacementStep - 1); cand >= LoadMin; cand -= kPlacementStep) {
		if (FitsAt(Bin, cand, LoadMin, LoadMax))
			return cand;
		if (cand < kPlacementStep)
			break;
	}
	return 0;
}

// Copies a section into fresh zeroed kernel pages. The first page, when
// fresh, also gets the file bytes before the section on it (as a file
// mapping would), so the file header lands at the image's base.
bool CopyInSection(int FD, const tBinarySection &Sect, tVAddr Addr)
{
	if (Sect.MemSize == 0)
		return true;
	const tVAddr first = PageDown(Addr);
	const Uint pages = PageCount(Addr, Sect.MemSize);
	bool firstFresh = false;
	for (Uint i = 0; i < pages; i++) {
		void *page = (void *)(first + i * kPage);
		if (MM_GetPhysAddr(page))
			continue;
		if (!MM_Allocate(page))
			return false;
		memset(page, 0, kPage);
		if (i == 0)
			firstFresh = true;
	}
	if (Sect.FileSize == 0)
		return true;
	const tVAddr prefix = Addr - first;
	Uint64 offset = Sect.Offset;
	size_t length = Sect.FileSize;
	tVAddr dest = Addr;
	if (firstFresh && offset >= prefix) {
		offset -= prefix;
		length += prefix;
		dest = first;
	}
	return VFS_ReadAt(FD, offset, length, (void *)dest) == length;
}

// Read-only sections become read-only pages, except pages they share with
// a writable section.
void ProtectKernelSections(const tBinary *Bin, Uint64 Page)
{
	for (int i = 0; i < Bin->NumSections; i++) {
		const tBinarySection &s = Bin->LoadSections[i];
		if (!(s.Flags & BIN_SECTFLAG_RO) || s.MemSize == 0)
			continue;
		const Uint64 a = SectionAddr(Bin, s, Page);
		for (Uint p = 0; p < PageCount(a, s.MemSize); p++) {
			const tVAddr page = PageDown(a) + p * kPage;
			bool shared = false;
			for (int j = 0; j < Bin->NumSections && !shared; j++) {
				const tBinarySection &w = Bin->LoadSections[j];
				if ((w.Flags & BIN_SECTFLAG_RO) || w.MemSize == 0)
					continue;
				const Uint64 wa = SectionAddr(Bin, w, Page);
				shared = page >= PageDown(wa) &&
				         page < PageDown(wa) + PageCount(wa, w.MemSize) * kPage;
			}
			if (!shared)
				MM_SetFlags((void *)page, MM_PAGE_READONLY, MM_PAGE_READONLY);
		}
	}
}

// Gives back every page of the sections (all were free before the mapping).
void UnmapKernelSections(const tBinary *Bin, Uint64 Page)
{
	for (int i = 0; i < Bin->NumSections; i++) {
		const tBinarySection &s = Bin->LoadSections[i];
		if (s.MemSize == 0)
			continue;
		const Uint64 a = SectionAddr(Bin, s, Page);
		for (Uint p = 0; p < PageCount(a, s.MemSize); p++) {
			void *page = (void *)(PageDown(a) + p * kPage);
			if (MM_GetPhysAddr(page))
				MM_Deallocate(page);
		}
	}
}

bool ReadInUserSection(int FD, const tBinarySection &Sect, tVAddr Addr, int Prot)
{
	const size_t length = Sect.MemSize > Sect.FileSize ? Sect.MemSize : Sect.FileSize;
	if (VFS_MMap((void *)Addr, length, Prot | MMAP_WRITE, MMAP_PRIVATE | MMAP_FIXED | MMAP_ANONYMOUS,
	             -1, 0) != (void *)Addr)
		return false;
	if (VFS_ReadAt(FD, Sect.Offset, Sect.FileSize, (void *)Addr) != Sect.FileSize)
		return false;
	if (!(Prot & MMAP_WRITE)) {
		for (Uint p = 0; p < PageCount(Addr, length); p++)
			MM_SetFlags((void *)(PageDown(Addr) + p * kPage), MM_PAGE_READONLY, MM_PAGE_READONLY);
	}
	return true;
}

bool MapUserSection(int FD, const tBinarySection &Sect, tVAddr Addr)
{
	int prot = MMAP_READ;
	if (!(Sect.Flags & BIN_SECTFLAG_RO))
		prot |= MMAP_WRITE;
	if (Sect.Flags & BIN_SECTFLAG_EXEC)
		prot |= MMAP_EXEC;
	// The zero fill past FileSize writes into the last file page: shared,
	// that write would reach the file's cached pages.
	const bool shared = (Sect.Flags & BIN_SECTFLAG_RO) && Sect.MemSize <= Sect.FileSize;
	const int share = shared ? MMAP_SHARED : MMAP_PRIVATE;
	// mmap maps whole file pages: file data whose offset within its page
	// differs from the address's (PE FileAlignment 0x200) is read into
	// anonymous memory instead.
	if (Sect.FileSize && ((Sect.Offset ^ Addr) & kPageMask))
		return ReadInUserSection(FD, Sect, Addr, prot);
	if (Sect.FileSize &&
	    VFS_MMap((void *)Addr, Sect.FileSize, prot, share | MMAP_FIXED, FD, Sect.Offset) != (void *)Addr)
		return false;
	if (Sect.MemSize > Sect.FileSize) {
		void *rest = (void *)(Addr + Sect.FileSize);
		if (VFS_MMap(rest, Sect.MemSize - Sect.FileSize, prot,
		             MMAP_PRIVATE | MMAP_FIXED | MMAP_ANONYMOUS, -1, 0) != rest)
			return false;
	}
	return true;
}

int OpenBinary(const tBinary *Bin, const char *Path)
{
	return Bin->MountID ? VFS_OpenInode(Bin->MountID, Bin->Inode, VFS_OPEN_READ)
	                    : VFS_Open(Path, VFS_OPEN_READ);
}

// Binary_MapIn without the module-window lock.
tVAddr MapIn(tBinary *Bin, const char *Path, tVAddr LoadMin, tVAddr LoadMax)
{
	__atomic_fetch_add(&Bin->ReferenceCount, 1, __ATOMIC_RELAXED);
	const Uint64 page = ChooseBase(Bin, LoadMin, LoadMax);
	if (!page) {
		Log_Warning("Binary", "Executable '%s' cannot be loaded, no space", Path);
		Binary_Dereference(Bin);
		return 0;
	}
	const int fd = OpenBinary(Bin, Path);
	if (fd == -1) {
		Binary_Dereference(Bin);
		return 0;
	}
	const bool kernel = LoadMin >= KERNEL_BASE;
	bool ok = true;
	for (int i = 0; ok && i < Bin->NumSections; i++) {
		const tBinarySection &s = Bin->LoadSections[i];
		const tVAddr a = (tVAddr)SectionAddr(Bin, s, page);
		ok = kernel ? CopyInSection(fd, s, a) : MapUserSection(fd, s, a);
	}
	VFS_Close(fd);
	if (!ok) {
		Log_Warning("Binary", "Executable '%s' could not be mapped", Path);
		if (kernel)
			UnmapKernelSections(Bin, page);
		Binary_Dereference(Bin);
		return 0;
	}
	if (kernel)
		ProtectKernelSections(Bin, page);
	const tVAddr base = (tVAddr)page + (Bin->Base & kPageMask);
	Log_Debug("Binary", "PID %i - Mapped '%s' to %p", Threads_GetPID(), Path, (void *)base);
	return base;
}

tBinaryType *TypeOf(const void *Base, Uint8 Bytes[4])
{
	memset(Bytes, 0, 4);
	if (!Base || !MM_IsValidBuffer((tVAddr)Base, 4))
		return nullptr;
	memcpy(Bytes, Base, 4);
	const Uint32 word =
	    (Uint32)Bytes[0] | (Uint32)Bytes[1] << 8 | (Uint32)Bytes[2] << 16 | (Uint32)Bytes[3] << 24;
	for (tBinaryType *t = gRegBinTypes; t; t = t->Next) {
		if ((word & t->Mask) == t->Ident)
			return t;
	}
	return nullptr;
}

// The kernel-library record of Base; the caller holds glKBinListLock.
tKernelBin *FindKernelBin(const void *Base) REQUIRES(glKBinListLock)
{
	for (tKernelBin *kb = glLoadedKernelLibs; kb; kb = kb->Next) {
		if (kb->Base == Base)
			return kb;
	}
	return nullptr;
}

} // namespace

extern "C" {

tBinaryType *gRegBinTypes = &gELF_Info;
tBinary *glLoadedBinaries;
tShortSpinlock glBinListLock;
tShortSpinlock glKBinListLock;
tKernelBin *glLoadedKernelLibs;
char **gsaRegInterps;
int giRegInterps;

int Binary_RegisterType(tBinaryType *Type)
{
	ShortLockGuard lock(&gBinary_TypesLock);
	Type->Next = gRegBinTypes;
	gRegBinTypes = Type;
	return 1;
}

char *Binary_RegInterp(const char *Path)
{
	if (!Path)
		return nullptr;
	MutexGuard lock(&gBinary_InterpLock);
	for (int i = 0; i < giRegInterps; i++) {
		if (strcmp(gsaRegInterps[i], Path) == 0)
			return gsaRegInterps[i];
	}
	char *copy = strdup(Path);
	if (!copy)
		return nullptr;
	char **list = (char **)realloc(gsaRegInterps, (giRegInterps + 1) * sizeof(char *));
	if (!list) {
		free(copy);
		return nullptr;
	}
	list[giRegInterps++] = copy;
	gsaRegInterps = list;
	return copy;
}

tBinary *Binary_GetInfo(tMount MountID, tInode Inode)
{
	if (MountID == 0)
		return nullptr;
	for (tBinary *b = glLoadedBinaries; b; b = b->Next) {
		if (b->MountID == MountID && b->Inode == Inode)
			return b;
	}
	return nullptr;
}

tBinary *Binary_DoLoad(tMount MountID, tInode Inode, const char *Path)
{
	const int fd = MountID ? VFS_OpenInode(MountID, Inode, VFS_OPEN_READ) : VFS_Open(Path, VFS_OPEN_READ);
	if (fd == -1)
		return nullptr;
	Uint8 ident[4] = {0, 0, 0, 0};
	const size_t got = VFS_ReadAt(fd, 0, 4, ident);
	VFS_Seek(fd, 0, VFS_SEEK_SET);
	tBinaryType *type = nullptr;
	if (got == 4) {
		const Uint32 word = (Uint32)ident[0] | (Uint32)ident[1] << 8 | (Uint32)ident[2] << 16 |
		                    (Uint32)ident[3] << 24;
		for (tBinaryType *t = gRegBinTypes; t && !type; t = t->Next) {
			if ((word & t->Mask) == t->Ident)
				type = t;
		}
	}
	if (!type) {
		VFS_Close(fd);
		Log_Warning("Binary", "'%s' is an unknown file type. (%02x %02x %02x %02x)", Path, ident[0],
		            ident[1], ident[2], ident[3]);
		return nullptr;
	}
	tBinary *bin = type->Load(fd);
	VFS_Close(fd);
	if (!bin)
		return nullptr;
	bin->MountID = MountID;
	bin->Inode = Inode;
	bin->ReferenceCount = 0;
	if (MountID != 0) {
		ShortLockGuard lock(&glBinListLock);
		bin->Next = glLoadedBinaries;
		glLoadedBinaries = bin;
	}
	return bin;
}

int Binary_int_CheckMemFree(tVAddr Start, size_t Length)
{
	if (Length == 0)
		return 1;
	const Uint pages = PageCount(Start, Length);
	for (Uint i = 0; i < pages; i++) {
		if (MM_GetPhysAddr((const void *)(PageDown(Start) + i * kPage)))
			return 0;
	}
	return 1;
}

void Binary_Dereference(tBinary *Binary)
{
	__atomic_fetch_sub(&Binary->ReferenceCount, 1, __ATOMIC_RELAXED);
}

tVAddr Binary_MapIn(tBinary *Binary, const char *Path, tVAddr LoadMin, tVAddr LoadMax)
{
	if (LoadMin >= KERNEL_BASE) {
		MutexGuard lock(&gBinary_KernelMapLock);
		return MapIn(Binary, Path, LoadMin, LoadMax);
	}
	return MapIn(Binary, Path, LoadMin, LoadMax);
}

void *Binary_LoadKernel(const char *File)
{
	const int fd = VFS_Open(File, VFS_OPEN_READ);
	if (fd == -1)
		return nullptr;
	tFInfo info;
	const bool known = VFS_FInfo(fd, &info, 0) >= 0;
	VFS_Close(fd);
	if (!known)
		return nullptr;

	tBinary *bin = Binary_GetInfo(info.mount, info.inode);
	if (!bin)
		bin = Binary_DoLoad(info.mount, info.inode, File);
	if (!bin)
		return nullptr;

	MutexGuard mapLock(&gBinary_KernelMapLock);
	{
		ShortLockGuard lock(&glKBinListLock);
		for (tKernelBin *kb = glLoadedKernelLibs; kb; kb = kb->Next) {
			if (kb->Info == bin)
				return kb->Base;
		}
	}
	tKernelBin *kb = (tKernelBin *)calloc(1, sizeof(tKernelBin));
	if (!kb)
		return nullptr;
	__atomic_fetch_add(&bin->ReferenceCount, 1, __ATOMIC_RELAXED);
	const tVAddr base = MapIn(bin, File, BIN_KERNEL_LOADMIN, BIN_KERNEL_LOADMAX);
	if (!base) {
		Binary_Dereference(bin);
		free(kb);
		return nullptr;
	}
	// The file header lies at the start of the base page.
	kb->Base = (void *)PageDown(base);
	kb->Info = bin;
	ShortLockGuard lock(&glKBinListLock);
	kb->Next = glLoadedKernelLibs;
	glLoadedKernelLibs = kb;
	return kb->Base;
}

int Binary_Relocate(void *Base)
{
	Uint8 b[4];
	tBinaryType *type = TypeOf(Base, b);
	if (!type) {
		Log_Warning("BIN", "%p is an unknown file type. (%02x %02x %02x %02x)", Base, b[0], b[1],
		            b[2], b[3]);
		return 0;
	}
	MutexGuard relocLock(&gBinary_RelocLock);
	tKernelBin *kb;
	{
		ShortLockGuard lock(&glKBinListLock);
		kb = FindKernelBin(Base);
		// A second pass would move every symbol and pointer again.
		if (kb && kb->Relocated)
			return kb->RelocateResult;
	}
	const int result = type->Relocate(Base);
	if (kb) {
		ShortLockGuard lock(&glKBinListLock);
		if (FindKernelBin(Base) == kb) {
			kb->RelocateResult = result;
			kb->Relocated = 1;
		}
	}
	return result;
}

int Binary_FindSymbol(void *Base, const char *Name, Uint *Val)
{
	Uint8 b[4];
	tBinaryType *type = TypeOf(Base, b);
	if (!type) {
		Log_Warning("BIN", "Binary_FindSymbol - %p is an unknown file type. (%02x %02x %02x %02x)",
		            Base, b[0], b[1], b[2], b[3]);
		return 0;
	}
	return type->GetSymbol(Base, Name, Val);
}

void Binary_Unload(void *Base)
{
	if ((tVAddr)Base < KERNEL_BASE) {
		Log_Warning("Binary", "Unloading user binaries is currently unimplemented");
		return;
	}
	tKernelBin *kb = nullptr;
	{
		ShortLockGuard lock(&glKBinListLock);
		for (tKernelBin **link = &glLoadedKernelLibs; *link; link = &(*link)->Next) {
			if ((*link)->Base == Base) {
				kb = *link;
				*link = kb->Next;
				break;
			}
		}
	}
	if (!kb)
		return;
	Binary_Dereference(kb->Info);
	free(kb);
}

int Binary_ImageContains(void *Base, const void *Addr, size_t Length)
{
	ShortLockGuard lock(&glKBinListLock);
	tKernelBin *kb = FindKernelBin(Base);
	if (!kb || !kb->Info)
		return 0;
	const tVAddr a = (tVAddr)Addr;
	for (int i = 0; i < kb->Info->NumSections; i++) {
		const tBinarySection &sect = kb->Info->LoadSections[i];
		const tVAddr start = (tVAddr)Base + (sect.Virtual - kb->Info->Base);
		if (a >= start && a - start <= sect.MemSize && Length <= sect.MemSize - (a - start))
			return 1;
	}
	return 0;
}

int Binary_GetSymbolEx(const char *Name, Uint *Value)
{
	for (const tKernelSymbol *sym = gKernelSymbols; sym < gKernelSymbolsEnd; sym++) {
		// An export whose owner is not linked in has no address.
		if (sym->Value && strcmp(sym->Name, Name) == 0) {
			*Value = sym->Value;
			return 1;
		}
	}

	void *unknown = nullptr;
	Uint8 unknownBytes[4] = {0, 0, 0, 0};
	{
		ShortLockGuard lock(&glKBinListLock);
		for (tKernelBin *kb = glLoadedKernelLibs; kb; kb = kb->Next) {
			// An image not (yet) relocated has no usable addresses; this also
			// keeps an image from binding against itself while it is relocated.
			if (!kb->Relocated || !kb->RelocateResult)
				continue;
			Uint8 b[4];
			tBinaryType *type = TypeOf(kb->Base, b);
			if (!type) {
				if (!unknown) {
					unknown = kb->Base;
					memcpy(unknownBytes, b, 4);
				}
				continue;
			}
			if (type->GetSymbol(kb->Base, Name, Value))
				return 1;
		}
	}
	if (unknown)
		Log_Warning("BIN", "Binary_FindSymbol - %p is an unknown file type. (%02x %02x %02x %02x)",
		            unknown, unknownBytes[0], unknownBytes[1], unknownBytes[2], unknownBytes[3]);
	Log_Warning("BIN", "Unable to find symbol '%s'", Name);
	return 0;
}

int Binary_GetSymbol(const char *Name, Uint *Val)
{
	return Binary_GetSymbolEx(Name, Val);
}

} // extern "C"
