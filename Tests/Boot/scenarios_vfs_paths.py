"""Paths and open, mounts, handles and marshalling (in-kernel suites over a
counting test file system; every case ends with all counts at rest)."""
from boottest import ktest

P = r"\*0x[0-9A-F]+"  # a pointer as %p prints it
VFS = r"\d{14}([wnle]) \[VFS     \] \d+ - "
VFSW = r"\d{14}w \[VFS     \] \d+ - "
VFSN = r"\d{14}n \[VFS     \] \d+ - "
VFSL = r"\d{14}l \[VFS     \] \d+ - "

SCENARIOS = [
    ktest("vfs-paths", "vfs_paths",
          expect=[VFSL + r"Mounted 'one' to '/Mount/kt' \('kt-pathfs'\)",
                  VFSN + r"VFS_ParsePath - Nested link limit exceeded on '/Mount/kt/c5'",
                  VFSW + r"VFS_ParsePath - Path segment '/Mount/kt/dir/file' is not a directory "
                         rf"\(curNode\{{{P}\}}->Flags = 0x0\)",
                  VFSL + r"VFS_int_CreateHandle: Permissions Failed",
                  r"Log: VFS_ChDir: Path is not a directory",
                  VFSN + r"VFS_ChDir: Path is invalid",
                  VFSW + r"Invalid file handle passed to VFS_Close, 0x4000007F"],
          reject=[r"Assertion", r"Nested link limit exceeded on '/Mount/kt/c[0-4]"]),
    ktest("vfs-mount", "vfs_mount",
          expect=[VFSL + r"Mounted 'one' to '/Mount/kt' \('kt-pathfs'\)",
                  VFSW + r"VFS_Mount - Attempt to mount over '/Mount/kt' \(/Mount/kt\)",
                  VFSW + r"VFS_Mount - Mountpoint '/Mount/kt/nothere' does not exist",
                  VFSW + r"VFS_Mount - Unknown FS Type 'kt-no-such-fs'",
                  VFSW + r"VFS_Mount - Unable to open '/Mount/kt/nothere' for autodetect",
                  VFSW + r"VFS_Mount - Filesystem autodetection failed",
                  VFSW + r"VFS_Mount - Mountpoint '\$00100000:00001000' does not exist",
                  VFSL + r"Unmount of '/Mount/kt' deferred, still busy \(1 open handles\)",
                  VFSL + r"Mounted 'two' to '/Mount/kt/dir' \('kt-pathfs'\)",
                  VFSL + r"Mounted '/Mount/kt/dir/file' to '/Mount/kt/dir/sub' \('kt-detect-b'\)",
                  VFSL + r"Mounted '/Mount/kt/dir/file' to '/Mount/kt/dir/sub' \('kt-detect-a'\)"],
          reject=[r"Assertion", r"has no parent"]),
    ktest("vfs-handles", "vfs_handles",
          expect=[VFSW + r"VFS_SaveHandles - Slot 1 error FD \(-1<0\), ignorning"],
          reject=[r"Assertion", r"Out of marshaled handle slots", r"OOM - VFS_AllocHandle",
                  r"TODO: Expire marshalled handle"]),
]
