"""decode_lines against the shared line table, over every kind of source."""

from __future__ import annotations

import io
import pathlib
import tracemalloc
from typing import Iterable, Iterator, List

import pytest

import pzorvix
from conftest import LINE_CASES, TABLE_KEY, LineCase, make_token

pytestmark = pytest.mark.usefixtures("cipher")


def records(results: Iterable[pzorvix.LineResult]) -> List[str]:
    out = []
    for record in results:
        result = record.result
        if isinstance(result, pzorvix.Decoded):
            out.append(f"{record.line}:{result.nonce}:{result.text}")
        else:
            assert isinstance(result, pzorvix.TokenError), result
            out.append(f"{record.line}:{result.code}")
    return out


def pieces(data: bytes, size: int) -> Iterator[bytes]:
    for start in range(0, len(data), size):
        yield data[start:start + size]


@pytest.mark.parametrize("case", LINE_CASES, ids=lambda c: f"line{c.line}")
def test_the_shared_line_cases(case: LineCase) -> None:
    reader = pzorvix.Reader(TABLE_KEY)
    # A binary file, and the same bytes cut anywhere: at every byte, in
    # pieces of odd sizes, as lines with their endings, in one piece.
    sources: List[object] = [io.BytesIO(case.data), io.BufferedReader(io.BytesIO(case.data), 7)]
    sources += [pieces(case.data, size) for size in (1, 2, 3, 63, 64, 65, 1024, 1025, 1026, 4096)]
    sources += [io.BytesIO(case.data).readlines(), [case.data], (bytearray(p) for p in pieces(case.data, 5))]
    for source in sources:
        assert records(reader.decode_lines(source)) == case.records, source  # type: ignore[arg-type]


def test_the_table_holds_every_ending_and_fault() -> None:
    data = b"".join(case.data for case in LINE_CASES)
    assert b"\r\n" in data and b"\r\r\n" in data and b"\0" in data and not LINE_CASES[5].data
    codes = {r.split(":")[1] for case in LINE_CASES for r in case.records}
    assert {"ERR_TOKEN_EMPTY", "ERR_TOKEN_LENGTH", "ERR_TOKEN_ALPHABET", "ERR_TOKEN_LINE_TOO_LONG",
            "ERR_TOKEN_NONCE"} <= codes


def test_a_line_that_reads_as_a_token_reads_as_decode_does() -> None:
    reader = pzorvix.Reader(TABLE_KEY)
    for case in LINE_CASES:
        lines = case.data.split(b"\n")
        if lines and lines[-1] == b"":
            lines.pop()
        assert len(lines) == len(case.records)
        for line, record in zip(lines, records(reader.decode_lines([case.data]))):
            if len(line) > 1025 or (len(line) == 1025 and not line.endswith(b"\r")):
                assert record.endswith("ERR_TOKEN_LINE_TOO_LONG")
                continue
            token = line[:-1] if line.endswith(b"\r") and line is not lines[-1] or (
                line.endswith(b"\r") and case.data.endswith(b"\n")) else line
            try:
                decoded = reader.decode(token)
                assert record.split(":", 1)[1] == f"{decoded.nonce}:{decoded.text}"
            except pzorvix.TokenError as error:
                assert record.split(":", 1)[1] == error.code


def test_text_input_follows_pythons_newlines(tmp_path: pathlib.Path) -> None:
    token = make_token(TABLE_KEY, 38, b"SN-0001").decode()
    path = tmp_path / "tokens.txt"
    path.write_bytes(f"{token}\r\n\n{token}\r{token}\n {token}".encode())
    reader = pzorvix.Reader(TABLE_KEY)
    expected = ["1:38:SN-0001", "2:ERR_TOKEN_EMPTY", "3:38:SN-0001", "4:38:SN-0001", "5:38:SN-0001"]
    with open(path, encoding="utf-8") as text:  # universal newlines: a lone CR ends a line
        assert records(reader.decode_lines(text)) == expected
    with open(path, encoding="utf-8", newline="") as text:  # CR kept: the byte rule
        assert records(reader.decode_lines(text)) == ["1:38:SN-0001", "2:ERR_TOKEN_EMPTY",
                                                      "3:ERR_TOKEN_LENGTH", "4:38:SN-0001"]
    # str pieces are their UTF-8 bytes, surrogateescape's as the bytes they were.
    assert records(reader.decode_lines([token + "\n", token[:62] + "\u00e9\n", token[:63] + "\u00e9\n",
                                        token[:63] + "\udcff\n", "x" * 2000])) == [
        "1:38:SN-0001", "2:ERR_TOKEN_ALPHABET", "3:ERR_TOKEN_LENGTH", "4:ERR_TOKEN_ALPHABET",
        "5:ERR_TOKEN_LINE_TOO_LONG"]
    with open(path, "rb") as binary:
        assert len(list(reader.decode_lines(binary))) == 4


