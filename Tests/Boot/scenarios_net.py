"""The network stack: the E1000 driver and the IP stack against qemu's
device model, slirp (always restrict=on, forwards on 127.0.0.1 only), a
scapy peer and a Linux i386 peer; pcaps are read back with tshark."""
import hashlib
import os
import random
import socket
import subprocess
import threading
import zlib

import checks
from boottest import Scenario, ktest
from qemu import Action

SLIRP = "user,id=n0,restrict=on"
MAC = "52:54:00:12:34:56"
ONE_MIB = 1 << 20


def e1000(netdev=SLIRP, mac=MAC, extra=()):
    return ["-netdev", netdev, "-device", f"e1000,netdev=n0,mac={mac}", *extra]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pcap_args(name="n0"):
    return ["-object", f"filter-dump,id=f{name},netdev={name},file={{workdir}}/{name}.pcap"]


def tshark_bad_checksums(pcap, src):
    """Frames sent by `src` (an IPv4 address) whose IP, TCP or UDP checksum
    tshark finds bad."""
    out = subprocess.run(
        ["tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
         "-o", "udp.check_checksum:TRUE", "-Y",
         f"ip.src=={src} && (ip.checksum.status==0 || tcp.checksum.status==0 || udp.checksum.status==0)",
         "-T", "fields", "-e", "frame.number"],
        capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise checks.CheckFailed(f"tshark: {out.stderr.strip()}")
    return [l for l in out.stdout.split() if l]


def no_bad_checksums(src):
    def no_bad_checksums_from(result, scenario):
        pcap = os.path.join(result.workdir, "n0.pcap")
        if not os.path.exists(pcap):
            raise checks.CheckFailed("no pcap")
        bad = tshark_bad_checksums(pcap, src)
        if bad:
            raise checks.CheckFailed(f"frames with bad checksums: {bad[:10]}")
    return no_bad_checksums_from


class SlirpTCP(Scenario):
    """The guest downloads 1 MiB through guestfwd, echoes 1 MiB through
    hostfwd and serves 30 short connections; the host side runs here."""

    def __init__(self, name):
        self._extra = None
        super().__init__(name, image="test", append="ktest=netslirptcp", until=None, exit="pass",
                         timeout=90,
                         expect=[r"ktest: netslirp guestfwd (\d+) bytes crc ([0-9A-Fa-f]{8})",
                                 r"ktest: netslirp echoed 1048576", r"ktest: netslirp live 0",
                                 r"ktest: \d+ passed, 0 failed"],
                         checks=[self.check_download, self.check_echo, self.check_short,
                                 no_bad_checksums("10.0.2.15")])
        rng = random.Random(1234)
        self.payload = bytes(rng.getrandbits(8) for _ in range(ONE_MIB))

    @property
    def extra(self):
        if self._extra is None:
            self._extra = self._start()
        return self._extra

    @extra.setter
    def extra(self, value):
        pass

    def _start(self):
        self.results = {}
        # guestfwd connects to its server when qemu starts.
        lsock = socket.socket()
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(1)
        gport = lsock.getsockname()[1]

        def serve_download():
            conn, _ = lsock.accept()
            with conn:
                # Wait for the guest's connection to reach us through slirp:
                # slirp only passes data once the guest has connected.
                conn.sendall(self.payload)
            lsock.close()
        threading.Thread(target=serve_download, daemon=True).start()
        self.hport = free_port()
        netdev = (f"{SLIRP},hostfwd=tcp:127.0.0.1:{self.hport}-10.0.2.15:80,"
                  f"guestfwd=tcp:10.0.2.100:1234-tcp:127.0.0.1:{gport}")
        return [*e1000(netdev), *pcap_args(), Action(r"ktest: netslirp listening", self.drive)]

    def drive(self, session, match):
        threading.Thread(target=self._drive, daemon=True).start()

    def _drive(self):
        try:
            s = socket.create_connection(("127.0.0.1", self.hport), timeout=30)
            s.settimeout(60)
            got = bytearray()

            def reader():
                while True:
                    d = s.recv(65536)
                    if not d:
                        return
                    got.extend(d)
            r = threading.Thread(target=reader, daemon=True)
            r.start()
            s.sendall(self.payload)
            s.shutdown(socket.SHUT_WR)
            r.join(60)
            s.close()
            self.results["echo"] = hashlib.sha256(bytes(got)).hexdigest()
            replies = []
            for i in range(30):
                with socket.create_connection(("127.0.0.1", self.hport), timeout=10) as k:
                    k.sendall(b"ping\n")
                    data = b""
                    while not data.endswith(b"\n"):
                        d = k.recv(100)
                        if not d:
                            break
                        data += d
                    replies.append(data)
            self.results["short"] = replies
        except Exception as e:  # reported by the checks
            self.results["error"] = repr(e)

    def check_download(self, result, scenario):
        import re
        m = re.search(r"ktest: netslirp guestfwd (\d+) bytes crc ([0-9A-Fa-f]{8})", result.text)
        if not m:
            raise checks.CheckFailed("no download line")
        want = (ONE_MIB, f"{zlib.crc32(self.payload):08x}")
        if (int(m.group(1)), m.group(2).lower()) != want:
            raise checks.CheckFailed(f"download {m.groups()} != {want}")

    def check_echo(self, result, scenario):
        if self.results.get("echo") != hashlib.sha256(self.payload).hexdigest():
            raise checks.CheckFailed(f"echo mismatch {self.results}")

    def check_short(self, result, scenario):
        want = [f"ok {i:02d}\n".encode() for i in range(30)]
        if self.results.get("short") != want:
            raise checks.CheckFailed(f"short connections: {self.results.get('short')} {self.results.get('error')}")


SCENARIOS = [
    ktest("net-slirp-ping", "netslirp", extra=[*e1000(), *pcap_args()], timeout=60,
          expect=[r"Adapter 0: E1000 52:54:00:12:34:56", r"ktest: netslirp pings 5"],
          checks=[no_bad_checksums("10.0.2.15")]),
    SlirpTCP("net-slirp-tcp"),
]


# ---- The scapy peer and its hostile frames ----------------------------------------------

GUEST = "10.0.3.15"
PEER = "10.0.3.1"


def hostile_rows():
    """(name, frame, what must not come back or None). After each row the
    guest must still answer a ping, to the peer's own MAC address."""
    import netpeer
    from scapy.all import ARP, ICMP, IP, TCP, UDP, Ether, IPv6, IPv6ExtHdrHopByHop, Raw
    eth = Ether(dst=MAC, src=netpeer.PEER_MAC)
    ip = IP(src=PEER, dst=GUEST)
    body = Raw(b"x" * 32)

    def echo_reply(ident):
        return lambda e: e.haslayer(ICMP) and e[ICMP].type == 0 and e[ICMP].id == ident

    def udp_from_7(e):
        return e.haslayer(UDP) and e[UDP].sport == 7

    def tcp_rst(e):
        return e.haslayer(TCP) and e[TCP].flags & 0x04

    rows = [
        ("ihl_4", eth / bytes(IP(src=PEER, dst=GUEST, ihl=4) / ICMP(id=0x4001) / body), echo_reply(0x4001)),
        ("ihl_15_short", eth / bytes(IP(src=PEER, dst=GUEST, ihl=15) / ICMP(id=0x4002)), echo_reply(0x4002)),
        ("totlen_big", eth / IP(src=PEER, dst=GUEST, len=1000) / ICMP(id=0x4003) / body, echo_reply(0x4003)),
        ("totlen_small", eth / IP(src=PEER, dst=GUEST, len=10) / ICMP(id=0x4004) / body, echo_reply(0x4004)),
        ("fragment", eth / IP(src=PEER, dst=GUEST, flags="MF") / ICMP(id=0x4005) / body, echo_reply(0x4005)),
        ("frag_offset", eth / IP(src=PEER, dst=GUEST, frag=10) / ICMP(id=0x4006) / body, echo_reply(0x4006)),
        ("icmp_4_bytes", eth / IP(src=PEER, dst=GUEST, proto=1) / Raw(b"\x08\x00\xf7\xff"), None),
        ("icmp_unreach_short", eth / ip / ICMP(type=3, code=3) / Raw(b"\x45\x00\x00"), None),
        ("icmp_unreach_ihl15", eth / ip / ICMP(type=3, code=3) / Raw(bytes(IP(ihl=15, src=GUEST, dst=PEER))[:20]),
         None),
        ("icmp_bad_cksum", eth / ip / ICMP(id=0x4007, chksum=0x1234) / body, echo_reply(0x4007)),
        ("udp_len_0", eth / ip / UDP(sport=9, dport=7, len=0) / body, udp_from_7),
        ("udp_len_7", eth / ip / UDP(sport=9, dport=7, len=7) / body, udp_from_7),
        ("udp_len_long", eth / ip / UDP(sport=9, dport=7, len=8 + 33) / body, udp_from_7),
        ("udp_len_ffff", eth / ip / UDP(sport=9, dport=7, len=0xFFFF) / body, udp_from_7),
        ("udp_bad_cksum", eth / ip / UDP(sport=9, dport=7, chksum=0x1234) / body, udp_from_7),
        ("tcp_off_4", eth / ip / TCP(sport=9, dport=4444, dataofs=4, flags="S"), tcp_rst),
        ("tcp_off_15", eth / ip / TCP(sport=9, dport=4444, dataofs=15, flags="S"), tcp_rst),
        ("tcp_bad_cksum", eth / ip / TCP(sport=9, dport=4444, flags="S", chksum=0x1234), tcp_rst),
        ("ipv6_hbh_past_end", Ether(dst=MAC, src=netpeer.PEER_MAC) /
         bytes(IPv6(src="fe80::2", dst="fe80::1") / IPv6ExtHdrHopByHop(len=200) / TCP())[:80], None),
        ("ipv6_plen_ffff", Ether(dst=MAC, src=netpeer.PEER_MAC) / IPv6(src="fe80::2", dst="fe80::1", plen=0xFFFF) /
         TCP(), None),
        ("arp_broadcast_sender", Ether(dst=MAC, src=netpeer.PEER_MAC) /
         ARP(op=2, hwsrc="ff:ff:ff:ff:ff:ff", psrc=PEER, hwdst=MAC, pdst=GUEST), None),
        ("arp_zero_sender", Ether(dst=MAC, src=netpeer.PEER_MAC) /
         ARP(op=2, hwsrc="00:00:00:00:00:00", psrc=PEER, hwdst=MAC, pdst=GUEST), None),
        ("arp_multicast_request", Ether(dst="ff:ff:ff:ff:ff:ff", src=netpeer.PEER_MAC) /
         ARP(op=1, hwsrc="01:00:5e:00:00:01", psrc=PEER, pdst=GUEST), None),
        ("eth_10_bytes", b"\x00" * 10, None),
        ("eth_header_only", bytes(Ether(dst=MAC, src=netpeer.PEER_MAC, type=0x0800)), None),
        ("protocol_50", eth / IP(src=PEER, dst=GUEST, proto=50) / body, None),
        ("ttl0_broadcast", eth / IP(src=PEER, dst="10.0.3.255", ttl=0) / ICMP(id=0x4008) / body, None),
    ]
    return rows


class PeerScenario(Scenario):
    """Boots the netpeer suite against a StreamPeer and runs `drive` once
    the guest is up; `drive` leaves its findings in self.results."""

    def __init__(self, name, drive, expect=(), checks_=(), timeout=90):
        self._extra = None
        self._drive_fn = drive
        super().__init__(name, image="test", append="ktest=netpeer", until=None, exit="pass", timeout=timeout,
                         expect=[r"ktest: netpeer ready", *expect, r"ktest: netpeer done",
                                 r"ktest: \d+ passed, 0 failed"],
                         checks=[self.check_results, no_bad_checksums(GUEST), *checks_])

    @property
    def extra(self):
        if self._extra is None:
            import netpeer
            self.peer = netpeer.StreamPeer(PEER)
            self.results = {"failures": ["peer never ran"]}
            self._extra = [*e1000(self.peer.netdev()), *pcap_args(),
                           Action(r"ktest: netpeer ready", self._go)]
        return self._extra

    @extra.setter
    def extra(self, value):
        pass

    def _go(self, session, match):
        def run():
            failures = []
            try:
                self._drive_fn(self.peer, failures, self.results)
            except Exception as e:  # reported by check_results
                failures.append(f"peer: {e!r}")
            self.results["failures"] = failures
            from scapy.all import IP, UDP, Ether, Raw
            import netpeer
            self.peer.send(Ether(dst=MAC, src=netpeer.PEER_MAC) / IP(src=PEER, dst=GUEST) /
                           UDP(sport=9, dport=7) / Raw(b"quit"))
        threading.Thread(target=run, daemon=True).start()

    def check_results(self, result, scenario):
        if self.results.get("failures"):
            raise checks.CheckFailed("; ".join(self.results["failures"][:8]))


def load(layer):
    """A layer's own payload, without the link's padding."""
    from scapy.all import Raw
    return layer[Raw].load if layer.haslayer(Raw) else b""


def ping(peer, ident, failures, label, size=32):
    import netpeer
    from scapy.all import ICMP, IP, Ether, Raw
    peer.drain()
    data = bytes((ident + i) & 0xFF for i in range(size))
    peer.send(Ether(dst=MAC, src=netpeer.PEER_MAC) / IP(src=PEER, dst=GUEST) / ICMP(id=ident, seq=1) / Raw(data))
    r = peer.wait_for(lambda e: e.haslayer(ICMP) and e[ICMP].type == 0 and e[ICMP].id == ident, timeout=3)
    if r is None:
        failures.append(f"{label}: no echo reply")
    elif r.dst != netpeer.PEER_MAC:
        failures.append(f"{label}: reply went to {r.dst}")
    elif load(r[ICMP]) != data:
        failures.append(f"{label}: echo data differs")
    return r


def drive_hostile(peer, failures, results):
    ping(peer, 1, failures, "first ping")
    for i, (name, frame, forbidden) in enumerate(hostile_rows()):
        peer.drain()
        peer.send_raw(bytes(frame))
        if forbidden is not None and peer.wait_for(forbidden, timeout=0.5) is not None:
            failures.append(f"{name}: answered")
        ping(peer, 100 + i, failures, f"ping after {name}")


def drive_edges(peer, failures, results):
    """ARP, an options header, UDP echo sizes, the 65-address cache and
    the RST answer to a closed port."""
    import netpeer
    from scapy.all import ARP, ICMP, IP, TCP, UDP, Ether, IPOption, Raw
    eth = Ether(dst=MAC, src=netpeer.PEER_MAC)
    peer.drain()
    peer.send(Ether(dst="ff:ff:ff:ff:ff:ff", src=netpeer.PEER_MAC) /
              ARP(op=1, hwsrc=netpeer.PEER_MAC, psrc=PEER, pdst=GUEST))
    r = peer.wait_for(lambda e: e.haslayer(ARP) and e[ARP].op == 2, timeout=3)
    if r is None or r[ARP].hwsrc != MAC or r[ARP].psrc != GUEST or r.dst != netpeer.PEER_MAC:
        failures.append(f"ARP reply: {r.summary() if r else None}")
    # Echo with IP options: the data starts after them.
    peer.drain()
    data = b"options-data-1234"
    peer.send(eth / IP(src=PEER, dst=GUEST, options=[IPOption(b"\x01\x01\x01\x00")]) / ICMP(id=77) / Raw(data))
    r = peer.wait_for(lambda e: e.haslayer(ICMP) and e[ICMP].type == 0 and e[ICMP].id == 77, timeout=3)
    if r is None or load(r[ICMP]) != data:
        failures.append("echo through IP options")
    for size in (0, 1, 1472):
        peer.drain()
        payload = bytes(i & 0xFF for i in range(size))
        peer.send(eth / IP(src=PEER, dst=GUEST) / UDP(sport=4000 + size, dport=7) / Raw(payload))
        r = peer.wait_for(lambda e: e.haslayer(UDP) and e[UDP].dport == 4000 + size, timeout=3)
        if r is None or load(r[UDP]) != payload:
            failures.append(f"UDP echo {size}")
    # A SYN to a closed port: RST|ACK acknowledging the SYN.
    peer.drain()
    peer.send(eth / IP(src=PEER, dst=GUEST) / TCP(sport=5555, dport=4444, seq=1000, flags="S"))
    r = peer.wait_for(lambda e: e.haslayer(TCP) and e[TCP].dport == 5555, timeout=3)
    if r is None or r[TCP].flags != 0x14 or r[TCP].ack != 1001:
        failures.append(f"RST for a closed port: {r[TCP].flags if r else None}")
    # 65 senders on the link: the cache recycles, pings still go out.
    for i in range(65):
        peer.send(Ether(dst=MAC, src=f"52:54:00:cc:00:{i:02x}") /
                  ARP(op=2, hwsrc=f"52:54:00:cc:00:{i:02x}", psrc=f"10.0.3.{100 + i}", hwdst=MAC, pdst=GUEST))
    ping(peer, 900, failures, "ping after 65 addresses")
    ping(peer, 901, failures, "ping 1472", size=1472)


SCENARIOS += [
    PeerScenario("net-peer-hostile", drive_hostile, expect=[r"Unknown Protocol 50"]),
    PeerScenario("net-peer-edges", drive_edges),
]

SCENARIOS += [
    ktest("net-user", "netuser", extra=e1000(), timeout=120,
          expect=[r"utest: ut_net \d+ passed, 0 failed", r"ktest: netuser done"]),
]


# ---- A Linux i386 peer -------------------------------------------------------------------

LINUX_SCRIPT = """for s in 0 56 1472; do
  ping -c 5 -s $s -W 2 10.0.5.15 | grep -o '[0-9]* packets received' | sed "s/^/ping-$s /"
done
wget -q -O /tmp/dl http://10.0.5.15/pattern; echo "dl $(wc -c < /tmp/dl) $(sha256sum /tmp/dl | cut -d' ' -f1)"
nc 10.0.5.15 81 < /up > /dev/null; echo up-done
sleep 8
"""


def pattern(n):
    return bytes(((i * 7) + (i >> 8)) & 0xFF for i in range(n))


class LinuxScenario(Scenario):
    def __init__(self, name):
        self._extra = None
        super().__init__(name, image="test", append="ktest=netlinux", until=None, exit="pass", timeout=150,
                         expect=[r"ktest: netlinux ready", r"ktest: netlinux sent",
                                 r"ktest: netlinux got 1048576 bytes", r"ktest: netlinux pings 10",
                                 r"ktest: netlinux refused in \d+ ms", r"ktest: \d+ passed, 0 failed"],
                         checks=[self.check_linux, no_bad_checksums("10.0.5.15"), self.check_upload,
                                 self.check_fin_ack])

    @property
    def extra(self):
        if self._extra is None:
            import linuxpeer
            self.port = free_port()
            rng = random.Random(99)
            self.upload = bytes(rng.getrandbits(8) for _ in range(ONE_MIB))
            import tempfile
            fd, self.upload_path = tempfile.mkstemp(prefix="kovra-up-")
            with os.fdopen(fd, "wb") as f:
                f.write(self.upload)
            build = os.environ.get("KOVRA_BUILD", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "..", "..", "build"))
            self.linux = linuxpeer.NetPeer(build, "net-linux", self.port, "10.0.5.2", "10.0.5.15", LINUX_SCRIPT,
                                           files={"/up": self.upload_path})
            self._extra = ["-netdev", f"socket,id=n0,listen=127.0.0.1:{self.port}",
                           "-device", f"e1000,netdev=n0,mac={MAC}", *pcap_args(),
                           Action(r"ktest: netlinux ready", lambda s, m: self.linux.start())]
        return self._extra

    @extra.setter
    def extra(self, value):
        pass

    def check_linux(self, result, scenario):
        import re
        text = self.linux.wait(60) or ""
        with open(os.path.join(result.workdir, "linux.log"), "w") as f:
            f.write(text + (self.linux.error or ""))
        for s in (0, 56, 1472):
            if f"ping-{s} 5 packets received" not in text:
                raise checks.CheckFailed(f"Linux ping -s {s} lost packets: {text[-1500:]}")
        m = re.search(r"dl (\d+) ([0-9a-f]{64})", text)
        want = hashlib.sha256(pattern(ONE_MIB)).hexdigest()
        if not m or int(m.group(1)) != ONE_MIB or m.group(2) != want:
            raise checks.CheckFailed(f"download to Linux: {m.groups() if m else text[-800:]}")

    def check_upload(self, result, scenario):
        import re
        m = re.search(r"ktest: netlinux got (\d+) bytes crc ([0-9A-Fa-f]{8})", result.text)
        if not m or m.group(2).lower() != f"{zlib.crc32(self.upload):08x}":
            raise checks.CheckFailed(f"upload from Linux: {m.groups() if m else None}")

    def check_fin_ack(self, result, scenario):
        """Every connection ends with FIN|ACK from each side and no RST,
        except the one refused on purpose (port 9)."""
        pcap = os.path.join(result.workdir, "n0.pcap")
        out = subprocess.run(["tshark", "-r", pcap, "-Y", "tcp.flags.fin==1 || tcp.flags.reset==1", "-T", "fields",
                              "-e", "ip.src", "-e", "tcp.srcport", "-e", "tcp.dstport", "-e", "tcp.flags"],
                             capture_output=True, text=True, timeout=60).stdout.split("\n")
        fins = {(l.split()[0], l.split()[1]) for l in out if l.strip() and int(l.split()[3], 16) & 0x11 == 0x11}
        rsts = [l for l in out if l.strip() and int(l.split()[3], 16) & 0x04 and "\t9\t" not in l + "\t"
                and l.split()[1] != "9" and l.split()[2] != "9"]
        for port in ("80", "81"):
            if ("10.0.5.15", port) not in fins:
                raise checks.CheckFailed(f"no FIN|ACK from Kovra on {port}: {out}")
        if not any(src == "10.0.5.2" for src, _ in fins):
            raise checks.CheckFailed("no FIN|ACK from Linux")
        if rsts:
            raise checks.CheckFailed(f"resets: {rsts}")


