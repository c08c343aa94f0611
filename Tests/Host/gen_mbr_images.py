#!/usr/bin/env python3
"""Disk images partitioned by the host's sfdisk, for the MBR tests.

    gen_mbr_images.py DIR

Each image is filled with seeded random bytes first (so reading the wrong
offset cannot pass) and then partitioned by sfdisk. One line per image on
stdout: "<name> <sectors> <ext start>:<ext size> <start>:<size> ...": the
extended container (0:0 for none), then the data partitions as `sfdisk -J`
reports them, in table order (primaries, then logical ones in chain order).
"""
import json
import os
import random
import subprocess
import sys

MIB = 1024 * 1024
EXTENDED = {"5", "f", "85"}

IMAGES = {
    # Two primaries (one active) and an extended partition with three logical ones.
    "standard": (16 * MIB, "label: dos\n"
                 "start=2048, size=4096, type=83, bootable\n"
                 "size=4096, type=c\n"
                 "type=5\n"
                 "size=2048, type=83\n"
                 "size=3072, type=7\n"
                 "type=83\n"),
    # Four primaries, no extended partition.
    "primaries": (8 * MIB, "label: dos\n"
                  "start=63, size=100, type=1\n"
                  "size=1000, type=6\n"
                  "size=2000, type=b\n"
                  "type=83\n"),
    # The extended partition in entry 1 between two primaries, entry 3 unused,
    # two logical ones ("{dev}" is the image path, naming each entry).
    "middle": (8 * MIB, "label: dos\n"
               "{dev}1 : start=2048, size=2048, type=83\n"
               "{dev}2 : start=4096, size=8192, type=f\n"
               "{dev}3 : start=12288, size=2048, type=c\n"
               "{dev}5 : size=1024, type=83\n"
               "{dev}6 : type=83\n"),
    # A table with no partitions at all.
    "empty": (1 * MIB, "label: dos\n"),
    # GPT: block 0 holds only the protective entry.
    "gpt": (4 * MIB, "label: gpt\n"
            "size=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"),
}


def make(path, size, script, seed):
    rng = random.Random(seed)
    with open(path, "wb") as f:
        f.write(rng.randbytes(size))
    subprocess.run(["sfdisk", "-q", "--no-reread", "--no-tell-kernel", path],
                   input=script.replace("{dev}", path).encode(), check=True, capture_output=True)
    # A GPT disk is read through its protective MBR, which sfdisk shows as
    # the nested dos table.
    nested = ["--label-nested", "dos"] if script.startswith("label: gpt") else []
    table = json.loads(subprocess.run(["sfdisk", "-J"] + nested + [path], check=True,
                                      capture_output=True).stdout)
    parts = table["partitiontable"].get("partitions", [])
    ext = [(p["start"], p["size"]) for p in parts if p["type"].lower() in EXTENDED] or [(0, 0)]
    return ext[:1] + [(p["start"], p["size"]) for p in parts if p["type"].lower() not in EXTENDED]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for seed, (name, (size, script)) in enumerate(sorted(IMAGES.items())):
        parts = make(os.path.join(out, name + ".img"), size, script, seed)
        print(name, size // 512, " ".join(f"{s}:{n}" for s, n in parts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
