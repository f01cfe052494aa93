"""Key rings and form checks, against the shared ring table."""

from __future__ import annotations

import pathlib
import re
import warnings
from typing import List

import pytest

import pzorvix
from conftest import RING_CASES, TABLE_KEY, RingCase, make_token

pytestmark = pytest.mark.usefixtures("cipher")


def expect_of(text: str) -> "pzorvix.Expect":
    """The table's form check as a reader takes it: text:RE and hex:RE as predicates."""
    if text == "-":
        return None
    if text == "text":
        return "text"
    kind, pattern = text.split(":", 1)
    if kind == "text":
        return lambda field: pzorvix.is_text(field) and re.fullmatch(
            pattern, field.rstrip(b"\0").decode("ascii")) is not None
    assert kind == "hex", text
    return lambda field: re.fullmatch(pattern, field.hex()) is not None


def outcome(result: object) -> str:
    if isinstance(result, pzorvix.Decoded):
        return f"ok {result.key_id} {result.nonce} {result.serial.hex()}"
    assert isinstance(result, pzorvix.TokenError), result
    return f"error {result.code}"


def expected(case: RingCase) -> str:
    return case.outcome if case.outcome != "error" else f"error {case.code}"


@pytest.mark.parametrize("case", RING_CASES, ids=lambda c: f"line{c.line}")
def test_the_shared_ring_cases(case: RingCase) -> None:
    keys = case.ring if len(case.ring) > 1 else case.ring[0]
    reader = pzorvix.Reader(keys, expect=expect_of(case.expect))
    try:
        got = outcome(reader.decode(case.token))
    except pzorvix.TokenError as error:
        got = outcome(error)
        assert error.code != "ERR_TOKEN_KEY" or error.reason == "no key gives a serial of the expected form"
    assert got == expected(case)
    # The same through every way in: batches (the row among others), lines.
    many = list(reader.decode_many([case.token, case.token.decode("latin-1"), b" " + case.token]))
    assert [outcome(r) for r in many] == [expected(case)] * 3
    (record,) = reader.decode_lines([case.token + b"\r\n"])
    assert record.line == 1 and outcome(record.result) == expected(case)
    # A ring as a list of one key is the plain reader.
    if len(case.ring) == 1:
        listed = pzorvix.Reader(list(case.ring), expect=expect_of(case.expect))
        assert outcome(decode_or_error(listed, case.token)) == expected(case)


def decode_or_error(reader: pzorvix.Reader, token: bytes) -> object:
    try:
        return reader.decode(token)
    except pzorvix.TokenError as error:
        return error


def test_the_table_has_every_kind_of_row() -> None:
    assert {len(c.ring) for c in RING_CASES} >= {1, 2, 3}
    assert {c.expect.split(":")[0] for c in RING_CASES} == {"-", "text", "hex"}
    assert {c.code for c in RING_CASES} >= {"-", "ERR_TOKEN_KEY", "ERR_TOKEN_LENGTH"}


def test_a_wrong_single_key_is_refused_with_the_text_check() -> None:
    other = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
    token = make_token(other, 38, b"SN-0001")
    assert pzorvix.Reader(TABLE_KEY).decode(token).text is None  # no check: a garbled serial
    with pytest.raises(pzorvix.TokenError) as caught:
        pzorvix.Reader(TABLE_KEY, expect="text").decode(token)
    assert caught.value.code == "ERR_TOKEN_KEY" and isinstance(caught.value, pzorvix.PzOrvixError)
    assert str(caught.value) == "token no key gives a serial of the expected form"


