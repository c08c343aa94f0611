"""The UDI environment: kovra_pci's children against qemu's own account of
the bus (QMP query-pci), a driver file with broken properties refused and
unloaded, "-UDI:disable", and the UART path end to end: our UDI 16550
driver under kovra_pci, kovra_uart's /Devices/pts/serial1, and a host
socket client on qemu's pci-serial chardev as the far end (cooked line with
echo, 64 KiB raw each way compared by SHA-256 in bursts of 1 to 256 bytes,
both ports of pci-serial-2x)."""
import hashlib
import random
import re
import socket
import time

import checks
from boottest import Scenario
from qemu import Action
from scenarios_modules import ModuleScenario

ACTIVE = r"l \[UDI     \] \d+ - Driver instance {} \S+ entered active state"
RAW_BYTES = 65536


def serial_dev(chardev, path, device):
    return ["-chardev", f"socket,id={chardev},path={{workdir}}/{path},server=on,wait=off", "-device", device]


def once(pattern):
    def check(result, scenario):
        n = len(re.findall(pattern, result.text))
        if n != 1:
            raise checks.CheckFailed(f"{pattern!r} seen {n} times")
    check.__name__ = "once"
    return check


# ---- kovra_pci against query-pci ------------------------------------------------------

def take_query_pci(session, match):
    session.result.data["query"] = session.qmp.command("query-pci")


def pci_children(result, scenario):
    devices = []

    def visit(devs):
        for d in devs:
            devices.append(d)
            if "pci_bridge" in d:
                visit(d["pci_bridge"].get("devices", []))
    for bus in result.data.get("query", []):
        visit(bus["devices"])
    if not devices:
        raise checks.CheckFailed("no query-pci answer")
    # query-pci has no revision: the identifier's revision digits are
    # compared for form only.
    want = sorted(
        (f"{d['id']['vendor']:04X}{d['id']['device']:04X}.."
         f"{d['id'].get('subsystem-vendor', 0):04X}{d['id'].get('subsystem', 0):04X}",
         d["class_info"]["class"])
        for d in devices)
    got = sorted((m.group(2)[:8] + ".." + m.group(2)[10:], int(m.group(3), 16) >> 8) for m in re.finditer(
        r"kovra_pci child (\d+): identifier ([0-9A-F]{18}) class ([0-9A-F]{6})", result.text))
    if got != want:
        raise checks.CheckFailed(f"kovra_pci children {got} != query-pci {want}")


# ---- The UART far end -----------------------------------------------------------------

def connect(workdir, name, timeout=5.0):
    deadline = time.time() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(f"{workdir}/{name}")
            s.settimeout(15)
            return s
        except OSError:
            s.close()
            if time.time() > deadline:
                raise
            time.sleep(0.05)


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise OSError(f"closed after {len(out)} of {n} bytes")
        out += chunk
    return out


def recv_until(sock, marker):
    out = b""
    while marker not in out:
        chunk = sock.recv(4096)
        if not chunk:
            raise OSError(f"closed before {marker!r}; got {out!r}")
        out += chunk
    return out


def wait_log(session, pattern, timeout=20.0):
    deadline = time.time() + timeout
    while not re.search(pattern, session.result.text):
        if time.time() > deadline:
            raise TimeoutError(pattern)
        time.sleep(0.02)


def pattern_bytes():
    x, out = 12345, bytearray(RAW_BYTES)
    for i in range(RAW_BYTES):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def uart_peer(second):
    def run(session, match):
        data = session.result.data
        s = connect(session.workdir, "u0.sock")
        # Cooked: the line comes back as echo (CR turned into LF), then the
        # program's answer.
        s.sendall(b"hello\r")
        data["cooked"] = recv_until(s, b"got:hello\n")
        wait_log(session, r"ktest: udi uart raw")
        rng = random.Random(19)
        payload = bytes(rng.getrandbits(8) for _ in range(RAW_BYTES))
        sizes, echoed, at, t0 = [32, 33, 1, 200, 256, 64], b"", 0, time.time()
        i = 0
        while at < RAW_BYTES:
            n = min(sizes[i % len(sizes)], RAW_BYTES - at)
            s.sendall(payload[at:at + n])
            echoed += recv_exact(s, n)
            at, i = at + n, i + 1
        data["in_seconds"] = time.time() - t0
        data["in_ok"] = hashlib.sha256(echoed).digest() == hashlib.sha256(payload).digest()
        t0 = time.time()
        got = recv_exact(s, RAW_BYTES)
        data["out_seconds"] = time.time() - t0
        data["out_ok"] = hashlib.sha256(got).digest() == hashlib.sha256(pattern_bytes()).digest()
        s.sendall(b"K")
        if second:
            s2 = connect(session.workdir, "u1.sock")
            wait_log(session, r"ktest: udi uart second port")
            probe = bytes(range(100))
            s2.sendall(probe)
            data["second_ok"] = recv_exact(s2, 100) == probe
            s2.sendall(b"K")
            s2.close()
        s.close()
    return run


