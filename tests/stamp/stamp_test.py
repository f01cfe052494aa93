#!/usr/bin/env python3
"""pzorvix stamp on the module of one target, from a build of its own.

    stamp_test.py build     --work DIR --source DIR [build options]
    stamp_test.py table     --work DIR --kind elf|pe [--check-tool ... ]
    stamp_test.py refusals  --work DIR --kind elf|pe
    stamp_test.py full-disk --work DIR

`build` configures and builds the module twice, unkeyed
(-DPZORVIX_MASTER_KEY_FILE=NONE) and keyed with the tests' key, in two build
trees of their own, with the compilers and toolchain of the build under
test, and a pzorvix for this machine unless --tool names one. The other
steps read what it made:

- table: for the unkeyed, the keyed and a re-keyed module, the stamp gives
  byte for byte the module built with the key it was given; where a
  pzorvix runs the target's module (--check-tool, with --emulator), it
  tells that the stamped module makes tokens under that key, and that the
  unkeyed one makes none; --unkeyed-host runs the host that counts the
  clock reads.
- refusals: each file that is not a module the stamp can key is refused
  with exit status 2, IN is left as it was and no OUT, nor a temporary
  file, is left behind.
- zips (Windows): the keyed tree's zip and the zip of the build under test,
  keyed with the same key at another path, packed by cpack under the umask
  077 and 022, are the same bytes.
- full-disk: the same for an OUT on a file system too small for it (a
  tmpfs of 16 KiB, filled; needs root, else the test is skipped, status 77).
"""
import argparse
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys

SKIPPED = 77
MARKER = b"PzOrvix key blk\0"


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kwargs)


def must(command, what, **kwargs):
    result = run(command, **kwargs)
    if result.returncode != 0:
        sys.exit(f"{what} failed ({result.returncode}): {' '.join(command)}\n{result.stdout}")
    return result


def private_copy(source, target):
    shutil.copyfile(source, target)
    os.chmod(target, 0o600)


def module_name(kind):
    return "PzOrvix.dll" if kind == "pe" else "libPzOrvix.so.1.0.0"


def paths(work, kind):
    return {
        "unkeyed": os.path.join(work, "unkeyed", "bin", module_name(kind)),
        "keyed": os.path.join(work, "keyed", "bin", module_name(kind)),
        "tool": open(os.path.join(work, "tool-path")).read().strip(),
        "key": os.path.join(work, "test.key"),
        "other": os.path.join(work, "other.key"),
    }


def build(args):
    if os.path.isdir(args.work):
        shutil.rmtree(args.work)
    os.makedirs(args.work)
    key = os.path.join(args.work, "test.key")
    private_copy(os.path.join(args.source, "tests", "data", "test-master-key.hex"), key)
    common = [f"-G{args.generator}", f"-DCMAKE_BUILD_TYPE={args.build_type}",
              "-DPZORVIX_BUILD_TESTS=OFF", "-DPZORVIX_BUILD_EXAMPLES=OFF",
              "-DPZORVIX_BUILD_TOOLS=OFF", f"-DPZORVIX_HARDWARE_AES={args.hardware_aes}",
              f"-DPZORVIX_WERROR={args.werror}"]
    if args.make_program:
        common.append(f"-DCMAKE_MAKE_PROGRAM={args.make_program}")
    if args.toolchain:
        common.append(f"-DCMAKE_TOOLCHAIN_FILE={args.toolchain}")
    else:
        common += [f"-DCMAKE_C_COMPILER={args.c_compiler}",
                   f"-DCMAKE_CXX_COMPILER={args.cxx_compiler}"]
    for name, setting in (("unkeyed", "NONE"), ("keyed", key)):
        tree = os.path.join(args.work, name)
        must([args.cmake, "-S", args.source, "-B", tree, *common,
              f"-DPZORVIX_MASTER_KEY_FILE={setting}"], f"configuring the {name} module")
        must([args.cmake, "--build", tree, "--target", "PzOrvix"], f"building the {name} module")
    tool = args.tool
    if not tool:
        # A pzorvix for this machine, whatever the target of the build.
        tree = os.path.join(args.work, "tool")
        must([args.cmake, "-S", args.source, "-B", tree, f"-G{args.generator}",
              "-DCMAKE_BUILD_TYPE=Release", "-DPZORVIX_MASTER_KEY_FILE=NONE",
              "-DPZORVIX_BUILD_TESTS=OFF", "-DPZORVIX_BUILD_EXAMPLES=OFF",
              "-DPZORVIX_BUILD_TOOLS=ON", "-DPZORVIX_MAN_PAGE=OFF"]
             + ([f"-DCMAKE_MAKE_PROGRAM={args.make_program}"] if args.make_program else []),
             "configuring a pzorvix for this machine")
        must([args.cmake, "--build", tree, "--target", "pzorvix"], "building pzorvix")
        tool = os.path.join(tree, "bin", "pzorvix")
    with open(os.path.join(args.work, "tool-path"), "w") as f:
        f.write(tool + "\n")
    must([tool, "keygen", os.path.join(args.work, "other.key")], "pzorvix keygen")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def stamp(p, key, source, target):
    return run([p["tool"], "stamp", "--key-file", key, source, target])


