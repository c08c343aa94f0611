"""PS/2 keyboard and mouse through qemu's own device models.

The harness presses keys by qemu key code (QMP input-send-event, and HMP
sendkey through human-monitor-command); qemu's keyboard model and its 8042
turn them into scan code set 1 bytes, E0 prefixes included. The kernel's
test callback on /Devices/Keyboard must receive, for every key, the USB HID
usage the HID Usage Tables give that key, with the right character. The
mouse is moved with HMP mouse_move / mouse_button: /Devices/Mouse/system's
cursor must follow with the right signs, clamped to the limits the suite
set, and the buttons must show in the pointer file.
"""
import os
import re
import time

import checks
from boottest import Scenario, ktest
from qemu import Action

SYM, PRESS, REPEAT, RELEASE = 0xC0000000, 0x00000000, 0x80000000, 0x40000000

# qemu key code -> (HID usage, character on a plain press). Usages from the
# HID Usage Tables, keyboard/keypad page.
TAPS = [
    ("a", 0x04, ord("a")), ("z", 0x1D, ord("z")), ("q", 0x14, ord("q")), ("m", 0x10, ord("m")),
    ("1", 0x1E, ord("1")), ("9", 0x26, ord("9")), ("0", 0x27, ord("0")),
    ("ret", 0x28, 0x0A), ("esc", 0x29, 0x1B), ("backspace", 0x2A, 0x08), ("tab", 0x2B, 0x09),
    ("spc", 0x2C, 0x20), ("minus", 0x2D, ord("-")), ("equal", 0x2E, ord("=")),
    ("bracket_left", 0x2F, ord("[")), ("bracket_right", 0x30, ord("]")), ("backslash", 0x31, ord("\\")),
    ("semicolon", 0x33, ord(";")), ("apostrophe", 0x34, 0x27), ("grave_accent", 0x35, ord("`")),
    ("comma", 0x36, ord(",")), ("dot", 0x37, ord(".")), ("slash", 0x38, ord("/")),
    ("caps_lock", 0x39, 0), ("f1", 0x3A, 0), ("f5", 0x3E, 0), ("f11", 0x44, 0), ("f12", 0x45, 0),
    ("print", 0x46, 0), ("scroll_lock", 0x47, 0),
    ("insert", 0x49, 0), ("home", 0x4A, 0), ("pgup", 0x4B, 0), ("delete", 0x4C, 0x7F),
    ("end", 0x4D, 0), ("pgdn", 0x4E, 0), ("right", 0x4F, 0), ("left", 0x50, 0), ("down", 0x51, 0),
    ("up", 0x52, 0), ("num_lock", 0x53, 0),
    ("kp_divide", 0x54, ord("/")), ("kp_multiply", 0x55, ord("*")), ("kp_subtract", 0x56, ord("-")),
    ("kp_add", 0x57, ord("+")), ("kp_enter", 0x58, 0x0A),
    ("kp_1", 0x59, 0), ("kp_2", 0x5A, 0), ("kp_5", 0x5D, 0), ("kp_8", 0x60, 0), ("kp_9", 0x61, 0),
    ("kp_0", 0x62, 0), ("kp_decimal", 0x63, 0),
    ("compose", 0x65, 0), ("power", 0x66, 0),
    ("ctrl", 0xE0, 0), ("shift", 0xE1, 0), ("alt", 0xE2, 0), ("meta_l", 0xE3, 0),
    ("ctrl_r", 0xE4, 0), ("shift_r", 0xE5, 0), ("alt_r", 0xE6, 0), ("meta_r", 0xE7, 0),
]


def tap(usage, ch):
    return [SYM | usage, PRESS | ch, SYM | usage, RELEASE]


def key_event(qcode, down):
    return {"type": "key", "data": {"down": down, "key": {"type": "qcode", "data": qcode}}}


def send(session, events):
    # One event at a time: qemu's keyboard queue is short.
    for e in events:
        session.qmp.command("input-send-event", events=[e])
        time.sleep(0.02)


def send_keys(session, match):
    for qcode, _, _ in TAPS:
        send(session, [key_event(qcode, True), key_event(qcode, False)])
    # Shift held: 2 gives "@", the quote key '"', keypad * stays "*".
    send(session, [key_event("shift", True)] +
         [key_event(k, d) for k in ("2", "apostrophe", "kp_multiply", "b") for d in (True, False)] +
         [key_event("shift", False)])
    # Held: a second press while down is a repeat.
    send(session, [key_event("x", True), key_event("x", True), key_event("x", False)])
    session.qmp.command("human-monitor-command", **{"command-line": "sendkey c"})
    time.sleep(0.3)
    send(session, [key_event("f10", True), key_event("f10", False)])


