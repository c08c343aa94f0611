/*
 * kmain: the fixed start-up order of the whole kernel, run on the boot
 * thread with interrupts off. Each step completes before the next; the boot
 * thread ends as thread zero, asleep for ever once System_Init has started
 * everything else.
 */
#include <kovra.h>
#include <mboot.h>

extern "C" {
extern const char gsBuildInfo[];
extern char gKernelBase[], gKernelEnd[];

// Later stages of start-up; each joins as its subsystem is linked in.
__attribute__((weak)) void MM_PreinitVirtual(void);
__attribute__((weak)) void VBE_int_SetBootMode(Uint16 Mode, void *ModeInfo);
__attribute__((weak)) void MM_Install(int NPMemRanges, tPMemMapEnt *PMemRanges);
__attribute__((weak)) void MM_InstallVirtual(void);
__attribute__((weak)) void Heap_Install(void);
__attribute__((weak)) void Time_Setup(void);
__attribute__((weak)) void Threads_Init(void);
__attribute__((weak)) int ACPICA_Initialise(void);
__attribute__((weak)) int VFS_Init(void);
__attribute__((weak)) void System_Init(char *CommandLine);
__attribute__((weak)) void Threads_Sleep(void);
// In-kernel test suites; linked into the test image only.
__attribute__((weak)) void KTest_Main(const char *CommandLine);
}

namespace {

constexpr int kMaxMemMapEnts = 16;

Uint64 ReadTSC()
{
	Uint32 lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return ((Uint64)hi << 32) | lo;
}

Uint8 ReadCMOS(Uint8 Reg)
{
	outb(0x70, Reg);
	return inb(0x71);
}

// The shared generator feeds sequence numbers and handle cookies, so it must
// not start from the same state on every boot.
void SeedRandom()
{
	Uint64 entropy = ReadTSC();
	entropy ^= (Uint64)ReadCMOS(0x00) << 32 | (Uint64)ReadCMOS(0x02) << 40 | (Uint64)ReadCMOS(0x04) << 48 |
		   (Uint64)ReadCMOS(0x07) << 56;
	Lib_SeedRandom(entropy);
}

} // namespace

extern "C" {

// Checks the loader's magic. Multiboot 2 has a message of its own.
void Arch_CheckMultibootMagic(Uint MbMagic)
{
	if (MbMagic == MULTIBOOT_MAGIC)
		return;
	if (MbMagic == MULTIBOOT2_MAGIC)
		Panic("Multiboot 2 not yet supported");
	Panic("Multiboot magic invalid %08x, expected %08x or %08x\n", MbMagic, MULTIBOOT_MAGIC, MULTIBOOT2_MAGIC);
}

int kmain(Uint MbMagic, void *MbInfoPtr)
{
	LogF("%s\r\n", gsBuildInfo);
	SeedRandom();

	if (MM_PreinitVirtual)
		MM_PreinitVirtual();

	Arch_CheckMultibootMagic(MbMagic);

	const tMBoot_Info *loaderInfo = (const tMBoot_Info *)((tVAddr)MbInfoPtr + KERNEL_BASE);
	if (!((tVAddr)MbInfoPtr < 4 * 1024 * 1024 - sizeof(tMBoot_Info)))
		Panic("%s:%i - %s: Assertion 'mbInfo < 4*1024*1024' failed", "arch/x86/main", 50, "kmain");
	if ((loaderInfo->Flags & 0x4) && !(loaderInfo->CommandLine < 4 * 1024 * 1024))
		Panic("%s:%i - %s: Assertion 'mbInfo->CommandLine < 4*1024*1024' failed", "arch/x86/main", 56,
		      "kmain");
	// Loader memory is free as far as the memory map knows: keep copies.
	tMBoot_Info *mbInfo = Multiboot_CopyBootData(loaderInfo);

	tPMemMapEnt pmemMap[kMaxMemMapEnts];
	const tPAddr kstart = (tPAddr)((tVAddr)gKernelBase - KERNEL_BASE);
	const tPAddr kend = (tPAddr)((tVAddr)gKernelEnd - KERNEL_BASE);
	const int nPMemMapEnts = Multiboot_LoadMemoryMap(mbInfo, KERNEL_BASE, pmemMap, kMaxMemMapEnts, kstart, kend);

	Debug("mbInfo->Flags = 0x%x", mbInfo->Flags);

	if (mbInfo->Flags & MBOOT_FLAG_VBE) {
		if (!(mbInfo->vbe_mode_info < 4 * 1024 * 1024))
			Panic("%s:%i - %s: Assertion 'mbInfo->vbe_mode_info < 4*1024*1024' failed", "arch/x86/main",
			      73, "kmain");
		if (VBE_int_SetBootMode)
			VBE_int_SetBootMode(mbInfo->vbe_mode, (void *)(tVAddr)(mbInfo->vbe_mode_info + KERNEL_BASE));
	}

	if (MM_Install)
		MM_Install(nPMemMapEnts, pmemMap);
	if (MM_InstallVirtual)
		MM_InstallVirtual();
	if (Heap_Install)
		Heap_Install();
	if (Time_Setup)
		Time_Setup();
	if (Threads_Init)
		Threads_Init();
	if (ACPICA_Initialise)
		ACPICA_Initialise();

	Log_Log("Arch", "Starting VFS...");
	if (VFS_Init)
		VFS_Init();

	gaArch_BootModules = Multiboot_LoadModules(mbInfo, KERNEL_BASE, &giArch_NumBootModules);

	if (KTest_Main)
		KTest_Main(gsBootCmdLine);

	Log_Log("Arch", "Starting system");
	if (System_Init)
		System_Init(gsBootCmdLine);

	for (;;) {
		if (Threads_Sleep)
			Threads_Sleep();
		else
			__asm__ __volatile__("hlt");
	}
}

// Early text output straight into the VGA text buffer, until the terminals
// own the screen: after that a line would land on a terminal's picture.
static int giStartupPrintLine;
static volatile bool gbStartupPrintStopped;

void StartupPrint_Stop(void) { gbStartupPrintStopped = true; }

void StartupPrint(const char *Str)
{
	if (gbStartupPrintStopped)
		return;
	volatile Uint16 *buf = (volatile Uint16 *)(KERNEL_BASE + 0xB8000);
	int i = 0;
	for (; Str[i]; i++) {
		const int cell = giStartupPrintLine * 80 + i;
		if (cell >= 80 * 25)
			break;
		buf[cell] = 0x0700 | (Uint8)Str[i];
	}
	for (; i < 80; i++)
		buf[giStartupPrintLine * 80 + i] = 0x0720;

	if (giStartupPrintLine < 24) {
		giStartupPrintLine++;
	} else {
		for (int c = 0; c < 80 * 24; c++)
			buf[c] = buf[c + 80];
		for (int c = 0; c < 80; c++)
			buf[24 * 80 + c] = 0;
	}
}

} // extern "C"
