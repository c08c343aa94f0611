"""User mode and the system-call interface: the in-kernel suites that run
the embedded user programs (Usermode/Tests), and the log lines they must
leave. Programs report through the debug calls ("Log: Log: <ms> [<tid>] ..."
for call 256, "Log: <ms> [<tid>] ..." for 257) and their exit statuses."""
from boottest import ktest

E = r"\x1b\[0m"  # the end of a leveled log line
P = r"\*0x[0-9A-F]+"  # a pointer as %p prints it
LOG256 = r"Log: Log: \d{8} \[\d+\] "
LOG257 = r"Log: \d{8} \[\d+\] "

SCENARIOS = [
    ktest("user-start", "user_stubs,user_start",
          expect=[r"\d{14}w \[Proc    \] \d+ - Proc_StartUser: malformed argument block \(16 bytes\)" + E,
                  r"Warning: Proc_MakeUserStack: Address \*0x7FF000 in use\r\n"]),

    ktest("user-syscalls", "user_syscalls", timeout=120,
          expect=[
              # named but rejected: both warnings; nameless below 95 too;
              # from 95 on only the first
              r"\d{14}w \[Syscalls\] \d+ - Unknown System Call 9" + E,
              r"\d{14}w \[Syscall \] \d+ -  named 'SYS_SETSIGNALHANDLER'" + E,
              r"Unknown System Call 24" + E + r"\r\n[^\r\n]* named ''" + E,
              r"Unknown System Call 300" + E,
              r"\d{14}e \[Syscalls\] \d+ - TODO: Impliment SYS_UNLINK" + E,
              LOG256 + r"utest: plain line\r\n",
              r"\d{14} utest: hex\\x1B\[2J \(Hexdump of " + P + r"\+6\)\r\n",
              r"Log: 0000: 68 65 6C 6C 6F 00 ",
              # a kernel buffer for SYS_READ
              r"\d{14}d \[Syscalls\] \d+ - Syscall_Valid - \*0xC0100000 not user" + E,
              r"\d{14}d \[Syscalls\] \d+ - 0x47 CHECK_NUM_NONULL: \*0xC0100000\(4\) FAIL" + E,
              r"0xB CHECK_STR_NONULL: \*0x0 FAIL" + E,
              r"0x8 CHECK_NUM_NULLOK: \*0x30004000\(4\) FAIL" + E,  # a read-only output
              r"0x13 CHECK_STR_NONULL: \*0x30002FFC FAIL" + E,  # a string into an unmapped page
              r"0x51 CHECK_NUM_NONULL: \*0x30000000\(FFFFFFFF\) FAIL" + E,  # 60 + 8 x 0x20000000
              r"0x4C IOCtl Invalid arg \*0xC0100000" + E,
              r"0x20 Address \*0xC0100000 not user" + E,
              # formatted debug output: numbers from the argument words,
              # strings as user pointers, the rest printed as written
              LOG257 + r"utest: fmt -5 7 BEEF hello Z\|\r\n",
              LOG257 + r"utest: ptr \(inval\)\|\(null\)\|\(inval\)\r\n",
              LOG257 + r"utest: over 1 2 3 4 5 %x %x %s\|\r\n",
              LOG257 + r"utest: ll -1 10\|\r\n",
              LOG257 + r"utest: odd %n %C %ls %P %\*d %999d hel\|\r\n",
              LOG257 + r"utest: esc \\x1B\[31mred\\x0D\\x0A\[Arch    \] fake\\x07\|\r\n",
              LOG256 + r"utest: raw \\x0D\\x0ALog: fake\\x1B\[2J\\xC2\\x9B2J caf\u00e9\|\r\n",
              LOG256 + r"A{100}",
              r"\d{14}e \[Proc    \] \d+ - Proc_Clone: Don't leave CLONE_VM unset, use Proc_NewKThread instead" + E,
              r"\d{14}d \[Syscalls\] \d+ - 0x17 Not root" + E,
              LOG256 + r"utest: syscalls \d+ passed, 0 failed\r\n"],
          reject=[r"utest: FAIL",
                  r"Unknown System Call 2" + E,  # rejected silently
                  r"Unknown System Call 300" + E + r"\r\n[^\r\n]* named",
                  r"Unknown System Call 95" + E + r"\r\n[^\r\n]* named",
                  # nothing a program prints starts a line or a sequence
                  r"\x1b\[31mred", r"fake\x1b\[2J", r"\x07\|", r"\r\n\[Arch    \] fake", r"\r\nLog: fake",
                  r"\u009b"]),

    ktest("user-faults", "user_faults", timeout=120,
          expect=[r"\d{14}w \[Arch    \] \d+ - User Fault -  Divide By Zero, Code: 0x0" + E,
                  r"\d{14}w \[Arch    \] \d+ - at CS:EIP 001B:0100[0-9A-F]{4}" + E,
                  r"\d{14}l \[Threads \] \d+ - Threads_Fault: thread->FaultHandler = " + P + E,
                  r"\d{14}l \[Threads \] \d+ - Threads_Fault: thread->FaultHandler = \*0x0" + E,
                  r"User Fault -  Invalid Opcode, Code: 0x0" + E,
                  r"User Fault -  GPF, Code: 0x0" + E,  # cli
                  r"User Fault -  BOUND Instr - Out of Bounds, Code: 0x0" + E,
                  r"\d{14}w \[Threads \] (\d+) - Thread #\1 committed a segfault at address \*0xC0100000" + E,
                  r"Thread #\d+ committed a segfault at address \*0xC0199000" + E,  # the stub page
                  r"User Fault -  Floating Point Exception, Code: 0x0" + E,
                  r"\d{14}w \[Threads \] (\d+) - Threads_Fault: Double fault on \1" + E,
                  r"User Fault -  GPF, Code: 0x0" + E]),  # the ports

    ktest("user-desctab", "user_desctab", timeout=120,
          reject=[r"Page Fault at", r"CPU 0 Error"]),

    ktest("user-signals", "user_signals", timeout=120,
          expect=[r"\d{14}d \[Threads \] 0 - Signalling (\d+)\(ut_signal\) with 14" + E,
                  r"\d{14}d \[Threads \] \d+ - Handler \*0x10[0-9A-F]{5} for signal 14" + E,
                  LOG256 + r"utest: signal-roundtrip \d+ passed, 0 failed\r\n",
                  r"\d{14}d \[Threads \] \d+ - Handler \*0xC0199005 for signal 13" + E,
                  r"\d{14}d \[Threads \] \d+ - Handler \*0x0 for signal 22" + E,
                  r"\d{14}n \[Proc    \] (\d+) - Signal 13: no room on the user stack at \*0x10, killing thread \1"
                  + E,
                  r"Signal 1: no room on the user stack at \*0xFFFFFFF0, killing thread \d+" + E],
          reject=[r"utest: FAIL"]),

    ktest("user-fuzz", "user_fuzz", timeout=170,
          expect=[LOG256 + r"utest: fuzz seed 1, 4000 calls\r\n",
                  r"ktest: fuzz seed 1 ended with -?\d+\r\n",
                  r"ktest: fuzz seed 0x5EED5EED ended with -?\d+\r\n"]),

    # A blank IDE disk (qemu's null block driver) gives the disk nodes.
    ktest("user-devfuzz", "user_devfuzz", timeout=120,
          extra=["-blockdev", "driver=null-co,node-name=blank,size=8388608,read-zeroes=on",
                 "-device", "ide-hd,drive=blank,bus=ide.0,unit=0"],
          expect=[LOG256 + r"utest: devfuzz seed 1 uid 1000, \d+ files\r\n",
                  LOG256 + r"utest: devfuzz /Devices/Vesa\r\n",
                  # a user's switches from a large mode to a small one
                  LOG256 + r"utest: devfuzz mode 1024x768 is \d+\r\n",
                  LOG256 + r"utest: devfuzz mode 640x480 is \d+\r\n",
                  LOG256 + r"utest: devfuzz mode \d+ set\r\n",
                  LOG256 + r"utest: devfuzz /Devices/BochsGA\r\n",
                  LOG256 + r"utest: devfuzz /Devices/pts/vt0\r\n",
                  LOG256 + r"utest: devfuzz /Devices/pci/",
                  # root lists the disk (the log has moved by then)
                  r"utest: devfuzz /Devices/LVM/ata0/ROOT",
                  r"ktest: devfuzz seed 0xBEEF uid 0 ended with 0\r\n"],
          reject=[r"Page Fault", r"PANIC"]),
    # The same with the terminals drawing through the Bochs adapter.
    ktest("user-devfuzz-bochs", "user_devfuzz_bochs", timeout=120,
          expect=[r"ktest: devfuzz terminals on /Devices/BochsGA\r\n",
                  LOG256 + r"utest: devfuzz /Devices/BochsGA\r\n",
                  r"ktest: devfuzz seed 0xBEEF uid 0 ended with 0\r\n"],
          reject=[r"Page Fault", r"PANIC"]),
]