SCENARIOS += [LinuxScenario("net-linux")]


# ---- E1000 against qemu's device model -------------------------------------------------------

def card_lines_match_qemu(result, scenario):
    """Each "Adapter N: E1000 MAC" line names a card qemu has (HMP info
    network), and the two cards share their interrupt line."""
    import re
    info = result.data.get("network", "")
    qemu_macs = set(re.findall(r"macaddr=([0-9a-f:]{17})", info))
    ours = [m.lower() for m in re.findall(r"Adapter \d+: E1000 ([0-9A-F:]{17})", result.text)]
    if len(ours) != 2 or set(ours) != qemu_macs:
        raise checks.CheckFailed(f"adapters {ours} vs qemu {qemu_macs}")
    irqs = re.findall(r"\[E1000   \] 0 - Card \d+: 0x[0-9A-F]+ IRQ (\d+)", result.text)
    if len(irqs) != 2 or irqs[0] != irqs[1]:
        raise checks.CheckFailed(f"interrupt lines {irqs}")


def take_info_network(session, match):
    session.result.data["network"] = session.qmp.command("human-monitor-command",
                                                         **{"command-line": "info network"})


SCENARIOS += [
    ktest("net-e1000-two", "nete1000two", timeout=60,
          extra=["-netdev", SLIRP, "-device", f"e1000,netdev=n0,mac={MAC},addr=3",
                 "-netdev", "user,id=n1,restrict=on,net=10.0.9.0/24",
                 "-device", "e1000,netdev=n1,mac=52:54:00:12:34:57,addr=7",
                 Action(r"Adapter 1: E1000", take_info_network)],
          expect=[r"Adapter 0: E1000 52:54:00:12:34:56", r"Adapter 1: E1000 52:54:00:12:34:57",
                  r"ktest: nete1000 pings 5 5"],
          checks=[card_lines_match_qemu]),
    ktest("net-e1000-unsupported", "nete1000none", timeout=30,
          extra=["-netdev", SLIRP, "-device", "e1000-82545em,netdev=n0", "-netdev", "user,id=n1,restrict=on",
                 "-device", "e1000e,netdev=n1"],
          expect=[r"ktest: nete1000 adapters 0"], reject=[r"Adapter \d+: E1000"]),
    ktest("net-e1000-none", "nete1000none", timeout=30, expect=[r"ktest: nete1000 adapters 0"]),
]


