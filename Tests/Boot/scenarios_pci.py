"""The PCI bus driver on qemu's boards.

The suite prints the driver's table and waits; meanwhile the harness takes
qemu's own account of the buses: HMP "info pci" (locations, identifiers,
subsystem, interrupt line, BAR kinds and addresses), QMP query-pci (class
codes, bridge numbering) and, on q35, every function's configuration space
read through the memory-mapped window, which is another path into the
device models than the ports the kernel uses.
"""
import re

import checks
from boottest import ktest
from qemu import COM1_INPUT, Action

LOG = r"\d{14}l \[PCI     \] 0 - "
SUITE_WAITS = r"ktest: pcibus: waiting for the harness\n"
ALL_ONES = 0xFFFFFFFFFFFFFFFF


def name_of(bus, slot, fcn):
    return f"{bus:02X}.{slot:02X}:{fcn:X}"


# ---- qemu's account ------------------------------------------------------------------

def parse_info_pci(text):
    """HMP info pci: {(bus, slot, fcn): {ids, subsys, irq, bars{n: (kind, addr)}}}."""
    devs, cur = {}, None
    for line in text.splitlines():
        m = re.match(r"\s*Bus\s+(\d+), device\s+(\d+), function (\d+):", line)
        if m:
            cur = {"bars": {}, "irq": None, "subsys": None}
            devs[tuple(int(x) for x in m.groups())] = cur
            continue
        if cur is None:
            continue
        if m := re.search(r": PCI device ([0-9a-f]{4}):([0-9a-f]{4})$", line):
            cur["ids"] = (int(m.group(1), 16), int(m.group(2), 16))
        elif m := re.match(r"\s*PCI subsystem ([0-9a-f]{4}):([0-9a-f]{4})$", line):
            cur["subsys"] = (int(m.group(1), 16), int(m.group(2), 16))
        elif m := re.match(r"\s*IRQ (\d+), pin [A-D]$", line):
            cur["irq"] = int(m.group(1))
        elif m := re.match(r"\s*BAR(\d): (I/O|32 bit memory|32 bit prefetchable memory|"
                           r"64 bit memory|64 bit prefetchable memory) at (0x[0-9a-f]+)", line):
            cur["bars"][int(m.group(1))] = (m.group(2), int(m.group(3), 16))
    return devs


def walk_query_pci(buses):
    """query-pci flattened: {(bus, slot, fcn): device record}."""
    out = {}

    def visit(devices):
        for d in devices:
            out[(d["bus"], d["slot"], d["function"])] = d
            if "pci_bridge" in d:
                visit(d["pci_bridge"].get("devices", []))
    for b in buses:
        visit(b["devices"])
    return out


def breadth_first(devs):
    """The order a breadth-first walk from bus 0 meets the functions."""
    order, queue, seen = [], [0], set()
    while queue:
        bus = queue.pop(0)
        if bus in seen:
            continue
        seen.add(bus)
        for loc in sorted(k for k in devs if k[0] == bus):
            order.append(loc)
            if "pci_bridge" in devs[loc]:
                queue.append(devs[loc]["pci_bridge"]["bus"]["secondary"])
    return order


def snapshot(session, match):
    qmp = session.qmp
    data = session.result.data
    data["info"] = qmp.command("human-monitor-command", **{"command-line": "info pci"})
    data["query"] = qmp.command("query-pci")
    mtree = qmp.command("human-monitor-command", **{"command-line": "info mtree"})
    m = re.search(r"([0-9a-f]{16})-[0-9a-f]{16} \(prio -?\d+, i/o\): pcie-mmcfg-mmio", mtree)
    if m:
        base = int(m.group(1), 16)
        data["ecam"] = {}
        for loc in walk_query_pci(data["query"]):
            bus, slot, fcn = loc
            out = f"{session.workdir}/ecam-{bus}-{slot}-{fcn}.bin"
            qmp.command("pmemsave", val=base + (bus << 20 | slot << 15 | fcn << 12), size=256, filename=out)
            with open(out, "rb") as f:
                data["ecam"][loc] = f.read()
    session.write_com1(b"P")


# ---- What the kernel said -------------------------------------------------------------

