#!/usr/bin/env python3
"""The files that hold a key while they run, linked with full RELRO.

    relro_test.py --readelf READELF FILE...

Each FILE (the module, the pzorvix tool) has a PT_GNU_RELRO segment, which
the loader makes read-only once it has relocated the file, and binds every
symbol at start (BIND_NOW in DT_FLAGS, NOW in DT_FLAGS_1, or the old
DT_BIND_NOW tag), so that its global offset table is inside that segment
and no table of function addresses stays writable while it runs; and the
segment covers the file's .got and .got.plt, where it has them.
"""
import argparse
import re
import subprocess
import sys


def readelf(program, *options):
    result = subprocess.run([program, "-W", *options], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        sys.exit(f"{program} {' '.join(options)} failed: {result.stdout}")
    return result.stdout


def problems(program, path):
    found = []
    segments = readelf(program, "-l", path)
    relro = re.search(r"^\s*GNU_RELRO\s+0x[0-9a-f]+\s+(0x[0-9a-f]+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+"
                      r"\s+(0x[0-9a-f]+)", segments, re.MULTILINE)
    if not relro:
        found.append("no GNU_RELRO segment")
    dynamic = readelf(program, "-d", path)
    flags = re.search(r"\(FLAGS\)\s+(.*)$", dynamic, re.MULTILINE)
    flags_1 = re.search(r"\(FLAGS_1\)\s+Flags:\s+(.*)$", dynamic, re.MULTILINE)
    if not ((flags and "BIND_NOW" in flags.group(1).split())
            or (flags_1 and "NOW" in flags_1.group(1).split()) or "(BIND_NOW)" in dynamic):
        found.append("symbols bound lazily: no BIND_NOW in FLAGS, no NOW in FLAGS_1")
    if relro:
        start = int(relro.group(1), 16)
        end = start + int(relro.group(2), 16)
        # [Nr] Name Type Address Off Size ...
        for name, address, size in re.findall(r"^\s*\[\s*\d+\]\s+(\.got(?:\.plt)?)\s+\S+\s+"
                                              r"([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)",
                                              readelf(program, "-S", path), re.MULTILINE):
            first, last = int(address, 16), int(address, 16) + int(size, 16)
            if not (start <= first and last <= end):
                found.append(f"{name} at {first:#x}-{last:#x} is outside the GNU_RELRO segment "
                             f"{start:#x}-{end:#x}: writable while the program runs")
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readelf", required=True)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    failures = [f"{path}: {problem}" for path in args.files
                for problem in problems(args.readelf, path)]
    if failures:
        sys.exit("not linked with full RELRO:\n  " + "\n  ".join(failures))
    print(f"full RELRO and BIND_NOW: {', '.join(args.files)}")


if __name__ == "__main__":
    main()
