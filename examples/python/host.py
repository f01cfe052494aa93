#!/usr/bin/env python3
"""The smallest host in Python: loads the PzOrvix module at run time through
ctypes, as an application does, and prints the token of one serial number.

    host.py [--library PATH] [--] SERIAL

A serial that starts with '-' follows "--"; an empty serial is refused.

The module is, in this order: --library PATH; the file the environment
variable PZORVIX_LIBRARY names; libPzOrvix.so.1 or libPzOrvix.so beside this
script; in the checkout's build trees (build/NAME/bin), the release preset's,
which the README's quick start builds, else the most recently built one
(sanitizer builds left out: Python cannot load them). Any but --library is
named on standard error, with the build tree's key file, which reads the
token.
"""
import ctypes
import glob
import os
import re
import sys

# The versioned name first: an installed system is sure to have it.
MODULE_FILES = ("libPzOrvix.so.1", "libPzOrvix.so")
LIBRARY_VARIABLE = "PZORVIX_LIBRARY"
MAIN_TREE = "release"
SN_SIZE = 32  # PZ_ORVIX_SN_SIZE
TOKEN_LENGTH = 64  # PZ_ORVIX_TOKEN_LENGTH
TOKEN_SIZE = 65  # PZ_ORVIX_TOKEN_SIZE: the token and its zero byte


def module_in(directory):
    """The module file in `directory`, or None."""
    for name in MODULE_FILES:
        path = os.path.join(directory, name)
        if os.path.exists(path):
            return path
    return None


def sanitized(tree):
    """Whether the build tree was configured with sanitizers."""
    try:
        with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
            return re.search(r"^PZORVIX_SANITIZE:\w+=.+$", f.read(), re.M) is not None
    except OSError:
        return False


def find_module():
    """The module to load without --library, and where it was found."""
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        return named, LIBRARY_VARIABLE
    here = os.path.dirname(os.path.abspath(__file__))
    beside = module_in(here)
    if beside:
        return beside, "beside host.py"
    build = os.path.normpath(os.path.join(here, "..", "..", "build"))
    trees = [tree for tree in sorted(glob.glob(os.path.join(build, "*")))
             if module_in(os.path.join(tree, "bin")) and not sanitized(tree)]
    if not trees:
        sys.exit(f"host.py: no PzOrvix module beside host.py or in a build tree under {build};"
                 f" build one, or give --library PATH or {LIBRARY_VARIABLE}")
    # Every build tree has its own master key: say which tree made the token.
    main = os.path.join(build, MAIN_TREE)
    if main in trees:
        tree, why = main, f"the {MAIN_TREE} build tree"
    else:
        tree = max(trees, key=lambda t: os.stat(module_in(os.path.join(t, "bin"))).st_mtime)
        why = f"the most recently built of {len(trees)} build trees" if len(trees) > 1 else "the build tree"
    key = os.path.join(tree, "master.key")
    if os.path.exists(key):
        why += f"; its key file is {key}"
    return module_in(os.path.join(tree, "bin")), why


def main(argv):
    args = argv[1:]
    library = None
    if len(args) >= 2 and args[0] == "--library":
        library, args = args[1], args[2:]
    # After "--", a serial may start with "-".
    if args[:1] == ["--"]:
        args = args[1:]
    elif args[:1] and args[0].startswith("-"):
        args = []
    if len(args) != 1:
        print("usage: host.py [--library PATH] [--] SERIAL", file=sys.stderr)
        return 2
    # The serial's bytes as given on the command line, whatever the locale.
    serial = os.fsencode(args[0])
    if not serial:
        # As the tool: the all-zero field is no serial one can type.
        print("host.py: serial is empty", file=sys.stderr)
        return 2
    if len(serial) > SN_SIZE:
        print(f"host.py: serial number is {len(serial)} bytes; at most {SN_SIZE} fit",
              file=sys.stderr)
        return 2

    path = library
    if not path:
        path, where = find_module()
        print(f"host.py: using {path} ({where})", file=sys.stderr)
    try:
        module = ctypes.CDLL(path)
        encrypt_sn = module.PZ_Orvix_EncryptoSN
    except OSError as e:
        print(f"host.py: cannot load {path}: {e}", file=sys.stderr)
        return 1
    except AttributeError:
        print(f"host.py: {path} does not export PZ_Orvix_EncryptoSN", file=sys.stderr)
        return 1
    encrypt_sn.argtypes = [ctypes.POINTER(ctypes.c_uint8), ctypes.c_char_p]
    encrypt_sn.restype = ctypes.c_int32

    # The module reads exactly 32 bytes: pass the serial zero-filled.
    sn = (ctypes.c_uint8 * SN_SIZE).from_buffer_copy(serial.ljust(SN_SIZE, b"\0"))
    token = ctypes.create_string_buffer(TOKEN_SIZE)
    if encrypt_sn(sn, token) != TOKEN_LENGTH:
        print("host.py: the module returned no token", file=sys.stderr)
        return 1
    print(token.value.decode("ascii"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
