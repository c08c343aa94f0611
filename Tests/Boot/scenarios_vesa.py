"""The VESA display driver under qemu's standard VGA (SeaVGABIOS), and booted
by GRUB with a mode GRUB set.

Oracles beside the kernel: qemu's own picture of the screen (QMP screendump,
whose size is the mode the adapter is in and whose pixels are what reached
its memory), the text buffer read with QMP pmemsave, SeaVGABIOS's log of the
mode sets it made (port 0x402), qemu's PCI view of the adapter (query-pci),
and models computed here: the BIOS's own answers (read by the suite with
requests of its own) run through the mode-choice rule, the pictures the
suite draws, the text cells and their colours.

GRUB: `qemu -kernel` passes no VBE record, so the GRUB scenario has qemu
start GRUB itself (its Linux-loadable image, lnxboot.img before a core image
made with grub-mkimage), and GRUB boots the test image from an ISO made with
grub-mkrescue, attached as the first IDE disk, after setting 1024x768x32."""
import os
import re
import shutil
import subprocess
import tempfile

import checks
from boottest import Scenario, ktest
from qemu import COM1_INPUT, Action

GRUB_DIR = "/usr/lib/grub/i386-pc"
BOOT_MODE = (640, 400, 12)  # the 80 x 25 text mode the machine boots in
TEXT_COLS, TEXT_ROWS = 80, 25


# ---- What the harness does while the suite waits --------------------------------------------


def take_shot(name):
    def fn(session, match):
        shots = session.result.data.setdefault("shots", {})
        out = os.path.join(session.workdir, f"shot-{len(shots)}.ppm")
        session.qmp.command("screendump", filename=out)
        shots[name] = checks.read_ppm(out)
        if name == "text":
            mem = os.path.join(session.workdir, "text.bin")
            session.qmp.command("pmemsave", val=0xB8000, size=TEXT_COLS * TEXT_ROWS * 2, filename=mem)
            with open(mem, "rb") as f:
                session.result.data["text"] = f.read()
        if "pci" not in session.result.data:
            session.result.data["pci"] = session.qmp.command("query-pci")
        session.write_com1(b"G")
    return fn


def shot_actions(names):
    return [COM1_INPUT] + [Action(rf"ktest: vesa shot {re.escape(n)}\n", take_shot(n)) for n in names]


# ---- Models -----------------------------------------------------------------------------------

def pattern(x, y):
    return (x & 0xFF) << 16 | (y & 0xFF) << 8 | ((x ^ y) * 5 & 0xFF)


def pattern_picture(w, h):
    return [[pattern(x, y) for x in range(w)] for y in range(h)]


def rgb(picture):
    return b"".join(bytes(b for p in row for b in (p >> 16 & 0xFF, p >> 8 & 0xFF, p & 0xFF)) for row in picture)


def compare_picture(name, shot, want_w, want_h, picture=None):
    w, h, data = shot
    if (w, h) != (want_w, want_h):
        raise checks.CheckFailed(f"{name}: the screen is {w}x{h}, the mode set {want_w}x{want_h}")
    if picture is None:
        return
    want = rgb(picture)
    if data != want:
        i = next(i for i in range(min(len(data), len(want))) if data[i] != want[i]) // 3
        got_px = data[3 * i:3 * i + 3].hex()
        want_px = want[3 * i:3 * i + 3].hex()
        raise checks.CheckFailed(f"{name}: pixel ({i % w},{i // w}) is {got_px}, want {want_px}")


# The 4-bit text colour of a 12-bit one: the top two bits of each channel.
DIRECT = {0: 0, 1: 1, 2: 1, 3: 9, 4: 2, 8: 2, 12: 10, 16: 4, 32: 4, 21: 8, 42: 7, 48: 12, 63: 15}


def nibble(colour):
    b, g, r = colour >> 2 & 3, colour >> 6 & 3, colour >> 10 & 3
    key = r * 16 + g * 4 + b
    if key in DIRECT:
        return DIRECT[key]
    bright = sum(1 for c in (r, g, b) if c >= 2)
    return (1 if b else 0) | (2 if g else 0) | (4 if r else 0) | (8 if bright >= 2 else 0)


