"""ACPI: the library's start-up on qemu's boards, and the OS layer under AML.

Oracles that are not ours: the tables themselves, read out of guest memory
through QMP (the RSDP in 0xE0000-0xFFFFF, the RSDT and its entries, the DSDT
and FACS through the FADT) while the test image lists what the library
found; iasl, which must disassemble every table read; qemu's apm_io_write
trace, where the FADT's ACPI_ENABLE value must reach SMI_CMD exactly once;
and SSDTs compiled by iasl at test time (-acpitable), whose Store(x, Debug)
makes the library print "ACPI Debug:" lines.
"""
import os
import re
import shutil
import struct
import subprocess

import checks
from boottest import STARTED, Scenario, ktest
from linux_peer import LinuxPeer
from qemu import Action

ERR = r"\d{14}e \[ACPI    \] 0 - "
VFS = r"\[Arch    \] 0 - Starting VFS\.\.\."
NVDIMM = ["-M", "pc,nvdimm=on", "-m", "128M,slots=2,maxmem=1G",
          "-object", "memory-backend-ram,id=m1,size=128M", "-device", "nvdimm,memdev=m1"]
MACHINES = {"pc": ["-M", "pc"], "q35": ["-M", "q35"], "nvdimm": NVDIMM}
EXTRA_TABLES = {"pc": set(), "q35": {"MCFG"}, "nvdimm": {"SRAT", "NFIT", "SSDT"}}


# ---- The tables as qemu holds them -------------------------------------------------

def read_phys(qmp, workdir, addr, size):
    out = os.path.join(workdir, f"pmem-{addr:x}-{size:x}.bin")
    qmp.command("pmemsave", val=addr, size=size, filename=out)
    with open(out, "rb") as f:
        return f.read()


def read_table(qmp, workdir, addr):
    head = read_phys(qmp, workdir, addr, 8)
    length = struct.unpack_from("<I", head, 4)[0]
    if not 8 <= length <= 1 << 20:
        raise ValueError(f"table at {addr:#x}: length {length:#x}")
    return read_phys(qmp, workdir, addr, length)


def find_rsdp(area, base):
    for off in range(0, len(area) - 20, 16):
        if area[off:off + 8] == b"RSD PTR " and sum(area[off:off + 20]) & 0xFF == 0:
            return base + off, area[off:off + 20]
    return None, None


def dump_tables(session, match):
    """Walks the firmware's tables from the RSDP: the RSDT, its
    entries, and the DSDT and FACS the FADT points at."""
    qmp, wd = session.qmp, session.workdir
    rsdp_addr, rsdp = find_rsdp(read_phys(qmp, wd, 0xE0000, 0x20000), 0xE0000)
    tables = []
    if rsdp_addr is not None:
        tables.append(("RSD PTR ", rsdp_addr, rsdp))
        rsdt_addr = struct.unpack_from("<I", rsdp, 16)[0]
        rsdt = read_table(qmp, wd, rsdt_addr)
        tables.append(("RSDT", rsdt_addr, rsdt))
        for (entry,) in struct.iter_unpack("<I", rsdt[36:]):
            t = read_table(qmp, wd, entry)
            tables.append((t[:4].decode(), entry, t))
            if t[:4] == b"FACP":
                facs, dsdt = struct.unpack_from("<II", t, 36)
                if len(t) >= 148:
                    xfacs, xdsdt = struct.unpack_from("<QQ", t, 132)
                    facs, dsdt = xfacs or facs, xdsdt or dsdt
                for a in (dsdt, facs):
                    u = read_table(qmp, wd, a)
                    tables.append((u[:4].decode(), a, u))
    session.result.data["tables"] = tables
    session.result.data["rsdp"] = rsdp_addr


def fadt_of(result):
    for sig, _, t in result.data.get("tables", []):
        if sig == "FACP":
            return t
    return None


# ---- Checks ---------------------------------------------------------------------------

