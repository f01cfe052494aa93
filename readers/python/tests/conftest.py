"""Shared fixtures: the repository's table of token cases and the build's module."""

from __future__ import annotations

import base64
import os
import warnings
import pathlib
import re
from typing import List, NamedTuple, Optional

import pytest

import pzorvix

PACKAGE_DIR = pathlib.Path(__file__).resolve().parents[1]
REPOSITORY = PACKAGE_DIR.parents[1]
TABLE = REPOSITORY / "tests" / "data" / "token_cases.tsv"
KEY_FILE_TABLE = REPOSITORY / "tests" / "data" / "key_file_cases.tsv"
RING_TABLE = REPOSITORY / "tests" / "data" / "key_ring_cases.tsv"
LINE_TABLE = REPOSITORY / "tests" / "data" / "line_cases.tsv"


def pytest_configure(config: pytest.Config) -> None:
    # A test that makes a key file others may read says so.
    config.addinivalue_line("filterwarnings", "error::pzorvix.KeyFileWarning")


# The table's key: FIPS-197 C.1.
TABLE_KEY = bytes(range(16))


class Case(NamedTuple):
    line: int
    kind: str
    token: bytes
    expect: str
    code: str


def unescape(field: str) -> bytes:
    """The table's escapes: \\t a tab, \\\\ a backslash, \\xhh a byte."""
    out = bytearray()
    for match in re.finditer(r"\\(t|\\|x[0-9a-fA-F]{2})|\\|[^\\]", field):
        text = match.group(0)
        if text == "\\":
            raise ValueError(f"a lone backslash in {field!r}")
        if text == "\\t":
            out += b"\t"
        elif text == "\\\\":
            out += b"\\"
        elif text.startswith("\\x"):
            out.append(int(text[2:], 16))
        else:
            out += text.encode("utf-8")
    return bytes(out)


def load_cases() -> List[Case]:
    cases = []
    header_seen = False
    for number, line in enumerate(TABLE.read_text(encoding="utf-8").splitlines(), 1):
        if line.startswith("#"):
            continue
        fields = line.split("\t")
        if not header_seen:
            assert fields == ["kind", "token", "expect", "code"], f"{TABLE}:{number}: not the header"
            header_seen = True
            continue
        assert len(fields) == 4 and fields[0] in ("ok", "error"), f"{TABLE}:{number}: {line!r}"
        assert (fields[3] == "-") == (fields[0] == "ok"), f"{TABLE}:{number}: {line!r}"
        cases.append(Case(number, fields[0], unescape(fields[1]), fields[2], fields[3]))
    return cases


CASES = load_cases()


class KeyFileCase(NamedTuple):
    line: int
    name: str
    kind: str
    mode: Optional[int]
    content: bytes
    outcome: str
    code: str
    warns: bool


# The key of the key-file table's ok rows.
KEY_FILE_TABLE_KEY = bytes(range(16))


def unescape_key_file(field: str) -> bytes:
    """The key-file table's escapes: \\t \\n \\r \\f \\v \\\\ and \\xhh."""
    named = {"t": b"\t", "n": b"\n", "r": b"\r", "f": b"\f", "v": b"\v", "\\": b"\\"}
    out = bytearray()
    for match in re.finditer(r"\\(x[0-9a-fA-F]{2}|.)|[^\\]", field):
        text = match.group(0)
        if text.startswith("\\x") and len(text) == 4:
            out.append(int(text[2:], 16))
        elif text.startswith("\\"):
            if text[1] not in named:
                raise ValueError(f"an unknown escape {text!r} in {field!r}")
            out += named[text[1]]
        else:
            out += text.encode("utf-8")
    return bytes(out)


def load_key_file_cases() -> List[KeyFileCase]:
    cases = []
    header = ["name", "kind", "mode", "content", "size", "outcome", "code", "warns"]
    header_seen = False
    for number, line in enumerate(KEY_FILE_TABLE.read_text(encoding="utf-8").splitlines(), 1):
        if line.startswith("#") or not line:
            continue
        fields = line.split("\t")
        if not header_seen:
            assert fields == header, f"{KEY_FILE_TABLE}:{number}: not the header"
            header_seen = True
            continue
        row = dict(zip(header, fields))
        assert len(fields) == len(header), f"{KEY_FILE_TABLE}:{number}: {line!r}"
        assert row["outcome"] in ("ok", "error") and row["warns"] in ("yes", "no"), line
        assert (row["code"] == "-") == (row["outcome"] == "ok"), line
        content = unescape_key_file(row["content"])
        if row["size"] != "-":
            content = content.ljust(int(row["size"]), b" ")
        cases.append(KeyFileCase(
            number, row["name"], row["kind"], None if row["mode"] == "-" else int(row["mode"], 8),
            content, row["outcome"], row["code"], row["warns"] == "yes",
        ))
    return cases


KEY_FILE_CASES = load_key_file_cases()


def make_key_file(case: KeyFileCase, directory: pathlib.Path) -> pathlib.Path:
    """The path of a key-file case, made in DIRECTORY."""
    path = directory / "case.key"
    if case.kind in ("file", "symlink"):
        target = directory / "target.key" if case.kind == "symlink" else path
        target.write_bytes(case.content)
        target.chmod(case.mode if case.mode is not None else 0o600)
        if case.kind == "symlink":
            path.symlink_to(target)
    elif case.kind == "directory":
        path.mkdir(mode=case.mode if case.mode is not None else 0o700)
    elif case.kind == "fifo":
        os.mkfifo(path, case.mode if case.mode is not None else 0o600)
    elif case.kind == "device":
        return pathlib.Path("/dev/null")
    else:
        assert case.kind == "missing", case
    return path


