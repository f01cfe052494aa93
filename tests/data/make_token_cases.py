#!/usr/bin/env python3
"""Writes token_cases.tsv, the table of tokens every reader is tested against.

    /usr/bin/python3 tests/data/make_token_cases.py > tests/data/token_cases.tsv

Valid tokens are built here from their definition with libcrypto's AES (the
`cryptography` package), independently of the module: the nonce from a fixed
clock reading, the derived key as AES-128 of the nonce block under the
table's key, both halves of the serial field encrypted under it. Malformed
tokens cover every reason a reader gives, each at the point where it takes
precedence over the next. The output is the same on every run.
"""
import base64
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# The table's key: the FIPS-197 C.1 AES-128 key.
KEY = bytes(range(16))

ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def aes_encrypt(key: bytes, data: bytes) -> bytes:
    encryptor = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return encryptor.update(data) + encryptor.finalize()


def nonce_of_clock(t: int) -> int:
    state = ((t % 2**32) * 214013 + 2531011) % 2**32
    return (state >> 16) & 0x7FFF


def nonce_block(value: int) -> bytes:
    return str(value).encode("ascii").ljust(16, b"\0")


def field(serial: bytes) -> bytes:
    assert len(serial) <= 32
    return serial.ljust(32, b"\0")


def token_of(block: bytes, serial_field: bytes) -> bytes:
    derived = aes_encrypt(KEY, block)
    return base64.b64encode(aes_encrypt(derived, serial_field) + block)


def body_token(block: bytes) -> bytes:
    """A well-formed Base64 token whose 48-byte body ends in BLOCK."""
    return base64.b64encode(aes_encrypt(KEY, bytes(range(0x40, 0x60))) + block)


def escape(token: bytes) -> str:
    """The table's escapes: \\t, \\\\, \\xhh; leading and trailing spaces as \\x20."""
    out = []
    for i, b in enumerate(token):
        edge = i == 0 or i == len(token) - 1
        if b == 0x09:
            out.append("\\t")
        elif b == 0x5C:
            out.append("\\\\")
        elif b == 0x20 and edge:
            out.append("\\x20")
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append(f"\\x{b:02x}")
    return "".join(out)


# The code of each rule, the same string in every reader and the tool.
CODES = [
    ("is empty", "ERR_TOKEN_EMPTY"),
    ("is ", "ERR_TOKEN_LENGTH"),
    ("holds '=' ", "ERR_TOKEN_PADDING"),
    ("holds ", "ERR_TOKEN_ALPHABET"),
    ("malformed nonce block ", "ERR_TOKEN_NONCE"),
]


def code_of(reason: str) -> str:
    for start, code in CODES:
        if reason.startswith(start):
            return code
    raise ValueError(f"no code for the reason {reason!r}")


