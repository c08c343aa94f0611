"""The volume manager and MBR partitions in the running kernel.

lvm: a disk in kernel memory registered by the suite itself (listing,
sizes, unaligned reads and writes, the cache and its races); the log lines
of registration are matched here.

lvm-ata, lvm-ata-hostile: IDE disks partitioned by the host's sfdisk when
the scenario runs, each partition filled with its own pattern by dd. The
oracles are sfdisk's JSON account of the table (listing and sizes under
/Devices/LVM), the image files before the boot (CRC-32 of every read, by
zlib) and after qemu exits (every write where it was meant to be, nothing
else changed).
"""
import json
import os
import random
import re
import subprocess
import zlib

import checks
from boottest import Scenario, ktest

SECTOR = 512
MIB = 1024 * 1024
E = r"e \[LVM     \] \d+ - "
W = r"w \[LVM     \] \d+ - "
L = r"l \[LVM     \] \d+ - "
EXTENDED = {"5", "f", "85"}


class Image:
    """One disk: its number (channel * 2 + unit, so it is "ata<number>"),
    size and the sfdisk script."""

    refused = ()  # partition slots the kernel must refuse (not listed)

    def __init__(self, number, size, script):
        self.number = number
        self.size = size
        self.script = script
        self.path = None
        self.original = None
        self.parts = None  # (start, sectors) of the data partitions, in table order

    def make(self, tmp):
        self.path = os.path.join(tmp, f"disk{self.number}.img")
        subprocess.run(["truncate", "-s", str(self.size), self.path], check=True)
        subprocess.run(["sfdisk", "-q", "--no-reread", "--no-tell-kernel", self.path],
                       input=self.script.encode(), check=True, capture_output=True)
        table = json.loads(subprocess.run(["sfdisk", "-J", self.path], check=True,
                                          capture_output=True).stdout)["partitiontable"]
        entries = table.get("partitions", [])
        self.parts = [(p["start"], p["size"]) for p in entries if p["type"].lower() not in EXTENDED]
        for i, (start, sectors) in enumerate(self.parts):
            pattern = os.path.join(tmp, "pattern.bin")
            with open(pattern, "wb") as f:
                f.write(random.Random(f"lvm-{self.number}-{i}").randbytes(sectors * SECTOR))
            subprocess.run(["dd", f"if={pattern}", f"of={self.path}", f"bs={SECTOR}", f"seek={start}",
                            "conv=notrunc", "status=none"], check=True)
            os.unlink(pattern)
        with open(self.path, "rb") as f:
            self.original = f.read()

    def ebrs(self):
        """Block numbers of the extended boot records, in chain order."""
        out = []
        table = self.original
        ext = [int.from_bytes(table[446 + i * 16 + 8:446 + i * 16 + 12], "little")
               for i in range(4) if table[446 + i * 16 + 4] in (0x05, 0x0F)]
        at = ext[0] if ext else None
        while at is not None and len(out) < 16:
            out.append(at)
            link = int.from_bytes(table[at * SECTOR + 446 + 16 + 8:at * SECTOR + 446 + 16 + 12], "little")
            at = ext[0] + link if link else None
        return out

    def final(self):
        with open(self.path, "rb") as f:
            return f.read()

    def qemu_args(self):
        ident = f"d{self.number}"
        return ["-drive", f"file={self.path},format=raw,if=none,id={ident}",
                "-device", f"ide-hd,drive={ident},bus=ide.{self.number >> 1},unit={self.number & 1}"]


class LvmDiskScenario(Scenario):
    """The test image with disks; the images are made when qemu's arguments
    are first asked for and removed when the harness exits."""

    def __init__(self, name, images, **kw):
        self.images = {im.number: im for im in images}
        kw["expect"] = list(kw.get("expect", [])) + [r"ktest: \d+ passed, 0 failed"]
        super().__init__(name, image="test", append="ktest=lvm_ata", until=None, exit="pass",
                         timeout=kw.pop("timeout", 40), **kw)

    @property
    def extra(self):
        self.make_images_once(lambda tmp: [im.make(tmp) for im in self.images.values()], "disks-")
        out = []
        for im in self.images.values():
            out += im.qemu_args()
        return out + self._extra

    @extra.setter
    def extra(self, value):
        self._extra = list(value)