def table(args):
    p = paths(args.work, args.kind)
    out = os.path.join(args.work, "table")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    failures = []
    # A module built without a key, one built with the key, and one built
    # with the key and given another: what the stamp makes of each, and
    # what it should equal.
    cases = [
        ("unkeyed", p["unkeyed"], p["key"], p["keyed"]),
        ("keyed, same key", p["keyed"], p["key"], p["keyed"]),
        ("keyed, re-keyed", p["keyed"], p["other"], None),
    ]
    stamped = {}
    for name, source, key, expected in cases:
        target = os.path.join(out, name.replace(", ", "-").replace(" ", "-"))
        before = digest(source)
        result = stamp(p, key, source, target)
        if result.returncode != 0:
            failures.append(f"{name}: stamp failed ({result.returncode}): {result.stdout}")
            continue
        if digest(source) != before:
            failures.append(f"{name}: stamp changed IN")
        mode = stat.S_IMODE(os.stat(target).st_mode)
        if mode != 0o600:
            failures.append(f"{name}: OUT has mode {mode:o}, want 600")
        if expected and digest(target) != digest(expected):
            failures.append(f"{name}: the stamped module differs from the module built with "
                            f"the key")
        stamped[name] = (target, key)
    # The re-keyed module, stamped back with the first key, is the module
    # built with it again.
    if "keyed, re-keyed" in stamped:
        back = os.path.join(out, "re-keyed-back")
        result = stamp(p, p["key"], stamped["keyed, re-keyed"][0], back)
        if result.returncode != 0 or digest(back) != digest(p["keyed"]):
            failures.append(f"re-keyed back: not the module built with the key: {result.stdout}")
        if digest(stamped["keyed, re-keyed"][0]) == digest(p["keyed"]):
            failures.append("re-keyed: the module did not change")
    # The key's bytes are in the keyed module once, as round key 0 of its
    # schedule, and nowhere in the unkeyed one.
    key = bytes.fromhex(open(p["key"]).read().strip())
    for name, path, want in (("keyed", p["keyed"], 1), ("unkeyed", p["unkeyed"], 0)):
        with open(path, "rb") as f:
            count = f.read().count(key)
        if count != want:
            failures.append(f"the {name} module holds the key's bytes {count} times, want {want}")
    if args.outer_module and args.outer_key_is_test_key:
        if digest(p["keyed"]) != digest(args.outer_module):
            failures.append(f"the module built here with the tests' key differs from the "
                            f"build's own {args.outer_module}, built with it elsewhere")
    # Tokens, where a pzorvix runs the target's module.
    emulator = [args.emulator] if args.emulator else []
    if args.check_tool:
        for name, (target, key) in stamped.items():
            result = run(emulator + [args.check_tool, "check", "--key-file", key,
                                     "--library", os.path.abspath(target)])
            if result.returncode != 0 or "the module uses the key" not in result.stdout:
                failures.append(f"{name}: pzorvix check: {result.stdout}")
        result = run(emulator + [args.check_tool, "check", "--key-file", p["key"], "--library",
                                 p["unkeyed"]])
        if result.returncode == 0 or "no token" not in result.stdout:
            failures.append(f"unkeyed: pzorvix check did not find it makes no token: "
                            f"{result.stdout}")
    if args.unkeyed_host:
        for state, module in (("unkeyed", p["unkeyed"]), ("keyed", stamped.get("unkeyed",
                                                                                (p["keyed"],))[0])):
            result = run(emulator + [args.unkeyed_host, state, os.path.abspath(module)])
            if result.returncode != 0:
                failures.append(f"the {state} module's export: {result.stdout}")
    report(failures, f"stamp table ({args.kind}): {len(cases) + 1} stamps")


