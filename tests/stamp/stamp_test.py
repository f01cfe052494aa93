#!/usr/bin/env python3
"""pzorvix stamp on the module of one target, from a build of its own.

    stamp_test.py build     --work DIR --kind elf|pe --source DIR [build options]
    stamp_test.py table     --work DIR --kind elf|pe [--check-tool ... ]
    stamp_test.py refusals  --work DIR --kind elf|pe
    stamp_test.py full-disk --work DIR --kind elf|pe
    stamp_test.py owners    --work DIR --kind elf|pe
    stamp_test.py signals   --work DIR --kind elf|pe
    stamp_test.py faults    --work DIR --kind elf|pe
    stamp_test.py kinds     --work DIR --kind elf|pe --source DIR
    stamp_test.py core      --work DIR --kind elf|pe

`build` configures and builds the module twice in a build tree of its own,
with the compilers and toolchain of the build under test: unkeyed
(-DPZORVIX_MASTER_KEY_FILE=NONE), the module then copied out, and again
keyed with the tests' key, which the second configure gives the same tree
(so only the key's object is compiled again); and a pzorvix for this
machine unless --tool names one. The other steps read what it made:

- table: for the unkeyed, the keyed and a re-keyed module, the stamp gives
  byte for byte the module built with the key it was given, key-id
  --library reads the key id of each (or "unkeyed"), and stamp --clear
  gives back the unkeyed module byte for byte; where a
  pzorvix runs the target's module (--check-tool, with --emulator), it
  tells that the stamped module makes tokens under that key, and that the
  unkeyed one makes none; --unkeyed-host runs the host that counts the
  clock reads.
- refusals: each file that is not a module the stamp can key (object
  files and executables among them), and each OUT that is not a place for a
  regular file (a symbolic link, a device, a FIFO, a socket, a directory),
  is refused with exit status 2; IN, OUT and what a link points to are left
  as they were, and no temporary file is left behind.
- zips (Windows): the keyed tree's zip and the zip of the build under test,
  keyed with the same key at another path, packed by cpack under the umask
  077 and 022, are the same bytes.
- full-disk: the same for an OUT on a file system too small for it: a
  tmpfs of 16 KiB, filled, mounted in a mount namespace of the test's own
  (unshare -m as root, unshare -rm otherwise).
- owners: an OUT that exists keeps its owner, group and mode, a new one is
  owner-only, --group gives root, the group and 0640; a report that cannot
  be printed (standard output full, closed, a closed pipe) leaves exit
  status 0 and OUT written.
- signals: SIGINT, SIGTERM and SIGHUP delivered while the temporary file is
  being written (strace's fault injection, at its fsync) end the stamp with
  the temporary removed and OUT as it was; one delivered at the rename is
  held back, and the stamp succeeds with OUT whole.
- faults: errors injected into each system call that makes OUT (strace)
  end the stamp with exit status 2, OUT as it was and the temporary
  removed; a stamp that succeeds syncs the temporary, renames it and syncs
  the directory before it exits.
- kinds: key-id --library, stamp and stamp --clear on modules of every
  kind the stamp reads (ELF of both classes and byte orders, PE32 and
  PE32+), made by the test around this build's key blocks.
- core: every command turns off core dumps (RLIMIT_CORE 0, not dumpable)
  before it opens a key file or a module, and opens every file with
  O_CLOEXEC, as strace sees its system calls.
"""
import argparse
import grp
import hashlib
import os
import re
import shutil
import socket
import stat
import subprocess
import sys

MARKER = b"PzOrvix key blk\0"
# The calls for strace by which the C library may rename: which of them it
# makes depends on the processor.
RENAMES = "?rename,?renameat,?renameat2"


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


def paths(work, kind, tool=True):
    p = {
        "unkeyed": os.path.join(work, "unkeyed", "bin", module_name(kind)),
        "keyed": os.path.join(work, "keyed", "bin", module_name(kind)),
        "key": os.path.join(work, "test.key"),
        "other": os.path.join(work, "other.key"),
    }
    if tool:
        p["tool"] = open(os.path.join(work, "tool-path")).read().strip()
    return p


