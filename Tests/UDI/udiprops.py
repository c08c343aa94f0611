#!/usr/bin/env python3
"""Turns a UDI driver's udiprops.txt into the assembly of its properties
block: the lines, each ended by a NUL, between the global symbols
_udiprops and _udiprops_end.

    udiprops.py udiprops.txt out.S [--corrupt | --swap]

Blank lines and lines starting with '#' are left out. --corrupt makes a
fixture whose properties_version is wrong and whose block has no final NUL;
--swap one whose _udiprops_end comes before _udiprops.
"""
import sys


def main():
    src, out = sys.argv[1], sys.argv[2]
    corrupt = "--corrupt" in sys.argv[3:]
    swap = "--swap" in sys.argv[3:]
    lines = []
    with open(src) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                lines.append(line)
    if corrupt:
        lines = [l.replace("properties_version 0x101", "properties_version 0x100") for l in lines]
    data = b"".join(l.encode() + b"\0" for l in lines)
    if corrupt:
        data = data[:-1]
    first, last = ("_udiprops_end", "_udiprops") if swap else ("_udiprops", "_udiprops_end")
    text = ["\t.section .rodata.udiprops,\"a\",@progbits", "\t.globl _udiprops", "\t.globl _udiprops_end",
            f"{first}:"]
    for i in range(0, len(data), 16):
        text.append("\t.byte " + ", ".join(str(b) for b in data[i:i + 16]))
    text.append(f"{last}:")
    with open(out, "w") as f:
        f.write("\n".join(text) + "\n")


if __name__ == "__main__":
    main()
