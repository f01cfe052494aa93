"""Reads PzOrvix serial-number tokens with the master key.

A token is 64 characters of standard Base64 (never ``=``) holding 48 bytes:
the 32-byte serial field encrypted with AES-128-ECB under a derived key, then
the 16-byte nonce block in clear (1 to 5 decimal digits, then zero bytes).
The derived key is AES-128 of the nonce block under the 16-byte master key.

    import pzorvix
    key = pzorvix.load_key_file("master.key")
    decoded = pzorvix.decode(token, key)   # raises pzorvix.TokenError if malformed
    decoded.nonce, decoded.text            # (28630, 'SN-0001')

The cipher is the ``cryptography`` package's AES (OpenSSL's libcrypto).
"""

from __future__ import annotations

import base64
import binascii
import hmac
import os
from dataclasses import dataclass
from typing import Optional, Union

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

__all__ = [
    "Decoded",
    "KeyFileError",
    "TokenError",
    "__version__",
    "decode",
    "key_id",
    "load_key_file",
    "verify",
]

__version__ = "1.0.0"

TOKEN_LENGTH = 64
SERIAL_SIZE = 32
KEY_SIZE = 16
MAX_NONCE = 32767
MAX_KEY_FILE_SIZE = 4096

_BLOCK = 16
_ALPHABET = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
_DIGITS = frozenset(b"0123456789")
_HEX_DIGITS = frozenset(b"0123456789abcdefABCDEF")
_KEY_FILE_SPACE = b" \t\r\n"
_NONCE_PREFIX = "malformed nonce block (body bytes 33-48): "

TokenLike = Union[str, bytes, bytearray, memoryview]
SerialLike = Union[str, bytes, bytearray, memoryview]
PathLike = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes]


class TokenError(ValueError):
    """A token that is not well formed.

    ``reason`` is what is wrong, in the same words as the ``pzorvix`` tool
    (for example ``is 63 characters; a token is 64``); the message is
    ``token`` followed by the reason.
    """

    def __init__(self, reason: str) -> None:
        super().__init__(f"token {reason}")
        self.reason = reason

    def __reduce__(self) -> "tuple[type, tuple[str]]":
        return (type(self), (self.reason,))


class KeyFileError(ValueError):
    """A master key or key file that cannot be used.

    The message names the file and what is wrong with it, never its content.
    """


@dataclass(frozen=True)
class Decoded:
    """What a token carries: the nonce and the 32-byte serial field."""

    nonce: int
    """The nonce the token's key was derived from, 0 to 32767."""

    serial: bytes
    """All 32 bytes of the decrypted serial field, zero fill included."""

    @property
    def text(self) -> Optional[str]:
        """The serial number as text, or ``None`` when it is not text.

        The bytes up to the first zero byte, when every byte before it is
        printable ASCII (0x20 to 0x7e) and every byte after it is zero. An
        all-zero field is the empty string.
        """
        return _text_of(self.serial)


def _text_of(field: bytes) -> Optional[str]:
    end = field.find(0)
    if end < 0:
        end = len(field)
    head = field[:end]
    if any(b < 0x20 or b > 0x7E for b in head) or field[end:].count(0) != len(field) - end:
        return None
    return head.decode("ascii")


def _shown(byte: int) -> str:
    return f"'{chr(byte)}'" if 0x20 <= byte <= 0x7E else f"0x{byte:02x}"


def _token_bytes(token: TokenLike) -> bytes:
    if isinstance(token, str):
        # Lone surrogates have no UTF-8 form; keep their bytes so that the
        # alphabet check names them rather than failing to encode.
        return token.encode("utf-8", "surrogatepass")
    if isinstance(token, (bytes, bytearray, memoryview)):
        return bytes(token)
    raise TypeError(f"a token is str or bytes, not {type(token).__name__}")


def _check_key(key: bytes) -> bytes:
    if not isinstance(key, (bytes, bytearray, memoryview)):
        raise TypeError(f"a master key is bytes, not {type(key).__name__}")
    if len(key) != KEY_SIZE:
        raise KeyFileError(f"the master key is {len(key)} bytes; it must be {KEY_SIZE}")
    return bytes(key)


def _parse(token: TokenLike) -> "tuple[bytes, int]":
    """The 48-byte body and the nonce of a well-formed token."""
    text = _token_bytes(token).strip(b" \t")
    if not text:
        raise TokenError("is empty")
    if len(text) != TOKEN_LENGTH:
        unit = "character" if len(text) == 1 else "characters"
        raise TokenError(f"is {len(text)} {unit}; a token is {TOKEN_LENGTH}")
    for position, byte in enumerate(text, 1):
        if byte not in _ALPHABET:
            if byte == 0x3D:
                raise TokenError(f"holds '=' at character {position}; tokens are never padded")
            raise TokenError(
                f"holds {_shown(byte)} at character {position}, outside the standard Base64 alphabet"
            )
    body = base64.b64decode(text, validate=True)
    block = body[SERIAL_SIZE:]
    digits = 0
    while digits < _BLOCK and block[digits] in _DIGITS:
        digits += 1
    for index in range(digits, _BLOCK):
        if block[index] != 0:
            raise TokenError(
                f"{_NONCE_PREFIX}byte {SERIAL_SIZE + index + 1} is {_shown(block[index])}; "
                "it must hold 1 to 5 decimal digits followed by zero bytes"
            )
    if digits == 0:
        raise TokenError(f"{_NONCE_PREFIX}it holds no decimal digit")
    if digits > 5:
        raise TokenError(f"{_NONCE_PREFIX}{digits} digits; at most 5")
    if digits > 1 and block[0] == 0x30:
        raise TokenError(f"{_NONCE_PREFIX}the number has a leading zero")
    nonce = int(block[:digits])
    if nonce > MAX_NONCE:
        raise TokenError(f"{_NONCE_PREFIX}nonce {nonce} is above {MAX_NONCE}")
    return body, nonce


