"""ext2 volumes on IDE disks, made when a scenario runs by the host's mke2fs
from a directory tree (files of 0 to 1.5 MiB, a sparse file, fast and slow
symbolic links, an owner-only file, directories of many names, one of
them indexed by `e2fsck -fyD`).

ext2-ata: the suite ext2_ata (Tests/Kernel/suite_ext2.cpp) mounts a
whole-disk volume through its read-only ROOT node and seven partitions
(-b 1024/2048/4096, -r 0, the defaults, -g 1024, sparse_super2; by name
and by detection) and refuses an ext4 one; it lists and reads them and
writes. Oracles: `debugfs -R "ls -p"` (names and their order) and the
original files (sizes, times, link targets, CRC-32s of whole files and of
reads at odd offsets); after qemu exits, `e2fsck -fn` on every volume (its
whole output), `debugfs -R cat/stat` on what was written (contents, modes,
link counts), the read-only volumes byte for byte, and a Linux guest that
lists, md5s and readlinks the written volumes.

ext2-init: the plain kernel mounts an ext2 partition from the command line
and runs the FAT init test program from it (Usermode/Tests/ut_fatinit.c):
it checks the files against CRC-32s computed here.
"""
import hashlib
import os
import re
import struct
import subprocess
import tempfile
import zlib

import checks
import scenarios_fat
from scenarios_fat import Disk, FatScenario, Volume, pattern, rand, timed_boot, write_manifest

MIB = 1024 * 1024
MTIME = 1234567890


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


def debugfs(image, request):
    return subprocess.run(["debugfs", "-R", request, image], capture_output=True, text=True,
                          errors="surrogateescape").stdout


def ls_p(image, path):
    """debugfs's entries of a directory, in order: (name, is_dir), without . and ..."""
    out = []
    for line in debugfs(image, f"ls -p {path}").splitlines():
        f = line.split("/")
        if len(f) < 7 or f[1] == "0" or f[5] in ("", ".", ".."):
            continue
        out.append((f[5], int(f[2], 8) & 0o170000 == 0o040000))
    return out


def walk(image, path=""):
    """The paths a pre-order walk lists, directories with a trailing '/'."""
    out = []
    for name, is_dir in ls_p(image, path or "/"):
        rel = f"{path}/{name}"
        out.append(rel + ("/" if is_dir else ""))
        if is_dir:
            out += walk(image, rel)
    return out


def sample(tag):
    files = {
        "one.bin": b"x",
        "empty": b"",
        "s1023.dat": rand(f"{tag}1023", 1023),
        "s1024.dat": rand(f"{tag}1024", 1024),
        "s1025.dat": rand(f"{tag}1025", 1025),
        "big.bin": rand(f"{tag}big", 1536 * 1024 + 77),
        "secret": rand(f"{tag}secret", 700),
        "sub/deeper/nested.bin": rand(f"{tag}nested", 100 * 1024 + 3),
        "sub/deeper/empty dir/": None,
    }
    for i in range(400):
        files[f"htree/entry-with-a-rather-long-name-{i:04}"] = str(i).encode()
    return files


LINKS = {"fast": "one.bin", "slow": "sub/deeper/" + "x" * 90 + "/../nested.bin"}
HOLEY_BLOCKS = 40  # KiB: data in the first and the last


def holey():
    return rand("h0", 1024) + bytes(38 * 1024) + rand("h1", 1024)


