#!/usr/bin/env python3
"""The smallest host in Python: loads the PzOrvix module at run time through
ctypes, as an application does, and prints the token of one serial number.

    host.py [--library PATH] SERIAL

Without --library the module is looked for beside this script, then in the
build tree under build/ when there is exactly one.
"""
import ctypes
import glob
import os
import sys

MODULE_FILE = "libPzOrvix.so"
SN_SIZE = 32  # PZ_ORVIX_SN_SIZE
TOKEN_LENGTH = 64  # PZ_ORVIX_TOKEN_LENGTH
TOKEN_SIZE = 65  # PZ_ORVIX_TOKEN_SIZE: the token and its zero byte


def find_module():
    here = os.path.dirname(os.path.abspath(__file__))
    beside = os.path.join(here, MODULE_FILE)
    if os.path.exists(beside):
        return beside
    # Every build tree has its own master key: picking one of several would
    # make tokens under a key the reader may not hold.
    built = sorted(glob.glob(os.path.join(here, "..", "..", "build", "*", "bin", MODULE_FILE)))
    if len(built) == 1:
        return os.path.normpath(built[0])
    found = f" (found {', '.join(map(os.path.normpath, built))})" if built else ""
    sys.exit(f"host.py: cannot tell which module to load{found}; use --library PATH")


def main(argv):
    args = argv[1:]
    library = None
    if len(args) == 3 and args[0] == "--library":
        library, args = args[1], args[2:]
    if len(args) != 1 or args[0].startswith("-"):
        print("usage: host.py [--library PATH] SERIAL", file=sys.stderr)
        return 2
    # The serial's bytes as given on the command line, whatever the locale.
    serial = os.fsencode(args[0])
    if len(serial) > SN_SIZE:
        print(f"host.py: serial number is {len(serial)} bytes; at most {SN_SIZE} fit",
              file=sys.stderr)
        return 2

    path = library or find_module()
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
