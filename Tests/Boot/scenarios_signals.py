"""Signals, user faults and inter-thread messages: the in-kernel suites and
the log lines they must produce."""
from boottest import ktest

P = r"\*0x[0-9A-F]+"  # a pointer as %p prints it

SCENARIOS = [
    ktest("signals", "sighandlers,sigpending,sigwake,sigperm,faultstep,faultkill",
          expect=[r"\d{14}d \[Threads \] 0 - Handler \*0x400000 for signal 14\x1b",
                  r"\d{14}d \[Threads \] 0 - Signalling 0\(ThreadZero\) with 15\x1b",
                  r"\d{14}d \[Threads \] 0 - Thread 0\(ThreadZero\) has signal 15 pending\x1b",
                  r"\d{14}d \[Threads \] 0 - Signalling 983041\(fake\) with 13\x1b",
                  r"\d{14}d \[Threads \] (\d+) - Thread \1\(\(null\)\) has signal 14 pending\x1b",
                  r"\d{14}l \[Threads \] 0 - Threads_Fault: thread->FaultHandler = \*0x1\x1b",
                  r"\d{14}w \[Threads \] 0 - Threads_Fault: Double fault on 983072\x1b",
                  # a fault without a handler, then one inside the handler
                  r"\d{14}l \[Threads \] (\d+) - Threads_Fault: thread->FaultHandler = \*0x0\x1b",
                  rf"Log: Thread {P}\(\d+ \(null\)\) went \*hurk\* \(-1\) \(isCurThread=True\)",
                  r"\d{14}w \[Threads \] (\d+) - Threads_Fault: Double fault on \1\x1b",
                  rf"Log: Thread {P}\(\d+ \(null\)\) went \*hurk\* \(-1\) \(isCurThread=True\)",
                  # a user page fault without a handler
                  r"\d{14}w \[Threads \] (\d+) - Thread #\1 committed a segfault at address \*0x123\x1b",
                  r"Log: Table Entries:",
                  r"\d{14}l \[Threads \] (\d+) - Threads_Fault: thread->FaultHandler = \*0x0\x1b",
                  rf"Log: Thread {P}\(\d+ \(null\)\) went \*hurk\* \(-1\) \(isCurThread=True\)"],
          # refused senders leave no trace of a delivery
          reject=[r"Signalling 983057\(fake\) with 1\x1b", r"Signalling 983059\(fake\) with 1\x1b",
                  r"Signalling 983060\(fake\)"]),
    ktest("messages", "msgorder,msgtake,msgsend,msgbounds,msgthreads",
          expect=[r"\d{14}n \[Threads \] 0 - Buffer of 0x4 passed, but 0xA long message, truncated\x1b",
                  r"\d{14}n \[Threads \] 0 - Unable to find TID 2147483632 on main list\n"],
          reject=[r"Buffer of 0x64 passed"]),
]
