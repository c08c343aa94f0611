"""Core devices, information files, FIFOs, IPC pipes and shared memory.

The byte-source dumps are compared with what the host's own tools produce
(head -c N /dev/zero, and tr '\\0' '\\377' for the ones), and the banner file
with the first text the kernel printed on COM1.
"""
import re
import subprocess

import checks
from boottest import ktest

MODULE = r"l \[Module  \] 0 - Starting \*0x[0-9A-F]+ '%s' v%s\x1b"
DUMP = re.compile(r"ktest: dev (zero|one) (\d+) (\S+)\r\n")


def host_bytes(device, length):
    """What the host's tools give for `length` bytes of the device."""
    cmd = f"head -c {length} /dev/zero"
    if device == "one":
        cmd += r" | tr '\0' '\377'"
    return subprocess.run(["sh", "-c", cmd], capture_output=True, check=True).stdout


def decode_runs(text):
    if text == "-":
        return b""
    out = bytearray()
    for run in text.split(","):
        byte, count = run.split("x")
        out += bytes([int(byte, 16)]) * int(count)
    return bytes(out)


def byte_sources(result, scenario):
    """Every dumped read of /Devices/zero and /Devices/one equals the host's."""
    dumps = DUMP.findall(result.serial)
    if len(dumps) < 12:
        raise checks.CheckFailed(f"only {len(dumps)} device dumps in the log")
    for device, length, runs in dumps:
        got = decode_runs(runs)
        want = host_bytes(device, int(length))
        if got != want:
            raise checks.CheckFailed(f"{device} {length}: {runs[:60]!r} differs from the host's bytes")


def banner_file(result, scenario):
    """Version/Kernel holds exactly the text of the first log line."""
    pieces = re.findall(r"ktest: banner (\d+) ([0-9A-Fa-f]+)\r\n", result.serial)
    if not pieces or "ktest: banner end" not in result.serial:
        raise checks.CheckFailed("no banner dump")
    data = b"".join(bytes.fromhex(h) for _, h in pieces).decode()
    first_line = result.serial.split("\r\n", 2)
    printed = "\r\n".join(first_line[:2])
    if data != printed:
        raise checks.CheckFailed(f"file {data!r} differs from the first log line {printed!r}")
    if not re.fullmatch(r"Kovra2 v0\.16-pr x86-default\r\nBuild \S+ \S+ Git \S+", data):
        raise checks.CheckFailed(f"unexpected banner {data!r}")


SCENARIOS = [
    ktest("vfs-coredevs", "vfs_coredevs",
          expect=[MODULE % ("CoreDevs", r"1\.0"), MODULE % ("SysFS", r"0\.1"), MODULE % ("FIFO", r"0\.50"),
                  MODULE % ("IPCPipe", r"1\.0"), MODULE % ("SHM", r"1\.0"),
                  r"w \[DevFS   \] 0 - Device \*0x[0-9A-F]+ 'null' attempted to register itself twice"],
          checks=[byte_sources]),
    ktest("vfs-sysfs", "vfs_sysfs",
          expect=[r"l \[SysFS   \] 0 - Added directory 'KTest'\x1b",
                  r"l \[SysFS   \] 0 - Added directory 'KTest'\x1b",
                  r"l \[SysFS   \] 0 - Added 'KTest/a' \(\*0x[0-9A-F]+\)",
                  r"w \[SysFS   \] 0 - 'a' is taken \(in 'KTest/a'\)",
                  r"n \[SysFS   \] 0 - ID \d+ not present"],
          checks=[banner_file]),
    ktest("vfs-fifo", "vfs_fifo",
          expect=[r"Warning: 'FIFO_MkNod' unimplemented",
                  r"d \[FIFO    \] 0 - Pipe \*0x[0-9A-F]+ closed",
                  r"w \[FIFO    \] 0 - \S*fifo\.cpp:\d+ - FIFO_FindDir: Assertion 'Filename' failed",
                  r"w \[FIFO    \] 0 - \S*fifo\.cpp:\d+ - FIFO_FindDir: Assertion 'Filename\[0\]' failed"]),
    ktest("vfs-ipcpipe", "vfs_ipcpipe", reject=[r"double-closed", r"No packet ready"]),
    ktest("vfs-shm", "vfs_shm",
          expect=[r"Warning: 'MemFS_Insert' unimplemented",
                  r"Warning: 'SHM_Truncate' unimplemented",
                  r"Warning: 'SHM_Read' unimplemented",
                  r"Warning: 'SHM_Write' unimplemented",
                  r"Warning: 'SHM_Close' unimplemented"],
          reject=[r"Assertion '\(Buffer->Node\.ReferenceCount\) == \(0\)' failed"]),
]
