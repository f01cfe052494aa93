"""The example host (examples/c): prints a token for a serial, refuses one
that does not fit and reports a module it cannot load; with PZORVIX_READER,
each token is read back to its serial with the build's key.

Settings: PZORVIX_HOST, PZORVIX_EMULATOR (the program that runs the target's
programs, or empty), and for the read-back PZORVIX_READER
(examples/python/reader.py) and PZORVIX_KEY_FILE.
"""
import re
from typing import List, Optional

import pytest
from pzorvix_testlib import run, setting, setting_list, read_back

HOST = setting("HOST")
TOKEN = r"[A-Za-z0-9+/]+\r?\n"  # Windows programs end their lines with CR LF

# Arguments, and the serial the token must read back as. A serial that
# begins with '-' comes after "--".
TOKENS = [
    (["SN-0001"], "SN-0001"),
    (["--", "-SN-0001"], "-SN-0001"),
]

# Arguments, the exit status (None: any failure), what standard error must
# say, and whether standard output must stay empty. An empty serial is
# refused, as the tool refuses it, rather than made the token of 32 zero
# bytes.
REFUSALS = [
    (["123456789012345678901234567890123"], 2, "serial number is 33 bytes; at most 32 fit", True),
    (["-SN-0001"], 2, "usage: host ", True),
    ([""], 2, "serial is empty", True),
    (["--library", HOST + ".no-such-module", "SN"], None, "cannot load", False),
]


def host(arguments: List[str]):
    return run([*setting_list("EMULATOR"), HOST, *arguments])


@pytest.mark.parametrize("arguments,serial", TOKENS, ids=[serial for _, serial in TOKENS])
def test_prints_a_token(arguments: List[str], serial: str) -> None:
    result = host(arguments)
    assert result.status == 0 and re.fullmatch(TOKEN, result.out), \
        f"host {' '.join(arguments)}: status {result.status}, output '{result.out}' {result.err}"
    token = result.out.strip()
    assert len(token) == 64, f"token of {len(token)} characters"
    if setting("READER", ""):
        problem = read_back(token, serial)
        assert problem is None, problem


@pytest.mark.parametrize("arguments,status,message,quiet", REFUSALS, ids=[m for _, _, m, _ in REFUSALS])
def test_refuses(arguments: List[str], status: Optional[int], message: str, quiet: bool) -> None:
    result = host(arguments)
    assert (result.status != 0 if status is None else result.status == status), \
        f"host {arguments}: status {result.status}, stderr '{result.err}'"
    assert message in result.err, f"host {arguments}: stderr '{result.err}'"
    if quiet:
        assert result.out == "", f"host {arguments}: stdout '{result.out}'"
