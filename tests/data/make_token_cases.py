#!/usr/bin/env python3
"""Writes token_cases.tsv, the table of tokens every reader is tested against.

    /usr/bin/python3 tests/data/make_token_cases.py > tests/data/token_cases.tsv
    /usr/bin/python3 tests/data/make_token_cases.py rings > tests/data/key_ring_cases.tsv
    /usr/bin/python3 tests/data/make_token_cases.py lines > tests/data/line_cases.tsv

Valid tokens are built here from their definition with libcrypto's AES (the
`cryptography` package), independently of the module: the nonce from a fixed
clock reading, the derived key as AES-128 of the nonce block under the
table's key, both halves of the serial field encrypted under it. Malformed
tokens cover every reason a reader gives, each at the point where it takes
precedence over the next. The output is the same on every run.
"""
import base64
import re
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


def token_of(block: bytes, serial_field: bytes, key: bytes = KEY) -> bytes:
    derived = aes_encrypt(key, block)
    return base64.b64encode(aes_encrypt(derived, serial_field) + block)


def aes_decrypt(key: bytes, data: bytes) -> bytes:
    decryptor = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    return decryptor.update(data) + decryptor.finalize()


def serial_under(key: bytes, token: bytes) -> "tuple[int, bytes]":
    """The nonce and the serial field that KEY reads out of TOKEN."""
    body = base64.b64decode(token)
    block = body[32:]
    return int(block.rstrip(b"\0")), aes_decrypt(aes_encrypt(key, block), body[:32])


def key_id(key: bytes) -> str:
    """The key check value: the first three bytes of AES of the zero block."""
    return aes_encrypt(key, bytes(16))[:3].hex().upper()


def is_text(serial_field: bytes) -> bool:
    end = serial_field.find(0)
    end = len(serial_field) if end < 0 else end
    return all(0x20 <= b <= 0x7E for b in serial_field[:end]) and not any(serial_field[end:])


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
    error(b"A", "is 1 byte; a token is 64", "one byte")
    error(base[:63], "is 63 bytes; a token is 64", "one short")
    error(base + b"A", "is 65 bytes; a token is 64", "one long")
    error(base + base, "is 128 bytes; a token is 64", "two tokens run together")
    error(b"A" * 1024, "is 1024 bytes; a token is 64", "as long as a line may be")
    error(b"A" * 1025, "is longer than 1024 bytes; a token is 64", "longer than a line may be: no count")
    error(b"A" * 1000 + "é".encode() * 13, "is longer than 1024 bytes; a token is 64",
          "longer than a line in bytes, not in characters")
    error(base[:60] + b"====", "holds '=' at byte 61; tokens are never padded", "padded in place of data")
    error(base[:63] + b"=", "holds '=' at byte 64; tokens are never padded", "a final '='")
    error(base + b"==", "is 66 bytes; a token is 64", "padding makes it long")
    error(base[:62] + "é".encode(), "holds 0xc3 at byte 63, outside the standard Base64 alphabet",
          "a two-byte UTF-8 character counts two")
    error(base[:40] + b"\r" + base[41:], "holds 0x0d at byte 41, outside the standard Base64 alphabet",
          "a carriage return inside")
    error(base[:63] + "é".encode(), "is 65 bytes; a token is 64", "length in bytes, not characters")
    error(b"\x0b" + base, "is 65 bytes; a token is 64", "a vertical tab is not stripped")
    error(base + "\u00a0".encode(), "is 66 bytes; a token is 64", "a no-break space is not stripped")

    # 3: the alphabet, first offending byte from the left.
    error(base[:10] + b"-" + base[11:], "holds '-' at byte 11, outside the standard Base64 alphabet",
          "URL-safe '-'")
    error(base[:63] + b"_", "holds '_' at byte 64, outside the standard Base64 alphabet", "URL-safe '_'")
    error(base[:31] + b" " + base[32:], "holds ' ' at byte 32, outside the standard Base64 alphabet",
          "a space inside")
    error(base[:20] + b"\t" + base[21:], "holds 0x09 at byte 21, outside the standard Base64 alphabet",
          "a tab inside")
    error(b" \t" + base[:9] + b"!" + base[10:] + b" ",
          "holds '!' at byte 10, outside the standard Base64 alphabet", "positions count after stripping")
    error(base[:5] + b"=" + base[6:40] + b"*" + base[41:], "holds '=' at byte 6; tokens are never padded",
          "'=' first")
    error(base[:5] + b"*" + base[6:40] + b"=" + base[41:],
          "holds '*' at byte 6, outside the standard Base64 alphabet", "another byte before '='")
    error(b"\x7f" + base[1:], "holds 0x7f at byte 1, outside the standard Base64 alphabet", "DEL")
    error(base[:47] + b"\x01" + base[48:], "holds 0x01 at byte 48, outside the standard Base64 alphabet",
          "a control byte")
    error(base[:50] + b"\xff" + base[51:], "holds 0xff at byte 51, outside the standard Base64 alphabet",
          "a byte that is not UTF-8")
    error(base[:2] + b"\\" + base[3:], "holds '\\' at byte 3, outside the standard Base64 alphabet",
          "a backslash")
    error(base[:2] + b"'" + base[3:], "holds ''' at byte 3, outside the standard Base64 alphabet",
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
        "# trailing space is \\x20. No token holds a zero byte or LF.\n"
        "kind\ttoken\texpect\tcode\n"
    )
    for note, kind, token, expect, code in rows:
        assert b"\0" not in token and b"\n" not in token
        out.write(f"# {note}\n{kind}\t{escape(token)}\t{expect}\t{code}\n")


