"""Boot entry, memory map, boot modules, primitives and the log."""
import checks
from boottest import BANNER, STARTED, Scenario, ktest, panics

HEXDUMP = [
    r"\d{14} Dump \(Hexdump of \*0x[0-9A-F]+\+20\)",
    r"\d{14} Log: 0000: 48 65 6C 6C 6F 2C 20 77  6F 72 6C 64 21 00 01 7F  Hello, w orld!\.\.\.\n",
    r"\d{14} Log: 0010: 78 79 7A 7E " + " " * 36 + r" xyz~\n",
]
LONG_TEXT = "".join(chr(ord("a") + i % 26) for i in range(254))

SCENARIOS = [
    Scenario("banner", expect=[BANNER, r"\[Arch    \] 0 - Starting VFS\.\.\.", STARTED],
             checks=[checks.log_format, checks.memory_map]),
    # Start-up prints over the top of the screen, so the entry stub's cells
    # are read while the test image holds the boot before that.
    Scenario("stub-cells", image="test", append="ktest=hold", until=r"ktest: holding",
             checks=[checks.vga_progress_cells], memory_reads=[("vga", 0xB8000, 12)]),
    Scenario("memmap-16M", mem="16M", checks=[checks.memory_map]),
    Scenario("memmap-3G", mem="3G", checks=[checks.memory_map]),
    Scenario("modules", image="test", append="ktest=bootinfo root=/x \"quoted word\"",
             modules=[("alpha.txt", b"first module\n", "alpha.txt arg1 arg2"),
                      ("beta.bin", bytes(range(256)) * 20, "beta.bin x=1")],
             until=None, exit="pass",
             expect=[r"Multiboot Module at 0x[0-9A-F]{8}, 0x0000000D bytes \(String at 0x[0-9A-F]{8}\)",
                     r"Multiboot Module at 0x[0-9A-F]{8}, 0x00001400 bytes",
                     r"ktest: cmdline '\S+kovra-test\.elf ktest=bootinfo root=/x \"quoted word\"'",
                     r"ktest: module 0 '\S*alpha\.txt arg1 arg2'",
                     r"ktest: module 1 '\S*beta\.bin x=1'",
                     r"ktest: \d+ passed, 0 failed"],
             checks=[checks.modules_marked, checks.memory_map]),
    ktest("primitives", "memory,division,spinlock,startupprint"),
    ktest("logformat", "logformat",
          expect=[r"\x1b\[32m\d{14}n \[Threads \] 0 - Thread renamed\x1b\[0m\r\n",
                  r"\d{14}l \[Filesyst\] 0 - ident cut",
                  r"\d{14}w \[VFS     \] 0 - ident padded",
                  r"ktest: marker before level 8\r\nktest: marker after level 8",
                  LONG_TEXT + r"\[\.\.\.\]\r\nshort",
                  r"\d{14}d \[Long    \] 0 - " + LONG_TEXT[:100],
                  r"Log: raw log 42\r\n", r"Warning: raw warning text\r\n", r"Debug: raw debug AB\r\n",
                  r"\d{14} TraceMe\[0\]: \(Count=5, Mask=0x1F, Name='abc', \*0x1234\)\r\n",
                  r"\d{14}  TraceMe\[0\]: inside 1\r\n",
                  r"\d{14} TraceMe\[0\]: RETURN 7\r\n",
                  r"Log: Toggle instruction tracing on 12"],
          expect_text=HEXDUMP, reject=[r"must not appear"], checks=[checks.log_format]),
    panics("panic-multiboot2", "mbmagic2", r"Panic: Multiboot 2 not yet supported\x1b\[0m"),
    panics("panic-badmagic", "mbmagicbad",
           r"Panic: Multiboot magic invalid 12345678, expected 2BADB002 or 36D76289\n"),
    panics("panic-doublelock", "doublelock", r"Panic: Double lock of \*0x[0-9A-F]+, \*0x[0-9A-F]+ req, \*0x[0-9A-F]+ has"),
    panics("panic-assert", "assertion",
           r"Panic: \S*suite_boot\.cpp:\d+ - ktest_fn_assertion: Assertion 'value == 4' failed"),
]


