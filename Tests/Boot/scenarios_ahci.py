"""SATA disks behind qemu's ICH9 AHCI controller: q35's own (six ports) and
`-device ahci` on the `pc` board, up to five of them.

The disk images are scenarios_ata.py's tagged sparse files, attached by
port (`bus=ide.P`); the oracles are the same: the images (what the kernel
read, as a zlib CRC-32; their hashes unchanged after the boot, since the
driver is read-only), qemu's IDE trace (command and sectors of every DMA
transfer, which AHCI's non-queued commands run through), qemu's error
injection (blkdebug) and its slow device (null-co).
"""
import hashlib
import os
import re
import tempfile

import checks
import scenarios_ata as ata
import scenarios_fat as fat
from boottest import Scenario

MiB = ata.MiB
LAST_LBA24_END = 0xFFFFFF


class AhciDisk(ata.Disk):
    """A tagged disk on one AHCI port; the tag's disk number is the port."""

    def qemu_args(self, bus_prefix):
        ident = f"a{self.number}"
        args = ata.Disk.qemu_args(self, bus_prefix)
        drive = args[1].replace(f"id=d{self.number}", f"id={ident}")
        return ["-drive", drive, "-device", f"ide-hd,drive={ident},bus={bus_prefix}.{self.number}"]

    def notice(self):
        return rf"n \[AHCI    \] 0 - ahci:0-{self.number}: 0x{self.sectors:X} Sectors"

    def digest(self):
        if self.kind == "slow":
            return None
        # A sparse disk too big to read whole: its tagged runs and the
        # sectors beside them.
        runs = [(0, self.sectors)] if self.sectors <= 1 << 16 else \
            [(max(0, a - 16), min(self.sectors, a + n + 16) - max(0, a - 16)) for a, n in self.tagged]
        h = hashlib.sha256()
        with open(self.path, "rb") as f:
            for first, count in runs:
                f.seek(first * ata.SECTOR)
                h.update(f.read(count * ata.SECTOR))
        return h.hexdigest()


MACHINES = {
    "q35": (["-M", "q35"], "ide"),
    "pc": (["-device", "ahci,id=a0"], "a0"),
}


class AhciScenario(ata.DiskScenario):
    def __init__(self, name, disks, machine="q35", cdrom=None, **kw):
        self.cdrom = cdrom
        self.digests = None
        super().__init__(name, disks, machine=machine, **kw)

    machines = MACHINES

    @property
    def extra(self):
        out = ata.DiskScenario.extra.fget(self)
        if self.digests is None:
            self.digests = {n: d.digest() for n, d in self.disks.items()}
        if self.cdrom is not None:
            out += ["-device", f"ide-cd,bus={self.machines[self.machine][1]}.{self.cdrom}"]
        return out

    @extra.setter
    def extra(self, value):
        self._extra = list(value)

    def devices(self):
        """The machine and its disks as qemu's arguments, without the trace
        (the Linux peer gets the same)."""
        return [a for a in self.extra if a not in ata.TRACE]


def ahci_suite(name, suite, disks, machine="q35", **kw):
    kw["expect"] = list(kw.get("expect", [])) + [r"ktest: \d+ passed, 0 failed"]
    kw["checks"] = [disk_sizes, reads_match, dma_forms, images_unchanged] + list(kw.get("checks", []))
    return AhciScenario(name, disks, machine=machine, image="test", append=f"ktest={suite}", until=None,
                        exit="pass", timeout=kw.pop("timeout", 60), **kw)


# ---- Checks --------------------------------------------------------------------------

def disk_sizes(result, scenario):
    """Every port with a disk reports its image's size; the others 0."""
    seen = {int(p): int(n, 16) for c, p, n in re.findall(r"ktest: ahci disk (\d) (\d+) sectors ([0-9A-F]+)",
                                                          result.text)}
    want = {p: (scenario.disks[p].sectors if p in scenario.disks else 0) for p in seen}
    if seen != want or not set(scenario.disks) <= set(seen):
        raise checks.CheckFailed(f"sizes {seen}, want the disks {({p: d.sectors for p, d in scenario.disks.items()})}")


def reads_match(result, scenario):
    """Every read the suite printed equals the image before the boot."""
    ata.printed_reads_match(result.text, scenario.disks, "ktest: ahci read 0", "ktest: ahci volume 0", "port",
                            lambda p: f"ahci:0-{p}")


def dma_forms(result, scenario):
    """Only reads reached the devices, by READ DMA exactly when the sector
    after the transfer is at most 0xFFFFFF, by READ DMA EXT otherwise."""
    for cmd, sector, n, direction, _ in ata.dma_transfers(result):
        if cmd not in (0xC8, 0x25) or direction != "READ":
            raise checks.CheckFailed(f"{direction} at {sector:#x} after command {cmd}")
        if n and (cmd == 0xC8) != (sector + n <= LAST_LBA24_END):
            raise checks.CheckFailed(f"{n} sectors at {sector:#x} used command {cmd:#x}")


