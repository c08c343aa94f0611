"""RAM disks: the suite ramfs (Tests/Kernel/suite_ramfs.cpp) mounts sizes
1 to 64 MiB and refuses 0, 65, 4097, none and garbage; writes and reads
across pages, fills a disk until writes come up short and runs two
appending threads. 256 MiB of guest memory, so the 64 MiB disk fits."""
from boottest import ktest

SCENARIOS = [
    ktest("ramfs", "ramfs", mem="256M", timeout=60,
          expect=[r"ktest: ramfs mount 'megs=64' ok", r"ktest: ramfs mount 'megs=4097' refused",
                  r"ktest: ramfs filled \d+ bytes", r"ktest: ramfs appenders done"],
          reject=[r"Bookkeeping error"]),
]
