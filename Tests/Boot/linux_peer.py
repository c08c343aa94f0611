"""A real Linux i386 kernel booted in qemu: the peer and oracle of the tests.

Debian's i386 kernel and busybox are fetched once with `apt-get download`
and unpacked under BUILD/linux-peer; every suite shares that cache. An
initramfs holds busybox, the kernel modules a test names (with what they
depend on, found in each module's own .modinfo), any extra Debian packages
(for example ntfs-3g with its libraries), files from the host, and an /init
that mounts /proc, /sys and /dev, loads the modules in order, runs the
test's shell script and powers off. The script's output is the console
(ttyS0); the end marker DONE tells a finished script from a lost one.

    from linux_peer import LinuxPeer
    peer = LinuxPeer(build_dir)
    initrd = peer.initramfs("ext2", modules=["ata_piix", "sd_mod", "ext4"],
                            script="md5sum /dev/sda")
    text = peer.run(initrd, ["-drive", "file=x.img,format=raw"])
    proc = peer.start(initrd, [...]); proc.expect(r"ready"); proc.stop()

Only the Python standard library is used; the host needs dpkg-deb, xz,
gzip and cpio (Tools/install-deps.sh) and the i386 dpkg architecture.
"""
import fcntl
import gzip
import hashlib
import os
import re
import select
import shutil
import subprocess
import time

DONE = "LINUX-PEER-DONE"
QEMU = os.environ.get("QEMU", "qemu-system-i386")

# Crypto helpers a module asks the kernel for at run time (not in its
# depends= list); without them the module loads but refuses to work.
_RUNTIME_NEEDS = {
    "ext4": ["crc32c_generic"],
    "sd_mod": ["crct10dif_generic", "crc64_rocksoft_generic"],
    "btrfs": ["crc32c_generic"],
}

_INIT = """#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mkdir -p /proc /sys /dev /tmp /mnt /run
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
[ -d /sys/kernel/debug ] && mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
for m in $(cat /modules.order); do
    insmod /modules/$m.ko || echo "linux-peer: insmod $m failed"
done
sh /test.sh
echo {done} $?
sync
poweroff -f
""".replace("{done}", DONE)


def _lock(path):
    """An exclusive lock on PATH for as long as the returned file is open:
    suites building the shared cache at once take turns."""
    fd = open(path, "w")
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def _modname(name):
    return name.replace("-", "_")


class PeerProcess:
    """A running peer: its console read incrementally, matched by regex."""

    def __init__(self, popen):
        self.popen = popen
        self.text = ""
        os.set_blocking(popen.stdout.fileno(), False)

    def _pump(self, wait):
        r, _, _ = select.select([self.popen.stdout], [], [], wait)
        if r:
            chunk = self.popen.stdout.read()
            if chunk:
                self.text += chunk.decode("utf-8", "replace")
                return True
        return False

    def expect(self, pattern, timeout=60, start=0):
        """Waits until PATTERN appears in the console after offset START;
        returns the match. Raises TimeoutError with the text so far."""
        rx = re.compile(pattern)
        deadline = time.time() + timeout
        while True:
            m = rx.search(self.text, start)
            if m:
                return m
            left = deadline - time.time()
            if left <= 0 or (self.popen.poll() is not None and not self._pump(0)):
                raise TimeoutError(f"linux peer: no {pattern!r}; console:\n{self.text[-4000:]}")
            self._pump(min(left, 0.2))

    def send(self, text):
        self.popen.stdin.write(text.encode())
        self.popen.stdin.flush()

    def wait(self, timeout=60):
        """Waits for the peer to power off; returns the whole console."""
        try:
            self.expect(DONE + r" \d+", timeout)
        finally:
            self.stop()
        return self.text

    def stop(self):
        if self.popen.poll() is None:
            self.popen.kill()
        self.popen.wait()
        while self._pump(0):
            pass


