"""Decisions every reader shares: wrong arguments, closed readers, pickling,
over-long input refused before it is copied, the error family."""

from __future__ import annotations

import copy
import pickle
import tracemalloc
from typing import Callable, List

import pytest

import pzorvix
from conftest import OK_TOKEN, TABLE_KEY

pytestmark = pytest.mark.usefixtures("cipher")


@pytest.mark.parametrize("one", [OK_TOKEN.decode(), OK_TOKEN, bytearray(OK_TOKEN), memoryview(OK_TOKEN)],
                         ids=["str", "bytes", "bytearray", "memoryview"])
def test_one_token_given_as_many_is_a_type_error(one: object) -> None:
    with pytest.raises(TypeError, match="^decode_many takes an iterable of tokens, not one token$"):
        pzorvix.Reader(TABLE_KEY).decode_many(one)  # type: ignore[arg-type]


def test_a_reader_is_never_pickled_or_copied() -> None:
    reader = pzorvix.Reader([TABLE_KEY, bytes(16)])
    for call in (lambda: pickle.dumps(reader), lambda: copy.copy(reader), lambda: copy.deepcopy(reader),
                 lambda: pickle.dumps(reader, protocol=0)):
        with pytest.raises(TypeError, match="^a pzorvix.Reader holds a master key and is not pickled$"):
            call()
    assert TABLE_KEY.hex() not in repr(reader) and "C6A13B" in repr(reader)


def test_every_error_is_a_pzorvix_error() -> None:
    for kind in (pzorvix.TokenError, pzorvix.KeyFileError, pzorvix.SerialError, pzorvix.ReaderClosedError):
        assert issubclass(kind, pzorvix.PzOrvixError) and issubclass(kind, ValueError)
    closed = pickle.loads(pickle.dumps(pzorvix.ReaderClosedError()))
    assert (closed.code, str(closed)) == ("ERR_READER_CLOSED", "the reader is closed")
    key = pickle.loads(pickle.dumps(pzorvix.KeyFileError("key file 'x': no such file", "ERR_KEY_FILE_MISSING")))
    assert (type(key), key.code, str(key)) == (
        pzorvix.KeyFileError, "ERR_KEY_FILE_MISSING", "key file 'x': no such file")


HUGE = 100_000_000


@pytest.fixture(scope="module")
def huge() -> "list[object]":
    text = "A" * HUGE
    raw = b"A" * HUGE
    return [text, raw, bytearray(raw), memoryview(raw), "\u00e9" * (HUGE // 2)]


def test_an_argument_longer_than_a_line_is_refused_before_it_is_copied(huge: "list[object]") -> None:
    reader = pzorvix.Reader(TABLE_KEY)
    for token in huge:
        calls: List[Callable[[], object]] = [
            lambda: reader.decode(token),  # type: ignore[arg-type]
            lambda: reader.verify(token, "SN"),  # type: ignore[arg-type]
            lambda: list(reader.decode_many([token, OK_TOKEN])),  # type: ignore[list-item]
            lambda: pzorvix.decode(token, TABLE_KEY),  # type: ignore[arg-type]
        ]
        for call in calls:
            tracemalloc.start()
            try:
                try:
                    outcome = call()
                except pzorvix.TokenError as error:
                    outcome = [error]
                peak = tracemalloc.get_traced_memory()[1]
            finally:
                tracemalloc.stop()
            assert peak < 2**20, (type(token).__name__, peak)
            first = outcome[0]  # type: ignore[index]
            assert isinstance(first, pzorvix.TokenError)
            assert (first.code, first.reason) == ("ERR_TOKEN_LENGTH", "is longer than 1024 bytes; a token is 64")


@pytest.mark.parametrize(
    "middle,replaced,reason",
    [
        ("\udcff", 1, "holds 0xff at byte 31, outside the standard Base64 alphabet"),
        ("\ud800", 3, "holds 0xed at byte 31, outside the standard Base64 alphabet"),
        ("\ud800", 1, "is 66 bytes; a token is 64"),
        ("\u00e9", 1, "is 65 bytes; a token is 64"),
    ],
    ids=["surrogateescape-byte", "lone-surrogate", "lone-surrogate-counts-three", "two-byte-character"],
)
def test_a_str_is_judged_as_its_bytes(middle: str, replaced: int, reason: str) -> None:
    token = OK_TOKEN.decode()
    bad = token[:30] + middle + token[30 + replaced:]
    reader = pzorvix.Reader(TABLE_KEY)
    with pytest.raises(pzorvix.TokenError) as caught:
        reader.decode(bad)
    assert caught.value.reason == reason
    (many,) = reader.decode_many([bad])
    assert isinstance(many, pzorvix.TokenError) and many.reason == reason
    assert not reader.verify(token, "SN" + middle) and not reader.verify(token, middle)


def test_results_of_a_closed_reader_already_taken_stay() -> None:
    reader = pzorvix.Reader(TABLE_KEY)
    many = reader.decode_many([OK_TOKEN] * 3)
    first = next(many)
    reader.close()
    assert isinstance(first, pzorvix.Decoded) and first.text == "SN-0001"
    with pytest.raises(pzorvix.ReaderClosedError):
        list(reader.decode_many([OK_TOKEN]))