def build(args):
    if os.path.isdir(args.work):
        shutil.rmtree(args.work)
    os.makedirs(args.work)
    key = os.path.join(args.work, "test.key")
    private_copy(os.path.join(args.source, "tests", "data", "test-master-key.hex"), key)
    common = [f"-G{args.generator}", f"-DCMAKE_BUILD_TYPE={args.build_type}",
              "-DPZORVIX_BUILD_TESTS=OFF", "-DPZORVIX_BUILD_EXAMPLES=OFF",
              "-DPZORVIX_BUILD_TOOLS=OFF", "-DPZORVIX_BUILD_BENCH=OFF", "-DPZORVIX_BUILD_JAVA=OFF",
              f"-DPZORVIX_HARDWARE_AES={args.hardware_aes}",
              f"-DPZORVIX_WERROR={args.werror}"]
    if args.make_program:
        common.append(f"-DCMAKE_MAKE_PROGRAM={args.make_program}")
    if args.toolchain:
        common.append(f"-DCMAKE_TOOLCHAIN_FILE={args.toolchain}")
    else:
        common += [f"-DCMAKE_C_COMPILER={args.c_compiler}",
                   f"-DCMAKE_CXX_COMPILER={args.cxx_compiler}"]
    # One tree, configured unkeyed and then keyed: the keyed tree is a
    # keyed build tree like any other (the Windows zips are packed in it).
    tree = os.path.join(args.work, "keyed")
    p = paths(args.work, args.kind, tool=False)
    for name, setting in (("unkeyed", "NONE"), ("keyed", key)):
        must([args.cmake, "-S", args.source, "-B", tree, *common,
              f"-DPZORVIX_MASTER_KEY_FILE={setting}"], f"configuring the {name} module")
        must([args.cmake, "--build", tree, "--target", "PzOrvix"], f"building the {name} module")
        if name == "unkeyed":
            os.makedirs(os.path.dirname(p["unkeyed"]))
            shutil.copy2(os.path.join(tree, "bin", module_name(args.kind)), p["unkeyed"])
    tool = args.tool
    if not tool:
        # A pzorvix for this machine, whatever the target of the build: a
        # debug build, the quickest to compile (the native builds' tests
        # stamp with their own optimised tool).
        tree = os.path.join(args.work, "tool")
        must([args.cmake, "-S", args.source, "-B", tree, f"-G{args.generator}",
              "-DCMAKE_BUILD_TYPE=Debug", "-DPZORVIX_MASTER_KEY_FILE=NONE",
              "-DPZORVIX_BUILD_TESTS=OFF", "-DPZORVIX_BUILD_EXAMPLES=OFF",
              "-DPZORVIX_BUILD_TOOLS=ON", "-DPZORVIX_MAN_PAGE=OFF", "-DPZORVIX_BUILD_BENCH=OFF",
              "-DPZORVIX_BUILD_JAVA=OFF"]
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

    # key-id --library reads each module's key id from the file, and stamp
    # --clear gives back the unkeyed module, byte for byte.
    def key_id(key):
        return run([p["tool"], "key-id", "--key-file", key]).stdout.strip()
    modules = [("unkeyed", p["unkeyed"], "unkeyed"), ("keyed", p["keyed"], key_id(p["key"]))]
    modules += [(name, target, key_id(key)) for name, (target, key) in stamped.items()]
    for name, module, want in modules:
        result = run([p["tool"], "key-id", "--library", module])
        if result.returncode != 0 or result.stdout != want + "\n":
            failures.append(f"{name}: key-id --library gave {result.returncode} "
                            f"'{result.stdout.strip()}', want '{want}'")
        cleared = os.path.join(out, "cleared")
        result = run([p["tool"], "stamp", "--clear", module, cleared])
        if result.returncode != 0 or digest(cleared) != digest(p["unkeyed"]):
            failures.append(f"{name}: stamp --clear did not give the unkeyed module: "
                            f"{result.stdout}")
        if os.path.exists(cleared):
            os.unlink(cleared)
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
        stamped_unkeyed = stamped.get("unkeyed", (p["keyed"],))[0]
        for state, module in (("unkeyed", p["unkeyed"]), ("keyed", stamped_unkeyed)):
            result = run(emulator + [args.unkeyed_host, state, os.path.abspath(module)])
            if result.returncode != 0:
                failures.append(f"the {state} module's export: {result.stdout}")
    report(failures, f"stamp table ({args.kind}): {len(cases) + 1} stamps, "
                     f"{len(modules)} key ids and clears")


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


def program_headers(data):
    """The program headers of an ELF file of either class and byte order:
    for each, the offset of its p_type and of its word-sized p_offset and
    p_filesz fields, its type, and the file's word size and byte order."""
    wide, order = data[4] == 2, "big" if data[5] == 2 else "little"
    word = 8 if wide else 4

    def get(at, size):
        return int.from_bytes(data[at:at + size], order)
    phoff = get(0x20 if wide else 0x1C, word)
    size, count = get(0x36 if wide else 0x2A, 2), get(0x38 if wide else 0x2C, 2)
    headers = []
    for at in range(phoff, phoff + size * count, size):
        headers.append({"at": at, "type": get(at, 4),
                        "offset": get(at + (8 if wide else 4), word),
                        "size": get(at + (0x20 if wide else 0x10), word)})
    return headers, word, order


def as_program(data, how):
    """The ELF module made to look like a position-independent executable:
    a header that the stamp does not read (PT_GNU_STACK, or PT_GNU_EH_FRAME
    where there is none, as on ppc64) turned into a PT_INTERP, or DF_1_PIE
    added to the DT_FLAGS_1 of its dynamic section (which -z now gives it)."""
    headers, word, order = program_headers(data)
    data = bytearray(data)
    if how == "interpreter":
        spare = next(h for kind in (0x6474E551, 0x6474E550) for h in headers if h["type"] == kind)
        data[spare["at"]:spare["at"] + 4] = (3).to_bytes(4, order)
        return bytes(data)
    dynamic = next(h for h in headers if h["type"] == 2)
    for at in range(dynamic["offset"], dynamic["offset"] + dynamic["size"], 2 * word):
        if int.from_bytes(data[at:at + word], order) == 0x6FFFFFFB:
            value = int.from_bytes(data[at + word:at + 2 * word], order) | 0x08000000
            data[at + word:at + 2 * word] = value.to_bytes(word, order)
            return bytes(data)
    sys.exit("the module's dynamic section has no DT_FLAGS_1")


def patched(data, offset, value):
    data = bytearray(data)
    data[offset] = value
    return bytes(data)


def state_of(path):
    """What a refused stamp must leave as it was: the entry itself (not
    what a link points to), its target if it is a link, the bytes of a
    regular file."""
    if not os.path.lexists(path):
        return None
    info = os.lstat(path)
    state = (info.st_ino, info.st_mode, info.st_uid, info.st_gid, info.st_size, info.st_mtime_ns)
    if stat.S_ISLNK(info.st_mode):
        state += (os.readlink(path),)
    if stat.S_ISREG(info.st_mode):
        state += (digest(path),)
    return state


def expect_refusal(p, name, key, source, target, failures, expect=None, also=(), command=None):
    # An OUT that is IN, or a link to it, is there before and after, as are
    # `also`, the files a link points to.
    before = digest(source) if os.path.isfile(source) else None
    untouched = [(path, state_of(path)) for path in (target, *also)]
    directory = os.path.dirname(os.path.abspath(target))
    leftovers_before = set(os.listdir(directory)) if os.path.isdir(directory) else set()
    result = run(command) if command else stamp(p, key, source, target)
    if result.returncode != 2:
        failures.append(f"{name}: exit status {result.returncode}, want 2: {result.stdout}")
    if not result.stdout.startswith("pzorvix: ") or (expect and expect not in result.stdout):
        failures.append(f"{name}: message '{result.stdout.strip()}', want one with '{expect}'")
    if before is not None and digest(source) != before:
        failures.append(f"{name}: IN was changed")
    for path, state in untouched:
        if state_of(path) != state:
            failures.append(f"{name}: {'OUT' if path == target else path} was "
                            f"{'left behind' if state is None else 'changed'}")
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
    # The compiler's object file that holds the key block, before the link.
    objects = [os.path.join(root, name)
               for root, _, names in os.walk(os.path.join(args.work, "keyed", "src"))
               for name in names if name.startswith("module_key.") and name.endswith((".o", ".obj"))]
    if len(objects) != 1:
        sys.exit(f"the keyed tree has {len(objects)} module_key objects, want 1: {objects}")
    with open(objects[0], "rb") as f:
        module_object = f.read()
    with open(sys.executable, "rb") as f:
        program = f.read()
    # The low byte of an ELF file's e_type (at 16 or, in a big-endian file,
    # 17); the high byte of the COFF characteristics of a PE image
    # (little-endian, at 22 from its signature), which holds IMAGE_FILE_DLL
    # (0x2000) as 0x20.
    e_type = 17 if keyed[5] == 2 else 16
    characteristics = int.from_bytes(keyed[0x3C:0x40], "little") + 23
    # name, content of IN, words the message has
    files = [
        ("not a module: a key file", open(p["key"], "rb").read(), "not a PzOrvix module"),
        ("not a module: an ELF program without the block", program, "executable"),
        ("the object file with the key block, before the link", module_object,
         "relocatable object" if args.kind == "elf" else "neither an ELF file nor a PE image"),
        ("an executable",
         patched(keyed, e_type, 2) if args.kind == "elf"
         else patched(keyed, characteristics, keyed[characteristics] & ~0x20 & 0xFF),
         "executable"),
        ("an ELF type that is not a shared object", patched(keyed, e_type, 4)
         if args.kind == "elf" else None, "not a shared object"),
        ("a position-independent executable, by its interpreter",
         as_program(keyed, "interpreter") if args.kind == "elf" else None, "position-independent"),
        ("a position-independent executable, by DF_1_PIE",
         as_program(keyed, "flags") if args.kind == "elf" else None, "position-independent"),
        ("another layout version", patched(keyed, at + 16, 2), "layout version 2"),
        ("truncated to half", keyed[: len(keyed) // 2], "truncated"),
        ("truncated inside the key block", keyed[: at + 40], "truncated"),
        ("a bit flipped in a keyed block's schedule",
         patched(keyed, at + 32 + 100, keyed[at + 32 + 100] ^ 0x10),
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
    # The places OUT cannot be: IN itself, and whatever is not a regular
    # file, made here in the test's own directory. A link is refused
    # whatever it points to, and what it points to is left as it was.
    expect_refusal(p, "IN = OUT", p["key"], p["unkeyed"], p["unkeyed"], failures, "IN itself")
    hard = os.path.join(work, "hard-link-to-in")
    shutil.copyfile(p["unkeyed"], os.path.join(work, "in-copy"))
    os.link(os.path.join(work, "in-copy"), hard)
    expect_refusal(p, "OUT a hard link to IN", p["key"], os.path.join(work, "in-copy"), hard,
                   failures, "IN itself")
    cases += 2
    places = os.path.join(work, "places")
    os.makedirs(places)
    regular = os.path.join(places, "regular")
    with open(regular, "wb") as f:
        f.write(b"a file a link points to\n")
    os.chmod(regular, 0o644)
    outs = []
    for name, target, words in (
            ("a symbolic link to IN", p["unkeyed"], "symbolic link"),
            ("a symbolic link to a file", regular, "symbolic link"),
            ("a dangling symbolic link", os.path.join(places, "nowhere"), "symbolic link")):
        link = os.path.join(places, name.replace(" ", "-"))
        os.symlink(target, link)
        outs.append((f"OUT {name}", link, words, (target,)))
    device = os.path.join(places, "null-device")
    os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    outs.append(("OUT a character device (1, 3, made here)", device, "character device", ()))
    fifo = os.path.join(places, "fifo")
    os.mkfifo(fifo, 0o600)
    outs.append(("OUT a FIFO", fifo, "FIFO", ()))
    directory = os.path.join(places, "directory")
    os.mkdir(directory)
    outs.append(("OUT a directory", directory, "directory", ()))
    outs.append(("OUT a directory, named with a slash", directory + "/", "directory", ()))
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    here = os.getcwd()
    os.chdir(places)  # a socket's path is short: bound by its name in its directory
    try:
        listener.bind("socket")
    finally:
        os.chdir(here)
    outs.append(("OUT a socket", os.path.join(places, "socket"), "socket", ()))
    for name, target, words, also in outs:
        expect_refusal(p, name, p["key"], p["unkeyed"], target, failures, words, also)
        expect_refusal(p, name + " (--clear)", None, p["keyed"], target, failures, words, also,
                       command=[p["tool"], "stamp", "--clear", p["keyed"], target])
        cases += 2
    listener.close()
    expect_refusal(p, "OUT in a missing directory", p["key"], p["unkeyed"],
                   os.path.join(work, "missing", "out"), failures, "No such file or directory")
    expect_refusal(p, "IN missing", p["key"], os.path.join(work, "none"),
                   os.path.join(work, "out"), failures, "no such file")
    cases += 2
    report(failures, f"stamp refusals ({args.kind}): {cases} cases")


def fill(path):
    """Fills the file system to its last block, so that OUT's name fits in
    it and OUT's bytes do not."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        while True:
            os.write(descriptor, b"\0" * 4096)
    except OSError:
        pass
    finally:
        os.close(descriptor)


def full_disk(args):
    """Runs itself again in a mount namespace of its own, where it may mount
    a small tmpfs: as root (the CI), or as root of a user namespace."""
    if os.environ.get("PZORVIX_STAMP_NAMESPACE") != "1":
        unshare = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            unshare.insert(1, "--map-root-user")
        result = subprocess.run(unshare + [sys.executable, os.path.abspath(__file__),
                                           "full-disk", "--work", args.work, "--kind", args.kind],
                                env={**os.environ, "PZORVIX_STAMP_NAMESPACE": "1"})
        return result.returncode
    p = paths(args.work, args.kind)
    mount = os.path.join(args.work, "full-disk")
    os.makedirs(mount, exist_ok=True)
    must(["mount", "-t", "tmpfs", "-o", "size=16k,mode=0700", "tmpfs", mount],
         "mounting a tmpfs in the test's own mount namespace")
    failures = []
    fill(os.path.join(mount, "filler"))
    expect_refusal(p, "OUT on a full disk", p["key"], p["unkeyed"], os.path.join(mount, "out"),
                   failures, "No space left")
    # An OUT that exists there is left as it was.
    os.unlink(os.path.join(mount, "filler"))
    with open(os.path.join(mount, "out"), "wb") as f:
        f.write(b"the module before\n")
    fill(os.path.join(mount, "filler"))
    expect_refusal(p, "OUT on a full disk, replacing a file", p["key"], p["unkeyed"],
                   os.path.join(mount, "out"), failures, "No space left")
    report(failures, "stamp onto a full disk: 2 cases")
    return 0


def owner_of(path):
    info = os.lstat(path)
    return info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)


def owners(args):
    p = paths(args.work, args.kind)
    work = os.path.join(args.work, "owners")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.chmod(work, 0o755)
    failures = []
    # A group that is not root's, for --group and an existing OUT.
    group = next(g for g in grp.getgrall() if g.gr_gid != 0)
    cases = 0
    # name, options, (owner, group, mode) of an OUT there before or None,
    # the owner, group and mode OUT must have after
    rows = [
        ("a new OUT", [], None, (os.geteuid(), os.getegid(), 0o600)),
        ("an OUT that exists", [], (1, group.gr_gid, 0o640), (1, group.gr_gid, 0o640)),
        ("an OUT that exists, mode 0604", [], (2, 2, 0o604), (2, 2, 0o604)),
        ("an OUT that exists, setgid", [], (0, group.gr_gid, 0o2750), (0, group.gr_gid, 0o2750)),
        ("a new OUT, --group", ["--group", group.gr_name], None, (0, group.gr_gid, 0o640)),
        ("an OUT that exists, --group", ["--group", group.gr_name], (3, 3, 0o666),
         (0, group.gr_gid, 0o640)),
    ]
    for clear in (False, True):
        for name, options, before, after in rows:
            name += " (--clear)" if clear else ""
            target = os.path.join(work, "out")
            if before:
                with open(target, "wb") as f:
                    f.write(b"the file before\n")
                os.chown(target, before[0], before[1])
                os.chmod(target, before[2])
            key = ["--clear"] if clear else ["--key-file", p["key"]]
            command = [p["tool"], "stamp", *key, *options, p["keyed"] if clear else p["unkeyed"],
                       target]
            result = run(command)
            if result.returncode != 0:
                failures.append(f"{name}: exit status {result.returncode}: {result.stdout}")
            elif owner_of(target) != after:
                got = owner_of(target)
                failures.append(f"{name}: OUT has owner {got[0]}, group {got[1]}, mode "
                                f"{got[2]:o}; want {after[0]}, {after[1]}, {after[2]:o}")
            elif digest(target) != digest(p["unkeyed" if clear else "keyed"]):
                failures.append(f"{name}: OUT is not the module expected")
            warned = "which others may read" in result.stdout
            if warned != (not clear and before is not None and not options
                          and before[2] & 0o007 != 0):
                failures.append(f"{name}: {'a' if warned else 'no'} warning of a mode others "
                                f"may read: {result.stdout}")
            if sorted(os.listdir(work)) != ["out"]:
                failures.append(f"{name}: left {sorted(os.listdir(work))}")
            if os.path.exists(target):
                os.unlink(target)
            cases += 1
    expect_refusal(p, "--group of no group", p["key"], p["unkeyed"], os.path.join(work, "out"),
                   failures, "no such group",
                   command=[p["tool"], "stamp", "--key-file", p["key"], "--group",
                            "no-such-group-pzorvix", p["unkeyed"], os.path.join(work, "out")])
    cases += 1
    # Once OUT is written, a report that cannot be printed is a warning:
    # exit status 0, OUT whole. Standard output full, closed, a closed pipe.
    target = os.path.join(work, "out")
    stamp_command = [p["tool"], "stamp", "--key-file", p["key"], p["unkeyed"], target]
    for name, command in (
            ("standard output full", ["sh", "-c", 'exec "$@" >/dev/full', "sh", *stamp_command]),
            ("standard output closed", ["sh", "-c", 'exec "$@" >&-', "sh", *stamp_command]),
            ("standard output a closed pipe",
             [sys.executable, "-c", "import os, subprocess, sys\n"
              "r, w = os.pipe()\nos.close(r)\n"
              "sys.exit(subprocess.run(sys.argv[1:], stdout=w).returncode)", *stamp_command])):
        result = run(command)
        if result.returncode != 0 or "warning: wrote" not in result.stdout:
            failures.append(f"{name}: exit status {result.returncode}, want 0 with a warning: "
                            f"{result.stdout}")
        if not os.path.exists(target) or digest(target) != digest(p["keyed"]):
            failures.append(f"{name}: OUT is not the keyed module")
        if os.path.exists(target):
            os.unlink(target)
        cases += 1
    report(failures, f"stamp owners and reports ({args.kind}): {cases} cases")


def signals(args):
    p = paths(args.work, args.kind)
    work = os.path.join(args.work, "signals")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    failures = []
    target = os.path.join(work, "out")
    cases = 0
    # strace delivers the signal as the stamp enters the system call: at the
    # fsync of the temporary file it ends the stamp; at the rename, which
    # puts OUT in place, it is held back to the end.
    for signal in ("SIGINT", "SIGTERM", "SIGHUP"):
        for call, ends in (("fsync", True), ("rename", False)):
            name = f"{signal} at the {call}"
            with open(target, "wb") as f:
                f.write(b"the module before\n")
            os.chmod(target, 0o600)
            before = state_of(target)
            # The C library's rename may be any of the three calls.
            calls = RENAMES if call == "rename" else call
            trace = os.path.join(args.work, "signals.trace")
            result = run(["strace", "-o", trace, "-e", f"trace={calls}", "-e",
                          f"inject={calls}:signal={signal}:when=1",
                          p["tool"], "stamp", "--key-file", p["key"], p["unkeyed"], target])
            # The trace and the injection take the same calls: the first one
            # traced is the one the signal came at.
            with open(trace) as f:
                if not re.search(r"^" + call + r"(at2?)?\(", f.read(), re.MULTILINE):
                    failures.append(f"{name}: the stamp made no {call} call, so no signal came")
            left = sorted(os.listdir(work))
            if left != ["out"]:
                failures.append(f"{name}: left {left}")
            if ends:
                if result.returncode == 0 or "stamped" in result.stdout:
                    failures.append(f"{name}: the stamp did not end: {result.returncode} "
                                    f"{result.stdout}")
                if state_of(target) != before:
                    failures.append(f"{name}: OUT was changed")
            elif result.returncode != 0 or digest(target) != digest(p["keyed"]):
                failures.append(f"{name}: exit status {result.returncode} and OUT "
                                f"{'whole' if digest(target) == digest(p['keyed']) else 'not whole'}"
                                f", want 0 and OUT whole: {result.stdout}")
            cases += 1
    report(failures, f"stamp under signals ({args.kind}): {cases} cases")


def faults(args):
    """Errors injected by strace into the system calls that make OUT: each
    ends the stamp with exit status 2, OUT as it was (a file there before,
    or nothing) and the temporary removed. A stamp that succeeds has synced
    the temporary before the rename and the directory after it when it
    exits."""
    p = paths(args.work, args.kind)
    work = os.path.join(args.work, "faults")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    target = os.path.join(work, "out")
    trace = os.path.join(args.work, "faults.trace")
    command = [p["tool"], "stamp", "--key-file", p["key"], p["unkeyed"], target]
    failures = []
    cases = 0
    # name, the calls, which of them fails, its error, whether OUT exists
    # before (an OUT that exists is what the stamp gives its owner to)
    rows = [
        ("giving the temporary OUT's owner and group", "fchown", 1, "EPERM", (True,)),
        ("giving the temporary its mode", "fchmod", 1, "EPERM", (False, True)),
        ("writing the temporary", "write", 1, "ENOSPC", (False, True)),
        ("writing the temporary, an I/O error", "write", 1, "EIO", (False, True)),
        ("syncing the temporary", "fsync", 1, "EIO", (False, True)),
        ("syncing the directory before the rename", "fsync", 2, "EIO", (False, True)),
        ("renaming the temporary", RENAMES, 1, "EXDEV", (False, True)),
    ]
    for name, calls, when, error, states in rows:
        for exists in states:
            row = f"{error} {name}, OUT {'there before' if exists else 'new'}"
            if exists:
                with open(target, "wb") as f:
                    f.write(b"the module before\n")
                os.chmod(target, 0o600)
            before = state_of(target)
            result = run(["strace", "-o", trace, "-e", f"trace={calls}", "-e",
                          f"inject={calls}:error={error}:when={when}", *command])
            with open(trace) as f:
                if "(INJECTED)" not in f.read():
                    failures.append(f"{row}: the stamp made no such call; nothing was injected")
            if result.returncode != 2 or not result.stdout.startswith("pzorvix: cannot write"):
                failures.append(f"{row}: exit status {result.returncode}, want 2: {result.stdout}")
            if state_of(target) != before:
                failures.append(f"{row}: OUT was {'changed' if exists else 'written'}")
            left = sorted(os.listdir(work))
            if left != (["out"] if exists else []):
                failures.append(f"{row}: left {left}")
            if os.path.lexists(target):
                os.unlink(target)
            cases += 1
    # The order of a stamp that succeeds: the temporary written and synced,
    # renamed over OUT, the directory synced, then the exit.
    result = run(["strace", "-o", trace, "-e", f"trace=openat,write,fsync,{RENAMES},exit_group",
                  *command])
    lines = open(trace).read().splitlines()

    def index(pattern, start=0):
        return next((i for i in range(start, len(lines)) if re.search(pattern, lines[i])), None)
    directory = index(r'^openat\(AT_FDCWD, "' + re.escape(work) + r'", .*O_DIRECTORY.* = \d+$')
    temporary = index(r'^openat\(AT_FDCWD, "' + re.escape(work) + r'/\.pzorvix-stamp-.* = \d+$')
    if result.returncode != 0 or directory is None or temporary is None:
        failures.append(f"a stamp that succeeds: exit status {result.returncode}, the directory "
                        f"opened at {directory}, the temporary at {temporary}: {result.stdout}")
    else:
        dir_fd = lines[directory].rsplit("= ", 1)[1]
        temp_fd = lines[temporary].rsplit("= ", 1)[1]
        synced = index(rf"^fsync\({temp_fd}\) += 0$")
        renamed = index(r"^rename(at2?)?\(.* = 0$")
        dir_synced = index(rf"^fsync\({dir_fd}\) += 0$", renamed + 1) if renamed else None
        ended = index(r"^exit_group\(0\)")
        written_after = index(rf"^write\({temp_fd},", synced + 1) if synced else None
        if not (synced is not None and renamed is not None and dir_synced is not None
                and ended is not None and synced < renamed < dir_synced < ended
                and (written_after is None or written_after > renamed)):
            failures.append("a stamp that succeeds: not written, synced, renamed, directory "
                            "synced, ended, in that order:\n    " + "\n    ".join(lines))
    cases += 1
    # The directory's sync after the rename failing: OUT is the new module
    # already, and the old one is gone, so the stamp says so and fails, as
    # the new OUT may not survive a crash.
    with open(target, "wb") as f:
        f.write(b"the module before\n")
    result = run(["strace", "-o", trace, "-e", "trace=fsync", "-e",
                  "inject=fsync:error=EIO:when=3", *command])
    if (result.returncode != 2 or "wrote" not in result.stdout
            or "may not survive a crash" not in result.stdout
            or digest(target) != digest(p["keyed"]) or sorted(os.listdir(work)) != ["out"]):
        failures.append(f"EIO syncing the directory after the rename: exit status "
                        f"{result.returncode}, left {sorted(os.listdir(work))}: {result.stdout}")
    cases += 1
    report(failures, f"stamp under injected errors ({args.kind}): {cases} cases")


def align(value, to):
    return (value + to - 1) // to * to


def elf_module(wide, big, block, section):
    """A shared object that holds `block` in a section named `section` and
    nothing else: ELF of class 64 (`wide`) or 32, big- or little-endian,
    with the machine of a processor of that kind. No loader runs it."""
    order = "big" if big else "little"
    word = 8 if wide else 4

    def u(value, size):
        return value.to_bytes(size, order)
    names = b"\0" + section + b"\0.shstrtab\0"
    at = 64
    names_at = at + len(block)
    shoff = align(names_at + len(names), 8)
    # x86-64, s390x, ARM, MIPS
    machine = {(True, False): 62, (True, True): 22, (False, False): 40,
               (False, True): 8}[(wide, big)]
    header = (b"\x7fELF" + bytes([2 if wide else 1, 2 if big else 1, 1, 0]) + bytes(8)
              + u(3, 2) + u(machine, 2) + u(1, 4) + u(0, word) + u(0, word) + u(shoff, word)
              + u(0, 4) + u(64 if wide else 52, 2) + u(56 if wide else 32, 2) + u(0, 2)
              + u(64 if wide else 40, 2) + u(3, 2) + u(2, 2))

    def section_header(name, kind, flags, offset, size, alignment):
        return (u(name, 4) + u(kind, 4) + u(flags, word) + u(0, word) + u(offset, word)
                + u(size, word) + u(0, 4) + u(0, 4) + u(alignment, word) + u(0, word))
    headers = (section_header(0, 0, 0, 0, 0, 0)
               + section_header(1, 1, 2, at, len(block), 16)  # PROGBITS, ALLOC
               + section_header(len(section) + 2, 3, 0, names_at, len(names), 1))  # STRTAB
    data = header.ljust(at, b"\0") + block + names
    return data.ljust(shoff, b"\0") + headers


def pe_checksum(data, field):
    """The PE image checksum of `data`, whose length is even: its 16-bit
    little-endian words summed with the carries folded in, the checksum
    field at `field` left out, plus the file's length."""
    total = 0
    for i in range(0, len(data), 2):
        if field <= i < field + 4:
            continue
        total += data[i] | data[i + 1] << 8
        total = (total & 0xFFFF) + (total >> 16)
    return ((total & 0xFFFF) + (total >> 16) + len(data)) & 0xFFFFFFFF


def pe_module(plus, block, section):
    """A DLL, PE32+ (`plus`) or PE32, with one section named `section` that
    holds `block`, and its checksum."""

    def u(value, size):
        return value.to_bytes(size, "little")
    optional_size = 240 if plus else 224
    machine, characteristics = (0x8664, 0x2022) if plus else (0x14C, 0x2102)  # DLL, executable
    coff = (b"PE\0\0" + u(machine, 2) + u(1, 2) + bytes(12) + u(optional_size, 2)
            + u(characteristics, 2))
    optional = bytearray(optional_size)
    optional[0:2] = u(0x20B if plus else 0x10B, 2)
    count = 108 if plus else 92
    optional[count:count + 4] = u(16, 4)  # NumberOfRvaAndSizes
    raw = 0x200
    table = (section.ljust(8, b"\0") + u(len(block), 4) + u(0x1000, 4)
             + u(align(len(block), 0x200), 4) + u(raw, 4) + bytes(16))
    dos = bytearray(0x40)
    dos[0:2] = b"MZ"
    dos[0x3C:0x40] = u(0x40, 4)
    head = bytes(dos) + coff + bytes(optional) + table
    data = bytearray(head.ljust(raw, b"\0") + block.ljust(align(len(block), 0x200), b"\0"))
    field = 0x40 + 24 + 64  # the optional header's CheckSum
    data[field:field + 4] = u(pe_checksum(data, field), 4)
    return bytes(data)


def kinds(args):
    """key-id --library, stamp and stamp --clear on a module of every kind
    the stamp reads, whatever this build's target: ELF of both classes and
    byte orders and PE32 and PE32+ DLLs, each made here around the key
    blocks of this build's unkeyed and keyed modules. None of them can be
    loaded here, so the tool must read them."""
    p = paths(args.work, args.kind)
    work = os.path.join(args.work, "kinds")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    header = open(os.path.join(args.source, "src", "token", "key_block.hpp")).read()
    section = re.search(r'#define PZORVIX_KEY_BLOCK_SECTION "([^"]+)"', header).group(1).encode()
    blocks = {}
    for state in ("unkeyed", "keyed"):
        with open(p[state], "rb") as f:
            data = f.read()
        at = block_at(data)
        blocks[state] = data[at:at + 32 + int.from_bytes(data[at + 24:at + 28], "little")]

    def key_id(key):
        return run([p["tool"], "key-id", "--key-file", key]).stdout.strip()
    ids = {"key": key_id(p["key"]), "other": key_id(p["other"])}
    makers = [("ELF64 little-endian", lambda b: elf_module(True, False, b, section)),
              ("ELF64 big-endian", lambda b: elf_module(True, True, b, section)),
              ("ELF32 little-endian", lambda b: elf_module(False, False, b, section)),
              ("ELF32 big-endian", lambda b: elf_module(False, True, b, section)),
              ("PE32+ DLL", lambda b: pe_module(True, b, section)),
              ("PE32 DLL", lambda b: pe_module(False, b, section))]
    failures = []
    cases = 0
    for kind, make in makers:
        files = {}
        for state, block in blocks.items():
            files[state] = os.path.join(work, f"{kind.replace(' ', '-')}-{state}")
            with open(files[state], "wb") as f:
                f.write(make(block))

        def check(what, command, want_status, want_file=None, want_id=None, out=None):
            result = run([p["tool"], *command])
            if result.returncode != want_status:
                failures.append(f"{kind}, {what}: exit status {result.returncode}: "
                                f"{result.stdout}")
            elif want_id is not None and result.stdout != want_id + "\n":
                failures.append(f"{kind}, {what}: '{result.stdout.strip()}', want '{want_id}'")
            elif want_file is not None and digest(out) != digest(want_file):
                failures.append(f"{kind}, {what}: not, byte for byte, the module expected")
        out = os.path.join(work, "out")
        check("key-id --library of the unkeyed module", ["key-id", "--library", files["unkeyed"]],
              0, want_id="unkeyed")
        check("key-id --library of the keyed module", ["key-id", "--library", files["keyed"]],
              0, want_id=ids["key"])
        check("stamped", ["stamp", "--key-file", p["key"], files["unkeyed"], out], 0,
              want_file=files["keyed"], out=out)
        check("stamp --clear", ["stamp", "--clear", files["keyed"], out], 0,
              want_file=files["unkeyed"], out=out)
        check("re-keyed", ["stamp", "--key-file", p["other"], files["keyed"], out], 0)
        check("key-id --library of the re-keyed module", ["key-id", "--library", out], 0,
              want_id=ids["other"])
        os.unlink(out)
        cases += 6
    report(failures, f"stamp and key-id --library on every kind of module: {cases} cases")


def core(args):
    """Each command sets RLIMIT_CORE to 0 and PR_SET_DUMPABLE to 0, both
    succeeding, before its first open of the key file or module it is
    given."""
    p = paths(args.work, args.kind)
    work = os.path.join(args.work, "core")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    token = "A" * 64
    key, module = p["key"], p["keyed"]
    commands = [
        ("stamp", ["stamp", "--key-file", key, p["unkeyed"], os.path.join(work, "out")], key),
        ("stamp --clear", ["stamp", "--clear", module, os.path.join(work, "cleared")], module),
        ("keygen", ["keygen", os.path.join(work, "new.key")], os.path.join(work, "new.key")),
        ("encode", ["encode", "--library", module, "SN-0001"], module),
        ("decode", ["decode", "--key-file", key, token], key),
        ("verify", ["verify", "--key-file", key, "--serial", "SN-0001", token], key),
        ("check", ["check", "--key-file", key, "--library", module], key),
        ("key-id", ["key-id", "--key-file", key], key),
        ("key-id --library", ["key-id", "--library", module], module),
    ]
    failures = []
    for name, command, opened in commands:
        trace = os.path.join(work, "trace")
        run(["strace", "-o", trace, "-e", "trace=prctl,setrlimit,prlimit64,open,openat",
             p["tool"], *command])
        lines = open(trace).read().splitlines()

        def first(pattern):
            return next((i for i, line in enumerate(lines) if re.search(pattern, line)), None)
        opens = first(r'open(at)?\(.*"' + re.escape(opened) + '"')
        limit = first(r"(setrlimit|prlimit64)\((0, )?RLIMIT_CORE, \{rlim_cur=0, rlim_max=0\}"
                      r".*= 0$")
        dumpable = first(r"prctl\(PR_SET_DUMPABLE, (0|SUID_DUMP_DISABLE)\b.*= 0$")
        # Every file the command opens, the C library's own included, is
        # closed on exec.
        for line in lines:
            if re.match(r"open(at)?\(", line) and "O_CLOEXEC" not in line:
                failures.append(f"{name}: opened without O_CLOEXEC: {line}")
        if opens is None:
            failures.append(f"{name}: never opened {opened}")
        elif limit is None or limit > opens:
            failures.append(f"{name}: no RLIMIT_CORE of 0 before it opens {opened}")
        elif dumpable is None or dumpable > opens:
            failures.append(f"{name}: not made undumpable before it opens {opened}")
    report(failures, f"core dumps off ({args.kind}): {len(commands)} commands")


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
        zip_name = made[0][0]
        if digest(os.path.join(out, "here", zip_name)) != digest(os.path.join(out, "build", zip_name)):
            failures.append(f"{made[0][0]} differs between the two trees")
    report(failures, f"zip from two build trees ({made[0]})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("step", choices=["build", "table", "refusals", "full-disk", "owners",
                                         "signals", "faults", "kinds", "core", "zips"])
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
            "owners": owners, "signals": signals, "faults": faults, "kinds": kinds, "core": core, "zips": zips}
    sys.exit(step[args.step](args) or 0)


if __name__ == "__main__":
    main()
