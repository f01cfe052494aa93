#!/usr/bin/env python3
"""Reads PzOrvix tokens with the master key: reader.py KEY_FILE TOKEN...

A token is 64 characters of standard Base64, never '=', holding 48 bytes:
  0..31   the 32-byte serial field, AES-128-ECB under the derived key
  32..47  the nonce block in clear: 1 to 5 decimal digits (0..32767), then zero bytes
The derived key is AES-128 of the nonce block under the 16-byte master key,
which the key file holds as 32 hexadecimal digits (a regular file of at most
4096 bytes; a key file others may read is read with a warning). Prints what
pzorvix decode prints: NONCE<TAB>text<TAB>SERIAL, or NONCE<TAB>hex<TAB>all
32 bytes in hex; spaces and tabs around a token are ignored. Exit status 0,
1 if a token was malformed, 2 for a usage error or a key file it cannot use.
"""
import base64
import os
import re
import stat
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

USAGE = "usage: reader.py KEY_FILE TOKEN..."


def aes_ecb(key, data, decrypt=False):
    cipher = Cipher(algorithms.AES(key), modes.ECB())
    op = cipher.decryptor() if decrypt else cipher.encryptor()
    return op.update(data) + op.finalize()


def read_key_file(path):
    """The key file's bytes (at most 4097 of them) and its permission bits.

    Opened without blocking, so that a FIFO nobody writes cannot hang the
    reader, and checked on the open descriptor: only a regular file (or a
    link to one) is read."""
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0)
    fd = os.open(path, flags)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(21, "Is a directory")
        if not stat.S_ISREG(mode):
            raise OSError(0, "not a regular file")
        data = b""
        while len(data) <= 4096:
            piece = os.read(fd, 4097 - len(data))
            if not piece:
                break
            data += piece
        return data, stat.S_IMODE(mode)
    finally:
        os.close(fd)


def main(key_file, *tokens):
    try:
        key_text, mode = read_key_file(key_file)
    except (OSError, ValueError) as e:
        reason = getattr(e, "strerror", None) or "no such file"
        print(f"{key_file}: cannot read the key file: {reason}", file=sys.stderr)
        return 2
    # 32 hexadecimal digits, spaces, tabs, CR and LF around them, at most 4096 bytes.
    if len(key_text) > 4096 or not re.fullmatch(rb"[ \t\r\n]*[0-9A-Fa-f]{32}[ \t\r\n]*", key_text):
        print(f"{key_file}: not a key file of 32 hexadecimal digits", file=sys.stderr)
        return 2
    if os.name == "posix" and mode & 0o077:
        print(f"{key_file}: warning: group or others have access to the key file (mode {mode:04o}); "
              "make it the owner's alone (chmod 600)", file=sys.stderr)
    master_key = bytes.fromhex(key_text.strip(b" \t\r\n").decode("ascii"))
    status = 0
    for position, token in enumerate(tokens, 1):
        # Spaces and tabs around a token are not part of it.
        token = token.strip(" \t")
        body = base64.b64decode(token) if re.fullmatch(r"[A-Za-z0-9+/]{64}", token) else b""
        nonce = re.fullmatch(rb"(0|[1-9][0-9]{0,4})\0*", body[32:])
        if not nonce or int(nonce[1]) > 32767:
            print(f"token {position}: not 64 Base64 characters with a nonce block", file=sys.stderr)
            status = 1
            continue
        serial = aes_ecb(aes_ecb(master_key, body[32:]), body[:32], decrypt=True)
        text = serial.rstrip(b"\0")
        if all(0x20 <= b < 0x7F for b in text):
            print(f"{int(nonce[1])}\ttext\t{text.decode('ascii')}")
        else:
            print(f"{int(nonce[1])}\thex\t{serial.hex()}")
    return status


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(USAGE, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
