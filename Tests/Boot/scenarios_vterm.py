"""The virtual terminals on the plain image, in the 80 x 25 text mode the
machine boots in (the VESA driver without BIOS calls), read back from
qemu's VGA memory (QMP pmemsave of 0xB8000) rather than from the kernel.

What is checked there: the kernel log is drawn on vt0 until the system
moves it to vt7; the init process's handles are vt0 (the emergency console
that init falls back to prints its prompt there, and answers a command
typed on the keyboard); Ctrl+Alt+F8 and F1, sent as keys through the
monitor, switch what the screen shows; log colours
reach the cells; and control bytes a user put into logged text (here a
kernel command line word with ESC sequences in it) are shown as caret
pairs instead of driving the terminal: the clear-screen they carry would
otherwise wipe vt0 and the device-attributes request would type its reply
into the console. "vterm-graphics" is the console `make run` shows (the
640 x 480 x 32 mode), its pixels held against the console font's glyphs;
"vterm" runs the in-kernel suite with its hostile user program."""
import gzip
import re
import struct
import time

import checks
from boottest import Scenario, ktest
from qemu import Action

COLS, ROWS = 80, 25
ECHOES = r"Kernel now echoes to VT7 \(Ctrl-Alt-F8\)"
# A command-line word made of escape sequences: clear the screen, ask for
# device attributes, red.
HOSTILE = "\x1b[2J\x1b[c\x1b[31mHOSTILE"


def cells(data):
    """(text rows, attribute rows) of an 80 x 25 text screen."""
    text = [bytes(data[(r * COLS + c) * 2] for c in range(COLS)).decode("cp437") for r in range(ROWS)]
    attrs = [[data[(r * COLS + c) * 2 + 1] for c in range(COLS)] for r in range(ROWS)]
    return text, attrs


def read_screen(session, name):
    mem = f"{session.workdir}/vga-{name}.bin"
    session.qmp.command("pmemsave", val=0xB8000, size=COLS * ROWS * 2, filename=mem)
    with open(mem, "rb") as f:
        session.result.data[name] = f.read()


def sendkey(session, keys):
    session.qmp.command("human-monitor-command", **{"command-line": f"sendkey {keys}"})


def walk(session, match):
    """Screens of vt0, vt7 and vt0 again, switched with the console keys."""
    time.sleep(1.0)  # init fails over to the emergency console
    read_screen(session, "vt0")
    sendkey(session, "ctrl-alt-f8")
    time.sleep(0.5)
    read_screen(session, "vt7")
    sendkey(session, "ctrl-alt-f1")
    time.sleep(0.5)
    read_screen(session, "back")
    # A person types at the console.
    for key in ("h", "e", "l", "p", "ret"):
        sendkey(session, key)
        time.sleep(0.05)
    time.sleep(0.5)
    read_screen(session, "typed")


def find(rows, needle):
    for i, row in enumerate(rows):
        if needle in row:
            return i
    return -1


def screens(result, scenario):
    data = result.data
    for name in ("vt0", "vt7", "back", "typed"):
        if name not in data:
            raise checks.CheckFailed(f"screen {name} was not read")
    vt0, attrs0 = cells(data["vt0"])
    joined0 = "".join(vt0)
    # The log reached vt0 up to the move, coloured as its level says.
    row = find(vt0, "Kernel now echoes to VT7")
    if row < 0:
        raise checks.CheckFailed(f"vt0 lacks the last log line; shows {vt0!r}")
    if attrs0[row][0] != 0x07:
        raise checks.CheckFailed(f"a log-level line has attribute {attrs0[row][0]:#x}, want 0x07")
    if find(vt0, "Setting kernel output to VT#0") < 0 and find(vt0, "Starting") < 0:
        raise checks.CheckFailed("vt0 does not show the log before the terminals' own lines")
    # init's standard handles: the emergency console's prompt is on vt0.
    if find(vt0, "(kernel)$") < 0:
        raise checks.CheckFailed(f"no console prompt on vt0: {vt0!r}")
    # The hostile word is shown, escaped, and did not clear the screen.
    if "^[[2J^[[c^[[31mHOSTILE" not in joined0:
        raise checks.CheckFailed("the escaped command-line word is not on vt0")
    if find(vt0, "Starting") < 0 or find(vt0, "Starting") > find(vt0, "HOSTILE"):
        raise checks.CheckFailed("lines logged before the hostile word were cleared away")

    vt7, attrs7 = cells(data["vt7"])
    if find(vt7, "Kernel now echoes") >= 0 or find(vt7, "(kernel)$") >= 0:
        raise checks.CheckFailed(f"vt7 shows vt0's contents: {vt7!r}")
    row = find(vt7, "Unable to load '/Kovra/SBin/init'")
    if row < 0:
        raise checks.CheckFailed(f"vt7 lacks the log written after the move: {vt7!r}")
    # Warnings are yellow (palette 3, drawn as the text mode's brown).
    if attrs7[row][0] != 0x06:
        raise checks.CheckFailed(f"a warning line has attribute {attrs7[row][0]:#x}, want 0x06")

    # Back on vt0: its rows again (the start-up lines that modules still
    # print straight into the text buffer are gone with the redraw).
    back, _ = cells(data["back"])
    for r in range(ROWS):
        if (" - " in vt0[r] or "(kernel)$" in vt0[r]) and back[r] != vt0[r]:
            raise checks.CheckFailed(f"row {r} of vt0 is {back[r]!r} after switching back, was {vt0[r]!r}")

    # Typed keys are echoed on vt0 and the console answers there.
    typed, _ = cells(data["typed"])
    prompt = find(typed, "(kernel)$ help")
    if prompt < 0 or find(typed, "Commands:") != prompt + 1 or find(typed, "ls <path>") != prompt + 2:
        raise checks.CheckFailed(f"the console did not answer 'help' on vt0: {typed!r}")


