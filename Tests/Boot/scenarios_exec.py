"""Running programs by path: the in-kernel suites that write ut_exec into the
root file system and execute or spawn it, and the log lines loading leaves."""
from boottest import ktest

E = r"\x1b\[0m"  # the end of a leveled log line
P = r"\*0x[0-9A-F]+"  # a pointer as %p prints it

SCENARIOS = [
    ktest("exec-run", "exec_run", timeout=120,
          expect=[r"\d{14}d \[Binary  \] \d+ - PID \d+ - Mapped '/exec_ut' to " + P + E,
                  r"\d{14}w \[Binary  \] \d+ - '/exec_junk' is an unknown file type\. \(4A 55 4E 4B\)" + E,
                  r"\d{14}w \[Binary  \] \d+ - Proc_Execve - Unable to load '/no/such/program' \[errno=13\]" + E]),

    ktest("exec-args", "exec_args", timeout=120,
          expect=[r"\d{14}d \[Binary  \] \d+ - PID \d+ - Mapped '/exec_ut' to " + P + E]),

    ktest("exec-place", "exec_place", timeout=120,
          expect=[r"\d{14}w \[Binary  \] \d+ - Executable '/exec_low' cannot be loaded, no space" + E,
                  r"\d{14}d \[Binary  \] \d+ - PID \d+ - Mapped '/exec_high' to \*0xBBFD0000" + E,
                  r"\d{14}e \[Binary  \] \d+ - Can't load interpeter '/exec_loop' for '/exec_loop'" + E,
                  r"\d{14}e \[Binary  \] \d+ - Can't load interpeter '/exec_interp' for '/exec_chain'" + E]),
]
