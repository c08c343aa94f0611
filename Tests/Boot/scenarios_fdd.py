"""Floppy drives on qemu's ISA floppy controller.

The images are made when a scenario runs: a 1.44 MB FAT12 volume by
mkfs.fat and mcopy (long names; files of 0, 1, 512, 9216, 9217 bytes and
300 KB), or seeded random bytes. The oracles are the images themselves
(every read's CRC-32 and every file's, against zlib and mtools' mtype; the
image's hash unchanged after the boot), and qemu's controller trace: each
READ DATA command (0xC6 written to the FIFO) with its head and cylinder,
so a track read twice shows.
"""
import hashlib
import os
import random
import re
import subprocess
import tempfile
import zlib

import checks
import qemu
from boottest import Scenario

TRACK = 9216
DISK = 1474560
TRACE = ["-trace", "enable=fdc_ioport_write", "-D", "{workdir}/trace.log"]
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def rand(seed, n):
    return random.Random(seed).randbytes(n)


FILES = {
    "EMPTY.BIN": b"",
    "ONE.BIN": b"1",
    "S512.BIN": rand("s512", 512),
    "TRACK.BIN": rand("track", 9216),
    "TRACK1.BIN": rand("track1", 9217),
    "Long File Name.txt": b"a long name on a floppy\n" * 40,
    "BIG.BIN": rand("big", 300 * 1024),
    "Sub Dir/inner file.dat": rand("inner", 5000),
}


class Floppy:
    """An image: "fat" (the files above), "raw" (random bytes) or "none"."""

    def __init__(self, kind="fat", kib=1440):
        self.kind = kind
        self.kib = kib
        self.path = None

    def make(self, tmp):
        if self.kind == "none":
            return
        self.path = os.path.join(tmp, f"floppy-{self.kind}-{self.kib}.img")
        if self.kind == "raw":
            with open(self.path, "wb") as f:
                f.write(rand(f"raw-{self.kib}", self.kib * 1024))
            return
        subprocess.run(["mkfs.fat", "-C", "-F", "12", "-n", "KOVRAFD", self.path, str(self.kib)], check=True,
                       capture_output=True)
        for rel, data in FILES.items():
            if "/" in rel:
                subprocess.run(["mmd", "-D", "s", "-i", self.path, "::/" + rel.rsplit("/", 1)[0]], env=MTOOLS_ENV,
                               check=True, capture_output=True)
            src = os.path.join(tmp, "file.bin")
            with open(src, "wb") as f:
                f.write(data)
            subprocess.run(["mcopy", "-D", "o", "-i", self.path, src, "::/" + rel], env=MTOOLS_ENV, check=True,
                           capture_output=True)

    def data(self):
        with open(self.path, "rb") as f:
            return f.read()


class FloppyScenario(Scenario):
    """A boot with one floppy image, made when qemu's arguments are first
    asked for. How it is attached: "drive0" (if=floppy), "drive1" (unit 1
    alone), "empty" (a 1.44 drive without a medium), "none"."""

    def __init__(self, name, floppy, attach="drive0", qemu_extra=(), **kw):
        self.floppy = floppy
        self.attach = attach
        self.qemu_extra = list(qemu_extra)
        self.digest = None
        super().__init__(name, **kw)

    @property
    def extra(self):
        if self.make_images_once(self.floppy.make):
            if self.floppy.path:
                self.digest = hashlib.md5(self.floppy.data()).hexdigest()
        return list(TRACE) + self.devices() + self.qemu_extra + self._extra

    def devices(self):
        """The drive as qemu's arguments (the Linux peer gets the same)."""
        out = []
        if self.attach == "drive0":
            out += ["-drive", f"if=floppy,file={self.floppy.path},format=raw"]
        elif self.attach == "drive1":
            out += ["-drive", f"if=none,id=f1,file={self.floppy.path},format=raw",
                    "-device", "floppy,drive=f1,unit=1"]
        elif self.attach == "empty":
            out += ["-device", "floppy,drive-type=144"]
        return out

    @extra.setter
    def extra(self, value):
        self._extra = list(value)


