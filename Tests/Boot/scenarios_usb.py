"""USB through qemu's own controller and device models.

usb-uhci-enum: a hub (keyboard, mouse, tablet behind it) and a disk on a
PIIX3 UHCI. The devices the kernel logs (port path, ids, product string)
must be what qemu's `info usb` lists, and qemu's trace must show exactly
one SET_ADDRESS and one SET_CONFIGURATION per device after the kernel
reset the controller that SeaBIOS had left running.

usb-uhci-msc: a FAT12 disk on usb-storage and a FAT16 disk with 4 KiB
blocks on usb-bot; the suite usb_msc reads both whole (CRC-32 against the
images) and lists and reads their files (against what mtools put there);
writes are refused.

usb-ehci-msc: the same two disks on an ICH9 EHCI (high speed), a
full-speed keyboard beside them handed to the UHCI companion.

usb-uhci-errors: a usb-storage disk behind blkdebug with one bad sector
(only that block fails, qemu's trace shows the failing CSW), and an empty
scsi-cd on usb-bot ("Device did not report a valid size").

usb-hub-mouse: the PS/2 mouse script on a usb-mouse behind a hub: the
pointer follows with the right signs, clamped, buttons in the file.

usb-uhci-3tib: a 3 TiB disk is sized by READ CAPACITY(16) and its count
cut to 32 bits with a warning.

usb-uhci-keys, usb-hub-keys: the PS/2 key script of scenarios_input.py on
a usb-kbd on the root port and behind a hub: the events must be those of
the keys pressed (a press of a key already held changes no USB report, so
it gives no repeat here).

usb-core: the core's enumeration, time-outs, deliveries and unplugging
against a scripted software host controller (suite usb_core).

usb-ich9-companion-keys: the same keys on an ICH9 set, the keyboard on a
port the EHCI function owned when SeaBIOS left it.

usb-uhci-hotplug: twenty rounds of QMP device_del/device_add of a hub with
a keyboard and a disk behind it and a keyboard on the other root port;
the USB, input and volume layers' heap blocks are as they were.
"""
import atexit
import os
import re
import shutil
import subprocess
import tempfile
import time
import zlib

import checks
from boottest import Scenario, ktest
import qemu
from qemu import Action
import scenarios_input as inp

ENV = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC", MTOOLS_SKIP_CHECK="1")
UHCI = ["-device", "piix3-usb-uhci,id=u0"]


def run(cmd, **kw):
    return subprocess.run(cmd, env=ENV, check=True, capture_output=True, **kw)


class Image:
    """A FAT image made by mkfs.fat and filled by mcopy."""

    def __init__(self, name, mib, mkfs, files):
        self.name, self.mib, self.mkfs, self.files = name, mib, mkfs, files
        self.path = None

    def make(self, tmp):
        self.path = os.path.join(tmp, f"{self.name}.img")
        run(["truncate", "-s", f"{self.mib}M", self.path])
        run(["mkfs.fat"] + self.mkfs.split() + [self.path])
        src = os.path.join(tmp, f"{self.name}-src")
        for rel, data in self.files.items():
            full = os.path.join(src, rel)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        run(["mcopy", "-s", "-i", self.path] + sorted(os.listdir(src)) + ["::/"], cwd=src)
        shutil.rmtree(src)

    def mdir(self):
        out = run(["mdir", "-/", "-b", "-a", "-i", self.path, "::/"]).stdout.decode()
        return sorted(l[2:] for l in out.splitlines() if l.startswith("::"))


def sample(tag):
    r = __import__("random").Random(tag)
    return {
        "HELLO.TXT": b"hello from a usb stick\n",
        "A long name.bin": r.randbytes(70000),
        "sub/DEEP.DAT": r.randbytes(513),
        "sub/big file.bin": r.randbytes(600 * 1024 + 5),
    }


class UsbScenario(Scenario):
    """A boot whose images are made when qemu's arguments are first asked for."""

    def __init__(self, name, images=(), args=lambda s: [], **kw):
        self.images = list(images)
        self.args = args
        self._tmp = None
        super().__init__(name, **kw)

    @property
    def extra(self):
        if self._tmp is None:
            self._tmp = tempfile.mkdtemp(prefix=f"kovra-{self.name}-")
            atexit.register(shutil.rmtree, self._tmp, True)
            for im in self.images:
                im.make(self._tmp)
        return self.args(self) + self._extra

    @extra.setter
    def extra(self, value):
        self._extra = list(value)

    def img(self, name):
        return next(i for i in self.images if i.name == name)