def report(failures, what):
    if failures:
        sys.exit(f"{what}:\n  " + "\n  ".join(failures))
    print(f"{what}: all as expected")


def block_at(data):
    # The block's header: the marker, layout 1, a state, the schedule's size
    # (at least the 176 bytes of the round keys) and a zero word. An
    # unoptimised module also holds the marker alone, among its constants.
    found = [m.start() for m in re.finditer(re.escape(MARKER) + b"\x01\0\0\0[\0\x01]\0\0\0..\0\0\0\0\0\0",
                                            data, re.DOTALL)
             if int.from_bytes(data[m.start() + 24:m.start() + 28], "little") >= 176]
    if len(found) != 1:
        sys.exit(f"the module holds {len(found)} key blocks, want 1")
    return found[0]


def patched(data, offset, value):
    data = bytearray(data)
    data[offset] = value
    return bytes(data)


def expect_refusal(p, name, key, source, target, failures, expect=None):
    # An OUT that is IN, or a link to it, is there before and after.
    existed = os.path.lexists(target)
    before = digest(source) if os.path.isfile(source) else None
    directory = os.path.dirname(os.path.abspath(target))
    leftovers_before = set(os.listdir(directory)) if os.path.isdir(directory) else set()
    result = stamp(p, key, source, target)
    if result.returncode != 2:
        failures.append(f"{name}: exit status {result.returncode}, want 2: {result.stdout}")
    if not result.stdout.startswith("pzorvix: ") or (expect and expect not in result.stdout):
        failures.append(f"{name}: message '{result.stdout.strip()}', want one with '{expect}'")
    if before is not None and digest(source) != before:
        failures.append(f"{name}: IN was changed")
    if not existed and os.path.lexists(target):
        failures.append(f"{name}: OUT was left behind")
    if os.path.isdir(directory):
        new = set(os.listdir(directory)) - leftovers_before
        if new:
            failures.append(f"{name}: left {sorted(new)} in OUT's directory")


def refusals(args):
    p = paths(args.work, args.kind)
    work = os.path.join(args.work, "refusals")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    with open(p["keyed"], "rb") as f:
        keyed = f.read()
    with open(p["unkeyed"], "rb") as f:
        unkeyed = f.read()
    at = block_at(keyed)
    # name, content of IN, words the message has
    files = [
        ("not a module: a key file", open(p["key"], "rb").read(), "not a PzOrvix module"),
        ("not a module: an ELF file without the block", open(sys.executable, "rb").read()
         if args.kind == "elf" else None, "section"),
        ("another layout version", patched(keyed, at + 16, 2), "layout version 2"),
        ("truncated to half", keyed[: len(keyed) // 2], "truncated"),
        ("truncated inside the key block", keyed[: at + 40], "truncated"),
        ("a bit flipped in a keyed block's schedule", patched(keyed, at + 32 + 100,
                                                             keyed[at + 32 + 100] ^ 0x10),
         "altered"),
        ("a bit flipped in a keyed block's round key 0", patched(keyed, at + 32,
                                                                 keyed[at + 32] ^ 0x01),
         "altered"),
        ("a bit flipped in an unkeyed block", patched(unkeyed, block_at(unkeyed) + 60, 0x01),
         "altered"),
        ("an unknown state", patched(keyed, at + 20, 2), "altered"),
        ("the marker damaged", patched(keyed, at + 3, ord("x")), "marker"),
    ]
    if args.kind == "pe":
        # The certificate table's entry (data directory 4) given a size, as
        # signing a DLL does.
        pe = int.from_bytes(keyed[0x3C:0x40], "little")
        optional = pe + 24
        magic = int.from_bytes(keyed[optional:optional + 2], "little")
        entry = optional + (112 if magic == 0x20B else 96) + 4 * 8
        signed = bytearray(keyed)
        signed[entry:entry + 8] = len(keyed).to_bytes(4, "little") + (16).to_bytes(4, "little")
        files.append(("a signed DLL", bytes(signed), "signed"))
    failures = []
    cases = 0
    for name, content, expect in files:
        if content is None:
            continue
        source = os.path.join(work, "in")
        with open(source, "wb") as f:
            f.write(content)
        expect_refusal(p, name, p["key"], source, os.path.join(work, "out"), failures, expect)
        cases += 1
    # The places OUT cannot be.
    expect_refusal(p, "IN = OUT", p["key"], p["unkeyed"], p["unkeyed"], failures, "IN itself")
    link = os.path.join(work, "link-to-in")
    os.symlink(p["unkeyed"], link)
    expect_refusal(p, "OUT a symbolic link to IN", p["key"], p["unkeyed"], link, failures,
                   "IN itself")
    os.unlink(link)
    expect_refusal(p, "OUT in a missing directory", p["key"], p["unkeyed"],
                   os.path.join(work, "missing", "out"), failures, "cannot create")
    expect_refusal(p, "IN missing", p["key"], os.path.join(work, "none"),
                   os.path.join(work, "out"), failures, "no such file")
    cases += 4
    report(failures, f"stamp refusals ({args.kind}): {cases} cases")


def full_disk(args):
    p = paths(args.work, args.kind)
    mount = os.path.join(args.work, "full-disk")
    os.makedirs(mount, exist_ok=True)
    if os.geteuid() != 0 or run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs",
                                 mount]).returncode != 0:
        print("a small file system for the full-disk case needs root and mount; skipped")
        return SKIPPED
    try:
        failures = []
        # Filled to the last block, so that OUT's name fits and its bytes do not.
        try:
            with open(os.path.join(mount, "filler"), "wb") as f:
                while True:
                    f.write(b"\0" * 4096)
                    f.flush()
        except OSError:
            pass
        expect_refusal(p, "OUT on a full disk", p["key"], p["unkeyed"],
                       os.path.join(mount, "out"), failures, "No space left")
        report(failures, "stamp onto a full disk")
    finally:
        run(["umount", mount])
    return 0


