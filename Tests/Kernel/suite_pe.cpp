/*
 * The PE type through Binary_Load: a crafted PE program in the root file
 * system is described and refused because its interpreter does not exist;
 * its cached description, mapped by hand, puts each section at its
 * address, also when FileAlignment 0x200 puts the raw data at offsets no
 * page-granular file mapping can place. A PE file of a foreign machine is refused before anything is
 * mapped. Loading runs in a cloned process,
 * which reports through its exit status.
 */
#include "ktest.h"
#include "ktest_files.h"
#include <binary.h>
#include <modules.h>
#include <pe.h>
#include <threads_int.h>
#include <usermode.h>
#include <heap.h>
#include <mm_virt.h>
#include <vfs.h>

namespace
{

using ktest::Reap;
using ktest::WriteFile;

constexpr tVAddr kBase = 0x30000000;
constexpr tVAddr kBadBase = 0x31000000;
constexpr tVAddr kPackedBase = 0x32000000;
constexpr size_t kFileSize = 0x3000;
constexpr Uint8 kCode = 0xC3, kData = 0x5A;

// Headers, .text (0x100 bytes of a FileAlign-byte raw block) and .data
// (FileAlign bytes from the file, zero-filled to 0x2000), each raw block
// FileAlign-aligned in the file.
void Craft(Uint8 *Buf, Uint32 ImageBase, Uint16 Machine, Uint32 FileAlign)
{
	memset(Buf, 0, kFileSize);
	tPE_DOS_HEADER dos = {};
	dos.Ident = PE_DOS_IDENT;
	dos.PeHdrOffs = 0x80;
	memcpy(Buf, &dos, sizeof(dos));
	tPE_IMAGE_HEADERS h = {};
	h.Signature = PE_SIGNATURE;
	h.FileHeader.Machine = Machine;
	h.FileHeader.SectionCount = 2;
	h.FileHeader.OptHeaderSize = sizeof(tPE_OPT_HEADER);
	h.FileHeader.Flags = 0x103;
	h.OptHeader.Magic = PE_OPT_MAGIC_PE32;
	h.OptHeader.EntryPoint = 0x1000;
	h.OptHeader.ImageBase = ImageBase;
	h.OptHeader.SectionAlignment = 0x1000;
	h.OptHeader.FileAlignment = FileAlign;
	h.OptHeader.ImageSize = 0x4000;
	h.OptHeader.HeaderSize = FileAlign;
	h.OptHeader.NumberOfDirEntries = PE_DIR_ENTRIES;
	memcpy(Buf + 0x80, &h, sizeof(h));
	const tPE_SECTION_HEADER sects[2] = {
	    {{'.', 't', 'e', 'x', 't'}, 0x100, 0x1000, FileAlign, FileAlign, 0, 0, 0, 0, 0x60000020},
	    {{'.', 'd', 'a', 't', 'a'}, 0x2000, 0x2000, FileAlign, 2 * FileAlign, 0, 0, 0, 0, 0xC0000040},
	};
	memcpy(Buf + 0x80 + sizeof(h), sects, sizeof(sects));
	memset(Buf + FileAlign, kCode, FileAlign);
	memset(Buf + 2 * FileAlign, kData, FileAlign);
}

bool Holds(tVAddr Addr, size_t Length, Uint8 Value)
{
	const Uint8 *p = (const Uint8 *)Addr;
	for (size_t i = 0; i < Length; i++) {
		if (p[i] != Value)
			return false;
	}
	return true;
}

// The description Binary_Load cached for Path.
tBinary *Cached(const char *Path)
{
	const int fd = VFS_Open(Path, VFS_OPEN_READ);
	if (fd == -1)
		return nullptr;
	tFInfo info;
	const bool known = VFS_FInfo(fd, &info, 0) >= 0;
	VFS_Close(fd);
	return known ? Binary_GetInfo(info.mount, info.inode) : nullptr;
}

// The program at Path, crafted at Base with FileAlign: refused for its
// missing interpreter, then its cached description mapped by hand. A bit
// per check that failed, 0 when all hold.
int CheckProgram(const char *Path, tVAddr Base, size_t FileAlign)
{
	int bad = 0;
	Uint entry = 0;
	// The interpreter is checked before anything is mapped.
	if (Binary_Load(Path, &entry) != 0 || MM_GetPhysAddr((void *)Base))
		bad |= 1;
	tBinary *bin = Cached(Path);
	if (!bin || bin->NumSections != 3 || bin->Base != Base || bin->Entry != Base + 0x1000 ||
	    !bin->Interpreter || strcmp(bin->Interpreter, gsPE_DefaultInterpreter) != 0)
		return bad | 32;
	// Mapped by hand, the sections land at their addresses.
	if (Binary_MapIn(bin, Path, BIN_USER_LOADMIN, BIN_USER_LOADMAX) != Base)
		return bad | 64;
	const Uint8 *img = (const Uint8 *)Base;
	if (!MM_GetPhysAddr((void *)Base) || img[0] != 'M' || img[1] != 'Z')
		bad |= 2;
	if (!MM_GetPhysAddr((void *)(Base + 0x1000)) || !Holds(Base + 0x1000, 0x100, kCode) ||
	    !(MM_GetFlags((void *)(Base + 0x1000)) & MM_PAGE_READONLY))
		bad |= 4;
	if (!MM_GetPhysAddr((void *)(Base + 0x2000)) || !Holds(Base + 0x2000, FileAlign, kData) ||
	    !Holds(Base + 0x2000 + FileAlign, 0x2000 - FileAlign, 0))
		bad |= 8;
	return bad;
}

// In a new process, which reports through its exit status (eight bits):
// CheckProgram's bits, and 16 when the foreign machine's file was not
// refused cleanly.
tTID StartLoad(const char *Path, tVAddr Base, size_t FileAlign)
{
	const tPID child = Proc_Clone(CLONE_VM | CLONE_NO_USER_COPY);
	if (child == 0) {
		int bad = CheckProgram(Path, Base, FileAlign);
		Uint entry = 0;
		if (Binary_Load("/pe_bad", &entry) != 0 || MM_GetPhysAddr((void *)kBadBase))
			bad |= 16;
		Threads_Exit(0, bad);
	}
	return child;
}

} // namespace

KTEST_SUITE(pe_load)
{
	KCHECK_EQ(Module_EnsureLoaded("BinPE"), 0);
	Uint8 *buf = (Uint8 *)malloc(kFileSize);
	KCHECK(buf != nullptr);
	if (!buf)
		return;
	Craft(buf, kBase, PE_MACHINE_I386, 0x1000);
	KCHECK(WriteFile("/pe_prog", buf, kFileSize));
	// FileAlignment 0x200: no section's file offset shares its address's page offset.
	Craft(buf, kPackedBase, PE_MACHINE_I386, 0x200);
	KCHECK(WriteFile("/pe_packed", buf, 0x600));
	Craft(buf, kBadBase, 0x8664, 0x1000);
	KCHECK(WriteFile("/pe_bad", buf, kFileSize));
	free(buf);
	KCHECK_EQ(Reap(StartLoad("/pe_prog", kBase, 0x1000)), 0);
	KCHECK_EQ(Reap(StartLoad("/pe_packed", kPackedBase, 0x200)), 0);
}
