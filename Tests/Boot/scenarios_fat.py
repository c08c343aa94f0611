"""FAT12/16/32 volumes on IDE disks, made when a scenario runs by the host's
mkfs.fat and filled by mcopy (long names, non-ASCII names, empty files,
files of 0, 1, 511, 512, 513 bytes and some MiB, nested directories).

fat-ata: the suite fat_ata (Tests/Kernel/suite_fat.cpp) mounts a whole-disk
FAT12 (ata0, by name) and an MBR disk's FAT16 and FAT32 partitions (ata2,
by detection), lists and reads them, and writes. Oracles: `mdir -/ -b -a`
and the original files (names, sizes, times, zlib CRC-32 of whole files and
of reads at odd offsets); after qemu exits, fsck.fat -n on each volume
(its whole output) and mtools reading back what the kernel wrote and what
it must have left alone.

fat-init: the plain kernel mounts the FAT16 partition from the command line
and runs a user program on it as init; the program checks files against
CRC-32s computed here (Usermode/Tests/ut_fatinit.c).
"""
import os
import random
import re
import shutil
import subprocess
import tempfile
import zlib

import checks
import qemu
from boottest import Scenario

SECTOR = 512
MIB = 1024 * 1024
MTIME = 1234567890  # 2009-02-13 23:31:30 UTC, an even second
ENV = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC", MTOOLS_SKIP_CHECK="1")


def rand(seed, n):
    return random.Random(seed).randbytes(n)


def pattern(seed, n):
    """The bytes suite_fat.cpp writes (PatternByte)."""
    return bytes(((((i * 2654435761) & 0xFFFFFFFF) ^ ((seed * 40503) & 0xFFFFFFFF)) >> 11) & 0xFF
                 for i in range(n))


def sample(tag):
    return {
        "EMPTY": b"",
        "one.bin": b"x",
        "s511.dat": rand(f"{tag}511", 511),
        "s512.dat": rand(f"{tag}512", 512),
        "s513.dat": rand(f"{tag}513", 513),
        "A long file name.txt": b"hello long names\n",
        "caf\u00e9 \u00fcn\u00efcode.txt": b"non-ASCII\n",
        "\u65e5\u672c\u8a9e.txt": b"CJK\n",
        "BIG.BIN": rand(f"{tag}big", 1536 * 1024 + 77),
        "sub/README.TXT": b"deep\n",
        "sub/Deeper Dir/nested long name.bin": rand(f"{tag}nested", 100 * 1024 + 3),
        "sub/Deeper Dir/empty dir/": None,
    }


def run(cmd, **kw):
    return subprocess.run(cmd, env=ENV, check=True, capture_output=True, **kw)


