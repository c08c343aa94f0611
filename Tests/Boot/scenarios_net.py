"""The network stack: the E1000 driver and the IP stack against qemu's
device model, slirp (always restrict=on, forwards on 127.0.0.1 only), a
scapy peer and a Linux i386 peer; pcaps are read back with tshark."""
import checks
from boottest import ktest

SLIRP = "user,id=n0,restrict=on"
MAC = "52:54:00:12:34:56"


def e1000(netdev=SLIRP, mac=MAC, extra=()):
    return ["-netdev", netdev, "-device", f"e1000,netdev=n0,mac={mac}", *extra]


SCENARIOS = [
    ktest("net-slirp-ping", "netslirp", extra=e1000(), timeout=60,
          expect=[r"Adapter 0: E1000 52:54:00:12:34:56", r"ktest: netslirp pings 5"]),
]
