#!/usr/bin/env python3
"""The files of a keyed build that hold its key: owner-only from the first byte.

    key_custody_test.py --umask 022|077 --work DIR --source DIR --cmake CMAKE
                        --cpack CPACK --generator G [build options]
                        [--outer-key-kind KIND --outer-module FILE --outer-objects FILE;...]

Under the umask given, a build tree of its own is configured with a
generated key (-DPZORVIX_MASTER_KEY_FILE=GENERATE) and built, then
configured with that key as a site's key file and packaged with cpack -G
TGZ and -G DEB. After each step every product in MODES has its mode, the
same under either umask, and no file anywhere in the tree or the work
directory that group or others could open (the file readable by them and
every directory above it searchable) holds the key: its 16 bytes, its hex
text or its bytes as C literals.

--outer-key-kind is the key kind of the build running the test: if it is
keyed, its module and objects (--outer-module, --outer-objects) are
owner-only too.
"""
import argparse
import glob
import os
import shutil
import stat
import subprocess
import sys

# Path in the tree (after which step), expected mode. The packages of the
# keyed module are owner-only, and so is the directory they are made in.
MODES = [
    ("generate", "master.key", 0o600),
    ("generate", "generated", 0o700),
    ("generate", "generated/pzorvix_master_key.inc", 0o600),
    ("generate", "src/CMakeFiles/PzOrvix.dir/token/module_key.cpp.o", 0o600),
    ("generate", "src/CMakeFiles/PzOrvix.dir/token/entry.cpp.o", 0o600),
    ("generate", "bin/libPzOrvix.so.{version}", 0o700),
    ("package", "keyed-packages", 0o700),
    ("package", "keyed-packages/PzOrvix-{version}-Linux-*.tar.gz", 0o600),
    ("package", "keyed-packages/pzorvix_{version}_*.deb", 0o600),
]


def must(command, what, **kwargs):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            check=False, **kwargs)
    if result.returncode != 0:
        sys.exit(f"{what} failed ({result.returncode}): {' '.join(command)}\n{result.stdout}")
    return result.stdout


def key_forms(key_file):
    with open(key_file, encoding="ascii") as handle:
        text = handle.read().strip().lower()
    raw = bytes.fromhex(text)
    literals = ", ".join(f"0x{b:02x}" for b in raw)
    return [raw, text.encode(), text.upper().encode(), literals.encode()]


def open_to(path, read_bit, search_bit):
    """Whether the class of users with these bits (group or others) can read
    the file: it is readable by them and every directory above is searchable."""
    if not os.stat(path).st_mode & read_bit:
        return False
    directory = os.path.dirname(os.path.abspath(path))
    while True:
        if not os.stat(directory).st_mode & search_bit:
            return False
        parent = os.path.dirname(directory)
        if parent == directory:
            return True
        directory = parent


def exposed(roots, forms):
    """The regular files under roots that hold a form of the key and that
    group or others can read."""
    found = []
    for root in roots:
        for directory, _, files in os.walk(root):
            for name in files:
                path = os.path.join(directory, name)
                if not stat.S_ISREG(os.lstat(path).st_mode):
                    continue
                with open(path, "rb") as handle:
                    data = handle.read()
                if not any(form in data for form in forms):
                    continue
                for who, read_bit, search_bit in (("group", stat.S_IRGRP, stat.S_IXGRP),
                                                  ("others", stat.S_IROTH, stat.S_IXOTH)):
                    if open_to(path, read_bit, search_bit):
                        mode = stat.S_IMODE(os.stat(path).st_mode)
                        found.append(f"{path} (mode {mode:04o}) holds the key and {who} can read it")
    return found


def check_modes(tree, step, names, failures):
    checked = 0
    for when, pattern, want in MODES:
        if when != step:
            continue
        found = glob.glob(os.path.join(tree, pattern.format(**names)))
        if len(found) != 1:
            failures.append(f"after {step}: want one {pattern}, found {found}")
            continue
        path = found[0]
        got = stat.S_IMODE(os.stat(path).st_mode)
        checked += 1
        if got != want:
            failures.append(f"after {step}: {path} has mode {got:04o}, expected {want:04o}")
    return checked


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--umask", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--make-program", default="")
    parser.add_argument("--build-type", default="Release")
    parser.add_argument("--c-compiler", default="")
    parser.add_argument("--cxx-compiler", default="")
    parser.add_argument("--version", required=True)
    parser.add_argument("--outer-key-kind", default="none")
    parser.add_argument("--outer-module", default="")
    parser.add_argument("--outer-objects", default="", help="the objects, joined by ;")
    args = parser.parse_args()

    failures = []
    # The outer build's own key-bearing products, under whatever umask it
    # was built with.
    if args.outer_key_kind != "none":
        for path in [args.outer_module] + args.outer_objects.split(";"):
            mode = stat.S_IMODE(os.stat(path).st_mode)
            if mode & 0o077:
                failures.append(f"the build's {path} has mode {mode:04o}, not owner-only")

    os.umask(int(args.umask, 8))
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    tree = os.path.join(args.work, "build")
    options = ["-G", args.generator, f"-DCMAKE_BUILD_TYPE={args.build_type}",
               "-DCMAKE_INSTALL_PREFIX=/usr", "-DPZORVIX_BUILD_TESTS=OFF",
               "-DPZORVIX_BUILD_EXAMPLES=OFF", "-DPZORVIX_BUILD_BENCH=OFF",
               "-DPZORVIX_BUILD_TOOLS=OFF"]
    for name, value in (("CMAKE_MAKE_PROGRAM", args.make_program),
                        ("CMAKE_C_COMPILER", args.c_compiler),
                        ("CMAKE_CXX_COMPILER", args.cxx_compiler)):
        if value:
            options.append(f"-D{name}={value}")
    names = {"version": args.version}

    must([args.cmake, "-S", args.source, "-B", tree, *options,
          "-DPZORVIX_MASTER_KEY_FILE=GENERATE"], "configuring with a generated key")
    must([args.cmake, "--build", tree], "building")
    key_file = os.path.join(tree, "master.key")
    forms = key_forms(key_file)
    checked = check_modes(tree, "generate", names, failures)
    failures += exposed([args.work], forms)

    # The same key as a site's key file: cpack packs the module.
    must([args.cmake, "-S", args.source, "-B", tree, f"-DPZORVIX_MASTER_KEY_FILE={key_file}"],
         "configuring with the key file")
    must([args.cmake, "--build", tree], "building with the key file")
    for generator in ("TGZ", "DEB"):
        must([args.cpack, "--config", os.path.join(tree, "CPackConfig.cmake"), "-G", generator],
             f"cpack -G {generator}")
    checked += check_modes(tree, "package", names, failures)
    failures += exposed([args.work], forms)

    if failures:
        print("\n".join(failures))
        return 1
    print(f"umask {args.umask}: {checked} products with their modes, no file others can read "
          "holds the key")
    return 0


if __name__ == "__main__":
    sys.exit(main())
