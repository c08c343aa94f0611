"""NTFS volumes on IDE disks, made by mkntfs at five cluster sizes and filled
through ntfs-3g (Tests/Host/gen_ntfs_image.sh, cached in the build tree):
nested directories, 600 files then 450 deleted, hard links, a Win32+DOS
pair, names starting with letters from several scripts, sparse,
fallocated and compressed files.

ntfs-hostile: the suite ntfs_hostile walks a -c 4096 volume whose INDX
blocks were patched here (sub-nodes naming their own block, 81-byte
entries) and refuses one with a 520-byte sector size: errors, no panic or
hang.

ntfs-ata: the suite ntfs_ata (Tests/Kernel/suite_ntfs.cpp) mounts the five
partitions (by name and by detection), lists and reads them. Oracles:
`ntfsls -f -F` per directory for the names and their order, `ntfscat -f` for
every file's bytes; compressed files must fail to read.
"""
import concurrent.futures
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
from scenarios_fat import Disk, FatScenario, Volume, SECTOR, MIB

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, "..", "Host", "gen_ntfs_image.sh")
VOLUME_BYTES = 32 * MIB
SIZES = (512, 1024, 4096, 65536, 131072)
ENV = dict(os.environ, LC_ALL="C.UTF-8")


class NtfsVolume(Volume):
    """A volume gen_ntfs_image.sh makes, copied out of the build tree's cache."""

    def __init__(self, cluster):
        super().__init__(f"c{cluster}", "ntfs", VOLUME_BYTES // SECTOR, {})
        self.cluster = cluster
        self.cache = None  # set from the scenario's build directory

    def make(self, tmp):
        cached = os.path.join(self.cache, f"c{self.cluster}.img")
        subprocess.run([GEN, cached, str(self.cluster)], check=True, capture_output=True)
        self.path = os.path.join(tmp, f"{self.name}.ntfs")
        shutil.copy(cached, self.path)

    def ls(self, path):
        out = subprocess.run(["ntfsls", "-f", "-F", "-p", path, self.path], env=ENV, capture_output=True,
                             check=True).stdout.decode()
        return [l for l in out.splitlines() if l not in ("./", "../")]

    def walk(self, path=""):
        """(path, is_dir) in the order the suite prints them."""
        for name in self.ls(path or "/"):
            is_dir = name.endswith("/")
            child = f"{path}/{name.rstrip('/')}"
            yield child, is_dir
            if is_dir:
                yield from self.walk(child)

    def cat(self, path):
        out = subprocess.run(["ntfscat", "-f", self.path, path], capture_output=True)
        if out.returncode != 0:
            raise checks.CheckFailed(f"ntfscat {self.name}:{path}: {out.stderr.decode()}")
        return out.stdout


def _u16(b, at):
    return b[at] | b[at + 1] << 8


class HostileVolume(NtfsVolume):
    """The -c 4096 volume with the INDX blocks of /many and /deleted
    damaged: the first entry of a block with sub-nodes names the block
    itself, in other blocks it is 81 bytes long. Writes go through the
    blocks' fix-ups."""

    def make(self, tmp):
        super().make(tmp)
        with open(self.path, "r+b") as f:
            img = bytearray(f.read())
        cycles = shorts = 0
        for off in range(0, len(img) - 4096, 4096):
            if img[off:off + 4] != b"INDX":
                continue
            usa, n = _u16(img, off + 4), _u16(img, off + 6)
            if n != 4096 // SECTOR + 1 or usa + 2 * n > SECTOR - 2:
                continue
            blk = bytearray(img[off:off + 4096])
            for i in range(1, n):
                blk[i * SECTOR - 2:i * SECTOR] = blk[usa + 2 * i:usa + 2 * i + 2]

            def put(pos, data):
                for k, byte in enumerate(data):
                    at = pos + k
                    if at % SECTOR >= SECTOR - 2:
                        img[off + usa + 2 * (at // SECTOR + 1) + at % SECTOR - (SECTOR - 2)] = byte
                    else:
                        img[off + at] = byte
            e = 24 + int.from_bytes(blk[24:28], "little")
            size, flags = _u16(blk, e + 8), _u16(blk, e + 12)
            name = bytes(blk[e + 82:e + 82 + 2 * blk[e + 80]]).decode("utf-16-le", "replace")
            # Only /many and /deleted: the root stays listable.
            if flags & 2 or not ("name " in name or name.startswith("entry number")):
                continue
            if flags & 1:
                put(e + size - 8, blk[16:24])  # its own VCN
                cycles += 1
            else:
                put(e + 8, (81).to_bytes(2, "little"))
                shorts += 1
        if not cycles or not shorts:
            raise checks.CheckFailed(f"hostile volume: {cycles} cycles, {shorts} short entries")
        with open(self.path, "wb") as f:
            f.write(img)


class BadBootVolume(NtfsVolume):
    def make(self, tmp):
        super().make(tmp)
        with open(self.path, "r+b") as f:
            f.seek(11)
            f.write((520).to_bytes(2, "little"))


def ntfs_disks():
    return [Disk(0, [NtfsVolume(c) for c in SIZES[:3]], partitioned=True),
            Disk(1, [NtfsVolume(c) for c in SIZES[3:]], partitioned=True)]


def set_cache(scenario):
    cache = os.path.join(os.path.dirname(scenario.image_path), "ntfs-images")
    for d in scenario.disks:
        for v in d.volumes:
            v.cache = cache


def listing_and_contents(result, scenario):
    """Each volume lists as ntfsls does, in its order; each file's CRC is
    ntfscat's, and compressed files fail to read."""
    entries, crcs, fails = {}, {}, set()
    for vol, path, kind in re.findall(r"ktest: ntfs entry (\S+) (.+) (DIR|\d+)\r?\n", result.text):
        entries.setdefault(vol, []).append((path, kind == "DIR"))
    for vol, path, crc in re.findall(r"ktest: ntfs crc (\S+) (.+) ([0-9A-Fa-f]{8})\r?\n", result.text):
        crcs[(vol, path)] = int(crc, 16)
    for vol, path in re.findall(r"ktest: ntfs readfail (\S+) (.+?)\r?\n", result.text):
        fails.add((vol, path))
    jobs = []
    for d in scenario.disks:
        for v in d.volumes:
            want = list(v.walk())
            got = entries.get(v.name, [])
            if got != want:
                diff = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
                raise checks.CheckFailed(f"{v.name}: listing differs from ntfsls at {diff}: "
                                         f"{got[diff:diff + 3]} vs {want[diff:diff + 3]} ({len(got)}/{len(want)})")
            jobs += [(v, p) for p, is_dir in want if not is_dir]
    if len(jobs) < 3000:
        raise checks.CheckFailed(f"only {len(jobs)} files listed")
    # NTFS compresses only with clusters up to 4 KiB.
    compressed = {(f"c{c}", "/packed/squeezed.txt") for c in SIZES if c <= 4096}
    if fails != compressed:
        raise checks.CheckFailed(f"reads failed for {sorted(fails)}, want {sorted(compressed)}")
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        data = list(pool.map(lambda j: j[0].cat(j[1]), jobs))
    for (v, path), want in zip(jobs, data):
        key = (v.name, path)
        if key in compressed:
            continue
        if key not in crcs:
            raise checks.CheckFailed(f"{v.name}:{path} not read")
        if crcs[key] != zlib.crc32(want):
            raise checks.CheckFailed(f"{v.name}:{path} crc {crcs[key]:08x}, ntfscat {zlib.crc32(want):08x}")


def volumes_unchanged(result, scenario):
    """Nothing the kernel did changed a byte of any volume."""
    for d in scenario.disks:
        d.extract()
        for v in d.volumes:
            with open(v.path, "rb") as a, open(os.path.join(v.cache, f"c{v.cluster}.img"), "rb") as b:
                if a.read() != b.read():
                    raise checks.CheckFailed(f"{v.name} changed")


SCENARIOS = [
    FatScenario("ntfs-ata", ntfs_disks(), prepare=set_cache, image="test", append="ktest=ntfs_ata", until=None,
                exit="pass", timeout=150,
                expect=[r"w \[NTFS    \] \d+ - Compression unsupported",
                        r"ktest: ntfs read-only refused", r"ktest: ntfs unmounted",
                        r"ktest: \d+ passed, 0 failed"],
                reject=[r"Disk corruption detected", r"index magic bad"],
                checks=[listing_and_contents, volumes_unchanged]),
    FatScenario("ntfs-hostile", [Disk(0, [HostileVolume(4096)], partitioned=False),
                                 Disk(1, [BadBootVolume(512)], partitioned=False)],
                prepare=set_cache, image="test", append="ktest=ntfs_hostile", until=None, exit="pass",
                timeout=90,
                expect=[r"ktest: ntfs hostile listed \d+ opened \d+ read \d+ failed [1-9]\d*",
                        r"ktest: ntfs hostile done", r"ktest: \d+ passed, 0 failed"]),
]


def bench_figures(build):
    """bench.py: the suite bench_ntfs reads a 32 MiB file and looks up 1000
    names in a 5000-entry directory on a whole-disk NTFS volume; beside it,
    ntfs-3g in the Linux peer on the same image when the peer is there."""
    with tempfile.TemporaryDirectory(prefix="kovra-bench-ntfs-") as tmp:
        img = os.path.join(tmp, "bench.img")
        subprocess.run(["truncate", "-s", str(64 * MIB), img], check=True)
        subprocess.run(["mkntfs", "-F", "-f", "-q", img], check=True, capture_output=True)
        mnt = os.path.join(tmp, "mnt")
        os.mkdir(mnt)
        subprocess.run(["ntfs-3g", img, mnt], check=True, capture_output=True)
        try:
            with open(os.path.join(mnt, "bench.bin"), "wb") as f:
                f.write(random.Random("ntfsbench").randbytes(32 * MIB))
            os.mkdir(os.path.join(mnt, "dir"))
            for i in range(5000):
                open(os.path.join(mnt, "dir", f"file {i}"), "wb").close()
        finally:
            subprocess.run(["umount", mnt], check=True)
        disk = os.path.join(tmp, "disk0.img")
        shutil.copy(img, disk)
        drive = ["-drive", f"file={disk},format=raw,if=none,id=d0", "-device", "ide-hd,drive=d0,bus=ide.0,unit=0"]
        result = qemu.boot(os.path.join(build, "kovra-test.elf"), os.path.join(tmp, "run"),
                           append="ktest=bench_ntfs", timeout=120, extra=drive)
        figures = re.findall(r"^bench: (\S+) (\S+)$", result.text, re.M)
        figures += linux_figures(build, img, tmp)
        return figures


def linux_figures(build, img, tmp):
    """ntfs-3g in the Linux i386 peer on the same image: dd of the file and
    one stat of the same 1000 names."""
    try:
        from linux_peer import LinuxPeer
    except ImportError:
        return []
    peer = LinuxPeer(build)
    # busybox date has no sub-second field: /proc/uptime counts 10 ms.
    script = """
mkdir -p /mnt && ntfs-3g /dev/sda /mnt
set --; i=0
while [ $i -lt 1000 ]; do set -- "$@" "/mnt/dir/file $(( (i * 2003) % 5000 ))"; i=$((i + 1)); done
read t0 x </proc/uptime; dd if=/mnt/bench.bin of=/dev/null bs=64k 2>/dev/null; read t1 x </proc/uptime
echo "peer: read $t0 $t1"
read t0 x </proc/uptime; stat "$@" >/dev/null; read t1 x </proc/uptime
echo "peer: lookups $t0 $t1"
umount /mnt
"""
    initrd = peer.initramfs("ntfs-bench", modules=["ata_piix", "sd_mod", "fuse"],
                            packages=["ntfs-3g", "libntfs-3g89", "libc6"], script=script)
    out = peer.run(initrd, qemu_args=["-drive", f"file={img},format=raw,if=none,id=d0",
                                      "-device", "ide-hd,drive=d0,bus=ide.0,unit=0"], timeout=180)
    text = out if isinstance(out, str) else getattr(out, "text", str(out))
    figures = []
    m = re.search(r"peer: read ([\d.]+) ([\d.]+)", text)
    if m and float(m.group(2)) > float(m.group(1)):
        figures.append(("linux_ntfs3g_seq_read_32mib_kib_per_s",
                        str(int(32 * 1024 / (float(m.group(2)) - float(m.group(1)))))))
    m = re.search(r"peer: lookups ([\d.]+) ([\d.]+)", text)
    if m:
        figures.append(("linux_ntfs3g_1000_lookups_in_5000_ms",
                        str(int((float(m.group(2)) - float(m.group(1))) * 1000))))
    return figures