class LinuxPeer:
    def __init__(self, build_dir):
        self.cache = os.path.join(os.path.abspath(build_dir), "linux-peer")
        os.makedirs(self.cache, exist_ok=True)
        with _lock(os.path.join(self.cache, ".lock")):
            self._fetch()
        self.kernel = self._find_kernel()
        self.release = os.path.basename(self.kernel)[len("vmlinuz-"):]
        self.moddir = os.path.join(self.root, "lib", "modules", self.release)
        self._modules = None

    # -- the packages ---------------------------------------------------
    def _kernel_package(self):
        out = subprocess.run(["apt-cache", "depends", "linux-image-686:i386"],
                             capture_output=True, text=True, check=True).stdout
        m = re.search(r"Depends: (linux-image-[\w.-]+-686)", out)
        if not m:
            raise RuntimeError(f"linux peer: no kernel in apt-cache depends:\n{out}")
        return m.group(1) + "-unsigned"

    def _download(self, packages, dest):
        os.makedirs(dest, exist_ok=True)
        subprocess.run(["apt-get", "download", "-q"] + [p + ":i386" for p in packages],
                       cwd=dest, check=True, capture_output=True)

    def _unpack(self, debdir, root):
        for deb in sorted(os.listdir(debdir)):
            if deb.endswith(".deb"):
                subprocess.run(["dpkg-deb", "-x", os.path.join(debdir, deb), root], check=True)

    def _fetch(self):
        self.root = os.path.join(self.cache, "root")
        stamp = os.path.join(self.cache, "root.done")
        if os.path.exists(stamp):
            return
        shutil.rmtree(self.root, ignore_errors=True)
        debs = os.path.join(self.cache, "debs")
        shutil.rmtree(debs, ignore_errors=True)
        self._download([self._kernel_package(), "busybox-static"], debs)
        self._unpack(debs, self.root)
        open(stamp, "w").close()

    def _find_kernel(self):
        boot = os.path.join(self.root, "boot")
        for name in sorted(os.listdir(boot)):
            if name.startswith("vmlinuz-"):
                return os.path.join(boot, name)
        raise RuntimeError("linux peer: no vmlinuz in the kernel package")

    def package_root(self, packages):
        """Unpacks extra i386 packages (cached) and returns their root."""
        key = hashlib.sha1(" ".join(sorted(packages)).encode()).hexdigest()[:12]
        root = os.path.join(self.cache, "pkg-" + key)
        with _lock(os.path.join(self.cache, ".lock")):
            if not os.path.exists(root + ".done"):
                shutil.rmtree(root, ignore_errors=True)
                debs = root + "-debs"
                shutil.rmtree(debs, ignore_errors=True)
                self._download(packages, debs)
                self._unpack(debs, root)
                open(root + ".done", "w").close()
        return root

    # -- modules --------------------------------------------------------
    def _module_index(self):
        if self._modules is None:
            self._modules = {}
            for dirpath, _, files in os.walk(os.path.join(self.moddir, "kernel")):
                for f in files:
                    for ext in (".ko", ".ko.xz"):
                        if f.endswith(ext):
                            self._modules[_modname(f[: -len(ext)])] = os.path.join(dirpath, f)
        return self._modules

    def _module_bytes(self, path):
        if path.endswith(".xz"):
            return subprocess.run(["xz", "-dc", path], capture_output=True, check=True).stdout
        with open(path, "rb") as f:
            return f.read()

    def _depends(self, data):
        m = re.search(rb"(?:^|\0)depends=([^\0]*)", data)
        return [_modname(d) for d in m.group(1).decode().split(",") if d] if m else []

    def module_order(self, names):
        """NAMES and everything they need, each after its dependencies.
        Modules built into the kernel are skipped."""
        index = self._module_index()
        order, seen, blobs = [], set(), {}

        def visit(name):
            name = _modname(name)
            if name in seen:
                return
            seen.add(name)
            if name not in index:
                return  # built in, or not in this kernel: insmod would say
            data = self._module_bytes(index[name])
            for dep in self._depends(data) + _RUNTIME_NEEDS.get(name, []):
                visit(dep)
            blobs[name] = data
            order.append(name)

        for n in names:
            visit(n)
        return order, blobs

    # -- the initramfs ----------------------------------------------------
    def initramfs(self, name, modules=(), script="", files=None, packages=()):
        """Builds (or reuses) BUILD/linux-peer/initrd-NAME-<content hash>.cpio.gz
        and returns its path. FILES maps guest paths to host paths."""
        files = dict(files or {})
        order, blobs = self.module_order(modules)
        pkgroot = self.package_root(list(packages)) if packages else None
        h = hashlib.sha1()
        for part in (self.release, _INIT, script, " ".join(order), " ".join(sorted(packages))):
            h.update(part.encode() + b"\0")
        for guest, host in sorted(files.items()):
            h.update(guest.encode() + b"\0")
            with open(host, "rb") as f:
                h.update(hashlib.sha1(f.read()).digest())
        # The content's hash names the archive, so suites that build the
        # same name with other contents (or at the same time) never meet.
        out = os.path.join(self.cache, f"initrd-{name}-{h.hexdigest()[:12]}.cpio.gz")
        if os.path.exists(out):
            return out
        with _lock(os.path.join(self.cache, ".lock")):
            if not os.path.exists(out):
                self._build_tree(out, h.hexdigest()[:12], name, pkgroot, order, blobs, script, files)
        return out

    def _build_tree(self, out, key, name, pkgroot, order, blobs, script, files):
        tree = os.path.join(self.cache, f"tree-{name}-{key}")
        shutil.rmtree(tree, ignore_errors=True)
        if pkgroot:
            shutil.copytree(pkgroot, tree, symlinks=True)
        for d in ("bin", "sbin", "modules", "etc", "usr/bin", "usr/sbin"):
            os.makedirs(os.path.join(tree, d), exist_ok=True)
        shutil.copy(os.path.join(self.root, "bin", "busybox"), os.path.join(tree, "bin", "busybox"))
        for mod in order:
            with open(os.path.join(tree, "modules", mod + ".ko"), "wb") as f:
                f.write(blobs[mod])
        with open(os.path.join(tree, "modules.order"), "w") as f:
            f.write("\n".join(order) + "\n")
        with open(os.path.join(tree, "init"), "w") as f:
            f.write(_INIT)
        with open(os.path.join(tree, "test.sh"), "w") as f:
            f.write(script + "\n")
        os.chmod(os.path.join(tree, "init"), 0o755)
        for guest, host in files.items():
            dest = os.path.join(tree, guest.lstrip("/"))
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            shutil.copy(host, dest)
        listing = subprocess.run(["find", "."], cwd=tree, capture_output=True, check=True).stdout
        cpio = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=tree, input=listing,
                              capture_output=True, check=True).stdout
        with open(out + ".tmp", "wb") as f:
            f.write(gzip.compress(cpio, 6))
        os.replace(out + ".tmp", out)
        shutil.rmtree(tree, ignore_errors=True)

    def static_program(self, source, name):
        """Compiles a C file into a static i386 program (cached); returns its path."""
        out = os.path.join(self.cache, "bin-" + name)
        with _lock(os.path.join(self.cache, ".lock")):
            if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(source):
                subprocess.run(["gcc", "-m32", "-static", "-O2", "-o", out + ".tmp", source], check=True)
                os.replace(out + ".tmp", out)
        return out

    # -- running ----------------------------------------------------------
    def qemu_cmd(self, initrd, qemu_args=(), append="", mem="256M"):
        """The qemu command line of a peer boot; its console is stdio."""
        return [QEMU, "-m", mem, "-kernel", self.kernel, "-initrd", initrd,
                "-append", f"console=ttyS0 panic=-1 quiet loglevel=4 {append}".strip(),
                "-display", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot"] + list(qemu_args)

    def start(self, initrd, qemu_args=(), append="", mem="256M"):
        popen = subprocess.Popen(self.qemu_cmd(initrd, qemu_args, append, mem),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        return PeerProcess(popen)

    def run(self, initrd, qemu_args=(), timeout=120, append="", mem="256M"):
        """Boots the peer, waits for its script to end; returns the console
        text. Raises TimeoutError (with the console) when it does not end."""
        return self.start(initrd, qemu_args, append, mem).wait(timeout)

    @staticmethod
    def status(text):
        """The exit status the script ended with, from the console text."""
        m = re.search(DONE + r" (\d+)", text)
        return int(m.group(1)) if m else None
