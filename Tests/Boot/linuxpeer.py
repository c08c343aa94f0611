"""The network side of the shared Linux peer (linux_peer.py): an i386
Linux with e1000 on a qemu socket netdev that connects to Kovra's, an
address from the script, and the helpers its scripts use."""
import os
import threading

from linux_peer import LinuxPeer

# The e1000 module and its helpers; busybox has ip, ping, arping and nc.
MODULES = ["e1000"]
SETUP = """ip link set eth0 up
ip addr add {addr}/24 dev eth0
i=0; while [ $i -lt 20 ] && ! arping -c 1 -w 1 -I eth0 {kovra} >/dev/null 2>&1; do i=$((i+1)); done
"""


class NetPeer:
    """Boots Linux with SCRIPT (after SETUP) in a thread, joined to a qemu
    netdev listening on 127.0.0.1:PORT; `text` is its console once done."""

    def __init__(self, build_dir, name, port, addr, kovra, script, files=None, timeout=120):
        self.peer = LinuxPeer(build_dir)
        self.initrd = self.peer.initramfs(name, modules=MODULES, files=files,
                                          script=SETUP.format(addr=addr, kovra=kovra) + script)
        self.port = port
        self.timeout = timeout
        self.text = None
        self.error = None
        self.thread = None

    def qemu_args(self, mac="52:54:00:77:00:02"):
        return ["-netdev", f"socket,id=p0,connect=127.0.0.1:{self.port}",
                "-device", f"e1000,netdev=p0,mac={mac}"]

    def start(self):
        def run():
            try:
                self.text = self.peer.run(self.initrd, self.qemu_args(), timeout=self.timeout)
            except Exception as e:  # reported by the caller's checks
                self.error = repr(e)
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def wait(self, timeout):
        if self.thread:
            self.thread.join(timeout)
        return self.text
