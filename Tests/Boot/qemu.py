"""Boots a Kovra image in qemu-system-i386 and captures what it says.

The debug port 0xE9, COM1 and SeaBIOS's debug port 0x402 go to files; a QMP
socket lets checks read guest memory once the boot has reached its goal.
Scenarios that talk to the guest while it runs put Action entries (and the
COM1_INPUT marker, for a COM1 that can be written to) among the extra qemu
arguments. Only the Python standard library is used.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import threading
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


class Action:
    """Among boot()'s extra arguments: fn(session, match) runs once, when
    `pattern` first appears in the COM1 text while the guest runs."""

    def __init__(self, pattern, fn):
        self.regex = re.compile(pattern)
        self.fn = fn


class _Marker:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


# Among boot()'s extra arguments: COM1 becomes a socket that actions can
# write bytes into (its output still lands in com1.log).
COM1_INPUT = _Marker("COM1_INPUT")


class Session:
    """What an action gets: the running guest's QMP, COM1 input, the result
    to leave its findings in (result.data) and the host time of the match."""

    def __init__(self, workdir, qmp_path, result):
        self.workdir = workdir
        self.result = result
        self.time = None
        self._qmp_path = qmp_path
        self._qmp = None
        self._com1 = None
        self._com1_copier = None

    def attach_com1(self, timeout=5.0):
        """Connects to the COM1 socket for the whole run (qemu waits for it
        before starting the guest) and copies what the guest sends into
        com1.log. (qemu's own logfile of a socket chardev can repeat a byte
        when the socket is busy; the stream itself is exact.)"""
        path = os.path.join(self.workdir, "com1.sock")
        deadline = time.time() + timeout
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(path)
                break
            except OSError:
                sock.close()
                if time.time() > deadline:
                    raise
                time.sleep(0.01)
        self._com1 = sock
        log = open(os.path.join(self.workdir, "com1.log"), "wb")

        def copy():
            with log:
                while True:
                    try:
                        data = sock.recv(65536)
                    except OSError:
                        return
                    if not data:
                        return
                    log.write(data)
                    log.flush()
        self._com1_copier = threading.Thread(target=copy, daemon=True)
        self._com1_copier.start()

    @property
    def qmp(self):
        if self._qmp is None:
            self._qmp = QMP(self._qmp_path)
        return self._qmp

    def write_com1(self, data):
        self._com1.sendall(data)

    def close(self):
        if self._qmp is not None:
            self._qmp.close()
            self._qmp = None
        if self._com1 is not None:
            # qemu has gone: the copy ends at the end of its stream.
            self._com1_copier.join(timeout=5)
            self._com1.close()
            self._com1 = None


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
        self.data = {}  # what actions found out
        self.actions_fired = []  # patterns of the actions that ran
        self.action_errors = []

    def _file(self, name):
        path = os.path.join(self.workdir, name)
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    @property
    def serial(self):
        # Read incrementally: the boot loop polls this every few ms and a
        # network test's log runs to megabytes.
        path = os.path.join(self.workdir, "com1.log")
        try:
            with open(path, "rb") as f:
                f.seek(getattr(self, "_com1_len", 0))
                more = f.read()
        except FileNotFoundError:
            return ""
        if more or not hasattr(self, "_com1_text"):
            self._com1_bytes = getattr(self, "_com1_bytes", b"") + more
            self._com1_len = len(self._com1_bytes)
            self._com1_text = self._com1_bytes.decode("utf-8", "replace")
        return self._com1_text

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
    extra: qemu arguments ("{workdir}" stands for the log directory), and
    Action entries or COM1_INPUT, which are not passed to qemu, or callables
    fn(workdir) returning qemu arguments.
    """
    if os.path.isdir(workdir):
        shutil.rmtree(workdir)
    os.makedirs(workdir)
    qmp_path = os.path.join(workdir, "qmp.sock")
    args, actions, com1_input = [], [], False
    for a in extra:
        if isinstance(a, Action):
            actions.append(a)
        elif a is COM1_INPUT:
            com1_input = True
        elif callable(a):  # makes its files in the log directory, returns qemu arguments
            args += a(workdir)
        else:
            args.append(a.replace("{workdir}", workdir))
    if com1_input:
        com1 = f"socket,id=com1,path={workdir}/com1.sock,server=on,wait=on"
    else:
        com1 = f"file,id=com1,path={workdir}/com1.log"
    cmd = [
        "qemu-system-i386", "-M", "pc", "-smp", "1", "-m", mem,
        "-display", "none", "-nodefaults", "-vga", "std", "-no-reboot",
        "-kernel", image, "-append", append,
        "-chardev", f"file,id=e9,path={workdir}/e9.log",
        "-device", "isa-debugcon,iobase=0xe9,chardev=e9",
        "-chardev", com1,
        "-serial", "chardev:com1",
        "-chardev", f"file,id=bios,path={workdir}/bios.log",
        "-device", "isa-debugcon,iobase=0x402,chardev=bios",
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-qmp", f"unix:{qmp_path},server=on,wait=off",
    ]
    if modules:
        cmd += ["-initrd", ",".join(f"{p} {a}".strip() for p, a in modules)]
    cmd += args
    with open(os.path.join(workdir, "cmdline"), "w") as f:
        f.write(" ".join(cmd) + "\n")

    result = Result(workdir)
    session = Session(workdir, qmp_path, result)
    pending = list(actions)
    pattern = re.compile(until) if until else None
    start = time.time()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                            stdout=open(os.path.join(workdir, "qemu.out"), "wb"),
                            stderr=subprocess.STDOUT)
    try:
        if com1_input:
            session.attach_com1()
        while True:
            text = result.text
            if result.first_line_time is None and text:
                result.first_line_time = time.time() - start
            for act in list(pending):
                m = act.regex.search(text)
                if not m:
                    continue
                pending.remove(act)
                session.time = time.time()
                result.actions_fired.append(act.regex.pattern)
                try:
                    act.fn(session, m)
                except Exception as e:  # reported by the scenario's checks
                    result.action_errors.append(f"{act.regex.pattern}: {e!r}")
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
            qmp = session.qmp
            for name, addr, size in memory_reads:
                out = os.path.join(workdir, f"mem-{name}.bin")
                qmp.command("pmemsave", val=addr, size=size, filename=out)
                with open(out, "rb") as f:
                    result.memory[name] = f.read()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        session.close()
    if result.exit_code is None and not (result.reached or result.panicked or result.timed_out):
        result.exit_code = proc.returncode
    return result
