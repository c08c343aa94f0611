"""The kernel heap: the in-kernel suite, a corrupted heap's panic, and the
benchmark suite kept bootable."""
from boottest import Scenario, ktest

HEAD = r"\*0x[0-9A-F]+"
SUITE = r"\S*suite_heap\.cpp:\d+"

SCENARIOS = [
    ktest("heap", "heap",
          expect=[r"w \[Heap    \] 0 - free - Passed a freed block \(" + HEAD + r"\) by " + SUITE +
                  r" \(was freed by " + SUITE + r"\)",
                  r"d \[Heap    \] 0 - Heap_int_ApplyWatchpont: Watchpoint #2 " + HEAD + " ENABLED",
                  r"d \[Heap    \] 0 - Heap_int_ApplyWatchpont: Watchpoint #3 " + HEAD + " ENABLED",
                  r"d \[Heap    \] 0 - Heap_int_ApplyWatchpont: Watchpoint #2 " + HEAD + " disabled",
                  r"d \[Heap    \] 0 - Heap_int_ApplyWatchpont: Watchpoint #3 " + HEAD + " disabled",
                  r"l \[Heap    \] 0 - \d+ blocks \(0x[0-9A-F]+ bytes\)",
                  r"l \[Heap    \] 0 - \d+\.\d\d% Heap Fragmentation",
                  r"Log: Heap_Stats: 0x[0-9A-F]+ - \d+ blocks"],
          reject=[r"HALTED", r"OOM"]),
    Scenario("heap-corrupt", image="test", append="ktest=heapcorrupt", until=None,
             expect=[r"ktest: heapcorrupt: head (?P<h>" + HEAD + ")",
                     r"w \[Heap    \] 0 - HALTED - Head Magic is Bad",
                     r"==== Going Backwards ==== \(from " + HEAD + r"\)",
                     r"d \[Heap    \] 0 - head=" + HEAD],
             panic=r"Panic: Heap_Dump - Heap is corrupted, kernel panic! \(" + HEAD + r"\)"),
    ktest("heap-bench", "bench_heap", expect=[r"bench: heap_alloc_free_per_s \d+\r\n"]),
]
