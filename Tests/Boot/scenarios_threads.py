"""Threads, the scheduler, thread events and the context switch.

Oracles: qemu's devices (the real-time clock's interrupt wakes a waiter,
the 8254 and the clock give the tick ratio) and the processor itself (the
task register, the TSS and the FPU/SSE registers across switches).
"""
from boottest import ktest, panics

P = r"\*0x[0-9A-F]+"  # a pointer as %p prints it

SCENARIOS = [
    ktest("threads", "threads_basic,threads_sched,threads_priority,threads_sleep,threads_events,"
          "threads_orphans,threads_reap,threads_globallist,threads_waitlists,threads_names",
          expect=[r"\d{14}d \[Proc    \] 0 - PIT Frequency 99\.998 Hz",
                  r"\d{14}d \[Threads \] 0 - Offsets of tThread",
                  r"\d{14}d \[Threads \] 0 - \.Priority = \d+",
                  r"\d{14}d \[Threads \] 0 - \.KernelStack = \d+",
                  r"Thread renamed to 'Idle Thread'",
                  rf"Log: Thread {P}\(\d+ \(null\)\) went \*hurk\* \(42\) \(isCurThread=False\)",
                  rf"Log: Thread {P}\(\d+ \(null\)\) went \*hurk\* \(3\) \(isCurThread=True\)",
                  r"TODO: Threads_WaitTID\(TID=0\) - Any Child/Sibling",
                  r"TODO: Threads_WaitTID\(TID<0\) - TGID"],
          reject=[r"No runnable thread", r"rescheduled while in", r"is not on the process's list"]),
    ktest("threads-sse", "threads_sse,threads_platform",
          expect=[r"Proc_Clone: Don't leave CLONE_VM unset, use Proc_NewKThread instead"]),
    ktest("threads-clone", "threads_clone"),
    ktest("threads-ticks", "threads_ticks", expect=[r"ktest: \d+ PIT ticks over 4 RTC ticks"]),
    ktest("threads-dump", "threads_dump",
          expect=[r"ktest: dump follows",
                  r"Log: --- Thread Dump ---\r\n",
                  r"Log: Active Threads: \(3 reported\)\r\n",
                  rf"Log:  {P} \d+ \(0\) - \(null\) \(CPU -1\) - 1 \(THREAD_STAT_ACTIVE\)\r\n"
                  rf"Log:   Priority 5, Quantum 5\r\nLog:   KStack {P}\r\n"
                  rf"Log:  Saved = {P} \(SP={P}\)\r\nLog:   Creating thread\r\n",
                  rf"Log:  {P} 1 \(0\) - Idle Thread \(CPU -1\) - 1 \(THREAD_STAT_ACTIVE\)\r\n",
                  r"Log:   Priority 10, Quantum 1\r\n",
                  r"Log: All Threads:\r\n",
                  rf"Log:  {P} \d+ \(0\) - DumpZombie \(CPU -1\) - 10 \(THREAD_STAT_ZOMBIE\)\r\n",
                  r"Log:   Return Status: 7\r\n",
                  rf"Log:  {P} \d+ \(0\) - DumpSleeper \(CPU -1\) - 7 \(THREAD_STAT_EVENTSLEEP\)\r\n",
                  r"Log:   Event Mask: 10000000\r\n",
                  r"Log:   Priority 5, Quantum 5\r\n",
                  r"Log:   KStack \*0x[0-9A-F]+\r\n",
                  rf"Log:  Saved = {P} \(SP={P}\)\r\nLog:   At 0000:00000000\r\n",
                  rf"Log:  {P} 1 \(0\) - Idle Thread \(CPU -1\) - 1 \(THREAD_STAT_ACTIVE\)\r\n",
                  rf"Log:  {P} 0 \(0\) - ThreadZero \(CPU 0\) - 1 \(THREAD_STAT_ACTIVE\)\r\n",
                  r"Log:   Unable to find IRQ Entry\r\n",
                  r"ktest: dump done"]),
    panics("threads-panic-sleep", "threads_panic_sleep",
           r"Panic: \S*threads\.cpp:\d+ - Threads_int_Sleep: Assertion 'Status != THREAD_STAT_ACTIVE' failed"),
    panics("threads-panic-active", "threads_panic_active",
           rf"\d{{14}}k \[Threads \] 0 - ret={P} CPU0 {P}\(0 ThreadZero\) is adding {P}\(0 ThreadZero\) "
           r"when it is active"),
    panics("threads-panic-nolock", "threads_panic_nolock",
           r"Panic: \S*threads\.cpp:\d+ - Threads_GetNextToRun: Assertion 'CPU_HAS_LOCK\(&glThreadListLock\)' failed"),
    ktest("threads-bench", "bench_threads", expect=[r"bench: thread_yield_roundtrip_ns \d+\r\n"]),
]
