"""decode, verify and key_id against the shared table and published values."""

from __future__ import annotations

import array
import os
import pickle
import shutil
import subprocess

import pytest

import pzorvix
from conftest import CASES, TABLE_KEY, Case, case_id

OK = [case for case in CASES if case.kind == "ok"]
ERRORS = [case for case in CASES if case.kind == "error"]


def test_table_covers_both_kinds() -> None:
    assert len(OK) >= 10 and len(ERRORS) >= 20


@pytest.mark.parametrize("case", OK, ids=case_id)
def test_valid_tokens_read_as_the_table_says(case: Case) -> None:
    nonce, serial_hex = case.expect.split(" ")
    for token in (case.token, case.token.decode("utf-8")):
        decoded = pzorvix.decode(token, TABLE_KEY)
        assert decoded.nonce == int(nonce)
        assert decoded.serial.hex() == serial_hex
        assert pzorvix.verify(token, decoded.serial, TABLE_KEY)


@pytest.mark.parametrize("case", ERRORS, ids=case_id)
def test_malformed_tokens_give_the_tables_reason(case: Case) -> None:
    # Bytes as they are, and a str of them where they are UTF-8.
    forms: "list[object]" = [case.token]
    try:
        forms.append(case.token.decode("utf-8"))
    except UnicodeDecodeError:
        pass
    for token in forms:
        with pytest.raises(pzorvix.TokenError) as caught:
            pzorvix.decode(token, TABLE_KEY)  # type: ignore[arg-type]
        assert caught.value.reason == case.expect
        assert caught.value.code == case.code
        assert str(caught.value) == "token " + case.expect
        assert isinstance(caught.value, pzorvix.PzOrvixError) and isinstance(caught.value, ValueError)
        copy = pickle.loads(pickle.dumps(caught.value))
        assert (copy.reason, copy.code, str(copy)) == (case.expect, case.code, str(caught.value))
        with pytest.raises(pzorvix.TokenError):
            pzorvix.verify(token, b"SN-0001", TABLE_KEY)  # type: ignore[arg-type]


# The text rule, on fields whose bytes say which branch they take.
TEXT_CASES = [
    (b"SN-0001", "SN-0001"),
    (b"", ""),
    (b"0123456789abcdefghijklmnopqrstuv", "0123456789abcdefghijklmnopqrstuv"),
    (b" ~", " ~"),
    (b"SN\0\0X", None),
    (b"tab\there", None),
    (b"caf\xc3\xa9", None),
    (b"\x7f", None),
    (b"SN-0001".ljust(31, b"\0") + b"\x01", None),
]


@pytest.mark.parametrize("field,text", TEXT_CASES)
def test_text_is_the_printable_serial_up_to_its_zero_fill(field: bytes, text: "str | None") -> None:
    decoded = pzorvix.Decoded(nonce=1, serial=field.ljust(32, b"\0"), key_id="C6A13B")
    assert pzorvix.is_text(decoded.serial) == (text is not None)
    assert decoded.text == text


def test_the_table_rows_text_follows_the_rule() -> None:
    texts = {pzorvix.decode(case.token, TABLE_KEY).text for case in OK}
    assert {"SN-0001", "", "ACME-4711-X", None, "0123456789abcdefghijklmnopqrstuv"} <= texts


def test_decoded_is_frozen() -> None:
    decoded = pzorvix.decode(OK[0].token, TABLE_KEY)
    with pytest.raises(AttributeError):
        decoded.nonce = 1  # type: ignore[misc]


