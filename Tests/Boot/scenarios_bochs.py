"""The Bochs display driver on qemu's standard VGA.

After each picture the suite waits; the harness takes qemu's screendump
(the device model's own rendering, as PPM) and compares its size with the
mode set and its pixels with the pattern the suite wrote through the
device file.
"""
import gzip
import struct
import time

import checks
from boottest import Scenario, ktest
from qemu import COM1_INPUT, Action

CONSOLE_FONT = "/usr/share/consolefonts/default8x16.psf.gz"

MODES = {0: (640, 480), 1: (800, 480), 2: (800, 600), 3: (1024, 768)}
STEPS = ["text", "mode 0", "mode 1", "mode 2", "mode 3", "pointer", "2d"]


def shot_name(step):
    return "shot-" + step.replace(" ", "") + ".ppm"


def screendump(step):
    def take(session, match):
        session.qmp.command("screendump", filename=f"{session.workdir}/{shot_name(step)}")
        session.write_com1(b"P")
    return Action(rf"ktest: bochs: {step} drawn\n", take)


def pattern(mode, x, y):
    b = (x * 3 + y * 5 + mode * 77) & 0xFF
    g = (x ^ y) & 0xFF
    r = ((x + y) >> 2) & 0xFF
    return r << 16 | g << 8 | b


def pattern_picture(mode):
    w, h = MODES[mode]
    return [[pattern(mode, x, y) for x in range(w)] for y in range(h)]


def compare(result, step, size, want):
    """want: rows of 0xRRGGBB, or a function (x, y) -> colour or None (any)."""
    path = f"{result.workdir}/{shot_name(step)}"
    try:
        w, h, pixels = checks.read_ppm(path)
    except FileNotFoundError:
        raise checks.CheckFailed(f"no screendump for {step!r}")
    if (w, h) != size:
        raise checks.CheckFailed(f"{step}: screendump is {w}x{h}, mode is {size[0]}x{size[1]}")
    bad = []
    for y in range(h):
        row = pixels[y * w * 3:(y + 1) * w * 3]
        for x in range(w):
            c = want(x, y) if callable(want) else want[y][x]
            if c is None:
                continue
            got = row[3 * x] << 16 | row[3 * x + 1] << 8 | row[3 * x + 2]
            if got != c:
                bad.append(f"({x},{y}) {got:06x} want {c:06x}")
                if len(bad) >= 5:
                    raise checks.CheckFailed(f"{step}: " + "; ".join(bad))
    if bad:
        raise checks.CheckFailed(f"{step}: " + "; ".join(bad))


def text_cells(result, scenario):
    """80 white cells fill the first row of the 80-cell grid; the next two
    (red) and one (green) start the second row."""
    def want(x, y):
        if y < 16:
            return 0xFFFFFF
        if y < 32 and x < 16:
            return 0xFF0000
        if y < 32 and x < 24:
            return 0x00FF00
        return None
    compare(result, "text", MODES[0], want)


def mode_pictures(result, scenario):
    for mode in MODES:
        compare(result, f"mode {mode}", MODES[mode], pattern_picture(mode))


def pointer_picture(result, scenario):
    pic = pattern_picture(3)
    for y in range(50, 54):
        for x in range(100, 104):
            pic[y][x] = 0xFF0000
    compare(result, "pointer", MODES[3], pic)


def stream_picture(result, scenario):
    pic = pattern_picture(3)
    for y in range(20, 60):
        for x in range(10, 40):
            pic[y][x] = 0xABCDEF
    for y in range(32):
        pic[400 + y][500:564] = pic[y][0:64]
    compare(result, "2d", MODES[3], pic)


# ---- A terminal on the adapter: the screen read back as text -------------------------

