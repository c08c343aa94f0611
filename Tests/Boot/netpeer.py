"""A raw-frame peer for the network scenarios: scapy on one end of a qemu
`-netdev stream` (qemu connects to us; every frame goes with a 4-byte
big-endian length) or `-netdev dgram` (one frame per datagram).

The peer answers ARP for its own address and collects every frame the
guest sends; tests send frames and wait for an answer that matches.
"""
import queue
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, "/usr/lib/python3/dist-packages")
from scapy.all import ARP, Ether  # noqa: E402

PEER_MAC = "52:54:00:aa:bb:01"


class StreamPeer:
    """Listens on 127.0.0.1; qemu's `-netdev stream,server=off` connects."""

    def __init__(self, ip, mac=PEER_MAC):
        self.ip = ip
        self.mac = mac
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(1)
        self.port = self.lsock.getsockname()[1]
        self.conn = None
        self.frames = queue.Queue()
        self.sent = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def netdev(self, id_="n0"):
        return (f"stream,id={id_},server=off,addr.type=inet,addr.host=127.0.0.1,"
                f"addr.port={self.port}")

    def _accept(self):
        self.conn, _ = self.lsock.accept()
        self.lsock.close()
        buf = b""
        while True:
            try:
                d = self.conn.recv(65536)
            except OSError:
                return
            if not d:
                return
            buf += d
            while len(buf) >= 4:
                (n,) = struct.unpack(">I", buf[:4])
                if len(buf) < 4 + n:
                    break
                frame, buf = buf[4:4 + n], buf[4 + n:]
                self._got(frame)

    def _got(self, frame):
        e = Ether(frame)
        if e.haslayer(ARP) and e[ARP].op == 1 and e[ARP].pdst == self.ip:
            self.send_raw(bytes(Ether(dst=e.src, src=self.mac) /
                                ARP(op=2, hwsrc=self.mac, psrc=self.ip, hwdst=e.src, pdst=e[ARP].psrc)))
        self.frames.put(frame)

    def send_raw(self, frame):
        deadline = time.time() + 30
        while self.conn is None:
            if time.time() > deadline:
                raise TimeoutError("qemu never connected")
            time.sleep(0.01)
        with self.lock:
            self.conn.sendall(struct.pack(">I", len(frame)) + frame)

    def send(self, pkt):
        self.send_raw(bytes(pkt))

    def drain(self):
        while True:
            try:
                self.frames.get_nowait()
            except queue.Empty:
                return

    def wait_for(self, match, timeout=2.0):
        """The first frame (as an Ether) for which match() is true, or None."""
        end = time.time() + timeout
        while True:
            left = end - time.time()
            if left <= 0:
                return None
            try:
                frame = self.frames.get(timeout=left)
            except queue.Empty:
                return None
            e = Ether(frame)
            if match(e):
                return e

    def close(self):
        if self.conn:
            self.conn.close()
