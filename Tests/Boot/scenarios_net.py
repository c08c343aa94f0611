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
