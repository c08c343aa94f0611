"""The keyboard interrupt against a busy heap: console switches and the
debug chords pressed on qemu's PS/2 keyboard (QMP input-send-event) while
kernel workers churn the heap, write to vt0 and keep re-sending vt1's
pointer image (suite_irqsafe.cpp), on the VESA framebuffer console and on
the boot text mode.

Oracles: qemu's picture of the screen (screendump, held against the
console font's glyphs) and its text buffer (pmemsave) show that the
terminals still draw; the log's thread-id field shows which thread ran
each debug command (the timer callback thread, never the thread the key
interrupted), and a thread dump marks the thread that printed it with
"(CPU 0)". "irqsafe-startup-lines" boots the whole system and holds vt0's
rows against the names of the modules started after the terminals took
the screen."""
import re
import time

import checks
from boottest import Scenario, ktest
from qemu import COM1_INPUT, Action
from scenarios_vterm import ECHOES, cells, text_at

SWITCH_ROUNDS = 8
TIMER_TID = re.compile(r"ktest: irqsafe timer thread (\d+)\r\n")
HEAP_SUMMARY = re.compile(r"\[Heap    \] (\d+) - \d+ blocks \(0x[0-9A-F]+ bytes\)")
MEM_SUMMARY = re.compile(r"\[MMPhys  \] (\d+) - \d+/\d+ total pages used")
DUMPER = re.compile(r"Log:  \S+ \d+ \(\d+\) - (.*) \(CPU 0\) - ")


def key(qcode, down):
    return {"type": "key", "data": {"down": down, "key": {"type": "qcode", "data": qcode}}}


def chord(session, *keys):
    # One event at a time: qemu's keyboard queue is short.
    for e in [key(k, True) for k in keys] + [key(k, False) for k in reversed(keys)]:
        session.qmp.command("input-send-event", events=[e])
        time.sleep(0.02)


# Debug chords pressed in some rounds, after the switch to vt1 (a 2D-mode
# terminal with a pointer image) or after the one back to vt0.
ON_VT1 = {1: ["h"], 2: ["p"], 3: ["m"], 4: ["9", "9", "t"]}
ON_VT0 = {5: ["h"], 6: ["p"]}


def press_keys(session, match):
    for i in range(SWITCH_ROUNDS):
        chord(session, "ctrl", "alt", "f2")
        time.sleep(0.15)
        for k in ON_VT1.get(i, []):
            chord(session, "ctrl", "alt", k)
        chord(session, "ctrl", "alt", "f1")
        time.sleep(0.15)
        for k in ON_VT0.get(i, []):
            chord(session, "ctrl", "alt", k)
    for k in ("d", "o", "n", "e", "ret"):
        chord(session, k)


def take_shot(name, graphics):
    def fn(session, match):
        shots = session.result.data.setdefault("shots", {})
        if graphics:
            out = f"{session.workdir}/shot-{name}.ppm"
            session.qmp.command("screendump", filename=out)
            shots[name] = checks.read_ppm(out)
        else:
            out = f"{session.workdir}/text-{name}.bin"
            session.qmp.command("pmemsave", val=0xB8000, size=80 * 25 * 2, filename=out)
            with open(out, "rb") as f:
                shots[name] = f.read()
        session.write_com1(b"G")
    return fn


def actions_ok(result, scenario):
    if result.action_errors:
        raise checks.CheckFailed("; ".join(result.action_errors))