def printable(raw):
    """OEM fields as the suite prints them: other bytes become '?'."""
    return "".join(chr(b) if 0x20 <= b < 0x7F else "?" for b in raw)


TABLE_LINE = re.compile(r"ktest: acpi table (\S{4}) 0x([0-9A-F]+) len 0x([0-9A-F]+)"
                        r"(?: rev (\d+) oem '(.{6})' '(.{8})' sum 0x([0-9A-F]+) (good|bad))?\r?\n")


def tables_match_qmp(machine):
    def check(result, scenario):
        if result.action_errors:
            raise checks.CheckFailed(f"reading the tables: {result.action_errors}")
        dumped = result.data.get("tables")
        if not dumped:
            raise checks.CheckFailed("no tables read through QMP")
        m = re.search(r"ktest: acpi rsdp 0x([0-9A-F]+)", result.text)
        if not m or int(m.group(1), 16) != result.data["rsdp"]:
            raise checks.CheckFailed(f"RSDP {m and m.group(1)} vs {result.data['rsdp']:#x}")
        want = set()
        for sig, addr, t in dumped:
            if sig in ("RSD PTR ", "RSDT"):
                continue  # the root tables are not in the library's list
            if sig == "FACS":
                want.add((sig, addr, len(t), None, None, None, None))
                continue
            if sum(t) & 0xFF:
                raise checks.CheckFailed(f"{sig} at {addr:#x}: bytes do not sum to 0")
            want.add((sig, addr, len(t), t[8], printable(t[10:16]), printable(t[16:24]), t[9]))
        got = set()
        for g in TABLE_LINE.findall(result.text):
            if g[3]:
                if g[7] != "good":
                    raise checks.CheckFailed(f"{g[0]}: the kernel found a bad checksum")
                got.add((g[0], int(g[1], 16), int(g[2], 16), int(g[3]), g[4], g[5], int(g[6], 16)))
            else:
                got.add((g[0], int(g[1], 16), int(g[2], 16), None, None, None, None))
        if got != want:
            raise checks.CheckFailed(f"kernel only: {sorted(got - want)}; memory only: {sorted(want - got)}")
        sigs = {w[0] for w in want}
        missing = ({"FACP", "DSDT", "FACS", "APIC"} | EXTRA_TABLES[machine]) - sigs
        if missing:
            raise checks.CheckFailed(f"expected tables missing on {machine}: {sorted(missing)}")
    check.__name__ = "tables_match_qmp"
    return check


def tables_disassemble(result, scenario):
    """iasl -d must take every table read from memory (the RSDP is only a
    pointer, checked by its checksum when it was found)."""
    tables = [t for t in result.data.get("tables", []) if t[0] != "RSD PTR "]
    outdir = os.path.abspath(os.path.join(result.workdir, "iasl"))
    os.makedirs(outdir, exist_ok=True)
    for i, (sig, addr, t) in enumerate(tables):
        name = sig
        path = os.path.join(outdir, f"{i:02d}-{name}.dat")
        with open(path, "wb") as f:
            f.write(t)
        r = subprocess.run(["iasl", "-d", path], cwd=outdir, capture_output=True, text=True, timeout=60)
        dsl = path[:-4] + ".dsl"
        if r.returncode != 0 or not os.path.exists(dsl):
            raise checks.CheckFailed(f"iasl -d {name} at {addr:#x} failed: {r.stdout[-500:]}{r.stderr[-500:]}")


def trace_lines(result):
    try:
        with open(os.path.join(result.workdir, "trace.log")) as f:
            return [tuple(int(x, 16) for x in m.groups())
                    for m in re.finditer(r"apm_io_write write addr=(0x[0-9a-f]+) val=(0x[0-9a-f]+)", f.read())]
    except FileNotFoundError:
        raise checks.CheckFailed("no apm_io_write trace")


