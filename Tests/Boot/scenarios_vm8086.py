"""The virtual-8086 BIOS-call monitor against qemu's SeaBIOS and SeaVGABIOS,
faults in BIOS code, and the video helpers' benchmark suite kept bootable.

Oracles beside the kernel: the BIOS data area and the VGA text screen as
qemu reads them (QMP pmemsave while the suite waits), SeaBIOS's e820 table,
SeaVGABIOS's own debug lines on port 0x402, and the debug port 0xE9, which
receives the bytes a routine sends with REP OUTSB."""
import os
import re

import checks
import qemu
from boottest import ktest

TEXT_READY = (r"ktest: vm8086 text ready int12 (?P<int12>[0-9A-F]{4}) int11 (?P<int11>[0-9A-F]{4}) "
              r"mode (?P<mode>[0-9A-F]{2}) cols (?P<cols>[0-9A-F]{2})")
VBE_SET = r"ktest: vm8086 vbe [0-9A-F]{4} modes \d+ set (?P<mode>[0-9A-F]+) (?P<x>\d+)x(?P<y>\d+)x32"
ERR = r"e \[VM8086  \] \d+ - Error - "


def read_screen(session, match):
    """While the suite waits: the text screen and the BIOS data area."""
    for name, addr, size in (("vga", 0xB8000, 80 * 25 * 2), ("bda", 0x400, 0x100)):
        out = os.path.join(session.workdir, f"mem-{name}.bin")
        session.qmp.command("pmemsave", val=addr, size=size, filename=out)
        with open(out, "rb") as f:
            session.result.data[name] = f.read()
    session.result.data["answers"] = {k: int(v, 16) for k, v in match.groupdict().items()}


def bios_answers(result, scenario):
    """INT 12h, 11h and 10h/0Fh answered what the BIOS data area holds; the
    base memory is where e820's first RAM range ends; the screen holds the
    line the BIOS wrote after the suite's mode sets, which SeaVGABIOS logged
    as it made them."""
    if result.action_errors:
        raise checks.CheckFailed(f"reading guest memory failed: {result.action_errors}")
    data = result.data
    if "bda" not in data:
        raise checks.CheckFailed("the suite never reported its text screen")
    bda, got = data["bda"], data["answers"]
    word = lambda off: bda[off] | bda[off + 1] << 8
    want = {"int12": word(0x13), "int11": word(0x10), "mode": bda[0x49], "cols": word(0x4A)}
    if got != want:
        raise checks.CheckFailed(f"BIOS answers {got}, data area holds {want}")
    if (want["mode"], want["cols"]) != (3, 80):
        raise checks.CheckFailed(f"text mode {want['mode']} with {want['cols']} columns, want 3 and 80")
    e820 = checks.bios_e820(result.bios)
    first = [e for s, e, t in e820 if s == 0 and t == 1]
    if not first or first[0] // 1024 != got["int12"]:
        raise checks.CheckFailed(f"INT 12h says {got['int12']} KiB, e820 {e820[:1]}")

    line = b"Kovra v86"
    want_cells = b"".join(bytes([c, 0x07]) for c in line) + b" \x07" * (80 * 25 - len(line))
    if data["vga"] != want_cells:
        first_bad = next(i for i, (a, b) in enumerate(zip(data["vga"], want_cells)) if a != b)
        raise checks.CheckFailed(f"text screen differs at byte {first_bad}: {data['vga'][:40]!r}")

    m = re.search(VBE_SET, result.text)
    if not m:
        raise checks.CheckFailed("no VBE mode chosen")
    mode = int(m.group("mode"), 16)
    bios = result.bios
    set_at = bios.find(f"VBE mode set: {0x4000 | mode:x}\n")
    if set_at < 0 or bios.find("set VGA mode 3\n", set_at) < 0:
        raise checks.CheckFailed(f"SeaVGABIOS did not log the set of mode {mode:x} and then of mode 3")
    if result.serial.count("Worker thread ready and waiting") != 1:
        raise checks.CheckFailed("the worker started more than once")


def outs_bytes(result, scenario):
    """REP OUTSB forwards, then downwards, reached the debug port."""
    if "v86:outsb-okabcd" not in result.debugcon:
        raise checks.CheckFailed("the routine's bytes are not on the debug port")


def fault_outcomes(result, scenario):
    """Each fault either killed the worker (the call failed and said so) or
    reached the monitor (which named it); the suite saw the same."""
    for name, routed in (("ud2", r"Exception 6 in BIOS code at 0100:0000"),
                         ("jump-unmapped", r"Page fault at \*0x50000 by BIOS code at 5000:0000")):
        m = re.search(rf"ktest: vm8086_fault {name}: worker (died|kept)", result.text)
        if not m:
            raise checks.CheckFailed(f"no outcome for {name}")
        if m.group(1) == "kept" and not re.search(ERR + routed, result.serial):
            raise checks.CheckFailed(f"{name}: the monitor did not name the fault")
    died = result.text.count("worker died")
    if len(re.findall(r"Worker died during a BIOS call \(INT 0x60 at 0100:0000\)", result.serial)) != died:
        raise checks.CheckFailed("a dead worker's call was not reported")


SCENARIOS = [
    ktest("vm8086", "vm8086",
          extra=[qemu.Action(TEXT_READY, read_screen)],
          expect=[r"l \[VM8086  \] \d+ - Worker thread ready and waiting",
                  r"w \[VM8086  \] 0 - Out of pages in \*0x[0-9A-F]+",
                  ERR + r"Unknown opcode F4 caused a GPF at 0100:0003",
                  ERR + r"Unknown opcode 0F 20 caused a GPF at 0100:0000",
                  ERR + r"Unknown opcode 66 F4 caused a GPF at 0100:0000",
                  ERR + r"Stack of the instruction at 0100:0008 is unmapped \(SS:SP 5000:1000\)",
                  ERR + r"String I/O at 0100:000A touched unmapped memory",
                  ERR + r"String I/O at 0100:000D touched unmapped memory",
                  VBE_SET, TEXT_READY],
          reject=[r"User Fault", r"Worker died", r"Unable to", r"IP=[0-9A-F]{8}"],
          checks=[bios_answers, outs_bytes]),
    ktest("vm8086-fault", "vm8086_fault", checks=[fault_outcomes]),
    ktest("video-bench", "bench_video",
          expect=[r"bench: video_scroll_1024x768x32_per_s \d+\r\n",
                  r"bench: video_blit_512x384_mpixels_per_s \d+\r\n",
                  r"bench: video_scroll_1024x768x32_backbuf_per_s \d+\r\n",
                  r"bench: video_blit_512x384_backbuf_mpixels_per_s \d+\r\n"]),
]
