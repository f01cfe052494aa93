#!/usr/bin/env python3
"""Makes the files of tests/data/key_file_cases.tsv in a directory, one per
row, and prints one line per row: the path, outcome, code and warns fields
separated by "|", for a test in a language that cannot write every byte
(a CMake script).

    make_key_file_cases.py TABLE DIR
"""
import os
import re
import sys


def unescape(text):
    out = bytearray()
    i = 0
    simple = {"t": b"\t", "n": b"\n", "r": b"\r", "f": b"\f", "v": b"\v", "\\": b"\\"}
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            c = text[i + 1]
            if c == "x":
                out += bytes([int(text[i + 2:i + 4], 16)])
                i += 4
                continue
            out += simple[c]
            i += 2
            continue
        out += text[i].encode()
        i += 1
    return bytes(out)


def main():
    table, directory = sys.argv[1:3]
    os.makedirs(directory, exist_ok=True)
    header = None
    for number, line in enumerate(open(table, encoding="utf-8"), 1):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        fields = line.split("\t")
        if header is None:
            header = fields
            continue
        row = dict(zip(header, fields))
        path = os.path.join(directory, "case-%02d-%s.key" % (number, re.sub(r"[^a-z0-9]+", "-",
                                                                            row["name"].lower())))
        kind = row["kind"]
        if kind in ("file", "symlink"):
            content = unescape(row["content"])
            if row["size"] != "-":
                content += b" " * (int(row["size"]) - len(content))
            target = path + ".target" if kind == "symlink" else path
            with open(target, "wb") as f:
                f.write(content)
            os.chmod(target, int(row["mode"], 8))
            if kind == "symlink":
                os.symlink(os.path.basename(target), path)
        elif kind == "directory":
            os.mkdir(path)
        elif kind == "fifo":
            os.mkfifo(path, 0o600)
        elif kind == "device":
            path = "/dev/null"
        print("|".join([path, row["outcome"], row["code"], row["warns"], row["name"]]))


if __name__ == "__main__":
    main()