def acpi_enable_written(result, scenario):
    """The FADT's ACPI_ENABLE value reaches SMI_CMD once, after the BIOS."""
    fadt = fadt_of(result)
    if fadt is None:
        raise checks.CheckFailed("no FADT read")
    smi_cmd, enable = struct.unpack_from("<IB", fadt, 48)
    if smi_cmd != 0xB2:
        raise checks.CheckFailed(f"SMI_CMD {smi_cmd:#x}, the trace only knows 0xB2")
    writes = [v for a, v in trace_lines(result) if a == 0]
    if writes.count(enable) != 1 or writes[-1] != enable:
        raise checks.CheckFailed(f"writes to SMI_CMD {[hex(w) for w in writes]}, want one {enable:#x} last")


def no_enable_written(result, scenario):
    # Without tables there is no FADT: the kernel writes nothing to SMI_CMD
    # beyond what the BIOS did (PIIX4's enable value is 0xF1).
    if any(a == 0 and v == 0xF1 for a, v in trace_lines(result)):
        raise checks.CheckFailed("an ACPI enable write without ACPI tables")


# The devices of the kernel's own boots (qemu.py): the DSDT follows them, and
# with it every table's address, so the peer gets the same.
PEER_DEVICES = ["-nodefaults", "-vga", "std", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
PEER_TABLE = re.compile(r"ACPI: (RSDP|\w{4}) 0x([0-9A-F]{16}) ([0-9A-F]{6})")


def peer_dmesg(build, name, machine_args, mem):
    peer = LinuxPeer(build)
    initrd = peer.initramfs(name, script="dmesg")
    return peer.run(initrd, qemu_args=PEER_DEVICES + machine_args, mem=mem, timeout=120)


def peer_tables_match(machine, mem):
    """Linux i386 on the same board lists the same tables at the same
    places ("ACPI: XXXX" lines of its log)."""
    def check(result, scenario):
        build = os.path.dirname(os.path.dirname(result.workdir))
        text = peer_dmesg(build, f"acpi-{machine}", MACHINES[machine], mem)
        got = {(sig, int(a, 16), int(n, 16)) for sig, a, n in PEER_TABLE.findall(text)}
        want = {("RSDP" if sig == "RSD PTR " else sig, addr, len(t)) for sig, addr, t in result.data.get("tables", [])}
        if not got or got != want:
            raise checks.CheckFailed(f"Linux only: {sorted(got - want)}; memory only: {sorted(want - got)}")
    check.__name__ = "peer_tables_match"
    return check


# ---- SSDTs compiled at test time ---------------------------------------------------------

def ssdt(name, body, oem_table="KOVRATST"):
    return (f'DefinitionBlock ("", "SSDT", 1, "KOVRA", "{oem_table}", 1)\n{{\n{body}\n}}\n')


def aml_tables(*sources):
    """qemu arguments loading each ASL text as an extra table, compiled by
    iasl into the log directory when the boot starts."""
    def make(workdir):
        if not shutil.which("iasl"):
            raise RuntimeError("iasl is missing (Tools/install-deps.sh installs acpica-tools)")
        args = []
        for i, src in enumerate(sources):
            base = os.path.join(workdir, f"ssdt{i:02d}")
            with open(base + ".asl", "w") as f:
                f.write(src)
            r = subprocess.run(["iasl", "-p", base, base + ".asl"], capture_output=True, text=True, timeout=60)
            if r.returncode != 0:
                raise RuntimeError(f"iasl: {r.stdout}{r.stderr}")
            args += ["-acpitable", f"file={base}.aml"]
        return args
    return make


DEBUG = r"ACPI Debug:\s+"

WAIT_EVENT = ssdt("WAIT", """
    Event (EVT0)
    Name (RES0, 0)
    Store (Wait (EVT0, 100), RES0)
    Store (RES0, Debug)
    Signal (EVT0)
    Store (Wait (EVT0, 100), Debug)
    Store ("wait done", Debug)""")

# Timer counts in 100 ns: Sleep(50) is at least 500000 of them, Stall(100)
# sleeps a whole millisecond here.
TIMING = ssdt("TIMING", """
    Method (MAIN, 0, Serialized)
    {
        Local0 = Timer
        Sleep (50)
        Local1 = Timer
        Stall (100)
        Local2 = Timer
        Printf ("sleep %o stall %o", Local1 - Local0, Local2 - Local1)
    }
    MAIN ()""")

HIGH_REGION = ssdt("HIGH", """
    OperationRegion (HIGH, SystemMemory, 0xFFFFFFF0, 0x20)
    Field (HIGH, DWordAcc, NoLock, Preserve)
    {
        Offset (0x10),
        HIF0, 32
    }
    Store (HIF0, Debug)
    OperationRegion (HIO, SystemIO, 0xFFFE, 4)
    Field (HIO, DWordAcc, NoLock, Preserve)
    {
        HIO0, 32
    }
    Store (HIO0, Debug)
    Store ("after the high region", Debug)""")


def timing_deltas(result, scenario):
    m = re.search(r"sleep (?:0x)?\s*([0-9A-F]+) stall (?:0x)?\s*([0-9A-F]+)", result.text)
    if not m:
        raise checks.CheckFailed("no timer deltas printed")
    sleep, stall = int(m.group(1), 16), int(m.group(2), 16)
    if not 500000 <= sleep < 20000000:
        raise checks.CheckFailed(f"Sleep(50) took {sleep} timer units")
    if not 10000 <= stall < 20000000:
        raise checks.CheckFailed(f"Stall(100) took {stall} timer units")


def many_ssdts(n):
    return [ssdt(f"MANY{i:02d}", f'    Name (N{i:03d}, {i})\n    Store ("ssdt {i}", Debug)', f"MANY{i:02d}")
            for i in range(n)]


def all_ssdts_loaded(n):
    def check(result, scenario):
        seen = sorted(int(x) for x in re.findall(r'ACPI Debug:\s+"ssdt (\d+)"', result.text))
        if seen != list(range(n)):
            raise checks.CheckFailed(f"debug lines of SSDTs {seen}")
        tables = re.findall(r"ACPI: SSDT 0x[ 0-9A-F]+ [0-9A-F]+ \(v0?1 KOVRA\s+MANY\d\d\s", result.text)
        if len(tables) != n:
            raise checks.CheckFailed(f"{len(tables)} SSDTs listed, want {n}")
    check.__name__ = "all_ssdts_loaded"
    return check


def per_machine(machine):
    mem = "128M" if machine == "nvdimm" else "64M"
    return ktest(f"acpi-{machine}", "acpitables,acpios,acpiglock,acpihostile", mem=mem,
                 extra=MACHINES[machine] + ["-trace", "enable=apm_io_write,file={workdir}/trace.log",
                                            Action(r"ktest: acpi tables end", dump_tables)],
                 reject=[ERR], timeout=60,
                 checks=[tables_match_qmp(machine), tables_disassemble, acpi_enable_written,
                         peer_tables_match(machine, mem)])


def press_power_button(session, match):
    session.qmp.command("system_powerdown")


def sci(machine):
    return ktest(f"acpi-sci-{machine}", "acpisci",
                 extra=MACHINES[machine] + [Action(r"ktest: acpisci: waiting", press_power_button)],
                 reject=[ERR], timeout=40)


def no_tables(name, machine_args):
    return Scenario(name, extra=machine_args + ["-trace", "enable=apm_io_write,file={workdir}/trace.log"],
                    expect=[r"Firmware Error \(ACPI\): A valid RSDP was not found",
                            ERR + r"AcpiInitializeTables: 5\x1b",
                            r"ACPI Error: Could not remove SCI handler", VFS, STARTED],
                    checks=[no_enable_written], timeout=30)


def with_ssdts(name, sources, expect, checks=(), reject=()):
    return Scenario(name, extra=["-M", "pc", aml_tables(*sources)], expect=expect + [VFS, STARTED],
                    reject=[ERR] + list(reject), checks=checks, timeout=40)


SCENARIOS = [
    per_machine("pc"),
    per_machine("q35"),
    per_machine("nvdimm"),
    # The power button's SCI reaches a library handler through the kernel's IRQ dispatch.
    sci("pc"),
    sci("q35"),
    no_tables("acpi-off", ["-M", "pc", "-machine", "acpi=off"]),
    # The board's default processor is a 486, which cannot run the kernel.
    no_tables("acpi-isapc", ["-M", "isapc", "-cpu", "qemu32"]),
    # A timed Wait on an Event that nobody signals ends after its time-out
    # with Ones; a signalled one at once with Zero.
    with_ssdts("acpi-ssdt-wait", [WAIT_EVENT],
               [DEBUG + r"0x\s*F+\r?\n", DEBUG + r"0x\s*0+\r?\n", DEBUG + r'"wait done"']),
    with_ssdts("acpi-ssdt-timing", [TIMING], [r"sleep "], checks=[timing_deltas]),
    # More tables than the library's first table array holds.
    with_ssdts("acpi-ssdt-many", many_ssdts(20), [r"ACPI: 21 ACPI AML tables successfully acquired and loaded"],
               checks=[all_ssdts_loaded(20)]),
    # A region that runs past 4 GiB is refused, not wrapped onto address 0.
    with_ssdts("acpi-ssdt-high-region", [HIGH_REGION],
               [r"ACPI Error: Could not map memory at 0x\s*1\s+0, size 16", DEBUG + r'"after the high region"'],
               reject=[DEBUG + r"0x"]),
]


# ---- bench.py ---------------------------------------------------------------------------

ENABLED = re.compile(r"\[ACPI    \] 0 - Subsystem enabled in (\d+) ms")
PEER_STAMP = r"\[\s*(\d+\.\d+)\] ACPI: "


def bench_figures(build, runs=3):
    """acpi.init_ms: AcpiInitializeSubsystem to the end of
    AcpiEnableSubsystem (the kernel's own figure), beside the Linux peer's
    dmesg span from "Added _OSI(Module Device)" to "Interpreter enabled" on
    the same board; and the boot to "Spawning init" with and without
    -machine acpi=off (wall time, the median of `runs` boots)."""
    import statistics
    import tempfile
    import qemu
    figures = []
    with tempfile.TemporaryDirectory(prefix="kovra-bench-acpi-") as tmp:
        def boot(extra, until):
            return qemu.boot(os.path.join(build, "kovra.elf"), os.path.join(tmp, "run"), extra=extra,
                             until=until, timeout=60)
        for machine in ("pc", "q35"):
            spans = []
            for _ in range(runs):
                m = ENABLED.search(boot(MACHINES[machine], STARTED).text)
                if m:
                    spans.append(int(m.group(1)))
            if spans:
                figures.append((f"acpi.init_ms.{machine}", str(statistics.median(spans))))
            try:
                text = peer_dmesg(build, f"acpi-bench-{machine}", MACHINES[machine], "64M")
                a = re.search(PEER_STAMP + r"Added _OSI\(Module Device\)", text)
                b = re.search(PEER_STAMP + r"Interpreter enabled", text)
                if a and b:
                    figures.append((f"acpi.init_ms.{machine}.linux",
                                    f"{(float(b.group(1)) - float(a.group(1))) * 1000:.1f}"))
            except (RuntimeError, TimeoutError, OSError, subprocess.CalledProcessError) as e:
                figures.append((f"acpi.init_ms.{machine}.linux", f"unavailable ({e})"))
        for name, extra in (("acpi_on", ["-M", "pc"]), ("acpi_off", ["-M", "pc", "-machine", "acpi=off"])):
            times = [boot(extra, r"Spawning init").elapsed for _ in range(runs)]
            figures.append((f"acpi.boot_spawning_init_ms.{name}", f"{statistics.median(times) * 1000:.1f}"))
    return figures
