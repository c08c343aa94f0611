"""Hardening: user programs that spin, exhaust memory, map streams and
files far past their end; the processor check at start-up. On each qemu CPU model the
kernel either reaches init or stops with one line naming the features it
lacks, on the debug port, COM1 and the text screen alike (never a fault)."""
from boottest import Scenario, ktest
import checks

NEEDS = r"Kovra needs an i686 processor with x87, TSC, CMPXCHG8B, CMOV, FXSR and SSE; missing:"
VGA_ROW2 = 0xB8000 + 2 * 160


def _stopped(missing):
    line = NEEDS + missing

    def cpu_line_everywhere(result, scenario):
        import re
        if not re.search(re.escape(line) + r"\r\n", result.debugcon):
            raise checks.CheckFailed(f"debug port lacks {line!r}")
        cells = result.memory.get("vga", b"")
        shown = bytes(cells[i] for i in range(0, len(cells), 2)).decode("ascii", "replace")
        if not shown.startswith(line[:80]):
            raise checks.CheckFailed(f"text screen shows {shown!r}")
    return cpu_line_everywhere


def cpu(model, missing=None):
    if missing is None:
        return Scenario(f"cpu-{model}", extra=["-cpu", model], until=r"Spawning init", timeout=30)
    return Scenario(f"cpu-{model}", extra=["-cpu", model], until=NEEDS + missing + r"\n", timeout=30,
                    memory_reads=[("vga", VGA_ROW2, 160)], checks=[_stopped(missing)],
                    reject=[r"Error 6 - Invalid Opcode", r"Spawning init"])


NO_PANIC = [r"Page Fault at", r"CPU 0 Error", r"Kernel (write to|read from)"]

SCENARIOS = [
    ktest("harden-preempt", "harden_preempt", timeout=120, reject=NO_PANIC),
    ktest("harden-oom", "harden_oom", timeout=180, reject=NO_PANIC,
          expect=[r"No memory to copy the shared page at"]),
    ktest("harden-mmap", "harden_mmap", timeout=180, reject=NO_PANIC),
    ktest("harden-loader", "harden_loader", timeout=120, reject=NO_PANIC),
    ktest("harden-fuzz", "harden_fuzz", timeout=240, reject=NO_PANIC),
    ktest("harden-mutate", "harden_mutate", timeout=240, reject=NO_PANIC),
    ktest("harden-streams", "harden_streams", timeout=180, reject=NO_PANIC),

    cpu("pentium", " CMOV FXSR SSE"),
    cpu("pentium2", " SSE"),
    cpu("pentium3"),
    cpu("qemu32"),
    cpu("athlon"),
    cpu("coreduo"),
]
