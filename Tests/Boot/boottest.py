#!/usr/bin/env python3
"""Boot scenarios: a table of qemu boots and what each must show.

    boottest.py --list                 names, one a line (CTest reads this)
    boottest.py --build DIR NAME...    run scenarios; exit 1 on any failure

A scenario names the image (the plain kernel, or the test image with its
in-kernel suites), the machine, the command line and boot modules, the
pattern that ends the boot, ordered patterns that must appear, patterns that
must not, and checks against outside oracles (checks.py). Logs of a failed
run are kept under DIR/boot-logs/NAME.
"""
import argparse
import atexit
import importlib
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
import qemu  # noqa: E402

STARTED = r"\[Arch    \] 0 - Starting system"
KTEST_DONE = r"ktest: \d+ passed, \d+ failed"
BANNER = r"Kovra2 v0\.16-pr x86-default\r?\nBuild \S+ \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} Git \S+"


class Scenario:
    def __init__(self, name, image="kernel", mem="64M", append="", modules=(), extra=(),
                 until=STARTED, expect=(), reject=(), panic=None, exit=None, timeout=60,
                 checks=(), memory_reads=(), expect_text=()):
        self.name = name
        self.image = image
        self.mem = mem
        self.append = append
        self.modules = list(modules)  # (file name, contents, args)
        self.extra = list(extra)
        self.until = until
        self.expect = list(expect)
        self.reject = list(reject)
        self.panic = panic  # regex of the expected panic text, or None
        self.exit = exit  # "pass" for a test image run that must succeed
        self.timeout = timeout
        self.checks = list(checks)
        self.memory_reads = list(memory_reads)
        self.expect_text = list(expect_text)  # like expect, on text with colours removed
        self.image_path = None

    def make_images_once(self, make, tag=""):
        """The disk images on first use: MAKE(dir) fills a temporary directory
        that goes when the harness exits. True on the call that made them."""
        if getattr(self, "_tmp", None) is not None:
            return False
        self._tmp = tempfile.mkdtemp(prefix=f"kovra-{self.name}-{tag}")
        atexit.register(shutil.rmtree, self._tmp, True)
        make(self._tmp)
        return True


def ktest(name, suites, **kw):
    """A test-image scenario running in-kernel suites; all must pass."""
    kw["expect"] = list(kw.get("expect", [])) + [r"ktest: \d+ passed, 0 failed"]
    return Scenario(name, image="test", append=f"ktest={suites} " + kw.pop("append", ""),
                    until=None, exit="pass", **kw)


def panics(name, suite, text):
    return Scenario(name, image="test", append=f"ktest={suite}", until=None, panic=text)


def all_scenarios():
    """Every scenario of every scenarios_*.py table beside this file."""
    here = os.path.dirname(os.path.abspath(__file__))
    found = []
    for fname in sorted(os.listdir(here)):
        if fname.startswith("scenarios_") and fname.endswith(".py"):
            module = importlib.import_module(fname[:-3])
            found += module.SCENARIOS
    names = [s.name for s in found]
    dup = {n for n in names if names.count(n) > 1}
    if dup:
        raise SystemExit(f"duplicate scenario names: {sorted(dup)}")
    return found


def image_for(build, scenario):
    return os.path.join(build, "kovra.elf" if scenario.image == "kernel" else "kovra-test.elf")


def run(build, scenario):
    scenario.image_path = image_for(build, scenario)
    logdir = os.path.join(build, "boot-logs", scenario.name)
    with tempfile.TemporaryDirectory(prefix=f"kovra-{scenario.name}-") as tmp:
        modules = []
        for fname, contents, args in scenario.modules:
            path = os.path.join(tmp, fname)
            with open(path, "wb") as f:
                f.write(contents)
            # qemu passes the argument text as the module's string; the first
            # word is the module file itself.
            modules.append((path, " ".join(args.split()[1:])))
        result = qemu.boot(scenario.image_path, logdir, mem=scenario.mem,
                           append=scenario.append, modules=modules, extra=scenario.extra,
                           until=scenario.until, timeout=scenario.timeout,
                           memory_reads=scenario.memory_reads)
    failures = evaluate(scenario, result)
    if failures:
        print(f"FAIL {scenario.name}: logs in {logdir}")
        for f in failures:
            print(f"  - {f}")
        tail = result.text[-3000:]
        print("  --- COM1 (tail) ---\n" + tail)
        return False
    print(f"ok   {scenario.name} ({result.elapsed:.2f}s)")
    return True


def evaluate(scenario, result):
    failures = []
    raw = result.serial
    text = result.text
    if result.timed_out:
        failures.append(f"timed out after {scenario.timeout}s")
    if scenario.panic:
        if not re.search(scenario.panic, raw):
            failures.append(f"expected panic {scenario.panic!r} not seen")
    elif result.panicked or qemu.PANIC.search(text):
        failures.append("unexpected panic")
    if scenario.until and not result.reached and not result.timed_out:
        failures.append(f"boot ended (exit {result.exit_code}) before {scenario.until!r}")
    if scenario.exit == "pass" and result.exit_code != 33:
        failures.append(f"test image exit code {result.exit_code}, want 33 (all passed)")
    pos = 0
    for pat in scenario.expect:
        m = re.compile(pat).search(raw, pos)
        if not m:
            failures.append(f"missing (in order): {pat!r}")
            continue
        pos = m.end()
    pos = 0
    for pat in scenario.expect_text:
        m = re.compile(pat).search(text, pos)
        if not m:
            failures.append(f"missing (in order): {pat!r}")
            continue
        pos = m.end()
    for pat in scenario.reject:
        if re.search(pat, raw):
            failures.append(f"must not appear: {pat!r}")
    for check in scenario.checks:
        try:
            check(result, scenario)
        except checks.CheckFailed as e:
            failures.append(f"{check.__name__}: {e}")
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--build", default="build")
    ap.add_argument("names", nargs="*")
    args = ap.parse_args()
    scenarios = all_scenarios()
    if args.list:
        for s in scenarios:
            print(s.name)
        return 0
    by_name = {s.name: s for s in scenarios}
    names = args.names or list(by_name)
    ok = True
    for n in names:
        if n not in by_name:
            print(f"unknown scenario {n}")
            ok = False
            continue
        ok = run(args.build, by_name[n]) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
