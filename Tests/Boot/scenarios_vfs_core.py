"""VFS start-up, drivers, rootfs/devfs and access checks."""
from boottest import STARTED, Scenario, ktest

SCENARIOS = [
    # VFS_Init mounts the root, makes /Devices and /Mount, then mounts devfs.
    Scenario("vfs-init",
             expect=[r"\[Arch    \] 0 - Starting VFS\.\.\.",
                     r"l \[VFS     \] 0 - Mounted 'root' to '/' \('rootfs'\)",
                     r"l \[VFS     \] 0 - Mounted 'dev' to '/Devices' \('devfs'\)",
                     STARTED],
             reject=[r"Unable to mount root", r"VFS_Mount - "]),
    ktest("vfs-core", "vfs_core",
          expect=[r"VFS_CheckACL - \*0x[0-9A-F]+ inaccesable, 2 denied"]),
]