def fdd_suite(name, suite, floppy, attach="drive0", **kw):
    kw["expect"] = list(kw.get("expect", [])) + [r"ktest: \d+ passed, 0 failed"]
    kw["checks"] = [image_unchanged] + list(kw.get("checks", []))
    return FloppyScenario(name, floppy, attach=attach, image="test", append=f"ktest={suite}", until=None,
                          exit="pass", timeout=kw.pop("timeout", 60), **kw)


# ---- Checks --------------------------------------------------------------------------

def image_unchanged(result, scenario):
    """The driver never writes: the image is as it was made."""
    if scenario.floppy.path and hashlib.md5(scenario.floppy.data()).hexdigest() != scenario.digest:
        raise checks.CheckFailed("the floppy image changed")


def reads_match(result, scenario):
    """Every read through the drive file equals the image's bytes."""
    image = scenario.floppy.data()
    lines = re.findall(r"ktest: fdd read (\d) ([0-9A-F]+) (\d+) ([0-9A-F]{8})", result.text)
    if not lines:
        raise checks.CheckFailed("no reads printed")
    for drive, off, n, crc in lines:
        off, n = int(off, 16), int(n)
        if int(crc, 16) != zlib.crc32(image[off:off + n]):
            raise checks.CheckFailed(f"drive {drive} at {off:#x}+{n}: crc {crc} differs from the image")


def files_match(result, scenario):
    """Every file the kernel found is mtools' (mtype), and all of them were found."""
    seen = {}
    for path, size, crc in re.findall(r"ktest: fdd file (.+) (\d+) ([0-9A-F]{8})\r?\n", result.text):
        seen[path.lstrip("/").upper()] = (int(size), int(crc, 16))
    want = {rel.upper() for rel in FILES}
    if set(seen) != want:
        raise checks.CheckFailed(f"files {sorted(seen)}, want {sorted(want)}")
    for rel in FILES:
        out = subprocess.run(["mtype", "-i", scenario.floppy.path, "::/" + rel], env=MTOOLS_ENV,
                             capture_output=True)
        data = out.stdout
        if out.returncode != 0 or data != FILES[rel]:
            raise checks.CheckFailed(f"mtype {rel}: {len(data)} bytes, not the file")
        if seen[rel.upper()] != (len(data), zlib.crc32(data)):
            raise checks.CheckFailed(f"{rel}: kernel read {seen[rel.upper()]}, mtype {len(data)} bytes")


def read_commands(result):
    """(drive, head, cylinder) of every READ DATA in the controller trace."""
    with open(os.path.join(result.workdir, "trace.log"), errors="replace") as f:
        fifo = [int(v, 16) for v in re.findall(r"fdc_ioport_write write reg 0x05 val 0x([0-9a-f]+)", f.read())]
    out = []
    for i, v in enumerate(fifo):
        if v == 0xC6 and i + 2 < len(fifo):
            out.append((fifo[i + 1] & 3, (fifo[i + 1] >> 2) & 1, fifo[i + 2]))
    return out


def one_read_per_track(result, scenario):
    """Each track was read from the drive once (the cache serves every
    later read), and the tracks the suite asked for directly were among
    them."""
    cmds = read_commands(result)
    if len(cmds) != len(set(cmds)):
        raise checks.CheckFailed(f"a track was read twice: {sorted(c for c in cmds if cmds.count(c) > 1)}")
    tracks = {c * 2 + h for _, h, c in cmds}
    for t in (0, 1, 2, 3, 77, 78, 159):
        if t not in tracks:
            raise checks.CheckFailed(f"track {t} never read")


def no_bytes_delivered(result, scenario):
    """Every failed read reported an error (never bytes unlike the image)."""
    lines = re.findall(r"ktest: fdd bad read ([0-9A-F]+) (-?\d+) in (\d+) ms", result.text)
    if len(lines) != 2 or any(int(n) != -1 for _, n, _ in lines):
        raise checks.CheckFailed(f"bad reads {lines}")


