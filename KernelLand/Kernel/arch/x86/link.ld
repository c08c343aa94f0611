/*
 * Kernel image layout. The Multiboot header and the entry stub run at their
 * physical addresses; everything else is linked in the higher half and loaded
 * 0xC0000000 lower. The user stub page and the boot paging structures sit at
 * fixed addresses that user programs and the entry stub rely on.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(start)

KERNEL_VBASE = 0xC0000000;

SECTIONS
{
	. = 0x100000;
	gKernelBase = . + KERNEL_VBASE;
	.multiboot : AT(0x100000) {
		KEEP(*(.multiboot))
		ASSERT(. - 0x100000 <= 0x30, "multiboot header too long");
		. = ADDR(.multiboot) + 0x30;
		KEEP(*(.multiboot.text))
	}

	/* Only the kernel proper sits below the stub page; module, library and
	 * test code follows the boot structures, so the core keeps its room. */
	. = 0xC0101000;
	.text : AT(ADDR(.text) - KERNEL_VBASE) {
		*/kovra_core.dir/*(.text .text.*)
	}
	ASSERT(. <= 0xC0199000, "kernel text overruns the user stub page")

	. = 0xC0199000;
	.usertext : AT(ADDR(.usertext) - KERNEL_VBASE) {
		_UsertextBase = .;
		KEEP(*(.usertext))
		_UsertextEnd = .;
	}
	ASSERT(_UsertextEnd - _UsertextBase <= 0x1000, "user stub page too big")

	. = 0xC019A000;
	.padata : AT(ADDR(.padata) - KERNEL_VBASE) {
		KEEP(*(.padata))
	}
	ASSERT(gaInitPageDir == 0xC019A000, "boot page directory misplaced")
	ASSERT(Kernel_Stack_Top == 0xC019D000, "boot stack misplaced")

	.text.modules ALIGN(0x1000) : AT(ADDR(.text.modules) - KERNEL_VBASE) {
		*(.text .text.*)
	}

	.rodata ALIGN(0x1000) : AT(ADDR(.rodata) - KERNEL_VBASE) {
		*(.rodata .rodata.*)
		. = ALIGN(4);
		gKTestSuites = .;
		KEEP(*(SORT(ktest_suites*)))
		gKTestSuitesEnd = .;
		/* The kernel export table (tKernelSymbol records). */
		. = ALIGN(4);
		gKernelSymbols = .;
		KEEP(*(kexports))
		gKernelSymbolsEnd = .;
		/* (faulting instruction, fix-up) pairs of the user-copy routines. */
		. = ALIGN(4);
		gUserCopyFixups = .;
		KEEP(*(kextable))
		gUserCopyFixupsEnd = .;
	}
	.data ALIGN(0x1000) : AT(ADDR(.data) - KERNEL_VBASE) {
		*(.data .data.*)
		*(.padata.init)
		/* Built-in module records, in link order; written as they load. */
		. = ALIGN(4);
		gKernelModules = .;
		KEEP(*(kmodules))
		gKernelModulesEnd = .;
	}
	.init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
	ASSERT(SIZEOF(.init_array) == 0, "the kernel runs no global constructors")
	.bss ALIGN(0x1000) : AT(ADDR(.bss) - KERNEL_VBASE) {
		*(COMMON)
		*(.bss .bss.*)
	}
	. = ALIGN(0x1000);
	gKernelEnd = .;
	ASSERT(gKernelEnd <= 0xC0400000, "kernel image must fit the first 4 MiB")

	/DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
