#!/usr/bin/env python3
"""Reads PzOrvix tokens with the master key: reader.py KEY_FILE TOKEN...

A token is 64 characters of standard Base64, never '=', holding 48 bytes:
  0..31   the 32-byte serial field, AES-128-ECB under the derived key
  32..47  the nonce block in clear: 1 to 5 decimal digits (0..32767), then zero bytes
The derived key is AES-128 of the nonce block under the 16-byte master key,
which the key file holds as 32 hexadecimal digits. Prints what pzorvix decode
prints: NONCE<TAB>text<TAB>SERIAL, or NONCE<TAB>hex<TAB>all 32 bytes in hex.
"""
import base64
import re
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def aes_ecb(key, data, decrypt=False):
    cipher = Cipher(algorithms.AES(key), modes.ECB())
    op = cipher.decryptor() if decrypt else cipher.encryptor()
    return op.update(data) + op.finalize()


def main(key_file, *tokens):
    try:
        with open(key_file, "rb") as f:
            key_text = f.read(4097)
    except OSError as e:
        print(f"{key_file}: cannot read the key file: {e.strerror}", file=sys.stderr)
        return 2
    # 32 hexadecimal digits, spaces, tabs and line ends around them, at most 4096 bytes.
    if len(key_text) > 4096 or not re.fullmatch(rb"[ \t\r\n]*[0-9A-Fa-f]{32}[ \t\r\n]*", key_text):
        print(f"{key_file}: not a key file of 32 hexadecimal digits", file=sys.stderr)
        return 2
    master_key = bytes.fromhex(key_text.strip(b" \t\r\n").decode("ascii"))
    status = 0
    for position, token in enumerate(tokens, 1):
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
        sys.exit("usage: reader.py KEY_FILE TOKEN...")
    sys.exit(main(*sys.argv[1:]))
