"""bench.py's network card figures, each card model beside Linux i386 on
the same qemu model.

TCP: slirp (restrict=on, a 127.0.0.1 hostfwd to the guest's port 5001)
carries a bulk transfer each way. The guest runs the protocol of the
test-image suite bench_nics, or of nicbench_peer.c under Linux; the MB/s
figures are host wall time (connect to the last byte or the guest's
"done"), the _guest ones the guest's own clock.

Ping: the guest's card sits on a dgram netdev whose other end is a UDP
socket here; ICMP echo requests go as hand-built Ethernet frames to
10.0.3.15 (the peer answers the guest's ARP for 10.0.3.1), 50 timed after
a warm-up. Under Kovra the suite netpeer holds the address.

A figure that cannot be measured reads "n/a (reason)".
"""
import os
import re
import socket
import statistics
import struct
import tempfile
import time

import nicpeer
import qemu

MAC = "52:54:00:12:34:56"
GUEST_IP = bytes([10, 0, 3, 15])
PEER_IP = bytes([10, 0, 3, 1])
MIB = 1 << 20
ECHOES = 50

# model: (qemu -device, Linux modules, bytes each way)
MODELS = {
    "virtio-legacy": ("virtio-net-pci,disable-modern=on", ["virtio_pci", "virtio_net"], 16 * MIB),
    "rtl8139": ("rtl8139", ["8139cp"], 16 * MIB),
    "ne2k_pci": ("ne2k_pci", ["ne2k-pci"], 2 * MIB),
    "pcnet": ("pcnet", ["pcnet32"], 16 * MIB),
    "i82559er": ("i82559er", ["e100"], 16 * MIB),
}

TRANSFER_LIMIT = 150  # seconds one transfer may take before it is n/a
GUEST_LINE = re.compile(r"nicbench (in|out) (\d+) bytes (\d+) ms")

LINUX_SCRIPT = """\
mode=$(sed -n 's/.*nicbench=\\([a-z]*\\).*/\\1/p' /proc/cmdline)
if [ "$mode" = ping ]; then
    ifconfig eth0 10.0.3.15 netmask 255.255.255.0 up
    echo nicbench ready
    sleep 600
else
    ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up
    route add default gw 10.0.2.2
    /nicbench_peer
fi
"""


class NA(Exception):
    """A figure that could not be measured; str() is the reason."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def slirp_args(device, port):
    return ["-netdev", f"user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:{port}-:5001",
            "-device", f"{device},netdev=n0,mac={MAC}"]


# ---- TCP through hostfwd ------------------------------------------------------------

def _connect(port, command, count):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.settimeout(30)
    s.sendall(command + struct.pack(">I", count))
    return s


def tcp_in(port, count):
    """Seconds to send COUNT bytes and hear the guest's "done"."""
    block = bytes(range(256)) * 256
    start = time.perf_counter()
    with _connect(port, b"R", count) as s:
        left = count
        while left:
            n = min(left, len(block))
            s.sendall(block[:n])
            left -= n
            if time.perf_counter() - start > TRANSFER_LIMIT:
                raise NA("timeout")
        reply = b""
        while not reply.endswith(b"\n"):
            d = s.recv(16)
            if not d:
                raise NA(f"no done from the guest ({reply!r})")
            reply += d
    if reply != b"done\n":
        raise NA(f"guest answered {reply!r}")
    return time.perf_counter() - start


def tcp_out(port, count):
    """Seconds to receive COUNT bytes from the guest, to its close."""
    start = time.perf_counter()
    got = 0
    with _connect(port, b"S", count) as s:
        while True:
            d = s.recv(1 << 16)
            if not d:
                break
            got += len(d)
            if time.perf_counter() - start > TRANSFER_LIMIT:
                raise NA("timeout")
    if got != count:
        raise NA(f"{got} of {count} bytes")
    return time.perf_counter() - start


def tcp_quit(port):
    try:
        _connect(port, b"Q", 0).close()
    except OSError:
        pass


def mb_s(count, seconds):
    return f"{count / 1e6 / seconds:.2f}"


