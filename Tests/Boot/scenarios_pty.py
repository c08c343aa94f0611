"""Pseudo-terminals and the serial terminal in the running kernel.

"pty" works /Devices/pts and ptmx from the kernel and from the user program
ut_pty. "pty-serial" connects COM1 to a socket (qemu's 16550 model) and
types on it: the lines reach the user program ut_ptyread reading
/Devices/pts/serial0, the echo comes back on the wire, and Ctrl-X reaches
the kernel's debug hook. "pty-keys" sends keys through qemu's PS/2 keyboard
to ut_ptyread reading vt0 in raw mode. The reader prints what it got in hex.
"""
import re
import time

import checks
from boottest import ktest
from qemu import COM1_INPUT, Action

# Typed in one go: a line, a one-shot debug command ("h": heap summary)
# followed by a line that starts with the same letter, a doubled Ctrl-X,
# sticky debug mode for "m" (memory summary) left with ".", a last line.
TYPED = b"hello pty\r" + b"\x18h" + b"h\r" + b"\x18\x18\r" + b"\x18~m." + b"done\r"
# The lines the terminal delivers (and echoes) from that.
LINES = [b"hello pty\n", b"h\n", b"\x18\n", b"done\n"]
HEAP_SUMMARY = re.compile(r"\[Heap    \] \d+ - \d+ blocks \(0x[0-9a-f]+ bytes\)")
MEM_SUMMARY = re.compile(r"\[MMPhys  \] \d+ - \d+pbit - ")


# A whole kernel log line. The echo goes out one received byte at a time,
# so a line another thread logs meanwhile can fall between two of them.
LOG_LINE = re.compile(r"\x1b\[0m\d+[a-z] \[[^\]\r\n]*\][^\r\n]*\x1b\[0m\r\n")
READY = r"ut_ptyread: ready\n"


def reader_got(result):
    """The bytes ut_ptyread printed, or None."""
    m = re.search(r"ut_ptyread: got ([0-9a-f]*)\r?\n", result.serial)
    return bytes.fromhex(m.group(1)) if m else None


def type_lines(session, match):
    session.write_com1(TYPED)


def actions_ok(result, scenario):
    if result.action_errors:
        raise checks.CheckFailed("; ".join(result.action_errors))


def echoed(result, scenario):
    """The serial terminal echoes what it delivers, byte for byte."""
    raw = LOG_LINE.sub("", result.serial)
    for line in LINES:
        if line.decode() not in raw:
            raise checks.CheckFailed(f"no echo of {line!r}")


def lines_arrive(result, scenario):
    """The reader got the typed lines, edited by the line discipline."""
    got = reader_got(result)
    want = b"".join(LINES)
    if got != want:
        raise checks.CheckFailed(f"serial0 read {got!r}, want {want!r}")


def debug_hook(result, scenario):
    """Each debug command ran once, and nothing else reached the hook."""
    heap = len(HEAP_SUMMARY.findall(result.text))
    mem = len(MEM_SUMMARY.findall(result.text))
    if heap != 1:
        raise checks.CheckFailed(f"heap summary printed {heap} times, want 1")
    if mem < 1:
        raise checks.CheckFailed("no memory summary")
    if "Toggle instruction tracing" in result.text:
        raise checks.CheckFailed("a typed byte reached the hook as 't'")


SCENARIOS = [
    ktest("pty", "pty",
          expect=[r"utest: ut_pty \d+ passed, 0 failed"],
          reject=[r"not on list at deletion time"]),
    ktest("pty-serial", "pty_serial",
          extra=[COM1_INPUT, Action(READY, type_lines)],
          checks=[actions_ok, lines_arrive, echoed, debug_hook]),
]


# ---- Keys on vt0 ------------------------------------------------------------------

# (HMP sendkey combination, bytes a raw-mode reader of vt0 gets), as the
# terminals' keyboard input defines them; b"" for a console switch and for
# keys typed while another terminal is shown. Delete has a character in
# the en-us keymap (0x7F); keypad period has none and sends the sequence.
KEYS = [
    ("up", b"\x1b[A"), ("kp_8", b"\x1b[A"), ("down", b"\x1b[B"), ("kp_2", b"\x1b[B"),
    ("right", b"\x1b[C"), ("kp_6", b"\x1b[C"), ("left", b"\x1b[D"), ("kp_4", b"\x1b[D"),
    ("home", b"\x1bOH"), ("kp_7", b"\x1bOH"), ("end", b"\x1bOF"), ("kp_1", b"\x1bOF"),
    ("insert", b"\x1b[2~"), ("kp_0", b"\x1b[2~"), ("delete", b"\x7f"), ("kp_decimal", b"\x1b[3~"),
    ("pgup", b"\x1b[5~"), ("kp_9", b"\x1b[5~"), ("pgdn", b"\x1b[6~"), ("kp_3", b"\x1b[6~"),
    ("ctrl-c", b"\x03"), ("ctrl-a", b"\x01"), ("ctrl-z", b"\x1a"), ("ctrl-2", b"\x00"),
    ("ctrl-3", b"\x1b"), ("ctrl-8", b"\x7f"), ("a", b"a"), ("shift-a", b"A"),
    ("ctrl-alt-f3", b""), ("b", b""), ("ctrl-alt-f1", b""), ("c", b"c"),
    ("ctrl-alt-f10", b""), ("d", b"d"), ("shift-z", b"Z"),
]


def type_keys(session, match):
    # Past sendkey's 100 ms hold, so no key is still down for the next.
    for combo, _ in KEYS:
        session.qmp.command("human-monitor-command", **{"command-line": f"sendkey {combo}"})
        time.sleep(0.15)


def keys_arrive(result, scenario):
    """vt0 got exactly the bytes of the keys typed while it was shown."""
    got = reader_got(result)
    want = b"".join(b for _, b in KEYS)
    if got != want:
        raise checks.CheckFailed(f"vt0 read {got!r}, want {want!r}")


SCENARIOS.append(
    ktest("pty-keys", "pty_keys", timeout=60,
          extra=[Action(READY, type_keys)],
          expect=[r"Changed terminal from 0 to 2", r"Changed terminal from 2 to 0"],
          checks=[actions_ok, keys_arrive]))
