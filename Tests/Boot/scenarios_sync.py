"""Mutexes, semaphores, reader-writer locks, work queues and software timers.

Oracles: qemu's devices (the interval timer and the real-time clock drive
every expiry; the 8254's channel 2 times delays independently of the
kernel's clock) and the heap's own block records (a timer is freed exactly
when its head says so).
"""
from boottest import ktest

P = r"\*0x[0-9A-F]+"  # a pointer as %p prints it
WARN = r"\d{14}w \[Threads \] 0 - "
CLEAN = [r"rescheduled while in", r"is already awake", r"No runnable thread"]

SCENARIOS = [
    ktest("sync", "sync_mutex,sync_semaphore,sync_rwlock,sync_workqueue",
          expect=[WARN + rf"Semaphore_Wait: User bug - MaxToTake\(-1\) < 0, Sem={P}\(sem\)",
                  WARN + rf"Semaphore_Signal: User bug - AmmountToAdd\(-3\) < 0, Sem={P}\(sem\)"],
          reject=CLEAN),
    ktest("timers", "timers,timers_delay",
          expect=[r"Thread renamed to 'Timer Callback Thread'"], reject=CLEAN),
    ktest("timers-free", "timers_free",
          expect=[r"ktest: timers_free: idle\r\n", r"ktest: timers_free: from its own blocked callback\r\n"],
          reject=CLEAN),
    ktest("sync-bench", "bench_sync",
          expect=[r"bench: mutex_handoff_ns \d+\r\n", r"bench: timer_delay10_late_us \d+\r\n"]),
]