def case_id(case: Case) -> str:
    return f"line{case.line}"


@pytest.fixture(scope="session")
def built_module() -> "tuple[str, str]":
    """The module and key file of the build under test, from the environment."""
    module = os.environ.get("PZORVIX_MODULE", "")
    key_file = os.environ.get("PZORVIX_KEY_FILE", "")
    if not module or not key_file:
        pytest.skip(
            "PZORVIX_MODULE and PZORVIX_KEY_FILE are not set: give the module and key file of a "
            "build (ctest sets them) to read back the module's own tokens"
        )
    return module, key_file


# A valid token of the table (clock 0, SN-0001).
OK_TOKEN = next(c.token for c in CASES if c.kind == "ok" and c.expect.startswith("38 534e2d3030303100"))


def make_token(key: bytes, nonce: int, field: bytes) -> bytes:
    """A token built from its definition with libcrypto, apart from the package."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    def aes(k: bytes, data: bytes) -> bytes:
        encryptor = Cipher(algorithms.AES(k), modes.ECB()).encryptor()
        return encryptor.update(data) + encryptor.finalize()

    block = str(nonce).encode("ascii").ljust(16, b"\0")
    return base64.b64encode(aes(aes(key, block), field.ljust(32, b"\0")) + block)


def build_key_reader(key_file: str) -> "pzorvix.Reader":
    """A reader of the build's key file, whose permissions are the build's
    business: a warning about them is no failure here."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pzorvix.KeyFileWarning)
        return pzorvix.Reader.from_key_file(key_file)


def _table_rows(path: pathlib.Path, header: List[str]) -> "list[tuple[int, list[str]]]":
    rows = []
    header_seen = False
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if line.startswith("#") or not line:
            continue
        fields = line.split("\t")
        if not header_seen:
            assert fields == header, f"{path}:{number}: not the header"
            header_seen = True
            continue
        assert len(fields) == len(header), f"{path}:{number}: {line!r}"
        rows.append((number, fields))
    assert header_seen and rows, path
    return rows


class RingCase(NamedTuple):
    line: int
    ring: List[bytes]
    token: bytes
    expect: str
    outcome: str
    code: str


def ring_keys() -> "dict[str, bytes]":
    """The keys the ring table names, from its comments."""
    keys = {}
    for line in RING_TABLE.read_text(encoding="utf-8").splitlines():
        match = re.fullmatch(r"# (K[0-9]+): ([0-9a-f]{32})", line)
        if match:
            keys[match.group(1)] = bytes.fromhex(match.group(2))
    return keys


def load_ring_cases() -> List[RingCase]:
    keys = ring_keys()
    return [
        RingCase(number, [keys[name] for name in ring.split(",")], unescape(token), expect, outcome, code)
        for number, (ring, token, expect, outcome, code) in _table_rows(
            RING_TABLE, ["ring", "token", "expect", "outcome", "code"])
    ]


RING_CASES = load_ring_cases()


class LineCase(NamedTuple):
    line: int
    data: bytes
    records: List[str]


def line_tokens() -> "dict[str, bytes]":
    """{T} and {U} of the line table, from its comments."""
    text = LINE_TABLE.read_text(encoding="utf-8")
    first = re.search(r"\{T\} is\n# ([A-Za-z0-9+/]{64}),", text)
    second = re.search(r"\{U\} is ([A-Za-z0-9+/]{64}),", text)
    assert first and second, "the line table names no {T} or {U}"
    return {"T": first.group(1).encode(), "U": second.group(1).encode()}


def unescape_line_input(field: str, tokens: "dict[str, bytes]") -> bytes:
    """The line table's input: \\n \\r \\t \\\\ \\xhh, {T}, {U} and {A*N}."""
    named = {"n": b"\n", "r": b"\r", "t": b"\t", "\\": b"\\"}
    out = bytearray()
    for match in re.finditer(r"\\(x[0-9a-fA-F]{2}|.)|\{([TU])\}|\{A\*([0-9]+)\}|[^\\{]|\{", field):
        text = match.group(0)
        if match.group(2):
            out += tokens[match.group(2)]
        elif match.group(3):
            out += b"A" * int(match.group(3))
        elif text.startswith("\\x") and len(text) == 4:
            out.append(int(text[2:], 16))
        elif text.startswith("\\"):
            out += named[text[1]]
        else:
            out += text.encode("utf-8")
    return bytes(out)


def load_line_cases() -> List[LineCase]:
    tokens = line_tokens()
    return [
        LineCase(number, unescape_line_input(data, tokens), [] if records == "-" else records.split(" "))
        for number, (data, records) in _table_rows(LINE_TABLE, ["input", "records"])
    ]


LINE_CASES = load_line_cases()


def _cipher_names() -> List[str]:
    return ["libcrypto", "cryptography"]


@pytest.fixture(params=_cipher_names())
def cipher(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> str:
    """Each way the package reaches AES: libcrypto directly, and the
    cryptography package (where libcrypto cannot be loaded so)."""
    name: str = request.param
    if name == "libcrypto":
        import ctypes.util

        path = ctypes.util.find_library("crypto")
        if not path:
            pytest.skip("no libcrypto to load")
        made: object = pzorvix._Libcrypto(path)
    else:
        made = pzorvix._CryptographyCipher()
    monkeypatch.setattr(pzorvix, "_cipher", made)
    return name
