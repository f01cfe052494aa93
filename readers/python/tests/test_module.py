"""Tokens made by the build's own module, read back with the build's key."""

from __future__ import annotations

import ctypes
import os
import time
import warnings
from typing import Callable, List, Tuple

import pytest

import pzorvix
from conftest import TABLE_KEY

SERIALS: List[bytes] = [
    b"SN-0001",
    b"",
    b"0123456789abcdefghijklmnopqrstuv",
    bytes(range(0xE0, 0x100)),
    b"SN\0\0X",
]


def nonce_of_clock(t: int) -> int:
    state = ((t % 2**32) * 214013 + 2531011) % 2**32
    return (state >> 16) & 0x7FFF


@pytest.fixture(scope="module")
def encrypt(built_module: Tuple[str, str]) -> Callable[[bytes], Tuple[bytes, set]]:
    """The module's export, and the nonces its clock allowed during the call."""
    library = ctypes.CDLL(built_module[0])
    export = library.PZ_Orvix_EncryptoSN
    export.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    export.restype = ctypes.c_int32

    def call(serial: bytes) -> Tuple[bytes, set]:
        field = ctypes.create_string_buffer(serial.ljust(32, b"\0"), 32)
        out = ctypes.create_string_buffer(65)
        before = int(time.time())
        assert export(field, out) == 64
        after = int(time.time())
        # The module reads the C library's time(), a coarse clock that may
        # run a tick behind Python's just after a second begins: the second
        # before counts too.
        return out.raw[:64], {nonce_of_clock(t) for t in range(before - 1, after + 1)}

    return call


@pytest.fixture(scope="module")
def build_key(built_module: Tuple[str, str]) -> bytes:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pzorvix.KeyFileWarning)
        return pzorvix.load_key_file(built_module[1])


@pytest.mark.parametrize("serial", SERIALS, ids=lambda s: s.hex() or "empty")
def test_module_tokens_read_back(encrypt, build_key: bytes, serial: bytes) -> None:
    token, nonces = encrypt(serial)
    for form in (token, token.decode("ascii"), b" \t" + token + b"\t"):
        decoded = pzorvix.decode(form, build_key)
        assert decoded.serial == serial.ljust(32, b"\0")
        assert decoded.nonce in nonces
    assert decoded.text == (serial.decode() if serial in (b"SN-0001", b"", SERIALS[2]) else None)


def test_verify_module_tokens(encrypt, build_key: bytes) -> None:
    token, _ = encrypt(b"SN-0001")
    assert pzorvix.verify(token.decode(), "SN-0001", build_key)
    assert not pzorvix.verify(token.decode(), "SN-0002", build_key)
    assert not pzorvix.verify(token.decode(), "SN-0001\x01", build_key)
    wrong = bytes(b ^ 0x80 if i == 15 else b for i, b in enumerate(build_key))
    assert not pzorvix.verify(token.decode(), "SN-0001", wrong)
    if build_key != TABLE_KEY:
        assert not pzorvix.verify(token.decode(), "SN-0001", TABLE_KEY)


def test_many_module_tokens(encrypt, build_key: bytes) -> None:
    for i in range(200):
        serial = f"unit-{i:05d}".encode() + os.urandom(i % 8).hex().encode()
        token, nonces = encrypt(serial)
        decoded = pzorvix.decode(token, build_key)
        assert decoded.text == serial.decode() and decoded.nonce in nonces


def test_a_reader_and_decode_many_read_module_tokens(encrypt, build_key: bytes) -> None:
    made = [encrypt(f"batch-{i:04d}".encode()) for i in range(300)]
    with pzorvix.Reader(build_key) as reader:
        for i, ((token, nonces), result) in enumerate(zip(made, reader.decode_many(t for t, _ in made))):
            assert isinstance(result, pzorvix.Decoded)
            assert result.text == f"batch-{i:04d}" and result.nonce in nonces
            assert reader.decode(token) == result and reader.verify(token, f"batch-{i:04d}")
        assert reader.key_id() == pzorvix.key_id(build_key)