def uart_results(second):
    def check(result, scenario):
        d = result.data
        if result.action_errors:
            raise checks.CheckFailed(f"peer: {result.action_errors}")
        if not d.get("cooked", b"").startswith(b"hello\n"):
            raise checks.CheckFailed(f"cooked echo {d.get('cooked')!r}")
        if not d.get("in_ok") or not d.get("out_ok"):
            raise checks.CheckFailed("64 KiB raw transfer differs")
        if second and not d.get("second_ok"):
            raise checks.CheckFailed("second port echo differs")
    check.__name__ = "uart_peer"
    return check


class UdiScenario(ModuleScenario):
    """A test-image run of a suite with UDI driver files as boot modules."""


class DriverBoot(Scenario):
    """The plain kernel with driver files of the build as boot modules."""

    def __init__(self, name, drivers, **kw):
        self.drivers = list(drivers)
        super().__init__(name, **kw)

    @property
    def modules(self):
        import os
        build = os.path.dirname(self.image_path)
        out = []
        for d in self.drivers:
            with open(os.path.join(build, "modules", f"{d}.kmod"), "rb") as f:
                out.append((f"{d}.kmod", f.read(), f"{d}.kmod"))
        return out

    @modules.setter
    def modules(self, value):
        pass


SCENARIOS = [
    Scenario("udi-pci-children", mem="64M",
             extra=["-device", "pci-serial,addr=3", "-device", "rtl8139,addr=5",
                    Action(ACTIVE.format("kovra_pci"), take_query_pci)],
             until=ACTIVE.format("kovra_pci"),
             expect=[r"l \[Module  \] 0 - Starting \S+ 'UDI' v0\.1", r"Thread renamed to 'UDI Deferred'",
                     ACTIVE.format("kovra_pci")],
             checks=[pci_children]),
    Scenario("udi-disabled", append="-UDI:disable",
             reject=[r"\[UDI     \]", r"UDI Deferred"]),
    DriverBoot("udi-bad-props", ["uart16550_badprops"], until=r"Kernel now echoes to VT7",
               extra=["-device", "pci-serial"],
               expect=[r"w \[UDI     \] 0 - Properties version mismatch\.",
                       r"e \[UDI     \] 0 - Error encountered while parsing udiprops for 'uart16550'"],
               reject=[ACTIVE.format("uart16550"), r"kovra_uart \S+ entered"],
               checks=[once(r"Error encountered while parsing udiprops")]),
    DriverBoot("udi-hostile-swapped", ["hostile_swapped"], until=r"Kernel now echoes to VT7",
               extra=["-device", "pci-serial"],
               expect=[r"e \[UDI     \] 0 - Driver's _udiprops or udi_init_info lies outside its image"],
               reject=[ACTIVE.format("uart16550"), r"nLines = \d+\D+Driver instance uart16550"]),
    UdiScenario("udi-uart", "udi_uart", [("uart16550", "")], timeout=90,
                extra=serial_dev("u0", "u0.sock", "pci-serial,chardev=u0,addr=3") +
                ["-device", "rtl8139,addr=4", Action(r"ktest: udi uart ready", uart_peer(False))],
                expect=[ACTIVE.format("uart16550"), ACTIVE.format("kovra_uart"), r"ktest: udi uart done"],
                checks=[uart_results(False)]),
    UdiScenario("udi-uart-2x", "udi_uart", [("uart16550", "")], timeout=90,
                extra=["-chardev", "socket,id=u0,path={workdir}/u0.sock,server=on,wait=off",
                       "-chardev", "socket,id=u1,path={workdir}/u1.sock,server=on,wait=off",
                       "-device", "pci-serial-2x,chardev1=u0,chardev2=u1",
                       Action(r"ktest: udi uart ready", uart_peer(True))],
                expect=[ACTIVE.format("uart16550"), r"ktest: udi uart second port", r"ktest: udi uart done"],
                checks=[uart_results(True)]),
]

