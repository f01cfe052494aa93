"""examples/python: reader.py by the key-file rules and with white space
around tokens, host.py's operands, both against this package."""

from __future__ import annotations

import pathlib
import subprocess
import sys

import pytest

import pzorvix
from conftest import (
    KEY_FILE_CASES, KEY_FILE_TABLE_KEY, REPOSITORY, KeyFileCase, build_key_reader, make_key_file, make_token,
)

READER = REPOSITORY / "examples" / "python" / "reader.py"
HOST = REPOSITORY / "examples" / "python" / "host.py"


def run(*args: object, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True, timeout=timeout)


def table_key_file(tmp_path: pathlib.Path) -> pathlib.Path:
    path = tmp_path / "table.key"
    path.write_text(KEY_FILE_TABLE_KEY.hex() + "\n")
    path.chmod(0o600)
    return path


@pytest.mark.parametrize("case", KEY_FILE_CASES, ids=lambda c: c.name)
def test_reader_py_follows_the_shared_key_file_cases(tmp_path: pathlib.Path, case: KeyFileCase) -> None:
    path = make_key_file(case, tmp_path)
    token = make_token(KEY_FILE_TABLE_KEY, 38, b"SN-0001").decode()
    done = run(READER, path, token, timeout=20)  # a FIFO read that blocked would time out
    if case.outcome == "ok":
        assert (done.returncode, done.stdout) == (0, "38\ttext\tSN-0001\n"), done.stderr
        assert ("warning: group or others have access" in done.stderr) == case.warns, done.stderr
        assert len(done.stderr.splitlines()) == int(case.warns)
    else:
        assert done.returncode == 2 and done.stdout == ""
        assert len(done.stderr.splitlines()) == 1 and done.stderr.startswith(f"{path}: "), done.stderr


def test_reader_py_takes_tokens_with_white_space_around(tmp_path: pathlib.Path) -> None:
    key = table_key_file(tmp_path)
    tokens = [make_token(KEY_FILE_TABLE_KEY, n, f"SN-{n}".encode()).decode() for n in (0, 9, 32767)]
    done = run(READER, key, f" {tokens[0]}", f"{tokens[1]}\t", f" \t{tokens[2]} ")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "0\ttext\tSN-0\n9\ttext\tSN-9\n32767\ttext\tSN-32767\n"
    # Only spaces and tabs: other white space is part of the token, as for the readers.
    done = run(READER, key, tokens[0] + "\n", tokens[1] + "\v")
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.splitlines() == [
        "token 1: not 64 Base64 characters with a nonce block",
        "token 2: not 64 Base64 characters with a nonce block",
    ]


@pytest.mark.parametrize("args", [[], ["only-a-key-file"]], ids=["nothing", "no-token"])
def test_reader_py_usage_errors_exit_2(args: "list[str]") -> None:
    done = run(READER, *args)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == "usage: reader.py KEY_FILE TOKEN...\n"


def test_reader_py_agrees_with_the_package(tmp_path: pathlib.Path) -> None:
    key = table_key_file(tmp_path)
    reader = pzorvix.Reader(KEY_FILE_TABLE_KEY)
    tokens = [make_token(KEY_FILE_TABLE_KEY, n, s).decode()
              for n, s in ((1, b"A"), (2, bytes(range(1, 33))), (3, b""), (4, b"SN\0\0X"))]
    done = run(READER, key, *tokens)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    for token, line in zip(tokens, lines):
        decoded = reader.decode(token)
        nonce, form, value = line.split("\t")
        assert int(nonce) == decoded.nonce
        assert (form, value) == (("text", decoded.text) if decoded.text is not None else ("hex", decoded.serial.hex()))


@pytest.mark.parametrize(
    "args,said",
    [
        ([""], "host.py: serial is empty\n"),
        (["-x"], "usage: host.py [--library PATH] [--] SERIAL\n"),
        (["--", "a", "b"], "usage: host.py [--library PATH] [--] SERIAL\n"),
        ([], "usage: host.py [--library PATH] [--] SERIAL\n"),
        (["--", ""], "host.py: serial is empty\n"),
    ],
    ids=["empty", "a-dash-serial-without-a-double-dash", "two-serials", "nothing", "empty-after-double-dash"],
)
def test_host_py_refuses_what_the_tool_refuses(args: "list[str]", said: str) -> None:
    for lead in ([], ["--library", "/nonexistent/libPzOrvix.so"]):
        done = run(HOST, *lead, *args)
        assert (done.returncode, done.stdout, done.stderr) == (2, "", said)


@pytest.mark.parametrize("serial", ["-x", "--", "-", "--library"])
def test_host_py_takes_a_serial_that_starts_with_a_dash_after_a_double_dash(
    built_module: "tuple[str, str]", serial: str
) -> None:
    module, key_file = built_module
    done = run(HOST, "--library", module, "--", serial)
    assert done.returncode == 0, done.stderr
    with build_key_reader(key_file) as reader:
        assert reader.decode(done.stdout.strip()).text == serial
