"""Key files and the secrecy of the key in every message."""

from __future__ import annotations

import os
import pathlib
import threading
import traceback
import warnings
from typing import Callable, List

import pytest

import pzorvix
from conftest import KEY_FILE_CASES, KEY_FILE_TABLE_KEY, OK_TOKEN, TABLE_KEY, KeyFileCase, make_key_file

KEY = bytes.fromhex("8f3a5c01d2e4b6a7980c1e2f3a4b5c6d")
HEX = KEY.hex()


@pytest.mark.parametrize(
    "content",
    [
        HEX.encode(),
        HEX.upper().encode(),
        (HEX[:16] + HEX[16:].upper()).encode(),
        f"{HEX}\n".encode(),
        f"\r\n \t{HEX}\t \r\n".encode(),
        (" " * 4000 + HEX).encode(),
    ],
    ids=["lower", "upper", "mixed", "newline", "white-space-around", "large-but-allowed"],
)
def test_key_files_that_hold_a_key(tmp_path: pathlib.Path, content: bytes) -> None:
    path = tmp_path / "master.key"
    path.write_bytes(content)
    path.chmod(0o600)
    assert pzorvix.load_key_file(path) == KEY
    assert pzorvix.load_key_file(str(path)) == KEY


BAD_FILES = [
    (b"", "is empty; it must hold 32 hexadecimal digits"),
    (b" \r\n\t ", "is empty; it must hold 32 hexadecimal digits"),
    (HEX[:31].encode(), "holds 31 hexadecimal digits; it must hold exactly 32"),
    ((HEX + "0").encode(), "holds 33 hexadecimal digits; it must hold exactly 32"),
    ((HEX * 2).encode(), "holds 64 hexadecimal digits; it must hold exactly 32"),
    ((HEX[:16] + " " + HEX[16:]).encode(), "holds characters that are not hexadecimal digits"),
    (("0x" + HEX).encode(), "holds characters that are not hexadecimal digits"),
    ((HEX + "\v").encode(), "holds characters that are not hexadecimal digits"),
    (("\ufeff" + HEX).encode(), "holds characters that are not hexadecimal digits"),
    ((HEX + "\0").encode(), "holds characters that are not hexadecimal digits"),
    (HEX.encode() + b"\n# the key\n", "holds characters that are not hexadecimal digits"),
    ((" " * 4080 + HEX).encode(), "is too large for a key file of 32 hexadecimal digits"),
]


@pytest.mark.parametrize("content,reason", BAD_FILES)
def test_malformed_key_files_name_the_file_and_the_fault(
    tmp_path: pathlib.Path, content: bytes, reason: str
) -> None:
    path = tmp_path / "bad.key"
    path.write_bytes(content)
    path.chmod(0o600)
    with pytest.raises(pzorvix.KeyFileError) as caught:
        pzorvix.load_key_file(path)
    assert str(caught.value).startswith(f"key file '{path}': {reason}")
    assert_shows_no_key(caught.value, HEX)


def test_missing_and_unusable_paths(tmp_path: pathlib.Path) -> None:
    with pytest.raises(pzorvix.KeyFileError, match="no such file"):
        pzorvix.load_key_file(tmp_path / "absent.key")
    with pytest.raises(pzorvix.KeyFileError, match="no such file"):
        pzorvix.load_key_file(tmp_path / "absent" / "master.key")
    (tmp_path / "plain").write_text(HEX)
    with pytest.raises(pzorvix.KeyFileError, match="no such file") as caught:
        pzorvix.load_key_file(tmp_path / "plain" / "master.key")
    assert caught.value.code == "ERR_KEY_FILE_MISSING"
    with pytest.raises(pzorvix.KeyFileError, match="is a directory, not a key file"):
        pzorvix.load_key_file(tmp_path)
    if os.geteuid() != 0:
        locked = tmp_path / "locked.key"
        locked.write_text(HEX)
        locked.chmod(0)
        with pytest.raises(pzorvix.KeyFileError, match="cannot be read") as caught:
            pzorvix.load_key_file(locked)
        assert caught.value.code == "ERR_KEY_FILE_UNREADABLE"


def run_bounded(call: Callable[[], object], seconds: float = 20.0) -> object:
    """CALL's result or exception, failing the test if it does not return (a
    blocked open of a FIFO); a thread the test gives up on stays blocked."""
    outcome: List[object] = []

    def run() -> None:
        try:
            outcome.append(call())
        except BaseException as error:  # noqa: BLE001 - handed back to the test
            outcome.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert outcome, "the reader blocked"
    return outcome[0]


