"""A PE program run through the interpreter stand-in: the in-kernel suite
installs /Kovra/Libs/ld-kovra.so and a PE program that exits with 42."""
from boottest import ktest

E = r"\x1b\[0m"  # the end of a leveled log line

SCENARIOS = [
    ktest("pe-run", "pe_run", timeout=120,
          expect=[r"\d{14}d \[Binary  \] \d+ - PID \d+ - Mapped '/pe_exit' to \*0x400000" + E,
                  r"\d{14}d \[Binary  \] \d+ - PID \d+ - Mapped '/Kovra/Libs/ld-kovra.so' to \*0x70000000" + E]),
]
