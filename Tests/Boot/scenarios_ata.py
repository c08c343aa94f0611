"""IDE disks on qemu's PIIX3 (the `pc` board) and PIIX4 (`-device piix4-ide`
on q35) controllers.

Disk images are made when a scenario runs, in a temporary directory: sparse
files (truncate) whose tagged sectors are placed with dd. A tagged sector
starts with "KATA", the disk number and its LBA, then random bytes. The
oracles are the images themselves (what the kernel read, as a zlib CRC-32,
and what it wrote, read back after qemu exits), qemu's IDE trace (the
command and the sector numbers the device decoded for every DMA transfer)
and qemu's own error injection (blkdebug) and slow device (null-co).
"""
import os
import random
import re
import struct
import subprocess
import tempfile
import zlib

import checks
import qemu
from boottest import Scenario

SECTOR = 512
LAST_LBA28 = 0x0FFFFFFF
TRACE = ["-trace", "enable=ide_exec_cmd", "-trace", "enable=ide_dma_cb", "-D", "{workdir}/trace.log"]
DMA_COMMANDS = {0xC8: (False, "READ"), 0xCA: (False, "WRITE"), 0x25: (True, "READ"), 0x35: (True, "WRITE")}


def tag(disk, lba):
    return struct.pack("<4sB3xQ", b"KATA", disk, lba)


class Disk:
    """One disk: its number (channel * 2 + unit), size in sectors, the runs
    of tagged sectors ((first, count); None tags all of it), and how qemu
    serves it: "raw", "blkdebug" (read error at 96, write error at 200) or
    "slow" (null-co answering after 3 s, all zeros)."""

    def __init__(self, number, sectors, tagged=None, kind="raw"):
        self.number = number
        self.sectors = sectors
        self.tagged = [(0, sectors)] if tagged is None else tagged
        self.kind = kind
        self.path = None

    def run_bytes(self, first, count):
        rng = random.Random(f"kata-{self.number}-{first}")
        body = rng.randbytes(count * (SECTOR - 16))
        step = SECTOR - 16
        return b"".join(tag(self.number, first + i) + body[i * step:(i + 1) * step] for i in range(count))

    def original(self, lba, count):
        """What the image held at [lba, lba + count) before the boot."""
        if self.kind == "slow":
            return bytes(count * SECTOR)
        out = bytearray(count * SECTOR)
        for first, n in self.tagged:
            lo, hi = max(first, lba), min(first + n, lba + count)
            if lo < hi:
                out[(lo - lba) * SECTOR:(hi - lba) * SECTOR] = self.run_bytes(first, n)[(lo - first) * SECTOR:(hi - first) * SECTOR]
        return bytes(out)

    def make(self, tmp):
        if self.kind == "slow":
            return
        self.path = os.path.join(tmp, f"disk{self.number}.img")
        subprocess.run(["truncate", "-s", str(self.sectors * SECTOR), self.path], check=True)
        for first, n in self.tagged:
            run = os.path.join(tmp, "run.bin")
            with open(run, "wb") as f:
                f.write(self.run_bytes(first, n))
            subprocess.run(["dd", f"if={run}", f"of={self.path}", "bs=1M", "conv=notrunc", "oflag=seek_bytes",
                            f"seek={first * SECTOR}", "status=none"], check=True)
            os.unlink(run)
        if self.kind == "blkdebug":
            cfg = os.path.join(tmp, f"disk{self.number}.blkdebug")
            with open(cfg, "w") as f:
                for event, sector in (("read_aio", 96), ("write_aio", 200)):
                    f.write(f'[inject-error]\nevent = "{event}"\nerrno = "5"\nsector = "{sector}"\nonce = "off"\n\n')
            self.cfg = cfg

    def read_final(self, lba, count):
        if self.kind == "slow":
            return bytes(count * SECTOR)
        with open(self.path, "rb") as f:
            f.seek(lba * SECTOR)
            return f.read(count * SECTOR)

    def qemu_args(self, bus_prefix):
        ident = f"d{self.number}"
        if self.kind == "slow":
            drive = f"driver=null-co,size={self.sectors * SECTOR},latency-ns=3000000000,read-zeroes=on"
        elif self.kind == "blkdebug":
            drive = f"file=blkdebug:{self.cfg}:{self.path},format=raw"
        else:
            drive = f"file={self.path},format=raw"
        return ["-drive", f"{drive},if=none,id={ident}",
                "-device", f"ide-hd,drive={ident},bus={bus_prefix}.{self.number >> 1},unit={self.number & 1}"]

    def notice(self):
        size = f"{self.sectors // 2} KiB" if self.sectors // 2 <= 4096 else f"{self.sectors // 2048} MiB"
        return rf"n \[ATA     \] 0 - Disk {self.number}: 0x{self.sectors:X} Sectors \({size}\)"


