"""The raw-frame peer of the network card tests: one qemu dgram netdev on
127.0.0.1, one Ethernet frame per UDP datagram, plain sockets only.

It speaks EtherType 0x88B5 with the in-kernel suites of
Tests/Kernel/suite_nics.cpp: on "KOVRA READY" it sends the inbound table
(each frame [index, length hi, length lo, pattern...]) one at a time,
paced by the suite's ACKs, then records every frame the guest sends until
"KOVRA DONE". `expected_outbound` computes, from the same seeds, the bytes
each outbound layout must put on the wire.
"""
import socket
import struct
import threading
import time

ETHERTYPE = 0x88B5
PEER_MAC = bytes.fromhex("020000aabbcc")
BROADCAST = b"\xff" * 6
# The first eight probe lengths around the cards' boundaries; then 16 of 1016
# bytes (an RTL8139 entry of 1024, eight to the ring, ending exactly at
# 8192) and 12 of 1514 (each ring wraps more than once).
INBOUND_SIZES = [60, 61, 252, 253, 256, 257, 1000, 1514] + [1016] * 16 + [1514] * 12

# (seed, [(pre, post, page offset)...]) as kLayouts in suite_nics.cpp.
LAYOUTS = [
    (1, [(46, 0)]),
    (2, [(0, 0)]),
    (3, [(1, 0)]),
    (4, [(45, 0)]),
    (5, [(10, 0), (0, 0), (7, 0)]),
    (6, [(33, 5), (3, 1)]),
    (7, [(1500, 0)]),
    (8, [(700, 0), (800, 0)]),
    (9, [(100, 3), (0, 9), (11, 0), (1, 1)]),
]


def pattern(seed, layer, n, start=0):
    return bytes((seed * 31 + layer * 7 + k) & 0xFF for k in range(start, n))


def inbound_frame(guest_mac, index, size):
    payload_len = size - 14
    payload = bytes([index, payload_len >> 8, payload_len & 0xFF]) + pattern(index, 0, payload_len, 3)
    return guest_mac + PEER_MAC + struct.pack(">H", ETHERTYPE) + payload


def expected_outbound(guest_mac, seed, layers):
    """Header, the Pre parts newest first, the Post parts oldest first, and
    the link layer's zero padding of the payload to a multiple of 4."""
    parts = [pattern(seed, j, pre + post) for j, (pre, post) in enumerate(layers)]
    pre = b"".join(parts[j][: layers[j][0]] for j in reversed(range(len(layers))))
    post = b"".join(parts[j][layers[j][0]:] for j in range(len(layers)))
    payload = pre + post
    payload += b"\0" * ((-len(payload)) & 3)
    return BROADCAST + guest_mac + struct.pack(">H", ETHERTYPE) + payload


def same_frame(got, want, fcs=False):
    """Equal, or equal after the card's zero padding to 60 bytes (and, where
    the model appends one, a 4-byte FCS)."""
    if fcs and len(got) >= 4 and len(got) - 4 >= len(want):
        got = got[:-4]
    if got == want:
        return True
    return len(want) < 60 and got == want + b"\0" * (60 - len(want))


class FramePeer:
    def __init__(self, guest_mac):
        self.guest_mac = bytes.fromhex(guest_mac.replace(":", ""))
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        self.qemu_port = probe.getsockname()[1]
        probe.close()
        self.acks = {}
        self.outbound = []
        self.errors = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def netdev(self, ident):
        return (f"dgram,id={ident},local.type=inet,local.host=127.0.0.1,local.port={self.qemu_port},"
                f"remote.type=inet,remote.host=127.0.0.1,remote.port={self.port}")

    def start(self):
        self.thread.start()

    def _frames(self, deadline):
        while time.time() < deadline:
            self.sock.settimeout(max(0.01, min(0.5, deadline - time.time())))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                yield None
                continue
            if len(data) >= 14 and struct.unpack(">H", data[12:14])[0] == ETHERTYPE:
                yield data

    def _send(self, frame):
        self.sock.sendto(frame, ("127.0.0.1", self.qemu_port))

    def _run(self):
        deadline = time.time() + 90
        ready = False
        sent = 0
        waiting_since = None
        for f in self._frames(deadline):
            if f is not None:
                payload = f[14:]
                if payload.startswith(b"KOVRA READY"):
                    ready = True
                elif payload.startswith(b"ACK") and len(payload) >= 7:
                    self.acks[payload[3]] = (payload[4], payload[5] << 8 | payload[6])
                elif payload.startswith(b"KOVRA DONE"):
                    self.done.set()
                    return
                else:
                    self.outbound.append(f)
            if ready and sent < len(INBOUND_SIZES):
                if sent == 0 or (sent - 1) in self.acks:
                    self._send(inbound_frame(self.guest_mac, sent, INBOUND_SIZES[sent]))
                    sent += 1
                    waiting_since = time.time()
                elif time.time() - waiting_since > 3:
                    self.errors.append(f"no ACK for inbound frame {sent - 1}")
                    self._send(inbound_frame(self.guest_mac, sent - 1, INBOUND_SIZES[sent - 1]))
                    waiting_since = time.time()
        self.errors.append("no KOVRA DONE from the guest")
        self.done.set()
