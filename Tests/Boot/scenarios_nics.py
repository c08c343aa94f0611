"""Network card drivers against qemu's models: discovery (the logged MAC
is the one qemu was given), raw frames both ways through the frame peer
(nicpeer.py) with the in-kernel suites of suite_nics.cpp, concurrent
senders, and the cases that must leave a card alone."""
import re

from boottest import Scenario, ktest
import checks
import nicpeer
from scenarios_net import SLIRP, SlirpTCP, no_bad_checksums, pcap_args

# model: (qemu device, what the driver logs for a card, does the model
# append an FCS to received frames)
MODELS = {
    "virtio": ("virtio-net-pci", r"\[VirtIONe\] \d+ - Card [0-9A-F]+,\d+ - MAC {mac}", False),
    "virtio-legacy": ("virtio-net-pci,disable-modern=on", r"\[VirtIONe\] \d+ - Card [0-9A-F]+,\d+ - MAC {mac}",
                      False),
    "virtio-nomrg": ("virtio-net-pci,mrg_rxbuf=off,rx_queue_size=1024",
                     r"\[VirtIONe\] \d+ - Card [0-9A-F]+,\d+ - MAC {mac}", False),
    "ne2k": ("ne2k_pci", r"\[Ne2k    \] \d+ - Card 0 0x[0-9A-F]+ IRQ\d+ {mac}", False),
    "pcnet": ("pcnet", r"\[PCnet3  \] \d+ - Card 0 0x[0-9A-F]+ IRQ\d+ {mac}", True),
    "i82559er": ("i82559er", r"\[PRO100  \] \d+ - addr_len = 6", False),
    "i82550": ("i82550", r"\[PRO100  \] \d+ - addr_len = 6", False),
    "rtl8139": ("rtl8139", r"\[RTL8139 \] \d+ - Card 0 0x[0-9A-F]+, IRQ \d+ {mac}", True),
}

ADAPTER_FIRST = {"rtl8139", "pcnet"}

MAC = "52:54:00:AB:CD:E1"
MAC2 = "52:54:00:AB:CD:E2"


def mac_regex(mac):
    return "(?i:" + re.escape(mac) + ")"


class FrameScenario(Scenario):
    """A test-image boot whose eth0 sits on the frame peer's dgram netdev.
    The peer is made (and its sockets bound) when qemu's arguments are
    first asked for."""

    def __init__(self, name, model, suite, machine="pc", **kw):
        self.model = model
        self.machine = machine
        self.peer = None
        device, line, self.fcs = MODELS[model]
        card = line.format(mac=mac_regex(MAC))
        adapter = r"Adapter 0: .+ " + mac_regex(MAC)
        # Drivers that register before logging their card show the two the
        # other way round.
        first = [adapter, card] if model in ADAPTER_FIRST else [card, adapter]
        kw["expect"] = first + list(kw.get("expect", []))
        kw["expect"].append(r"ktest: \d+ passed, 0 failed")
        self.device = device
        super().__init__(name, image="test", append=f"ktest={suite}", until=None, exit="pass",
                         timeout=120, **kw)

    @property
    def extra(self):
        if self.peer is None:
            self.peer = nicpeer.FramePeer(MAC)
            self.peer.start()
        return ["-M", self.machine, "-netdev", self.peer.netdev("n0"),
                "-device", f"{self.device},netdev=n0,mac={MAC}",
                "-object", "filter-dump,id=d0,netdev=n0,file={workdir}/n0.pcap"] + self._extra

    @extra.setter
    def extra(self, value):
        self._extra = list(value)


def frames_both_ways(result, scenario):
    peer = scenario.peer
    peer.done.wait(10)
    if peer.errors:
        raise checks.CheckFailed("; ".join(peer.errors))
    for i, size in enumerate(nicpeer.INBOUND_SIZES):
        ok, seen = peer.acks.get(i, (None, None))
        if ok != 1:
            raise checks.CheckFailed(f"inbound frame {i} ({size} bytes): ack {ok}, {seen} bytes seen")
    want = [nicpeer.expected_outbound(peer.guest_mac, seed, layers) for seed, layers in nicpeer.LAYOUTS]
    got = peer.outbound
    if len(got) != len(want):
        raise checks.CheckFailed(f"{len(got)} outbound frames, want {len(want)}")
    for (seed, _), g, w in zip(nicpeer.LAYOUTS, got, want):
        if not nicpeer.same_frame(g, w):
            raise checks.CheckFailed(f"layout {seed}: got {len(g)} bytes {g[:80].hex()}..., "
                                     f"want {len(w)} bytes {w[:80].hex()}...")


def concurrent_senders(result, scenario):
    peer = scenario.peer
    peer.done.wait(10)
    if peer.errors and peer.errors != ["no KOVRA DONE from the guest"]:
        raise checks.CheckFailed("; ".join(peer.errors))
    seen = {}
    for f in peer.outbound:
        p = f[14:]
        if p[:1] != b"T" or len(p) < 200:
            raise checks.CheckFailed(f"stray frame {p[:16].hex()}")
        tid, n = p[1], p[2]
        if p[3:200] != nicpeer.pattern(tid * 64 + n, 0, 200, 3):
            raise checks.CheckFailed(f"sender {tid} frame {n} corrupted")
        seen.setdefault(tid, []).append(n)
    for tid in range(4):
        if sorted(seen.get(tid, [])) != list(range(50)):
            raise checks.CheckFailed(f"sender {tid}: frames {sorted(seen.get(tid, []))[:10]}...")
        if seen[tid] != sorted(seen[tid]):
            raise checks.CheckFailed(f"sender {tid}: frames out of order")


