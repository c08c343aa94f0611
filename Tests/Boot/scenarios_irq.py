"""Descriptor tables, exceptions, interrupt dispatch, the clock and PCI
configuration access.

Oracles: qemu's own record of each exception (-d int), its device models
(real-time clock, keyboard, COM1, the PCI board through query-pci), the
image's symbols and bytes (readelf, addr2line) and the host's wall clock.
"""
import re
import struct
import subprocess
import time

import checks
from boottest import Scenario, ktest
from qemu import COM1_INPUT, Action

HEX = r"[0-9A-F]"
BACKTRACE = rf"Backtrace: 0x{HEX}+(?: >> 0x{HEX}+)*\n"
# The end of a kernel fault report: the fatal dump's backtrace after its
# register lines, or the backtrace after a panic.
REPORT_DONE = rf"(?: CR3 0x{HEX}{{8}}|Panic: [^\n]*)\n(?:[^\n]*\n)*?{BACKTRACE}"


# ---- Image oracles -------------------------------------------------------------

def symbols(image):
    out = subprocess.run(["readelf", "-sW", image], capture_output=True, text=True, check=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 8 and parts[0][:-1].isdigit() and parts[6] != "UND":
            syms[parts[7]] = int(parts[1], 16)
    return syms


def functions_of(image, return_addresses):
    """The function each return address lies in, by addr2line."""
    addrs = [f"{a - 1:x}" for a in return_addresses]
    out = subprocess.run(["addr2line", "-f", "-C", "-e", image] + addrs,
                         capture_output=True, text=True, check=True).stdout.splitlines()
    return [re.sub(r"\(.*", "", name) for name in out[0::2]]


def image_bytes(image, addr, size):
    with open(image, "rb") as f:
        data = f.read()
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    for i in range(phnum):
        ptype, off, vaddr, _, filesz = struct.unpack_from("<5I", data, phoff + i * phentsize)
        if ptype == 1 and vaddr <= addr and addr + size <= vaddr + filesz:
            return data[off + addr - vaddr:off + addr - vaddr + size]
    raise checks.CheckFailed(f"{addr:#x} is not in the image")


def section(text, start, end):
    i = text.find(start)
    j = text.find(end, i + 1)
    if i < 0 or j < 0:
        raise checks.CheckFailed(f"no output between {start!r} and {end!r}")
    return text[i:j]


# ---- qemu's record of exceptions ---------------------------------------------------

ENTRY = re.compile(r"^\s*\d+: v=([0-9a-f]{2}) e=([0-9a-f]{4}) i=(\d) cpl=(\d) "
                   r"IP=([0-9a-f]{4}):([0-9a-f]{8}) pc=[0-9a-f]+ SP=([0-9a-f]{4}):([0-9a-f]{8})")


def qemu_exceptions(path):
    """Each exception or interrupt qemu logged: its fields and the register
    dump that follows it."""
    entries, cur = [], None
    with open(path, errors="replace") as f:
        for line in f:
            m = ENTRY.match(line)
            if m:
                cur = {"vector": int(m.group(1), 16), "code": int(m.group(2), 16),
                       "soft": m.group(3) == "1", "cpl": int(m.group(4)),
                       "cs": int(m.group(5), 16), "ip": int(m.group(6), 16),
                       "sp": int(m.group(8), 16), "regs": {}}
                entries.append(cur)
                continue
            if cur is None:
                continue
            for name, value in re.findall(r"\b([A-Z][A-Z0-9]*)\s*=([0-9a-f]{4,16})\b", line):
                cur["regs"].setdefault(name, int(value, 16))
    return entries


def kernel_exception(result, vector):
    """The last exception `vector` qemu saw in the kernel: the deliberate
    one, after which the kernel halts."""
    found = [e for e in qemu_exceptions(f"{result.workdir}/int.log")
             if e["vector"] == vector and not e["soft"] and e["cpl"] == 0 and e["cs"] == 0x08]
    if not found:
        raise checks.CheckFailed(f"qemu logged no kernel exception {vector}")
    return found[-1]


def want_equal(what, got, want):
    if got != want:
        raise checks.CheckFailed(f"{what}: kernel says {got:#x}, qemu {want:#x}")


def fatal_dump_matches_qemu(vector, name):
    def check(result, scenario):
        text = result.text
        e = kernel_exception(result, vector)
        regs = e["regs"]
        m = re.search(rf"CPU 0 Error {vector} - {re.escape(name)}, Code: 0x({HEX}+) - At ({HEX}{{8}})\n", text)
        if not m:
            raise checks.CheckFailed("no fatal dump header")
        want_equal("error code", int(m.group(1), 16), e["code"])
        want_equal("EIP", int(m.group(2), 16), e["ip"])
        dump = text[m.end():]
        fields = {
            "ESP": rf"Warning:  SS:ESP = 0x0010:({HEX}{{8}})",
            "EFL": rf"Warning:  EFLAGS = 0x({HEX}{{8}})",
            "EAX ECX EDX EBX": rf"Warning:  EAX ({HEX}{{8}}) ECX ({HEX}{{8}}) EDX ({HEX}{{8}}) EBX ({HEX}{{8}})",
            "ESP EBP ESI EDI": rf"Warning:  ESP ({HEX}{{8}}) EBP ({HEX}{{8}}) ESI ({HEX}{{8}}) EDI ({HEX}{{8}})",
            "DS ES FS GS": rf"Warning:  DS ({HEX}{{4}}) ES ({HEX}{{4}}) FS ({HEX}{{4}}) GS ({HEX}{{4}})",
            "CR0": rf"Warning:  CR0 0x({HEX}{{8}})",
            "CR2": rf"Warning:  CR2 0x({HEX}{{8}})",
            "CR3": rf"Warning:  CR3 0x({HEX}{{8}})",
        }
        pos = 0
        for names, pat in fields.items():
            fm = re.compile(pat + r"\n").search(dump, pos)
            if not fm:
                raise checks.CheckFailed(f"dump line for {names} missing or out of order")
            pos = fm.end()
            for reg, value in zip(names.split(), fm.groups()):
                want_equal(reg, int(value, 16), regs[reg])
        want_equal("SS:ESP", int(re.search(fields["ESP"], dump).group(1), 16), e["sp"])
        bt = re.compile(BACKTRACE).search(dump, pos)
        if not bt:
            raise checks.CheckFailed("no backtrace after the registers")
        addrs = [int(a, 16) for a in re.findall(rf"0x({HEX}+)", bt.group(0))]
        want_equal("backtrace start", addrs[0], e["ip"])
        callers = functions_of(scenario.image_path, addrs[1:3])
        if callers != ["KTest_Main", "kmain"]:
            raise checks.CheckFailed(f"backtrace callers {callers}, want KTest_Main, kmain")
        if vector == 6:
            want = " ".join(f"{b:02X}" for b in image_bytes(scenario.image_path, e["ip"], 4))
            if f"Warning:  Offending bytes: {want}\n" not in dump:
                raise checks.CheckFailed(f"offending bytes are not {want}")
    check.__name__ = f"fatal_dump_{vector}_matches_qemu"
    return check


def page_fault_matches_qemu(result, scenario):
    """With the paging code linked in, a kernel page fault is its panic;
    without it, the fatal dump. Either way the addresses are qemu's."""
    if "MM_PageFault" not in symbols(scenario.image_path):
        return fatal_dump_matches_qemu(14, "#PF")(result, scenario)
    e = kernel_exception(result, 14)
    m = re.search(rf"Panic: Page Fault at 0x({HEX}+) \(Accessed 0x({HEX}+)\)", result.text)
    if not m:
        raise checks.CheckFailed("no page-fault panic")
    want_equal("EIP", int(m.group(1), 16), e["ip"])
    want_equal("CR2", int(m.group(2), 16), e["regs"]["CR2"])
    want_equal("CR2 (our value)", e["regs"]["CR2"], 0x00800000)
    regs = re.search(rf"Log: EAX ({HEX}{{8}}) ECX ({HEX}{{8}}) EDX ({HEX}{{8}}) EBX ({HEX}{{8}})", result.text)
    if not regs:
        raise checks.CheckFailed("no register line")
    for reg, value in zip(["EAX", "ECX", "EDX", "EBX"], regs.groups()):
        want_equal(reg, int(value, 16), e["regs"][reg])


def quit_when_reported(session, match):
    """A kernel fault halts for ever: once the report is complete, quit qemu
    cleanly so that its exception log is flushed."""
    deadline = time.time() + 5
    while not re.search(REPORT_DONE, session.result.text) and time.time() < deadline:
        time.sleep(0.02)
    session.qmp.command("quit")


def fault(name, suite, vector, check, expect=()):
    return Scenario(name, image="test", append=f"ktest={suite}", until=None,
                    panic=r"Panic: Page Fault at" if vector == 14 else None,
                    extra=["-d", "int", "-D", "{workdir}/int.log",
                           Action(r"CPU 0 Error|Panic: ", quit_when_reported)],
                    expect=list(expect), checks=[actions_ok, check], timeout=30)


# ---- Checks of the interactive scenarios -------------------------------------------

def actions_ok(result, scenario):
    if result.action_errors:
        raise checks.CheckFailed("; ".join(result.action_errors))
    wanted = [a.regex.pattern for a in scenario.extra if isinstance(a, Action)]
    missing = [p for p in wanted if p not in result.actions_fired]
    if missing:
        raise checks.CheckFailed(f"never asked for: {missing}")


def com1_exact(result, scenario):
    """COM1 with a peer attached still logged exactly what the debug port saw."""
    com1, e9 = result.serial, result.debugcon
    n = min(len(com1), len(e9))
    if com1[:n] != e9[:n] or abs(len(com1) - len(e9)) > 1:
        raise checks.CheckFailed("COM1 and debug port output differ")


def singlestep_ips(result, scenario):
    syms = symbols(scenario.image_path)
    out = section(result.text, "ktest: suite singlestep\n", "ktest: suite singlestep ok")
    ips = [int(ip, 16) for ip in re.findall(r"Log: \*0x[0-9A-F]+\(\d+ [^)\n]*\) IP=([0-9A-F]{8})\n", out)]
    a, b, end = syms["KTest_StepA"], syms["KTest_StepB"], syms["KTest_StepEnd"]
    if not ips or ips[0] != a or ips[-1] != end or b not in ips or len(set(ips)) != len(ips):
        raise checks.CheckFailed(f"stepped {[hex(i) for i in ips]}, want {a:#x} {b:#x} ... {end:#x}")
    if any(not a <= ip <= end for ip in ips):
        raise checks.CheckFailed("a step outside the stepped code")


def backtrace_chain(result, scenario):
    out = section(result.text, "ktest: bt chain\n", "ktest: bt stops")
    m = re.search(BACKTRACE, out)
    if not m:
        raise checks.CheckFailed("no backtrace")
    addrs = [int(a, 16) for a in re.findall(rf"0x({HEX}+)", m.group(0))]
    got = functions_of(scenario.image_path, addrs[:6])
    want = ["KTest_BtLevel3", "KTest_BtLevel2", "KTest_BtLevel1", "ktest_fn_backtrace", "KTest_Main", "kmain"]
    if got != want:
        raise checks.CheckFailed(f"frames {got}, want {want}")


def send_key_a(session, match):
    session.qmp.command("send-key", keys=[{"type": "qcode", "data": "a"}])


def send_serial(data):
    def fn(session, match):
        session.write_com1(data)
    return fn


def record_mark(n):
    def fn(session, match):
        session.result.data[f"mark{n}"] = (session.time, int(match.group(1)))
    return fn


def clock_matches_host(result, scenario):
    (h0, k0), (h1, k1) = result.data.get("mark0", (0, 0)), result.data.get("mark1", (0, 0))
    host, kernel = h1 - h0, (k1 - k0) / 1000
    if not (2.5 <= host and abs(kernel - host) <= 0.2 * host + 0.25):
        raise checks.CheckFailed(f"kernel clock moved {kernel:.3f} s while the host's moved {host:.3f} s")


def query_pci_then_go(session, match):
    session.result.data["pci"] = session.qmp.command("query-pci")
    session.write_com1(b"P")


def pci_matches_qemu(result, scenario):
    buses = result.data.get("pci")
    if not buses:
        raise checks.CheckFailed("query-pci was not taken")
    bus0 = next(b for b in buses if b["bus"] == 0)["devices"]
    want = {}
    for dev in bus0:
        want[(dev["slot"], dev["function"])] = (dev["id"]["vendor"], dev["id"]["device"],
                                                dev["class_info"]["class"])
    got = {}
    for slot, fcn, vendor, device, cls in re.findall(
            r"ktest: pci 00:([0-9A-F]{2})\.([0-7]) ([0-9A-F]{4}):([0-9A-F]{4}) class ([0-9A-F]{6})\n", result.text):
        got[(int(slot, 16), int(fcn))] = (int(vendor, 16), int(device, 16), int(cls, 16) >> 8)
    if got != want:
        raise checks.CheckFailed(f"bus 0 read {got}, qemu has {want}")
    vga = next(d for d in bus0 if d["slot"] == 2 and d["function"] == 0)
    size = next(r["size"] for r in vga["regions"] if r["bar"] == 0)
    m = re.search(r"ktest: pci bar 00:02\.0 0 ([0-9A-F]{8})\n", result.text)
    if not m:
        raise checks.CheckFailed("no BAR sizing line")
    got_size = (~(int(m.group(1), 16) & ~0xF) + 1) & 0xFFFFFFFF
    if got_size != size:
        raise checks.CheckFailed(f"BAR 0 of 00:02.0 sized {got_size:#x}, qemu says {size:#x}")


SCENARIOS = [
    ktest("irq-dispatch", "irqtable,irqdispatch,singlestep,backtrace,lazysse,nmexception",
          expect=[r"\d{14}w \[IRQ     \] 0 - No free callbacks on IRQ11\x1b",
                  r"\d{14}w \[IRQ     \] 0 - IRQ_AddHandler - No IRQ line 255\x1b",
                  r"ktest: irq: unhandled 13\r\n\x1b\[0m\d{14}d \[IRQ     \] 0 - Unhandled IRQ 13\x1b",
                  r"ktest: bt stops at an unmapped frame\r\nBacktrace: 0xC0100ABC >> 0x1111 >> 0x2222\r\n",
                  r"ktest: bt loop is cut at 8\r\nBacktrace: 0xC0100ABC(?: >> 0x3333){8}\r\n",
                  r"ktest: bt bad start\r\n"
                  r"Backtrace: 0xC0100ABC\nBacktrace: Invalid EBP \*0x800000, stopping\n"
                  r"Backtrace: 0xC0100ABC\nBacktrace: Invalid EBP \*0xFFFFFFF8, stopping\n",
                  r"ktest: bt user frames\r\n"
                  r"Backtrace: 0x8048000\nBacktrace: Invalid EBP \*0xC0[0-9A-F]{6}, stopping\n"
                  r"Backtrace: 0xC0199004\nBacktrace: Invalid EBP \*0xC0[0-9A-F]{6}, stopping\n"],
          checks=[singlestep_ips, backtrace_chain]),
    ktest("irq-devices", "irqdevices",
          extra=[COM1_INPUT,
                 Action(r"ktest: irq: press a key\n", send_key_a),
                 Action(r"ktest: irq: send serial\n", send_serial(b"Kv!")),
                 Action(r"ktest: irq: send one byte\n", send_serial(b"x"))],
          expect=[r"ktest: irq: rtc unhandled\r\n(?:.*\r\n)*?\x1b\[0m\d{14}d \[IRQ     \] 0 - Unhandled IRQ 8\x1b",
                  r"ktest: irq: \d+ scancodes, first 1E\r\n"],
          reject=[r"Unhandled IRQ [14]\x1b", r"IRQ4, no data"],
          checks=[actions_ok, com1_exact]),
    fault("fault-ud", "fault_ud", 6, fatal_dump_matches_qemu(6, "Invalid Opcode"),
          expect=[r"ktest: fault: invalid opcode\r\nCPU 0 Error 6 - Invalid Opcode, Code: 0x0 - At C0[0-9A-F]{6}\n"
                  r"Warning:  SS:ESP = 0x0010:[0-9A-F]{8}\r\n",
                  r"Warning:  EAX A1A2A3A4 ECX C1C2C3C4 EDX E1E2E3E4 EBX B1B2B3B4\r\n",
                  r"Warning:  Offending bytes: 0F 0B [0-9A-F]{2} [0-9A-F]{2}\r\n",
                  r"Backtrace: 0xC0"]),
    fault("fault-de", "fault_de", 0, fatal_dump_matches_qemu(0, "Divide By Zero"),
          expect=[r"ktest: fault: divide by zero\r\nCPU 0 Error 0 - Divide By Zero, Code: 0x0 - At C0[0-9A-F]{6}\n",
                  r"Warning:  EAX A1A2A3A4 ECX 00000000 EDX E1E2E3E4 EBX B1B2B3B4\r\n",
                  r"Warning:  ESP [0-9A-F]{8} EBP [0-9A-F]{8} ESI 51525354 EDI D1D2D3D4\r\n",
                  r"Warning:  DS 0010 ES 0010 FS 0010 GS 0010\r\n"]),
    fault("fault-pf", "fault_pf", 14, page_fault_matches_qemu),
    ktest("clock-early", "clockearly"),
    ktest("clock-rate", "clock",
          extra=[Action(r"ktest: clock mark 0 (-?\d+)\n", record_mark(0)),
                 Action(r"ktest: clock mark 1 (-?\d+)\n", record_mark(1))],
          checks=[actions_ok, clock_matches_host]),
    ktest("pci-config", "pci",
          extra=[COM1_INPUT, Action(r"ktest: pci: waiting for the harness\n", query_pci_then_go)],
          checks=[actions_ok, com1_exact, pci_matches_qemu]),
]