def images_unchanged(result, scenario):
    """The driver never writes: every image is as it was made."""
    for n, d in scenario.disks.items():
        if scenario.digests and d.digest() != scenario.digests[n]:
            raise checks.CheckFailed(f"the image on port {n} changed")


def pieces(result, scenario):
    """A 40-sector read was three commands of 15, 15 and 10 sectors; the
    requests the driver refused never reached the device."""
    reads = ata.runs_in(result, 0x1634, 0x1634 + 40, "READ")
    if reads != [(0x1634, 15), (0x1643, 15), (0x1652, 10)]:
        raise checks.CheckFailed(f"40-sector read went as {reads}")
    if ata.runs_in(result, 0x7999, 0x799A, "READ"):
        raise checks.CheckFailed("a refused request reached the device")


def boundary(result, scenario):
    """Around the 24-bit limit: 0xFFFFF0 + 16 went as 15 by READ DMA and
    1 by READ DMA EXT."""
    seen = {(s, n): cmd for cmd, s, n, d, _ in ata.dma_transfers(result) if n}
    want = {(0xFFFFF0, 15): 0xC8, (0xFFFFFF, 1): 0x25, (0x1000000, 8): 0x25, (0xFFFFFFFF, 2): 0x25}
    for key, cmd in want.items():
        if seen.get(key) != cmd:
            raise checks.CheckFailed(f"{key[1]} sectors at {key[0]:#x}: command {seen.get(key)}, want {cmd:#x}")


def linux_agrees(result, scenario):
    """A Linux i386 kernel in the same qemu, with the same disks, reads
    every whole disk as its image holds it (Linux names them in the order
    its probes finish, so the disks are matched by content)."""
    from linux_peer import LinuxPeer
    peer = LinuxPeer(os.path.dirname(scenario.image_path))
    initrd = peer.initramfs("ahci", modules=["ahci", "sd_mod"], script="md5sum /dev/sd?")
    text = peer.run(initrd, scenario.devices(), timeout=120)
    seen = sorted(re.findall(r"^([0-9a-f]{32})  /dev/sd[a-z]\r?$", text, re.M))
    want = sorted(hashlib.md5(d.original(0, d.sectors)).hexdigest() for d in scenario.disks.values())
    if seen != want:
        raise checks.CheckFailed(f"Linux read {seen}, the images are {want}:\n{text[-1500:]}")


# ---- Layouts ---------------------------------------------------------------------------

def main_disks():
    return [AhciDisk(0, 16 * MiB), AhciDisk(3, 8194), AhciDisk(5, 8193)]


BIG_SECTORS = (3 << 40) // ata.SECTOR  # 3 TiB: beyond 2^32 sectors
BIG_RUNS = [(0xFFFFE0, 0x40), (0xFFFFFFF0, 0x20), (0x100000000, 0x20), (BIG_SECTORS - 16, 16)]


class AhciFatDisk(fat.Disk):
    """scenarios_fat.py's partitioned FAT disk, on an AHCI port."""

    def qemu_args(self):
        ident = f"a{self.number}"
        return ["-drive", f"file={self.path},format=raw,if=none,id={ident}",
                "-device", f"ide-hd,drive={ident},bus=ide.{self.number}"]


class FiveControllers(Scenario):
    """Five `-device ahci` on `pc`, one disk each on port 0."""

    def __init__(self, name, **kw):
        self.disks = [AhciDisk(i, MiB + i) for i in range(5)]
        super().__init__(name, **kw)

    @property
    def extra(self):
        self.make_images_once(lambda tmp: [d.make(tmp) for d in self.disks])
        out = []
        for i, d in enumerate(self.disks):
            out += ["-device", f"ahci,id=c{i}", "-drive", f"file={d.path},format=raw,if=none,id=f{i}",
                    "-device", f"ide-hd,drive=f{i},bus=c{i}.0"]
        return out + self._extra

    @extra.setter
    def extra(self, value):
        self._extra = list(value)