def run_transfers(port, count, figures):
    """Both transfers; fills figures["h2g"] and figures["g2h"]."""
    for key, fn in (("h2g", tcp_in), ("g2h", tcp_out)):
        try:
            figures[key] = mb_s(count, fn(port, count))
        except NA as e:
            figures[key] = f"n/a ({e})"
        except OSError as e:
            figures[key] = f"n/a ({type(e).__name__}: {e})"
    tcp_quit(port)


def guest_figures(text, count, figures):
    """The guest's own times from its "nicbench in/out" lines."""
    seen = {m.group(1): (int(m.group(2)), int(m.group(3))) for m in GUEST_LINE.finditer(text)}
    for key, word in (("h2g_guest", "in"), ("g2h_guest", "out")):
        if word not in seen:
            figures[key] = "n/a (no guest line)"
        elif seen[word][0] != count:
            figures[key] = f"n/a ({seen[word][0]} of {count} bytes)"
        else:
            figures[key] = mb_s(count, max(seen[word][1], 1) / 1000)


# ---- ping from the dgram peer -------------------------------------------------------

def _checksum(data):
    if len(data) & 1:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def echo_request(guest_mac, ident, seq):
    payload = bytes(range(56))
    icmp = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + payload
    icmp = icmp[:2] + struct.pack("!H", _checksum(icmp)) + icmp[4:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), seq, 0, 64, 1, 0, PEER_IP, GUEST_IP)
    ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
    return guest_mac + nicpeer.PEER_MAC + b"\x08\x00" + ip + icmp


def arp_reply(frame):
    """The answer to an ARP request for the peer's address, or None."""
    if len(frame) < 42 or frame[12:14] != b"\x08\x06" or frame[20:22] != b"\x00\x01" or frame[38:42] != PEER_IP:
        return None
    return (frame[6:12] + nicpeer.PEER_MAC + b"\x08\x06" + struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) +
            nicpeer.PEER_MAC + PEER_IP + frame[22:28] + frame[28:32])


def is_echo_reply(frame, ident, seq):
    if len(frame) < 34 or frame[12:14] != b"\x08\x00" or frame[23] != 1:
        return False
    icmp = frame[14 + (frame[14] & 15) * 4:]
    return len(icmp) >= 8 and icmp[0] == 0 and struct.unpack("!HH", icmp[4:8]) == (ident, seq)


class Pinger:
    def __init__(self):
        self.link = nicpeer.FramePeer(MAC)  # its sockets and netdev only
        self.guest_mac = self.link.guest_mac
        self.ident = os.getpid() & 0xFFFF
        self.seq = 0

    def netdev(self):
        return self.link.netdev("n0")

    def echo(self, timeout):
        """One echo's round trip in seconds, or None when lost."""
        self.seq = (self.seq + 1) & 0xFFFF
        sock = self.link.sock
        frame = echo_request(self.guest_mac, self.ident, self.seq)
        start = time.perf_counter()
        sock.sendto(frame, ("127.0.0.1", self.link.qemu_port))
        while True:
            left = start + timeout - time.perf_counter()
            if left <= 0:
                return None
            sock.settimeout(left)
            try:
                got = sock.recv(65536)
            except socket.timeout:
                return None
            if is_echo_reply(got, self.ident, self.seq):
                return time.perf_counter() - start
            reply = arp_reply(got)
            if reply:
                sock.sendto(reply, ("127.0.0.1", self.link.qemu_port))

    def measure(self, figures):
        deadline = time.time() + 20
        while self.echo(0.5) is None:
            if time.time() > deadline:
                figures["ping_median"] = figures["ping_min"] = "n/a (no echo reply)"
                return
        for _ in range(3):
            self.echo(1.0)
        rtts = [r for r in (self.echo(1.0) for _ in range(ECHOES)) if r is not None]
        if len(rtts) < ECHOES // 2:
            figures["ping_median"] = figures["ping_min"] = f"n/a ({ECHOES - len(rtts)} of {ECHOES} lost)"
            return
        figures["ping_median"] = f"{statistics.median(rtts) * 1e6:.0f}"
        figures["ping_min"] = f"{min(rtts) * 1e6:.0f}"


# ---- the two sides ------------------------------------------------------------------