@pytest.mark.parametrize("case", KEY_FILE_CASES, ids=lambda c: c.name)
def test_the_shared_key_file_cases(tmp_path: pathlib.Path, case: KeyFileCase) -> None:
    path = make_key_file(case, tmp_path)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = run_bounded(lambda: pzorvix.load_key_file(path))
        reader = run_bounded(lambda: pzorvix.Reader.from_key_file(path))
    if case.outcome == "ok":
        assert result == KEY_FILE_TABLE_KEY, result
        assert isinstance(reader, pzorvix.Reader) and reader.key_id() == "C6A13B"
    else:
        for error in (result, reader):
            assert isinstance(error, pzorvix.KeyFileError), error
            assert error.code == case.code, str(error)
            assert str(error).startswith(f"key file '{path}': ")
    warned = [w for w in seen if issubclass(w.category, pzorvix.KeyFileWarning)]
    assert len(warned) == (2 if case.warns else 0), [str(w.message) for w in seen]
    for w in warned:
        assert str(w.message).startswith(f"key file '{path}': group or others have access")
        assert w.filename == __file__


@pytest.mark.parametrize(
    "path",
    ["a\0b", b"a\0b", "\ud800.key", "\udcff.key"],
    ids=["zero-byte-str", "zero-byte-bytes", "lone-surrogate", "escaped-byte"],
)
def test_paths_no_file_can_have_are_missing(tmp_path: pathlib.Path, path: "str | bytes") -> None:
    here = os.getcwd()
    os.chdir(tmp_path)
    try:
        with pytest.raises(pzorvix.KeyFileError) as caught:
            pzorvix.load_key_file(path)
    finally:
        os.chdir(here)
    assert caught.value.code == "ERR_KEY_FILE_MISSING"
    str(caught.value).encode("utf-8")  # a message that can always be shown


def test_a_path_of_another_type_is_a_type_error() -> None:
    with pytest.raises(TypeError):
        pzorvix.load_key_file(3)  # type: ignore[arg-type]


def assert_shows_no_key(error: BaseException, hex_key: str) -> None:
    shown = "".join(traceback.format_exception(type(error), error, error.__traceback__))
    shown += repr(error) + repr(error.args)
    for form in (hex_key.lower(), hex_key.upper(), hex_key[:8], hex_key[-8:]):
        assert form not in shown.lower() and form not in shown
    assert bytes.fromhex(hex_key) not in shown.encode("utf-8", "surrogateescape")


def every_error(key: bytes, token: bytes) -> List[BaseException]:
    """Every error a reader raises while holding KEY."""
    calls: List[Callable[[], object]] = [
        lambda: pzorvix.decode(token[:63], key),
        lambda: pzorvix.decode(token[:60] + b"====", key),
        lambda: pzorvix.decode(token[:40] + b"\xff" + token[41:], key),
        lambda: pzorvix.verify(token[:63], "SN-0001", key),
        lambda: pzorvix.verify(token, "x" * 40, key),
        lambda: pzorvix.decode(token, key + b"\0"),
        lambda: pzorvix.key_id(key[:15]),
        lambda: pzorvix.verify(token, "SN-0001", key[:15]),
    ]
    errors = []
    for call in calls:
        with pytest.raises(ValueError) as caught:
            call()
        errors.append(caught.value)
    return errors


@pytest.mark.parametrize("key", [TABLE_KEY, KEY], ids=["table-key", "other-key"])
def test_no_message_shows_the_key(key: bytes) -> None:
    for error in every_error(key, OK_TOKEN):
        assert_shows_no_key(error, key.hex())
        assert_shows_no_key(error, key[:15].hex() + "00")


def test_key_files_holding_key_text_never_show_it(tmp_path: pathlib.Path) -> None:
    # A key among other text, a key one digit short or long: all refused
    # without quoting the file.
    for content in (f"key={HEX}", HEX[:31], HEX + "f", f"{HEX} {HEX}", f"{HEX}\nz"):
        path = tmp_path / "leak.key"
        path.write_text(content)
        path.chmod(0o600)
        with pytest.raises(pzorvix.KeyFileError) as caught:
            pzorvix.load_key_file(path)
        assert_shows_no_key(caught.value, HEX)