def drive_tcp(peer, failures, results):
    """A hand-made TCP client against the guest's port 80: segments out of
    order, one far ahead, a 2048-byte window that caps what is in flight, a
    segment left unacknowledged until it is sent again, and the close."""
    import time
    import netpeer
    from scapy.all import IP, TCP, Ether, Raw
    eth = Ether(dst=MAC, src=netpeer.PEER_MAC)
    ip = IP(src=PEER, dst=GUEST)
    sport, isn = 40000, 0x10000000

    def seg(flags, seq, ack, data=b"", win=8192):
        p = eth / ip / TCP(sport=sport, dport=80, flags=flags, seq=seq, ack=ack, window=win)
        peer.send(p / Raw(data) if data else p)

    def from_guest(e):
        return e.haslayer(TCP) and e[TCP].sport == 80 and e[TCP].dport == sport

    peer.drain()
    seg("S", isn, 0)
    sa = peer.wait_for(from_guest, 3)
    if sa is None or sa[TCP].flags != 0x12 or sa[TCP].ack != isn + 1:
        failures.append(f"SYN|ACK: {sa[TCP].flags if sa else None}")
        return
    gisn = sa[TCP].seq
    seg("A", isn + 1, gisn + 1)
    data = bytes(i % 256 for i in range(2500))
    base = isn + 1
    # 1000 bytes, then 500 at +2000 (a gap: answered at once), then the gap.
    peer.drain()
    t0 = time.time()
    seg("PA", base, gisn + 1, data[:1000])
    a = peer.wait_for(lambda e: from_guest(e) and e[TCP].ack == base + 1000, 2)
    if a is None:
        failures.append("no ACK for in-order data")
    elif time.time() - t0 < 0.05:
        failures.append("in-order data acknowledged before the delayed-ACK time")
    seg("PA", base + 2000, gisn + 1, data[2000:2500])
    a = peer.wait_for(from_guest, 1)
    if a is None or a[TCP].ack != base + 1000:
        failures.append(f"gap not reported: {a[TCP].ack - base if a else None}")
    # 9000 ahead: outside the window, answered with the same ACK.
    seg("PA", base + 9000, gisn + 1, b"z" * 100)
    a = peer.wait_for(from_guest, 1)
    if a is None or a[TCP].ack != base + 1000:
        failures.append("segment far ahead not answered with the old ACK")
    seg("PA", base + 1000, gisn + 1, data[1000:2000], win=2048)
    a = peer.wait_for(lambda e: from_guest(e) and e[TCP].ack == base + 2500, 2)
    if a is None:
        failures.append("reassembled data not acknowledged")
    # The guest now writes 6000 bytes into our 2048-byte window.
    sent = {}
    end = time.time() + 3
    while time.time() < end:
        e = peer.wait_for(lambda e: from_guest(e) and len(e[TCP].payload) > 0, 0.3)
        if e is None:
            continue
        off = e[TCP].seq - (gisn + 1)
        n = e[TCP].len if hasattr(e[TCP], "len") else len(bytes(e[TCP].payload))
        n = len(e[Raw].load) if e.haslayer(Raw) else 0
        if n > 1024:
            failures.append(f"segment of {n} bytes")
        sent.setdefault(off, []).append(n)
    offsets = sorted(sent)
    if not offsets:
        failures.append("no data from the guest")
        return
    top = max(o + max(sent[o]) for o in offsets)
    if top > 2048:
        failures.append(f"{top} bytes in flight in a 2048-byte window")
    if not any(len(v) > 1 for v in sent.values()):
        failures.append("unacknowledged data was not sent again")
    # Acknowledge everything as it comes, with a wide window.
    acked = top
    deadline = time.time() + 10
    seg("A", base + 2500, gisn + 1 + acked, win=8192)
    while acked < 6000 and time.time() < deadline:
        e = peer.wait_for(lambda e: from_guest(e) and e.haslayer(Raw), 0.5)
        if e is None:
            seg("A", base + 2500, gisn + 1 + acked, win=8192)
            continue
        off = e[TCP].seq - (gisn + 1)
        if off == acked:
            acked += len(e[Raw].load)
            seg("A", base + 2500, gisn + 1 + acked, win=8192)
    if acked != 6000:
        failures.append(f"only {acked} of 6000 bytes arrived")
    # Our FIN; the guest reads the end, closes, and its FIN|ACK comes.
    peer.drain()
    seg("FA", base + 2500, gisn + 1 + 6000)
    f = peer.wait_for(lambda e: from_guest(e) and e[TCP].flags & 0x01, 3)
    if f is None or not f[TCP].flags & 0x10 or f[TCP].ack != base + 2501:
        failures.append(f"guest FIN: {f[TCP].flags if f else None}")
    else:
        seg("A", base + 2501, f[TCP].seq + 1)


