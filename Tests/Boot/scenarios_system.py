"""System start on the plain image: the command line, the built-in and
boot modules, the mounts and links, and the init process. There is no init
program and no terminal here: the init process falls back to the emergency
console, which waits on its missing terminal, so the boot must stay quiet
(no panic) for a while after thread zero has moved on."""
import time

from boottest import STARTED, Scenario
from qemu import Action

ECHOES = r"l \[Config  \] 0 - Kernel now echoes to VT7 \(Ctrl-Alt-F8\)"
C = r"l \[Config  \] 0 - "
W = r"w \[Config  \] 0 - "


def settle(session, match):
    """Leave the init process time to fail and fall back before the end."""
    time.sleep(1.0)


# Kernel name plus 31 words; the 33rd word must be ignored.
WORDS = ["INIT=/bin/sh", "-NoSuchFS:x", "-Nope", "/lib=/mnt/lib", "/mnt=devfs:", "quiet",
         "colour=none", "\"two words\""]
FILLER = [f"f{i}" for i in range(31 - len(WORDS))]
CMDLINE = " ".join(WORDS + FILLER + ["dropped33", "dropped34"])

SCENARIOS = [
    Scenario("system-cmdline", append=CMDLINE, until=ECHOES, extra=[Action(ECHOES, settle)],
             expect=[STARTED,
                     C + r"Kernel Invocation \(\*0x[0-9A-F]+\) \"\S+kovra\.elf INIT=/bin/sh -NoSuchFS:x",
                     C + r"Init binary: '/bin/sh'",
                     C + r"Setting boot parameters for 'NoSuchFS' to 'x'",
                     r"w \[Modules \] 0 - Unknown builtin kernel module 'NoSuchFS'",
                     W + r"Module spec with no arguments",
                     W + r"Kernel flag 'quiet' is not recognised",
                     W + r"Kernel config setting 'colour' is not recognised",
                     W + r"Kernel flag '\"two words' is not recognised",
                     W + r"Kernel flag 'f%d' is not recognised" % (len(FILLER) - 1),
                     C + r"Initialising builtin modules\.\.\.",
                     r"l \[Module  \] 0 - Starting \*0x[0-9A-F]+ 'VM8086' v1\.0",
                     r"l \[Module  \] 0 - Starting \*0x[0-9A-F]+ 'CoreDevs' v1\.0",
                     r"l \[Arch    \] 0 - Boot modules loaded",
                     # Logged whole although the parser has cut its copy.
                     C + r"Running command line '\S+kovra\.elf INIT=/bin/sh -NoSuchFS:x -Nope /lib=/mnt/lib",
                     # The mount point did not exist: it was made first.
                     r"l \[VFS     \] 0 - Mounted '' to '/mnt' \('devfs'\)",
                     C + r"Spawning init '/bin/sh'",
                     ECHOES],
             reject=[r"Kernel flag 'dropped3", r"Mountpoint '/mnt' does not exist", r"Unknown FS Type",
                     r"'/lib'", r"Expected '='", r"Unable to spawn init"]),
    # No command line words: the default init, and the boot still ends quietly.
    Scenario("system-default-init", until=ECHOES, extra=[Action(ECHOES, settle)],
             expect=[STARTED, C + r"Initialising builtin modules\.\.\.",
                     r"d \[Threads \] \d+ - Thread renamed to 'Timer Callback Thread'",
                     C + r"Spawning init '/Kovra/SBin/init'", ECHOES],
             reject=[r"Init binary", r"not recognised", r"Unable to spawn init"]),
    # An empty INIT= leaves no program to execute at all.
    Scenario("system-no-init", append="INIT=", until=ECHOES, extra=[Action(ECHOES, settle)],
             expect=[C + r"Init binary: ''", C + r"Spawning init '\(null\)'", ECHOES],
             reject=[r"Unable to spawn init"]),
]
