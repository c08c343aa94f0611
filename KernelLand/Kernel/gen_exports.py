#!/usr/bin/env python3
"""Writes the kernel export table (assembly) from exports.list.

    gen_exports.py exports.list exports.S

Each name becomes a record _kexp_<name> = {name string, address} in the
"kexports" section, which the linker script brackets with gKernelSymbols
and gKernelSymbolsEnd. Names marked "weak" are referenced weakly. A line
"name = target" exports target's address under another name.
"""
import re
import sys

NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def parse(path):
    entries, seen = [], set()
    with open(path) as f:
        for lineno, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            target = None
            if len(words) == 3 and words[1] == "=" and NAME.match(words[2]):
                target = words[2]
                words = words[:1]
            if not NAME.match(words[0]) or len(words) > 2 or (len(words) == 2 and words[1] != "weak"):
                sys.exit(f"{path}:{lineno}: expected 'name', 'name weak' or 'name = target'")
            if words[0] in seen:
                sys.exit(f"{path}:{lineno}: {words[0]} listed twice")
            seen.add(words[0])
            entries.append((words[0], len(words) == 2, target or words[0]))
    return entries


def main():
    src, out = sys.argv[1], sys.argv[2]
    entries = parse(src)
    lines = [f"/* Generated from {src.rsplit('/', 1)[-1]} by gen_exports.py: do not edit. */"]
    for name, weak, target in entries:
        if weak:
            lines.append(f"\t.weak {target}")
    lines += ["\t.section kexports,\"a\",@progbits", "\t.p2align 2"]
    for i, (name, _, target) in enumerate(entries):
        lines += [f"\t.type _kexp_{name},@object",
                  f"_kexp_{name}:",
                  f"\t.long .Lkexp_name{i}",
                  f"\t.long {target}",
                  f"\t.size _kexp_{name}, 8"]
    lines.append("\t.section .rodata.kexports_names,\"aMS\",@progbits,1")
    for i, (name, _, _) in enumerate(entries):
        lines.append(f".Lkexp_name{i}:\t.asciz \"{name}\"")
    text = "\n".join(lines) + "\n"
    try:
        with open(out) as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