class Ext2Volume(Volume):
    """One ext2 image, made by mke2fs -d from a tree of files and links."""

    part_type = "83"

    def __init__(self, name, mkfs, mib, files, index=False, fstype="ext2"):
        super().__init__(name, mkfs, mib * MIB // scenarios_fat.SECTOR, files)
        self.index = index
        self.fstype = fstype
        self.links = dict(LINKS)
        self.files["holey"] = holey()

    def make(self, tmp):
        self.path = os.path.join(tmp, f"{self.name}.ext2")
        src = os.path.join(tmp, f"{self.name}-src")
        # mke2fs -d leaves zero blocks as holes ("holey" has 38).
        self.write_sources(src)
        if "secret" in self.files:
            os.chmod(os.path.join(src, "secret"), 0o600)
        for rel, target in self.links.items():
            os.symlink(target, os.path.join(src, rel))
        # The label lets the Linux peer find the volume whatever order its disks probe in.
        run(["mke2fs", "-q", "-F", "-t", self.fstype, "-L", self.name] + self.mkfs.split() +
            ["-d", src, self.path, str(self.sectors * scenarios_fat.SECTOR // 1024) + "k"])
        if self.index:
            subprocess.run(["e2fsck", "-fyD", self.path], capture_output=True)
        run(["rm", "-rf", src])
        self.walk = walk(self.path)
        with open(self.path, "rb") as f:
            self.original = f.read()

    def fsck(self):
        out = subprocess.run(["e2fsck", "-fn", self.path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True)
        lines = [l for l in out.stdout.splitlines() if l.strip()]
        passes = [l.split(":")[0] for l in lines[1:-1]]
        if (out.returncode != 0 or len(lines) != 7 or not lines[0].startswith("e2fsck ")
                or passes != [f"Pass {i}" for i in range(1, 6)] or " files (" not in lines[-1]):
            raise checks.CheckFailed(f"e2fsck -fn {self.name}:\n" + "\n".join(lines))

    def read(self, rel):
        out = subprocess.run(["debugfs", "-R", f"cat /{rel}", self.path], capture_output=True)
        return out.stdout

    def stat(self, rel):
        return debugfs(self.path, f"stat /{rel}")


VOLUMES = [("b1k", "-b 1024", 16), ("b2k", "-b 2048", 16), ("b4k", "-b 4096", 16), ("r0", "-r 0", 8),
           ("def", "", 16), ("g1k", "-b 1024 -g 1024", 8), ("ss2", "-O sparse_super2", 8)]
WRITABLE = ("b1k", "b2k", "b4k", "r0", "def", "g1k")


def ext2_disks():
    vols = {name: Ext2Volume(name, opts, mib, sample(name), index=(name == "def")) for name, opts, mib in VOLUMES}
    return [Disk(0, [Ext2Volume("ro", "-b 1024", 8, sample("ro"))], partitioned=False),
            Disk(2, [vols[n] for n in ("b1k", "b2k", "b4k", "r0")], partitioned=True),
            Disk(3, [vols[n] for n in ("def", "g1k", "ss2")] +
                 [Ext2Volume("ext4", "", 8, sample("ext4"), fstype="ext4")], partitioned=True)]


def all_volumes(scenario):
    return [v for d in scenario.disks for v in d.volumes if v.name != "ext4"]


def listing_matches_debugfs(result, scenario):
    """Each volume's walk is debugfs's, in order, with the original sizes,
    times and link targets."""
    seen = {}
    for kind, vol, rest in re.findall(r"ktest: ext2 (entry|link) (\S+) (.+?)\r?\n", result.text):
        if kind == "entry":
            path, size, mtime = re.fullmatch(r"(.+) (DIR|\d+) (-?\d+)", rest).groups()
            seen.setdefault(vol, []).append((path, size, int(mtime)))
        else:
            path, target = rest.split(" ", 1)
            seen.setdefault(vol, []).append((path, "LINK", target))
    for v in all_volumes(scenario):
        ours = seen.get(v.name, [])
        if [p for p, _, _ in ours] != [w.rstrip("/") + ("/" if w.endswith("/") else "") for w in v.walk]:
            raise checks.CheckFailed(f"{v.name} walks {[p for p, _, _ in ours][:20]}..., debugfs {v.walk[:20]}...")
        for path, size, extra in ours:
            rel = path.strip("/")
            if size == "LINK":
                if extra != v.links[rel]:
                    raise checks.CheckFailed(f"{v.name}:{path} links to {extra!r}, not {v.links[rel]!r}")
            elif size != "DIR":
                data = v.files[rel]
                if int(size) != len(data):
                    raise checks.CheckFailed(f"{v.name}:{path} size {size}, file {len(data)}")
                if extra != MTIME * 1000:
                    raise checks.CheckFailed(f"{v.name}:{path} mtime {extra}")


def contents_match(result, scenario):
    """Every whole-file CRC and every odd-offset read equals the original."""
    vols = {v.name: v for v in all_volumes(scenario)}
    crcs = re.findall(r"ktest: ext2 crc (\S+) (.+) ([0-9A-Fa-f]{8})\r?\n", result.text)
    if len(crcs) < 8 * 400:
        raise checks.CheckFailed(f"only {len(crcs)} files read")
    for vol, path, crc in crcs:
        data = vols[vol].files[path.lstrip("/")]
        if int(crc, 16) != zlib.crc32(data):
            raise checks.CheckFailed(f"{vol}:{path} crc {crc}, file {zlib.crc32(data):08x}")
    reads = re.findall(r"ktest: ext2 read (\S+) /Mount/\S+?(/.+) ([0-9A-F]+) (\d+) ([0-9A-Fa-f]{8})\r?\n", result.text)
    if len(reads) != 7 * len(vols):
        raise checks.CheckFailed(f"{len(reads)} odd reads printed, want {7 * len(vols)}")
    for vol, path, off, n, crc in reads:
        data = vols[vol].files[path.lstrip("/")]
        at = int(off, 16)
        if int(crc, 16) != zlib.crc32(data[at:at + int(n)]):
            raise checks.CheckFailed(f"{vol}:{path} at {off}+{n}: crc {crc}")


def written(v):
    """What each written volume must hold afterwards (path -> bytes)."""
    want = {rel: data for rel, data in v.files.items() if data is not None}
    want["NEW.TXT"] = pattern(1, 5000)
    want["APPEND.BIN"] = pattern(2, 300 * 1024 + 333)
    h = bytearray(holey())
    h[10 * 1024 + 5:10 * 1024 + 5 + 3000] = pattern(3, 3000)
    want["holey"] = bytes(h)
    want["n1/n2/n3/in.txt"] = pattern(4, 3333)
    want["secret"] = pattern(5, 100) + v.files["secret"][100:]
    want["htree/added-to-the-hashed-directory"] = b""
    want["T1.BIN"] = pattern(6, 200 * 1024)
    want["T2.BIN"] = pattern(7, 200 * 1024)
    return want


def volumes_after(result, scenario):
    """After qemu: e2fsck finds nothing on any volume, debugfs reads what was
    written and everything else as it was, modes and link counts are right,
    and the read-only volumes did not change."""
    for d in scenario.disks:
        d.extract()
    for v in all_volumes(scenario):
        v.fsck()
        if v.name not in WRITABLE:
            with open(v.path, "rb") as f:
                if f.read() != v.original:
                    raise checks.CheckFailed(f"the read-only volume {v.name} changed")
            continue
        for rel, data in written(v).items():
            got = v.read(rel)
            if got != data:
                raise checks.CheckFailed(f"{v.name}:/{rel}: {len(got)} bytes read back differ from the {len(data)} expected")
        for rel, want in (("secret", "Mode:  0600"), ("NEW.TXT", "Mode:  0644"), ("n1", "Links: 3"),
                          ("n1/n2/n3", "Links: 2"), ("n1/n2/n3/in.txt", "Links: 1"),
                          ("newlink", f'Fast link dest: "/Mount/{v.name}/NEW.TXT"')):
            if want not in v.stat(rel):
                raise checks.CheckFailed(f"{v.name}:/{rel}: no {want!r} in\n{v.stat(rel)}")
        many = ls_p(v.path, "/many")
        if len(many) != 120:
            raise checks.CheckFailed(f"{v.name}:/many holds {len(many)} names")


def linux_reads_back(result, scenario):
    """A Linux guest mounts each written volume (through ext4's ext2 support),
    lists it, md5s every file and reads every link: the listing is
    debugfs's, the rest what was written."""
    try:
        from linux_peer import LinuxPeer
    except ImportError:
        return
    build = os.path.dirname(scenario.image_path)
    peer = LinuxPeer(build)
    vols = [v for v in all_volumes(scenario) if v.name in WRITABLE]
    # The device whose superblock carries the label (bytes 120..135).
    script = ("mkdir -p /m\n"
              "bylabel() { for d in /dev/sd*; do [ \"$(dd if=$d bs=1 skip=1144 count=16 2>/dev/null | tr -d '\\000')\" = \"$1\" ]"
              " && echo $d; done; }\n")
    for v in vols:
        dev = f"$(bylabel {v.name})"
        script += (f"mount -t ext2 -o ro {dev} /m && (cd /m && find . -mindepth 1 | sed 's/^/PATH {v.name} /';"
                   f" find . -type f -exec md5sum {{}} + | sed 's/^/MD5 {v.name} /';"
                   f" find . -type l | while read l; do echo \"LINK {v.name} $l $(readlink $l)\"; done); umount /m\n")
    initrd = peer.initramfs("ext2-readback", modules=["ata_piix", "sd_mod", "ext4"], script=script)
    args = []
    for d in scenario.disks:
        args += d.qemu_args()
    out = peer.run(initrd, qemu_args=args, timeout=120)
    for v in vols:
        want = written(v)
        got = dict((p[2:], h) for h, p in re.findall(rf"MD5 {v.name} ([0-9a-f]{{32}})  (\S.*?)\r?$", out, re.M))
        for rel, data in want.items():
            if got.get(rel) != hashlib.md5(data).hexdigest():
                raise checks.CheckFailed(f"Linux reads {v.name}:/{rel} as {got.get(rel)}")
        listed = sorted("/" + p[2:] for p in re.findall(rf"^PATH {v.name} (.*?)\r?$", out, re.M))
        if listed != sorted(w.rstrip("/") for w in walk(v.path)):
            raise checks.CheckFailed(f"Linux lists {v.name} as {len(listed)} paths, debugfs {len(walk(v.path))}")
        links = dict((p[2:], t) for p, t in re.findall(rf"LINK {v.name} (\S+) (.*?)\r?$", out, re.M))
        want_links = dict(LINKS, newlink=f"/Mount/{v.name}/NEW.TXT")
        if links != want_links:
            raise checks.CheckFailed(f"Linux reads {v.name}'s links as {links}")


def init_files():
    files = {k: v for k, v in sample("init").items() if not k.startswith("htree/")}
    files["DATA.BIN"] = rand("initdata", 10000)
    return files


class HostileVolume(Ext2Volume):
    """A good volume with bytes patched after mke2fs: `patch(self)` gives
    [(offset, bytes)]."""

    def __init__(self, name, files, patch):
        super().__init__(name, "-b 1024", 8, files)
        self.patch = patch

    def make(self, tmp):
        super().make(tmp)
        with open(self.path, "r+b") as f:
            for at, data in self.patch(self):
                f.seek(at)
                f.write(data)


def inode_slot(path, ino):
    """Byte offset of inode ino on a one-group 1 KiB-block volume."""
    with open(path, "rb") as f:
        f.seek(1024)
        sb = f.read(1024)
        f.seek(2048)
        gd = f.read(32)
    isize = struct.unpack_from("<H", sb, 88)[0]
    table = struct.unpack_from("<I", gd, 8)[0]
    return table * 1024 + (ino - 1) * isize


def bad_map_and_record(v):
    """big.bin's sixth single-indirect entry past the volume; the record
    after ".." in /d with a length that runs past its block."""
    ino = int(re.search(r"Inode: (\d+)", v.stat("big.bin")).group(1))
    with open(v.path, "rb") as f:
        f.seek(inode_slot(v.path, ino) + 40 + 12 * 4)
        ind = struct.unpack("<I", f.read(4))[0]
    dblock = int(debugfs(v.path, "bmap /d 0").strip())
    return [(ind * 1024 + 5 * 4, struct.pack("<I", 0x7FFFFFF0)),
            (dblock * 1024 + 24 + 4, struct.pack("<H", 1020))]


def hostile_disks():
    few = {"big.bin": rand("hostile", 600 * 1024), "d/x": b"x", "d/y": b"y"}
    return [Disk(1, [HostileVolume("badsb", dict(few), lambda v: [(1024 + 40, struct.pack("<I", 0))]),
                     HostileVolume("badmap", dict(few), bad_map_and_record)], partitioned=True)]


class Ext2InitVolume(Ext2Volume):
    def make(self, tmp):
        super().make(tmp)
        # The init program must be executable.
        run(["debugfs", "-w", "-R", "sif /SBin/init mode 0100755", self.path])


SCENARIOS = [
    FatScenario("ext2-ata", ext2_disks(), image="test", append="ktest=ext2_ata", until=None, exit="pass",
                timeout=150,
                expect=[r"n \[Ext2    \] \d+ - '/Devices/LVM/ata0/ROOT' ext2 revision 1, 1 KiB blocks, \d+ groups, read-only",
                        r"n \[Ext2    \] \d+ - '/Devices/LVM/ata2/3' ext2 revision 0, 1 KiB blocks",
                        r"n \[Ext2    \] \d+ - '/Devices/LVM/ata3/2': features compat 0x[0-9a-f]+ ro_compat 0x[0-9a-f]+ not kept here, mounted read-only",
                        r"w \[Ext2    \] \d+ - '/Devices/LVM/ata3/3' refused: incompatible features",
                        r"ktest: ext2 read-only refused ro", r"ktest: ext2 read-only refused ss2",
                        r"ktest: ext2 unmounted", r"ktest: \d+ passed, 0 failed"],
                reject=[r"Bad block map", r"bad record", r"unreadable"],
                checks=[listing_matches_debugfs, contents_match, volumes_after, linux_reads_back]),
]

SCENARIOS.append(
    FatScenario("ext2-hostile", hostile_disks(), image="test", append="ktest=ext2_hostile", until=None, exit="pass",
                timeout=60,
                expect=[r"w \[Ext2    \] \d+ - '/Devices/LVM/ata1/0' refused: bad inodes per group",
                        r"Bad block map in inode", r"bad record at block 0",
                        r"ktest: ext2 hostile survived", r"ktest: \d+ passed, 0 failed"]))
SCENARIOS.append(
    FatScenario("ext2-init", [Disk(2, [Ext2InitVolume("init", "-b 1024", 16, init_files())], partitioned=True)],
                prepare=write_manifest,
                append="/Mount/boot=ext2:/Devices/LVM/ata2/0 INIT=/Mount/boot/SBin/init",
                until=r"utest: ut_fatinit \d+ passed, \d+ failed", timeout=40,
                expect=[r"l \[VFS     \] 0 - Mounted '/Devices/LVM/ata2/0' to '/Mount/boot' \('ext2'\)",
                        r"utest: fatinit checked 1[0-9] files",
                        r"utest: ut_fatinit \d+ passed, 0 failed"],
                reject=[r"utest: FAIL", r"Unable to spawn init"]))


# Shell helpers of the peer's scripts: `timed NAME KIB command...` prints
# "FIG NAME <KiB/s>" (or "<ms>" for KIB 0), timed by /proc/uptime.
TIMED = """up() { cut -d' ' -f1 /proc/uptime; }
timed() { n=$1; k=$2; shift 2; s=$(up); "$@" >/dev/null 2>&1; sync; e=$(up)
  awk -v s=$s -v e=$e -v k=$k -v n=$n 'BEGIN { d = e - s; if (d < 0.01) d = 0.01;
    if (k > 0) printf "FIG %s %d\\n", n, k / d; else printf "FIG %s %d\\n", n, d * 1000 }'; }
"""


def linux_figures(build, name, script, qemu_args):
    """Runs TIMED + script in the Linux peer: its "FIG name value" lines as
    (name, value) pairs; a note instead when there is no peer."""
    try:
        from linux_peer import LinuxPeer
        peer = LinuxPeer(build)
        initrd = peer.initramfs(name, modules=["ata_piix", "sd_mod", "ext4"], script=TIMED + script)
        out = peer.run(initrd, qemu_args=qemu_args, timeout=300)
    except Exception as e:  # the peer is a comparison, not a requirement
        return [("linux_peer_unavailable", type(e).__name__)]
    return re.findall(r"^FIG (\S+) (\d+)\r?$", out, re.M)


def bench_figures(build):
    """bench.py: on a 4 KiB-block ext2 partition of the secondary channel,
    the suite bench_ext2 reads a 32 MiB file, writes 16 MiB and closes, and
    makes 1000 files in one directory (emulated and wall time); the Linux
    peer does the same on the same image with dd and a shell loop."""
    with tempfile.TemporaryDirectory(prefix="kovra-bench-ext2-") as tmp:
        vol = Ext2Volume("bench", "-b 4096", 64, {"BENCH.BIN": rand("bench", 32 * MIB)})
        disk = Disk(2, [vol], partitioned=True)
        disk.make(tmp)
        figures = timed_boot(build, "bench_ext2", tmp, disk.qemu_args(), {
            "ktest: ext2 bench read": ("ext2_seq_read_32mib_wall_kib_per_s", 32 * 1024),
            "ktest: ext2 bench write": ("ext2_write_16mib_close_wall_kib_per_s", 16 * 1024),
            "ktest: ext2 bench create": ("ext2_1000_creates_wall_ms", None)})
        disk.make(tmp)
        script = ("mkdir -p /m && mount -t ext2 /dev/sda1 /m && echo 3 > /proc/sys/vm/drop_caches\n"
                  "timed linux_ext2_seq_read_32mib_kib_per_s 32768 dd if=/m/BENCH.BIN of=/dev/null bs=64k\n"
                  "timed linux_ext2_write_16mib_fsync_kib_per_s 16384 dd if=/dev/zero of=/m/OUT.BIN bs=64k "
                  "count=256 conv=fsync\n"
                  "mkdir /m/c\n"
                  "mk() { i=0; while [ $i -lt 1000 ]; do : > /m/c/f$i; i=$((i+1)); done; }\n"
                  "timed linux_ext2_1000_creates_ms 0 mk\n"
                  "umount /m\n")
        figures += linux_figures(build, "bench-ext2", script, disk.qemu_args())
        return figures