def drive_tcp_rst(peer, failures, results):
    """A reset at the wrong sequence number is ignored; the one at the
    right place ends the connection and wakes the blocked reader."""
    import netpeer
    from scapy.all import IP, TCP, Ether, Raw
    eth = Ether(dst=MAC, src=netpeer.PEER_MAC)
    ip = IP(src=PEER, dst=GUEST)
    sport, isn = 42000, 777

    def from_guest(e):
        return e.haslayer(TCP) and e[TCP].sport == 82 and e[TCP].dport == sport

    peer.drain()
    peer.send(eth / ip / TCP(sport=sport, dport=82, flags="S", seq=isn))
    sa = peer.wait_for(from_guest, 3)
    if sa is None or sa[TCP].flags != 0x12:
        failures.append("RST test: no SYN|ACK")
        return
    g = sa[TCP].seq + 1
    base = isn + 1
    peer.send(eth / ip / TCP(sport=sport, dport=82, flags="A", seq=base, ack=g))
    peer.send(eth / ip / TCP(sport=sport, dport=82, flags="PA", seq=base, ack=g) / Raw(b"a" * 100))
    if peer.wait_for(lambda e: from_guest(e) and e[TCP].ack == base + 100, 2) is None:
        failures.append("RST test: first data not acknowledged")
    peer.send(eth / ip / TCP(sport=sport, dport=82, flags="R", seq=base + 5000))
    peer.send(eth / ip / TCP(sport=sport, dport=82, flags="PA", seq=base + 100, ack=g) / Raw(b"b" * 50))
    if peer.wait_for(lambda e: from_guest(e) and e[TCP].ack == base + 150, 2) is None:
        failures.append("a reset out of place closed the connection")
    peer.send(eth / ip / TCP(sport=sport, dport=82, flags="R", seq=base + 150))