def kovra_side(build, device, count):
    figures = {}
    image = os.path.join(build, "kovra-test.elf")
    with tempfile.TemporaryDirectory(prefix="kovra-bench-nic-") as tmp:
        port = free_port()
        result = qemu.boot(image, os.path.join(tmp, "tcp"), append="ktest=bench_nics",
                           timeout=2 * TRANSFER_LIMIT + 60, until=r"ktest: \d+ passed",
                           extra=slirp_args(device, port) + [
                               qemu.Action(r"ktest: nicbench listening",
                                           lambda session, m: run_transfers(port, count, figures))])
        if "h2g" not in figures:
            why = "panic" if result.panicked else "timeout" if result.timed_out else "suite did not listen"
            figures["h2g"] = figures["g2h"] = f"n/a ({why})"
        guest_figures(result.text, count, figures)

        pinger = Pinger()
        qemu.boot(image, os.path.join(tmp, "ping"), append="ktest=netpeer", timeout=90,
                  until=r"ktest: netpeer ready",
                  extra=["-netdev", pinger.netdev(), "-device", f"{device},netdev=n0,mac={MAC}",
                         qemu.Action(r"ktest: netpeer ready", lambda session, m: pinger.measure(figures))])
        figures.setdefault("ping_median", "n/a (netpeer did not start)")
        figures.setdefault("ping_min", figures["ping_median"])
    return figures


def linux_side(build, device, modules, count, model):
    from linux_peer import LinuxPeer
    figures = {}
    peer = LinuxPeer(build)
    here = os.path.dirname(os.path.abspath(__file__))
    prog = peer.static_program(os.path.join(here, "nicbench_peer.c"), "nicbench_peer")
    initrd = peer.initramfs(f"nicbench-{model}", modules=modules, script=LINUX_SCRIPT,
                            files={"/nicbench_peer": prog})
    port = free_port()
    proc = peer.start(initrd, slirp_args(device, port), append="nicbench=tcp")
    try:
        proc.expect(r"nicbench listening", timeout=120)
        run_transfers(port, count, figures)
        try:
            proc.expect(r"nicbench done", timeout=10)
        except TimeoutError:
            pass
    except TimeoutError:
        figures["h2g"] = figures["g2h"] = "n/a (peer did not listen)"
    finally:
        proc.stop()
    guest_figures(proc.text, count, figures)

    pinger = Pinger()
    proc = peer.start(initrd, ["-netdev", pinger.netdev(), "-device", f"{device},netdev=n0,mac={MAC}"],
                      append="nicbench=ping")
    try:
        proc.expect(r"nicbench ready", timeout=120)
        pinger.measure(figures)
    except TimeoutError:
        figures["ping_median"] = figures["ping_min"] = "n/a (peer did not start)"
    finally:
        proc.stop()
    return figures


FIGURES = [("h2g", "tcp_h2g_mb_s"), ("g2h", "tcp_g2h_mb_s"), ("h2g_guest", "tcp_h2g_guest_mb_s"),
           ("g2h_guest", "tcp_g2h_guest_mb_s"), ("ping_median", "ping_median_us"), ("ping_min", "ping_min_us")]


def bench_figures(build, models=None):
    """(name, value) pairs: Kovra's nic.<model>.<figure> beside Linux's
    linux.nic.<model>.<figure>."""
    out = []
    for model in models or MODELS:
        device, modules, count = MODELS[model]
        sides = {}
        for side, fn in (("kovra", lambda: kovra_side(build, device, count)),
                         ("linux", lambda: linux_side(build, device, modules, count, model))):
            try:
                sides[side] = fn()
            except Exception as e:  # a figure, never a failure
                sides[side] = {}
                reason = (str(e).splitlines() or [""])[0][:80]
                sides[side + "_error"] = f"n/a ({type(e).__name__}: {reason})"
        for key, name in FIGURES:
            for side, prefix in (("kovra", ""), ("linux", "linux.")):
                value = sides[side].get(key, sides.get(side + "_error", "n/a (not measured)"))
                out.append((f"{prefix}nic.{model}.{name}", value))
    return out


if __name__ == "__main__":
    import sys
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    for name, value in bench_figures(build, sys.argv[2:] or None):
        print(f"{name} {value}")