def actions_ok(result, scenario):
    if result.action_errors:
        raise checks.CheckFailed("; ".join(result.action_errors))


def hmp(session, line):
    return session.qmp.command("human-monitor-command", **{"command-line": line})


def wait_text(session, pattern, count=1, timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if len(re.findall(pattern, session.result.text)) >= count:
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {count} x {pattern!r}")


# ---- enumeration -------------------------------------------------------------------

LOGGED = re.compile(r"Device (\d+) at port ([\d.]+): ([0-9A-F]{4}):([0-9A-F]{4}) speed (\d) \"(.*)\"")


def take_info_usb(session, match):
    session.result.data["info usb"] = hmp(session, "info usb")
    session.qmp.command("quit")


def tree_matches_info(result, scenario):
    info = result.data.get("info usb", "")
    # info usb names qemu's model ("QEMU USB MSD"), the kernel the device's
    # product string ("QEMU USB HARDDRIVE"): ports and speeds must agree.
    speeds = {"0": "12", "1": "1.5", "2": "480"}
    theirs = {m.group(1): m.group(2) for m in re.finditer(r"Port ([\d.]+), Speed ([\d.]+) Mb/s", info)}
    ours = {m.group(2): speeds[m.group(5)] for m in LOGGED.finditer(result.text)}
    if not theirs or ours != theirs:
        raise checks.CheckFailed(f"kernel {ours}, info usb {theirs}")
    names = [m.group(6) for m in LOGGED.finditer(result.text)]
    if not all(n.startswith("QEMU USB ") for n in names):
        raise checks.CheckFailed(f"product strings {names}")


def one_address_per_device(result, scenario):
    with open(os.path.join(result.workdir, "trace.log"), errors="replace") as f:
        lines = f.read().splitlines()
    resets = [i for i, l in enumerate(lines) if l.startswith("usb_uhci_reset")]
    if not resets:
        raise checks.CheckFailed("the kernel never reset the controller")
    after = lines[resets[-1]:]
    addrs = [int(m.group(1)) for l in after for m in [re.match(r"usb_set_addr dev (\d+)", l)] if m]
    configs = [int(m.group(1)) for l in after for m in [re.match(r"usb_set_config dev (\d+), config 1, ret 0", l)]
               if m]
    n = len(LOGGED.findall(result.text))
    if sorted(addrs) != list(range(1, n + 1)) or sorted(configs) != list(range(1, n + 1)):
        raise checks.CheckFailed(f"{n} devices, SET_ADDRESS {addrs}, SET_CONFIGURATION {configs}")


def enum_args(s):
    return UHCI + ["-drive", f"file={s.img('enum').path},format=raw,if=none,id=d0",
                   "-device", "usb-hub,bus=u0.0,port=1",
                   "-device", "usb-kbd,bus=u0.0,port=1.1",
                   "-device", "usb-mouse,bus=u0.0,port=1.2",
                   "-device", "usb-tablet,bus=u0.0,port=1.3",
                   "-device", "usb-storage,drive=d0,serial=ab/cd,bus=u0.0,port=2",
                   "-trace", "usb_set_addr", "-trace", "usb_set_config", "-trace", "usb_uhci_reset",
                   "-D", "{workdir}/trace.log"]


# ---- disks -------------------------------------------------------------------------

def msc_args(s):
    return UHCI + ["-drive", f"file={s.img('stick').path},format=raw,if=none,id=d0",
                   "-device", "usb-storage,drive=d0,serial=STICK1,bus=u0.0,port=1",
                   "-drive", f"file={s.img('big').path},format=raw,if=none,id=d1",
                   "-device", "usb-bot,id=bot0,bus=u0.0,port=2",
                   "-device", "scsi-hd,bus=bot0.0,drive=d1,logical_block_size=4096,physical_block_size=4096"]


def ehci_msc_args(s):
    return ICH9 + ["-drive", f"file={s.img('stick').path},format=raw,if=none,id=d0",
                   "-device", "usb-storage,drive=d0,serial=STICK1,bus=ehci.0,port=3",
                   "-drive", f"file={s.img('big').path},format=raw,if=none,id=d1",
                   "-device", "usb-bot,id=bot0,bus=ehci.0,port=5",
                   "-device", "scsi-hd,bus=bot0.0,drive=d1,logical_block_size=4096,physical_block_size=4096",
                   "-device", "usb-kbd,usb_version=1,bus=ehci.0,port=1"]


def disks_stayed_on_ehci(result, scenario):
    with open(os.path.join(result.workdir, "trace.log"), errors="replace") as f:
        trace = f.read()
    last = {m.group(2): m.group(1) for m in re.finditer(r"attach port #\d+, owner (\w+), device (.*)", trace)}
    if last.get("QEMU USB MSD") != "ehci" or last.get("QEMU USB Keyboard") != "comp":
        raise checks.CheckFailed("disks must stay on the EHCI, the full-speed keyboard go to its companion")
    if not re.search(r"Device \d+ at port 3: 46F4:0001 speed 2", result.text):
        raise checks.CheckFailed("the disk was not enumerated at high speed")


def volumes_match(result, scenario):
    text = result.text
    vols = re.findall(r"ktest: usb volume (\S+)\n", text)
    if len(vols) != 2:
        raise checks.CheckFailed(f"volumes {vols}")
    if "usb-46F4:0000-STICK1" not in vols:
        raise checks.CheckFailed(f"no volume named after the stick's serial in {vols}")
    roots = {v: (int(n), int(c, 16)) for v, n, c in re.findall(r"ktest: usb root (\S+) (\d+) ([0-9A-Fa-f]{8})", text)}
    by_size = {}
    for im in scenario.images:
        with open(im.path, "rb") as f:
            data = f.read()
        by_size[len(data)] = (im, zlib.crc32(data))
    for v in vols:
        size, crc = roots.get(v, (0, 0))
        if size not in by_size or by_size[size][1] != crc:
            raise checks.CheckFailed(f"{v}: read {size} bytes crc {crc:08x}")
        im = by_size[size][0]
        entries = {p: size for vol, p, size, _ in re.findall(r"ktest: usb entry (\S+) (.+) (DIR|\d+) (-?\d+)\n", text)
                   if vol == v}
        listed = sorted(entries)
        want = im.mdir()
        if sorted(p.upper() for p in listed) != sorted(p.upper() for p in want):
            raise checks.CheckFailed(f"{v} lists {listed}, mtools {want}")
        crcs = [(p, c) for vol, p, c in re.findall(r"ktest: usb crc (\S+) (.+) ([0-9A-Fa-f]{8})\n", text) if vol == v]
        if len(crcs) != len(im.files):
            raise checks.CheckFailed(f"{v}: {len(crcs)} files read, {len(im.files)} on the disk")
        for path, crc in crcs:
            data = next(d for rel, d in im.files.items() if ("/" + rel).upper() == path.upper())
            if int(crc, 16) != zlib.crc32(data) or int(entries[path]) != len(data):
                raise checks.CheckFailed(f"{v}:{path} crc {crc} ({entries[path]} bytes)")
    if "ktest: usb bad" in text:
        raise checks.CheckFailed("a block failed to read")


class BadDisk:
    name = "bad"
    SECTOR = 77

    def make(self, tmp):
        self.path = os.path.join(tmp, "bad.img")
        with open(self.path, "wb") as f:
            f.write(__import__("random").Random("bad").randbytes(1024 * 1024))
        self.cfg = os.path.join(tmp, "bad.blkdebug")
        with open(self.cfg, "w") as f:
            f.write(f'[inject-error]\nevent = "read_aio"\nerrno = "5"\nsector = "{self.SECTOR}"\nonce = "off"\n\n')


def errors_args(s):
    bad = s.img("bad")
    return UHCI + ["-drive", f"file=blkdebug:{bad.cfg}:{bad.path},format=raw,if=none,id=d0",
                   "-device", "usb-storage,drive=d0,serial=BAD,bus=u0.0,port=1",
                   "-device", "usb-bot,id=bot0,bus=u0.0,port=2", "-device", "scsi-cd,bus=bot0.0",
                   "-trace", "usb_msd_*", "-D", "{workdir}/trace.log"]


def only_the_bad_block(result, scenario):
    bad = re.findall(r"ktest: usb bad (\S+) (\d+)", result.text)
    if bad != [("usb-46F4:0000-BAD", str(BadDisk.SECTOR * 512))]:
        raise checks.CheckFailed(f"bad blocks {bad}")
    with open(scenario.img("bad").path, "rb") as f:
        data = bytearray(f.read())
    data[BadDisk.SECTOR * 512:(BadDisk.SECTOR + 1) * 512] = bytes(512)
    roots = [(int(n), int(c, 16)) for n, c in re.findall(r"ktest: usb root \S+ (\d+) ([0-9A-Fa-f]{8})", result.text)]
    if roots != [(len(data), zlib.crc32(data))]:
        raise checks.CheckFailed(f"root reads {roots}")
    with open(os.path.join(result.workdir, "trace.log"), errors="replace") as f:
        if not re.search(r"usb_msd_send_status status 1", f.read()):
            raise checks.CheckFailed("qemu sent no failing CSW")


# ---- keys --------------------------------------------------------------------------

def usb_expected_keys():
    """The PS/2 script's events; a second press of a held key changes no
    boot report, so it is no repeat here."""
    want = inp.expected_keys()
    x = [inp.SYM | 0x1B, inp.PRESS | ord("x"), inp.SYM | 0x1B, inp.REPEAT | ord("x"), inp.SYM | 0x1B, inp.RELEASE]
    i = next(k for k in range(len(want)) if want[k:k + len(x)] == x)
    return want[:i] + inp.tap(0x1B, ord("x")) + want[i + len(x):]


def usb_keys_match(result, scenario):
    got = [int(v, 16) for v in re.findall(r"ktest: input: event ([0-9A-F]{8})\r\n", result.serial)]
    want = usb_expected_keys()
    if got != want:
        for i, (g, w) in enumerate(zip(got, want)):
            if g != w:
                raise checks.CheckFailed(f"event {i}: got {g:#010x}, want {w:#010x} ({len(got)} vs {len(want)})")
        raise checks.CheckFailed(f"got {len(got)} events, want {len(want)}")


def keys_scenario(name, devices, controllers=UHCI, checks_=()):
    return ktest(name, "usb_hid", timeout=120,
                 extra=controllers + devices + [Action(r"ktest: input: send keys\n", inp.send_keys)],
                 checks=[actions_ok, usb_keys_match] + list(checks_))


# ICH9: one EHCI function and its three UHCI companions sharing its ports.
ICH9 = ["-device", "ich9-usb-ehci1,id=ehci,addr=1d.7,multifunction=on",
        "-device", "ich9-usb-uhci1,masterbus=ehci.0,firstport=0,addr=1d.0,multifunction=on",
        "-device", "ich9-usb-uhci2,masterbus=ehci.0,firstport=2,addr=1d.1",
        "-device", "ich9-usb-uhci3,masterbus=ehci.0,firstport=4,addr=1d.2",
        "-trace", "usb_ehci_port_attach", "-D", "{workdir}/trace.log"]


def keyboard_went_to_companion(result, scenario):
    with open(os.path.join(result.workdir, "trace.log"), errors="replace") as f:
        if not re.search(r"usb_ehci_port_attach attach port #2, owner comp, device QEMU USB Keyboard", f.read()):
            raise checks.CheckFailed("the keyboard's port was not handed to its companion")


# ---- hot-plug ----------------------------------------------------------------------

ROUNDS = 20
BOUND = r"Device \d+ interface 0 bound to "
GONE = r"Device \d+ disconnected"


def plug(session):
    q = session.qmp
    q.command("device_add", driver="usb-hub", id="h0", bus="u0.0", port="1")
    q.command("device_add", driver="usb-kbd", id="k1", bus="u0.0", port="1.1")
    q.command("device_add", driver="usb-storage", id="s0", drive="d0", serial="HOT", bus="u0.0", port="1.2")
    q.command("device_add", driver="usb-kbd", id="k2", bus="u0.0", port="2")


def hotplug_rounds(session, match):
    bound = len(re.findall(BOUND, session.result.text))
    gone = 0
    for _ in range(ROUNDS):
        session.qmp.command("device_del", id="h0")
        session.qmp.command("device_del", id="k2")
        gone += 4
        wait_text(session, GONE, gone)
        time.sleep(0.3)
        plug(session)
        bound += 4
        wait_text(session, BOUND, bound, timeout=30)
    session.qmp.command("device_add", driver="usb-wacom-tablet", id="mk", bus="u0.0", port="1.3")


def add_marker(session, match):
    session.qmp.command("device_add", driver="usb-wacom-tablet", id="mk", bus="u0.0", port="1.3")


def marker_seen(session, match):
    session.qmp.command("device_del", id="mk")


def hotplug_args(s):
    return UHCI + ["-blockdev", f"driver=file,filename={s.img('hot').path},node-name=f0",
                   "-blockdev", "driver=raw,file=f0,node-name=d0", "-chardev", "null,id=ser0",
                   "-device", "usb-hub,id=h0,bus=u0.0,port=1",
                   "-device", "usb-kbd,id=k1,bus=u0.0,port=1.1",
                   "-device", "usb-storage,id=s0,drive=d0,serial=HOT,bus=u0.0,port=1.2",
                   "-device", "usb-kbd,id=k2,bus=u0.0,port=2"]


class SparseDisk:
    """A 3 TiB file of holes: READ CAPACITY(10) saturates."""
    name = "huge"

    def make(self, tmp):
        self.path = os.path.join(tmp, "huge.img")
        with open(self.path, "wb") as f:
            f.truncate(3 << 40)


def huge_args(s):
    return UHCI + ["-drive", f"file={s.img('huge').path},format=raw,if=none,id=d0",
                   "-device", "usb-storage,drive=d0,serial=HUGE,bus=u0.0,port=1",
                   "-trace", "scsi_disk_emulate_command_READ_CAPACITY", "-trace", "scsi_disk_emulate_command_SAI_16",
                   "-D", "{workdir}/trace.log"]


SCENARIOS = [
    # The core against a scripted host controller (Tests/Kernel/suite_usb_core.cpp).
    ktest("usb-core", "usb_core", timeout=60),
    UsbScenario("usb-uhci-enum", images=[Image("enum", 4, "-F 12", {"X.TXT": b"x\n"})], args=enum_args,
                until=None, timeout=60,
                extra=[Action(r"Device 5 interface 0 bound to \S+", take_info_usb)],
                reject=[r"Endpoint %x reused", r"reused\?", r"did not enable"],
                checks=[actions_ok, tree_matches_info, one_address_per_device]),
    UsbScenario("usb-uhci-msc", images=[Image("stick", 4, "-F 12", sample("stick")),
                                        Image("big", 8, "-F 12 -S 4096 -s 1", sample("big"))],
                args=msc_args, image="test", append="ktest=usb_msc", until=None, exit="pass", timeout=120,
                expect=[r"ktest: usb msc done", r"ktest: \d+ passed, 0 failed"],
                reject=[r"TODO: Implement MSC_SCSI_WriteData(?!)"],
                checks=[volumes_match]),
    UsbScenario("usb-ehci-msc", images=[Image("stick", 4, "-F 12", sample("stick")),
                                        Image("big", 8, "-F 12 -S 4096 -s 1", sample("big"))],
                args=ehci_msc_args, image="test", append="ktest=usb_msc", until=None, exit="pass", timeout=120,
                expect=[r"ktest: usb msc done", r"ktest: \d+ passed, 0 failed"],
                checks=[volumes_match, disks_stayed_on_ehci]),
    UsbScenario("usb-uhci-errors", images=[BadDisk()], args=errors_args, image="test", append="ktest=usb_msc",
                until=None, exit="pass", timeout=120,
                expect=[r"Device did not report a valid size", r"ktest: usb msc done",
                        r"ktest: \d+ passed, 0 failed"],
                checks=[only_the_bad_block]),
    # 3 TiB of 512-byte blocks: sized by READ CAPACITY(16), the count cut
    # to what the volume manager takes.
    UsbScenario("usb-uhci-3tib", images=[SparseDisk()], args=huge_args, timeout=60,
                until=r"Volume usb-46F4:0000-HUGE as format MBR",
                expect=[r"Device has 0x180000000 blocks, only 0xffffffff are used"]),
    keys_scenario("usb-uhci-keys", ["-device", "usb-kbd,bus=u0.0,port=1"]),
    # The PS/2 mouse script of scenarios_input.py on a usb-mouse behind a hub.
    ktest("usb-hub-mouse", "usb_pointer", timeout=90,
          extra=UHCI + ["-device", "usb-hub,bus=u0.0,port=1", "-device", "usb-mouse,bus=u0.0,port=1.4"] +
          [Action(rf"ktest: input: mouse step {i}\n", inp.mouse_step(i)) for i in range(len(inp.MOUSE_STEPS))],
          checks=[actions_ok, inp.pointer_matches]),
    keys_scenario("usb-hub-keys", ["-device", "usb-hub,bus=u0.0,port=2", "-device", "usb-kbd,bus=u0.0,port=2.3"]),
    # The firmware left the EHCI running and owning its ports: with it
    # stopped and unconfigured, the full-speed keyboard is the companion's.
    keys_scenario("usb-ich9-companion-keys", ["-device", "usb-kbd,usb_version=1,bus=ehci.0,port=3"],
                  controllers=ICH9, checks_=[keyboard_went_to_companion]),
    UsbScenario("usb-uhci-hotplug", images=[Image("hot", 4, "-F 12", {"HOT.TXT": b"hot\n"})], args=hotplug_args,
                image="test", append="ktest=usb_hotplug", until=None, exit="pass", timeout=170,
                extra=[Action(r"ktest: usb hotplug warm-up", add_marker),
                       Action(r"ktest: usb warm-up marker seen", marker_seen),
                       Action(r"ktest: usb hotplug start", hotplug_rounds),
                       Action(r"ktest: usb hotplug marker seen", marker_seen)],
                expect=[r"ktest: usb heap before", r"ktest: usb heap after", r"ktest: \d+ passed, 0 failed"],
                checks=[actions_ok]),
]


# ---- bench -------------------------------------------------------------------------

def _raw_image(tmp, mib):
    path = os.path.join(tmp, f"bench{mib}.img")
    with open(path, "wb") as f:
        f.write(__import__("random").Random(mib).randbytes(mib * 1024 * 1024))
    return path


def _peer_dd(build, qemu_args, timeout=300):
    """(MiB/s inside the guest, wall seconds) of Linux's dd of /dev/sda, or None."""
    try:
        from linux_peer import LinuxPeer
        peer = LinuxPeer(build)
        initrd = peer.initramfs("usb-bench", modules=["uhci_hcd", "ehci_pci", "usb_storage", "sd_mod"],
                                script="i=0; while [ ! -b /dev/sda ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                                       "echo PEER-UP $(cat /proc/uptime)\n"
                                       "dd if=/dev/sda of=/dev/null bs=64k 2>&1\n"
                                       "echo PEER-UP $(cat /proc/uptime)\n"
                                       "echo PEER-BYTES $(cat /sys/block/sda/size)")
        start = time.time()
        out = peer.run(initrd, qemu_args=qemu_args, timeout=timeout)
        wall = time.time() - start
        ups = [float(u) for u in re.findall(r"PEER-UP ([\d.]+)", out)]
        sectors = re.search(r"PEER-BYTES (\d+)", out)
        if len(ups) != 2 or not sectors or ups[1] <= ups[0]:
            return None
        return int(sectors.group(1)) * 512 / (1024 * 1024) / (ups[1] - ups[0]), wall
    except Exception:  # the peer is an extra: no cache or no network
        return None


def _peer_enum(build, image):
    """Milliseconds from QMP device_add of a usb-storage to /sys/block/sda on Linux, or None."""
    try:
        from linux_peer import LinuxPeer
        import qemu as q
        peer = LinuxPeer(build)
        initrd = peer.initramfs("usb-enum", modules=["uhci_hcd", "usb_storage", "sd_mod"],
                                script="echo PEER-READY\nwhile [ ! -e /sys/block/sda ]; do sleep 0.005; done\n"
                                       "echo PEER-SDA")
        with tempfile.TemporaryDirectory() as tmp:
            sock = os.path.join(tmp, "qmp.sock")
            proc = peer.start(initrd, qemu_args=UHCI + ["-qmp", f"unix:{sock},server=on,wait=off",
                                                        "-drive", f"file={image},format=raw,if=none,id=d0"])
            try:
                proc.expect(r"PEER-READY", timeout=120)
                qmp = q.QMP(sock)
                t0 = time.time()
                qmp.command("device_add", driver="usb-storage", drive="d0", bus="u0.0", port="1")
                proc.expect(r"PEER-SDA", timeout=60)
                return (time.time() - t0) * 1000
            finally:
                proc.stop()
    except Exception:
        return None


def _kovra_enum(build, image):
    """Milliseconds from QMP device_add of a usb-storage until Kovra lists its volume."""
    found = {}

    def add(session, match):
        found["t0"] = time.time()
        session.qmp.command("device_add", driver="usb-storage", drive="d0", serial="BENCH", bus="u0.0", port="1")

    def listed(session, match):
        found["t1"] = time.time()
        session.qmp.command("quit")

    with tempfile.TemporaryDirectory() as tmp:
        qemu.boot(os.path.join(build, "kovra.elf"), os.path.join(tmp, "run"), timeout=60,
                  extra=UHCI + ["-drive", f"file={image},format=raw,if=none,id=d0",
                                Action(r"Kernel now echoes to VT7", add),
                                Action(r"Volume usb-46F4:0000-BENCH", listed)])
    return (found["t1"] - found["t0"]) * 1000 if "t1" in found else None


def bench_figures(build):
    """usb.msc_uhci_read_mibs: a 4 MiB usb-storage disk read whole through
    /Devices/LVM/<usb>/ROOT on UHCI (guest time), beside Linux's dd of
    /dev/sda on the same qemu arguments; usb.msc_ehci_read_mibs: the same
    for 32 MiB on an ICH9 EHCI; usb.enum_ms: device_add of a
    usb-storage until the volume is listed, beside Linux's /sys/block/sda."""
    import qemu as q
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        img = _raw_image(tmp, 4)
        args = UHCI + ["-drive", f"file={img},format=raw,if=none,id=d0",
                       "-device", "usb-storage,drive=d0,serial=BENCH,bus=u0.0,port=1"]
        start = time.time()
        result = q.boot(os.path.join(build, "kovra-test.elf"), os.path.join(tmp, "run"),
                        append="ktest=bench_usb", extra=args, timeout=240)
        wall = time.time() - start
        m = re.search(r"bench: usb_msc_read_kib (\d+) ms (\d+)", result.text)
        if m and int(m.group(2)):
            out.append(("usb.msc_uhci_read_mibs", f"{int(m.group(1)) / 1024 / (int(m.group(2)) / 1000):.2f}"))
            out.append(("usb.msc_uhci_boot_wall_s", f"{wall:.1f}"))
        peer = _peer_dd(build, args)
        if peer:
            out.append(("usb.msc_uhci_read_mibs.linux", f"{peer[0]:.2f}"))
            out.append(("usb.msc_uhci_boot_wall_s.linux", f"{peer[1]:.1f}"))
    with tempfile.TemporaryDirectory() as tmp:
        img = _raw_image(tmp, 32)
        args = ICH9[:-4] + ["-drive", f"file={img},format=raw,if=none,id=d0",
                            "-device", "usb-storage,drive=d0,serial=BENCH,bus=ehci.0,port=1"]
        start = time.time()
        result = q.boot(os.path.join(build, "kovra-test.elf"), os.path.join(tmp, "run"),
                        append="ktest=bench_usb", extra=args, timeout=300)
        wall = time.time() - start
        m = re.search(r"bench: usb_msc_read_kib (\d+) ms (\d+)", result.text)
        if m and int(m.group(2)):
            out.append(("usb.msc_ehci_read_mibs", f"{int(m.group(1)) / 1024 / (int(m.group(2)) / 1000):.2f}"))
            out.append(("usb.msc_ehci_boot_wall_s", f"{wall:.1f}"))
        peer = _peer_dd(build, args)
        if peer:
            out.append(("usb.msc_ehci_read_mibs.linux", f"{peer[0]:.2f}"))
            out.append(("usb.msc_ehci_boot_wall_s.linux", f"{peer[1]:.1f}"))
    with tempfile.TemporaryDirectory() as tmp:
        img = _raw_image(tmp, 4)
        enum = _kovra_enum(build, img)
        if enum is not None:
            out.append(("usb.enum_ms", f"{enum:.0f}"))
        penum = _peer_enum(build, img)
        if penum is not None:
            out.append(("usb.enum_ms.linux", f"{penum:.0f}"))
    return out