def slot_names(image):
    """The partition names the disk lists, with sfdisk's partition each."""
    names, slot = [], 0
    for part in image.parts:
        while slot in image.refused:
            slot += 1
        names.append((str(slot), part))
        slot += 1
    return names


def entry_range(image, name):
    """(first byte, size) of an entry on its disk."""
    if name == "ROOT":
        return 0, image.size
    start, sectors = dict(slot_names(image))[name]
    return start * SECTOR, sectors * SECTOR


def listing_matches_sfdisk(result, scenario):
    """Each disk lists ROOT with the disk's size, then one entry per data
    partition sfdisk reports, in table order, with its size."""
    seen = {}
    for disk, name, size in re.findall(r"ktest: lvm entry ata(\d) (\S+) (\d+)", result.text):
        seen.setdefault(int(disk), []).append((name, int(size)))
    for number, image in scenario.images.items():
        want = [("ROOT", image.size)] + [(name, n * SECTOR) for name, (_, n) in slot_names(image)]
        if seen.get(number) != want:
            raise checks.CheckFailed(f"ata{number} lists {seen.get(number)}, sfdisk says {want}")
    if set(seen) != set(scenario.images):
        raise checks.CheckFailed(f"disks {sorted(seen)} listed, {sorted(scenario.images)} attached")


def reads_match(result, scenario):
    """Every read equals the image before the boot."""
    lines = re.findall(r"ktest: lvm read ata(\d) (\S+) ([0-9A-F]+) (\d+) ([0-9A-F]{8})", result.text)
    if not lines:
        raise checks.CheckFailed("no reads printed")
    for disk, name, off, n, crc in lines:
        image = scenario.images[int(disk)]
        base, _ = entry_range(image, name)
        at = base + int(off, 16)
        want = zlib.crc32(image.original[at:at + int(n)])
        if int(crc, 16) != want:
            raise checks.CheckFailed(f"ata{disk}/{name} at {off}+{n}: crc {crc}, image {want:08X}")


def writes_match(result, scenario):
    """Each write holds the bytes copied from its source, and no other byte
    of the disk changed (so nothing ran past a partition's end)."""
    lines = re.findall(r"ktest: lvm wrote ata(\d) (\S+) ([0-9A-F]+) (\d+) from ([0-9A-F]+)", result.text)
    written = {}
    for disk, name, dst, n, src in lines:
        image = scenario.images[int(disk)]
        base, size = entry_range(image, name)
        dst, src, n = base + int(dst, 16), base + int(src, 16), int(n)
        if dst + n > base + size:
            raise checks.CheckFailed(f"ata{disk}/{name}: write at {dst:#x}+{n} runs past the partition")
        final = image.final()
        if final[dst:dst + n] != image.original[src:src + n]:
            raise checks.CheckFailed(f"ata{disk}/{name} at {dst:#x}+{n} does not hold the bytes from {src:#x}")
        written.setdefault(int(disk), []).append((dst, n))
    for number, image in scenario.images.items():
        final = bytearray(image.final())
        orig = bytearray(image.original)
        for dst, n in written.get(number, []):
            final[dst:dst + n] = orig[dst:dst + n]
        if final != orig:
            first = next(i for i in range(len(orig)) if final[i] != orig[i])
            raise checks.CheckFailed(f"ata{number} byte {first:#x} changed though nothing was written there")
    if not lines:
        raise checks.CheckFailed("no writes printed")


STANDARD = ("label: dos\n"
            "start=2048, size=4096, type=83, bootable\n"
            "size=4096, type=c\n"
            "type=5\n"
            "size=2048, type=83\n"
            "size=3072, type=7\n"
            "type=83\n")