def debug_commands_deferred(result, scenario):
    """Every debug command ran, each on the timer callback thread."""
    text = result.text
    m = TIMER_TID.search(result.serial)
    if not m:
        raise checks.CheckFailed("the suite named no timer thread")
    timer = m.group(1)
    # Two heap and two thread dumps from the keys, one of each from the
    # interrupt handler; one memory summary from each.
    for name, regex, want in (("heap summary", HEAP_SUMMARY, 3), ("memory summary", MEM_SUMMARY, 2)):
        tids = regex.findall(text)
        if len(tids) != want:
            raise checks.CheckFailed(f"{len(tids)} {name} lines, want {want}")
        if any(t != timer for t in tids):
            raise checks.CheckFailed(f"{name} printed by threads {tids}, want the timer thread {timer}")
    dumpers = DUMPER.findall(text)
    if len(dumpers) != 3:
        raise checks.CheckFailed(f"thread dumps mark {dumpers} as running, want 3 dumps")
    if any(d != "Timer Callback Thread" for d in dumpers):
        raise checks.CheckFailed(f"thread dumps ran on {set(dumpers)}, want the Timer Callback Thread")
    for value in (99, 42):
        if f"Log: Toggle instruction tracing on {value}\n" not in text:
            raise checks.CheckFailed(f"no tracing toggle for thread {value}")


def switches_logged(result, scenario):
    text = result.text
    for a, b in ((0, 1), (1, 0)):
        n = len(re.findall(rf"\[VTerm   \] \d+ - Changed terminal from {a} to {b}\n", text))
        if n < SWITCH_ROUNDS:
            raise checks.CheckFailed(f"{n} switches from {a} to {b}, want at least {SWITCH_ROUNDS}")


WORDS = {"keys": "irqsafe keys survived", "end": "irqsafe interrupts survived"}


def screens_graphics(result, scenario):
    shots = result.data.get("shots", {})
    for name, words in WORDS.items():
        if name not in shots:
            raise checks.CheckFailed(f"no screendump {name}")
        w, h, px = shots[name]
        if (w, h) != (640, 480):
            raise checks.CheckFailed(f"{name}: the screen is {w}x{h}, want 640x480")
        if not text_at(px, w, 0, 0, words):
            raise checks.CheckFailed(f"{name}: row 0 does not show {words!r} in the console font")


def screens_text(result, scenario):
    shots = result.data.get("shots", {})
    for name, words in WORDS.items():
        if name not in shots:
            raise checks.CheckFailed(f"no text screen {name}")
        rows, _ = cells(shots[name])
        if rows[0].rstrip(" \0") != words:
            raise checks.CheckFailed(f"{name}: row 0 is {rows[0]!r}, want {words!r}")


def irqsafe(name, suite, graphics):
    return ktest(name, suite, timeout=60,
                 extra=[COM1_INPUT, Action(r"ktest: irqsafe keys ready\n", press_keys)] +
                       [Action(rf"ktest: irqsafe shot {n}\n", take_shot(n, graphics)) for n in WORDS],
                 expect=[r"ktest: irqsafe keys done", r"ktest: irqsafe hook queued", r"ktest: irqsafe hook done"],
                 reject=[r"Heap is corrupted", r"Assertion"],
                 checks=[actions_ok, debug_commands_deferred, switches_logged,
                         screens_graphics if graphics else screens_text])


# ---- Start-up lines on the whole system's vt0 ---------------------------------------------

STARTED = re.compile(r"\[Module  \] \d+ - Starting \S+ '([^']+)' v\d+\.\d+")


def no_startup_lines(result, scenario):
    """No row of vt0 is the bare name of a module started after the
    terminals, as start-up's direct VGA lines would leave."""
    text = result.text
    at = text.find("Using '/Devices/Vesa' as output")
    if at < 0:
        raise checks.CheckFailed("the terminals did not start")
    later = set(STARTED.findall(text, at))
    if not later:
        raise checks.CheckFailed("no module started after the terminals")
    rows, _ = cells(result.memory["vga"])
    stray = [r.rstrip(" \0") for r in rows if r.rstrip(" \0") in later]
    if stray:
        raise checks.CheckFailed(f"vt0 shows start-up lines {stray}")


SCENARIOS = [
    irqsafe("irqsafe-fb", "irqsafe_fb", graphics=True),
    irqsafe("irqsafe-text", "irqsafe_text", graphics=False),
    Scenario("irqsafe-startup-lines", append="-Vesa:nobios", until=ECHOES, timeout=30,
             memory_reads=[("vga", 0xB8000, 80 * 25 * 2)], expect=[ECHOES], checks=[no_startup_lines]),
]
