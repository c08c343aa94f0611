#!/usr/bin/env python3
"""Performance figures (printed, never pass/fail).

boot: wall time from qemu's start to Kovra's "Spawning init" line, beside the
time an empty Multiboot kernel needs to print its first byte in the same
qemu; the median of several boots each.

In-kernel figures: the test image runs the suites of KTEST_BENCH_SUITES in
one boot; each prints lines "bench: <name> <value>", printed here as
"<name> <value>".
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402

LAST_STARTUP_LINE = b"Spawning init"
BENCH_LINE = re.compile(r"^bench: (\S+) (\S+)$", re.M)
KTEST_BENCH_SUITES = ["bench_heap", "bench_mm", "bench_threads", "bench_sync", "bench_video", "bench_vesa", "bench_bochs", "bench_user", "bench_proc", "bench_lvm", "bench_pty"]


def time_to_output(image, needle, sink, runs):
    """Median seconds from qemu's start until `needle` appears on `sink`."""
    times = []
    for _ in range(runs):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out")
            open(out, "wb").close()
            dev = ["-chardev", f"file,id=o,path={out}"]
            dev += ["-device", "isa-debugcon,iobase=0xe9,chardev=o"] if sink == "e9" else ["-serial", "chardev:o"]
            cmd = ["qemu-system-i386", "-M", "pc", "-smp", "1", "-m", "64M", "-display", "none",
                   "-nodefaults", "-no-reboot", "-kernel", image] + dev
            start = time.perf_counter()
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                while True:
                    with open(out, "rb") as f:
                        if needle in f.read():
                            break
                    if time.perf_counter() - start > 30:
                        raise RuntimeError(f"{image}: {needle!r} not seen")
                    time.sleep(0.0005)
                times.append(time.perf_counter() - start)
            finally:
                proc.kill()
                proc.wait()
    return statistics.median(times)


def ktest_figures(build, suites, timeout=120):
    """Boots the test image with ktest=<suites>; the (name, value) pairs of
    its "bench: <name> <value>" lines."""
    with tempfile.TemporaryDirectory() as tmp:
        result = qemu.boot(os.path.join(build, "kovra-test.elf"), os.path.join(tmp, "run"),
                           append="ktest=" + ",".join(suites), timeout=timeout)
        return BENCH_LINE.findall(result.text)


def preempt_figures(build):
    """The wake-up lateness of a 20 ms sleeper while a user program spins:
    Kovra's, then Linux i386's (a busy loop under SCHED_OTHER) in the same
    qemu."""
    figures = list(ktest_figures(build, ["bench_preempt"]))
    try:
        from linux_peer import LinuxPeer
        peer = LinuxPeer(build)
        here = os.path.dirname(os.path.abspath(__file__))
        prog = peer.static_program(os.path.join(here, "preempt_peer.c"), "preempt_peer")
        initrd = peer.initramfs("preempt", script="/preempt_peer", files={"/preempt_peer": prog})
        m = re.search(r"peer: late_mean_us (\d+) worst_us (\d+)", peer.run(initrd, timeout=180))
        if m:
            figures.append(("linux.preempt_sleeper20ms_late_mean_ms", f"{int(m.group(1)) / 1000:.2f}"))
            figures.append(("linux.preempt_sleeper20ms_late_worst_ms", f"{int(m.group(2)) / 1000:.2f}"))
    except Exception as e:  # a figure, never a failure
        figures.append(("linux.preempt_sleeper20ms", f"unavailable:{type(e).__name__}"))
    return figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    base = time_to_output(os.path.join(args.build, "baseline.elf"), b"X", "e9", args.runs)
    kovra = time_to_output(os.path.join(args.build, "kovra.elf"), LAST_STARTUP_LINE, "com1", args.runs)
    print(f"boot.baseline_first_byte_ms {base * 1000:.1f}")
    print(f"boot.kovra_spawning_init_ms {kovra * 1000:.1f}")
    print(f"boot.ratio {kovra / base:.2f}")
    for name, value in ktest_figures(args.build, KTEST_BENCH_SUITES):
        print(f"{name} {value}")
    # The terminals load the display driver themselves: a boot of their own.
    for name, value in ktest_figures(args.build, ["bench_vterm"]):
        print(f"{name} {value}")
    # The log line on each sink, terminals in the boot's graphics mode.
    for name, value in ktest_figures(args.build, ["bench_log"]):
        print(f"{name} {value}")
    for name, value in preempt_figures(args.build):  # the user spinner's cost to a sleeper
        print(f"{name} {value}")
    import scenarios_ata  # raw IDE disk figures, with a disk image of their own
    for name, value in scenarios_ata.bench_figures(args.build):
        print(f"{name} {value}")
    import scenarios_fat  # a 32 MiB file read from FAT on IDE
    for name, value in scenarios_fat.bench_figures(args.build):
        print(f"{name} {value}")
    import scenarios_ext2  # ext2 on IDE: read, write, creates; beside Linux
    for name, value in scenarios_ext2.bench_figures(args.build):
        print(f"{name} {value}")
    import scenarios_ramfs  # RAM disk write and read; beside Linux tmpfs
    for name, value in scenarios_ramfs.bench_figures(args.build):
        print(f"{name} {value}")
    import scenarios_acpi  # ACPI start-up beside the Linux peer, boots with and without ACPI
    for name, value in scenarios_acpi.bench_figures(args.build):
        print(f"{name} {value}")
    import scenarios_ahci  # AHCI on q35, beside the Linux peer's dd
    for name, value in scenarios_ahci.bench_figures(args.build):
        print(f"{name} {value}")
    import scenarios_fdd  # the whole floppy cold and cached, beside the peer's dd
    for name, value in scenarios_fdd.bench_figures(args.build):
        print(f"{name} {value}")
    import scenarios_ntfs  # NTFS read and lookups on IDE, beside ntfs-3g in the Linux peer
    for name, value in scenarios_ntfs.bench_figures(args.build):
        print(f"{name} {value}")
    import scenarios_udi  # UDI calls, PIO and the UART path
    for name, value in scenarios_udi.bench_figures(args.build):
        print(f"{name} {value}")
    for name, value in scenarios_udi.linux_bench_figures(args.build):
        print(f"{name} {value}")
    import bench_net  # TCP, UDP and ping against a Linux peer, beside Linux itself
    for name, value in bench_net.bench_figures(args.build):
        print(f"{name} {value}")
    import bench_nics  # TCP through slirp and ping from a dgram peer, per card, beside Linux
    for name, value in bench_nics.bench_figures(args.build):
        print(f"{name} {value}")
    import scenarios_usb  # USB disks on UHCI, and device_add until listed
    for name, value in scenarios_usb.bench_figures(args.build):
        print(f"{name} {value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
