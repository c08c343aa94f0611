"""Physical and virtual memory: the frame allocator against qemu's e820 map
at several memory sizes (4 GiB clamp included), mappings, copy-on-write
across cloned address spaces, stacks, temporary, hardware and DMA mappings,
fatal faults, and the frame allocator's benchmark suite kept bootable.

Oracles: SeaBIOS's e820 table and readelf's view of the image (what the
allocator must own), qemu's e1000 model (its MAC behind BAR 0)."""
import re

import checks
from boottest import Scenario, ktest

HEX = r"[0-9A-F]"
GiB4 = 1 << 32
CLASS_BITS = (0, 16, 20, 24, 32, 64)


def allocator_oracle(result, scenario):
    """Frames the allocator must own, from the e820 table with the image
    carved out: free whole frames, used frames, total pages, end of RAM
    (clamped at 4 GiB)."""
    kstart, kend = checks.kernel_extent(scenario.image_path)
    entries = checks.expected_map(checks.bios_e820(result.bios), [(kstart, kend)])
    ram = [(s, e, t) for s, e, t in entries if t in (checks.FREE, checks.USED)]
    end = min(max(e for s, e, t in ram), GiB4)  # RAM above 4 GiB still moves the end to 4 GiB
    ram = [(min(s, GiB4), min(e, GiB4), t) for s, e, t in ram]
    ram = [(s, e, t) for s, e, t in ram if e > s]
    return {
        "free": sum((e - s) // checks.PAGE for s, e, t in ram if t == checks.FREE),
        "used": sum((e - s) // checks.PAGE for s, e, t in ram if t == checks.USED),
        "total": sum((e - s) // checks.PAGE for s, e, t in ram),
        "end": end,
        "free_ranges": [(s // checks.PAGE, e // checks.PAGE) for s, e, t in ram if t == checks.FREE],
    }


def frame_counts(result, scenario):
    """The installation line, the allocator's own counters and the
    statistics dump agree with the e820 oracle."""
    want = allocator_oracle(result, scenario)
    text = result.text
    m = re.search(r"\[PMem    \] \d+ - Physical memory set up \((\d+) pages of ~(\d+) MiB used\)", text)
    if not m:
        raise checks.CheckFailed("no 'Physical memory set up' line")
    if (int(m.group(1)), int(m.group(2))) != (want["used"], want["total"] // 256):
        raise checks.CheckFailed(f"set-up line {m.group(0)!r}, want {want['used']} pages of "
                                 f"~{want['total'] // 256} MiB")
    m = re.search(r"\[PMem    \] \d+ - maxAddr = 0x([0-9A-F]+)", text)
    if not m or int(m.group(1), 16) != want["end"]:
        raise checks.CheckFailed(f"maxAddr {m and m.group(1)}, want {want['end']:#x}")

    m = re.search(r"ktest: mm frames free=(\d+) alloc=(\d+) count=(\d+) total=(\d+)", text)
    if not m:
        raise checks.CheckFailed("no frame counts from the mmstats suite")
    free, alloc, count, total = map(int, m.groups())
    # Frames move between free and allocated, never out of RAM or into it.
    if free + alloc != want["free"] + want["used"]:
        raise checks.CheckFailed(f"free {free} + allocated {alloc} != RAM frames "
                                 f"{want['free']} + {want['used']}")
    if count != want["end"] // checks.PAGE or total != want["total"]:
        raise checks.CheckFailed(f"page count {count}, total {total}; want {want['end'] // checks.PAGE}, "
                                 f"{want['total']}")

    classes = re.findall(r"\[MMPhys  \] \d+ - (\d+)pbit - (\d+)/(\d+) used, (\d+) reused, (\d+) average", text)
    if not classes:
        raise checks.CheckFailed("no class lines in the statistics")
    for k, (bits, used, frames, _, _) in enumerate(classes):
        first = 0 if k == 0 else 1 << (CLASS_BITS[k] - 12)
        end = min(1 << (CLASS_BITS[k + 1] - 12), count)
        if int(bits) != CLASS_BITS[k + 1] or int(frames) != end - first:
            raise checks.CheckFailed(f"class line {k}: {bits}pbit {frames} frames, want "
                                     f"{CLASS_BITS[k + 1]}pbit {end - first}")
        # Below 1 MiB nothing is allocated at boot: the map alone decides.
        if CLASS_BITS[k + 1] <= 20:
            free_here = sum(max(0, min(e, end) - max(s, first)) for s, e in want["free_ranges"])
            if int(used) != (end - first) - free_here:
                raise checks.CheckFailed(f"{bits}pbit: {used} used, want {(end - first) - free_here}")
    if sum(int(c[1]) for c in classes) != count - free:
        raise checks.CheckFailed("class lines do not add up to the frames not free")
    m = re.search(r"\[MMPhys  \] \d+ - (\d+)/(\d+) total pages used, 0 - (\d+) possible free range", text)
    if not m or int(m.group(1)) != alloc or int(m.group(2)) != want["total"] or int(m.group(3)) >= count:
        raise checks.CheckFailed(f"totals line {m and m.group(0)!r}")


def table_dump(result, scenario):
    """The dump of a space with a two-page run of consecutive frames, two
    zero pages and a read-only page is exactly three merged lines."""
    text = result.text
    m = re.search(r"ktest: dump run 0x([0-9A-F]+)\n(.*?)ktest: dump end", text, re.S)
    if not m:
        raise checks.CheckFailed("no dump section")
    run = int(m.group(1), 16)
    lines = [l for l in m.group(2).splitlines() if "=>" in l or "Table Entries" in l]
    want_re = [r"Log: Table Entries:",
               rf"Log:  0x00800000 => 0x{run:08X} \+ 0x00002000 \(---UW\) \*0x0",
               r"Log:  0x00900000 => ZERO \+ 0x00002000 \(-C-U-\) \*0x0",
               rf"Log:  0x00902000 => 0x{HEX}{{8}} \+ 0x00001000 \(---U-\) \*0x0"]
    if len(lines) != len(want_re) or not all(re.search(w, l) for w, l in zip(want_re, lines)):
        raise checks.CheckFailed(f"dump lines {lines!r}")


def memory_size(name, mem):
    return ktest(name, "mmstats,mmphys", mem=mem, checks=[checks.memory_map, frame_counts],
                 expect=[r"ktest: mmphys: fourth deref of (0x[0-9A-F]+)\r\n[^\n]*"
                         r"w \[MMVirt  \] 0 - MM_DerefPhys - Non-referenced memory \(\1\) dereferenced"],
                 reject=[r"MM_AllocPhys - OUT OF MEMORY"])


def fatal(name, suite, expect, panic):
    return Scenario(name, image="test", append=f"ktest={suite}", until=None, expect=expect, panic=panic)


SCENARIOS = [
    memory_size("mm-16M", "16M"),
    memory_size("mm-64M", "64M"),
    memory_size("mm-3G", "3G"),
    memory_size("mm-5G", "5G"),
    ktest("mm-virt", "mmlayout,mmmap,mmfault,mmcow,mmstacks,mmtemp,mmhw,mmdma,mmdump",
          expect=[r"Warning: MM_Map - Allocating to used address\r\n",
                  r"Warning: MM_Allocate - Allocating to used address \(\*0xBBFFF123\)\r\n",
                  r"w \[MM_Virt \] 0 - MM_Map - Physical or Virtual Addresses are not aligned "
                  r"\(0x1000 and \*0x400800\) - \*0x",
                  r"Warning: MM_AllocateZero - Attempted overwrite at \*0x900000\r\n",
                  r"Warning: MM_Deallocate - Page is not allocated\r\n",
                  r"ktest: writing the watched page\r\n[^\n]*w \[MMVirt  \] 0 - "
                  r"PF_WATCHED set on \*0xD8000010 but no watchpoint info avaliable",
                  r"l \[MMVirt  \] 0 - CR3 0x[0-9A-F]+ is still referenced, not cleaning \(but dereferenced\)",
                  r"e \[MMVirt  \] 0 - Can't clear current address space",
                  r"e \[MMVirt  \] 0 - MM_NewWorkerStack - bad initial contents"],
          reject=[r"MM_AllocPhys - OUT OF MEMORY", r"Non-referenced memory"],
          checks=[table_dump]),
    ktest("mm-tempwait", "mmtempwait"),
    ktest("mm-e1000", "mme1000", extra=["-device", "e1000"],
          expect=[r"ktest: e1000 bar0 0x[0-9A-F]+ mac 52:54:00:12:34:56 valid 1"]),
    fatal("mm-panic-kernel", "mmpanic_kernel",
          [r"Warning: Kernel write to non-present memory\r\n",
           rf"Log: CPU 0 - Code at \*0x{HEX}+ accessed \*0xDEAD0010"],
          r"Panic: Page Fault at 0x[0-9A-F]+ \(Accessed 0xDEAD0010\)"),
    fatal("mm-panic-cow", "mmpanic_cow",
          [r"ktest: memory exhausted\r\n",
           r"w \[MMVirt  \] 0 - No memory to copy the shared page at \*0x800000",
           r"Warning: Kernel write to bad/locked memory\r\n"],
          r"Panic: Page Fault at 0x[0-9A-F]+ \(Accessed 0x800000\)"),
    ktest("mm-bench", "bench_mm", expect=[r"bench: mm_frame_alloc_free_pairs_per_s \d+\r\n"]),
]
