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

# After the table: a burst that fits every card's ring, sent at once (each
# must arrive without a later frame to push it out), then frames no card
# may deliver whole (runts below a header, and over Ethernet's maximum),
# then one last ordinary frame that must still get through.
BURST = [150, 151, 152, 153]
HOSTILE_SIZES = list(range(1, 14)) + [1515, 1600, 4000, 9018]
FINAL = 200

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
        # Room for a flood: frames lost here would only blur what the guest sent.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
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
        step = 0  # index into the inbound table, then the later phases
        waiting_since = None
        phase = "table"
        resent = 0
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
            if not ready:
                continue
            now = time.time()
            if phase == "table":
                if step < len(INBOUND_SIZES) and (step == 0 or (step - 1) in self.acks):
                    self._send(inbound_frame(self.guest_mac, step, INBOUND_SIZES[step]))
                    step += 1
                    waiting_since = now
                elif step == len(INBOUND_SIZES) and (step - 1) in self.acks:
                    # The ack goes out while the frame before it is still
                    # with the stack; let it be given back, so the burst
                    # meets a ring with every buffer free.
                    time.sleep(0.05)
                    phase = "burst"
                    for i in BURST:
                        self._send(inbound_frame(self.guest_mac, i, 200))
                    waiting_since = now
                elif now - waiting_since > 3:
                    self.errors.append(f"no ACK for inbound frame {step - 1}")
                    self._send(inbound_frame(self.guest_mac, step - 1, INBOUND_SIZES[step - 1]))
                    waiting_since = now
            elif phase == "burst":
                if all(i in self.acks for i in BURST):
                    phase = "final"
                    for size in HOSTILE_SIZES:
                        self._send(inbound_frame(self.guest_mac, 100, max(size, 17))[:size])
                    self._send(inbound_frame(self.guest_mac, FINAL, 100))
                    waiting_since = now
                elif now - waiting_since > 3:
                    self.errors.append(f"burst frames not all delivered: {sorted(i for i in BURST if i in self.acks)}")
                    phase = "final"
                    self._send(inbound_frame(self.guest_mac, FINAL, 100))
                    waiting_since = now
            elif phase == "final" and FINAL not in self.acks and now - waiting_since > 1:
                # A card may drop what was in flight while it recovered from
                # the hostile frames; what comes after must get through.
                resent += 1
                if resent > 5:
                    self.errors.append("no ACK for the frame after the hostile ones")
                    phase = "gave up"
                self._send(inbound_frame(self.guest_mac, FINAL, 100))
                waiting_since = now
        self.errors.append("no KOVRA DONE from the guest")
        self.done.set()