SCENARIOS.append(
    Scenario("udi-core", image="test", append="ktest=udi_core", until=None, exit="pass", timeout=120,
             expect=[ACTIVE.format("kt_root"), r"ktest: \d+ passed, 0 failed"],
             reject=[ACTIVE.format("kt_fail")]))


def send_burst(session, match):
    s = connect(session.workdir, "u0.sock")
    s.sendall(bytes(range(ord("A"), ord("A") + 20)))
    session.result.data["burst_sock"] = s  # closed with the run


SCENARIOS.append(
    Scenario("udi-irq-preprocessing", image="test", append="ktest=udi_irq", until=None, exit="pass", timeout=60,
             extra=serial_dev("u0", "u0.sock", "pci-serial,chardev=u0") +
             [Action(r"ktest: udi irq ready", send_burst)],
             expect=[r"ktest: udi irq \d+ interrupts for 20 events", r"ktest: \d+ passed, 0 failed"]))


def bench_figures(build):
    """bench.py: the environment's own figures (suite bench_udi, with a
    pci-serial to map) and 64 KiB each way through pci-serial, as the
    udi-uart scenario measures them."""
    import os
    import tempfile
    import boottest
    import qemu
    out = []
    with tempfile.TemporaryDirectory(prefix="kovra-bench-udi-") as tmp:
        result = qemu.boot(os.path.join(build, "kovra-test.elf"), os.path.join(tmp, "run"),
                           append="ktest=bench_udi", extra=["-device", "pci-serial"], timeout=120)
        out += re.findall(r"^bench: (\S+) (\S+)$", result.text, re.M)
    sc = next(s for s in SCENARIOS if s.name == "udi-uart")
    sc.image_path = boottest.image_for(build, sc)
    with tempfile.TemporaryDirectory(prefix="kovra-bench-uart-") as tmp:
        mods = []
        for fname, contents, args in sc.modules:
            path = os.path.join(tmp, fname)
            with open(path, "wb") as f:
                f.write(contents)
            mods.append((path, ""))
        result = qemu.boot(sc.image_path, os.path.join(tmp, "run"), append=sc.append, modules=mods,
                           extra=sc.extra, timeout=sc.timeout)
        d = result.data
        if "in_seconds" in d:
            out.append(("udi.uart_64k_in_paced_s", f"{d['in_seconds']:.2f}"))
            out.append(("udi.uart_64k_out_s", f"{d['out_seconds']:.2f}"))
    return out


def linux_bench_figures(build):
    """The same 64 KiB each way through pci-serial with Linux i386's 8250
    driver (dd with bs=1 in, one write out), for bench.py."""
    import os
    import tempfile
    from linux_peer import LinuxPeer
    peer = LinuxPeer(build)
    script = r"""
T=$(dmesg | sed -n 's/.*0000:00:[0-9a-f.:]*: \(ttyS[0-9]*\) at I\/O.*/\1/p' | head -1)
stty -F /dev/$T raw -echo -crtscts -ixon 115200
echo "PORT $T READY"
dd if=/dev/$T of=/tmp/in bs=1 count=65536 2>/dev/null
echo IN-DONE
dd if=/tmp/in of=/dev/$T bs=65536 count=1 2>/dev/null
sleep 2
"""
    initrd = peer.initramfs("udi-uart-bench", script=script)
    with tempfile.TemporaryDirectory(prefix="kovra-bench-linux-uart-") as tmp:
        sock = os.path.join(tmp, "u0.sock")
        proc = peer.start(initrd, ["-chardev", f"socket,id=u0,path={sock},server=on,wait=off",
                                   "-device", "pci-serial,chardev=u0"])
        try:
            proc.expect(r"PORT ttyS\d+ READY", timeout=120)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(sock)
            s.settimeout(30)
            payload = bytes(random.Random(5).getrandbits(8) for _ in range(RAW_BYTES))
            t0 = time.time()
            s.sendall(payload)
            proc.expect(r"IN-DONE", timeout=120)
            t_in = time.time() - t0
            t0 = time.time()
            got = recv_exact(s, RAW_BYTES)
            t_out = time.time() - t0
            s.close()
            if got != payload:
                return []
            return [("linux.uart_64k_in_bs1_s", f"{t_in:.2f}"), ("linux.uart_64k_out_s", f"{t_out:.2f}")]
        except (OSError, TimeoutError):
            return []
        finally:
            proc.stop()