class TestVerify:
    token = next(case.token for case in OK if case.expect.startswith("38 534e2d30303031"))

    def test_right_serial_as_str_bytes_and_full_field(self) -> None:
        assert pzorvix.verify(self.token, "SN-0001", TABLE_KEY)
        assert pzorvix.verify(self.token, b"SN-0001", TABLE_KEY)
        assert pzorvix.verify(self.token, b"SN-0001".ljust(32, b"\0"), TABLE_KEY)

    @pytest.mark.parametrize("serial", ["SN-0002", "SN-000", "SN-00010", b"SN-0001\0\0\x01", bytes(32), "\udcff"])
    def test_wrong_serial(self, serial: "str | bytes") -> None:
        assert not pzorvix.verify(self.token, serial, TABLE_KEY)

    # The tool refuses an empty serial; the all-zero field, given in full, is one.
    @pytest.mark.parametrize("serial", ["", b"", bytearray(), memoryview(b"")])
    def test_an_empty_serial_is_refused(self, serial: "str | bytes") -> None:
        zero = next(case.token for case in OK if case.expect.endswith(" " + "00" * 32))
        for token in (self.token, zero):
            with pytest.raises(pzorvix.SerialError, match="serial number is empty") as caught:
                pzorvix.verify(token, serial, TABLE_KEY)
            assert caught.value.code == "ERR_SERIAL_EMPTY" and isinstance(caught.value, ValueError)
        assert pzorvix.verify(zero, bytes(32), TABLE_KEY)
        assert pzorvix.verify(zero, b"\0", TABLE_KEY)

    def test_wrong_key(self) -> None:
        other = bytes.fromhex("000102030405060708090a0b0c0d0e0e")
        assert not pzorvix.verify(self.token, "SN-0001", other)

    def test_a_serial_that_cannot_fit_is_refused(self) -> None:
        with pytest.raises(ValueError, match="serial number is 33 bytes; at most 32 fit") as caught:
            pzorvix.verify(self.token, "x" * 33, TABLE_KEY)
        assert isinstance(caught.value, pzorvix.SerialError) and caught.value.code == "ERR_SERIAL_TOO_LONG"


@pytest.mark.parametrize("key", [b"", bytes(15), bytes(17), bytes(32)])
def test_keys_of_other_lengths_are_refused(key: bytes) -> None:
    for call in (lambda: pzorvix.decode(OK[0].token, key), lambda: pzorvix.key_id(key)):
        with pytest.raises(pzorvix.KeyFileError, match=f"is {len(key)} bytes; it must be 16") as caught:
            call()
        assert caught.value.code == "ERR_KEY_SIZE"


# Lengths are byte lengths whatever a memoryview's item size: only 16 bytes are a key.
@pytest.mark.parametrize(
    "view,size",
    [
        (memoryview(array.array("H", [0] * 16)), 32),
        (memoryview(array.array("I", [0] * 8)), 32),
        (memoryview(array.array("H", [0] * 4)), 8),
        (memoryview(bytes(64)).cast("Q"), 64),
    ],
    ids=["16-uint16", "8-uint32", "4-uint16", "8-uint64"],
)
def test_memoryview_keys_count_bytes(view: memoryview, size: int) -> None:
    for call in (lambda: pzorvix.decode(OK[0].token, view), lambda: pzorvix.Reader(view)):
        with pytest.raises(pzorvix.KeyFileError, match=f"is {size} bytes; it must be 16") as caught:
            call()
        assert caught.value.code == "ERR_KEY_SIZE"


def test_a_memoryview_of_16_bytes_in_wider_items_is_the_key() -> None:
    wide = memoryview(array.array("H", list(TABLE_KEY[0::2])))  # 16 bytes, other than the key
    keyed = array.array("H")
    keyed.frombytes(TABLE_KEY)
    assert pzorvix.key_id(memoryview(keyed)) == "C6A13B"
    assert pzorvix.Reader(memoryview(keyed)).decode(OK[0].token) == pzorvix.decode(OK[0].token, TABLE_KEY)
    assert pzorvix.key_id(memoryview(keyed).cast("B")[::1]) == "C6A13B"
    assert len(wide) == 8 and wide.nbytes == 16 and pzorvix.key_id(wide) != "C6A13B"


def test_key_id_of_the_published_key() -> None:
    # FIPS-197 C.1's key; its check value as the tool documents it.
    assert pzorvix.key_id(TABLE_KEY) == "C6A13B"


@pytest.mark.skipif(shutil.which("openssl") is None, reason="no openssl command to compare with")
def test_key_id_against_openssl() -> None:
    for _ in range(8):
        key = os.urandom(16)
        block = subprocess.run(
            ["openssl", "enc", "-aes-128-ecb", "-nopad", "-K", key.hex()],
            input=bytes(16), capture_output=True, check=True,
        ).stdout
        assert pzorvix.key_id(key) == block[:3].hex().upper()