def middle(path):
    return ("label: dos\n"
            f"{path}1 : start=2048, size=2048, type=83\n"
            f"{path}2 : start=4096, size=8192, type=f\n"
            f"{path}3 : start=12288, size=2048, type=c\n"
            f"{path}5 : size=1024, type=83\n"
            f"{path}6 : type=83\n")


class MiddleImage(Image):
    """Entries named by device, so the extended partition sits in entry 1
    and entry 3 stays unused."""

    def make(self, tmp):
        self.script = middle(os.path.join(tmp, f"disk{self.number}.img"))
        super().make(tmp)


def cyclic_chain(image):
    """The last EBR links back to the second one."""
    ebrs = image.ebrs()
    first_link = image.original[ebrs[0] * SECTOR + 446 + 16:ebrs[0] * SECTOR + 446 + 32]
    return [(ebrs[-1] * SECTOR + 446 + 16, first_link)]


class HostileImage(Image):
    """The standard table with its chain made cyclic after partitioning, and
    primary entry 3 (slot 2) running past the disk end: the listing is what
    sfdisk made (each logical partition once) without slot 2."""

    refused = (2,)

    def make(self, tmp):
        super().make(tmp)
        with open(self.path, "r+b") as f:
            for offset, data in cyclic_chain(self):
                f.seek(offset)
                f.write(data)
            # Primary entry 3 (unused): a partition running past the end.
            entry = bytes([0, 0, 0, 0, 0x83, 0, 0, 0]) + (30000).to_bytes(4, "little") + \
                (0x7FFFFFFF).to_bytes(4, "little")
            f.seek(446 + 3 * 16)
            f.write(entry)
        with open(self.path, "rb") as f:
            self.original = f.read()


SCENARIOS = [
    ktest("lvm", "lvm", timeout=30,
          expect=[E + r"LVM_AddVolume - Failed to read first sector",
                  E + r"BlockSize\(0x2000\)/BlockCount\(0x400\) invalid in LVM_AddVolume",
                  L + r"Partition ktmem0/0 - 0x10\+0x64 blocks",
                  L + r"Partition ktmem0/1 - 0x78\+0x64 blocks",
                  W + r"Partition ktmem0/2 - 0x3C0\+0x64 blocks lies outside the disk \(0x400 blocks\)",
                  L + r"Partition ktmem0/3 - 0x100\+0x32 blocks",
                  L + r"Partition ktmem0/4 - 0x15E\+0x5A blocks",
                  L + r"Partition ktmem0/5 - 0x21D\+0x18F blocks",
                  r"ktest: lvm entry ROOT\r\nktest: lvm entry 0\r\nktest: lvm entry 1\r\n"
                  r"ktest: lvm entry 3\r\nktest: lvm entry 4\r\nktest: lvm entry 5\r\n"],
          reject=[r"LVM MBR", r"LBA MBR"]),
    # Two primaries and three logical partitions on the secondary master;
    # the extended partition in entry 1 on the primary master.
    LvmDiskScenario("lvm-ata", [MiddleImage(0, 8 * MIB, None), Image(2, 16 * MIB, STANDARD)],
                    checks=[listing_matches_sfdisk, reads_match, writes_match],
                    expect=[L + r"Partition ata0/0 - 0x800\+0x800 blocks",
                            L + r"Partition ata2/4 - 0x5800\+0x2800 blocks"],
                    reject=[r"LVM MBR", r"LBA MBR", W]),
    # A cyclic EBR chain and a primary past the disk end: registration ends,
    # the rest of the disk is served.
    LvmDiskScenario("lvm-ata-hostile", [HostileImage(2, 16 * MIB, STANDARD)],
                    checks=[listing_matches_sfdisk, reads_match, writes_match],
                    expect=[r"w \[LVM MBR \] \d+ - Volume \S+ extended partition chain loops back to 0x[0-9A-F]+",
                            W + r"Partition ata2/2 - 0x7530\+0x7FFFFFFF blocks lies outside the disk"]),
]