def kernel_table(text):
    devs = []
    for m in re.finditer(r"ktest: pcidev (\d+) (\S+) loc (\d+) (\d+) (\d+) id ([0-9A-F]{4}):([0-9A-F]{4}) "
                         r"class ([0-9A-F]{6}) rev ([0-9A-F]{2}) irq (\d+) subsys ([0-9A-F]{4}):([0-9A-F]{4})\n",
                         text):
        g = m.groups()
        devs.append({"index": int(g[0]), "name": g[1], "loc": (int(g[2]), int(g[3]), int(g[4])),
                     "ids": (int(g[5], 16), int(g[6], 16)), "class": int(g[7], 16), "rev": int(g[8], 16),
                     "irq": int(g[9]), "subsys": (int(g[10], 16), int(g[11], 16)), "bars": {}})
    by_name = {d["name"]: d for d in devs}
    for m in re.finditer(r"ktest: pcibar (\S+) (\d) raw ([0-9A-F]{8})((?: \w+ [0-9A-F]+){6})\n", text):
        fields = m.group(4).split()
        dec = {fields[i]: int(fields[i + 1], 16) for i in range(0, len(fields), 2)}
        dec["raw"] = int(m.group(3), 16)
        by_name[m.group(1)]["bars"][int(m.group(2))] = dec
    parts = {}
    for m in re.finditer(r"ktest: pcicfg (\S+) ([0-3]) ([0-9A-F]{128})\n", text):
        parts.setdefault(m.group(1), {})[int(m.group(2))] = bytes.fromhex(m.group(3))
    for name, p in parts.items():
        if sorted(p) == [0, 1, 2, 3]:
            by_name[name]["cfg"] = b"".join(p[i] for i in range(4))
    return devs


def expect_bar(kind, addr):
    """The six decodings a BAR of qemu's kind at addr must give."""
    zero = dict.fromkeys(["io", "mem", "memp", "memnp", "mem32", "mem64"], 0)
    if kind == "I/O":
        return {**zero, "io": addr}
    want = {**zero, "mem": addr}
    want["memp" if "prefetchable" in kind else "memnp"] = addr
    want["mem64" if kind.startswith("64") else "mem32"] = addr
    return want


def table_matches_qemu(result, scenario):
    data = result.data
    if "info" not in data:
        raise checks.CheckFailed("qemu's account was not taken")
    info = parse_info_pci(data["info"])
    query = walk_query_pci(data["query"])
    if set(info) != set(query):
        raise checks.CheckFailed(f"info pci {sorted(info)} and query-pci {sorted(query)} differ")
    table = kernel_table(result.text)
    got_order = [d["loc"] for d in table]
    want_order = breadth_first(query)
    if got_order != want_order:
        raise checks.CheckFailed(f"table order {got_order}, breadth-first walk of qemu's buses {want_order}")
    problems = []
    for i, d in enumerate(table):
        loc = d["loc"]
        q, h = query[loc], info[loc]
        if d["index"] != i or d["name"] != name_of(*loc):
            problems.append(f"{loc}: index {d['index']} name {d['name']}")
        if d["ids"] != h["ids"]:
            problems.append(f"{loc}: ids {d['ids']} vs {h['ids']}")
        if d["class"] >> 8 != q["class_info"]["class"]:
            problems.append(f"{loc}: class {d['class']:06x} vs {q['class_info']['class']:04x}")
        if h["subsys"] is not None and d["subsys"] != h["subsys"]:
            problems.append(f"{loc}: subsystem {d['subsys']} vs {h['subsys']}")
        if h["irq"] is not None and d["irq"] != h["irq"]:
            problems.append(f"{loc}: irq {d['irq']} vs {h['irq']}")
        for bar, (kind, addr) in h["bars"].items():
            if bar > 5 or addr == ALL_ONES:
                continue
            got = d["bars"].get(bar)
            want = expect_bar(kind, addr)
            if got is None or {k: got[k] for k in want} != want:
                problems.append(f"{loc}: BAR{bar} {kind} at {addr:#x}: kernel {got}")
        # A bridge has two BARs; the dwords after them hold its windows.
        bridge = "pci_bridge" in q
        for bar in d["bars"]:
            if bridge and bar >= 2:
                continue
            if bar not in h["bars"] and not (bar - 1 in h["bars"] and h["bars"][bar - 1][0].startswith("64")):
                problems.append(f"{loc}: BAR{bar} {d['bars'][bar]} unknown to qemu")
        if "cfg" not in d:
            problems.append(f"{loc}: no /Devices/pci dump")
        elif "ecam" in data:
            cfg, ecam = d["cfg"], data["ecam"][loc]
            if cfg != ecam:
                diff = [f"{j:#04x}: {cfg[j]:02x}/{ecam[j]:02x}" for j in range(256) if cfg[j] != ecam[j]]
                problems.append(f"{loc}: file differs from the memory-mapped window at {diff[:8]}")
            if d["rev"] != ecam[8] or d["class"] != int.from_bytes(ecam[9:12], "little"):
                problems.append(f"{loc}: rev {d['rev']:02x} class {d['class']:06x} vs window {ecam[8:12].hex()}")
        elif d["cfg"][0:4] != bytes([d["ids"][0] & 0xFF, d["ids"][0] >> 8, d["ids"][1] & 0xFF, d["ids"][1] >> 8]):
            problems.append(f"{loc}: file starts {d['cfg'][:4].hex()}")
    if problems:
        raise checks.CheckFailed("; ".join(problems[:12]))