MACHINES = {
    "piix3": ([], "ide"),
    "piix4": (["-M", "q35", "-device", "piix4-ide,id=p4"], "p4"),
    "q35": (["-M", "q35"], "ide"),  # AHCI only (class 0x0106), on buses ide.0 to ide.5
}


class DiskScenario(Scenario):
    """A boot with disks; the images are made when qemu's arguments are
    first asked for, and removed when the harness exits."""

    machines = MACHINES  # machine name: (qemu arguments, the disks' bus prefix)

    def __init__(self, name, disks, machine="piix3", first=(), notices=True, **kw):
        self.disks = {d.number: d for d in disks}
        self.machine = machine
        found = [d.notice() for d in sorted(disks, key=lambda d: d.number)] if notices else []
        kw["expect"] = list(first) + found + list(kw.get("expect", []))
        super().__init__(name, **kw)

    @property
    def extra(self):
        self.make_images_once(lambda tmp: [d.make(tmp) for d in self.disks.values()], "disks-")
        args, prefix = self.machines[self.machine]
        out = list(args) + list(TRACE)
        for d in self.disks.values():
            out += d.qemu_args(prefix)
        return out + self._extra

    @extra.setter
    def extra(self, value):
        self._extra = list(value)


def ata_boot(name, disks, machine="piix3", **kw):
    """The plain kernel up to the init process: what set-up logged."""
    kw["checks"] = [dma_forms] + list(kw.get("checks", []))
    return DiskScenario(name, disks, machine=machine, until=r"Spawning init", timeout=30, **kw)


def ata_suite(name, suite, disks, machine="piix3", **kw):
    kw["expect"] = list(kw.get("expect", [])) + [r"ktest: \d+ passed, 0 failed"]
    kw.setdefault("checks", [])
    kw["checks"] = [disk_sizes, reads_match, writes_match, dma_forms] + kw["checks"]
    return DiskScenario(name, disks, machine=machine, image="test", append=f"ktest={suite}",
                        until=None, exit="pass", timeout=kw.pop("timeout", 60), **kw)


# ---- Checks --------------------------------------------------------------------------

def disk_sizes(result, scenario):
    """The sizes the driver found are the images' sizes; missing units are 0."""
    seen = {int(d): int(n, 16) for d, n in re.findall(r"ktest: ata disk (\d) sectors ([0-9A-F]+)", result.text)}
    want = {n: (scenario.disks[n].sectors if n in scenario.disks else 0) for n in range(4)}
    if seen != want:
        raise checks.CheckFailed(f"sizes {seen}, want {want}")