def font_glyphs(path=CONSOLE_FONT):
    """Printable ASCII by its 16-byte glyph in the host's console font
    (PSF 1 with a Unicode table)."""
    data = gzip.open(path).read()
    if data[:2] != b"\x36\x04":
        raise checks.CheckFailed(f"{path}: not a PSF 1 font")
    mode, size = data[2], data[3]
    count = 512 if mode & 1 else 256
    glyphs = [data[4 + i * size:4 + (i + 1) * size] for i in range(count)]
    by_bitmap = {}
    pos, glyph = 4 + count * size, 0
    while pos + 2 <= len(data) and glyph < count:
        (u,) = struct.unpack_from("<H", data, pos)
        pos += 2
        if u == 0xFFFF:
            glyph += 1
        elif 0x21 <= u <= 0x7E and u != 0xFFFE:
            by_bitmap.setdefault(glyphs[glyph], chr(u))
    return by_bitmap, size


def screen_text(path, background=0):
    """Each 8x16 cell of a screendump matched against the font: the rows
    of text the screen shows ('?' for a cell that is no printable glyph)."""
    w, h, px = checks.read_ppm(path)
    by_bitmap, size = font_glyphs()
    rows = []
    for cy in range(h // size):
        line = []
        for cx in range(w // 8):
            bitmap = bytearray(size)
            for y in range(size):
                at = ((cy * size + y) * w + cx * 8) * 3
                for x in range(8):
                    if px[at + 3 * x] << 16 | px[at + 3 * x + 1] << 8 | px[at + 3 * x + 2] != background:
                        bitmap[y] |= 0x80 >> x
            line.append(" " if not any(bitmap) else by_bitmap.get(bytes(bitmap), "?"))
        rows.append("".join(line))
    return w, h, rows


def vterm_screen(session, match):
    time.sleep(0.5)  # let the last lines reach the screen
    session.qmp.command("screendump", filename=f"{session.workdir}/shot-vterm.ppm")


def terminal_matches_log(result, scenario):
    """The screen is 800x600, 100 cells wide; every row of text on it is a
    piece of the log COM1 received, and the long log lines wrap at exactly
    100 cells."""
    try:
        w, h, rows = screen_text(f"{result.workdir}/shot-vterm.ppm")
    except FileNotFoundError:
        raise checks.CheckFailed("no screendump")
    if (w, h) != (800, 600):
        raise checks.CheckFailed(f"screen is {w}x{h}")
    log = result.text
    text = [r.rstrip() for r in rows if r.strip()]
    if len(text) < 10:
        raise checks.CheckFailed(f"only {len(text)} rows of text: {text}")
    unknown = [r for r in text if r not in log and not r.startswith("(kernel)$")]
    if unknown:
        raise checks.CheckFailed(f"rows not in the log: {unknown[:3]}")
    full = [i for i, r in enumerate(rows) if len(r.rstrip()) == 100]
    if not full:
        raise checks.CheckFailed("no row fills the 100 cells")
    for i in full:
        # The row and the next one are consecutive text of one log line.
        joined = rows[i] + rows[i + 1].rstrip()
        if joined not in log:
            raise checks.CheckFailed(f"row {i} does not continue on row {i + 1}: {joined!r}")


SCENARIOS = [
    Scenario("bochs-vterm", append="-VTerm:Video=BochsGA,Width=800,Height=600",
             extra=[Action(r"Kernel now echoes to VT7", vterm_screen)], until=r"Kernel now echoes to VT7",
             expect=[r"\[VTerm   \] 0 - Using '/Devices/BochsGA' as output"],
             checks=[terminal_matches_log], timeout=30),
    ktest("bochs-modes", "bochs", extra=[COM1_INPUT, *[screendump(s) for s in STEPS]],
          expect=[r"ktest: bochs version B0C[0-9A-F]\r\n"],
          checks=[text_cells, mode_pictures, pointer_picture, stream_picture], timeout=60),
    # qemu's bochs-display has the PCI function but no register ports: the
    # identification register reads 0 there.
    ktest("bochs-absent", "bochsnone", extra=["-vga", "none", "-device", "bochs-display"],
          expect=[r"ktest: bochs version 0000\r\n",
                  r"\d{14}w \[BGA     \] 0 - Bochs Adapter Version is not compatible \(need >= 0xB0C2\), "
                  r"instead 0x0\x1b"],
          reject=[r"Unable to register with DevFS"], timeout=30),
]