def zips(args):
    """The zip of the keyed build here and the zip of the build under test,
    keyed with the same key in another tree, packed under the umask 077 and
    022: the same bytes."""
    tree = os.path.join(args.work, "keyed")
    out = os.path.join(args.work, "zips")
    shutil.rmtree(out, ignore_errors=True)
    must([args.cmake, "--build", tree], "building the keyed tree")
    made = []
    for name, build_tree, mask in (("here", tree, 0o077), ("build", args.outer_build, 0o022)):
        must([args.cpack, "--config", os.path.join(build_tree, "CPackConfig.cmake"), "-B",
              os.path.join(out, name)], f"cpack of {build_tree} under the umask {mask:03o}",
             preexec_fn=lambda mask=mask: os.umask(mask))
        made.append(sorted(f for f in os.listdir(os.path.join(out, name)) if f.endswith(".zip")))
    failures = []
    if made[0] != made[1] or len(made[0]) != 1:
        failures.append(f"the two trees made {made[0]} and {made[1]}")
    else:
        if digest(os.path.join(out, "here", made[0][0])) != digest(os.path.join(out, "build",
                                                                               made[0][0])):
            failures.append(f"{made[0][0]} differs between the two trees")
    report(failures, f"zip from two build trees ({made[0]})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("step", choices=["build", "table", "refusals", "full-disk", "zips"])
    parser.add_argument("--work", required=True)
    parser.add_argument("--kind", choices=["elf", "pe"], default="elf")
    parser.add_argument("--source")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--generator", default="Ninja")
    parser.add_argument("--make-program", default="")
    parser.add_argument("--build-type", default="Release")
    parser.add_argument("--c-compiler", default="cc")
    parser.add_argument("--cxx-compiler", default="c++")
    parser.add_argument("--toolchain", default="")
    parser.add_argument("--hardware-aes", default="OFF")
    parser.add_argument("--werror", default="OFF")
    parser.add_argument("--tool", default="")
    parser.add_argument("--check-tool", default="")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--unkeyed-host", default="")
    parser.add_argument("--outer-module", default="")
    parser.add_argument("--outer-key-is-test-key", action="store_true")
    parser.add_argument("--outer-build", default="")
    parser.add_argument("--cpack", default="cpack")
    args = parser.parse_args()
    step = {"build": build, "table": table, "refusals": refusals, "full-disk": full_disk,
            "zips": zips}
    sys.exit(step[args.step](args) or 0)


if __name__ == "__main__":
    main()
