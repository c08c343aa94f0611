"""Checks a boot scenario can apply to its Result, each against an oracle
that is not the kernel itself: qemu's memory, SeaBIOS's e820 table, the ELF
image as readelf sees it, the bytes the test passed to qemu."""
import re
import subprocess

PAGE = 0x1000
FREE, USED, RESERVED = 0, 1, 2

LOG_LINE = re.compile(
    r"^\x1b\[(35|34|36|31|33|32|0)m\d{14}[kpfewnld] \[[^\]]{8}\] \d+ - [^\r]*\x1b\[0m$")
LEVEL_COLOUR = {"k": "35", "p": "34", "f": "36", "e": "31", "w": "33", "n": "32", "l": "0", "d": "0"}


class CheckFailed(Exception):
    pass


def log_format(result, scenario):
    """Every log line has the exact format on COM1, and the debug port saw
    the same bytes."""
    com1, e9 = result.serial, result.debugcon
    n = min(len(com1), len(e9))
    if com1[:n] != e9[:n] or abs(len(com1) - len(e9)) > 1:
        raise CheckFailed("debug port and COM1 output differ")
    lines = com1[:n].split("\r\n")[:-1]  # the last piece may be incomplete
    seen = 0
    for line in lines:
        if not re.match(r"^\x1b\[\d+m\d{14}", line):
            continue
        seen += 1
        m = LOG_LINE.match(line)
        if not m:
            raise CheckFailed(f"malformed log line: {line!r}")
        letter = line[len(m.group(1)) + 3 + 14]
        if LEVEL_COLOUR[letter] != m.group(1):
            raise CheckFailed(f"colour {m.group(1)} does not match level {letter}: {line!r}")
    if not seen:
        raise CheckFailed("no log lines")


def vga_progress_cells(result, scenario):
    """The entry stub's six progress cells, read from qemu's VGA memory."""
    cells = result.memory.get("vga")
    if cells is None:
        raise CheckFailed("VGA memory was not read")
    want = b"".join(bytes([ord(c), 0x07]) for c in "Kovra2")
    if cells[:12] != want:
        raise CheckFailed(f"VGA cells {cells[:12]!r}, want {want!r}")


def bios_e820(text):
    m = re.search(r"e820 map has (\d+) items:\n((?:\s+\d+: .*\n)+)", text)
    if not m:
        raise CheckFailed("no e820 table in the SeaBIOS log")
    out = []
    for line in m.group(2).splitlines():
        f = re.match(r"\s*\d+: ([0-9a-f]+) - ([0-9a-f]+) = (\d+)", line)
        out.append((int(f.group(1), 16), int(f.group(2), 16), int(f.group(3))))
    return out


def kernel_map_dumps(text):
    """The PMemMap dumps, as lists of (start, end, type); one list per dump."""
    dumps, current, last_index = [], None, None
    for m in re.finditer(r"\[PMemMap \] \d+ - (\d+): (\d+) 0x([0-9A-F]{2}) ([0-9A-F]+)\+([0-9A-F]+) \(end ([0-9A-F]+)\)", text):
        index = int(m.group(1))
        if index == 0 or current is None or index != last_index + 1:
            current = []
            dumps.append(current)
        start, length, end = int(m.group(4), 16), int(m.group(5), 16), int(m.group(6), 16)
        if start + length != end:
            raise CheckFailed(f"dump line end mismatch: {m.group(0)}")
        current.append((start, end, int(m.group(2))))
        last_index = index
    return dumps


def subtract(ranges, cut):
    out = []
    for s, e in ranges:
        if cut[1] <= s or cut[0] >= e:
            out.append((s, e))
            continue
        if s < cut[0]:
            out.append((s, cut[0]))
        if cut[1] < e:
            out.append((cut[1], e))
    return out


def merge(entries):
    entries = sorted(entries)
    out = []
    for s, e, t in entries:
        if out and out[-1][2] == t and out[-1][1] >= s:
            out[-1] = (out[-1][0], max(out[-1][1], e), t)
        else:
            out.append((s, e, t))
    return out


def expected_map(e820, used):
    """What the kernel's map must be: usable RAM clipped against every other
    range and rounded inward to pages, then the used ranges carved out."""
    reserved = [(s, e) for s, e, t in e820 if t != 1]
    free = []
    for s, e, t in e820:
        if t != 1:
            continue
        pieces = [(s, e)]
        for r in reserved:
            pieces = subtract(pieces, r)
        for ps, pe in pieces:
            ps, pe = (ps + PAGE - 1) & ~(PAGE - 1), pe & ~(PAGE - 1)
            if pe > ps:
                free.append((ps, pe))
    entries = [(s, e, FREE) for s, e in free] + [(s, e, RESERVED) for s, e in reserved]
    entries = merge(entries)
    for us, ue in used:
        us, ue = us & ~(PAGE - 1), (ue + PAGE - 1) & ~(PAGE - 1)
        touched = [(s, e) for s, e, t in entries if t == FREE and s < ue and e > us]
        if not touched:
            continue
        rest = [(s, e, t) for s, e, t in entries if t != FREE]
        free_ranges = [(s, e) for s, e, t in entries if t == FREE]
        free_ranges = subtract(free_ranges, (us, ue))
        parts = [(max(s, us), min(e, ue), USED) for s, e in touched]
        entries = merge(rest + [(s, e, FREE) for s, e in free_ranges] + parts)
    return entries


def kernel_extent(image):
    out = subprocess.run(["readelf", "-sW", image], capture_output=True, text=True, check=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 8 and parts[7] in ("gKernelBase", "gKernelEnd"):
            syms[parts[7]] = int(parts[1], 16) - 0xC0000000
    return syms["gKernelBase"], syms["gKernelEnd"]


def memory_map(result, scenario):
    """The kernel's map after the image is marked used equals the one derived
    from SeaBIOS's e820 table and readelf's view of the image."""
    e820 = bios_e820(result.bios)
    dumps = kernel_map_dumps(result.text)
    if not dumps:
        raise CheckFailed("no PMemMap dump in the log")
    kstart, kend = kernel_extent(scenario.image_path)
    want = expected_map(e820, [(kstart, kend)])
    if dumps[0] != want:
        raise CheckFailed(f"memory map {[(hex(s), hex(e), t) for s, e, t in dumps[0]]}\n"
                          f"       want {[(hex(s), hex(e), t) for s, e, t in want]}")


def modules_marked(result, scenario):
    """Every boot module qemu placed lies inside a USED range of the final map."""
    dumps = kernel_map_dumps(result.text)
    final = dumps[-1]
    mods = [(int(a, 16), int(a, 16) + int(n, 16)) for a, n in
            re.findall(r"Multiboot Module at 0x([0-9A-F]+), 0x([0-9A-F]+) bytes", result.text)]
    if len(mods) != len(scenario.modules):
        raise CheckFailed(f"{len(mods)} modules listed, {len(scenario.modules)} passed")
    for ms, me in mods:
        if not any(t == USED and s <= ms and me <= e for s, e, t in final):
            raise CheckFailed(f"module {ms:#x}-{me:#x} is not inside a used range")


def read_ppm(path):
    """Width, height and the RGB bytes of a binary PPM, as qemu's screendump writes it."""
    with open(path, "rb") as f:
        data = f.read()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    if not m:
        raise CheckFailed(f"{path}: not a binary PPM")
    w, h = int(m.group(1)), int(m.group(2))
    pixels = data[m.end():]
    if len(pixels) != w * h * 3:
        raise CheckFailed(f"{path}: {len(pixels)} bytes of pixels for {w}x{h}")
    return w, h, pixels
