"""The keyed Reader: its ciphers kept between calls, batch decoding, threads."""

from __future__ import annotations

import os
import random
import threading
from typing import List, Tuple

import pytest

import pzorvix
from conftest import CASES, TABLE_KEY, make_token

KEY = bytes.fromhex("8f3a5c01d2e4b6a7980c1e2f3a4b5c6d")

pytestmark = pytest.mark.usefixtures("cipher")


def spread(count: int, seed: int, key: bytes = KEY) -> List[Tuple[bytes, int, bytes]]:
    """COUNT tokens over nonces across the whole range, some repeated."""
    rng = random.Random(seed)
    rows = []
    for i in range(count):
        nonce = rng.choice((0, 9, 10, 32767, rng.randrange(32768), rng.randrange(64)))
        field = f"SN-{seed}-{i}".encode() + bytes(rng.randrange(3))
        if i % 7 == 0:
            field = bytes(rng.randrange(256) for _ in range(32))
        rows.append((make_token(key, nonce, field), nonce, field.ljust(32, b"\0")))
    return rows


def outcome(result: object) -> object:
    if isinstance(result, pzorvix.Decoded):
        return ("ok", result.nonce, result.serial)
    assert isinstance(result, pzorvix.TokenError), result
    return ("error", result.code, result.reason)


def test_reader_agrees_with_the_table() -> None:
    reader = pzorvix.Reader(TABLE_KEY)
    for case in CASES:
        if case.kind == "ok":
            nonce, serial = case.expect.split(" ")
            decoded = reader.decode(case.token)
            assert (decoded.nonce, decoded.serial.hex()) == (int(nonce), serial)
            assert reader.verify(case.token, decoded.serial)
        else:
            with pytest.raises(pzorvix.TokenError) as caught:
                reader.decode(case.token)
            assert (caught.value.code, caught.value.reason) == (case.code, case.expect)


def test_decode_many_gives_every_rows_result_in_its_place() -> None:
    reader = pzorvix.Reader(TABLE_KEY)
    results = list(reader.decode_many(case.token for case in CASES))
    assert len(results) == len(CASES)
    for case, result in zip(CASES, results):
        if case.kind == "ok":
            assert isinstance(result, pzorvix.Decoded)
            assert f"{result.nonce} {result.serial.hex()}" == case.expect
        else:
            assert outcome(result) == ("error", case.code, case.expect)


@pytest.mark.parametrize("chunk", [1, 2, 7, 64, pzorvix.CHUNK_SIZE])
def test_decode_many_over_chunks_and_forms(monkeypatch: pytest.MonkeyPatch, chunk: int) -> None:
    monkeypatch.setattr(pzorvix, "CHUNK_SIZE", chunk)
    rows = spread(300, chunk)
    bad = [case for case in CASES if case.kind == "error"]
    tokens: List[object] = []
    expected: List[object] = []
    for i, (token, nonce, field) in enumerate(rows):
        form = (token, token.decode(), bytearray(token), memoryview(b" " + token + b"\t"))[i % 4]
        tokens.append(form)
        expected.append(("ok", nonce, field))
        if i % 5 == 0:
            case = bad[i % len(bad)]
            tokens.append(case.token)
            expected.append(("error", case.code, case.expect))
    reader = pzorvix.Reader(KEY)
    many = reader.decode_many(iter(tokens))
    assert iter(many) is many  # lazy: an iterator, not a list
    assert [outcome(r) for r in many] == expected
    assert [outcome(decode_or_error(reader, t)) for t in tokens] == expected


def decode_or_error(reader: pzorvix.Reader, token: object) -> object:
    try:
        return reader.decode(token)  # type: ignore[arg-type]
    except pzorvix.TokenError as error:
        return error