def expected_keys():
    want = []
    for _, usage, ch in TAPS:
        want += tap(usage, ch)
    want += [SYM | 0xE1, PRESS]
    want += tap(0x1F, 0x40) + tap(0x34, 0x22) + tap(0x55, ord("*")) + tap(0x05, ord("B"))
    want += [SYM | 0xE1, RELEASE]
    want += [SYM | 0x1B, PRESS | ord("x"), SYM | 0x1B, REPEAT | ord("x"), SYM | 0x1B, RELEASE]
    want += tap(0x06, ord("c"))
    want += tap(0x43, 0)
    return want


def keys_match(result, scenario):
    got = [int(v, 16) for v in re.findall(r"ktest: input: event ([0-9A-F]{8})\r\n", result.serial)]
    want = expected_keys()
    if got != want:
        for i, (g, w) in enumerate(zip(got, want)):
            if g != w:
                raise checks.CheckFailed(f"event {i}: got {g:#010x}, want {w:#010x} "
                                         f"(got {len(got)} events, want {len(want)})")
        raise checks.CheckFailed(f"got {len(got)} events, want {len(want)}")


# Mouse steps: the monitor command, then the pointer the kernel must show.
# mouse_move takes screen directions (y down); qemu's PS/2 model sends Y up
# and the kernel turns it back. Moves beyond 127 arrive as several packets.
START = (500, 500, 0, 0)
MOUSE_STEPS = [
    ("mouse_move 30 20", (530, 520, 0, 0)),
    ("mouse_move -200 -100", (330, 420, 0, 0)),
    ("mouse_button 1", (330, 420, 255, 0)),
    ("mouse_move 250 250", (580, 600, 255, 0)),
    ("mouse_button 2", (580, 600, 0, 255)),
    ("mouse_move -400 -700", (180, 0, 0, 255)),
]


def mouse_step(n):
    def fn(session, match):
        session.qmp.command("human-monitor-command", **{"command-line": MOUSE_STEPS[n][0]})
    return fn


def pointer_matches(result, scenario):
    got = [tuple(int(x) for x in m) for m in
           re.findall(r"ktest: input: pointer (\d+) (\d+) buttons (\d+) (\d+)\r\n", result.serial)]
    want = [START] + [state for _, state in MOUSE_STEPS]
    if got != want:
        raise checks.CheckFailed(f"pointer states {got}, want {want}")


def actions_ok(result, scenario):
    if result.action_errors:
        raise checks.CheckFailed("; ".join(result.action_errors))


def hmp(command):
    def fn(session, match):
        session.qmp.command("human-monitor-command", **{"command-line": command})
    return fn


def triple_fault(result, scenario):
    """qemu's own record: the reset chord shut the processor down."""
    with open(os.path.join(result.workdir, "cpu-reset.log"), errors="replace") as f:
        if "Triple fault" not in f.read():
            raise checks.CheckFailed("qemu saw no triple fault")
    if result.timed_out or result.exit_code is None:
        raise checks.CheckFailed("the machine did not reset")


SCENARIOS = [
    ktest("input-ps2", "input", timeout=90,
          extra=[Action(r"ktest: input: send keys\n", send_keys)] +
                [Action(rf"ktest: input: mouse step {i}\n", mouse_step(i)) for i in range(len(MOUSE_STEPS))],
          reject=[r"Unknown scancode", r"Mouse did not acknowledge", r"No reply to reading"],
          checks=[actions_ok, keys_match, pointer_matches]),
    # The full system: the terminals own the keyboard. Left Ctrl + Left Alt
    # + P reaches the debug hook (a thread dump); Right Ctrl + Left Alt +
    # Delete resets the machine at once (qemu exits: -no-reboot).
    Scenario("input-chords", until=None, timeout=40,
             extra=["-d", "cpu_reset", "-D", "{workdir}/cpu-reset.log",
                    Action(r"Kernel now echoes to VT7", hmp("sendkey ctrl-alt-p")),
                    Action(r"All Threads:\n", hmp("sendkey ctrl_r-alt-delete"))],
             expect=[r"Log: --- Thread Dump ---\r\n"],
             checks=[actions_ok, triple_fault]),
]