def test_a_line_of_1024_bytes_in_utf8_is_judged_in_bytes() -> None:
    reader = pzorvix.Reader(TABLE_KEY)
    assert records(reader.decode_lines(["\u00e9" * 512 + "\n", "\u00e9" * 513 + "\n"])) == [
        "1:ERR_TOKEN_LENGTH", "2:ERR_TOKEN_LINE_TOO_LONG"]


@pytest.mark.parametrize("one", ["token", b"token", bytearray(b"t"), memoryview(b"t")])
def test_one_string_is_no_source(one: object) -> None:
    with pytest.raises(TypeError, match="not one string"):
        pzorvix.Reader(TABLE_KEY).decode_lines(one)  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="bytes or str"):
        list(pzorvix.Reader(TABLE_KEY).decode_lines([b"x\n", 3]))  # type: ignore[list-item]


def test_results_come_as_pieces_arrive() -> None:
    token = make_token(TABLE_KEY, 9, b"SN-9")
    taken: List[int] = []

    def source() -> Iterator[bytes]:
        for i in range(3):
            taken.append(i)
            yield token + b"\n"

    lines = pzorvix.Reader(TABLE_KEY).decode_lines(source())
    assert next(lines).line == 1 and taken == [0]
    assert [r.line for r in lines] == [2, 3]


def test_many_lines_in_chunks_keep_their_numbers(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(pzorvix, "CHUNK_SIZE", 3)
    monkeypatch.setattr(pzorvix, "LINE_CHUNK", 100)
    tokens = [make_token(TABLE_KEY, n, f"SN-{n}".encode()) for n in range(50)]
    data = b"".join(t + (b"\n" if n % 3 else b"\r\n") + (b"\n" if n % 7 == 0 else b"") for n, t in enumerate(tokens))
    got = records(pzorvix.Reader(TABLE_KEY).decode_lines(io.BytesIO(data)))
    expected, line = [], 0
    for n in range(50):
        line += 1
        expected.append(f"{line}:{n}:SN-{n}")
        if n % 7 == 0:
            line += 1
            expected.append(f"{line}:ERR_TOKEN_EMPTY")
    assert got == expected


class Endless(io.RawIOBase):
    """A stream of SIZE bytes: LINES tokens, then one line of 'A' to the end."""

    def __init__(self, token: bytes, lines: int, size: int) -> None:
        self.head = (token + b"\n") * lines
        self.size = size
        self.at = 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: "bytearray | memoryview") -> int:  # type: ignore[override]
        count = min(len(buffer), self.size - self.at)
        if self.at < len(self.head):
            part = self.head[self.at:self.at + count]
            count = len(part)
        else:
            part = b"A" * count
        buffer[:count] = part
        self.at += count
        return count


def test_a_huge_line_is_read_in_constant_memory() -> None:
    token = make_token(TABLE_KEY, 38, b"SN-0001")
    reader = pzorvix.Reader(TABLE_KEY)
    for source in (io.BufferedReader(Endless(token, 3, 64 * 2**20)),
                   (b"A" * 2**20 for _ in range(64))):
        tracemalloc.start()
        got = records(reader.decode_lines(source))  # type: ignore[arg-type]
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert got[-1].endswith(":ERR_TOKEN_LINE_TOO_LONG") and len(got) in (1, 4)
        assert peak < 4 * 2**20, peak  # a few pieces, never the line