def printed_reads_match(text, disks, reads, volumes, unit, volume):
    """Every "READS N LBA COUNT CRC" and "VOLUMES N OFFSET LENGTH CRC" line
    equals disk N's image before the boot; UNIT and VOLUME(N) name the disk
    and its volume in a failure."""
    lines = re.findall(re.escape(reads) + r" (\d+) ([0-9A-F]+) (-?\d+) ([0-9A-F]{8})", text)
    for d, lba, n, crc in lines:
        disk, lba, n = disks[int(d)], int(lba, 16), int(n)
        want = zlib.crc32(disk.original(lba, max(n, 0)))
        if int(crc, 16) != want:
            raise checks.CheckFailed(f"{unit} {d} read at {lba:#x}+{n}: crc {crc}, image {want:08X}")
    for d, off, n, crc in re.findall(re.escape(volumes) + r" (\d+) ([0-9A-F]+) (\d+) ([0-9A-F]{8})", text):
        disk, off, n = disks[int(d)], int(off, 16), int(n)
        first = off // SECTOR
        data = disk.original(first, (off + n + SECTOR - 1) // SECTOR - first)[off - first * SECTOR:][:n]
        if int(crc, 16) != zlib.crc32(data):
            raise checks.CheckFailed(f"volume {volume(d)} at {off:#x}+{n}: crc {crc} does not match the image")
    if not lines:
        raise checks.CheckFailed("no reads printed")


def reads_match(result, scenario):
    """Every read the suite printed equals the image before the boot."""
    printed_reads_match(result.text, scenario.disks, "ktest: ata read", "ktest: ata volume", "disk",
                        lambda d: f"ata{d}")


def writes_match(result, scenario):
    """Each write landed where it was meant to, with the source's bytes,
    and nothing else on a written disk changed (around the writes, for a
    disk too big to read whole)."""
    written = {}
    for d, lba, n, sd, slba in re.findall(r"ktest: ata wrote (\d) ([0-9A-F]+) (-?\d+) from (\d) ([0-9A-F]+)", result.text):
        disk, lba, n = scenario.disks[int(d)], int(lba, 16), int(n)
        if n > 0:
            src = scenario.disks[int(sd)].original(int(slba, 16), n)
            if disk.read_final(lba, n) != src:
                raise checks.CheckFailed(f"disk {d} at {lba:#x}+{n} does not hold disk {sd}'s {slba}")
        written.setdefault(int(d), []).append((lba, max(n, 0)))
    for d, runs in written.items():
        disk = scenario.disks[d]
        if disk.sectors <= 1 << 16:
            ranges = [(0, disk.sectors)]
        else:
            ranges = [(max(0, lba - 16), min(disk.sectors, lba + n + 16) - max(0, lba - 16)) for lba, n in runs]
        for first, count in ranges:
            final, orig = disk.read_final(first, count), disk.original(first, count)
            for i in range(count):
                lba = first + i
                if any(l <= lba < l + n for l, n in runs):
                    continue
                if final[i * SECTOR:(i + 1) * SECTOR] != orig[i * SECTOR:(i + 1) * SECTOR]:
                    raise checks.CheckFailed(f"disk {d} sector {lba:#x} changed though nothing was written there")


def dma_transfers(result):
    """(command, first sector, sectors, direction) of every DMA transfer in
    qemu's trace, the command being the last one sent to that device."""
    path = os.path.join(result.workdir, "trace.log")
    with open(path, errors="replace") as f:
        trace = f.read()
    last_cmd, out = {}, []
    for m in re.finditer(r"ide_exec_cmd IDE exec cmd: bus \S+; state (\S+); cmd (0x[0-9a-f]+)|"
                         r"ide_dma_cb IDEState (\S+); sector_num=(\d+) n=(\d+) cmd=DMA (READ|WRITE)", trace):
        if m.group(1):
            last_cmd[m.group(1)] = int(m.group(2), 16)
        else:
            out.append((last_cmd.get(m.group(3)), int(m.group(4)), int(m.group(5)), m.group(6), m.group(3)))
    return out


def dma_forms(result, scenario):
    """Every DMA transfer used the 48-bit command exactly when its last
    sector lies beyond 0x0FFFFFFF, in the direction the command names."""
    for cmd, sector, n, direction, _ in dma_transfers(result):
        if cmd not in DMA_COMMANDS:
            raise checks.CheckFailed(f"DMA at {sector:#x} after command {cmd}")
        lba48, want_dir = DMA_COMMANDS[cmd]
        if n and lba48 != (sector + n - 1 > LAST_LBA28):
            raise checks.CheckFailed(f"{n} sectors at {sector:#x} used command {cmd:#x}")
        if direction != want_dir:
            raise checks.CheckFailed(f"command {cmd:#x} moved data the wrong way at {sector:#x}")


def runs_in(result, lo, hi, direction):
    """The (first sector, count) runs of transfers of one direction that
    start inside [lo, hi)."""
    return [(s, n) for cmd, s, n, d, _ in dma_transfers(result) if d == direction and lo <= s < hi and n]


def chunked_transfers(result, scenario):
    """The 20-sector read and write were three commands each: 8, 8 and 4
    sectors; the 9-sector request the driver refused never reached the
    device."""
    reads = runs_in(result, 0x1634, 0x1634 + 20, "READ")
    if reads != [(0x1634, 8), (0x163C, 8), (0x1644, 4)]:
        raise checks.CheckFailed(f"20-sector read went as {reads}")
    writes = runs_in(result, 0x80, 0x80 + 20, "WRITE")
    if writes != [(0x80, 8), (0x88, 8), (0x90, 4)]:
        raise checks.CheckFailed(f"20-sector write went as {writes}")
    if runs_in(result, 0x7999, 0x7999 + 9, "READ") or runs_in(result, 0x7999, 0x7999 + 9, "WRITE"):
        raise checks.CheckFailed("a refused request reached the device")


def boundary_transfers(result, scenario):
    """Around the 28-bit limit the device saw the commands the sector
    numbers need, including one that starts below the limit and ends above."""
    seen = {(s, n): cmd for cmd, s, n, d, _ in dma_transfers(result) if d == "READ"}
    want = {(0x0FFFFFFF, 1): 0xC8, (0x10000000, 1): 0x25, (0x0FFFFFFE, 4): 0x25, (0x0FFFFFF8, 8): 0xC8,
            (0x100000000, 2): 0x25}
    for key, cmd in want.items():
        if seen.get(key) != cmd:
            raise checks.CheckFailed(f"{key[1]} sectors at {key[0]:#x}: command {seen.get(key)}, want {cmd:#x}")


# ---- Layouts ---------------------------------------------------------------------------

MiB = 2048  # sectors


def main_disks():
    return [Disk(0, 16 * MiB), Disk(2, 8194), Disk(3, 8193)]


BIG_SECTORS = (2 << 40) // SECTOR + MiB  # 2 TiB + 1 MiB: beyond 2^32 sectors
BIG_RUNS = [(0x0FFFFFF0, 0x20), (0x100000000, 0x10), (0x1000000F8, 0x10), (BIG_SECTORS - 4, 4)]

SCENARIOS = [
    ata_suite("ata-piix3", "ata", main_disks(), checks=[chunked_transfers],
              reject=[r"Disk 1:", r"Timeout on ATA IDENTIFY", r"\[ATA     \] 0 - Unable", r"Floating bus"]),
    ata_suite("ata-piix4", "ata", main_disks(), machine="piix4", checks=[chunked_transfers],
              reject=[r"Disk 1:", r"Timeout on ATA IDENTIFY"]),
    ata_suite("ata-big", "ata_big", [Disk(0, 4 * MiB), Disk(3, BIG_SECTORS, tagged=BIG_RUNS)],
              checks=[boundary_transfers]),
    # A channel that fails its register check is left out on its own; the
    # other still serves its disks.
    ata_boot("ata-primary-only", [Disk(0, MiB)], first=[r"e \[ATA     \] 0 - Unable to write to 0x172/0x173"],
             reject=[r"Disk [123]:", r"0x1F2/0x1F3"]),
    ata_boot("ata-secondary-slave-only", [Disk(3, MiB)],
             first=[r"e \[ATA     \] 0 - Unable to write to 0x1F2/0x1F3"], reject=[r"Disk [012]:", r"0x172/0x173"]),
    ata_boot("ata-four-disks", [Disk(0, MiB), Disk(1, 2 * MiB), Disk(2, 3 * MiB), Disk(3, 4 * MiB)],
             reject=[r"\[ATA     \] 0 - Unable", r"Floating bus", r"Timeout"]),
    ata_boot("ata-piix4-slaves", [Disk(1, MiB + 1), Disk(3, 2 * MiB - 1)], machine="piix4",
             reject=[r"\[ATA     \] 0 - Unable", r"Disk [02]:"]),
    ata_boot("ata-no-disks", [], first=[r"Unable to write to 0x1F2/0x1F3", r"Unable to write to 0x172/0x173"],
             reject=[r"Disk \d:"]),
    # No IDE function: the disk behind q35's AHCI controller is not this driver's.
    ata_boot("ata-q35-ahci", [Disk(0, MiB)], machine="q35", notices=False,
             first=[r"w \[ATA     \] 0 - Unable to find a Bus Master DMA controller"], reject=[r"Disk \d:"]),
    ata_suite("ata-faults", "ata_faults",
              [Disk(0, 4 * MiB), Disk(2, 4 * MiB, kind="blkdebug"), Disk(3, 4 * MiB, kind="slow")],
              timeout=90,
              expect=[r"w \[ATA     \] 0 - Error on disk 2 \(Reading sector 0x60\)",
                      r"w \[ATA     \] 0 - Error on disk 2 \(Writing sector 0xC8\)",
                      r"n \[ATA     \] 0 - Timeout of 2000 ms exceeded"]),
]


def bench_figures(build):
    """The raw-disk figures (bench.py): (name, value) pairs the suite
    bench_ata prints, with a sparse 40 MiB disk on the secondary channel."""
    with tempfile.TemporaryDirectory(prefix="kovra-bench-ata-") as tmp:
        disk = Disk(2, 40 * MiB, tagged=[])
        disk.make(tmp)
        result = qemu.boot(os.path.join(build, "kovra-test.elf"), os.path.join(tmp, "run"),
                           append="ktest=bench_ata", extra=disk.qemu_args("ide"), timeout=120)
        return re.findall(r"^bench: (\S+) (\S+)$", result.text, re.M)