def test_key_ids_follow_the_ring_and_key_id_is_the_newest() -> None:
    keys = [bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c"), TABLE_KEY]
    reader = pzorvix.Reader(keys)
    assert reader.key_ids == [pzorvix.key_id(keys[0]), "C6A13B"] and reader.key_id() == reader.key_ids[0]


@pytest.mark.parametrize("keys", [[], ()])
def test_an_empty_ring_is_refused(keys: "list[bytes]") -> None:
    with pytest.raises(ValueError, match="at least one key"):
        pzorvix.Reader(keys)


def test_a_ring_refuses_no_check_and_bad_checks_are_type_errors() -> None:
    ring = [TABLE_KEY, bytes(16)]
    with pytest.raises(ValueError, match="form check"):
        pzorvix.Reader(ring, expect="none")
    for bad in ("hex", 3, b"text"):
        with pytest.raises(TypeError):
            pzorvix.Reader(ring, expect=bad)  # type: ignore[arg-type]
    assert pzorvix.Reader(TABLE_KEY, expect="none").decode(make_token(bytes(16), 5, b"x")).key_id == "C6A13B"
    with pytest.raises(pzorvix.KeyFileError):
        pzorvix.Reader([TABLE_KEY, bytes(15)])
    with pytest.raises(TypeError):
        pzorvix.Reader([TABLE_KEY, "00" * 16])  # type: ignore[list-item]
    with pytest.raises(TypeError):
        pzorvix.Reader("00" * 16)  # type: ignore[arg-type]


def count_decryptions(reader: pzorvix.Reader, monkeypatch: pytest.MonkeyPatch) -> List[int]:
    """A list that grows by the bytes of every serial-field decryption the reader makes."""
    seen: List[int] = []
    run = reader._run

    def counted(context: object, data: bytes) -> bytes:
        if len(data) != 16:  # a derived key is one block; fields are two
            seen.append(len(data))
        return run(context, data)

    monkeypatch.setattr(reader, "_run", counted)
    return seen


@pytest.mark.parametrize("position", [0, 1, 2])
def test_a_token_costs_one_decryption_per_key_tried(monkeypatch: pytest.MonkeyPatch, position: int) -> None:
    keys = [bytes([k]) * 16 for k in (3, 2, 1)]
    tokens = [make_token(keys[position], n, f"SN-{n}".encode()) for n in (0, 1, 1, 32767)]
    reader = pzorvix.Reader(keys)
    seen = count_decryptions(reader, monkeypatch)
    assert [reader.decode(t).key_id for t in tokens] == [pzorvix.key_id(keys[position])] * 4
    assert len(seen) == 4 * (position + 1)
    seen.clear()
    results = list(reader.decode_many(tokens))
    assert [r.text for r in results] == ["SN-0", "SN-1", "SN-1", "SN-32767"]  # type: ignore[union-attr]
    assert sum(seen) == 32 * 4 * (position + 1) and len(seen) == 3 * (position + 1)  # one call per nonce


def test_one_cache_bound_over_the_ring() -> None:
    keys = [bytes([k]) * 16 for k in (3, 2, 1)]
    reader = pzorvix.Reader(keys, cache_size=5)
    tokens = [make_token(keys[n % 3], n, b"SN") for n in range(40)]
    assert all(r.text == "SN" for r in reader.decode_many(tokens))  # type: ignore[union-attr]
    assert all(reader.decode(t).text == "SN" for t in tokens)
    assert len(reader._cache) <= 5


def test_a_predicate_sees_the_whole_field_and_decides() -> None:
    keys = [bytes(16), TABLE_KEY]
    fields: List[bytes] = []

    def starts_with_magic(field: bytes) -> bool:
        fields.append(field)
        return field.startswith(b"\xca\xfe")

    token = make_token(TABLE_KEY, 7, b"\xca\xfe\x01")
    reader = pzorvix.Reader(keys, expect=starts_with_magic)
    decoded = reader.decode(token)
    assert decoded.key_id == "C6A13B" and decoded.text is None and len(fields) == 2
    assert all(len(f) == 32 for f in fields)


def write_key(path: pathlib.Path, key: bytes) -> pathlib.Path:
    path.write_text(key.hex() + "\n")
    path.chmod(0o600)
    return path


def test_from_key_file_takes_a_list_newest_first(tmp_path: pathlib.Path) -> None:
    old, new = TABLE_KEY, bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
    paths = [write_key(tmp_path / "new.key", new), str(write_key(tmp_path / "old.key", old))]
    with pzorvix.Reader.from_key_file(paths, cache_size=7) as reader:
        assert reader.key_ids == [pzorvix.key_id(new), "C6A13B"] and reader.cache_size == 7
        assert reader.decode(make_token(old, 3, b"SN-old")).key_id == "C6A13B"
        assert reader.decode(make_token(new, 3, b"SN-new")).text == "SN-new"
    with pzorvix.Reader.from_key_file((paths[1],), expect="text") as one:
        with pytest.raises(pzorvix.TokenError, match="no key"):
            one.decode(make_token(new, 3, b"SN-new"))
    with pytest.raises(pzorvix.KeyFileError) as caught:
        pzorvix.Reader.from_key_file([paths[0], tmp_path / "absent.key"])
    assert caught.value.code == "ERR_KEY_FILE_MISSING" and "absent.key" in str(caught.value)


def test_every_key_file_of_a_ring_is_checked_for_its_mode(tmp_path: pathlib.Path) -> None:
    good = write_key(tmp_path / "good.key", TABLE_KEY)
    loose = write_key(tmp_path / "loose.key", bytes(16))
    loose.chmod(0o644)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        pzorvix.Reader.from_key_file([good, loose])
    assert [str(w.message).split(":")[0] for w in seen] == [f"key file '{loose}'"]
    assert seen[0].filename == __file__