def main() -> None:
    rows = []

    def ok(token: bytes, nonce: int, serial_field: bytes, note: str) -> None:
        rows.append((note, "ok", token, f"{nonce} {serial_field.hex()}", "-"))

    def error(token: bytes, reason: str, note: str) -> None:
        rows.append((note, "error", token, reason, code_of(reason)))

    # Tokens as the module makes them at fixed clock readings.
    clock_cases = [
        (0, b"SN-0001", "clock 0"),
        (1, b"SN-0002", "clock 1"),
        (2, b"SN-0003", "clock 2"),
        (1_700_000_000, b"ACME-4711-X", "clock 1700000000 (2023)"),
        (2**31 - 1, b"", "clock 2^31-1: an all-zero field"),
        (2**32, b"0123456789abcdefghijklmnopqrstuv", "clock 2^32: 32 printable bytes, no zero fill"),
        (4_102_444_800, bytes(range(0xE0, 0x100)), "clock 4102444800 (2100): non-printable bytes"),
        (86_400, b"SN\x00\x00X", "clock 86400: a byte after the zero fill, so no text"),
        (3_600, b"caf\xc3\xa9", "clock 3600: UTF-8 beyond ASCII, so no text"),
        (60, b"tab\there", "clock 60: a tab is not printable ASCII"),
    ]
    for t, serial, note in clock_cases:
        nonce = nonce_of_clock(t)
        ok(token_of(nonce_block(nonce), field(serial)), nonce, field(serial), note)

    # The bounds of the nonce, built directly.
    for nonce in (0, 9, 10, 32767):
        ok(token_of(nonce_block(nonce), field(b"SN-0001")), nonce, field(b"SN-0001"), f"nonce {nonce}")

    # White space: spaces and tabs around a token are ignored, nothing else.
    nonce = nonce_of_clock(0)
    base = token_of(nonce_block(nonce), field(b"SN-0001"))
    ok(b" " + base, nonce, field(b"SN-0001"), "a leading space")
    ok(base + b" ", nonce, field(b"SN-0001"), "a trailing space")
    ok(b"\t \t" + base + b" \t ", nonce, field(b"SN-0001"), "spaces and tabs around")

    # 1: empty.
    error(b"", "is empty", "nothing")
    error(b" \t  \t", "is empty", "only spaces and tabs")

    # 2: length, counted in bytes after stripping.
    error(b"A", "is 1 character; a token is 64", "one character")
    error(base[:63], "is 63 characters; a token is 64", "one short")
    error(base + b"A", "is 65 characters; a token is 64", "one long")
    error(base + base, "is 128 characters; a token is 64", "two tokens run together")
    error(base[:60] + b"====", "holds '=' at character 61; tokens are never padded", "padded in place of data")
    error(base[:63] + b"=", "holds '=' at character 64; tokens are never padded", "a final '='")
    error(base + b"==", "is 66 characters; a token is 64", "padding makes it long")
    error(base[:62] + "é".encode(), "holds 0xc3 at character 63, outside the standard Base64 alphabet",
          "a two-byte UTF-8 character counts two")
    error(base[:63] + "é".encode(), "is 65 characters; a token is 64", "length in bytes, not characters")
    error(b"\x0b" + base, "is 65 characters; a token is 64", "a vertical tab is not stripped")
    error(base + "\u00a0".encode(), "is 66 characters; a token is 64", "a no-break space is not stripped")

    # 3: the alphabet, first offending byte from the left.
    error(base[:10] + b"-" + base[11:], "holds '-' at character 11, outside the standard Base64 alphabet",
          "URL-safe '-'")
    error(base[:63] + b"_", "holds '_' at character 64, outside the standard Base64 alphabet", "URL-safe '_'")
    error(base[:31] + b" " + base[32:], "holds ' ' at character 32, outside the standard Base64 alphabet",
          "a space inside")
    error(base[:20] + b"\t" + base[21:], "holds 0x09 at character 21, outside the standard Base64 alphabet",
          "a tab inside")
    error(b" \t" + base[:9] + b"!" + base[10:] + b" ",
          "holds '!' at character 10, outside the standard Base64 alphabet", "positions count after stripping")
    error(base[:5] + b"=" + base[6:40] + b"*" + base[41:], "holds '=' at character 6; tokens are never padded",
          "'=' first")
    error(base[:5] + b"*" + base[6:40] + b"=" + base[41:],
          "holds '*' at character 6, outside the standard Base64 alphabet", "another byte before '='")
    error(b"\x7f" + base[1:], "holds 0x7f at character 1, outside the standard Base64 alphabet", "DEL")
    error(base[:47] + b"\x01" + base[48:], "holds 0x01 at character 48, outside the standard Base64 alphabet",
          "a control byte")
    error(base[:50] + b"\xff" + base[51:], "holds 0xff at character 51, outside the standard Base64 alphabet",
          "a byte that is not UTF-8")
    error(base[:2] + b"\\" + base[3:], "holds '\\' at character 3, outside the standard Base64 alphabet",
          "a backslash")
    error(base[:2] + b"'" + base[3:], "holds ''' at character 3, outside the standard Base64 alphabet",
          "a quote")

    # 4: the nonce block, body bytes 33-48.
    prefix = "malformed nonce block (body bytes 33-48): "
    tail = "; it must hold 1 to 5 decimal digits followed by zero bytes"
    nonce_cases = [
        (b"123\0\0\0\0\0\x01", "byte 41 is 0x01" + tail, "a byte in the zero fill"),
        (b"12a", "byte 35 is 'a'" + tail, "a letter after the digits"),
        (b"x", "byte 33 is 'x'" + tail, "a letter first: the byte check comes before the digit count"),
        (b"1\0\0\0\0\0\0\0\0\0\0\0\0\0\0" + b"5", "byte 48 is '5'" + tail, "a digit after the zero fill"),
        (b"12 ", "byte 35 is ' '" + tail, "a space after the digits"),
        (b"7" * 15 + b"\x80", "byte 48 is 0x80" + tail, "a high byte last"),
        (b"-1", "byte 33 is '-'" + tail, "a sign"),
        (b"", "it holds no decimal digit", "all zero bytes"),
        (b"123456", "6 digits; at most 5", "six digits"),
        (b"0" * 16, "16 digits; at most 5", "sixteen digits"),
        (b"012345", "6 digits; at most 5", "the digit count before the leading zero"),
        (b"00", "the number has a leading zero", "00"),
        (b"01", "the number has a leading zero", "01"),
        (b"09999", "the number has a leading zero", "a leading zero before the range check"),
        (b"32768", "nonce 32768 is above 32767", "one above"),
        (b"99999", "nonce 99999 is above 32767", "five nines"),
    ]
    for block, reason, note in nonce_cases:
        error(body_token(block.ljust(16, b"\0")), prefix + reason, note)

    out = sys.stdout
    out.write(
        "# Tokens and what every PzOrvix reader must make of them. Generated by\n"
        "# tests/data/make_token_cases.py; do not edit by hand.\n"
        "#\n"
        "# Key of the ok rows: 000102030405060708090a0b0c0d0e0f (FIPS-197 C.1).\n"
        "# kind ok: expect is NONCE SERIALHEX (all 32 bytes of the serial field).\n"
        "# kind error: expect is the reason, exactly as readers give it.\n"
        "# code: the error's code, the same in every reader and the tool; - for ok.\n"
        "# In token, \\t is a tab, \\\\ a backslash, \\xhh a byte; a leading or\n"
        "# trailing space is \\x20. No token holds a zero byte, CR or LF.\n"
        "kind\ttoken\texpect\tcode\n"
    )
    for note, kind, token, expect, code in rows:
        assert b"\0" not in token and b"\n" not in token
        out.write(f"# {note}\n{kind}\t{escape(token)}\t{expect}\t{code}\n")


if __name__ == "__main__":
    main()