# Keys of the key-ring table besides KEY, all published test keys: FIPS-197
# appendix A.1's, SP 800-38A's F.1 key reversed, and a sequence down.
RING_KEYS = {
    "K1": KEY,
    "K2": bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c"),
    "K3": bytes.fromhex("3c4fcf098815f7aba6d2ae2816157e2b"),
    "K4": bytes.fromhex("ffeeddccbbaa99887766554433221100"),
}


def rings() -> None:
    """key_ring_cases.tsv: rings of keys, newest first, and what each reads."""
    rows = []
    sn = field(b"SN-0001")
    binary = bytes(range(0xE0, 0x100))

    def case(note: str, ring: str, token: bytes, expect: str) -> None:
        keys = [RING_KEYS[name] for name in ring.split(",")]
        if len(token) != 64:
            rows.append((note, ring, token, expect, "error", "ERR_TOKEN_LENGTH"))
            return
        check = expect if expect != "-" else ("text" if len(keys) > 1 else "none")
        for key in keys:
            nonce, serial = serial_under(key, token)
            if check == "none":
                ok = True
            elif check == "text":
                ok = is_text(serial)
            elif check.startswith("text:"):
                ok = is_text(serial) and re.fullmatch(check[5:], serial.rstrip(b"\0").decode()) is not None
            else:
                ok = re.fullmatch(check[4:], serial.hex()) is not None
            if ok:
                rows.append((note, ring, token, expect, f"ok {key_id(key)} {nonce} {serial.hex()}", "-"))
                return
        rows.append((note, ring, token, expect, "error", "ERR_TOKEN_KEY"))

    def under(name: str, serial: bytes = sn, nonce: int = 38) -> bytes:
        return token_of(nonce_block(nonce), serial, RING_KEYS[name])

    case("one key, its own token", "K1", under("K1"), "-")
    case("one key, another key's token: no check by default, a garbled serial", "K1", under("K2"), "-")
    case("one key, another key's token, the text check asked for", "K1", under("K2"), "text")
    case("one key, its own binary serial, no check", "K1", under("K1", binary), "-")
    case("one key, its own binary serial, the text check asked for", "K1", under("K1", binary), "text")
    case("the newest key's token", "K2,K1", under("K2"), "-")
    case("the older key's token", "K2,K1", under("K1"), "-")
    case("the oldest of three", "K3,K2,K1", under("K1", nonce=32767), "-")
    case("no key of the ring", "K3,K2,K1", under("K4"), "-")
    case("the text check by default in a ring: a binary serial passes no key", "K2,K1",
         under("K1", binary), "-")
    case("a binary serial, a hex check of its own", "K2,K1", under("K1", binary), "hex:e0e1e2.*")
    case("a hex check that no key passes", "K2,K1", under("K1", binary), "hex:00.*")
    case("a text pattern", "K2,K1", under("K1"), "text:SN-[0-9]{4}")
    case("a text pattern that no key passes", "K2,K1", under("K1"), "text:ACME-.*")
    case("an all-zero field is the empty text", "K2,K1", under("K1", bytes(32), nonce=0), "-")
    case("a malformed token keeps its own error", "K2,K1", under("K1")[:63], "-")

    out = sys.stdout
    out.write(
        "# Key rings (newest key first) and what every PzOrvix reader and the tool\n"
        "# make of a token under them. Generated by tests/data/make_token_cases.py\n"
        "# rings; do not edit by hand.\n"
        "#\n"
        + "".join(f"# {name}: {key.hex()}\n" for name, key in RING_KEYS.items())
        + "# ring: the keys by name, newest first.\n"
        "# expect: the form check; - for the default (none for one key, text for\n"
        "# a ring), text, text:RE (the field is text and RE matches all of it),\n"
        "# hex:RE (RE matches all of the field's 64 lowercase hex digits).\n"
        "# outcome: ok KEYID NONCE SERIALHEX (the key taken), or error.\n"
        "# code: the error's code; - for ok.\n"
        "ring\ttoken\texpect\toutcome\tcode\n"
    )
    for note, ring, token, expect, outcome, code in rows:
        out.write(f"# {note}\n{ring}\t{escape(token)}\t{expect}\t{outcome}\t{code}\n")


