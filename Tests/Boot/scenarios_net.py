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
