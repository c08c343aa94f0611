/*
 * Running a PE program end to end: the interpreter stand-in is installed
 * as /Kovra/Libs/ld-kovra.so, and a PE program without imports whose
 * entry exits with 42 is spawned and reaped. Started directly, the
 * interpreter finds its own ELF image at the load base and refuses it with
 * status 127, as it refuses a PE program whose entry lies outside its image.
 */
#include "ktest.h"
#include "ktest_files.h"
#include <binary.h>
#include <modules.h>
#include <threads_int.h>
#include <usermode.h>
#include <heap.h>
#include <vfs.h>

extern "C" const Uint8 gUserProg_ld_kovra[], gUserProg_ld_kovra_End[];
extern "C" const Uint8 gPeProg_pe_exit[], gPeProg_pe_exit_End[];

namespace
{

using namespace ktest;

constexpr const char *kInterp = "/Kovra/Libs/ld-kovra.so";
constexpr const char *kPeProg = "/pe_exit";
constexpr const char *kPeBadEntry = "/pe_bad_entry";

Uint32 Get32(const Uint8 *P)
{
	Uint32 v;
	memcpy(&v, P, sizeof(v));
	return v;
}

// The exit program with its entry moved to the end of its image.
bool WriteBadEntry()
{
	const size_t size = (size_t)(gPeProg_pe_exit_End - gPeProg_pe_exit);
	if (size < 0x40)
		return false;
	const Uint32 opt = Get32(gPeProg_pe_exit + 0x3C) + 4 + 20;
	if (opt > size - 60)
		return false;
	Uint8 *buf = (Uint8 *)malloc(size);
	if (!buf)
		return false;
	memcpy(buf, gPeProg_pe_exit, size);
	memcpy(buf + opt + 16, buf + opt + 56, 4); // AddressOfEntryPoint = SizeOfImage
	const bool ok = WriteFile(kPeBadEntry, buf, size);
	free(buf);
	return ok;
}

struct RunCase {
	const char *Path;
	int Status;
};

constexpr RunCase kRuns[] = {
    {kPeProg, 42}, // through the interpreter, into the PE entry
    {kInterp, 127}, // no PE image at the load base
    {kPeBadEntry, 127}, // entry outside the image
};

} // namespace

KTEST_SUITE(pe_run)
{
	KCHECK_EQ(Module_EnsureLoaded("BinPE"), 0);
	// Either may exist from an earlier suite; the file writes below decide.
	(void)VFS_MkDir("/Kovra");
	(void)VFS_MkDir("/Kovra/Libs");
	KCHECK(WriteFile(kInterp, gUserProg_ld_kovra, (size_t)(gUserProg_ld_kovra_End - gUserProg_ld_kovra)));
	KCHECK(WriteFile(kPeProg, gPeProg_pe_exit, (size_t)(gPeProg_pe_exit_End - gPeProg_pe_exit)));
	KCHECK(WriteBadEntry());
	for (const RunCase &c : kRuns) {
		const char *argv[] = {c.Path, nullptr};
		KCHECK_EQ(Reap(Proc_SysSpawn(c.Path, argv, nullptr, 0, nullptr)), c.Status);
	}
	KCHECK_EQ(Heap_Validate(), 0);
}