# ---- The graphics console `make run` shows -------------------------------------------
# The same console in the 640 x 480 x 32 mode the terminals ask for by
# default, read from qemu's screendump and held against the glyphs of the
# console font the kernel's table is made from (read here on its own).
FONT = "/usr/share/consolefonts/default8x16.psf.gz"


def font_glyphs(path=FONT):
    """{character: 16 row bytes} of a PSF1 font with a Unicode table."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    if data[:2] != b"\x36\x04":
        raise checks.CheckFailed(f"{path}: not a PSF1 font")
    mode, height = data[2], data[3]
    count = 512 if mode & 1 else 256
    glyphs = [data[4 + i * height:4 + (i + 1) * height] for i in range(count)]
    table = data[4 + count * height:]
    out, glyph, in_seq = {}, 0, False
    for (u,) in struct.iter_unpack("<H", table[:len(table) // 2 * 2]):
        if u == 0xFFFF:
            glyph, in_seq = glyph + 1, False
        elif u == 0xFFFE:
            in_seq = True
        elif not in_seq and glyph < count:
            out.setdefault(chr(u), glyphs[glyph])
    return out


def screenshot(session, match):
    time.sleep(1.0)
    for key in ("h", "e", "l", "p", "ret"):
        sendkey(session, key)
        time.sleep(0.05)
    time.sleep(0.5)
    out = f"{session.workdir}/console.ppm"
    session.qmp.command("screendump", filename=out)
    with open(out, "rb") as f:
        session.result.data["shot"] = f.read()


def text_at(shot, width, row, col, text, fg=0xAAAAAA, bg=0x000000):
    """Whether cells from (row, col) on show text in the font's glyphs."""
    glyphs = font_glyphs()
    for i, ch in enumerate(text):
        g = glyphs[ch]
        for y in range(16):
            for x in range(8):
                px = ((row * 16 + y) * width + (col + i) * 8 + x) * 3
                want = fg if g[y] & (0x80 >> x) else bg
                if shot[px:px + 3] != bytes((want >> 16 & 0xFF, want >> 8 & 0xFF, want & 0xFF)):
                    return False
    return True


def graphics_console(result, scenario):
    data = result.data.get("shot")
    if not data:
        raise checks.CheckFailed("no screendump")
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    w, h = int(m.group(1)), int(m.group(2))
    if (w, h) != (640, 480):
        raise checks.CheckFailed(f"screen is {w}x{h}, want 640x480")
    px = data[m.end():]
    for row in range(h // 16 - 1):
        if text_at(px, w, row, 0, "(kernel)$ help") and text_at(px, w, row + 1, 0, "Commands:"):
            return
    raise checks.CheckFailed("no '(kernel)$ help' followed by 'Commands:' on the screen")


SCENARIOS = [
    Scenario("vterm-graphics", until=ECHOES, extra=[Action(ECHOES, screenshot)], timeout=30,
             expect=[r"l \[VBE     \] 0 - Setting mode to \d+ 0x[0-9a-f]+ \(640x480 32bpp\)", ECHOES],
             checks=[graphics_console]),
    Scenario("vterm-console", append=f"-Vesa:nobios {HOSTILE}", until=ECHOES,
             extra=[Action(ECHOES, walk)], timeout=30,
             expect=[r"l \[VTerm   \] 0 - Using '/Devices/Vesa' as output",
                     r"w \[VTerm   \] 0 - Selected resolution \(640x480\) is not supported by the device, "
                     r"using \(640x400\)",
                     r"Running command line '.*\^\[\[2J\^\[\[c\^\[\[31mHOSTILE",
                     ECHOES],
             checks=[screens]),
]

# The in-kernel suite (PTY device files, ioctls, heap checks, the VGA text
# buffer read by the suite itself) and its hostile user program.
SCENARIOS.append(ktest("vterm", "vterm", timeout=30, expect=[r"utest: ut_vterm \d+ passed, 0 failed"]))
