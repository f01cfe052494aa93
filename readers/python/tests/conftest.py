"""Shared fixtures: the repository's table of token cases and the build's module."""

from __future__ import annotations

import os
import pathlib
import re
from typing import List, NamedTuple

import pytest

PACKAGE_DIR = pathlib.Path(__file__).resolve().parents[1]
REPOSITORY = PACKAGE_DIR.parents[1]
TABLE = REPOSITORY / "tests" / "data" / "token_cases.tsv"

# The table's key: FIPS-197 C.1.
TABLE_KEY = bytes(range(16))


class Case(NamedTuple):
    line: int
    kind: str
    token: bytes
    expect: str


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
            assert fields == ["kind", "token", "expect"], f"{TABLE}:{number}: not the header"
            header_seen = True
            continue
        assert len(fields) == 3 and fields[0] in ("ok", "error"), f"{TABLE}:{number}: {line!r}"
        cases.append(Case(number, fields[0], unescape(fields[1]), fields[2]))
    return cases


CASES = load_cases()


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