def decode(token: TokenLike, key: bytes) -> Decoded:
    """Reads a token with the 16-byte master key.

    Spaces and tabs around the token are ignored; a ``str`` is read as its
    UTF-8 bytes. Raises :class:`TokenError` for a malformed token and
    :class:`KeyFileError` for a key that is not 16 bytes. A wrong key cannot
    be told from the token: it reads as a different serial (use
    :func:`verify` to check one).
    """
    master = _check_key(key)
    body, nonce = _parse(token)
    derive = Cipher(algorithms.AES(master), modes.ECB()).encryptor()
    derived = derive.update(body[SERIAL_SIZE:]) + derive.finalize()
    decrypt = Cipher(algorithms.AES(derived), modes.ECB()).decryptor()
    serial = decrypt.update(body[:SERIAL_SIZE]) + decrypt.finalize()
    return Decoded(nonce=nonce, serial=serial)


def _serial_field(serial: SerialLike) -> bytes:
    if isinstance(serial, str):
        raw = serial.encode("utf-8")
    elif isinstance(serial, (bytes, bytearray, memoryview)):
        raw = bytes(serial)
    else:
        raise TypeError(f"a serial number is str or bytes, not {type(serial).__name__}")
    if len(raw) > SERIAL_SIZE:
        raise ValueError(f"serial number is {len(raw)} bytes; at most {SERIAL_SIZE} fit")
    return raw.ljust(SERIAL_SIZE, b"\0")


def verify(token: TokenLike, serial: SerialLike, key: bytes) -> bool:
    """Tells whether a token carries ``serial`` under the master key.

    The serial (a ``str`` as its UTF-8 bytes) is zero-filled to 32 bytes
    and compared with all 32 bytes of the token's field in constant time.
    Raises :class:`TokenError` for a malformed token, ``ValueError`` for a
    serial longer than 32 bytes and :class:`KeyFileError` for a key that is
    not 16 bytes.
    """
    expected = _serial_field(serial)
    return hmac.compare_digest(decode(token, key).serial, expected)


def key_id(key: bytes) -> str:
    """The key check value: six uppercase hex digits that name a key.

    The first three bytes of AES-128 of the all-zero block under the key, as
    the ``pzorvix`` tool prints it. It tells which key a reader holds without
    showing the key.
    """
    encryptor = Cipher(algorithms.AES(_check_key(key)), modes.ECB()).encryptor()
    check = encryptor.update(bytes(_BLOCK)) + encryptor.finalize()
    return check[:3].hex().upper()


def load_key_file(path: PathLike) -> bytes:
    """Reads a master key file: exactly 32 hex digits, white space around them.

    Either case is accepted; spaces, tabs, CR and LF may surround the digits,
    and nothing else may be in the file, which is at most 4096 bytes. Raises
    :class:`KeyFileError` naming the file and what is wrong, never showing
    its content.
    """
    name = os.fsdecode(path)
    what = f"key file '{name}'"
    try:
        with open(path, "rb") as file:
            data = file.read(MAX_KEY_FILE_SIZE + 1)
    except FileNotFoundError:
        raise KeyFileError(f"{what}: no such file") from None
    except IsADirectoryError:
        raise KeyFileError(f"{what}: is a directory, not a key file") from None
    except OSError as error:
        reason = error.strerror or type(error).__name__
        raise KeyFileError(f"{what}: cannot be read: {reason}") from None
    if len(data) > MAX_KEY_FILE_SIZE:
        raise KeyFileError(f"{what}: is too large for a key file of 32 hexadecimal digits")
    digits = data.strip(_KEY_FILE_SPACE)
    if not digits:
        raise KeyFileError(f"{what}: is empty; it must hold 32 hexadecimal digits")
    if any(byte not in _HEX_DIGITS for byte in digits):
        raise KeyFileError(
            f"{what}: holds characters that are not hexadecimal digits; "
            "it must hold exactly 32 hexadecimal digits and white space around them"
        )
    if len(digits) != 2 * KEY_SIZE:
        raise KeyFileError(f"{what}: holds {len(digits)} hexadecimal digits; it must hold exactly 32")
    try:
        return binascii.unhexlify(digits)
    except binascii.Error:  # pragma: no cover - the digits were checked above
        raise KeyFileError(f"{what}: is not a key file") from None
