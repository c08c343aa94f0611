"""Boots a Kovra image in qemu-system-i386 and captures what it says.

The debug port 0xE9, COM1 and SeaBIOS's debug port 0x402 go to files; a QMP
socket lets checks read guest memory once the boot has reached its goal.
Only the Python standard library is used.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import time

ANSI = re.compile(r"\x1b\[[0-9;]*m")
PANIC = re.compile(r"Panic: |\d{14}k \[")


class QMP:
    def __init__(self, path, timeout=5.0):
        deadline = time.time() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.time() > deadline:
                    raise
                time.sleep(0.02)
        self.sock.settimeout(timeout)
        self.buf = b""
        self._read()  # greeting
        self.command("qmp_capabilities")

    def _read(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("QMP closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **args):
        msg = {"execute": name}
        if args:
            msg["arguments"] = args
        self.sock.sendall(json.dumps(msg).encode() + b"\n")
        while True:
            reply = self._read()
            if "return" in reply or "error" in reply:
                if "error" in reply:
                    raise RuntimeError(f"QMP {name}: {reply['error']}")
                return reply["return"]

    def close(self):
        self.sock.close()


class Result:
    def __init__(self, workdir):
        self.workdir = workdir
        self.exit_code = None
        self.timed_out = False
        self.reached = False
        self.panicked = False
        self.elapsed = 0.0
        self.first_line_time = None
        self.memory = {}

    def _file(self, name):
        path = os.path.join(self.workdir, name)
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    @property
    def serial(self):
        return self._file("com1.log")

    @property
    def debugcon(self):
        return self._file("e9.log")

    @property
    def bios(self):
        return self._file("bios.log")

    @property
    def text(self):
        """COM1 output with colours removed and CR LF folded to LF."""
        return ANSI.sub("", self.serial).replace("\r\n", "\n")


def boot(image, workdir, mem="64M", append="", modules=(), extra=(), until=None,
         timeout=60.0, memory_reads=(), stop_on_panic=True, poll=0.01):
    """Boots `image`; returns a Result once `until` (a regex on COM1 text)
    matched, qemu exited, a panic line appeared, or `timeout` passed.

    modules: sequence of (path, args) passed with -initrd.
    memory_reads: sequence of (name, physical address, size) read through
    QMP after `until` matched; they land in Result.memory[name].
    """
    if os.path.isdir(workdir):
        shutil.rmtree(workdir)
    os.makedirs(workdir)
    qmp_path = os.path.join(workdir, "qmp.sock")
    cmd = [
        "qemu-system-i386", "-M", "pc", "-smp", "1", "-m", mem,
        "-display", "none", "-nodefaults", "-vga", "std", "-no-reboot",
        "-kernel", image, "-append", append,
        "-chardev", f"file,id=e9,path={workdir}/e9.log",
        "-device", "isa-debugcon,iobase=0xe9,chardev=e9",
        "-chardev", f"file,id=com1,path={workdir}/com1.log",
        "-serial", "chardev:com1",
        "-chardev", f"file,id=bios,path={workdir}/bios.log",
        "-device", "isa-debugcon,iobase=0x402,chardev=bios",
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-qmp", f"unix:{qmp_path},server=on,wait=off",
    ]
    if modules:
        cmd += ["-initrd", ",".join(f"{p} {a}".strip() for p, a in modules)]
    cmd += list(extra)
    with open(os.path.join(workdir, "cmdline"), "w") as f:
        f.write(" ".join(cmd) + "\n")

    result = Result(workdir)
    pattern = re.compile(until) if until else None
    start = time.time()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                            stdout=open(os.path.join(workdir, "qemu.out"), "wb"),
                            stderr=subprocess.STDOUT)
    try:
        while True:
            text = result.text
            if result.first_line_time is None and text:
                result.first_line_time = time.time() - start
            if pattern and pattern.search(text):
                result.reached = True
                break
            if stop_on_panic and PANIC.search(text):
                result.panicked = True
                time.sleep(0.2)  # let the backtrace finish
                break
            code = proc.poll()
            if code is not None:
                result.exit_code = code
                break
            if time.time() - start > timeout:
                result.timed_out = True
                break
            time.sleep(poll)
        result.elapsed = time.time() - start
        if result.reached and memory_reads and proc.poll() is None:
            qmp = QMP(qmp_path)
            for name, addr, size in memory_reads:
                out = os.path.join(workdir, f"mem-{name}.bin")
                qmp.command("pmemsave", val=addr, size=size, filename=out)
                with open(out, "rb") as f:
                    result.memory[name] = f.read()
            qmp.close()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    if result.exit_code is None and not (result.reached or result.panicked or result.timed_out):
        result.exit_code = proc.returncode
    return result
