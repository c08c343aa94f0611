#!/usr/bin/env python3
"""A user program must be a static i386 executable: ELF32, type EXEC, no
INTERP or DYNAMIC segment, entry inside a loaded executable segment, as
readelf (binutils) reports it."""
import re
import subprocess
import sys


def main(path):
    hdr = subprocess.run(["readelf", "-hlW", path], check=True, capture_output=True, text=True).stdout
    problems = []
    if not re.search(r"Class:\s+ELF32", hdr):
        problems.append("not ELF32")
    if not re.search(r"Type:\s+EXEC", hdr):
        problems.append("not an executable")
    if not re.search(r"Machine:\s+Intel 80386", hdr):
        problems.append("not i386")
    for seg in ("INTERP", "DYNAMIC"):
        if re.search(rf"^\s+{seg}\s", hdr, re.M):
            problems.append(f"has a {seg} segment")
    entry = int(re.search(r"Entry point address:\s+0x([0-9a-f]+)", hdr).group(1), 16)
    loads = re.findall(r"^\s+LOAD\s+0x[0-9a-f]+ (0x[0-9a-f]+) 0x[0-9a-f]+ 0x[0-9a-f]+ (0x[0-9a-f]+) ([RWE ]+) 0x",
                       hdr, re.M)
    if not any(int(v, 16) <= entry < int(v, 16) + int(m, 16) and "E" in f for v, m, f in loads):
        problems.append(f"entry {entry:#x} is in no executable segment")
    if any(int(v, 16) >= 0xBC000000 or int(v, 16) < 0x200000 for v, _, _ in loads):
        problems.append("a segment lies outside the program window")
    for p in problems:
        print(f"{path}: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
