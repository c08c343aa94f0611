"""RAM disks: the suite ramfs (Tests/Kernel/suite_ramfs.cpp) mounts sizes
1 to 64 MiB and refuses 0, 65, 4097, none and garbage; writes and reads
across pages, fills a disk until writes come up short and runs two
appending threads. 256 MiB of guest memory, so the 64 MiB disk fits.
ramfs-reserve: a 64 MiB disk in 48 MiB: the mount leaves a reserve."""
import tempfile

from boottest import ktest

SCENARIOS = [
    ktest("ramfs", "ramfs", mem="256M", timeout=60,
          expect=[r"ktest: ramfs mount 'megs=64' ok", r"ktest: ramfs mount 'megs=4097' refused",
                  r"ktest: ramfs filled \d+ bytes", r"ktest: ramfs appenders done"],
          reject=[r"Bookkeeping error"]),
    ktest("ramfs-reserve", "ramfs_reserve", mem="48M", timeout=60,
          expect=[r"n \[RAMDisk \] \d+ - Only \d+ of 16384 pages free", r"ktest: ramfs reserve kept, disk of \d+ pages"]),
]


def bench_figures(build):
    """bench.py: the suite bench_ramfs writes and reads 32 MiB on a RAM
    disk (emulated and wall time), beside the Linux peer's tmpfs with dd."""
    import scenarios_ext2
    with tempfile.TemporaryDirectory(prefix="kovra-bench-ramfs-") as tmp:
        figures = scenarios_ext2.timed_boot(build, "bench_ramfs", tmp, [], {
            "ktest: ramfs bench write": ("ramfs_write_32mib_wall_kib_per_s", 32 * 1024),
            "ktest: ramfs bench read": ("ramfs_read_32mib_wall_kib_per_s", 32 * 1024)}, mem="128M")
    script = ("mkdir -p /t && mount -t tmpfs -o size=64m tmpfs /t\n"
              "timed linux_tmpfs_write_32mib_kib_per_s 32768 dd if=/dev/zero of=/t/f bs=64k count=512\n"
              "timed linux_tmpfs_read_32mib_kib_per_s 32768 dd if=/t/f of=/dev/null bs=64k\n")
    return figures + scenarios_ext2.linux_figures(build, "bench-tmpfs", script, [])