def lines() -> None:
    """line_cases.tsv: byte input read line by line, and the records it gives."""
    first = token_of(nonce_block(nonce_of_clock(0)), field(b"SN-0001"))
    second = token_of(nonce_block(nonce_of_clock(1)), field(b"SN-0002"))
    ok1 = f"{nonce_of_clock(0)}:SN-0001"
    ok2 = f"{nonce_of_clock(1)}:SN-0002"
    cases = [
        ("one line", "{T}\\n", [ok1]),
        ("CRLF", "{T}\\r\\n", [ok1]),
        ("a last line without LF", "{T}", [ok1]),
        ("two lines, the last without LF", "{T}\\n{U}", [ok1, ok2]),
        ("CRLF lines", "{T}\\r\\n{U}\\r\\n", [ok1, ok2]),
        ("no input, no line", "", []),
        ("a blank line is an error record", "{T}\\n\\n{U}\\n", [ok1, "ERR_TOKEN_EMPTY", ok2]),
        ("a blank last line", "{T}\\n\\n", [ok1, "ERR_TOKEN_EMPTY"]),
        ("a CRLF blank line", "\\r\\n{T}\\n", ["ERR_TOKEN_EMPTY", ok1]),
        ("spaces and tabs only", "\\x20\\t\\x20\\n{T}\\n", ["ERR_TOKEN_EMPTY", ok1]),
        ("spaces around", "\\x20\\x20{T}\\t\\r\\n", [ok1]),
        ("two CRs before LF: one is the line's", "{T}\\r\\r\\n{U}\\n", ["ERR_TOKEN_LENGTH", ok2]),
        ("a CR at the end of input, no LF", "{U}\\n{T}\\r", [ok2, "ERR_TOKEN_LENGTH"]),
        ("a lone CR inside a line", "{T}\\n" + escape(first[:30] + b"\r" + first[31:]) + "\\n{U}\\n",
         [ok1, "ERR_TOKEN_ALPHABET", ok2]),
        ("a CR joining two tokens", "{T}\\r{U}\\n{T}\\n", ["ERR_TOKEN_LENGTH", ok1]),
        ("a zero byte inside a line", escape(first[:10] + b"\0" + first[11:]) + "\\n{U}\\n",
         ["ERR_TOKEN_ALPHABET", ok2]),
        ("a byte that is not UTF-8", escape(first[:63] + b"\xff") + "\\n{U}\\n", ["ERR_TOKEN_ALPHABET", ok2]),
        ("as long as a line may be", "{A*1024}\\n{T}\\n", ["ERR_TOKEN_LENGTH", ok1]),
        ("as long as a line may be, with CRLF", "{A*1024}\\r\\n{T}\\n", ["ERR_TOKEN_LENGTH", ok1]),
        ("a line too long, reading goes on", "{A*1025}\\n{T}\\n", ["ERR_TOKEN_LINE_TOO_LONG", ok1]),
        ("a very long line", "{T}\\n{A*100000}\\n{U}", [ok1, "ERR_TOKEN_LINE_TOO_LONG", ok2]),
        ("a very long last line without LF", "{T}\\n{A*70000}", [ok1, "ERR_TOKEN_LINE_TOO_LONG"]),
        ("a malformed nonce among good lines", "{T}\\n" + escape(body_token(b"x".ljust(16, b"\0")))
         + "\\n{U}\\n", [ok1, "ERR_TOKEN_NONCE", ok2]),
    ]
    out = sys.stdout
    out.write(
        "# Byte input read line by line, and the records every PzOrvix reader and\n"
        "# the tool give for it, in order. Generated by tests/data/make_token_cases.py\n"
        "# lines; do not edit by hand.\n"
        "#\n"
        "# The key is 000102030405060708090a0b0c0d0e0f (FIPS-197 C.1).\n"
        "# A line ends at LF, and one CR just before the LF belongs to the ending;\n"
        "# a last line without LF is a line. A line of more than 1024 bytes (its\n"
        "# ending aside) is ERR_TOKEN_LINE_TOO_LONG; any other is read as one\n"
        "# token, so a blank line is ERR_TOKEN_EMPTY. Reading goes on after an error.\n"
        "# input: \\n LF, \\r CR, \\t tab, \\\\ a backslash, \\xhh a byte; {T} is\n"
        f"# {first.decode()},\n"
        f"# {{U}} is {second.decode()},\n"
        "# {A*N} is N bytes 'A'.\n"
        "# records: one per line of input, space-separated, each LINE:NONCE:TEXT for\n"
        "# a serial read or LINE:CODE for an error.\n"
        "input\trecords\n"
    )
    for note, text, records in cases:
        shown = " ".join(f"{i}:{r}" for i, r in enumerate(records, 1)) or "-"
        out.write(f"# {note}\n{text}\t{shown}\n")


if __name__ == "__main__":
    which = sys.argv[1] if len(sys.argv) > 1 else "tokens"
    {"tokens": main, "rings": rings, "lines": lines}[which]()