# ---- The Linux peer ---------------------------------------------------------------------

def linux_agrees(result, scenario):
    """A Linux i386 kernel in the same qemu, on the same image and drive,
    reads what the image holds (and names drive 1 alone as fd1)."""
    from linux_peer import LinuxPeer
    peer = LinuxPeer(os.path.dirname(scenario.image_path))
    unit = 1 if scenario.attach == "drive1" else 0
    initrd = peer.initramfs(f"fdd{unit}", modules=["floppy"],
                            script=f"dmesg | grep -o 'fd{unit} is [0-9.]*M'; md5sum /dev/fd{unit}")
    text = peer.run(initrd, scenario.devices(), timeout=120)
    want = hashlib.md5(scenario.floppy.data()).hexdigest()
    if f"fd{unit} is 1.44M" not in text or f"{want}  /dev/fd{unit}" not in text:
        raise checks.CheckFailed(f"Linux read fd{unit} otherwise (want md5 {want}):\n{text[-1500:]}")


SCENARIOS = [
    fdd_suite("fdd-144", "fdd", Floppy("fat"), checks=[reads_match, files_match, one_read_per_track, linux_agrees],
              expect=[r"ktest: fdd lists 0\r?\n"], reject=[r"ktest: fdd lists [1-7]", r"retries exhausted"]),
    fdd_suite("fdd-drive1", "fdd_drive1", Floppy("raw"), attach="drive1", checks=[reads_match, linux_agrees],
              expect=[r"ktest: fdd lists 1\r?\n"], reject=[r"ktest: fdd lists 0"]),
    fdd_suite("fdd-empty", "fdd_bad", Floppy("none"), attach="empty", checks=[no_bytes_delivered]),
    fdd_suite("fdd-720", "fdd_bad", Floppy("fat", 720), checks=[no_bytes_delivered]),
    # The controller raises line 5, or asks for DMA channel 3 (which stays
    # masked): every wait is bounded and the reads fail.
    fdd_suite("fdd-irq5", "fdd_bad", Floppy("raw"), qemu_extra=["-global", "isa-fdc.irq=5"], timeout=90,
              checks=[no_bytes_delivered], expect=[r"w \[FDD     \] \d+ - No interrupt from the controller"]),
    fdd_suite("fdd-dma3", "fdd_bad", Floppy("raw"), qemu_extra=["-global", "isa-fdc.dma=3"], timeout=90,
              checks=[no_bytes_delivered], expect=[r"w \[FDD     \] \d+ - No interrupt from the controller"]),
    fdd_suite("fdd-2880", "fdd_none", Floppy("fat", 2880), expect=[r"ktest: fdd module 2\r?\n"]),
    fdd_suite("fdd-none", "fdd_none", Floppy("none"), attach="none", expect=[r"ktest: fdd module 2\r?\n"]),
]


def bench_figures(build):
    """bench.py: the whole 1.44 MB disk read cold and again from the cache
    (bench_fdd, milliseconds of emulated time)."""
    with tempfile.TemporaryDirectory(prefix="kovra-bench-fdd-") as tmp:
        fl = Floppy("raw")
        fl.make(tmp)
        args = ["-drive", f"if=floppy,file={fl.path},format=raw"]
        result = qemu.boot(os.path.join(build, "kovra-test.elf"), os.path.join(tmp, "run"),
                           append="ktest=bench_fdd", extra=args, timeout=120)
        figures = re.findall(r"^bench: (\S+) (\S+)$", result.text, re.M)
        from scenarios_ahci import linux_dd_figure
        return figures + linux_dd_figure(build, "fdd-bench", ["floppy"], "if=/dev/fd0 of=/dev/null bs=9216", args,
                                         "linux.fdd.read_ms_cold_wall", lambda s: f"{s * 1000:.0f}")