SCENARIOS = [
    ahci_suite("ahci-q35", "ahci", main_disks(), cdrom=1, checks=[pieces, linux_agrees],
               reject=[r"ahci:0-1:", r"IDENTIFY_DEVICE", r"did not return to idle"],
               expect=[r"e \[AHCI    \] 0 - _DoFIS: Command FIS size 65 > 64",
                       r"e \[AHCI    \] 0 - _DoFIS: ATAPI packet size 17 > 64"]),
    ahci_suite("ahci-pc", "ahci", main_disks(), machine="pc", cdrom=1, checks=[pieces],
               reject=[r"ahci:0-1:", r"IDENTIFY_DEVICE"]),
    ahci_suite("ahci-big", "ahci_big", [AhciDisk(0, BIG_SECTORS, tagged=BIG_RUNS)], checks=[boundary]),
    ahci_suite("ahci-faults", "ahci_faults",
               [AhciDisk(0, 4 * MiB), AhciDisk(1, 4 * MiB, kind="blkdebug"), AhciDisk(2, 4 * MiB, kind="slow")],
               timeout=90,
               expect=[r"n \[AHCI    \] \d+ - Timeout of 1000 ms exceeded",
                       r"n \[AHCI    \] \d+ - Timeout reading from disk"]),
    fat.FatScenario("ahci-init", [AhciFatDisk(0, [fat.init_volume()], partitioned=True)],
                    prepare=fat.write_manifest, extra=["-M", "q35"],
                    append="/Mount/boot=fat:/Devices/LVM/ahci:0-0/0 INIT=/Mount/boot/SBin/init",
                    until=r"utest: ut_fatinit \d+ passed, \d+ failed", timeout=40,
                    expect=[r"l \[VFS     \] 0 - Mounted '/Devices/LVM/ahci:0-0/0' to '/Mount/boot' \('fat'\)",
                            r"utest: fatinit checked 1[0-9] files",
                            r"utest: ut_fatinit \d+ passed, 0 failed"],
                    reject=[r"utest: FAIL", r"Unable to spawn init"]),
    # Four controllers, 4 KiB register windows on odd pages and shared
    # lines; the fifth is left alone.
    FiveControllers("ahci-five", until=r"Spawning init", timeout=30,
                    expect=[r"n \[AHCI    \] 0 - ahci:0-0: 0x800 Sectors",
                            r"n \[AHCI    \] 0 - ahci:1-0: 0x801 Sectors",
                            r"n \[AHCI    \] 0 - ahci:2-0: 0x802 Sectors",
                            r"n \[AHCI    \] 0 - ahci:3-0: 0x803 Sectors",
                            r"n \[AHCI    \] 0 - Only up to 4 controllers are supported"],
                    reject=[r"ahci:4-", r"is invalid", r"Timeout"]),
]


def linux_dd_figure(build, name, modules, dd, qemu_args, figure, value):
    """Linux's `time dd DD` in the peer on the same devices, as [(FIGURE,
    VALUE(seconds))]; a note instead when the peer cannot be had (it is an
    extra, never a failure of the figures)."""
    try:
        from linux_peer import LinuxPeer
        peer = LinuxPeer(build)
        initrd = peer.initramfs(name, modules=modules, script=f"time dd {dd} 2>&1")
        text = peer.run(initrd, qemu_args, timeout=180)
    except Exception as e:
        return [(figure, f"unavailable({type(e).__name__})")]
    m = re.search(r"real\s+(\d+)m\s*([\d.]+)s", text)  # busybox: "real 0m 0.44s"
    secs = int(m.group(1)) * 60 + float(m.group(2)) if m else None
    return [(figure, value(secs))] if secs else []


def bench_figures(build):
    """bench.py: 32 MiB read sequentially from /Devices/LVM/ahci:0-0/ROOT
    on q35 (emulated MiB/s from the suite, wall MiB/s from the moments its
    lines arrive) and random 4 KiB reads; then Linux's dd of the same
    32 MiB in the same qemu, when the peer can be had."""
    import qemu
    with tempfile.TemporaryDirectory(prefix="kovra-bench-ahci-") as tmp:
        disk = AhciDisk(0, 80 * MiB, tagged=[(0, 64)])
        disk.make(tmp)
        stamps = {}

        def stamp(key):
            def fn(session, match):
                stamps[key] = session.time
            return fn
        args = ["-M", "q35"] + disk.qemu_args("ide")
        result = qemu.boot(os.path.join(build, "kovra-test.elf"), os.path.join(tmp, "run"),
                           append="ktest=bench_ahci", timeout=120,
                           extra=args + [qemu.Action(r"bench: ahci seq start", stamp("start")),
                                         qemu.Action(r"bench: ahci seq end", stamp("end"))])
        figures = [f for f in re.findall(r"^bench: (\S+) (\S+)$", result.text, re.M) if f[0].startswith("ahci.")]
        if "start" in stamps and "end" in stamps and stamps["end"] > stamps["start"]:
            figures.append(("ahci.read_mibs_wall", f"{32 / (stamps['end'] - stamps['start']):.1f}"))
        return figures + linux_dd_figure(build, "ahci-bench", ["ahci", "sd_mod"],
                                         "if=/dev/sda of=/dev/null bs=1M count=32", args,
                                         "linux.ahci.read_mibs_wall", lambda s: f"{32 / s:.1f}")
