"""Network figures for bench.py: a Linux i386 peer against Kovra, and the
same client against a second Linux, over the same socket netdev.

The client runs one script: 10 MiB in and out with busybox nc (MiB/s),
ping -c 50 (average ms), 1000 UDP round trips of 64 bytes (median us) and
30 TCP connections (per second)."""
import os
import re
import socket
import subprocess
import tempfile
import threading

import qemu
from linux_peer import LinuxPeer

HERE = os.path.dirname(os.path.abspath(__file__))
MAC = "52:54:00:12:34:56"
CLIENT = """ip link set eth0 up
ip addr add 10.0.5.2/24 dev eth0
i=0; while [ $i -lt 30 ] && ! arping -c 1 -w 1 -I eth0 10.0.5.15 >/dev/null 2>&1; do i=$((i+1)); done
up() { cut -d' ' -f1 /proc/uptime; }
t0=$(up); timeout 150 nc 10.0.5.15 80 > /dev/null; t1=$(up); echo "tcp-in $t0 $t1"
sleep 1
t0=$(up); head -c 10485760 /dev/zero | timeout 150 nc 10.0.5.15 81; t1=$(up); echo "tcp-out $t0 $t1"
sleep 1
ping -c 50 -i 0.02 10.0.5.15 | tail -1
/udp_rtt 10.0.5.15 7 1000 64
sleep 1
t0=$(up); i=0; while [ $i -lt 30 ]; do timeout 5 nc 10.0.5.15 82 </dev/null >/dev/null; i=$((i+1)); done
t1=$(up); echo "connects $t0 $t1"
"""
SERVER = """ip link set eth0 up
ip addr add 10.0.5.15/24 dev eth0
/udp_rtt -s 7 &
(head -c 10485760 /dev/zero | nc -l -p 80) &
(sleep 200 | nc -l -p 81 > /dev/null) &
(i=0; while [ $i -lt 30 ]; do nc -l -p 82 </dev/null >/dev/null; i=$((i+1)); done) &
echo server-ready
sleep 60
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parse(text):
    out = {}
    for key, name in (("tcp-in", "tcp_to_client_MiBps"), ("tcp-out", "tcp_from_client_MiBps")):
        m = re.search(key + r" ([\d.]+) ([\d.]+)", text)
        if m and float(m.group(2)) > float(m.group(1)):
            out[name] = f"{10 / (float(m.group(2)) - float(m.group(1))):.2f}"
    m = re.search(r"round-trip min/avg/max = [\d.]+/([\d.]+)/", text)
    if m:
        out["ping_avg_ms"] = m.group(1)
    m = re.search(r"udp-rtt-us (-?\d+) of (\d+)", text)
    if m:
        out["udp64_rtt_median_us"] = m.group(1)
    m = re.search(r"connects ([\d.]+) ([\d.]+)", text)
    if m and float(m.group(2)) > float(m.group(1)):
        out["tcp_connects_per_s"] = f"{30 / (float(m.group(2)) - float(m.group(1))):.1f}"
    return out


def bench_figures(build):
    """(name, value) pairs; each Kovra figure beside the Linux one."""
    peer = LinuxPeer(build)
    tool = peer.static_program(os.path.join(HERE, "net", "udp_rtt.c"), "udp_rtt")
    client = peer.initramfs("bench-net-client", modules=["e1000"], script=CLIENT, files={"/udp_rtt": tool})
    server = peer.initramfs("bench-net-server", modules=["e1000"], script=SERVER, files={"/udp_rtt": tool})
    results = {}

    # Kovra serves.
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        box = {}

        def start_client(session, match):
            def run():
                try:
                    box["text"] = peer.run(client, ["-netdev", f"socket,id=p0,connect=127.0.0.1:{port}",
                                                    "-device", "e1000,netdev=p0,mac=52:54:00:77:00:02"],
                                           timeout=240)
                except Exception as e:
                    box["text"] = repr(e)
            box["thread"] = threading.Thread(target=run, daemon=True)
            box["thread"].start()
        qemu.boot(os.path.join(build, "kovra-test.elf"), os.path.join(tmp, "run"), append="ktest=bench_net",
                  extra=["-netdev", f"socket,id=n0,listen=127.0.0.1:{port}", "-device", f"e1000,netdev=n0,mac={MAC}",
                         qemu.Action(r"ktest: bench_net ready", start_client)],
                  until=r"ktest: \d+ passed", timeout=300)
        if "thread" in box:
            box["thread"].join(60)
        results["kovra"] = parse(box.get("text", ""))

    # Linux serves, the same client.
    port = free_port()
    srv = peer.start(server, ["-netdev", f"socket,id=n0,listen=127.0.0.1:{port}",
                              "-device", f"e1000,netdev=n0,mac={MAC}"])
    try:
        srv.expect(r"server-ready", timeout=60)
        text = peer.run(client, ["-netdev", f"socket,id=p0,connect=127.0.0.1:{port}",
                                 "-device", "e1000,netdev=p0,mac=52:54:00:77:00:02"], timeout=240)
        results["linux"] = parse(text)
    except Exception:
        results["linux"] = {}
    finally:
        srv.stop()
    names = ["tcp_to_client_MiBps", "tcp_from_client_MiBps", "ping_avg_ms", "udp64_rtt_median_us",
             "tcp_connects_per_s"]
    out = []
    for n in names:
        out.append((f"net.kovra.{n}", results["kovra"].get(n, "n/a")))
        out.append((f"net.linux.{n}", results["linux"].get(n, "n/a")))
    return out


if __name__ == "__main__":
    import sys
    for name, value in bench_figures(sys.argv[1] if len(sys.argv) > 1 else "build"):
        print(f"{name} {value}")