SCENARIOS += [
    PeerScenario("net-peer-tcp-rst", drive_tcp_rst, expect=[r"ktest: netpeer rst read 150 then end"]),
    PeerScenario("net-peer-tcp", drive_tcp, expect=[r"ktest: netpeer tcp read 2500",
                                                    r"ktest: netpeer tcp wrote 6000"]),
]


def drive_v6_and_flood(peer, failures, results):
    """TCP over IPv6 behind a hop-by-hop header (the peer speaks first, so
    its MAC is learnt), then 2000 self-hashed UDP datagrams as fast as the
    stream takes them: every echo that comes back is intact."""
    import time
    import netpeer
    from scapy.all import IP, TCP, UDP, Ether, IPv6, IPv6ExtHdrHopByHop, Raw
    eth = Ether(dst=MAC, src=netpeer.PEER_MAC)
    v6 = IPv6(src="fe80::2", dst="fe80::15")
    sport, isn = 41000, 5000

    def from6(e):
        return e.haslayer(IPv6) and e.haslayer(TCP) and e[TCP].dport == sport

    peer.drain()
    peer.send(eth / v6 / IPv6ExtHdrHopByHop() / TCP(sport=sport, dport=81, flags="S", seq=isn))
    sa = peer.wait_for(from6, 3)
    if sa is None or sa[TCP].flags != 0x12 or sa[TCP].ack != isn + 1:
        failures.append(f"IPv6 SYN|ACK: {sa.summary() if sa else None}")
    else:
        if bytes(sa[IPv6])[:4] != b"\x60\x00\x00\x00" or sa[IPv6].hlim != 64:
            failures.append("IPv6 header of the reply")
        g = sa[TCP].seq + 1
        peer.send(eth / v6 / TCP(sport=sport, dport=81, flags="A", seq=isn + 1, ack=g))
        peer.send(eth / v6 / IPv6ExtHdrHopByHop() / TCP(sport=sport, dport=81, flags="PA", seq=isn + 1, ack=g) /
                  Raw(b"hello"))
        d = peer.wait_for(lambda e: from6(e) and e.haslayer(Raw), 3)
        if d is None or d[Raw].load != b"v6:hello":
            failures.append(f"IPv6 data: {d[Raw].load if d else None}")
    # The flood.
    peer.drain()
    import hashlib
    for i in range(2000):
        body = i.to_bytes(4, "big") + bytes((i * 13 + k) & 0xFF for k in range(60))
        peer.send(eth / IP(src=PEER, dst=GUEST) / UDP(sport=6000, dport=7) /
                  Raw(body + hashlib.sha256(body).digest()[:8]))
    good = bad = 0
    end = time.time() + 10
    while time.time() < end:
        e = peer.wait_for(lambda e: e.haslayer(UDP) and e[UDP].dport == 6000, 1.0)
        if e is None:
            break
        p = e[Raw].load[:72]
        if len(p) == 72 and hashlib.sha256(p[:64]).digest()[:8] == p[64:]:
            good += 1
        else:
            bad += 1
    results["flood"] = (good, bad)
    if bad or good == 0:
        failures.append(f"flood: {good} intact, {bad} damaged")


SCENARIOS += [
    PeerScenario("net-peer-v6-flood", drive_v6_and_flood, expect=[r"ktest: netpeer tcp6 5"]),
]
