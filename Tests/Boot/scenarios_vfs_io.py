"""File I/O and directories, select, memory-mapped files and memory files.

Oracle for memory files: the bytes handed to qemu as an -initrd file, read
back through the file's "$base:length" path and printed by the suite."""
import random
import re

import checks
from boottest import ktest

# Not a whole number of pages, and more than one.
MEMFILE = random.Random(3109).randbytes(9000)


def memfile_bytes(result, scenario):
    """The memory file read back equals the file qemu loaded, and the read
    at 4000 of its first page holds that page's last 96 bytes."""
    data = bytes.fromhex("".join(re.findall(r"ktest: memfile-data ([0-9A-F]+)\r?\n", result.text)))
    sent = scenario.modules[0][1]
    if data != sent:
        first = next((i for i, (a, b) in enumerate(zip(data, sent)) if a != b), min(len(data), len(sent)))
        raise checks.CheckFailed(f"read {len(data)} bytes, sent {len(sent)}; first difference at {first}")
    tail = bytes.fromhex("".join(re.findall(r"ktest: memfile-tail ([0-9A-F]+)\r?\n", result.text)))
    if tail != sent[4000:4096]:
        raise checks.CheckFailed(f"tail {tail.hex()} != {sent[4000:4096].hex()}")

FD = r"FD4000[0-9A-F]{4}"

SCENARIOS = [
    ktest("vfs-io-rootfs", "vfs_io_rootfs",
          expect=[r"n \[VFS     \] 0 - Write starting past EOF of " + FD + r" \(16 > 14\)",
                  r"n \[VFS     \] 0 - Nodetype 'RootFS-File' doesn't have a Truncate method",
                  r"w \[VFS     \] 0 - Unable to create link node '/vio/abs'"]),
    ktest("vfs-io-rules", "vfs_io_rules",
          expect=[r"Warning: VFS_ReadAt - Node \*0x[0-9A-F]+, does not have a read method",
                  r"n \[VFS     \] 0 - Nodetype 'KTest-Bare' doesn't have a Truncate method"]),
    ktest("vfs-memfile", "vfs_memfile", modules=[("memfile.bin", MEMFILE, "memfile.bin")],
          checks=[memfile_bytes]),
    ktest("vfs-mmap", "vfs_mmap",
          expect=[r"w \[VFS     \] \d+ - MMap: TODO Handle non-fixed mappings",
                  r"w \[VFS     \] \d+ - MMap: Overwriting/replacing maps at \*0x30100100\+200",
                  r"l \[VFS     \] 0 - Unmount of '/vmm/mnt' deferred, still busy \(2 open handles\)"]),
    ktest("vfs-select", "vfs_select",
          expect=[r"w \[VFS     \] 0 - \S*select\.cpp:\d+ - VFS_MarkFull: Assertion 'Node' failed",
                  r"w \[VFS     \] 0 - \S*select\.cpp:\d+ - VFS_MarkError: Assertion 'Node' failed",
                  r"w \[VFS     \] 0 - \S*select\.cpp:\d+ - VFS_MarkAvaliable: Assertion 'Node' failed"]),
]
