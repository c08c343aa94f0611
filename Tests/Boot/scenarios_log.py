"""The debug sinks while interrupt handlers print (suite_logsinks.cpp)."""
import time

import checks
from boottest import ktest
from qemu import COM1_INPUT, Action

BYTES = 40  # kBytes of the suite


def send_bytes(session, match):
    # One at a time, so each arrives in an interrupt of its own.
    for _ in range(BYTES):
        session.write_com1(b"x")
        time.sleep(0.005)


SCENARIOS = [
    ktest("log-sinks-irq", "logsinks", extra=[COM1_INPUT, Action(r"ktest: logsinks: send\n", send_bytes)],
          expect=[r"<irq4>", r"ktest: logsinks: \d+ interrupts"], checks=[checks.log_format]),
]