class Volume:
    """One FAT file system image, made by mkfs.fat and filled by mcopy."""

    def __init__(self, name, mkfs, sectors, files):
        self.name = name
        self.mkfs = mkfs
        self.sectors = sectors
        self.files = files  # path -> bytes, or None for a directory
        self.path = None
        self.mdir = None  # what mtools lists before the boot

    def make(self, tmp):
        self.path = os.path.join(tmp, f"{self.name}.fat")
        run(["truncate", "-s", str(self.sectors * SECTOR), self.path])
        run(["mkfs.fat"] + self.mkfs.split() + [self.path])
        src = os.path.join(tmp, f"{self.name}-src")
        self.write_sources(src)
        names = sorted(os.listdir(src))
        run(["mcopy", "-s", "-m", "-i", self.path] + names + ["::/"], cwd=src)
        shutil.rmtree(src)
        self.mdir = mdir_paths(self.path)
        with open(self.path, "rb") as f:
            self.original = f.read()

    def write_sources(self, src):
        """The files and directories under src, each file dated MTIME."""
        for rel, data in self.files.items():
            full = os.path.join(src, rel)
            if data is None:
                os.makedirs(full, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
            os.utime(full, (MTIME, MTIME))

    def fsck(self):
        out = subprocess.run(["fsck.fat", "-n", self.path], env=ENV, capture_output=True, text=True)
        lines = out.stdout.splitlines() + out.stderr.splitlines()
        lines = [l for l in lines if l.strip()]
        if out.returncode != 0 or len(lines) != 2 or not re.search(r": \d+ files, \d+/\d+ clusters$", lines[-1]):
            raise checks.CheckFailed(f"fsck.fat -n {self.name}:\n" + "\n".join(lines))

    def read(self, rel):
        out = subprocess.run(["mcopy", "-n", "-i", self.path, "::/" + rel, "-"], env=ENV, capture_output=True)
        if out.returncode != 0:
            raise checks.CheckFailed(f"mtools cannot read {self.name}:/{rel}: {out.stderr.decode()}")
        return out.stdout


def mdir_paths(image):
    out = run(["mdir", "-/", "-b", "-a", "-i", image, "::/"]).stdout.decode()
    return sorted(l[2:] for l in out.splitlines() if l.startswith("::"))


class Disk:
    """An IDE disk: a whole volume, or an MBR (sfdisk) holding volumes and a
    partition of random bytes."""

    def __init__(self, number, volumes, partitioned, junk=0):
        self.number = number
        self.volumes = volumes
        self.partitioned = partitioned
        self.junk = junk  # sectors of random bytes after the volumes
        self.path = None
        self.starts = []

    def make(self, tmp):
        for v in self.volumes:
            v.make(tmp)
        self.path = os.path.join(tmp, f"disk{self.number}.img")
        if not self.partitioned:
            shutil.copy(self.volumes[0].path, self.path)
            self.starts = [0]
            return
        at, script = 2048, "label: dos\n"
        for v in self.volumes:
            self.starts.append(at)
            kind = getattr(v, "part_type", None) or ("c" if "F 32" in v.mkfs else "6" if "F 16" in v.mkfs else "1")
            script += f"start={at}, size={v.sectors}, type={kind}\n"
            at += v.sectors
        if self.junk:
            script += f"start={at}, size={self.junk}, type=83\n"
        run(["truncate", "-s", str((at + self.junk + 64) * SECTOR), self.path])
        subprocess.run(["sfdisk", "-q", "--no-reread", "--no-tell-kernel", self.path], input=script.encode(),
                       check=True, capture_output=True)
        for v, start in zip(self.volumes, self.starts):
            run(["dd", f"if={v.path}", f"of={self.path}", f"bs={SECTOR}", f"seek={start}", "conv=notrunc",
                 "status=none"])
        if self.junk:
            with open(self.path, "r+b") as f:
                f.seek(at * SECTOR)
                f.write(rand("junk", self.junk * SECTOR))

    def extract(self):
        """Copies each volume back out of the disk after the boot."""
        if not self.partitioned:
            shutil.copy(self.path, self.volumes[0].path)
            return
        with open(self.path, "rb") as f:
            for v, start in zip(self.volumes, self.starts):
                f.seek(start * SECTOR)
                with open(v.path, "wb") as out:
                    out.write(f.read(v.sectors * SECTOR))

    def qemu_args(self):
        ident = f"d{self.number}"
        return ["-drive", f"file={self.path},format=raw,if=none,id={ident}",
                "-device", f"ide-hd,drive={ident},bus=ide.{self.number >> 1},unit={self.number & 1}"]


class FatScenario(Scenario):
    """A boot with FAT disks, made when qemu's arguments are first asked for
    and removed when the harness exits."""

    def __init__(self, name, disks, prepare=None, **kw):
        self.disks = disks
        self.prepare = prepare
        super().__init__(name, **kw)

    @property
    def extra(self):
        self.make_images_once(self._make)
        out = []
        for d in self.disks:
            out += d.qemu_args()
        return out + self._extra

    @extra.setter
    def extra(self, value):
        self._extra = list(value)

    def _make(self, tmp):
        if self.prepare:
            self.prepare(self)
        for d in self.disks:
            d.make(tmp)

    def volume(self, name):
        return next(v for d in self.disks for v in d.volumes if v.name == name)


def fold(path):
    return path.upper()


def entries(result):
    """{vol: {path: (size or None, mtime)}} from the suite's listing."""
    out = {}
    for vol, path, size, mtime in re.findall(r"ktest: fat entry (\S+) (.+) (DIR|\d+) (-?\d+)\r?\n", result.text):
        out.setdefault(vol, {})[path] = (None if size == "DIR" else int(size), int(mtime))
    return out


def original(volume, path):
    """The original file a listed path names (long names exactly, short
    names without regard to case), or KeyError."""
    for rel, data in volume.files.items():
        if data is not None and fold("/" + rel) == fold(path):
            return data
    raise KeyError(path)


def listing_matches_mtools(result, scenario):
    """Each volume's listing is mtools' (folded: mtools shows short names in
    the case their entry's case bits give, the kernel in upper case; a name
    with lower case is a long name and must match exactly), with the
    original sizes and times."""
    seen = entries(result)
    for vol in ("f12ro", "f12", "f16", "f32"):
        v = scenario.volume(vol)
        ours = seen.get(vol, {})
        if sorted(map(fold, ours)) != sorted(map(fold, v.mdir)):
            raise checks.CheckFailed(f"{vol} lists {sorted(ours)}, mtools {v.mdir}")
        exact = {fold(p): p for p in v.mdir}
        for path, (size, mtime) in ours.items():
            name = path.rstrip("/").rsplit("/", 1)[-1]
            if name != name.upper() and exact[fold(path)].rstrip("/").rsplit("/", 1)[-1] != name:
                raise checks.CheckFailed(f"{vol}: {path!r} is {exact[fold(path)]!r} to mtools")
            if size is None:
                continue
            data = original(v, path)
            if size != len(data):
                raise checks.CheckFailed(f"{vol}:{path} size {size}, file {len(data)}")
            if mtime != MTIME * 1000:
                raise checks.CheckFailed(f"{vol}:{path} mtime {mtime}, file {MTIME * 1000}")


def contents_match(result, scenario):
    """Every whole-file CRC and every odd-offset read equals the original."""
    crcs = re.findall(r"ktest: fat crc (\S+) (.+) ([0-9A-Fa-f]{8})\r?\n", result.text)
    if len(crcs) < 30:
        raise checks.CheckFailed(f"only {len(crcs)} files read")
    for vol, path, crc in crcs:
        data = original(scenario.volume(vol), path)
        if int(crc, 16) != zlib.crc32(data):
            raise checks.CheckFailed(f"{vol}:{path} crc {crc}, file {zlib.crc32(data):08x}")
    reads = re.findall(r"ktest: fat read (\S+) /Mount/\S+?(/.+) ([0-9A-F]+) (\d+) ([0-9A-Fa-f]{8})\r?\n", result.text)
    if len(reads) != 21:
        raise checks.CheckFailed(f"{len(reads)} odd reads printed, want 21")
    for vol, path, off, n, crc in reads:
        data = original(scenario.volume(vol), path)
        at = int(off, 16)
        if int(crc, 16) != zlib.crc32(data[at:at + int(n)]):
            raise checks.CheckFailed(f"{vol}:{path} at {off}+{n}: crc {crc}")


def volumes_after(result, scenario):
    """After qemu: fsck.fat finds nothing, mtools reads what was written and
    everything else as it was."""
    for d in scenario.disks:
        d.extract()
    f12ro, f12, f16, f32 = (scenario.volume(n) for n in ("f12ro", "f12", "f16", "f32"))
    for v in (f12ro, f12, f16, f32):
        v.fsck()
    with open(f12ro.path, "rb") as f:
        if f.read() != f12ro.original:
            raise checks.CheckFailed("the read-only whole-disk volume changed")
    want = {
        f12: {"NEW.TXT": pattern(1, 5000),
              "GROW.BIN": f12.files["GROW.BIN"] + pattern(2, 7000),
              "EMPTY": pattern(3, 1500),
              "NEWDIR/IN.BIN": pattern(4, 3333)},
        f16: {"DATA.BIN": f16.files["DATA.BIN"][:100] + pattern(5, 2000) + f16.files["DATA.BIN"][2100:]},
        f32: {"DATA.BIN": f32.files["DATA.BIN"][:4095] + pattern(6, 3000) + f32.files["DATA.BIN"][7095:]},
    }
    for v, changed in want.items():
        for rel, data in list(v.files.items()):
            if data is not None and rel not in changed and not (v is f12 and rel == "DEL.TXT"):
                changed.setdefault(rel, data)
        for rel, data in changed.items():
            got = v.read(rel)
            if got != data:
                raise checks.CheckFailed(f"{v.name}:/{rel}: {len(got)} bytes read back differ from the {len(data)} expected")
    listed = [fold(p) for p in mdir_paths(f12.path)]
    if "/DEL.TXT" in listed or "/NEWDIR/" not in listed or "/NEW.TXT" not in listed:
        raise checks.CheckFailed(f"f12 after the boot: {listed}")


def init_volume():
    files = sample("init")
    files["DATA.BIN"] = rand("initdata", 10000)
    return Volume("f16", "-F 16 -s 8 -r 512", 48 * MIB // SECTOR, files)


def write_manifest(scenario):
    """The init program and its list of files with host CRC-32s."""
    v = scenario.disks[0].volumes[0]
    build = os.path.dirname(scenario.image_path)
    with open(os.path.join(build, "user", "ut_fatinit.elf"), "rb") as f:
        v.files["SBin/init"] = f.read()
    lines = []
    for rel, data in v.files.items():
        if data is not None and rel != "SBin/init":
            lines.append(f"{zlib.crc32(data):08x} {len(data)} {rel}\n")
    v.files["MANIFEST.TXT"] = "".join(lines).encode()


def fat_disks():
    f12 = sample("f12")
    f12.update({"GROW.BIN": rand("grow", 2048), "DEL.TXT": b"to be removed\n"})
    f16 = sample("f16")
    f16["DATA.BIN"] = rand("f16data", 10000)
    f32 = sample("f32")
    f32["DATA.BIN"] = rand("f32data", 10000)
    return [Disk(0, [Volume("f12ro", "-F 12 -s 8 -r 224", 8 * MIB // SECTOR, sample("f12ro"))], partitioned=False),
            Disk(2, [Volume("f12", "-F 12 -s 4 -r 112", 6 * MIB // SECTOR, f12),
                     Volume("f16", "-F 16 -s 8 -r 512", 48 * MIB // SECTOR, f16),
                     Volume("f32", "-F 32 -s 1", 36 * MIB // SECTOR, f32)], partitioned=True, junk=2048)]


SCENARIOS = [
    FatScenario("fat-ata", fat_disks(), image="test", append="ktest=fat_ata", until=None, exit="pass",
                timeout=60,
                expect=[r"n \[FAT     \] \d+ - '/Devices/LVM/ata0/ROOT' FAT12, \d+ MiB",
                        r"n \[FAT     \] \d+ - '/Devices/LVM/ata2/0' FAT12, \d+ MiB",
                        r"n \[FAT     \] \d+ - '/Devices/LVM/ata2/1' FAT16, \d+ MiB",
                        r"n \[FAT     \] \d+ - '/Devices/LVM/ata2/2' FAT32, \d+ MiB",
                        r"w \[FAT     \] \d+ - Device write of 4 bytes at 0x[0-9A-F]+ failed",
                        r"ktest: fat read-only refused",
                        r"ktest: fat unmounted", r"ktest: \d+ passed, 0 failed"],
                reject=[r"Read past End of Cluster Chain", r"not a data cluster"],
                checks=[listing_matches_mtools, contents_match, volumes_after]),
    FatScenario("fat-init", [Disk(2, [init_volume()], partitioned=True)], prepare=write_manifest,
                append="/Mount/boot=fat:/Devices/LVM/ata2/0 INIT=/Mount/boot/SBin/init",
                until=r"utest: ut_fatinit \d+ passed, \d+ failed", timeout=40,
                expect=[r"l \[VFS     \] 0 - Mounted '/Devices/LVM/ata2/0' to '/Mount/boot' \('fat'\)",
                        r"utest: fatinit checked 1[0-9] files",
                        r"utest: ut_fatinit \d+ passed, 0 failed"],
                reject=[r"utest: FAIL", r"Unable to spawn init"]),
]


def timed_boot(build, suite, tmp, extra, phases, mem="64M"):
    """Boots the test image with ktest=suite; its "bench:" figures plus, for
    each phase, a wall-clock figure from the moments the suite's
    "<phase> start" and "<phase> end" lines arrive: (name, value) pairs.
    phases: {line prefix: (figure name, KiB moved or None for ms)}."""
    stamps = {}
    actions = []
    for prefix in phases:
        for edge in ("start", "end"):
            def fn(session, match, key=(prefix, edge)):
                stamps[key] = session.time
            actions.append(qemu.Action(re.escape(f"{prefix} {edge}"), fn))
    result = qemu.boot(os.path.join(build, "kovra-test.elf"), os.path.join(tmp, "run"), mem=mem,
                       append=f"ktest={suite}", timeout=300, extra=extra + actions)
    figures = re.findall(r"^bench: (\S+) (\S+)$", result.text, re.M)
    for prefix, (name, kib) in phases.items():
        start, end = stamps.get((prefix, "start")), stamps.get((prefix, "end"))
        if start is not None and end is not None and end > start:
            figures.append((name, str(int(kib / (end - start))) if kib else str(int((end - start) * 1000))))
    return figures


def bench_figures(build):
    """bench.py: the suite bench_fat reads a 32 MiB file from a FAT16
    partition on the secondary channel; its figure is in emulated time,
    the wall-clock one is taken here from the moments its start and end
    lines arrive."""
    with tempfile.TemporaryDirectory(prefix="kovra-bench-fat-") as tmp:
        disk = Disk(2, [Volume("bench", "-F 16 -s 8 -r 512", 40 * MIB // SECTOR,
                               {"BENCH.BIN": rand("bench", 32 * MIB)})], partitioned=True)
        disk.make(tmp)
        return timed_boot(build, "bench_fat", tmp, disk.qemu_args(),
                          {"ktest: fat bench": ("fat_seq_read_32mib_wall_kib_per_s", 32 * 1024)})