def text_cell(i):
    ch = 0x263A if i % 13 == 0 else 0x20 + i * 7 % 95
    bg, fg = i * 0x123 & 0xFFF, (i * 0x456 + 0x111) & 0xFFF
    return nibble(bg) << 12 | nibble(fg) << 8 | (ch if ch < 128 else 0)


def text_model():
    """The cells the suite writes, then its fill and two blits."""
    cells = [text_cell(i) for i in range(TEXT_COLS * TEXT_ROWS)]
    cells[1998], cells[1999] = text_cell(5000), text_cell(5001)
    grid = [cells[r * TEXT_COLS:(r + 1) * TEXT_COLS] for r in range(TEXT_ROWS)]
    fill = nibble(0x246) << 12 | 0x20  # the low nibbles of 0x123456
    for r in range(2, 6):
        for c in range(1, 4):
            grid[r][c] = fill
    grid[0:TEXT_ROWS - 1] = [list(row) for row in grid[1:TEXT_ROWS]]
    before = [list(row) for row in grid]
    for r in range(10, 13):
        for c in range(20):
            grid[r][40 + c] = before[r][38 + c]
    return b"".join(w.to_bytes(2, "little") for row in grid for w in row)


def match(req, mode):
    """How far a mode is from a request (the driver's rule, written here)."""
    (rw, rh, rb), (mw, mh, mb) = req, mode
    if mb == 0:
        return 0x7FFFFFFF
    if (rw, rh, rb) == (mw, mh, mb):
        return -1
    f = abs(mw * mh - rw * rh) * 1000 // (rw * rh) + abs(rb - mb)
    if mb == rb:
        return min(f // 2, 0x7FFFFFFE)
    if rb in (8, 16):
        f *= 4
    elif rb in (24, 32) and mb in (24, 32):
        return min(f, 0x7FFFFFFE)
    return min(f * (max(rb, mb) // min(rb, mb) + 1), 0x7FFFFFFE)


def choose(req, modes):
    best, best_id = match(req, BOOT_MODE), -1
    for i, m in enumerate(modes):
        if best <= 0:
            break
        f = match(req, m)
        if f < best:
            best, best_id = f, i
    return best_id


# ---- Checks -----------------------------------------------------------------------------------

BIOS_LINE = re.compile(r"ktest: vesa bios ([0-9A-F]+) attr ([0-9A-F]{4}) (\d+)x(\d+)x(\d+) pitch (\d+) lfb ([0-9A-F]{8})\n")
FIND_LINE = re.compile(r"ktest: vesa find (\d+)x(\d+)x(\d+) -> (-?\d+) (\d+)x(\d+)x(\d+)\n")


def bios_modes(text):
    """The BIOS's list as the suite read it: sizes of the modes the driver
    can draw on (supported, graphics, linear framebuffer), none otherwise."""
    out = []
    for code, attr, x, y, bpp, pitch, lfb in BIOS_LINE.findall(text):
        usable = int(attr, 16) & 0x91 == 0x91
        out.append((int(x), int(y), int(bpp)) if usable else (0, 0, 0))
    if not out:
        raise checks.CheckFailed("the suite listed no BIOS modes")
    return out


def mode_choices(result, scenario):
    """Every mode choice is the one the rule gives over SeaVGABIOS's list."""
    modes = bios_modes(result.text) if scenario.bios else []
    finds = FIND_LINE.findall(result.text)
    if not finds:
        raise checks.CheckFailed("no mode choices logged")
    for rw, rh, rb, got, gw, gh, gb in finds:
        req = (int(rw), int(rh), int(rb))
        want = choose(req, modes)
        size = BOOT_MODE if want < 0 else modes[want]
        if int(got) != want or (int(gw), int(gh), int(gb)) != size:
            raise checks.CheckFailed(f"request {req}: driver chose {got} {gw}x{gh}x{gb}, want {want} {size}")


def mode_sets(result, scenario):
    """Each mode set reached SeaVGABIOS once, with the linear-framebuffer bit
    for graphics modes; setting the current mode again did not."""
    sets = re.findall(r"Setting mode to (-?\d+) 0x([0-9A-F]+) \((\d+)x(\d+) (\d+)bpp\)", result.text)
    bios = re.findall(r"VBE mode set: ([0-9a-f]+)\n", result.bios)
    want = [f"{int(code, 16) | (0x4000 if int(i) >= 0 else 0):x}" for i, code, *_ in sets]
    if bios != want:
        raise checks.CheckFailed(f"SeaVGABIOS set {bios}, the driver asked for {want}")


def pictures(result, scenario):
    shots = result.data.get("shots", {})
    for name in scenario.shots:
        if name not in shots:
            raise checks.CheckFailed(f"no screendump for '{name}' ({result.action_errors})")
    for name, shot in shots.items():
        m = re.match(r"(pattern|scrolled|blank) (\d+)x(\d+)x\d+( pointer (\d+),(\d+))?$", name)
        if not m:
            continue
        w, h = int(m.group(2)), int(m.group(3))
        picture = None
        if m.group(1) != "blank":
            picture = pattern_picture(w, h)
        if m.group(1) == "scrolled":
            picture = [list(row) for row in picture[16:] + picture[h - 16:]]
            for y in range(50, 150):
                picture[y][100:300] = [0xFF8000] * 200
            if m.group(4):
                px, py = int(m.group(5)) - 2, int(m.group(6)) - 3  # the hot spot is (2, 3)
                for y in range(8):
                    for x in range(8):
                        if x in (0, 7) or y in (0, 7):
                            picture[py + y][px + x] = 0x00FF00
                picture[py + 4][px + 4] = 0xFFFFFF
        compare_picture(name, shot, w, h, picture)


def text_screen(result, scenario):
    """The text buffer holds the model's cells; qemu draws 80 x 25 text."""
    got = result.data.get("text")
    if got is None:
        raise checks.CheckFailed(f"the text buffer was not read ({result.action_errors})")
    want = text_model()
    if got != want:
        i = next(i for i in range(0, len(want), 2) if got[i:i + 2] != want[i:i + 2]) // 2
        raise checks.CheckFailed(f"cell ({i % TEXT_COLS},{i // TEXT_COLS}) is {got[2 * i:2 * i + 2][::-1].hex()}, "
                                 f"want {want[2 * i:2 * i + 2][::-1].hex()}")
    w, h, _ = result.data["shots"]["text"]
    if (w, h) != (720, 400):
        raise checks.CheckFailed(f"text mode shows as {w}x{h}, want 720x400")


def no_bios_calls(result, scenario):
    if "VBE mode set" in result.bios:
        raise checks.CheckFailed("a mode was set through the BIOS")


def grub_mode(result, scenario):
    """The boot mode is the one GRUB set: its size is the screen's, its
    framebuffer the adapter's BAR 0 as qemu places it."""
    m = re.search(r"ktest: vesa boot mode ([0-9A-F]+) (\d+)x(\d+)x(\d+) pitch (\d+) lfb ([0-9A-F]{8})", result.text)
    if not m:
        raise checks.CheckFailed("no boot mode logged")
    w, h, bpp, pitch = (int(m.group(i)) for i in range(2, 6))
    lfb = int(m.group(6), 16)
    if (w, h, bpp) != (1024, 768, 32) or pitch < w * 4:
        raise checks.CheckFailed(f"boot mode {w}x{h}x{bpp} pitch {pitch}, GRUB set 1024x768x32")
    bus0 = next(b for b in result.data.get("pci", []) if b["bus"] == 0)["devices"]
    vga = next(d for d in bus0 if d["class_info"]["class"] == 0x0300)
    bar0 = next(r["address"] for r in vga["regions"] if r["bar"] == 0)
    if bar0 != lfb:
        raise checks.CheckFailed(f"boot mode framebuffer {lfb:#x}, the adapter's BAR 0 is {bar0:#x}")


# ---- GRUB ----------------------------------------------------------------------------------------

GRUB_CFG = """set timeout=0
set default=0
insmod vbe
menuentry kovra {{
  multiboot /boot/kovra.elf {append}
  set gfxpayload=1024x768x32
  boot
}}
"""


class GrubScenario(Scenario):
    """A scenario booted through GRUB. The harness names the test image as
    the image to boot; in its place qemu gets GRUB's loader, and the ISO
    with the image goes in as the first disk (made when the image is named,
    in a directory of this scenario's own)."""

    def __init__(self, name, suites, extra=(), **kw):
        self._append = f"ktest={suites}"
        self._extra = list(extra)
        self._tmp = None
        self._loader = None
        kw["expect"] = list(kw.get("expect", [])) + [r"ktest: \d+ passed, 0 failed"]
        super().__init__(name, image="test", until=None, exit="pass", extra=self._extra, **kw)

    @property
    def image_path(self):
        return self._loader

    @image_path.setter
    def image_path(self, kernel):
        if kernel is None:
            return
        self._tmp = tempfile.TemporaryDirectory(prefix=f"kovra-{self.name}-grub-")
        tmp = self._tmp.name
        root = os.path.join(tmp, "iso")
        os.makedirs(os.path.join(root, "boot", "grub"))
        shutil.copy(kernel, os.path.join(root, "boot", "kovra.elf"))
        with open(os.path.join(root, "boot", "grub", "grub.cfg"), "w") as f:
            f.write(GRUB_CFG.format(append=self._append))
        iso = os.path.join(tmp, "kovra.iso")
        core = os.path.join(tmp, "core.img")
        run = lambda *cmd: subprocess.run(cmd, check=True, capture_output=True)
        run("grub-mkrescue", "-o", iso, root)
        run("grub-mkimage", "-O", "i386-pc", "-o", core, "-p", "(hd0)/boot/grub",
            "biosdisk", "iso9660", "part_msdos", "normal", "configfile", "multiboot", "vbe")
        self._loader = os.path.join(tmp, "grub.lnx")
        with open(self._loader, "wb") as out:
            for part in (os.path.join(GRUB_DIR, "lnxboot.img"), core):
                with open(part, "rb") as f:
                    out.write(f.read())
        self.extra = self._extra + ["-drive", f"file={iso},format=raw,if=ide,index=0"]


def vesa_scenario(name, suite, shots, bios=True, **kw):
    s = ktest(name, suite, extra=shot_actions(shots), **kw)
    s.shots = shots
    s.bios = bios  # the suite lists the BIOS's modes
    return s


VESA_SHOTS = ["pattern 1024x768x32", "scrolled 1024x768x32 pointer 300,200", "scrolled 1024x768x32",
              "pattern 640x480x24", "blank 800x600x16", "text"]
GRUB_SHOTS = ["pattern 1024x768x32"]

_grub = GrubScenario("vesa-grub", "vesa_grub", extra=shot_actions(GRUB_SHOTS),
                     # GRUB passed a VBE record (flag 0x800)
                     expect=[r"Debug: mbInfo->Flags = 0x[0-9A-F]*[89A-F][0-9A-F]{2}\r\n"],
                     checks=[grub_mode, pictures], timeout=60)
_grub.shots = GRUB_SHOTS

SCENARIOS = [
    vesa_scenario("vesa", "vesa", VESA_SHOTS,
                  expect=[r"d \[VBE     \] 0 - \d+ Modes",
                          r"ktest: vesa bios end \d+ usable \d+",
                          r"w \[DrvUtil \] 0 - TODO: Support 15/16 bpp modes in LFB write",
                          r"Fill \(1,2\) 3x4 with 0x3020",
                          r"w \[VBE     \] 0 - TODO: Alternate modes in EGA text mode"],
                  reject=[r"Framebuffer Overflow", r"Getting info on mode", r"unusable description",
                          r"Unable to map"],
                  checks=[mode_choices, mode_sets, pictures, text_screen]),
    vesa_scenario("vesa-nobios", "vesa_nobios", ["text"], bios=False,
                  expect=[r"n \[VBE     \] 0 - Unknown argument 'fast'"],
                  reject=[r"\[VM8086  \]"],
                  checks=[mode_choices, no_bios_calls, text_screen]),
    _grub,
]