def test_decode_many_takes_its_iterable_one_chunk_at_a_time(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(pzorvix, "CHUNK_SIZE", 10)
    taken = []
    rows = spread(35, 1)

    def source():  # type: ignore[no-untyped-def]
        for i, row in enumerate(rows):
            taken.append(i)
            yield row[0]

    many = pzorvix.Reader(KEY).decode_many(source())
    first = next(many)
    assert outcome(first) == ("ok", rows[0][1], rows[0][2]) and len(taken) == 10
    rest = list(many)
    assert len(rest) == 34 and len(taken) == 35
    assert list(pzorvix.Reader(KEY).decode_many([])) == []


def test_decode_many_raises_for_an_item_that_is_no_token() -> None:
    with pytest.raises(TypeError):
        list(pzorvix.Reader(KEY).decode_many([spread(1, 2)[0][0], None]))


@pytest.mark.parametrize("size", [0, 1, 3, 100, pzorvix.DEFAULT_CACHE_SIZE])
def test_the_cache_keeps_at_most_its_size(size: int) -> None:
    reader = pzorvix.Reader(KEY, cache_size=size)
    assert reader.cache_size == size
    rows = spread(400, size)
    for token, nonce, field in rows + rows[::-1]:
        assert reader.decode(token) == pzorvix.Decoded(nonce, field, reader.key_id())
        assert len(reader._cache) <= size
    assert [outcome(r) for r in reader.decode_many(r[0] for r in rows)] == [("ok", n, f) for _, n, f in rows]
    assert len(reader._cache) == min(size, len({n for _, n, _ in rows}))


@pytest.mark.parametrize("size", [-1, 1.5, "10", True, None])
def test_a_cache_size_must_be_a_count(size: object) -> None:
    with pytest.raises(ValueError):
        pzorvix.Reader(KEY, cache_size=size)  # type: ignore[arg-type]


def test_close_drops_the_ciphers() -> None:
    token = spread(1, 3)[0][0]
    with pzorvix.Reader(KEY) as reader:
        assert not reader.closed
        reader.decode(token)
        assert len(reader._cache) == 1
    assert reader.closed and reader._cache == {} and reader._masters is None
    calls = (lambda: reader.decode(token), lambda: reader.key_id(), lambda: reader.decode_many([token]),
             lambda: reader.decode_lines([token]), lambda: reader.verify(token, "SN"), lambda: reader.key_ids)
    for call in calls:
        with pytest.raises(pzorvix.ReaderClosedError) as caught:
            call()
        assert caught.value.code == "ERR_READER_CLOSED" and str(caught.value) == "the reader is closed"
        assert isinstance(caught.value, pzorvix.PzOrvixError) and isinstance(caught.value, ValueError)
    assert repr(reader) == "<pzorvix.Reader closed>"
    reader.close()  # again: nothing to do
    with pytest.raises(pzorvix.TokenError):
        reader.decode("")  # a malformed token is still told as such


def test_readers_share_nothing() -> None:
    token = make_token(KEY, 77, b"SN-1")
    one, other = pzorvix.Reader(KEY), pzorvix.Reader(TABLE_KEY)
    assert one.decode(token).text == "SN-1"
    assert other.decode(token).text != "SN-1" and one._cache.keys() == other._cache.keys() == {77}
    assert one._cache[77] is not other._cache[77]
    assert one.key_id() == pzorvix.key_id(KEY) and other.key_id() == "C6A13B"
    one.close()
    assert other.decode(token).serial == pzorvix.decode(token, TABLE_KEY).serial


def test_from_key_file(tmp_path) -> None:  # type: ignore[no-untyped-def]
    path = tmp_path / "master.key"
    path.write_text(KEY.hex() + "\n")
    path.chmod(0o600)
    token, nonce, field = spread(1, 4)[0]
    with pzorvix.Reader.from_key_file(path, cache_size=5) as reader:
        assert reader.cache_size == 5 and reader.decode(token) == pzorvix.Decoded(nonce, field, pzorvix.key_id(KEY))


@pytest.mark.parametrize("cache_size", [pzorvix.DEFAULT_CACHE_SIZE, 4])
def test_threads_sharing_a_reader_read_every_token_right(cache_size: int) -> None:
    # Few nonces, so that the threads meet on the same cached ciphers (and,
    # with 4 entries, on their eviction), while OpenSSL runs without the GIL.
    reader = pzorvix.Reader(KEY, cache_size=cache_size)
    rng = random.Random(cache_size)
    rows = [(make_token(KEY, n, os.urandom(32)), n) for n in (rng.randrange(8) for _ in range(400))]
    expected = [pzorvix.decode(t, KEY) for t, _ in rows]
    failures: List[str] = []
    start = threading.Barrier(8)

    def work(index: int) -> None:
        start.wait()
        for round_ in range(30):
            if (index + round_) % 2:
                got = list(reader.decode_many(t for t, _ in rows))
            else:
                got = [reader.decode(t) for t, _ in rows]
            if got != expected:
                failures.append(f"thread {index}, round {round_}")
                return

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_only_documented_errors_leave_the_package() -> None:
    rng = random.Random(5)
    reader = pzorvix.Reader(KEY)
    good = spread(1, 5)[0][0]
    samples: List[object] = []
    for _ in range(3000):
        kind = rng.randrange(4)
        if kind == 0:
            samples.append(bytes(rng.randrange(256) for _ in range(rng.choice((0, 1, 63, 64, 65, 70)))))
        elif kind == 1:
            samples.append("".join(chr(rng.choice((rng.randrange(0x80), 0xD800, 0xDCFF, 0xFFFF, 0x10FFFF)))
                                   for _ in range(rng.choice((1, 64)))))
        else:
            mutated = bytearray(good)
            mutated[rng.randrange(64)] = rng.randrange(256)
            samples.append(bytes(mutated) if kind == 2 else mutated.decode("latin-1"))
    many = list(reader.decode_many(samples))
    for sample, result in zip(samples, many):
        assert outcome(decode_or_error(reader, sample)) == outcome(result)
        for serial in ("\udcff", "\ud800x", b"\xff", "SN"):
            try:
                assert reader.verify(sample, serial) in (True, False)  # type: ignore[arg-type]
            except pzorvix.TokenError:
                pass
