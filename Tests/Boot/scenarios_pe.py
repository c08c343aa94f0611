"""The PE executable type: the in-kernel suite that writes a PE program into
the root file system and loads it, and the log lines loading leaves."""
from boottest import ktest

E = r"\x1b\[0m"  # the end of a leveled log line

SCENARIOS = [
    ktest("pe-load", "pe_load", timeout=120,
          expect=[r"\d{14}e \[Binary  \] \d+ - Can't load interpeter '/Kovra/Libs/ld-kovra.so' for '/pe_prog'" + E,
                  r"\d{14}d \[Binary  \] \d+ - PID \d+ - Mapped '/pe_prog' to \*0x30000000" + E,
                  r"\d{14}w \[BinPE   \] \d+ - Machine 0x8664 is not i386" + E,
                  r"\d{14}d \[Binary  \] \d+ - PID \d+ - Mapped '/pe_packed' to \*0x32000000" + E]),
]