def log_matches_qemu(result, scenario):
    """The scan's own log: one line per function in walk order, one per
    bridge with qemu's numbering, then the count."""
    query = walk_query_pci(result.data.get("query", []))
    table = {d["loc"]: d for d in kernel_table(result.text)}
    want = []
    for loc in breadth_first(query):
        q = query[loc]
        bus, slot, fcn = loc
        cls = table[loc]["class"] if loc in table else 0
        rev = table[loc]["rev"] if loc in table else 0
        want.append(f"Device {bus},{slot}:{fcn} {cls:06X} => "
                    f"0x{q['id']['vendor']:04X}:0x{q['id']['device']:04X} Rev {rev}")
        if "pci_bridge" in q:
            want.append(f"- PCI-PCI Bridge {bus:02X}=>{q['pci_bridge']['bus']['secondary']:02X}")
    want.append(f"{len(query)} devices, filling structure")
    got = re.findall(LOG + r"(.*)\n", result.text)
    if got != want:
        raise checks.CheckFailed(f"log {got}, want {want}")


def lookups_match_qemu(result, scenario):
    query = walk_query_pci(result.data.get("query", []))
    order = breadth_first(query)
    text = result.text

    def line(pattern):
        m = re.search(pattern + r"(.*)\n", text)
        if not m:
            raise checks.CheckFailed(f"no {pattern!r} line")
        return m.group(1).split()
    for label, cls, mask in (("net", 0x0200, 0xFF00), ("bridge", 0x0604, 0xFFFF)):
        want = [name_of(*loc) for loc in order if query[loc]["class_info"]["class"] & mask == cls]
        got = line(rf"ktest: pciclass {label}")
        if got != want:
            raise checks.CheckFailed(f"class {label}: {got}, want {want}")
    for vendor, device in ((0x8086, 0x100E), (0x1234, 0x1111)):
        want = [name_of(*loc) for loc in order
                if (query[loc]["id"]["vendor"], query[loc]["id"]["device"]) == (vendor, device)]
        got = line(rf"ktest: pciids {vendor:04X}:{device:04X} ")
        if got != [str(len(want))] + want:
            raise checks.CheckFailed(f"ids {vendor:04x}:{device:04x}: {got}, want {want}")


def nic(model, addr=None, bus=None, n=[0]):
    n[0] += 1
    opts = f"{model},netdev=n{n[0]}" + (f",bus={bus}" if bus else "") + (f",addr={addr}" if addr else "")
    return ["-netdev", f"user,id=n{n[0]}", "-device", opts]


def bus_scenario(name, machine, devices):
    return ktest(name, "pcibus", extra=["-M", machine, *devices, COM1_INPUT, Action(SUITE_WAITS, snapshot)],
                 expect=[r"ktest: pci table end\r\n"],
                 checks=[table_matches_qemu, log_matches_qemu, lookups_match_qemu], timeout=30)


# A chain of bridges beside another bridge: the firmware numbers buses
# depth-first (b1 1, b2 2, b3 3), the walk goes breadth-first (0, 1, 3, 2),
# so the table's names do not sort in table order.
BRIDGES = ["-device", "pci-bridge,chassis_nr=1,id=b1,addr=3",
           "-device", "pci-bridge,chassis_nr=2,id=b2,bus=b1,addr=1",
           *nic("e1000", bus="b2", addr=2),
           *nic("e1000", bus="b1", addr=5),
           "-device", "pci-bridge,chassis_nr=3,id=b3,addr=4",
           *nic("rtl8139", bus="b3", addr=4)]

SCENARIOS = [
    # Slot 6 is multi-function with function 1 missing; slot 7 has only
    # function 3, probed although function 0 is absent.
    bus_scenario("pci-pc", "pc", [*nic("e1000", addr="6.0,multifunction=on"), *nic("rtl8139", addr="6.2"),
                                  *nic("rtl8139", addr="7.3"), *nic("e1000", addr=9)]),
    bus_scenario("pci-bridges", "pc", BRIDGES),
    bus_scenario("pci-q35", "q35", BRIDGES),
    # The board's default processor is a 486, which cannot run the kernel.
    ktest("pci-isapc", "pcinone", extra=["-M", "isapc", "-cpu", "qemu32"],
          expect=[r"\d{14}n \[PCI     \] 0 - No devices were found\x1b"],
          reject=[r"\[PCI     \] 0 - Device "], timeout=30),
]