class CardSlirpTCP(SlirpTCP):
    """The slirp TCP scenario (1 MiB in through guestfwd, 1 MiB echoed
    through hostfwd, 30 short connections) on another card model."""

    def __init__(self, name, device):
        self.device = device
        super().__init__(name)

    def _start(self):
        return [a.replace("e1000,netdev=n0", f"{self.device},netdev=n0") if isinstance(a, str) else a
                for a in super()._start()]


def card_ping(model):
    device = MODELS[model][0]
    return ktest(f"nic-ping-{model}", "netslirp", timeout=60,
                 extra=["-netdev", SLIRP, "-device", f"{device},netdev=n0,mac={MAC}", *pcap_args()],
                 expect=[r"ktest: netslirp pings 5"], checks=[no_bad_checksums("10.0.2.15")])


# Every model on slirp: ping the gateway, and TCP both ways with sha256.
CARD_MODELS = ["virtio", "ne2k", "pcnet", "i82559er", "rtl8139"]


def flood(result, scenario):
    """The guest's flood arrived intact and in order; the dgram netdev may
    drop some on the host side (a loaded host drops the tail), but not
    most. That every send ended, past the wrap, the guest checks itself."""
    peer = scenario.peer
    peer.done.wait(10)
    if not peer.done.is_set():
        raise checks.CheckFailed("the flood never ended")
    last = -1
    for f in peer.outbound:
        p = f[14:]
        n = int.from_bytes(p[1:5], "little")
        if p[:1] != b"F" or p[5:64] != nicpeer.pattern(n, 0, 64, 5) or n <= last:
            raise checks.CheckFailed(f"flood frame after {last}: {p[:16].hex()}")
        last = n
    if len(peer.outbound) < 35000:
        raise checks.CheckFailed(f"{len(peer.outbound)} flood frames arrived, the last {last}")


def discovery(name, machine, devices, expect=(), reject=()):
    """The plain kernel up to init with the given -device list."""
    extra = ["-M", machine]
    for i, dev in enumerate(devices):
        extra += ["-netdev", f"user,id=n{i},restrict=on", "-device", dev.format(n=f"n{i}")]
    return Scenario(name, extra=extra, until=r"Spawning init", timeout=30, expect=list(expect),
                    reject=list(reject) + [r"\[VirtIO.*\] .* - Device .*ignoring it"])


SCENARIOS = [card_ping(m) for m in CARD_MODELS] + [
    CardSlirpTCP(f"nic-tcp-{m}", MODELS[m][0]) for m in CARD_MODELS] + [
    FrameScenario(f"nic-raw-{model}", model, "nic_raw", checks=[frames_both_ways])
    for model in MODELS
] + [
    FrameScenario("nic-raw-virtio-q35", "virtio", "nic_raw", machine="q35", checks=[frames_both_ways]),
    FrameScenario("nic-raw-rtl8139-q35", "rtl8139", "nic_raw", machine="q35", checks=[frames_both_ways]),
    FrameScenario("nic-senders-virtio", "virtio", "nic_senders", checks=[concurrent_senders]),
    FrameScenario("nic-flood-virtio", "virtio", "nic_flood", checks=[flood]),
    FrameScenario("nic-senders-rtl8139", "rtl8139", "nic_senders", checks=[concurrent_senders]),
    FrameScenario("nic-senders-ne2k", "ne2k", "nic_senders", checks=[concurrent_senders]),
    FrameScenario("nic-senders-pcnet", "pcnet", "nic_senders", checks=[concurrent_senders]),
    FrameScenario("nic-senders-i82559er", "i82559er", "nic_senders", checks=[concurrent_senders]),
    FrameScenario("nic-raw-ne2k-q35", "ne2k", "nic_raw", machine="q35", checks=[frames_both_ways]),
    # Two cards of one model share an interrupt line on pc.
    discovery("nic-two-rtl8139", "pc",
              ["rtl8139,netdev={n},mac=" + MAC, "rtl8139,netdev={n},mac=" + MAC2],
              expect=[r"Card 0 0x[0-9A-F]+, IRQ \d+ " + mac_regex(MAC),
                      r"Card 1 0x[0-9A-F]+, IRQ \d+ " + mac_regex(MAC2)]),
    # A modern-only VirtIO device has no I/O window and is not claimed.
    discovery("nic-virtio-modern-only", "pc", ["virtio-net-pci,disable-legacy=on,netdev={n},mac=" + MAC],
              reject=[r"Adapter \d+: VirtIONet"]),
    # i82557b (8086:1229) is not among the cards the PRO/100 driver takes.
    discovery("nic-i82557b-unclaimed", "pc", ["i82557b,netdev={n},mac=" + MAC], reject=[r"Adapter \d+:"]),
    # No card at all: the card drivers have nothing to do.
    ktest("nic-none", "nic_none", extra=["-M", "pc", "-device", "i82557b"], reject=[r"Adapter \d+:"]),
]
